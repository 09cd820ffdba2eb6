/*
 * Admits calls into a limited set of running entries and parks the others until a slot frees.
 * acquire() either records the entry as running at once or suspends its caller on a shared wait
 * state. A release, a thaw, a cancellation or a newer request with the same key later settles that
 * state through resume(), which wakes the caller from the event loop. A number given out by
 * acquire() must come back through release(), which files the entry in the bounded history and
 * hands the slot on. Nothing here is locked, so calls belong on the queue's own thread.
 */
#include "ModelRequestQueue.h"

#include "Base/TextRules.h"

#include <QtCore/QPointer>

#include <algorithm>
#include <limits>

namespace kelvane {

QString ModelRequestQueue::label(Priority priority)
{
    switch (priority) {
    case Priority::background:
        return QStringLiteral("Background");
    case Priority::completion:
        return QStringLiteral("Completion");
    case Priority::bashSummary:
        return QStringLiteral("Bash summary");
    case Priority::interactive:
        return QStringLiteral("Interactive");
    }
    return QString();
}

std::optional<ModelRequestQueue::Priority> ModelRequestQueue::priorityFromRawValue(int rawValue)
{
    // The bounds repeat the first and last values of the enum, so a new priority must widen them;
    // the cast itself checks nothing.
    if (rawValue < 0 || rawValue > 3)
        return std::nullopt;
    return static_cast<Priority>(rawValue);
}

QString ModelRequestQueue::Request::traceID() const
{
    return (isCloud ? QStringLiteral("remote:") : QStringLiteral("local:")) + QString::number(id);
}

double ModelRequestQueue::Request::queuedFor(Timestamp now) const
{
    // If the clock is set back between the two readings the difference is negative, and it counts
    // as 0.
    return std::max(0.0, now.secondsSince(enqueuedAt));
}

std::optional<double> ModelRequestQueue::Request::runningFor(Timestamp now) const
{
    if (!startedAt)
        return std::nullopt;
    return std::max(0.0, now.secondsSince(*startedAt));
}

std::optional<double> ModelRequestQueue::Request::ranFor() const
{
    if (!startedAt || !finishedAt)
        return std::nullopt;
    return std::max(0.0, finishedAt->secondsSince(*startedAt));
}

// With a limit of 0 no call could ever start, so the limit is raised to at least 1.
ModelRequestQueue::ModelRequestQueue(qint64 maxConcurrent, bool isCloud, Clock clock, QObject *parent)
    : QObject(parent)
    , m_maxConcurrent(std::max<qint64>(1, maxConcurrent))
    , m_isCloud(isCloud)
    , m_clock(clock ? std::move(clock) : Clock(&Timestamp::now))
{
}

ModelRequestQueue::~ModelRequestQueue() = default;

ModelRequestQueue &ModelRequestQueue::shared()
{
    // Never destroyed: callers may still be suspended in it while the process exits.
    static ModelRequestQueue *const queue = new ModelRequestQueue(1, false);
    return *queue;
}

ModelRequestQueue &ModelRequestQueue::sharedCloud()
{
    // The running count does not reach this limit in practice, so calls wait here only while the
    // queue is frozen.
    static ModelRequestQueue *const queue = new ModelRequestQueue(std::numeric_limits<qint64>::max(), true);
    return *queue;
}

QCoro::Task<std::optional<quint64>> ModelRequestQueue::acquire(Priority priority, QString label, QString detail,
                                                             std::optional<QString> coalesceKey,
                                                             CancellationToken cancellation)
{
    // Older waiters leave before this request is added, so it cannot drop itself. A running
    // request with the same key keeps its slot.
    if (coalesceKey)
        supersedeWaiters(*coalesceKey);

    // The number is both the arrival order and the identity that release() and cancelWaiter()
    // search for.
    const quint64 seq = m_nextSeq++;
    const Timestamp now = m_clock();
    Entry entry{seq, priority, std::move(label), std::move(detail), std::move(coalesceKey), now, {}, {}, {}};

    // A newcomer cannot overtake a waiter here: outside a freeze, waiters exist only while all
    // slots are taken, because release() hands a slot on and a thaw fills the free ones.
    if (!m_frozen && m_runningEntries.size() < m_maxConcurrent) {
        entry.startedAt = now;
        m_runningEntries.append(std::move(entry));
        co_return seq;
    }

    // It would have to wait: a caller that is already cancelled is dropped at once.
    if (cancellation.isCancelled())
        co_return std::nullopt;

    // Held by both the waiter and this coroutine, so it outlives the waiter's removal from the
    // list.
    auto state = std::make_shared<WaitState>();
    m_waiters.append(Waiter{std::move(entry), state});
    // Cancellation enters the queue as an operation of its own, ordered with promotions by the
    // event loop: whichever comes first wins.
    QPointer<ModelRequestQueue> self(this);
    // The handler carries only the number: once the request has started or been dropped,
    // cancelWaiter() finds no such waiter and does nothing.
    const size_t handler = cancellation.onCancel([self, seq] {
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(), [self, seq] {
                if (self)
                    self->cancelWaiter(seq);
            },
            Qt::QueuedConnection);
    });
    // A named awaiter: GCC 12 destroys a temporary awaiter of a co_await expression twice.
    WaitAwaiter awaiter{state};
    const bool started = co_await awaiter;
    cancellation.removeHandler(handler);
    if (!started)
        co_return std::nullopt;
    co_return seq;
}

