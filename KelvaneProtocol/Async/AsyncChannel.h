#pragma once

// AsyncChannel<T>: an unbounded asynchronous stream with one consumer.
//
// Concurrency model of the whole system: an "actor" is code on the main thread's Qt event loop
// driven by QCoro coroutines. Its calls run one at a time and interleave only at co_await.
// Blocking work runs on a thread pool and is awaited. A channel belongs to the thread that
// created it; producers on other threads hop to that thread first.
//
//   auto [sender, receiver] = AsyncChannel<int>::create();
//   sender.send(1); sender.finish();
//   while (auto v = co_await receiver.next()) { ... }   // absent at the end
//
// - send() buffers without bound and never blocks; it returns false once the channel ended.
// - finish() ends the stream after the buffered values; finish(error) makes next() throw the
//   error once the buffer is drained.
// - onTermination runs exactly once: when the stream is finished, or when the consumer goes
//   away (the last Receiver is destroyed) before that. Producers use it to stop their work.
// - A waiting consumer is resumed from the event loop, never inside send(), so a producer's
//   call never runs consumer code re-entrantly.

#include "Async/MainThreadCalls.h"

#include <QtCore/QPointer>
#include <QtCore/QThread>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kelvane {

enum class ChannelTermination { Finished, ConsumerGone };

namespace detail {

template<class T>
struct ChannelState
{
    std::deque<T> buffer;
    bool finished = false;
    bool terminated = false;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    quint64 waiterGeneration = 0;
    quint64 wokenGeneration = 0; // the wait whose resumption is already posted
    std::function<void(ChannelTermination)> onTermination;
    std::function<void(const T &)> onTaken; // the consumer took a value out of the buffer

    T take()
    {
        T value = std::move(buffer.front());
        buffer.pop_front();
        if (onTaken)
            onTaken(value);
        return value;
    }

    void terminate(ChannelTermination why)
    {
        if (terminated)
            return;
        terminated = true;
        if (auto hook = std::move(onTermination)) {
            onTermination = nullptr;
            hook(why);
        }
    }

    void wakeWaiter(const std::shared_ptr<ChannelState> &self)
    {
        // One posted resumption per wait: a producer that sends many values before the
        // consumer runs must not flood the event loop.
        if (!waiter || wokenGeneration == waiterGeneration)
            return;
        const quint64 generation = waiterGeneration;
        wokenGeneration = generation;
        auto resume = [self, generation]() {
            if (self->waiter && self->waiterGeneration == generation) {
                auto h = std::exchange(self->waiter, nullptr);
                h.resume();
            }
        };
        MainThreadCalls::post(std::move(resume));
    }
};

} // namespace detail

template<class T>
class AsyncChannel final
{
public:
    class Sender;
    class Receiver;

    [[nodiscard]] static std::pair<Sender, Receiver> create()
    {
        auto state = std::make_shared<detail::ChannelState<T>>();
        return {Sender(state), Receiver(state)};
    }

    class Sender final
    {
    public:
        Sender() = default;

        // False when the stream already ended (finished, or the consumer went away).
        bool send(T value) const
        {
            if (!m_state || m_state->finished || m_state->terminated)
                return false;
            m_state->buffer.push_back(std::move(value));
            m_state->wakeWaiter(m_state);
            return true;
        }
        void finish() const { finishWith(nullptr); }
        void finish(std::exception_ptr error) const { finishWith(std::move(error)); }

        [[nodiscard]] bool isTerminated() const { return !m_state || m_state->terminated; }
        // Runs once, with the reason; at once when the stream has already ended.
        void setOnTermination(std::function<void(ChannelTermination)> hook) const
        {
            if (!m_state)
                return;
            if (m_state->terminated) {
                hook(m_state->finished ? ChannelTermination::Finished : ChannelTermination::ConsumerGone);
                return;
            }
            m_state->onTermination = std::move(hook);
        }
        [[nodiscard]] bool isValid() const { return bool(m_state); }
        // Values sent and not yet taken by the consumer.
        [[nodiscard]] qsizetype buffered() const { return m_state ? qsizetype(m_state->buffer.size()) : 0; }
        // Runs on the consumer's side each time it takes a value, before the value is returned;
        // a producer that holds back uses it to resume.
        void setOnTaken(std::function<void(const T &)> hook) const
        {
            if (m_state)
                m_state->onTaken = std::move(hook);
        }

    private:
        friend class AsyncChannel;
        explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

        void finishWith(std::exception_ptr error) const
        {
            if (!m_state || m_state->finished)
                return;
            m_state->finished = true;
            m_state->error = std::move(error);
            m_state->terminate(ChannelTermination::Finished);
            m_state->wakeWaiter(m_state);
        }

        std::shared_ptr<detail::ChannelState<T>> m_state;
    };

    class Receiver final
    {
    public:
        Receiver() = default;
        Receiver(Receiver &&other) noexcept = default;
        Receiver &operator=(Receiver &&other) noexcept
        {
            if (this != &other) {
                release();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        Receiver(const Receiver &) = delete;
        Receiver &operator=(const Receiver &) = delete;
        ~Receiver() { release(); }

        struct NextAwaiter
        {
            std::shared_ptr<detail::ChannelState<T>> state;

            bool await_ready() const noexcept
            {
                return !state || !state->buffer.empty() || state->finished;
            }
            void await_suspend(std::coroutine_handle<> h) noexcept
            {
                state->waiter = h;
                ++state->waiterGeneration;
            }
            std::optional<T> await_resume()
            {
                if (!state)
                    return std::nullopt;
                if (!state->buffer.empty())
                    return state->take();
                if (state->error)
                    std::rethrow_exception(std::exchange(state->error, nullptr));
                return std::nullopt;
            }
        };

        // Awaitable: the next value, or absent at the end. Throws the finish(error) error once.
        [[nodiscard]] NextAwaiter next() { return NextAwaiter{m_state}; }

        // Values already buffered, without waiting.
        [[nodiscard]] std::optional<T> tryNext()
        {
            if (!m_state || m_state->buffer.empty())
                return std::nullopt;
            return m_state->take();
        }
        // The consumer stops: buffered values are dropped, the producer sees ConsumerGone at once,
        // and a next() that is waiting resumes (from the event loop) with the end of the stream.
        void close()
        {
            if (!m_state || m_state->finished)
                return;
            m_state->buffer.clear();
            m_state->finished = true;
            m_state->onTaken = nullptr;
            m_state->terminate(ChannelTermination::ConsumerGone);
            m_state->wakeWaiter(m_state);
        }
        [[nodiscard]] bool isFinished() const { return !m_state || (m_state->finished && m_state->buffer.empty()); }
        [[nodiscard]] bool isValid() const { return bool(m_state); }

    private:
        friend class AsyncChannel;
        explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

        void release()
        {
            if (!m_state)
                return;
            m_state->waiter = nullptr;
            m_state->buffer.clear();
            m_state->onTaken = nullptr;
            m_state->terminate(ChannelTermination::ConsumerGone);
            m_state.reset();
        }

        std::shared_ptr<detail::ChannelState<T>> m_state;
    };
};

} // namespace kelvane
