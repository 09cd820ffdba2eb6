#include "Worktrees/GuestRepositories.h"

#include "Sandbox/DiskFloor.h"
#include "Util/ContainedFile.h"
#include "Util/ErrorText.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>

#include <cerrno>
#include <limits>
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
// Beside a set-aside name: that ".git" was too large to copy, and the chat was told.
const QByteArray kTooLargeSuffix = QByteArrayLiteral(".too-large");
const QByteArray kGitlinkMode = QByteArrayLiteral("160000");

} // namespace

namespace {

// The folder the ".git" file in the worktree's folder names, resolved: only a file of this
// computer's user, reached through no link; empty otherwise.
QString namedGitDir(const QString &workTree, const QString &folder)
{
    const QString folderPath = FilePaths::appendingComponent(workTree, folder);
    const QString file = FilePaths::appendingComponent(folderPath, QStringLiteral(".git"));
    const Result<int> opened = ContainedFile::openForReading(workTree, file);
    if (!opened)
        return QString();
    const int fd = *opened;
    struct stat st {};
    QByteArray content(kLargestGitFile + 1, '\0');
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= kLargestGitFile)
        got = ::read(fd, content.data(), content.size());
    ::close(fd);
    if (got <= 0 || got > kLargestGitFile)
        return QString();
    content.truncate(got);
    if (!content.startsWith("gitdir: "))
        return QString();
    QString named = QFile::decodeName(content.mid(8).trimmed());
    if (QDir::isRelativePath(named))
        named = QDir(folderPath).absoluteFilePath(named);
    return QFileInfo(named).canonicalFilePath();
}

// Whether resolved lies in the "modules" folder of one of the git folders.
bool inModulesOf(const QString &resolved, const QStringList &gitDirs)
{
    if (resolved.isEmpty())
        return false;
    for (const QString &own : gitDirs) {
        const QString canonical = QFileInfo(own).canonicalFilePath();
        if (!canonical.isEmpty() && resolved.startsWith(canonical + QStringLiteral("/modules/")))
            return true;
    }
    return false;
}

bool atOrBelow(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + u'/');
}

// Sorts what the walk found holding a ".git" into the host's and the foreign, from the top
// down: a checkout of the host's vouches for the ones in its own "modules" below it.
void classify(Nested &nested, QStringList holding, const QString &workTree, const QString &gitDir,
              const QString &commonDir)
{
    std::sort(holding.begin(), holding.end(), [](const QString &a, const QString &b) {
        const qsizetype depthA = a.count(u'/');
        const qsizetype depthB = b.count(u'/');
        return depthA != depthB ? depthA < depthB : a < b;
    });
    holding.removeDuplicates();
    QHash<QString, QString> &hostGitDirs = nested.host;
    for (const QString &folder : std::as_const(holding)) {
        const QString named = namedGitDir(workTree, folder);
        bool host = false;
        if (nested.gitlinks.contains(folder)) {
            host = inModulesOf(named, {gitDir, commonDir});
        } else {
            // The nearest checkout of the host's above it.
            QString above;
            for (auto it = hostGitDirs.cbegin(); it != hostGitDirs.cend(); ++it)
                if (folder.startsWith(it.key() + u'/') && it.key().size() > above.size())
                    above = it.key();
            host = !above.isEmpty() && inModulesOf(named, {hostGitDirs.value(above)});
        }
        if (host) {
            hostGitDirs.insert(folder, named);
        } else {
            nested.foreign << folder;
        }
    }
}

// What a walk from the folder at (relative to the worktree; empty for the top) finds.
void walkFolder(const QString &workTree, const QString &at, QStringList &holding, QStringList &unexplored)
{
    const QString path = at.isEmpty() ? workTree : FilePaths::appendingComponent(workTree, at);
    const ContainedFile::Holding found = ContainedFile::foldersHolding(path, QByteArrayLiteral(".git"));
    const auto under = [&at](const QString &below) { return at.isEmpty() ? below : at + u'/' + below; };
    for (const QString &folder : found.holding)
        holding << under(folder);
    for (const QString &folder : found.tooDeep)
        unexplored << under(folder);
}

} // namespace

bool isHostSubmodule(const QString &workTree, const QString &folder, const QString &gitDir, const QString &commonDir)
{
    return inModulesOf(namedGitDir(workTree, folder), {gitDir, commonDir});
}

