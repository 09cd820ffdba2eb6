// Per-chat settings and status in the central store: the setters of the open chat and their
// refusals, the done mark and favourite, archiving and unarchiving with the container clean-up
// and the worktree re-creation, the status refresh and the interrupt.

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

// A dash marks an unset value, so a setting that holds an empty text prints differently from one
// that is not set.
QString opt(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("-");
}

// The settings a user can change, as one line.
QString settingsOf(const Session &s)
{
    // One line for all settings lets a data row state the full result, so a setter that also
    // changed a neighbouring field would fail.
    return QStringLiteral("title=%1 model=%2 effort=%3 auto=%4 autoShip=%5 ship=%6 failed=%7 conflict=%8")
        .arg(s.title, opt(s.model), opt(s.effort))
        .arg(int(s.autoMode))
        .arg(int(s.autoShip))
        .arg(opt(s.shipBranch))
        .arg(int(s.autoShipFailed))
        .arg(int(s.autoShipConflict));
}

// A chat waiting for the user, which neither opening nor the launch writes again.

QStringList withoutLaunch(QStringList log)
{
    // The log is passed by value, so the fixture's own log keeps the lines removed here.
    log.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("reconcile")); });
    return log;
}

} // namespace

// Each test sets up its own store, changes one chat and then compares the places that hold its
// state: the controller's session, the row, the open record and the stored record. The container,
// trunk and agent backends write logs, which show the calls made and their order. Tests that need
// real worktrees use RepoStore with a git repository.
class TestAppStoreSettings final : public QObject
{
    Q_OBJECT

private slots:
    void settersOfTheOpenChat_data();
    void settersOfTheOpenChat();
    void doneMarkOnlyWhileAwaitingInput_data();
    void doneMarkOnlyWhileAwaitingInput();
    void favouriteOfAChatThatIsNotOpen();
    void unknownChatsAndNoOpenChatAreLeftAlone();
    void aChatClosedMeanwhileKeepsTheOpenRecord();

    void archivingTheOpenChatClosesItFirst();
    void archivingAnotherChatLeavesTheOpenOne();
    void archiveReportsAContainerItCouldNotRemove();
    void sharedControlContainerStaysWhileAChatNeedsIt();
    void controlMaintenance_data();
    void controlMaintenance();
    void unarchiveRecreatesAReclaimedWorktree();
    void unarchiveLeavesWhatStandsAtTheWorktreePath();
    void unarchiveWhoseWorktreeCannotComeBack();

    void refreshOfAWorktreeChat();
    void refreshOfATrunkChatCountsItsTrunkCommits();
    void interruptReachesTheAgent();
};

void TestAppStoreSettings::settersOfTheOpenChat_data()
{
    QTest::addColumn<bool>("control");
    QTest::addColumn<QString>("start"); // what the chat has before the change
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");

    // This is the chat with nothing set. A row that expects it says either that the change was
    // refused or that it brought the chat back to its defaults.
    const QString plain = QStringLiteral("title=Chat A model=- effort=- auto=0 autoShip=0 ship=- failed=0 conflict=0");
    QTest::newRow("rename is trimmed") << false << QString() << "rename" << "  Fix login \n"
                                       << "title=Fix login model=- effort=- auto=0 autoShip=0 ship=- failed=0 conflict=0";
    // The title keeps its old value: a text of white space alone does not become an empty title.
    QTest::newRow("blank rename refused") << false << QString() << "rename" << " \n\t " << plain;
    QTest::newRow("model") << false << QString() << "model" << "gpt-5"
                           << "title=Chat A model=gpt-5 effort=- auto=0 autoShip=0 ship=- failed=0 conflict=0";
    QTest::newRow("autoship outside Control refused") << false << QString() << "autoShip" << "1" << plain;
    // The chat starts with both outcome flags set. Switching autoship on clears them, since they
    // belong to an earlier attempt, and turns auto mode on with it.
    QTest::newRow("autoship in Control approves and clears the outcomes")
        << true << "outcomes" << "autoShip" << "1"
        << "title=Chat A model=- effort=- auto=1 autoShip=1 ship=- failed=0 conflict=0";
    // Autoship depends on auto mode. Both are on at the start, and switching auto off must not
    // leave autoship behind.
    QTest::newRow("auto off ends autoship") << true << "autoShip" << "auto" << "0" << plain;
    // In a Control chat the change from orchestra to high is refused; the next two rows show that
    // ultracode is accepted there, and high outside Control.
    QTest::newRow("Control chat keeps its orchestra effort")
        << true << "orchestra" << "effort" << "high"
        << "title=Chat A model=- effort=orchestra auto=0 autoShip=0 ship=- failed=0 conflict=0";
    QTest::newRow("between the orchestration words")
        << true << "orchestra" << "effort" << "ultracode"
        << "title=Chat A model=- effort=ultracode auto=0 autoShip=0 ship=- failed=0 conflict=0";
    QTest::newRow("orchestra left outside Control")
        << false << "orchestra" << "effort" << "high"
        << "title=Chat A model=- effort=high auto=0 autoShip=0 ship=- failed=0 conflict=0";
    QTest::newRow("ship branch trimmed") << false << QString() << "ship" << " release "
                                         << "title=Chat A model=- effort=- auto=0 autoShip=0 ship=release failed=0 conflict=0";
    // The chat starts with the branch release, so this row shows that blank text clears the
    // setting to unset instead of storing an empty name.
    QTest::newRow("blank ship branch is the default") << false << "ship" << "ship" << "  " << plain;
}

