// The home page's view models over a real store: what a start from the chat bar asks the store
// for and when, what comes back into the bar when it fails, the branch list as the project
// changes, the selected project, and the page's figures and measures.
#include "Home/HomePageModel.h"
#include "Records/ControlFolder.h"
#include "Settings/SettingsKeys.h"

#include "Await.h"
#include "ShellStoreFixture.h"

#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// What one startChat call was given, as plain values to compare. A missing model or effort is kept
// as an empty string, so the two cases look alike here.
struct StartCall
{
    QString project;
    QString message;
    QString model;
    QString effort;
    QString base;
    bool useWorktree = false;
    bool autoMode = false;
    bool autoShip = false;
    QList<PendingAttachment> attachments;
};

// Writes down what the page asks for and answers from the fields a test sets. A latch can hold an
// answer back, which lets a test fix the order in which things happen instead of hoping for it.
class FakeHomeActions final : public HomeActions
{
public:
    // The parameters are taken by value because the coroutine may pause, and references could then
    // outlive what they point to.
    QCoro::Task<std::optional<SessionID>> startChat(Project project, QString message, std::optional<QString> model,
                                                    std::optional<QString> effort, GitRef base, bool useWorktree,
                                                    bool autoMode, bool autoShip,
                                                    QList<PendingAttachment> attachments) override
    {
        // Noted before any waiting, so a test can see that the start has arrived while its answer
        // is still held.
        starts << StartCall{project.id().rawValue(), message, model.value_or(QString()), effort.value_or(QString()),
                            base.value(), useWorktree, autoMode, autoShip, attachments};
        if (startHeld) {
            // The coroutine waits on its own copy. Copies of a latch share one state, so setting
            // the one in the field releases this one as well.
            AsyncLatch<bool> latch = *startHeld;
            auto waiting = latch.wait();
            co_await waiting;
        }
        co_return startSucceeds ? std::optional<SessionID>(SessionID(QStringLiteral("new"))) : std::nullopt;
    }
    // Gives the list set for the project, or just its default branch when none is set. The ID goes
    // into asked before the wait and the answer is counted after it.
    QCoro::Task<QStringList> branches(Project project) override
    {
        const QString id = project.id().rawValue();
        asked << id;
        if (held.contains(id)) {
            AsyncLatch<bool> latch = held.value(id);
            auto waiting = latch.wait();
            co_await waiting;
        }
        // Goes up only when a list is really handed back, so a held request shows in asked but not
        // yet here.
        ++branchAnswers;
        co_return branchLists.value(id, QStringList{project.defaultBranch.value()});
    }
    QCoro::Task<void> loadDashboard() override
    {
        ++dashboardLoads;
        co_return;
    }
    QCoro::Task<void> loadTodos() override { co_return; }
    void showError(QString text) override { errors << text; }

    QList<StartCall> starts;
    // When false, startChat answers with no session, which the bar has to treat as a failed start.
    bool startSucceeds = true;
    std::optional<AsyncLatch<bool>> startHeld; // set: a start answers once it is set
    QHash<QString, QStringList> branchLists;
    // Projects by ID whose branch list waits until their latch is set; the others are answered
    // without a wait.
    QHash<QString, AsyncLatch<bool>> held;
    // Project IDs in the order they were asked for, repeats included.
    QStringList asked;
    int branchAnswers = 0;
    QStringList errors;
    int dashboardLoads = 0;
};

// A store, the fake actions and a page that is already shown. The page is declared last and so
// destroyed first, while the store and the actions it was given still exist.
struct Fixture
{
    ShellStoreFixture shell;
    std::shared_ptr<FakeHomeActions> actions = std::make_shared<FakeHomeActions>();
    std::unique_ptr<HomePageModel> page;

