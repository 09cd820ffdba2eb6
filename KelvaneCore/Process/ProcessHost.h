#pragma once

#include "Async/AsyncLatch.h"
#include "Process/PosixSpawn.h"
#include "Process/ProcessHandle.h"

#include <memory>

namespace kelvane {

// A child process started on this machine, with the completed login PATH.
//
// Output is read on the event loop as it arrives. A death by signal N is reported as 128 + N
// (SIGKILL gives 137), as shells report it. Once we have sent SIGKILL and the child has ended,
// and in forceCloseStreams(), our read ends are closed after what the pipes already hold has
// been delivered: a descendant that inherited the output could otherwise keep the streams
// open for ever. Writing to standard input never blocks: what the pipe cannot take yet is
// kept in order and written as the child reads.
class ChildProcess final : public ProcessHandle
{
    struct Token
    {
    };

public:
    // Throws BackendError spawnFailed("<executable as given>: <system error text>"). A name
    // without "/" is looked up on the child's PATH by /usr/bin/env (127 when it is not there).
    // The first launch of a run blocks until the login PATH is learned; ProcessHost::launch
    // waits for that off the main thread.
    [[nodiscard]] static std::shared_ptr<ChildProcess> launch(const ProcessSpec &spec);

    ChildProcess(Token, qint32 pid);
    ~ChildProcess() override;

    [[nodiscard]] LineStream &stdoutLines() override { return m_stdoutLines; }
    [[nodiscard]] LineStream &stderrLines() override { return m_stderrLines; }
    [[nodiscard]] qint32 processID() const override { return m_pid; }
    void writeLine(QByteArrayView bytes) override;
    void closeStdin() override;
    // Skipped once the exit has been seen (the id may belong to another process by then).
    // With ownProcessGroup the whole group is signalled.
    void sendSignal(int signal) override;
    [[nodiscard]] QCoro::Task<qint32> wait() override;
    void forceCloseStreams() override;
    void stopLeftovers() override;

private:
    struct LineFeed;
    void exited();

    qint32 m_pid;
    bool m_signalsGroup = false;
    posix::UniqueFd m_groupWatch; // with ownProcessGroup: ends the group should this process die
    std::unique_ptr<posix::PipeWriter> m_stdin;
    bool m_stdinClosed = false;
    bool m_killSent = false;
    AsyncLatch<qint32> m_exit;
    std::shared_ptr<LineFeed> m_stdoutFeed;
    std::shared_ptr<LineFeed> m_stderrFeed;
    LineStream m_stdoutLines;
    LineStream m_stderrLines;
};

// Starts local child processes.
class ProcessHost final
{
public:
    // Waits (without blocking the event loop) until the login PATH is known, then launches.
    // Fails like ChildProcess::launch.
    [[nodiscard]] QCoro::Task<std::shared_ptr<ProcessHandle>> launch(ProcessSpec spec);
};

} // namespace kelvane
