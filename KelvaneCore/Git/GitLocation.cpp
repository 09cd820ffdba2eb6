#include "Git/GitLocation.h"

#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace kelvane {

namespace {

// Git's small path files ("gitdir: <path>", "commondir", an admin folder's "gitdir") are a
// line each; anything longer is not one of them.
constexpr qint64 kLongestPathFile = 4096;

std::optional<QString> firstLine(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray content = f.read(kLongestPathFile + 1);
    if (content.size() > kLongestPathFile)
        return std::nullopt;
    QString line = QString::fromUtf8(content);
    const qsizetype end = line.indexOf(u'\n');
    if (end >= 0)
        line.truncate(end);
    if (line.endsWith(u'\r'))
        line.chop(1);
    return line;
}

// A path as git reads it from a file in folder: relative ones from there.
QString fromFolder(const QString &folder, const QString &path)
{
    return QDir::isAbsolutePath(path) ? path : QDir(folder).absoluteFilePath(path);
}

std::optional<QString> gitFileTarget(const QString &dotGit)
{
    const std::optional<QString> line = firstLine(dotGit);
    if (!line || !line->startsWith(QLatin1String("gitdir: ")))
        return std::nullopt;
    return fromFolder(QFileInfo(dotGit).absolutePath(), line->mid(8));
}

bool samePath(const QString &a, const QString &b)
{
    return FilePaths::resolvingSymlinks(a) == FilePaths::resolvingSymlinks(b);
}

QString parentFolder(const QString &path) { return QFileInfo(QDir::cleanPath(path)).absolutePath(); }

} // namespace

std::optional<GitLocation> GitLocation::ofMainCheckout(const QString &root)
{
    const QString dotGit = FilePaths::appendingComponent(root, QStringLiteral(".git"));
    const QFileInfo info(dotGit);
    if (info.isDir())
        return GitLocation{root, dotGit, dotGit};
    if (!info.isFile())
        return std::nullopt;
    const std::optional<QString> gitDir = gitFileTarget(dotGit);
    if (!gitDir)
        return std::nullopt;
    const std::optional<QString> common = firstLine(FilePaths::appendingComponent(*gitDir, QStringLiteral("commondir")));
    return GitLocation{root, *gitDir, common ? QDir::cleanPath(fromFolder(*gitDir, *common)) : *gitDir};
}

GitLocation GitLocation::ofLinkedWorktree(const QString &workTree, const QString &adminFolder)
{
    return GitLocation{workTree, adminFolder, parentFolder(parentFolder(adminFolder))};
}

std::optional<GitLocation> GitLocation::fromGitFile(const QString &workTree)
{
    const std::optional<QString> admin = gitFileTarget(FilePaths::appendingComponent(workTree, QStringLiteral(".git")));
    if (!admin)
        return std::nullopt;
    return ofLinkedWorktree(workTree, *admin);
}

std::optional<GitLocation> GitLocation::findLinkedWorktree(const QString &commonDir, const QString &workTree)
{
    const QString dotGit = FilePaths::appendingComponent(workTree, QStringLiteral(".git"));
    const QDir admins(FilePaths::appendingComponent(commonDir, QStringLiteral("worktrees")));
    std::optional<GitLocation> found;
    for (const QString &name : admins.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString admin = admins.filePath(name);
        const std::optional<QString> named = firstLine(FilePaths::appendingComponent(admin, QStringLiteral("gitdir")));
        if (!named || !samePath(fromFolder(admin, *named), dotGit))
            continue;
        if (found)
            return std::nullopt;
        found = GitLocation{workTree, admin, commonDir};
    }
    return found;
}

std::optional<QString> GitLocation::mismatch() const
{
    if (!isLinked())
        return std::nullopt;
    // A checkout whose folder is gone leads git nowhere: running in it fails to start, which
    // callers take as the folder being gone.
    if (!QFileInfo(workTree).isDir())
        return std::nullopt;
    const std::optional<QString> common = firstLine(FilePaths::appendingComponent(gitDir, QStringLiteral("commondir")));
    if (!common || !samePath(fromFolder(gitDir, *common), commonDir))
        return QStringLiteral("%1/commondir does not name %2").arg(gitDir, commonDir);
    const QString dotGit = FilePaths::appendingComponent(workTree, QStringLiteral(".git"));
    const std::optional<QString> named = firstLine(FilePaths::appendingComponent(gitDir, QStringLiteral("gitdir")));
    if (!named || !samePath(fromFolder(gitDir, *named), dotGit))
        return QStringLiteral("%1/gitdir does not name %2").arg(gitDir, dotGit);
    const std::optional<QString> target = gitFileTarget(dotGit);
    if (!target || !samePath(*target, gitDir))
        return QStringLiteral("%1 does not name %2").arg(dotGit, gitDir);
    return std::nullopt;
}

} // namespace kelvane
