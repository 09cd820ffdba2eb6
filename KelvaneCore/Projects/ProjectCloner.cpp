/*
 * Names and reserves folders for clones, runs git clone with the credentials in force, and puts
 * git's errors into plain sentences. loginLength() is the one rule for where a URL's login ends;
 * repoFolderName(), redactingCredentials() and failureText() all cut by it, so they agree on what
 * must not be shown. A destination may be reserved as an empty folder before clone() runs, since
 * git accepts an existing folder when it is empty. The git calls are coroutines that work on
 * copies of the runner and keep no state in the object.
 */
#include "ProjectCloner.h"

#include "Base/TextRules.h"
#include "Credentials/GitHubHostCredentials.h"
#include "Records/ControlFolder.h"
#include "Util/FileError.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace kelvane {

ProjectCloner::ProjectCloner(GitRunner git, std::shared_ptr<GitHubHostCredentials> credentials)
    : m_git(std::move(git))
    , m_credentials(std::move(credentials))
{
}

QString ProjectCloner::controlBase()
{
    return ControlFolder::path();
}

bool ProjectCloner::isControlled(const QString &path)
{
    return ControlFolder::contains(path);
}

namespace {

// How much of a URL's text after "scheme://" (or of an scp-like "user@host:path") is its login,
// the "@" included; 0 without one. A user alone ends at the last "@" before the host's "/", as
// git has it. A password may hold "/" (and "@", "?", "#") unescaped: where the part before the
// first "/" shows one (a ":" before its "@", or a ":" that starts no port), the login runs to the
// last "@" of the URL, so that no part of it is ever shown.
qsizetype loginLength(QStringView rest)
{
    // Without an "@" there is no login; past this check, last is a valid position to cut at.
    const qsizetype last = rest.lastIndexOf(u'@');
    if (last < 0)
        return 0;
    const qsizetype slash = rest.indexOf(u'/');
    const QStringView first = slash < 0 ? rest : rest.left(slash);
    const qsizetype at = first.lastIndexOf(u'@');
    const qsizetype colon = first.indexOf(u':');
    // In "u:p@host/x" the ":" stands before the "@", so there is a password and the last "@" of
    // the whole text ends the login. In "user@host/a@b" there is none, and the cut falls after
    // "user@".
    if (at >= 0)
        return colon >= 0 && colon < at ? last + 1 : at + 1;
    if (colon < 0)
        return 0;
    const QStringView port = first.mid(colon + 1);
    // In "host:8080/a@b" only digits follow the ":", so it is a port and there is no login. In
    // "user:pa/ss@host" the "pa" is no port, so all up to the last "@" is login. An empty port
    // counts as a port.
    return std::all_of(port.begin(), port.end(), [](QChar c) { return c.isDigit(); }) ? 0 : last + 1;
}

bool gitSeparator(QChar c) { return c == u'/'; }

} // namespace

QString ProjectCloner::repoFolderName(const QString &gitURL)
{
    // Git's own guess of a clone's folder (git_url_basename), with the login and then the URL's
    // query and fragment left out first.
    QString text = TextRules::trimmedWhiteSpaceAndNewlines(gitURL);
    const qsizetype scheme = text.indexOf(QLatin1String("://"));
    if (scheme >= 0)
        text = text.mid(scheme + 3);
    text = text.mid(loginLength(text));
    // Only a URL with a scheme has a query or fragment; in an scp-like address or a local path "?"
    // and "#" may belong to the name.
    if (scheme >= 0) {
        const qsizetype extra = text.indexOf(QRegularExpression(QStringLiteral("[?#]")));
        if (extra >= 0)
            text.truncate(extra);
    }
    qsizetype end = text.size();
    while (end > 0 && (gitSeparator(text.at(end - 1)) || text.at(end - 1).isSpace()))
        --end;
    // A path to the inner folder names its checkout: "/src/tool/.git" is cut to "/src/tool", which
    // gives "tool". The length test keeps a lone "/.git" from being cut to nothing here.
    if (end > 5 && gitSeparator(text.at(end - 5)) && QStringView(text).mid(end - 4, 4) == QLatin1String(".git")) {
        end -= 5;
        while (end > 0 && gitSeparator(text.at(end - 1)))
            --end;
    }
    text.truncate(end);
    // A host without a path: its port is no name.
    if (!text.contains(u'/') && text.contains(u':')) {
        // Walks back over the trailing digits. "host:8080" stops at the ":" and becomes "host";
        // "host:repo" ends in no digit and keeps its ":" for the cut below, which gives "repo".
        qsizetype digits = text.size();
        while (digits > 0 && text.at(digits - 1).isDigit())
            --digits;
        if (digits > 0 && text.at(digits - 1) == u':')
            text.truncate(digits - 1);
    }
    const qsizetype cut = std::max(text.lastIndexOf(u'/'), text.lastIndexOf(u':'));
    if (cut >= 0)
        text = text.mid(cut + 1);
    // One suffix only: "tool.git.git" is still "tool.git" when it goes to the slug.
    if (text.endsWith(QLatin1String(".git")))
        text.chop(4);
    QString slug = Slug::sanitize(text, QStringLiteral("repo"));
    // A bare repository's folder is often named so; its checkout is the repository itself.
    if (slug.size() > 5 && slug.endsWith(QLatin1String("-bare")))
        slug.chop(5);
    return slug.isEmpty() ? QStringLiteral("repo") : slug;
}

