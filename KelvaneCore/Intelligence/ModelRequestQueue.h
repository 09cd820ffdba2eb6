#pragma once

#include "Async/CancellationToken.h"
#include "Base/Timestamp.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

// The one scheduler every language-model call passes through: a concurrency limit, priority
// then arrival order for waiting calls, coalescing of waiting calls for the same object,
// freezing, and the last 50 finished calls for display. It knows nothing of models: callers
// hand it a label, a detail, a priority and a body, and it decides when the body runs.
//
// Runs on the main event loop. The bodies run in the callers' coroutines, so a long model call
// never blocks the queue. A waiting caller is resumed from the event loop, never inside the
// queue operation that admitted or dropped it. Cancellation is explicit: a caller passes a
// CancellationToken, and cancelling it while the call waits drops the request.
// Callers must not outlive the queue (the two shared instances live for the whole process).
class ModelRequestQueue final : public QObject
{
    Q_OBJECT

public:
    enum class Priority { background = 0, completion = 1, bashSummary = 2, interactive = 3 };

    [[nodiscard]] static QString label(Priority priority);
    // Accepts 0 to 3.
    [[nodiscard]] static std::optional<Priority> priorityFromRawValue(int rawValue);

    // A copy of one request for display.
    struct Request
    {
        quint64 id = 0;
        Priority priority = Priority::background;
        QString label;
        QString detail;
        Timestamp enqueuedAt;
        std::optional<Timestamp> startedAt;
        std::optional<Timestamp> finishedAt;
        std::optional<QString> result;
        bool isCloud = false;

        // "local:<id>" on the local-model queue, "remote:<id>" on the remote-model queue.
        [[nodiscard]] QString traceID() const;
        // Seconds, never below 0.
        [[nodiscard]] double queuedFor(Timestamp now) const;
        [[nodiscard]] std::optional<double> runningFor(Timestamp now) const;
        [[nodiscard]] std::optional<double> ranFor() const;

        friend bool operator==(const Request &, const Request &) = default;
    };

    struct Snapshot
    {
        QList<Request> running; // in the order they started
        QList<Request> waiting; // in the order they would start
        QList<Request> history; // newest first
        bool frozen = false;

        // The history does not count.
        [[nodiscard]] bool isEmpty() const { return running.isEmpty() && waiting.isEmpty(); }
        friend bool operator==(const Snapshot &, const Snapshot &) = default;
    };

    using Clock = std::function<Timestamp()>;
    template<class T>
    using Body = std::function<QCoro::Task<T>()>;
    template<class T>
    using ResultText = std::function<std::optional<QString>(const T &)>;

    static constexpr qsizetype kMaxHistory = 50;

    // A limit below 1 becomes 1. Without a clock the queue reads the system time.
    explicit ModelRequestQueue(qint64 maxConcurrent, bool isCloud, Clock clock = {}, QObject *parent = nullptr);
    ~ModelRequestQueue() override;

    // The local-model queue (one call at a time) and the remote-model queue (no practical limit).
    [[nodiscard]] static ModelRequestQueue &shared();
    [[nodiscard]] static ModelRequestQueue &sharedCloud();

    [[nodiscard]] qint64 maxConcurrent() const { return m_maxConcurrent; }
    [[nodiscard]] bool isCloud() const { return m_isCloud; }

    // Waits for a slot, runs the body and returns its result. A caller cancelled while it waits
    // still runs its body, outside the queue: it takes no slot and leaves no history.
    template<class T>
    QCoro::Task<T> run(Priority priority, QString label, QString detail, ResultText<T> resultText, Body<T> body,
                       CancellationToken cancellation = {})
    {
        const std::optional<quint64> seq =
            co_await acquire(priority, std::move(label), std::move(detail), std::nullopt, std::move(cancellation));
        std::optional<T> result;
        try {
            T value = co_await body();
            result.emplace(std::move(value));
        } catch (...) {
            // A failed model call must still give its slot back, or the queue stalls for good.
            if (seq)
                release(*seq, std::nullopt);
            throw;
        }
        if (seq)
            release(*seq, resultText ? resultText(*result) : std::nullopt);
        co_return std::move(*result);
    }

    // Like run, but first drops every waiting request with the same key. Gives nothing, without
    // running the body, when this request is dropped (superseded or cancelled) before it starts.
    template<class T>
    QCoro::Task<std::optional<T>> runCoalescing(Priority priority, QString coalesceKey, QString label, QString detail,
                                                ResultText<T> resultText, Body<T> body,
                                                CancellationToken cancellation = {})
    {
        const std::optional<quint64> seq = co_await acquire(priority, std::move(label), std::move(detail),
                                                            std::move(coalesceKey), std::move(cancellation));
        if (!seq)
            co_return std::nullopt;
        std::optional<T> result;
        try {
            T value = co_await body();
            result.emplace(std::move(value));
        } catch (...) {
            release(*seq, std::nullopt);
            throw;
        }
        release(*seq, resultText ? resultText(*result) : std::nullopt);
        co_return result;
    }

    // Freezing lets running requests finish and starts nothing; thawing fills the free slots.
    void setFrozen(bool frozen);
    [[nodiscard]] bool isFrozen() const { return m_frozen; }
    [[nodiscard]] Snapshot snapshot() const;

private:
    struct Entry
    {
        quint64 seq = 0;
        Priority priority = Priority::background;
        QString label;
        QString detail;
        std::optional<QString> coalesceKey;
        Timestamp enqueuedAt;
        std::optional<Timestamp> startedAt;
        std::optional<Timestamp> finishedAt;
        std::optional<QString> result;
    };

    // The one-shot handle a waiting caller is suspended on.
    struct WaitState
    {
        std::coroutine_handle<> handle;
        std::optional<bool> outcome;
    };
    struct WaitAwaiter
    {
        std::shared_ptr<WaitState> state;
        bool await_ready() const noexcept { return state->outcome.has_value(); }
        void await_suspend(std::coroutine_handle<> h) noexcept { state->handle = h; }
        bool await_resume() const noexcept { return *state->outcome; }
    };
    struct Waiter
    {
        Entry entry;
        std::shared_ptr<WaitState> state;
    };

    QCoro::Task<std::optional<quint64>> acquire(Priority priority, QString label, QString detail,
                                                std::optional<QString> coalesceKey, CancellationToken cancellation);
    void cancelWaiter(quint64 seq);
    void supersedeWaiters(const QString &coalesceKey);
    void release(quint64 seq, const std::optional<QString> &result);
    bool promoteNextWaiter();
    [[nodiscard]] std::optional<qsizetype> nextWaiterIndex() const;

    void start(qsizetype waiterIndex);
    void resume(const std::shared_ptr<WaitState> &state, bool start);
    [[nodiscard]] Request request(const Entry &entry) const;

    qint64 m_maxConcurrent;
    bool m_isCloud;
    Clock m_clock;
    quint64 m_nextSeq = 0;
    QList<Entry> m_runningEntries;
    QList<Waiter> m_waiters;
    QList<Entry> m_historyEntries;
    bool m_frozen = false;
};

} // namespace kelvane
