#include "ChatHeader/HeaderPlaces.h"

#include <QtTest/QtTest>

using namespace kelvane;

class TestHeaderPlaces final : public QObject
{
    Q_OBJECT

private slots:
    void allot_data()
    {
        QTest::addColumn<double>("room");
        QTest::addColumn<QList<double>>("natural"); // project, branch, worktree
        QTest::addColumn<QList<double>>("expected");
        // A wide header shows every caption whole: the project is never cut while there is room.
        QTest::newRow("1440: all whole") << 900.0 << QList<double>{80, 190, 120} << QList<double>{80, 190, 120};
        QTest::newRow("fractions round up to whole pixels") << 900.0 << QList<double>{75.75, 12, 141.06}
                                                            << QList<double>{76, 12, 142};
        QTest::newRow("exactly full") << 390.0 << QList<double>{80, 190, 120} << QList<double>{80, 190, 120};
        QTest::newRow("caps hold in any width")
            << 2000.0 << QList<double>{400, 500, 400} << QList<double>{220, 300, 260};
        // Full: the worktree gives way first, then the branch; the project stays whole.
        QTest::newRow("the worktree first") << 340.0 << QList<double>{80, 190, 120} << QList<double>{80, 190, 70};
        QTest::newRow("then the branch") << 250.0 << QList<double>{80, 190, 120} << QList<double>{80, 134, 36};
        QTest::newRow("the project last") << 100.0 << QList<double>{80, 190, 120} << QList<double>{36, 36, 36};
        QTest::newRow("short captions are not stretched to stubs")
            << 40.0 << QList<double>{20, 190, 0} << QList<double>{20, 36, 0};
        QTest::newRow("no room measured yet") << 0.0 << QList<double>{80, 190, 120} << QList<double>{36, 36, 36};
    }
    void allot()
    {
        QFETCH(double, room);
        QFETCH(QList<double>, natural);
        QFETCH(QList<double>, expected);
        const HeaderPlaces::Widths widths = HeaderPlaces::allot(room, {natural[0], natural[1], natural[2]});
        QCOMPARE((QList<double>{widths[0], widths[1], widths[2]}), expected);
    }

    // The widths follow every input, and say so only when they change.
    void follows()
    {
        HeaderPlaces places;
        QSignalSpy changed(&places, &HeaderPlaces::widthsChanged);
        places.setProjectNatural(80);
        places.setBranchNatural(190);
        places.setRoom(900);
        QCOMPARE(places.projectWidth(), 80.0);
        QCOMPARE(places.branchWidth(), 190.0);
        const qsizetype before = changed.count();
        places.setRoom(901);
        QCOMPARE(changed.count(), before);
        places.setRoom(200);
        QCOMPARE(places.branchWidth(), 120.0);
    }
};

QTEST_GUILESS_MAIN(TestHeaderPlaces)
#include "tst_headerplaces.moc"
