#pragma once

// SerialExecutor: jobs that run one at a time, in the order they were submitted, each awaited
// by the coroutine that submitted it. They run on one long-lived thread of the executor's own,
// or, for executors made with Threading::sharedPool, on whichever thread of a pool shared by all
// such executors is free: there an executor holds a thread only while it has jobs queued. The
// job's result, or its exception, reaches the awaiting coroutine unchanged; the coroutine
// resumes on its own thread's event loop (inline on the executor's thread when its thread has
// none), never inside the job.
//
// Batches: jobs submitted through one BatchLane that wait back to back are handed to the lane's
// runner in one call, which settles each of them with a value or an exception. The coroutines
// of one batch are resumed, in submission order, by one posted call per awaiting thread.
//
// The awaiters are named locals (GCC 12 destroys temporaries inside co_await twice):
//   auto job = executor.run<int>([] { return 42; });
//   const int answer = co_await job;

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane {

namespace detail {

// One submitted job; lives in the awaiting coroutine's frame until that coroutine resumes.
class ExecutorNode
{
public:
    virtual ~ExecutorNode() = default;
    // Runs this node and the nodes queued right behind it with the same lane (batch.front() is
    // this). Settles each; never throws.
    virtual void runBatch(std::span<ExecutorNode *const> batch) noexcept = 0;

    const void *lane = nullptr; // nodes of one lane waiting back to back form one batch
    std::coroutine_handle<> handle;
    QPointer<QObject> context; // the awaiting thread's event dispatcher
    bool resumeInline = false; // the awaiting thread has no event loop
};

template<class T>
using ExecutorStored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template<class T>
struct ExecutorOutcome
{
    std::optional<ExecutorStored<T>> value;
    std::exception_ptr error;

    T take()
    {
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*value);
    }
};

} // namespace detail

class SerialExecutor final
{
public:
    enum class Threading {
        // A thread of its own: for jobs that may block for long (a lock, a pipe nobody reads).
        ownThread,
        // Threads shared with every such executor, at most a few per core: many executors whose
        // jobs are short and come seldom cost no thread each. A job that blocks holds one of them.
        sharedPool,
    };

    explicit SerialExecutor(Threading threading = Threading::ownThread);
    // Lets every queued job run, then ends the thread (from the executor's own thread, for
    // example when a job held the last reference to its owner, the thread ends by itself). A
    // pooled executor's queue runs to its end all the same.
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor &) = delete;
    SerialExecutor &operator=(const SerialExecutor &) = delete;

    // Awaits body's run on the executor's thread. Copies share one job (the compiler may copy
    // an awaiter on its way into co_await).
    template<class T>
    class Job final
    {
    public:
        Job(SerialExecutor &executor, std::function<T()> body)
            : m_executor(&executor)
            , m_node(std::make_shared<Node>(std::move(body)))
        {
        }

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { m_executor->enqueue(m_node.get(), h); }
        T await_resume() { return m_node->outcome.take(); }

    private:
        struct Node final : detail::ExecutorNode
        {
            explicit Node(std::function<T()> b) : body(std::move(b)) {}
            void runBatch(std::span<ExecutorNode *const>) noexcept override
            {
                try {
                    if constexpr (std::is_void_v<T>) {
                        body();
                        outcome.value.emplace();
                    } else {
                        outcome.value.emplace(body());
                    }
                } catch (...) {
                    outcome.error = std::current_exception();
                }
            }
            std::function<T()> body;
            detail::ExecutorOutcome<T> outcome;
        };

        SerialExecutor *m_executor;
        std::shared_ptr<Node> m_node;
    };

    template<class T>
    [[nodiscard]] Job<T> run(std::function<T()> body)
    {
        return Job<T>(*this, std::move(body));
    }

    // Runs job on the calling thread at once when nothing is queued or running, and returns
    // true; returns false without running it otherwise. Jobs submitted meanwhile wait for it.
    // An exception of job is thrown on.
    bool runHereIfIdle(const std::function<void()> &job);

    // Blocks until nothing is queued or running (not from a job).
    void waitUntilIdle();

    struct Shared; // the queue, shared with the thread

private:
    void enqueue(detail::ExecutorNode *node, std::coroutine_handle<> h);

    template<class Item, class Result>
    friend class BatchLane;

    std::shared_ptr<Shared> m_shared;
};

// Jobs whose waiting neighbours run together: for example the lines of several appends in one
// write, or several saves in one transaction.
template<class Item, class Result>
class BatchLane final
{
public:
    struct Entry
    {
        Item item;
        detail::ExecutorOutcome<Result> outcome;

        // Settling: exactly one of these per entry; an entry left unsettled fails with what the
        // runner threw, or with std::logic_error.
        template<class... A>
        void succeed(A &&...value)
        {
            outcome.value.emplace(std::forward<A>(value)...);
        }
        void fail(std::exception_ptr error) { outcome.error = std::move(error); }
        [[nodiscard]] bool isSettled() const { return outcome.value || outcome.error; }
    };
    // Runs on the executor's thread with the entries in submission order.
    using Runner = std::function<void(std::span<Entry *const>)>;

    BatchLane(SerialExecutor &executor, Runner runner)
        : m_executor(&executor)
        , m_runner(std::make_shared<const Runner>(std::move(runner)))
    {
    }

    // Copies share one submission, like SerialExecutor::Job.
    class Submission final
    {
    public:
        Submission(SerialExecutor &executor, std::shared_ptr<const Runner> runner, Item item)
            : m_executor(&executor)
            , m_node(std::make_shared<Node>(std::move(runner), std::move(item)))
        {
        }

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { m_executor->enqueue(m_node.get(), h); }
        Result await_resume() { return m_node->entry.outcome.take(); }

    private:
        struct Node final : detail::ExecutorNode
        {
            Node(std::shared_ptr<const Runner> r, Item item) : runner(std::move(r)), entry{std::move(item), {}}
            {
                lane = runner.get();
            }
            void runBatch(std::span<ExecutorNode *const> batch) noexcept override
            {
                std::vector<Entry *> entries;
                entries.reserve(batch.size());
                for (ExecutorNode *node : batch)
                    entries.push_back(&static_cast<Node *>(node)->entry);
                settle(*runner, entries);
            }
            std::shared_ptr<const Runner> runner;
            Entry entry;
        };

        SerialExecutor *m_executor;
        std::shared_ptr<Node> m_node;
    };

    [[nodiscard]] Submission submit(Item item) { return Submission(*m_executor, m_runner, std::move(item)); }

    // Runs the runner on the calling thread for this one item when the executor is idle (see
    // SerialExecutor::runHereIfIdle). Absent when it was busy: then nothing ran and the item is
    // left as it was.
    [[nodiscard]] std::optional<detail::ExecutorOutcome<Result>> runHereIfIdle(Item &item)
    {
        std::optional<detail::ExecutorOutcome<Result>> outcome;
        m_executor->runHereIfIdle([&] {
            Entry entry{std::move(item), {}};
            Entry *const one[] = {&entry};
            settle(*m_runner, one);
            outcome = std::move(entry.outcome);
        });
        return outcome;
    }

private:
    static void settle(const Runner &runner, std::span<Entry *const> entries) noexcept
    {
        std::exception_ptr thrown;
        try {
            runner(entries);
        } catch (...) {
            thrown = std::current_exception();
        }
        for (Entry *entry : entries) {
            if (!entry->isSettled())
                entry->fail(thrown ? thrown : std::make_exception_ptr(std::logic_error("batch entry left unsettled")));
        }
    }

    SerialExecutor *m_executor;
    std::shared_ptr<const Runner> m_runner;
};

} // namespace kelvane