void TestAppStoreSettings::settersOfTheOpenChat()
{
    QFETCH(bool, control);
    QFETCH(QString, start);
    QFETCH(QString, operation);
    QFETCH(QString, argument);
    QFETCH(QString, expected);

    F f;
    Project project = control ? controlProject(QStringLiteral("app")) : f.makeProject(QStringLiteral("app"));
    // controlProject() is not a call on the fixture, so the project has to be stored here before a
    // chat can be launched in it.
    await(f.sqlite->saveProject(project));
    // The starting state is written into the stored chat and not set through the store, so the
    // rules under test cannot interfere with it.
    f.makeChat(project, QStringLiteral("A"), S::idle, {}, [&](Session &s) {
        if (start == QStringLiteral("outcomes"))
            s.autoShipFailed = s.autoShipConflict = true;
        if (start == QStringLiteral("autoShip"))
            s.autoMode = s.autoShip = true;
        if (start == QStringLiteral("orchestra"))
            s.effort = QStringLiteral("orchestra");
        if (start == QStringLiteral("ship"))
            s.shipBranch = QStringLiteral("release");
    });
    f.launch();
    f.store->setOpenSessionID(kA);
    await(f.store->waitForOpenLoad());
    // The spy is attached after the load, so the rows it counts come from the setter alone.
    QSignalSpy rows(f.store.get(), &AppStore::summariesChanged);

    if (operation == QStringLiteral("rename"))
        await(f.store->renameOpenSession(argument));
    else if (operation == QStringLiteral("model"))
        await(f.store->setOpenSessionModel(argument));
    else if (operation == QStringLiteral("effort"))
        await(f.store->setOpenSessionEffort(argument));
    else if (operation == QStringLiteral("auto"))
        await(f.store->setOpenSessionAuto(argument == QStringLiteral("1")));
    else if (operation == QStringLiteral("autoShip"))
        await(f.store->setOpenSessionAutoShip(argument == QStringLiteral("1")));
    else if (operation == QStringLiteral("ship"))
        await(f.store->setOpenSessionShipBranch(argument));

    // The result is read from the controller, the open record and the database; a setter that
    // updated only one or two of them would pass in the interface and be lost later.
    const Session held = f.store->controller(kA)->session();
    QCOMPARE(settingsOf(held), expected);
    QCOMPARE(settingsOf(*f.store->openSession()), expected);
    QCOMPARE(settingsOf(*f.storedChat(QStringLiteral("A"))), expected);
    // The row is rebuilt also when the controller refused the change.
    QVERIFY(rows.count() >= 1);
    QCOMPARE(f.store->summary(kA)->title, held.title);
    QCOMPARE(f.store->summary(kA)->autoMode, held.autoMode);
    QCOMPARE(f.store->summary(kA)->effort, held.effort);
    // A refused change is silent: the setting stays as it was and no error is shown.
    QVERIFY(!f.store->lastError());
}

