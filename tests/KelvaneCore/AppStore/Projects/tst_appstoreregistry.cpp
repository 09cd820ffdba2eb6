// The project registry of the central store: saving an edited project and the container
// clean-up it may start, renaming, archiving and unarchiving with the chats stopped and loaded
// again, and deleting with the chats, worktrees, to-dos and the Control folder guard.

#include "AppStoreRepo.h"
#include "StoreChats.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;
using F = AppStoreFixture;

namespace {

// Three states come out of one word: "none" gives no options at all, "on" gives enabled options,
// and other words such as "off" give options that are present but disabled. The tables below use
// this to tell a project without sandbox options from one whose sandbox is switched off.
std::optional<ProjectSandbox> sandbox(const QString &state)
{
    if (state == QStringLiteral("none"))
        return std::nullopt;
    ProjectSandbox options;
    options.enabled = state == QStringLiteral("on");
    return options;
}

// Both stamps are 100, far below the 900000000 the tests put on the clock, so a to-do that was
// written again shows it in updatedAt.
Todo todo(const QString &id, std::optional<ProjectID> project)
{
    Todo made;
    made.id = TodoID(id);
    made.text = QStringLiteral("idea ") + id;
    made.projectID = std::move(project);
    made.createdAt = Timestamp(100);
    made.updatedAt = Timestamp(100);
    return made;
}

// The parent folders come first because QFile::open does not create them. A QVERIFY that fails in
// here returns from this helper alone: the test is marked as failed but runs on. The content
// reaches the disk when the local QFile is destroyed.
void writeRegistryFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// The options go into the row before the store is launched, so the store reads them as part of its
// first load and no updateProject call is involved.
Project appProject(AppStoreFixture &f, std::optional<ProjectSandbox> options)
{
    Project project = f.makeProject(QStringLiteral("app"));
    project.sandbox = std::move(options);
    await(f.sqlite->saveProject(project));
    return project;
}

// A project "app" with two waiting chats, A and B, loaded.
struct TwoChats
{
    explicit TwoChats(std::optional<ProjectSandbox> options = std::nullopt)
        : project(appProject(f, std::move(options)))
    {
        // The chats have to exist before launch(), which is what loads them into the store.
        for (const QString &id : {QStringLiteral("A"), QStringLiteral("B")})
            f.makeChat(project, id, S::awaitingInput, {}, waiting);
        f.launch();
        // Drops what the launch itself logged. The tests compare whole logs, for example exactly
        // three container entries after an archive, so they must start from empty ones. The
        // database log is not cleared here.
        f.containers->log.clear();
        f.containers->waits.clear();
        f.locks->log.clear();
        f.trunk->log.clear();
    }

    // Must stay declared before project: members are built in declaration order, and the
    // initializer of project already calls into f.
    AppStoreFixture f;
    Project project;
};

} // namespace

class TestAppStoreRegistry final : public QObject
{
    Q_OBJECT

private slots:
    void sandboxSwitchedOffFreesTheContainers_data();
    void sandboxSwitchedOffFreesTheContainers();
    void aFailedUpdateShowsTheBanner();
    void rename_data();
    void rename();
    void unknownProjectsAreLeftAlone();

    void archivingStopsAndClosesTheChats();
    void aFailedArchiveKeepsTheChatsStopped();
    void unarchivedChatsAnswerAgain();
    void aFailedUnarchiveKeepsTheProjectArchived();
    void anUnarchiveOutlivedByTheStoreEndsQuietly();

    void deletingAProject();
    void anArchivedProjectIsDeletedTheSameWay();
    void aFailedRowDeletionLeavesTheProjectListed();
    void controlFolderOfADeletedProject_data();
    void controlFolderOfADeletedProject();
};

