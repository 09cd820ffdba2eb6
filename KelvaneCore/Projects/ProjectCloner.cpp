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

QString ProjectCloner::repoFolderName(const QString &gitURL)
{
    // Git's own guess of a clone's folder, and a URL's query and fragment left out.
    QString text = TextRules::trimmedWhiteSpaceAndNewlines(gitURL);
    if (const qsizetype scheme = text.indexOf(QLatin1String("://")); scheme >= 0) {
        text = text.mid(scheme + 3);
        const qsizetype extra = text.indexOf(QRegularExpression(QStringLiteral("[?#]")));
        if (extra >= 0)
            text.truncate(extra);
    }
    // A login in the host part (up to its last "@") names nothing.
    const qsizetype hostEnd = text.indexOf(QLatin1Char('/'));
    if (const qsizetype login = text.left(hostEnd < 0 ? text.size() : hostEnd).lastIndexOf(QLatin1Char('@')); login >= 0)
        text = text.mid(login + 1);
    const auto chopSlashes = [&text] {
        while (text.endsWith(QLatin1Char('/')))
            text.chop(1);
    };
    chopSlashes();
    if (text.size() > 5 && text.endsWith(QLatin1String("/.git"))) {
        text.chop(5);
        chopSlashes();
    }
    // A host without a path: its port is no name.
    if (!text.contains(QLatin1Char('/')))
        text.remove(QRegularExpression(QStringLiteral(":\\d*$")));
    const qsizetype cut = std::max(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char(':')));
    if (cut >= 0)
        text = text.mid(cut + 1);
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
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = FilePaths::appendingComponent(parent, folder + QLatin1Char('-') + QString::number(n));
    return candidate;
}

QString ProjectCloner::controlCopyName(const QString &name, const QStringList &taken)
{
    const QString base = name + QStringLiteral(" (Control)");
    QString candidate = base;
    for (int n = 2; taken.contains(candidate, Qt::CaseInsensitive); ++n)
        candidate = base.chopped(1) + QLatin1Char(' ') + QString::number(n) + QLatin1Char(')');
    return candidate;
}

void ProjectCloner::reserveDestination(const QString &path)
{
    const QString parent = QFileInfo(path).path();
    if (!QDir().mkpath(parent))
        throw FileError::fromErrno(QStringLiteral("Could not create the folder"), parent);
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
        if (::mkdir(QFile::encodeName(candidate).constData(), 0755) == 0)
            return candidate;
        if (errno != EEXIST)
            throw FileError::fromErrno(QStringLiteral("Could not create the folder"), candidate);
    }
}

QString ProjectCloner::redactingCredentials(const QString &text)
{
    // Up to the last "@" before the host's "/": a password may hold an unescaped "@".
    static const QRegularExpression userInfo(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s]*@)"));
    QString redacted = text;
    redacted.replace(userInfo, QStringLiteral("\\1***@"));
    return redacted;
}

QCoro::Task<void> ProjectCloner::clone(QString url, QString destination, CancellationToken cancelled) const
{
    // Copies: the caller's cloner need not outlive the clone.
    const GitRunner git = m_git;
    const int lowSpeedSeconds = m_lowSpeedSeconds;
    const std::shared_ptr<GitHubHostCredentials> credentials = m_credentials;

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
        if (cleanup)
            cleanup();
    });

    // "--": a URL that begins with "-" is a repository, never an option of git.
    const QStringList cloneArgs{QStringLiteral("clone"), QStringLiteral("--"), url, destination};
    const QStringList args = QStringList{QStringLiteral("-c"),
                                         QStringLiteral("http.lowSpeedLimit=%1").arg(kLowSpeedBytesPerSecond),
                                         QStringLiteral("-c"), QStringLiteral("http.lowSpeedTime=%1").arg(lowSpeedSeconds)}
                             + cloneArgs;
    if (cancelled.isCancelled())
        throw GitError::commandFailed(QStringLiteral("git clone"), 130, QStringLiteral("canceled"));
    auto running = git.run(args, parent, provisioned.env, cancelled);
    const GitCommandResult result = co_await running;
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
    const auto found = m_known.constFind(path);
    if (found != m_known.cend())
        return *found;
    const bool controlled = ProjectCloner::isControlled(path);
    m_known.insert(path, controlled);
    return controlled;
}

} // namespace kelvane
