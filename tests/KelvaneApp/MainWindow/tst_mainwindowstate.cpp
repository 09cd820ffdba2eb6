/*
 * Checks that MainWindowState turns changes in the fixture's store into what the window shows:
 * detail, title, accent, error banner, sheets, sidebar and saved geometry. A test fills a
 * ShellStoreFixture, builds a state on its store, acts through the store or the state, then reads
 * the result back from either one. ManualTimers stands in for real timers, so the banner's
 * lifetime is tested to the millisecond without waiting. Results that may arrive through the event
 * loop are polled with the QTRY macros, while those checked with plain macros must hold at once.
 */
#include "MainWindow/MainWindowState.h"
#include "Records/ControlFolder.h"
#include "Theme/Theme.h"

#include "Await.h"
#include "ShellStoreFixture.h"

#include <QtTest/QtTest>

#include <algorithm>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Time moved by hand: a timer fires when advance() passes its deadline.
class ManualTimers final : public DeadlineTimers
{
public:
    // Only records the timer. Nothing fires from here, so even a zero delay waits for the next
    // advance().
    void start(std::chrono::milliseconds delay, QObject *context, std::function<void()> fire) override
    {
        // The deadline is absolute on the hand-moved clock. QPointer turns null when the context
        // object is destroyed, which lets advance() drop the callback.
        m_pending.append({m_now + delay, QPointer<QObject>(context), std::move(fire)});
    }

