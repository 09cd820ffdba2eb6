/*
 * Tests the models behind the project page without any QML: the lists of chats, the counts, the
 * scroll place and the badge, then the build and run controls with their console. The page's calls
 * go to FakePageActions, which records them and holds each load of chats open until the test sets
 * its latch; settle() then lets the waiting coroutine go on, and the rows can be read. A detector
 * set before show() supplies the build and run commands in place of a search through the folder.
 * The console tests start real processes through bash and wait for them to end.
 */
#include "Workspace/ProjectPageModel.h"
#include "Theme/Icons.h"

#include "Async/AsyncLatch.h"
#include "Await.h"
#include "Records/ControlFolder.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Loads that the test answers one by one, in any order.
class FakePageActions final : public ProjectPageActions
{
public:
    // Copies of a latch share one state: the test sets the one in the list, and the coroutine
    // waiting on its copy goes on.
    struct Load
    {
        ProjectID projectID;
        AsyncLatch<QList<Session>> result;
    };

    // In the order of the calls, so loads[1] answers the second request whatever else has been
    // answered before it.
    QList<Load> loads;
    int todoLoads = 0;
    QList<QString> newChats;
    QList<QString> opened;

    QCoro::Task<QList<Session>> sessions(ProjectID projectID) override
    {
        // Runs before the first suspension, so a test can count the load as soon as show()
        // returns.
        loads.append(Load{projectID, {}});
        // Taken as a copy because the list may grow while this coroutine waits, and a reference
        // into it could then dangle.
        const AsyncLatch<QList<Session>> latch = loads.last().result;
        co_return co_await latch.wait();
    }
    QCoro::Task<void> newSession(Project project) override
    {
        newChats << project.id().rawValue();
        co_return;
    }
    QCoro::Task<void> loadTodos() override
    {
        ++todoLoads;
        co_return;
    }
    void openSession(const SessionID &id) override { opened << id.rawValue(); }
};

// The name is derived from the ID, so a renamed project is easy to tell from the original. The
// root is only a string here and need not exist on disk.
Project project(const QString &id, const QString &root)
{
    return Project(ProjectID(id), id + QStringLiteral("-name"), root, GitRef("main"), std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(0),
                   std::nullopt);
}

// The chat belongs to project p whichever page it is given to. The tests with projects a, b and c
// therefore show that a list is accepted or dropped by its load and not by the chats' own project.
Session chat(const QString &id, SessionStatus status, Timestamp updated = Timestamp(0))
{
    Session session(SessionID(id), ProjectID(QStringLiteral("p")), BackendID::claudeCode, Timestamp(0));
    session.title = id + QStringLiteral(" title");
    session.status = status;
    session.updatedAt = updated;
    return session;
}

// Keeps the model's order, so comparing the result checks the sorting as well as the contents.
QStringList rowIDs(const ProjectChatRows &rows)
{
    QStringList ids;
    for (const ProjectChatRow &row : rows.rows())
        ids << row.id;
    return ids;
}