QString ProjectCloner::uniqueDestination(const QString &parent, const QString &folder)
{
    QString candidate = FilePaths::appendingComponent(parent, folder);
    // exists() follows links and is false for a dangling one, so isSymLink() is asked too: a
    // broken link still occupies the name. The result holds only for the moment of the check;
    // reserveUniqueDestination() is the one that claims the folder.
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = FilePaths::appendingComponent(parent, folder + QLatin1Char('-') + QString::number(n));
    return candidate;
}

QString ProjectCloner::controlCopyName(const QString &name, const QStringList &taken)
{
    const QString base = name + QStringLiteral(" (Control)");
    QString candidate = base;
    // The closing ")" is chopped off so that the number goes inside: "Site (Control)" is followed
    // by "Site (Control 2)". Names that differ only in case count as taken.
    for (int n = 2; taken.contains(candidate, Qt::CaseInsensitive); ++n)
        candidate = base.chopped(1) + QLatin1Char(' ') + QString::number(n) + QLatin1Char(')');
    return candidate;
}

void ProjectCloner::reserveDestination(const QString &path)
{
    const QString parent = QFileInfo(path).path();
    if (!QDir().mkpath(parent))
        throw FileError::fromErrno(QStringLiteral("Could not create the folder"), parent);
    // mkdir() checks and creates in one step and fails on anything already at the path, even a
    // dangling link. mkpath() would accept an existing folder, so it serves for the parent only.
    if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0)
        throw FileError::fromErrno(QStringLiteral("Could not create the folder"), path);
}

QString ProjectCloner::reserveUniqueDestination(const QString &parent, const QString &folder)
{
    if (!QDir().mkpath(parent))
        throw FileError::fromErrno(QStringLiteral("Could not create the folder"), parent);
    for (int n = 1;; ++n) {
        const QString candidate =
            FilePaths::appendingComponent(parent, n == 1 ? folder : folder + QLatin1Char('-') + QString::number(n));
        // Creating instead of looking first leaves no gap in which another clone could take the
        // name. Only EEXIST moves on to the next number; any other error would most likely meet
        // the next name as well, so it ends the search.
        if (::mkdir(QFile::encodeName(candidate).constData(), 0755) == 0)
            return candidate;
        if (errno != EEXIST)
            throw FileError::fromErrno(QStringLiteral("Could not create the folder"), candidate);
    }
}

QString ProjectCloner::redactingCredentials(const QString &text)
{
    // Each URL's login as the folder name leaves it out: a password may hold "@", "/", "?", "#".
    static const QRegularExpression url(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.\-]*://(\S*))"));
    QString redacted;
    qsizetype done = 0;
    // Searched on from after each "://": a URL may hold another (a redirect in a query).
    for (QRegularExpressionMatch match = url.match(text); match.hasMatch();) {
        const qsizetype rest = match.capturedStart(1);
        const qsizetype login = loginLength(match.capturedView(1));
        if (login > 0) {
            redacted += QStringView(text).mid(done, rest - done);
            redacted += QStringLiteral("***@");
            done = rest + login;
        }
        // This position lies past the "://" just matched, so each round moves forward and the loop
        // ends. Text that is masked already comes out unchanged, as "***@" is replaced by itself.
        match = url.match(text, rest + login);
    }
    redacted += QStringView(text).mid(done);
    return redacted;
}

