#pragma once

#include "Async/CancellationToken.h"

#include "Base/Error.h"
#include "Git/ConfigListingCache.h"
#include "Git/GitLocation.h"
#include "Process/PosixSpawn.h"
#include "Process/ProcessHandle.h"

#include <QtCore/QByteArrayList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <optional>

namespace kelvane {

// The status and whole output of one git command. The two texts are UTF-8 with every invalid
// sequence replaced by U+FFFD, nothing trimmed; stdoutBytes is standard output as git wrote it,
// for what names paths (which are bytes).
struct GitCommandResult final
{
    qint32 status = 0; // the exit code; a death by signal N reads 128 + N
    QString stdoutText;
    QString stderrText;
    bool timedOut = false; // ended by the runner's time limit
    QByteArray stdoutBytes;

    [[nodiscard]] bool ok() const { return status == 0; }
    // The bytes are the text's source: a result compares by what it says.
    friend bool operator==(const GitCommandResult &a, const GitCommandResult &b)
    {
        return a.status == b.status && a.stdoutText == b.stdoutText && a.stderrText == b.stderrText
               && a.timedOut == b.timedOut;
    }
};

// A setting handed to git whole, through GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>: "-c
// key=value" is split by git at the first "=", and the key of a driver may hold "=" and any
// byte but a newline.
struct ConfigOverride final
{
    QByteArray key;
    QByteArray value;
};

// The error of git work. description() names the case and its payload, for logs and tests, e.g.
// commandFailed(command: "git fetch", status: 128, stderr: "fatal: ...\n"); userText() is git's
// own message in plain text ("fatal: ..." lines; an unreachable server as "Could not reach
// host:port: connection refused").
class GitError final : public Error
{
public:
    enum class Kind {
        spawnFailed,
        commandFailed,
        notAGitRepo,
        baseResolutionFailed,
        dirtyTree,
        worktreeExists,
        redirected,
        noCommitIdentity,
    };

    [[nodiscard]] static GitError spawnFailed(QString text);
    [[nodiscard]] static GitError commandFailed(QString command, qint32 status, QString stderrText);
    [[nodiscard]] static GitError notAGitRepo(QString path);
    [[nodiscard]] static GitError baseResolutionFailed(QString ref, QString stderrText);
    [[nodiscard]] static GitError dirtyTree(QString path);
    [[nodiscard]] static GitError worktreeExists(QString path);
    // A checkout whose git files no longer name the folders the application recorded for it;
    // the text says which file.
    [[nodiscard]] static GitError redirected(QString text);
    // A commit git refuses to make: it has no name and email for the user and cannot guess them.
    [[nodiscard]] static GitError noCommitIdentity();

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The string payload of spawnFailed, notAGitRepo and redirected, the command of commandFailed, the ref
    // of baseResolutionFailed, the path of dirtyTree and worktreeExists.
    [[nodiscard]] const QString &text() const { return m_text; }
    [[nodiscard]] qint32 status() const { return m_status; }             // commandFailed
    [[nodiscard]] const QString &stderrText() const { return m_stderr; } // commandFailed, baseResolutionFailed
    [[nodiscard]] QString description() const override;
    [[nodiscard]] QString userText() const override;
    // What git's standard error says went wrong, in plain text; empty when it says nothing.
    [[nodiscard]] static QString plainMessage(const QString &stderrText);
    // noCommitIdentity's text: what is missing and where to set it.
    [[nodiscard]] static QString noCommitIdentityText();

    friend bool operator==(const GitError &a, const GitError &b)
    {
        return a.m_kind == b.m_kind && a.m_text == b.m_text && a.m_status == b.m_status && a.m_stderr == b.m_stderr;
    }

private:
    GitError(Kind kind, QString text, qint32 status = 0, QString stderrText = QString());

    Kind m_kind;
    QString m_text;
    qint32 m_status;
    QString m_stderr;
};

// Runs git once per call, without terminal prompts or optional locks, and collects both whole
// outputs. Git is found on the application's own PATH (not the login one), and reads the null
// device as standard input. Both pipes are read on the event loop from the launch on, so git
// never blocks on a full pipe and any number of calls can run at once. There is no time limit
// unless one is given with withTimeLimit.
// Git runs in a process group of its own that a watchdog ends should this process die, so that
// nothing it started (a credential helper, ssh) outlives us.
//
// A repository's configuration and hooks are written by whoever can write its folder, agents
// included, so git runs nothing they name: no hooks (commit and merge also get --no-verify),
// no fsmonitor, no signing program, no editor or pager, diffs without external drivers or
// text conversion, and every filter driver, merge driver, ssh command, credential helper,
// askpass, gpg program and upload/receive pack the repository's own files (or files they
// include) set is blanked or put back to what the user's global and system files say; a
// blanked merge driver merges as git's own text merge does; so are trailer commands and the
// alternates' refs command. No repository in a subfolder (a submodule, or one an agent made) is
// entered: status and the diffs ignore submodules, and nothing recurses into them. A git://
// address gets no proxy command the repository names (GIT_PROXY_COMMAND is set empty unless the
// user's environment sets it or the user's own files name the only proxy). These
// settings reach git through its environment (GIT_CONFIG_COUNT and its pairs), after any the
// environment carries already; a count there git could not read fails the call as git would.
// What the configuration sets is read once and kept until one of the files it came from
// changes (ConfigListingCache).
// A push, fetch, pull or ls-remote is refused (GitError redirected) when a worktree's own
// configuration names a remote URL, push URL or URL rewrite: those add to the repository's and
// cannot be blanked.
class GitRunner final
{
public:
    explicit GitRunner(QString executable) : m_executable(std::move(executable)) {}
    // Another command-line tool (gh), run the same way but given its arguments unchanged.
    [[nodiscard]] static GitRunner otherTool(QString executable);

