/*
 * Checks that the sidebar's rows follow the store and that its menus start the right store
 * operations. Store signals lead to a rebuild of the rows, drawn at once or gathered with later
 * changes, and the tests read the result through row keys and model roles. Two clocks are replaced
 * where time matters: one decides which chats are recent, the other measures how long a rebuild
 * takes. Menu actions go either to a recorder, which logs them without changing the store, or to
 * the real store and its database. Where the outcome arrives through the event loop, the tests
 * wait for it before going on.
 */
#include "Async/AsyncLatch.h"
#include "Records/ControlFolder.h"
#include "Sidebar/SidebarModel.h"
#include "Sidebar/StoreSidebarActions.h"

#include "Await.h"
#include "LockedStore.h"
#include "OpenChatFixture.h"
#include "SidebarStoreData.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Records every store operation the sidebar starts; a promotion waits until released.
class RecordingActions final : public SidebarActions
{
public:
    // Holds the operations in the order they were started. The tests compare the whole list, so an
    // extra or missing call shows up as well.
    QStringList calls;
    // Keeps a promotion unfinished until the test sets it, which gives the test a period in which
    // a second click must be ignored.
    AsyncLatch<bool> promotion;

    // The call is logged before the coroutine ends, and a QCoro task starts running when it is
    // called. The log is therefore complete as soon as the trigger returns.
    QCoro::Task<void> markSessionDone(SessionID id) override
    {
        calls << QStringLiteral("markDone ") + id.rawValue();
        co_return;
    }
    QCoro::Task<void> setSessionFavorite(SessionID id, bool favorite) override
    {
        // The flag is written as a number, so marking a favorite for "chat1" is logged as
        // "favorite chat1 1" and removing it would end in 0.
        calls << QStringLiteral("favorite %1 %2").arg(id.rawValue()).arg(favorite);
        co_return;
    }
    QCoro::Task<void> setSessionArchived(SessionID id, bool archived) override
    {
        calls << QStringLiteral("archived %1 %2").arg(id.rawValue()).arg(archived);
        co_return;
    }
    QCoro::Task<void> deleteSession(SessionID id) override
    {
        calls << QStringLiteral("delete ") + id.rawValue();
        co_return;
    }
    QCoro::Task<void> setProjectArchived(ProjectID id, bool archived) override
    {
        calls << QStringLiteral("projectArchived %1 %2").arg(id.rawValue()).arg(archived);
        co_return;
    }
    QCoro::Task<void> cancelMove(ProjectID id) override
    {
        calls << QStringLiteral("cancelMove ") + id.rawValue();
        co_return;
    }
    QCoro::Task<void> promoteTovrixTrunk(ProjectID id) override
    {
        calls << QStringLiteral("promote ") + id.rawValue();
        // The wait is kept in a named local, which lives in the coroutine's frame until the latch
        // is set and the promotion can end.
        auto released = promotion.wait();
        co_await released;
    }
};

// Returns the project names in display order and skips the other kinds of row, so the order can be
// compared without listing chats or section headers.
QStringList headers(const SidebarModel &model)
{
    QStringList names;
    for (const SidebarRow &row : model.rows()->rows())
        if (row.kind == SidebarRowKind::projectHeader)
            names << row.text;
    return names;
}

} // namespace

class TestSidebarModel final : public QObject
{
    Q_OBJECT

private slots:
    // Names are ordered by character code, not by alphabet: "B" is 66 and "a" is 97, so "Beta"
    // precedes "alpha". The later "Alpha" begins with 65 and goes to the front.
    void projectsInPlainStringOrder()
    {
        ShellStoreFixture f;
        f.addProject("a", "alpha", f.environment.path("repos/a"));
        f.addProject("b", "Beta", f.environment.path("repos/b"));
        SidebarModel model(*f.store);
        QCOMPARE(headers(model), (QStringList{"Beta", "alpha"}));
        f.addProject("c", "Alpha", f.environment.path("repos/c"));
        QCOMPARE(headers(model), (QStringList{"Alpha", "Beta", "alpha"}));
    }