void TestAppStoreSettings::doneMarkOnlyWhileAwaitingInput_data()
{
    QTest::addColumn<SessionStatus>("status");
    QTest::addColumn<std::optional<TurnDisposition>>("disposition");
    QTest::addColumn<std::optional<TurnDisposition>>("expected");
    QTest::addColumn<QString>("label");

    using D = TurnDisposition;
    // Marking as done changes the disposition from awaiting input to completed, and leaves the
    // status alone.
    QTest::newRow("asking the user") << S::awaitingInput << std::optional(D::awaitingInput) << std::optional(D::completed)
                                     << "Done";
    QTest::newRow("already done") << S::awaitingInput << std::optional(D::completed) << std::optional(D::completed)
                                  << "Done";
    // The disposition says awaiting input, but the status does not. The status decides, so the
    // mark is refused.
    QTest::newRow("interrupted") << S::interrupted << std::optional(D::awaitingInput) << std::optional(D::awaitingInput)
                                 << QString();
    QTest::newRow("errored without a disposition") << S::error << std::optional<D>() << std::optional<D>() << QString();
}

void TestAppStoreSettings::doneMarkOnlyWhileAwaitingInput()
{
    QFETCH(SessionStatus, status);
    QFETCH(std::optional<TurnDisposition>, disposition);
    QFETCH(std::optional<TurnDisposition>, expected);
    QFETCH(QString, label);

    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), status, {}, [&](Session &s) { s.lastTurnDisposition = disposition; });
    f.launch();
    // The status is read after the launch and not taken from the data row, so the check below is
    // about the marking alone.
    const SessionStatus loaded = f.store->controller(kA)->session().status;

    await(f.store->markSessionDone(kA));
    QCOMPARE(f.store->controller(kA)->session().lastTurnDisposition, expected);
    QCOMPARE(f.store->summary(kA)->disposition, expected);
    QCOMPARE(f.store->summary(kA)->status, loaded);
    // Rows with an empty label are the refused ones, where the wording is not under test.
    if (!label.isEmpty())
        QCOMPARE(f.store->summary(kA)->statusLabel(), label);
    QCOMPARE(f.storedChat(QStringLiteral("A"))->lastTurnDisposition, expected);
}

void TestAppStoreSettings::favouriteOfAChatThatIsNotOpen()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::idle);
    f.makeChat(project, QStringLiteral("B"), S::idle);
    f.launch();
    f.store->setOpenSessionID(kB);
    await(f.store->waitForOpenLoad());
    // The summary made on opening lands in the open record too.
    QVERIFY(F::waitFor([&] { return !f.store->summarizing(); }));
    // The copy is taken after the summary has settled; a summary arriving later would change the
    // record and look like an effect of the favourite.
    const std::optional<Session> openBefore = f.store->openSession();

    // A is changed while B is open, so the store must go by the id it is given and not by the open
    // chat.
    await(f.store->setSessionFavorite(kA, true));
    QVERIFY(f.store->summary(kA)->favorite);
    QVERIFY(f.storedChat(QStringLiteral("A"))->favorite);
    QCOMPARE(f.store->openSession(), openBefore);
    // Favourites lead their project's list.
    QCOMPARE(f.store->summaries(project.id()).first().id(), kA);

    await(f.store->setSessionFavorite(kA, false));
    QVERIFY(!f.store->summary(kA)->favorite);
}

