/*
 * Finds git repositories nested in a worktree, sorts those the host can vouch for from the rest,
 * and moves the .git of the rest away. look and lookAt gather the folders holding a .git, and
 * classify then splits them into Nested::host and Nested::foreign. setAside acts on the foreign
 * ones and fills a SetAside, which noteText puts into words. vouchForEmbedded writes identities to
 * a record below the common git folder; isHostSubmodule and classify read it back, so a .git
 * folder counts as the host's only once it has been recorded.
 */
#include "Worktrees/GuestRepositories.h"

#include "Git/Gitlinks.h"
#include "Util/ContainedFile.h"
#include "Util/ErrorText.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cstdlib>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace {

// Puts each path in curly quotes and separates them with commas: a and b give “a”, “b”. An empty
// list gives an empty string.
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
    // Called in the constructor's body, when m_paths is filled and virtual calls already reach
    // this class's overrides.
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

// In bytes. A larger .git file is taken as naming no folder at all.
constexpr qint64 kLargestGitFile = 4096;
// 64 << 10 is 65536 bytes. The same bound limits the reading and the writing of the record, so
// what vouchForEmbedded writes still fits when recorded reads it.
constexpr qint64 kLargestRecord = qint64(64) << 10;
const QByteArray kRecordName = QByteArrayLiteral("kelvane-own-repositories");

// An empty first part stands for the worktree's top and adds no slash: "" and "b" give "b", "a"
// and "b" give "a/b".
QByteArray joinedPath(const QByteArray &at, const QByteArray &below) { return at.isEmpty() ? below : at + '/' + below; }