void TestAppStoreRegistry::sandboxSwitchedOffFreesTheContainers_data()
{
    // A clean-up is expected just where the sandbox was on before and is not on afterwards.
    // Missing options count the same as disabled ones, which is why "on to none" behaves like "on
    // to off".
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("cleanup");

    QTest::newRow("on to off") << "on" << "off" << true;
    QTest::newRow("on to none") << "on" << "none" << true;
    QTest::newRow("on stays on") << "on" << "on" << false;
    QTest::newRow("off to on") << "off" << "on" << false;
    QTest::newRow("none to on") << "none" << "on" << false;
    QTest::newRow("off stays off") << "off" << "off" << false;
}

void TestAppStoreRegistry::sandboxSwitchedOffFreesTheContainers()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(bool, cleanup);

    TwoChats t(sandbox(before));
    Project edited = t.project;
    edited.sandbox = sandbox(after);
    // A second change that has nothing to do with the sandbox. It gives the rows whose sandbox
    // stays the same, such as "on stays on", something to be saved and checked.
    edited.setupScript = QStringLiteral("make setup");

    await(t.f.store->updateProject(edited));
    QCOMPARE(t.f.store->project(edited.id())->setupScript, std::optional<QString>(QStringLiteral("make setup")));
    QCOMPARE(t.f.store->project(edited.id())->sandbox, edited.sandbox);
    // The log is polled instead of being read at once, so the check holds even if the clean-up is
    // still running when updateProject has finished.
    if (cleanup) {
        // Every chat of the project, waiting for the commands running in its container.
        QVERIFY(F::waitFor([&] { return t.f.containers->log.size() == 2; }));
        // The order in which the two chats are torn down is not part of the rule, so the copy is
        // sorted before the comparison.
        QStringList sorted = t.f.containers->log;
        sorted.sort();
        QCOMPARE(sorted, (QStringList{"teardown A", "teardown B"}));
        QCOMPARE(t.f.containers->waits, (QList<bool>{true, true}));
    } else {
        // There is no event to wait for when nothing should happen. The 30 ms of event loop give a
        // clean-up started by mistake the time to appear in the log.
        QTest::qWait(30);
        QCOMPARE(t.f.containers->log, QStringList());
    }
    QVERIFY(!t.f.store->lastError());
}

// The edit goes from on to off, which would free the containers if it were saved. As the save
// fails, the store keeps the old name and no container is touched: the clean-up depends on the
// saved row, not on the request.
void TestAppStoreRegistry::aFailedUpdateShowsTheBanner()
{
    TwoChats t(sandbox(QStringLiteral("on")));
    Project edited = t.project;
    edited.sandbox = sandbox(QStringLiteral("off"));
    edited.name = QStringLiteral("renamed");
    // Set after the launch, so that just the update under test meets the failure. The name of the
    // failing call turns up in the banner as "saveProject failed", behind the store's own "Update
    // project failed: ".
    t.f.database->failing.insert(QStringLiteral("saveProject"));

    await(t.f.store->updateProject(edited));
    QTest::qWait(30);
    QCOMPARE(t.f.store->lastErrorText(), QStringLiteral("Update project failed: saveProject failed"));
    QCOMPARE(t.f.store->project(edited.id())->name, QStringLiteral("app"));
    QCOMPARE(t.f.containers->log, QStringList());
}

void TestAppStoreRegistry::rename_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("failing");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("banner");

    // Trimming takes the tab, spaces and line break at both ends; the space inside "New name"
    // stays.
    QTest::newRow("trimmed") << " \tNew name \n" << false << "New name" << QString();
    // U+3000 is the ideographic space. It counts as white space too, so nothing is left after
    // trimming, and an empty name is dropped without a banner.
    QTest::newRow("blank") << " \n\u3000 " << false << "app" << QString();
    // The old name has to survive in the store as well as in the row, so the store may not show
    // the new name ahead of a successful save.
    QTest::newRow("save fails") << "New name" << true << "app" << "Rename failed: saveProject failed";
}