void TestAppStoreSettings::unknownChatsAndNoOpenChatAreLeftAlone()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::idle);
    f.launch();
    // Rows, database log and signals are recorded after the launch, so the launch's own work does
    // not count.
    const QList<SessionSummary> rows = f.store->summaries();
    const QStringList writes = f.database->log;
    QSignalSpy changed(f.store.get(), &AppStore::summariesChanged);

    // No controller has this id, so the three calls that take an id find no chat to change.
    const SessionID unknown(QStringLiteral("nobody"));
    await(f.store->markSessionDone(unknown));
    await(f.store->setSessionFavorite(unknown, true));
    await(f.store->setSessionArchived(unknown, false));
    // From here on the calls work on the open chat, and no chat has been opened.
    await(f.store->renameOpenSession(QStringLiteral("New")));
    await(f.store->setOpenSessionAuto(true));
    await(f.store->refreshOpenStatus());
    await(f.store->interruptOpenSession());

    // Not even the rows are rebuilt, unlike a refused change to an open chat, which still rebuilds
    // them.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(f.store->summaries(), rows);
    QCOMPARE(f.database->log, writes);
    QVERIFY(!f.store->lastError());
    // The interrupt must not fall back to the one chat that exists.
    QVERIFY(f.backends->backends.value(kA)->log.isEmpty());
}

void TestAppStoreSettings::aChatClosedMeanwhileKeepsTheOpenRecord()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::awaitingInput, {}, waiting);
    f.makeChat(project, QStringLiteral("B"), S::awaitingInput, {}, waiting);
    f.launch();
    f.store->setOpenSessionID(kA);
    await(f.store->waitForOpenLoad());

    f.database->hold(QStringLiteral("saveSession"));
    // The future is kept and not awaited, because the rename has to stand still in its save while
    // the open chat changes.
    auto renaming = f.store->renameOpenSession(QStringLiteral("Renamed"));
    // The rename has reached the database by now, so the switch below really falls into the middle
    // of it.
    QVERIFY(F::waitFor([&] { return f.database->waiting(QStringLiteral("saveSession")) == 1; }));
    f.store->setOpenSessionID(kB);
    // Saves are still held here. B's load must get by without one, or this await would not return;
    // that is why both chats are set up as waiting.
    await(f.store->waitForOpenLoad());
    f.database->release(QStringLiteral("saveSession"));
    await(std::move(renaming));

    // The chat open at the start was renamed; the one open now keeps its own record.
    QCOMPARE(f.store->summary(kA)->title, QStringLiteral("Renamed"));
    QCOMPARE(f.store->openSessionID(), std::optional(kB));
    // The rename ends with A no longer open. Writing its result into the open record without
    // comparing ids would show A's title under B.
    QCOMPARE(f.store->openSession()->title, QStringLiteral("Chat B"));
    QCOMPARE(f.store->controller(kB)->session().title, QStringLiteral("Chat B"));
}

void TestAppStoreSettings::archivingTheOpenChatClosesItFirst()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::awaitingInput, {}, waiting);
    f.launch();
    f.store->setOpenSessionID(kA);
    await(f.store->waitForOpenLoad());
    // The calls made during the launch are dropped, so the list below begins with the archiving.
    f.containers->log.clear();
    // The change of the open chat goes into the container log, which puts closing and teardown
    // into one order. A closed chat has an empty id and is logged as "open " with nothing after
    // it.
    QObject::connect(f.store.get(), &AppStore::openSessionIDChanged, f.store.get(), [&] {
        f.containers->log.append(QStringLiteral("open ") + f.store->openSessionIDText());
    });
    // The fixture's clock supplies the archive time, so the stored value can be compared exactly.
    f.clock = 900000000;

    await(f.store->setSessionArchived(kA, true));
    // The chat is closed before its container goes, and the shared container is cleaned up last.
    QCOMPARE(f.containers->log, (QStringList{"open ", "teardown A", "teardownShared"}));
    QCOMPARE(f.containers->waits, QList<bool>{false});
    QVERIFY(!f.store->openSession());
    QVERIFY(f.store->summary(kA)->archived);
    QCOMPARE(f.storedChat(QStringLiteral("A"))->archivedAt, std::optional(Timestamp(900000000)));
    // An archived chat leaves the project's normal list and is found in the archived one instead.
    QVERIFY(f.store->summaries(project.id()).isEmpty());
    QCOMPARE(f.store->archivedSummaries(project.id()).size(), 1);
    // The controller stays: the archived chat can still be read and unarchived.
    QVERIFY(f.store->controller(kA));

    // An earlier archive time survives a second archive; unarchiving clears it.
    f.clock = 950000000;
    await(f.store->setSessionArchived(kA, true));
    QCOMPARE(f.storedChat(QStringLiteral("A"))->archivedAt, std::optional(Timestamp(900000000)));
    await(f.store->setSessionArchived(kA, false));
    QVERIFY(!f.store->summary(kA)->archived);
    QCOMPARE(f.storedChat(QStringLiteral("A"))->archivedAt, std::nullopt);
    // The second archive repeats the clean-up but logs no closing, as nothing was open any more.
    // Unarchiving adds no teardown.
    QCOMPARE(withoutLaunch(f.containers->log), (QStringList{"open ", "teardown A", "teardownShared", "teardown A",
                                                           "teardownShared"}));
}

