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
        QTest::addColumn<QList<double>>("chrome");
        QTest::addColumn<QList<double>>("expected"); // 0: not shown
        const QList<double> none{0, 0, 0};
        const QList<double> glyphs{14, 22, 36}; // the separators, glyphs and gaps of a real header
        // A wide header shows every caption whole: the project is never cut while there is room.
        QTest::newRow("1440: all whole") << 900.0 << QList<double>{80, 190, 120} << glyphs << QList<double>{80, 190, 120};
        QTest::newRow("fractions round up to whole pixels") << 900.0 << QList<double>{75.75, 12, 141.06} << none
                                                            << QList<double>{76, 12, 142};
        QTest::newRow("exactly full") << 462.0 << QList<double>{80, 190, 120} << glyphs << QList<double>{80, 190, 120};
        QTest::newRow("caps hold in any width")
            << 2000.0 << QList<double>{400, 500, 400} << none << QList<double>{220, 300, 260};
        // Full: the worktree gives way first, then the branch; the project stays whole.
        QTest::newRow("the worktree first") << 412.0 << QList<double>{80, 190, 120} << glyphs << QList<double>{80, 190, 70};
        QTest::newRow("then the branch") << 322.0 << QList<double>{80, 190, 120} << glyphs << QList<double>{80, 134, 36};
        QTest::newRow("the project last") << 180.0 << QList<double>{80, 190, 120} << glyphs << QList<double>{36, 36, 36};
        QTest::newRow("short captions are not stretched to stubs")
            << 56.0 << QList<double>{20, 190, 0} << none << QList<double>{20, 36, 0};
        // Not even the stubs fit: the worktree goes with its glyphs, and its room goes to the others.
        QTest::newRow("the worktree goes") << 179.0 << QList<double>{80, 190, 120} << glyphs << QList<double>{80, 63, 0};
        QTest::newRow("then the project") << 93.0 << QList<double>{80, 190, 120} << glyphs << QList<double>{0, 71, 0};
        QTest::newRow("the branch stays") << 40.0 << QList<double>{80, 190, 120} << glyphs << QList<double>{0, 36, 0};
        QTest::newRow("no room measured yet") << 0.0 << QList<double>{80, 190, 120} << glyphs << QList<double>{0, 36, 0};
    }
    void allot()
    {
        QFETCH(double, room);
        QFETCH(QList<double>, natural);
        QFETCH(QList<double>, chrome);
        QFETCH(QList<double>, expected);
        const HeaderPlaces::Allotment a =
            HeaderPlaces::allot(room, {natural[0], natural[1], natural[2]}, {chrome[0], chrome[1], chrome[2]});
        QList<double> shown;
        for (size_t i = 0; i < a.widths.size(); ++i) {
            QCOMPARE(a.shown[i], i == 1 || expected[qsizetype(i)] > 0);
            shown << (a.shown[i] ? a.widths[i] : 0);
        }
        QCOMPARE(shown, expected);
        double used = 0;
        for (size_t i = 0; i < a.widths.size(); ++i)
            used += a.shown[i] ? a.widths[i] + chrome[qsizetype(i)] : 0;
        // The pieces end inside the row, unless the branch alone does not fit.
        if (a.shown[0] || a.shown[2])
            QVERIFY2(used <= room, qPrintable(QString::number(used)));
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