void TestAppStoreRegistry::rename()
{
    QFETCH(QString, name);
    QFETCH(bool, failing);
    QFETCH(QString, expected);
    QFETCH(QString, banner);

    TwoChats t;
    if (failing)
        t.f.database->failing.insert(QStringLiteral("saveProject"));
    await(t.f.store->renameProject(t.project.id(), name));
    QCOMPARE(t.f.store->project(t.project.id())->name, expected);
    // The row is compared along with the store's copy, so a name that changed in just one of the
    // two places is noticed.
    QCOMPARE(await(t.f.sqlite->loadProjects()).constFirst().name, expected);
    QCOMPARE(t.f.store->lastErrorText(), banner);
}

void TestAppStoreRegistry::unknownProjectsAreLeftAlone()
{
    TwoChats t;
    const ProjectID unknown(QStringLiteral("nobody"));
    // The launch has already left entries in this log, so it is copied here and compared
    // afterwards instead of being expected empty.
    const QStringList writes = t.f.database->log;

    await(t.f.store->renameProject(unknown, QStringLiteral("x")));
    await(t.f.store->setProjectArchived(unknown, true));
    await(t.f.store->setProjectArchived(unknown, false));
    await(t.f.store->deleteProject(unknown));
    QCOMPARE(t.f.database->log, writes);
    QVERIFY(!t.f.store->lastError());
    // Both chats of the known project are still running: an id that matches nothing must not be
    // taken for "all projects".
    QCOMPARE(t.f.store->controllers().size(), 2);
    QCOMPARE(t.f.containers->log, QStringList());
}

void TestAppStoreRegistry::archivingStopsAndClosesTheChats()
{
    TwoChats t;
    // The project and one of its chats are opened first, so that the test can see the archive
    // close them. The wait lets the loading of the open chat finish before the archive begins.
    t.f.store->setOpenProjectID(t.project.id());
    t.f.store->setOpenSessionID(kA);
    await(t.f.store->waitForOpenLoad());
    // Becomes the exact archivedAt stamp expected further down.
    t.f.clock = 900000000;

    await(t.f.store->setProjectArchived(t.project.id(), true));
    // Locks are released chat by chat in no promised order, hence the sorted copy. The exact
    // comparison also shows that no chat is released twice.
    QStringList released = t.f.locks->log;
    released.sort();
    QCOMPARE(released, (QStringList{"releaseAll A", "releaseAll B"}));
    QVERIFY(t.f.store->controllers().isEmpty());
    QVERIFY(!t.f.store->isObserving(kA) && !t.f.store->isObserving(kB));
    // The whole backend log is compared: one shutdown per chat, and no other call before or after
    // it.
    for (const SessionID &id : {kA, kB})
        QCOMPARE(t.f.backends->backends.value(id)->log, QStringList{"shutdown"});
    // Filtered, because the trunk may log other calls during an archive that do not matter here.
    QStringList forgotten = t.f.trunk->log.filter(QStringLiteral("forgetShipState"));
    forgotten.sort();
    QCOMPARE(forgotten, (QStringList{"forgetShipState A", "forgetShipState B"}));
    // Three entries for two chats: one for each of them and the shared one, which has to come last
    // because the chats must be finished with it first.
    QCOMPARE(t.f.containers->log.size(), 3);
    QCOMPARE(t.f.containers->log.last(), QStringLiteral("teardownShared"));
    QVERIFY(!t.f.store->openSessionID());
    // Archiving closes the project page as well. Deleting a project does not, as
    // deletingAProject() checks.
    QVERIFY(!t.f.store->openProjectID());
    QVERIFY(t.f.store->projects().isEmpty());
    QCOMPARE(t.f.store->archivedProjects().size(), 1);
    QCOMPARE(t.f.store->archivedProjects().constFirst().archivedAt, std::optional(Timestamp(900000000)));
    // Records, rows and chats' own archive flags stay as they were.
    QCOMPARE(t.f.store->summaries().size(), 2);
    QVERIFY(!t.f.storedChat(QStringLiteral("A"))->archived);
}

