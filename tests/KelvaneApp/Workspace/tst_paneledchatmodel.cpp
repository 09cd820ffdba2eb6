/*
 * Tests of the view models that show and edit a panel layout: the three places, the list of saved
 * layouts and the manage sheet. A test changes the PanelLayoutStore or calls a model, then reads
 * the result back through model roles, signal spies and the store itself. The models share one
 * store, so an action through one has to become visible in the others. Writes to the settings are
 * counted as well, because an edit should reach them once and a resize under way not at all. Tests
 * other than summaries() build their own Fixture, so no state passes between them.
 */
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Workspace/ManageLayoutsSheetModel.h"
#include "Workspace/PaneledChatModel.h"

#include <QtTest/QAbstractItemModelTester>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// The models take and give ids as upper-case text without braces. QUuid::toString() gives
// lower-case digits in braces by default, so its plain result would not compare equal to
// InstanceIDRole.
QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// The view models over a store over in-memory settings whose writes are counted.
struct Fixture
{
    // The members are built in this order and destroyed in reverse: the settings must exist before
    // the store that works on them, the store before the models that refer to it, and the testers
    // go first.
    SettingsStore settings;
    // Goes up with valueChanged. Tests set it to 0 after their setup to count just the step they
    // check.
    int writes = 0;
    PanelLayoutStore store{settings};
    PaneledChatModel model{store};
    // The sheet works on the same saved layouts model as the chat model, so rename mode and
    // default markers set through the sheet can be read with savedRole().
    ManageLayoutsSheetModel sheet{store, model.savedLayouts()};
    // The testers listen to their model for the fixture's whole life and fail the running test
    // when row signals and row counts disagree. No test calls them.
    QAbstractItemModelTester leftTester{model.left(), QAbstractItemModelTester::FailureReportingMode::QtTest};
    QAbstractItemModelTester rightTester{model.right(), QAbstractItemModelTester::FailureReportingMode::QtTest};
    QAbstractItemModelTester bottomTester{model.bottom(), QAbstractItemModelTester::FailureReportingMode::QtTest};
    QAbstractItemModelTester savedTester{model.savedLayouts(), QAbstractItemModelTester::FailureReportingMode::QtTest};

    Fixture()
    {
        // Connected once the store and the models exist, so anything written while they were being
        // built is not in the count.
        QObject::connect(&settings, &SettingsStore::valueChanged, [this] { ++writes; });
        // Wide enough for two columns at their default 280 with more than the chat's minimum of
        // 360 left over. Tests about tight space set their own size.
        model.setAreaWidth(1000);
        model.setAreaHeight(700);
    }
    QVariant role(PanelPlaceModel *place, int row, int role) const { return place->data(place->index(row), role); }
    QVariant savedRole(int row, int role) const
    {
        return model.savedLayouts()->data(model.savedLayouts()->index(row), role);
    }
};

} // namespace

