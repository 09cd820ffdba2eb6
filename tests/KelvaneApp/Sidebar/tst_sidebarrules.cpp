/*
 * Pins down the sidebar's rule functions by comparing their texts, enum values and numbers with
 * fixed expectations. Most tests come in pairs: Qt Test calls the slot ending in _data to fill a
 * table, then runs its partner once for each row, which fetches the columns by name, builds a
 * SessionSummary or an input struct from them and compares the result. Menus and swipe actions are
 * flattened into one string, so a single comparison covers order, titles and the destructive role.
 * The tests share nothing but a few constants and two helpers, so they can run singly or in any
 * order.
 */
#include "Sidebar/SidebarRules.h"
#include "Theme/Icons.h"

#include "SidebarFixtures.h"

#include <QtTest/QtTest>

#include <cmath>
#include <limits>

using namespace kelvane;
using namespace kelvane::SidebarRules;
using namespace kelvane::test;

namespace {

// These are typed as optionals rather than bare enumerators because Qt Test checks the type of
// each value streamed into a row against its column, and the disposition columns hold
// std::optional<TurnDisposition>.
const std::optional<TurnDisposition> kNone;
const std::optional<TurnDisposition> kCompleted = TurnDisposition::completed;
const std::optional<TurnDisposition> kAwaiting = TurnDisposition::awaitingInput;

// Menu titles in order, a divider as "—".
QString menuText(const QList<MenuItem> &items)
{
    // A destructive entry gets "!" straight after its title, so a delete entry that lost its role
    // would fail the comparison: Favorite, a divider and a destructive Delete read
    // "Favorite|—|Delete!".
    QStringList titles;
    for (const MenuItem &item : items)
        titles << (item.isDivider() ? QStringLiteral("—") : item.title + (item.destructive ? QStringLiteral("!") : QString()));
    return titles.join(QLatin1Char('|'));
}

// Builds on the fixture's chat "c" in project "p" and overrides just these two fields. The rest
// keep the fixture's values, so a test that depends on another field must set it on the returned
// summary.
SessionSummary withStatus(SessionStatus status, std::optional<TurnDisposition> disposition)
{
    // The lambda captures the parameters by reference, so it has to run before this function
    // returns.
    return sidebarChat(QStringLiteral("c"), QStringLiteral("p"), [&](SessionSummary &s) {
        s.status = status;
        s.disposition = disposition;
    });
}

} // namespace

// Qt Test finds the private slots by name through the meta-object, and ties a table to its test by
// the _data suffix alone. Renaming one half of a pair breaks the link, and the test then has no
// rows to fetch from.
class TestSidebarRules final : public QObject
{
    Q_OBJECT

private slots:
    // The disposition is expected to change the words for awaitingInput alone: completed reads
    // "Done", while awaiting and none both read "Awaiting input". Other rows carry a completed
    // disposition to show that it is ignored there, as with running, which stays "Running".
    void statusWords_data()
    {
        // Values are streamed in the order the columns are added, and QFETCH must later name the
        // same column with the same type, otherwise Qt Test aborts the run. This holds for the
        // tables below as well.
        QTest::addColumn<SessionStatus>("status");
        QTest::addColumn<std::optional<TurnDisposition>>("disposition");
        QTest::addColumn<QString>("words");
        QTest::newRow("idle") << SessionStatus::idle << kCompleted << "Idle";
        QTest::newRow("provisioning") << SessionStatus::provisioning << kNone << "Provisioning";
        QTest::newRow("running") << SessionStatus::running << kCompleted << "Running";
        QTest::newRow("approval") << SessionStatus::awaitingApproval << kCompleted << "Awaiting approval";
        QTest::newRow("input completed") << SessionStatus::awaitingInput << kCompleted << "Done";
        QTest::newRow("input awaiting") << SessionStatus::awaitingInput << kAwaiting << "Awaiting input";
        QTest::newRow("input none") << SessionStatus::awaitingInput << kNone << "Awaiting input";
        QTest::newRow("finished completed") << SessionStatus::finished << kCompleted << "Finished";
        QTest::newRow("interrupted") << SessionStatus::interrupted << kNone << "Interrupted";
        QTest::newRow("error") << SessionStatus::error << kCompleted << "Error";
    }
    void statusWords()
    {
        QFETCH(SessionStatus, status);
        QFETCH(std::optional<TurnDisposition>, disposition);
        QFETCH(QString, words);
        // The SidebarRules qualifier is needed despite the using directive: inside the class, the
        // bare name finds this slot first and hides the function. The same goes for the other
        // slots named after the function they test.
        QCOMPARE(SidebarRules::statusWords(status, disposition), words);
        // The row's label gives the same words while no question is pending.
        QCOMPARE(withStatus(status, disposition).statusLabel(), words);
    }

