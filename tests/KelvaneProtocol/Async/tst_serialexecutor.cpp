#include "Async/SerialExecutor.h"

#include "Await.h"
#include "Thrown.h"

#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

using namespace kelvane;
using Threading = SerialExecutor::Threading;

Q_DECLARE_METATYPE(SerialExecutor::Threading)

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
    void failuresReachTheirAwaiter_data() { threadings(); }
    void failuresReachTheirAwaiter();
    void waitingSubmissionsRunAsOneBatch_data();
    void waitingSubmissionsRunAsOneBatch();
    void runHereIfIdle_data() { threadings(); }
    void runHereIfIdle();
    void destroyedExecutorFinishesItsQueue_data() { threadings(); }
    void destroyedExecutorFinishesItsQueue();
    void pooledExecutorsShareThreadsAndKeepTheirOrder();

private:
    static void threadings()
    {
        QTest::addColumn<Threading>("threading");
        QTest::newRow("own thread") << Threading::ownThread;
        QTest::newRow("shared pool") << Threading::sharedPool;
    }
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
    QFETCH(Threading, threading);
    SerialExecutor executor(threading);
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
    QTest::addColumn<Threading>("threading");
    QTest::addColumn<QList<int>>("items"); // 1000 stands for a plain job
    QTest::addColumn<QStringList>("batches");
    QTest::addColumn<QStringList>("outcomes");

    for (const auto &[threading, name] : {std::pair(Threading::ownThread, "own thread"),
                                          std::pair(Threading::sharedPool, "shared pool")}) {
        const auto row = [&](const char *what) -> QTestData & { return QTest::addRow("%s, %s", name, what); };
        row("one batch") << threading << QList<int>{1, 2, 3} << QStringList{"1 2 3"}
                         << QStringList{"10", "20", "30"};
        row("a plain job splits the run, order kept") << threading << QList<int>{1, 2, 1000, 3}
                                                      << QStringList{"1 2", "3"}
                                                      << QStringList{"10", "20", "job", "30"};
        row("one entry fails alone") << threading << QList<int>{1, -2, 3} << QStringList{"1 -2 3"}
                                     << QStringList{"10", "failed -2", "30"};
        row("a throwing runner fails every unsettled entry")
            << threading << QList<int>{-1, 0, 4} << QStringList{"-1 0 4"}
            << QStringList{"failed -1", "threw", "threw"};
    }
}

void TestSerialExecutor::waitingSubmissionsRunAsOneBatch()
{
    QFETCH(Threading, threading);
    QFETCH(QList<int>, items);
    QFETCH(QStringList, batches);
    QFETCH(QStringList, outcomes);

    SerialExecutor executor(threading);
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
    QFETCH(Threading, threading);
    SerialExecutor executor(threading);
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

    // A job submitted while one runs here waits for it, then starts without further prodding.
    std::optional<QCoro::Task<Qt::HANDLE>> queued;
    QVERIFY(executor.runHereIfIdle([&] { queued.emplace(ranOn(executor)); }));
    QVERIFY(queued);
    QVERIFY(test::await(std::move(*queued)) != QThread::currentThreadId());
}

void TestSerialExecutor::destroyedExecutorFinishesItsQueue()
{
    QFETCH(Threading, threading);
    auto executor = std::make_unique<SerialExecutor>(threading);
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

// Many pooled executors with work at once: each runs its jobs one at a time in submission
// order, and together they use a few threads, not one each.
void TestSerialExecutor::pooledExecutorsShareThreadsAndKeepTheirOrder()
{
    constexpr int kExecutors = 600;
    constexpr int kJobs = 4;
    struct Record
    {
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        std::vector<int> order; // written by one job at a time
    };
    std::vector<std::unique_ptr<SerialExecutor>> executors;
    std::vector<Record> records(kExecutors);
    std::mutex threadsMutex;
    QSet<Qt::HANDLE> threads;
    std::vector<QCoro::Task<void>> jobs;
    for (int e = 0; e < kExecutors; ++e)
        executors.push_back(std::make_unique<SerialExecutor>(Threading::sharedPool));
    for (int j = 0; j < kJobs; ++j) {
        for (int e = 0; e < kExecutors; ++e) {
            Record *const record = &records[size_t(e)];
            jobs.push_back([](SerialExecutor &executor, std::function<void()> body) -> QCoro::Task<void> {
                auto job = executor.run<void>(std::move(body));
                co_await job;
            }(*executors[size_t(e)], [record, j, &threadsMutex, &threads] {
                if (record->running.fetch_add(1) != 0)
                    record->overlapped = true;
                {
                    const std::lock_guard lock(threadsMutex);
                    threads.insert(QThread::currentThreadId());
                }
                QThread::usleep(50);
                record->order.push_back(j);
                record->running.fetch_sub(1);
            }));
        }
    }
    for (auto &job : jobs)
        test::await(std::move(job));

    for (const Record &record : records) {
        QVERIFY(!record.overlapped);
        QCOMPARE(record.order, (std::vector<int>{0, 1, 2, 3}));
    }
    QVERIFY(!threads.contains(QThread::currentThreadId()));
    QVERIFY2(threads.size() < kExecutors / 2, qPrintable(QString::number(threads.size())));
}

QTEST_GUILESS_MAIN(TestSerialExecutor)
#include "tst_serialexecutor.moc"