// The chats are stopped before the row is saved, and a failed save does not start them again. The
// project therefore stays in the normal list, but without controllers and with its containers
// gone.
void TestAppStoreRegistry::aFailedArchiveKeepsTheChatsStopped()
{
    TwoChats t;
    t.f.database->failing.insert(QStringLiteral("saveProject"));

    await(t.f.store->setProjectArchived(t.project.id(), true));
    QCOMPARE(t.f.store->lastErrorText(), QStringLiteral("Archive project failed: saveProject failed"));
    QVERIFY(t.f.store->controllers().isEmpty());
    QCOMPARE(t.f.store->projects().size(), 1);
    QCOMPARE(t.f.containers->log.last(), QStringLiteral("teardownShared"));
}

void TestAppStoreRegistry::unarchivedChatsAnswerAgain()
{
    TwoChats t;
    await(t.f.store->setProjectArchived(t.project.id(), true));
    // Shows that the old controllers are really gone, so the ones found after the unarchive must
    // have been loaded anew.
    QVERIFY(t.f.store->controllers().isEmpty());

    await(t.f.store->setProjectArchived(t.project.id(), false));
    QVERIFY(!t.f.store->lastError());
    QCOMPARE(t.f.store->projects().size(), 1);
    QVERIFY(!t.f.store->projects().constFirst().archivedAt);
    // Both chats need a controller again; being listed in the summaries is not enough for their
    // actions to work.
    QVERIFY(t.f.store->controller(kA) && t.f.store->controller(kB));
    QVERIFY(t.f.store->isObserving(kA));
    // Their actions reach them again.
    await(t.f.store->setSessionFavorite(kA, true));
    // The change must arrive in the summary in memory and in the stored row, so the reloaded chat
    // is connected in both directions.
    QVERIFY(t.f.store->summary(kA)->favorite);
    QVERIFY(t.f.storedChat(QStringLiteral("A"))->favorite);
}

void TestAppStoreRegistry::aFailedUnarchiveKeepsTheProjectArchived()
{
    TwoChats t;
    await(t.f.store->setProjectArchived(t.project.id(), true));
    // Inserted after the archive has succeeded; set earlier, it would make the archive fail and
    // leave nothing to unarchive.
    t.f.database->failing.insert(QStringLiteral("saveProject"));

    await(t.f.store->setProjectArchived(t.project.id(), false));
    QCOMPARE(t.f.store->lastErrorText(), QStringLiteral("Unarchive project failed: saveProject failed"));
    QCOMPARE(t.f.store->archivedProjects().size(), 1);
    // The chats stay unloaded, since the project is still archived and an archived project has no
    // running chats.
    QVERIFY(t.f.store->controllers().isEmpty());
}

// The sidebar starts an unarchive and forgets it; the store may be gone before its chats are read.
void TestAppStoreRegistry::anUnarchiveOutlivedByTheStoreEndsQuietly()
{
    TwoChats t;
    await(t.f.store->setProjectArchived(t.project.id(), true));
    // The archive has logged its own lock releases and trunk calls. They are removed, so that the
    // empty logs expected at the end speak for the unarchive alone.
    t.f.locks->log.clear();
    t.f.trunk->log.clear();
    // Makes the next read of the chats stop halfway, which gives the test a fixed point at which
    // to destroy the store.
    t.f.database->hold(QStringLiteral("loadAllSessions"));
    // Kept and not awaited: the task has to be suspended while the store goes away. QTRY_COMPARE
    // then runs the event loop until the task has arrived at the held read.
    QCoro::Task<void> unarchiving = t.f.store->setProjectArchived(t.project.id(), false);
    QTRY_COMPARE(t.f.database->waiting(QStringLiteral("loadAllSessions")), 1);

    QVERIFY(t.f.store->controllers().isEmpty()); // stopped by the archive
    // From here on the suspended task has no store to return to. Releasing the read afterwards
    // resumes it, and it must notice this before using anything of the store.
    t.f.store.reset();
    t.f.database->release(QStringLiteral("loadAllSessions"));
    // The wait is limited to five seconds, so a task that never resumes fails the test instead of
    // hanging it.
    const auto outcome = awaitWithin(std::move(unarchiving), 5000);
    QVERIFY(outcome.finished);
    QVERIFY(!outcome.error);
    // Nothing was started for a store that is gone.
    QCOMPARE(t.f.locks->log, QStringList());
    QCOMPARE(t.f.trunk->log, QStringList());
}

