#include "Session/GuestGitMounts.h"

#include "Git/GitLocation.h"
#include "Git/GitRunner.h"
#include "Git/Gitlinks.h"
#include "Session/GuestRepository.h"
#include "Util/ContainedFile.h"
#include "Util/FilePaths.h"
#include "Worktrees/GuestRepositories.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::GuestGitMounts {

namespace {

QString below(const QString &folder, const QString &relative) { return FilePaths::appendingComponent(folder, relative); }

bool isWithin(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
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

// The admin folder's pointers and the worktree's .git file: rewritten, they would send the
// host's git to a repository of the guest's making.
void protectWorktreeFiles(QList<ContainerSpec::Mount> &mounts, const GitLocation &worktree)
{
    for (const char *name : {"commondir", "gitdir", "config.worktree"})
        bindFileIfPresent(mounts, below(worktree.gitDir, QLatin1String(name)));
    bindFileIfPresent(mounts, below(worktree.workTree, QStringLiteral(".git")));
}

// What protectCheckout has made so far, across the checkouts of one container.
struct SubmoduleMounts
{
    QList<ContainerSpec::Mount> &mounts;
    QString emptyFolder;
    QSet<QString> bound; // the folders made mount points
    qsizetype count = 0;
};

// Whether the guest may write at path: the last of the mounts that holds it decides.
bool writable(const QList<ContainerSpec::Mount> &mounts, const QString &path)
{
    for (auto it = mounts.crbegin(); it != mounts.crend(); ++it) {
        if (isWithin(path, it->container))
            return !it->readOnly;
    }
    return false;
}

Result<> protectCheckout(SubmoduleMounts &made, const GitLocation &checkout, int depth)
{
    using Kind = ContainedFile::Entry::Kind;
    const std::optional<QSet<QByteArray>> gitlinks = Gitlinks::ofCheckout(checkout);
    if (!gitlinks)
        return Result<>::failure(QStringLiteral("git cannot read the index of %1").arg(checkout.workTree));
    QByteArrayList sorted(gitlinks->cbegin(), gitlinks->cend());
    std::sort(sorted.begin(), sorted.end());
    for (const QByteArray &bytes : std::as_const(sorted)) {
        // A mount names its folder in text (the container's configuration is JSON): a name that is not
        // UTF-8 would become another name, which would be made and walled instead of it.
        if (!Gitlinks::decodes(bytes))
            return Result<>::failure(QStringLiteral("%1 records a submodule at \u201C%2\u201D, a name that is not UTF-8, "
                                                    "which a sandbox cannot wall; rename that folder to run this project "
                                                    "in a sandbox")
                                         .arg(checkout.workTree, Gitlinks::shown(bytes)));
        const QString link = QString::fromUtf8(bytes);
        const QStringList parts = link.split(u'/');
        if (parts.contains(QString()) || parts.contains(QStringLiteral(".")) || parts.contains(QStringLiteral("..")))
            return Result<>::failure(QStringLiteral("%1 records a submodule at %2").arg(checkout.workTree, link));
        QString relative;
        for (const QString &part : parts) {
            relative = relative.isEmpty() ? part : relative + u'/' + part;
            const QString path = below(checkout.workTree, relative);
            if (made.bound.contains(path))
                continue;
            Kind kind = ContainedFile::inspect(checkout.workTree, path).kind;
            if (kind == Kind::missing && ContainedFile::makeFolders(checkout.workTree, path))
                kind = Kind::folder;
            if (kind != Kind::folder)
                return Result<>::failure(QStringLiteral("%1 is not a folder, and the submodule %2 needs one there")
                                             .arg(path, below(checkout.workTree, link)));
            if (++made.count > kMostSubmoduleMounts)
                return Result<>::failure(
                    QStringLiteral("%1 has more submodules than a sandbox can protect").arg(checkout.workTree));
            made.bound.insert(path);
            if (relative != link) {
                bind(made.mounts, path, false);
                continue;
            }
            // The user's own checkout of it: a ".git" file naming the repository's "modules", or
            // a ".git" folder of the user's (cloned in place), recorded as found before the start.
            if (!GuestRepositories::isHostSubmodule(checkout.workTree, bytes, checkout.gitDir, checkout.commonDir)
                && !GuestRepositories::vouchForEmbedded(checkout.workTree, bytes, checkout.commonDir)) {
                made.mounts.append(ContainerSpec::Mount{made.emptyFolder, path, true});
                continue;
            }
            bind(made.mounts, path, false);
            bind(made.mounts, below(path, QStringLiteral(".git")), true);
            const std::optional<GitLocation> submodule = resolvedMain(path);
            if (!submodule)
                return Result<>::failure(QStringLiteral("the submodule %1 cannot be read").arg(path));
            if (depth + 1 > kDeepestSubmodule)
                return Result<>::failure(QStringLiteral("the submodules in %1 nest too deep for a sandbox").arg(path));
            if (const Result<> inner = protectCheckout(made, *submodule, depth + 1); !inner)
                return inner;
        }
    }
    return {};
}

} // namespace

void protectRepository(QList<ContainerSpec::Mount> &mounts, const QString &projectRoot)
{
    // All of it: objects, refs, the worktrees' admin folders and indexes are the host's too, also
    // where an earlier sharing of the folder opened them to the agents.
    const std::optional<GitLocation> main = resolvedMain(projectRoot);
    if (!main)
        return;
    bind(mounts, main->commonDir, true);
    // The ".git" files of its checkouts the guest may write (the trunk, the chats' worktrees):
    // rewritten or renamed away, they would send the host's git to a repository of the guest's.
    QStringList dotGits{below(main->workTree, QStringLiteral(".git"))};
    const QDir admins(below(main->commonDir, QStringLiteral("worktrees")));
    for (const QString &name : admins.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        QFile gitdir(admins.filePath(name) + QStringLiteral("/gitdir"));
        const QString dotGit = gitdir.open(QIODevice::ReadOnly) ? QString::fromUtf8(gitdir.read(4096)).trimmed() : QString();
        if (QDir::isAbsolutePath(dotGit))
            dotGits << below(FilePaths::resolvingSymlinks(QFileInfo(dotGit).absolutePath()), QStringLiteral(".git"));
    }
    for (const QString &dotGit : std::as_const(dotGits)) {
        if (QFileInfo(dotGit).isFile() && !QFileInfo(dotGit).isSymLink() && writable(mounts, dotGit))
            bind(mounts, dotGit, true);
    }
}

Result<> protectWritableCheckouts(QList<ContainerSpec::Mount> &mounts, const QStringList &projectRoots,
                                  const QString &emptyFolder)
{
    if (writable(mounts, emptyFolder))
        return Result<>::failure(QStringLiteral("%1 would be open to the guest").arg(emptyFolder));
    SubmoduleMounts made{mounts, emptyFolder, {}, 0};
    for (const QString &root : projectRoots) {
        const std::optional<GitLocation> main = resolvedMain(root);
        if (!main)
            continue;
        QList<GitLocation> checkouts{*main};
        const QDir admins(below(main->commonDir, QStringLiteral("worktrees")));
        for (const QString &name : admins.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
            QFile gitdir(admins.filePath(name) + QStringLiteral("/gitdir"));
            if (!gitdir.open(QIODevice::ReadOnly))
                continue;
            const QString dotGit = QString::fromUtf8(gitdir.read(4096)).trimmed();
            if (!QDir::isAbsolutePath(dotGit))
                continue;
            const QString workTree = FilePaths::resolvingSymlinks(QFileInfo(dotGit).absolutePath());
            if (QFileInfo(workTree).isDir())
                checkouts << GitLocation{workTree, FilePaths::resolvingSymlinks(admins.filePath(name)),
                                         main->commonDir};
        }
        for (const GitLocation &checkout : std::as_const(checkouts)) {
            if (!writable(mounts, checkout.workTree))
                continue;
            if (const Result<> protectedOne = protectCheckout(made, checkout, 0); !protectedOne)
                return protectedOne;
        }
    }
    return {};
}

std::optional<QStringList> gitlinksBroughtBy(const GitLocation &checkout, const QStringList &commits)
{
    const std::optional<QSet<QByteArray>> present = Gitlinks::ofCheckout(checkout);
    if (!present)
        return std::nullopt;
    const GitRunner git(QStringLiteral("git"));
    QSet<QByteArray> brought;
    for (const QString &commit : commits) {
        const GitCommandResult tree = git.runBlocking({QStringLiteral("ls-tree"), QStringLiteral("-r"), QStringLiteral("-z"),
                                                       QStringLiteral("--full-tree"), commit + QStringLiteral("^{commit}")},
                                                      checkout);
        if (!tree.ok())
            return std::nullopt;
        brought.unite(Gitlinks::inListing(tree.stdoutText.toUtf8()));
    }
    brought.subtract(*present);
    QByteArrayList sorted(brought.cbegin(), brought.cend());
    std::sort(sorted.begin(), sorted.end());
    QStringList paths;
    for (const QByteArray &path : std::as_const(sorted))
        paths << QFile::decodeName(path);
    return paths;
}

Result<QString> emptyFolder(const QString &parent)
{
    const QString path = below(parent, QStringLiteral("guest-empty-folder"));
    const QByteArray native = QFile::encodeName(path);
    QDir().mkpath(parent);
    if (::mkdir(native.constData(), 0555) != 0 && errno != EEXIST)
        return Result<QString>::failure(
            QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat info
    {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || !QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return Result<QString>::failure(QStringLiteral("%1 is not an empty folder of its own").arg(path));
    return path;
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
        // The whole repository read-only, a mount point the guest can neither write nor rename
        // away (objects, refs, HEAD, the index, the admin folders, modules): its files are the
        // host's, whoever the guest runs as. A ".git" file in the checkout's place likewise.
        if (main) {
            bind(mounts, main->commonDir, true);
            bindFileIfPresent(mounts, below(projectRoot, QStringLiteral(".git")));
        }
        if (own)
            protectWorktreeFiles(mounts, GitLocation{own->workTree, FilePaths::resolvingSymlinks(own->gitDir), main->commonDir});
        return std::nullopt;
    }
    // The folder itself stays read-only (objects, config, hooks, info, refs, the admin folders)
    // and shows the host's changes to them at once.
    bind(mounts, projectRoot, true);
    bind(mounts, workdir, false);
    // A checkout without a repository of the chat's own (a trunk) keeps its ".git" file.
    if (chatFolder.isEmpty()) {
        bindFileIfPresent(mounts, below(workdir, QStringLiteral(".git")));
        return std::nullopt;
    }
    bind(mounts, GuestRepository::folderFor(chatFolder), false);
    mounts.append(ContainerSpec::Mount{GuestRepository::gitFileFor(chatFolder), below(workdir, QStringLiteral(".git")), true});
    return GitLocation{workdir, FilePaths::resolvingSymlinks(own->gitDir), main->commonDir};
}

} // namespace kelvane::GuestGitMounts