    // Fires due timers one by one in deadline order. A deadline exactly at the new time counts as
    // due: with one at 6000, advancing by 5999 does nothing and by 1 more fires it. Timers started
    // by a callback fire in the same call if they fall within the span.
    void advance(std::chrono::milliseconds by)
    {
        const auto until = m_now + by;
        for (;;) {
            // min_element returns the first of equal elements, so timers with the same deadline
            // fire in the order they were started. The search is repeated each round because a
            // callback may have added timers.
            auto next = std::min_element(m_pending.begin(), m_pending.end(),
                                         [](const Pending &a, const Pending &b) { return a.at < b.at; });
            // The end check must come first: with no timers pending there is nothing to
            // dereference.
            if (next == m_pending.end() || next->at > until)
                break;
            // The entry is moved out and erased before it fires, because the callback may call
            // start(), and appending to the list can invalidate the iterator.
            Pending due = std::move(*next);
            m_pending.erase(next);
            // The clock stands at the timer's own deadline while it fires, so a timer started by
            // the callback counts from there and not from the end of the span.
            m_now = due.at;
            if (due.context)
                due.fire();
        }
        // Time moves on even when nothing fired, so later delays count from the full span.
        m_now = until;
    }

private:
    struct Pending
    {
        // A point on the m_now clock, not a remaining delay.
        std::chrono::milliseconds at;
        QPointer<QObject> context;
        std::function<void()> fire;
    };
    std::chrono::milliseconds m_now{0};
    QList<Pending> m_pending;
};

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for its
// namesake. Each test declares its fixture before its state, so the state is destroyed first,
// while the fixture still exists.
class TestMainWindowState final : public QObject
{
    Q_OBJECT

private slots:
    // A chat's shells end when it is archived or deleted; another chat's stay.
    void aChatsShellsEndWithTheChat()
    {
        ShellStoreFixture f;
        const Project project = f.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                             f.environment.path(QStringLiteral("repos/alpha")));
        for (const char *id : {"chat-a", "chat-b", "chat-c"})
            f.addSession(QString::fromLatin1(id), project.id());
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<ManualTimers>(), &theme);
        TerminalSessionPool *pool = state.terminalPool();
        // One panel id serves all three keys, so they differ by chat alone. A clean-up that went
        // by panel would drop b and c too and fail below.
        const QUuid panel = QUuid::createUuid();
        const TerminalSessionPool::Key a{panel, QStringLiteral("chat-a")};
        const TerminalSessionPool::Key b{panel, QStringLiteral("chat-b")};
        const TerminalSessionPool::Key c{panel, QStringLiteral("chat-c")};
        for (const TerminalSessionPool::Key &key : {a, b, c})
            (void)pool->create(key);
        await(f.store->setSessionArchived(SessionID(QStringLiteral("chat-a")), true));
        // Polled, since the pool may drop the shell only after the store's own operation has
        // finished.
        QTRY_VERIFY(!pool->find(a));
        QVERIFY(pool->find(b) && pool->find(c));
        await(f.store->deleteSession(SessionID(QStringLiteral("chat-b"))));
        QTRY_VERIFY(!pool->find(b));
        QVERIFY(pool->find(c));
    }

    // open: the open chat ("" none, "ghost" a chat that is not loaded); page: the project page.
    void detailTitleAndPalette_data()
    {
        QTest::addColumn<QString>("open");
        QTest::addColumn<QString>("page");
        QTest::addColumn<MainWindowState::Detail>("detail");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("controlled");
        using D = MainWindowState::Detail;
        QTest::newRow("nothing open") << "" << "" << D::Home << "Kelvane" << false;
        QTest::newRow("project page") << "" << "alpha" << D::Project << "Alpha" << false;
        QTest::newRow("control project page") << "" << "ctl" << D::Project << "Control One" << true;
        // No project with this id is added, so the page falls back to Home instead of showing an
        // empty project.
        QTest::newRow("dangling project page") << "" << "gone" << D::Home << "Kelvane" << false;
        QTest::newRow("chat of a loaded row") << "chat-a" << "" << D::Chat << "Alpha" << false;
        QTest::newRow("chat of a control project") << "chat-c" << "" << D::Chat << "Control One" << true;
        // Title and control state must follow the chat's project, Alpha, although the open page
        // belongs to a control project.
        QTest::newRow("chat wins over the page") << "chat-a" << "ctl" << D::Chat << "Alpha" << false;
        // An open id is enough for the Chat detail. With no row to name its project, the title
        // falls back to the application name, not to the page's project.
        QTest::newRow("chat not loaded") << "ghost" << "alpha" << D::Chat << "Kelvane" << false;
    }
    void detailTitleAndPalette()
    {
        QFETCH(QString, open);
        QFETCH(QString, page);
        QFETCH(MainWindowState::Detail, detail);
        QFETCH(QString, title);
        QFETCH(bool, controlled);
        ShellStoreFixture f;
        f.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"), f.environment.path(QStringLiteral("repos/alpha")));
        // This folder lies below ControlFolder::path(), unlike alpha's. The rows that lead to this
        // project expect contextControlled() to be true.
        f.addProject(QStringLiteral("ctl"), QStringLiteral("Control One"),
                     ControlFolder::path() + QStringLiteral("/one"));
        f.addSession(QStringLiteral("chat-a"), ProjectID(QStringLiteral("alpha")));
        f.addSession(QStringLiteral("chat-c"), ProjectID(QStringLiteral("ctl")));
        Theme theme(f.settings);
        MainWindowState state(*f.store, std::make_shared<ManualTimers>(), &theme);

        // The page is set first and the chat second, so a row with both ends with the chat as the
        // latest change.
        if (!page.isEmpty())
            f.store->setOpenProjectID(ProjectID(page));
        if (!open.isEmpty())
            f.store->setOpenSessionID(SessionID(open));
        QCOMPARE(state.detail(), detail);
        QCOMPARE(state.windowTitle(), title);
        QCOMPARE(state.contextControlled(), controlled);
        // The state recolours the theme it was given. The comparison uses the dark half of the
        // colour pair, so it holds only while the theme resolves to dark.
        QCOMPARE(theme.accent(), (controlled ? AppPalette::controlAccent() : AppPalette::standard().accent).dark);
        // Once the open chat's record has loaded the answer stays the same.
        auto loading = f.store->waitForOpenLoad();
        // Rows without a chat and the ghost row wait here too, so the wait must also end when
        // there is no record to load.
        await(std::move(loading));
        QCOMPARE(state.detail(), detail);
        QCOMPARE(state.windowTitle(), title);
        QCOMPARE(state.contextControlled(), controlled);
        // Home clears both.
        state.goHome();
        QCOMPARE(state.detail(), MainWindowState::Detail::Home);
        QCOMPARE(state.windowTitle(), QStringLiteral("Kelvane"));
        QVERIFY(!f.store->openSessionID() && !f.store->openProjectID());
        QVERIFY(!state.contextControlled());
    }

    // Steps: "set:TEXT", "clear", "wait:MS", "expect:TEXT" (empty: no banner), "chat:ID"
    // (the responsible chat of the current text), "click".
    void bannerSequences_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("openAfter");
        QTest::newRow("lasts six seconds") << QStringList{"set:A", "wait:5999", "expect:A", "wait:1", "expect:"} << "";
        // B arrives at 4000 and so lasts until 10000. The check at 6000 is when A's timer fires,
        // which must leave B alone; B is still there at 9999 and gone at 10000.
        QTest::newRow("a second text restarts")
            << QStringList{"set:A", "wait:4000", "set:B", "wait:2000", "expect:B", "wait:3999", "expect:B", "wait:1",
                           "expect:"}
            << "";
        // The repeat at 3000 starts no new period: the text is still shown at 5999 and gone at
        // 6000, counted from the first set.
        QTest::newRow("the same text does not extend")
            << QStringList{"set:A", "wait:3000", "set:A", "wait:2999", "expect:A", "wait:1", "expect:"} << "";
        // The second A is set at 2000 and is due at 8000. At 6500 the first A's deadline of 6000
        // has passed and the banner must remain. Both texts are equal, so comparing texts could
        // not tell the old timer from the new one.
        QTest::newRow("an old timer never clears a newer text")
            << QStringList{"set:A", "wait:1000", "clear", "wait:1000", "set:A", "wait:4500", "expect:A", "wait:1500",
                           "expect:"}
            << "";
        // The second A starts at 4000 and ends at 10000. The timers of the first A, due at 6000,
        // and of B, due at 8000, both pass while it is shown.
        QTest::newRow("back to an earlier text")
            << QStringList{"set:A", "wait:2000", "set:B", "wait:2000", "set:A", "wait:2000", "expect:A", "wait:3999",
                           "expect:A", "wait:1", "expect:"}
            << "";
        // The final wait runs past the dismissed text's deadline of 6000, so a leftover timer gets
        // its chance to fire with no banner up.
        QTest::newRow("a click without a chat dismisses") << QStringList{"set:A", "click", "expect:", "wait:7000"} << "";
        QTest::newRow("a click opens the responsible chat")
            << QStringList{"set:A", "chat:chat-a", "click", "expect:"} << "chat-a";
    }
    void bannerSequences()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, openAfter);
        ShellStoreFixture f;
        f.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"), f.environment.path(QStringLiteral("repos/alpha")));
        f.addSession(QStringLiteral("chat-a"), ProjectID(QStringLiteral("alpha")));
        // The test keeps its own pointer to the timers, because the wait steps must move the same
        // clock the state starts its timers on.
        auto timers = std::make_shared<ManualTimers>();
        MainWindowState state(*f.store, timers);
        for (const QString &step : steps) {
            const QString verb = step.section(QLatin1Char(':'), 0, 0);
            // Takes everything after the first colon, so a text may contain colons itself. A step
            // without a colon, such as "clear", gives an empty argument.
            const QString arg = step.section(QLatin1Char(':'), 1);
            if (verb == QLatin1String("set")) {
                f.store->setLastError(arg);
            } else if (verb == QLatin1String("clear")) {
                f.store->setLastError(std::nullopt);
            } else if (verb == QLatin1String("wait")) {
                timers->advance(std::chrono::milliseconds(arg.toInt()));
            } else if (verb == QLatin1String("chat")) {
                // Set after the text, because the chat belongs to the current error. The help text
                // must change at once.
                f.store->setLastErrorSessionID(SessionID(arg));
                QCOMPARE(state.bannerHelp(), QStringLiteral("Click to open the responsible chat"));
            } else if (verb == QLatin1String("click")) {
                state.bannerClicked();
            } else {
                // Any other verb lands here, so a misspelt step fails instead of being skipped.
                QCOMPARE(verb, QStringLiteral("expect"));
                // The store's error and the banner must agree, so an expired or dismissed banner
                // also has to clear the error in the store. The step is printed because one row
                // holds many.
                QVERIFY2(f.store->lastError().value_or(QString()) == arg, qPrintable(step));
                QCOMPARE(state.bannerShown(), !arg.isEmpty());
                QCOMPARE(state.bannerText(), arg);
                if (!arg.isEmpty() && !f.store->lastErrorSessionID())
                    QCOMPARE(state.bannerHelp(), QStringLiteral("Click to dismiss"));
            }
        }
        // With no open chat this yields an empty string, which matches the empty openAfter of most
        // rows.
        QCOMPARE(f.store->openSessionID().value_or(SessionID(QString())).rawValue(), openAfter);
    }

    void notifiesOnlyOnRealChanges()
    {
        ShellStoreFixture f;
        const Project alpha = f.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                           f.environment.path(QStringLiteral("repos/alpha")));
        MainWindowState state(*f.store, std::make_shared<ManualTimers>());
        // The spies are made after the state, so anything emitted during its construction is not
        // counted.
        QSignalSpy detail(&state, &MainWindowState::detailChanged);
        QSignalSpy title(&state, &MainWindowState::windowTitleChanged);
        QSignalSpy controlled(&state, &MainWindowState::contextControlledChanged);
        f.store->setOpenProjectID(alpha.id());
        // Exactly one signal: a missing one and a doubled one both fail.
        QCOMPARE(detail.count(), 1);
        QCOMPARE(title.count(), 1);
        QCOMPARE(state.detailProjectName(), QStringLiteral("Alpha"));
        // A chat appearing elsewhere changes none of them.
        f.addSession(QStringLiteral("chat-a"), alpha.id());
        QCOMPARE(detail.count(), 1);
        QCOMPARE(title.count(), 1);
        QCOMPARE(controlled.count(), 0);
        // Opening a chat of the same project changes the detail, not the title.
        f.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
        QCOMPARE(detail.count(), 2);
        QCOMPARE(title.count(), 1);
        // The name is for the project page only. It empties once a chat is in view, although the
        // window title still reads Alpha.
        QCOMPARE(state.detailProjectName(), QString());
    }

    // While its repository is moved the project page starts no chat and opens no settings,
    // and says why; after the move both work again.
    void aMovingProjectsPageIsLocked()
    {
        ShellStoreFixture f;
        const Project p = f.addProject(QStringLiteral("A"), QStringLiteral("Alpha"), f.environment.path(QStringLiteral("a")));
        MainWindowState state(*f.store, std::make_shared<ManualTimers>());
        f.store->openProject(p.id());
        // The same page pointer is used before, during and after the move, so the model must
        // update in place.
        ProjectPageModel *page = state.projectPage();
        QVERIFY(page->shown());
        QCOMPARE(page->lockedHint(), QString());
        QSignalSpy settings(page, &ProjectPageModel::settingsRequested);

        QVERIFY(f.holdMove(p.id()));
        QCOMPARE(page->lockedHint(), f.store->moveRefusal(p.id()).value_or(QString()));
        // Needed beside the comparison above, which would also pass if the store gave no refusal
        // and both sides were empty.
        QVERIFY(!page->lockedHint().isEmpty());
        page->openSettings();
        page->newChat();
        QCOMPARE(settings.count(), 0);
        QCOMPARE(f.store->lastError(), std::nullopt); // refused before the store was asked

        QVERIFY(f.endHeldMove(p.id()));
        QCOMPARE(page->lockedHint(), QString());
        page->openSettings();
        QCOMPARE(settings.count(), 1);
    }

    void commandsAndSidebar()
    {
        ShellStoreFixture f;
        f.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"), f.environment.path(QStringLiteral("repos/alpha")));
        f.addSession(QStringLiteral("chat-a"), ProjectID(QStringLiteral("alpha")));
        MainWindowState state(*f.store, std::make_shared<ManualTimers>());

        // New To-Do takes the open chat's project, then the project page's, then none.
        f.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
        state.newTodo();
        QVERIFY(state.showingQuickTodo());
        QCOMPARE(f.store->quickTodoProjectID(), std::optional(ProjectID(QStringLiteral("alpha"))));
        state.closeQuickTodo();
        QVERIFY(!state.showingQuickTodo());
        // Leaves the open chat, so the next to-do has no project to take.
        state.goHome();
        state.newTodo();
        QCOMPARE(f.store->quickTodoProjectID(), std::nullopt);
        state.closeQuickTodo();

        // The sheet follows the store's id alone; this test adds no such to-do.
        f.store->setEditingTodoID(TodoID(QStringLiteral("todo-1")));
        QVERIFY(state.showingEditTodo());
        state.closeEditTodo();
        QVERIFY(!state.showingEditTodo());

        QSignalSpy added(&state, &MainWindowState::showingAddProjectChanged);
        state.addProject();
        // The second call finds the sheet already showing and must not signal again, hence the
        // count of 1.
        state.addProject();
        QVERIFY(state.showingAddProject());
        QCOMPARE(added.count(), 1);

        QVERIFY(state.sidebarVisible());
        state.toggleSidebar();
        QVERIFY(!state.sidebarVisible());
        state.toggleSidebar();
        QVERIFY(state.sidebarVisible());

        // The limit is exclusive: 360 is not narrow, 359.5 is. The width must therefore keep its
        // fraction.
        state.setSidebarWidth(360);
        QVERIFY(!state.narrowSidebar());
        state.setSidebarWidth(359.5);
        QVERIFY(state.narrowSidebar());

        // Too narrow for the sidebar beside a chat with two panel columns: it folds away, and
        // comes back with the room; its toggle shows it all the same until the room returns.
        QSignalSpy folds(&state, &MainWindowState::sidebarVisibleChanged);
        // This width alone does not fold the sidebar; it takes the two panel columns added next.
        state.setWindowWidth(900);
        QVERIFY(state.sidebarVisible());
        state.panelLayouts()->add(PanelKind::fileExplorer, PanelSlot::left);
        state.panelLayouts()->add(PanelKind::editor, PanelSlot::right);
        // Polled, since the fold may follow the panel change later. The width changes below must
        // act at once.
        QTRY_VERIFY(!state.sidebarVisible());
        state.setWindowWidth(1440);
        QVERIFY(state.sidebarVisible());
        state.setWindowWidth(900);
        QVERIFY(!state.sidebarVisible());
        state.toggleSidebar();
        QVERIFY(state.sidebarVisible());
        // Narrowing further by one must not undo the user's choice to show the sidebar.
        state.setWindowWidth(899);
        QVERIFY(state.sidebarVisible());
        state.toggleSidebar();
        QVERIFY(!state.sidebarVisible());
        state.setWindowWidth(1440);
        QVERIFY(!state.sidebarVisible()); // put away by the user: it stays away
        // Five changes are checked above: folded, back, folded again, shown by the toggle, hidden
        // by the toggle. Extra signals are tolerated.
        QVERIFY(folds.count() >= 5);

        // The window's size and place at its close come back at the next launch, on a screen.
        QCOMPARE(state.restoredGeometry(QSize(300, 200)), QRect());
        state.rememberGeometry(QRect(20, 30, 500, 400));
        // A second state on the same store must find the geometry, so it cannot be kept only in
        // the first state object.
        MainWindowState relaunched(*f.store, std::make_shared<ManualTimers>());
        QCOMPARE(relaunched.restoredGeometry(QSize(300, 200)), QRect(20, 30, 500, 400));
    }

    void pendingProjects()
    {
        ShellStoreFixture f;
        f.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"), f.environment.path(QStringLiteral("repos/alpha")));
        f.addProject(QStringLiteral("ctl"), QStringLiteral("Control One"),
                     ControlFolder::path() + QStringLiteral("/one"));
        MainWindowState state(*f.store, std::make_shared<ManualTimers>());
        const QString kept = QStringLiteral("Removes the project and all its chats, worktrees, and branches. "
                                            "Your repository itself is not affected.");
        // With no project pending, the name between the quotes is empty and the message is the one
        // for a repository that stays.
        QCOMPARE(state.deleteTitle(), QStringLiteral("Delete \u201C\u201D?"));
        QCOMPARE(state.deleteMessage(), kept);

        // An unknown id is ignored and opens no sheet.
        state.requestRename(QStringLiteral("nobody"));
        QVERIFY(!state.showingRename());
        state.requestRename(QStringLiteral("alpha"));
        QVERIFY(state.showingRename());
        QCOMPARE(state.renameProjectDraft(), QStringLiteral("Alpha"));
        state.closeRename();
        QVERIFY(!state.showingRename());

        state.requestDelete(QStringLiteral("alpha"));
        QCOMPARE(state.deleteTitle(), QStringLiteral("Delete \u201CAlpha\u201D?"));
        QCOMPARE(state.deleteMessage(), kept);
        // Replaces the pending project without a close in between, and the message must follow to
        // the control project's wording.
        state.requestDelete(QStringLiteral("ctl"));
        QCOMPARE(state.deleteMessage(),
                 QStringLiteral("Removes the project and all its chats, worktrees, and branches. Because this is a "
                                "Kelvane Control project, its files are permanently deleted from disk."));
        state.closeDelete();
        QVERIFY(!state.showingDelete());

        state.requestConvert(QStringLiteral("alpha"));
        QVERIFY(state.showingConvert());
        QCOMPARE(state.convertingProjectName(), QStringLiteral("Alpha"));
        state.closeConvert();
        QVERIFY(!state.showingConvert());
    }

    void renameAndDeleteReachTheStore()
    {
        ShellStoreFixture f;
        f.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"), f.environment.path(QStringLiteral("repos/alpha")));
        f.addProject(QStringLiteral("beta"), QStringLiteral("Beta"), f.environment.path(QStringLiteral("repos/beta")));
        f.addSession(QStringLiteral("chat-b"), ProjectID(QStringLiteral("beta")));
        MainWindowState state(*f.store, std::make_shared<ManualTimers>());

        state.requestRename(QStringLiteral("alpha"));
        // The outer spaces are trimmed before the name is stored, while the one inside stays.
        state.setRenameProjectDraft(QStringLiteral("  Alpha Two "));
        state.confirmRename();
        QVERIFY(!state.showingRename());
        // The sheet is already closed by now, but the new name may reach the store later, so it is
        // polled.
        QTRY_COMPARE(f.store->project(ProjectID(QStringLiteral("alpha")))->name, QStringLiteral("Alpha Two"));
        // A blank name closes the sheet and keeps the old one.
        state.requestRename(QStringLiteral("alpha"));
        state.setRenameProjectDraft(QStringLiteral("   "));
        state.confirmRename();
        QVERIFY(!state.showingRename());
        // A rename that must not happen gives nothing to poll for. The short wait runs the event
        // loop so that a wrong one would have time to land.
        QTest::qWait(20);
        QCOMPARE(f.store->project(ProjectID(QStringLiteral("alpha")))->name, QStringLiteral("Alpha Two"));

        state.requestDelete(QStringLiteral("beta"));
        state.confirmDelete();
        QVERIFY(!state.showingDelete());
        QTRY_VERIFY(!f.store->project(ProjectID(QStringLiteral("beta"))));
        // The only chat belonged to beta, so an empty list shows that it went with its project.
        QVERIFY(f.store->summaries().isEmpty());
        // The repository outside the Control folder stays.
        QVERIFY(QFileInfo::exists(f.environment.path(QStringLiteral("repos/beta"))));
        // Nothing to confirm once closed.
        state.confirmDelete();
        state.confirmRename();
        // Alpha alone remains: the confirmations without an open sheet deleted nothing more.
        QCOMPARE(f.store->projects().size(), 1);
    }

    void sidebarMenusReachTheStore()
    {
        ShellStoreFixture f;
        f.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"), f.environment.path(QStringLiteral("repos/alpha")));
        f.addSession(QStringLiteral("chat-a"), ProjectID(QStringLiteral("alpha")));
        MainWindowState state(*f.store, std::make_shared<ManualTimers>());
        // The chat and the action are passed as plain strings. The outcome is read from the store,
        // which shows that the sidebar's action gets through to it.
        state.sidebar()->triggerChatAction(QStringLiteral("chat-a"), QStringLiteral("favorite"));
        QTRY_VERIFY(f.store->summary(SessionID(QStringLiteral("chat-a")))->favorite);
    }
};

// Supplies main() with an application object and runs the tests. The moc file is included below
// because a Q_OBJECT class declared in a source file needs its generated code in the same
// translation unit.
QTEST_MAIN(TestMainWindowState)
#include "tst_mainwindowstate.moc"
