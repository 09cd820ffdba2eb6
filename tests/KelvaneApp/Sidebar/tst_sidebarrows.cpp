/*
 * Pins down the sidebar in two stages. The first tests fill a SidebarSnapshot and a
 * SidebarViewState by hand, give them with a fixed clock to buildSidebarRows and compare the rows
 * that come back, as one-line strings from describe() or field by field. The later tests hand such
 * rows to SidebarListModel::setRows, usually twice with an edit in between, and check the signals
 * sent and the values its roles return. Expected rows are in display order, so a change of order
 * fails as surely as a missing row.
 */
#include "Sidebar/SidebarListModel.h"
#include "Sidebar/SidebarRows.h"

#include "SidebarFixtures.h"

#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Moves in these tests are stamped with this time, so a move's age is just the number of seconds
// added to the clock passed to buildSidebarRows.
const Timestamp kNow(100000);

// One line per row: its kind and key, with what the row decides.
QString describe(const SidebarRow &row)
{
    // The suffixes below are added in a fixed order and just for values that differ from the plain
    // case, so an ordinary chat is "chat c1" and an archived one in a moving project "chat a1
    // @0.45 disabled".
    QString line = rawValue(row.kind) + QLatin1Char(' ') + row.key;
    // Chat titles are left out: the key already tells chats apart, and the expected lists then
    // don't depend on the titles the fixtures give.
    if (!row.text.isEmpty() && row.kind != SidebarRowKind::chat)
        line += QStringLiteral(" \"") + row.text + QLatin1Char('"');
    if (row.facts.projectName)
        line += QStringLiteral(" in ") + *row.facts.projectName;
    if (row.facts.selected)
        line += QStringLiteral(" selected");
    // QString::number prints the short form, so 0.8 becomes "@0.8" and full opacity adds nothing.
    if (row.opacity != 1)
        line += QStringLiteral(" @") + QString::number(row.opacity);
    if (!row.enabled)
        line += QStringLiteral(" disabled");
    if (row.expanded)
        line += QStringLiteral(" open");
    return line;
}

// Keeps the order of the rows, and gives QCOMPARE a string list, whose first differing entry it
// can print on failure.
QStringList describe(const QList<SidebarRow> &rows)
{
    QStringList lines;
    for (const SidebarRow &row : rows)
        lines << describe(row);
    return lines;
}

// Numbers the chats from 1: a count of 2 with prefix "a" gives a1 and a2, and a count of 0 an
// empty list. Projects shown together need different prefixes, or their chats would share keys.
QList<SessionSummary> chatsOf(const QString &project, int count, const QString &prefix = QStringLiteral("c"))
{
    QList<SessionSummary> chats;
    for (int i = 1; i <= count; ++i)
        chats << sidebarChat(prefix + QString::number(i), project);
    return chats;
}

} // namespace

// Each private slot is a test, and a slot ending in _data supplies the table for the test of the
// same name, which then runs once per table row. Snapshots are built inside the tests, so no state
// passes from one to the next.
class TestSidebarRows final : public QObject
{
    Q_OBJECT

private slots:
    void emptyStore()
    {
        // The switcher and the recents header are there even with nothing to show, which is why
        // other tests skip two rows or start at index 2.
        QCOMPARE(describe(buildSidebarRows({}, {}, kNow)),
                 (QStringList{"switcher switcher", "recentsHeader recentsHeader \"No recent chats\"",
                              "addProjectHint addProjectHint \"Add a project to begin\""}));
    }

    void onlyArchivedProjects()
    {
        SidebarSnapshot s;
        s.archivedProjects = {sidebarProject("old", "Old"), sidebarProject("older", "Older")};
        SidebarViewState view;
        // mid(2) drops the switcher and the recents header. Archived projects don't count as
        // projects here: the hint to add one still shows above them.
        QCOMPARE(describe(buildSidebarRows(s, view, kNow)).mid(2),
                 (QStringList{"addProjectHint addProjectHint \"Add a project to begin\"",
                              "archivedProjectsHeader archivedProjects \"Archived Projects (2)\""}));
        view.archivedProjectsExpanded = true;
        // mid(3) drops the hint as well. Opening the section adds its rows below the header, whose
        // count of 2 stays the same.
        QCOMPARE(describe(buildSidebarRows(s, view, kNow)).mid(3),
                 (QStringList{"archivedProjectsHeader archivedProjects \"Archived Projects (2)\" open",
                              "archivedProject archivedProject-old \"Old\" @0.8",
                              "archivedProject archivedProject-older \"Older\" @0.8"}));
    }

