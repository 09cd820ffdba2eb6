#pragma once

// The stream that wakes the store's reconcile loop after grants and queueings. It keeps at
// most one unread value, so a burst of grants wakes the loop once. It never ends by itself: a
// newer stream replaces it in the lock manager and the old one simply receives nothing more.
// Main-thread use only; a waiting reader is resumed from the event loop, never inside signal().

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>

#include <coroutine>
#include <memory>
#include <utility>

namespace kelvane {

class LockReconcileSignals final
{
public:
    struct State
    {
        bool pending = false;
        std::coroutine_handle<> waiter;
        quint64 waitGeneration = 0;
        quint64 wokenGeneration = 0;

        // One pending value; a value yielded while one is pending replaces it.
        void signal(const std::shared_ptr<State> &self)
        {
            pending = true;
            if (!waiter || wokenGeneration == waitGeneration)
                return;
            const quint64 generation = waitGeneration;
            wokenGeneration = generation;
            auto resume = [self, generation]() {
                if (self->waiter && self->waitGeneration == generation)
                    std::exchange(self->waiter, nullptr).resume();
            };
            if (QCoreApplication::instance())
                QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(resume), Qt::QueuedConnection);
            else
                resume();
        }
    };

    explicit LockReconcileSignals(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    LockReconcileSignals(LockReconcileSignals &&) noexcept = default;
    LockReconcileSignals &operator=(LockReconcileSignals &&other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    LockReconcileSignals(const LockReconcileSignals &) = delete;
    LockReconcileSignals &operator=(const LockReconcileSignals &) = delete;
    ~LockReconcileSignals() { release(); }

    struct NextAwaiter
    {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state && state->pending; }
        void await_suspend(std::coroutine_handle<> h) noexcept
        {
            // A moved-from stream has nothing to wait for and never wakes its reader.
            if (!state)
                return;
            state->waiter = h;
            ++state->waitGeneration;
        }
        void await_resume() const noexcept
        {
            if (state)
                state->pending = false;
        }
    };

    // co_await signals.next(): returns once a value is there, and takes it.
    [[nodiscard]] NextAwaiter next() { return NextAwaiter{m_state}; }
    // Takes the pending value without waiting; false when there is none.
    bool tryNext()
    {
        if (!m_state || !m_state->pending)
            return false;
        m_state->pending = false;
        return true;
    }
    [[nodiscard]] bool hasPending() const { return m_state && m_state->pending; }

private:
    void release()
    {
        if (m_state)
            m_state->waiter = nullptr;
    }

    std::shared_ptr<State> m_state;
};

} // namespace kelvane
