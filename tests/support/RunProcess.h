#pragma once

#include "Await.h"
#include "Process/ProcessHost.h"

#include <QtCore/QByteArrayList>

#include <memory>

namespace kelvane::test {

// A local child run to its end: its output lines and exit status. finished is false when it
// could not be launched or did not end within the limit (it is then killed).
struct ProcessRun
{
    bool finished = false;
    qint32 status = -1;
    QByteArrayList stdoutLines;
    QByteArrayList stderrLines;
};

[[nodiscard]] inline ProcessRun runProcess(ProcessSpec spec, int withinMs = 15000)
{
    auto task = [](ProcessSpec spec, std::shared_ptr<std::shared_ptr<ProcessHandle>> started)
        -> QCoro::Task<ProcessRun> {
        ProcessHost host;
        std::shared_ptr<ProcessHandle> handle = co_await host.launch(std::move(spec));
        *started = handle;
        ProcessRun run;
        while (std::optional<QByteArray> line = co_await handle->stdoutLines().next())
            run.stdoutLines << *line;
        while (std::optional<QByteArray> line = co_await handle->stderrLines().next())
            run.stderrLines << *line;
        run.status = co_await handle->wait();
        run.finished = true;
        co_return run;
    };
    auto started = std::make_shared<std::shared_ptr<ProcessHandle>>();
    AwaitOutcome<ProcessRun> outcome = awaitWithin(task(std::move(spec), started), withinMs);
    if (!outcome.finished) {
        if (*started)
            (*started)->sendSignal(9);
        return {};
    }
    if (outcome.error)
        return {};
    return *outcome.value;
}

} // namespace kelvane::test
