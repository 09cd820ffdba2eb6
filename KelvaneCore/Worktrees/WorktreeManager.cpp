#include "WorktreeManager.h"

#include "Async/BlockingPool.h"
#include "Base/KelvaneLog.h"
#include "Base/TextRules.h"
#include "Conflicts/LockPath.h"
#include "Credentials/GitHubCredentialProvisioner.h"
#include "Git/CheckoutGate.h"
#include "Git/Gitlinks.h"
#include "Git/PathspecFile.h"
#include "Util/AtomicFile.h"
#include "Util/ContainedFile.h"
#include "Util/ErrorText.h"
#include "Util/FileError.h"
#include "Util/FilePaths.h"
#include "Util/TreeRemoval.h"
#include "Worktrees/GuestRepositories.h"
#include "Worktrees/IntegrationError.h"
#include "Worktrees/IntegrationJournal.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <coroutine>
#include <deque>
#include <filesystem>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace {

// A folder a guest wrote goes off the main thread, never through a link it left there: git's own
// removal looks at each entry and opens it by its path afterwards.
QCoro::Task<void> removeGuestFolder(QString path)
{
    QFuture<void> removing = QtConcurrent::run(blockingPool(), [path] { std::ignore = TreeRemoval::remove(path); });
    co_await removing;
}

// The same for a linked worktree of the repository as git's own records name it, where a forced
// git worktree remove would take it: never the main checkout, a folder git does not know as one,
// or a worktree locked against removal.
QCoro::Task<void> removeLinkedWorktree(GitLocation repo, QString path)
{
    if (FilePaths::resolvingSymlinks(path) == FilePaths::resolvingSymlinks(repo.workTree))
        co_return;
    const std::optional<GitLocation> linked = GitLocation::findLinkedWorktree(repo.commonDir, path);
    if (!linked || QFileInfo::exists(FilePaths::appendingComponent(linked->gitDir, QStringLiteral("locked"))))
        co_return;
    co_await removeGuestFolder(path);
}

// A file the user deleted goes again. The checkout may be an agent's to write: no link on the way
// to it is followed, and a folder made in its place since stays.
void removeDeletedFile(const QString &workTree, const QString &relative)
{
    const QString path = FilePaths::appendingComponent(workTree, relative);
    const ContainedFile::Entry::Kind kind = ContainedFile::inspect(workTree, path).kind;
    if (kind == ContainedFile::Entry::Kind::file || kind == ContainedFile::Entry::Kind::link)
        std::ignore = ContainedFile::remove(workTree, path);
}

// An argument list built outside the coroutine bodies: GCC 12 miscompiles braced lists there
// ("array used as initializer").
template<class... Words>
QStringList gitArgs(Words &&...words)
{
    QStringList list;
    list.reserve(sizeof...(words));
    (list.append(QString(std::forward<Words>(words))), ...);
    return list;
}

QCoro::Task<GitHubCredentialConfig> noCredentials()
{
    co_return GitHubCredentialConfig{};
}

// Whether anything (file, folder, even a dangling link) is at the path.
bool somethingExistsAt(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

void makeFolders(const QString &path)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (error)
        throw FileError(FileError::Kind::System, path,
                        QStringLiteral("create folder %1: %2").arg(path, QString::fromLocal8Bit(error.message())),
                        error.value());
}

const QString kExcludeEntry = QStringLiteral(".kelvane/");

// Where the host keeps the index it commits a chat's work with, below the repository's folder:
// the worktree's own index lies in its admin folder, which the chat's agent may write, and an
// entry put there (a path out of the worktree, say) would make "add -A" read what it names.
const QString kHostIndexes = QStringLiteral("kelvane/indexes");

// The first bytes of a file, read without following a link; empty when it is none.
std::optional<QByteArray> plainFileStart(const QString &path, qint64 most)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    QByteArray content;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        content.resize(most);
        const ssize_t got = ::read(fd, content.data(), size_t(most));
        content.resize(got > 0 ? got : 0);
    }
    ::close(fd);
    return content;
}

