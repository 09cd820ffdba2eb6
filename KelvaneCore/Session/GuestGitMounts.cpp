#include "Session/GuestGitMounts.h"

#include "Git/GitLocation.h"
#include "Session/GuestRepository.h"
#include "Util/FilePaths.h"
#include "Worktrees/GuestRepositories.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace kelvane::GuestGitMounts {

namespace {

QString below(const QString &folder, const QString &relative) { return FilePaths::appendingComponent(folder, relative); }

bool isWithin(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

void bind(QList<ContainerSpec::Mount> &mounts, const QString &path, bool readOnly)
{
    mounts.append(ContainerSpec::Mount{path, path, readOnly});
}

// A folder the guest must find but never fill: made empty on the host when missing.
void bindFolder(QList<ContainerSpec::Mount> &mounts, const QString &path, bool readOnly)
{
    if (QDir().mkpath(path))
        bind(mounts, path, readOnly);
}

void bindFileIfPresent(QList<ContainerSpec::Mount> &mounts, const QString &path)
{
    if (QFileInfo(path).isFile())
        bind(mounts, path, true);
}

// The repository's command-bearing files, where the folder that holds them is writable.
void protectConfiguration(QList<ContainerSpec::Mount> &mounts, const QString &common)
{
    bindFileIfPresent(mounts, below(common, QStringLiteral("config")));
    bindFolder(mounts, below(common, QStringLiteral("hooks")), true);
    bindFolder(mounts, below(common, QStringLiteral("info")), true);
}

// The admin folder's pointers and the worktree's .git file: rewritten, they would send the
// host's git to a repository of the guest's making.
void protectWorktreeFiles(QList<ContainerSpec::Mount> &mounts, const GitLocation &worktree)
{
    for (const char *name : {"commondir", "gitdir", "config.worktree"})
        bindFileIfPresent(mounts, below(worktree.gitDir, QLatin1String(name)));
    bindFileIfPresent(mounts, below(worktree.workTree, QStringLiteral(".git")));
}

std::optional<GitLocation> resolvedMain(const QString &projectRoot)
{
    std::optional<GitLocation> main = GitLocation::ofMainCheckout(projectRoot);
    if (!main)
        return std::nullopt;
    main->gitDir = FilePaths::resolvingSymlinks(main->gitDir);
    main->commonDir = FilePaths::resolvingSymlinks(main->commonDir);
    return main;
}

} // namespace

void protectRepository(QList<ContainerSpec::Mount> &mounts, const QString &projectRoot)
{
    // All of it: objects, refs, the worktrees' admin folders and indexes are the host's too, also
    // where an earlier sharing of the folder opened them to the agents.
    if (const std::optional<GitLocation> main = resolvedMain(projectRoot))
        bind(mounts, main->commonDir, true);
}

void protectSubmodules(QList<ContainerSpec::Mount> &mounts, const GitLocation &worktree, const QSet<QString> &gitlinks)
{
    QStringList sorted(gitlinks.cbegin(), gitlinks.cend());
    sorted.sort();
    for (const QString &folder : std::as_const(sorted)) {
        if (GuestRepositories::isHostSubmodule(worktree.workTree, folder, worktree.gitDir, worktree.commonDir))
            bind(mounts, below(below(worktree.workTree, folder), QStringLiteral(".git")), true);
    }
}

std::optional<GitLocation> addChatCheckout(QList<ContainerSpec::Mount> &mounts, const QString &projectRoot,
                                           const QString &worktreeBase, const QString &workdir, const QString &chatFolder)
{
    const std::optional<GitLocation> main = resolvedMain(projectRoot);
    std::optional<GitLocation> own;
    if (main && !workdir.isEmpty() && workdir != projectRoot)
        own = GitLocation::findLinkedWorktree(main->commonDir, workdir);
    // The split below needs the repository's folder inside the checkout that goes read-only.
    if (!own || !isWithin(main->commonDir, projectRoot)) {
        bind(mounts, projectRoot, false);
        bind(mounts, worktreeBase, false);
        if (main)
            protectConfiguration(mounts, main->commonDir);
        if (own)
            protectWorktreeFiles(mounts, GitLocation{own->workTree, FilePaths::resolvingSymlinks(own->gitDir), main->commonDir});
        return std::nullopt;
    }
    // The folder itself stays read-only (objects, config, hooks, info, refs, the admin folders)
    // and shows the host's changes to them at once.
    bind(mounts, projectRoot, true);
    bind(mounts, workdir, false);
    if (chatFolder.isEmpty())
        return std::nullopt;
    bind(mounts, GuestRepository::folderFor(chatFolder), false);
    mounts.append(ContainerSpec::Mount{GuestRepository::gitFileFor(chatFolder), below(workdir, QStringLiteral(".git")), true});
    return GitLocation{workdir, FilePaths::resolvingSymlinks(own->gitDir), main->commonDir};
}

} // namespace kelvane::GuestGitMounts
