#include "GitRunner.h"

#include "Async/AsyncLatch.h"
#include "Git/ConfigListingCache.h"
#include "Process/PosixSpawn.h"
#include "Util/ErrorText.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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
    case GitError::Kind::noCommitIdentity: return QStringLiteral("noCommitIdentity");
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
const std::pair<const char *, const char *> kAlwaysSet[] = {
    {"core.fsmonitor", "false"},         {"commit.gpgSign", "false"},    {"tag.gpgSign", "false"},
    {"merge.verifySignatures", "false"}, {"log.showSignature", "false"}, {"protocol.ext.allow", "never"},
    // A repository in a subfolder (a submodule, or one an agent made) is never entered: its own
    // configuration would run. The option added to status and the diffs below is what wins over a
    // ".gitmodules" in the work tree; these cover the rest. (diff.ignoreSubmodules would also make
    // a commit of a submodule change alone "nothing to commit", and hide one that is staged.)
    {"status.submoduleSummary", "false"}, {"diff.submodule", "short"},        {"submodule.recurse", "false"},
    {"fetch.recurseSubmodules", "false"}, {"push.recurseSubmodules", "no"},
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
    // Run with an alternate's folder after it, by fetches and pushes of a repository that has one;
    // this lists the alternate's refs as git does without it.
    {"core", nullptr, "alternaterefscommand", R"cmd(f() { git --git-dir="$1" for-each-ref --format="%(objectname)"; }; f)cmd"},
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
    // Run for "commit --trailer" and interpret-trailers, "command" even for trailers not asked for.
    {"trailer", "*", "command", ""},
    {"trailer", "*", "cmd", ""},
};

// The commands of a filter driver. An empty "process" is set, and stops git from using
// "clean" and "smudge": only the ones the repository sets are blanked.
const char *const kFilterCommands[] = {"clean", "smudge", "process"};

// A key as git lists it: section and variable in lower case, the subsection as written, which
// may hold dots, "=" and any byte but a newline.
struct ConfigKey
{
    QByteArray section;
    std::optional<QByteArray> subsection;
    QByteArray variable;

    // The same setting exactly when the same text: subsections differ by case.
    [[nodiscard]] QByteArray joined() const
    {
        return subsection ? section + '.' + *subsection + '.' + variable : section + '.' + variable;
    }
};

ConfigKey splitKey(const QByteArray &key)
{
    const qsizetype first = key.indexOf('.');
    const qsizetype last = key.lastIndexOf('.');
    if (first < 0)
        return {key.toLower(), std::nullopt, QByteArray()};
    ConfigKey split{key.left(first).toLower(), std::nullopt, key.mid(last + 1).toLower()};
    if (last > first)
        split.subsection = key.mid(first + 1, last - first - 1);
    return split;
}

const char *harmlessValue(const ConfigKey &key)
{
    for (const CommandSetting &setting : kCommandSettings) {
        if (key.section != setting.section || key.variable != setting.variable)
            continue;
        if (!setting.subsection ? !key.subsection
                                : key.subsection
                                      && (qstrcmp(setting.subsection, "*") == 0
                                          || key.subsection->compare(setting.subsection, Qt::CaseInsensitive) == 0))
            return setting.harmless;
    }
    return nullptr;
}