// The folder below the repository's own, made when missing; every step a real folder, never a
// link, or empty.
std::optional<QString> privateFolder(const QString &commonDir, const QString &relative)
{
    QString path = commonDir;
    for (const QString &part : relative.split(u'/')) {
        path = FilePaths::appendingComponent(path, part);
        const QByteArray encoded = QFile::encodeName(path);
        if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
            return std::nullopt;
        struct stat info {};
        if (::lstat(encoded.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            return std::nullopt;
    }
    return path;
}

// A copy of the file at target, by git's own lock file and a rename; false when the lock is
// taken or anything is in the way.
bool replaceByCopy(const QString &source, const QString &target)
{
    QFile from(source);
    if (!from.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = from.readAll();
    const QByteArray lock = QFile::encodeName(target + QStringLiteral(".lock"));
    const int fd = ::open(lock.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    qsizetype written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    const bool complete = ::close(fd) == 0 && written == content.size();
    if (!complete || ::rename(lock.constData(), QFile::encodeName(target).constData()) != 0) {
        ::unlink(lock.constData());
        return false;
    }
    return true;
}



// The accepted statuses built outside the coroutine bodies, as gitArgs is.
QSet<qint32> onlySuccess()
{
    QSet<qint32> accepted;
    accepted.insert(0);
    return accepted;
}

// For a merge the user asked for: without a sandbox the repository's hooks are the user's own.
GitRunner askedByTheUser(const GitRunner &git, const Project &project)
{
    return project.effectiveSandbox() ? git : git.withUserHooks();
}

FileDiff::Status fileDiffStatus(GitOutput::Change change)
{
    switch (change) {
    case GitOutput::Change::added: return FileDiff::Status::added;
    case GitOutput::Change::modified: return FileDiff::Status::modified;
    case GitOutput::Change::deleted: return FileDiff::Status::deleted;
    case GitOutput::Change::renamed: return FileDiff::Status::renamed;
    case GitOutput::Change::copied: return FileDiff::Status::copied;
    }
    return FileDiff::Status::modified;
}

} // namespace

// Creations of one repository, one after another. A waiting creation is resumed from the event
// loop, never inside the release of the one before it.
class GitWorktreeManager::CreationQueue final
{
public:
    class Turn final
    {
    public:
        Turn(CreationQueue *queue, QString key) : m_queue(queue), m_key(std::move(key)) {}
        Turn(Turn &&other) noexcept : m_queue(std::exchange(other.m_queue, nullptr)), m_key(std::move(other.m_key)) {}
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        Turn &operator=(Turn &&) = delete;
        ~Turn()
        {
            if (m_queue)
                m_queue->release(m_key);
        }

    private:
        CreationQueue *m_queue;
        QString m_key;
    };

    struct Awaiter
    {
        CreationQueue *queue;
        QString key;
        bool await_ready()
        {
            if (queue->m_busy.contains(key))
                return false;
            queue->m_busy.insert(key);
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) { queue->m_waiting[key].push_back(handle); }
        Turn await_resume() { return Turn(queue, key); }
    };

    [[nodiscard]] Awaiter turn(const QString &key) { return Awaiter{this, key}; }

private:
    void release(const QString &key)
    {
        auto waiting = m_waiting.find(key);
        if (waiting == m_waiting.end() || waiting->empty()) {
            m_waiting.remove(key);
            m_busy.remove(key);
            return;
        }
        const std::coroutine_handle<> next = waiting->front();
        waiting->pop_front();
        // The key stays busy: the turn passes straight to the next creation.
        QTimer::singleShot(0, [next] { next.resume(); });
    }

    QSet<QString> m_busy;
    QHash<QString, std::deque<std::coroutine_handle<>>> m_waiting;
};

GitWorktreeManager::GitWorktreeManager(GitRunner git, Clock now, CredentialsReader credentials)
    : m_git(std::move(git)), m_now(now ? std::move(now) : Clock(&Timestamp::now)),
      m_credentials(credentials ? std::move(credentials) : CredentialsReader(&noCredentials)),
      m_creations(std::make_unique<CreationQueue>())
{
}

GitWorktreeManager::~GitWorktreeManager() = default;

QCoro::Task<QString> GitWorktreeManager::checked(QStringList args, GitLocation at, Environment env) const
{
    QSet<qint32> accepted;
    accepted.insert(0);
    co_return co_await m_git.checked(std::move(args), std::move(at), std::move(env), std::move(accepted));
}

QCoro::Task<QStringList> GitWorktreeManager::pathList(QStringList args, GitLocation at) const
{
    const QString listing = co_await checked(std::move(args), std::move(at));
    QStringList paths = GitOutput::lines(listing);
    for (QString &path : paths)
        path = unquotedPath(path);
    co_return paths;
}

// ---- Where git runs ---------------------------------------------------------------------------

QCoro::Task<GitLocation> GitWorktreeManager::mainCheckout(QString root) const
{
    if (std::optional<GitLocation> main = GitLocation::ofMainCheckout(root))
        co_return *main;
    // A project in a folder below the checkout's top.
    const GitCommandResult top = co_await m_git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")), root);
    if (top.ok()) {
        if (std::optional<GitLocation> main = GitLocation::ofMainCheckout(top.stdoutText.trimmed()))
            co_return *main;
    }
    throw GitError::notAGitRepo(root);
}

QCoro::Task<GitLocation> GitWorktreeManager::checkoutIn(GitLocation main, QString path) const
{
    if (FilePaths::resolvingSymlinks(path) == FilePaths::resolvingSymlinks(main.workTree))
        co_return main;
    if (std::optional<GitLocation> linked = GitLocation::findLinkedWorktree(main.commonDir, path))
        co_return *linked;
    // A folder that is gone fails as git would fail to start in it: callers take that as gone.
    if (!QFileInfo(path).isDir())
        throw GitError::spawnFailed(path + QStringLiteral(": no such folder"));
    throw GitError::redirected(QStringLiteral("no worktree of %1 is at %2").arg(main.commonDir, path));
}

QCoro::Task<GitLocation> GitWorktreeManager::locate(Worktree worktree) const
{
    if (!worktree.projectRoot.isEmpty()) {
        const GitLocation main = co_await mainCheckout(worktree.projectRoot);
        co_return co_await checkoutIn(main, worktree.path);
    }
    if (std::optional<GitLocation> linked = GitLocation::fromGitFile(worktree.path))
        co_return *linked;
    throw GitError::notAGitRepo(worktree.path);
}

// ---- Creation -----------------------------------------------------------------------------

QCoro::Task<Worktree> GitWorktreeManager::create(SessionID sessionID, Project project, GitRef base, QString slug)
{
    const QString root = project.rootPath;
    const QString ref = base.value();

    const GitCommandResult toplevel = co_await m_git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")), root);
    if (!toplevel.ok())
        co_await initializeRepo(root, ref);
    const GitLocation repo = co_await mainCheckout(root);

    const QStringList resolve = gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--verify"), ref + QStringLiteral("^{commit}"));
    GitCommandResult resolved = co_await m_git.run(resolve, repo);
    if (!resolved.ok()) {
        // A name with a slash may already be a remote branch ("origin/main") or a branch of its
        // own ("release/1.0"): never guessed at on the remotes.
        if (ref.contains(QLatin1Char('/')))
            throw GitError::baseResolutionFailed(ref, resolved.stderrText);
        const std::optional<QString> remoteRef = co_await remoteTrackingRef(ref, repo);
        if (!remoteRef)
            throw GitError::baseResolutionFailed(ref, resolved.stderrText);
        try {
            (void)co_await m_git.run(gitArgs(QStringLiteral("branch"), QStringLiteral("--track"), ref, *remoteRef), repo);
        } catch (const GitError &) {
        }
        resolved = co_await m_git.run(resolve, repo);
        if (!resolved.ok())
            throw GitError::baseResolutionFailed(ref, resolved.stderrText);
    }
    const QString baseSHA = resolved.stdoutText.trimmed();

    const QString worktreeBase = project.resolvedWorktreeBase();
    makeFolders(worktreeBase);

    try {
        co_await excludeKelvaneDir(repo);
    } catch (const std::exception &) {
        // Without the entry the worktrees only show up as untracked files.
    }

    const QString name = Slug::sanitize(slug, QStringLiteral("session"));

    // From the name check to the add, no other creation in this repository may run: the one
    // that lost the race would clean up the winner's new worktree and branch.
    const auto turn = co_await m_creations->turn(FilePaths::resolvingSymlinks(root));
    const auto [path, branch] = co_await allocate(name, worktreeBase, repo);
    const GitCommandResult added = co_await m_git.run(
        gitArgs(QStringLiteral("worktree"), QStringLiteral("add"), path, QStringLiteral("-b"), branch, baseSHA), repo);
    if (!added.ok()) {
        QList<QStringList> cleanUp;
        cleanUp.append(gitArgs(QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"), path));
        cleanUp.append(gitArgs(QStringLiteral("branch"), QStringLiteral("-D"), branch));
        for (const QStringList &args : cleanUp) {
            try {
                (void)co_await m_git.run(args, repo);
            } catch (const GitError &) {
            }
        }
        throw GitError::commandFailed(QStringLiteral("git worktree add ") + path, added.status, added.stderrText);
    }
    // The host's index starts as the one git just wrote, so the first commit of the chat's work
    // need not read every file again.
    if (const std::optional<GitLocation> made = GitLocation::findLinkedWorktree(repo.commonDir, path)) {
        try {
            std::ignore = replaceByCopy(FilePaths::appendingComponent(made->gitDir, QStringLiteral("index")),
                                        hostIndex(*made));
        } catch (const GitError &) {
        }
    }
    co_return Worktree{std::move(sessionID), path, branch, baseSHA, m_now(), root};
}

QCoro::Task<std::optional<QString>> GitWorktreeManager::remoteTrackingRef(QString branch, GitLocation repo) const
{
    QStringList candidates = gitArgs(QStringLiteral("origin"));
    try {
        const GitCommandResult remotes = co_await m_git.run(gitArgs(QStringLiteral("remote")), repo);
        if (remotes.ok()) {
            for (const QString &line : GitOutput::lines(remotes.stdoutText)) {
                if (!candidates.contains(line))
                    candidates.append(line);
            }
        }
    } catch (const GitError &) {
    }
    for (const QString &remote : candidates) {
        const QString ref = remote + QLatin1Char('/') + branch;
        try {
            const GitCommandResult found = co_await m_git.run(
                gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"), ref + QStringLiteral("^{commit}")),
                repo);
            if (found.ok())
                co_return ref;
        } catch (const GitError &) {
        }
    }
    co_return std::nullopt;
}

QCoro::Task<void> GitWorktreeManager::initializeRepo(QString folder, QString branch) const
{
    const GitCommandResult init = co_await m_git.run(gitArgs(QStringLiteral("init"), QStringLiteral("-b"), branch), folder);
    if (!init.ok())
        throw GitError::commandFailed(QStringLiteral("git init -b ") + branch, init.status, init.stderrText);

    const GitCommandResult name = co_await m_git.run(gitArgs(QStringLiteral("config"), QStringLiteral("user.name")), folder);
    const GitCommandResult email = co_await m_git.run(gitArgs(QStringLiteral("config"), QStringLiteral("user.email")), folder);
    QStringList args = gitArgs(QStringLiteral("-c"), QStringLiteral("commit.gpgsign=false"), QStringLiteral("commit"),
                     QStringLiteral("--allow-empty"), QStringLiteral("-m"), QStringLiteral("Initial commit"));
    if (!name.ok() || !email.ok()) {
        args = gitArgs(QStringLiteral("-c"), QStringLiteral("user.name=") + QLatin1String(kCommitterName),
                           QStringLiteral("-c"), QStringLiteral("user.email=") + QLatin1String(kCommitterEmail))
               + args;
    }
    const GitCommandResult commit = co_await m_git.run(args, folder);
    if (!commit.ok())
        throw GitError::commandFailed(QStringLiteral("git commit --allow-empty -m 'Initial commit'"), commit.status,
                                      commit.stderrText);
}

// Always, wherever the worktrees lie: each worktree's own .kelvane folder (attachments) must
// never be picked up by "add -A" and travel into merges and pull requests.
QCoro::Task<void> GitWorktreeManager::excludeKelvaneDir(GitLocation repo) const
{
    const QString gitFolder = repo.commonDir;
    const QString infoFolder = FilePaths::appendingComponent(gitFolder, QStringLiteral("info"));
    const QString excludeFile = FilePaths::appendingComponent(infoFolder, QStringLiteral("exclude"));

    // A Control repository's folder is the agent's to write: no link there is followed.
    const Result<QByteArray> read = ContainedFile::read(gitFolder, excludeFile);
    if (!read && ContainedFile::inspect(gitFolder, excludeFile).kind == ContainedFile::Entry::Kind::file)
        throw FileError(FileError::Kind::System, excludeFile, read.error());
    QByteArray content = read ? *read : QByteArray();
    const QString text = QString::fromUtf8(content);
    static const QRegularExpression lineBreak(QStringLiteral("[\\n\\r]"));
    for (const QString &line : text.split(lineBreak, Qt::SkipEmptyParts)) {
        qsizetype begin = 0;
        qsizetype end = line.size();
        while (begin < end && (line[begin] == u' ' || line[begin] == u'\t'))
            ++begin;
        while (end > begin && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
            --end;
        if (QStringView(line).mid(begin, end - begin) == kExcludeEntry)
            co_return;
    }

    if (const Result<> made = ContainedFile::makeFolders(gitFolder, infoFolder); !made)
        throw FileError(FileError::Kind::System, infoFolder, made.error());
    if (!content.isEmpty() && !content.endsWith('\n'))
        content.append('\n');
    content.append(kExcludeEntry.toUtf8() + '\n');
    const Result<ContainedFile::Entry> written = ContainedFile::write(gitFolder, excludeFile, content, 0644);
    if (!written)
        throw FileError(FileError::Kind::System, excludeFile, written.error());
}

QCoro::Task<std::pair<QString, QString>> GitWorktreeManager::allocate(QString name, QString worktreeBase, GitLocation repo) const
{
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const QString candidate = attempt == 1 ? name : name + QLatin1Char('-') + QString::number(attempt);
        const QString branch = QStringLiteral("kelvane/") + candidate;
        const QString path = FilePaths::appendingComponent(worktreeBase, candidate);
        // The folder first: it costs no git process, and most taken names are folders.
        if (somethingExistsAt(path))
            continue;
        const GitCommandResult taken = co_await m_git.run(
            gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"), QStringLiteral("refs/heads/") + branch),
            repo);
        if (taken.ok())
            continue;
        co_return std::pair{path, branch};
    }
    throw GitError::worktreeExists(FilePaths::appendingComponent(worktreeBase, name));
}

// ---- Status and diffs -----------------------------------------------------------------------

namespace {

// Both listings that feed one Diff use the same quoting and rename settings, so a renamed or
// non-ASCII file is named alike in both and finds its line counts.
QStringList numstatArgs(const QString &baseSHA)
{
    return {QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"), QStringLiteral("--numstat"),
            QStringLiteral("--find-renames"), baseSHA, QStringLiteral("--")};
}

// More candidates than this are compared with the target as a whole tree, not name by name.
constexpr qsizetype kMostNamedCandidates = 2000;

// Staged, unstaged and untracked files, each under its own name (renames as deletion and addition).
QStringList statusArgs()
{
    return {QStringLiteral("status"), QStringLiteral("--porcelain=v2"), QStringLiteral("-z"),
            QStringLiteral("--untracked-files=all"), QStringLiteral("--no-renames")};
}

// The path of one "status --porcelain=v2 -z" entry: after eight fields of a changed entry, ten
// of an unmerged one, one of an untracked one.
std::optional<QString> statusEntryPath(const QString &entry)
{
    int fields = 0;
    if (entry.startsWith(QLatin1String("1 ")))
        fields = 8;
    else if (entry.startsWith(QLatin1String("u ")))
        fields = 10;
    else if (entry.startsWith(QLatin1String("? ")))
        fields = 1;
    else
        return std::nullopt;
    qsizetype at = 0;
    for (int i = 0; i < fields; ++i) {
        const qsizetype space = entry.indexOf(u' ', at);
        if (space < 0)
            return std::nullopt;
        at = space + 1;
    }
    if (at >= entry.size())
        return std::nullopt;
    return entry.mid(at);
}

QStringList nameOnlyArgs(const QString &against)
{
    return {QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"), QStringLiteral("--name-only"),
            QStringLiteral("--find-renames"), against, QStringLiteral("--")};
}

} // namespace

QCoro::Task<WorktreeStatus> GitWorktreeManager::status(Worktree worktree)
{
    const GitLocation here = co_await locate(worktree);
    const QString porcelain = co_await checked(
        gitArgs(QStringLiteral("status"), QStringLiteral("--porcelain=v2"), QStringLiteral("--untracked-files=all")), here);
    WorktreeStatus status;
    for (const QString &line : GitOutput::lines(porcelain)) {
        const QChar kind = line.front();
        if (kind == u'1' || kind == u'2' || kind == u'u' || kind == u'?') {
            status.isDirty = true;
            break;
        }
    }
    status.conflicts = co_await conflictedPaths(here);
    status.diffStat = co_await diffStat(worktree, here);
    const auto [behind, ahead] = co_await aheadBehind(worktree, here);
    status.ahead = ahead;
    status.behind = behind;
    co_return status;
}

QCoro::Task<std::pair<qint64, qint64>> GitWorktreeManager::aheadBehind(Worktree worktree, GitLocation here) const
{
    const QString counts = co_await checked(
        gitArgs(QStringLiteral("rev-list"), QStringLiteral("--left-right"), QStringLiteral("--count"), worktree.baseSHA + QStringLiteral("...HEAD")),
        here);
    static const QRegularExpression blanks(QStringLiteral("[ \\t]"));
    QList<qint64> numbers;
    for (const QString &piece : counts.split(blanks, Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 n = piece.toLongLong(&ok, 10);
        if (ok)
            numbers.append(n);
    }
    if (numbers.size() != 2)
        co_return std::pair<qint64, qint64>{0, 0};
    co_return std::pair{numbers[0], numbers[1]};
}

QCoro::Task<DiffStat> GitWorktreeManager::diffStat(Worktree worktree, GitLocation here) const
{
    const QString numstat = co_await checked(numstatArgs(worktree.baseSHA), here);
    const auto table = parseNumstat(numstat);
    QSet<QString> files;
    DiffStat stat;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        files.insert(it.key());
        stat.added += it->added;
        stat.removed += it->removed;
    }
    const QStringList untracked = co_await untrackedPaths(here);
    for (const QString &path : untracked) {
        files.insert(path);
        stat.added += co_await untrackedAddedLines(path, here);
    }
    stat.filesChanged = files.size();
    co_return stat;
}

QCoro::Task<Diff> GitWorktreeManager::diff(Worktree worktree, DiffOptions options)
{
    const GitLocation here = co_await locate(worktree);
    const QString numstat = co_await checked(numstatArgs(worktree.baseSHA), here);
    const auto counts = parseNumstat(numstat);
    const QString nameStatus = co_await checked(gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"),
                                                 QStringLiteral("--name-status"), QStringLiteral("--find-renames"),
                                                 worktree.baseSHA, QStringLiteral("--")),
                                                here);
    QString patch = co_await checked(gitArgs(QStringLiteral("diff"), worktree.baseSHA, QStringLiteral("--")), here);

    const auto countsFor = [&](const NameStatusEntry &entry) -> LineCounts {
        if (const auto it = counts.constFind(entry.path); it != counts.cend())
            return *it;
        if (entry.oldPath) {
            // A rename or copy is listed under git's "old => new" notation.
            for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
                if (renameNotationPaths(it.key()) == std::pair{*entry.oldPath, entry.path})
                    return *it;
            }
        }
        return {};
    };

    Diff result;
    for (const NameStatusEntry &entry : parseNameStatus(nameStatus)) {
        const LineCounts lines = countsFor(entry);
        result.files.append(FileDiff{entry.path, entry.oldPath, entry.status, lines.added, lines.removed});
    }
    if (options.includeUntracked) {
        const QStringList untracked = co_await untrackedPaths(here);
        for (const QString &path : untracked) {
            const qint64 lines = co_await untrackedAddedLines(path, here);
            const GitCommandResult filePatch = co_await m_git.run(
                gitArgs(QStringLiteral("diff"), QStringLiteral("--no-index"), QStringLiteral("--"), QStringLiteral("/dev/null"), path),
                here);
            if (!patch.isEmpty() && !patch.endsWith(QLatin1Char('\n')))
                patch.append(QLatin1Char('\n'));
            patch.append(filePatch.stdoutText);
            result.files.append(FileDiff{path, std::nullopt, FileDiff::Status::untracked, lines, 0});
        }
    }
    for (const FileDiff &file : result.files) {
        result.stat.added += file.added;
        result.stat.removed += file.removed;
    }
    result.stat.filesChanged = result.files.size();
    std::stable_sort(result.files.begin(), result.files.end(),
                     [](const FileDiff &a, const FileDiff &b) { return TextRules::codePointLess(a.path, b.path); });
    result.patch = std::move(patch);
    co_return result;
}

QCoro::Task<QStringList> GitWorktreeManager::unmergedFiles(Worktree worktree, GitRef target)
{
    const GitLocation here = co_await locate(worktree);
    const QStringList committed = co_await pathList(nameOnlyArgs(target.value() + QStringLiteral("...HEAD")), here);
    // One status names what differs from HEAD and what is untracked in one look at the files:
    // the lock passes run this for every chat that holds a lock, every few seconds.
    const QString porcelain = co_await checked(statusArgs(), here);
    QSet<QString> candidates(committed.cbegin(), committed.cend());
    QSet<QString> untrackedSet;
    for (const QString &entry : porcelain.split(QChar(0), Qt::SkipEmptyParts)) {
        const std::optional<QString> path = statusEntryPath(entry);
        if (!path)
            continue;
        candidates.insert(*path);
        if (entry.startsWith(u'?'))
            untrackedSet.insert(*path);
    }
    if (candidates.isEmpty())
        co_return QStringList();

    // Only the candidates are compared with the target, so git looks at those files alone.
    QStringList against = gitArgs(QStringLiteral("--literal-pathspecs")) + nameOnlyArgs(target.value());
    if (candidates.size() <= kMostNamedCandidates)
        against += QStringList(candidates.cbegin(), candidates.cend());
    const QStringList differing = co_await pathList(against, here);
    QSet<QString> missing(differing.cbegin(), differing.cend());
    missing.unite(untrackedSet);
    QStringList result;
    for (const QString &path : std::as_const(candidates)) {
        if (missing.contains(path))
            result.append(path);
    }
    std::sort(result.begin(), result.end(), TextRules::codePointLess);
    co_return result;
}

QCoro::Task<QStringList> WorktreeManaging::unmergedAmong(Worktree worktree, GitRef target, QStringList paths)
{
    const QStringList all = co_await unmergedFiles(std::move(worktree), std::move(target));
    const QSet<QString> wanted(paths.cbegin(), paths.cend());
    QStringList result;
    for (const QString &path : all) {
        if (wanted.contains(path))
            result.append(path);
    }
    co_return result;
}

// The same sets as unmergedFiles, each asked of git for the named paths alone: the lock passes
// ask this for every chat that holds a lock. Untracked files are unmerged as they are; the
// others when they differ from the target and the chat changed them, which only needs the
// merge base's side where the chat's copy matches its own HEAD.
QCoro::Task<QStringList> GitWorktreeManager::unmergedAmong(Worktree worktree, GitRef target, QStringList paths)
{
    if (paths.isEmpty())
        co_return QStringList();
    if (paths.size() > kMostNamedCandidates) {
        auto whole = WorktreeManaging::unmergedAmong(std::move(worktree), std::move(target), std::move(paths));
        co_return co_await whole;
    }
    const GitLocation here = co_await locate(worktree);
    const QSet<QString> wanted(paths.cbegin(), paths.cend());
    const QStringList named(wanted.cbegin(), wanted.cend());

    const QStringList statusWords = gitArgs(QStringLiteral("--literal-pathspecs")) + statusArgs() + gitArgs(QStringLiteral("--")) + named;
    const QString porcelain = co_await checked(statusWords, here);
    QSet<QString> changed;
    QSet<QString> untracked;
    for (const QString &entry : porcelain.split(QChar(0), Qt::SkipEmptyParts)) {
        const std::optional<QString> path = statusEntryPath(entry);
        if (!path)
            continue;
        (entry.startsWith(u'?') ? untracked : changed).insert(*path);
    }
    QSet<QString> result = untracked;
    QStringList compared;
    for (const QString &path : named) {
        if (!untracked.contains(path))
            compared.append(path);
    }
    if (!compared.isEmpty()) {
        const QStringList differing = co_await pathList(gitArgs(QStringLiteral("--literal-pathspecs"))
                                                            + nameOnlyArgs(target.value()) + compared,
                                                        here);
        // Differs from the target although the chat's copy is its HEAD's: the chat committed it,
        // or the target changed it since they parted, which is no work of the chat's.
        QStringList unknown;
        for (const QString &path : differing) {
            if (changed.contains(path))
                result.insert(path);
            else
                unknown.append(path);
        }
        if (!unknown.isEmpty()) {
            const QStringList committed =
                co_await pathList(gitArgs(QStringLiteral("--literal-pathspecs"))
                                      + nameOnlyArgs(target.value() + QStringLiteral("...HEAD")) + unknown,
                                  here);
            result.unite(QSet<QString>(committed.cbegin(), committed.cend()));
        }
    }
    QStringList sorted;
    for (const QString &path : std::as_const(result)) {
        if (wanted.contains(path))
            sorted.append(path);
    }
    std::sort(sorted.begin(), sorted.end(), TextRules::codePointLess);
    co_return sorted;
}

QCoro::Task<QStringList> GitWorktreeManager::conflictedPaths(GitLocation at) const
{
    co_return co_await pathList(gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"),
                                 QStringLiteral("--name-only"), QStringLiteral("--diff-filter=U")),
                                at);
}

QCoro::Task<QStringList> GitWorktreeManager::untrackedPaths(GitLocation at) const
{
    co_return co_await pathList(gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("ls-files"),
                                 QStringLiteral("--others"), QStringLiteral("--exclude-standard")),
                                at);
}

QCoro::Task<qint64> GitWorktreeManager::untrackedAddedLines(QString path, GitLocation at) const
{
    // Git exits 1 whenever the sides differ, so the status says nothing here.
    const GitCommandResult numstat = co_await m_git.run(
        gitArgs(QStringLiteral("diff"), QStringLiteral("--numstat"), QStringLiteral("--no-index"), QStringLiteral("--"),
         QStringLiteral("/dev/null"), path),
        at);
    qint64 sum = 0;
    for (const QString &line : GitOutput::lines(numstat.stdoutText)) {
        const qsizetype firstTab = line.indexOf(QLatin1Char('\t'));
        const qsizetype secondTab = firstTab < 0 ? -1 : line.indexOf(QLatin1Char('\t'), firstTab + 1);
        QStringList fields;
        if (secondTab >= 0)
            fields = {line.left(firstTab), line.mid(firstTab + 1, secondTab - firstTab - 1), line.mid(secondTab + 1)};
        else if (firstTab >= 0)
            fields = {line.left(firstTab), line.mid(firstTab + 1)};
        else
            fields = {line};
        fields.removeAll(QString());
        if (fields.size() == 3)
            sum += GitOutput::decimalOrZero(fields.first());
    }
    co_return sum;
}

// ---- Finalizing and integrating --------------------------------------------------------------

QString GitWorktreeManager::stashMessage(const QString &label)
{
    return QStringLiteral("kelvane-autoship: set aside ") + label + QStringLiteral(" changes before merge");
}

QCoro::Task<void> GitWorktreeManager::runIgnoringOutcome(QStringList args, GitLocation at) const
{
    try {
        (void)co_await m_git.run(std::move(args), std::move(at));
    } catch (const GitError &) {
    }
}

QString GitWorktreeManager::hostIndex(const GitLocation &here)
{
    const std::optional<QString> folder = privateFolder(here.commonDir, kHostIndexes);
    if (!folder)
        throw GitError::redirected(
            QStringLiteral("%1/%2 is not a folder of this computer's user").arg(here.commonDir, kHostIndexes));
    const QString name = here.isLinked() ? FilePaths::lastComponent(QDir::cleanPath(here.gitDir)) : QStringLiteral(".main");
    return FilePaths::appendingComponent(*folder, name);
}

QCoro::Task<QString> GitWorktreeManager::ownBranchCommit(GitLocation here, QString branch) const
{
    const BranchTip tip = co_await ownBranchTip(std::move(here), std::move(branch));
    co_return tip.commit;
}

QCoro::Task<GitWorktreeManager::BranchTip> GitWorktreeManager::ownBranchTip(GitLocation here, QString branch) const
{
    const QString ref = QStringLiteral("refs/heads/") + branch;
    const QByteArray expected = "ref: " + ref.toUtf8();
    const QString headFile = FilePaths::appendingComponent(here.gitDir, QStringLiteral("HEAD"));
    const std::optional<QByteArray> head = plainFileStart(headFile, expected.size() + 2);
    if (!head || (*head != expected && *head != expected + '\n'))
        throw GitError::redirected(QStringLiteral("%1 does not name %2").arg(headFile, ref));
    co_return co_await branchTip(here, ref);
}

QCoro::Task<GitWorktreeManager::BranchTip> GitWorktreeManager::branchTip(GitLocation here, QString ref) const
{
    // One process: the ref's own record, its target when it is symbolic, its commit and tree.
    const QString listing = co_await checked(
        gitArgs(QStringLiteral("for-each-ref"),
                QStringLiteral("--format=%(refname)%00%(symref)%00%(objecttype)%00%(objectname)%00%(tree)"), ref),
        here);
    for (const QString &line : GitOutput::lines(listing)) {
        const QStringList fields = line.split(QChar(u'\0'));
        if (fields.size() != 5 || fields[0] != ref)
            continue;
        if (!fields[1].isEmpty() || fields[2] != QLatin1String("commit"))
            throw GitError::redirected(QStringLiteral("%1 is no branch of its own").arg(ref));
        co_return BranchTip{fields[3], fields[4]};
    }
    throw GitError::commandFailed(QStringLiteral("git rev-parse --verify ") + ref, 1, QStringLiteral("no such branch\n"));
}

QCoro::Task<FinalizeOutcome> GitWorktreeManager::finalize(Worktree worktree, CommitOption commit,
                                                         WorktreeCallback onCommit, bool sandboxed)
{
    FinalizeOutcome outcome;
    switch (commit.kind()) {
    case CommitOption::Kind::none:
        co_return outcome;
    case CommitOption::Kind::manual: {
        const GitLocation here = co_await locate(worktree);
        const QString changes = co_await checked(gitArgs(QStringLiteral("status"), QStringLiteral("--porcelain")), here);
        if (!changes.isEmpty())
            throw GitError::dirtyTree(worktree.path);
        co_return outcome;
    }
    case CommitOption::Kind::autoCommit:
        break;
    }
    // Committed from the host's own index onto the recorded branch, by name: neither the
    // worktree's index nor its HEAD, both the agent's to write, decide what is committed where.
    const GitLocation here = co_await locate(worktree);
    const QString ref = QStringLiteral("refs/heads/") + worktree.branch;
    const BranchTip tip = co_await ownBranchTip(here, worktree.branch);
    const QString &before = tip.commit;
    const QString index = hostIndex(here);
    Environment withIndex;
    withIndex.insert(QStringLiteral("GIT_INDEX_FILE"), index);
    // One tree: the index becomes the branch's, keeping what it knew of the files that match.
    (void)co_await checked(gitArgs(QStringLiteral("read-tree"), QStringLiteral("-m"), QStringLiteral("-i"), before), here, withIndex);
    QStringList add = gitArgs(QStringLiteral("add"), QStringLiteral("-A"));
    std::unique_ptr<PathspecFile> kept;
    if (sandboxed) {
        // Git enters no repository in a subfolder of a sandboxed chat's: a submodule keeps what
        // the branch records, and a repository the branch lacks is left out with its files. The
        // paths go to git as their bytes.
        const GuestRepositories::Nested nested = co_await nestedRepositories(here, before, QString());
        kept = PathspecFile::of(QByteArrayList{"."}
                                + GuestRepositories::pathspecs(nested.keptOut(true), GuestRepositories::Pathspec::excluding));
        if (!kept)
            throw GitError::spawnFailed(QStringLiteral("the paths left out of the commit could not be written down"));
        add << kept->arguments();
        outcome.repositories = Gitlinks::shown(nested.keptOut(false));
        outcome.submodules = co_await movedSubmodules(here, before, nested);
    } else {
        add << QStringLiteral("--") << QStringLiteral(".");
    }
    (void)co_await checked(add, here, withIndex);
    QString tree = co_await checked(gitArgs(QStringLiteral("write-tree")), here, withIndex);
    if (sandboxed) {
        // A folder that became a repository after the look.
        const QByteArrayList gitlinks = co_await gitlinksAddedOrChanged(here, before, tree);
        if (!gitlinks.isEmpty()) {
            const std::unique_ptr<PathspecFile> named =
                PathspecFile::of(GuestRepositories::pathspecs(gitlinks, GuestRepositories::Pathspec::naming));
            if (!named)
                throw GitError::spawnFailed(QStringLiteral("the submodules left out of the commit could not be written down"));
            (void)co_await checked(gitArgs(QStringLiteral("reset"), QStringLiteral("-q"), before) + named->arguments(),
                                   here, withIndex);
            for (const QString &path : Gitlinks::shown(gitlinks))
                if (!outcome.submodules.contains(path) && !outcome.repositories.contains(path))
                    outcome.submodules << path;
        }
        outcome.gitmodules = co_await dropAddedSubmoduleSections(here, index, before);
        if (!gitlinks.isEmpty() || !outcome.gitmodules.isEmpty())
            tree = co_await checked(gitArgs(QStringLiteral("write-tree")), here, withIndex);
        if (!outcome.isEmpty())
            qCWarning(lcKelvane).noquote() << "left out of the commit in" << worktree.path << "the submodules"
                                           << outcome.submodules.join(QStringLiteral(", ")) << "the .gitmodules sections"
                                           << outcome.gitmodules.join(QStringLiteral(", ")) << "and the repositories"
                                           << outcome.repositories.join(QStringLiteral(", "));
    }
    const QString &beforeTree = tip.tree;
    if (tree != beforeTree) {
        const GitCommandResult committed = co_await m_git.run(
            gitArgs(QStringLiteral("commit-tree"), tree, QStringLiteral("-p"), before, QStringLiteral("-m"), commit.message()),
            here);
        if (!committed.ok() && !co_await hasCommitIdentity(here))
            throw GitError::noCommitIdentity();
        // Reported as the commit it stands for.
        if (!committed.ok())
            throw GitError::commandFailed(QStringLiteral("git commit -m ") + commit.message(), committed.status,
                                          committed.stderrText);
        const QString made = committed.stdoutText.trimmed();
        (void)co_await checked(gitArgs(QStringLiteral("update-ref"), QStringLiteral("--no-deref"), QStringLiteral("-m"),
                                       QStringLiteral("commit: ") + commit.message(), ref, made, before),
                               here);
    }
    // The checkout's index then agrees with its branch and files again; a lock in the way only
    // leaves its status showing the old index.
    std::ignore = replaceByCopy(index, FilePaths::appendingComponent(here.gitDir, QStringLiteral("index")));
    if (tree != beforeTree && onCommit)
        co_await onCommit();
    co_return outcome;
}

QCoro::Task<QStringList> GitWorktreeManager::movedSubmodules(GitLocation here, QString commit,
                                                             GuestRepositories::Nested nested) const
{
    QStringList moved;
    QByteArrayList checkedOut;
    for (auto it = nested.host.cbegin(); it != nested.host.cend(); ++it)
        if (nested.gitlinks.contains(it.key()))
            checkedOut << it.key();
    if (checkedOut.isEmpty())
        co_return moved;
    std::sort(checkedOut.begin(), checkedOut.end());
    const GitCommandResult listed = co_await m_git.run(
        gitArgs(QStringLiteral("ls-tree"), QStringLiteral("-r"), QStringLiteral("-z"), QStringLiteral("--full-tree"), commit),
        here);
    if (!listed.ok())
        throw GitError::commandFailed(QStringLiteral("git ls-tree"), listed.status, listed.stderrText);
    const QHash<QByteArray, QByteArray> recorded = Gitlinks::commitsInListing(listed.stdoutBytes);
    // The submodule's own repository is this computer's, out of the guest's reach: its HEAD says
    // where the checkout is.
    for (const QByteArray &folder : std::as_const(checkedOut)) {
        const GitCommandResult head = co_await m_git.run(
            gitArgs(QStringLiteral("--git-dir=") + nested.host.value(folder), QStringLiteral("rev-parse"),
                    QStringLiteral("--verify"), QStringLiteral("-q"), QStringLiteral("HEAD^{commit}")),
            here.gitDir);
        if (head.ok() && head.stdoutBytes.trimmed() != recorded.value(folder))
            moved << Gitlinks::shown(folder);
    }
    co_return moved;
}

QCoro::Task<std::optional<QHash<QByteArray, QByteArray>>>
GitWorktreeManager::gitmodulesSections(GitLocation here, QString blob, QString scratch) const
{
    // Read as git reads it, from a copy of the host's: no include is followed.
    const GitCommandResult content = co_await m_git.run(gitArgs(QStringLiteral("cat-file"), QStringLiteral("blob"), blob), here);
    if (!content.ok() || content.stdoutBytes.size() > kLargestGitmodules || !AtomicFile::write(scratch, content.stdoutBytes, 0600))
        co_return std::nullopt;
    const GitCommandResult paths = co_await m_git.run(
        gitArgs(QStringLiteral("config"), QStringLiteral("--file"), scratch, QStringLiteral("-z"),
                QStringLiteral("--get-regexp"), QStringLiteral("^submodule\\..*\\.path$")),
        here.gitDir);
    QHash<QByteArray, QByteArray> named; // section by path
    for (const QByteArray &pair : paths.stdoutBytes.split('\0')) {
        const qsizetype newline = pair.indexOf('\n');
        const QByteArray key = pair.left(newline);
        if (newline > 0 && key.startsWith("submodule.") && key.endsWith(".path"))
            named.insert(pair.mid(newline + 1), key.chopped(5));
    }
    co_return named;
}

QCoro::Task<QStringList> GitWorktreeManager::dropAddedSubmoduleSections(GitLocation here, QString index,
                                                                        QString before) const
{
    Environment withIndex;
    withIndex.insert(QStringLiteral("GIT_INDEX_FILE"), index);
    // Only when the index's .gitmodules is not the branch's.
    const QString spec = QStringLiteral(":(top,literal).gitmodules");
    const GitCommandResult changed = co_await m_git.run(
        gitArgs(QStringLiteral("diff-index"), QStringLiteral("--cached"), QStringLiteral("--quiet"), before,
                QStringLiteral("--"), spec),
        here, withIndex);
    if (changed.ok())
        co_return QStringList();
    const GitCommandResult staged = co_await m_git.run(
        gitArgs(QStringLiteral("ls-files"), QStringLiteral("-s"), QStringLiteral("-z"), QStringLiteral("--"), spec), here,
        withIndex);
    const QStringList fields = staged.ok() ? staged.stdoutText.section(u'\t', 0, 0).split(u' ') : QStringList();
    if (fields.size() != 3)
        co_return QStringList();
    QTemporaryDir scratch;
    if (!scratch.isValid())
        co_return QStringList();
    const QString copy = scratch.filePath(QStringLiteral("gitmodules"));
    const std::optional<QHash<QByteArray, QByteArray>> named = co_await gitmodulesSections(here, fields[1], copy);
    if (!named || named->isEmpty())
        co_return QStringList();
    // The sections the branch had stay, with or without their submodule (one taken out of the
    // index only, say): only what the chat added for a submodule it does not record goes.
    const GitCommandResult had = co_await m_git.run(
        gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("-q"), before + QStringLiteral(":.gitmodules")),
        here);
    QSet<QByteArray> branchSections;
    if (had.ok()) {
        const std::optional<QHash<QByteArray, QByteArray>> old =
            co_await gitmodulesSections(here, had.stdoutText.trimmed(), scratch.filePath(QStringLiteral("before")));
        if (!old)
            co_return QStringList();
        for (const QByteArray &section : *old)
            branchSections.insert(section);
    }
    Gitlinks::Sources indexOnly;
    indexOnly.commit = QString();
    indexOnly.index = index;
    const std::optional<QSet<QByteArray>> recorded = co_await Gitlinks::read(m_git, here, indexOnly);
    if (!recorded)
        co_return QStringList();
    QByteArrayList dropping;
    for (auto it = named->cbegin(); it != named->cend(); ++it)
        if (!recorded->contains(it.key()) && !branchSections.contains(it.value()) && Gitlinks::decodes(it.value()))
            dropping << it.value();
    std::sort(dropping.begin(), dropping.end());
    QStringList dropped;
    for (const QByteArray &section : std::as_const(dropping)) {
        const GitCommandResult removed = co_await m_git.run(
            gitArgs(QStringLiteral("config"), QStringLiteral("--file"), copy, QStringLiteral("--remove-section"),
                    QString::fromUtf8(section)),
            here.gitDir);
        if (removed.ok())
            dropped << QString::fromUtf8(section.mid(int(sizeof("submodule.")) - 1));
    }
    if (dropped.isEmpty())
        co_return dropped;
    const QString hashed = co_await checked(
        gitArgs(QStringLiteral("hash-object"), QStringLiteral("-w"), QStringLiteral("--no-filters"), copy), here);
    (void)co_await checked(gitArgs(QStringLiteral("update-index"), QStringLiteral("--cacheinfo"),
                                   fields[0] + u',' + hashed.trimmed() + QStringLiteral(",.gitmodules")),
                           here, withIndex);
    co_return dropped;
}

