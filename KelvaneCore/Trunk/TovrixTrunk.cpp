/*
 * Keeps a trunk checkout into which many chats land commits, and promotes that trunk onto its base
 * branch. ensureTrunk or recover prepares the checkout, land commits one chat's paths, and promote
 * or promoteSession builds a commit on the base and advances the branch to it. Their git writes
 * run under an in-process gate that grants turns in order of arrival and is held as long as a
 * GateHold lives. m_observed keeps the blob a chat last saw for a path, which regroundOnGrant
 * compares with HEAD. Commit trailers carry the chat ids that owners reads back.
 */
#include "TovrixTrunk.h"

#include "Async/BlockingPool.h"
#include "Async/WithTimeout.h"
#include "Base/KelvaneLog.h"
#include "Git/CheckoutGate.h"
#include "Git/GitOutput.h"
#include "Git/Gitlinks.h"
#include "Git/PathspecFile.h"
#include "Process/ProcessHost.h"
#include "Util/AtomicFile.h"
#include "Util/ContainedFile.h"
#include "Util/FilePaths.h"
#include "Worktrees/GuestRepositories.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <QCoro/QCoroFuture>

namespace kelvane {

namespace {

// A global option, so it goes before the subcommand. Git then takes the given paths as plain
// names: a file called a*.txt does not stand for others.
const QString kLiteral = QStringLiteral("--literal-pathspecs");
const QString kExcludeEntry = QStringLiteral(".kelvane/");

// Built outside co_await: GCC 12 miscompiles braced lists inside its operand.
template<class... Words>
QStringList words(Words &&...w)
{
    return QStringList{QString(std::forward<Words>(w))...};
}

QString coAuthorTrailer()
{
    return QStringLiteral("Co-authored-by: %1 <%2>")
        .arg(QLatin1String(TovrixTrunk::kIdentityName), QLatin1String(TovrixTrunk::kIdentityEmail));
}

// The landing's message with its trailers as the last paragraph, written as "commit --trailer"
// writes them but without the extra process (and whatever trailer.* settings would change).
QString withTrailers(const QString &message, const QString &chat)
{
    // The blank line opens the last paragraph, and both trailers must stand in it without a gap,
    // or git would not parse the first as a trailer. owners finds a file's chats by the
    // Kelvane-Session line.
    return message + QStringLiteral("\n\nKelvane-Session: ") + chat + u'\n' + coAuthorTrailer();
}

// The NUL-separated fields of a -z listing, the empty last one dropped.
QStringList zFields(const QString &text)
{
    // "a", NUL, "b", NUL splits into "a", "b" and an empty end, which is dropped. Empty text gives
    // one empty field and so an empty list. Empty fields further in are kept.
    QStringList fields = text.split(QChar(u'\0'));
    if (!fields.isEmpty() && fields.last().isEmpty())
        fields.removeLast();
    return fields;
}

// "<mode> <type> <id>\t<path>" (ls-tree) or "<mode> <id> <stage>\t<path>" (ls-files -s): the
// object id by path, blobs only.
QHash<QString, QString> objectsByPath(const QString &listing, bool lsTree)
{
    QHash<QString, QString> ids;
    for (const QString &entry : zFields(listing)) {
        // Cut at the first tab: the fields before it hold none, while a path listed with -z is
        // unquoted and may contain one.
        const qsizetype tab = entry.indexOf(u'\t');
        if (tab < 0)
            continue;
        const QStringList head = entry.left(tab).split(u' ');
        if (head.size() != 3)
            continue;
        // A submodule is listed by ls-tree with type "commit" and is skipped here. ls-files -s has
        // no type column, so there the id is the second word and not the third.
        if (lsTree && head[1] != QLatin1String("blob"))
            continue;
        ids.insert(entry.mid(tab + 1), lsTree ? head[2] : head[1]);
    }
    return ids;
}

QCoro::Task<QByteArray> readAll(ProcessHandle::LineStream &stream)
{
    // The stream is held by reference across suspensions, so its owner must outlive this task;
    // runPrelandHook keeps the process handle until both readers are awaited. A newline follows
    // the last line too, which the caller trims away.
    QByteArray all;
    while (const std::optional<QByteArray> line = co_await stream.next()) {
        all.append(*line);
        all.append('\n');
    }
    co_return all;
}

// Out of line: GCC 12 cannot take the function name that the logging macros need inside a
// coroutine.
void logInfo(const QString &line)
{
    qCInfo(lcTovrix).noquote() << line;
}

void logError(const QString &line)
{
    qCCritical(lcTovrix).noquote() << line;
}

} // namespace

// Gives the gate back on any way out of the scope, by co_return or by exception. It does not
// acquire: it is built right after acquireGate has returned. A copy would release a second time
// and let two operations run at once, hence the deleted copies.
class TovrixTrunk::GateHold final
{
public:
    explicit GateHold(TovrixTrunk &trunk)
        : m_trunk(&trunk)
    {
    }
    ~GateHold()
    {
        if (m_trunk)
            m_trunk->releaseGate();
    }
    GateHold(const GateHold &) = delete;
    GateHold &operator=(const GateHold &) = delete;

private:
    TovrixTrunk *m_trunk;
};

TovrixTrunk::TovrixTrunk(GitRunner git)
    : m_git(std::move(git))
{
}

QCoro::Task<void> TovrixTrunk::acquireGate()
{
    // Test and set happen without a suspension between them, so no other coroutine on the thread
    // can slip in. The gate is not re-entrant: a holder calling this again would wait for itself,
    // which is why work done inside the gate has variants such as ensureUnderGate and
    // setAsideUnderGate.
    if (!m_busy) {
        m_busy = true;
        co_return;
    }
    AsyncLatch<bool> turn;
    m_waiters.push_back(turn);
    co_await turn.wait();
}

void TovrixTrunk::releaseGate()
{
    // Hand the gate straight to the oldest waiter: busy stays true, so nobody overtakes it.
    if (!m_waiters.empty()) {
        // Copied out and popped before it is set, so the queue is already right should the woken
        // coroutine run at once.
        AsyncLatch<bool> next = m_waiters.front();
        m_waiters.pop_front();
        next.set(true);
        return;
    }
    m_busy = false;
}

// The commit a local branch points at; empty when the branch does not exist.
QCoro::Task<QString> TovrixTrunk::branchHead(QString branch, QString root)
{
    // The full "refs/heads/" name keeps a tag or remote branch of the same name from being taken.
    // With --quiet a missing branch prints nothing, which gives the same empty string as a git
    // that did not run.
    const std::optional<GitCommandResult> rev =
        co_await tryRun(words(QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"),
                              QStringLiteral("refs/heads/") + branch),
                        root);
    co_return rev ? rev->stdoutText.trimmed() : QString();
}

QCoro::Task<std::optional<GitCommandResult>> TovrixTrunk::tryRun(QStringList args, QString cwd, Environment env)
{
    // Separates two kinds of failure for the callers: an absent result means that git could not be
    // run, while a command that ran and failed comes back with its status and output. Exceptions
    // other than GitError pass through. The location is found by the exact text of cwd, so the
    // same folder spelled differently would run by its path.
    try {
        // In a trunk this engine made or took over, git is told its folders: the trunk's own
        // ".git" file is one an agent working in the trunk can write.
        if (const auto known = m_locations.constFind(cwd); known != m_locations.cend())
            co_return co_await m_git.run(std::move(args), GitLocation(*known), std::move(env));
        co_return co_await m_git.run(std::move(args), std::move(cwd), std::move(env));
    } catch (const GitError &) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> TovrixTrunk::ensureTrunk(QString root, QString trunkPath, QString trunkBranch, QString base)
{
    // A first look without the gate lets a prepared trunk cost no waiting. ensureUnderGate looks
    // again, because another caller may have prepared it while this one waited.
    if (m_ensured.contains(trunkPath))
        co_return;
    co_await acquireGate();
    GateHold hold(*this);
    co_await ensureUnderGate(root, trunkPath, trunkBranch, base);
}

QCoro::Task<void> TovrixTrunk::ensureUnderGate(QString root, QString trunkPath, QString trunkBranch, QString base)
{
    if (m_ensured.contains(trunkPath))
        co_return;
    if (QFileInfo::exists(trunkPath + QStringLiteral("/.git"))) {
        // Recorded before the branch check, which then reads HEAD from the recorded admin folder,
        // as do the git commands that follow through tryRun.
        recordLocation(root, trunkPath);
        // A reused checkout must still be on the trunk branch: landings on a detached or
        // switched checkout would never reach the branch that is promoted.
        const bool onBranch = co_await onTrunkBranch(trunkPath, trunkBranch);
        if (!onBranch) {
            logError(QStringLiteral("tovrix ensureTrunk FAILED path=%1 stderr=not on branch %2")
                         .arg(trunkPath, trunkBranch));
            throw GitError::commandFailed(QStringLiteral("git symbolic-ref -q HEAD"), 1,
                                          QStringLiteral("the trunk checkout is not on branch ") + trunkBranch);
        }
        co_await excludeKelvaneDir(trunkPath);
        m_ensured.insert(trunkPath);
        m_trunkBranchOf.insert(trunkPath, trunkBranch);
        logInfo(QStringLiteral("tovrix ensureTrunk reuse path=%1").arg(trunkPath));
        co_return;
    }
    QDir().mkpath(QFileInfo(trunkPath).absolutePath());
    // Drops registrations of worktrees whose folders are gone; a stale one for this path would
    // make "worktree add" refuse it. A failure is not fatal here, since the add reports its own.
    co_await tryRun(words(QStringLiteral("worktree"), QStringLiteral("prune")), root);
    const std::optional<GitCommandResult> exists =
        co_await tryRun(words(QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"),
                              trunkBranch + QStringLiteral("^{commit}")),
                        root);
    QStringList add{QStringLiteral("worktree"), QStringLiteral("add"), trunkPath};
    // An existing trunk branch is checked out as it is, which keeps landings not yet promoted.
    // Otherwise "-b" creates the branch at base.
    if (exists && exists->ok())
        add << trunkBranch;
    else
        add << QStringLiteral("-b") << trunkBranch << base;
    const GitCommandResult added = co_await m_git.run(add, root);
    if (!added.ok()) {
        logError(QStringLiteral("tovrix ensureTrunk FAILED path=%1 stderr=%2").arg(trunkPath, added.stderrText));
        throw GitError::commandFailed(QStringLiteral("git ") + add.join(u' '), added.status, added.stderrText);
    }
    recordLocation(root, trunkPath);
    co_await excludeKelvaneDir(trunkPath);
    // Entered last, so that a failed attempt leaves no mark and the next call starts over. The
    // branch name noted with it is what land checks the checkout against.
    m_ensured.insert(trunkPath);
    m_trunkBranchOf.insert(trunkPath, trunkBranch);
    logInfo(QStringLiteral("tovrix ensureTrunk created path=%1 branch=%2 base=%3").arg(trunkPath, trunkBranch, base));
}

void TovrixTrunk::recordLocation(const QString &root, const QString &trunkPath)
{
    // Found from the repository's side, where the worktree's admin folder names the trunk.
    const std::optional<GitLocation> main = GitLocation::ofMainCheckout(root);
    const std::optional<GitLocation> trunk =
        main ? GitLocation::findLinkedWorktree(main->commonDir, trunkPath) : std::nullopt;
    // An older entry is removed when the lookup finds nothing, so tryRun and location do not go on
    // with folders that no longer apply.
    if (trunk)
        m_locations.insert(trunkPath, *trunk);
    else
        m_locations.remove(trunkPath);
}

QCoro::Task<bool> TovrixTrunk::onTrunkBranch(QString trunkPath, QString trunkBranch)
{
    // Every landing asks: the checkout's HEAD file says it without a git process; git is asked
    // where that file is not where a linked worktree or a repository keeps it.
    const auto known = m_locations.constFind(trunkPath);
    QString ref = known != m_locations.cend() ? headRef(known->gitDir) : headFileRef(trunkPath);
    // An empty ref means that the file gave no answer, and git is asked. Its -q form fails quietly
    // on a detached HEAD, while headRef reports that state with the word "detached"; both end in
    // false.
    if (ref.isEmpty()) {
        const std::optional<GitCommandResult> head =
            co_await tryRun(words(QStringLiteral("symbolic-ref"), QStringLiteral("-q"), QStringLiteral("HEAD")), trunkPath);
        if (!head || !head->ok())
            co_return false;
        ref = head->stdoutText.trimmed();
    }
    if (ref == QLatin1String("detached"))
        co_return false;
    // No branch name is known for a trunk that was not ensured through this object. Then being on
    // some local branch is enough; otherwise "refs/heads/" and the name must match in full.
    if (trunkBranch.isEmpty())
        co_return ref.startsWith(QLatin1String("refs/heads/"));
    co_return ref == QStringLiteral("refs/heads/") + trunkBranch;
}

// The paths git does not ignore, in their order; none when git gave no answer.
QCoro::Task<std::optional<QStringList>> TovrixTrunk::notIgnored(QString trunkPath, QStringList paths)
{
    // Lists untracked files that ignore rules match, so a tracked file stays in even when a rule
    // fits it. An absent result means no answer, which land must tell apart from an empty list,
    // meaning that every path is ignored.
    QStringList args{kLiteral,
                     QStringLiteral("ls-files"),
                     QStringLiteral("-z"),
                     QStringLiteral("--others"),
                     QStringLiteral("--ignored"),
                     QStringLiteral("--exclude-standard"),
                     QStringLiteral("--")};
    args << paths;
    const std::optional<GitCommandResult> ignored = co_await tryRun(args, trunkPath);
    if (!ignored || !ignored->ok())
        co_return std::nullopt;
    const QStringList names = zFields(ignored->stdoutText);
    QStringList rest;
    for (const QString &path : paths)
        if (!names.contains(path))
            rest << path;
    co_return rest;
}

// What the checkout's HEAD file names: the ref it points at, "detached" for a commit id, or
// empty when the file is not found where git keeps it.
QString TovrixTrunk::headFileRef(const QString &checkout)
{
    QString gitDir = checkout + QStringLiteral("/.git");
    if (QFileInfo(gitDir).isFile()) {
        QFile link(gitDir);
        if (!link.open(QIODevice::ReadOnly))
            return QString();
        // A linked worktree has a ".git" file with one line such as "gitdir:
        // /repo/.git/worktrees/t". mid(8) drops "gitdir: ", and a relative path is resolved
        // against the checkout, not the process's current folder.
        const QString line = QString::fromUtf8(link.readLine()).trimmed();
        if (!line.startsWith(QLatin1String("gitdir: ")))
            return QString();
        gitDir = QDir(checkout).absoluteFilePath(line.mid(8));
    }
    return headRef(gitDir);
}

QString TovrixTrunk::headRef(const QString &gitDir)
{
    QFile head(gitDir + QStringLiteral("/HEAD"));
    if (!head.open(QIODevice::ReadOnly))
        return QString();
    // "ref: refs/heads/x" gives "refs/heads/x". Other text is taken for a commit id and reported
    // as "detached", while an empty file counts as no answer, so that onTrunkBranch asks git.
    const QString text = QString::fromUtf8(head.readLine()).trimmed();
    if (text.startsWith(QLatin1String("ref: ")))
        return text.mid(5).trimmed();
    return text.isEmpty() ? QString() : QStringLiteral("detached");
}

// Each chat's attachments live in the checkout's .kelvane folder; the common exclude file keeps
// recovery's "add -A" from committing them.
QCoro::Task<bool> TovrixTrunk::excludeKelvaneDir(QString directory)
{
    // The exclude file lies in the common folder that linked worktrees share, not in the trunk's
    // own git folder. An absolute answer is asked for because git may otherwise print a path
    // relative to its working directory, which QFile would resolve elsewhere.
    const std::optional<GitCommandResult> common =
        co_await tryRun(words(QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"),
                              QStringLiteral("--git-common-dir")),
                        directory);
    if (!common || !common->ok())
        co_return false;
    const QString info = common->stdoutText.trimmed() + QStringLiteral("/info");
    const QString file = info + QStringLiteral("/exclude");
    QByteArray content;
    QFile in(file);
    if (in.open(QIODevice::ReadOnly))
        content = in.readAll();
    // An entry already there ends the work, so repeated calls do not pile up lines.
    for (const QByteArray &line : content.split('\n'))
        if (QString::fromUtf8(line).trimmed() == kExcludeEntry)
            co_return true;
    QDir().mkpath(info);
    // Without this a last line "build" lacking its newline would become "build.kelvane/", which
    // spoils both patterns.
    if (!content.isEmpty() && !content.endsWith('\n'))
        content.append('\n');
    content.append(kExcludeEntry.toUtf8() + '\n');
    co_return bool(AtomicFile::write(file, content, 0644));
}

// The product's identity only where none is configured. Every landing asks: the answer comes
// from the configuration listing the runner keeps until a config file changes.
QCoro::Task<QStringList> TovrixTrunk::identityArgs(QString trunkPath)
{
    // A listing that fails leaves no entries, and both product values are then passed.
    QList<ConfigListingEntry> entries;
    try {
        entries = co_await m_git.configListing(trunkPath);
    } catch (const GitError &) {
    }
    // Every scope's value is listed; the last one is the one git uses.
    QHash<QString, QString> values;
    for (const ConfigListingEntry &entry : std::as_const(entries)) {
        // Keys are compared in lower case. Inserting overwrites, so with a global and then a local
        // user.name the local one remains. A blank value counts as not configured.
        const QString key = QString::fromUtf8(entry.key.toLower());
        if (key == QLatin1String("user.name") || key == QLatin1String("user.email"))
            values.insert(key, QString::fromUtf8(entry.value).trimmed());
    }
    // These are "-c" options of git itself, so callers must put them before the subcommand.
    QStringList args;
    if (values.value(QStringLiteral("user.name")).isEmpty())
        args << QStringLiteral("-c") << QStringLiteral("user.name=") + QLatin1String(kIdentityName);
    if (values.value(QStringLiteral("user.email")).isEmpty())
        args << QStringLiteral("-c") << QStringLiteral("user.email=") + QLatin1String(kIdentityEmail);
    co_return args;
}

QCoro::Task<QHash<QString, QString>> TovrixTrunk::blobShas(QString trunkPath, QString rev, QStringList paths)
{
    // A path missing at rev has no entry, so value(path) gives an empty string, the same as this
    // class uses for a deleted file. A submodule has no entry either. A git failure gives an empty
    // map.
    QStringList args{kLiteral, QStringLiteral("ls-tree"), QStringLiteral("-z"), rev, QStringLiteral("--")};
    args << paths;
    const std::optional<GitCommandResult> listed = co_await tryRun(args, trunkPath);
    if (!listed || !listed->ok())
        co_return {};
    co_return objectsByPath(listed->stdoutText, true);
}

// What "add" would stage for each path now: the working file's blob id, empty for a missing file.
QCoro::Task<QHash<QString, QString>> TovrixTrunk::workingBlobs(QString trunkPath, QStringList paths)
{
    QHash<QString, QString> ids;
    QStringList present;
    for (const QString &path : paths)
        if (QFileInfo(trunkPath + u'/' + path).isFile())
            present << path;
        else
            ids.insert(path, QString());
    if (present.isEmpty())
        co_return ids;
    // Given file names, hash-object applies the same conversions as staging does, such as line
    // endings, so the ids can be compared with those in the index.
    QStringList args{QStringLiteral("hash-object"), QStringLiteral("--")};
    args << present;
    const std::optional<GitCommandResult> hashed = co_await tryRun(args, trunkPath);
    const QStringList lines =
        hashed && hashed->ok() ? hashed->stdoutText.split(u'\n', Qt::SkipEmptyParts) : QStringList();
    // Output lines come in the order of the arguments. A file without a line gets "?", which
    // equals no blob id, so land treats its content as changed instead of as checked.
    for (qsizetype i = 0; i < present.size(); ++i)
        ids.insert(present[i], i < lines.size() ? lines[i].trimmed() : QStringLiteral("?"));
    co_return ids;
}

// The commit at HEAD from one look: its id, the blob it gave each path (none for a deletion)
// and the submodules it adds or points elsewhere.
QCoro::Task<TovrixTrunk::Landed> TovrixTrunk::readLanded(QString trunkPath)
{
    Landed landed;
    // One command gives the commit id and its raw changes. --no-renames keeps each change to a
    // single path, --no-abbrev keeps the ids whole, and if git fails the result has an empty id
    // and no blobs.
    const std::optional<GitCommandResult> shown = co_await tryRun(
        words(QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("-z"), QStringLiteral("--no-renames"),
              QStringLiteral("--raw"), QStringLiteral("--no-abbrev"), QStringLiteral("--format=%H"), QStringLiteral("HEAD")),
        trunkPath);
    if (!shown || !shown->ok())
        co_return landed;
    const QStringList fields = zFields(shown->stdoutText);
    landed.sha = fields.isEmpty() ? QString() : fields.first().trimmed();
    landed.gitlinks = Gitlinks::addedOrChanged(shown->stdoutBytes);
    // Entries and paths alternate: ":100644 100644 a1 b2 M" followed by "src/x.c" stores b2 for
    // src/x.c. The extra step past the path keeps a file name from being read as an entry.
    for (qsizetype i = 1; i + 1 < fields.size(); ++i) {
        const QStringList parts = fields[i].trimmed().split(u' ');
        if (!fields[i].trimmed().startsWith(u':') || parts.size() < 5)
            continue;
        const QString id = parts[3];
        // Git writes an id of zeros for a deleted file. Counting the zeros works for ids of any
        // length, and the deletion is stored as an empty string.
        landed.blobs.insert(fields[i + 1], id.count(u'0') == id.size() ? QString() : id);
        ++i;
    }
    co_return landed;
}

// What the chat now saw of its paths, from the commit just landed; paths it did not change are
// looked up at HEAD.
QCoro::Task<QString> TovrixTrunk::recordLanded(SessionID session, QString trunkPath, QStringList paths, Landed landed)
{
    QHash<QString, QString> &blobs = landed.blobs;
    QStringList unchanged;
    // For a landing of a.c and b.c in which b.c did not change, the commit names a.c alone; b.c is
    // then looked up at HEAD. A path absent there gets an empty id.
    for (const QString &path : paths)
        if (!blobs.contains(path))
            unchanged << path;
    if (!unchanged.isEmpty()) {
        const QHash<QString, QString> atHead = co_await blobShas(trunkPath, QStringLiteral("HEAD"), unchanged);
        for (const QString &path : std::as_const(unchanged))
            blobs.insert(path, atHead.value(path));
    }
    // Looked up after the last co_await, so the reference into the hash is not held across a
    // suspension. operator[] creates the chat's entry at its first landing.
    QHash<QString, QString> &seen = m_observed[session];
    for (const QString &path : paths)
        seen.insert(path, blobs.value(path));
    co_return landed.sha;
}

QCoro::Task<void> TovrixTrunk::recordObserved(SessionID session, QString trunkPath, QStringList paths)
{
    // Used when a landing leaves no commit: what the chat has seen is then HEAD's version, and
    // regroundOnGrant does not report it as news.
    const QHash<QString, QString> ids = co_await blobShas(trunkPath, QStringLiteral("HEAD"), paths);
    QHash<QString, QString> &seen = m_observed[session];
    for (const QString &path : paths)
        seen.insert(path, ids.value(path));
}

void TovrixTrunk::leaveOutRepositories(SessionID session, QStringList &kept, const QStringList &nested,
                                       QStringList &leftOut)
{
    if (nested.isEmpty())
        return;
    logInfo(QStringLiteral("tovrix land left out session=%1 paths=%2: in or holding a git repository")
                .arg(session.rawValue(), nested.join(u',')));
    // kept shrinks in place while leftOut grows, so a caller that has joined the names for its log
    // must join them again.
    kept.removeIf([&nested](const QString &path) { return nested.contains(path); });
    leftOut << nested;
}

QCoro::Task<TovrLandResult> TovrixTrunk::land(QString trunkPath, SessionID session, QStringList paths, QString message,
                                              std::optional<QString> prelandHook)
{
    // Empty names are dropped before git sees them; a call left with no name is a noop that takes
    // neither the gate nor a process.
    QStringList kept;
    for (const QString &path : paths)
        if (!path.isEmpty())
            kept << path;
    if (kept.isEmpty())
        co_return TovrLandResult::noop();
    // Git would stage such a path into the repository it is in, or record the repository it
    // holds as a submodule: git here would enter it from then on. The hook is not handed one
    // either; without a hook the look is made under the gate, so that landings keep their turn.
    const auto leftOut = std::make_shared<QStringList>();
    // With a hook, this look comes before the gate, since the hook runs outside it. landKept looks
    // again under the gate, because folders can change while the hook runs.
    if (prelandHook) {
        const Into into = co_await intoRepositories(trunkPath, kept);
        const QStringList &nested = into.paths;
        leaveOutRepositories(session, kept, nested, *leftOut);
    }
    TovrLandResult result = TovrLandResult::noop();
    if (!kept.isEmpty()) {
        auto landing = landKept(trunkPath, session, kept, message, prelandHook, leftOut);
        result = co_await landing;
    }
    // Every path left out on the way, whatever the landing came to.
    result.leftOut = *leftOut;
    result.leftOut.removeDuplicates();
    co_return result;
}

QCoro::Task<TovrLandResult> TovrixTrunk::landKept(QString trunkPath, SessionID session, QStringList kept,
                                                  QString message, std::optional<QString> prelandHook,
                                                  std::shared_ptr<QStringList> leftOut)
{
    QString joined = kept.join(u',');
    const QString chat = session.rawValue();

    // The hook checks the content of the moment; should a path change again before it is
    // staged, the hook runs again on the new content.
    constexpr int kHookRounds = 3;
    for (int round = 0;; ++round) {
        QHash<QString, QString> checked;
        if (prelandHook) {
            // Taken before the hook starts, so that a change made while it runs also shows as a
            // difference later.
            checked = co_await workingBlobs(trunkPath, kept);
            const HookResult hook = co_await runPrelandHook(*prelandHook, trunkPath, kept);
            if (!hook.passed) {
                logInfo(QStringLiteral("tovrix preland REJECT session=%1 paths=%2").arg(chat, joined));
                co_return TovrLandResult::rejected(hook.output.isEmpty() ? QStringLiteral("pre-land check failed")
                                                                         : hook.output);
            }
        }

        // The gate is taken after the hook has finished, so a slow check does not hold up other
        // landings. hold belongs to this round and gives the gate back at its end.
        co_await acquireGate();
        GateHold hold(*this);

        // Asked for each round under the gate: an agent working in the checkout could have
        // switched branches since the last landing, and the commit would go to the wrong branch.
        const bool onBranch = co_await onTrunkBranch(trunkPath, m_trunkBranchOf.value(trunkPath));
        if (!onBranch) {
            const QString text = QStringLiteral("the trunk checkout is not on the trunk branch\n");
            logError(QStringLiteral("tovrix land FAILED session=%1 paths=%2 stderr=%3").arg(chat, joined, text));
            co_return TovrLandResult::failed(text);
        }
        const Into into = co_await intoRepositories(trunkPath, kept);
        const QStringList &nested = into.paths;
        leaveOutRepositories(session, kept, nested, *leftOut);
        if (!nested.isEmpty())
            joined = kept.join(u',');
        if (kept.isEmpty())
            co_return TovrLandResult::noop();

        const QStringList identity = co_await identityArgs(trunkPath);
        std::optional<GitCommandResult> commit;
        bool staleCheck = false;
        bool ignoredChecked = false;
        QString stageLockText;
        // The paths are a parameter because kept can shrink between attempts. Naming them after
        // "--" makes git commit just those paths, whatever else is staged in the index, and the
        // identity options have to come before "commit".
        const auto commitArgs = [&identity, &message, &chat](const QStringList &paths) {
            QStringList args{kLiteral};
            args << identity;
            args << QStringLiteral("-c") << QStringLiteral("commit.gpgsign=false") << QStringLiteral("commit")
                 << QStringLiteral("-m") << withTrailers(message, chat) << QStringLiteral("--");
            args << paths;
            return args;
        };
        // Files git already tracks, changed or deleted: "git commit -- <files>" stages them
        // itself, as "git add -A" would. A new file fails it, and the landing stages first.
        bool committedDirectly = false;
        // This shortcut is closed to landings with a hook, whose content is compared in the index
        // before the commit. filesOnly rules out folders and other kinds of entries. A failure
        // here is not reported: the loop below stages and tries again.
        if (!prelandHook && into.filesOnly) {
            const std::optional<GitCommandResult> direct = co_await tryRun(commitArgs(kept), trunkPath);
            committedDirectly = direct && direct->ok();
            if (committedDirectly)
                commit = direct;
        }
        for (int attempt = 0; !committedDirectly; ++attempt) {
            QStringList add{kLiteral, QStringLiteral("add"), QStringLiteral("-A"), QStringLiteral("--")};
            add << kept;
            std::optional<GitCommandResult> staged = co_await tryRun(add, trunkPath);
            // Another git process holding the index also keeps a new file from being staged.
            const bool stageLocked = staged && staged->stderrText.contains(QLatin1String("index.lock"));
            // Kept for the error text: when the staging was locked out, the commit's own message
            // may not mention the lock.
            stageLockText = stageLocked ? staged->stderrText : QString();

            // A path git ignores has nothing to land, nor one in a submodule not checked out;
            // only a refused staging can mean one.
            if (staged && !staged->ok() && !stageLocked && !ignoredChecked) {
                // Asked once per round, so that lock retries do not repeat the lookups.
                ignoredChecked = true;
                // The index is read this time, which also finds paths inside a submodule that is
                // not checked out.
                const Into inSubmodules = co_await intoRepositories(trunkPath, kept, true);
                if (!inSubmodules.paths.isEmpty()) {
                    leaveOutRepositories(session, kept, inSubmodules.paths, *leftOut);
                    joined = kept.join(u',');
                    if (kept.isEmpty())
                        co_return TovrLandResult::noop();
                    add = QStringList{kLiteral, QStringLiteral("add"), QStringLiteral("-A"), QStringLiteral("--")};
                    add << kept;
                    staged = co_await tryRun(add, trunkPath);
                }
                std::optional<QStringList> rest;
                if (staged && !staged->ok())
                    rest = co_await notIgnored(trunkPath, kept);
                // An empty rest means every path is ignored and nothing can land. A shorter one is
                // staged again without the ignored names. With no answer, or nothing ignored, the
                // commit attempt below decides.
                if (rest && rest->isEmpty())
                    co_return TovrLandResult::noop();
                if (rest && rest->size() < kept.size()) {
                    kept = *rest;
                    add = QStringList{kLiteral, QStringLiteral("add"), QStringLiteral("-A"), QStringLiteral("--")};
                    add << kept;
                    staged = co_await tryRun(add, trunkPath);
                }
            }

            if (prelandHook && round + 1 < kHookRounds) {
                QStringList ls{kLiteral, QStringLiteral("ls-files"), QStringLiteral("-s"), QStringLiteral("-z"),
                               QStringLiteral("--")};
                ls << kept;
                const std::optional<GitCommandResult> listed = co_await tryRun(ls, trunkPath);
                // If the hook saw blob a1 and the file was edited before staging, the index now
                // holds b2; they differ and the round is stale. A deleted file is empty on both
                // sides and matches.
                const QHash<QString, QString> ids =
                    listed && listed->ok() ? objectsByPath(listed->stdoutText, false) : QHash<QString, QString>();
                for (const QString &path : kept)
                    if (ids.value(path) != checked.value(path))
                        staleCheck = true;
                if (staleCheck)
                    break;
            }

            commit = co_await tryRun(commitArgs(kept), trunkPath);
            const QString said = commit ? commit->stdoutText + commit->stderrText : QString();
            // Retried when git did not run or when a lock was in the way. A new file that could
            // not be staged makes the commit fail over an unknown path, without naming the lock,
            // hence stageLocked. The two "nothing" messages are an outcome and not a failure to
            // retry.
            const bool retry = !commit
                               || (!commit->ok() && (said.contains(QLatin1String("index.lock")) || stageLocked)
                                   && !said.contains(QLatin1String("nothing to commit"))
                                   && !said.contains(QLatin1String("no changes added")));
            // attempt starts at 0, so the loop makes at most kLandAttempts tries and does not
            // sleep after the last one.
            if (!retry || attempt + 1 >= kLandAttempts)
                break;
            co_await sleepFor(kRetryWait);
        }
        // What was staged and not committed stays in the index: no submodule the guest made.
        if (staleCheck || !commit || !commit->ok()) {
            const QStringList unstaged = co_await unstageGitlinks(trunkPath, kept);
            *leftOut << unstaged;
        }
        if (staleCheck)
            continue; // the gate is released by hold's end before the hook runs again

        if (!commit)
            co_return TovrLandResult::failed(QStringLiteral("git did not run"));
        if (!commit->ok()) {
            const QString text = commit->stdoutText + commit->stderrText;
            if (text.contains(QLatin1String("nothing to commit")) || text.contains(QLatin1String("no changes added"))) {
                // The paths already equal HEAD, so the chat's record is brought up to it before
                // the noop is returned.
                co_await recordObserved(session, trunkPath, kept);
                co_return TovrLandResult::noop();
            }
            const QString error = stageLockText + commit->stderrText;
            logError(QStringLiteral("tovrix land FAILED session=%1 paths=%2 stderr=%3").arg(chat, joined, error));
            co_return TovrLandResult::failed(error);
        }
        // A folder can become a repository between the look before and the staging: the one
        // look at the commit says so.
        Landed landed = co_await readLanded(trunkPath);
        // Passes the same identity and message as the commit, because the replacement commit must
        // look like the one it stands in for.
        const TakenBack taken =
            co_await takeBackGitlinks(trunkPath, identity, withTrailers(message, chat), landed.gitlinks);
        *leftOut << taken.paths;
        if (taken.failed)
            co_return TovrLandResult::failed(QStringLiteral("a git repository in ") + taken.paths.join(u',')
                                             + QStringLiteral(" could not be taken out of the commit\n"));
        // Nothing but repositories was in the commit, so HEAD is back at the parent and no landing
        // is reported.
        if (taken.emptied) {
            co_await recordObserved(session, trunkPath, kept);
            co_return TovrLandResult::noop();
        }
        // Taking paths out made a new commit with another id; recording the first one would name a
        // commit that the branch no longer holds.
        if (!taken.paths.isEmpty())
            landed = co_await readLanded(trunkPath);
        const QString sha = co_await recordLanded(session, trunkPath, kept, landed);
        logInfo(QStringLiteral("tovrix land session=%1 paths=%2 sha=%3").arg(chat, joined, sha));
        co_return TovrLandResult::landed(sha);
    }
}

QCoro::Task<TovrRecovery> TovrixTrunk::recover(QString root, QString trunkPath, QString trunkBranch, QString base,
                                               QStringList keptOut, std::optional<QString> prelandHook)
{
    if (!m_ensured.contains(trunkPath)) {
        // This hold ends with its block, before the gate is taken again below. Taking it twice in
        // one scope would wait forever.
        co_await acquireGate();
        GateHold hold(*this);
        try {
            co_await ensureUnderGate(root, trunkPath, trunkBranch, base);
        } catch (...) {
            logError(QStringLiteral("tovrix recover ensure-failed path=%1").arg(trunkPath));
            co_return TovrRecovery{};
        }
    }
    co_await acquireGate();
    GateHold hold(*this);
    // Clears a merge that was cut off half way. With no merge under way the command fails, and
    // that result is ignored.
    co_await tryRun(words(QStringLiteral("merge"), QStringLiteral("--abort")), trunkPath);
    const std::optional<GitCommandResult> status =
        co_await tryRun(words(QStringLiteral("status"), QStringLiteral("--porcelain"), QStringLiteral("-z"),
                              QStringLiteral("--untracked-files=all")),
                        trunkPath);
    if (!status || status->stdoutText.trimmed().isEmpty())
        co_return TovrRecovery{};
    // Paths the caller wants untouched, kept as a set for the lookups in the loop.
    const QSet<QString> out(keptOut.cbegin(), keptOut.cend());
    QStringList dirty;
    // A name that is not UTF-8 cannot be handed to git as text, nor looked into as one: it stays
    // out of the recovery, said as left out.
    QStringList undecodable;
    for (const QByteArray &bytes : GitOutput::statusPaths(status->stdoutBytes)) {
        const QString path = Gitlinks::shown(bytes);
        if (!Gitlinks::decodes(bytes)) {
            if (!undecodable.contains(path))
                undecodable << path;
        } else if (!out.contains(path) && !dirty.contains(path)) {
            dirty << path;
        }
    }
    TovrRecovery recovery;
    // The index is read from the start here, since recovery has no second look after a refused
    // staging as land does.
    const Into into = co_await intoRepositories(trunkPath, dirty, true);
    recovery.leftOut = undecodable + into.paths;
    if (!recovery.leftOut.isEmpty()) {
        logInfo(QStringLiteral("tovrix recover left out path=%1 paths=%2: in or holding a git repository, or not UTF-8")
                    .arg(trunkPath, recovery.leftOut.join(u',')));
        dirty.removeIf([&](const QString &path) { return recovery.leftOut.contains(path); });
    }
    // What the hook would have refused at its landing is not committed now without it.
    if (prelandHook && !dirty.isEmpty()) {
        // One run covers all paths, and they are checked singly only when it fails. With a, b and
        // c dirty and b failing alone, b is refused while a and c are committed.
        const HookResult all = co_await runPrelandHook(*prelandHook, trunkPath, dirty);
        if (!all.passed) {
            for (const QString &path : std::as_const(dirty)) {
                const HookResult one = co_await runPrelandHook(*prelandHook, trunkPath, QStringList(path));
                if (!one.passed)
                    recovery.refused << path;
            }
            if (recovery.refused.isEmpty())
                recovery.refused = dirty; // passes one by one, not together: none of them goes
            dirty.removeIf([&](const QString &path) { return recovery.refused.contains(path); });
            logInfo(QStringLiteral("tovrix recover preland REJECT path=%1 paths=%2")
                        .arg(trunkPath, recovery.refused.join(u',')));
        }
    }
    if (dirty.isEmpty())
        co_return recovery;
    QStringList add{kLiteral, QStringLiteral("add"), QStringLiteral("-A"), QStringLiteral("--")};
    add << dirty;
    // The outcome is not looked at here; the commit below decides whether the recovery counts as
    // committed.
    co_await tryRun(add, trunkPath);
    const QStringList identity = co_await identityArgs(trunkPath);
    QStringList args{kLiteral};
    args << identity;
    // The trailers written into the message, as the landing's are: "--trailer" would run the
    // trailer commands the repository's configuration names.
    const QString recoveryMessage =
        QStringLiteral("tovrix: recovered uncommitted work after restart\n\nKelvane-Recovery: 1\n") + coAuthorTrailer();
    args << QStringLiteral("-c") << QStringLiteral("commit.gpgsign=false") << QStringLiteral("commit")
         << QStringLiteral("-m") << recoveryMessage << QStringLiteral("--");
    args << dirty;
    const std::optional<GitCommandResult> committed = co_await tryRun(args, trunkPath);
    recovery.committed = committed && committed->ok();
    if (recovery.committed) {
        const Landed landed = co_await readLanded(trunkPath);
        const TakenBack taken = co_await takeBackGitlinks(trunkPath, identity, recoveryMessage, landed.gitlinks);
        recovery.leftOut << taken.paths;
        // A commit that held nothing but repositories, or could not be mended, does not stand, so
        // it is not reported as committed.
        recovery.committed = !taken.emptied && !taken.failed;
    } else {
        const QStringList unstaged = co_await unstageGitlinks(trunkPath, dirty);
        recovery.leftOut << unstaged;
    }
    logInfo(QStringLiteral("tovrix recovered dirty trunk path=%1").arg(trunkPath));
    co_return recovery;
}

QCoro::Task<std::optional<GitLocation>> TovrixTrunk::location(QString trunkPath)
{
    if (const auto known = m_locations.constFind(trunkPath); known != m_locations.cend())
        co_return *known;
    const std::optional<GitCommandResult> dirs =
        co_await tryRun(words(QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"),
                              QStringLiteral("--git-dir"), QStringLiteral("--git-common-dir")),
                        trunkPath);
    const QStringList lines = dirs && dirs->ok() ? dirs->stdoutText.split(u'\n', Qt::SkipEmptyParts) : QStringList();
    // Two lines are needed, in the order of the options: the git folder, then the common one. Any
    // other count gives no location and leaves nothing in the cache, so the next call asks again.
    if (lines.size() != 2)
        co_return std::nullopt;
    const GitLocation found{trunkPath, lines[0].trimmed(), lines[1].trimmed()};
    m_locations.insert(trunkPath, found);
    co_return found;
}

QCoro::Task<QSet<QByteArray>> TovrixTrunk::indexGitlinks(QString trunkPath)
{
    const std::optional<GitLocation> here = co_await location(trunkPath);
    // With no location or a failed read, the set is empty, which callers cannot tell from an index
    // without submodules.
    if (!here)
        co_return QSet<QByteArray>();
    Gitlinks::Sources indexOnly;
    indexOnly.commit = QString();
    const std::optional<QSet<QByteArray>> gitlinks = co_await Gitlinks::read(m_git, *here, indexOnly);
    co_return gitlinks.value_or(QSet<QByteArray>());
}

QCoro::Task<TovrixTrunk::Into> TovrixTrunk::intoRepositories(QString trunkPath, QStringList paths, bool readIndex)
{
    if (paths.isEmpty())
        co_return Into();
    const std::optional<GitLocation> here = co_await location(trunkPath);
    // Without the repository's folders no submodule here can be vouched for.
    const QString gitDir = here ? here->gitDir : QString();
    const QString commonDir = here ? here->commonDir : QString();
    // Names are compared as bytes, the form in which git keeps them.
    QByteArrayList named;
    for (const QString &path : std::as_const(paths))
        named << path.toUtf8();
    // Runs on a pool thread, so it captures the path by value and touches no member of the trunk.
    const auto reaching = [trunkPath](const GuestRepositories::Nested &nested, const QStringList &paths) {
        using Kind = ContainedFile::Entry::Kind;
        Into into;
        into.filesOnly = true;
        for (const QString &path : paths) {
            if (nested.reaches(path.toUtf8())) {
                into.paths << path;
                continue;
            }
            const Kind kind = ContainedFile::inspect(trunkPath, FilePaths::appendingComponent(trunkPath, path)).kind;
            // Stays true while each path that remains is a plain file or missing. land needs that
            // for its direct commit; one folder among them sends the landing through staging.
            into.filesOnly = into.filesOnly && (kind == Kind::file || kind == Kind::missing);
        }
        return into;
    };
    // Every landing looks: without a ".git" on the way or below, the index's submodules do not
    // matter, and git is not asked for them. A submodule folder not checked out is only known
    // from the index: git refuses to stage into it, and the caller asks again with it read.
    if (!readIndex) {
        QFuture<Into> looking = QtConcurrent::run(blockingPool(), [=] {
            return reaching(GuestRepositories::lookAt(trunkPath, gitDir, commonDir, {}, named), paths);
        });
        // Finding nothing settles the matter without a git process. A hit may still be a submodule
        // the trunk knows, so the look is repeated below with those of the index.
        if (Into into = co_await looking; into.paths.isEmpty())
            co_return into;
    }
    const QSet<QByteArray> gitlinks = co_await indexGitlinks(trunkPath);
    QFuture<Into> looking = QtConcurrent::run(blockingPool(), [=] {
        return reaching(GuestRepositories::lookAt(trunkPath, gitDir, commonDir, gitlinks, named), paths);
    });
    co_return co_await looking;
}

QCoro::Task<GuestRepositories::SetAside> TovrixTrunk::setAsideGuestRepositories(QString trunkPath, QString into)
{
    co_await acquireGate();
    GateHold hold(*this);
    co_return co_await setAsideUnderGate(trunkPath, into);
}

QCoro::Task<GuestRepositories::SetAside> TovrixTrunk::setAsideUnderGate(QString trunkPath, QString into)
{
    const std::optional<GitLocation> here = co_await location(trunkPath);
    if (!here)
        co_return GuestRepositories::SetAside();
    // Those of HEAD and the index: without them every submodule would be taken for the guest's.
    const Gitlinks::Sources headAndIndex;
    // The read may fail as a whole. Nothing is moved then, because a repository the trunk itself
    // records could not be told from a guest's.
    const std::optional<QSet<QByteArray>> read = co_await Gitlinks::read(m_git, *here, headAndIndex);
    if (!read) {
        logError(QStringLiteral("tovrix set aside path=%1: the submodules cannot be read").arg(trunkPath));
        co_return GuestRepositories::SetAside();
    }
    // Looking and moving touch the disk and run on the blocking pool, with copies of the location
    // and the set. The coroutine stays suspended and keeps the gate meanwhile.
    QFuture<GuestRepositories::SetAside> moving = QtConcurrent::run(blockingPool(), [where = *here, gitlinks = *read, into] {
        const GuestRepositories::Nested nested =
            GuestRepositories::look(where.workTree, where.gitDir, where.commonDir, gitlinks);
        return GuestRepositories::setAside(where.workTree, nested, into);
    });
    const GuestRepositories::SetAside done = co_await moving;
    if (!done.isEmpty())
        logInfo(QStringLiteral("tovrix set aside path=%1 moved=%2 copied=%3 left=%4 into=%5")
                    .arg(trunkPath, done.moved.join(u','), done.copied.join(u','), done.left.join(u','), into));
    co_return done;
}

QCoro::Task<QStringList> TovrixTrunk::unstageGitlinks(QString trunkPath, QStringList paths)
{
    // Compares the index with HEAD, limited to the given paths, and picks the repository entries
    // that were added or changed. A submodule that HEAD already records in the same state does not
    // show up.
    QStringList args{kLiteral,           QStringLiteral("diff-index"), QStringLiteral("--cached"), QStringLiteral("-z"),
                     QStringLiteral("--no-renames"), QStringLiteral("HEAD"),     QStringLiteral("--")};
    args << paths;
    const std::optional<GitCommandResult> staged = co_await tryRun(args, trunkPath);
    const QByteArrayList gitlinks =
        staged && staged->ok() ? Gitlinks::addedOrChanged(staged->stdoutBytes) : QByteArrayList();
    if (gitlinks.isEmpty())
        co_return QStringList();
    // By their bytes: a name need not be UTF-8.
    const std::unique_ptr<PathspecFile> named =
        PathspecFile::of(GuestRepositories::pathspecs(gitlinks, GuestRepositories::Pathspec::naming));
    if (named) {
        // A reset with paths rewrites index entries and nothing else: the folder and its files
        // stay on disk, and other staged paths are left alone.
        QStringList reset{QStringLiteral("reset"), QStringLiteral("-q"), QStringLiteral("HEAD")};
        reset << named->arguments();
        co_await tryRun(reset, trunkPath);
    }
    const QStringList unstaged = Gitlinks::shown(gitlinks);
    logInfo(QStringLiteral("tovrix unstaged git repositories path=%1 paths=%2").arg(trunkPath, unstaged.join(u',')));
    co_return unstaged;
}

QCoro::Task<TovrixTrunk::TakenBack> TovrixTrunk::takeBackGitlinks(QString trunkPath, QStringList identity,
                                                                  QString message, QByteArrayList gitlinks)
{
    TakenBack taken;
    taken.paths = Gitlinks::shown(gitlinks);
    if (taken.paths.isEmpty())
        co_return taken;
    // By their bytes: a name need not be UTF-8.
    const std::unique_ptr<PathspecFile> named =
        PathspecFile::of(GuestRepositories::pathspecs(gitlinks, GuestRepositories::Pathspec::naming));
    logError(QStringLiteral("tovrix commit took a git repository path=%1 paths=%2; taking it out")
                 .arg(trunkPath, taken.paths.join(u',')));
    // Prints the commit, its parent and the parent's tree, in that order. A commit without a
    // parent makes the command fail, which leaves ids empty and leads to the failed branch below.
    const std::optional<GitCommandResult> heads = co_await tryRun(
        words(QStringLiteral("rev-parse"), QStringLiteral("HEAD"), QStringLiteral("HEAD^"), QStringLiteral("HEAD^^{tree}")),
        trunkPath);
    const QStringList ids = heads && heads->ok() ? heads->stdoutText.split(u'\n', Qt::SkipEmptyParts) : QStringList();
    const std::optional<GitLocation> here = co_await location(trunkPath);
    QString commit;
    if (ids.size() == 3 && here) {
        // The commit's tree with those paths as its parent has them, built in an index of its
        // own: the trunk's may hold what other landings staged.
        const QString index = FilePaths::appendingComponent(here->gitDir, QStringLiteral("kelvane-landing-index"));
        // Git reads and writes the index this variable names. If the commit added sub as a
        // repository and changed a.c, the index is filled from the commit, sub is reset to the
        // parent's state, and the written tree holds the change to a.c alone.
        const Environment withIndex{{QStringLiteral("GIT_INDEX_FILE"), index}};
        QStringList reset{QStringLiteral("reset"), QStringLiteral("-q"), ids[1]};
        if (named)
            reset << named->arguments();
        QString tree;
        const std::optional<GitCommandResult> read =
            co_await tryRun(words(QStringLiteral("read-tree"), ids[0]), trunkPath, withIndex);
        // The steps are chained: tree stays empty as soon as one of them fails, and the failed
        // branch below takes over.
        if (named && read && read->ok()) {
            const std::optional<GitCommandResult> back = co_await tryRun(reset, trunkPath, withIndex);
            if (back && back->ok()) {
                const std::optional<GitCommandResult> written =
                    co_await tryRun(words(QStringLiteral("write-tree")), trunkPath, withIndex);
                if (written && written->ok())
                    tree = written->stdoutText.trimmed();
            }
        }
        QFile::remove(index);
        // The same tree as the parent's means that no other change is left; HEAD goes back to the
        // parent instead of keeping an empty commit.
        if (tree == ids[2].trimmed()) {
            taken.emptied = true;
            commit = ids[1];
        } else if (!tree.isEmpty()) {
            QStringList args = identity;
            // The new commit has the same parent as the one it replaces, so it takes its place and
            // does not stack on top of it.
            args << QStringLiteral("commit-tree") << QStringLiteral("--no-gpg-sign") << tree << QStringLiteral("-p")
                 << ids[1] << QStringLiteral("-m") << message;
            const std::optional<GitCommandResult> made = co_await tryRun(args, trunkPath);
            if (made && made->ok())
                commit = made->stdoutText.trimmed();
        }
    }
    // Should the commit not be mended, it goes: its files stay in the checkout.
    if (commit.isEmpty()) {
        taken.failed = true;
        commit = ids.size() == 3 ? ids[1] : QString();
    }
    // The old id as last argument makes git move HEAD only if it still points at the commit being
    // replaced. commit is non-empty only when the three ids were read, so ids[0] exists here.
    if (!commit.isEmpty())
        co_await tryRun(words(QStringLiteral("update-ref"), QStringLiteral("HEAD"), commit, ids[0]), trunkPath);
    // The trunk's own index was not touched by the private one and still lists the repositories;
    // without this reset the next status would show them as staged.
    if (named) {
        QStringList reset{QStringLiteral("reset"), QStringLiteral("-q"), QStringLiteral("HEAD")};
        reset << named->arguments();
        co_await tryRun(reset, trunkPath);
    }
    co_return taken;
}

QCoro::Task<HookResult> TovrixTrunk::runPrelandHook(QString hook, QString trunkPath, QStringList paths,
                                                    std::chrono::milliseconds timeout)
{
    // The hook runs files agents wrote, on the host: no GitHub tokens reach it.
    Environment env{{QStringLiteral("KELVANE_TOVRIX_PATHS"), paths.join(u' ')},
                    {QStringLiteral("GH_TOKEN"), QString()},
                    {QStringLiteral("GITHUB_TOKEN"), QString()},
                    {QStringLiteral("GH_ENTERPRISE_TOKEN"), QString()},
                    {QStringLiteral("GITHUB_ENTERPRISE_TOKEN"), QString()}};
    // The paths also go as arguments, so that a hook can use "$@" without word splitting.
    QStringList args{QStringLiteral("-c"), hook, QStringLiteral("kelvane-preland")};
    args << paths;
    ProcessSpec spec(QStringLiteral("/bin/sh"), args, trunkPath, env, StdinMode::closed);
    // The hook and the children it starts form a group of their own, apart from the application's.
    spec.ownProcessGroup = true;

    std::shared_ptr<ProcessHandle> handle;
    try {
        handle = co_await ProcessHost().launch(spec);
    } catch (...) {
        co_return HookResult{false, QStringLiteral("could not start pre-land hook")};
    }
    // Both readers start before the wait. A hook that fills one pipe while nobody reads it would
    // block and never exit.
    auto err = readAll(handle->stderrLines());
    auto out = readAll(handle->stdoutLines());

    const bool ended = co_await handle->waitForExit(timeout);
    if (!ended)
        co_await handle->terminate(std::chrono::seconds(1));
    else
        handle->closeStreamsAfterExit(std::chrono::milliseconds(500)); // a background child may hold the pipes
    // Both streams are read to their end before leftovers are stopped and the status is fetched.
    const QByteArray errText = co_await std::move(err);
    const QByteArray outText = co_await std::move(out);
    handle->stopLeftovers();
    const qint32 status = co_await handle->wait();

    // Error output comes first, so the reason for a refusal leads the text shown to the chat.
    const QString output = QString::fromUtf8(errText + outText).trimmed();
    if (!ended) {
        QString text = QStringLiteral("pre-land hook timed out after %1s")
                           .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
        // A timeout of 500 ms would be cut to "0s" by the conversion above, so times below a
        // second are given in milliseconds.
        if (timeout < std::chrono::seconds(1))
            text = QStringLiteral("pre-land hook timed out after %1ms").arg(timeout.count());
        if (!output.isEmpty())
            text += u'\n' + output;
        co_return HookResult{false, text};
    }
    co_return HookResult{status == 0, output};
}

} // namespace kelvane

namespace kelvane {

namespace {

QStringList sessionTrailers(const QString &text)
{
    QStringList ids;
    // " a, b," gives "a" and "b": empty pieces are skipped, and blanks and tabs around each id are
    // cut. The comma is the separator that the log formats ask git for.
    for (const QString &piece : text.trimmed().split(u',', Qt::SkipEmptyParts)) {
        QString id = piece;
        while (!id.isEmpty() && (id.front() == u' ' || id.front() == u'\t'))
            id.remove(0, 1);
        while (!id.isEmpty() && (id.back() == u' ' || id.back() == u'\t'))
            id.chop(1);
        if (!id.isEmpty())
            ids << id;
    }
    return ids;
}

QString summaryFile(const QString &trunkPath)
{
    // Beside the checkout and not inside it, so the file does not show up as an untracked change:
    // for /x/trunk it is /x/trunk-summary.
    return QFileInfo(trunkPath).absolutePath() + QStringLiteral("/trunk-summary");
}

} // namespace

QCoro::Task<LockUpdateResult> TovrixTrunk::regroundOnGrant(QString trunkPath, SessionID session, QStringList files)
{
    QStringList kept;
    for (const QString &file : files)
        if (!file.isEmpty())
            kept << file;
    if (kept.isEmpty())
        co_return LockUpdateResult::clean();
    co_await acquireGate();
    QStringList changed;
    {
        GateHold hold(*this);
        const QHash<QString, QString> ids = co_await blobShas(trunkPath, QStringLiteral("HEAD"), kept);
        for (const QString &file : kept) {
            const QString current = ids.value(file);
            // A file the chat has no record of is not reported, just noted. One seen as a1 and now
            // b2 at HEAD is reported, and a removal shows the same way as an empty id.
            const auto seen = m_observed.constFind(session);
            if (seen != m_observed.constEnd() && seen->contains(file) && seen->value(file) != current
                && !changed.contains(file))
                changed << file;
            // Written after the comparison, so a change is reported once: the next call finds b2
            // on both sides and answers clean.
            m_observed[session].insert(file, current);
        }
    }
    if (changed.isEmpty())
        co_return LockUpdateResult::clean();
    logInfo(QStringLiteral("tovrix reground session=%1 files=%2").arg(session.rawValue(), changed.join(u',')));
    co_return LockUpdateResult::changed(changed, QString());
}

QCoro::Task<bool> TovrixTrunk::hasPendingWork(QString root, QString trunkBranch, QString base)
{
    const std::optional<GitCommandResult> exists =
        co_await tryRun(words(QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"),
                              trunkBranch + QStringLiteral("^{commit}")),
                        root);
    if (!exists || !exists->ok())
        co_return false;
    // Compares contents and not history: a trunk whose commits were promoted under other ids shows
    // no difference. Exit status 0 means equal; if git did not run, no work is reported.
    const std::optional<GitCommandResult> diff = co_await tryRun(
        words(QStringLiteral("diff"), QStringLiteral("--quiet"), base, trunkBranch, QStringLiteral("--")), root);
    co_return diff && !diff->ok();
}

QCoro::Task<QHash<QString, QStringList>> TovrixTrunk::owners(QString root, QString trunkBranch, QString base,
                                                             QStringList files)
{
    QHash<QString, QStringList> owner;
    const QSet<QString> wanted(files.cbegin(), files.cend());
    // One walk, newest first: the first commit that names a file is its latest. Merges list the
    // files they changed against every parent, as a per-file walk would find them. The format's
    // two leading NULs put each header after two empty fields, which git writes nowhere else and
    // no file name can make (names are never empty and hold no NUL), whatever bytes they hold.
    const std::optional<GitCommandResult> walk = co_await tryRun(
        words(QStringLiteral("log"), QStringLiteral("-z"), QStringLiteral("--no-renames"), QStringLiteral("--cc"),
              QStringLiteral("--name-only"),
              QStringLiteral("--format=%x00%x00%x1e%(trailers:key=Kelvane-Session,valueonly,separator=%x2C)%x1f"),
              base + QStringLiteral("..") + trunkBranch),
        root);
    QSet<QString> found;
    if (walk && walk->ok()) {
        QStringList current;
        // Counts empty fields in a row. Two of them and then a field with the chat ids make a
        // header; the next field, a line break and "a.c", loses its break, and "b.c" follows as it
        // is. Both files get those chats until the next header.
        int empty = 0;
        bool firstFile = false;
        for (QString field : walk->stdoutText.split(QChar(u'\0'))) {
            if (field.isEmpty()) {
                ++empty;
                continue;
            }
            if (empty >= 2) {
                empty = 0;
                const qsizetype end = field.lastIndexOf(u'\x1f');
                // Takes the text between the two marker characters. A commit without the trailer
                // has nothing between them and gives no chats, yet it still counts as the latest
                // commit for its files.
                current = field.startsWith(u'\x1e') && end > 0 ? sessionTrailers(field.mid(1, end - 1)) : QStringList();
                firstFile = true;
                continue;
            }
            // A commit's files follow its header after a line break; a merge's after an empty field.
            if (firstFile && empty == 0 && field.startsWith(u'\n'))
                field.remove(0, 1);
            firstFile = false;
            empty = 0;
            // The walk runs from new to old, so once a file is found, older commits cannot change
            // its owner.
            if (!wanted.contains(field) || found.contains(field))
                continue;
            found.insert(field);
            owner.insert(field, current);
        }
    }
    for (const QString &file : files) {
        // Files that no commit between base and trunk names, such as those changed on the base
        // alone, are asked for one at a time over the trunk's whole history. If git does not run,
        // the file gets an empty list.
        if (found.contains(file))
            continue;
        QStringList args{kLiteral,
                         QStringLiteral("log"),
                         QStringLiteral("-1"),
                         QStringLiteral("--format=%(trailers:key=Kelvane-Session,valueonly,separator=%x2C)"),
                         trunkBranch,
                         QStringLiteral("--"),
                         file};
        const std::optional<GitCommandResult> one = co_await tryRun(args, root);
        owner.insert(file, one ? sessionTrailers(one->stdoutText) : QStringList());
    }
    co_return owner;
}

QCoro::Task<DiffStat> TovrixTrunk::sessionDiffStat(QString root, QString trunkBranch, QString base, SessionID session)
{
    const std::optional<GitCommandResult> exists =
        co_await tryRun(words(QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"),
                              trunkBranch + QStringLiteral("^{commit}")),
                        root);
    if (!exists || !exists->ok())
        co_return DiffStat::empty();
    const std::optional<GitCommandResult> names =
        co_await tryRun(words(QStringLiteral("diff"), QStringLiteral("-z"), QStringLiteral("--name-only"),
                              QStringLiteral("--no-renames"), base, trunkBranch, QStringLiteral("--")),
                        root);
    const QStringList changed = names ? zFields(names->stdoutText) : QStringList();
    if (changed.isEmpty())
        co_return DiffStat::empty();
    // A file counts for the chats of its latest commit, with its whole difference from base, even
    // where earlier landings of other chats contributed to it.
    const QHash<QString, QStringList> owner = co_await owners(root, trunkBranch, base, changed);
    QStringList mine;
    for (const QString &file : changed)
        if (owner.value(file).contains(session.rawValue()))
            mine << file;
    if (mine.isEmpty())
        co_return DiffStat::empty();
    QStringList args{kLiteral,
                     QStringLiteral("diff"),
                     QStringLiteral("-z"),
                     QStringLiteral("--numstat"),
                     QStringLiteral("--no-renames"),
                     base,
                     trunkBranch,
                     QStringLiteral("--")};
    args << mine;
    const std::optional<GitCommandResult> numstat = co_await tryRun(args, root);
    DiffStat stat;
    stat.filesChanged = mine.size();
    for (const QString &entry : numstat ? zFields(numstat->stdoutText) : QStringList()) {
        // An entry reads "12", tab, "3", tab, path. Binary files show "-" for both numbers, which
        // converts to 0, so they count as changed files without lines.
        const QStringList parts = entry.split(u'\t');
        if (parts.size() < 3)
            continue;
        stat.added += parts[0].toLongLong();
        stat.removed += parts[1].toLongLong();
    }
    co_return stat;
}

QString TovrixTrunk::changeSummary(const QString &trunkPath)
{
    QFile file(summaryFile(trunkPath));
    // No file means no summary, which reads the same as an empty one.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll()).trimmed();
}

void TovrixTrunk::recordChangeSummary(const QString &trunkPath, const QString &summary)
{
    const QString text = summary.trimmed();
    // Blank text removes the file; promote uses this to clear the summary.
    if (text.isEmpty()) {
        QFile::remove(summaryFile(trunkPath));
        return;
    }
    (void)AtomicFile::write(summaryFile(trunkPath), text.toUtf8(), 0644);
}

} // namespace kelvane

namespace kelvane {

QCoro::Task<TovrPromoteResult> TovrixTrunk::promote(QString root, QString trunkPath, QString trunkBranch, QString base,
                                                    QString message, GitHubCredentialProvisioner::CommitSigning signing)
{
    co_await acquireGate();
    GateHold hold(*this);
    // Runs the signing cleanup on every way out from here on. Being declared after hold, it is
    // destroyed first, so the cleanup has finished before the next operation gets the gate.
    struct Cleanup
    {
        std::function<void()> run;
        ~Cleanup()
        {
            if (run)
                run();
        }
    } cleanup{signing.cleanup};

    // Resolved once and used as an id from then on, so the checks, the merge and the new commit
    // refer to the same base even if the branch moves meanwhile.
    const QString baseSha = co_await branchHead(base, root);
    if (baseSha.isEmpty())
        co_return TovrPromoteResult::failed(QStringLiteral("base branch %1 does not exist").arg(base));
    QString trunkSha = co_await branchHead(trunkBranch, root);
    if (trunkSha.isEmpty())
        co_return TovrPromoteResult::failed(QStringLiteral("trunk branch %1 does not exist").arg(trunkBranch));

    // A trunk that lacks its base (the base moved on, or an earlier resync was skipped) takes it
    // first: the trunk must never fall behind its own promotion.
    const std::optional<GitCommandResult> contained =
        co_await tryRun(words(QStringLiteral("merge-base"), QStringLiteral("--is-ancestor"), baseSha, trunkSha), root);
    // Status 1 means that the trunk lacks the base; other failures have other codes and do not
    // start a merge.
    if (contained && contained->status == 1) {
        const QString refused = co_await resyncTrunk(trunkPath, base, baseSha);
        if (!refused.isEmpty())
            co_return TovrPromoteResult::failed(refused);
        // The merge may have added a commit to the trunk, so its id is read again.
        trunkSha = co_await branchHead(trunkBranch, root);
    }

    const std::optional<GitCommandResult> same = co_await tryRun(
        words(QStringLiteral("diff"), QStringLiteral("--quiet"), baseSha, trunkSha, QStringLiteral("--")), root);
    if (same && same->ok())
        co_return TovrPromoteResult::nothingToPromote();

    // Merges the two commits into a tree object without touching a checkout or an index. Status 0
    // is a merge without conflicts and 1 a conflicted one; other values mean that the merge could
    // not be done.
    const std::optional<GitCommandResult> merged = co_await tryRun(
        words(QStringLiteral("merge-tree"), QStringLiteral("--write-tree"), QStringLiteral("--name-only"),
              QStringLiteral("-z"), QStringLiteral("--no-messages"), baseSha, trunkSha),
        root);
    if (!merged)
        co_return TovrPromoteResult::failed(QStringLiteral("merge-tree did not run"));
    const QStringList fields = merged->stdoutText.split(QChar(u'\0'));
    if (merged->status == 1) {
        QStringList conflicts;
        // The first field is the tree id, the conflicted names follow, and an empty field ends
        // them. A name is taken once even if git lists it repeatedly.
        for (qsizetype i = 1; i < fields.size() && !fields[i].isEmpty(); ++i)
            if (!conflicts.contains(fields[i]))
                conflicts << fields[i];
        logError(QStringLiteral("tovrix promote CONFLICT base=%1 files=%2").arg(base, conflicts.join(u',')));
        co_return TovrPromoteResult::conflicted(conflicts);
    }
    if (!merged->ok() || fields.isEmpty())
        co_return TovrPromoteResult::failed(merged->stderrText);
    const QString tree = fields.first().trimmed();
    const std::optional<GitCommandResult> baseTree =
        co_await tryRun(words(QStringLiteral("rev-parse"), baseSha + QStringLiteral("^{tree}")), root);
    // The merge can bring nothing new although the trees differed, for instance when the base
    // already holds the trunk's changes; an empty commit is avoided.
    if (baseTree && baseTree->stdoutText.trimmed() == tree)
        co_return TovrPromoteResult::nothingToPromote();

    // commit-tree ignores commit.gpgsign: signing has to be asked for.
    QStringList args = co_await identityArgs(root);
    // The flags are options of git and go before the subcommand, while -S belongs to commit-tree
    // and goes after it.
    args << signing.flags << QStringLiteral("commit-tree");
    if (signing.flags.contains(QLatin1String("commit.gpgsign=true")))
        args << QStringLiteral("-S");
    // The base is the only parent, so the promotion is one commit on the base, and the trunk's own
    // commits do not enter its history.
    args << tree << QStringLiteral("-p") << baseSha << QStringLiteral("-m")
         << message + QStringLiteral("\n\nKelvane-Promote: 1\n") + coAuthorTrailer();
    const std::optional<GitCommandResult> committed = co_await tryRun(args, root, signing.env);
    if (!committed)
        co_return TovrPromoteResult::failed(QStringLiteral("commit failed"));
    if (!committed->ok())
        co_return TovrPromoteResult::failed(committed->stderrText);
    const QString sha = committed->stdoutText.trimmed();

    // Until this succeeds no branch refers to the new commit, so a failure leaves the base as it
    // was.
    const QString failure = co_await advanceBase(root, base, baseSha, sha);
    if (!failure.isEmpty())
        co_return TovrPromoteResult::failed(failure);

    // Because the promotion is not a descendant of the trunk, the base is merged back to make it
    // an ancestor of the trunk again. A failure is undone and does not spoil the promotion; the
    // ancestor check of the next promotion takes it up.
    QStringList resync = co_await identityArgs(trunkPath);
    resync << QStringLiteral("-c") << QStringLiteral("commit.gpgsign=false") << QStringLiteral("merge")
           << QStringLiteral("--no-edit") << base;
    const std::optional<GitCommandResult> synced = co_await tryRun(resync, trunkPath);
    if (!synced || !synced->ok()) {
        co_await tryRun(words(QStringLiteral("merge"), QStringLiteral("--abort")), trunkPath);
        logInfo(QStringLiteral("tovrix promote resync skipped (trunk left clean at HEAD) base=%1").arg(base));
    }
    // The summary described changes that are now in the base.
    recordChangeSummary(trunkPath, QString());
    logInfo(QStringLiteral("tovrix promote base=%1 sha=%2").arg(base, sha));
    co_return TovrPromoteResult::promoted(sha);
}

// Merges the base into the trunk checkout; the refusal's text, or empty. Edits that did not
// land in files the base changed refuse it: the merge would have to take them into the trunk's
// history or leave the trunk behind. A merge that fails otherwise is undone; the promotion's
// own merge then tells its conflicts.
QCoro::Task<QString> TovrixTrunk::resyncTrunk(QString trunkPath, QString base, QString baseSha)
{
    const std::optional<GitCommandResult> status =
        co_await tryRun(words(QStringLiteral("status"), QStringLiteral("--porcelain"), QStringLiteral("-z"),
                              QStringLiteral("--untracked-files=all")),
                        trunkPath);
    const QStringList listed = status ? GitOutput::statusPaths(status->stdoutText) : QStringList();
    const QSet<QString> dirty(listed.cbegin(), listed.cend());
    if (!dirty.isEmpty()) {
        // The three dots compare the base with the point where it and the trunk parted, so this
        // lists what the base side changed. With a.c and b.c dirty and the base having changed b.c
        // and d.c, b.c alone blocks.
        const std::optional<GitCommandResult> changed = co_await tryRun(
            words(QStringLiteral("diff"), QStringLiteral("-z"), QStringLiteral("--name-only"),
                  QStringLiteral("--no-renames"), QStringLiteral("HEAD...") + baseSha, QStringLiteral("--")),
            trunkPath);
        QStringList blocking;
        for (const QString &path : changed ? zFields(changed->stdoutText) : QStringList())
            if (dirty.contains(path))
                blocking << path;
        if (!blocking.isEmpty()) {
            std::sort(blocking.begin(), blocking.end());
            logInfo(QStringLiteral("tovrix promote resync refused base=%1 files=%2").arg(base, blocking.join(u',')));
            co_return QStringLiteral("the trunk checkout holds edits that did not land in %1, which %2 changed; land "
                                     "or release them before integrating")
                .arg(blocking.join(QStringLiteral(", ")), base);
        }
    }
    QStringList resync = co_await identityArgs(trunkPath);
    resync << QStringLiteral("-c") << QStringLiteral("commit.gpgsign=false") << QStringLiteral("merge")
           << QStringLiteral("--no-edit") << baseSha;
    const std::optional<GitCommandResult> synced = co_await tryRun(resync, trunkPath);
    if (!synced || !synced->ok()) {
        co_await tryRun(words(QStringLiteral("merge"), QStringLiteral("--abort")), trunkPath);
        logInfo(QStringLiteral("tovrix resync skipped base=%1").arg(base));
    }
    co_return QString();
}

// Moves base from baseSha to sha; the failure text, or empty.
QCoro::Task<QString> TovrixTrunk::advanceBase(QString root, QString base, QString baseSha, QString sha)
{
    const QString failure = QStringLiteral("could not advance %1 to %2: ").arg(base, sha);
    const std::optional<GitCommandResult> listing =
        co_await tryRun(words(QStringLiteral("worktree"), QStringLiteral("list"), QStringLiteral("--porcelain")), root);
    const QHash<QString, QString> checkouts =
        listing ? GitOutput::parseWorktreeBranches(listing->stdoutText) : QHash<QString, QString>();
    // A branch checked out somewhere is moved by a merge in that checkout; moving the ref alone
    // would leave its files behind and show them as changed.
    if (const auto where = checkouts.constFind(base); where != checkouts.constEnd()) {
        // The user's checkout: a fast-forward there keeps every unsaved change or refuses. It
        // waits for an integration under way there.
        const CheckoutGate::Hold gate = co_await CheckoutGate::acquire(*where);
        // If the base has moved since baseSha was read, sha no longer descends from it and the
        // fast-forward refuses.
        const std::optional<GitCommandResult> ff = co_await tryRun(
            words(QStringLiteral("merge"), QStringLiteral("--ff-only"), QStringLiteral("-q"), sha), *where);
        if (!ff)
            co_return failure + QStringLiteral("merge did not run");
        if (!ff->ok())
            co_return failure + ff->stderrText + ff->stdoutText;
        co_return QString();
    }
    // Passing baseSha as the expected old value has the same effect for a branch that is not
    // checked out: git refuses when the branch has moved.
    const std::optional<GitCommandResult> moved =
        co_await tryRun(words(QStringLiteral("update-ref"), QStringLiteral("refs/heads/") + base, sha, baseSha), root);
    if (!moved)
        co_return failure + QStringLiteral("update-ref did not run");
    if (!moved->ok())
        co_return failure + moved->stderrText;
    co_return QString();
}

QCoro::Task<TovrPromoteResult> TovrixTrunk::promoteSession(QString root, QString trunkPath, QString trunkBranch,
                                                           QString base, SessionID session, QString message,
                                                           GitHubCredentialProvisioner::CommitSigning signing)
{
    co_await acquireGate();
    GateHold hold(*this);
    struct Cleanup
    {
        std::function<void()> run;
        ~Cleanup()
        {
            if (run)
                run();
        }
    } cleanup{signing.cleanup};
    const QString chat = session.rawValue();

    const QString baseSha = co_await branchHead(base, root);
    if (baseSha.isEmpty())
        co_return TovrPromoteResult::failed(QStringLiteral("base branch %1 does not exist").arg(base));
    const QString trunkSha = co_await branchHead(trunkBranch, root);
    // A missing trunk is no error here, unlike in promote: the chat simply has nothing to bring.
    if (trunkSha.isEmpty())
        co_return TovrPromoteResult::nothingToPromote();
    const std::optional<GitCommandResult> names =
        co_await tryRun(words(QStringLiteral("diff"), QStringLiteral("-z"), QStringLiteral("--name-only"),
                              QStringLiteral("--no-renames"), baseSha, trunkSha),
                        root);
    if (!names)
        co_return TovrPromoteResult::failed(QStringLiteral("git did not run"));
    const QStringList changed = zFields(names->stdoutText);
    const QHash<QString, QStringList> owner = co_await owners(root, trunkSha, baseSha, changed);
    QStringList share;
    // The share is made of files whose latest commit names this chat. One that another chat landed
    // later belongs to that chat's promotion.
    for (const QString &file : changed)
        if (owner.value(file).contains(chat))
            share << file;
    if (share.isEmpty())
        co_return TovrPromoteResult::nothingToPromote();

    // The base conflicts only where it holds a version of the file the trunk never had since
    // they parted: a version promoted earlier from the trunk is no conflict.
    const std::optional<GitCommandResult> mergeBaseRun =
        co_await tryRun(words(QStringLiteral("merge-base"), baseSha, trunkSha), root);
    const QString mergeBase = mergeBaseRun && mergeBaseRun->ok() ? mergeBaseRun->stdoutText.trimmed() : baseSha;
    const QHash<QString, QString> atBase = co_await blobShas(root, baseSha, share);
    const QHash<QString, QString> atMergeBase = co_await blobShas(root, mergeBase, share);
    QStringList conflicts;
    for (const QString &file : share) {
        const QString blob = atBase.value(file);
        // The base has not touched the file since the two parted, so the trunk's version can
        // replace it. Two empty ids mean that it is absent on both sides.
        if (blob == atMergeBase.value(file))
            continue;
        QStringList args{kLiteral,
                         QStringLiteral("log"),
                         QStringLiteral("-z"),
                         QStringLiteral("--no-renames"),
                         QStringLiteral("--raw"),
                         QStringLiteral("--no-abbrev"),
                         QStringLiteral("--format="),
                         mergeBase + QStringLiteral("..") + trunkSha,
                         QStringLiteral("--"),
                         file};
        const std::optional<GitCommandResult> versions = co_await tryRun(args, root);
        bool known = false;
        // Collects the versions the trunk gave the file. If it went from a1 to b2 to c3 and the
        // base holds b2, that came from the trunk and is no conflict; a base holding d4 is one. A
        // deletion counts as the empty version.
        for (const QString &field : versions ? zFields(versions->stdoutText) : QStringList()) {
            // Depending on its place in the -z output, an entry can start with a line break.
            if (!field.startsWith(u':') && !field.startsWith(QLatin1String("\n:")))
                continue;
            const QStringList parts = field.trimmed().split(u' ');
            if (parts.size() < 5)
                continue;
            const QString version = parts[3].count(u'0') == parts[3].size() ? QString() : parts[3];
            known = known || version == blob;
        }
        if (!known)
            conflicts << file;
    }
    if (!conflicts.isEmpty()) {
        logError(QStringLiteral("tovrix promoteSession CONFLICT session=%1 files=%2").arg(chat, conflicts.join(u',')));
        conflicts.sort();
        co_return TovrPromoteResult::conflicted(conflicts);
    }

    // The base tree with the chat's files as the trunk has them, built in a private index.
    const QString index =
        QDir::tempPath() + QStringLiteral("/kelvane-promote-%1.index").arg(QString::number(quintptr(this), 16) + chat);
    QFile::remove(index);
    const Environment withIndex{{QStringLiteral("GIT_INDEX_FILE"), index}};
    struct RemoveIndex
    {
        QString path;
        ~RemoveIndex() { QFile::remove(path); }
    } removeIndex{index};
    // Starts from the base's files, so whatever is not in the share stays as the base has it.
    co_await tryRun(words(QStringLiteral("read-tree"), baseSha), root, withIndex);
    QStringList listArgs{kLiteral, QStringLiteral("ls-tree"), QStringLiteral("-z"), trunkSha, QStringLiteral("--")};
    listArgs << share;
    const std::optional<GitCommandResult> listed = co_await tryRun(listArgs, root);
    QStringList update{QStringLiteral("update-index"), QStringLiteral("--add")};
    QStringList removed;
    QHash<QString, QString> modes;
    for (const QString &entry : listed ? zFields(listed->stdoutText) : QStringList()) {
        const qsizetype tab = entry.indexOf(u'\t');
        const QStringList head = entry.left(tab).split(u' ');
        // Stores "100644,b2" for a path; with the path appended it becomes the mode,id,path form
        // that --cacheinfo takes. No file content is copied, since the blob is already in the
        // repository.
        if (tab > 0 && head.size() == 3 && head[1] == QLatin1String("blob"))
            modes.insert(entry.mid(tab + 1), head[0] + u',' + head[2]);
    }
    // A file of the share that the trunk no longer has as a blob was removed there and must leave
    // the index too.
    for (const QString &file : share) {
        if (modes.contains(file))
            update << QStringLiteral("--cacheinfo") << modes.value(file) + u',' + file;
        else
            removed << file;
    }
    if (!removed.isEmpty()) {
        // This option applies to the paths that follow it, so it has to come after the --cacheinfo
        // entries.
        update << QStringLiteral("--force-remove") << QStringLiteral("--");
        update << removed;
    }
    const std::optional<GitCommandResult> updated = co_await tryRun(update, root, withIndex);
    if (!updated || !updated->ok())
        co_return TovrPromoteResult::failed(updated ? updated->stderrText
                                                    : QStringLiteral("could not stage trunk content"));
    const std::optional<GitCommandResult> written =
        co_await tryRun(words(QStringLiteral("write-tree")), root, withIndex);
    if (!written || !written->ok())
        co_return TovrPromoteResult::failed(written ? written->stderrText
                                                    : QStringLiteral("could not stage trunk content"));
    const QString tree = written->stdoutText.trimmed();
    const std::optional<GitCommandResult> baseTree =
        co_await tryRun(words(QStringLiteral("rev-parse"), baseSha + QStringLiteral("^{tree}")), root);
    // An unchanged tree would give an empty commit, so nothing is promoted.
    if (baseTree && baseTree->stdoutText.trimmed() == tree)
        co_return TovrPromoteResult::nothingToPromote();

    QStringList args = co_await identityArgs(root);
    args << signing.flags << QStringLiteral("commit-tree");
    if (signing.flags.contains(QLatin1String("commit.gpgsign=true")))
        args << QStringLiteral("-S");
    // The session trailer keeps the chat's id with the commit on the base as well.
    args << tree << QStringLiteral("-p") << baseSha << QStringLiteral("-m")
         << message + QStringLiteral("\n\nKelvane-Promote: 1\nKelvane-Session: ") + chat + u'\n' + coAuthorTrailer();
    const std::optional<GitCommandResult> committed = co_await tryRun(args, root, signing.env);
    if (!committed)
        co_return TovrPromoteResult::failed(QStringLiteral("commit failed"));
    if (!committed->ok())
        co_return TovrPromoteResult::failed(committed->stderrText);
    const QString sha = committed->stdoutText.trimmed();
    // The trunk does not merge the base here, as promote does afterwards; the ancestor check at
    // the start of the next promote brings this commit in.
    const QString failure = co_await advanceBase(root, base, baseSha, sha);
    if (!failure.isEmpty())
        co_return TovrPromoteResult::failed(failure);
    logInfo(QStringLiteral("tovrix promoteSession session=%1 base=%2 files=%3 sha=%4")
                .arg(chat, base, share.join(u','), sha));
    co_return TovrPromoteResult::promoted(sha);
}

} // namespace kelvane