// The settings for one command, from the configuration git is about to read.
QList<ConfigOverride> safeguardOverrides(const QList<ConfigListingEntry> &entries, bool userHooks)
{
    QList<ConfigOverride> overrides;
    if (!userHooks)
        overrides.append({QByteArrayLiteral("core.hooksPath"), QByteArrayLiteral("/dev/null")});
    for (const auto &[key, value] : kAlwaysSet)
        overrides.append({QByteArray(key), QByteArray(value)});

    // Each key the repository sets, with its harmless value, in the order first seen.
    QList<ConfigOverride> overridden;
    QSet<QByteArray> seen;
    const auto overrideKey = [&](const QByteArray &key, const QByteArray &harmless) {
        if (seen.contains(key))
            return;
        seen.insert(key);
        overridden.append({key, harmless});
    };
    for (const ConfigListingEntry &entry : entries) {
        if (!entry.fromRepository())
            continue;
        const ConfigKey key = splitKey(entry.key);
        if (key.section == "filter" && key.subsection) {
            if (std::any_of(std::begin(kFilterCommands), std::end(kFilterCommands),
                            [&](const char *command) { return key.variable == command; }))
                overrideKey(key.joined(), QByteArray());
            // "required" without a command fails every add.
            overrideKey(ConfigKey{key.section, key.subsection, "required"}.joined(), QByteArrayLiteral("false"));
        } else if (const char *harmless = harmlessValue(key)) {
            overrideKey(key.joined(), harmless);
        }
    }
    for (const ConfigOverride &blank : std::as_const(overridden)) {
        overrides.append(blank);
        // What the user's own files say comes back after the blank, in their order.
        for (const ConfigListingEntry &entry : entries) {
            if (!entry.fromRepository() && splitKey(entry.key).joined() == blank.key)
                overrides.append({blank.key, entry.value});
        }
    }
    return overrides;
}

const QByteArray kCountName = QByteArrayLiteral("GIT_CONFIG_COUNT");

QByteArray keyName(qsizetype index)
{
    return "GIT_CONFIG_KEY_" + QByteArray::number(index);
}
QByteArray valueName(qsizetype index)
{
    return "GIT_CONFIG_VALUE_" + QByteArray::number(index);
}

// More than any environment holds: a count beyond is not one to look up pair by pair.
constexpr qulonglong kMostCarriedOverrides = 100'000;

// The child's environment with the overrides; nullopt when the settings it carries already are
// not what git can read.
std::optional<QList<QByteArray>> withConfigOverrides(const QList<QByteArray> &environment,
                                                     const QList<ConfigOverride> &overrides)
{
    if (overrides.isEmpty())
        return environment;
    QHash<QByteArray, QByteArray> values;
    for (const QByteArray &entry : environment) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0 && entry.startsWith("GIT_CONFIG_"))
            values.insert(entry.left(equals), entry.mid(equals + 1));
    }
    // Settings the environment carries already (ours or the user's) stay, as git reads them,
    // and ours follow, so that ours win. Git gives up on a count it cannot read or a pair that
    // is not there; so does this.
    qsizetype carried = 0;
    if (const auto count = values.constFind(kCountName); count != values.cend() && !count->isEmpty()) {
        bool ok = false;
        const qulonglong given = count->toULongLong(&ok);
        if (!ok || !std::all_of(count->cbegin(), count->cend(), [](char c) { return c >= '0' && c <= '9'; })
            || given > kMostCarriedOverrides)
            return std::nullopt;
        carried = qsizetype(given);
        for (qsizetype i = 0; i < carried; ++i) {
            if (!values.contains(keyName(i)) || !values.contains(valueName(i)))
                return std::nullopt;
        }
    }
    QSet<QByteArray> ours{kCountName};
    for (qsizetype i = 0; i < overrides.size(); ++i)
        ours << keyName(carried + i) << valueName(carried + i);
    QList<QByteArray> result;
    result.reserve(environment.size() + 2 * overrides.size() + 1);
    for (const QByteArray &entry : environment) {
        const qsizetype equals = entry.indexOf('=');
        if (!ours.contains(equals < 0 ? entry : entry.left(equals)))
            result.append(entry);
    }
    for (qsizetype i = 0; i < overrides.size(); ++i) {
        result.append(keyName(carried + i) + '=' + overrides[i].key);
        result.append(valueName(carried + i) + '=' + overrides[i].value);
    }
    result.append(kCountName + '=' + QByteArray::number(carried + overrides.size()));
    return result;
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
        if (entry.scope != "worktree")
            continue;
        const ConfigKey key = splitKey(entry.key);
        const bool names = (key.section == "remote" && key.subsection
                            && (key.variable == "url" || key.variable == "pushurl"))
                           || (key.section == "url" && key.subsection
                               && (key.variable == "insteadof" || key.variable == "pushinsteadof"));
        if (names)
            return QStringLiteral("%1 sets %2: a worktree's own configuration may not choose where git connects")
                .arg(QString::fromUtf8(entry.origin), QString::fromUtf8(entry.key));
    }
    return std::nullopt;
}