namespace {

// The dirty paths that are, or lie in or around, a path the merge changes; sorted.
QStringList overlapping(const QStringList &dirty, const QStringList &changes)
{
    const QSet<QString> changed(changes.cbegin(), changes.cend());
    QStringList blocking;
    for (const QString &path : dirty) {
        bool hit = changed.contains(path);
        for (const QString &change : changes) {
            if (hit)
                break;
            hit = change.startsWith(path + u'/') || path.startsWith(change + u'/');
        }
        if (hit && !blocking.contains(path))
            blocking.append(path);
    }
    std::sort(blocking.begin(), blocking.end(), TextRules::codePointLess);
    return blocking;
}

const QString kPrivateCheckout = QStringLiteral(".kelvane/integrate");

} // namespace

QCoro::Task<IntegrationResult> GitWorktreeManager::integrate(Worktree worktree, Project project, GitRef target,
                                                             IntegrationStrategy strategy, std::optional<QString> message,
                                                             WorktreeCallback onStash, WorktreeCallback onSync,
                                                             SignedCommitCallback onSigned)
{
    const QString root = project.rootPath;
    const QString targetName = target.value();
    const QString commitMessage = message.value_or(QStringLiteral("Merge ") + worktree.branch + QStringLiteral(" into ") + targetName);

    // One integration at a time per checkout. The listing is read again under the gate: the
    // integration before may have changed what is checked out where.
    const GitLocation repo = co_await mainCheckout(root);
    worktree.projectRoot = root;
    const GitLocation here = co_await locate(worktree);
    // Every strategy commits in the user's name; without one nothing is touched. The
    // application's own name would put the user's work under someone else's.
    if (!co_await hasCommitIdentity(repo))
        throw GitError::noCommitIdentity();
    const GitRunner asked = askedByTheUser(m_git, project);
    CheckoutGate::Hold gate;
    std::optional<QString> userCheckout;
    for (;;) {
        const QString listing = co_await checked(
            gitArgs(QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")), repo);
        const QHash<QString, QString> checkouts = parseWorktreeBranches(listing);
        const auto found = checkouts.constFind(targetName);
        userCheckout = found == checkouts.cend() ? std::nullopt : std::optional<QString>(*found);
        const QString wanted = userCheckout.value_or(root);
        if (gate.key() == CheckoutGate::keyFor(wanted))
            break;
        gate.release();
        gate = co_await CheckoutGate::acquire(wanted);
    }
    // A target checked out nowhere is merged in a checkout of our own and its branch moved
    // from there: the user's checkout keeps its branch and files.
    QString targetCheckout;
    if (userCheckout)
        targetCheckout = *userCheckout;
    else
        targetCheckout = co_await privateCheckout(repo, targetName);
    const GitLocation targetAt = co_await checkoutIn(repo, targetCheckout);
    const QString targetBefore =
        co_await checked(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("HEAD")), targetAt);

    IntegrationJournal journal;
    bool stashed = false;
    if (userCheckout) {
        // Read untrimmed: an entry's first column may be a space.
        const QStringList statusArgs = gitArgs(QStringLiteral("status"), QStringLiteral("--porcelain"),
                                               QStringLiteral("-z"), QStringLiteral("--untracked-files=all"));
        const GitCommandResult status = co_await m_git.run(statusArgs, targetAt);
        if (!status.ok())
            throw GitError::commandFailed(QStringLiteral("git ") + statusArgs.join(u' '), status.status,
                                          status.stderrText);
        const QStringList dirty = GitOutput::statusPaths(status.stdoutText);
        if (!dirty.isEmpty()) {
            // Changes the merge would have to merge with are never set aside and put back over it.
            const QStringList changes = co_await pathList(
                gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"),
                        QStringLiteral("--name-only"), QStringLiteral("--no-renames"),
                        QStringLiteral("refs/heads/") + targetName + QStringLiteral("...refs/heads/") + worktree.branch,
                        QStringLiteral("--")),
                targetAt);
            const QStringList blocking = overlapping(dirty, changes);
            if (!blocking.isEmpty())
                throw IntegrationError::blocked(targetCheckout, blocking);
        }
        journal.checkout = targetCheckout;
        journal.branch = targetName;
        journal.head = targetBefore;
        journal.chatBranch = worktree.branch;
        journal.stashBefore = co_await stashTop(targetAt);
        journal.step = IntegrationJournal::Step::stashing;
        (void)journal.save();
        if (!dirty.isEmpty()) {
            try {
                (void)co_await checked(gitArgs(QStringLiteral("stash"), QStringLiteral("push"),
                                               QStringLiteral("--include-untracked"), QStringLiteral("-m"),
                                               stashMessage(targetName)),
                                       targetAt);
            } catch (...) {
                journal.remove();
                throw;
            }
            stashed = true;
            journal.stash = co_await stashTop(targetAt);
        }
        journal.step = IntegrationJournal::Step::merging;
        (void)journal.save();
    }
    if (stashed && onStash)
        co_await onStash();

    auto reading = m_credentials();
    const GitHubCredentialConfig config = co_await reading;
    const GitHubCredentialProvisioner::CommitSigning signing = GitHubCredentialProvisioner::commitSigning(config);
    bool cleanedUp = false;
    const auto cleanUp = [&] {
        if (!std::exchange(cleanedUp, true) && signing.cleanup)
            signing.cleanup();
    };
    const auto signedArgs = [&](QStringList args) { return signing.flags + args; };

    // Conflicts and errors below leave through the same doors; co_await cannot run inside a
    // catch block, so an error is carried out of it first.
    std::exception_ptr failure;
    std::optional<IntegrationResult> result;
    try {
        std::optional<QList<ConflictedPath>> conflicts;
        switch (strategy) {
        case IntegrationStrategy::merge: {
            const GitCommandResult merged = co_await asked.run(
                signedArgs(gitArgs(QStringLiteral("merge"), QStringLiteral("--no-ff"), QStringLiteral("-m"), commitMessage, worktree.branch)),
                targetAt, signing.env);
            if (!merged.ok()) {
                const QStringList conflicted = co_await conflictedPaths(targetAt);
                conflicts.emplace();
                for (const QString &path : conflicted)
                    conflicts->append(ConflictedPath{path});
                co_await runIgnoringOutcome(gitArgs(QStringLiteral("merge"), QStringLiteral("--abort")), targetAt);
            }
            break;
        }
        case IntegrationStrategy::squash: {
            const GitCommandResult squashed =
                co_await asked.run(gitArgs(QStringLiteral("merge"), QStringLiteral("--squash"), worktree.branch), targetAt);
            if (!squashed.ok()) {
                const QStringList conflicted = co_await conflictedPaths(targetAt);
                conflicts.emplace();
                for (const QString &path : conflicted)
                    conflicts->append(ConflictedPath{path});
                // Only the squash's own content is there: the user's is set aside.
                co_await runIgnoringOutcome(gitArgs(QStringLiteral("reset"), QStringLiteral("--hard"), QStringLiteral("HEAD")), targetAt);
                break;
            }
            const GitCommandResult staged = co_await m_git.run(
                gitArgs(QStringLiteral("diff"), QStringLiteral("--cached"), QStringLiteral("--quiet")), targetAt);
            // Nothing staged: the target already has all of it, and that is a clean result.
            if (staged.status != 0) {
                if (userCheckout) {
                    journal.step = IntegrationJournal::Step::committing;
                    (void)journal.save();
                }
                const QString squashMessage = commitMessage + co_await squashedSubjects(targetAt, targetName, worktree.branch);
                (void)co_await asked.checked(signedArgs(gitArgs(QStringLiteral("commit"), QStringLiteral("-m"), squashMessage)),
                                             targetAt, signing.env, onlySuccess());
            }
            break;
        }
        case IntegrationStrategy::rebase: {
            (void)co_await ownBranchCommit(here, worktree.branch);
            const GitCommandResult rebased =
                co_await asked.run(signedArgs(gitArgs(QStringLiteral("rebase"), targetName)), here, signing.env);
            if (!rebased.ok()) {
                const QStringList conflicted = co_await conflictedPaths(here);
                conflicts.emplace();
                for (const QString &path : conflicted)
                    conflicts->append(ConflictedPath{path});
                co_await runIgnoringOutcome(gitArgs(QStringLiteral("rebase"), QStringLiteral("--abort")), here);
                break;
            }
            const GitCommandResult forwarded = co_await asked.run(
                gitArgs(QStringLiteral("merge"), QStringLiteral("--ff-only"), worktree.branch), targetAt);
            if (!forwarded.ok())
                throw GitError::commandFailed(QStringLiteral("git merge --ff-only ") + worktree.branch, forwarded.status,
                                              forwarded.stderrText);
            break;
        }
        }

        if (conflicts) {
            result = IntegrationResult::conflicted(std::move(*conflicts));
        } else {
            const QString head = co_await checked(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("HEAD")), targetAt);
            if (!userCheckout && head != targetBefore) {
                // Moved only from the commit it was merged onto: a writer meanwhile is never overwritten.
                const QStringList args = gitArgs(QStringLiteral("update-ref"),
                                                 QStringLiteral("refs/heads/") + targetName, head, targetBefore);
                const GitCommandResult moved = co_await m_git.run(args, repo);
                if (!moved.ok())
                    throw GitError::commandFailed(QStringLiteral("git ") + args.join(u' '), moved.status,
                                                  moved.stderrText);
            }
            if (onSigned) {
                const bool isSigned = co_await commitIsSigned(head, targetAt);
                if (isSigned)
                    co_await onSigned(head);
            }
            result = IntegrationResult::clean(target, head);
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (userCheckout) {
        // A failure before the commit leaves nothing of the merge behind; the user's own work is
        // in the stash, or there was none.
        if (failure) {
            const GitCommandResult head =
                co_await m_git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("HEAD")), targetAt);
            if (head.stdoutText.trimmed() == targetBefore) {
                co_await runIgnoringOutcome(gitArgs(QStringLiteral("merge"), QStringLiteral("--abort")),
                                            targetAt);
                co_await runIgnoringOutcome(gitArgs(QStringLiteral("reset"), QStringLiteral("-q"),
                                                    QStringLiteral("--hard"), QStringLiteral("HEAD")),
                                            targetAt);
            }
        }
        journal.step = IntegrationJournal::Step::restoring;
        (void)journal.save();
    }
    std::optional<QString> kept;
    if (stashed)
        kept = co_await restoreStash(targetAt, journal.stash);
    if (userCheckout)
        journal.remove();
    if (failure) {
        cleanUp();
        if (kept)
            throw IntegrationError::stashKept(targetCheckout, *kept, describe(failure));
        std::rethrow_exception(failure);
    }
    if (result->isClean())
        co_await resyncBranch(here, worktree.branch, target, onSync);
    cleanUp();
    if (kept)
        result->setKeptStash(*kept);
    co_return *result;
}

