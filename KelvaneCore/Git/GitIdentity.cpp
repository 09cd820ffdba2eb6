#include "Git/GitIdentity.h"

#include <QtCore/QDir>

namespace kelvane {

namespace {

// No repository's own configuration may answer: the root folder is none.
QString outsideAnyRepository()
{
    return QDir::rootPath();
}

QCoro::Task<QString> value(GitRunner git, QString key)
{
    const QStringList args{QStringLiteral("config"), QStringLiteral("--get"), key};
    const GitCommandResult read = co_await git.run(args, outsideAnyRepository());
    co_return read.ok() ? read.stdoutText.trimmed() : QString();
}

QCoro::Task<void> write(GitRunner git, QString key, QString text)
{
    const QString trimmed = text.trimmed();
    QStringList args{QStringLiteral("config"), QStringLiteral("--global")};
    // Status 5: there was nothing to remove.
    const QSet<qint32> accepted = trimmed.isEmpty() ? QSet<qint32>{0, 5} : QSet<qint32>{0};
    if (trimmed.isEmpty())
        args << QStringLiteral("--unset-all") << key;
    else
        args << key << trimmed;
    (void)co_await git.checked(args, outsideAnyRepository(), Environment(), accepted);
}

} // namespace

QCoro::Task<GitIdentity> GitIdentity::read(GitRunner git)
{
    GitIdentity identity;
    identity.name = co_await value(git, QStringLiteral("user.name"));
    identity.email = co_await value(git, QStringLiteral("user.email"));
    co_return identity;
}

QCoro::Task<void> GitIdentity::writeGlobal(GitRunner git, GitIdentity identity)
{
    co_await write(git, QStringLiteral("user.name"), identity.name);
    co_await write(git, QStringLiteral("user.email"), identity.email);
}

} // namespace kelvane