// The program to run on the other side for a remote, when the repository's own files name one:
// git takes the first value of remote.<name>.uploadpack (and receivepack), not the last, so no
// setting after it wins; an option does. The user's own first value, or else git's own.
std::optional<QString> remoteProgram(const QList<ConfigListingEntry> &entries, const QStringList &args, qsizetype at,
                                     const char *variable, const char *standard)
{
    bool repositorySets = false;
    for (const ConfigListingEntry &entry : entries) {
        const ConfigKey key = splitKey(entry.key);
        if (entry.fromRepository() && key.section == "remote" && key.subsection && key.variable == variable)
            repositorySets = true;
    }
    if (!repositorySets)
        return std::nullopt;
    const auto named =
        std::find_if(args.cbegin() + at + 1, args.cend(), [](const QString &word) { return !word.startsWith(u'-'); });
    if (named != args.cend()) {
        const QByteArray wanted = ConfigKey{"remote", named->toUtf8(), variable}.joined();
        for (const ConfigListingEntry &entry : entries) {
            if (!entry.fromRepository() && splitKey(entry.key).joined() == wanted)
                return QString::fromUtf8(entry.value);
        }
    }
    return QString::fromLatin1(standard);
}

// A submodule's "ignore" in the work tree's .gitmodules wins over diff.ignoreSubmodules; only the
// option wins over it.
const QString kIgnoreSubmodules = QStringLiteral("--ignore-submodules=all");

// The index against a commit: the work tree, and so any submodule's folder, is not looked at,
// and a staged submodule change shows.
bool comparesIndexOnly(const QStringList &args)
{
    return args.contains(QStringLiteral("--cached")) || args.contains(QStringLiteral("--staged"));
}

