#include "Intelligence/ModelQueueMonitor.h"
#include "Intelligence/ModelRequestQueue.h"

#include "GatedModelRequests.h"

#include <QtTest/QtTest>

#include <limits>

using namespace kelvane;
using Priority = ModelRequestQueue::Priority;

namespace {

// A local queue of one slot and a remote one without limit, as the application has them.
struct Queues
{
    ModelRequestQueue local{1, false};
    ModelRequestQueue remote{std::numeric_limits<qint64>::max(), true};
    test::GatedModelRequests requests;
    ModelQueueMonitor monitor{local, remote};

    ~Queues() { requests.finishAll(); }
};

} // namespace

class TestModelQueueMonitor final : public QObject
{
    Q_OBJECT

private slots:
    void countsBothQueues_data()
    {
        QTest::addColumn<int>("local");
        QTest::addColumn<int>("remote");
        QTest::addColumn<qint64>("running");
        QTest::addColumn<qint64>("waiting");
        QTest::addColumn<bool>("active");
        QTest::newRow("nothing") << 0 << 0 << qint64(0) << qint64(0) << false;
        QTest::newRow("one local, three remote") << 1 << 3 << qint64(4) << qint64(0) << true;
        QTest::newRow("three local: one runs, two wait") << 3 << 0 << qint64(1) << qint64(2) << true;
        QTest::newRow("two local, two remote") << 2 << 2 << qint64(3) << qint64(1) << true;
    }
    void countsBothQueues()
    {
        QFETCH(int, local);
        QFETCH(int, remote);
        Queues q;
        for (int i = 0; i < local; ++i)
            q.requests.submit(q.local, QStringLiteral("l%1").arg(i), Priority::background);
        for (int i = 0; i < remote; ++i)
            q.requests.submit(q.remote, QStringLiteral("r%1").arg(i), Priority::background);
        q.monitor.poll();
        QTEST(q.monitor.running(), "running");
        QTEST(q.monitor.waiting(), "waiting");
        QTEST(q.monitor.hasActivity(), "active");
        QCOMPARE(int(q.monitor.nextInterval().count()), q.monitor.hasActivity() ? 400 : 1500);
    }

    // Counts notify only when they change; an idle pass is silent.
    void notifiesOnlyChanges()
    {
        Queues q;
        QSignalSpy running(&q.monitor, &ModelQueueMonitor::runningChanged);
        QSignalSpy waiting(&q.monitor, &ModelQueueMonitor::waitingChanged);
        QSignalSpy activity(&q.monitor, &ModelQueueMonitor::activityChanged);
        q.monitor.poll();
        QCOMPARE(running.count() + waiting.count() + activity.count(), 0);

        q.requests.submit(q.local, QStringLiteral("a"), Priority::interactive);
        q.requests.submit(q.local, QStringLiteral("b"), Priority::background);
        q.monitor.poll();
        q.monitor.poll();
        QCOMPARE(running.count(), 1);
        QCOMPARE(waiting.count(), 1);
        QCOMPARE(activity.count(), 1);

        q.requests.finish(QStringLiteral("a"));
        q.monitor.poll(); // b runs now: the running count stays 1
        QCOMPARE(running.count(), 1);
        QCOMPARE(waiting.count(), 2);
        QCOMPARE(activity.count(), 1);

        q.requests.finish(QStringLiteral("b"));
        q.monitor.poll();
        QCOMPARE(q.monitor.running(), 0);
        QCOMPARE(activity.count(), 2);
        QVERIFY(!q.monitor.hasActivity());
    }

    // Freezing is active at once, before any pass, and reaches both queues; the flag is the
    // monitor's own. A repeated value notifies nobody but is still sent to the queues.
    void freezing()
    {
        Queues q;
        QSignalSpy frozen(&q.monitor, &ModelQueueMonitor::frozenChanged);
        QSignalSpy activity(&q.monitor, &ModelQueueMonitor::activityChanged);
        q.monitor.setFrozen(true);
        QVERIFY(q.monitor.frozen());
        QVERIFY(q.monitor.hasActivity());
        QCOMPARE(int(q.monitor.nextInterval().count()), 400);
        QVERIFY(q.local.isFrozen());
        QVERIFY(q.remote.isFrozen());
        QCOMPARE(frozen.count(), 1);
        QCOMPARE(activity.count(), 1);

        // Frozen: a new request waits, also on the queue without limit.
        q.requests.submit(q.remote, QStringLiteral("r"), Priority::interactive);
        q.monitor.poll();
        QCOMPARE(q.monitor.running(), 0);
        QCOMPARE(q.monitor.waiting(), 1);

        q.monitor.setFrozen(false);
        QVERIFY(!q.remote.isFrozen());
        q.monitor.poll();
        QCOMPARE(q.monitor.running(), 1);
        QCOMPARE(q.monitor.waiting(), 0);

        // Someone froze a queue behind the monitor's back: thawing again still reaches it.
        q.local.setFrozen(true);
        frozen.clear();
        activity.clear();
        q.monitor.setFrozen(false);
        QCOMPARE(frozen.count(), 0);
        QCOMPARE(activity.count(), 0);
        QVERIFY(!q.local.isFrozen());
    }

    // The loop itself: a request enqueued after an idle pass is counted at the next one, about
    // 1.5 s later; a stopped loop takes no further pass.
    void loop()
    {
        Queues q;
        q.monitor.start();
        QVERIFY(q.monitor.isRunning());
        q.requests.submit(q.local, QStringLiteral("late"), Priority::background);
        QCOMPARE(q.monitor.running(), 0);
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(q.monitor.running(), qint64(1), 3000);
        QVERIFY2(clock.elapsed() > 1000, qPrintable(QString::number(clock.elapsed())));

        q.monitor.stop();
        q.requests.submit(q.local, QStringLiteral("unseen"), Priority::background);
        QTest::qWait(600);
        QCOMPARE(q.monitor.waiting(), 0);
    }
};

QTEST_GUILESS_MAIN(TestModelQueueMonitor)
#include "tst_modelqueuemonitor.moc"
