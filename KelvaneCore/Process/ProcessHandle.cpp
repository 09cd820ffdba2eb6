#include "ProcessHandle.h"

#include "Async/AsyncLatch.h"
#include "Async/WithTimeout.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <limits>
#include <optional>

namespace kelvane {

namespace {

std::chrono::nanoseconds duration(quint64 nanos)
{
    return std::chrono::nanoseconds(std::min<quint64>(nanos, std::numeric_limits<std::chrono::nanoseconds::rep>::max()));
}

// Keeps the handle alive while its exit is awaited, also after the waiter gave up.
QCoro::Task<qint32> exitOf(std::shared_ptr<ProcessHandle> handle)
{
    const qint32 status = co_await handle->wait();
    co_return status;
}

// Results of co_await go through variables: GCC 12 miscompiles `if (co_await ...) co_return;`
// in this coroutine (the frame is resumed after it was freed).
QCoro::Task<void> killStage(std::shared_ptr<ProcessHandle> handle, quint64 graceNanos)
{
    const bool ended = co_await handle->waitForExit(graceNanos);
    if (ended)
        co_return;
    handle->sendSignal(SIGKILL);
    const bool killed = co_await handle->waitForExit(graceNanos);
    if (killed)
        co_return;
    handle->forceCloseStreams();
}

QCoro::Task<void> closeAfterExit(std::shared_ptr<ProcessHandle> handle, quint64 graceNanos)
{
    const qint32 status = co_await handle->wait();
    (void)status;
    co_await sleepNanos(graceNanos);
    handle->forceCloseStreams(); // nothing happens to streams that ended already
}

} // namespace

QCoro::Task<void> sleepNanos(quint64 nanos)
{
    AsyncLatch<bool> done;
    setAfter(duration(nanos), done, true);
    co_await done.wait();
}

QCoro::Task<bool> ProcessHandle::waitForExit(quint64 withinNanos)
{
    auto exit = exitOf(shared_from_this());
    auto limited = withTimeout(std::move(exit), duration(withinNanos));
    std::optional<qint32> status;
    try {
        status = co_await limited;
    } catch (...) {
        // A wait() that fails has not seen the exit.
    }
    co_return status.has_value();
}

QCoro::Task<void> ProcessHandle::terminate(quint64 graceNanos)
{
    const auto self = shared_from_this();
    self->sendSignal(SIGTERM);
    auto stages = killStage(self, graceNanos);
    co_await stages;
}

void ProcessHandle::interruptThenKill(quint64 graceNanos)
{
    sendSignal(SIGINT);
    killStage(shared_from_this(), graceNanos);
}

void ProcessHandle::killGroupAfter(quint64 graceNanos)
{
    killStage(shared_from_this(), graceNanos);
}

void ProcessHandle::closeStreamsAfterExit(quint64 graceNanos)
{
    closeAfterExit(shared_from_this(), graceNanos);
}

} // namespace kelvane