    void recentsCarryTheProjectName()
    {
        SidebarSnapshot s;
        s.projects = {sidebarProject("p", "Alpha")};
        s.chats.insert(ProjectID("p"), chatsOf("p", 1));
        // The second chat belongs to a project that isn't in the snapshot. Its row is kept and
        // merely lacks the project name.
        s.recents = {sidebarChat("c1", "p"), sidebarChat("lost", "gone")};
        s.recentCount = 2;
        s.openSessionID = SessionID("c1");
        // Chat c1 shows twice, under recents and under its project. The "recents-" prefix keeps
        // the two keys distinct, and both rows are selected because both stand for the open
        // session.
        QCOMPARE(describe(buildSidebarRows(s, {}, kNow)),
                 (QStringList{"switcher switcher", QStringLiteral("recentsHeader recentsHeader \"2 recent\""),
                              "chat recents-c1 in Alpha selected", "chat recents-lost",
                              "projectHeader project-p \"Alpha\"", "chat c1 selected"}));
    }

    void otherModesShowTheirPanel()
    {
        SidebarSnapshot s;
        s.recents = {sidebarChat("c1", "p")};
        SidebarViewState view;
        view.mode = SidebarMode::control;
        // Compares the first two rows and leaves open what follows the panel.
        QCOMPARE(describe(buildSidebarRows(s, view, kNow)).mid(0, 2),
                 (QStringList{"switcher switcher", "panel panel-control \"control\""}));
    }