    // Two projects of one name carry their folders, "~" for home; a name of its own carries
    // nothing, and an archived namesake counts.
    void namesakesShowWhereTheyLie()
    {
        ShellStoreFixture f;
        const QString home = QDir::homePath();
        f.addProject("a", "web", home + "/src/web");
        // "Web" and "web" count as the same name, so case does not keep two projects apart here.
        f.addProject("b", "Web", home + "/.kelvane/control/web");
        f.addProject("c", "api", home + "/src/api");
        SidebarModel model(*f.store);
        // Looks the row up by its key at each call, because archiving a project removes a row and
        // may shift the others.
        const auto place = [&](const char *id) {
            return model.rows()->index(model.rows()->indexOfKey(QStringLiteral("project-") + QLatin1String(id)))
                .data(SidebarListModel::DetailTextRole).toString();
        };
        QCOMPARE(place("a"), QStringLiteral("~/src/web"));
        QCOMPARE(place("b"), QStringLiteral("~/.kelvane/control/web"));
        QCOMPARE(place("c"), QString());
        await(f.store->setProjectArchived(ProjectID("b"), true));
        // The archived project has left the list, and the remaining one must still show its
        // folder.
        QTRY_COMPARE(model.rows()->indexOfKey("project-b"), -1);
        QCOMPARE(place("a"), QStringLiteral("~/src/web"));
    }

    void followsTheStore()
    {
        ShellStoreFixture f;
        const Project p = f.addProject("p", "P", f.environment.path("repos/p"));
        SidebarModel model(*f.store);
        // A clock that stands still makes rebuilds appear to take no time. The gathering period
        // then stays at its shortest, however slow the machine is.
        model.setRebuildClock([] { return qint64(0); });
        QCOMPARE(model.rows()->indexOfKey("noChats-p") >= 0, true);
        f.addSession("chat1", p.id());
        // The chat has two rows, one under its project and one among the recent chats, with the
        // prefix telling the keys apart. A missing key gives -1, so these checks also prove
        // presence.
        QVERIFY(model.rows()->indexOfKey("chat1") > 0);
        QVERIFY(model.rows()->indexOfKey("recents-chat1") > 0);
        QCOMPARE(model.rows()->indexOfKey("noChats-p"), -1);
        // A persistent index follows the header when rows are inserted around it, so it can be
        // read again after the second chat arrives.
        const QPersistentModelIndex header = model.rows()->index(model.rows()->indexOfKey("recentsHeader"));
        // Awaiting input with no classified turn yet does not need the user.
        QCOMPARE(header.data(SidebarListModel::TextRole).toString(), QStringLiteral("1 recent"));
        // A change after the frame that drew the last one is drawn at once.
        QTRY_VERIFY(!model.gathering());
        // Comes after the gathering has ended, and so the header can be checked directly, without
        // waiting. The disposition given here is what makes the chat count as needing the user.
        addSidebarChat(f, "chat2", p.id(),
                       [](Session &s) { s.lastTurnDisposition = TurnDisposition::awaitingInput; });
        QCOMPARE(header.data(SidebarListModel::TextRole).toString(), QStringLiteral("2 recent \u00B7 1 needs you"));
    }