    // The page as it is on screen.
    Fixture()
    {
        page = std::make_unique<HomePageModel>(*shell.store, actions);
        page->pageShown();
    }
    [[nodiscard]] HomeChatBar &bar() const { return *page->chatBar(); }
    [[nodiscard]] ComposerModel &composer() const { return *bar().composer(); }
    // Changes the stored choice directly, without the menu, and the bar follows the setting. This
    // also allows an ID that no project has.
    void pick(const QString &projectID)
    {
        (void)shell.settings.setString(QString(SettingsKeys::kHomeLastProjectID), projectID);
    }
    // The row chooseBranch takes, or -1 while the branch is not listed, so the list must have
    // arrived first.
    [[nodiscard]] int branchIndex(const QString &name) const { return int(bar().branches().indexOf(name)); }
    // Writes a real file and returns its path. The file is closed on return, so the bytes are on
    // disk when the bar reads them.
    [[nodiscard]] QString file(const QString &name, const QByteArray &bytes) const
    {
        const QString path = shell.environment.path(name);
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
        return path;
    }
};

} // namespace

class TestHomeChatBar final : public QObject
{
    Q_OBJECT

private slots:
    void withoutAProjectNothingStarts();
    void onlySpacesStartNothing();
    void aStartTakesTheBarAsItIsAndTheModelLast();
    void spacesAndOneFileStartWithAnEmptyMessage();
    void aFailedStartGivesTheTextAndFilesBack();
    void anUnreadableFileStopsTheStart();
    void theBranchPickFollowsTheProject();
    void aLateBranchListIsDropped();
    void noBranchesBeforeThePageIsShown();
    void theSelectedProject();
    void controlProjects();
    void namesakesAreToldApart();
    void aMovingProjectStartsNoChat();
    void pageFiguresAndMeasures();
    void theProjectTileFollowsTheProjects();
    void theAttachChooserOpensInTheProject();
};

void TestHomeChatBar::withoutAProjectNothingStarts()
{
    Fixture f;
    QVERIFY(!f.bar().hasProject());
    QCOMPARE(f.bar().projectText(), QStringLiteral("Select a project"));
    // With no project there is no list to ask for, so the bar shows a fixed "main" that cannot be
    // changed.
    QCOMPARE(f.bar().branchText(), QStringLiteral("main"));
    QVERIFY(!f.bar().branchEnabled());
    QCOMPARE(f.bar().worktreeHint(), QStringLiteral("Run on an isolated worktree branched from main."));
    // Only the add-project entry is offered.
    QCOMPARE(f.bar().projectItems().size(), 1);
    QSignalSpy adding(&f.bar(), &HomeChatBar::addProjectRequested);
    // Row 0 is the add entry, as there is no project and no divider above it. Choosing it only
    // sends the request.
    f.bar().chooseProject(0);
    QCOMPARE(adding.count(), 1);

    f.composer().setText(QStringLiteral("fix it"));
    // What is typed goes on to the store's draft as well.
    QCOMPARE(f.shell.store->homeDraft(), QStringLiteral("fix it"));
    // There is text to send, so canStart holds; sendEnabled also wants a project and stays off.
    QVERIFY(f.bar().canStart());
    QVERIFY(!f.bar().sendEnabled());
    f.bar().start();
    // A start reaches the actions with a delay, so an empty list right after the call would prove
    // nothing.
    QTest::qWait(20);
    QVERIFY(f.actions->starts.isEmpty());
    QCOMPARE(f.composer().text(), QStringLiteral("fix it"));
}

void TestHomeChatBar::onlySpacesStartNothing()
{
    Fixture f;
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("a")));
    QVERIFY(f.bar().hasProject());
    // Line breaks and tabs count as spaces too. The refused start leaves the text exactly as it
    // was typed.
    f.composer().setText(QStringLiteral("  \n\t "));
    QVERIFY(!f.bar().canStart());
    QVERIFY(!f.bar().sendEnabled());
    f.bar().start();
    QTest::qWait(20);
    QVERIFY(f.actions->starts.isEmpty());
    QCOMPARE(f.composer().text(), QStringLiteral("  \n\t "));
}

