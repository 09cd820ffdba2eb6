// Repositories in a chat's worktree other than its own: the set-aside after a sandboxed run
// keeps everything it takes out of git's way, whatever bytes its folder's name is, the user's
// own submodules (nested ones, and ones with their repository in place, too) are never taken
// for the agent's, and a commit stages submodule changes as git would unless the chat runs in
// a sandbox, where it leaves them out, with only the .gitmodules sections the chat added, and
// says so.
#include "Await.h"
#include "Git/Gitlinks.h"
#include "GitFixture.h"
#include "WorktreeScene.h"
#include "Worktrees/GuestRepositories.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;
using test::await;

namespace {

enum class Place {
    sameDisk,          // the set-aside folder beside the worktree: renamed
    otherFileSystem,   // a tmpfs: copied, then removed
    nowhere,           // the set-aside folder cannot be made: left
    tooDeep,           // below the walk's depth: left, never looked into
};

constexpr int kDeeperThanTheWalk = 130;

struct SubmoduleScene : test::WorktreeScene
{
    // A repository with a file, for a submodule or the agent's own.
    QString library(const QString &name, const QByteArray &text)
    {
        const QString at = fx.path(name);
        QDir().mkpath(at);
        fx.git({"init", "-q", "-b", "main"}, at);
        fx.write(at, QStringLiteral("lib.txt"), text);
        fx.commitAll(at, QStringLiteral("Library"));
        return at;
    }
    void submoduleAdd(const QString &url, const QString &at, const QString &in) const
    {
        fx.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", url, at}, in);
    }
    [[nodiscard]] QString atBranch(const QString &path) const
    {
        return fx.gitResult({"rev-parse", "-q", "--verify", worktree.branch + u':' + path}, fx.repo()).stdoutText.trimmed();
    }
    // Every path the chat's branch records, as bytes, and its submodules among them.
    [[nodiscard]] QByteArray branchListing() const
    {
        return fx.gitResult({"ls-tree", "-r", "-z", "--full-tree", worktree.branch}, fx.repo()).stdoutBytes;
    }
    [[nodiscard]] QString commonDir() const
    {
        return fx.git({"rev-parse", "--path-format=absolute", "--git-common-dir"}, worktree.path);
    }
    // A script that touches the marker: what a guest's repository configures to run.
    QString markerCommand()
    {
        const QString command = fx.write(fx.path(QStringLiteral("attacker")), QStringLiteral("run.sh"),
                                         "#!/bin/sh\ntouch '" + marker().toUtf8() + "'\nexit 1\n");
        QFile::setPermissions(command, QFile::permissions(command) | QFile::ExeOwner);
        return command;
    }
    [[nodiscard]] QString marker() const { return fx.path(QStringLiteral("marker")); }
};

// The names in a folder, as bytes, sorted.
QByteArrayList entriesOf(const QString &folder)
{
    QByteArrayList names;
    DIR *listing = ::opendir(QFile::encodeName(folder).constData());
    while (const dirent *item = listing ? ::readdir(listing) : nullptr)
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names << QByteArray(item->d_name);
    if (listing)
        ::closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether anything is at the path, given as bytes.
bool existsAt(const QByteArray &path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

// Mounts a tmpfs at path for the scope; false (with why) where this process may not.
struct TmpfsMount
{
    explicit TmpfsMount(const QString &at) : path(at)
    {
        QDir().mkpath(at);
        if (::geteuid() != 0) {
            why = QStringLiteral("mounting a tmpfs needs root");
            return;
        }
        mounted = ::mount("tmpfs", QFile::encodeName(at).constData(), "tmpfs", 0, "size=64m") == 0;
        if (!mounted)
            why = QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    ~TmpfsMount()
    {
        if (mounted)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }
    QString path;
    bool mounted = false;
    QString why;
};

} // namespace

class TestWorktreeSubmodules : public QObject
{
    Q_OBJECT

private slots:
    void setAsideInTheCheckout();
    void setAsideKeepsTheAgentsWork_data();
    void setAsideKeepsTheAgentsWork();
    void nestedSubmodulesAreTheUsers();
    void commitStagesSubmodulesOnlyWithoutASandbox_data();
    void commitStagesSubmodulesOnlyWithoutASandbox();
    void namesThatAreNotUtf8_data();
    void namesThatAreNotUtf8();
    void submoduleClonedInPlace_data();
    void submoduleClonedInPlace();
    void gitmodulesKeepsTheBranchsSections_data();
    void gitmodulesKeepsTheBranchsSections();
};

void TestWorktreeSubmodules::setAsideKeepsTheAgentsWork_data()
{
    QTest::addColumn<Place>("place");
    QTest::newRow("renamed on the same disk") << Place::sameDisk;
    QTest::newRow("copied to another file system") << Place::otherFileSystem;
    QTest::newRow("left with nowhere to put it") << Place::nowhere;
    QTest::newRow("left too deep to look into") << Place::tooDeep;
}

// The agent's repository, history and files, is never lost: moved or copied into the chat's
// set-aside folder, or left where it is and kept out of every commit; the note says which.
void TestWorktreeSubmodules::setAsideKeepsTheAgentsWork()
{
    QFETCH(Place, place);
    SubmoduleScene s;
    s.worktree = s.createChat();
    QString folder = QStringLiteral("vendored");
    if (place == Place::tooDeep) {
        for (int i = 0; i < kDeeperThanTheWalk; ++i)
            folder += QStringLiteral("/d");
    }
    const QString at = s.worktree.path + u'/' + folder;
    QDir().mkpath(at);
    s.fx.git({"init", "-q", "-b", "main"}, at);
    s.fx.write(at, QStringLiteral("kept.txt"), "the agent's\n");
    s.fx.commitAll(at, QStringLiteral("Agent's history"));
    s.fx.write(s.worktree.path, QStringLiteral("work.txt"), "work\n");

    QString into = s.fx.path(QStringLiteral("chat/repositories set aside"));
    std::optional<TmpfsMount> tmpfs;
    if (place == Place::otherFileSystem) {
        tmpfs.emplace(s.fx.path(QStringLiteral("chat")));
        if (!tmpfs->mounted)
            QSKIP(qPrintable(tmpfs->why));
    } else if (place == Place::nowhere) {
        s.fx.write(s.fx.path(QString()), QStringLiteral("chat"), "a file where the folder would be\n");
    }
    const GuestRepositories::SetAside done = await(s.manager.setAsideGuestRepositories(s.worktree, into));

    const QString dotGit = at + QStringLiteral("/.git");
    const QString kept = into + u'/' + GuestRepositories::setAsideName(folder.toUtf8());
    switch (place) {
    case Place::sameDisk:
        QCOMPARE(done.moved, QStringList{folder});
        break;
    case Place::otherFileSystem:
        QCOMPARE(done.copied, QStringList{folder});
        break;
    case Place::nowhere:
        QCOMPARE(done.left, QStringList{folder});
        break;
    case Place::tooDeep: {
        // The folder the walk stopped at stays, with what it holds.
        QCOMPARE(done.left.size(), 1);
        QVERIFY2(folder.startsWith(done.left.first() + u'/'), qPrintable(done.left.first()));
        break;
    }
    }
    QCOMPARE(done.all().size(), 1);
    const bool setAside = place == Place::sameDisk || place == Place::otherFileSystem;
    QCOMPARE(QFileInfo::exists(dotGit), !setAside);
    QCOMPARE(s.fx.read(at + QStringLiteral("/kept.txt")), QByteArray("the agent's\n"));
    const QString history = setAside ? kept : dotGit;
    QCOMPARE(s.fx.git({"--git-dir=" + history, "log", "-1", "--format=%s"}, s.fx.path(QString())),
             QStringLiteral("Agent's history"));

    const QString note = GuestRepositories::noteText(done, into);
    const char *said = place == Place::sameDisk ? "moved to" : place == Place::otherFileSystem ? "copied to" : "left where it is";
    QVERIFY2(note.contains(QLatin1String(said)), qPrintable(note));
    QVERIFY2(note.contains(QStringLiteral("\u201C%1\u201D").arg(done.all().first())), qPrintable(note));

    // What is left stays out of the commit; the rest of the work lands.
    const FinalizeOutcome outcome =
        await(s.manager.finalize(s.worktree, CommitOption::autoCommit(QStringLiteral("Agent work")), {}, true));
    QCOMPARE(s.fx.git({"show", s.worktree.branch + QStringLiteral(":work.txt")}, s.fx.repo()), QStringLiteral("work"));
    QCOMPARE(s.atBranch(folder + QStringLiteral("/kept.txt")).isEmpty(), !setAside);
    QCOMPARE(outcome.repositories, setAside ? QStringList() : done.left);
}

// A chat without a worktree of its own works in the project's checkout: a repository its guest
// made there is set aside as well, and the user's checked-out submodule stays.
void TestWorktreeSubmodules::setAsideInTheCheckout()
{
    SubmoduleScene s;
    const QString repo = s.fx.repo();
    s.submoduleAdd(s.library(QStringLiteral("library"), "lib\n"), QStringLiteral("lib"), repo);
    s.fx.git({"commit", "-q", "-m", "Submodule"}, repo);
    const QString at = repo + QStringLiteral("/vendored");
    QDir().mkpath(at);
    s.fx.git({"init", "-q", "-b", "main"}, at);
    s.fx.write(at, QStringLiteral("kept.txt"), "the agent's\n");
    s.fx.commitAll(at, QStringLiteral("Agent's history"));

    const QString into = s.fx.path(QStringLiteral("chat/repositories set aside"));
    const GuestRepositories::SetAside done = await(s.manager.setAsideGuestRepositoriesInCheckout(repo, repo, into));
    QCOMPARE(done.moved, QStringList{QStringLiteral("vendored")});
    QVERIFY(!QFileInfo::exists(at + QStringLiteral("/.git")));
    QVERIFY(QFileInfo(into + u'/' + GuestRepositories::setAsideName("vendored")).isDir());
    QCOMPARE(s.fx.read(at + QStringLiteral("/kept.txt")), QByteArray("the agent's\n"));
    QVERIFY(QFileInfo(repo + QStringLiteral("/lib/.git")).isFile());
}

// After "git submodule update --init --recursive" the submodule's own submodule is the user's
// as much as the submodule: nothing is set aside, and the commit has nothing to leave out.
void TestWorktreeSubmodules::nestedSubmodulesAreTheUsers()
{
    SubmoduleScene s;
    const QString inner = s.library(QStringLiteral("inner"), "inner\n");
    const QString outer = s.library(QStringLiteral("outer"), "outer\n");
    s.submoduleAdd(inner, QStringLiteral("b"), outer);
    s.fx.git({"commit", "-q", "-m", "Inner"}, outer);
    s.submoduleAdd(outer, QStringLiteral("a"), s.fx.repo());
    s.fx.git({"commit", "-q", "-m", "Outer"}, s.fx.repo());
    s.worktree = s.createChat();
    s.fx.git({"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init", "--recursive"}, s.worktree.path);
    QVERIFY(QFileInfo(s.worktree.path + QStringLiteral("/a/b/.git")).isFile());
    s.fx.write(s.worktree.path, QStringLiteral("work.txt"), "work\n");

    const GuestRepositories::SetAside done =
        await(s.manager.setAsideGuestRepositories(s.worktree, s.fx.path(QStringLiteral("set aside"))));
    QVERIFY2(done.isEmpty(), qPrintable(done.all().join(u',')));
    QVERIFY(QFileInfo(s.worktree.path + QStringLiteral("/a/b/.git")).isFile());
    QCOMPARE(s.fx.git({"rev-parse", "--show-toplevel"}, s.worktree.path + QStringLiteral("/a/b")),
             QDir(s.worktree.path + QStringLiteral("/a/b")).canonicalPath());

    const FinalizeOutcome outcome =
        await(s.manager.finalize(s.worktree, CommitOption::autoCommit(QStringLiteral("Agent work")), {}, true));
    QCOMPARE(outcome, FinalizeOutcome());
    QCOMPARE(s.fx.git({"show", s.worktree.branch + QStringLiteral(":work.txt")}, s.fx.repo()), QStringLiteral("work"));
}

void TestWorktreeSubmodules::commitStagesSubmodulesOnlyWithoutASandbox_data()
{
    QTest::addColumn<bool>("sandboxed");
    QTest::newRow("without a sandbox") << false;
    QTest::newRow("in a sandbox") << true;
}

// A bump of submodule "lib" and a new submodule "vendor/lib2", left uncommitted: recorded as
// git would record them without a sandbox; in one, both are left out, .gitmodules' entry for
// the new one with them, and the outcome names them.
void TestWorktreeSubmodules::commitStagesSubmodulesOnlyWithoutASandbox()
{
    QFETCH(bool, sandboxed);
    SubmoduleScene s;
    const QString lib = s.library(QStringLiteral("lib"), "one\n");
    const QString lib2 = s.library(QStringLiteral("lib2"), "two\n");
    s.submoduleAdd(lib, QStringLiteral("lib"), s.fx.repo());
    s.fx.git({"commit", "-q", "-m", "Lib"}, s.fx.repo());
    const QString libBefore = s.fx.git({"rev-parse", "main:lib"}, s.fx.repo());
    s.worktree = s.createChat();
    s.fx.git({"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"}, s.worktree.path);
    const QString checkedOut = s.worktree.path + QStringLiteral("/lib");
    s.fx.write(checkedOut, QStringLiteral("lib.txt"), "bumped\n");
    const QString bumped = s.fx.commitAll(checkedOut, QStringLiteral("Bump"));
    s.submoduleAdd(lib2, QStringLiteral("vendor/lib2"), s.worktree.path);
    s.fx.write(s.worktree.path, QStringLiteral("work.txt"), "work\n");

    const FinalizeOutcome outcome =
        await(s.manager.finalize(s.worktree, CommitOption::autoCommit(QStringLiteral("Agent work")), {}, sandboxed));
    QCOMPARE(s.fx.git({"show", s.worktree.branch + QStringLiteral(":work.txt")}, s.fx.repo()), QStringLiteral("work"));
    const QString gitmodules = s.fx.git({"show", s.worktree.branch + QStringLiteral(":.gitmodules")}, s.fx.repo());
    QVERIFY2(gitmodules.contains(QLatin1String("path = lib")), qPrintable(gitmodules));
    if (!sandboxed) {
        QCOMPARE(s.atBranch(QStringLiteral("lib")), s.fx.git({"rev-parse", "HEAD"}, checkedOut));
        QVERIFY(!bumped.isEmpty());
        QCOMPARE(s.atBranch(QStringLiteral("vendor/lib2")), s.fx.git({"rev-parse", "main"}, lib2));
        QVERIFY2(gitmodules.contains(QLatin1String("path = vendor/lib2")), qPrintable(gitmodules));
        QCOMPARE(outcome, FinalizeOutcome());
        return;
    }
    QCOMPARE(s.atBranch(QStringLiteral("lib")), libBefore);
    QCOMPARE(s.atBranch(QStringLiteral("vendor/lib2")), QString());
    // No entry left dangling: a clone's "git submodule update" still works.
    QVERIFY2(!gitmodules.contains(QLatin1String("vendor/lib2")), qPrintable(gitmodules));
    QCOMPARE(outcome.submodules, QStringList{QStringLiteral("lib")});
    QCOMPARE(outcome.repositories, QStringList{QStringLiteral("vendor/lib2")});
    QCOMPARE(outcome.gitmodules, QStringList{QStringLiteral("vendor/lib2")});
    const QString note = GuestRepositories::finalizeText(outcome);
    for (const char *named : {"\u201Clib\u201D", "\u201Cvendor/lib2\u201D", ".gitmodules", "sandbox"})
        QVERIFY2(note.contains(QString::fromUtf8(named)), qPrintable(note));
}

void TestWorktreeSubmodules::namesThatAreNotUtf8_data()
{
    // The folder as printf spells it, and its bytes.
    QTest::addColumn<QString>("spelt");
    QTest::addColumn<QByteArray>("folder");
    QTest::newRow("the byte 0xff") << "\\377" << QByteArray("\xff");
    QTest::newRow("Latin-1 caf\\xe9") << "caf\\351" << QByteArray("caf\xe9");
    QTest::newRow("below a folder") << "vendor/caf\\351" << QByteArray("vendor/caf\xe9");
}

// The agent's repository in a folder whose name is no UTF-8, with a filter and an fsmonitor
// that touch the marker: the commit records no submodule and none of its files, the set-aside
// moves its .git by the folder's bytes, nothing is made under another name, and neither the
// application's git nor the user's runs anything of it. Then its files are the agent's work.
void TestWorktreeSubmodules::namesThatAreNotUtf8()
{
    QFETCH(QString, spelt);
    QFETCH(QByteArray, folder);
    SubmoduleScene s;
    s.worktree = s.createChat();
    const QString command = s.markerCommand();
    const QByteArrayList before = entriesOf(s.worktree.path);
    const QByteArrayList userBefore = entriesOf(s.fx.repo());
    // Qt names files in text: the folder goes by its bytes, before the scene's folder does.
    const auto removeFolder =
        qScopeGuard([&] { s.fx.sh(QStringLiteral("rm -rf \"$(printf '%1')\"").arg(spelt), s.worktree.path); });
    s.fx.sh(QStringLiteral("d=\"$(printf '%1')\"; mkdir -p \"$d\"; cd \"$d\"; git init -q; echo s > s.txt; "
                           "echo '* filter=nested' > .gitattributes; git add -A; git commit -q -m Nested; "
                           "git config filter.nested.clean '%2'; git config core.fsmonitor '%2'; echo t > s.txt")
                .arg(spelt, command),
            s.worktree.path);
    s.fx.write(s.worktree.path, QStringLiteral("work.txt"), "work\n");
    const QByteArray at = QFile::encodeName(s.worktree.path) + '/' + folder;

    FinalizeOutcome outcome =
        await(s.manager.finalize(s.worktree, CommitOption::autoCommit(QStringLiteral("Agent work")), {}, true));
    QCOMPARE(s.fx.git({"show", s.worktree.branch + QStringLiteral(":work.txt")}, s.fx.repo()), QStringLiteral("work"));
    QVERIFY(Gitlinks::inListing(s.branchListing()).isEmpty());
    QVERIFY2(!s.branchListing().contains(folder), s.branchListing().constData());
    QCOMPARE(outcome.repositories, QStringList{Gitlinks::shown(folder)});
    QVERIFY(!QFile::exists(s.marker()));

    const QString into = s.fx.path(QStringLiteral("chat/repositories set aside"));
    const GuestRepositories::SetAside done = await(s.manager.setAsideGuestRepositories(s.worktree, into));
    QCOMPARE(done.moved, QStringList{Gitlinks::shown(folder)});
    QVERIFY(!existsAt(at + "/.git"));
    QVERIFY(existsAt(at + "/s.txt"));
    const QString kept = into + u'/' + GuestRepositories::setAsideName(folder);
    QCOMPARE(s.fx.git({"--git-dir=" + kept, "log", "-1", "--format=%s"}, s.fx.path(QString())), QStringLiteral("Nested"));
    for (const QStringList &args : {QStringList{"status"}, QStringList{"diff"}}) {
        const GitCommandResult plain = await(GitRunner::otherTool(QStringLiteral("git")).run(args, s.worktree.path));
        QVERIFY2(plain.ok(), qPrintable(plain.stderrText));
    }
    QVERIFY(!QFile::exists(s.marker()));
    // No folder of a name it was mistaken for, here or in the user's checkout.
    QByteArrayList expected = before;
    expected << "work.txt" << folder.left(folder.indexOf('/') < 0 ? folder.size() : folder.indexOf('/'));
    std::sort(expected.begin(), expected.end());
    QCOMPARE(entriesOf(s.worktree.path), expected);
    QCOMPARE(entriesOf(s.fx.repo()), userBefore);

    outcome = await(s.manager.finalize(s.worktree, CommitOption::autoCommit(QStringLiteral("More")), {}, true));
    QCOMPARE(outcome, FinalizeOutcome());
    QVERIFY(Gitlinks::inListing(s.branchListing()).isEmpty());
    QVERIFY2(s.branchListing().contains(folder + "/s.txt"), s.branchListing().constData());
    QVERIFY(!QFile::exists(s.marker()));
}

void TestWorktreeSubmodules::submoduleClonedInPlace_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::newRow("the user's, found before the start") << false;
    QTest::newRow("another made in its place after the start") << true;
}

// A submodule the user cloned in place (its .git a folder, as "git submodule add" of a clone
// there, or old git, leaves it) is the user's when the start found it: kept, and the commit
// leaves nothing out. A .git folder made there later is set aside.
void TestWorktreeSubmodules::submoduleClonedInPlace()
{
    QFETCH(bool, replaced);
    SubmoduleScene s;
    const QString lib = s.library(QStringLiteral("lib"), "one\n");
    s.submoduleAdd(lib, QStringLiteral("lib"), s.fx.repo());
    s.fx.git({"commit", "-q", "-m", "Lib"}, s.fx.repo());
    s.worktree = s.createChat();
    const QString at = s.worktree.path + QStringLiteral("/lib");
    QVERIFY(QDir(at).removeRecursively());
    s.fx.git({"clone", "-q", lib, at}, s.fx.path(QString()));
    QVERIFY(QFileInfo(at + QStringLiteral("/.git")).isDir());
    s.fx.write(s.worktree.path, QStringLiteral("work.txt"), "work\n");

    QVERIFY(GuestRepositories::vouchForEmbedded(s.worktree.path, "lib", s.commonDir()));
    QVERIFY(GuestRepositories::isHostSubmodule(s.worktree.path, "lib", QString(), s.commonDir()));
    if (replaced) {
        QVERIFY(QDir().rename(at + QStringLiteral("/.git"), s.fx.path(QStringLiteral("users-git"))));
        s.fx.git({"init", "-q"}, at);
        QVERIFY(!GuestRepositories::isHostSubmodule(s.worktree.path, "lib", QString(), s.commonDir()));
    }
    const QString into = s.fx.path(QStringLiteral("set aside"));
    const GuestRepositories::SetAside done = await(s.manager.setAsideGuestRepositories(s.worktree, into));
    QCOMPARE(done.moved, replaced ? QStringList{QStringLiteral("lib")} : QStringList());
    QCOMPARE(QFileInfo(at + QStringLiteral("/.git")).isDir(), !replaced);
    const FinalizeOutcome outcome =
        await(s.manager.finalize(s.worktree, CommitOption::autoCommit(QStringLiteral("Agent work")), {}, true));
    QCOMPARE(outcome, FinalizeOutcome());
    QCOMPARE(s.atBranch(QStringLiteral("lib")), s.fx.git({"rev-parse", "main"}, lib));
    QCOMPARE(s.fx.git({"show", s.worktree.branch + QStringLiteral(":work.txt")}, s.fx.repo()), QStringLiteral("work"));
}

void TestWorktreeSubmodules::gitmodulesKeepsTheBranchsSections_data()
{
    QTest::addColumn<bool>("addsASubmodule");
    QTest::newRow("a submodule added beside a stale section") << true;
    QTest::newRow("only a section added") << false;
}

// The branch's .gitmodules has a section whose submodule was taken out of the index ("git rm
// --cached"). The chat's commit keeps it and drops only what the chat added, says which, and
// counts that as something left out.
void TestWorktreeSubmodules::gitmodulesKeepsTheBranchsSections()
{
    QFETCH(bool, addsASubmodule);
    SubmoduleScene s;
    const QString lib = s.library(QStringLiteral("lib"), "one\n");
    s.submoduleAdd(lib, QStringLiteral("old"), s.fx.repo());
    s.fx.git({"commit", "-q", "-m", "Old"}, s.fx.repo());
    s.fx.git({"rm", "-q", "--cached", "old"}, s.fx.repo());
    s.fx.git({"commit", "-q", "-m", "Stale"}, s.fx.repo());
    s.worktree = s.createChat();
    if (addsASubmodule) {
        s.submoduleAdd(lib, QStringLiteral("vendor/lib2"), s.worktree.path);
    } else {
        QFile gitmodules(s.worktree.path + QStringLiteral("/.gitmodules"));
        QVERIFY(gitmodules.open(QIODevice::Append));
        gitmodules.write("[submodule \"vendor/lib2\"]\n\tpath = vendor/lib2\n\turl = ../elsewhere\n");
    }
    s.fx.write(s.worktree.path, QStringLiteral("work.txt"), "work\n");

    const FinalizeOutcome outcome =
        await(s.manager.finalize(s.worktree, CommitOption::autoCommit(QStringLiteral("Agent work")), {}, true));
    const QString gitmodules = s.fx.git({"show", s.worktree.branch + QStringLiteral(":.gitmodules")}, s.fx.repo());
    QVERIFY2(gitmodules.contains(QLatin1String("path = old")), qPrintable(gitmodules));
    QVERIFY2(!gitmodules.contains(QLatin1String("vendor/lib2")), qPrintable(gitmodules));
    QCOMPARE(outcome.gitmodules, QStringList{QStringLiteral("vendor/lib2")});
    QVERIFY(!outcome.isEmpty());
    const QString note = GuestRepositories::finalizeText(outcome);
    QVERIFY2(note.contains(QStringLiteral(".gitmodules section \u201Cvendor/lib2\u201D")), qPrintable(note));
    QVERIFY2(!note.contains(QLatin1String("old")), qPrintable(note));
}

QTEST_GUILESS_MAIN(TestWorktreeSubmodules)
#include "tst_worktreesubmodules.moc"