// QtTest runs the private slots in the order of their declaration. A slot ending in _data is no
// test: it fills the table for the slot it is named after, which then runs once per row.
class TestPaneledChatModel final : public QObject
{
    Q_OBJECT

private slots:
    // A changed layout has to arrive as row moves and removals matched by instance id. A model
    // reset would show the same contents but make a view rebuild its rows, hence the spy that must
    // stay at 0.
    void placesFollowTheWorkingLayoutByID()
    {
        Fixture f;
        const QUuid a = f.store.add(PanelKind::editor, PanelSlot::left);
        const QUuid b = f.store.add(PanelKind::terminal, PanelSlot::left);
        QCOMPARE(f.model.left()->count(), 2);
        QSignalSpy moved(f.model.left(), &QAbstractItemModel::rowsMoved);
        QSignalSpy removed(f.model.left(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(f.model.left(), &QAbstractItemModel::modelReset);
        // A move to the place the panel is in already puts it at the end: a, b becomes b, a,
        // reported as one move.
        f.model.movePanel(idText(a), QStringLiteral("left"));
        QCOMPARE(moved.count(), 1);
        QCOMPARE(f.role(f.model.left(), 0, PanelPlaceModel::InstanceIDRole).toString(), idText(b));
        // The places are separate models, and rowsMoved works within one model, so leaving a place
        // shows up there as a removal.
        f.model.movePanel(idText(b), QStringLiteral("bottom"));
        QCOMPARE(removed.count(), 1);
        QCOMPARE(f.model.bottom()->count(), 1);
        QCOMPARE(reset.count(), 0);
        QCOMPARE(f.role(f.model.bottom(), 0, PanelPlaceModel::TitleRole).toString(), QStringLiteral("Terminal"));
    }

    // A content object is tied to its panel and the current chat: the same pointer must come back
    // after a move or a resize, and a new object after a change of chat.
    void movingKeepsContentAnotherChatRebuildsIt()
    {
        Fixture f;
        f.model.setSession(QStringLiteral("chat-1"), QStringLiteral("/work/trees/feature-x/"));
        const QUuid terminal = f.store.add(PanelKind::terminal, PanelSlot::bottom);
        auto *content = f.role(f.model.bottom(), 0, PanelPlaceModel::ContentRole).value<PanelContent *>();
        QVERIFY(content);
        QCOMPARE(content->workingDirectory(), QStringLiteral("/work/trees/feature-x/"));
        // The subtitle is the last part of the worktree path. The trailing slash must not turn it
        // into an empty name.
        QCOMPARE(f.role(f.model.bottom(), 0, PanelPlaceModel::SubtitleRole).toString(), QStringLiteral("feature-x"));
        f.model.movePanel(idText(terminal), QStringLiteral("right"));
        QCOMPARE(f.role(f.model.right(), 0, PanelPlaceModel::ContentRole).value<PanelContent *>(), content);
        // Resizing keeps it too.
        f.model.beginResize(QStringLiteral("right"));
        f.model.resizeTo(-30);
        f.model.endResize();
        QCOMPARE(f.role(f.model.right(), 0, PanelPlaceModel::ContentRole).value<PanelContent *>(), content);

        // New content is reported as one dataChanged on the row; the panel itself stays in its
        // place.
        QSignalSpy changed(f.model.right(), &QAbstractItemModel::dataChanged);
        f.model.setSession(QStringLiteral("chat-2"), QString());
        QCOMPARE(changed.count(), 1);
        auto *fresh = f.role(f.model.right(), 0, PanelPlaceModel::ContentRole).value<PanelContent *>();
        // Only the addresses are compared here. The old pointer is not followed after the switch,
        // as it need not be valid any longer.
        QVERIFY(fresh && fresh != content);
        QVERIFY(fresh->workingDirectory().isEmpty());
        QCOMPARE(fresh->detail(), QStringLiteral("No worktree"));
        QCOMPARE(f.role(f.model.right(), 0, PanelPlaceModel::SubtitleRole).toString(), QStringLiteral("No worktree"));
        // With no chat open the detail says so, and does not mention the worktree that is missing
        // too.
        f.model.setSession(QString(), QString());
        QCOMPARE(f.role(f.model.right(), 0, PanelPlaceModel::ContentRole).value<PanelContent *>()->detail(),
                 QStringLiteral("No chat open"));
    }

    void subtitles_data()
    {
        // The string literals in the rows are turned into QString by QtTest. Numbers and bools get
        // no such help and must have exactly the type of their column.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("session");
        QTest::addColumn<QString>("worktree");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("explorer in a worktree") << "fileExplorer" << "c" << "/r/.worktrees/fix-login" << "fix-login";
        QTest::newRow("terminal without a worktree") << "terminal" << "c" << "" << "No worktree";
        // A worktree path without a chat is ignored, so x does not appear.
        QTest::newRow("explorer without a chat") << "fileExplorer" << "" << "/r/x" << "No worktree";
        // An editor's subtitle is about its file, so the worktree plays no part.
        QTest::newRow("editor") << "editor" << "c" << "/r/x" << "No file open";
    }
    void subtitles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, session);
        QFETCH(QString, worktree);
        QFETCH(QString, subtitle);
        Fixture f;
        f.model.setSession(session, worktree);
        f.model.addPanel(kind, QStringLiteral("left"));
        QCOMPARE(f.role(f.model.left(), 0, PanelPlaceModel::SubtitleRole).toString(), subtitle);
    }

