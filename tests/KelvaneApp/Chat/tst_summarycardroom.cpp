#include "Chat/SummaryCardRoom.h"

#include <QtTest/QtTest>

using namespace kelvane;

class TestSummaryCardRoom final : public QObject
{
    Q_OBJECT

private slots:
    // Under the band the rows keep 80 beside the pane's margins (168 in all).
    void sharesThePane_data()
    {
        QTest::addColumn<bool>("above");
        QTest::addColumn<double>("pane");
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<bool>("userOpened");
        QTest::addColumn<bool>("working");
        QTest::addColumn<double>("maxHeight");
        QTest::addColumn<bool>("folded");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("atBottom");
        QTest::newRow("beside: the pane's height") << false << 500.0 << true << false << false << 472.0 << false << false << false;
        QTest::newRow("beside, short: never folded") << false << 200.0 << true << false << false << 172.0 << false << false << false;
        QTest::newRow("at work beside the column") << false << 150.0 << true << false << true << 122.0 << false << false << false;
        // Opened by a turn's end: half a tall pane, less where the rows need it, folded below two lines.
        QTest::newRow("a tall pane: half of it") << true << 600.0 << true << false << false << 300.0 << false << false << false;
        QTest::newRow("the smallest window: the rows' room") << true << 320.0 << true << false << false << 152.0 << false << false << false;
        QTest::newRow("just room for two lines") << true << 258.0 << true << false << false << 90.0 << false << false << false;
        QTest::newRow("a pixel short: folded, at the bottom") << true << 257.0 << true << false << false << 128.5 << true << false << true;
        QTest::newRow("Terminal below: folded, at the bottom") << true << 200.0 << true << false << false << 100.0 << true << false << true;
        QTest::newRow("not measured yet") << true << 0.0 << true << false << false << 60.0 << true << false << true;
        // The user's own opening: up to half the pane, not less than a floor.
        QTest::newRow("opened by the user, short") << true << 200.0 << true << true << false << 100.0 << false << false << false;
        QTest::newRow("opened by the user, tiny") << true << 80.0 << true << true << false << 60.0 << false << false << false;
        // Folded by the user: a chip in the band, or at the bottom of a short pane.
        QTest::newRow("folded by the user") << true << 600.0 << false << false << false << 300.0 << false << false << false;
        QTest::newRow("folded by the user, short") << true << 200.0 << false << false << false << 100.0 << false << false << true;
        // At work the card is a chip saying so, as the working line does: short, it gives way.
        QTest::newRow("at work, room for the chip") << true << 236.0 << true << false << true << 118.0 << false << false << false;
        QTest::newRow("at work, an approval up") << true << 235.0 << true << true << true << 117.5 << false << true << false;
    }
    void sharesThePane()
    {
        QFETCH(bool, above);
        QFETCH(double, pane);
        QFETCH(bool, expanded);
        QFETCH(bool, userOpened);
        QFETCH(bool, working);
        QFETCH(double, maxHeight);
        QFETCH(bool, folded);
        QFETCH(bool, hidden);
        QFETCH(bool, atBottom);
        const SummaryCardRoom room = SummaryCardRoom::of(above, pane, expanded, userOpened, working);
        QCOMPARE(room.maxHeight, maxHeight);
        QCOMPARE(room.folded, folded);
        QCOMPARE(room.hidden, hidden);
        QCOMPARE(room.atBottom, atBottom);
    }
};

QTEST_GUILESS_MAIN(TestSummaryCardRoom)
#include "tst_summarycardroom.moc"