void TestAppStoreSettings::archivingAnotherChatLeavesTheOpenOne()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::awaitingInput, {}, waiting);
    f.makeChat(project, QStringLiteral("B"), S::awaitingInput, {}, waiting);
    f.launch();
    f.store->setOpenSessionID(kB);
    await(f.store->waitForOpenLoad());
    // The spy starts after B is open, so any signal it sees would be a wrong closing.
    QSignalSpy closed(f.store.get(), &AppStore::openSessionIDChanged);

    await(f.store->setSessionArchived(kA, true));
    QCOMPARE(closed.count(), 0);
    QCOMPARE(f.store->openSessionID(), std::optional(kB));
    QVERIFY(f.store->openSession());

    // A chat without a controller that happens to be open is still closed and cleaned up.
    const SessionID stray(QStringLiteral("stray"));
    // The store accepts an open id without a controller behind it, so archiving cannot rely on
    // finding one.
    f.store->setOpenSessionID(stray);
    f.containers->log.clear();
    await(f.store->setSessionArchived(stray, true));
    QVERIFY(!f.store->openSessionID());
    QCOMPARE(f.containers->log, (QStringList{"teardown stray", "teardownShared"}));
}

void TestAppStoreSettings::archiveReportsAContainerItCouldNotRemove()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    // The long id shows how the container name is built: the message below contains only its first
    // eight characters, 01234567.
    f.makeChat(project, QStringLiteral("0123456789AB"), S::idle);
    f.launch();
    const SessionID id(QStringLiteral("0123456789AB"));
    // The failure is arranged for this one chat's teardown; the shared one still succeeds.
    f.containers->failingTeardowns.insert(id);

    await(f.store->setSessionArchived(id, true));
    QCOMPARE(f.store->lastErrorText(), QStringLiteral("Couldn't remove sandbox container(s): kelvane-01234567-beta. "
                                                      "Remove manually with: runc delete -f kelvane-01234567-beta"));
    // A container left behind does not stop the archiving: the chat is archived and the shared
    // clean-up still runs after the failure.
    QVERIFY(f.store->summary(id)->archived);
    QVERIFY(withoutLaunch(f.containers->log).endsWith(QStringLiteral("teardownShared")));
}

void TestAppStoreSettings::controlMaintenance_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("call");
    QTest::newRow("re-create") << "recreate" << "recreateShared";
    QTest::newRow("restart") << "restart" << "restartShared";
    QTest::newRow("reclaim") << "reclaim" << "reclaimMemoryNow";
}

// One call of the container manager each, which the store's operation waits for; no banner,
// no change to the chats.
void TestAppStoreSettings::controlMaintenance()
{
    QFETCH(QString, action);
    QFETCH(QString, call);
    F f;
    f.launch();
    f.containers->log.clear();
    const AsyncLatch<bool> gate;
    // The gate keeps the named call from finishing until it is set, which makes the waiting of the
    // store's operation visible.
    f.containers->gates.insert(call, gate);
    // Any action other than the first two names falls through to the memory reclaim.
    auto running = action == "recreate" ? f.store->recreateControlSandbox()
                   : action == "restart" ? f.store->restartControlSandbox()
                                         : f.store->reclaimControlMemory();
    QVERIFY(F::waitFor([&] { return f.containers->log == QStringList{call}; }));
    // The call has been made but not finished, so an operation that was ready here would not have
    // waited for it.
    QVERIFY(!running.isReady());
    gate.set(true);
    await(std::move(running));
    // The log is compared again at the end, to catch a second call made after the first had
    // finished.
    QCOMPARE(f.containers->log, QStringList{call});
    QCOMPARE(f.store->lastError(), std::nullopt);
}