bool Nested::reaches(const QString &listed) const
{
    QString path = listed;
    while (path.endsWith(u'/'))
        path.chop(1);
    if (path.isEmpty())
        return true;
    for (const QString &link : gitlinks)
        if (atOrBelow(path, link))
            return true;
    for (auto it = host.cbegin(); it != host.cend(); ++it)
        if (atOrBelow(path, it.key()))
            return true;
    for (const QStringList *list : {&foreign, &unexplored})
        for (const QString &folder : *list)
            if (atOrBelow(path, folder))
                return true;
    // A folder: git would take in what it holds.
    for (const QStringList *list : {&foreign, &unexplored})
        for (const QString &folder : *list)
            if (folder.startsWith(path + u'/'))
                return true;
    return false;
}

QStringList Nested::keptOut(bool gitlinksToo) const
{
    QStringList out;
    if (gitlinksToo) {
        out = QStringList(gitlinks.cbegin(), gitlinks.cend());
        out.sort();
    }
    for (const QStringList *list : {&foreign, &unexplored})
        for (const QString &folder : *list)
            if (!out.contains(folder))
                out << folder;
    return out;
}

Nested look(const QString &workTree, const QString &gitDir, const QString &commonDir, const QSet<QString> &gitlinks)
{
    Nested nested;
    nested.gitlinks = gitlinks;
    QStringList holding;
    walkFolder(workTree, QString(), holding, nested.unexplored);
    classify(nested, holding, workTree, gitDir, commonDir);
    return nested;
}

Nested lookAt(const QString &workTree, const QString &gitDir, const QString &commonDir, const QSet<QString> &gitlinks,
              const QStringList &paths)
{
    using Kind = ContainedFile::Entry::Kind;
    Nested nested;
    nested.gitlinks = gitlinks;
    QStringList holding;
    QSet<QString> looked;
    for (const QString &listed : paths) {
        QString path = listed;
        while (path.endsWith(u'/'))
            path.chop(1);
        // Each folder from the top down to the path itself: git stops at the first repository.
        QString prefix;
        Kind kind = Kind::folder;
        bool stopped = false;
        for (const QString &part : path.split(u'/', Qt::SkipEmptyParts)) {
            prefix = prefix.isEmpty() ? part : prefix + u'/' + part;
            const QString at = FilePaths::appendingComponent(workTree, prefix);
            kind = ContainedFile::inspect(workTree, at).kind;
            if (kind == Kind::unreachable) {
                nested.unexplored << prefix;
                stopped = true;
                break;
            }
            if (kind != Kind::folder)
                break;
            if (ContainedFile::inspect(workTree, FilePaths::appendingComponent(at, QStringLiteral(".git"))).kind
                != Kind::missing) {
                holding << prefix;
                stopped = true;
                break;
            }
            if (gitlinks.contains(prefix)) {
                stopped = true;
                break;
            }
        }
        if (!stopped && kind == Kind::folder && !path.isEmpty() && !looked.contains(path)) {
            looked.insert(path);
            walkFolder(workTree, path, holding, nested.unexplored);
        }
    }
    classify(nested, holding, workTree, gitDir, commonDir);
    nested.unexplored.removeDuplicates();
    return nested;
}

