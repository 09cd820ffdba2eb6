#include "Async/AsyncLatch.h"
#include "Await.h"
#include "Process/ProcessHandle.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <csignal>

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {

// A process that reacts to signals as told and records everything done to it.
class ScriptedHandle final : public ProcessHandle
{
public:
    ScriptedHandle(QList<int> fatalSignals, int exitAfterMs) : m_fatalSignals(std::move(fatalSignals))
    {
        auto [tx, rx] = AsyncChannel<QByteArray>::create();
        auto [etx, erx] = AsyncChannel<QByteArray>::create();
        m_out = std::move(rx);
        m_err = std::move(erx);
        if (exitAfterMs >= 0)
            QTimer::singleShot(exitAfterMs, [exit = m_exit] { exit.set(0); });
    }

    QStringList log;

    LineStream &stdoutLines() override { return m_out; }
    LineStream &stderrLines() override { return m_err; }
    qint32 processID() const override { return 4242; }
    void writeLine(QByteArrayView) override {}
    void closeStdin() override {}
    void sendSignal(int signal) override
    {
        log << QStringLiteral("signal %1").arg(signal);
        if (m_fatalSignals.contains(signal)) {
            // Delivery and death take a moment, as with a real process.
            QTimer::singleShot(5, [exit = m_exit, signal] { exit.set(128 + signal); });
        }
    }
    QCoro::Task<qint32> wait() override
    {
        const AsyncLatch<qint32> exit = m_exit;
        co_return co_await exit.wait();
    }
    void forceCloseStreams() override { log << QStringLiteral("forceClose"); }

    [[nodiscard]] bool hasExited() const { return m_exit.isSet(); }

private:
    QList<int> m_fatalSignals;
    AsyncLatch<qint32> m_exit;
    LineStream m_out;
    LineStream m_err;
};

enum class Operation { Terminate, InterruptThenKill, KillGroupAfter };

} // namespace

Q_DECLARE_METATYPE(Operation)

class TestProcessEscalation final : public QObject
{
    Q_OBJECT

private slots:
    void escalation_data();
    void escalation();
    void waitForExit_data();
    void waitForExit();
    void waitForExitManyWaiters();
};

void TestProcessEscalation::escalation_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QList<int>>("fatalSignals");
    QTest::addColumn<int>("exitAfterMs"); // -1: never by itself
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<int>("minReturnMs"); // how long the call itself takes
    QTest::addColumn<int>("maxReturnMs");

    const QList<int> all{SIGINT, SIGTERM, SIGKILL};
    const QList<int> killOnly{SIGKILL};
    const QList<int> none;
    // Grace is a second throughout: a call that returns at once takes well under it, even on a
    // loaded machine.
    QTest::newRow("terminate: exits on TERM")
        << Operation::Terminate << all << -1 << QStringList{"signal 15", "returned"} << 0 << 500;
    QTest::newRow("terminate: ignores TERM")
        << Operation::Terminate << killOnly << -1 << QStringList{"signal 15", "signal 9", "returned"} << 1000 << 1900;
    QTest::newRow("terminate: survives everything")
        << Operation::Terminate << none << -1 << QStringList{"signal 15", "signal 9", "forceClose", "returned"} << 2000
        << 2900;
    QTest::newRow("terminate: already ended")
        << Operation::Terminate << none << 0 << QStringList{"signal 15", "returned"} << 0 << 500;
    QTest::newRow("interrupt: honoured")
        << Operation::InterruptThenKill << all << -1 << QStringList{"signal 2", "returned"} << 0 << 500;
    QTest::newRow("interrupt: ignored")
        << Operation::InterruptThenKill << killOnly << -1 << QStringList{"signal 2", "returned", "signal 9"} << 0
        << 500;
    QTest::newRow("interrupt: survives everything")
        << Operation::InterruptThenKill << none << -1
        << QStringList{"signal 2", "returned", "signal 9", "forceClose"} << 0 << 500;
    QTest::newRow("kill after: ends within grace")
        << Operation::KillGroupAfter << all << 50 << QStringList{"returned"} << 0 << 500;
    QTest::newRow("kill after: needs the kill")
        << Operation::KillGroupAfter << killOnly << -1 << QStringList{"returned", "signal 9"} << 0 << 500;
    QTest::newRow("kill after: survives everything")
        << Operation::KillGroupAfter << none << -1 << QStringList{"returned", "signal 9", "forceClose"} << 0 << 500;
}

