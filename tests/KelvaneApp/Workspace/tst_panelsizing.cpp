#include "Workspace/PanelSizing.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::PanelSizing;

Q_DECLARE_METATYPE(kelvane::PanelLayout)

namespace {

PanelLayout layout(bool left, bool right, bool bottom, double leftWidth, double rightWidth, double bottomHeight)
{
    PanelLayout l = PanelLayout::empty();
    if (left)
        l.left = {PanelInstance{QUuid::createUuid(), PanelKind::fileExplorer}};
    if (right)
        l.right = {PanelInstance{QUuid::createUuid(), PanelKind::editor}};
    if (bottom)
        l.bottom = {PanelInstance{QUuid::createUuid(), PanelKind::terminal}};
    l.leftWidth = leftWidth;
    l.rightWidth = rightWidth;
    l.bottomHeight = bottomHeight;
    return l;
}

} // namespace

class TestPanelSizing final : public QObject
{
    Q_OBJECT

private slots:
    void shownSizes_data()
    {
        QTest::addColumn<PanelLayout>("panels");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("left");
        QTest::addColumn<double>("right");
        QTest::addColumn<double>("bottom");
        QTest::addColumn<double>("centre");
        QTest::newRow("all empty: three rails") << layout(false, false, false, 280, 280, 240) << 1000.0 << 700.0 << 0.0
                                                << 0.0 << 0.0 << 976.0;
        QTest::newRow("a column at its minimum") << layout(true, false, false, 100, 280, 240) << 1000.0 << 700.0
                                                 << 160.0 << 0.0 << 0.0 << 821.0;
        QTest::newRow("a column at half the area") << layout(true, false, false, 800, 280, 240) << 1000.0 << 700.0
                                                   << 500.0 << 0.0 << 0.0 << 481.0;
        QTest::newRow("a column between") << layout(false, true, false, 280, 300, 240) << 1000.0 << 700.0 << 0.0
                                          << 300.0 << 0.0 << 681.0;
        // Each column may be half the area, but the chat keeps 360: both give way in proportion.
        QTest::newRow("two columns at 800 in 1000") << layout(true, true, false, 800, 800, 240) << 1000.0 << 700.0
                                                    << 313.0 << 313.0 << 0.0 << 360.0;
        QTest::newRow("two columns 400 and 200 in 1000") << layout(true, true, false, 400, 200, 240) << 1000.0
                                                         << 700.0 << 400.0 << 200.0 << 0.0 << 386.0;
        QTest::newRow("two columns 500 and 250 in 1000") << layout(true, true, false, 500, 250, 240) << 1000.0
                                                         << 700.0 << 417.333 << 208.667 << 0.0 << 360.0;
        // Too narrow for both at a readable width beside the chat's minimum: the right one folds
        // to its rail, and the left one has what is left.
        QTest::newRow("the minimum window, both at their maximum")
            << layout(true, true, false, 290, 290, 240) << 580.0 << 560.0 << 201.0 << 0.0 << 0.0 << 360.0;
        // In proportion the editor would be 115: it keeps 160 and the other gives the rest.
        QTest::newRow("two columns given way down to readable")
            << layout(true, true, false, 400, 200, 240) << 720.0 << 560.0 << 186.0 << 160.0 << 0.0 << 360.0;
        QTest::newRow("the minimum window, one column") << layout(true, false, true, 290, 280, 240) << 580.0 << 560.0
                                                        << 201.0 << 0.0 << 240.0 << 360.0;
        QTest::newRow("a bottom row at 0.6 of 700") << layout(false, false, true, 280, 280, 600) << 1000.0 << 700.0
                                                    << 0.0 << 0.0 << 420.0 << 976.0;
        QTest::newRow("a bottom row at its minimum") << layout(false, false, true, 280, 280, 50) << 1000.0 << 700.0
                                                     << 0.0 << 0.0 << 120.0 << 976.0;
        QTest::newRow("a short area: the bottom maximum is 160")
            << layout(false, false, true, 280, 280, 400) << 1000.0 << 200.0 << 0.0 << 0.0 << 160.0 << 976.0;
    }
    void shownSizes()
    {
        QFETCH(PanelLayout, panels);
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, left);
        QFETCH(double, right);
        QFETCH(double, bottom);
        QFETCH(double, centre);
        const PanelLayout before = panels;
        const Shown s = shown(panels, width, height, {});
        QCOMPARE(qRound(s.left * 1000), qRound(left * 1000));
        QCOMPARE(qRound(s.right * 1000), qRound(right * 1000));
        QCOMPARE(s.bottom, bottom);
        QCOMPARE(qRound(s.centre * 1000), qRound(centre * 1000));
        QVERIFY(s.centre >= kChatMinimumWidth);
        QCOMPARE(panels, before); // the stored sizes stay
    }

    // A column that cannot be read beside the chat's minimum folds to its rail: the right one
    // first, the left one while the right one is dragged, and a lone column too narrow as well.
    void aColumnTooNarrowFolds_data()
    {
        QTest::addColumn<PanelLayout>("panels");
        QTest::addColumn<double>("width");
        QTest::addColumn<int>("pinned"); // a PanelSlot, or -1
        QTest::addColumn<QString>("folded");
        QTest::addColumn<double>("left");
        QTest::addColumn<double>("right");

        QTest::newRow("room for two") << layout(true, true, false, 280, 280, 240) << 694.0 << -1 << "" << 160.0 << 160.0;
        QTest::newRow("just short of two") << layout(true, true, false, 280, 280, 240) << 693.0 << -1 << "right"
                                           << 280.0 << 0.0;
        // 900 less the sidebar shown by hand.
        QTest::newRow("Files and Editor beside the sidebar") << layout(true, true, false, 280, 280, 240) << 579.0 << -1
                                                             << "right" << 200.0 << 0.0;
        QTest::newRow("the right one dragged") << layout(true, true, false, 280, 280, 240) << 579.0
                                               << int(PanelSlot::right) << "left" << 0.0 << 200.0;
        QTest::newRow("a lone column just readable") << layout(true, false, false, 280, 280, 240) << 539.0 << -1 << ""
                                                     << 160.0 << 0.0;
        QTest::newRow("a lone column too narrow") << layout(false, true, false, 280, 280, 240) << 538.0 << -1
                                                  << "right" << 0.0 << 0.0;
        QTest::newRow("both, far too narrow") << layout(true, true, false, 280, 280, 240) << 400.0 << -1
                                              << "left right" << 0.0 << 0.0;
        QTest::newRow("not measured yet") << layout(true, true, false, 280, 280, 240) << 0.0 << -1 << "" << 0.0 << 0.0;
    }
    void aColumnTooNarrowFolds()
    {
        QFETCH(PanelLayout, panels);
        QFETCH(double, width);
        QFETCH(int, pinned);
        QFETCH(QString, folded);
        QFETCH(double, left);
        QFETCH(double, right);
        const Shown s = shown(panels, width, 560, {}, pinned < 0 ? std::nullopt : std::optional(PanelSlot(pinned)));
        QStringList foldedNow;
        if (s.leftFolded)
            foldedNow << QStringLiteral("left");
        if (s.rightFolded)
            foldedNow << QStringLiteral("right");
        QCOMPARE(foldedNow.join(u' '), folded);
        QCOMPARE(s.left, left);
        QCOMPARE(s.right, right);
        if (width > 0)
            QCOMPARE(s.centre, width - (s.leftFolded || panels.left.isEmpty() ? kRailThickness : kHandleThickness)
                                   - (s.rightFolded || panels.right.isEmpty() ? kRailThickness : kHandleThickness)
                                   - s.left - s.right);
        if (s.left > 0 || s.right > 0)
            QVERIFY(s.centre >= kChatMinimumWidth);
        const PanelSlot open = s.rightFolded ? PanelSlot::left : PanelSlot::right;
        if (!s.leftFolded || !s.rightFolded) {
            // The open column's handle ranges over the room the fold left it.
            const ResizeRange r = resizeRange(panels, open, width, 560, {});
            QVERIFY(r.upper <= width - kChatMinimumWidth - kRailThickness - kHandleThickness || width <= 0);
        }
    }

    // The sidebar folds away before any column would be cut below a readable width.
    void sidebarGivesWay_data()
    {
        QTest::addColumn<PanelLayout>("panels");
        QTest::addColumn<double>("window");
        QTest::addColumn<bool>("givesWay");
        QTest::newRow("900, Files and Editor") << layout(true, true, false, 280, 280, 240) << 900.0 << true;
        QTest::newRow("1440, Files and Editor") << layout(true, true, false, 280, 280, 240) << 1440.0 << false;
        QTest::newRow("900, one column") << layout(true, false, false, 280, 280, 240) << 900.0 << false;
        QTest::newRow("900, no panels") << layout(false, false, true, 280, 280, 240) << 900.0 << false;
        QTest::newRow("720, no panels") << layout(false, false, false, 280, 280, 240) << 720.0 << false;
        QTest::newRow("600, no panels") << layout(false, false, false, 280, 280, 240) << 600.0 << true;
        QTest::newRow("window not measured yet") << layout(true, true, false, 280, 280, 240) << 0.0 << false;
    }
    void sidebarGivesWay()
    {
        QFETCH(PanelLayout, panels);
        QFETCH(double, window);
        QFETCH(bool, givesWay);
        QCOMPARE(PanelSizing::sidebarGivesWay(window, 320, neededWidth(panels)), givesWay);
        if (!givesWay && window > 0) {
            // What the detail area then shows keeps every column readable and the chat its minimum.
            const Shown s = shown(panels, window - 320 - kSidebarHandle, 560, {});
            QVERIFY(s.centre >= kChatMinimumWidth);
            QVERIFY(panels.left.isEmpty() || s.left >= kColumnMinimum);
            QVERIFY(panels.right.isEmpty() || s.right >= kColumnMinimum);
        }
    }

    void resizeRanges_data()
    {
        QTest::addColumn<PanelLayout>("panels");
        QTest::addColumn<int>("slot");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("delta");
        QTest::addColumn<double>("result");
        QTest::newRow("right handle 40 to the right") << layout(false, true, false, 280, 300, 240) << int(PanelSlot::right)
                                                      << 1000.0 << 40.0 << 260.0;
        QTest::newRow("left handle 40 to the right") << layout(true, false, false, 300, 280, 240) << int(PanelSlot::left)
                                                     << 1000.0 << 40.0 << 340.0;
        // Shown 300 of a stored 500: the first movement narrows the column.
        QTest::newRow("from the shown size, not the stored one")
            << layout(true, false, false, 500, 280, 240) << int(PanelSlot::left) << 800.0 << -10.0 << 390.0;
        QTest::newRow("not under the minimum") << layout(true, false, false, 200, 280, 240) << int(PanelSlot::left)
                                               << 1000.0 << -150.0 << 160.0;
        QTest::newRow("not over the maximum") << layout(true, false, false, 400, 280, 240) << int(PanelSlot::left)
                                              << 1000.0 << 300.0 << 500.0;
        QTest::newRow("not into the chat's width") << layout(true, true, false, 300, 300, 240) << int(PanelSlot::left)
                                                   << 1000.0 << 200.0 << 326.0;
        QTest::newRow("bottom handle 50 up") << layout(false, false, true, 280, 280, 200) << int(PanelSlot::bottom)
                                             << 1000.0 << -50.0 << 250.0;
        QTest::newRow("bottom from the shown 420") << layout(false, false, true, 280, 280, 600) << int(PanelSlot::bottom)
                                                   << 1000.0 << 10.0 << 410.0;
    }
    void resizeRanges()
    {
        QFETCH(PanelLayout, panels);
        QFETCH(int, slot);
        QFETCH(double, width);
        QFETCH(double, delta);
        QFETCH(double, result);
        const ResizeRange r = resizeRange(panels, PanelSlot(slot), width, 700, {});
        const double size = std::min(std::max(r.start + r.sign * delta, r.lower), r.upper);
        QCOMPARE(size, result);
        // While pinned, the dragged column shows exactly the dragged size, and the chat keeps 360.
        PanelLayout dragged = panels;
        setStoredSize(dragged, PanelSlot(slot), size);
        const Shown s = shown(dragged, width, 700, {}, PanelSlot(slot));
        const double shownSize = slot == int(PanelSlot::left) ? s.left : slot == int(PanelSlot::right) ? s.right : s.bottom;
        QCOMPARE(shownSize, result);
        QVERIFY(s.centre >= kChatMinimumWidth);
    }

    // The bottom row gives way to what the chat wants above the row's handle, down to its
    // minimum, and further only to what the chat needs; the stored height stays, and comes back
    // once there is room. A drag up stops where the chat would be pressed.
    void theChatKeepsItsHeight_data()
    {
        QTest::addColumn<double>("stored");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("wanted");
        QTest::addColumn<double>("needed");
        QTest::addColumn<double>("bottom");
        QTest::addColumn<double>("dragUpTo");
        QTest::newRow("room for both") << 240.0 << 800.0 << 400.0 << 300.0 << 240.0 << 393.0;
        QTest::newRow("the smallest window: the row gives way") << 240.0 << 488.0 << 330.0 << 250.0 << 151.0 << 151.0;
        QTest::newRow("to what the chat wants, down to its minimum") << 240.0 << 488.0 << 420.0 << 300.0 << 120.0
                                                                     << 120.0;
        // Even its minimum would leave the chat less than it needs: it folds away as far as needed.
        QTest::newRow("below its minimum for what the chat needs") << 240.0 << 488.0 << 460.0 << 420.0 << 61.0 << 61.0;
        QTest::newRow("folded away behind its handle") << 240.0 << 488.0 << 560.0 << 500.0 << kBottomFolded
                                                       << kBottomFolded;
        QTest::newRow("a chat that needs nothing: the old cap") << 600.0 << 700.0 << 0.0 << 0.0 << 420.0 << 420.0;
        QTest::newRow("stored under the minimum") << 50.0 << 800.0 << 300.0 << 300.0 << 120.0 << 480.0;
        QTest::newRow("not measured yet") << 240.0 << 0.0 << 0.0 << 0.0 << kBottomFolded << kBottomFolded;
    }
    void theChatKeepsItsHeight()
    {
        QFETCH(double, stored);
        QFETCH(double, height);
        QFETCH(double, wanted);
        QFETCH(double, needed);
        QFETCH(double, bottom);
        QFETCH(double, dragUpTo);
        const PanelLayout panels = layout(true, false, true, 280, 280, stored);
        const ChatHeight chat{wanted, needed};
        const Shown s = shown(panels, 579, height, chat);
        QCOMPARE(s.bottom, bottom);
        QCOMPARE(panels.bottomHeight, stored);
        // Pulled far up: no higher than the chat allows, nor the row's own maximum.
        const ResizeRange r = resizeRange(panels, PanelSlot::bottom, 579, height, chat);
        QCOMPARE(r.start, bottom);
        QCOMPARE(std::min(std::max(r.start + r.sign * -1000, r.lower), r.upper), dragUpTo);
        PanelLayout dragged = panels;
        setStoredSize(dragged, PanelSlot::bottom, dragUpTo);
        QCOMPARE(shown(dragged, 579, height, chat, PanelSlot::bottom).bottom, dragUpTo);
    }

    void maximaAreAboveMinima()
    {
        for (double w : {0.0, 100.0, 580.0, 4000.0})
            QVERIFY(columnMaximum(w) > kColumnMinimum);
        for (double h : {0.0, 100.0, 560.0})
            QVERIFY(bottomMaximum(h) > kBottomMinimum);
    }
};

QTEST_MAIN(TestPanelSizing)
#include "tst_panelsizing.moc"