    // A streaming chat changes the summaries at every event: within one turn of the event loop
    // the first change is drawn at once and the rest in one rebuild when the loop turns; the
    // open chat and the projects are drawn at once. The clock moves what the header counts.
    void summaryChangesOfOneTurnAreDrawnOnce()
    {
        ShellStoreFixture f;
        const Project p = f.addProject("p", "P", f.environment.path("repos/p"));
        f.addSession("chat1", p.id());
        Timestamp now = Timestamp::now();
        SidebarModel model(*f.store);
        model.setRebuildClock([] { return qint64(0); });
        // The clock reads the local variable by reference, so assigning to it moves the model's
        // time without any waiting.
        model.setClock([&] { return now; });
        const QPersistentModelIndex header = model.rows()->index(model.rows()->indexOfKey("recentsHeader"));
        const auto shown = [&] { return header.data(SidebarListModel::TextRole).toString(); };
        QCOMPARE(shown(), QStringLiteral("1 recent"));
        QSignalSpy changed(model.rows(), &QAbstractItemModel::dataChanged);

        // Two window lengths ahead, the chat is no longer recent. Nothing tells the model that
        // time has passed; the signal below makes it count again.
        now = Timestamp(now.unixSeconds() + 2 * SidebarRules::kRecentWindowSeconds);
        emit f.store->summariesChanged();
        QCOMPARE(shown(), QStringLiteral("0 recent"));
        // Time goes back, which would show the chat as recent again. The first redraw has just
        // taken place, so the next two signals are held back and the header still reads 0.
        now = Timestamp::now();
        emit f.store->summariesChanged();
        emit f.store->summariesChanged();
        QCOMPARE(shown(), QStringLiteral("0 recent"));
        QVERIFY(model.refreshPending());
        QTRY_COMPARE(shown(), QStringLiteral("1 recent"));
        QVERIFY(!model.refreshPending());
        // Three signals led to two changes of the rows: the immediate one and the one that
        // gathered the other two.
        QCOMPARE(changed.count(), 2);

        // The open chat is drawn at once, and takes the waiting change with it.
        QTRY_VERIFY(!model.refreshPending());
        QTRY_VERIFY(!model.gathering()); // the frame after the last redraw
        emit f.store->summariesChanged();
        // Moved after the first signal, which was drawn with the old time and still showed the
        // chat. The second signal is waiting, and opening the chat must draw its effect too.
        now = Timestamp(now.unixSeconds() + 2 * SidebarRules::kRecentWindowSeconds);
        emit f.store->summariesChanged();
        f.store->setOpenSessionID(SessionID("chat1"));
        QVERIFY(model.rows()->index(model.rows()->indexOfKey("chat1")).data(SidebarListModel::SelectedRole).toBool());
        QCOMPARE(shown(), QStringLiteral("0 recent"));
        QVERIFY(!model.refreshPending());
    }

    // A long history's rebuild waits longer for the next: the sidebar keeps to an eighth of
    // the main thread while a chat streams.
    void slowRebuildsGatherChangesLonger_data()
    {
        QTest::addColumn<double>("rebuildMs");
        QTest::addColumn<int>("coalescingMs");
        QTest::newRow("a few chats") << 0.05 << 16;
        QTest::newRow("an eighth of a frame") << 2.0 << 16;
        QTest::newRow("thousands of chats") << 5.0 << 40;
        QTest::newRow("a slow machine") << 11.0 << 88;
        QTest::newRow("never longer than a quarter second") << 60.0 << 250;
    }

    void slowRebuildsGatherChangesLonger()
    {
        QFETCH(double, rebuildMs);
        QFETCH(int, coalescingMs);
        // The function takes nanoseconds, so 5.0 ms is passed as 5,000,000.
        QCOMPARE(SidebarModel::coalescingMs(qint64(rebuildMs * 1e6)), coalescingMs);
    }

    // Only two slow rebuilds in a row lengthen the gathering: one alone is a busy moment.
    void aLoneSlowRebuildIsNoLongHistory()
    {
        ShellStoreFixture f;
        const Project p = f.addProject("p", "P", f.environment.path("repos/p"));
        f.addSession("chat1", p.id());
        SidebarModel model(*f.store);
        // Both values are captured by reference. The test changes the second one to decide how
        // long the next rebuild seems to take.
        qint64 clock = 0;
        qint64 rebuildNs = 0;
        // Read at a rebuild's start and end: every second reading is rebuildNs later.
        bool atEnd = false;
        model.setRebuildClock([&] {
            // The flag flips at each reading. The first reading of a pair adds a fixed 1000 ns and
            // the second adds the wanted duration, so their difference is exactly that duration.
            // This needs two readings per rebuild; a third would swap the roles.
            clock += (atEnd = !atEnd) ? 1'000 : rebuildNs;
            return clock;
        });
        const auto rebuildTaking = [&](double ms) {
            rebuildNs = qint64(ms * 1e6);
            // Waits until the previous gathering is over, so that the signal below causes a
            // rebuild at once and the clock is read within this call.
            QTRY_VERIFY(!model.gathering());
            emit f.store->summariesChanged();
            QVERIFY(model.gathering());
        };
        rebuildTaking(0.1);
        QCOMPARE(model.gatheringMs(), 16);
        // 11 ms would call for 88, but the rebuild before it was fast, so the period stays at 16.
        // The second slow one in a row raises it to 88, and a single fast one brings it back.
        rebuildTaking(11);
        QCOMPARE(model.gatheringMs(), 16);
        rebuildTaking(11);
        QCOMPARE(model.gatheringMs(), 88);
        rebuildTaking(0.1);
        QCOMPARE(model.gatheringMs(), 16);
    }