    [[nodiscard]] const QString &executable() const { return m_executable; }
    // A copy whose calls end git's whole process group once it has run this long; such a run's
    // result has timedOut set and the status of the kill.
    [[nodiscard]] GitRunner withTimeLimit(std::chrono::milliseconds limit) const;
    [[nodiscard]] std::optional<std::chrono::milliseconds> timeLimit() const { return m_timeLimit; }
    // A copy whose git gets at most this much address space (0: as much as ours): past it its
    // allocations fail and git ends with an error.
    [[nodiscard]] GitRunner withAddressSpaceLimit(quint64 bytes) const;
    // A copy under which the repository's hooks run (and commits and merges verify): only for
    // commits and merges the user asks for in a project that runs no sandbox.
    [[nodiscard]] GitRunner withUserHooks() const;

    // A non-zero status is a normal result. Throws GitError spawnFailed when git cannot be
    // started (for example a missing working directory).
    [[nodiscard]] QCoro::Task<GitCommandResult> run(QStringList args, QString cwd, Environment env = {}) const;
    // The same; a cancel ends git's whole process group, and the result is what git's end gives.
    [[nodiscard]] QCoro::Task<GitCommandResult> run(QStringList args, QString cwd, Environment env,
                                                    CancellationToken cancelled) const;
    // Standard output trimmed at both ends; throws GitError commandFailed when the status is
    // not accepted.
    [[nodiscard]] QCoro::Task<QString> checked(QStringList args, QString cwd, Environment env = {},
                                               QSet<qint32> acceptStatuses = {0}) const;

    // The same in a checkout the application knows: git is given its git folder, work tree and
    // common folder and looks for none of them. Throws GitError redirected, running nothing,
    // when the checkout's files no longer agree with the location (GitLocation::mismatch).
    [[nodiscard]] QCoro::Task<GitCommandResult> run(QStringList args, GitLocation at, Environment env = {}) const;
    [[nodiscard]] QCoro::Task<QString> checked(QStringList args, GitLocation at, Environment env = {},
                                               QSet<qint32> acceptStatuses = {0}) const;
    // For work already on the thread pool: the same, run to its end on the calling thread.
    [[nodiscard]] GitCommandResult runBlocking(const QStringList &args, const GitLocation &at) const;

    // The values one configuration file gives a key, read by git from that file alone (no
    // includes, no other scope, no repository), on the calling thread; nullopt when git could not
    // read the file; throws GitError spawnFailed when git cannot be started or is not on the
    // PATH. Git only parses the file: nothing in it runs.
    [[nodiscard]] std::optional<QByteArrayList> fileValuesBlocking(const QString &file, const QByteArray &key) const;

    // The configuration git reads in cwd, every scope in git's order; empty when git could not
    // read it. The listing the safeguards use, so usually no git process.
    [[nodiscard]] QCoro::Task<QList<ConfigListingEntry>> configListing(QString cwd, Environment env = {}) const;

private:
    // What one run collects, as bytes.
    struct Output
    {
        qint32 status = -1;
        QByteArray out;
        QByteArray err;
        bool timedOut = false;
    };
    struct Listed
    {
        QList<ConfigListingEntry> entries;
        std::optional<GitCommandResult> cancelled; // the run a cancel ended
    };
    [[nodiscard]] QCoro::Task<Listed> listing(std::optional<GitLocation> at, QString cwd, Environment full,
                                              CancellationToken cancelled) const;
    [[nodiscard]] QCoro::Task<Output> launch(QStringList args, QString cwd, Environment env,
                                             QList<ConfigOverride> overrides, CancellationToken cancelled) const;
    [[nodiscard]] posix::SpawnRequest request(const QStringList &args, const QString &cwd, const Environment &env,
                                              const QList<ConfigOverride> &overrides) const;
    [[nodiscard]] Output runToEnd(const posix::SpawnRequest &request) const;
    [[nodiscard]] static GitCommandResult resultOf(const Output &output);
    [[nodiscard]] QCoro::Task<GitCommandResult> guarded(std::optional<GitLocation> at, QStringList args, QString cwd,
                                                        Environment env, CancellationToken cancelled) const;

    QString m_executable;
    std::optional<std::chrono::milliseconds> m_timeLimit;
    quint64 m_addressSpaceLimit = 0;
    bool m_safeguards = true;
    bool m_userHooks = false;
};

} // namespace kelvane
