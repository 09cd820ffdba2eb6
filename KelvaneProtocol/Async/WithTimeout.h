#pragma once

// withTimeout: awaits a latch or a task for at most a given time; sleepFor: waits a given time.
// Main-thread use only, like AsyncLatch. The loser of the race runs on to its own end: a timer
// fires into nothing, a task finishes unobserved (holding whatever it holds until then).

#include "Async/AsyncLatch.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

namespace kelvane {

// Sets the latch to the value once the delay has passed, counted on the event loop in whole
// milliseconds rounded up (at most INT_MAX of them); a negative delay counts as none.
template<class T>
void setAfter(std::chrono::nanoseconds delay, AsyncLatch<T> latch, T value)
{
    constexpr quint64 kMaxMillis = std::numeric_limits<int>::max();
    const quint64 nanos = delay.count() > 0 ? quint64(delay.count()) : 0;
    const quint64 millis = std::min<quint64>(kMaxMillis, nanos / 1'000'000 + (nanos % 1'000'000 ? 1 : 0));
    QTimer::singleShot(std::chrono::milliseconds(millis), Qt::PreciseTimer, QCoreApplication::instance(),
                       [latch, value = std::move(value)] { latch.set(value); });
}

// Suspends for at least the given time on the event loop (counted as setAfter counts).
inline QCoro::Task<void> sleepFor(std::chrono::nanoseconds delay)
{
    AsyncLatch<bool> done;
    setAfter(delay, done, true);
    co_await done.wait();
}

namespace detail {

template<class T>
struct Settled
{
    std::optional<T> value;
    std::exception_ptr error;
};

template<class T>
QCoro::Task<void> relayLatch(AsyncLatch<T> from, AsyncLatch<std::optional<T>> to)
{
    T value = co_await from.wait();
    to.set(std::move(value));
}

template<class T>
QCoro::Task<void> settleTask(QCoro::Task<T> task, AsyncLatch<Settled<T>> to)
{
    Settled<T> settled;
    try {
        settled.value = co_await task;
    } catch (...) {
        settled.error = std::current_exception();
    }
    to.set(std::move(settled));
}

} // namespace detail

// The latch's value when it is set within the limit (at once when it is set already), else
// absent.
template<class T>
QCoro::Task<std::optional<T>> withTimeout(AsyncLatch<T> latch, std::chrono::nanoseconds limit)
{
    if (latch.isSet())
        co_return latch.value();
    AsyncLatch<std::optional<T>> result;
    detail::relayLatch(latch, result);
    setAfter(limit, result, std::optional<T>());
    const std::optional<T> value = co_await result.wait();
    co_return value;
}

// The task's result when it ends within the limit, else absent. A failure of the task within
// the limit is rethrown.
template<class T>
QCoro::Task<std::optional<T>> withTimeout(QCoro::Task<T> task, std::chrono::nanoseconds limit)
{
    AsyncLatch<detail::Settled<T>> result;
    detail::settleTask(std::move(task), result);
    setAfter(limit, result, detail::Settled<T>{});
    const detail::Settled<T> settled = co_await result.wait();
    if (settled.error)
        std::rethrow_exception(settled.error);
    co_return settled.value;
}

} // namespace kelvane
