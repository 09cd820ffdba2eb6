#include "Async/AsyncLatch.h"
#include "Await.h"
#include "Process/ProcessHandle.h"

#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <csignal>

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {

// A process that reacts to signals as told and records everything done to it, and its own end
// ("exit") when it is told to end by itself.
class ScriptedHandle final : public ProcessHandle
{
public:
    ScriptedHandle(QList<int> fatalSignals, int exitAfterMs) : m_fatalSignals(std::move(fatalSignals))
    {
        auto [tx, rx] = AsyncChannel<QByteArray>::create();
        auto [etx, erx] = AsyncChannel<QByteArray>::create();
        m_out = std::move(rx);
        m_err = std::move(erx);
        if (exitAfterMs >= 0) {
            m_exitTimer.setSingleShot(true);
            m_exitTimer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&m_exitTimer, &QTimer::timeout, [this] {
                log << QStringLiteral("exit");
                m_exit.set(0);
            });
            m_exitTimer.start(exitAfterMs);
        }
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
    QTimer m_exitTimer;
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

    const QList<int> all{SIGINT, SIGTERM, SIGKILL};
    const QList<int> killOnly{SIGKILL};
    const QList<int> none;
    // "returned" is where the call gave its caller back; "grace N" where N graces had passed.
    QTest::newRow("terminate: exits on TERM")
        << Operation::Terminate << all << -1 << QStringList{"signal 15", "returned", "grace 1", "grace 2"};
    QTest::newRow("terminate: ignores TERM")
        << Operation::Terminate << killOnly << -1
        << QStringList{"signal 15", "grace 1", "signal 9", "returned", "grace 2"};
    QTest::newRow("terminate: survives everything")
        << Operation::Terminate << none << -1
        << QStringList{"signal 15", "grace 1", "signal 9", "grace 2", "forceClose", "returned"};
    QTest::newRow("terminate: already ended")
        << Operation::Terminate << none << 0 << QStringList{"exit", "signal 15", "returned", "grace 1", "grace 2"};
    QTest::newRow("interrupt: honoured")
        << Operation::InterruptThenKill << all << -1 << QStringList{"signal 2", "returned", "grace 1", "grace 2"};
    QTest::newRow("interrupt: ignored")
        << Operation::InterruptThenKill << killOnly << -1
        << QStringList{"signal 2", "returned", "grace 1", "signal 9", "grace 2"};
    QTest::newRow("interrupt: survives everything")
        << Operation::InterruptThenKill << none << -1
        << QStringList{"signal 2", "returned", "grace 1", "signal 9", "grace 2", "forceClose"};
    QTest::newRow("kill after: ends within grace")
        << Operation::KillGroupAfter << all << 50 << QStringList{"returned", "exit", "grace 1", "grace 2"};
    QTest::newRow("kill after: needs the kill")
        << Operation::KillGroupAfter << killOnly << -1 << QStringList{"returned", "grace 1", "signal 9", "grace 2"};
    QTest::newRow("kill after: survives everything")
        << Operation::KillGroupAfter << none << -1
        << QStringList{"returned", "grace 1", "signal 9", "grace 2", "forceClose"};
}

// The whole sequence of each escalation, and where its caller is given back. The stages run on
// timers of this event loop, so the marks of one and two graces, started just before the call,
// place each step in time however busy the machine is: a mark falls due no later than the
// stage timed alongside it, and a stall delays both alike.
void TestProcessEscalation::escalation()
{
    QFETCH(Operation, operation);
    QFETCH(QList<int>, fatalSignals);
    QFETCH(int, exitAfterMs);
    QFETCH(QStringList, log);
    constexpr std::chrono::milliseconds kGrace = 1000ms;

    auto handle = std::make_shared<ScriptedHandle>(fatalSignals, exitAfterMs);
    if (exitAfterMs == 0)
        QTRY_VERIFY(handle->hasExited());
    QTimer marks[2];
    for (int i = 0; i < 2; ++i) {
        marks[i].setSingleShot(true);
        marks[i].setTimerType(Qt::PreciseTimer);
        QObject::connect(&marks[i], &QTimer::timeout,
                         [&log = handle->log, i] { log << QStringLiteral("grace %1").arg(i + 1); });
        marks[i].start(kGrace * (i + 1));
    }
    switch (operation) {
    case Operation::Terminate: {
        // Noted as the call resumes its caller, not once this test's loop gets round to it.
        auto call = [](std::shared_ptr<ScriptedHandle> handle, std::chrono::milliseconds grace) -> QCoro::Task<void> {
            co_await handle->terminate(grace);
            handle->log << QStringLiteral("returned");
        };
        QVERIFY(awaitWithin(call(handle, kGrace), 10000).finished);
        break;
    }
    case Operation::InterruptThenKill:
        handle->interruptThenKill(kGrace);
        handle->log << QStringLiteral("returned");
        break;
    case Operation::KillGroupAfter:
        handle->killGroupAfter(kGrace);
        handle->log << QStringLiteral("returned");
        break;
    }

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
    QTest::addColumn<QStringList>("log"); // when the call returns; "limit" once the limit has passed
    QTest::newRow("already ended") << 0 << 20000 << true << QStringList{"exit", "returned"};
    QTest::newRow("already ended, no time") << 0 << 0 << true << QStringList{"exit", "returned"};
    QTest::newRow("ends in time") << 80 << 20000 << true << QStringList{"exit", "returned"};
    QTest::newRow("ends too late") << 20000 << 100 << false << QStringList{"limit", "returned"};
    QTest::newRow("never ends") << -1 << 100 << false << QStringList{"limit", "returned"};
}

// Returns at the exit, or at the limit and not before; a mark started just before the call falls
// due no later than the limit's own timer.
void TestProcessEscalation::waitForExit()
{
    QFETCH(int, exitAfterMs);
    QFETCH(int, limitMs);
    QFETCH(bool, seen);
    QFETCH(QStringList, log);

    auto handle = std::make_shared<ScriptedHandle>(QList<int>{}, exitAfterMs);
    if (exitAfterMs == 0)
        QTRY_VERIFY(handle->hasExited());
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, [&log = handle->log] { log << QStringLiteral("limit"); });
    // Without a limit there is nothing to mark: the exit seen already is all there is to it.
    if (limitMs > 0)
        limit.start(limitMs);
    auto call = [](std::shared_ptr<ScriptedHandle> handle, std::chrono::milliseconds within) -> QCoro::Task<bool> {
        const bool ended = co_await handle->waitForExit(within);
        handle->log << QStringLiteral("returned");
        co_return ended;
    };
    const auto outcome = awaitWithin(call(handle, std::chrono::milliseconds(limitMs)), 30000);
    QVERIFY(outcome.finished);
    QCOMPARE(*outcome.value, seen);
    QCOMPARE(handle->log, log);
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