void TestHomeChatBar::aStartTakesTheBarAsItIsAndTheModelLast()
{
    Fixture f;
    // Set before the project is added: the page is already shown, so adding the first project
    // makes the bar ask for its branches.
    f.actions->branchLists.insert(QStringLiteral("A"), {QStringLiteral("main"), QStringLiteral("dev")});
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("a")));
    f.shell.addProject(QStringLiteral("B"), QStringLiteral("Beta"), f.shell.environment.path(QStringLiteral("b")));
    f.pick(QStringLiteral("A"));
    // The list comes later than the project; before that there is no row for dev to choose.
    QTRY_COMPARE(f.bar().branches().size(), 2);
    f.bar().chooseBranch(f.branchIndex(QStringLiteral("dev")));
    f.bar().setUseWorktree(false);
    // The other direction of the draft: a text set in the store appears in the bar.
    f.shell.store->setHomeDraft(QStringLiteral("  add a test  "));
    QCOMPARE(f.composer().text(), QStringLiteral("  add a test  "));

    f.bar().start();
    // Empty at once, in the store too.
    QCOMPARE(f.composer().text(), QString());
    QCOMPARE(f.shell.store->homeDraft(), QString());
    // What changes now: the project and worktree were taken; the model is read after the files.
    f.pick(QStringLiteral("B"));
    // Comes after the start, so the call must still carry false.
    f.bar().setUseWorktree(true);
    const QVariantList models = f.bar().modelItems();
    // The row is looked up by the model's value, so the test does not hang on the order of the
    // menu.
    int haiku = -1;
    for (int i = 0; i < models.size(); ++i)
        if (models[i].toMap().value(QStringLiteral("value")) == QLatin1String("claude-haiku-4-5"))
            haiku = i;
    f.bar().chooseModel(haiku);

    // Only now do events run and the start goes through, which is why the model chosen after
    // start() still counts.
    QTRY_COMPARE(f.actions->starts.size(), 1);
    const StartCall call = f.actions->starts.first();
    QCOMPARE(call.project, QStringLiteral("A"));
    // The draft had two spaces on either side; the message is trimmed, though the bar showed it
    // untrimmed.
    QCOMPARE(call.message, QStringLiteral("add a test"));
    QCOMPARE(call.base, QStringLiteral("dev"));
    QCOMPARE(call.useWorktree, false);
    QCOMPARE(call.model, QStringLiteral("claude-haiku-4-5"));
    // No step here picks an effort, so this is the one the bar has by itself.
    QCOMPARE(call.effort, QStringLiteral("high"));
    QCOMPARE(call.autoMode, false);
    QCOMPARE(call.autoShip, false);
    QVERIFY(call.attachments.isEmpty());
    // Nothing else follows a start.
    QCOMPARE(f.bar().modelText(), QStringLiteral("Model: Haiku 4.5"));
}

void TestHomeChatBar::spacesAndOneFileStartWithAnEmptyMessage()
{
    Fixture f;
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("a")));
    f.composer().setText(QStringLiteral("   "));
    f.bar().attachUrls({QUrl::fromLocalFile(f.file(QStringLiteral("notes.txt"), "remember"))});
    // Attached files show up in the composer a little later, so the test waits for the entry.
    QTRY_COMPARE(f.composer().attachments().size(), 1);
    // The text is only spaces, but a file alone is enough to send.
    QVERIFY(f.bar().sendEnabled());
    f.bar().start();
    // Files leave the bar at once, like the text, before the start has been answered.
    QVERIFY(f.composer().attachments().isEmpty());
    QTRY_COMPARE(f.actions->starts.size(), 1);
    // The three spaces are trimmed to nothing, and the start goes ahead all the same.
    QCOMPARE(f.actions->starts.first().message, QString());
    QCOMPARE(f.actions->starts.first().attachments,
             (QList<PendingAttachment>{{QStringLiteral("notes.txt"), QByteArray("remember")}}));
}