    // Whether a root lies in the Control folder is resolved again when the projects change.
    // A chat whose edit waits for a lock carries the mark in its rows; a wait-for cycle makes
    // the switcher's Control segment glow until it is broken.
    void lockWaitsAndDeadlocksReachTheRowsAndTheSwitcher()
    {
        LockedStore s;
        SidebarModel model(*s.f.store);
        model.setRebuildClock([] { return qint64(0); });
        // Reads the mark for a row key, so the project row and the "recents-" row of one chat can
        // be checked separately.
        const auto marked = [&](const QString &key) {
            return model.rows()->index(model.rows()->indexOfKey(key)).data(SidebarListModel::WaitingForLockRole).toBool();
        };
        // The segments are a list of maps, so the Control entry is found by its mode and not by
        // its position. Without such an entry the answer is false.
        const auto controlGlows = [&] {
            for (const QVariant &segment : model.segments())
                if (segment.toMap().value("mode") == QStringLiteral("control"))
                    return segment.toMap().value("glow").toBool();
            return false;
        };
        // Sets up the two holders: A gets a.txt and B gets b.txt. Both must be granted before the
        // test goes on, or the later requests would not conflict as intended.
        const auto a1 = s.arbitrate("A", {"src/a.txt"});
        const auto b1 = s.arbitrate("B", {"src/b.txt"});
        QTRY_VERIFY(a1->has_value() && b1->has_value());
        QVERIFY(model.rows()->indexOfKey("A") > 0);
        QVERIFY(!marked("A") && !marked("B"));

        // A now asks for the file B holds and has to wait. This is a plain wait without a cycle,
        // so A is marked in both of its rows while the Control segment does not glow.
        const auto a2 = s.arbitrate("A", {"src/b.txt"});
        QTRY_VERIFY(marked("A"));
        QVERIFY(marked("recents-A"));
        QVERIFY(!marked("B"));
        QVERIFY(!controlGlows());

        QSignalSpy segments(&model, &SidebarModel::segmentsChanged);
        // B asks for the file A holds, which closes the circle: A waits for B and B waits for A.
        // The segment starts to glow, and the spy shows that the switcher was told once.
        const auto b2 = s.arbitrate("B", {"src/a.txt"});
        QTRY_VERIFY(controlGlows());
        QTRY_VERIFY(marked("B"));
        QCOMPARE(segments.count(), 1);

        // Taking A's locks away breaks the cycle. Both waiting requests then finish, and the marks
        // and the glow must go.
        await(s.f.store->forceReleaseLocks(SessionID("A")));
        QTRY_VERIFY(a2->has_value() && b2->has_value());
        QTRY_VERIFY(!controlGlows());
        QTRY_VERIFY(!marked("A") && !marked("B"));
    }

    // Whether a project is controlled is remembered between summary changes and worked out again
    // when the project list changes.
    void controlledFollowsTheProjects()
    {
        ShellStoreFixture f;
        const QString root = f.environment.path("repos/p");
        f.addProject("p", "P", root);
        SidebarModel model(*f.store);
        const auto controlled = [&] {
            return model.rows()->index(model.rows()->indexOfKey("project-p")).data(SidebarListModel::ControlledRole);
        };
        QCOMPARE(controlled(), QVariant(false));
        // Replaces the project's folder with a link into the Control folder. The stored path stays
        // the same, so the answer can change only by resolving the path again.
        QVERIFY(QDir(root).removeRecursively());
        QVERIFY(QDir().mkpath(ControlFolder::path() + "/orchard"));
        QVERIFY(QFile::link(ControlFolder::path() + "/orchard", root));
        emit f.store->summariesChanged();
        QCOMPARE(controlled(), QVariant(false)); // remembered while the projects stay
        // Adding an unrelated project is enough, since it changes the list and has the first
        // project's root resolved anew.
        f.addProject("q", "Q", f.environment.path("repos/q"));
        QCOMPARE(controlled(), QVariant(true));
    }