QCoro::Task<QString> GitWorktreeManager::privateCheckout(GitLocation repo, QString target) const
{
    const QString path = FilePaths::appendingComponent(repo.workTree, kPrivateCheckout);
    const QString commit =
        co_await checked(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--verify"),
                                 QStringLiteral("refs/heads/") + target + QStringLiteral("^{commit}")),
                         repo);
    std::optional<GitLocation> existing;
    if (somethingExistsAt(path + QStringLiteral("/.git")))
        existing = GitLocation::findLinkedWorktree(repo.commonDir, path);
    if (existing) {
        const GitCommandResult grounded =
            co_await m_git.run(gitArgs(QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--force"),
                                       QStringLiteral("--detach"), commit),
                               *existing);
        if (grounded.ok()) {
            co_await runIgnoringOutcome(gitArgs(QStringLiteral("clean"), QStringLiteral("-ffdq")), *existing);
            co_return path;
        }
    }
    // Inside the user's checkout, which an agent may write: no link on the way is followed,
    // neither to remove what is there nor to make the folder git checks out into.
    const QString folder = QFileInfo(path).absolutePath();
    if (const Result<> made = ContainedFile::makeFolders(repo.workTree, folder); !made)
        throw FileError(FileError::Kind::System, folder, made.error());
    QFuture<Result<>> removing = QtConcurrent::run(
        blockingPool(), [root = repo.workTree, path] { return ContainedFile::remove(root, path); });
    if (const Result<> removed = co_await removing; !removed)
        throw FileError(FileError::Kind::System, path, removed.error());
    co_await runIgnoringOutcome(gitArgs(QStringLiteral("worktree"), QStringLiteral("prune")), repo);
    (void)co_await checked(gitArgs(QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"),
                                   QStringLiteral("--detach"), path, commit),
                           repo);
    co_return path;
}

