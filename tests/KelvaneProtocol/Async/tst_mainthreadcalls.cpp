// Follow-ups posted to the main thread: they keep their order among the loop's other queued
// calls, and runPending() runs the ones already posted, and those they post, at once.
#include "Async/AsyncChannel.h"
#include "Async/MainThreadCalls.h"

#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <QCoro/QCoroTask>

using namespace kelvane;

class TestMainThreadCalls final : public QObject
{
    Q_OBJECT

private slots:
    void keepTheirPlaceAmongQueuedCalls();
    void runPendingRunsChains_data();
    void runPendingRunsChains();
    void fromAnotherThread();
    void aWaitingConsumerTakesItsValueAtRunPending();
};

void TestMainThreadCalls::keepTheirPlaceAmongQueuedCalls()
{
    QStringList order;
    MainThreadCalls::post([&] { order << QStringLiteral("call 1"); });
    QMetaObject::invokeMethod(this, [&] { order << QStringLiteral("queued"); }, Qt::QueuedConnection);
    MainThreadCalls::post([&] { order << QStringLiteral("call 2"); });
    QVERIFY(order.isEmpty()); // never inside post()
    QTRY_COMPARE(order.size(), 3);
    QCOMPARE(order, (QStringList{"call 1", "queued", "call 2"}));
    QCOMPARE(MainThreadCalls::pendingCount(), 0);
}

void TestMainThreadCalls::runPendingRunsChains_data()
{
    QTest::addColumn<int>("depth");  // each call posts the next
    QTest::addColumn<int>("rounds");
    QTest::addColumn<int>("ranAtOnce");
    QTest::newRow("one call") << 1 << 32 << 1;
    QTest::newRow("a chain of five") << 5 << 32 << 5;
    // A chain that keeps posting does not hold the caller: the rest runs from the loop.
    QTest::newRow("longer than the passes") << 40 << 32 << 32;
}

void TestMainThreadCalls::runPendingRunsChains()
{
    QFETCH(int, depth);
    QFETCH(int, rounds);
    QFETCH(int, ranAtOnce);
    int ran = 0;
    std::function<void()> step = [&] {
        if (++ran < depth)
            MainThreadCalls::post(step);
    };
    MainThreadCalls::post(step);
    QCOMPARE(MainThreadCalls::runPending(rounds), ranAtOnce);
    QCOMPARE(ran, ranAtOnce);
    QTRY_COMPARE(ran, depth);
    QCOMPARE(MainThreadCalls::pendingCount(), 0);
}

void TestMainThreadCalls::fromAnotherThread()
{
    QThread *ranOn = nullptr;
    std::unique_ptr<QThread> worker(QThread::create([&] { MainThreadCalls::post([&] { ranOn = QThread::currentThread(); }); }));
    worker->start();
    QVERIFY(worker->wait(10000));
    QTRY_COMPARE(ranOn, QThread::currentThread());
}

void TestMainThreadCalls::aWaitingConsumerTakesItsValueAtRunPending()
{
    auto [sender, receiver] = AsyncChannel<int>::create();
    std::optional<int> taken;
    auto consume = [](AsyncChannel<int>::Receiver values, std::optional<int> &into) -> QCoro::Task<void> {
        auto next = values.next();
        into = co_await next;
    };
    QCoro::Task<void> consuming = consume(std::move(receiver), taken);
    QVERIFY(!taken);
    QVERIFY(sender.send(7));
    QVERIFY(!taken); // resumed from the loop, not inside send()
    QCOMPARE(MainThreadCalls::runPending(), 1);
    QCOMPARE(taken, std::optional<int>(7));
}

QTEST_GUILESS_MAIN(TestMainThreadCalls)
#include "tst_mainthreadcalls.moc"
