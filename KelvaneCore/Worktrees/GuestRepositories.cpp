#include "Worktrees/GuestRepositories.h"

#include "Util/ContainedFile.h"
#include "Util/ErrorText.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace {

QString quotedList(const QStringList &paths)
{
    QStringList quoted;
    for (const QString &path : paths)
        quoted << QStringLiteral("\u201C%1\u201D").arg(path);
    return quoted.join(QStringLiteral(", "));
}

} // namespace

GuestSubmoduleRefused::GuestSubmoduleRefused(QStringList paths) : m_paths(std::move(paths))
{
    settleWhat();
}

QString GuestSubmoduleRefused::description() const
{
    return QStringLiteral("guestSubmoduleRefused(paths: ") + ErrorText::quoted(m_paths.join(u' ')) + u')';
}

QString GuestSubmoduleRefused::userText() const
{
    return QStringLiteral("The agent's commits were not taken onto the chat's branch: they add or change a submodule at "
                          "%1, and git on this computer would then enter that folder and run what its repository "
                          "configures. The work's files still land with the next commit.")
        .arg(quotedList(m_paths));
}

namespace GuestRepositories {

namespace {

constexpr qint64 kLargestGitFile = 4096;
const QByteArray kGitlinkMode = QByteArrayLiteral("160000");

} // namespace

bool isHostSubmodule(const QString &workTree, const QString &folder, const QString &gitDir, const QString &commonDir)
{
    const QString folderPath = FilePaths::appendingComponent(workTree, folder);
    const QString file = FilePaths::appendingComponent(folderPath, QStringLiteral(".git"));
    const Result<int> opened = ContainedFile::openForReading(workTree, file);
    if (!opened)
        return false;
    const int fd = *opened;
    struct stat st {};
    QByteArray content(kLargestGitFile + 1, '\0');
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= kLargestGitFile)
        got = ::read(fd, content.data(), content.size());
    ::close(fd);
    if (got <= 0 || got > kLargestGitFile)
        return false;
    content.truncate(got);
    if (!content.startsWith("gitdir: "))
        return false;
    QString named = QFile::decodeName(content.mid(8).trimmed());
    if (QDir::isRelativePath(named))
        named = QDir(folderPath).absoluteFilePath(named);
    const QString resolved = QFileInfo(named).canonicalFilePath();
    if (resolved.isEmpty())
        return false;
    for (const QString &own : {gitDir, commonDir}) {
        const QString modules = QFileInfo(own).canonicalFilePath() + QStringLiteral("/modules/");
        if (modules.size() > 9 && resolved.startsWith(modules))
            return true;
    }
    return false;
}

QSet<QString> gitlinksInTree(const QByteArray &lsTree)
{
    // "<mode> <type> <object>\t<path>", each ended by a NUL.
    QSet<QString> paths;
    for (const QByteArray &entry : lsTree.split('\0')) {
        const qsizetype tab = entry.indexOf('\t');
        if (tab > 0 && entry.startsWith(kGitlinkMode + ' '))
            paths.insert(QString::fromUtf8(entry.mid(tab + 1)));
    }
    return paths;
}

QStringList gitlinksAddedOrChanged(const QByteArray &diffTree)
{
    // ":<old mode> <new mode> <old> <new> <status>" NUL "<path>" NUL, for each change.
    QStringList paths;
    const QList<QByteArray> fields = diffTree.split('\0');
    for (qsizetype i = 0; i + 1 < fields.size(); ++i) {
        const QByteArray &head = fields[i];
        if (!head.startsWith(':'))
            continue;
        const QList<QByteArray> words = head.mid(1).split(' ');
        if (words.size() >= 2 && words[1] == kGitlinkMode)
            paths << QString::fromUtf8(fields[i + 1]);
        ++i;
    }
    return paths;
}

QStringList foreignRepositories(const QString &workTree, const QString &gitDir, const QString &commonDir,
                                const QSet<QString> &gitlinks)
{
    const ContainedFile::Holding found = ContainedFile::foldersHolding(workTree, QByteArrayLiteral(".git"));
    QStringList foreign;
    for (const QString &folder : found.holding) {
        if (!gitlinks.contains(folder) || !isHostSubmodule(workTree, folder, gitDir, commonDir))
            foreign << folder;
    }
    // Not looked into: the whole folder goes.
    for (const QString &folder : found.tooDeep)
        foreign << folder + u'/';
    return foreign;
}

