#include "Chat/ChatColumnFit.h"

#include <QtTest/QtTest>

using namespace kelvane;

class TestChatColumnFit final : public QObject
{
    Q_OBJECT

private slots:
    // The header and the composer take 200 of each column here.
    void sharesTheColumn_data()
    {
        QTest::addColumn<double>("column");
        QTest::addColumn<double>("bar");
        QTest::addColumn<double>("detail");
        QTest::addColumn<double>("barHeight");
        QTest::addColumn<double>("needed");
        constexpr double t = ChatColumnFit::kTranscriptMinimum;
        constexpr double d = ChatColumnFit::kDetailMinimum;
        QTest::newRow("no bar") << 600.0 << 0.0 << 0.0 << 0.0 << 200 + t;
        QTest::newRow("a bar with room to spare") << 800.0 << 300.0 << 200.0 << 300.0 << 200 + t + 300 - 200 + d;
        // The detail gives way to the transcript's minimum, down to its own.
        QTest::newRow("a short column cuts the detail") << 600.0 << 300.0 << 200.0 << 600 - 200 - t
                                                        << 200 + t + 100 + d;
        QTest::newRow("shorter than needed: the bar keeps its minimum") << 400.0 << 300.0 << 200.0 << 100 + d
                                                                        << 200 + t + 100 + d;
        // Without a detail that scrolls the bar is whole, and the transcript gives way.
        QTest::newRow("a bar without detail") << 500.0 << 180.0 << 0.0 << 180.0 << 200 + t + 180;
        QTest::newRow("a detail shorter than its minimum is whole") << 400.0 << 150.0 << 20.0 << 150.0
                                                                    << 200 + t + 150;
        QTest::newRow("column not measured yet") << 0.0 << 300.0 << 200.0 << 100 + d << 200 + t + 100 + d;
    }
    void sharesTheColumn()
    {
        QFETCH(double, column);
        QFETCH(double, bar);
        QFETCH(double, detail);
        QFETCH(double, barHeight);
        QFETCH(double, needed);
        const ChatColumnFit::Fit f = ChatColumnFit::fit(column, 200, bar, detail);
        QCOMPARE(f.barHeight, barHeight);
        QCOMPARE(f.needed, needed);
        QCOMPARE(f.wanted, 200 + ChatColumnFit::kTranscriptMinimum + bar);

        // The object tells of a change once, and only of a real one.
        ChatColumnFit fit;
        QSignalSpy changed(&fit, &ChatColumnFit::fitChanged);
        fit.setFixedHeight(200);
        fit.setBarNatural(bar);
        fit.setDetailNatural(detail);
        fit.setColumnHeight(column);
        QCOMPARE(fit.barHeight(), barHeight);
        QCOMPARE(fit.neededHeight(), needed);
        const qsizetype changes = changed.size();
        fit.setColumnHeight(column);
        QCOMPARE(changed.size(), changes);
    }
};

QTEST_GUILESS_MAIN(TestChatColumnFit)
#include "tst_chatcolumnfit.moc"
