#include "GitRunner.h"

#include "Async/AsyncLatch.h"
#include "Git/ConfigListingCache.h"
#include "Process/PosixSpawn.h"
#include "Util/ErrorText.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTimer>

#include <algorithm>
#include <csignal>

namespace kelvane {

namespace {

QString caseName(GitError::Kind kind)
{
    switch (kind) {
    case GitError::Kind::spawnFailed: return QStringLiteral("spawnFailed");
    case GitError::Kind::commandFailed: return QStringLiteral("commandFailed");
    case GitError::Kind::notAGitRepo: return QStringLiteral("notAGitRepo");
    case GitError::Kind::baseResolutionFailed: return QStringLiteral("baseResolutionFailed");
    case GitError::Kind::dirtyTree: return QStringLiteral("dirtyTree");
    case GitError::Kind::worktreeExists: return QStringLiteral("worktreeExists");
    case GitError::Kind::redirected: return QStringLiteral("redirected");
    }
    return QString();
}

// What one run collects; it completes when git has ended and both pipes are at end of file.
struct Collected
{
    QByteArray out;
    QByteArray err;
    int status = -1;
    int pending = 3;
    bool exited = false;
    bool timedOut = false;
    AsyncLatch<bool> done;
    std::unique_ptr<posix::PipeReader> outReader;
    std::unique_ptr<posix::PipeReader> errReader;

