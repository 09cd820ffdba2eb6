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
    qsizetype count = 0; // the mounts of the checkout under way
    qsizetype total = 0; // of all its checkouts
    qsizetype mostTotal = 0;
    QString checkout; // the one under way, as the refusal names it
    WallsAt at = WallsAt::start;
    QHash<QString, QSet<QByteArray>> *read = nullptr;
    // What runc hands its init to name the bind mounts' sources (each path and a NUL), which it
    // sends in one netlink attribute of at most 65535 bytes; the engine's own mounts come after.
    qsizetype sourceBytes = 0;
};

constexpr qsizetype kMostSourceBytes = 65535 - 8192;

qsizetype sourceBytesOf(const QString &source)
{
    return QFile::encodeName(source).size() + 1;
}

// What this kernel lets one mount namespace hold (fs.mount-max), less what a container's own
// mounts and the runtime's need beside the submodules'.
qsizetype mostMountsOfAContainer()
{
    constexpr qsizetype kOwnMounts = 256;
    qsizetype most = 100000; // the kernel's default
    QFile limit(QStringLiteral("/proc/sys/fs/mount-max"));
    if (limit.open(QIODevice::ReadOnly)) {
        bool number = false;
        const qsizetype read = QString::fromLatin1(limit.read(32)).trimmed().toLongLong(&number);
        if (number && read > 0)
            most = read;
    }
    return std::max<qsizetype>(most - kOwnMounts, 0);
}

// Counts n more mounts of the checkout under way; a failure past either bound, saying what was
// counted, the bound, and how to get under it.
Result<> countMounts(SubmoduleMounts &made, qsizetype n, qsizetype sourceBytes)
{
    made.count += n;
    made.total += n;
    made.sourceBytes += sourceBytes;
    if (made.count > kMostSubmoduleMounts)
        return Result<>::failure(
            QStringLiteral("%1 needs more than %2 mounts to protect its submodules (each folder on the way to one "
                           "counts one, a checked-out submodule two), and a sandbox protects no more in one checkout. "
                           "Deinitialize the submodules the agent does not need there (git submodule deinit).")
                .arg(made.checkout)
                .arg(kMostSubmoduleMounts));
    if (made.total > made.mostTotal)
        return Result<>::failure(
            QStringLiteral("the checkouts this sandbox writes need more than %1 mounts to protect their submodules "
                           "(%2 counted when %3 was reached), more than this system allows one container "
                           "(fs.mount-max). Archive chats whose worktrees it no longer needs, or deinitialize "
                           "submodules there (git submodule deinit).")
                .arg(made.mostTotal)
                .arg(made.total)
                .arg(made.checkout));
    if (made.sourceBytes > kMostSourceBytes)
        return Result<>::failure(
            QStringLiteral("the checkouts this sandbox writes need more mounts to protect their submodules than runc "
                           "can hand one container: their sources take %1 bytes to name (%2 mounts counted when %3 "
                           "was reached), and at most %4 fit. Archive chats whose worktrees it no longer needs, or "
                           "deinitialize submodules there (git submodule deinit).")
                .arg(made.sourceBytes)
                .arg(made.total)
                .arg(made.checkout)
                .arg(kMostSourceBytes));
    return {};
}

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
    if (made.read && depth == 0)
        made.read->insert(checkout.workTree, *gitlinks);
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
            if (kind == Kind::missing && made.at == WallsAt::run)
                break;
            if (kind == Kind::missing && ContainedFile::makeFolders(checkout.workTree, path))
                kind = Kind::folder;
            if (kind != Kind::folder)
                return Result<>::failure(QStringLiteral("%1 is not a folder, and the submodule %2 needs one there")
                                             .arg(path, below(checkout.workTree, link)));
            made.bound.insert(path);
            if (relative != link) {
                if (const Result<> counted = countMounts(made, 1, sourceBytesOf(path)); !counted)
                    return counted;
                bind(made.mounts, path, false);
                continue;
            }
            // The user's own checkout of it: a ".git" file naming the repository's "modules", or
            // a ".git" folder of the user's (cloned in place), recorded as found before the start.
            if (!GuestRepositories::isHostSubmodule(checkout.workTree, bytes, checkout.gitDir, checkout.commonDir)
                && (made.at == WallsAt::run
                    || !GuestRepositories::vouchForEmbedded(checkout.workTree, bytes, checkout.commonDir))) {
                if (const Result<> counted = countMounts(made, 1, sourceBytesOf(made.emptyFolder)); !counted)
                    return counted;
                made.mounts.append(ContainerSpec::Mount{made.emptyFolder, path, true});
                continue;
            }
            // The folder and its .git.
            if (const Result<> counted =
                    countMounts(made, 2, sourceBytesOf(path) + sourceBytesOf(below(path, QStringLiteral(".git"))));
                !counted)
                return counted;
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
                                  const QString &emptyFolder, WallsAt at, QHash<QString, QSet<QByteArray>> *read)
{
    if (writable(mounts, emptyFolder))
        return Result<>::failure(QStringLiteral("%1 would be open to the guest").arg(emptyFolder));
    SubmoduleMounts made{mounts, emptyFolder, {}, 0, 0, mostMountsOfAContainer(), {}, at, read, 0};
    for (const ContainerSpec::Mount &mount : std::as_const(mounts))
        made.sourceBytes += sourceBytesOf(mount.host);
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
            // Bounded per checkout: one with many submodules does not stop the others.
            made.count = 0;
            made.checkout = checkout.workTree;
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
        brought.unite(Gitlinks::inListing(tree.stdoutBytes));
    }
    brought.subtract(*present);
    // Only named in a note: a name that is not UTF-8 shows with replacement characters.
    QStringList sorted;
    for (const QByteArray &path : std::as_const(brought))
        sorted << QString::fromUtf8(path);
    sorted.sort();
    return sorted;
}

QString emptyFolderParent(const QString &fallback)
{
    if (::geteuid() == 0)
        return QStringLiteral("/run/kelvane");
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime.startsWith(QLatin1Char('/')) && ::lstat(QFile::encodeName(runtime).constData(), &info) == 0
        && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
        return below(runtime, QStringLiteral("kelvane"));
    return fallback;
}

Result<QString> emptyFolder(const QString &parent)
{
    const QString path = below(parent, QStringLiteral("guest-empty"));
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