QCoro::Task<QString> GitWorktreeManager::stashTop(GitLocation at) const
{
    const GitCommandResult top = co_await m_git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("-q"),
                                                            QStringLiteral("--verify"), QStringLiteral("refs/stash")),
                                                    at);
    co_return top.ok() ? top.stdoutText.trimmed() : QString();
}

QCoro::Task<QString> GitWorktreeManager::squashedSubjects(GitLocation at, QString target, QString branch) const
{
    // The newest ones when there are many, each cut by git itself (an agent writes them); the
    // resyncs' merges say nothing of the work. Nor do this application's own commits of the
    // chat's leftover work: the squash's subject already names the chat.
    const int read = 2 * kMostSquashedSubjects + 1;
    QStringList args = gitArgs(QStringLiteral("log"), QStringLiteral("--no-merges"), QStringLiteral("--format=%<(200,trunc)%s"),
                               QStringLiteral("-n"), QString::number(read),
                               QStringLiteral("refs/heads/") + target + QStringLiteral("..refs/heads/") + branch);
    // A squash leaves the chat's commits off the target's history, so they stay in target..branch
    // after the merge back: what the branch held at its last merge whose result is the target's
    // own content is on the target already.
    const QString landed = co_await lastLandedMerge(at, target, branch);
    if (!landed.isEmpty())
        args << u'^' + landed;
    args << QStringLiteral("--");
    const GitCommandResult log = co_await m_git.run(args, at);
    if (!log.ok())
        co_return QString();
    const QStringList listed = log.stdoutText.split(u'\n', Qt::SkipEmptyParts);
    QStringList subjects;
    for (const QString &subject : listed) {
        if (!subject.startsWith(QLatin1String(CommitOption::kChatWorkPrefix)) && subject.trimmed() != QLatin1String(kReclaimMessage))
            subjects << subject;
    }
    const bool more = subjects.size() > kMostSquashedSubjects || listed.size() == read;
    if (more)
        subjects.resize(kMostSquashedSubjects);
    if (subjects.isEmpty())
        co_return QString();
    std::reverse(subjects.begin(), subjects.end());
    QString body = QStringLiteral("\n\n");
    if (more)
        body += QStringLiteral("- \u2026 and earlier commits\n");
    for (const QString &subject : std::as_const(subjects))
        body += QStringLiteral("- ") + subject.trimmed() + u'\n';
    co_return body;
}