    void oneDone()
    {
        if (--pending == 0)
            done.set(true);
    }
};

// ---- What a repository may not make git run ---------------------------------------------------

// Set on every command: hooks and the fsmonitor run on the most harmless commands, a signing
// or verifying program on commits, merges and logs, and "ext::" remotes are commands too.
const char *const kAlwaysSet[] = {
    "core.fsmonitor=false",         "commit.gpgSign=false",   "tag.gpgSign=false",
    "merge.verifySignatures=false", "log.showSignature=false", "protocol.ext.allow=never",
};

// git's own text merge in place of a driver the repository names; it writes the result into
// the first file and exits non-zero on a conflict, as a driver does. An empty driver would
// fail every merge that reaches the file.
const char *const kTextMergeDriver = "git merge-file --marker-size=%L %A %O %B";

// A setting that names a command; when the repository's own files set it, the value the
// user's global and system files give wins again, or else the harmless one here.
struct CommandSetting
{
    const char *section;
    const char *subsection; // nullptr: none; "*": any (required); otherwise that one
    const char *variable;   // lower case, as git lists it
    const char *harmless;
};

const CommandSetting kCommandSettings[] = {
    {"core", nullptr, "sshcommand", "ssh"},
    {"core", nullptr, "askpass", ""},
    {"core", nullptr, "editor", "true"},
    {"core", nullptr, "pager", "cat"},
    {"sequence", nullptr, "editor", "true"},
    {"credential", nullptr, "helper", ""},
    {"credential", "*", "helper", ""},
    {"gpg", nullptr, "program", "gpg"},
    {"gpg", "openpgp", "program", "gpg"},
    {"gpg", "x509", "program", "gpgsm"},
    {"gpg", "ssh", "program", "ssh-keygen"},
    {"gpg", "ssh", "defaultkeycommand", ""},
    {"remote", "*", "uploadpack", "git-upload-pack"},
    {"remote", "*", "receivepack", "git-receive-pack"},
    {"merge", "*", "driver", kTextMergeDriver},
};

// A filter's four settings go together: "required" without a command fails every add.
const char *const kFilterVariables[] = {"clean", "smudge", "process", "required"};

struct ConfigKey
{
    QString section;
    std::optional<QString> subsection;
    QString variable;
};

ConfigKey splitKey(const QString &key)
{
    const qsizetype first = key.indexOf(u'.');
    const qsizetype last = key.lastIndexOf(u'.');
    if (first < 0)
        return {key.toLower(), std::nullopt, QString()};
    ConfigKey split{key.left(first).toLower(), std::nullopt, key.mid(last + 1).toLower()};
    if (last > first)
        split.subsection = key.mid(first + 1, last - first - 1);
    return split;
}

QString joinKey(const QString &section, const std::optional<QString> &subsection, const QString &variable)
{
    return subsection ? section + u'.' + *subsection + u'.' + variable : section + u'.' + variable;
}

const char *harmlessValue(const ConfigKey &key)
{
    for (const CommandSetting &setting : kCommandSettings) {
        if (key.section != QLatin1String(setting.section) || key.variable != QLatin1String(setting.variable))
            continue;
        if (!setting.subsection ? !key.subsection
                                : key.subsection
                                      && (qstrcmp(setting.subsection, "*") == 0
                                          || key.subsection->compare(QLatin1String(setting.subsection), Qt::CaseInsensitive) == 0))
            return setting.harmless;
    }
    return nullptr;
}

QStringList configArguments(const QString &key, const QString &value)
{
    return {QStringLiteral("-c"), key + u'=' + value};
}

// The -c settings for one command, from the configuration git is about to read.
QStringList safeguardArguments(const QList<ConfigListingEntry> &entries, bool userHooks)
{
    QStringList args;
    if (!userHooks)
        args << configArguments(QStringLiteral("core.hooksPath"), QStringLiteral("/dev/null"));
    for (const char *setting : kAlwaysSet)
        args << QStringLiteral("-c") << QLatin1String(setting);

    // Each key the repository sets, with its harmless value, in the order first seen.
    QList<std::pair<QString, QString>> overridden;
    QSet<QString> seen;
    const auto overrideKey = [&](const QString &key, const QString &harmless) {
        const QString folded = key.toLower();
        if (seen.contains(folded))
            return;
        seen.insert(folded);
        overridden.append({key, harmless});
    };
    for (const ConfigListingEntry &entry : entries) {
        if (!entry.fromRepository())
            continue;
        const ConfigKey key = splitKey(entry.key);
        if (key.section == QLatin1String("filter") && key.subsection) {
            for (const char *variable : kFilterVariables)
                overrideKey(joinKey(key.section, key.subsection, QLatin1String(variable)),
                            qstrcmp(variable, "required") == 0 ? QStringLiteral("false") : QString());
        } else if (const char *harmless = harmlessValue(key)) {
            overrideKey(entry.key, QLatin1String(harmless));
        }
    }
    for (const auto &[key, harmless] : std::as_const(overridden)) {
        args << configArguments(key, harmless);
        // What the user's own files say comes back after the blank, in their order.
        const QString folded = key.toLower();
        for (const ConfigListingEntry &entry : entries) {
            if (!entry.fromRepository() && entry.key.toLower() == folded)
                args << configArguments(key, entry.value);
        }
    }
    return args;
}

// The index of the subcommand in args: the first word after git's own options.
qsizetype subcommandIndex(const QStringList &args)
{
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &word = args[i];
        if (word == QLatin1String("-c") || word == QLatin1String("-C")) {
            ++i;
            continue;
        }
        if (!word.startsWith(u'-'))
            return i;
    }
    return -1;
}

// Commands that connect to a remote. A worktree's own configuration (config.worktree, and what
// it includes) lies in a folder an agent may write: where such a command connects is the
// repository's and the user's to say, and a URL, push URL or rewrite set there could not be
// blanked (they add up), so the command is refused.
const char *const kConnectingCommands[] = {"push", "fetch", "pull", "ls-remote"};

std::optional<QString> guestChosenDestination(const QList<ConfigListingEntry> &entries, const QStringList &args)
{
    const qsizetype at = subcommandIndex(args);
    if (at < 0 || std::none_of(std::begin(kConnectingCommands), std::end(kConnectingCommands),
                               [&](const char *name) { return args[at] == QLatin1String(name); }))
        return std::nullopt;
    for (const ConfigListingEntry &entry : entries) {
        if (entry.scope != QLatin1String("worktree"))
            continue;
        const ConfigKey key = splitKey(entry.key);
        const bool names = (key.section == QLatin1String("remote") && key.subsection
                            && (key.variable == QLatin1String("url") || key.variable == QLatin1String("pushurl")))
                           || (key.section == QLatin1String("url") && key.subsection
                               && (key.variable == QLatin1String("insteadof")
                                   || key.variable == QLatin1String("pushinsteadof")));
        if (names)
            return QStringLiteral("%1 sets %2: a worktree's own configuration may not choose where git connects")
                .arg(entry.origin, entry.key);
    }
    return std::nullopt;
}

// commit and merge skip their hooks; diffs run no external driver or text conversion.
QStringList withSubcommandFlags(QStringList args, bool userHooks)
{
    const qsizetype at = subcommandIndex(args);
    if (at < 0)
        return args;
    const QString &command = args[at];
    QStringList flags;
    if (command == QLatin1String("diff") || command == QLatin1String("log") || command == QLatin1String("show")) {
        flags << QStringLiteral("--no-ext-diff") << QStringLiteral("--no-textconv");
    } else if (!userHooks && command == QLatin1String("commit")) {
        flags << QStringLiteral("--no-verify");
    } else if (!userHooks && command == QLatin1String("merge")) {
        // --abort, --continue and --quit take no other option.
        const bool resumes = args.contains(QStringLiteral("--abort")) || args.contains(QStringLiteral("--continue"))
                             || args.contains(QStringLiteral("--quit"));
        if (!resumes)
            flags << QStringLiteral("--no-verify");
    }
    for (qsizetype i = 0; i < flags.size(); ++i)
        args.insert(at + 1 + i, flags[i]);
    return args;
}

QStringList locationArguments(const std::optional<GitLocation> &at)
{
    if (!at)
        return {};
    return {QStringLiteral("--git-dir=") + at->gitDir, QStringLiteral("--work-tree=") + at->workTree};
}

QStringList listingArguments(const std::optional<GitLocation> &at)
{
    return locationArguments(at)
           + QStringList{QStringLiteral("config"), QStringLiteral("--list"), QStringLiteral("--show-scope"),
                         QStringLiteral("--show-origin"), QStringLiteral("-z")};
}

// The probe asks for the system file alone, in no repository.
const char *const kProbeUnset[] = {"GIT_CONFIG_SYSTEM", "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"};

QStringList systemFileProbe()
{
    return {QStringLiteral("config"), QStringLiteral("--system"), QStringLiteral("--edit")};
}

// Ours first, the caller's over them, and the common folder the location names over both.
Environment gitEnvironment(const Environment &callerEnv, const std::optional<GitLocation> &at, bool safeguards)
{
    Environment env{{QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0")},
                    {QStringLiteral("GIT_OPTIONAL_LOCKS"), QStringLiteral("0")}};
    if (safeguards) {
        env.insert(QStringLiteral("GIT_EDITOR"), QStringLiteral("true"));
        env.insert(QStringLiteral("GIT_SEQUENCE_EDITOR"), QStringLiteral("true"));
        env.insert(QStringLiteral("GIT_PAGER"), QStringLiteral("cat"));
        env.insert(QStringLiteral("GIT_MERGE_AUTOEDIT"), QStringLiteral("no"));
    }
    for (auto it = callerEnv.cbegin(); it != callerEnv.cend(); ++it)
        env.insert(it.key(), it.value());
    // Git would read the admin folder's "commondir" otherwise.
    if (at)
        env.insert(QStringLiteral("GIT_COMMON_DIR"), at->commonDir);
    return env;
}

void refuseMismatch(const std::optional<GitLocation> &at)
{
    if (!at)
        return;
    if (const std::optional<QString> wrong = at->mismatch())
        throw GitError::redirected(*wrong);
}

} // namespace

GitError::GitError(Kind kind, QString text, qint32 status, QString stderrText)
    : m_kind(kind)
    , m_text(std::move(text))
    , m_status(status)
    , m_stderr(std::move(stderrText))
{
    settleWhat();
}

GitError GitError::spawnFailed(QString text) { return {Kind::spawnFailed, std::move(text)}; }
GitError GitError::commandFailed(QString command, qint32 status, QString stderrText)
{
    return {Kind::commandFailed, std::move(command), status, std::move(stderrText)};
}
GitError GitError::notAGitRepo(QString path) { return {Kind::notAGitRepo, std::move(path)}; }
GitError GitError::baseResolutionFailed(QString ref, QString stderrText)
{
    return {Kind::baseResolutionFailed, std::move(ref), 0, std::move(stderrText)};
}
GitError GitError::dirtyTree(QString path) { return {Kind::dirtyTree, std::move(path)}; }
GitError GitError::worktreeExists(QString path) { return {Kind::worktreeExists, std::move(path)}; }
GitError GitError::redirected(QString text) { return {Kind::redirected, std::move(text)}; }

QString GitError::description() const
{
    const QString name = caseName(m_kind);
    const QString text = ErrorText::quoted(m_text);
    switch (m_kind) {
    case Kind::spawnFailed:
    case Kind::notAGitRepo:
    case Kind::redirected: return name + u'(' + text + u')';
    case Kind::commandFailed:
        return name + QStringLiteral("(command: ") + text + QStringLiteral(", status: ") + QString::number(m_status)
               + QStringLiteral(", stderr: ") + ErrorText::quoted(m_stderr) + u')';
    case Kind::baseResolutionFailed:
        return name + QStringLiteral("(ref: ") + text + QStringLiteral(", stderr: ") + ErrorText::quoted(m_stderr) + u')';
    case Kind::dirtyTree:
    case Kind::worktreeExists: return name + QStringLiteral("(path: ") + text + u')';
    }
    return name;
}

GitRunner GitRunner::withTimeLimit(std::chrono::milliseconds limit) const
{
    GitRunner limited = *this;
    limited.m_timeLimit = limit;
    return limited;
}

GitRunner GitRunner::otherTool(QString executable)
{
    GitRunner runner(std::move(executable));
    runner.m_safeguards = false;
    return runner;
}

GitRunner GitRunner::withUserHooks() const
{
    GitRunner runner = *this;
    runner.m_userHooks = true;
    return runner;
}

QCoro::Task<GitCommandResult> GitRunner::run(QStringList args, QString cwd, Environment env) const
{
    auto running = run(std::move(args), std::move(cwd), std::move(env), CancellationToken());
    co_return co_await running;
}

QCoro::Task<GitCommandResult> GitRunner::run(QStringList args, QString cwd, Environment env,
                                             CancellationToken cancelled) const
{
    auto running = guarded(std::nullopt, std::move(args), std::move(cwd), std::move(env), std::move(cancelled));
    co_return co_await running;
}

QCoro::Task<GitCommandResult> GitRunner::run(QStringList args, GitLocation at, Environment env) const
{
    QString cwd = at.workTree;
    auto running = guarded(std::move(at), std::move(args), std::move(cwd), std::move(env), CancellationToken());
    co_return co_await running;
}

QCoro::Task<QString> GitRunner::checked(QStringList args, GitLocation at, Environment env, QSet<qint32> acceptStatuses) const
{
    const GitCommandResult result = co_await run(args, std::move(at), std::move(env));
    if (!acceptStatuses.contains(result.status))
        throw GitError::commandFailed(QStringLiteral("git ") + args.join(u' '), result.status, result.stderrText);
    co_return result.stdoutText.trimmed();
}

QCoro::Task<GitCommandResult> GitRunner::guarded(std::optional<GitLocation> at, QStringList args, QString cwd,
                                                 Environment env, CancellationToken cancelled) const
{
    if (!m_safeguards) {
        auto running = launch(std::move(args), std::move(cwd), gitEnvironment(env, std::nullopt, false), cancelled);
        co_return co_await running;
    }
    refuseMismatch(at);
    const Environment full = gitEnvironment(env, at, true);
    // The configuration this command will read, includes followed, for the drivers it names.
    Listed listed = co_await listing(at, cwd, full, cancelled);
    if (listed.cancelled)
        co_return *listed.cancelled;
    if (const std::optional<QString> chosen = guestChosenDestination(listed.entries, args))
        throw GitError::redirected(*chosen);
    QStringList armed = locationArguments(at) + safeguardArguments(listed.entries, m_userHooks)
                        + withSubcommandFlags(std::move(args), m_userHooks);
    auto running = launch(std::move(armed), std::move(cwd), full, std::move(cancelled));
    co_return co_await running;
}

QCoro::Task<GitRunner::Listed> GitRunner::listing(std::optional<GitLocation> at, QString cwd, Environment full,
                                                  CancellationToken cancelled) const
{
    ConfigListingCache &cache = ConfigListingCache::shared();
    const QMap<QString, QString> seen = posix::inheritedEnvironment(full);
    const QString key = ConfigListingCache::keyOf(m_executable, at, cwd);
    if (std::optional<QList<ConfigListingEntry>> kept = cache.find(key, seen))
        co_return Listed{std::move(*kept), std::nullopt};

    const QString searchPath = seen.value(QStringLiteral("PATH"));
    std::optional<std::optional<QString>> systemFile = cache.systemFile(m_executable, searchPath);
    if (!systemFile) {
        // Git names its system file to the editor it starts for it; nothing is edited.
        Environment probeEnv = full;
        probeEnv.insert(QStringLiteral("GIT_EDITOR"), QStringLiteral("printf '%s\\n'"));
        for (const char *name : kProbeUnset)
            probeEnv.remove(QLatin1String(name));
        const GitCommandResult probe = co_await launch(systemFileProbe(), QDir::rootPath(), probeEnv, cancelled);
        if (cancelled.isCancelled())
            co_return Listed{{}, probe};
        const QString named = probe.stdoutText.endsWith(u'\n') ? probe.stdoutText.chopped(1) : probe.stdoutText;
        systemFile = probe.ok() && QDir::isAbsolutePath(named) && !named.contains(u'\n') ? std::optional(named)
                                                                                        : std::nullopt;
        cache.setSystemFile(m_executable, searchPath, *systemFile);
    }

    const qint64 started = ConfigListingCache::wallClockNs();
    const GitCommandResult listed = co_await launch(listingArguments(at), cwd, full, cancelled);
    if (cancelled.isCancelled())
        co_return Listed{{}, listed};
    if (!listed.ok())
        co_return Listed{};
    QList<ConfigListingEntry> entries = ConfigListingCache::parse(listed.stdoutText);
    cache.store(key, seen, at, cwd, entries, started, *systemFile);
    co_return Listed{std::move(entries), std::nullopt};
}

QCoro::Task<QList<ConfigListingEntry>> GitRunner::configListing(QString cwd, Environment env) const
{
    const Environment full = gitEnvironment(env, std::nullopt, m_safeguards);
    Listed listed = co_await listing(std::nullopt, std::move(cwd), full, CancellationToken());
    co_return std::move(listed.entries);
}

GitCommandResult GitRunner::runBlocking(const QStringList &args, const GitLocation &at) const
{
    const std::optional<GitLocation> location = at;
    refuseMismatch(location);
    QProcessEnvironment processEnv = QProcessEnvironment::systemEnvironment();
    const Environment env = gitEnvironment({}, location, true);
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        processEnv.insert(it.key(), it.value());
    const auto runOnce = [&](const QStringList &words) {
        QProcess process;
        process.setProgram(m_executable);
        process.setArguments(words);
        process.setWorkingDirectory(at.workTree);
        process.setProcessEnvironment(processEnv);
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        if (!process.waitForStarted(-1))
            throw GitError::spawnFailed(m_executable + QStringLiteral(": ") + process.errorString());
        process.waitForFinished(-1);
        GitCommandResult result;
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : 128 + SIGKILL;
        result.stdoutText = QString::fromUtf8(process.readAllStandardOutput());
        result.stderrText = QString::fromUtf8(process.readAllStandardError());
        return result;
    };
    const GitCommandResult listing = runOnce(listingArguments(location));
    const QList<ConfigListingEntry> entries = listing.ok() ? ConfigListingCache::parse(listing.stdoutText)
                                                           : QList<ConfigListingEntry>();
    if (const std::optional<QString> chosen = guestChosenDestination(entries, args))
        throw GitError::redirected(*chosen);
    return runOnce(locationArguments(location) + safeguardArguments(entries, m_userHooks)
                   + withSubcommandFlags(args, m_userHooks));
}

QCoro::Task<GitCommandResult> GitRunner::launch(QStringList args, QString cwd, Environment env,
                                                CancellationToken cancelled) const
{
    posix::SpawnRequest request = posix::commandRequest(m_executable, args, cwd, posix::inheritedEnvironment(env));
    request.stdinKind = posix::Stream::Null;
    request.newSession = true;

    auto spawned = posix::spawn(request);
    if (const int *error = std::get_if<int>(&spawned))
        throw GitError::spawnFailed(m_executable + QStringLiteral(": ") + ErrorText::ofErrno(*error));
    posix::SpawnedChild &child = std::get<posix::SpawnedChild>(spawned);
    // Also when this task is abandoned: the watch's end closes and the group goes.
    posix::GroupWatch watch = posix::watchGroup(child.pid);
    const pid_t group = child.pid;

    auto collected = std::make_shared<Collected>();
    Collected *raw = collected.get();
    collected->outReader = std::make_unique<posix::PipeReader>(
        std::move(child.stdoutRead), [raw](QByteArrayView chunk) { raw->out.append(chunk); },
        [raw] { raw->oneDone(); });
    collected->errReader = std::make_unique<posix::PipeReader>(
        std::move(child.stderrRead), [raw](QByteArrayView chunk) { raw->err.append(chunk); },
        [raw] { raw->oneDone(); });
    posix::ExitWatcher::watch(child.pid, std::move(child.pidfd), [collected](int status) {
        collected->status = status;
        collected->exited = true;
        collected->oneDone();
    });
    // Until the exit is seen the group id cannot belong to anyone else.
    const size_t cancelHandler = cancelled.onCancel([collected, group] {
        if (!collected->exited)
            ::kill(-group, SIGKILL);
    });
    std::unique_ptr<QTimer> limit;
    if (m_timeLimit) {
        limit = std::make_unique<QTimer>();
        limit->setSingleShot(true);
        QObject::connect(limit.get(), &QTimer::timeout, [collected, group] {
            if (collected->exited)
                return;
            collected->timedOut = true;
            ::kill(-group, SIGKILL);
        });
        limit->start(*m_timeLimit);
    }

    const AsyncLatch<bool> done = collected->done;
    co_await done.wait();
    limit.reset();
    cancelled.removeHandler(cancelHandler);
    posix::releaseGroupWatch(watch.writeEnd);
    GitCommandResult result;
    result.status = collected->status;
    result.stdoutText = QString::fromUtf8(collected->out);
    result.stderrText = QString::fromUtf8(collected->err);
    result.timedOut = collected->timedOut;
    co_return result;
}

QCoro::Task<QString> GitRunner::checked(QStringList args, QString cwd, Environment env,
                                        QSet<qint32> acceptStatuses) const
{
    const GitCommandResult result = co_await run(args, std::move(cwd), std::move(env));
    if (!acceptStatuses.contains(result.status))
        throw GitError::commandFailed(QStringLiteral("git ") + args.join(u' '), result.status, result.stderrText);
    co_return result.stdoutText.trimmed();
}

} // namespace kelvane