    // A payload is taken only if it decodes to a drag of a known panel kind. Text and file lists
    // can be dropped on a window too, and must leave both the layout and the settings as they
    // were.
    void dropsTakeOnlyAPanelDrag_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<bool>("accepted");
        // Without an id in the payload the drop adds a panel instead of moving one.
        QTest::newRow("a new terminal") << "{\"kind\":\"terminal\"}" << true;
        QTest::newRow("plain text") << "hello" << false;
        QTest::newRow("a file list") << "file:///etc/passwd" << false;
        QTest::newRow("an unknown kind") << "{\"kind\":\"browser\"}" << false;
        QTest::newRow("empty") << "" << false;
    }
    void dropsTakeOnlyAPanelDrag()
    {
        QFETCH(QString, payload);
        QFETCH(bool, accepted);
        Fixture f;
        QCOMPARE(f.model.dropPayload(QStringLiteral("right"), payload), accepted);
        QCOMPARE(f.model.right()->count(), accepted ? 1 : 0);
        QCOMPARE(f.writes, accepted ? 1 : 0);
        // The place is checked as well: a good payload for an unknown place is refused.
        QVERIFY(!f.model.dropPayload(QStringLiteral("middle"), QStringLiteral("{\"kind\":\"terminal\"}")));
        // A drop from outside the window has no source item; one from an item without a payload
        // is no panel drag.
        QVERIFY(!f.model.dropFrom(QStringLiteral("right"), nullptr));
        QObject plain;
        QVERIFY(!f.model.dropFrom(QStringLiteral("right"), &plain));
        QObject item;
        // dropFrom() finds the payload in this dynamic property of the source item, and must then
        // decide as dropPayload() does for the same text.
        item.setProperty("panelDragPayload", payload);
        QCOMPARE(f.model.dropFrom(QStringLiteral("left"), &item), accepted);
    }

    // Feeds the text a place model hands out back into dropPayload(), so the two ends of a drag
    // cannot drift apart in format. The payload carries the panel's id, which makes this drop a
    // move.
    void dragPayloadIsTheDropsInput()
    {
        Fixture f;
        const QUuid editor = f.store.add(PanelKind::editor, PanelSlot::left);
        f.store.add(PanelKind::terminal, PanelSlot::right);
        f.store.add(PanelKind::terminal, PanelSlot::right);
        const QString payload = f.role(f.model.left(), 0, PanelPlaceModel::DragPayloadRole).toString();
        QCOMPARE(PanelJSON::decodeDrag(payload.toUtf8()), (PanelDrag{editor, PanelKind::editor}));
        // The three adds have written already; only the drop is to be counted.
        f.writes = 0;
        QVERIFY(f.model.dropPayload(QStringLiteral("right"), payload));
        QCOMPARE(f.store.working().right.at(2).id, editor); // third, at the end
        QVERIFY(f.store.working().left.isEmpty());
        QCOMPARE(f.writes, 1);
    }

    void resizeWritesOnceAtItsEnd_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<double>("stored");
        // From 300, a drag of 40 is kept as 340 when ended and goes back to 300 when cancelled.
        QTest::newRow("ended") << false << 340.0;
        QTest::newRow("cancelled") << true << 300.0;
    }
    void resizeWritesOnceAtItsEnd()
    {
        QFETCH(bool, cancel);
        QFETCH(double, stored);
        Fixture f;
        f.store.add(PanelKind::editor, PanelSlot::left);
        PanelLayout w = f.store.working();
        // 300 is not the default width of 280, so going back to the stored width cannot be
        // mistaken for going back to the default. setWorking() does not write, hence the
        // persistWorking() below.
        w.leftWidth = 300;
        f.store.setWorking(w);
        f.store.persistWorking();
        f.writes = 0;
        QSignalSpy sizes(&f.model, &PaneledChatModel::sizesChanged);
        f.model.beginResize(QStringLiteral("left"));
        QCOMPARE(f.model.resizingSlot(), QStringLiteral("left"));
        // resizeTo() takes the distance from where the drag began, not from the previous call, so
        // the last value of 40 gives 340. Added up, the steps would come to 820.
        for (int dx = 1; dx <= 40; ++dx)
            f.model.resizeTo(dx);
        QCOMPARE(f.model.leftWidth(), 340.0);
        // Each step changes the width by 1 and so signals once, but none of them may reach the
        // settings.
        QCOMPARE(sizes.count(), 40);
        QCOMPARE(f.writes, 0);
        cancel ? f.model.cancelResize() : f.model.endResize();
        QCOMPARE(f.store.working().leftWidth, stored);
        QCOMPARE(f.model.leftWidth(), stored);
        // An empty name means that no resize is under way, whichever way it ended.
        QVERIFY(f.model.resizingSlot().isEmpty());
        QCOMPARE(PanelJSON::decodeLayout(*f.settings.dataValue(SettingsKeys::kPanelsWorking)).leftWidth, stored);
        QCOMPARE(f.writes, cancel ? 0 : 1); // a cancelled resize writes the value that is stored already
    }

    // stepResize() needs no beginResize() and adds up, unlike resizeTo(): two steps of 10 take the
    // height from 240 to 260. Writing waits for endResize(), so a series of steps costs one write.
    void keyboardSteps()
    {
        Fixture f;
        f.store.add(PanelKind::terminal, PanelSlot::bottom);
        f.writes = 0;
        // Up grows the bottom row: the pointer's movement is negative.
        f.model.stepResize(QStringLiteral("bottom"), -10);
        f.model.stepResize(QStringLiteral("bottom"), -10);
        QCOMPARE(f.model.bottomHeight(), 260.0);
        QCOMPARE(f.writes, 0);
        f.model.endResize();
        QCOMPARE(f.writes, 1);
        QCOMPARE(f.store.working().bottomHeight, 260.0);
    }

    // At 720 two columns of 280 would leave the chat 160 at most, so they are shown narrower and
    // the chat gets its minimum of 360. During the drag the columns trade width with each other,
    // not with the chat.
    void theChatKeepsItsWidthWhileAColumnIsDragged()
    {
        Fixture f;
        // Room for two readable columns, not for both at their stored width.
        f.model.setAreaWidth(720);
        f.model.setAreaHeight(560);
        f.store.add(PanelKind::fileExplorer, PanelSlot::left);
        f.store.add(PanelKind::editor, PanelSlot::right);
        QCOMPARE(f.model.centreWidth(), 360.0);
        f.model.beginResize(QStringLiteral("left"));
        f.model.resizeTo(-40);
        QCOMPARE(f.model.centreWidth(), 360.0);
        // Far more than there is room for: the column stops growing before it takes anything from
        // the chat.
        f.model.resizeTo(200);
        QCOMPARE(f.model.centreWidth(), 360.0);
        f.model.endResize();
        QVERIFY(f.model.centreWidth() >= 360.0);
        QCOMPARE(f.store.working().rightWidth, 280.0); // the other column's stored size stays
    }

    // Where the two columns give way to the chat, a handle let go stays where it was let go, and
    // one pushed outward against the chat's minimum leaves the column as it was.
    void aReleasedHandleStaysWhereItWasLeft_data()
    {
        QTest::addColumn<double>("area");
        QTest::addColumn<QString>("slot");
        QTest::addColumn<double>("delta");
        QTest::addColumn<double>("shownAfter");
        QTest::addColumn<double>("storedAfter");
        // 878 wide: the columns share 504, each 280 stored is shown 252.
        QTest::newRow("outward without room") << 878.0 << "left" << 92.0 << 252.0 << 280.0;
        // A handle on the right grows its column as the pointer goes left, so outward is negative
        // here and inward positive.
        QTest::newRow("right handle outward without room") << 878.0 << "right" << -92.0 << 252.0 << 280.0;
        // Back at the start, the stored 280 must survive. Taking over the shown 252 would leave
        // the column too narrow once the window is wider.
        QTest::newRow("out and back") << 878.0 << "left" << 0.0 << 252.0 << 280.0;
        // The right column gets 504 - 242 = 262 for its stored 280. Shown widths keep the ratio of
        // the stored ones, so the left one must be stored as 242 * 280 / 262, about 258.6. Stored
        // as 242 it would be shown at about 233.7 and jump on release.
        QTest::newRow("inward a little") << 878.0 << "left" << -10.0 << 242.0 << 242.0 * 280 / (504 - 242);
        // 504 - 200 leaves 304, enough for the right column's full 280. Nothing is scaled any
        // more, so shown and stored width are the same.
        QTest::newRow("inward until the other fits") << 878.0 << "left" << -52.0 << 200.0 << 200.0;
        QTest::newRow("right handle inward") << 878.0 << "right" << 52.0 << 200.0 << 200.0;
        // Both columns fit at their stored width, so 280 + 40 is shown and stored as it is.
        QTest::newRow("with room to spare") << 1400.0 << "left" << 40.0 << 320.0 << 320.0;
    }
    void aReleasedHandleStaysWhereItWasLeft()
    {
        QFETCH(double, area);
        QFETCH(QString, slot);
        QFETCH(double, delta);
        QFETCH(double, shownAfter);
        QFETCH(double, storedAfter);
        Fixture f;
        f.model.setAreaWidth(area);
        f.model.setAreaHeight(700);
        f.store.add(PanelKind::fileExplorer, PanelSlot::left);
        f.store.add(PanelKind::editor, PanelSlot::right);
        const bool left = slot == QLatin1String("left");
        const auto shownWidth = [&] { return left ? f.model.leftWidth() : f.model.rightWidth(); };
        f.model.beginResize(slot);
        // A stop halfway shows that the result depends on the last distance and not on the way
        // there.
        f.model.resizeTo(delta / 2);
        f.model.resizeTo(delta);
        const double released = shownWidth();
        // Compared in whole thousandths, since scaling leaves rounding errors. The same value is
        // expected before and after endResize(): letting go must not move the handle.
        QCOMPARE(qRound(released * 1000), qRound(shownAfter * 1000));
        f.model.endResize();
        QCOMPARE(qRound(shownWidth() * 1000), qRound(shownAfter * 1000));
        const PanelLayout stored = f.store.working();
        QCOMPARE(qRound((left ? stored.leftWidth : stored.rightWidth) * 1000), qRound(storedAfter * 1000));
        // The column that was not dragged keeps its stored size, even where it was shown at
        // another width meanwhile.
        QCOMPARE(left ? stored.rightWidth : stored.leftWidth, 280.0);
        QVERIFY(f.model.centreWidth() > 360.0 - 1e-9);
    }

    // The checkmark belongs to the saved layout that matches the working one, the house to the
    // default, and the checkmark wins where both would fall on one row.
    void menuLabels()
    {
        Fixture f;
        QVERIFY(!f.model.hasPanels());
        QVERIFY(!f.model.hasSavedLayouts());
        f.store.add(PanelKind::editor, PanelSlot::right);
        QVERIFY(f.model.hasPanels());
        f.store.saveWorking(QStringLiteral("Edit"));
        f.store.add(PanelKind::terminal, PanelSlot::bottom);
        f.store.saveWorking(QStringLiteral("Full"));
        // Edit becomes the default while the working layout still matches Full, so the two marks
        // fall on different rows.
        f.store.setDefault(f.store.saved().at(0).id);
        QVERIFY(f.model.hasSavedLayouts());
        QCOMPARE(f.savedRole(0, SavedLayoutsModel::MenuLabelRole).toString(), QStringLiteral("Edit  (default)"));
        QCOMPARE(f.savedRole(0, SavedLayoutsModel::MenuSymbolRole).toString(), QStringLiteral("house"));
        QCOMPARE(f.savedRole(1, SavedLayoutsModel::MenuLabelRole).toString(), QStringLiteral("Full"));
        QCOMPARE(f.savedRole(1, SavedLayoutsModel::MenuSymbolRole).toString(), QStringLiteral("checkmark"));
        f.model.applyLayout(idText(f.store.saved().at(0).id));
        // Now the default is also the layout in use: the checkmark replaces the house, and the
        // label loses its suffix.
        QCOMPARE(f.savedRole(0, SavedLayoutsModel::MenuLabelRole).toString(), QStringLiteral("Edit"));
        QCOMPARE(f.savedRole(0, SavedLayoutsModel::MenuSymbolRole).toString(), QStringLiteral("checkmark"));
        QCOMPARE(f.savedRole(1, SavedLayoutsModel::MenuSymbolRole).toString(), QString());
        f.model.clearPanels();
        QVERIFY(!f.model.hasPanels());
    }

    // Cancelling and confirming both close the alert. A layout is added only on confirming, and
    // only if trimming leaves something of the name.
    void saveAlert()
    {
        Fixture f;
        f.model.startSaveLayout();
        QVERIFY(f.model.savingLayout());
        f.model.setLayoutNameDraft(QStringLiteral("Half typed"));
        f.model.cancelSaveLayout();
        QVERIFY(!f.model.savingLayout());
        QVERIFY(f.store.saved().isEmpty());
        f.model.startSaveLayout();
        QCOMPARE(f.model.layoutNameDraft(), QString()); // always opens empty
        f.model.setLayoutNameDraft(QStringLiteral("  Mine  "));
        f.model.confirmSaveLayout();
        QVERIFY(!f.model.savingLayout());
        QCOMPARE(f.store.saved().first().name, QStringLiteral("Mine"));
        f.model.startSaveLayout();
        // A blank name counts as no name: confirming it closes the alert and leaves the one saved
        // layout alone.
        f.model.setLayoutNameDraft(QStringLiteral("   "));
        f.model.confirmSaveLayout();
        QVERIFY(!f.model.savingLayout());
        QCOMPARE(f.store.saved().size(), 1);
    }

    void summaries_data()
    {
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("right");
        QTest::addColumn<int>("bottom");
        QTest::addColumn<QString>("summary");
        // Places without panels are left out of the text, so a layout without panels needs words
        // of its own.
        QTest::newRow("none") << 0 << 0 << 0 << "Just chat";
        QTest::newRow("one bottom") << 0 << 0 << 1 << "1 bottom";
        QTest::newRow("one right") << 0 << 1 << 0 << "1 right";
        QTest::newRow("two left, one bottom") << 2 << 0 << 1 << "2 left · 1 bottom";
        QTest::newRow("all") << 1 << 3 << 2 << "1 left · 3 right · 2 bottom";
    }
    void summaries()
    {
        QFETCH(int, left);
        QFETCH(int, right);
        QFETCH(int, bottom);
        QFETCH(QString, summary);
        // Built by hand, without a store, as summary() needs nothing but the layout. Only the
        // number of panels in each place shows in the text, not their kinds.
        PanelLayout l = PanelLayout::empty();
        for (int i = 0; i < left; ++i)
            l.left << PanelInstance{QUuid::createUuid(), PanelKind::editor};
        for (int i = 0; i < right; ++i)
            l.right << PanelInstance{QUuid::createUuid(), PanelKind::editor};
        for (int i = 0; i < bottom; ++i)
            l.bottom << PanelInstance{QUuid::createUuid(), PanelKind::terminal};
        QCOMPARE(SavedLayoutsModel::summary(l), summary);
    }

    // toggleDefault() on another row moves the default there, and on the default's own row takes
    // it away. The store holds one default id, so two rows cannot both be marked.
    void sheetDefaultMarker()
    {
        Fixture f;
        f.store.saveWorking(QStringLiteral("A"));
        f.store.saveWorking(QStringLiteral("B"));
        const QString a = idText(f.store.saved().at(0).id);
        f.sheet.toggleDefault(a);
        QCOMPARE(f.savedRole(0, SavedLayoutsModel::DefaultSymbolRole).toString(), QStringLiteral("house.fill"));
        QCOMPARE(f.savedRole(0, SavedLayoutsModel::DefaultHelpRole).toString(), QStringLiteral("This is the default layout"));
        f.sheet.toggleDefault(idText(f.store.saved().at(1).id));
        QCOMPARE(f.savedRole(0, SavedLayoutsModel::DefaultSymbolRole).toString(), QStringLiteral("house"));
        QCOMPARE(f.savedRole(1, SavedLayoutsModel::IsDefaultRole).toBool(), true);
        f.sheet.toggleDefault(idText(f.store.saved().at(1).id));
        QVERIFY(!f.store.defaultLayoutID());
        for (int row = 0; row < 2; ++row)
            QCOMPARE(f.savedRole(row, SavedLayoutsModel::DefaultHelpRole).toString(),
                     QStringLiteral("Make this the default layout"));
        // Deleting the default layout clears the default with it, so no id of a deleted layout is
        // left behind.
        f.sheet.toggleDefault(a);
        f.sheet.deleteLayout(a);
        QCOMPARE(f.model.savedLayouts()->count(), 1);
        QVERIFY(!f.store.defaultLayoutID());
    }

    // The sheet has one row in rename mode and one draft at a time. committing, leaving and
    // closing the sheet end the mode; only a commit with a name that is not blank changes the
    // layout.
    void sheetRename()
    {
        Fixture f;
        f.sheet.setShown(true);
        f.store.saveWorking(QStringLiteral("One"));
        f.store.saveWorking(QStringLiteral("Two"));
        const QString one = idText(f.store.saved().at(0).id);
        const QString two = idText(f.store.saved().at(1).id);
        f.sheet.startRename(one);
        QCOMPARE(f.sheet.renameDraft(), QStringLiteral("One"));
        QVERIFY(f.savedRole(0, SavedLayoutsModel::RenamingRole).toBool());
        f.sheet.setRenameDraft(QStringLiteral("Changed"));
        // Another row takes rename mode and drops the text typed so far.
        f.sheet.startRename(two);
        QVERIFY(!f.savedRole(0, SavedLayoutsModel::RenamingRole).toBool());
        QVERIFY(f.savedRole(1, SavedLayoutsModel::RenamingRole).toBool());
        QCOMPARE(f.sheet.renameDraft(), QStringLiteral("Two"));
        f.sheet.setRenameDraft(QStringLiteral("  "));
        f.sheet.commitRename();
        QVERIFY(f.sheet.renamingID().isEmpty());
        QCOMPARE(f.store.saved().at(1).name, QStringLiteral("Two"));
        f.sheet.startRename(two);
        // Renaming may give two layouts the same name, whereas saving under a name in use updates
        // the layout that has it.
        f.sheet.setRenameDraft(QStringLiteral("One"));
        f.sheet.commitRename();
        QCOMPARE(f.savedRole(1, SavedLayoutsModel::NameRole).toString(), QStringLiteral("One"));
        QCOMPARE(f.savedRole(0, SavedLayoutsModel::NameRole).toString(), QStringLiteral("One"));
        f.sheet.startRename(one);
        f.sheet.setRenameDraft(QStringLiteral("Dropped"));
        f.sheet.leaveRename();
        QCOMPARE(f.store.saved().at(0).name, QStringLiteral("One"));
        // Applying keeps rename mode; closing the sheet ends it.
        f.sheet.startRename(one);
        f.sheet.apply(one);
        QCOMPARE(f.sheet.renamingID(), one);
        f.sheet.done();
        QVERIFY(f.sheet.renamingID().isEmpty());
    }

    void sheetSave_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("canSave");
        QTest::addColumn<int>("added");
        QTest::newRow("a name") << " Debug\t" << true << 1;
        QTest::newRow("only spaces") << "   " << false << 0;
        QTest::newRow("only tabs") << "\t\t" << false << 0;
        // canSave() lets line breaks pass, while the store trims them too and finds the name
        // blank, so the save goes ahead and adds nothing.
        QTest::newRow("only line breaks") << "\n\n" << true << 0;
    }
    void sheetSave()
    {
        QFETCH(QString, name);
        QFETCH(bool, canSave);
        QFETCH(int, added);
        Fixture f;
        f.sheet.setShown(true);
        QVERIFY(!f.sheet.hasLayouts());
        f.sheet.setNewName(name);
        QCOMPARE(f.sheet.canSave(), canSave);
        f.sheet.saveCurrent();
        QCOMPARE(f.store.saved().size(), added);
        QCOMPARE(f.sheet.hasLayouts(), added > 0);
        // The field is emptied whenever canSave() let the save through, even if no layout was
        // added. A refused name stays in the field.
        QCOMPARE(f.sheet.newName().isEmpty(), canSave);
        if (added)
            QCOMPARE(f.store.saved().first().name, QStringLiteral("Debug"));
    }

    // Saving as Review finds the layout called review and updates it in its row. The name takes
    // the new spelling, and the default marker stays on it.
    void sheetSaveUpdatesACaseInsensitiveMatchInPlace()
    {
        Fixture f;
        f.store.saveWorking(QStringLiteral("review"));
        f.store.saveWorking(QStringLiteral("other"));
        const QUuid id = f.store.saved().first().id;
        f.sheet.toggleDefault(idText(id));
        // Makes the working layout differ from what was saved, so the summary shows whether the
        // contents were replaced too.
        f.store.add(PanelKind::terminal, PanelSlot::bottom);
        f.sheet.setNewName(QStringLiteral("Review"));
        f.sheet.saveCurrent();
        QCOMPARE(f.model.savedLayouts()->count(), 2);
        QCOMPARE(f.savedRole(0, SavedLayoutsModel::NameRole).toString(), QStringLiteral("Review"));
        QCOMPARE(f.savedRole(0, SavedLayoutsModel::SummaryRole).toString(), QStringLiteral("1 bottom"));
        QVERIFY(f.savedRole(0, SavedLayoutsModel::IsDefaultRole).toBool());
    }
};

// The class is defined in a .cpp file, so the code that moc generates for Q_OBJECT has to be
// included here, after the class; without it the program does not link.
QTEST_MAIN(TestPaneledChatModel)
#include "tst_paneledchatmodel.moc"