// Lets the latches resume their waiters.
void settle()
{
    // A resumed coroutine may post further events; the second pass handles what the first one left
    // behind.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

class TestProjectPageModel final : public QObject
{
    Q_OBJECT

    TestEnvironment m_environment;

private slots:
    void showingLoadsChatsAndTodosOnce()
    {
        auto actions = std::make_shared<FakePageActions>();
        ProjectPageModel page(actions);
        page.buildRun()->setDetector([](const QString &) { return QList<BuildRunCommand>{}; });
        // The testers watch each change of the two lists and fail the test if a model breaks the
        // rules for item models, such as wrong row counts around an insertion.
        QAbstractItemModelTester attentionTester(page.attention(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QAbstractItemModelTester recentTester(page.recent(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // A fixed clock makes the ages predictable: a chat updated at 60 is 60 seconds old at 120
        // and reads as one minute.
        page.setClock([] { return Timestamp(120); });

        page.show(project(QStringLiteral("p"), QStringLiteral("/repos/p")));
        QVERIFY(page.shown());
        QCOMPARE(actions->loads.size(), 1);
        QCOMPARE(actions->todoLoads, 1);
        // The load has been asked for but not answered, so the page is shown and still empty.
        QVERIFY(page.recentEmpty());
        QCOMPARE(page.chatCount(), 0);

        Session waiting = chat(QStringLiteral("w"), SessionStatus::awaitingInput, Timestamp(60));
        waiting.branch = QStringLiteral("kelvane/w");
        // Two files, 5 lines added and 1 removed: the first number comes back as the page's
        // changed files, the others as the text of the row.
        waiting.diffStat = DiffStat{2, 5, 1};
        waiting.summary = QStringLiteral("**Next:**\n- ship *it*");
        actions->loads[0].result.set({waiting, chat(QStringLiteral("r"), SessionStatus::running)});
        settle();
        QCOMPARE(page.chatCount(), 2);
        // The running chat does not count; only the one waiting for input needs the user.
        QCOMPARE(page.needsYouCount(), 1);
        QCOMPARE(page.changedFiles(), 2);
        QVERIFY(page.hasAttention());
        QCOMPARE(rowIDs(*page.attention()), QStringList{"w"});
        // A chat that needs attention stands in both lists and is not taken out of the recent
        // ones.
        QCOMPARE(rowIDs(*page.recent()), (QStringList{"w", "r"}));
        const ProjectChatRow &row = page.attention()->rows().first();
        QCOMPARE(row.ago, QStringLiteral("1 min. ago"));
        QCOMPARE(row.branch, QStringLiteral("kelvane/w"));
        // The removed lines carry the true minus sign, U+2212, and not a hyphen.
        QCOMPARE(row.diffText, QStringLiteral("+5 \u22121"));
        const QVariantList digest = page.recent()->rows().first().digest;
        // The bold heading makes no entry of its own: it marks the list item under it as a next
        // step, so the two lines of the summary give one entry.
        QCOMPARE(digest.size(), 1);
        QCOMPARE(digest[0].toMap().value("isNext").toBool(), true);
        // Either tag is accepted, because both are common ways to write emphasis in HTML.
        QVERIFY(digest[0].toMap().value("html").toString().contains(QLatin1String("<i>it</i>"))
                || digest[0].toMap().value("html").toString().contains(QLatin1String("<em>it</em>")));

        // The same project again (a rename) follows the record without loading.
        Project renamed = project(QStringLiteral("p"), QStringLiteral("/repos/p"));
        renamed.name = QStringLiteral("renamed");
        QSignalSpy projectChanged(&page, &ProjectPageModel::projectChanged);
        page.show(renamed);
        QCOMPARE(page.name(), QStringLiteral("renamed"));
        QCOMPARE(projectChanged.size(), 1);
        QCOMPARE(actions->loads.size(), 1);
        QCOMPARE(actions->todoLoads, 1);
    }

    void aLoadForAnEarlierProjectIsDropped()
    {
        auto actions = std::make_shared<FakePageActions>();
        ProjectPageModel page(actions);
        page.buildRun()->setDetector([](const QString &) { return QList<BuildRunCommand>{}; });
        page.show(project(QStringLiteral("a"), QStringLiteral("/repos/a")));
        actions->loads[0].result.set({chat(QStringLiteral("a1"), SessionStatus::idle)});
        settle();
        QCOMPARE(rowIDs(*page.recent()), QStringList{"a1"});

        // Both loads stay open while the page moves on from b to c, so that they can be answered
        // in the wrong order below.
        page.show(project(QStringLiteral("b"), QStringLiteral("/repos/b")));
        page.show(project(QStringLiteral("c"), QStringLiteral("/repos/c")));
        QCOMPARE(actions->loads.size(), 3);
        // Until the new load returns, the previous list stays; to-dos load only when shown anew.
        QCOMPARE(rowIDs(*page.recent()), QStringList{"a1"});
        QCOMPARE(actions->todoLoads, 1);

        actions->loads[2].result.set({chat(QStringLiteral("c1"), SessionStatus::idle)});
        settle();
        // The answer for b arrives after the one for c. Its chat awaits approval, so if it were
        // taken, both the rows and the count of chats that need the user would give it away.
        actions->loads[1].result.set({chat(QStringLiteral("b1"), SessionStatus::awaitingApproval)});
        settle();
        QCOMPARE(page.projectID(), QStringLiteral("c"));
        QCOMPARE(rowIDs(*page.recent()), QStringList{"c1"});
        QCOMPARE(page.needsYouCount(), 0);
    }

    void leavingThePageStartsItAfresh()
    {
        auto actions = std::make_shared<FakePageActions>();
        ProjectPageModel page(actions);
        page.buildRun()->setDetector([](const QString &) { return QList<BuildRunCommand>{}; });
        const Project p = project(QStringLiteral("p"), QStringLiteral("/repos/p"));
        page.show(p);
        actions->loads[0].result.set({chat(QStringLiteral("x"), SessionStatus::idle)});
        settle();
        QCOMPARE(page.chatCount(), 1);

        // Showing the same project twice in a row loads nothing, which is why the count of loads
        // further down is 2 and not 3.
        page.show(p);
        page.show(std::nullopt);
        QVERIFY(!page.shown());
        // Leaving clears the rows at once, unlike a change from one project to another, which
        // keeps the old list until the new one is there.
        QCOMPARE(page.chatCount(), 0);
        QVERIFY(page.recentEmpty());
        // Asked again while left (every streamed event of an open chat asks): nothing changes.
        QSignalSpy projectChanged(&page, &ProjectPageModel::projectChanged);
        QSignalSpy shownChanged(&page, &ProjectPageModel::shownChanged);
        page.show(std::nullopt);
        QCOMPARE(projectChanged.size(), 0);
        QCOMPARE(shownChanged.size(), 0);

        page.show(p);
        QCOMPARE(shownChanged.size(), 1);
        // The same project loads again after the page was left, chats and to-dos alike: nothing is
        // kept from the earlier visit.
        QCOMPARE(actions->loads.size(), 2);
        QCOMPARE(actions->todoLoads, 2);
        QVERIFY(page.recentEmpty()); // nothing until the new load returns
    }

    // The page is made again each time it shows: it goes back to where each project's page was
    // scrolled, and a project not scrolled yet starts at its top.
    void eachProjectKeepsItsScrollPlace()
    {
        auto actions = std::make_shared<FakePageActions>();
        ProjectPageModel page(actions);
        page.buildRun()->setDetector([](const QString &) { return QList<BuildRunCommand>{}; });
        const Project a = project(QStringLiteral("a"), QStringLiteral("/repos/a"));
        const Project b = project(QStringLiteral("b"), QStringLiteral("/repos/b"));
        QSignalSpy moved(&page, &ProjectPageModel::scrollYChanged);

        page.setScrollY(80); // no page shown: nothing to keep
        QCOMPARE(page.scrollY(), 0.0);
        page.show(a);
        page.setScrollY(240);
        QCOMPARE(page.scrollY(), 240.0);
        // A different project has its own place, so the 240 of the first one must not carry over.
        page.show(b);
        QCOMPARE(page.scrollY(), 0.0);
        page.setScrollY(-30); // an overshoot past the top
        QCOMPARE(page.scrollY(), 0.0);
        page.setScrollY(55);
        // With no page shown the place reads 0, but the 55 just set for b is kept and comes back
        // below.
        page.show(std::nullopt);
        QCOMPARE(page.scrollY(), 0.0);
        moved.clear();
        page.show(a);
        // The place goes from 0 straight to 240 with one signal; a step in between would make the
        // view jump twice.
        QCOMPARE(moved.size(), 1);
        QCOMPARE(page.scrollY(), 240.0);
        page.show(b);
        QCOMPARE(page.scrollY(), 55.0);
        // The same project again (a rename) keeps the place it has.
        moved.clear();
        Project renamed = b;
        renamed.name = QStringLiteral("B2");
        page.show(renamed);
        QCOMPARE(moved.size(), 0);
        QCOMPARE(page.scrollY(), 55.0);
    }

    void actionsGoToTheStore()
    {
        auto actions = std::make_shared<FakePageActions>();
        ProjectPageModel page(actions);
        page.buildRun()->setDetector([](const QString &) { return QList<BuildRunCommand>{}; });
        QSignalSpy settings(&page, &ProjectPageModel::settingsRequested);
        // With no project shown there is nothing to start a chat in or open settings for, so both
        // calls must do nothing.
        page.newChat();
        page.openSettings();
        QVERIFY(actions->newChats.isEmpty());
        QCOMPARE(settings.size(), 0);

        page.show(project(QStringLiteral("p"), QStringLiteral("/repos/p")));
        page.newChat();
        page.openChat(QStringLiteral("s1"));
        page.openSettings();
        QCOMPARE(actions->newChats, QStringList{"p"});
        QCOMPARE(actions->opened, QStringList{"s1"});
        QCOMPARE(settings.size(), 1);
        // The signal carries the project's ID, so its receiver need not ask the page which project
        // is meant.
        QCOMPARE(settings.first().first().toString(), QStringLiteral("p"));
    }

    void badgeOfAControlProject()
    {
        auto actions = std::make_shared<FakePageActions>();
        ProjectPageModel page(actions);
        page.buildRun()->setDetector([](const QString &) { return QList<BuildRunCommand>{}; });
        // A control project needs its root inside the control folder. The second project below has
        // the same enabled sandbox but another root, and gets the shield and not the atom.
        const QString root = ControlFolder::path() + QStringLiteral("/orchard");
        QVERIFY(QDir().mkpath(root));
        Project control = project(QStringLiteral("c"), root);
        control.sandbox = ProjectSandbox{};
        control.sandbox->enabled = true;
        page.show(control);
        QVERIFY(page.controlled());
        QCOMPARE(page.badge(), QStringLiteral("atom"));
        QCOMPARE(page.badgeHelp(), QStringLiteral("Kelvane Control project"));

        Project sandboxed = project(QStringLiteral("s"), QStringLiteral("/repos/s"));
        sandboxed.sandbox = ProjectSandbox{};
        sandboxed.sandbox->enabled = true;
        page.show(sandboxed);
        QVERIFY(!page.controlled());
        QCOMPARE(page.badge(), QStringLiteral("shield.lefthalf.filled"));
        // By now the page shows the sandboxed project, so its badge is the shield; the atom is
        // written out to have both names checked against the known icons.
        for (const QString &name : {page.badge(), QStringLiteral("atom")})
            QVERIFY2(Icons::knows(name), qPrintable(name));
    }

    void controlsFollowTheFolder()
    {
        BuildRunControlsModel controls(nullptr);
        // The detector runs on a worker: the folder decides what it finds.
        controls.setDetector([](const QString &folder) {
            if (folder.endsWith(QLatin1String("one")))
                return QList<BuildRunCommand>{{BuildRunCommand::Kind::build, "cargo build", "cargo build", "Cargo.toml"}};
            if (folder.endsWith(QLatin1String("two")))
                return QList<BuildRunCommand>{
                    {BuildRunCommand::Kind::build, "make all", "make all", "Makefile"},
                    {BuildRunCommand::Kind::build, "make build", "make build", "Makefile"},
                    {BuildRunCommand::Kind::run, "make dev", "make dev", "Makefile"}};
            return QList<BuildRunCommand>{};
        });
        await(controls.setFolder(QStringLiteral("/w/one")));
        QVERIFY(controls.hasBuild());
        // A single build command makes a plain button whose help names the command; there is
        // nothing to choose from.
        QVERIFY(!controls.buildIsMenu());
        QCOMPARE(controls.buildHelp(), QStringLiteral("cargo build"));
        QVERIFY(!controls.hasRun());

        // A folder whose detection is overtaken by a newer one keeps nothing of it.
        auto stale = controls.setFolder(QStringLiteral("/w/two"));
        await(controls.setFolder(QStringLiteral("/w/empty")));
        // The overtaken task is run to its end before the checks; otherwise a late result could
        // arrive after them unnoticed.
        await(std::move(stale));
        QVERIFY(controls.commands().isEmpty());
        QVERIFY(!controls.hasBuild());

        await(controls.setFolder(QStringLiteral("/w/two")));
        // Two build commands turn the button into a menu, which has no single command to name in
        // its help. The run side has just one, so its help still names it.
        QVERIFY(controls.buildIsMenu());
        QCOMPARE(controls.buildHelp(), QString());
        QCOMPARE(controls.buildCommands().size(), 2);
        QCOMPARE(controls.buildCommands()[1].toMap().value("label").toString(), QStringLiteral("make build"));
        QCOMPARE(controls.runHelp(), QStringLiteral("make dev"));
    }

    void consoleRunsTheChosenCommandOnce()
    {
        qputenv("SHELL", "/bin/bash");
        QTemporaryDir dir;
        BuildRunControlsModel controls(nullptr);
        // The command writes one line to each output stream and ends with code 2, which covers
        // stderr and a failed run in one go.
        controls.setDetector([](const QString &) {
            return QList<BuildRunCommand>{
                {BuildRunCommand::Kind::build, "two lines", "echo one; echo two >&2; exit 2", "Makefile"}};
        });
        await(controls.setFolder(dir.path()));
        // An ID that matches no detected command opens nothing.
        controls.open(QStringLiteral("unknown"));
        QVERIFY(!controls.console());
        controls.open(controls.commands().first().id());
        BuildRunConsoleModel *console = controls.console();
        QVERIFY(console);
        QAbstractItemModelTester tester(console->lines(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(console->title(), QStringLiteral("two lines"));
        QCOMPARE(console->origin(), QStringLiteral("Makefile \u00B7 ") + dir.path());
        // Can be read without waiting: the process's end is reported through the event loop, which
        // has not run since the console was opened.
        QCOMPARE(console->badgeText(), QStringLiteral("Running"));
        QVERIFY(console->showsStop());
        controls.open(controls.commands().first().id()); // one console at a time
        // The same object comes back, so a second click on the command does not start it again.
        QCOMPARE(controls.console(), console);

        QTRY_VERIFY_WITH_TIMEOUT(!console->running(), 20000);
        QCOMPARE(console->badgeText(), QStringLiteral("Exited 2"));
        QCOMPARE(console->badgeRole(), QStringLiteral("danger"));
        QCOMPARE(console->badgeSymbol(), QStringLiteral("xmark.octagon.fill"));
        QVERIFY(!console->showsStop());
        // One row for stdout and one for stderr: the console shows both streams in the same list.
        QCOMPARE(console->lines()->rowCount(), 2);
        for (const QString &name : {console->symbol(), console->badgeSymbol()})
            QVERIFY2(Icons::knows(name), qPrintable(name));

        QSignalSpy consoleChanged(&controls, &BuildRunControlsModel::consoleChanged);
        // The console goes away with this call, so the pointer taken from it above is not used
        // again.
        controls.closeConsole();
        QVERIFY(!controls.console());
        QCOMPARE(consoleChanged.size(), 1);
    }

    void consoleLinesFollowTheCap()
    {
        qputenv("SHELL", "/bin/bash");
        QTemporaryDir dir;
        // Makes 5003 numbered lines and one empty line, 5004 in all. With four rows removed 5000
        // are left, and the first of them reads 5.
        BuildRunConsoleModel console({BuildRunCommand::Kind::run, "seq", "seq 1 5003; printf '\\n'", "Makefile"},
                                     dir.path(), {});
        // Row by row, never a reset: each line past the cap removes one row at the front.
        QSignalSpy inserted(console.lines(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(console.lines(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(console.lines(), &QAbstractItemModel::modelReset);
        console.start();
        QTRY_VERIFY_WITH_TIMEOUT(!console.running(), 20000);
        QCOMPARE(console.badgeText(), QStringLiteral("Succeeded"));
        QCOMPARE(console.lines()->rowCount(), int(BuildRunRunner::kMaxLines));
        const QModelIndex first = console.lines()->index(0);
        QCOMPARE(first.data(BuildRunConsoleLines::TextRole).toString(), QStringLiteral("5"));
        const QModelIndex last = console.lines()->index(console.lines()->rowCount() - 1);
        // An empty line is stored as one space.
        QCOMPARE(last.data(BuildRunConsoleLines::TextRole).toString(), QStringLiteral(" ")); // an empty line
        // IDs count from 0 and go on past the removed rows, so the last of 5004 lines has 5003
        // though its row number is lower.
        QCOMPARE(last.data(BuildRunConsoleLines::IDRole).toLongLong(), 5003);
        QCOMPARE(inserted.size(), 5004);
        QCOMPARE(removed.size(), 4);
        // The arguments of rowsRemoved are the parent, the first row and the last row; 0 and 0
        // mean that just the front row went.
        QCOMPARE(removed.first().at(1).toInt(), 0);
        QCOMPARE(removed.first().at(2).toInt(), 0);
        QCOMPARE(reset.size(), 0);
    }
};

// The models need an event loop but no window, so a core application is enough.
QTEST_GUILESS_MAIN(TestProjectPageModel)
#include "tst_projectpagemodel.moc"
