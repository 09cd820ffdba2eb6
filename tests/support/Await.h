#pragma once

// Two ways for a test to wait for a task on a real event loop (which sleeps until something
// happens; QCoro::waitFor swallows an exception and then waits forever, qWaitFor polls):
// - await, for a step the test needs done: its result, or the test fails at once (what the task
//   threw is rethrown, a task not done within the limit throws std::runtime_error);
// - awaitWithin, for a test about whether and how a task ends: it reports whether the task
//   finished within the time, with its value or what it threw, and never throws.
// A task that outlives the limit keeps running and finishes harmlessly into state it owns.

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace kelvane::test {

// Long enough for a slow git on a loaded machine, short enough that a hang fails its test
// well before ctest gives up on the program.
inline constexpr std::chrono::milliseconds kAwaitLimit{90'000};

// What awaitWithin saw; a task without a result gives the value true when it finished.
template<class T>
struct AwaitOutcome
{
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr error;
};

namespace detail {

template<class T>
using AwaitValue = std::conditional_t<std::is_void_v<T>, bool, T>;

template<class T>
struct AwaitState
{
    AwaitOutcome<AwaitValue<T>> outcome;
    QEventLoop *loop = nullptr;
};

template<class T>
QCoro::Task<void> runToEnd(QCoro::Task<T> task, std::shared_ptr<AwaitState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            state->outcome.value.emplace(true);
        } else {
            auto value = co_await task;
            state->outcome.value.emplace(std::move(value));
        }
    } catch (...) {
        state->outcome.error = std::current_exception();
    }
    state->outcome.finished = true;
    if (state->loop)
        state->loop->quit();
}

template<class T>
AwaitOutcome<AwaitValue<T>> runWithin(QCoro::Task<T> task, std::chrono::milliseconds limit)
{
    auto state = std::make_shared<AwaitState<T>>();
    auto running = runToEnd<T>(std::move(task), state);
    if (!state->outcome.finished) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(limit);
        state->loop = &loop;
        loop.exec();
        state->loop = nullptr;
    }
    // A task still running writes its end into the state it shares, not into this copy.
    return std::move(state->outcome);
}

} // namespace detail

template<class T>
[[nodiscard]] AwaitOutcome<detail::AwaitValue<T>> awaitWithin(QCoro::Task<T> task, int milliseconds)
{
    return detail::runWithin<T>(std::move(task), std::chrono::milliseconds(milliseconds));
}

template<class T>
T await(QCoro::Task<T> task, std::chrono::milliseconds limit = kAwaitLimit)
{
    AwaitOutcome<detail::AwaitValue<T>> outcome = detail::runWithin<T>(std::move(task), limit);
    if (!outcome.finished)
        throw std::runtime_error("test::await: the task did not finish within the limit");
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

} // namespace kelvane::test