    // The wording turns plural from two upwards. A count of 0 still expects "Question Asked",
    // although the same status and disposition read "Done" in statusWords, so a count set to zero
    // is not the same as one left as the fixture gives it.
    void questionLabel_data()
    {
        QTest::addColumn<qint64>("questions");
        QTest::addColumn<QString>("label");
        QTest::newRow("none counted") << qint64(0) << "Question Asked";
        QTest::newRow("one") << qint64(1) << "Question Asked";
        QTest::newRow("two") << qint64(2) << "Questions Asked";
        QTest::newRow("five") << qint64(5) << "Questions Asked";
    }
    void questionLabel()
    {
        QFETCH(qint64, questions);
        QFETCH(QString, label);
        // A completed disposition is used on purpose: without a question this summary would read
        // "Done", so the rows also prove that the question label takes precedence.
        SessionSummary s = withStatus(SessionStatus::awaitingInput, kCompleted);
        s.pendingQuestionCount = questions;
        QCOMPARE(s.statusLabel(), label);
    }

    // The text is empty both when there is no diff and when the diff has zero files, even if lines
    // were counted (0 files with 4 added and 2 removed). Otherwise both numbers are printed, a
    // zero included.
    void diffText_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<qint64>("files");
        QTest::addColumn<qint64>("added");
        QTest::addColumn<qint64>("removed");
        QTest::addColumn<QString>("text");
        QTest::newRow("absent") << false << qint64(0) << qint64(0) << qint64(0) << "";
        QTest::newRow("no files but lines") << true << qint64(0) << qint64(4) << qint64(2) << "";
        // The sign before the removed count is the minus character U+2212, not a hyphen, which
        // looks similar but would fail the comparison.
        QTest::newRow("counts") << true << qint64(2) << qint64(12) << qint64(3) << QStringLiteral("+12 \u22123");
        // Guards against locale-aware formatting, which could turn 12345 into "12,345".
        QTest::newRow("no grouping") << true << qint64(1) << qint64(12345) << qint64(0) << QStringLiteral("+12345 \u22120");
    }
    void diffText()
    {
        QFETCH(bool, present);
        QFETCH(qint64, files);
        QFETCH(qint64, added);
        QFETCH(qint64, removed);
        QFETCH(QString, text);
        // Stays empty for the absent row, which keeps "no diff" distinct from a diff of zeros.
        // That row still fills the number columns because a row has to supply a value for each
        // column.
        std::optional<DiffStat> diff;
        if (present)
            diff = DiffStat{files, added, removed};
        QCOMPARE(SidebarRules::diffText(diff), text);
    }

    // The box is expected only when the last event was an autoship and neither flag is set. Either
    // flag swaps the box for a warning, and a failure outranks a conflict when both are set.
    void autoshipMarks_data()
    {
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("conflict");
        QTest::addColumn<bool>("box");
        QTest::addColumn<QString>("warning");
        const QString failedText = QStringLiteral("Autoship failed \u2014 turned off");
        const QString conflictText = QStringLiteral("Autoship conflict \u2014 needs attention, still armed");
        QTest::newRow("quiet") << false << false << false << false << "";
        QTest::newRow("shipped") << true << false << false << true << "";
        QTest::newRow("shipped then failed") << true << true << false << false << failedText;
        QTest::newRow("shipped then conflict") << true << false << true << false << conflictText;
        QTest::newRow("both flags") << false << true << true << false << failedText;
    }
    void autoshipMarks()
    {
        QFETCH(bool, shipped);
        QFETCH(bool, failed);
        QFETCH(bool, conflict);
        QFETCH(bool, box);
        QFETCH(QString, warning);
        const SessionSummary s = sidebarChat(QStringLiteral("c"), QStringLiteral("p"), [&](SessionSummary &x) {
            x.lastEventWasAutoship = shipped;
            x.autoShipFailed = failed;
            x.autoShipConflict = conflict;
        });
        // Both results are read from the same summary, since they exclude each other: no row
        // expects a box together with a warning.
        QCOMPARE(showsShippingBox(s), box);
        QCOMPARE(autoshipWarningLabel(autoshipWarning(s)), warning);
    }

    // Attention outranks unseen: a chat awaiting input that is also unseen gets the attention
    // fill. With a completed disposition the same status asks for nothing, so the unseen fill
    // shows instead. One pending approval is enough for attention even while the chat is running.
    void fills_data()
    {
        QTest::addColumn<SessionStatus>("status");
        QTest::addColumn<std::optional<TurnDisposition>>("disposition");
        QTest::addColumn<qint64>("approvals");
        QTest::addColumn<bool>("unseen");
        QTest::addColumn<int>("fill");
        QTest::newRow("idle") << SessionStatus::idle << kNone << qint64(0) << false << int(RowFill::none);
        QTest::newRow("unseen") << SessionStatus::finished << kNone << qint64(0) << true << int(RowFill::unseen);
        QTest::newRow("done and unseen") << SessionStatus::awaitingInput << kCompleted << qint64(0) << true
                                         << int(RowFill::unseen);
        QTest::newRow("attention wins") << SessionStatus::awaitingInput << kAwaiting << qint64(0) << true
                                        << int(RowFill::attention);
        QTest::newRow("approvals while running") << SessionStatus::running << kNone << qint64(1) << false
                                                 << int(RowFill::attention);
        QTest::newRow("awaiting approval") << SessionStatus::awaitingApproval << kNone << qint64(0) << false
                                           << int(RowFill::attention);
    }
    void fills()
    {
        QFETCH(SessionStatus, status);
        QFETCH(std::optional<TurnDisposition>, disposition);
        QFETCH(qint64, approvals);
        QFETCH(bool, unseen);
        QFETCH(int, fill);
        SessionSummary s = withStatus(status, disposition);
        // The count is assigned in each row, zero included. The idle row with 0 expects no fill,
        // so a count that is present but zero must not raise attention.
        s.pendingApprovalCount = approvals;
        s.unseenCompletion = unseen;
        // Both sides are ints, so a failure prints the numbers of the RowFill enumerators rather
        // than their names.
        QCOMPARE(int(rowFill(s)), fill);
    }

    // When the first argument is true the result is 0.18 whatever the second says; when it is
    // false, the second lifts 0.1 to 0.3. QCOMPARE compares doubles with a small relative
    // tolerance, so the literals need not match to the last bit.
    void attentionOpacity()
    {
        QCOMPARE(SidebarRules::attentionOpacity(false, false), 0.1);
        QCOMPARE(SidebarRules::attentionOpacity(false, true), 0.3);
        QCOMPARE(SidebarRules::attentionOpacity(true, false), 0.18);
        QCOMPARE(SidebarRules::attentionOpacity(true, true), 0.18);
    }

    // Two conditions must hold together: the effort is "orchestra" and the project is known to be
    // controlled. A missing project counts as not controlled, and a controlled project does not
    // help another effort such as "high".
    void orchestra_data()
    {
        QTest::addColumn<QString>("effort");
        QTest::addColumn<int>("project"); // -1 missing, 0 plain, 1 controlled
        QTest::addColumn<bool>("active");
        QTest::newRow("orchestra controlled") << "orchestra" << 1 << true;
        QTest::newRow("orchestra plain project") << "orchestra" << 0 << false;
        QTest::newRow("orchestra missing project") << "orchestra" << -1 << false;
        QTest::newRow("high controlled") << "high" << 1 << false;
    }
    void orchestra()
    {
        QFETCH(QString, effort);
        QFETCH(int, project);
        QFETCH(bool, active);
        const SessionSummary s =
            sidebarChat(QStringLiteral("c"), QStringLiteral("p"), [&](SessionSummary &x) { x.effort = effort; });
        // Turns the table's number into three states: -1 gives an empty optional, 0 gives an
        // optional holding false and 1 one holding true. Folding the first two together would lose
        // the missing-project case.
        const std::optional<bool> controlled = project < 0 ? std::nullopt : std::optional(project == 1);
        QCOMPARE(orchestraActive(s, controlled), active);
    }

    // "Mark Done" and the divider after it appear only for awaitingInput whose disposition is not
    // completed, so an unclassified chat gets them too. A running chat does not, even with an
    // awaiting disposition. The favorite and archive titles name the change the entry would make,
    // not the present state.
    void chatMenu_data()
    {
        QTest::addColumn<SessionStatus>("status");
        QTest::addColumn<std::optional<TurnDisposition>>("disposition");
        QTest::addColumn<bool>("favorite");
        QTest::addColumn<bool>("archived");
        QTest::addColumn<QString>("menu");
        // Qt Test stores a plain literal in a QString column by decoding it as UTF-8, so the dash
        // here equals the one menuText writes for a divider.
        QTest::newRow("awaiting input unclassified")
            << SessionStatus::awaitingInput << kNone << false << false << "Mark Done|—|Favorite|Archive|—|Delete!";
        QTest::newRow("awaiting input awaiting")
            << SessionStatus::awaitingInput << kAwaiting << true << false << "Mark Done|—|Unfavorite|Archive|—|Delete!";
        QTest::newRow("done") << SessionStatus::awaitingInput << kCompleted << false << false
                              << "Favorite|Archive|—|Delete!";
        QTest::newRow("running") << SessionStatus::running << kAwaiting << false << false << "Favorite|Archive|—|Delete!";
        QTest::newRow("archived favourite") << SessionStatus::finished << kNone << true << true
                                            << "Unfavorite|Unarchive|—|Delete!";
    }
    void chatMenu()
    {
        QFETCH(SessionStatus, status);
        QFETCH(std::optional<TurnDisposition>, disposition);
        QFETCH(bool, favorite);
        QFETCH(bool, archived);
        QFETCH(QString, menu);
        SessionSummary s = withStatus(status, disposition);
        s.favorite = favorite;
        s.archived = archived;
        QCOMPARE(menuText(SidebarRules::chatMenu(s)), menu);
    }

    // Each swipe action as "title/icon/tint", "!" for the destructive role; leading then trailing.
    void swipeActions_data()
    {
        // The slot turns the width into a yes or no by comparing it with kSwipeDeleteWidth. The
        // rows at 359 and 360 hold that constant above 359 and at most 360, so changing it means
        // changing these rows. Below the threshold the trailing side loses Delete, while the
        // leading side stays the same.
        QTest::addColumn<double>("width");
        QTest::addColumn<bool>("favorite");
        QTest::addColumn<bool>("archived");
        QTest::addColumn<QString>("leading");
        QTest::addColumn<QString>("trailing");
        QTest::newRow("narrow") << 359.0 << false << false << "Favorite/star/yellow" << "Archive/archivebox/gray";
        QTest::newRow("at the threshold") << 360.0 << false << false << "Favorite/star/yellow"
                                          << "Delete/trash/!|Archive/archivebox/gray";
        QTest::newRow("favourite, wide") << 420.0 << true << false << "Unfavorite/star.slash/yellow"
                                         << "Delete/trash/!|Archive/archivebox/gray";
        QTest::newRow("archived, narrow") << 300.0 << false << true << "Favorite/star/yellow"
                                          << "Unarchive/tray.and.arrow.up/gray";
        QTest::newRow("archived favourite, wide") << 360.0 << true << true << "Unfavorite/star.slash/yellow"
                                                  << "Delete/trash/!|Unarchive/tray.and.arrow.up/gray";
    }
    void swipeActions()
    {
        QFETCH(double, width);
        QFETCH(bool, favorite);
        QFETCH(bool, archived);
        SessionSummary s = withStatus(SessionStatus::awaitingInput, kNone);
        s.favorite = favorite;
        s.archived = archived;
        // For a destructive action the "!" takes the place of the tint, giving "Delete/trash/!",
        // so the tint of such an action is not part of the comparison.
        const auto text = [](const QList<SidebarRules::SwipeAction> &actions) {
            QStringList parts;
            for (const SidebarRules::SwipeAction &a : actions)
                parts << a.title + QLatin1Char('/') + a.icon + QLatin1Char('/') + (a.destructive ? QStringLiteral("!") : a.tint);
            return parts.join(QLatin1Char('|'));
        };
        // QTEST looks up the expected column by its name, which is why leading and trailing are
        // not fetched above.
        QTEST(text(SidebarRules::leadingSwipe(s)), "leading");
        QTEST(text(SidebarRules::trailingSwipe(s, width >= SidebarRules::kSwipeDeleteWidth)), "trailing");
        // Each is the menu's action of the same name.
        QStringList menuActions;
        // Collects the menu's action names for the same summary. A swipe whose action is missing
        // here would have no matching menu entry.
        for (const MenuItem &item : SidebarRules::chatMenu(s))
            menuActions << item.action;
        // Passes true instead of the row's width test, so Delete is checked against the menu and
        // the icon set in the narrow rows as well.
        for (const auto &a : SidebarRules::leadingSwipe(s) + SidebarRules::trailingSwipe(s, true)) {
            QVERIFY2(menuActions.contains(a.action), qPrintable(a.action));
            QVERIFY2(Icons::knows(a.icon), qPrintable(a.icon));
        }
        // A divider has no icon, so an empty name is let through; a non-empty one must be known to
        // Icons.
        for (const MenuItem &item : SidebarRules::chatMenu(s))
            QVERIFY2(item.icon.isEmpty() || Icons::knows(item.icon), qPrintable(item.icon));
    }

    void chatMenuSymbols()
    {
        // An idle chat has no "Mark Done" entry, which leaves four items including the divider.
        // Setting both flags selects the symbols for undoing them.
        SessionSummary s = withStatus(SessionStatus::idle, kNone);
        s.favorite = true;
        s.archived = true;
        QStringList icons;
        for (const MenuItem &item : SidebarRules::chatMenu(s))
            icons << item.icon;
        // The empty string is the divider's place in the list. The outer parentheses keep the
        // commas inside the braces from being taken as separators between macro arguments.
        QCOMPARE(icons, (QStringList{"star.slash", "tray.and.arrow.up", "", "trash"}));
    }

    // The recent count is passed apart from the list and printed as given, so three listed chats
    // can read "5 recent". An empty list gives "No recent chats" even with a count of 3, whereas
    // one listed chat with a count of 0 gives "0 recent". Running and provisioning both count as
    // working, and a part whose count is zero is left out.
    void recentsSummary_data()
    {
        QTest::addColumn<QList<SessionStatus>>("statuses");
        QTest::addColumn<QList<int>>("dispositions"); // -1 none, 0 awaiting input, 1 completed
        QTest::addColumn<qint64>("recent");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QList<SessionStatus>{} << QList<int>{} << qint64(3) << "No recent chats";
        QTest::newRow("zero recent") << QList<SessionStatus>{SessionStatus::idle} << QList<int>{-1} << qint64(0)
                                     << "0 recent";
        QTest::newRow("two working")
            << QList<SessionStatus>{SessionStatus::running, SessionStatus::provisioning, SessionStatus::finished}
            << QList<int>{-1, -1, -1} << qint64(5) << QStringLiteral("5 recent \u00B7 2 working");
        // The verb follows the number: one chat "needs you", while two "need you" in the next row.
        QTest::newRow("one needs you")
            << QList<SessionStatus>{SessionStatus::running, SessionStatus::running, SessionStatus::awaitingApproval}
            << QList<int>{-1, -1, -1} << qint64(5) << QStringLiteral("5 recent \u00B7 2 working \u00B7 1 needs you");
        QTest::newRow("two need you")
            << QList<SessionStatus>{SessionStatus::awaitingApproval, SessionStatus::awaitingApproval,
                                    SessionStatus::running}
            << QList<int>{-1, -1, -1} << qint64(12) << QStringLiteral("12 recent \u00B7 1 working \u00B7 2 need you");
        // Three chats await input, but only the one with an awaiting disposition counts, giving "1
        // needs you". A chat with no disposition is left out here, although statusWords and
        // chatMenu treat it like an awaiting one.
        QTest::newRow("input needs its disposition")
            << QList<SessionStatus>{SessionStatus::awaitingInput, SessionStatus::awaitingInput,
                                    SessionStatus::awaitingInput}
            << QList<int>{0, 1, -1} << qint64(3) << QStringLiteral("3 recent \u00B7 1 needs you");
    }
    void recentsSummary()
    {
        QFETCH(QList<SessionStatus>, statuses);
        QFETCH(QList<int>, dispositions);
        QFETCH(qint64, recent);
        QFETCH(QString, text);
        QList<SessionSummary> shown;
        for (qsizetype i = 0; i < statuses.size(); ++i) {
            // The two lists are parallel and the loop runs over statuses, so dispositions must
            // have at least as many entries or this index runs past its end.
            const int d = dispositions[i];
            shown << withStatus(statuses[i], d < 0 ? kNone : (d == 0 ? kAwaiting : kCompleted));
        }
        QCOMPARE(SidebarRules::recentsSummary(shown, recent), text);
    }

    void foldTexts()
    {
        // True stands for the collapsed state. A total of 5 must read "2 more", which means three
        // are subtracted before the number is shown.
        QCOMPARE(collapseToggleText(5, true), QStringLiteral("Show 2 more"));
        QCOMPARE(collapseToggleText(5, false), QStringLiteral("Show less"));
        QCOMPARE(archivedHeaderText(3), QStringLiteral("Archived (3)"));
        QCOMPARE(archivedProjectsHeaderText(1), QStringLiteral("Archived Projects (1)"));
    }

    void projectHeader()
    {
        // With both flags true the control badge wins; the sandbox badge shows when just the
        // second is set.
        QCOMPARE(projectBadge(true, true), ProjectBadge::control);
        QCOMPARE(projectBadge(false, true), ProjectBadge::sandbox);
        QCOMPARE(projectBadge(false, false), ProjectBadge::none);
        QCOMPARE(projectBadgeHelp(ProjectBadge::control, "Kel"), QStringLiteral("Kel is a Kelvane Control project"));
        QCOMPARE(projectBadgeHelp(ProjectBadge::sandbox, "Kel"),
                 QStringLiteral("Kel runs sessions in a sandbox container"));
        QCOMPARE(projectButtonHelp("Kel", false), QStringLiteral("Open Kel's overview"));
        QCOMPARE(projectButtonHelp("Kel", true), QStringLiteral("Kel is moving\u2026"));
        // The flag tells whether the project is already a control project: true drops the convert
        // entry and leaves the others in the same order. In each of the three menus Delete comes
        // last, as the destructive entry.
        QCOMPARE(menuText(projectMenu(false)),
                 QStringLiteral("Rename\u2026|Convert to Kelvane Control\u2026|—|Archive Project|Delete Project\u2026!"));
        QCOMPARE(menuText(projectMenu(true)), QStringLiteral("Rename\u2026|—|Archive Project|Delete Project\u2026!"));
        QCOMPARE(menuText(archivedProjectMenu()), QStringLiteral("Unarchive Project|—|Delete Project\u2026!"));
    }

    // Label, enabled state and help follow separate orders of precedence. With nothing pending the
    // button is disabled and reads as integrated, even if a failure is recorded. Running chats
    // disable a pending integration, but a recorded failure lifts that block so the user can
    // retry. Promoting and moving both disable the button.
    void integrate_data()
    {
        QTest::addColumn<bool>("moving");
        QTest::addColumn<bool>("promoting");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<QString>("failure"); // empty: none
        QTest::addColumn<int>("label");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("help");
        // "Kel" and "main" are the names the test slot puts into its inputs, so these texts and
        // that slot have to change together.
        const QString integrateText = QStringLiteral(
            "Integrate Kel's tovrix trunk into main \u2014 squash the trunk into your real branch as one commit.");
        const QString doneText =
            QStringLiteral("Kel's tovrix trunk is fully integrated into main \u2014 nothing to promote.");
        const QString finishText = QStringLiteral("Finish or stop Kel's running chats before integrating.");
        QTest::newRow("nothing pending") << false << false << false << false << "" << int(IntegrateLabel::integrated)
                                         << false << doneText;
        QTest::newRow("pending") << false << false << false << true << "" << int(IntegrateLabel::pending) << true
                                 << integrateText;
        QTest::newRow("pending while running") << false << false << true << true << "" << int(IntegrateLabel::pending)
                                               << false << finishText;
        QTest::newRow("failure allows retry while running")
            << false << false << true << true << "merge broke" << int(IntegrateLabel::failure) << true
            << QStringLiteral("merge broke (Couldn't integrate automatically.)");
        QTest::newRow("failure ignored when not pending") << false << false << false << false << "merge broke"
                                                          << int(IntegrateLabel::integrated) << false << doneText;
        QTest::newRow("promoting") << false << true << false << true << "" << int(IntegrateLabel::spinner) << false
                                   << integrateText;
        // Shows label and help being picked apart from each other: promoting takes the label for
        // the spinner, while the help still reports the failure, here "x" with the fixed suffix.
        QTest::newRow("promoting over failure") << false << true << false << true << "x" << int(IntegrateLabel::spinner)
                                                << false << QStringLiteral("x (Couldn't integrate automatically.)");
        QTest::newRow("moving") << true << false << false << true << "" << int(IntegrateLabel::pending) << false
                                << integrateText;
    }
    void integrate()
    {
        QFETCH(bool, moving);
        QFETCH(bool, promoting);
        QFETCH(bool, running);
        QFETCH(bool, pending);
        QFETCH(QString, failure);
        QFETCH(int, label);
        QFETCH(bool, enabled);
        QFETCH(QString, help);
        // The struct is filled by position and its four flags are all bool, so swapping two of
        // them would still compile and test the wrong case. An empty failure column becomes an
        // empty optional, meaning no failure.
        IntegrateInputs in{QStringLiteral("Kel"), QStringLiteral("main"), moving, promoting, running, pending,
                           failure.isEmpty() ? std::nullopt : std::optional(failure)};
        const IntegrateButton button = integrateButton(in);
        QCOMPARE(int(button.label), label);
        QCOMPARE(button.enabled, enabled);
        QCOMPARE(button.help, help);
    }

    // The limit is strict: a report exactly 45 seconds old is not stalled, one of 45.001 seconds
    // is. A move being cancelled does not count as stalled even after 600 seconds, nor does a
    // report dated 300 seconds ahead of now.
    void stall_data()
    {
        QTest::addColumn<double>("age"); // seconds between the report and now
        QTest::addColumn<bool>("canceling");
        QTest::addColumn<bool>("stalled");
        QTest::newRow("44 s") << 44.0 << false << false;
        QTest::newRow("exactly 45 s") << 45.0 << false << false;
        QTest::newRow("just past 45 s") << 45.001 << false << true;
        QTest::newRow("46 s") << 46.0 << false << true;
        QTest::newRow("cancelling") << 600.0 << true << false;
        QTest::newRow("report from the future") << -300.0 << false << false;
    }
    void stall()
    {
        QFETCH(double, age);
        QFETCH(bool, canceling);
        QFETCH(bool, stalled);
        // A fixed instant stands in for the clock, so the outcome does not depend on when the test
        // runs. Timestamp has to keep fractions of a second for the 45.001 row to differ from the
        // 45 row.
        const Timestamp reported(5000);
        const MoveProgress progress{0.5, QStringLiteral("Copying"), reported, canceling};
        QCOMPARE(moveStalled(progress, reported.addingSeconds(age)), stalled);
    }

    // Values outside 0 to 1 are pulled to the nearer end, infinity included. NaN needs its own row
    // because comparisons with it are false, so a plain clamp could let it through; the expected
    // result is 0.
    void fraction_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<double>("shown");
        QTest::newRow("inside") << 0.25 << 0.25;
        QTest::newRow("below") << -0.5 << 0.0;
        QTest::newRow("above") << 1.7 << 1.0;
        QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << 0.0;
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 1.0;
    }
    void fraction()
    {
        QFETCH(double, fraction);
        QFETCH(double, shown);
        // The tolerance of QCOMPARE is relative, so where 0.0 is expected only an exact zero
        // passes.
        QCOMPARE(clampedFraction(fraction), shown);
    }

    // For the queue, frozen outranks waiting, waiting outranks busy, and the long description is
    // left for when none applies. The held count is added to the frozen text only above zero.
    // Recents keeps its one text with each of the flags set.
    void switcherHelp_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("active");
        QTest::addColumn<qint64>("waiting");
        QTest::addColumn<bool>("frozen");
        QTest::addColumn<bool>("deadlocked");
        QTest::addColumn<QString>("help");
        const int queue = int(SidebarMode::intelligence);
        const int control = int(SidebarMode::control);
        QTest::newRow("recents") << int(SidebarMode::recents) << true << qint64(3) << true << true
                                 << "Recent chats across every project";
        QTest::newRow("frozen, 3 held") << queue << true << qint64(3) << true << false
                                        << QStringLiteral("Summary model requests \u2014 queue frozen \u2014 3 held");
        QTest::newRow("frozen, none held") << queue << true << qint64(0) << true << false
                                           << QStringLiteral("Summary model requests \u2014 queue frozen");
        QTest::newRow("waiting over busy") << queue << true << qint64(2) << false << false
                                           << QStringLiteral("Summary model requests \u2014 2 waiting");
        QTest::newRow("busy") << queue << true << qint64(0) << false << false
                              << QStringLiteral("Summary model requests \u2014 the model is busy");
        // A negative count must act like zero: -4 gives the idle text here and, in the next row, a
        // frozen text with no held count.
        QTest::newRow("negative waiting reads 0") << queue << false << qint64(-4) << false << false
                                                  << QStringLiteral("Summary model requests: titles and summaries waiting for the language model");
        QTest::newRow("negative waiting while frozen") << queue << false << qint64(-4) << true << false
                                                       << QStringLiteral("Summary model requests \u2014 queue frozen");
        QTest::newRow("deadlock")
            << control << false << qint64(0) << false << true
            << QStringLiteral("Kelvane Control \u2014 file-lock deadlock detected; release one holder to break it");
        QTest::newRow("control") << control << false << qint64(0) << false << false
                                 << QStringLiteral("Kelvane Control \u2014 container, autoship, file locks, and git activity");
    }
    void switcherHelp()
    {
        QFETCH(int, mode);
        QFETCH(bool, active);
        QFETCH(qint64, waiting);
        QFETCH(bool, frozen);
        QFETCH(bool, deadlocked);
        QFETCH(QString, help);
        // The selected mode stays at recents in each row while the mode asked about varies, so the
        // help must come from the latter.
        const SwitcherInputs in{SidebarMode::recents, active, waiting, frozen, deadlocked};
        QCOMPARE(SidebarRules::switcherHelp(SidebarMode(mode), in), help);
        // The segment must carry the same help, so the two routes to the text cannot drift apart.
        QCOMPARE(segment(SidebarMode(mode), in).help, help);
    }

    // Icon and glow follow the state, while selection decides the tint first: a frozen or
    // deadlocked segment that is selected turns primary but keeps its glow. A frozen queue glows
    // blue even when it is also active, and an active one that is not frozen glows white.
    void segmentLook_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("selected");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("frozen");
        QTest::addColumn<bool>("deadlocked");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<int>("glow");
        QTest::addColumn<int>("tint");
        const int recents = int(SidebarMode::recents);
        const int queue = int(SidebarMode::intelligence);
        const int control = int(SidebarMode::control);
        QTest::newRow("recents selected") << recents << recents << true << true << true << "clock"
                                          << int(GlowColour::none) << int(SegmentTint::primary);
        QTest::newRow("queue quiet") << queue << recents << false << false << false << "sparkles"
                                     << int(GlowColour::none) << int(SegmentTint::secondary);
        QTest::newRow("queue busy") << queue << recents << true << false << false << "sparkles"
                                    << int(GlowColour::white) << int(SegmentTint::secondary);
        QTest::newRow("queue frozen") << queue << recents << true << true << false << "snowflake"
                                      << int(GlowColour::frozenBlue) << int(SegmentTint::frozen);
        QTest::newRow("queue frozen selected") << queue << queue << false << true << false << "snowflake"
                                               << int(GlowColour::frozenBlue) << int(SegmentTint::primary);
        QTest::newRow("control deadlocked") << control << recents << false << false << true << "atom"
                                            << int(GlowColour::attention) << int(SegmentTint::attention);
        QTest::newRow("control deadlocked selected") << control << control << false << false << true << "atom"
                                                     << int(GlowColour::attention) << int(SegmentTint::primary);
        // Sets the queue's two flags and expects no effect on the control segment, which reacts to
        // the deadlock flag.
        QTest::newRow("control quiet") << control << recents << true << true << false << "atom"
                                       << int(GlowColour::none) << int(SegmentTint::secondary);
    }
    void segmentLook()
    {
        QFETCH(int, mode);
        QFETCH(int, selected);
        QFETCH(bool, active);
        QFETCH(bool, frozen);
        QFETCH(bool, deadlocked);
        QFETCH(QString, icon);
        QFETCH(int, glow);
        QFETCH(int, tint);
        // The waiting count is fixed at 0, so this table says nothing about how waiting requests
        // affect the look.
        const Segment s = segment(SidebarMode(mode), SwitcherInputs{SidebarMode(selected), active, 0, frozen, deadlocked});
        QCOMPARE(s.icon, icon);
        QCOMPARE(int(s.glowColour), glow);
        // The glow flag must agree with the colour: it is true exactly when the colour is
        // something other than none.
        QCOMPARE(s.glow, glow != int(GlowColour::none));
        QCOMPARE(int(s.tint), tint);
        QCOMPARE(s.selected, mode == selected);
    }

    void modes()
    {
        QStringList labels;
        // Joins raw name and label to check both along with the order of the segments. They differ
        // by more than case for the middle mode, "intelligence" against "Queue", so one cannot be
        // derived from the other.
        for (const Segment &s : segments({}))
            labels << rawValue(s.mode) + QLatin1Char('=') + s.label;
        QCOMPARE(labels, (QStringList{"recents=Recents", "intelligence=Queue", "control=Control"}));
        QCOMPARE(sidebarModeFromRaw(QStringLiteral("control")), std::optional(SidebarMode::control));
        // The lookup is case-sensitive, so a label such as "Control" is not accepted as a raw name
        // and gives an empty optional.
        QCOMPARE(sidebarModeFromRaw(QStringLiteral("Control")), std::nullopt);
    }

    // A measured height of 0 means not measured yet and gives the full maximum; otherwise the body
    // takes the smaller of the two, so 120 in a maximum of 200 gives 120. Scrolling starts only
    // when the content is more than half a point too tall: 200.5 stays fixed, 200.6 scrolls.
    void pane_data()
    {
        QTest::addColumn<double>("max");
        QTest::addColumn<double>("measured");
        QTest::addColumn<double>("height");
        QTest::addColumn<bool>("scrollable");
        QTest::newRow("not measured") << 200.0 << 0.0 << 200.0 << false;
        QTest::newRow("shorter content") << 200.0 << 120.0 << 120.0 << false;
        QTest::newRow("half a point over") << 200.0 << 200.5 << 200.0 << false;
        QTest::newRow("0.6 over") << 200.0 << 200.6 << 200.0 << true;
        QTest::newRow("much taller") << 352.0 << 900.0 << 352.0 << true;
    }
    void pane()
    {
        QFETCH(double, max);
        QFETCH(double, measured);
        QFETCH(double, height);
        QFETCH(bool, scrollable);
        QCOMPARE(paneBodyHeight(max, measured), height);
        QCOMPARE(paneScrollable(max, measured), scrollable);
    }
};

// Creates a QCoreApplication rather than a GUI one, so the tests need no display, and code that
// requires QGuiApplication cannot be tested here. The moc file is included after the class because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSidebarRules)
#include "tst_sidebarrules.moc"
