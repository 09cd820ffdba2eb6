#include "Async/AsyncLatch.h"
#include "Await.h"
#include "Conflicts/ConflictCoordinator.h"

#include <QtTest/QtTest>

#include <memory>

using namespace kelvane;

namespace {

// Every answer waits for the test: arbitrate and beginHostCommand until their chat's latch is
// set, so several calls can be in flight at once.
class GatedArbiter final : public ConflictArbiter
{
public:
    QCoro::Task<ArbitrationOutcome> arbitrate(QString sessionID, QString task, QStringList files,
                                              std::optional<QString>) override
    {
        log.push_back(QStringLiteral("arbitrate %1 %2 %3").arg(sessionID, task, files.join(u',')));
        const AsyncLatch<ArbitrationOutcome> gate = arbitrations[sessionID];
        co_return co_await gate.wait();
    }
    QCoro::Task<void> observeGitOp(QString sessionID, QStringList argv, qint64 exitCode) override
    {
        log.push_back(QStringLiteral("git %1 %2 %3").arg(sessionID, argv.join(u' ')).arg(exitCode));
        co_return;
    }
    QCoro::Task<void> observeGhOp(QString sessionID, QStringList argv, qint64 exitCode) override
    {
        log.push_back(QStringLiteral("gh %1 %2 %3").arg(sessionID, argv.join(u' ')).arg(exitCode));
        co_return;
    }
    QCoro::Task<void> observeCommand(QString sessionID, CommandReportCall call) override
    {
        log.push_back(QStringLiteral("command %1 %2").arg(sessionID, call.argv.join(u' ')));
        co_return;
    }
    QCoro::Task<HostCommandClearance> beginHostCommand(QString sessionID, QString command, bool override) override
    {
        log.push_back(QStringLiteral("begin %1 %2 %3").arg(sessionID, command, override ? "override" : "plain"));
        const AsyncLatch<HostCommandClearance> gate = clearances[sessionID];
        co_return co_await gate.wait();
    }
    QCoro::Task<void> endHostCommand(QString sessionID, quint64) override
    {
        log.push_back(QStringLiteral("end ") + sessionID);
        co_return;
    }

    QHash<QString, AsyncLatch<ArbitrationOutcome>> arbitrations;
    QHash<QString, AsyncLatch<HostCommandClearance>> clearances;
    QStringList log;
};

constexpr int kLimit = 10'000;

} // namespace

class TestConflictCoordinator final : public QObject
{
    Q_OBJECT

private slots:
    void neutralAnswers_data();
    void neutralAnswers();
    void forwardsUnchanged();
    void secondArbiterReplacesTheFirst();
    void twoArbitrationsInFlight();
    void arbiterKeptAliveUntilItAnswers();
};

void TestConflictCoordinator::neutralAnswers_data()
{
    QTest::addColumn<bool>("everSet");
    QTest::newRow("never set") << false;
    QTest::newRow("arbiter destroyed") << true;
}

void TestConflictCoordinator::neutralAnswers()
{
    QFETCH(bool, everSet);
    ConflictCoordinator coordinator;
    if (everSet) {
        auto arbiter = std::make_shared<GatedArbiter>();
        coordinator.setArbiter(arbiter);
        QVERIFY(coordinator.hasArbiter());
        const std::weak_ptr<GatedArbiter> watch = arbiter;
        arbiter.reset();
        QVERIFY2(watch.expired(), "the coordinator must not keep its arbiter alive");
    }
    QVERIFY(!coordinator.hasArbiter());

    // No arbiter: every call is done at once, without a turn of the event loop.
    auto arbitration = coordinator.arbitrate("A", "task", {"a.c"});
    QVERIFY(arbitration.isReady());
    QCOMPARE(test::await(std::move(arbitration)), (ArbitrationOutcome{ConflictResolution::noConflict, std::nullopt}));
    auto begin = coordinator.beginHostCommand("A", "make", false);
    QVERIFY(begin.isReady());
    QVERIFY(test::await(std::move(begin)).isClear());
    auto git = coordinator.observeGitOp("A", {"commit"}, 0);
    auto gh = coordinator.observeGhOp("A", {"pr", "merge"}, 0);
    auto command = coordinator.observeCommand("A", CommandReportCall{});
    auto end = coordinator.endHostCommand("A");
    QVERIFY(git.isReady() && gh.isReady() && command.isReady() && end.isReady());
}