// Tries the reasons one after another and returns at the first that fits, so the order of the
// checks decides when git's output shows several. The words looked for are English. host is used
// where the server is at fault, shown, the whole URL without its login, where the repository is.
QString ProjectCloner::failureText(const QString &url, const QString &stderrText)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(url);
    const QString shown = redactingCredentials(trimmed);
    // The host as the URL names it, for the sentences that speak of the server.
    QString host = trimmed;
    if (const qsizetype scheme = host.indexOf(QLatin1String("://")); scheme >= 0)
        host = host.mid(scheme + 3);
    host = host.mid(loginLength(host));
    static const QRegularExpression pathStart(QStringLiteral("[/?#]"));
    if (const qsizetype end = host.indexOf(pathStart); end >= 0)
        host.truncate(end);
    if (!trimmed.contains(QLatin1String("://")) && host.contains(u':'))
        host.truncate(host.indexOf(u':'));

    static const QRegularExpression unresolved(QStringLiteral(
        R"(Could not resolve host: (\S+)|Could not resolve hostname ([^:\s]+)|unable to look up (\S+) )"));
    if (const QRegularExpressionMatch match = unresolved.match(stderrText); match.hasMatch()) {
        // Only the alternative that matched has a capture and the other two are empty, so joining
        // them gives the name whichever it was.
        const QString named = match.captured(1) + match.captured(2) + match.captured(3);
        return QStringLiteral("Could not find the host \u201C%1\u201D: check the URL and the network connection")
            .arg(redactingCredentials(named));
    }
    const QString plain = GitError::plainMessage(stderrText);
    if (plain.startsWith(QLatin1String("Could not reach ")))
        return redactingCredentials(plain);
    // git:// says it on the line after "unable to connect to host:".
    static const QRegularExpression daemon(QStringLiteral(R"(\]: errno=(.+)$)"),
                                           QRegularExpression::MultilineOption);
    // The first letter is lowered because the reason follows a colon: "Connection refused" becomes
    // "connection refused". Trimming may leave nothing, hence the check before the first character
    // is touched.
    if (const QRegularExpressionMatch match = daemon.match(stderrText); match.hasMatch()) {
        QString reason = match.captured(1).trimmed();
        if (!reason.isEmpty())
            reason[0] = reason[0].toLower();
        return QStringLiteral("Could not reach %1: %2").arg(host, reason);
    }
    const auto says = [&](const char *words) { return stderrText.contains(QLatin1String(words), Qt::CaseInsensitive); };
    if (says("Host key verification failed"))
        return QStringLiteral("The key of \u201C%1\u201D is not known to ssh yet: connect once with ssh to check and "
                              "accept it")
            .arg(host);
    // The login is judged before the repository, so output that fits both is reported as a refused
    // login.
    if (says("Authentication failed") || says("could not read Username") || says("could not read Password")
        || says("Permission denied (") || says("returned error: 401") || says("returned error: 403"))
        return QStringLiteral("\u201C%1\u201D refused the login: check the credentials in Settings \u2192 Git, "
                              "and that they may read this repository")
            .arg(host);
    static const QRegularExpression noRepository(QStringLiteral("repository '.*' (?:does not exist|not found)"));
    if (says("does not appear to be a git repository") || stderrText.contains(noRepository)
        || says("returned error: 404") || says("not a git repository"))
        return QStringLiteral("No git repository at \u201C%1\u201D").arg(shown);
    // "Operation too slow" is what curl says when the low-speed limit set by clone() ends a
    // transfer.
    if (says("Operation too slow") || says("timed out"))
        return QStringLiteral("\u201C%1\u201D stopped sending, so the clone was stopped").arg(host);
    return QStringLiteral("Git could not clone \u201C%1\u201D").arg(shown);
}