void TestAppStoreSettings::sharedControlContainerStaysWhileAChatNeedsIt()
{
    F f;
    const Project control = controlProject(QStringLiteral("app"));
    await(f.sqlite->saveProject(control));
    Project own = controlProject(QStringLiteral("own"));
    // The sandbox settings start from their defaults, so the two flags set below are the only
    // choices made here.
    own.sandbox = ProjectSandbox{};
    own.sandbox->enabled = true;
    own.sandbox->perSessionContainers = true;
    await(f.sqlite->saveProject(own));
    f.makeChat(control, QStringLiteral("C1"), S::idle);
    f.makeChat(control, QStringLiteral("C2"), S::idle);
    f.makeChat(own, QStringLiteral("O"), S::idle);
    f.launch();
    f.containers->log.clear();

    // C2 still runs in the shared container; O has a container of its own and does not count.
    await(f.store->setSessionArchived(SessionID(QStringLiteral("C1")), true));
    // The shared teardown is missing from the log because C2, in the same kind of project, is not
    // archived yet.
    QCOMPARE(f.containers->log, QStringList{"teardown C1"});
    await(f.store->setSessionArchived(SessionID(QStringLiteral("C2")), true));
    // The shared container goes with the last chat that used it, although O is still active.
    QCOMPARE(f.containers->log, (QStringList{"teardown C1", "teardown C2", "teardownShared"}));
}

void TestAppStoreSettings::unarchiveRecreatesAReclaimedWorktree()
{
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    const Session session = r.controller(id)->session();
    // Both values are dereferenced below, so the test stops here if the chat got no worktree or
    // branch.
    QVERIFY(session.worktreePath && session.branch);
    r.git.write(*session.worktreePath, QStringLiteral("work.txt"), "kept on the branch\n");
    // The commit is what saves the work: the branch outlives the folder, while an uncommitted file
    // would vanish with it.
    r.git.commitAll(*session.worktreePath, QStringLiteral("work"));
    await(r.f.store->setSessionArchived(id, true));
    // The archived-worktree clean-up takes the folder and leaves the branch.
    QVERIFY(QDir(*session.worktreePath).removeRecursively());

    await(r.f.store->setSessionArchived(id, false));
    QVERIFY(!r.f.store->lastError());
    // The file exists only in the commit on the chat's branch, so its content proves that the
    // worktree came from that branch and not from a new one.
    QCOMPARE(GitFixture::read(*session.worktreePath + QStringLiteral("/work.txt")), QByteArray("kept on the branch\n"));
    // With a detached HEAD git would print the word HEAD here, so this also checks that the branch
    // itself is checked out.
    QCOMPARE(r.git.git({"rev-parse", "--abbrev-ref", "HEAD"}, *session.worktreePath), *session.branch);
    QCOMPARE(r.controller(id)->session().worktreePath, session.worktreePath);
}

void TestAppStoreSettings::unarchiveLeavesWhatStandsAtTheWorktreePath()
{
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    const QString path = *r.controller(id)->session().worktreePath;
    await(r.f.store->setSessionArchived(id, true));
    QVERIFY(QDir(path).removeRecursively());
    // Not a checkout: git would refuse it, so only a store that looks first stays quiet.
    r.git.write(QFileInfo(path).absolutePath(), QFileInfo(path).fileName(), "someone else's file\n");

    await(r.f.store->setSessionArchived(id, false));
    QVERIFY(!r.f.store->lastError());
    // The content is unchanged, so the path was neither overwritten nor cleared to make room.
    QCOMPARE(GitFixture::read(path), QByteArray("someone else's file\n"));
}