    void opensChatsAndProjects()
    {
        ShellStoreFixture f;
        const Project p = f.addProject("p", "P", f.environment.path("repos/p"));
        f.addSession("chat1", p.id());
        SidebarModel model(*f.store);
        model.openChat("chat1");
        QCOMPARE(f.store->openSessionID(), std::optional(SessionID("chat1")));
        // A plain index, not a persistent one. It is read again after the project is opened, so
        // the test relies on the chat's row keeping its place.
        const QModelIndex row = model.rows()->index(model.rows()->indexOfKey("chat1"));
        QVERIFY(row.data(SidebarListModel::SelectedRole).toBool());

        model.openProject("p");
        // Opening a project closes the open chat, and the chat's row must lose its selection along
        // with it.
        QCOMPARE(f.store->openSessionID(), std::nullopt);
        QCOMPARE(f.store->openProjectID(), std::optional(ProjectID("p")));
        QVERIFY(!row.data(SidebarListModel::SelectedRole).toBool());
    }

    void selectingTheShownModeDoesNothing()
    {
        ShellStoreFixture f;
        SidebarModel model(*f.store);
        QSignalSpy modes(&model, &SidebarModel::modeChanged);
        // A new model starts in the "recents" mode, so choosing it again must send nothing. An
        // unknown mode name is ignored in the same way.
        model.selectMode("recents");
        QCOMPARE(modes.count(), 0);
        model.selectMode("queue"); // not a mode
        QCOMPARE(modes.count(), 0);
        model.selectMode("intelligence");
        QCOMPARE(modes.count(), 1);
        QCOMPARE(model.mode(), SidebarMode::intelligence);
        QVERIFY(model.rows()->indexOfKey("panel-intelligence") > 0);
        QCOMPARE(model.rows()->indexOfKey("recentsHeader"), -1);
        // The switcher's second entry belongs to this mode and must now be the selected one.
        QVERIFY(model.segments().at(1).toMap().value("selected").toBool());
    }

    void chatMenuStartsStoreOperations()
    {
        ShellStoreFixture f;
        const Project p = f.addProject("p", "P", f.environment.path("repos/p"));
        f.addSession("chat1", p.id());
        SidebarModel model(*f.store);
        auto actions = std::make_shared<RecordingActions>();
        model.setActions(actions);

        // Two clicks before the store answered set the same value twice.
        model.triggerChatAction("chat1", "favorite");
        // The recorder leaves the store unchanged, so the second click sees the same unfavorited
        // chat and asks for true again. Real clicks that come before the store's answer meet the
        // same state.
        model.triggerChatAction("chat1", "favorite");
        model.triggerChatAction("chat1", "markDone");
        model.triggerChatAction("chat1", "archive");
        // Not offered for this row: an unarchived chat has no "Unarchive".
        model.triggerChatAction("chat1", "unarchive");
        // No chat has this id, so the action is dropped without reaching the recorder.
        model.triggerChatAction("ghost", "delete");
        model.triggerChatAction("chat1", "delete");
        QCOMPARE(actions->calls, (QStringList{"favorite chat1 1", "favorite chat1 1", "markDone chat1",
                                              "archived chat1 1", "delete chat1"}));
    }

    void menusReachTheStore()
    {
        ShellStoreFixture f;
        const Project p = f.addProject("p", "P", f.environment.path("repos/p"));
        f.addProject("q", "Q", f.environment.path("repos/q"));
        f.addSession("chat1", p.id());
        f.addSession("chat2", p.id());
        SidebarModel model(*f.store);
        // Uses the real actions, so each menu entry runs through the store. The results come
        // asynchronously and are waited for.
        model.setActions(std::make_shared<StoreSidebarActions>(*f.store));
        const SessionID chat1("chat1");

        model.triggerChatAction("chat1", "favorite");
        QTRY_VERIFY(f.store->summary(chat1)->favorite);
        model.triggerChatAction("chat1", "markDone");
        QTRY_COMPARE(f.store->summary(chat1)->disposition, std::optional(TurnDisposition::completed));
        // Reads the chat back from the database, which shows that the change was saved and not
        // just kept in memory.
        QVERIFY(await(f.database->loadSession(chat1))->favorite);
        model.triggerChatAction("chat1", "archive");
        QTRY_VERIFY(f.store->summary(chat1)->archived);
        model.triggerChatAction("chat2", "delete");
        QTRY_VERIFY(!f.store->summary(SessionID("chat2")));
        QVERIFY(!await(f.database->loadSession(SessionID("chat2"))));

        model.triggerProjectAction("q", "archiveProject");
        QTRY_COMPARE(f.store->archivedProjects().size(), 1);
        model.triggerProjectAction("q", "unarchiveProject");
        QTRY_VERIFY(f.store->archivedProjects().isEmpty());
        QCOMPARE(f.store->projects().size(), 2);
        QVERIFY(!f.store->lastError());
    }