void TestHomeChatBar::aFailedStartGivesTheTextAndFilesBack()
{
    Fixture f;
    f.actions->startSucceeds = false;
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("a")));
    f.composer().setText(QStringLiteral("first try"));
    f.bar().attachUrls({QUrl::fromLocalFile(f.file(QStringLiteral("a.txt"), "A"))});
    QTRY_COMPARE(f.composer().attachments().size(), 1);
    f.bar().start();
    QTRY_COMPARE(f.actions->starts.size(), 1);
    // The call is noted before its answer is back, so the return of the text needs a wait of its
    // own.
    QTRY_COMPARE(f.composer().text(), QStringLiteral("first try"));
    QCOMPARE(f.composer().attachments().size(), 1);
    // The text is back in the store too, not only on screen.
    QCOMPARE(f.shell.store->homeDraft(), QStringLiteral("first try"));

    // What the user typed meanwhile is not overwritten. The start is held until then: one that
    // failed before anything was typed gives the text and the files back, and rightly so.
    f.actions->startHeld = AsyncLatch<bool>();
    // This start takes the text and the file that the first one gave back.
    f.bar().start();
    QTRY_COMPARE(f.actions->starts.size(), 2);
    // Typed while the start is held, so the bar is no longer empty when the failure comes.
    f.composer().setText(QStringLiteral("second"));
    // Lets the held start go on; startSucceeds is still false, so it fails.
    f.actions->startHeld->set(true);
    QTRY_VERIFY(f.bar().idle()); // the failed start has come back
    QCOMPARE(f.composer().text(), QStringLiteral("second"));
    // Text and files belong together: as the old text stays out, its file stays out too and does
    // not slip into the new message.
    QVERIFY(f.composer().attachments().isEmpty());
}

void TestHomeChatBar::anUnreadableFileStopsTheStart()
{
    Fixture f;
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("a")));
    const QString path = f.file(QStringLiteral("gone.txt"), "soon gone");
    f.composer().setText(QStringLiteral("look at this"));
    f.bar().attachUrls({QUrl::fromLocalFile(path)});
    QTRY_COMPARE(f.composer().attachments().size(), 1);
    // Removed after it was attached. The entry stays in the composer, and the missing file is
    // noticed only when the start reads it.
    QVERIFY(QFile::remove(path));
    f.bar().start();
    QTRY_COMPARE(f.actions->errors.size(), 1);
    // Only the opening words are compared, as the reason that follows them may differ.
    QVERIFY2(f.actions->errors.first().startsWith(QStringLiteral("New chat failed: ")), qPrintable(f.actions->errors.first()));
    // The files are read before the actions are asked, so a failed read starts no chat at all.
    QVERIFY(f.actions->starts.isEmpty());
    QCOMPARE(f.composer().text(), QStringLiteral("look at this"));
    QCOMPARE(f.composer().attachments().size(), 1);
}

