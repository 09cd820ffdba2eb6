#include "Session/GuestGitMounts.h"

#include "Git/GitLocation.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace kelvane::GuestGitMounts {

namespace {

// The chats' branches: the guest may move those and no other ref (the user's branches, tags,
// remotes and packed-refs stay as the host has them).
const QString kChatBranches = QStringLiteral("refs/heads/kelvane");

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

// The chats' branches and their logs, writable below a read-only folder of the repository,
// and the other chats' branches read-only again: git writes a ref beside it and renames it into
// place, which a bind refuses. (A chat made while the container runs is not covered.)
void bindChatBranches(QList<ContainerSpec::Mount> &mounts, const QString &common, const QString &branch)
{
    const QString branches = below(common, kChatBranches);
    bindFolder(mounts, branches, false);
    bindFolder(mounts, below(common, QStringLiteral("logs/") + kChatBranches), false);
    const QString own = FilePaths::lastComponent(branch);
    for (const QString &name : QDir(branches).entryList(QDir::Files | QDir::Hidden)) {
        if (name != own)
            bind(mounts, below(branches, name), true);
    }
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
    if (const std::optional<GitLocation> main = resolvedMain(projectRoot))
        protectConfiguration(mounts, main->commonDir);
}

void addChatCheckout(QList<ContainerSpec::Mount> &mounts, const QString &projectRoot, const QString &worktreeBase,
                     const QString &workdir, const QString &branch)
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
        return;
    }
    // The folder itself stays read-only (config, hooks, info, packed-refs and every other
    // ref with it) and shows the host's changes to them at once.
    bind(mounts, projectRoot, true);
    bind(mounts, workdir, false);
    bindFolder(mounts, below(main->commonDir, QStringLiteral("objects")), false);
    bindChatBranches(mounts, main->commonDir, branch);
    const GitLocation checkout{workdir, FilePaths::resolvingSymlinks(own->gitDir), main->commonDir};
    bind(mounts, checkout.gitDir, false);
    protectWorktreeFiles(mounts, checkout);
}

} // namespace kelvane::GuestGitMounts