QStringList intoRepositories(const QString &workTree, const QString &gitDir, const QString &commonDir,
                             const QSet<QString> &gitlinks, const QStringList &paths)
{
    using Kind = ContainedFile::Entry::Kind;
    QStringList into;
    for (const QString &listed : paths) {
        QString path = listed;
        while (path.endsWith(u'/'))
            path.chop(1);
        bool nested = path.isEmpty();
        // Each folder from the top down to the path itself: git stops at the first repository.
        QString prefix;
        Kind kind = Kind::folder;
        for (const QString &part : path.split(u'/')) {
            if (nested || kind != Kind::folder)
                break;
            prefix = prefix.isEmpty() ? part : prefix + u'/' + part;
            const QString at = FilePaths::appendingComponent(workTree, prefix);
            kind = ContainedFile::inspect(workTree, at).kind;
            nested = gitlinks.contains(prefix) || kind == Kind::unreachable
                     || (kind == Kind::folder
                         && ContainedFile::inspect(workTree, FilePaths::appendingComponent(at, QStringLiteral(".git"))).kind
                                != Kind::missing);
        }
        if (!nested && kind == Kind::folder) {
            // A folder: whatever it holds that git would take as a submodule.
            const ContainedFile::Holding found =
                ContainedFile::foldersHolding(FilePaths::appendingComponent(workTree, path), QByteArrayLiteral(".git"));
            nested = !found.tooDeep.isEmpty();
            for (const QString &folder : found.holding) {
                const QString below = path + u'/' + folder;
                if (!gitlinks.contains(below) || !isHostSubmodule(workTree, below, gitDir, commonDir))
                    nested = true;
            }
        }
        if (nested)
            into << listed;
    }
    return into;
}

QStringList setAside(const QString &workTree, const QStringList &folders, const QString &setAside)
{
    QStringList moved;
    if (folders.isEmpty())
        return moved;
    QDir().mkpath(setAside);
    ::chmod(QFile::encodeName(setAside).constData(), 0700);
    const int into = ::open(QFile::encodeName(setAside).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const QString &listed : folders) {
        const bool whole = listed.endsWith(u'/');
        const QString folder = whole ? listed.chopped(1) : listed;
        const QString entry = whole ? FilePaths::appendingComponent(workTree, folder)
                                    : FilePaths::appendingComponent(FilePaths::appendingComponent(workTree, folder),
                                                                    QStringLiteral(".git"));
        const QString parent = QFileInfo(entry).path();
        const QByteArray name = QFile::encodeName(QFileInfo(entry).fileName());
        QString target = QString(folder).replace(u'/', u'%') + (whole ? QString() : QStringLiteral("%.git"));
        for (int n = 2; into >= 0 && ::faccessat(into, QFile::encodeName(target).constData(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++n)
            target = QString(folder).replace(u'/', u'%') + QStringLiteral("%.git.%1").arg(n);
        bool gone = false;
        if (const Result<int> from = ContainedFile::openFolder(workTree, parent); from && into >= 0) {
            gone = ::renameat(*from, name.constData(), into, QFile::encodeName(target).constData()) == 0;
            ::close(*from);
        }
        // On another file system (or with nowhere to put it): git must not find it either way.
        if (!gone)
            gone = bool(ContainedFile::remove(workTree, entry));
        if (gone)
            moved << folder;
    }
    if (into >= 0)
        ::close(into);
    return moved;
}

QString setAsideFolder(const QString &chatFolder)
{
    return FilePaths::appendingComponent(FilePaths::resolvingSymlinks(chatFolder), QStringLiteral("repositories set aside"));
}

QString noteText(const QStringList &folders, const QString &setAside)
{
    return QStringLiteral("The agent made a git repository of its own in the worktree at %1. Git on this computer would "
                          "run what such a repository configures, so its .git was moved out of the worktree, to "
                          "\u201C%2\u201D; the files beside it are left as they are.")
        .arg(quotedList(folders), setAside);
}

QString leftOutText(const QStringList &paths)
{
    return QStringLiteral("Left out of the commit: %1, in or holding a git repository of its own. Git on this computer "
                          "would enter such a repository and run what it configures.")
        .arg(quotedList(paths));
}

} // namespace GuestRepositories
} // namespace kelvane