void TestHomeChatBar::theBranchPickFollowsTheProject()
{
    Fixture f;
    f.actions->branchLists.insert(QStringLiteral("A"), {QStringLiteral("main"), QStringLiteral("dev")});
    // B has the same branches as A in the other order, so the first entry tells whose list is
    // shown.
    f.actions->branchLists.insert(QStringLiteral("B"), {QStringLiteral("dev"), QStringLiteral("main")});
    f.actions->branchLists.insert(QStringLiteral("C"), {QStringLiteral("main")});
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("a")));
    f.shell.addProject(QStringLiteral("B"), QStringLiteral("Beta"), f.shell.environment.path(QStringLiteral("b")));
    f.shell.addProject(QStringLiteral("C"), QStringLiteral("Gamma"), f.shell.environment.path(QStringLiteral("c")));
    QTRY_COMPARE(f.bar().branches().size(), 2);
    // B and C were added too, but only the selected project is asked about. With no pick that is
    // Alpha, the first by name.
    QCOMPARE(f.actions->asked, QStringList{"A"});
    f.bar().chooseBranch(f.branchIndex(QStringLiteral("dev")));
    QCOMPARE(f.bar().branchText(), QStringLiteral("dev"));
    QCOMPARE(f.bar().worktreeHint(), QStringLiteral("Run on an isolated worktree branched from dev."));
    // The chosen branch has the check; the default one is marked in its text, whether chosen or
    // not.
    const QVariantMap dev = f.bar().branchItems().at(1).toMap();
    QCOMPARE(dev.value(QStringLiteral("icon")).toString(), QStringLiteral("checkmark"));
    QCOMPARE(f.bar().branchItems().at(0).toMap().value(QStringLiteral("text")).toString(),
             QStringLiteral("main  (default)"));

    // Another project with the same branch name keeps the pick; one without it drops it.
    f.pick(QStringLiteral("B"));
    QTRY_COMPARE(f.actions->asked.size(), 2);
    // asked grows before the answer arrives, so the list itself is waited for as well.
    QTRY_COMPARE(f.bar().branches().first(), QStringLiteral("dev"));
    // The pick is kept by name and not by row: dev was row 1 in A and is row 0 in B.
    QCOMPARE(f.bar().branchText(), QStringLiteral("dev"));
    f.pick(QStringLiteral("C"));
    QTRY_COMPARE(f.bar().branches(), QStringList{"main"});
    // The pick is really gone, not just hidden, and the text falls back to the default branch.
    QCOMPARE(f.bar().selectedBranch(), std::nullopt);
    QCOMPARE(f.bar().branchText(), QStringLiteral("main"));
    // The page shown again lists them again.
    f.page->pageShown();
    // Asked for A, B, C and then C again, which makes four. The dashboard was loaded once by the
    // fixture and once here.
    QTRY_COMPARE(f.actions->asked.size(), 4);
    QCOMPARE(f.actions->dashboardLoads, 2);
}

void TestHomeChatBar::aLateBranchListIsDropped()
{
    Fixture f;
    f.actions->branchLists.insert(QStringLiteral("A"), {QStringLiteral("from-a")});
    f.actions->branchLists.insert(QStringLiteral("B"), {QStringLiteral("from-b")});
    // A's answer is held back so that B's, asked for later, arrives first.
    f.actions->held.insert(QStringLiteral("A"), AsyncLatch<bool>());
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("a")));
    f.shell.addProject(QStringLiteral("B"), QStringLiteral("Beta"), f.shell.environment.path(QStringLiteral("b")));
    // A's request must be on its way before the project changes, or there would be no late answer
    // to drop.
    QTRY_COMPARE(f.actions->asked, QStringList{"A"});
    f.pick(QStringLiteral("B"));
    QTRY_COMPARE(f.bar().branches(), QStringList{"from-b"});
    // value() returns a copy of the latch, but the copies share their state, so the waiting
    // request is released.
    f.actions->held.value(QStringLiteral("A")).set(true);
    QTRY_COMPARE(f.actions->branchAnswers, 2); // the late list has reached the bar
    QCOMPARE(f.bar().branches(), QStringList{"from-b"});
}

void TestHomeChatBar::noBranchesBeforeThePageIsShown()
{
    // The parts are put together by hand here, because Fixture shows its page at once.
    ShellStoreFixture shell;
    auto actions = std::make_shared<FakeHomeActions>();
    HomePageModel page(*shell.store, actions);
    shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), shell.environment.path(QStringLiteral("a")));
    // Gives a request made too early the time to show up.
    QTest::qWait(20);
    QVERIFY(actions->asked.isEmpty());
    QCOMPARE(actions->dashboardLoads, 0);
    page.pageShown();
    // The project was added before the page was shown, so showing it must ask for the branches of
    // what is already selected.
    QTRY_COMPARE(actions->asked, QStringList{"A"});
    QCOMPARE(actions->dashboardLoads, 1);
}

