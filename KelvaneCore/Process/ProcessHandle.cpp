#include "ProcessHandle.h"

#include "Async/WithTimeout.h"

#include <csignal>
#include <optional>

namespace kelvane {

namespace {

// Keeps the handle alive while its exit is awaited, also after the waiter gave up.
QCoro::Task<qint32> exitOf(std::shared_ptr<ProcessHandle> handle)
{
    const qint32 status = co_await handle->wait();
    co_return status;
}

// Results of co_await go through variables: GCC 12 miscompiles `if (co_await ...) co_return;`
// in this coroutine (the frame is resumed after it was freed).
QCoro::Task<void> killStage(std::shared_ptr<ProcessHandle> handle, std::chrono::nanoseconds grace)
{
    const bool ended = co_await handle->waitForExit(grace);
    if (ended)
        co_return;
    handle->sendSignal(SIGKILL);
    const bool killed = co_await handle->waitForExit(grace);
    if (killed)
        co_return;
    handle->forceCloseStreams();
}

QCoro::Task<void> closeAfterExit(std::shared_ptr<ProcessHandle> handle, std::chrono::nanoseconds grace)
{
    const qint32 status = co_await handle->wait();
    (void)status;
    co_await sleepFor(grace);
    handle->forceCloseStreams(); // nothing happens to streams that ended already
}

} // namespace

QCoro::Task<bool> ProcessHandle::waitForExit(std::chrono::nanoseconds within)
{
    auto exit = exitOf(shared_from_this());
    auto limited = withTimeout(std::move(exit), within);
    std::optional<qint32> status;
    try {
        status = co_await limited;
    } catch (...) {
        // A wait() that fails has not seen the exit.
    }
    co_return status.has_value();
}

QCoro::Task<void> ProcessHandle::terminate(std::chrono::nanoseconds grace)
{
    const auto self = shared_from_this();
    self->sendSignal(SIGTERM);
    auto stages = killStage(self, grace);
    co_await stages;
}

void ProcessHandle::interruptThenKill(std::chrono::nanoseconds grace)
{
    sendSignal(SIGINT);
    killStage(shared_from_this(), grace);
}

void ProcessHandle::killGroupAfter(std::chrono::nanoseconds grace)
{
    killStage(shared_from_this(), grace);
}

void ProcessHandle::closeStreamsAfterExit(std::chrono::nanoseconds grace)
{
    closeAfterExit(shared_from_this(), grace);
}

} // namespace kelvane