    void projectMenu()
    {
        ShellStoreFixture f;
        f.addProject("p", "P", f.environment.path("repos/p"));
        SidebarModel model(*f.store);
        auto actions = std::make_shared<RecordingActions>();
        model.setActions(actions);
        // Renaming and deleting are not started by the model. It sends the request on with the
        // action and the project id, while archiving goes straight to the actions.
        QSignalSpy requests(&model, &SidebarModel::projectRequested);
        model.triggerProjectAction("p", "rename");
        model.triggerProjectAction("p", "deleteProject");
        model.triggerProjectAction("p", "archiveProject");
        model.triggerProjectAction("p", "unarchiveProject");
        QCOMPARE(requests.count(), 2);
        QCOMPARE(requests.at(0), (QVariantList{"rename", "p"}));
        QCOMPARE(requests.at(1), (QVariantList{"deleteProject", "p"}));
        QCOMPARE(actions->calls, (QStringList{"projectArchived p 1", "projectArchived p 0"}));
        // No move runs: nothing to cancel.
        model.cancelMove("p");
        QCOMPARE(actions->calls.size(), 2);
    }

    void aDoubleClickPromotesOnce()
    {
        ShellStoreFixture f;
        f.addProject("p", "P", f.environment.path("repos/p"));
        SidebarModel model(*f.store);
        auto actions = std::make_shared<RecordingActions>();
        model.setActions(actions);
        // The second click comes while the first promotion still waits at the latch, and must not
        // start another.
        model.integrate("p");
        model.integrate("p");
        QCOMPARE(actions->calls, QStringList{"promote p"});
        QVERIFY(model.viewState().promotingProjects.contains(ProjectID("p")));
        // Lets the first promotion finish. The project leaves the promoting set once the coroutine
        // has resumed, and after that a new click is accepted.
        actions->promotion.set(true);
        QTRY_VERIFY(!model.viewState().promotingProjects.contains(ProjectID("p")));
        model.integrate("p");
        QCOMPARE(actions->calls, (QStringList{"promote p", "promote p"}));
    }