QCoro::Task<QString> GitWorktreeManager::lastLandedMerge(GitLocation at, QString target, QString branch) const
{
    // The branch's own merges, newest first, each with its tree and its parents.
    const GitCommandResult merges = co_await m_git.run(
        gitArgs(QStringLiteral("log"), QStringLiteral("--first-parent"), QStringLiteral("--merges"),
                QStringLiteral("--format=%H %T %P"), QStringLiteral("-n"), QString::number(kMostSearchedMerges),
                QStringLiteral("refs/heads/") + target + QStringLiteral("..refs/heads/") + branch, QStringLiteral("--")),
        at);
    if (!merges.ok())
        co_return QString();
    QList<QStringList> rows;
    QStringList trees = gitArgs(QStringLiteral("rev-parse"));
    for (const QString &line : merges.stdoutText.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList row = line.split(u' ', Qt::SkipEmptyParts);
        if (row.size() < 4)
            continue;
        rows << row;
        trees << row.at(3) + QStringLiteral("^{tree}");
    }
    if (rows.isEmpty())
        co_return QString();
    const GitCommandResult merged = co_await m_git.run(trees, at);
    if (!merged.ok())
        co_return QString();
    const QStringList mergedTrees = merged.stdoutText.split(u'\n', Qt::SkipEmptyParts);
    if (mergedTrees.size() != rows.size())
        co_return QString();
    // Its result equals what it merged in: the branch had nothing the merged side lacked. A merge
    // of the target that kept work of the chat's own has another tree and cuts nothing.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows.at(i).at(1) == mergedTrees.at(i).trimmed())
            co_return rows.at(i).at(0);
    }
    co_return QString();
}

QCoro::Task<bool> GitWorktreeManager::hasCommitIdentity(GitLocation at) const
{
    const QStringList idents{QStringLiteral("GIT_AUTHOR_IDENT"), QStringLiteral("GIT_COMMITTER_IDENT")};
    for (const QString &ident : idents) {
        const GitCommandResult known = co_await m_git.run(gitArgs(QStringLiteral("var"), ident), at);
        if (!known.ok())
            co_return false;
    }
    co_return true;
}

QCoro::Task<bool> GitWorktreeManager::commitIsSigned(QString commit, GitLocation at) const
{
    GitCommandResult object;
    try {
        object = co_await m_git.run(gitArgs(QStringLiteral("cat-file"), QStringLiteral("commit"), commit), at);
    } catch (const GitError &) {
        co_return false;
    }
    if (!object.ok())
        co_return false;
    for (const QString &line : object.stdoutText.split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            break; // the end of the header
        if (line.startsWith(QLatin1String("gpgsig ")))
            co_return true;
    }
    co_return false;
}

QCoro::Task<std::optional<QString>> GitWorktreeManager::restoreStash(GitLocation at, QString stash) const
{
    try {
        const GitCommandResult applied =
            co_await m_git.run(gitArgs(QStringLiteral("stash"), QStringLiteral("apply"), QStringLiteral("--index"),
                                       QStringLiteral("-q"), stash),
                               at);
        if (applied.ok()) {
            const QString name = co_await stashName(at, stash);
            if (!name.isEmpty())
                co_await runIgnoringOutcome(
                    gitArgs(QStringLiteral("stash"), QStringLiteral("drop"), QStringLiteral("-q"), name), at);
            co_return std::nullopt;
        }
    } catch (const GitError &) {
    }
    co_await keepUserVersion(at, stash);
    const QString name = co_await stashName(at, stash);
    const GitCommandResult subject = co_await m_git.run(
        gitArgs(QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s"), stash), at);
    co_return (name.isEmpty() ? stash.left(12) : name) + QStringLiteral(" (\u201C") + subject.stdoutText.trimmed()
        + QStringLiteral("\u201D)");
}

// The user's bytes of every path the stash holds, written over whatever is there; the stash
// itself stays. The index is left as it is at HEAD for those paths.
QCoro::Task<void> GitWorktreeManager::keepUserVersion(GitLocation at, QString stash) const
{
    // A refused apply may have left unmerged entries: the index goes back to HEAD, files stay.
    co_await runIgnoringOutcome(gitArgs(QStringLiteral("reset"), QStringLiteral("-q")), at);
    for (const QString &tree : {stash, stash + QStringLiteral("^3")}) {
        const GitCommandResult exists =
            co_await m_git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                                       tree + QStringLiteral("^{commit}")),
                               at);
        if (!exists.ok())
            continue;
        // Tracked changes against the stash's base; the untracked commit has no parent.
        const QStringList listing =
            tree == stash
                ? gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"),
                          QStringLiteral("--name-only"), QStringLiteral("--no-renames"), stash + QStringLiteral("^1"),
                          stash, QStringLiteral("--"))
                : gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("ls-tree"),
                          QStringLiteral("-r"), QStringLiteral("--name-only"), tree);
        QStringList paths;
        try {
            paths = co_await pathList(listing, at);
        } catch (const GitError &) {
            continue;
        }
        QStringList present;
        for (const QString &path : std::as_const(paths)) {
            const GitCommandResult inTree = co_await m_git.run(
                gitArgs(QStringLiteral("cat-file"), QStringLiteral("-e"), tree + QStringLiteral(":") + path),
                at);
            if (inTree.ok())
                present.append(path);
            else
                removeDeletedFile(at.workTree, path);
        }
        if (present.isEmpty())
            continue;
        QStringList checkout = gitArgs(QStringLiteral("checkout"), tree, QStringLiteral("--"));
        checkout.append(present);
        co_await runIgnoringOutcome(checkout, at);
        QStringList unstage = gitArgs(QStringLiteral("reset"), QStringLiteral("-q"), QStringLiteral("--"));
        unstage.append(present);
        co_await runIgnoringOutcome(unstage, at);
    }
}

// "stash@{n}" of the stash commit, or empty when the stash list no longer holds it.
QCoro::Task<QString> GitWorktreeManager::stashName(GitLocation at, QString stash) const
{
    const GitCommandResult listed = co_await m_git.run(
        gitArgs(QStringLiteral("stash"), QStringLiteral("list"), QStringLiteral("--format=%H")), at);
    const QStringList ids = GitOutput::lines(listed.stdoutText);
    const qsizetype index = ids.indexOf(stash);
    co_return index < 0 ? QString() : QStringLiteral("stash@{%1}").arg(index);
}

QCoro::Task<QStringList> GitWorktreeManager::recoverInterruptedIntegrations()
{
    QStringList reports;
    for (const auto &[file, journal] : IntegrationJournal::all()) {
        const QString report = co_await recoverIntegration(journal);
        QFile::remove(file);
        if (!report.isEmpty())
            reports.append(report);
    }
    co_return reports;
}

QCoro::Task<QString> GitWorktreeManager::recoverIntegration(IntegrationJournal journal) const
{
    const QString checkout = journal.checkout;
    const QString what = QStringLiteral("The integration of ") + journal.chatBranch + QStringLiteral(" into ")
                         + journal.branch + QStringLiteral(" in ") + checkout
                         + QStringLiteral(" was cut short when Kelvane stopped");
    if (!QFileInfo(checkout).isDir())
        co_return QString();
    const std::optional<GitLocation> found = GitLocation::ofMainCheckout(checkout);
    if (!found)
        co_return QString();
    const GitLocation at = *found;
    QString stash = journal.stash;
    if (stash.isEmpty()) {
        // Killed before the stash was noted: a new stash of ours on top is the one it made.
        const QString top = co_await stashTop(at);
        if (!top.isEmpty() && top != journal.stashBefore) {
            const GitCommandResult subject = co_await m_git.run(
                gitArgs(QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s"), top), at);
            if (subject.stdoutText.contains(stashMessage(journal.branch)))
                stash = top;
        }
    }
    if (journal.step == IntegrationJournal::Step::stashing && stash.isEmpty())
        co_return QString(); // nothing had left the user's files yet
    const GitCommandResult head =
        co_await m_git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("HEAD")), at);
    const GitCommandResult parent = co_await m_git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("-q"),
                                                               QStringLiteral("--verify"), QStringLiteral("HEAD^1")),
                                                       at);
    const QString current = head.stdoutText.trimmed();
    const bool committed = current != journal.head && parent.stdoutText.trimmed() == journal.head;
    QString done;
    if (committed) {
        done = QStringLiteral("; it was finished: its commit is on ") + journal.branch;
    } else {
        // Whatever the merge left is the merge's: the user's own work is in the stash, or there
        // was none.
        co_await runIgnoringOutcome(gitArgs(QStringLiteral("merge"), QStringLiteral("--abort")), at);
        co_await runIgnoringOutcome(gitArgs(QStringLiteral("reset"), QStringLiteral("-q"), QStringLiteral("--hard"),
                                            current == journal.head ? QStringLiteral("HEAD") : journal.head),
                                    at);
        done = QStringLiteral("; it was undone");
    }
    const GitCommandResult branch =
        co_await m_git.run(gitArgs(QStringLiteral("symbolic-ref"), QStringLiteral("--quiet"), QStringLiteral("--short"),
                                   QStringLiteral("HEAD")),
                           at);
    if (!branch.ok() || branch.stdoutText.trimmed() != journal.branch)
        co_await runIgnoringOutcome(gitArgs(QStringLiteral("checkout"), QStringLiteral("-q"), journal.branch),
                                    at);
    if (stash.isEmpty())
        co_return what + done + QStringLiteral(".");
    const std::optional<QString> kept = co_await restoreStash(at, stash);
    if (!kept)
        co_return what + done + QStringLiteral(", and your changes there are back.");
    co_return what + done
        + QStringLiteral(". Your changes there could not all be put back: your version of each file is "
                         "in place, and all of them are kept in ")
        + *kept + QStringLiteral(".");
}

QCoro::Task<void> GitWorktreeManager::resyncBranch(GitLocation here, QString branch, GitRef target,
                                                   WorktreeCallback onSync) const
{
    // A checkout whose HEAD leads elsewhere is not merged into: the merge would move that branch.
    std::optional<QString> before;
    try {
        before = co_await ownBranchCommit(here, branch);
    } catch (const GitError &) {
        co_return;
    }
    bool merged = false;
    try {
        const GitCommandResult merge = co_await m_git.run(gitArgs(QStringLiteral("merge"), QStringLiteral("--no-edit"), target.value()), here);
        merged = merge.ok();
    } catch (const GitError &) {
    }
    if (!merged) {
        co_await runIgnoringOutcome(gitArgs(QStringLiteral("merge"), QStringLiteral("--abort")), here);
        co_return;
    }
    std::optional<QString> after;
    try {
        const GitCommandResult head = co_await m_git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("HEAD")), here);
        after = head.stdoutText.trimmed();
    } catch (const GitError &) {
    }
    if (before && after && *before != *after && onSync)
        co_await onSync();
}

// ---- Pull requests and parent updates -------------------------------------------------------