void TestAppStoreRegistry::deletingAProject()
{
    RepoStore r;
    // The second project and its chat are the control group: deleting the first project must leave
    // both of them alone.
    const Project other = r.f.makeProject(QStringLiteral("other"));
    r.f.makeChat(other, QStringLiteral("OTHER"), S::awaitingInput, {}, waiting);
    const SessionID withTree = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    // A copy, taken while the controller still exists. The worktree path, the branch and the
    // transcript path are needed after the deletion, when the chat can no longer be asked.
    const Session tree = r.controller(withTree)->session();
    // A chat whose record lacks a base commit: its row goes, no worktree is touched.
    r.f.makeChat(r.project, QStringLiteral("NOBASE"), S::awaitingInput, {}, [&](Session &s) {
        waiting(s);
        // The record points at the main checkout and its branch main. If the deletion treated this
        // as a worktree to be removed, it would hit the repository itself, which the README check
        // below would show.
        s.worktreePath = r.git.repo();
        s.branch = QStringLiteral("main");
    });
    await(r.f.store->loadProjects());
    await(r.f.store->loadSessions());
    // A file in the chat's own folder beside the transcript. It puts content into claude-home, so
    // the deletion has to remove a folder that is not empty.
    writeRegistryFile(QFileInfo(tree.transcriptPath).absolutePath() + QStringLiteral("/claude-home/.credentials.json"), "{}");
    // One to-do for each case: T1 belongs to the project being deleted, T2 to the other one, T3 to
    // none.
    for (const Todo &made : {todo(QStringLiteral("T1"), r.project.id()), todo(QStringLiteral("T2"), other.id()),
                             todo(QStringLiteral("T3"), std::nullopt)})
        await(r.f.sqlite->saveTodo(made));
    await(r.f.store->loadTodos());
    r.f.store->setOpenProjectID(r.project.id());
    r.f.store->setOpenSessionID(withTree);
    await(r.f.store->waitForOpenLoad());
    r.f.clock = 900000000;

    await(r.f.store->deleteProject(r.project.id()));
    QVERIFY2(!r.f.store->lastError(), qPrintable(r.f.store->lastErrorText()));
    QVERIFY(!r.f.store->project(r.project.id()));
    QVERIFY(await(r.f.sqlite->loadSessions(r.project.id())).isEmpty());
    QCOMPARE(r.f.store->summaries().size(), 1);
    QCOMPARE(r.f.store->summaries().constFirst().id(), SessionID(QStringLiteral("OTHER")));
    QCOMPARE(r.f.store->controllers().keys(), QList<SessionID>{SessionID(QStringLiteral("OTHER"))});
    QVERIFY(!r.f.store->openSessionID());
    // The project page is left to the window.
    QCOMPARE(r.f.store->openProjectID(), std::optional(r.project.id()));
    // The worktree and its branch are gone; the repository and the main checkout stay.
    QVERIFY(!QFileInfo::exists(*tree.worktreePath));
    // git branch --list prints nothing for a branch that does not exist, so the empty output
    // proves the branch is gone.
    QCOMPARE(r.git.git({"branch", "--list", *tree.branch}, r.git.repo()), QString());
    QVERIFY(QFileInfo::exists(r.git.repo() + QStringLiteral("/README")));
    QVERIFY(!QFileInfo::exists(QFileInfo(tree.transcriptPath).absolutePath() + QStringLiteral("/claude-home")));
    // Its to-dos stay, without a project.
    const auto byID = [](QList<Todo> list) {
        // The list is taken by value, so sorting changes a copy. Ordering by id puts T1 to T3 at
        // the indexes 0 to 2, whatever order the database returns.
        std::sort(list.begin(), list.end(), [](const Todo &a, const Todo &b) { return a.id.rawValue() < b.id.rawValue(); });
        return list;
    };
    const QList<Todo> stored = byID(await(r.f.sqlite->loadTodos()));
    QCOMPARE(stored.size(), 3);
    // T1 has lost its project and carries the time of the deletion. T2 keeps its stamp of 100,
    // which shows that it was not written again.
    QCOMPARE(stored[0].projectID, std::nullopt);
    QCOMPARE(stored[0].updatedAt, Timestamp(900000000));
    QCOMPARE(stored[1].projectID, std::optional(other.id()));
    QCOMPARE(stored[1].updatedAt, Timestamp(100));
    QCOMPARE(byID(r.f.store->todos()), stored);
}