void TestConflictCoordinator::forwardsUnchanged()
{
    ConflictCoordinator coordinator;
    auto arbiter = std::make_shared<GatedArbiter>();
    coordinator.setArbiter(arbiter);
    const ArbitrationOutcome deferred{ConflictResolution::deferred, QStringLiteral("re-read a.c")};
    arbiter->arbitrations["A"].set(deferred);
    const HostCommandClearance conflict =
        HostCommandClearance::conflict({HostCommandConflict{"B", "Other", "make all", "same build"}});
    arbiter->clearances["A"].set(conflict);

    QCOMPARE(test::await(coordinator.arbitrate("A", "the task", {"./a.c", "b.c"})), deferred);
    QCOMPARE(test::await(coordinator.beginHostCommand("A", "make", true)), conflict);
    CommandReportCall call;
    call.argv = {"rm", "-rf", "build"};
    test::await(coordinator.observeGitOp("A", {"merge", "main"}, 1));
    test::await(coordinator.observeGhOp("A", {"pr", "merge"}, 0));
    test::await(coordinator.observeCommand("A", call));
    test::await(coordinator.endHostCommand("A"));
    QCOMPARE(arbiter->log, (QStringList{"arbitrate A the task ./a.c,b.c", "begin A make override", "git A merge main 1",
                                        "gh A pr merge 0", "command A rm -rf build", "end A"}));
}

void TestConflictCoordinator::secondArbiterReplacesTheFirst()
{
    ConflictCoordinator coordinator;
    auto first = std::make_shared<GatedArbiter>();
    auto second = std::make_shared<GatedArbiter>();
    coordinator.setArbiter(first);
    coordinator.setArbiter(second);
    second->arbitrations["A"].set(ArbitrationOutcome{ConflictResolution::proceed, std::nullopt});
    QCOMPARE(test::await(coordinator.arbitrate("A", "", {"a"})).resolution, ConflictResolution::proceed);
    test::await(coordinator.endHostCommand("A"));
    QVERIFY(first->log.isEmpty());
    QCOMPARE(second->log, (QStringList{"arbitrate A  a", "end A"}));
}

void TestConflictCoordinator::twoArbitrationsInFlight()
{
    ConflictCoordinator coordinator;
    auto arbiter = std::make_shared<GatedArbiter>();
    coordinator.setArbiter(arbiter);

    // A waits (for its locks, in the store); B, another chat, and C, a second edit of A, are
    // not held back by it.
    auto a = coordinator.arbitrate("A", "", {"x"});
    auto b = coordinator.arbitrate("B", "", {"y"});
    auto hostA = coordinator.beginHostCommand("A", "make", false);
    QCOMPARE(arbiter->log, (QStringList{"arbitrate A  x", "arbitrate B  y", "begin A make plain"}));
    QVERIFY(!a.isReady() && !b.isReady() && !hostA.isReady());

    arbiter->arbitrations["B"].set(ArbitrationOutcome{ConflictResolution::proceed, std::nullopt});
    QTRY_VERIFY_WITH_TIMEOUT(b.isReady(), kLimit);
    QVERIFY(!a.isReady());
    QCOMPARE(test::await(std::move(b)).resolution, ConflictResolution::proceed);

    arbiter->clearances["A"].set(HostCommandClearance::clear());
    QTRY_VERIFY_WITH_TIMEOUT(hostA.isReady(), kLimit);
    QVERIFY(!a.isReady());

    arbiter->arbitrations["A"].set(ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt});
    QCOMPARE(test::await(std::move(a)).resolution, ConflictResolution::cancelled);
}

void TestConflictCoordinator::arbiterKeptAliveUntilItAnswers()
{
    ConflictCoordinator coordinator;
    auto arbiter = std::make_shared<GatedArbiter>();
    coordinator.setArbiter(arbiter);
    const AsyncLatch<ArbitrationOutcome> gate = arbiter->arbitrations["A"];
    const std::weak_ptr<GatedArbiter> watch = arbiter;

    auto pending = coordinator.arbitrate("A", "", {"x"});
    arbiter.reset();
    QVERIFY2(!watch.expired(), "a call in flight holds its arbiter");
    gate.set(ArbitrationOutcome{ConflictResolution::proceed, QStringLiteral("notice")});
    QCOMPARE(test::await(std::move(pending)),
             (ArbitrationOutcome{ConflictResolution::proceed, QStringLiteral("notice")}));
    QTRY_VERIFY_WITH_TIMEOUT(watch.expired(), kLimit);
    QVERIFY(!coordinator.hasArbiter());
    QCOMPARE(test::await(coordinator.arbitrate("A", "", {"x"})).resolution, ConflictResolution::noConflict);
}

QTEST_MAIN(TestConflictCoordinator)
#include "tst_conflictcoordinator.moc"