QCoro::Task<void> ProjectCloner::clone(QString url, QString destination, CancellationToken cancelled) const
{
    // Copies: the caller's cloner need not outlive the clone.
    const GitRunner git = m_git;
    const int lowSpeedSeconds = m_lowSpeedSeconds;
    const std::shared_ptr<GitHubHostCredentials> credentials = m_credentials;

    // QFileInfo takes "/a/b/" to lie in "/a/b", so the trailing slashes must go before the parent
    // is asked for. A lone "/" is kept.
    QString trimmed = destination;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const QString parent = QFileInfo(trimmed).path();
    if (!QDir().mkpath(parent))
        throw FileError::fromErrno(QStringLiteral("Could not create the folder"), parent);

    GitHubCredentialProvisioner::HostCredentials provisioned{{}, {}};
    if (credentials) {
        auto reading = credentials->current();
        const GitHubCredentialConfig config = co_await reading;
        provisioned = credentials->provisionHost(config);
    }
    // Whatever git does, and also when this task is abandoned, the credential files go.
    const auto cleanUp = qScopeGuard([cleanup = provisioned.cleanup] {
        // Without credentials nothing was provisioned and there may be no function to call.
        if (cleanup)
            cleanup();
    });

    // "--": a URL that begins with "-" is a repository, never an option of git.
    const QStringList cloneArgs{QStringLiteral("clone"), QStringLiteral("--"), url, destination};
    // Given before the subcommand, the settings hold for this run of git only; after "clone", git
    // would write them into the new repository's configuration.
    const QStringList args = QStringList{QStringLiteral("-c"),
                                         QStringLiteral("http.lowSpeedLimit=%1").arg(kLowSpeedBytesPerSecond),
                                         QStringLiteral("-c"), QStringLiteral("http.lowSpeedTime=%1").arg(lowSpeedSeconds)}
                             + cloneArgs;
    // Reading the credentials may take a while. A cancel in that time ends here, before git is
    // started, and the guard above still runs.
    if (cancelled.isCancelled())
        throw GitError::commandFailed(QStringLiteral("git clone"), 130, QStringLiteral("canceled"));
    auto running = git.run(args, parent, provisioned.env, cancelled);
    const GitCommandResult result = co_await running;
    // The message leaves out the "-c" settings, and both the command and git's output are masked
    // because either may repeat the URL.
    if (!result.ok())
        throw GitError::commandFailed(redactingCredentials(QStringLiteral("git ") + cloneArgs.join(u' ')), result.status,
                                      redactingCredentials(result.stderrText));
}

QCoro::Task<GitRef> ProjectCloner::detectDefaultBranch(QString path) const
{
    const GitRunner git = m_git;
    QString branch;
    try {
        auto running = git.run({QStringLiteral("rev-parse"), QStringLiteral("--abbrev-ref"), QStringLiteral("HEAD")}, path);
        const GitCommandResult result = co_await running;
        if (result.ok())
            branch = TextRules::trimmedWhiteSpaceAndNewlines(result.stdoutText);
    } catch (...) {
        branch.clear();
    }
    // git prints "HEAD" when it is detached, and an error leaves the name empty. The fallback is
    // only a name: nothing here checks that such a branch exists.
    if (branch.isEmpty() || branch == QLatin1String("HEAD"))
        branch = QStringLiteral("main");
    co_return GitRef(branch);
}

QCoro::Task<void> ProjectCloner::adoptUpstreamRemote(QString source, QString clone) const
{
    const GitRunner git = m_git;
    QString upstream;
    try {
        auto reading = git.run({QStringLiteral("remote"), QStringLiteral("get-url"), QStringLiteral("origin")}, source);
        const GitCommandResult result = co_await reading;
        if (result.ok())
            upstream = TextRules::trimmedWhiteSpaceAndNewlines(result.stdoutText);
    } catch (...) {
        upstream.clear();
    }
    // An empty upstream stands for a source without an origin as well as for a reading that
    // failed, and both lead to removal. run() is used and its result not looked at, so a non-zero
    // status is passed over like an exception.
    try {
        const QStringList args = upstream.isEmpty()
            ? QStringList{QStringLiteral("remote"), QStringLiteral("remove"), QStringLiteral("origin")}
            : QStringList{QStringLiteral("remote"), QStringLiteral("set-url"), QStringLiteral("origin"), upstream};
        auto writing = git.run(args, clone);
        co_await writing;
    } catch (...) {
        // Never fails: the outcome is not used.
    }
}

bool ProjectCloner::ControlledCache::isControlled(const QString &path)
{
    // The key is the path as it was spelt, so two spellings of one folder are looked up and kept
    // apart. An answer stays until clear(), even when links on disk change. Nothing locks the
    // hash, so a cache belongs to one thread at a time.
    const auto found = m_known.constFind(path);
    if (found != m_known.cend())
        return *found;
    const bool controlled = ProjectCloner::isControlled(path);
    m_known.insert(path, controlled);
    return controlled;
}

} // namespace kelvane
