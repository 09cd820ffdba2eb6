#include "ApprovalBars/KeyHintPlace.h"

#include <QtTest/QtTest>

using namespace kelvane;

class TestKeyHintPlace final : public QObject
{
    Q_OBJECT

private slots:
    void fitsBeside_data()
    {
        QTest::addColumn<double>("row");
        QTest::addColumn<double>("buttons");
        QTest::addColumn<double>("hint");
        QTest::addColumn<bool>("beside");
        QTest::newRow("room to spare") << 800.0 << 250.0 << 260.0 << true;
        QTest::newRow("exactly full") << 518.0 << 250.0 << 260.0 << true;
        QTest::newRow("a fraction rounds up") << 518.0 << 250.0 << 260.2 << false;
        // The smallest window with Files on the left: the buttons leave the hint a few pixels.
        QTest::newRow("the smallest window") << 341.0 << 330.0 << 260.0 << false;
        QTest::newRow("no hint") << 100.0 << 330.0 << 0.0 << true;
    }
    void fitsBeside()
    {
        QFETCH(double, row);
        QFETCH(double, buttons);
        QFETCH(double, hint);
        QFETCH(bool, beside);
        QCOMPARE(KeyHintPlace::fitsBeside(row, buttons, hint, 8), beside);
    }

    // Beside until the row is laid out, then as the widths say, told only on a change.
    void follows()
    {
        KeyHintPlace place;
        QSignalSpy changed(&place, &KeyHintPlace::besideChanged);
        place.setSpacing(8);
        place.setHintWidth(260);
        place.setButtonsWidth(330);
        QVERIFY(place.beside());
        place.setRowWidth(341);
        QVERIFY(!place.beside());
        place.setRowWidth(342);
        QCOMPARE(changed.count(), 1);
        place.setRowWidth(900);
        QVERIFY(place.beside());
        QCOMPARE(changed.count(), 2);
    }
};

QTEST_GUILESS_MAIN(TestKeyHintPlace)
#include "tst_keyhintplace.moc"
