#include "Async/SerialExecutor.h"

#include "Await.h"
#include "Thrown.h"

#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <future>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace kelvane;

namespace {

using Lane = BatchLane<int, int>;

struct Log
{
    std::mutex mutex;
    QStringList lines;
    void add(const QString &line)
    {
        const std::lock_guard lock(mutex);
        lines.append(line);
    }
};

// Holds the executor's thread until released, so that what is submitted meanwhile waits.
struct Gate
{
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::promise<void> reached;
};

QCoro::Task<void> hold(SerialExecutor &executor, std::shared_ptr<Gate> gate)
{
    auto job = executor.run<void>([gate] {
        gate->reached.set_value();
        gate->open.wait();
    });
    co_await job;
}

QCoro::Task<int> submit(Lane &lane, int item)
{
    auto submission = lane.submit(item);
    const int result = co_await submission;
    co_return result;
}

QCoro::Task<Qt::HANDLE> resumedOn(SerialExecutor &executor)
{
    auto job = executor.run<Qt::HANDLE>([] { return QThread::currentThreadId(); });
    const Qt::HANDLE ranOn = co_await job;
    Q_UNUSED(ranOn);
    co_return QThread::currentThreadId();
}

QCoro::Task<Qt::HANDLE> ranOn(SerialExecutor &executor)
{
    auto job = executor.run<Qt::HANDLE>([] { return QThread::currentThreadId(); });
    const Qt::HANDLE thread = co_await job;
    co_return thread;
}

QCoro::Task<void> failing(SerialExecutor &executor)
{
    auto job = executor.run<void>([] { throw std::invalid_argument("no such thing"); });
    co_await job;
}

} // namespace

class TestSerialExecutor final : public QObject
{
    Q_OBJECT

private slots:
    void jobsRunOffTheCallerAndResumeOnIt();
    void failuresReachTheirAwaiter();
    void waitingSubmissionsRunAsOneBatch_data();
    void waitingSubmissionsRunAsOneBatch();
    void runHereIfIdle();
    void destroyedExecutorFinishesItsQueue();
};

void TestSerialExecutor::jobsRunOffTheCallerAndResumeOnIt()
{
    SerialExecutor executor;
    const Qt::HANDLE main = QThread::currentThreadId();
    const Qt::HANDLE worker = test::await(ranOn(executor));
    QVERIFY(worker != main);
    // One long-lived thread, not a new one per job.
    QCOMPARE(test::await(ranOn(executor)), worker);
    QCOMPARE(test::await(resumedOn(executor)), main);
}

void TestSerialExecutor::failuresReachTheirAwaiter()
{
    SerialExecutor executor;
    const auto error = test::thrown<std::invalid_argument>([&] { test::await(failing(executor)); });
    QVERIFY(error);
    QCOMPARE(QByteArray(error->what()), QByteArray("no such thing"));
    // The executor goes on after a failed job.
    QVERIFY(test::await(ranOn(executor)) != QThread::currentThreadId());
}

// Submissions made while the thread is held: a row lists them (a negative item fails in the
// runner, 0 makes the runner throw, "|" is a plain job in between) and the batches the runner saw.
void TestSerialExecutor::waitingSubmissionsRunAsOneBatch_data()
{
    QTest::addColumn<QList<int>>("items"); // 1000 stands for a plain job
    QTest::addColumn<QStringList>("batches");
    QTest::addColumn<QStringList>("outcomes");

    QTest::newRow("one batch") << QList<int>{1, 2, 3} << QStringList{"1 2 3"} << QStringList{"10", "20", "30"};
    QTest::newRow("a plain job splits the run, order kept")
        << QList<int>{1, 2, 1000, 3} << QStringList{"1 2", "3"} << QStringList{"10", "20", "job", "30"};
    QTest::newRow("one entry fails alone")
        << QList<int>{1, -2, 3} << QStringList{"1 -2 3"} << QStringList{"10", "failed -2", "30"};
    QTest::newRow("a throwing runner fails every unsettled entry")
        << QList<int>{-1, 0, 4} << QStringList{"-1 0 4"} << QStringList{"failed -1", "threw", "threw"};
}