void TestAppStoreRegistry::anArchivedProjectIsDeletedTheSameWay()
{
    TwoChats t;
    await(t.f.store->setProjectArchived(t.project.id(), true));
    // The archive has already torn the containers down once. After clearing, the log shows whether
    // the deletion does it again for chats that no longer have controllers.
    t.f.containers->log.clear();
    await(t.f.sqlite->saveTodo(todo(QStringLiteral("T1"), t.project.id())));
    await(t.f.store->loadTodos());
    // Set after T1 is stored and loaded, so the failure meets the write with which the deletion
    // would detach T1.
    t.f.database->failing.insert(QStringLiteral("saveTodo"));

    await(t.f.store->deleteProject(t.project.id()));
    QVERIFY(t.f.store->summaries().isEmpty());
    QVERIFY(t.f.store->archivedProjects().isEmpty());
    QVERIFY(await(t.f.sqlite->loadAllSessions()).isEmpty());
    QStringList removed = t.f.containers->log;
    // Sorts everything but the last entry: the order between the chats is free, while
    // teardownShared must really have been last.
    std::sort(removed.begin(), removed.end() - 1);
    QCOMPARE(removed, (QStringList{"teardown A", "teardown B", "teardownShared"}));
    // A to-do that could not be saved keeps its project in the list; the deletion goes on.
    QCOMPARE(t.f.store->lastErrorText(), QStringLiteral("Save to-do failed: saveTodo failed"));
    QCOMPARE(t.f.store->todos().constFirst().projectID, std::optional(t.project.id()));
}

// A deletion works from the inside out: the chats with their containers first, then the project
// row, then its folder. When the row cannot be deleted it stops there, so the project is still
// listed and its files are untouched.
void TestAppStoreRegistry::aFailedRowDeletionLeavesTheProjectListed()
{
    F f;
    const Project project = controlProject(QStringLiteral("app"));
    await(f.sqlite->saveProject(project));
    writeRegistryFile(project.rootPath + QStringLiteral("/main.c"), "int main;\n");
    f.makeChat(project, QStringLiteral("A"), S::awaitingInput, {}, waiting);
    f.launch();
    f.database->failing.insert(QStringLiteral("deleteProject"));

    await(f.store->deleteProject(project.id()));
    QCOMPARE(f.store->lastErrorText(), QStringLiteral("Delete project failed: deleteProject failed"));
    QCOMPARE(f.store->projects().size(), 1);
    // The chats are gone already; the repository stays.
    QVERIFY(f.store->summaries().isEmpty());
    QVERIFY(f.store->controllers().isEmpty());
    QVERIFY(QFileInfo::exists(project.rootPath + QStringLiteral("/main.c")));
    QCOMPARE(f.containers->log.last(), QStringLiteral("teardownShared"));
}