QCoro::Task<QUrl> GitWorktreeManager::createPR(Worktree worktree, Project project, GitRef base, QString title, QString body)
{
    worktree.projectRoot = project.rootPath;
    const GitLocation here = co_await locate(worktree);
    auto reading = m_credentials();
    const GitHubCredentialConfig config = co_await reading;
    const GitHubCredentialProvisioner::HostCredentials credentials = GitHubCredentialProvisioner::provisionHost(config);
    // The credential files live only as long as this call, whichever way it ends.
    const auto cleanUp = qScopeGuard([cleanup = credentials.cleanup] {
        if (cleanup)
            cleanup();
    });

    // Pushed by name from the project's own checkout: where it goes is the repository's
    // configuration, never the chat checkout's own, and what goes is the branch itself.
    const GitLocation repo = co_await mainCheckout(project.rootPath);
    (void)co_await ownBranchCommit(here, worktree.branch);
    const QString branchRef = QStringLiteral("refs/heads/") + worktree.branch;
    const QStringList push = gitArgs(QStringLiteral("push"), QStringLiteral("-u"), QStringLiteral("origin"),
                                     branchRef + QLatin1Char(':') + branchRef);
    const GitCommandResult pushed = co_await m_git.run(push, repo, credentials.env);
    if (!pushed.ok())
        throw GitError::commandFailed(QStringLiteral("git push -u origin ") + worktree.branch, pushed.status,
                                      pushed.stderrText);

    // gh keeps reading its own configuration; every other credential entry stays in force.
    Environment ghEnv = credentials.env;
    ghEnv.remove(QStringLiteral("GH_CONFIG_DIR"));
    // gh runs git itself, for the remotes among others: in the project's own checkout too.
    ghEnv.insert(QStringLiteral("GIT_DIR"), repo.gitDir);
    ghEnv.insert(QStringLiteral("GIT_WORK_TREE"), repo.workTree);
    ghEnv.insert(QStringLiteral("GIT_COMMON_DIR"), repo.commonDir);
    const QStringList args = gitArgs(QStringLiteral("pr"), QStringLiteral("create"), QStringLiteral("--base"), base.value(),
                                     QStringLiteral("--head"), worktree.branch, QStringLiteral("--title"), title,
                                     QStringLiteral("--body"), body);
    const GitRunner gh = GitRunner::otherTool(QStringLiteral("gh"));
    const GitCommandResult created = co_await gh.run(args, worktree.path, ghEnv);
    if (!created.ok())
        throw GitError::commandFailed(QStringLiteral("gh ") + args.join(QLatin1Char(' ')), created.status, created.stderrText);

    const QString output = created.stdoutText.trimmed();
    std::optional<QUrl> address;
    for (const QString &line : GitOutput::lines(output)) {
        const QUrl url(line.trimmed(), QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
            address = url;
    }
    if (!address)
        throw GitError::commandFailed(QStringLiteral("gh pr create"), 0, QStringLiteral("no URL in gh output: ") + output);
    co_return *address;
}

QSet<QString> GitWorktreeManager::normalizedSet(const QStringList &paths)
{
    QSet<QString> set;
    for (const QString &path : paths) {
        const QString normalized = LockPath::normalize(path);
        if (!normalized.isEmpty())
            set.insert(normalized);
    }
    return set;
}

QCoro::Task<ParentUpdate> GitWorktreeManager::updateFromParent(Worktree worktree, GitRef parentRef, QStringList requestedFiles)
{
    const QString parent = parentRef.value();
    // The lock is held and the agent waits: git that hangs must not keep it waiting for ever.
    const GitRunner git = m_git.withTimeLimit(m_parentUpdateTimeLimit);
    const GitLocation here = co_await locate(worktree);
    (void)co_await ownBranchCommit(here, worktree.branch);
    // 1: the parent has commits the chat lacks; 0 (nothing to merge) and git's failures
    // (an unknown parent) both mean there is nothing to report.
    const GitCommandResult ancestry = co_await git.run(
        gitArgs(QStringLiteral("merge-base"), QStringLiteral("--is-ancestor"), parent, QStringLiteral("HEAD")), here);
    if (ancestry.status != 1)
        co_return ParentUpdate::clean();

    const GitCommandResult headResult = co_await git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("HEAD")), here);
    const QString oldHead = headResult.stdoutText.trimmed();
    const QSet<QString> requested = normalizedSet(requestedFiles);

    QStringList changed;
    if (!oldHead.isEmpty() && !requested.isEmpty()) {
        QStringList sortedRequested(requested.cbegin(), requested.cend());
        std::sort(sortedRequested.begin(), sortedRequested.end(), TextRules::codePointLess);
        const GitCommandResult names = co_await git.run(
            gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"),
                    QStringLiteral("--name-only"), oldHead, parent, QStringLiteral("--"))
                + sortedRequested,
            here);
        if (names.ok()) {
            QSet<QString> seen;
            for (const QString &line : GitOutput::lines(names.stdoutText)) {
                const QString path = LockPath::normalize(unquotedPath(line));
                if (requested.contains(path) && !seen.contains(path)) {
                    seen.insert(path);
                    changed.append(path);
                }
            }
            std::sort(changed.begin(), changed.end(), TextRules::codePointLess);
        }
    }

    const GitCommandResult merged = co_await git.run(gitArgs(QStringLiteral("merge"), QStringLiteral("--no-edit"), parent), here);
    if (merged.timedOut) {
        co_await runIgnoringOutcome(gitArgs(QStringLiteral("merge"), QStringLiteral("--abort")), here);
        throw GitError::commandFailed(QStringLiteral("git merge --no-edit ") + parent, merged.status,
                                      QStringLiteral("timed out after %1 ms\n").arg(m_parentUpdateTimeLimit.count())
                                          + merged.stderrText);
    }
    if (!merged.ok()) {
        const QStringList conflicted = co_await conflictedPaths(here);
        // A merge git refused for another reason (work in the way, say) brought nothing in:
        // reporting the changes as arrived would mislead the agent.
        if (conflicted.isEmpty())
            throw GitError::commandFailed(QStringLiteral("git merge --no-edit ") + parent, merged.status, merged.stderrText);
        co_await runIgnoringOutcome(gitArgs(QStringLiteral("merge"), QStringLiteral("--abort")), here);
        ParentUpdate update;
        for (const QString &path : conflicted)
            update.conflicts.append(ConflictedPath{path});
        co_return update;
    }

    if (changed.isEmpty())
        co_return ParentUpdate::clean();
    ParentUpdate update;
    update.changedFiles = changed;
    if (changed.size() > kMostPatchedFiles)
        co_return update;
    const GitCommandResult patch = co_await git.run(
        gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"), oldHead, parent, QStringLiteral("--"))
            + changed,
        here);
    if (patch.ok() && patch.stdoutText.toUtf8().size() <= kLargestPatchBytes)
        update.diff = patch.stdoutText;
    co_return update;
}

// ---- The agent's own commits ------------------------------------------------------------------

QCoro::Task<bool> WorktreeManaging::takeGuestCommits(Worktree, GuestPackReader)
{
    co_return false;
}

QCoro::Task<bool> GitWorktreeManager::takeGuestCommits(Worktree worktree, GuestPackReader read)
{
    static const QRegularExpression objectName(QStringLiteral("^([0-9a-f]{40}|[0-9a-f]{64})$"));
    const GitLocation here = co_await locate(worktree);
    const QString ref = QStringLiteral("refs/heads/") + worktree.branch;
    const QString before = co_await ownBranchCommit(here, worktree.branch);
    auto reading = read(before);
    const std::optional<GuestPack> sent = co_await reading;
    if (!sent || sent->commit == before)
        co_return false;
    const QString commit = sent->commit;
    const QByteArray pack = sent->pack; // shared, not copied: the pool's jobs hold it too
    if (!objectName.match(commit).hasMatch())
        throw GitError::redirected(QStringLiteral("the sandbox named no commit: ") + commit.left(80));

    // What its objects say they are, before git believes any of it. The walk inflates up to the
    // total bound and the write below syncs up to the whole pack: both off the main thread.
    QFuture<PackScan::Verdict> scanning = QtConcurrent::run(
        blockingPool(), [pack, hashBytes = commit.size() == 64 ? 32 : 20, bounds = m_guestPackBounds.objects] {
            return PackScan::check(pack, hashBytes, bounds);
        });
    if (const PackScan::Verdict verdict = co_await scanning; verdict.problem)
        throw GitError::redirected(*verdict.problem);

    // Indexed beside the repository's packs under a name git does not look at, and given its
    // own name only once every object in it has passed git's checks.
    const QString packs = FilePaths::appendingComponent(here.commonDir, QStringLiteral("objects/pack"));
    makeFolders(packs);
    const QString stem = FilePaths::appendingComponent(
        packs, QStringLiteral(".kelvane-guest-") + QUuid::createUuid().toString(QUuid::Id128));
    const QString packFile = stem + QStringLiteral(".pack");
    const QString indexFile = stem + QStringLiteral(".idx");
    const auto removeIncoming = qScopeGuard([&] {
        QFile::remove(packFile);
        QFile::remove(indexFile);
    });
    QFuture<std::optional<QString>> writing =
        QtConcurrent::run(blockingPool(), [packFile, pack]() -> std::optional<QString> {
            if (const Result<> written = AtomicFile::write(packFile, pack, 0444); !written)
                return written.error();
            return std::nullopt;
        });
    if (const std::optional<QString> failed = co_await writing)
        throw FileError(FileError::Kind::System, packFile, *failed);
    const GitRunner bounded =
        m_git.withTimeLimit(m_guestPackBounds.time).withAddressSpaceLimit(m_guestPackBounds.addressSpace);
    const GitCommandResult checkedPack = co_await bounded.run(
        gitArgs(QStringLiteral("-c"), QStringLiteral("transfer.fsckObjects=true"), QStringLiteral("index-pack"),
                QStringLiteral("--strict"), QStringLiteral("--threads=1"), QStringLiteral("-o"), indexFile, packFile),
        here);
    if (checkedPack.timedOut)
        throw GitError::redirected(QStringLiteral("git could not check the pack within %1 s")
                                       .arg(std::chrono::duration_cast<std::chrono::seconds>(m_guestPackBounds.time).count()));
    if (!checkedPack.ok()) {
        if (checkedPack.stderrText.contains(QLatin1String("out of memory"), Qt::CaseInsensitive))
            throw GitError::redirected(QStringLiteral("git could not check the pack within %1 MiB of memory")
                                           .arg(m_guestPackBounds.addressSpace >> 20));
        throw GitError::commandFailed(QStringLiteral("git index-pack"), checkedPack.status, checkedPack.stderrText);
    }
    const QString sum = checkedPack.stdoutText.trimmed();
    if (!objectName.match(sum).hasMatch())
        throw GitError::commandFailed(QStringLiteral("git index-pack"), 0, QStringLiteral("no pack name: ") + sum);
    const QString named = FilePaths::appendingComponent(packs, QStringLiteral("pack-") + sum);
    // The pack first: git finds packs by their index. A pack of the same name is this one,
    // landed before and kept as it is.
    const bool known = QFileInfo::exists(named + QStringLiteral(".idx"));
    if (!known && (::rename(QFile::encodeName(packFile).constData(), QFile::encodeName(named + QStringLiteral(".pack")).constData()) != 0
        || ::rename(QFile::encodeName(indexFile).constData(), QFile::encodeName(named + QStringLiteral(".idx")).constData()) != 0))
        throw FileError(FileError::Kind::System, named, QStringLiteral("rename into place: ") + ErrorText::ofErrno(errno));

    // Nothing refers to the pack until the branch moves: refused, it goes whole.
    const auto dropPack = [&] {
        if (!known) {
            QFile::remove(named + QStringLiteral(".idx"));
            QFile::remove(named + QStringLiteral(".pack"));
        }
    };
    const GitCommandResult type =
        co_await m_git.run(gitArgs(QStringLiteral("cat-file"), QStringLiteral("-t"), commit), here);
    // Every object the new commits need is there, in the pack or before it.
    const GitCommandResult complete = co_await m_git.run(
        gitArgs(QStringLiteral("rev-list"), QStringLiteral("--objects"), QStringLiteral("--quiet"), commit,
                QStringLiteral("--not"), before),
        here);
    if (type.stdoutText.trimmed() != QLatin1String("commit") || !complete.ok()) {
        dropPack();
        throw GitError::redirected(QStringLiteral("%1 is no commit with all its objects").arg(commit));
    }
    const GitCommandResult descends = co_await m_git.run(
        gitArgs(QStringLiteral("merge-base"), QStringLiteral("--is-ancestor"), before, commit), here);
    QString landing = commit;
    if (!descends.ok()) {
        // An older commit of the branch: nothing new.
        const GitCommandResult behind = co_await m_git.run(
            gitArgs(QStringLiteral("merge-base"), QStringLiteral("--is-ancestor"), commit, before), here);
        if (behind.ok()) {
            dropPack();
            co_return false;
        }
        // The branch moved while the agent worked (an update from its parent at a lock grant,
        // say): its commits join the branch in a merge, so that their messages are kept. A merge
        // that does not go cleanly, or a history of its own, is refused; the work's files still
        // land with the host's next commit.
        const GitCommandResult merged =
            co_await m_git.run(gitArgs(QStringLiteral("merge-tree"), QStringLiteral("--write-tree"),
                                       QStringLiteral("--no-messages"), before, commit),
                               here);
        const QString tree = merged.stdoutText.section(QLatin1Char('\n'), 0, 0).trimmed();
        if (!merged.ok() || !objectName.match(tree).hasMatch()) {
            dropPack();
            throw GitError::redirected(QStringLiteral("%1 does not merge cleanly into %2").arg(commit, ref));
        }
        landing = co_await checked(gitArgs(QStringLiteral("commit-tree"), tree, QStringLiteral("-p"), before,
                                           QStringLiteral("-p"), commit, QStringLiteral("-m"),
                                           QStringLiteral("Merge the agent's commits")),
                                   here);
    }
    // A submodule the branch lacks, or one pointed elsewhere, would have git here enter its
    // folder, where the agent may have put a repository of its own.
    if (const QByteArrayList gitlinks = co_await gitlinksAddedOrChanged(here, before, landing); !gitlinks.isEmpty()) {
        dropPack();
        throw GuestSubmoduleRefused(Gitlinks::shown(gitlinks));
    }
    (void)co_await checked(gitArgs(QStringLiteral("update-ref"), QStringLiteral("--no-deref"), QStringLiteral("-m"),
                                   QStringLiteral("sandbox commits"), ref, landing, before),
                           here);
    // The checkout's index follows the branch, keeping what it knew of the files that match.
    const QString index = hostIndex(here);
    Environment withIndex;
    withIndex.insert(QStringLiteral("GIT_INDEX_FILE"), index);
    const GitCommandResult indexed = co_await m_git.run(
        gitArgs(QStringLiteral("read-tree"), QStringLiteral("-m"), QStringLiteral("-i"), landing), here, withIndex);
    if (indexed.ok())
        std::ignore = replaceByCopy(index, FilePaths::appendingComponent(here.gitDir, QStringLiteral("index")));
    co_return true;
}