void ModelRequestQueue::resume(const std::shared_ptr<WaitState> &state, bool start)
{
    // The first outcome stands, so a settled waiter is not woken a second time.
    if (state->outcome)
        return;
    state->outcome = start;
    // The caller continues from the event loop, after this queue operation has finished.
    QMetaObject::invokeMethod(
        this, [state] {
            // The handle is emptied before the call, since the resumed coroutine may run to its
            // end and leave the handle dangling.
            if (auto handle = std::exchange(state->handle, nullptr))
                handle.resume();
        },
        Qt::QueuedConnection);
}

void ModelRequestQueue::cancelWaiter(quint64 seq)
{
    const auto it = std::find_if(m_waiters.begin(), m_waiters.end(),
                                 [seq](const Waiter &waiter) { return waiter.entry.seq == seq; });
    if (it == m_waiters.end())
        return;
    // Copied out first, because erasing invalidates the iterator.
    const std::shared_ptr<WaitState> state = it->state;
    m_waiters.erase(it);
    resume(state, false);
}

void ModelRequestQueue::supersedeWaiters(const QString &coalesceKey)
{
    QList<Waiter> superseded;
    QList<Waiter> kept;
    for (Waiter &waiter : m_waiters) {
        // An entry without a key never equals the given one, so requests made through run() are
        // left alone.
        if (waiter.entry.coalesceKey == coalesceKey)
            superseded.append(std::move(waiter));
        else
            kept.append(std::move(waiter));
    }
    // The loop has moved every waiter out, so the kept ones must go back even when none matched.
    if (superseded.isEmpty()) {
        m_waiters = std::move(kept);
        return;
    }
    m_waiters = std::move(kept);
    for (const Waiter &waiter : std::as_const(superseded))
        resume(waiter.state, false);
}

void ModelRequestQueue::release(quint64 seq, const std::optional<QString> &result)
{
    const auto it = std::find_if(m_runningEntries.begin(), m_runningEntries.end(),
                                 [seq](const Entry &entry) { return entry.seq == seq; });
    if (it != m_runningEntries.end()) {
        Entry entry = std::move(*it);
        m_runningEntries.erase(it);
        entry.finishedAt = m_clock();
        // A blank result is filed as no result, just like that of a call that threw.
        if (result && !TextRules::isBlank(*result))
            entry.result = *result;
        m_historyEntries.append(std::move(entry));
        // Entries are appended at the end, so the oldest go first: at 51 entries, 51 - 50 = 1 is
        // cut from the front.
        if (m_historyEntries.size() > kMaxHistory)
            m_historyEntries.remove(0, m_historyEntries.size() - kMaxHistory);
    }
    // One release frees one slot, so one promotion is enough. During a freeze the slot stays empty
    // until the thaw.
    if (!m_frozen)
        promoteNextWaiter();
}

bool ModelRequestQueue::promoteNextWaiter()
{
    if (m_runningEntries.size() >= m_maxConcurrent)
        return false;
    const std::optional<qsizetype> index = nextWaiterIndex();
    if (!index)
        return false;
    start(*index);
    return true;
}

std::optional<qsizetype> ModelRequestQueue::nextWaiterIndex() const
{
    if (m_waiters.isEmpty())
        return std::nullopt;
    // Highest priority wins, then the lowest number: with background 4, interactive 5 and
    // interactive 6 waiting, index 1 is chosen, since 3 > 0 and 5 < 6.
    qsizetype best = 0;
    for (qsizetype i = 1; i < m_waiters.size(); ++i) {
        const Entry &candidate = m_waiters[i].entry;
        const Entry &current = m_waiters[best].entry;
        if (candidate.priority > current.priority
            || (candidate.priority == current.priority && candidate.seq < current.seq))
            best = i;
    }
    return best;
}

void ModelRequestQueue::start(qsizetype waiterIndex)
{
    Waiter waiter = m_waiters.takeAt(waiterIndex);
    waiter.entry.startedAt = m_clock();
    // The entry counts as running before its caller wakes, so the slot cannot be given away twice
    // in between.
    m_runningEntries.append(std::move(waiter.entry));
    resume(waiter.state, true);
}

void ModelRequestQueue::setFrozen(bool frozen)
{
    if (frozen == m_frozen)
        return;
    m_frozen = frozen;
    if (frozen)
        return;
    // Several slots may have emptied during the freeze. With a limit of 3, one running and five
    // waiting, two start. The test for waiters also ensures that nextWaiterIndex() has a value.
    while (m_runningEntries.size() < m_maxConcurrent && !m_waiters.isEmpty())
        start(*nextWaiterIndex());
}

ModelRequestQueue::Request ModelRequestQueue::request(const Entry &entry) const
{
    return Request{entry.seq,       entry.priority,   entry.label,  entry.detail, entry.enqueuedAt,
                   entry.startedAt, entry.finishedAt, entry.result, m_isCloud};
}

ModelRequestQueue::Snapshot ModelRequestQueue::snapshot() const
{
    Snapshot snapshot;
    for (const Entry &entry : m_runningEntries)
        snapshot.running.append(request(entry));

    QList<const Entry *> waiting;
    for (const Waiter &waiter : m_waiters)
        waiting.append(&waiter.entry);
    // The same rule as in nextWaiterIndex(); the two must change together, or the order shown is
    // no longer the order of starting.
    std::sort(waiting.begin(), waiting.end(), [](const Entry *a, const Entry *b) {
        if (a->priority != b->priority)
            return a->priority > b->priority;
        return a->seq < b->seq;
    });
    for (const Entry *entry : std::as_const(waiting))
        snapshot.waiting.append(request(*entry));

    for (auto it = m_historyEntries.crbegin(); it != m_historyEntries.crend(); ++it)
        snapshot.history.append(request(*it));
    snapshot.frozen = m_frozen;
    return snapshot;
}

} // namespace kelvane