QStringList pathspecs(const QStringList &paths, Pathspec kind)
{
    const QString magic = kind == Pathspec::excluding ? QStringLiteral(":(exclude,top,literal)") : QStringLiteral(":(top,literal)");
    QStringList specs;
    specs.reserve(paths.size());
    for (const QString &path : paths)
        specs << magic + path;
    return specs;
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

SetAside setAside(const QString &workTree, const Nested &nested, const QString &setAside)
{
    SetAside done;
    for (const QString &folder : nested.unexplored) {
        done.left << folder;
        done.why.insert(folder, QStringLiteral("not looked into"));
    }
    if (nested.foreign.isEmpty())
        return done;
    QDir().mkpath(setAside);
    ::chmod(QFile::encodeName(setAside).constData(), 0700);
    const int into = ::open(QFile::encodeName(setAside).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (const QString &folder : nested.foreign) {
        const QString entry =
            FilePaths::appendingComponent(FilePaths::appendingComponent(workTree, folder), QStringLiteral(".git"));
        QString target = setAsideName(folder);
        for (int n = 2; into >= 0 && ::faccessat(into, QFile::encodeName(target).constData(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++n)
            target = setAsideName(folder) + QStringLiteral(".%1").arg(n);
        if (into < 0) {
            done.left << folder;
            done.why.insert(folder, QStringLiteral("the set-aside folder cannot be made"));
            continue;
        }
        int renamed = -1;
        if (const Result<int> from = ContainedFile::openFolder(workTree, QFileInfo(entry).path())) {
            renamed = ::renameat(*from, ".git", into, QFile::encodeName(target).constData()) == 0 ? 0 : errno;
            ::close(*from);
        }
        if (renamed == 0) {
            done.moved << folder;
            continue;
        }
        // On another file system: copied there first, so that nothing goes that is not kept, and
        // only when it fits above the floor kept free there.
        const QByteArray marker = QFile::encodeName(setAsideName(folder)) + kTooLargeSuffix;
        const Result<quint64> needed = ContainedFile::takenBytes(workTree, entry);
        const std::optional<DiskSpace> space = DiskFloor::systemFreeSpace(setAside);
        const quint64 floor = space ? DiskFloor::floorFor(space->totalBytes) : 0;
        const quint64 room = !space ? std::numeric_limits<quint64>::max()
                                    : space->freeBytes > floor ? space->freeBytes - floor : 0;
        if (!needed || *needed > room) {
            done.left << folder;
            done.why.insert(folder, !needed ? needed.error()
                                            : QStringLiteral("it takes %1, and only %2 is free above the %3 kept free "
                                                             "for the set-aside folder")
                                                  .arg(DiskFloor::formatBytes(*needed), DiskFloor::formatBytes(room),
                                                       DiskFloor::formatBytes(floor)));
            // Said once: the next runs leave it as quietly.
            if (::faccessat(into, marker.constData(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
                done.quiet << folder;
            else if (const int made = ::openat(into, marker.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                     made >= 0)
                ::close(made);
            continue;
        }
        const QString copy = FilePaths::appendingComponent(setAside, target);
        const Result<> copied = ContainedFile::copy(workTree, entry, setAside, copy, room);
        if (!copied) {
            std::ignore = ContainedFile::remove(setAside, copy);
            done.left << folder;
            done.why.insert(folder, copied.error());
            continue;
        }
        if (const Result<> removed = ContainedFile::remove(workTree, entry); !removed) {
            done.left << folder;
            done.why.insert(folder, removed.error());
            continue;
        }
        done.copied << folder;
        ::unlinkat(into, marker.constData(), 0);
    }
    if (into >= 0)
        ::close(into);
    return done;
}

QString setAsideFolder(const QString &chatFolder)
{
    return FilePaths::appendingComponent(FilePaths::resolvingSymlinks(chatFolder), QStringLiteral("repositories set aside"));
}

QString setAsideName(const QString &folder)
{
    return QString(folder).replace(u'/', u'%') + QStringLiteral("%.git");
}

QString noteText(const SetAside &done, const QString &setAside)
{
    QStringList said;
    if (!done.moved.isEmpty())
        said << QStringLiteral("the .git of %1 was moved to \u201C%2\u201D").arg(quotedList(done.moved), setAside);
    if (!done.copied.isEmpty())
        said << QStringLiteral("the .git of %1 was copied to \u201C%2\u201D (another file system) and then removed "
                               "from the worktree")
                    .arg(quotedList(done.copied), setAside);
    QStringList told = done.left;
    for (const QString &folder : done.quiet)
        told.removeAll(folder);
    if (!told.isEmpty()) {
        QStringList left;
        for (const QString &folder : told)
            left << QStringLiteral("\u201C%1\u201D (%2)").arg(folder, done.why.value(folder));
        said << QStringLiteral("%1 %2 left where it is, and kept out of every commit")
                    .arg(left.join(QStringLiteral(", ")),
                         told.size() == 1 ? QStringLiteral("was") : QStringLiteral("were"));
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

QString finalizeText(const FinalizeOutcome &outcome)
{
    QStringList what;
    if (!outcome.submodules.isEmpty())
        what << QStringLiteral("the submodule change at %1").arg(quotedList(outcome.submodules));
    if (!outcome.repositories.isEmpty())
        what << QStringLiteral("the git repository at %1 with its files").arg(quotedList(outcome.repositories));
    if (outcome.gitmodules)
        what << QStringLiteral("their entries in .gitmodules");
    return QStringLiteral("Left out of the commit: %1. The agent works in a sandbox, and git on this computer would "
                          "enter a repository it recorded there and run what that repository configures. Commit them "
                          "yourself outside the chat if you want them.")
        .arg(what.join(QStringLiteral("; ")));
}

} // namespace GuestRepositories
} // namespace kelvane