    void collapse_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("collapsed");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("none") << 0 << false << QStringList{"noChats noChats-p \"No chats yet\""};
        // Collapsing leaves three chats visible, so with exactly three nothing would be hidden and
        // no toggle appears, although the project is marked collapsed.
        QTest::newRow("three, no toggle") << 3 << true << QStringList{"chat c1", "chat c2", "chat c3"};
        // The toggle stays below an expanded list so that it can be folded again; "open" is its
        // expanded flag.
        QTest::newRow("five expanded")
            << 5 << false
            << QStringList{"chat c1", "chat c2", "chat c3", "chat c4", "chat c5",
                           "collapseToggle collapse-p \"Show less\" open"};
        // Five chats less the three that stay visible give "Show 2 more".
        QTest::newRow("five collapsed")
            << 5 << true << QStringList{"chat c1", "chat c2", "chat c3", "collapseToggle collapse-p \"Show 2 more\""};
    }
    void collapse()
    {
        QFETCH(int, count);
        QFETCH(bool, collapsed);
        QFETCH(QStringList, rows);
        SidebarSnapshot s;
        s.projects = {sidebarProject("p", "P")};
        s.chats.insert(ProjectID("p"), chatsOf("p", count));
        SidebarViewState view;
        if (collapsed)
            view.collapsedProjects.insert(ProjectID("p"));
        // The three skipped rows are the switcher, the recents header and the project's own
        // header.
        QCOMPARE(describe(buildSidebarRows(s, view, kNow)).mid(3), rows);
    }

    void archiveAndMoves_data()
    {
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("moving");
        QTest::addColumn<QStringList>("rows");
        // The archive header carries its count while folded, and the "No chats yet" row still
        // appears since archived chats don't count as chats of the project.
        QTest::newRow("folded") << false << false
                                << QStringList{"projectHeader project-p \"P\"", "noChats noChats-p \"No chats yet\"",
                                               "archivedHeader archived-p \"Archived (2)\""};
        QTest::newRow("unfolded") << true << false
                                  << QStringList{"projectHeader project-p \"P\"", "noChats noChats-p \"No chats yet\"",
                                                 "archivedHeader archived-p \"Archived (2)\" open", "chat a1 @0.7",
                                                 "chat a2 @0.7"};
        // The move's opacity of 0.45 replaces the archive's 0.7 and is not multiplied with it,
        // which would give 0.315. The placeholder and the archive header stay enabled, so the
        // archive can still be folded during a move.
        QTest::newRow("moving") << true << true
                                << QStringList{"projectHeader project-p \"P\" disabled",
                                               "noChats noChats-p \"No chats yet\"",
                                               "archivedHeader archived-p \"Archived (2)\" open",
                                               "chat a1 @0.45 disabled", "chat a2 @0.45 disabled"};
    }
    void archiveAndMoves()
    {
        QFETCH(bool, open);
        QFETCH(bool, moving);
        QFETCH(QStringList, rows);
        SidebarSnapshot s;
        s.projects = {sidebarProject("p", "P")};
        s.archivedChats.insert(ProjectID("p"), chatsOf("p", 2, QStringLiteral("a")));
        if (moving)
            s.moves.insert(ProjectID("p"), MoveProgress{0.3, QStringLiteral("Copying"), kNow, false});
        SidebarViewState view;
        if (open)
            view.expandedArchive.insert(ProjectID("p"));
        QCOMPARE(describe(buildSidebarRows(s, view, kNow)).mid(2), rows);
    }

    void movingDimsActiveChats()
    {
        SidebarSnapshot s;
        s.projects = {sidebarProject("p", "P"), sidebarProject("q", "Q")};
        s.chats.insert(ProjectID("p"), chatsOf("p", 1));
        s.chats.insert(ProjectID("q"), chatsOf("q", 1, QStringLiteral("d")));
        s.moves.insert(ProjectID("p"), MoveProgress{0.3, QStringLiteral("Copying"), kNow, false});
        // A move touches the rows of its own project: p's header and chat are disabled, while q's
        // rows keep full opacity.
        QCOMPARE(describe(buildSidebarRows(s, {}, kNow)).mid(2),
                 (QStringList{"projectHeader project-p \"P\" disabled", "chat c1 @0.45 disabled",
                              "projectHeader project-q \"Q\"", "chat d1"}));
    }

    // The header's move status with the clock of the redraw.
    void moveStatus_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<bool>("canceling");
        QTest::addColumn<bool>("stalled");
        QTest::addColumn<double>("shown");
        // Together with the next row this brackets the limit: 44 seconds without progress is still
        // fresh, 46 is stalled.
        QTest::newRow("fresh") << 44.0 << 0.4 << false << false << 0.4;
        QTest::newRow("stalled") << 46.0 << 0.4 << false << true << 0.4;
        // A move being cancelled is not reported as stalled, however old its last progress; 400
        // seconds is far past the limit.
        QTest::newRow("cancelling") << 400.0 << 0.4 << true << false << 0.4;
        // The fraction shown stays within 0 to 1, so 3.0 becomes 1.0.
        QTest::newRow("fraction clamped") << 1.0 << 3.0 << false << false << 1.0;
        // NaN fails every ordered comparison and can slip through a plain clamp, so it has its own
        // case and must come out as 0.
        QTest::newRow("nan fraction") << 1.0 << std::nan("") << false << false << 0.0;
    }
    void moveStatus()
    {
        QFETCH(double, age);
        QFETCH(double, fraction);
        QFETCH(bool, canceling);
        QFETCH(bool, stalled);
        QFETCH(double, shown);
        SidebarSnapshot s;
        s.projects = {sidebarProject("p", "P")};
        s.moves.insert(ProjectID("p"), MoveProgress{fraction, QStringLiteral("Copying"), kNow, canceling});
        // The age goes into the clock of the redraw, not into the move: an unchanged snapshot
        // turns stalled simply by being rebuilt later, here at 100046 for an age of 46.
        const QList<SidebarRow> rows = buildSidebarRows(s, {}, kNow.addingSeconds(age));
        const SidebarRow &header = rows[2];
        // Confirms that index 2 is the project header before its header fields are read.
        QCOMPARE(header.kind, SidebarRowKind::projectHeader);
        QCOMPARE(header.header.stalled, stalled);
        QCOMPARE(header.header.move->fraction, shown);
    }

    void headerFacts()
    {
        Project controlled = sidebarProject("c", "Ctl");
        Project sandboxed = sidebarProject("s", "Box");
        // The sandbox must be assigned before the next line can reach into it through the arrow.
        sandboxed.sandbox = ProjectSandbox{};
        sandboxed.sandbox->enabled = true;
        SidebarSnapshot s;
        s.projects = {controlled, sandboxed};
        s.controlledProjects.insert(ProjectID("c"));
        const QList<SidebarRow> rows = buildSidebarRows(s, {}, kNow);
        // With no chats, each project takes two rows, its header and the "No chats yet"
        // placeholder, so the headers sit at 2 and 4.
        QCOMPARE(rows[2].header.badge, SidebarRules::ProjectBadge::control);
        QVERIFY(rows[2].controlled);
        QCOMPARE(rows[4].header.badge, SidebarRules::ProjectBadge::sandbox);
        QVERIFY(!rows[4].controlled);
    }

    // The model follows rebuilt rows with inserts, moves, changes and removals, never a reset.
    void listModelFollowsTheStore()
    {
        SidebarListModel model(nullptr);
        // Attached while the model is still empty, so it checks the consistency of every later
        // insert, move and removal and reports a breach as a test failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        int resets = 0;
        connect(&model, &QAbstractItemModel::modelAboutToBeReset, this, [&] { ++resets; });
        int moves = 0;
        connect(&model, &QAbstractItemModel::rowsMoved, this, [&] { ++moves; });

        SidebarSnapshot s;
        SidebarViewState view;
        // Rebuilds all rows from the current snapshot and view, then requires the model to hold
        // the same keys in the same order. The model has to work out the differences itself.
        const auto apply = [&] {
            const QList<SidebarRow> rows = buildSidebarRows(s, view, kNow);
            model.setRows(rows);
            QStringList keys;
            for (int i = 0; i < model.rowCount(); ++i)
                keys << model.data(model.index(i), SidebarListModel::KeyRole).toString();
            QStringList expected;
            for (const SidebarRow &row : rows)
                expected << row.key;
            QCOMPARE(keys, expected);
        };
        apply();
        // A persistent index follows its row through inserts and moves and turns invalid if the
        // row is removed or the model reset. It has to be taken after the first apply(), when row
        // 0 exists.
        QPersistentModelIndex switcher = model.index(0);

        s.projects = {sidebarProject("p", "P")};
        s.chats.insert(ProjectID("p"), chatsOf("p", 2));
        apply();
        // A chat added on top.
        s.chats[ProjectID("p")].prepend(sidebarChat("new", "p"));
        apply();
        // Taken before the move on purpose: if the model removed c2 and inserted it anew, this
        // index would become invalid.
        QPersistentModelIndex c2 = model.index(model.indexOfKey("c2"));
        // A favourite moves first.
        SessionSummary fav = s.chats[ProjectID("p")].takeLast();
        fav.favorite = true;
        // The order goes from new, c1, c2 to c2, new, c1, so c2 climbs from row 5 to row 3, below
        // the switcher, the recents header and the project header.
        s.chats[ProjectID("p")].prepend(fav);
        apply();
        QVERIFY(moves >= 1);
        QVERIFY(c2.isValid());
        QCOMPARE(c2.row(), model.indexOfKey("c2"));
        QVERIFY(model.data(c2, SidebarListModel::FavoriteRole).toBool());
        // Archived: it leaves the chats and shows under the opened archive.
        SessionSummary archived = s.chats[ProjectID("p")].takeFirst();
        archived.archived = true;
        archived.favorite = false;
        s.archivedChats[ProjectID("p")] = {archived};
        // Without this the archive would show just its header, and looking up c2 below would find
        // no row.
        view.expandedArchive.insert(ProjectID("p"));
        apply();
        QCOMPARE(model.data(model.index(model.indexOfKey("c2")), SidebarListModel::OpacityRole).toDouble(), 0.7);
        QCOMPARE(model.data(model.index(model.indexOfKey("c2")), SidebarListModel::MenuRole).toList().at(1).toMap()
                     .value("title"),
                 QVariant(QStringLiteral("Unarchive")));
        // Removed everywhere.
        s.archivedChats.remove(ProjectID("p"));
        // The chats "new" and "c1" go too, so the project falls back to its placeholder row.
        s.chats[ProjectID("p")].clear();
        apply();
        QCOMPARE(model.indexOfKey("c2"), -1);
        // A missing key gives -1, so this also proves that the placeholder is there.
        QVERIFY(model.indexOfKey("noChats-p") > 0);
        s.projects.clear();
        apply();

        // Checked last, to cover all seven rebuilds, from the empty store through to the empty
        // store again. The switcher must have kept its row throughout.
        QCOMPARE(resets, 0);
        QVERIFY(switcher.isValid());
        QCOMPARE(switcher.row(), 0);
    }

    // A streaming chat's summary changes its update time at every event; the sidebar shows no
    // timestamp, so the row is not redrawn for it, only for a change it shows.
    void redrawnOnlyForWhatItShows_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("redrawn");
        QTest::newRow("update time") << "updatedAt" << false;
        QTest::newRow("last message time") << "lastUserMessageAt" << false;
        QTest::newRow("title") << "title" << true;
        QTest::newRow("status") << "status" << true;
        QTest::newRow("pending approval") << "approval" << true;
    }

    void redrawnOnlyForWhatItShows()
    {
        QFETCH(QString, change);
        QFETCH(bool, redrawn);
        SidebarListModel model(nullptr);
        SidebarSnapshot s;
        s.projects = {sidebarProject("p", "P")};
        s.chats.insert(ProjectID("p"), chatsOf("p", 2));
        model.setRows(buildSidebarRows(s, {}, kNow));
        // Starts after the first fill, so it records the second setRows alone.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        // A reference into the snapshot: the edits below change what the second build reads.
        SessionSummary &chat = s.chats[ProjectID("p")][1];
        if (change == u"updatedAt")
            chat.updatedAt = Timestamp(chat.updatedAt.unixSeconds() + 5);
        else if (change == u"lastUserMessageAt")
            chat.lastUserMessageAt = kNow;
        else if (change == u"title")
            chat.title = QStringLiteral("Renamed");
        else if (change == u"status")
            chat.status = SessionStatus::running;
        else
            chat.pendingApprovalCount = 1;
        model.setRows(buildSidebarRows(s, {}, kNow));

        QStringList redrawnKeys;
        // The first argument of dataChanged is the top-left index, which is turned back into a key
        // here.
        for (const QList<QVariant> &call : changed)
            redrawnKeys << model.data(call.at(0).toModelIndex(), SidebarListModel::KeyRole).toString();
        // Looks for the edited chat's key alone, so a signal for another row doesn't decide the
        // result.
        QCOMPARE(redrawnKeys.contains(chat.id().rawValue()), redrawn);
        // The row holds the new summary either way, for whatever reads it next.
        QCOMPARE(model.data(model.index(model.indexOfKey(chat.id().rawValue())), SidebarListModel::TextRole).toString(),
                 chat.title);
    }

    void roles()
    {
        SidebarListModel model(nullptr);
        SidebarSnapshot s;
        s.projects = {sidebarProject("p", "<b>Beta</b>")};
        s.chats.insert(ProjectID("p"), {sidebarChat("c1", "p", [](SessionSummary &x) {
                           x.title = QStringLiteral("<img src=x>");
                           // Waiting for input after a completed turn is what reads as "Done"
                           // below.
                           x.status = SessionStatus::awaitingInput;
                           x.disposition = TurnDisposition::completed;
                           x.diffStat = DiffStat{1, 12, 3};
                           x.pendingApprovalCount = 1;
                           x.autoMode = true;
                       })});
        model.setRows(buildSidebarRows(s, {}, kNow));
        const QModelIndex chat = model.index(model.indexOfKey("c1"));
        // Markup in a title comes back as plain characters, neither escaped nor stripped; the help
        // text below treats the project name alike.
        QCOMPARE(model.data(chat, SidebarListModel::TextRole).toString(), QStringLiteral("<img src=x>"));
        QCOMPARE(model.data(chat, SidebarListModel::StatusLabelRole).toString(), QStringLiteral("Done"));
        // DiffStat's last two numbers are shown, the first is not. The sign before the 3 is the
        // Unicode minus, not a hyphen.
        QCOMPARE(model.data(chat, SidebarListModel::DiffTextRole).toString(), QStringLiteral("+12 \u22123"));
        QVERIFY(model.data(chat, SidebarListModel::ApprovalMarkRole).toBool());
        QVERIFY(model.data(chat, SidebarListModel::AutoModeRole).toBool());
        QCOMPARE(model.data(chat, SidebarListModel::FillRole).toString(), QStringLiteral("attention"));
        QCOMPARE(model.data(chat, SidebarListModel::SessionIDRole).toString(), QStringLiteral("c1"));
        QVERIFY(model.data(chat, SidebarListModel::StatusColorRole).value<QColor>().isValid());
        const QModelIndex header = model.index(model.indexOfKey("project-p"));
        QCOMPARE(model.data(header, SidebarListModel::HelpRole).toString(), QStringLiteral("Open <b>Beta</b>'s overview"));
        QCOMPARE(model.data(header, SidebarListModel::MenuRole).toList().size(), 5);
    }

    // A chat row opens its menu from the actions role: it names the menu's actions, dividers
    // empty, and is announced whenever the menu changes (a turn's end offers "Mark Done").
    void menuActionsNameTheMenu_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("actions");
        QTest::newRow("unchanged") << "" << "favorite,archive,,delete";
        // The end of a turn puts "markDone" and a divider in front of the usual entries; the
        // doubled comma is that divider's empty action.
        QTest::newRow("the turn waits for input") << "awaiting" << "markDone,,favorite,archive,,delete";
        QTest::newRow("a favourite") << "favorite" << "unfavorite,archive,,delete";
    }

    void menuActionsNameTheMenu()
    {
        QFETCH(QString, change);
        QFETCH(QString, actions);
        SidebarListModel model(nullptr);
        SidebarSnapshot s;
        s.projects = {sidebarProject("p", "P")};
        // Starts as running so that the change to awaitingInput is a real one and "markDone" is
        // absent at first.
        s.chats.insert(ProjectID("p"), {sidebarChat("c1", "p", [](SessionSummary &x) { x.status = SessionStatus::running; })});
        model.setRows(buildSidebarRows(s, {}, kNow));
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        SessionSummary &chat = s.chats[ProjectID("p")][0];
        if (change == u"awaiting")
            chat.status = SessionStatus::awaitingInput;
        else if (change == u"favorite")
            chat.favorite = true;
        model.setRows(buildSidebarRows(s, {}, kNow));
        const QModelIndex row = model.index(model.indexOfKey("c1"));
        QCOMPARE(model.data(row, SidebarListModel::MenuActionsRole).toString(), actions);
        // Rebuilds the string from the full menu, so the two roles can't drift apart: a divider
        // has no action and contributes an empty entry.
        QStringList fromMenu;
        for (const QVariant &item : model.data(row, SidebarListModel::MenuRole).toList())
            fromMenu << item.toMap().value("action").toString();
        QCOMPARE(fromMenu.join(','), actions);
        bool announced = false;
        // The third argument of dataChanged lists the changed roles. The actions role must be
        // named in it, as an empty list, which Qt reads as "all roles", would not pass.
        for (const QList<QVariant> &call : changed)
            announced = announced || call.at(2).value<QList<int>>().contains(SidebarListModel::MenuActionsRole);
        // Holds both ways: the unchanged case must not announce the role.
        QCOMPARE(announced, !change.isEmpty());
    }
};

// Runs on a QCoreApplication, so no display is needed. The .moc include below is required because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestSidebarRows)
#include "tst_sidebarrows.moc"