void TestHomeChatBar::theSelectedProject()
{
    Fixture f;
    // The names run against the IDs and the order of adding, so the sort by name cannot be
    // mistaken for either of them.
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Zulu"), f.shell.environment.path(QStringLiteral("a")));
    f.shell.addProject(QStringLiteral("B"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("b")));
    // Nothing picked: the first listed project (by name).
    QCOMPARE(f.bar().projectText(), QStringLiteral("Alpha"));
    const QVariantList items = f.bar().projectItems();
    QCOMPARE(items.size(), 4); // two projects, a divider, New Project…
    QVERIFY(items[2].toMap().value(QStringLiteral("divider")).toBool());
    // The rows are sorted by name: 0 is Alpha and 1 is Zulu.
    f.bar().chooseProject(1);
    // The setting keeps the project's ID, not its name or row.
    QCOMPARE(f.shell.settings.stringValue(QString(SettingsKeys::kHomeLastProjectID)), std::optional<QString>("A"));
    QCOMPARE(f.bar().projectText(), QStringLiteral("Zulu"));
    // An archived project stays selected; an unknown id falls back and stays stored.
    await(f.shell.store->setProjectArchived(ProjectID(QStringLiteral("A")), true));
    QCOMPARE(f.bar().projectText(), QStringLiteral("Zulu"));
    // The archived project leaves the menu although it is still selected: one project, the divider
    // and New Project remain.
    QCOMPARE(f.bar().projectItems().size(), 3);
    f.pick(QStringLiteral("deleted"));
    // Zulu comes no longer into question because it is archived, so the fallback is Alpha.
    QCOMPARE(f.bar().projectText(), QStringLiteral("Alpha"));
    QCOMPARE(f.shell.settings.stringValue(QString(SettingsKeys::kHomeLastProjectID)), std::optional<QString>("deleted"));
}

// Two projects of one name are listed with their folders; the current one has the check.
void TestHomeChatBar::namesakesAreToldApart()
{
    Fixture f;
    const QString home = QDir::homePath();
    // "web" and "Web" differ only in case and still count as one name.
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("web"), home + QStringLiteral("/src/web"));
    f.shell.addProject(QStringLiteral("B"), QStringLiteral("Web"), home + QStringLiteral("/.kelvane/control/web"));
    f.shell.addProject(QStringLiteral("C"), QStringLiteral("api"), home + QStringLiteral("/src/api"));
    f.pick(QStringLiteral("B"));
    // Keyed by project ID, so the checks below do not depend on the order of the rows.
    QHash<QString, QVariantMap> byID;
    for (const QVariant &item : f.bar().projectItems())
        byID.insert(item.toMap().value(QStringLiteral("value")).toString(), item.toMap());
    // The home folder is shortened to ~. Spaces around the note are left out of the comparison.
    QCOMPARE(byID.value(QStringLiteral("A")).value(QStringLiteral("note")).toString().trimmed(), QStringLiteral("~/src/web"));
    QCOMPARE(byID.value(QStringLiteral("B")).value(QStringLiteral("note")).toString().trimmed(),
             QStringLiteral("~/.kelvane/control/web"));
    // No other project is called api, so it needs no folder to tell it apart.
    QCOMPARE(byID.value(QStringLiteral("C")).value(QStringLiteral("note")).toString(), QString());
    QCOMPARE(byID.value(QStringLiteral("B")).value(QStringLiteral("icon")).toString(), QStringLiteral("checkmark"));
    QCOMPARE(byID.value(QStringLiteral("A")).value(QStringLiteral("icon")).toString(), QString());
    QCOMPARE(byID.value(QStringLiteral("C")).value(QStringLiteral("icon")).toString(), QString());
}

