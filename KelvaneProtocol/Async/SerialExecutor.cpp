#include "SerialExecutor.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kelvane {

struct SerialExecutor::Shared
{
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<detail::ExecutorNode *> queue;
    bool running = false; // a batch runs, on the thread or on a caller
    bool stopping = false;
    bool started = false; // the thread starts with the first queued job
    bool pooled = false;
    bool draining = false; // pooled: a pool thread has been asked to run the queue
};

namespace {

using Node = detail::ExecutorNode;

// Resumes the batch's coroutines: one posted call per awaiting thread, in submission order.
void complete(std::vector<Node *> &batch)
{
    size_t done = 0;
    std::vector<bool> resumed(batch.size(), false);
    while (done < batch.size()) {
        size_t first = 0;
        while (resumed[first])
            ++first;
        Node *const lead = batch[first];
        if (lead->resumeInline || !lead->context) {
            resumed[first] = true;
            ++done;
            lead->handle.resume();
            continue;
        }
        std::vector<std::coroutine_handle<>> handles;
        QObject *const context = lead->context.data();
        for (size_t i = first; i < batch.size(); ++i) {
            if (!resumed[i] && !batch[i]->resumeInline && batch[i]->context.data() == context) {
                handles.push_back(batch[i]->handle);
                resumed[i] = true;
                ++done;
            }
        }
        QMetaObject::invokeMethod(
            context,
            [handles = std::move(handles)] {
                for (std::coroutine_handle<> h : handles)
                    h.resume();
            },
            Qt::QueuedConnection);
    }
}

// Takes the jobs at the head of the queue that run as one batch; the lock is held.
void takeBatch(SerialExecutor::Shared &shared, std::vector<Node *> &batch)
{
    batch.clear();
    batch.push_back(shared.queue.front());
    shared.queue.pop_front();
    if (const void *lane = batch.front()->lane) {
        while (!shared.queue.empty() && shared.queue.front()->lane == lane) {
            batch.push_back(shared.queue.front());
            shared.queue.pop_front();
        }
    }
    shared.running = true;
}

void runBatch(SerialExecutor::Shared &shared, std::vector<Node *> &batch)
{
    batch.front()->runBatch(batch);
    {
        const std::lock_guard lock(shared.mutex);
        shared.running = false;
    }
    shared.idle.notify_all();
    // Resuming may submit more work or even destroy the executor: the lock is not held.
    complete(batch);
}

void work(const std::shared_ptr<SerialExecutor::Shared> &shared)
{
    std::vector<Node *> batch;
    for (;;) {
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] {
                return !shared->running && (!shared->queue.empty() || shared->stopping);
            });
            if (shared->queue.empty())
                return;
            takeBatch(*shared, batch);
        }
        runBatch(*shared, batch);
    }
}

// Sized for short jobs that touch files: enough to keep some in flight while others wait on
// the disk, few enough that thousands of executors never mean thousands of threads.
QThreadPool &sharedExecutorPool()
{
    static QThreadPool *const pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(std::max(4, 2 * QThread::idealThreadCount()));
        return made;
    }();
    return *pool;
}

void drain(const std::shared_ptr<SerialExecutor::Shared> &shared);

// Asks a pool thread to run the queue unless one has been asked already; the lock is held.
void scheduleDrain(const std::shared_ptr<SerialExecutor::Shared> &shared)
{
    if (shared->draining || shared->running || shared->queue.empty())
        return;
    shared->draining = true;
    sharedExecutorPool().start([shared] { drain(shared); });
}

// Runs what is queued, then gives the pool thread back. A batch run meanwhile on a caller
// (runHereIfIdle) ends the drain: the caller asks for a new one when it is done.
void drain(const std::shared_ptr<SerialExecutor::Shared> &shared)
{
    std::vector<Node *> batch;
    for (;;) {
        {
            const std::lock_guard lock(shared->mutex);
            if (shared->running || shared->queue.empty()) {
                shared->draining = false;
                return;
            }
            takeBatch(*shared, batch);
        }
        runBatch(*shared, batch);
    }
}

} // namespace

SerialExecutor::SerialExecutor(Threading threading) : m_shared(std::make_shared<Shared>())
{
    m_shared->pooled = threading == Threading::sharedPool;
}

SerialExecutor::~SerialExecutor()
{
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
    }
    m_shared->wake.notify_all();
}

void SerialExecutor::enqueue(detail::ExecutorNode *node, std::coroutine_handle<> h)
{
    node->handle = h;
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
    node->context = dispatcher;
    node->resumeInline = dispatcher == nullptr;
    bool start = false;
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->queue.push_back(node);
        if (m_shared->pooled) {
            scheduleDrain(m_shared);
            return;
        }
        start = !std::exchange(m_shared->started, true);
    }
    // The thread holds the queue, not the executor, so it may outlive it while it drains.
    if (start)
        std::thread(work, m_shared).detach();
    else
        m_shared->wake.notify_one();
}

void SerialExecutor::waitUntilIdle()
{
    std::unique_lock lock(m_shared->mutex);
    m_shared->idle.wait(lock, [&] { return m_shared->queue.empty() && !m_shared->running; });
}

bool SerialExecutor::runHereIfIdle(const std::function<void()> &job)
{
    {
        const std::lock_guard lock(m_shared->mutex);
        if (m_shared->running || !m_shared->queue.empty())
            return false;
        m_shared->running = true;
    }
    const auto finish = [this] {
        bool waiting = false;
        {
            const std::lock_guard lock(m_shared->mutex);
            m_shared->running = false;
            waiting = !m_shared->queue.empty();
            if (m_shared->pooled) {
                scheduleDrain(m_shared);
                waiting = false;
            }
        }
        if (waiting)
            m_shared->wake.notify_one();
        m_shared->idle.notify_all();
    };
    try {
        job();
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return true;
}

} // namespace kelvane