    // A turn starting or ending is told row by row and role by role: every dataChanged names
    // its roles, each of them changed, and nothing changed untold. The open chat's rows tell
    // their new status; the menus and texts that stayed are not sent again.
    void aTurnEdgeTellsOnlyTheRolesItChanged_data()
    {
        QTest::addColumn<bool>("start");
        QTest::newRow("turn end") << false;
        QTest::newRow("turn start") << true;
    }
    void aTurnEdgeTellsOnlyTheRolesItChanged()
    {
        QFETCH(bool, start);
        OpenChatFixture f;
        const SessionID chat = f.startChat(QStringLiteral("Tidy the parser"));
        f.open(chat);
        // For the start case the first turn is ended before the model exists, so the rows begin
        // without a running turn. In the end case the turn is left running.
        if (start)
            f.finishTurn(chat);
        SidebarModel model(*f.store);
        SidebarListModel *rows = model.rows();
        const QString status = QString::fromLatin1(rows->roleNames().value(SidebarListModel::StatusLabelRole));
        const auto chatStatus = [&] {
            return rows->index(rows->indexOfKey(chat.rawValue())).data(SidebarListModel::StatusLabelRole).toString();
        };
        // Waits for the opposite of what the test will cause: "Running" before a turn ends,
        // anything else before one starts. Without this a late update from the setup could pass
        // for the change under test.
        QTRY_VERIFY(chatStatus() == QStringLiteral("Running") ? !start : start);
        QTRY_VERIFY(!model.refreshPending());

        QHash<QString, QHash<int, QVariant>> shown; // by row key and role, as last told
        const auto valueOf = [&](int row, int role) { return rows->index(row).data(role); };
        const auto keyOf = [&](int row) { return valueOf(row, SidebarListModel::KeyRole).toString(); };
        // Stores the current values under the row's key and not its number, so the record stays
        // right when rows are inserted and numbers shift.
        const auto take = [&](int row, const QList<int> &roles) {
            for (const int role : roles)
                shown[keyOf(row)][role] = valueOf(row, role);
        };
        for (int row = 0; row < rows->rowCount(); ++row)
            take(row, rows->roleNames().keys());
        QStringList needless; // told as changed, yet unchanged, or all roles told
        QSet<QString> told;
        // Owns the connections below. It is declared after the collections the handlers write to,
        // so it is destroyed before them and no handler can run on a dead collection.
        QObject context;
        connect(rows, &QAbstractItemModel::dataChanged, &context,
                [&](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                    for (int row = from.row(); row <= to.row(); ++row) {
                        // In Qt an empty role list means that every role may have changed, which
                        // is the broad notice this test rules out.
                        if (roles.isEmpty())
                            needless << keyOf(row) + QStringLiteral(" every role");
                        for (const int role : roles) {
                            const QString name = keyOf(row) + u' ' + QString::fromLatin1(rows->roleNames().value(role));
                            // Compares with the value last told, so a role reported without a real
                            // change is caught.
                            if (rows->roleNames().contains(role) && valueOf(row, role) == shown[keyOf(row)][role])
                                needless << name;
                            told.insert(name);
                        }
                        // Done after the comparison. Updating the record earlier would make each
                        // change look needless.
                        take(row, roles.isEmpty() ? rows->roleNames().keys() : roles);
                    }
                });
        // New rows are announced by insertion and not by dataChanged, so their values count as
        // told here. Otherwise the last loop would find no recorded values for them.
        connect(rows, &QAbstractItemModel::rowsInserted, &context, [&](const QModelIndex &, int first, int last) {
            for (int row = first; row <= last; ++row)
                take(row, rows->roleNames().keys());
        });

        if (start)
            (void)await(f.store->sendToOpenSession(QStringLiteral("go on"), {}));
        else
            f.finishTurn(chat);
        // Now the state must be the one the test caused: "Running" after a start, something else
        // after an end. The pending refresh is waited for as well, so that late notices are
        // included.
        QTRY_VERIFY(chatStatus() == QStringLiteral("Running") ? start : !start);
        QTRY_VERIFY(!model.refreshPending());

        QVERIFY2(needless.isEmpty(), qPrintable(needless.join(QStringLiteral(", "))));
        QVERIFY(told.contains(chat.rawValue() + u' ' + status));
        QVERIFY(told.contains(QStringLiteral("recents-") + chat.rawValue() + u' ' + status));
        // Compares the rows as they are with what was told about them. A difference means that a
        // value changed without a notice.
        for (int row = 0; row < rows->rowCount(); ++row) {
            for (const int role : rows->roleNames().keys())
                QVERIFY2(valueOf(row, role) == shown[keyOf(row)][role],
                         qPrintable(keyOf(row) + u' ' + QString::fromLatin1(rows->roleNames().value(role))));
        }
    }

    // The panel is eight cards high: 8 * 44 = 352 at first and 8 * 52 = 416 afterwards. Setting
    // the same height again or setting 0 changes nothing, so a single signal is counted.
    void cardHeightSizesThePanels()
    {
        ShellStoreFixture f;
        SidebarModel model(*f.store);
        QCOMPARE(model.panelBodyHeight(), 8 * 44.0);
        QSignalSpy heights(&model, &SidebarModel::sessionCardHeightChanged);
        model.setSessionCardHeight(52);
        model.setSessionCardHeight(52);
        model.setSessionCardHeight(0);
        QCOMPARE(heights.count(), 1);
        QCOMPARE(model.panelBodyHeight(), 8 * 52.0);
    }
};

// A core application is enough, because the sidebar is tested through its models and no window is
// opened.
QTEST_GUILESS_MAIN(TestSidebarModel)
#include "tst_sidebarmodel.moc"