// While its project is being moved the bar starts no chat, keeps the message and says why;
// the menu shows the project disabled. After the move all is as before.
void TestHomeChatBar::aMovingProjectStartsNoChat()
{
    Fixture f;
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("a")));
    f.pick(QStringLiteral("A"));
    f.composer().setText(QStringLiteral("fix it"));
    QVERIFY(f.bar().sendEnabled());
    // Kept to check later that the end of the move brings back the very same hint.
    const QString normalHint = f.bar().sendHint();
    // Builds the menu anew on each call, so it shows the state of that moment and not an old copy.
    const auto menuEntry = [&f] {
        for (const QVariant &item : f.bar().projectItems())
            if (item.toMap().value(QStringLiteral("value")) == QStringLiteral("A"))
                return item.toMap();
        return QVariantMap();
    };
    // An entry without the key counts as enabled, hence the default of true.
    QVERIFY(menuEntry().value(QStringLiteral("enabled"), true).toBool());

    QSignalSpy canStart(&f.bar(), &HomeChatBar::canStartChanged);
    // The project stays in the middle of its move until endHeldMove, so the state between can be
    // looked at without a race.
    QVERIFY(f.shell.holdMove(ProjectID(QStringLiteral("A"))));
    // The bar has to announce the change, or a bound send button would stay as it was.
    QVERIFY(!canStart.isEmpty());
    QVERIFY(!f.bar().sendEnabled());
    QVERIFY2(f.bar().sendHint().contains(QStringLiteral("is being moved")), qPrintable(f.bar().sendHint()));
    QVERIFY(!menuEntry().value(QStringLiteral("enabled"), true).toBool());
    // The menu gives the same reason as the send button, word for word.
    QCOMPARE(menuEntry().value(QStringLiteral("hint")).toString(), f.bar().sendHint());
    // Called past the disabled button: start has to refuse by itself and leave the text in place.
    f.bar().start();
    QCOMPARE(f.composer().text(), QStringLiteral("fix it"));
    QVERIFY(f.actions->starts.isEmpty());

    QVERIFY(f.shell.endHeldMove(ProjectID(QStringLiteral("A"))));
    QVERIFY(f.bar().sendEnabled());
    QCOMPARE(f.bar().sendHint(), normalHint);
    QVERIFY(menuEntry().value(QStringLiteral("enabled"), true).toBool());
}

void TestHomeChatBar::controlProjects()
{
    Fixture f;
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Plain"), f.shell.environment.path(QStringLiteral("a")));
    // What makes a control project is its folder below ControlFolder::path(); nothing else is set
    // on it here.
    f.shell.addProject(QStringLiteral("C"), QStringLiteral("Managed"), ControlFolder::path() + QStringLiteral("/managed"));
    f.pick(QStringLiteral("A"));
    QVERIFY(!f.bar().controlProject());
    const QColor plainAccent = f.bar().accentLight();
    // In a plain project Auto is free to change, and ship stays hidden as long as Auto is off.
    QVERIFY(f.bar().autoEnabled());
    QVERIFY(!f.bar().shipShown());
    QVERIFY(!f.bar().controlStroke());

    f.pick(QStringLiteral("C"));
    QVERIFY(f.bar().controlProject());
    QVERIFY(f.bar().accentLight() != plainAccent);
    // In a control project Auto is on and cannot be switched off, and that brings the ship toggle
    // into view.
    QVERIFY(f.bar().autoOn());
    QVERIFY(!f.bar().autoEnabled());
    QVERIFY(f.bar().shipShown());
    QVERIFY(f.bar().controlStroke());
    f.bar().toggleShip();
    QVERIFY(f.bar().shipOn());
    // Zezariruv in Control glows the field instead of the accent stroke.
    const QVariantList efforts = f.bar().effortItems();
    // The last effort in the list is the one that turns on effortOrchestra and the glow.
    f.bar().chooseEffort(int(efforts.size()) - 1);
    QVERIFY(f.bar().effortOrchestra());
    QVERIFY(f.bar().glowActive());
    // The bar hands the glow on to the composer.
    QVERIFY(f.composer().glowActive());
    QVERIFY(!f.bar().controlStroke());
    // Back to a plain project: xhigh, no autoship, the ship toggle gone with Auto off.
    f.pick(QStringLiteral("A"));
    QCOMPARE(f.bar().effortText(), QStringLiteral("Effort: xhigh"));
    QVERIFY(!f.bar().glowActive());
    QVERIFY(!f.bar().shipOn());
    QVERIFY(!f.bar().shipShown());
}

