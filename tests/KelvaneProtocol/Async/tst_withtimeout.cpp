// Waiting with a limit: a task or a latch raced against a timer on the event loop.
#include "Async/WithTimeout.h"

#include "Await.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <stdexcept>

using namespace kelvane;
using namespace std::chrono_literals;

namespace {

// Limit handed to the awaitWithin calls below. It is twice the 10000 ms upper bounds of the
// tables, so a wait that runs too long fails the elapsed check before this limit plays a part.
constexpr int kLimitMs = 20000;

} // namespace

class TestWithTimeout final : public QObject
{
    Q_OBJECT

private slots:
    void taskWithinALimit();
    void latchWithinALimit_data();
    void latchWithinALimit();
    void sleepFor_data();
    void sleepFor();
};

void TestWithTimeout::taskWithinALimit()
{
    // Both values come in as parameters, which a coroutine copies into its own frame, so the task
    // does not depend on the lambda object after its first suspension.
    auto slow = [](int ms, int value) -> QCoro::Task<int> {
        // Qualified because the test slot sleepFor hides the namespace function of that name
        // inside this class.
        co_await kelvane::sleepFor(std::chrono::milliseconds(ms));
        co_return value;
    };
    auto failing = []() -> QCoro::Task<int> {
        co_await kelvane::sleepFor(1ms);
        throw std::runtime_error("failed");
    };
    // 10 ms of work against 5 s: the task wins. value_or(-1) turns an expired limit into a plain
    // mismatch with 7.
    auto inTime = test::awaitWithin(withTimeout(slow(10, 7), 5s), kLimitMs);
    QCOMPARE(inTime.value->value_or(-1), 7);
    // An expired limit is a normal finish with an empty optional, not an error.
    auto late = test::awaitWithin(withTimeout(slow(2000, 7), 50ms), kLimitMs);
    QVERIFY(late.finished);
    QVERIFY(!late.value->has_value());
    // An exception thrown by the task comes out of withTimeout; it is not folded into the empty
    // result of a timeout.
    auto thrown = test::awaitWithin(withTimeout(failing(), 5s), kLimitMs);
    QVERIFY(thrown.error);
}

void TestWithTimeout::latchWithinALimit_data()
{
    QTest::addColumn<int>("setAfterMs"); // 0: set before the wait; -1: never
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<bool>("seen");
    // The lower bounds sit slightly under the nominal time (95 for a limit of 100, 70 for a set
    // after 80) to allow for a timer that fires a little early.
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    // The upper bounds only tell the cases apart (the limit, a late set), ten seconds away from
    // either: a loaded machine may hold the event loop for seconds.
    QTest::newRow("set already") << 0 << 20000 << true << 0 << 10000;
    // With a limit of 0 a value that is already there must still win over the timer.
    QTest::newRow("set already, no time") << 0 << 0 << true << 0 << 10000;
    QTest::newRow("set in time") << 80 << 20000 << true << 70 << 10000;
    QTest::newRow("set too late") << 20000 << 100 << false << 95 << 10000;
    QTest::newRow("never set") << -1 << 100 << false << 95 << 10000;
}

void TestWithTimeout::latchWithinALimit()
{
    QFETCH(int, setAfterMs);
    QFETCH(int, limitMs);
    QFETCH(bool, seen);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    AsyncLatch<int> latch;
    // For -1 neither branch runs and the latch stays unset. The timer's lambda holds a copy of the
    // latch, which shares its state with the one waited on; in the "set too late" row it may
    // outlive this function.
    if (setAfterMs == 0)
        latch.set(7);
    else if (setAfterMs > 0)
        QTimer::singleShot(setAfterMs, [latch] { latch.set(7); });
    QElapsedTimer clock;
    clock.start();
    const auto outcome = test::awaitWithin(withTimeout(latch, std::chrono::milliseconds(limitMs)), kLimitMs);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.value->has_value(), seen);
    // The first star reaches the optional withTimeout returned, the second the int inside it.
    if (seen)
        QCOMPARE(**outcome.value, 7);
    QVERIFY2(elapsed >= minMs && elapsed <= maxMs, qPrintable(QString::number(elapsed)));
}

void TestWithTimeout::sleepFor_data()
{
    QTest::addColumn<qint64>("delayNs");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    // The upper bounds only catch a wait far too long.
    QTest::newRow("none") << qint64(0) << 0 << 10000;
    QTest::newRow("negative counts as none") << qint64(-5'000'000) << 0 << 10000;
    // 1 ns has to round up to 1 ms; rounding down would give no wait and miss the lower bound of
    // 1.
    QTest::newRow("a part of a millisecond waits a whole one") << qint64(1) << 1 << 10000;
    // 120,000,000 ns is 120 ms, and the lower bound is the full 120: unlike the latch rows, this
    // leaves no slack for waking early.
    QTest::newRow("milliseconds") << qint64(120'000'000) << 120 << 10000;
}

void TestWithTimeout::sleepFor()
{
    QFETCH(qint64, delayNs);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    QElapsedTimer clock;
    clock.start();
    const auto outcome = test::awaitWithin(kelvane::sleepFor(std::chrono::nanoseconds(delayNs)), kLimitMs);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(outcome.finished);
    QVERIFY2(elapsed >= minMs && elapsed <= maxMs, qPrintable(QString::number(elapsed)));
}

// Creates a QCoreApplication without a GUI, whose event loop the timers need.
QTEST_GUILESS_MAIN(TestWithTimeout)
#include "tst_withtimeout.moc"