void TestSerialExecutor::waitingSubmissionsRunAsOneBatch()
{
    QFETCH(QList<int>, items);
    QFETCH(QStringList, batches);
    QFETCH(QStringList, outcomes);

    SerialExecutor executor;
    Log log;
    Lane lane(executor, [&log](std::span<Lane::Entry *const> batch) {
        QStringList seen;
        for (Lane::Entry *entry : batch)
            seen.append(QString::number(entry->item));
        log.add(seen.join(u' '));
        for (Lane::Entry *entry : batch) {
            if (entry->item == 0)
                throw std::runtime_error("threw");
            if (entry->item < 0)
                entry->fail(std::make_exception_ptr(std::runtime_error("failed " + std::to_string(entry->item))));
            else
                entry->succeed(entry->item * 10);
        }
    });

    auto gate = std::make_shared<Gate>();
    QCoro::Task<void> held = hold(executor, gate);
    gate->reached.get_future().wait();
    std::vector<QCoro::Task<int>> submitted;
    std::vector<QCoro::Task<Qt::HANDLE>> jobs;
    for (int item : items) {
        if (item == 1000)
            jobs.push_back(ranOn(executor));
        else
            submitted.push_back(submit(lane, item));
    }
    gate->opened.set_value();
    test::await(std::move(held));

    QStringList seen;
    size_t next = 0;
    size_t nextJob = 0;
    for (int item : items) {
        if (item == 1000) {
            std::ignore = test::await(std::move(jobs[nextJob++]));
            seen.append(QStringLiteral("job"));
            continue;
        }
        try {
            seen.append(QString::number(test::await(std::move(submitted[next++]))));
        } catch (const std::runtime_error &e) {
            seen.append(QString::fromUtf8(e.what()));
        }
    }
    QCOMPARE(seen, outcomes);
    QCOMPARE(log.lines, batches);
}

void TestSerialExecutor::runHereIfIdle()
{
    SerialExecutor executor;
    Qt::HANDLE ran = nullptr;
    QVERIFY(executor.runHereIfIdle([&] { ran = QThread::currentThreadId(); }));
    QCOMPARE(ran, QThread::currentThreadId());

    // Busy: nothing runs here, and what was queued keeps its place.
    auto gate = std::make_shared<Gate>();
    QCoro::Task<void> held = hold(executor, gate);
    gate->reached.get_future().wait();
    bool ranWhileBusy = false;
    QVERIFY(!executor.runHereIfIdle([&] { ranWhileBusy = true; }));
    QVERIFY(!ranWhileBusy);
    gate->opened.set_value();
    test::await(std::move(held));

    // An exception is thrown on, and the executor is idle again afterwards.
    QVERIFY(test::thrown<std::logic_error>([&] { executor.runHereIfIdle([] { throw std::logic_error("x"); }); }));
    QVERIFY(executor.runHereIfIdle([] {}));
}

void TestSerialExecutor::destroyedExecutorFinishesItsQueue()
{
    auto executor = std::make_unique<SerialExecutor>();
    auto gate = std::make_shared<Gate>();
    QCoro::Task<void> held = hold(*executor, gate);
    gate->reached.get_future().wait();
    std::vector<QCoro::Task<Qt::HANDLE>> queued;
    for (int i = 0; i < 3; ++i)
        queued.push_back(ranOn(*executor));
    executor.reset();
    gate->opened.set_value();
    test::await(std::move(held));
    for (auto &task : queued)
        QVERIFY(test::await(std::move(task)) != QThread::currentThreadId());
}

QTEST_GUILESS_MAIN(TestSerialExecutor)
#include "tst_serialexecutor.moc"
