#include "WorktreeManager.h"

#include "AtomicFile.h"
#include "FileError.h"
#include "FilePaths.h"
#include "TextRules.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <algorithm>
#include <coroutine>
#include <deque>
#include <filesystem>
#include <sys/stat.h>

namespace kelvane {

namespace {

// The pieces between line feeds, empty pieces dropped.
QStringList outputLines(const QString &text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Reads a C-quoted string that starts at text[0]; the unquoted text and the index after its
// closing quote, or absent when the form is broken.
std::optional<std::pair<QString, qsizetype>> readQuoted(const QString &text)
{
    if (!text.startsWith(QLatin1Char('"')))
        return std::nullopt;
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    qsizetype i = 1;
    while (i < utf8.size()) {
        const char c = utf8[i];
        if (c == '"') {
            // Index in UTF-16 units of the character after the closing quote.
            const qsizetype consumed = QString::fromUtf8(utf8.left(i + 1)).size();
            return std::pair{QString::fromUtf8(out), consumed};
        }
        if (c != '\\') {
            out.append(c);
            ++i;
            continue;
        }
        if (i + 1 >= utf8.size())
            return std::nullopt;
        const char e = utf8[i + 1];
        switch (e) {
        case 'a': out.append('\a'); break;
        case 'b': out.append('\b'); break;
        case 't': out.append('\t'); break;
        case 'n': out.append('\n'); break;
        case 'v': out.append('\v'); break;
        case 'f': out.append('\f'); break;
        case 'r': out.append('\r'); break;
        case '"': out.append('"'); break;
        case '\\': out.append('\\'); break;
        default:
            if (e >= '0' && e <= '3' && i + 3 < utf8.size() && utf8[i + 2] >= '0' && utf8[i + 2] <= '7'
                && utf8[i + 3] >= '0' && utf8[i + 3] <= '7') {
                out.append(static_cast<char>(((e - '0') << 6) | ((utf8[i + 2] - '0') << 3) | (utf8[i + 3] - '0')));
                i += 4;
                continue;
            }
            return std::nullopt;
        }
        i += 2;
    }
    return std::nullopt;
}

qint64 decimalOrZero(const QString &field)
{
    bool ok = false;
    const qint64 value = field.toLongLong(&ok, 10);
    return ok ? value : 0;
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

GitWorktreeManager::GitWorktreeManager(GitRunner git, Clock now)
    : m_git(std::move(git)), m_now(now ? std::move(now) : Clock(&Timestamp::now)),
      m_creations(std::make_unique<CreationQueue>())
{
}

GitWorktreeManager::~GitWorktreeManager() = default;

QCoro::Task<QString> GitWorktreeManager::checked(QStringList args, QString directory, Environment env) const
{
    QSet<qint32> accepted;
    accepted.insert(0);
    co_return co_await m_git.checked(std::move(args), std::move(directory), std::move(env), std::move(accepted));
}

QCoro::Task<QStringList> GitWorktreeManager::pathList(QStringList args, QString directory) const
{
    QStringList paths = outputLines(co_await checked(std::move(args), std::move(directory)));
    for (QString &path : paths)
        path = unquotedPath(path);
    co_return paths;
}

// ---- Creation -----------------------------------------------------------------------------

QCoro::Task<Worktree> GitWorktreeManager::create(SessionID sessionID, Project project, GitRef base, QString slug)
{
    const QString root = project.rootPath;
    const QString ref = base.value();

    const GitCommandResult toplevel = co_await m_git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")), root);
    if (!toplevel.ok())
        co_await initializeRepo(root, ref);

    const QStringList resolve = gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--verify"), ref + QStringLiteral("^{commit}"));
    GitCommandResult resolved = co_await m_git.run(resolve, root);
    if (!resolved.ok()) {
        // A name with a slash may already be a remote branch ("origin/main") or a branch of its
        // own ("release/1.0"): never guessed at on the remotes.
        if (ref.contains(QLatin1Char('/')))
            throw GitError::baseResolutionFailed(ref, resolved.stderrText);
        const std::optional<QString> remoteRef = co_await remoteTrackingRef(ref, root);
        if (!remoteRef)
            throw GitError::baseResolutionFailed(ref, resolved.stderrText);
        try {
            (void)co_await m_git.run(gitArgs(QStringLiteral("branch"), QStringLiteral("--track"), ref, *remoteRef), root);
        } catch (const GitError &) {
        }
        resolved = co_await m_git.run(resolve, root);
        if (!resolved.ok())
            throw GitError::baseResolutionFailed(ref, resolved.stderrText);
    }
    const QString baseSHA = resolved.stdoutText.trimmed();

    const QString worktreeBase = project.resolvedWorktreeBase();
    makeFolders(worktreeBase);

    try {
        co_await excludeKelvaneDir(root);
    } catch (const std::exception &) {
        // Without the entry the worktrees only show up as untracked files.
    }

    const QString name = Slug::sanitize(slug, QStringLiteral("session"));

    // From the name check to the add, no other creation in this repository may run: the one
    // that lost the race would clean up the winner's new worktree and branch.
    const auto turn = co_await m_creations->turn(FilePaths::resolvingSymlinks(root));
    const auto [path, branch] = co_await allocate(name, worktreeBase, root);
    const GitCommandResult added = co_await m_git.run(
        gitArgs(QStringLiteral("worktree"), QStringLiteral("add"), path, QStringLiteral("-b"), branch, baseSHA), root);
    if (!added.ok()) {
        QList<QStringList> cleanUp;
        cleanUp.append(gitArgs(QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"), path));
        cleanUp.append(gitArgs(QStringLiteral("branch"), QStringLiteral("-D"), branch));
        for (const QStringList &args : cleanUp) {
            try {
                (void)co_await m_git.run(args, root);
            } catch (const GitError &) {
            }
        }
        throw GitError::commandFailed(QStringLiteral("git worktree add ") + path, added.status, added.stderrText);
    }
    co_return Worktree{std::move(sessionID), path, branch, baseSHA, m_now()};
}

QCoro::Task<std::optional<QString>> GitWorktreeManager::remoteTrackingRef(QString branch, QString repo) const
{
    QStringList candidates = gitArgs(QStringLiteral("origin"));
    try {
        const GitCommandResult remotes = co_await m_git.run(gitArgs(QStringLiteral("remote")), repo);
        if (remotes.ok()) {
            for (const QString &line : outputLines(remotes.stdoutText)) {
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
QCoro::Task<void> GitWorktreeManager::excludeKelvaneDir(QString repoRoot) const
{
    const GitCommandResult common = co_await m_git.run(gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--git-common-dir")), repoRoot);
    if (!common.ok())
        co_return;
    QString gitFolder = common.stdoutText.trimmed();
    if (!gitFolder.startsWith(QLatin1Char('/')))
        gitFolder = FilePaths::appendingComponent(repoRoot, gitFolder);
    const QString infoFolder = FilePaths::appendingComponent(gitFolder, QStringLiteral("info"));
    const QString excludeFile = FilePaths::appendingComponent(infoFolder, QStringLiteral("exclude"));

    QByteArray content;
    QFile file(excludeFile);
    if (file.open(QIODevice::ReadOnly))
        content = file.readAll();
    file.close();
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

    makeFolders(infoFolder);
    if (!content.isEmpty() && !content.endsWith('\n'))
        content.append('\n');
    content.append(kExcludeEntry.toUtf8() + '\n');
    QString error;
    if (!AtomicFile::write(excludeFile, content, 0644, &error))
        throw FileError(FileError::Kind::System, excludeFile, error);
}

QCoro::Task<std::pair<QString, QString>> GitWorktreeManager::allocate(QString name, QString worktreeBase, QString repo) const
{
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const QString candidate = attempt == 1 ? name : name + QLatin1Char('-') + QString::number(attempt);
        const QString branch = QStringLiteral("kelvane/") + candidate;
        const QString path = FilePaths::appendingComponent(worktreeBase, candidate);
        const GitCommandResult taken = co_await m_git.run(
            gitArgs(QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"), QStringLiteral("refs/heads/") + branch),
            repo);
        if (taken.ok() || somethingExistsAt(path))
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

QStringList nameOnlyArgs(const QString &against)
{
    return {QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"), QStringLiteral("--name-only"),
            QStringLiteral("--find-renames"), against, QStringLiteral("--")};
}

} // namespace

QCoro::Task<WorktreeStatus> GitWorktreeManager::status(Worktree worktree)
{
    const QString porcelain = co_await checked(
        gitArgs(QStringLiteral("status"), QStringLiteral("--porcelain=v2"), QStringLiteral("--untracked-files=all")), worktree.path);
    WorktreeStatus status;
    for (const QString &line : outputLines(porcelain)) {
        const QChar kind = line.front();
        if (kind == u'1' || kind == u'2' || kind == u'u' || kind == u'?') {
            status.isDirty = true;
            break;
        }
    }
    status.conflicts = co_await conflictedPaths(worktree.path);
    status.diffStat = co_await diffStat(worktree);
    const auto [behind, ahead] = co_await aheadBehind(worktree);
    status.ahead = ahead;
    status.behind = behind;
    co_return status;
}

QCoro::Task<std::pair<qint64, qint64>> GitWorktreeManager::aheadBehind(Worktree worktree) const
{
    const QString counts = co_await checked(
        gitArgs(QStringLiteral("rev-list"), QStringLiteral("--left-right"), QStringLiteral("--count"), worktree.baseSHA + QStringLiteral("...HEAD")),
        worktree.path);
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

QCoro::Task<DiffStat> GitWorktreeManager::diffStat(Worktree worktree) const
{
    const auto table = parseNumstat(co_await checked(numstatArgs(worktree.baseSHA), worktree.path));
    QSet<QString> files;
    DiffStat stat;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        files.insert(it.key());
        stat.added += it->added;
        stat.removed += it->removed;
    }
    for (const QString &path : co_await untrackedPaths(worktree.path)) {
        files.insert(path);
        stat.added += co_await untrackedAddedLines(path, worktree.path);
    }
    stat.filesChanged = files.size();
    co_return stat;
}

QCoro::Task<Diff> GitWorktreeManager::diff(Worktree worktree, DiffOptions options)
{
    const auto counts = parseNumstat(co_await checked(numstatArgs(worktree.baseSHA), worktree.path));
    const QString nameStatus = co_await checked(gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"),
                                                 QStringLiteral("--name-status"), QStringLiteral("--find-renames"),
                                                 worktree.baseSHA, QStringLiteral("--")),
                                                worktree.path);
    QString patch = co_await checked(gitArgs(QStringLiteral("diff"), worktree.baseSHA, QStringLiteral("--")), worktree.path);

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
        for (const QString &path : co_await untrackedPaths(worktree.path)) {
            const qint64 lines = co_await untrackedAddedLines(path, worktree.path);
            const GitCommandResult filePatch = co_await m_git.run(
                gitArgs(QStringLiteral("diff"), QStringLiteral("--no-index"), QStringLiteral("--"), QStringLiteral("/dev/null"), path),
                worktree.path);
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
    const QStringList committed = co_await pathList(nameOnlyArgs(target.value() + QStringLiteral("...HEAD")), worktree.path);
    const QStringList uncommitted = co_await pathList(nameOnlyArgs(QStringLiteral("HEAD")), worktree.path);
    const QStringList untracked = co_await untrackedPaths(worktree.path);

    QSet<QString> candidates(committed.cbegin(), committed.cend());
    candidates.unite(QSet<QString>(uncommitted.cbegin(), uncommitted.cend()));
    const QSet<QString> untrackedSet(untracked.cbegin(), untracked.cend());
    candidates.unite(untrackedSet);
    if (candidates.isEmpty())
        co_return QStringList();

    const QStringList differing = co_await pathList(nameOnlyArgs(target.value()), worktree.path);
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

QCoro::Task<QStringList> GitWorktreeManager::conflictedPaths(QString directory) const
{
    co_return co_await pathList(gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("diff"),
                                 QStringLiteral("--name-only"), QStringLiteral("--diff-filter=U")),
                                directory);
}

QCoro::Task<QStringList> GitWorktreeManager::untrackedPaths(QString directory) const
{
    co_return co_await pathList(gitArgs(QStringLiteral("-c"), QStringLiteral("core.quotePath=false"), QStringLiteral("ls-files"),
                                 QStringLiteral("--others"), QStringLiteral("--exclude-standard")),
                                directory);
}

QCoro::Task<qint64> GitWorktreeManager::untrackedAddedLines(QString path, QString directory) const
{
    // Git exits 1 whenever the sides differ, so the status says nothing here.
    const GitCommandResult numstat = co_await m_git.run(
        gitArgs(QStringLiteral("diff"), QStringLiteral("--numstat"), QStringLiteral("--no-index"), QStringLiteral("--"),
         QStringLiteral("/dev/null"), path),
        directory);
    qint64 sum = 0;
    for (const QString &line : outputLines(numstat.stdoutText)) {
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
            sum += decimalOrZero(fields.first());
    }
    co_return sum;
}

QString GitWorktreeManager::unquotedPath(const QString &printed)
{
    const auto quoted = readQuoted(printed);
    if (!quoted || quoted->second != printed.size())
        return printed;
    return quoted->first;
}

std::optional<std::pair<QString, QString>> GitWorktreeManager::renameNotationPaths(const QString &key)
{
    static const QString arrow = QStringLiteral(" => ");
    // When either side needs quoting git writes both whole paths, each quoted as needed.
    if (key.startsWith(QLatin1Char('"'))) {
        const auto first = readQuoted(key);
        if (!first || key.mid(first->second, arrow.size()) != arrow)
            return std::nullopt;
        return std::pair{first->first, unquotedPath(key.mid(first->second + arrow.size()))};
    }
    const qsizetype open = key.indexOf(QLatin1Char('{'));
    const qsizetype arrowAt = open < 0 ? -1 : key.indexOf(arrow, open);
    const qsizetype close = arrowAt < 0 ? -1 : key.indexOf(QLatin1Char('}'), arrowAt);
    if (close >= 0) {
        // "prefix{old => new}suffix"; an empty side leaves a doubled "/" to fold.
        const QString prefix = key.left(open);
        const QString suffix = key.mid(close + 1);
        const auto join = [&](const QString &middle) {
            if (middle.isEmpty() && prefix.endsWith(QLatin1Char('/')) && suffix.startsWith(QLatin1Char('/')))
                return prefix + suffix.mid(1);
            if (middle.isEmpty() && prefix.isEmpty() && suffix.startsWith(QLatin1Char('/')))
                return suffix.mid(1);
            return prefix + middle + suffix;
        };
        return std::pair{join(key.mid(open + 1, arrowAt - open - 1)), join(key.mid(arrowAt + arrow.size(), close - arrowAt - arrow.size()))};
    }
    const qsizetype plain = key.indexOf(arrow);
    if (plain < 0)
        return std::nullopt;
    return std::pair{key.left(plain), unquotedPath(key.mid(plain + arrow.size()))};
}

QHash<QString, GitWorktreeManager::LineCounts> GitWorktreeManager::parseNumstat(const QString &text)
{
    QHash<QString, LineCounts> table;
    for (const QString &line : outputLines(text)) {
        const qsizetype firstTab = line.indexOf(QLatin1Char('\t'));
        const qsizetype secondTab = firstTab < 0 ? -1 : line.indexOf(QLatin1Char('\t'), firstTab + 1);
        if (secondTab < 0)
            continue;
        const LineCounts counts{decimalOrZero(line.left(firstTab)),
                                decimalOrZero(line.mid(firstTab + 1, secondTab - firstTab - 1))};
        table.insert(unquotedPath(line.mid(secondTab + 1)), counts);
    }
    return table;
}

QList<GitWorktreeManager::NameStatusEntry> GitWorktreeManager::parseNameStatus(const QString &text)
{
    QList<NameStatusEntry> entries;
    for (const QString &line : outputLines(text)) {
        const QStringList fields = line.split(QLatin1Char('\t'), Qt::SkipEmptyParts);
        if (fields.isEmpty())
            continue;
        const QChar letter = fields.first().front();
        const auto single = [&](FileDiff::Status status) {
            if (fields.size() >= 2)
                entries.append({status, unquotedPath(fields[1]), std::nullopt});
        };
        const auto pair = [&](FileDiff::Status status) {
            if (fields.size() >= 3)
                entries.append({status, unquotedPath(fields[2]), unquotedPath(fields[1])});
        };
        switch (letter.unicode()) {
        case 'A': single(FileDiff::Status::added); break;
        case 'M': single(FileDiff::Status::modified); break;
        case 'D': single(FileDiff::Status::deleted); break;
        case 'R': pair(FileDiff::Status::renamed); break;
        case 'C': pair(FileDiff::Status::copied); break;
        default: break;
        }
    }
    return entries;
}

} // namespace kelvane