void TestHomeChatBar::pageFiguresAndMeasures()
{
    Fixture f;
    const QTimeZone zone = QTimeZone::utc();
    const Timestamp now = Timestamp::fromDateTime(QDateTime(QDate(2026, 12, 16), QTime(15, 0), zone));
    // The clock and the zone are fixed, so the figures do not depend on the day or place of the
    // run.
    f.page->setClock([now] { return now; });
    f.page->setTimeZone(zone);
    f.page->setUserNames(QStringLiteral("Grace Brewster Hopper"), QStringLiteral("grace"));
    // The greeting takes the first word of the full name, as its capital letter shows.
    QCOMPARE(f.page->greeting(), QStringLiteral("Hi, Grace"));
    QCOMPARE(f.page->streakDays(), 0);
    // One row per day, seven for each of 16 weeks, so 112 even with no chats at all.
    QCOMPARE(f.page->grid()->rowCount(), 16 * 7);
    QCOMPARE(f.page->tiles()->rowCount(), 5);

    // Before a measurement, and from 600 points: side by side, the card matches the column.
    f.page->setActivityHeight(180);
    QVERIFY(!f.page->dashboardStacked());
    // Side by side, the card is given the height measured for the activity column.
    QCOMPARE(f.page->quotaMatchHeight(), 180.0);
    f.page->setDashboardWidth(599);
    // 599 is just below the limit and 600 just reaches it. Stacked, there is no column beside the
    // card, and the height to match is 0.
    QVERIFY(f.page->dashboardStacked());
    QCOMPARE(f.page->quotaMatchHeight(), 0.0);
    f.page->setDashboardWidth(600);
    QVERIFY(!f.page->dashboardStacked());

    // On as long as the setting was not written, and it follows the setting without the page being
    // shown again.
    QVERIFY(f.page->showStreak());
    (void)f.shell.settings.setBool(QString(SettingsKeys::kShowStreak), false);
    QVERIFY(!f.page->showStreak());
}

// The Projects tile counts the projects as soon as one is added, before any chat exists, and
// the archived ones too.
void TestHomeChatBar::theProjectTileFollowsTheProjects()
{
    Fixture f;
    QCOMPARE(f.page->tiles()->tiles().first().values, QStringList{QStringLiteral("0")});
    QSignalSpy figures(f.page.get(), &HomePageModel::figuresChanged);
    f.shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("a")));
    // The signal comes within the call that adds the project; no event loop has to run first.
    QVERIFY(!figures.isEmpty());
    QCOMPARE(f.page->tiles()->tiles().first().values, QStringList{QStringLiteral("1")});
    f.shell.addProject(QStringLiteral("B"), QStringLiteral("Beta"), f.shell.environment.path(QStringLiteral("b")));
    await(f.shell.store->setProjectArchived(ProjectID(QStringLiteral("A")), true));
    // Archiving A takes nothing away: both projects are still counted.
    QCOMPARE(f.page->tiles()->tiles().first().values, QStringList{QStringLiteral("2")});
}

// The files to attach are looked for in the chosen project's folder, else at home; never in
// the application's working folder.
void TestHomeChatBar::theAttachChooserOpensInTheProject()
{
    Fixture f;
    // No project yet, so the home folder is offered.
    QCOMPARE(f.composer().attachFolder(), QUrl::fromLocalFile(QDir::homePath()));
    const Project a = f.shell.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.shell.environment.path(QStringLiteral("a")));
    f.pick(QStringLiteral("A"));
    QCOMPARE(f.composer().attachFolder(), QUrl::fromLocalFile(a.rootPath));
    // A chat's worktree comes first.
    ComposerFacts facts = f.composer().facts();
    // A changed copy of the facts is set back whole, so the other facts stay as they were. The
    // worktree then wins over the folder of the project, which is still selected.
    facts.worktreePath = f.shell.environment.path(QStringLiteral("worktree"));
    f.composer().setFacts(facts);
    QCOMPARE(f.composer().attachFolder(), QUrl::fromLocalFile(*facts.worktreePath));
}

QTEST_MAIN(TestHomeChatBar)
#include "tst_homechatbar.moc"
