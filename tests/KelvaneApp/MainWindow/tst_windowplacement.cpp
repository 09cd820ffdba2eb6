/*
 * Checks the two halves of remembering a window's frame: its text form, and fitting a kept frame
 * to the screens now present. Both are driven by data rows and need no window, since the screens
 * are passed in as plain rectangles. An empty optional stands for "no usable frame" on the way in
 * as well as out.
 */
#include "MainWindow/WindowPlacement.h"

#include <QtTest/QtTest>

using namespace kelvane;

// Lets the test data table store this type in a column and QFETCH read it back.
Q_DECLARE_METATYPE(std::optional<QRect>)

class TestWindowPlacement final : public QObject
{
    Q_OBJECT

private slots:
    void decode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QRect>>("frame");
        QTest::newRow("four numbers") << "40,30,1300,820" << std::optional(QRect(40, 30, 1300, 820));
        QTest::newRow("negative place on a screen to the left")
            << "-1500, 20, 1200, 760" << std::optional(QRect(-1500, 20, 1200, 760));
        QTest::newRow("three numbers") << "40,30,1300" << std::optional<QRect>();
        QTest::newRow("not a number") << "40,30,wide,820" << std::optional<QRect>();
        // Four valid numbers are not enough: a width of 0 is refused too.
        QTest::newRow("no size") << "40,30,0,820" << std::optional<QRect>();
        QTest::newRow("empty") << "" << std::optional<QRect>();
    }
    void decode()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QRect>, frame);
        QCOMPARE(WindowPlacement::decode(text), frame);
        // The frame is compared after the round trip, not the text, so the spaces in "-1500, 20,
        // 1200, 760" need not be reproduced.
        if (frame)
            QCOMPARE(WindowPlacement::decode(WindowPlacement::encode(*frame)), frame);
    }

    void restored_data()
    {
        QTest::addColumn<std::optional<QRect>>("saved");
        QTest::addColumn<std::optional<QRect>>("expected");
        QTest::newRow("nothing kept") << std::optional<QRect>() << std::optional<QRect>();
        QTest::newRow("kept where it was")
            << std::optional(QRect(100, 50, 1300, 800)) << std::optional(QRect(100, 50, 1300, 800));
        QTest::newRow("on the other screen")
            << std::optional(QRect(-1800, 40, 1200, 760)) << std::optional(QRect(-1800, 40, 1200, 760));
        // The size is kept and the place shifted: x becomes 1440 - 1000 = 440 and y becomes 870 -
        // 700 = 170.
        QTest::newRow("half off its screen: moved onto it")
            << std::optional(QRect(900, 300, 1000, 700)) << std::optional(QRect(440, 170, 1000, 700));
        QTest::newRow("larger than its screen: fitted")
            << std::optional(QRect(0, 0, 2500, 1400)) << std::optional(QRect(0, 0, 1440, 870));
        QTest::newRow("smaller than the minimum: grown")
            << std::optional(QRect(10, 10, 300, 200)) << std::optional(QRect(10, 10, 900, 560));
        QTest::newRow("on a screen since removed")
            << std::optional(QRect(3000, 100, 1200, 760)) << std::optional<QRect>();
        // Columns 1400 to 1439 show, 40 of 1200, and the frame is dropped. The half-off row above
        // shows 540 columns and is moved instead.
        QTest::newRow("only a sliver showing") << std::optional(QRect(1400, 100, 1200, 760)) << std::optional<QRect>();
    }
    void restored()
    {
        QFETCH(std::optional<QRect>, saved);
        QFETCH(std::optional<QRect>, expected);
        // The second screen lies to the left, at x from -1920 to -1, so a negative x is a valid
        // place. The size passed below, 900 by 560, is the minimum.
        const QList<QRect> screens{QRect(0, 0, 1440, 870), QRect(-1920, 0, 1920, 1050)};
        QCOMPARE(WindowPlacement::restored(saved, screens, QSize(900, 560)), expected);
    }
};

QTEST_GUILESS_MAIN(TestWindowPlacement)
#include "tst_windowplacement.moc"
