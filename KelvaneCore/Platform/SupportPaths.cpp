#include "SupportPaths.h"

#include "Base/KelvaneLog.h"
#include "Util/ErrorText.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::SupportPaths {

namespace {

QString envPath(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    // XDG: relative paths are invalid and must be ignored.
    if (value.isEmpty() || !QDir::isAbsolutePath(value))
        return QString();
    return value;
}

} // namespace

QString homeDirectory()
{
    const QString home = envPath("HOME");
    if (!home.isEmpty())
        return home;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return QString::fromLocal8Bit(pw->pw_dir);
    return QDir::rootPath();
}

QString dataDirectory()
{
    QString base = envPath("XDG_DATA_HOME");
    if (base.isEmpty())
        base = homeDirectory() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Kelvane");
}

QString configDirectory()
{
    QString base = envPath("XDG_CONFIG_HOME");
    if (base.isEmpty())
        base = homeDirectory() + QStringLiteral("/.config");
    return base + QStringLiteral("/Kelvane");
}

QString databasePath()
{
    return dataDirectory() + QStringLiteral("/kelvane.sqlite");
}

QString transcriptsDirectory()
{
    return dataDirectory() + QStringLiteral("/sessions");
}

Result<> makePrivatePath(const QString &path)
{
    // Each missing folder is made 0700 from the start: none is ever open to others, not even
    // for a moment.
    const QString clean = QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
    qsizetype at = 0;
    while (at >= 0) {
        at = clean.indexOf(QLatin1Char('/'), at + 1);
        const QByteArray part = QFile::encodeName(at < 0 ? clean : clean.left(at));
        if (part.isEmpty() || ::mkdir(part.constData(), 0700) == 0 || errno == EEXIST)
            continue;
        return Result<>::failure(QStringLiteral("cannot create %1: %2").arg(path, ErrorText::ofErrno(errno)));
    }
    return {};
}

Result<> ensurePrivateDirectory(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (const Result<> made = makePrivatePath(path); !made)
        return made;
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return Result<>::failure(QStringLiteral("%1: %2").arg(path, ErrorText::ofErrno(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return Result<>::failure(QStringLiteral("%1 is not a folder owned by this user").arg(path));
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return Result<>::failure(
            QStringLiteral("cannot make %1 private: %2").arg(path, ErrorText::ofErrno(errno)));
    return {};
}

Result<> ensurePrivateFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == EEXIST)
        return {};
    return Result<>::failure(QStringLiteral("cannot create %1: %2").arg(path, ErrorText::ofErrno(errno)));
}

namespace {

// nftw's callback has no context of its own: the kept folders of the walk under way.
thread_local QList<QByteArray> t_keptFolders;

int restrictEntry(const char *path, const struct stat *st, int type, FTW *)
{
    if (type == FTW_D && t_keptFolders.contains(QByteArray(path)))
        return FTW_SKIP_SUBTREE;
    if ((type != FTW_F && type != FTW_D && type != FTW_DNR) || st->st_uid != ::getuid() || (st->st_mode & 077) == 0)
        return 0;
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))
        return 0;
    if (::chmod(path, st->st_mode & 07700) != 0)
        qCWarning(lcKelvane).noquote() << "cannot make" << QFile::decodeName(path)
                                       << "private:" << ErrorText::ofErrno(errno);
    return 0;
}

} // namespace

void restrictTree(const QString &root, const QStringList &kept)
{
    const QByteArray native = QFile::encodeName(QDir::cleanPath(root));
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0)
        return;
    t_keptFolders.clear();
    for (const QString &folder : kept)
        t_keptFolders.append(QFile::encodeName(QDir::cleanPath(folder)));
    const int walked = ::nftw(native.constData(), &restrictEntry, 16, FTW_PHYS | FTW_MOUNT | FTW_ACTIONRETVAL);
    t_keptFolders.clear();
    if (walked != 0)
        qCWarning(lcKelvane).noquote() << "cannot walk" << root << "to make it private:" << ErrorText::ofErrno(errno);
}

QString runtimeDirectory()
{
    const QString runtime = envPath("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return QString();
    struct stat st {};
    if (::lstat(QFile::encodeName(runtime).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0)
        return QString();
    return runtime;
}

Result<QString> socketDirectory()
{
    QString dir = dataDirectory() + QStringLiteral("/run");
    const QString runtime = envPath("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        struct stat st {};
        const QByteArray native = QFile::encodeName(runtime);
        if (::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
            dir = runtime + QStringLiteral("/kelvane");
    }
    const Result<> made = ensurePrivateDirectory(dir);
    if (!made)
        return Result<QString>::failure(made.error());
    return dir;
}

} // namespace kelvane::SupportPaths
