#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <chrono>
#include <functional>

namespace kelvane {

// Runs a function once after a delay on a monotonic clock, on the main thread. Views take it
// as a parameter so tests can move time by hand.
class DeadlineTimers
{
public:
    virtual ~DeadlineTimers() = default;
    // The function is dropped, not run, when context is destroyed first.
    virtual void start(std::chrono::milliseconds delay, QObject *context, std::function<void()> fire) = 0;
};

// QTimer's precise timers, which run on the monotonic clock.
class QtDeadlineTimers final : public DeadlineTimers
{
public:
    void start(std::chrono::milliseconds delay, QObject *context, std::function<void()> fire) override
    {
        QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(fire));
    }
};

} // namespace kelvane