// commit and merge skip their hooks; diffs run no external driver or text conversion; fetches
// and pushes run git's own program on the other side (or the user's).
QStringList withSubcommandFlags(QStringList args, bool userHooks, const QList<ConfigListingEntry> &entries)
{
    const qsizetype at = subcommandIndex(args);
    if (at < 0)
        return args;
    const QString command = args[at];
    QStringList flags;
    if (command == QLatin1String("fetch") || command == QLatin1String("pull")
        || command == QLatin1String("ls-remote")) {
        if (const std::optional<QString> program = remoteProgram(entries, args, at, "uploadpack", "git-upload-pack"))
            flags << QStringLiteral("--upload-pack=") + *program;
    } else if (command == QLatin1String("push")) {
        if (const std::optional<QString> program = remoteProgram(entries, args, at, "receivepack", "git-receive-pack"))
            flags << QStringLiteral("--receive-pack=") + *program;
    }
    if (command == QLatin1String("diff") || command == QLatin1String("log") || command == QLatin1String("show")) {
        flags << QStringLiteral("--no-ext-diff") << QStringLiteral("--no-textconv");
        if (command == QLatin1String("diff") && !args.contains(QStringLiteral("--no-index")) && !comparesIndexOnly(args))
            flags << kIgnoreSubmodules;
    } else if (command == QLatin1String("status") || command == QLatin1String("diff-files")
               || (command == QLatin1String("diff-index") && !comparesIndexOnly(args))) {
        flags << kIgnoreSubmodules;
    } else if (command == QLatin1String("stash") && at + 1 < args.size()
               && (args[at + 1] == QLatin1String("apply") || args[at + 1] == QLatin1String("pop"))) {
        // Unless quiet, it ends with a status, which enters submodules.
        flags << args[at + 1] << QStringLiteral("-q");
        args.removeAt(at + 1);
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

// Git runs core.gitProxy for a git:// address and takes its first value, so no setting after the
// repository's replaces it; an empty GIT_PROXY_COMMAND makes git read none. The user's own
// environment and, where the repository's files set none, the user's own files still choose.
Environment withoutRepositoryProxy(Environment env, const QList<ConfigListingEntry> &entries)
{
    static const QString proxy = QStringLiteral("GIT_PROXY_COMMAND");
    if (env.contains(proxy) || qEnvironmentVariableIsSet("GIT_PROXY_COMMAND"))
        return env;
    const auto setsProxy = [](const ConfigListingEntry &entry) { return splitKey(entry.key).joined() == "core.gitproxy"; };
    const bool user = std::any_of(entries.cbegin(), entries.cend(), [&](const ConfigListingEntry &entry) {
        return !entry.fromRepository() && setsProxy(entry);
    });
    const bool repository = std::any_of(entries.cbegin(), entries.cend(), [&](const ConfigListingEntry &entry) {
        return entry.fromRepository() && setsProxy(entry);
    });
    if (repository || !user)
        env.insert(proxy, QString());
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

GitError GitError::noCommitIdentity() { return {Kind::noCommitIdentity, QString()}; }

QString GitError::noCommitIdentityText()
{
    return QStringLiteral("Git doesn\u2019t know your name and email yet, and a commit needs them. Set them in "
                          "Settings \u2192 Git (or with git config --global user.name and user.email), then try "
                          "again.");
}

namespace {

// The transports' words for a server that did not answer, as one plain sentence.
std::optional<QString> unreachable(const QString &line)
{
    static const QRegularExpression curl(
        QStringLiteral(R"(Failed to connect to (\S+) port (\d+)(?: after \d+ ms)?: )"
                       R"((Couldn't connect to server|Connection refused|Connection timed out|No route to host|)"
                       R"(Network is unreachable))"));
    static const QRegularExpression ssh(QStringLiteral(R"(ssh: connect to host (\S+) port (\d+): (.+)$)"));
    QRegularExpressionMatch match = curl.match(line);
    if (!match.hasMatch())
        match = ssh.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    QString reason = match.captured(3);
    if (reason == QLatin1String("Couldn't connect to server"))
        reason = QStringLiteral("connection refused");
    else
        reason[0] = reason[0].toLower();
    return QStringLiteral("Could not reach %1:%2: %3").arg(match.captured(1), match.captured(2), reason);
}

} // namespace

QString GitError::plainMessage(const QString &stderrText)
{
    const QStringList lines = stderrText.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (const std::optional<QString> reach = unreachable(line.trimmed()))
            return *reach;
    }
    // git prefixes what failed with fatal: or error:; progress ("Cloning into ...") and hints
    // around it say nothing of the cause.
    QStringList said;
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("fatal:")) || trimmed.startsWith(QLatin1String("error:")))
            said.append(trimmed);
    }
    if (!said.isEmpty())
        return said.join(QLatin1Char('\n'));
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (!it->trimmed().isEmpty())
            return it->trimmed();
    }
    return {};
}

QString GitError::userText() const
{
    switch (m_kind) {
    case Kind::spawnFailed: return QStringLiteral("git could not be started: ") + m_text;
    case Kind::commandFailed: {
        const QString said = plainMessage(m_stderr);
        return said.isEmpty() ? QStringLiteral("%1 failed with status %2").arg(m_text).arg(m_status) : said;
    }
    case Kind::notAGitRepo: return QStringLiteral("\u201C%1\u201D is not a git repository").arg(m_text);
    case Kind::baseResolutionFailed: {
        const QString said = plainMessage(m_stderr);
        const QString head = QStringLiteral("Could not find \u201C%1\u201D").arg(m_text);
        return said.isEmpty() ? head : head + QStringLiteral(": ") + said;
    }
    case Kind::dirtyTree: return QStringLiteral("\u201C%1\u201D has uncommitted changes").arg(m_text);
    case Kind::worktreeExists: return QStringLiteral("A worktree already exists at \u201C%1\u201D").arg(m_text);
    case Kind::redirected: return m_text;
    case Kind::noCommitIdentity: return noCommitIdentityText();
    }
    return description();
}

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
    case Kind::noCommitIdentity: return name;
    }
    return name;
}