// The whole sequence of each escalation, and how long its caller is held.
void TestProcessEscalation::escalation()
{
    QFETCH(Operation, operation);
    QFETCH(QList<int>, fatalSignals);
    QFETCH(int, exitAfterMs);
    QFETCH(QStringList, log);
    QFETCH(int, minReturnMs);
    QFETCH(int, maxReturnMs);
    constexpr std::chrono::milliseconds kGrace = 1000ms;

    auto handle = std::make_shared<ScriptedHandle>(fatalSignals, exitAfterMs);
    if (exitAfterMs == 0)
        QTRY_VERIFY(handle->hasExited());
    QElapsedTimer clock;
    clock.start();
    switch (operation) {
    case Operation::Terminate: {
        const auto outcome = awaitWithin(handle->terminate(kGrace), 10000);
        QVERIFY(outcome.finished);
        break;
    }
    case Operation::InterruptThenKill: handle->interruptThenKill(kGrace); break;
    case Operation::KillGroupAfter: handle->killGroupAfter(kGrace); break;
    }
    const qint64 returnedAfter = clock.elapsed();
    handle->log << QStringLiteral("returned");
    QVERIFY2(returnedAfter >= minReturnMs && returnedAfter <= maxReturnMs, qPrintable(QString::number(returnedAfter)));

    // Any background stage runs out, then nothing more may happen for a grace.
    QTRY_COMPARE_WITH_TIMEOUT(handle->log, log, 10000);
    QTest::qWait(1000);
    QCOMPARE(handle->log, log);
}

void TestProcessEscalation::waitForExit_data()
{
    QTest::addColumn<int>("exitAfterMs");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<bool>("seen");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    // The upper bounds only tell the cases apart (the limit, a late exit), ten seconds away from
    // either: a loaded machine may hold the event loop for seconds.
    QTest::newRow("already ended") << 0 << 20000 << true << 0 << 10000;
    QTest::newRow("already ended, no time") << 0 << 0 << true << 0 << 10000;
    QTest::newRow("ends in time") << 80 << 20000 << true << 70 << 10000;
    QTest::newRow("ends too late") << 20000 << 100 << false << 95 << 10000;
    QTest::newRow("never ends") << -1 << 100 << false << 95 << 10000;
}

void TestProcessEscalation::waitForExit()
{
    QFETCH(int, exitAfterMs);
    QFETCH(int, limitMs);
    QFETCH(bool, seen);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);

    auto handle = std::make_shared<ScriptedHandle>(QList<int>{}, exitAfterMs);
    if (exitAfterMs == 0)
        QTRY_VERIFY(handle->hasExited());
    QElapsedTimer clock;
    clock.start();
    const auto outcome = awaitWithin(handle->waitForExit(std::chrono::milliseconds(limitMs)), 30000);
    const qint64 elapsed = clock.elapsed();
    QVERIFY(outcome.finished);
    QCOMPARE(*outcome.value, seen);
    QVERIFY2(elapsed >= minMs && elapsed <= maxMs, qPrintable(QString::number(elapsed)));
    QVERIFY(handle->log.isEmpty());
}

// Several limited waits at once each get their own answer.
void TestProcessEscalation::waitForExitManyWaiters()
{
    auto handle = std::make_shared<ScriptedHandle>(QList<int>{}, 150);
    auto shortWait = handle->waitForExit(50ms);
    auto longWait = handle->waitForExit(2000ms);
    const auto first = awaitWithin(std::move(shortWait), 3000);
    const auto second = awaitWithin(std::move(longWait), 3000);
    QVERIFY(first.finished && second.finished);
    QCOMPARE(*first.value, false);
    QCOMPARE(*second.value, true);
}

QTEST_GUILESS_MAIN(TestProcessEscalation)
#include "tst_processescalation.moc"
