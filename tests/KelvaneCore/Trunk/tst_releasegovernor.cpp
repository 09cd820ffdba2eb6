/*
 * Checks how TovrixReleaseGovernor tracks paths per chat and gives them up once their idle window
 * has run out. The tests register paths with warmed(), move a hand-driven clock, and call sweep(),
 * which returns the expired paths grouped by chat and removes them. No real time passes, so the
 * window edges can be hit exactly.
 */
#include "Trunk/TovrixReleaseGovernor.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

struct Clock
{
    double seconds = 1000;
    [[nodiscard]] TovrixReleaseGovernor::Clock fn()
    {
        // Reads seconds at call time, so changing the field moves the governor's time. The closure
        // points at this object, which therefore has to outlive the governor and not be moved.
        return [this] { return Timestamp(seconds); };
    }
};

using Expired = TovrixReleaseGovernor::Expired;

const SessionID kA(QStringLiteral("chat-a"));
const SessionID kB(QStringLiteral("chat-b"));

} // namespace

class TestReleaseGovernor final : public QObject
{
    Q_OBJECT

private slots:
    void windowEdges_data();
    void windowEdges();
    void relandingRestartsTheWindow();
    void chatsAreIndependent();
    void pathsComeBackSortedAndForgetDropsAll();
};

void TestReleaseGovernor::windowEdges_data()
{
    // The qint64 casts in the rows match this column type; QTest does not convert a plain int.
    QTest::addColumn<qint64>("idle");
    QTest::addColumn<double>("after");
    QTest::addColumn<bool>("expires");
    QTest::newRow("just before") << qint64(4) << 3.999 << false;
    // The edge is inclusive: warmed at 1000 with window 4, the path expires at 1004, not just
    // after it.
    QTest::newRow("exactly used up") << qint64(4) << 4.0 << true;
    QTest::newRow("later") << qint64(4) << 9.0 << true;
    QTest::newRow("negative window is 0") << qint64(-3) << 0.0 << true;
    // The elapsed time is -0.5, which is below even a window of 0, so the path stays.
    QTest::newRow("clock went back, window 0") << qint64(0) << -0.5 << false;
}

void TestReleaseGovernor::windowEdges()
{
    QFETCH(qint64, idle);
    QFETCH(double, after);
    QFETCH(bool, expires);
    Clock clock;
    TovrixReleaseGovernor governor(clock.fn());
    governor.warmed(kA, QStringLiteral("a.txt"), idle);
    clock.seconds += after;
    const QList<Expired> swept = governor.sweep();
    const QList<Expired> expected = expires ? QList<Expired>{{kA, {QStringLiteral("a.txt")}}} : QList<Expired>{};
    QCOMPARE(swept, expected);
    // Expired paths are removed by the sweep itself; one that has not expired is still held.
    QCOMPARE(governor.isEmpty(), expires);
    // Nothing expires twice.
    if (expires)
        QVERIFY(governor.sweep().isEmpty());
}

void TestReleaseGovernor::relandingRestartsTheWindow()
{
    Clock clock;
    TovrixReleaseGovernor governor(clock.fn());
    governor.warmed(kA, "a.txt", 4);
    clock.seconds += 3;
    // Landing again at 1003 moves the expiry from 1004 to 1007, so the sweep at 1006.5 finds
    // nothing and the one at 1007 does.
    governor.warmed(kA, "a.txt", 4);
    clock.seconds += 3.5; // 6.5 s after the first landing, 3.5 after the second
    QVERIFY(governor.sweep().isEmpty());
    clock.seconds += 0.5;
    QCOMPARE(governor.sweep(), (QList<Expired>{{kA, {"a.txt"}}}));

    // The latest window wins.
    governor.warmed(kA, "b.txt", 10);
    // At 1007 the shorter window replaces the longer one, moving the expiry from 1017 to 1008.
    governor.warmed(kA, "b.txt", 1);
    clock.seconds += 1;
    QCOMPARE(governor.sweep(), (QList<Expired>{{kA, {"b.txt"}}}));
}

void TestReleaseGovernor::chatsAreIndependent()
{
    Clock clock;
    TovrixReleaseGovernor governor(clock.fn());
    governor.warmed(kA, "shared.txt", 2);
    clock.seconds += 1;
    governor.warmed(kB, "shared.txt", 2);
    clock.seconds += 1;
    // The same path is held separately per chat: chat-a's copy ends at 1002, chat-b's at 1003.
    QCOMPARE(governor.sweep(), (QList<Expired>{{kA, {"shared.txt"}}}));
    QCOMPARE(governor.warmPaths(kA), QStringList());
    QCOMPARE(governor.warmPaths(kB), QStringList{"shared.txt"});
    QVERIFY(!governor.isEmpty());
    clock.seconds += 1;
    QCOMPARE(governor.sweep(), (QList<Expired>{{kB, {"shared.txt"}}}));
    QVERIFY(governor.isEmpty());
}

void TestReleaseGovernor::pathsComeBackSortedAndForgetDropsAll()
{
    Clock clock;
    TovrixReleaseGovernor governor(clock.fn());
    for (const char *path : {"b.txt", "a/z.txt", "a.txt"})
        governor.warmed(kA, path, 1);
    governor.warmed(kB, "c.txt", 1);
    // Sorted by character, not by folder: '.' comes before '/', so "a.txt" precedes "a/z.txt".
    QCOMPARE(governor.warmPaths(kA), (QStringList{"a.txt", "a/z.txt", "b.txt"}));
    // chat-b's path would run out at the same moment as the others, so its absence from the sweep
    // is due to forget().
    governor.forget(kB);
    clock.seconds += 1;
    QCOMPARE(governor.sweep(), (QList<Expired>{{kA, {"a.txt", "a/z.txt", "b.txt"}}}));
    QVERIFY(governor.isEmpty());
}

QTEST_MAIN(TestReleaseGovernor)
#include "tst_releasegovernor.moc"
