#pragma once

// The POSIX layer under the process handles and the git runner: launching with
// posix_spawn, pipe ends watched on the event loop, and exits seen through a pidfd.
//
// Every pipe is created close-on-exec and the child closes every descriptor above 2, so no
// child inherits another child's pipe end (which would keep that child's stream open).
// SIGPIPE is ignored process-wide, so writing to a dead child fails instead of killing us;
// children get the default disposition back.

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <variant>

class QSocketNotifier;

namespace kelvane::posix {

// Owns one file descriptor.
class UniqueFd final
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool isValid() const { return m_fd >= 0; }
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Idempotent; called by every launch path.
void ignoreSigpipe();

// File: the request's output file, made 0600 or emptied (stdout only). Stdout: where stdout goes
// (stderr only).
enum class Stream { Pipe, Null, File, Stdout };

struct SpawnRequest
{
    QString program;                  // the path handed to posix_spawn
    QStringList arguments;            // after argv[0], which is the program
    QString workingDirectory;         // empty: inherit ours
    QList<QByteArray> environment;    // "NAME=value" entries, exactly the child's environment
    Stream stdinKind = Stream::Null;
    Stream stdoutKind = Stream::Pipe;
    Stream stderrKind = Stream::Pipe;
    bool newSession = false;          // setsid(): no controlling terminal, no terminal signals
    QString outputFile;               // with Stream::File
    // The child's address space (RLIMIT_AS, soft and hard), in bytes; 0: ours. Set by /bin/sh's
    // ulimit before it execs the program, since posix_spawn has no way to set it. So the child is
    // /bin/sh until that exec (its /proc entry, its argv), and a missing /bin/sh fails the spawn
    // (ENOENT) whatever the program; a program that cannot be run fails after it, as the shell's
    // exit status 126 or 127.
    quint64 addressSpaceLimit = 0;
};

struct SpawnedChild
{
    pid_t pid = -1;
    UniqueFd pidfd;       // readable once the child has ended
    UniqueFd stdinWrite;  // with Stream::Pipe
    UniqueFd stdoutRead;  // with Stream::Pipe; non-blocking
    UniqueFd stderrRead;  // with Stream::Pipe; non-blocking
};

// The launched child, or the errno of the failure (nothing of the child remains then).
[[nodiscard]] std::variant<SpawnedChild, int> spawn(const SpawnRequest &request);

// The environment of this process at this moment, by name.
[[nodiscard]] QMap<QString, QString> currentEnvironment();
[[nodiscard]] QList<QByteArray> environmentEntries(const QMap<QString, QString> &environment);
// Ours with the overrides on top: a name in both takes the override's value.
[[nodiscard]] QMap<QString, QString> inheritedEnvironment(const QMap<QString, QString> &overrides);
// How every command is started: a name with "/" is run as it is, any other name is looked up on
// the child's PATH by /usr/bin/env. Exactly the given environment; streams as the defaults.
[[nodiscard]] SpawnRequest commandRequest(const QString &executable, const QStringList &arguments,
                                          const QString &workingDirectory, const QMap<QString, QString> &environment);

// Ends a process group when this process dies, however it dies: a shell in a session of its own
// waits on a pipe whose only writer we hold. When the pipe ends without a line (we are gone,
// and the kernel closed our end) it sends the group SIGTERM, then SIGKILL after two seconds.
// Our end is invalid when the shell could not be started; releaseGroupWatch() stands it down.
// Needs an event loop on this thread, which reaps the shell.
struct GroupWatch
{
    UniqueFd writeEnd;
    pid_t watcher = -1; // the shell
};
[[nodiscard]] GroupWatch watchGroup(pid_t group);
void releaseGroupWatch(UniqueFd &writeEnd);
// For a group whose owner goes while it runs: the watch stays until the group has no member
// left, then is stood down, so that neither the shell nor our end outlives the group. Looked
// at every kEmptyGroupPollMs on this thread's event loop.
inline constexpr int kEmptyGroupPollMs = 1000;
void releaseGroupWatchWhenEmpty(pid_t group, UniqueFd writeEnd);

// Reaps an ended child without blocking: its exit status, a death by signal N as 128 + N;
// nothing while it still runs.
[[nodiscard]] std::optional<int> reapIfEnded(pid_t pid);

// Watches a child's pidfd on the current thread's event loop, reaps the child once it ends and
// reports the status. It owns itself: it lives until the child has been reaped, even when
// whoever started it is gone, so no child is left unreaped.
class ExitWatcher final : public QObject
{
public:
    static void watch(pid_t pid, UniqueFd pidfd, std::function<void(int status)> onExit);

private:
    ExitWatcher(pid_t pid, UniqueFd pidfd, std::function<void(int)> onExit);
    void check();

    pid_t m_pid;
    UniqueFd m_pidfd;
    std::function<void(int)> m_onExit;
    QSocketNotifier *m_notifier = nullptr;
};

// Reads a non-blocking pipe end on the event loop and hands over what arrives.
class PipeReader final
{
public:
    PipeReader(UniqueFd fd, std::function<void(QByteArrayView)> onData, std::function<void()> onEnd);
    ~PipeReader();
    PipeReader(const PipeReader &) = delete;
    PipeReader &operator=(const PipeReader &) = delete;

    [[nodiscard]] bool isOpen() const { return m_fd.isValid(); }
    // Reads what the pipe holds right now, then closes our end; onEnd runs once either way.
    void readAvailableAndClose();
    // Closes our end without reading or reporting anything more.
    void stop();

private:
    // Reads up to budget bytes; true at end of file or on a read error.
    bool readSome(qsizetype budget);
    void finish();

    UniqueFd m_fd;
    std::function<void(QByteArrayView)> m_onData;
    std::function<void()> m_onEnd;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// Writes to a non-blocking pipe end without ever blocking: what the pipe cannot take now is
// kept in order and written as the reader makes room.
class PipeWriter final
{
public:
    explicit PipeWriter(UniqueFd fd);
    ~PipeWriter();
    PipeWriter(const PipeWriter &) = delete;
    PipeWriter &operator=(const PipeWriter &) = delete;

    // Queues the bytes and writes what fits; throws std::system_error when writing fails now,
    // or when an earlier write failed in the background.
    void write(QByteArrayView bytes);
    // Closes once everything queued has been written (at once when nothing is queued).
    void close();

private:
    void flush();

    UniqueFd m_fd;
    QByteArray m_pending;
    int m_error = 0;
    bool m_closeWhenFlushed = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace kelvane::posix