void TestAppStoreSettings::unarchiveWhoseWorktreeCannotComeBack()
{
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    const Session session = r.controller(id)->session();
    await(r.f.store->setSessionArchived(id, true));
    // The order matters: git refuses to delete a branch that is checked out in a worktree, so the
    // worktree has to go first.
    r.git.git({"worktree", "remove", "--force", *session.worktreePath}, r.git.repo());
    r.git.git({"branch", "-D", *session.branch}, r.git.repo());

    await(r.f.store->setSessionArchived(id, false));
    const QString prefix = QStringLiteral("Couldn't re-create the worktree for this chat: ");
    QVERIFY2(r.f.store->lastErrorText().startsWith(prefix), qPrintable(r.f.store->lastErrorText()));
    // The reason after the prefix comes from elsewhere and its wording is not fixed, so the test
    // asks only that there is one.
    QVERIFY(r.f.store->lastErrorText().size() > prefix.size());
    // Unarchived all the same, without its folder.
    QVERIFY(!r.f.store->summary(id)->archived);
    QVERIFY(!QFileInfo::exists(*session.worktreePath));
}

void TestAppStoreSettings::refreshOfAWorktreeChat()
{
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    const QString path = *r.controller(id)->session().worktreePath;
    r.f.store->setOpenSessionID(id);
    await(r.f.store->waitForOpenLoad());
    // The summary also lands in the open record, so it has to be finished before the copy below is
    // taken.
    QVERIFY(F::waitFor([&] { return !r.f.store->summarizing(); }));
    const std::optional<Session> open = r.f.store->openSession();
    r.git.write(path, QStringLiteral("a.txt"), "one\ntwo\n");
    // README gains one line and a.txt brings two, which makes two files, three lines added and
    // none removed. Nothing is committed, so the count has to include changed and untracked files.
    r.git.write(path, QStringLiteral("README"), "hello\nworld\n");

    await(r.f.store->refreshOpenStatus());
    const DiffStat expected{2, 3, 0};
    QCOMPARE(r.f.store->summary(id)->diffStat, std::optional(expected));
    QCOMPARE(r.controller(id)->session().diffStat, std::optional(expected));
    // Only the row: the open record is replaced by the next change, not by the refresh.
    QCOMPARE(r.f.store->openSession(), open);
    // A chat with its own worktree is measured there; the trunk is not asked.
    QVERIFY(r.f.trunk->log.filter(QStringLiteral("sessionDiffStat")).isEmpty());
}

void TestAppStoreSettings::refreshOfATrunkChatCountsItsTrunkCommits()
{
    F f;
    Project project = controlProject(QStringLiteral("trunked"));
    project.tovrix = ProjectTovrix{};
    project.tovrix->enabled = true;
    await(f.sqlite->saveProject(project));
    f.makeChat(project, QStringLiteral("T"), S::idle, {}, [&](Session &s) {
        // The chat works directly in the trunk's checkout and on its branch instead of in a
        // worktree of its own, which is what makes it a trunk chat.
        s.worktreePath = project.resolvedTrunkPath();
        s.branch = QStringLiteral("kelvane/trunk");
    });
    f.launch();
    const SessionID id(QStringLiteral("T"));
    f.store->setOpenSessionID(id);
    await(f.store->waitForOpenLoad());
    // The numbers are set after the chat has been opened, so finding them in the row shows that
    // the refresh fetched them.
    f.trunk->trunkDiffStat = DiffStat{3, 40, 2};

    await(f.store->refreshOpenStatus());
    // The one logged call names the chat, its branch and main, the branch it is compared with; a
    // second call would make the list longer.
    QCOMPARE(f.trunk->log.filter(QStringLiteral("sessionDiffStat")), QStringList{"sessionDiffStat T kelvane/trunk main"});
    QCOMPARE(f.store->summary(id)->diffStat, std::optional(DiffStat{3, 40, 2}));
}

void TestAppStoreSettings::interruptReachesTheAgent()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::idle);
    f.launch();
    f.store->setOpenSessionID(kA);
    await(f.store->waitForOpenLoad());

    await(f.store->interruptOpenSession());
    // The agent's log holds this one entry, so opening an idle chat has sent it nothing and the
    // interrupt arrives once.
    QCOMPARE(f.backends->backends.value(kA)->log, QStringList{"interrupt"});
}

QTEST_GUILESS_MAIN(TestAppStoreSettings)
#include "tst_appstoresettings.moc"
