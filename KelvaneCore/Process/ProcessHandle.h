#pragma once

#include "Async/AsyncChannel.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace kelvane {

// What a launched process's standard input is.
enum class StdinMode {
    pipe,   // a pipe, open for writeLine() until closeStdin()
    closed, // the null device: the child reads end of file at once; writeLine() always fails
};

// Variables by name; case-sensitive, as the kernel sees them.
using Environment = QMap<QString, QString>;

// What to launch as a local process, and how.
struct ProcessSpec final
{
    ProcessSpec(QString executable, QStringList args, QString cwd, Environment env, StdinMode stdinMode)
        : executable(std::move(executable)), args(std::move(args)), cwd(std::move(cwd)), env(std::move(env)),
          stdinMode(stdinMode)
    {
    }

    QString executable; // a path when it contains "/", otherwise a command looked up on PATH
    QStringList args;
    QString cwd;
    Environment env;    // added to the inherited environment, replacing variables of the same name
    StdinMode stdinMode;
    // In a session and process group of its own, so that signals reach its descendants too.
    bool ownProcessGroup = false;
    // Longer output lines are cut and marked (LineSplitter); 0: no limit.
    qsizetype maxLineBytes = 0;

    friend bool operator==(const ProcessSpec &, const ProcessSpec &) = default;
};

// One supervised process: a local child, or a process inside a sandbox container.
//
// Contract of every implementation:
// - The two line streams carry the output cut as LineSplitter cuts it; an unterminated last
//   piece is the final element. Each buffers without bound and ends at the end of the output
//   or at forceCloseStreams(). One consumer per stream; the handle owns both receivers.
// - writeLine() writes the bytes plus one LF, in call order. It throws BackendError notRunning
//   when standard input is not open; other write failures are thrown as they come.
// - closeStdin() may be called any number of times. sendSignal() uses POSIX numbers and never
//   fails. wait() may be awaited by any number of callers, at once when the process ended.
// Handles are shared (std::shared_ptr); the shared operations below keep the handle alive for
// as long as their background work runs. All calls are made on the main thread.
class ProcessHandle : public std::enable_shared_from_this<ProcessHandle>
{
public:
    using LineStream = AsyncChannel<QByteArray>::Receiver;

    virtual ~ProcessHandle() = default;

    [[nodiscard]] virtual LineStream &stdoutLines() = 0;
    [[nodiscard]] virtual LineStream &stderrLines() = 0;
    // 0 or less when there is no process id.
    [[nodiscard]] virtual qint32 processID() const = 0;
    virtual void writeLine(QByteArrayView bytes) = 0;
    virtual void closeStdin() = 0;
    virtual void sendSignal(int signal) = 0;
    // The exit status once the process has ended.
    [[nodiscard]] virtual QCoro::Task<qint32> wait() = 0;
    // Ends both streams even though the writing side has not closed them.
    virtual void forceCloseStreams() {}
    // After the process ended: stops what it left running in its own process group (when it has
    // one), then ends both streams.
    virtual void stopLeftovers() { forceCloseStreams(); }

    // True when the process was seen to end within the limit. Never fails.
    [[nodiscard]] QCoro::Task<bool> waitForExit(std::chrono::nanoseconds within);
    // SIGTERM, grace, SIGKILL, grace, forceCloseStreams(); returns as soon as the exit is seen.
    [[nodiscard]] QCoro::Task<void> terminate(std::chrono::nanoseconds grace);
    // Sends SIGINT now; a background task then kills the process when the grace runs out.
    void interruptThenKill(std::chrono::nanoseconds grace);
    // Sends nothing now; a background task kills the process when the grace runs out.
    void killGroupAfter(std::chrono::nanoseconds grace);
    // A background task ends both streams when they are still open the grace after the exit: a
    // descendant that holds them must not keep the reader waiting.
    void closeStreamsAfterExit(std::chrono::nanoseconds grace);

protected:
    ProcessHandle() = default;
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;
};

} // namespace kelvane