GitRunner GitRunner::withTimeLimit(std::chrono::milliseconds limit) const
{
    GitRunner limited = *this;
    limited.m_timeLimit = limit;
    return limited;
}

GitRunner GitRunner::withAddressSpaceLimit(quint64 bytes) const
{
    GitRunner limited = *this;
    limited.m_addressSpaceLimit = bytes;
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
        auto running = launch(std::move(args), std::move(cwd), gitEnvironment(env, std::nullopt, false), {}, cancelled);
        co_return resultOf(co_await running);
    }
    refuseMismatch(at);
    const Environment full = gitEnvironment(env, at, true);
    // The configuration this command will read, includes followed, for the drivers it names.
    Listed listed = co_await listing(at, cwd, full, cancelled);
    if (listed.cancelled)
        co_return *listed.cancelled;
    if (const std::optional<QString> chosen = guestChosenDestination(listed.entries, args))
        throw GitError::redirected(*chosen);
    QStringList armed = locationArguments(at) + withSubcommandFlags(std::move(args), m_userHooks, listed.entries);
    auto running = launch(std::move(armed), std::move(cwd), withoutRepositoryProxy(full, listed.entries),
                          safeguardOverrides(listed.entries, m_userHooks), std::move(cancelled));
    co_return resultOf(co_await running);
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
        const GitCommandResult probe =
            resultOf(co_await launch(systemFileProbe(), QDir::rootPath(), probeEnv, {}, cancelled));
        if (cancelled.isCancelled())
            co_return Listed{{}, probe};
        const QString named = probe.stdoutText.endsWith(u'\n') ? probe.stdoutText.chopped(1) : probe.stdoutText;
        systemFile = probe.ok() && QDir::isAbsolutePath(named) && !named.contains(u'\n') ? std::optional(named)
                                                                                        : std::nullopt;
        cache.setSystemFile(m_executable, searchPath, *systemFile);
    }

    const qint64 started = ConfigListingCache::wallClockNs();
    const Output listed = co_await launch(listingArguments(at), cwd, full, {}, cancelled);
    if (cancelled.isCancelled())
        co_return Listed{{}, resultOf(listed)};
    if (listed.status != 0)
        co_return Listed{};
    QList<ConfigListingEntry> entries = ConfigListingCache::parse(listed.out);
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
    const Environment env = gitEnvironment({}, location, true);
    const Output listed = runToEnd(request(listingArguments(location), at.workTree, env, {}));
    const QList<ConfigListingEntry> entries =
        listed.status == 0 ? ConfigListingCache::parse(listed.out) : QList<ConfigListingEntry>();
    if (const std::optional<QString> chosen = guestChosenDestination(entries, args))
        throw GitError::redirected(*chosen);
    return resultOf(runToEnd(request(locationArguments(location) + withSubcommandFlags(args, m_userHooks, entries),
                                     at.workTree, withoutRepositoryProxy(env, entries),
                                     safeguardOverrides(entries, m_userHooks))));
}