QCoro::Task<QByteArrayList> GitWorktreeManager::gitlinksAddedOrChanged(GitLocation here, QString from, QString to) const
{
    const GitCommandResult changes = co_await m_git.run(
        gitArgs(QStringLiteral("diff-tree"), QStringLiteral("-r"), QStringLiteral("-z"), QStringLiteral("--no-renames"), from, to),
        here);
    if (!changes.ok())
        throw GitError::commandFailed(QStringLiteral("git diff-tree"), changes.status, changes.stderrText);
    co_return Gitlinks::addedOrChanged(changes.stdoutBytes);
}

QCoro::Task<GuestRepositories::Nested> GitWorktreeManager::nestedRepositories(GitLocation here, QString commit,
                                                                              QString index) const
{
    Gitlinks::Sources sources;
    sources.commit = commit;
    if (index.isEmpty())
        sources.index.reset();
    else
        sources.index = index;
    const std::optional<QSet<QByteArray>> gitlinks = co_await Gitlinks::read(m_git, here, sources);
    if (!gitlinks)
        throw GitError::commandFailed(QStringLiteral("git ls-tree ") + commit, 128,
                                      QStringLiteral("the submodules of %1 cannot be read\n").arg(commit));
    QFuture<GuestRepositories::Nested> walking = QtConcurrent::run(blockingPool(), [here, gitlinks = *gitlinks] {
        return GuestRepositories::look(here.workTree, here.gitDir, here.commonDir, gitlinks);
    });
    co_return co_await walking;
}

QCoro::Task<GuestRepositories::SetAside> WorktreeManaging::setAsideGuestRepositories(Worktree, QString)
{
    co_return GuestRepositories::SetAside();
}

QCoro::Task<GuestRepositories::SetAside> WorktreeManaging::setAsideGuestRepositoriesInCheckout(QString, QString, QString)
{
    co_return GuestRepositories::SetAside();
}

QCoro::Task<GuestRepositories::SetAside> GitWorktreeManager::setAsideGuestRepositories(Worktree worktree, QString into)
{
    const GitLocation here = co_await locate(worktree);
    const QString commit = co_await ownBranchCommit(here, worktree.branch);
    co_return co_await setAsideIn(here, commit, into);
}

QCoro::Task<GuestRepositories::SetAside> GitWorktreeManager::setAsideGuestRepositoriesInCheckout(QString projectRoot,
                                                                                               QString checkout,
                                                                                               QString into)
{
    const GitLocation main = co_await mainCheckout(projectRoot);
    const GitLocation here = co_await checkoutIn(main, checkout);
    const GitCommandResult head = co_await m_git.run(
        gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"), QStringLiteral("HEAD^{commit}")),
        here);
    // A checkout without a commit records no submodule but in its index.
    const QString commit = head.ok() ? head.stdoutText.trimmed() : QStringLiteral("4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    co_return co_await setAsideIn(here, commit, into);
}

QCoro::Task<GuestRepositories::SetAside> GitWorktreeManager::setAsideIn(GitLocation here, QString commit, QString into) const
{
    const GuestRepositories::Nested nested =
        co_await nestedRepositories(here, commit, FilePaths::appendingComponent(here.gitDir, QStringLiteral("index")));
    if (nested.isEmpty())
        co_return GuestRepositories::SetAside();
    QFuture<GuestRepositories::SetAside> moving =
        QtConcurrent::run(blockingPool(), [workTree = here.workTree, nested, into] {
            return GuestRepositories::setAside(workTree, nested, into);
        });
    co_return co_await moving;
}

// ---- Discard, reclaim, restore and reconcile --------------------------------------------------

QCoro::Task<void> GitWorktreeManager::discard(Worktree worktree, Project project, bool force)
{
    const GitLocation repo = co_await mainCheckout(project.rootPath);
    QStringList remove = gitArgs(QStringLiteral("worktree"), QStringLiteral("remove"));
    if (force) {
        // What is there goes whatever it holds: the record goes with the prune below.
        co_await removeLinkedWorktree(repo, worktree.path);
        remove.append(QStringLiteral("--force"));
    }
    remove.append(worktree.path);
    const GitCommandResult removed = co_await m_git.run(remove, repo);
    if (!removed.ok()) {
        if (!force)
            throw GitError::commandFailed(QStringLiteral("git worktree remove"), removed.status, removed.stderrText);
        co_await runIgnoringOutcome(gitArgs(QStringLiteral("worktree"), QStringLiteral("prune")), repo);
    }
    const GitCommandResult deleted = co_await m_git.run(
        gitArgs(QStringLiteral("branch"), force ? QStringLiteral("-D") : QStringLiteral("-d"), worktree.branch), repo);
    if (!deleted.ok() && !force)
        throw GitError::commandFailed(QStringLiteral("git branch -d ") + worktree.branch, deleted.status, deleted.stderrText);
}

QCoro::Task<bool> GitWorktreeManager::isCheckoutOn(Worktree worktree) const
{
    // A folder whose .git file is gone (or names another folder) is no checkout of its own:
    // git would act on whatever it found instead.
    std::optional<GitLocation> here;
    try {
        here = co_await locate(worktree);
    } catch (const GitError &) {
        co_return false;
    }
    if (here->mismatch())
        co_return false;
    const GitCommandResult head = co_await m_git.run(
        gitArgs(QStringLiteral("symbolic-ref"), QStringLiteral("--quiet"), QStringLiteral("--short"), QStringLiteral("HEAD")), *here);
    co_return head.ok() && head.stdoutText.trimmed() == worktree.branch;
}

QCoro::Task<void> GitWorktreeManager::reclaim(Worktree worktree, Project project)
{
    const GitLocation repo = co_await mainCheckout(project.rootPath);
    worktree.projectRoot = project.rootPath;
    if (somethingExistsAt(worktree.path)) {
        const bool checkout = co_await isCheckoutOn(worktree);
        if (!checkout)
            throw GitError::notAGitRepo(worktree.path);
        // Whether a guest wrote here is not known: as for a sandboxed chat, no repository in it is entered.
        (void)co_await finalize(worktree, CommitOption::autoCommit(QString::fromLatin1(kReclaimMessage)), {}, true);
        const GitCommandResult removed = co_await m_git.run(gitArgs(QStringLiteral("worktree"), QStringLiteral("remove"), worktree.path), repo);
        if (removed.ok())
            co_return;
        co_await removeLinkedWorktree(repo, worktree.path);
        const GitCommandResult forced = co_await m_git.run(
            gitArgs(QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"), worktree.path), repo);
        if (forced.ok())
            co_return;
    }
    // The work is committed on the branch, which stays; whatever git could not remove stays too.
    co_await runIgnoringOutcome(gitArgs(QStringLiteral("worktree"), QStringLiteral("prune")), repo);
}

QCoro::Task<void> GitWorktreeManager::restore(Worktree worktree, Project project)
{
    worktree.projectRoot = project.rootPath;
    if (somethingExistsAt(worktree.path)) {
        const bool checkout = co_await isCheckoutOn(worktree);
        if (checkout)
            co_return;
        // Something else is in its place: nothing here may overwrite it.
        throw GitError::notAGitRepo(worktree.path);
    }
    const GitLocation repo = co_await mainCheckout(project.rootPath);
    // Git must forget the removed checkout before the branch can be checked out again.
    co_await runIgnoringOutcome(gitArgs(QStringLiteral("worktree"), QStringLiteral("prune")), repo);
    makeFolders(QFileInfo(worktree.path).absolutePath());
    const GitCommandResult added = co_await m_git.run(
        gitArgs(QStringLiteral("worktree"), QStringLiteral("add"), worktree.path, worktree.branch), repo);
    if (!added.ok())
        throw GitError::commandFailed(QStringLiteral("git worktree add ") + worktree.path + QLatin1Char(' ') + worktree.branch,
                                      added.status, added.stderrText);
}

QCoro::Task<QList<Orphan>> GitWorktreeManager::reconcile(Project project, QList<Worktree> expected)
{
    const QString root = project.rootPath;
    const GitLocation repo = co_await mainCheckout(root);
    const QString listing = co_await checked(gitArgs(QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")), repo);
    const QSet<QString> listed = parseWorktreeList(listing, FilePaths::resolvingSymlinks(root));

    QSet<QString> expectedPaths;
    for (const Worktree &w : std::as_const(expected))
        expectedPaths.insert(FilePaths::resolvingSymlinks(w.path));

    QStringList unknown;
    for (const QString &path : listed) {
        if (!expectedPaths.contains(path))
            unknown.append(path);
    }
    std::sort(unknown.begin(), unknown.end(), TextRules::codePointLess);
    QList<Orphan> orphans;
    for (const QString &path : std::as_const(unknown))
        orphans.append(Orphan{Orphan::Kind::inGitNotDB, path, std::nullopt});
    for (const Worktree &w : std::as_const(expected)) {
        if (!listed.contains(FilePaths::resolvingSymlinks(w.path)))
            orphans.append(Orphan{Orphan::Kind::inDBNotGit, w.path, w.branch});
    }
    co_await runIgnoringOutcome(gitArgs(QStringLiteral("worktree"), QStringLiteral("prune")), repo);
    co_return orphans;
}

QHash<QString, QString> GitWorktreeManager::parseWorktreeBranches(const QString &listing)
{
    return GitOutput::parseWorktreeBranches(listing);
}

QSet<QString> GitWorktreeManager::parseWorktreeList(const QString &listing, const QString &excluding)
{
    return GitOutput::parseWorktreeList(listing, excluding);
}

QHash<QString, GitWorktreeManager::LineCounts> GitWorktreeManager::parseNumstat(const QString &text)
{
    return GitOutput::parseNumstat(text);
}

QList<GitWorktreeManager::NameStatusEntry> GitWorktreeManager::parseNameStatus(const QString &text)
{
    QList<NameStatusEntry> entries;
    for (const GitOutput::NameStatusEntry &entry : GitOutput::parseNameStatus(text))
        entries.append({fileDiffStatus(entry.change), entry.path, entry.oldPath});
    return entries;
}

std::optional<std::pair<QString, QString>> GitWorktreeManager::renameNotationPaths(const QString &key)
{
    return GitOutput::renameNotationPaths(key);
}

QString GitWorktreeManager::unquotedPath(const QString &printed)
{
    return GitOutput::unquotedPath(printed);
}

} // namespace kelvane
