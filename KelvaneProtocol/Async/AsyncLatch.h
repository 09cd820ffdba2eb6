#pragma once

// AsyncLatch<T>: a value that is set once and awaited by any number of coroutines, at the
// same time and repeatedly. Copies share one state. Main-thread use only, like AsyncChannel:
// waiters are resumed from the event loop, never inside set(), so the setter's code never runs
// a waiter re-entrantly.

#include "Async/MainThreadCalls.h"

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelvane {

template<class T>
class AsyncLatch final
{
    struct State
    {
        std::optional<T> value;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    AsyncLatch() : m_state(std::make_shared<State>()) {}

    // Sets the value when it is not set yet; false (and nothing changes) otherwise.
    bool set(T value) const
    {
        if (m_state->value)
            return false;
        m_state->value = std::move(value);
        auto waiters = std::exchange(m_state->waiters, {});
        if (waiters.empty())
            return true;
        auto resume = [state = m_state, waiters = std::move(waiters)]() {
            for (auto h : waiters)
                h.resume();
        };
        MainThreadCalls::post(std::move(resume));
        return true;
    }

    [[nodiscard]] bool isSet() const { return m_state->value.has_value(); }
    [[nodiscard]] const std::optional<T> &value() const { return m_state->value; }

    struct Awaiter
    {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        T await_resume() const { return *state->value; }
    };
    // co_await latch.wait(): the value, once it is set.
    [[nodiscard]] Awaiter wait() const { return Awaiter{m_state}; }

private:
    std::shared_ptr<State> m_state;
};

} // namespace kelvane