std::optional<QByteArrayList> GitRunner::fileValuesBlocking(const QString &file, const QByteArray &key) const
{
    // No other file, and no repository found from the folder git runs in.
    const QString folder = QFileInfo(file).absolutePath();
    Environment env = gitEnvironment({}, std::nullopt, true);
    env.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
    env.insert(QStringLiteral("GIT_CONFIG_SYSTEM"), QStringLiteral("/dev/null"));
    env.insert(QStringLiteral("GIT_CONFIG_GLOBAL"), QStringLiteral("/dev/null"));
    env.insert(QStringLiteral("GIT_CEILING_DIRECTORIES"), QFileInfo(folder).absolutePath());
    posix::SpawnRequest spawn =
        request({QStringLiteral("config"), QStringLiteral("--file"), file, QStringLiteral("--no-includes"),
                 QStringLiteral("-z"), QStringLiteral("--get-all"), QString::fromLatin1(key)},
                folder, env, {});
    static const QByteArray kUnset[] = {
        "GIT_DIR=", "GIT_WORK_TREE=", "GIT_COMMON_DIR=", "GIT_CONFIG_PARAMETERS=", "GIT_CONFIG_COUNT=", "GIT_CONFIG="};
    spawn.environment.removeIf([](const QByteArray &entry) {
        return std::any_of(std::begin(kUnset), std::end(kUnset),
                           [&](const QByteArray &name) { return entry.startsWith(name); });
    });
    const Output output = runToEnd(spawn);
    // /usr/bin/env found no git on the PATH.
    if (output.status == 127)
        throw GitError::spawnFailed(m_executable + QStringLiteral(": ") + QString::fromUtf8(output.err).trimmed());
    if (output.status == 1) // no such key
        return QByteArrayList();
    if (output.status != 0)
        return std::nullopt;
    QByteArrayList values = output.out.split('\0');
    values.removeLast(); // after the last NUL
    return values;
}

posix::SpawnRequest GitRunner::request(const QStringList &args, const QString &cwd, const Environment &env,
                                       const QList<ConfigOverride> &overrides) const
{
    posix::SpawnRequest request = posix::commandRequest(m_executable, args, cwd, posix::inheritedEnvironment(env));
    request.stdinKind = posix::Stream::Null;
    request.newSession = true;
    request.addressSpaceLimit = m_addressSpaceLimit;
    std::optional<QList<QByteArray>> armed = withConfigOverrides(request.environment, overrides);
    if (!armed)
        throw GitError::spawnFailed(m_executable
                                    + QStringLiteral(": GIT_CONFIG_COUNT in the environment is not a count of "
                                                     "GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n> pairs"));
    request.environment = std::move(*armed);
    return request;
}

GitCommandResult GitRunner::resultOf(const Output &output)
{
    GitCommandResult result;
    result.status = output.status;
    result.stdoutText = QString::fromUtf8(output.out);
    result.stdoutBytes = output.out;
    result.stderrText = QString::fromUtf8(output.err);
    result.timedOut = output.timedOut;
    return result;
}

GitRunner::Output GitRunner::runToEnd(const posix::SpawnRequest &request) const
{
    auto spawned = posix::spawn(request);
    if (const int *error = std::get_if<int>(&spawned))
        throw GitError::spawnFailed(m_executable + QStringLiteral(": ") + ErrorText::ofErrno(*error));
    posix::SpawnedChild &child = std::get<posix::SpawnedChild>(spawned);
    Output output;
    pollfd fds[2] = {{child.stdoutRead.get(), POLLIN, 0}, {child.stderrRead.get(), POLLIN, 0}};
    QByteArray *sinks[2] = {&output.out, &output.err};
    char buffer[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, n);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                fds[i].fd = -1; // poll passes over a negative one
        }
    }
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return output;
}

QCoro::Task<GitRunner::Output> GitRunner::launch(QStringList args, QString cwd, Environment env,
                                                 QList<ConfigOverride> overrides, CancellationToken cancelled) const
{
    const posix::SpawnRequest spawnRequest = request(args, cwd, env, overrides);
    auto spawned = posix::spawn(spawnRequest);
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
    co_return Output{collected->status, std::move(collected->out), std::move(collected->err), collected->timedOut};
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