// The folder with its ".git" at relative (bytes) below the worktree, opened without a link.
struct Opened
{
    // -1 means nothing is held. Each instance owns its descriptor, and a copy would close the same
    // number twice, so it stays a local of the function that opened it.
    int fd = -1;
    ~Opened()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The real path of a folder, resolved by the kernel: bytes, never decoded.
QByteArray realPath(const QByteArray &path)
{
    // With a null buffer realpath allocates the result itself, hence the free below. A path that
    // does not resolve gives an empty result, which inModulesOf takes as no match.
    char *resolved = ::realpath(path.constData(), nullptr);
    if (!resolved)
        return QByteArray();
    QByteArray result(resolved);
    std::free(resolved);
    return result;
}

// The folder the ".git" file in the worktree's folder names, resolved: only a file of this
// computer's user, reached through no link; empty otherwise.
QByteArray namedGitDir(const QString &workTree, const QByteArray &folder)
{
    const Result<int> at = ContainedFile::openFolderBelow(workTree, folder);
    if (!at)
        return QByteArray();
    Opened opened{*at};
    // O_NOFOLLOW refuses a .git that is a link, and O_NONBLOCK keeps the open from waiting when
    // .git is a named pipe.
    const int fd = ::openat(opened.fd, ".git", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return QByteArray();
    struct stat st {};
    // One byte more than is allowed: if the file grows between fstat and read, got comes to 4097
    // and the content is refused rather than cut short.
    QByteArray content(kLargestGitFile + 1, '\0');
    ssize_t got = -1;
    // The checks are made on the open descriptor, so they hold for the very file that is read. If
    // one fails, got stays -1 and the result is empty.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= kLargestGitFile)
        got = ::read(fd, content.data(), content.size());
    ::close(fd);
    if (got <= 0 || got > kLargestGitFile)
        return QByteArray();
    content.truncate(got);
    if (!content.startsWith("gitdir: "))
        return QByteArray();
    // "gitdir: " is 8 bytes long; trimming drops the newline after the path.
    QByteArray named = content.mid(8).trimmed();
    // A relative name counts from the folder holding the .git file. For "../.git/modules/lib" the
    // folder's path goes in front, and realPath then resolves the ".." and any links, so that
    // inModulesOf compares real places.
    if (!named.startsWith('/'))
        named = QFile::encodeName(ContainedFile::heldPath(opened.fd)) + '/' + named;
    return realPath(named);
}

// Whether resolved lies in the "modules" folder of one of the git folders.
bool inModulesOf(const QByteArray &resolved, const QStringList &gitDirs)
{
    if (resolved.isEmpty())
        return false;
    for (const QString &own : gitDirs) {
        // Both sides are resolved before the prefix test, and the closing slash is part of it:
        // with /r/.git as own, /r/.git/modules/a matches, while /r/.git/modules and
        // /r/.git/modules-old/a do not.
        const QByteArray canonical = realPath(QFile::encodeName(own));
        if (!canonical.isEmpty() && resolved.startsWith(canonical + "/modules/"))
            return true;
    }
    return false;
}

// The added slash keeps siblings apart: "a/b" is below "a", "ab" is not.
bool atOrBelow(const QByteArray &path, const QByteArray &folder)
{
    return path == folder || path.startsWith(folder + '/');
}

QString recordFile(const QString &commonDir)
{
    return FilePaths::appendingComponent(FilePaths::appendingComponent(commonDir, QStringLiteral("info")),
                                         QString::fromLatin1(kRecordName));
}

// What stands for one ".git" folder: its file system, inode and birth, which a folder made in
// its place later does not share.
std::optional<QByteArray> identity(int folder)
{
    struct statx st {};
    // With AT_SYMLINK_NOFOLLOW a link is examined as a link and fails the folder test. A .git file
    // fails it too; namedGitDir deals with those.
    if (::statx(folder, ".git", AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_UID | STATX_INO | STATX_BTIME, &st) != 0
        || !S_ISDIR(st.stx_mode) || st.stx_uid != ::geteuid())
        return std::nullopt;
    // Nanoseconds since the epoch: 1 s and 5 ns give 1000000005. Where the file system reports no
    // birth time this is 0, and device and inode alone make up the identity.
    const qint64 born = (st.stx_mask & STATX_BTIME) ? qint64(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec : 0;
    // One line of text such as "8:1 1234 1000000005". It holds no newline, since the record keeps
    // one identity per line and is compared by whole lines.
    return QByteArray::number(st.stx_dev_major) + ':' + QByteArray::number(st.stx_dev_minor) + ' '
           + QByteArray::number(quint64(st.stx_ino)) + ' ' + QByteArray::number(born);
}

// A record that cannot be read gives an empty list, so nothing is vouched for. The newline that
// ends the file leaves an empty last item, which matches no identity.
QByteArrayList recorded(const QString &commonDir)
{
    const Result<QByteArray> content = ContainedFile::read(commonDir, recordFile(commonDir), kLargestRecord);
    return content ? content->split('\n') : QByteArrayList();
}

// The identity of the ".git" folder at folder when the host recorded it as the user's.
std::optional<QString> embeddedGitDir(const QString &workTree, const QByteArray &folder, const QString &commonDir)
{
    const Result<int> at = ContainedFile::openFolderBelow(workTree, folder);
    if (!at)
        return std::nullopt;
    Opened opened{*at};
    const std::optional<QByteArray> own = identity(opened.fd);
    if (!own || !recorded(commonDir).contains(*own))
        return std::nullopt;
    // This path ends up in Nested::host, where classify looks for a "modules" folder below it when
    // it judges checkouts further down.
    return FilePaths::appendingComponent(workTree, QFile::decodeName(folder)) + QStringLiteral("/.git");
}

// Sorts what the walk found holding a ".git" into the host's and the foreign, from the top
// down: a checkout of the host's vouches for the ones in its own "modules" below it.
void classify(Nested &nested, QByteArrayList holding, const QString &workTree, const QString &gitDir,
              const QString &commonDir)
{
    // Shallow folders come first, because a checkout can be vouched for only by one already in
    // hostGitDirs: "z" (no slash) is settled before "a/b" (one slash). Equal depths go by bytes,
    // which also puts duplicates side by side for std::unique.
    std::sort(holding.begin(), holding.end(), [](const QByteArray &a, const QByteArray &b) {
        const qsizetype depthA = a.count('/');
        const qsizetype depthB = b.count('/');
        return depthA != depthB ? depthA < depthB : a < b;
    });
    holding.erase(std::unique(holding.begin(), holding.end()), holding.end());
    QHash<QByteArray, QString> &hostGitDirs = nested.host;
    for (const QByteArray &folder : std::as_const(holding)) {
        // Empty when .git is a folder, a link or unreadable; inModulesOf then says no and, for a
        // gitlink, the record decides.
        const QByteArray named = namedGitDir(workTree, folder);
        std::optional<QString> host;
        if (nested.gitlinks.contains(folder)) {
            if (inModulesOf(named, {gitDir, commonDir}))
                host = QFile::decodeName(named);
            else
                host = embeddedGitDir(workTree, folder, commonDir);
        } else {
            // The nearest checkout of the host's above it.
            QByteArray above;
            // Takes the longest match: for "a/b/c" with "a" and "a/b" both the host's, "a/b" is
            // the one above. Only that checkout's own modules count, so a .git naming the modules
            // of the main repository without being a gitlink is foreign.
            for (auto it = hostGitDirs.cbegin(); it != hostGitDirs.cend(); ++it)
                if (folder.startsWith(it.key() + '/') && it.key().size() > above.size())
                    above = it.key();
            if (!above.isEmpty() && inModulesOf(named, {hostGitDirs.value(above)}))
                host = QFile::decodeName(named);
        }
        if (host)
            hostGitDirs.insert(folder, *host);
        else
            nested.foreign << folder;
    }
}

// What a walk from the folder at (relative to the worktree; empty for the top) finds.
void walkFolder(const QString &workTree, const QByteArray &at, QByteArrayList &holding, QByteArrayList &unexplored)
{
    const Result<int> opened = ContainedFile::openFolderBelow(workTree, at);
    if (!opened) {
        // The top has no relative path to report, so a worktree that cannot be opened adds nothing
        // to either list.
        if (!at.isEmpty())
            unexplored << at;
        return;
    }
    Opened folder{*opened};
    // The search starts from the path of the folder held open, and its results are relative to
    // that folder; joinedPath makes them relative to the worktree again.
    const ContainedFile::Holding found =
        ContainedFile::foldersHolding(ContainedFile::heldPath(folder.fd), QByteArrayLiteral(".git"));
    for (const QByteArray &below : found.holding)
        holding << joinedPath(at, below);
    for (const QByteArray &below : found.tooDeep)
        unexplored << joinedPath(at, below);
}

} // namespace

// A .git file can pass only the first test and a .git folder only the second. Whether the branch
// records a gitlink there is not asked; classify checks that itself.
bool isHostSubmodule(const QString &workTree, const QByteArray &folder, const QString &gitDir, const QString &commonDir)
{
    return inModulesOf(namedGitDir(workTree, folder), {gitDir, commonDir})
           || embeddedGitDir(workTree, folder, commonDir).has_value();
}

// False means that the .git is no folder of this user's, cannot be reached, or could not be
// recorded. Calling it again for a recorded folder writes nothing.
bool vouchForEmbedded(const QString &workTree, const QByteArray &folder, const QString &commonDir)
{
    const Result<int> at = ContainedFile::openFolderBelow(workTree, folder);
    if (!at)
        return false;
    Opened opened{*at};
    const std::optional<QByteArray> own = identity(opened.fd);
    if (!own)
        return false;
    QByteArrayList lines = recorded(commonDir);
    // Drops the empty item after the final newline; kept, it would add a blank line at every
    // rewrite.
    lines.removeAll(QByteArray());
    if (lines.contains(*own))
        return true;
    // The newest goes last, so trimming from the front drops older ones first. The + 1 in the
    // bound counts the newline added when writing.
    lines << *own;
    // The oldest go first past the bound: a record stays small whatever comes and goes.
    while (lines.join('\n').size() + 1 > kLargestRecord)
        lines.removeFirst();
    const QString info = FilePaths::appendingComponent(commonDir, QStringLiteral("info"));
    // The result of making the folder is passed over, as the write below decides what is returned.
    if (ContainedFile::inspect(commonDir, info).kind == ContainedFile::Entry::Kind::missing)
        std::ignore = ContainedFile::makeFolders(commonDir, info);
    return ContainedFile::write(commonDir, recordFile(commonDir), lines.join('\n') + '\n', 0600).ok();
}

// A path above a gitlink or a host checkout does not count, one above a foreign or unexplored
// folder does: with "lib/x" foreign, "lib" gives true; with "lib/x" only in host, "lib" gives
// false.
bool Nested::reaches(const QByteArray &listed) const
{
    QByteArray path = listed;
    while (path.endsWith('/'))
        path.chop(1);
    // Nothing but slashes, or nothing at all, stands for the whole checkout.
    if (path.isEmpty())
        return true;
    for (const QByteArray &link : gitlinks)
        if (atOrBelow(path, link))
            return true;
    for (auto it = host.cbegin(); it != host.cend(); ++it)
        if (atOrBelow(path, it.key()))
            return true;
    for (const QByteArrayList *list : {&foreign, &unexplored})
        for (const QByteArray &folder : *list)
            if (atOrBelow(path, folder))
                return true;
    // A folder: git would take in what it holds.
    for (const QByteArrayList *list : {&foreign, &unexplored})
        for (const QByteArray &folder : *list)
            if (folder.startsWith(path + '/'))
                return true;
    return false;
}

QByteArrayList Nested::keptOut(bool gitlinksToo) const
{
    QByteArrayList out;
    if (gitlinksToo) {
        out = QByteArrayList(gitlinks.cbegin(), gitlinks.cend());
        // A QSet has no fixed order, so the gitlinks are sorted to give the same list each time.
        std::sort(out.begin(), out.end());
    }
    // A submodule the host cannot vouch for is both a gitlink and foreign, hence the check for
    // duplicates.
    for (const QByteArrayList *list : {&foreign, &unexplored})
        for (const QByteArray &folder : *list)
            if (!out.contains(folder))
                out << folder;
    return out;
}

Nested look(const QString &workTree, const QString &gitDir, const QString &commonDir, const QSet<QByteArray> &gitlinks)
{
    Nested nested;
    nested.gitlinks = gitlinks;
    QByteArrayList holding;
    // The empty path makes the walk start at the worktree's top.
    walkFolder(workTree, QByteArray(), holding, nested.unexplored);
    classify(nested, holding, workTree, gitDir, commonDir);
    return nested;
}

Nested lookAt(const QString &workTree, const QString &gitDir, const QString &commonDir,
              const QSet<QByteArray> &gitlinks, const QByteArrayList &paths)
{
    Nested nested;
    nested.gitlinks = gitlinks;
    QByteArrayList holding;
    QSet<QByteArray> looked;
    const Result<int> top = ContainedFile::openFolderBelow(workTree, QByteArray());
    if (!top)
        return nested;
    Opened root{*top};
    for (const QByteArray &listed : paths) {
        QByteArray path = listed;
        while (path.endsWith('/'))
            path.chop(1);
        // Each folder from the top down to the path itself: git stops at the first repository.
        QByteArray prefix;
        // The descent closes its descriptor at every step down, so it works on a duplicate and
        // root stays open for the next path.
        int folder = ::dup(root.fd);
        bool isFolder = true;
        bool stopped = false;
        // For "a/b/c" this examines "a", "a/b" and "a/b/c" in turn, going down one descriptor at a
        // time so that no step is looked up by its full path again.
        for (const QByteArray &part : path.split('/')) {
            if (part.isEmpty())
                continue;
            prefix = joinedPath(prefix, part);
            struct stat st {};
            // A path that is not there, such as a deleted file, leaves nothing below it to walk.
            if (::fstatat(folder, part.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                isFolder = false;
                break;
            }
            isFolder = S_ISDIR(st.st_mode);
            if (!isFolder)
                break;
            const int next = ::openat(folder, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                // A folder by its type that still could not be opened: its content is unknown, so
                // it is reported rather than passed over.
                nested.unexplored << prefix;
                stopped = true;
                break;
            }
            ::close(folder);
            folder = next;
            // Only ENOENT shows that there is no .git. Any other failure counts as one being
            // there, and classify then decides whose it is.
            if (::fstatat(folder, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
                holding << prefix;
                stopped = true;
                break;
            }
            // A submodule's folder without a .git. Nested::gitlinks already covers it and all
            // below it.
            if (gitlinks.contains(prefix)) {
                stopped = true;
                break;
            }
        }
        ::close(folder);
        // Walks only a folder reached to its end without meeting a repository. Trailing slashes
        // are gone by now, so "a" and "a/" are walked once.
        if (!stopped && isFolder && !path.isEmpty() && !looked.contains(path)) {
            looked.insert(path);
            walkFolder(workTree, path, holding, nested.unexplored);
        }
    }
    // Runs once after all paths, because a checkout found through one path may vouch for one found
    // through another.
    classify(nested, holding, workTree, gitDir, commonDir);
    // Overlapping paths such as "a" and "a/b" can report the same folder twice; the first place in
    // the list is kept.
    QByteArrayList once;
    for (const QByteArray &folder : std::as_const(nested.unexplored))
        if (!once.contains(folder))
            once << folder;
    nested.unexplored = once;
    return nested;
}

QByteArrayList pathspecs(const QByteArrayList &paths, Pathspec kind)
{
    // "literal" turns off wildcards and "top" counts from the checkout's root, so a file named
    // "a*" becomes ":(top,literal)a*" and matches only itself.
    const QByteArray magic = kind == Pathspec::excluding ? QByteArrayLiteral(":(exclude,top,literal)")
                                                         : QByteArrayLiteral(":(top,literal)");
    QByteArrayList specs;
    specs.reserve(paths.size());
    for (const QByteArray &path : paths)
        specs << magic + path;
    return specs;
}

SetAside setAside(const QString &workTree, const Nested &nested, const QString &setAside)
{
    SetAside done;
    const auto leave = [&done](const QByteArray &folder, const QString &why) {
        const QString shown = Gitlinks::shown(folder);
        done.left << shown;
        done.why.insert(shown, why);
    };
    for (const QByteArray &folder : nested.unexplored)
        leave(folder, QStringLiteral("not looked into"));
    // Returns before the set-aside folder is made, so none appears when there is nothing to move.
    if (nested.foreign.isEmpty())
        return done;
    QDir().mkpath(setAside);
    ::chmod(QFile::encodeName(setAside).constData(), 0700);
    // Whether the folder could be made shows here: if it is missing or is itself a link, into is
    // negative and each foreign repository is left with a reason.
    const int into = ::open(QFile::encodeName(setAside).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const QByteArray &folder : nested.foreign) {
        if (into < 0) {
            leave(folder, QStringLiteral("the set-aside folder cannot be made"));
            continue;
        }
        QString target = setAsideName(folder);
        // Finds a free name: "x%.git", then "x%.git.2", "x%.git.3" and so on. AT_SYMLINK_NOFOLLOW
        // makes a dangling link count as taken.
        for (int n = 2; ::faccessat(into, QFile::encodeName(target).constData(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++n)
            target = setAsideName(folder) + QStringLiteral(".%1").arg(n);
        // The folder is reached by its bytes and held open: its path need not be text.
        const Result<int> from = ContainedFile::openFolderBelow(workTree, folder);
        if (!from) {
            leave(folder, from.error());
            continue;
        }
        Opened opened{*from};
        // Both ends are relative to open folders, and the entry itself is renamed whether it is a
        // file, a folder or a link. Any failure leads on to the copy.
        if (::renameat(opened.fd, ".git", into, QFile::encodeName(target).constData()) == 0) {
            done.moved << Gitlinks::shown(folder);
            continue;
        }
        // On another file system: copied there first, so that nothing goes that is not kept.
        const QString held = ContainedFile::heldPath(opened.fd);
        const QString entry = held + QStringLiteral("/.git");
        const QString copy = FilePaths::appendingComponent(setAside, target);
        // The original is removed only after a complete copy. A failed copy is cleared away again
        // and the repository stays as it was.
        const Result<> copied = ContainedFile::copy(held, entry, setAside, copy);
        if (!copied) {
            std::ignore = ContainedFile::remove(setAside, copy);
            leave(folder, copied.error());
            continue;
        }
        if (const Result<> removed = ContainedFile::remove(held, entry); !removed) {
            leave(folder, removed.error());
            continue;
        }
        done.copied << Gitlinks::shown(folder);
    }
    if (into >= 0)
        ::close(into);
    return done;
}

QString setAsideFolder(const QString &chatFolder)
{
    return FilePaths::appendingComponent(FilePaths::resolvingSymlinks(chatFolder), QStringLiteral("repositories set aside"));
}

// A folder shown as "a/b" gives "a%b%.git". Two folders can come to the same name, "a%b" and "a/b"
// for one; setAside numbers the later one.
QString setAsideName(const QByteArray &folder)
{
    // Text, whatever the folder's bytes: each byte that is no UTF-8 written out.
    return Gitlinks::shown(folder).replace(u'/', u'%') + QStringLiteral("%.git");
}

// Expects a done that is not empty. Each outcome that occurred adds one clause, and the clauses
// are joined with semicolons.
QString noteText(const SetAside &done, const QString &setAside)
{
    QStringList said;
    // Both values go into one arg call, which fills the places in a single pass, so a "%2" in a
    // folder's name stays as it is.
    if (!done.moved.isEmpty())
        said << QStringLiteral("the .git of %1 was moved to \u201C%2\u201D").arg(quotedList(done.moved), setAside);
    if (!done.copied.isEmpty())
        said << QStringLiteral("the .git of %1 was copied to \u201C%2\u201D (another file system) and then removed "
                               "from the worktree")
                    .arg(quotedList(done.copied), setAside);
    if (!done.left.isEmpty()) {
        QStringList left;
        for (const QString &folder : done.left)
            left << QStringLiteral("\u201C%1\u201D (%2)").arg(folder, done.why.value(folder));
        said << QStringLiteral("%1 %2 left where it is, and kept out of every commit")
                    .arg(left.join(QStringLiteral(", ")),
                         done.left.size() == 1 ? QStringLiteral("was") : QStringLiteral("were"));
    }
    return QStringLiteral("The agent made a git repository of its own in the worktree at %1. Git on this computer would "
                          "run what such a repository configures: %2. The files beside them are left as they are.")
        .arg(quotedList(done.all()), said.join(QStringLiteral("; ")));
}

QString leftOutText(const QStringList &paths)
{
    return QStringLiteral("Left out of the commit: %1, in or holding a git repository of its own. Git on this computer "
                          "would enter such a repository and run what it configures.")
        .arg(quotedList(paths));
}

// Each list that is not empty adds its own clause, so at least one must have something in it for
// the sentence to name what was left out.
QString finalizeText(const FinalizeOutcome &outcome)
{
    QStringList what;
    if (!outcome.submodules.isEmpty())
        what << QStringLiteral("the submodule change at %1").arg(quotedList(outcome.submodules));
    if (!outcome.repositories.isEmpty())
        what << QStringLiteral("the git repository at %1 with its files").arg(quotedList(outcome.repositories));
    if (!outcome.gitmodules.isEmpty())
        what << QStringLiteral("the .gitmodules %1 %2")
                    .arg(outcome.gitmodules.size() == 1 ? QStringLiteral("section") : QStringLiteral("sections"),
                         quotedList(outcome.gitmodules));
    return QStringLiteral("Left out of the commit: %1. The agent works in a sandbox, and git on this computer would "
                          "enter a repository it recorded there and run what that repository configures. Commit them "
                          "yourself outside the chat if you want them.")
        .arg(what.join(QStringLiteral("; ")));
}

} // namespace GuestRepositories
} // namespace kelvane