void TestAppStoreRegistry::controlFolderOfADeletedProject_data()
{
    QTest::addColumn<QString>("root");     // below the home
    QTest::addColumn<QString>("link");     // a link registered instead, pointing at root; empty: none
    QTest::addColumn<QString>("neighbour"); // another registered project below the home; empty: none
    QTest::addColumn<bool>("removed");

    QTest::newRow("a Control project") << ".kelvane/control/app" << "" << "" << true;
    // The link is followed: what counts is where it leads, and it is the folder there that has to
    // disappear.
    QTest::newRow("through a link") << ".kelvane/control/app" << "links/app" << "" << true;
    // The Control folder belongs to all Control projects together, so a project registered on it
    // may not take it away. The next row makes sure that a link does not get round this.
    QTest::newRow("the Control folder itself") << ".kelvane/control" << "" << "" << false;
    QTest::newRow("a link to the Control folder") << ".kelvane/control" << "links/control" << "" << false;
    // As plain text, ".kelvane/control-old/app" begins with ".kelvane/control". Comparing whole
    // path components keeps it outside.
    QTest::newRow("a look-alike folder") << ".kelvane/control-old/app" << "" << "" << false;
    QTest::newRow("another case") << ".kelvane/Control/app" << "" << "" << false;
    QTest::newRow("outside") << "repos/app" << "" << "" << false;
    // Removing team would take the registered project team/x with it, so the folder stays although
    // it lies in the Control folder.
    QTest::newRow("holding another project") << ".kelvane/control/team" << "" << ".kelvane/control/team/x" << false;
    // "app2" begins with "app" but does not lie below it, so this neighbour does not prevent the
    // removal.
    QTest::newRow("beside another project") << ".kelvane/control/app" << "" << ".kelvane/control/app2" << true;
}

void TestAppStoreRegistry::controlFolderOfADeletedProject()
{
    QFETCH(QString, root);
    QFETCH(QString, link);
    QFETCH(QString, neighbour);
    QFETCH(bool, removed);

    F f;
    const QString home = QDir::homePath() + QLatin1Char('/');
    writeRegistryFile(home + root + QStringLiteral("/main.c"), "int main;\n");
    // Something of the Control folder that belongs to no project at all.
    writeRegistryFile(home + QStringLiteral(".kelvane/control/loose/notes.txt"), "mine\n");
    QString registered = home + root;
    if (!link.isEmpty()) {
        // Creates just the folder that will hold the link. The link's own path must still be free
        // for QFile::link, which takes the target first and the link's name second.
        QDir().mkpath(QFileInfo(home + link).absolutePath());
        QVERIFY(QFile::link(home + root, home + link));
        registered = home + link;
    }
    const Project project(ProjectID(QStringLiteral("DEL")), QStringLiteral("app"), registered, GitRef("main"),
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                          std::nullopt, Timestamp(100), std::nullopt);
    await(f.sqlite->saveProject(project));
    if (!neighbour.isEmpty()) {
        writeRegistryFile(home + neighbour + QStringLiteral("/kept.c"), "int kept;\n");
        await(f.sqlite->saveProject(Project(ProjectID(QStringLiteral("N")), QStringLiteral("n"), home + neighbour,
                                            GitRef("main"), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(100),
                                            std::nullopt)));
    }
    // The launch comes after both rows are stored, so the store knows the neighbour when it
    // decides about the folder.
    f.launch();

    await(f.store->deleteProject(project.id()));
    // The project leaves the registry in every row of the table; keeping the folder is no reason
    // to keep the project.
    QVERIFY(!f.store->project(project.id()));
    // Looks at the real folder, not at the link, so the row "through a link" demands that the
    // target itself is gone.
    QCOMPARE(!QFileInfo::exists(home + root), removed);
    if (!removed)
        QVERIFY(QFileInfo::exists(home + root + QStringLiteral("/main.c")));
    QVERIFY(QFileInfo::exists(home + QStringLiteral(".kelvane/control/loose/notes.txt")));
    if (!neighbour.isEmpty())
        QVERIFY(QFileInfo::exists(home + neighbour + QStringLiteral("/kept.c")));
    QVERIFY(!f.store->lastError());
}

// Sets up a QCoreApplication, which supplies the event loop for the awaited tasks and waits
// without needing a window system.
QTEST_GUILESS_MAIN(TestAppStoreRegistry)
#include "tst_appstoreregistry.moc"
