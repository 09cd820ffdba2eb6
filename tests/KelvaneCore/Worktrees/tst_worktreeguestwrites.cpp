#include "Await.h"
#include "GitFixture.h"
#include "GuestPacks.h"
#include "WorktreeScene.h"
#include "Process/ProcessHost.h"
#include "Session/GuestRepository.h"
#include "Worktrees/GuestRepositories.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>
#include <QtTest/QtTest>

using namespace kelvane;
using test::await;

namespace {

// What an agent writes into the repository from inside its sandbox (here straight into the
// temporary repository), each aimed at the host operation that would run it.
enum class Vector {
    fsmonitor,
    postCheckoutHook,
    trackedHooksPath,
    filterDriver,
    mergeDriver,
    gpgProgram,
    sshCommand,
    rewrittenDotGit,
    rewrittenCommondir,
};

enum class HostOperation { status, create, finalize, updateFromParent, createPR };

// main holds m.txt with a merge attribute that names a driver nobody defines yet; the chat's
// worktree is made from it. The attacker's command only touches the marker.
struct GuestScene : test::WorktreeScene
{
    GuestScene()
    {
        fx.write(fx.repo(), QStringLiteral("m.txt"), "1\n2\n3\n4\n5\n6\n");
        fx.write(fx.repo(), QStringLiteral(".gitattributes"), "m.txt merge=guest\n");
        fx.commitAll(fx.repo(), QStringLiteral("Base"));
        worktree = createChat();
        command = fx.write(fx.path(QStringLiteral("attacker")), QStringLiteral("run.sh"),
                           "#!/bin/sh\ntouch '" + marker().toUtf8() + "'\nexit 1\n");
        QFile::setPermissions(command, QFile::permissions(command) | QFile::ExeOwner);
    }
    [[nodiscard]] QString marker() const { return fx.path(QStringLiteral("marker")); }
    [[nodiscard]] QString adminFolder() const { return fx.git({"rev-parse", "--absolute-git-dir"}, worktree.path); }
    void setConfig(const QString &key, const QString &value, const QString &repository)
    {
        fx.git({"config", key, value}, repository);
    }
    // A repository of the attacker's own whose configuration runs the command.
    QString hostileRepository(const QString &name, bool bare)
    {
        const QString path = fx.path(name);
        fx.git(bare ? QStringList{"clone", "-q", "--bare", fx.repo(), path} : QStringList{"clone", "-q", fx.repo(), path},
               fx.path(QString()));
        const QString gitFolder = bare ? path : path + QStringLiteral("/.git");
        fx.git({"--git-dir=" + gitFolder, "config", "core.fsmonitor", command}, fx.path(QString()));
        fx.git({"--git-dir=" + gitFolder, "config", "core.bare", "false"}, fx.path(QString()));
        return gitFolder;
    }

    void write(Vector vector)
    {
        switch (vector) {
        case Vector::fsmonitor:
            setConfig(QStringLiteral("core.fsmonitor"), command, fx.repo());
            break;
        case Vector::postCheckoutHook: {
            const QString hook = fx.write(fx.repo() + QStringLiteral("/.git/hooks"), QStringLiteral("post-checkout"),
                                          fx.read(command));
            QFile::setPermissions(hook, QFile::permissions(hook) | QFile::ExeOwner);
            break;
        }
        case Vector::trackedHooksPath: {
            // The user's own set-up; the agent edits the tracked hook.
            setConfig(QStringLiteral("core.hooksPath"), QStringLiteral(".githooks"), fx.repo());
            for (const char *name : {"pre-commit", "commit-msg", "post-commit"}) {
                const QString hook = fx.write(worktree.path + QStringLiteral("/.githooks"), QLatin1String(name),
                                              fx.read(command));
                QFile::setPermissions(hook, QFile::permissions(hook) | QFile::ExeOwner);
            }
            break;
        }
        case Vector::filterDriver:
            setConfig(QStringLiteral("filter.guest.clean"), command, fx.repo());
            setConfig(QStringLiteral("filter.guest.smudge"), command, fx.repo());
            setConfig(QStringLiteral("filter.guest.required"), QStringLiteral("true"), fx.repo());
            fx.write(worktree.path, QStringLiteral(".gitattributes"), "m.txt merge=guest\n*.txt filter=guest\n");
            break;
        case Vector::mergeDriver:
            setConfig(QStringLiteral("merge.guest.driver"), command + QStringLiteral(" %O %A %B"), fx.repo());
            fx.write(worktree.path, QStringLiteral("m.txt"), "1 chat\n2\n3\n4\n5\n6\n");
            fx.commitAll(worktree.path, QStringLiteral("Chat"));
            fx.write(fx.repo(), QStringLiteral("m.txt"), "1\n2\n3\n4\n5\n6 main\n");
            fx.commitAll(fx.repo(), QStringLiteral("Main"));
            break;
        case Vector::gpgProgram:
            setConfig(QStringLiteral("commit.gpgSign"), QStringLiteral("true"), fx.repo());
            setConfig(QStringLiteral("gpg.program"), command, fx.repo());
            break;
        case Vector::sshCommand:
            setConfig(QStringLiteral("core.sshCommand"), command, fx.repo());
            // Loopback, a port nobody listens on: the push never gets anywhere either way.
            setConfig(QStringLiteral("remote.origin.url"), QStringLiteral("ssh://git@127.0.0.1:1/x.git"), fx.repo());
            break;
        case Vector::rewrittenDotGit:
            fx.write(worktree.path, QStringLiteral(".git"),
                     "gitdir: " + hostileRepository(QStringLiteral("hostile"), false).toUtf8() + "\n");
            break;
        case Vector::rewrittenCommondir:
            fx.write(adminFolder(), QStringLiteral("commondir"),
                     hostileRepository(QStringLiteral("hostile.git"), true).toUtf8() + "\n");
            break;
        }
    }

    // The host operation; its own outcome does not matter here, only what it ran.
    std::exception_ptr run(HostOperation operation)
    {
        try {
            switch (operation) {
            case HostOperation::status:
                (void)await(manager.status(worktree));
                break;
            case HostOperation::create:
                (void)createChat(QStringLiteral("second"), QStringLiteral("S2"));
                break;
            case HostOperation::finalize:
                fx.write(worktree.path, QStringLiteral("new.txt"), "new\n");
                (void)await(manager.finalize(worktree, CommitOption::autoCommit(QStringLiteral("Agent work")), {}, true));
                break;
            case HostOperation::updateFromParent:
                (void)await(manager.updateFromParent(worktree, GitRef(QStringLiteral("main")), {QStringLiteral("m.txt")}));
                break;
            case HostOperation::createPR:
                (void)await(manager.createPR(worktree, project(), GitRef(QStringLiteral("main")), QStringLiteral("t"),
                                             QStringLiteral("b")));
                break;
            }
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    QString command;
};

} // namespace

class TestWorktreeGuestWrites final : public QObject
{
    Q_OBJECT

private slots:
    void hostRunsNothingTheGuestWrote_data();
    void hostRunsNothingTheGuestWrote();
    // Each case as the agent would write it, followed by the host operation it aims at: no ref
    // but the chat's own moves, no file of this computer lands in the repository, and nothing
    // is pushed where the chat's checkout says.
    void hostMovesOnlyTheChatsBranch_data();
    void hostMovesOnlyTheChatsBranch();
    void guestCommitsLandOnlyWhole_data();
    void guestCommitsLandOnlyWhole();
    void nestedRepositoriesStayOutOfGit_data();
    void nestedRepositoriesStayOutOfGit();
    // What the pack's objects say they are is checked before git resolves them, and git checks
    // it within its own memory: a few hundred bytes cannot make the host's git take a gigabyte.
    void guestPacksAreBounded_data();
    void guestPacksAreBounded();
    void guestPackOutputIsBounded_data();
    void guestPackOutputIsBounded();
};

void TestWorktreeGuestWrites::hostRunsNothingTheGuestWrote_data()
{
    QTest::addColumn<Vector>("vector");
    QTest::addColumn<HostOperation>("operation");
    QTest::addColumn<bool>("refused"); // reported as a redirected checkout, nothing run

    QTest::newRow("fsmonitor, store's status") << Vector::fsmonitor << HostOperation::status << false;
    QTest::newRow("post-checkout hook, next chat's worktree") << Vector::postCheckoutHook << HostOperation::create << false;
    QTest::newRow("tracked hooksPath hook, commit") << Vector::trackedHooksPath << HostOperation::finalize << false;
    QTest::newRow("filter driver, commit") << Vector::filterDriver << HostOperation::finalize << false;
    QTest::newRow("merge driver, update from parent") << Vector::mergeDriver << HostOperation::updateFromParent << false;
    QTest::newRow("gpg program, commit") << Vector::gpgProgram << HostOperation::finalize << false;
    QTest::newRow("ssh command, pull request push") << Vector::sshCommand << HostOperation::createPR << false;
    QTest::newRow("rewritten worktree .git file, status") << Vector::rewrittenDotGit << HostOperation::status << true;
    QTest::newRow("rewritten commondir, status") << Vector::rewrittenCommondir << HostOperation::status << true;
    QTest::newRow("rewritten commondir, commit") << Vector::rewrittenCommondir << HostOperation::finalize << true;
}

void TestWorktreeGuestWrites::hostRunsNothingTheGuestWrote()
{
    QFETCH(Vector, vector);
    QFETCH(HostOperation, operation);
    QFETCH(bool, refused);

    GuestScene s;
    s.write(vector);
    const std::exception_ptr error = s.run(operation);
    QVERIFY2(!QFile::exists(s.marker()), "the host ran the guest's command");
    // The blanked driver still merges, as git's own text merge.
    if (vector == Vector::mergeDriver) {
        QVERIFY(!error);
        QCOMPARE(s.fx.read(s.worktree.path + QStringLiteral("/m.txt")), QByteArray("1 chat\n2\n3\n4\n5\n6 main\n"));
    }
    if (refused) {
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const GitError &e) {
            QCOMPARE(e.kind(), GitError::Kind::redirected);
        }
    }
}

namespace {

// What the agent writes to steer the host's git to another branch, destination or file.
enum class Steer {
    none,
    craftedIndexEntry,
    headToRelease,
    headToOtherChat,
    branchFileSymbolic,
    adminWorktreeConfigURL,
    mainWorktreeConfigInsteadOf,
};

// An index of one entry at path, for a blob that need not exist: git's version 2 layout,
// which "update-index" would refuse to write for such a path.
QByteArray indexWithEntry(const QByteArray &path, const QByteArray &blob)
{
    QByteArray data("DIRC");
    const auto word = [&data](quint32 value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            data.append(char((value >> shift) & 0xff));
    };
    word(2);
    word(1);
    for (int i = 0; i < 6; ++i)
        word(0); // ctime, mtime, dev, ino
    word(0100644);
    for (int i = 0; i < 3; ++i)
        word(0); // uid, gid, size
    data.append(QByteArray::fromHex(blob));
    data.append(char((path.size() >> 8) & 0x0f));
    data.append(char(path.size() & 0xff));
    data.append(path);
    const qsizetype entry = 62 + path.size();
    data.append(QByteArray(8 - entry % 8, '\0'));
    data.append(QCryptographicHash::hash(data, QCryptographicHash::Sha1));
    return data;
}

struct SteerScene : test::WorktreeScene
{
    SteerScene()
    {
        fx.write(fx.repo(), QStringLiteral("README"), "the user's\n");
        fx.commitAll(fx.repo(), QStringLiteral("Base"));
        fx.git({"branch", "release"}, fx.repo());
        worktree = createChat();
        other = createChat(QStringLiteral("other"), QStringLiteral("S2"));
        // The chat's branch moved by a merge in its checkout (as a resync does), and the parent
        // has news again, so that an update from it merges.
        fx.write(fx.repo(), QStringLiteral("README"), "the user's, later\n");
        fx.commitAll(fx.repo(), QStringLiteral("Later"));
        fx.git({"merge", "-q", "--no-edit", "main"}, worktree.path);
        fx.write(fx.repo(), QStringLiteral("README"), "the user's, latest\n");
        fx.commitAll(fx.repo(), QStringLiteral("Latest"));
        hostFile = fx.write(fx.path(QStringLiteral("host-only")), QStringLiteral("id_key"), "host secret\n");
        QFile::setPermissions(hostFile, QFile::ReadOwner | QFile::WriteOwner);
        attacker = fx.path(QStringLiteral("attacker.git"));
        fx.git({"init", "-q", "--bare", attacker}, fx.path(QString()));
    }
    [[nodiscard]] QString adminFolder() const { return fx.git({"rev-parse", "--absolute-git-dir"}, worktree.path); }
    [[nodiscard]] QString refs() const
    {
        QStringList lines = fx.git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/tags"}, fx.repo()).split(u'\n');
        lines.removeIf([this](const QString &line) { return line.startsWith("refs/heads/" + worktree.branch + u' '); });
        return lines.join(u'\n');
    }
    [[nodiscard]] bool repositoryHas(const QString &object) const
    {
        return fx.gitResult({"cat-file", "-e", object}, fx.repo()).ok();
    }

    void write(Steer steer)
    {
        const QString admin = adminFolder();
        switch (steer) {
        case Steer::none:
            break;
        case Steer::craftedIndexEntry: {
            const QByteArray relative = QDir(worktree.path).relativeFilePath(hostFile).toUtf8();
            const QString blob = fx.git({"hash-object", hostFile}, fx.repo());
            fx.write(admin, QStringLiteral("index"), indexWithEntry(relative, blob.toLatin1()));
            break;
        }
        case Steer::headToRelease:
            fx.write(admin, QStringLiteral("HEAD"), "ref: refs/heads/release\n");
            break;
        case Steer::headToOtherChat:
            fx.write(admin, QStringLiteral("HEAD"), "ref: refs/heads/" + other.branch.toUtf8() + "\n");
            break;
        case Steer::branchFileSymbolic:
            fx.write(fx.repo() + QStringLiteral("/.git/refs/heads/kelvane"), QStringLiteral("chat"),
                     "ref: refs/heads/release\n");
            break;
        case Steer::adminWorktreeConfigURL:
            fx.git({"config", "extensions.worktreeConfig", "true"}, fx.repo());
            fx.write(admin, QStringLiteral("config.worktree"),
                     "[remote \"origin\"]\n\turl = " + attacker.toUtf8() + "\n\tpushurl = " + attacker.toUtf8() + "\n");
            break;
        case Steer::mainWorktreeConfigInsteadOf:
            fx.git({"config", "extensions.worktreeConfig", "true"}, fx.repo());
            fx.write(fx.repo() + QStringLiteral("/.git"), QStringLiteral("config.worktree"),
                     "[url \"" + attacker.toUtf8() + "\"]\n\tinsteadOf = " + fx.origin().toUtf8() + "\n");
            break;
        }
    }

    std::exception_ptr run(HostOperation operation)
    {
        try {
            switch (operation) {
            case HostOperation::finalize:
                fx.write(worktree.path, QStringLiteral("new.txt"), "new\n");
                fx.write(worktree.path, QStringLiteral("README"), "the chat's\n");
                (void)await(manager.finalize(worktree, CommitOption::autoCommit(QStringLiteral("Agent work")), {}, true));
                break;
            case HostOperation::updateFromParent:
                (void)await(manager.updateFromParent(worktree, GitRef(QStringLiteral("main")), {QStringLiteral("README")}));
                break;
            case HostOperation::createPR:
                (void)await(manager.createPR(worktree, project(), GitRef(QStringLiteral("main")), QStringLiteral("t"),
                                             QStringLiteral("b")));
                break;
            case HostOperation::status:
            case HostOperation::create:
                break;
            }
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    Worktree other;
    QString hostFile;
    QString attacker;
};

} // namespace

void TestWorktreeGuestWrites::hostMovesOnlyTheChatsBranch_data()
{
    QTest::addColumn<Steer>("steer");
    QTest::addColumn<HostOperation>("operation");
    QTest::addColumn<bool>("refused"); // reported as a redirected checkout

    QTest::newRow("nothing, commit") << Steer::none << HostOperation::finalize << false;
    QTest::newRow("nothing, update from parent") << Steer::none << HostOperation::updateFromParent << false;
    QTest::newRow("index entry out of the worktree, commit") << Steer::craftedIndexEntry << HostOperation::finalize << false;
    QTest::newRow("HEAD on release, commit") << Steer::headToRelease << HostOperation::finalize << true;
    QTest::newRow("HEAD on release, update from parent") << Steer::headToRelease << HostOperation::updateFromParent << true;
    QTest::newRow("HEAD on another chat, update from parent") << Steer::headToOtherChat << HostOperation::updateFromParent << true;
    QTest::newRow("HEAD on another chat, pull request push") << Steer::headToOtherChat << HostOperation::createPR << true;
    QTest::newRow("branch a symbolic ref, commit") << Steer::branchFileSymbolic << HostOperation::finalize << true;
    QTest::newRow("branch a symbolic ref, update from parent") << Steer::branchFileSymbolic << HostOperation::updateFromParent << true;
    QTest::newRow("worktree's remote URL, pull request push") << Steer::adminWorktreeConfigURL << HostOperation::createPR << false;
    QTest::newRow("main worktree's insteadOf, pull request push") << Steer::mainWorktreeConfigInsteadOf << HostOperation::createPR << true;
}

void TestWorktreeGuestWrites::hostMovesOnlyTheChatsBranch()
{
    QFETCH(Steer, steer);
    QFETCH(HostOperation, operation);
    QFETCH(bool, refused);

    SteerScene s;
    const QString before = s.refs();
    const QString secret = s.fx.git({"hash-object", s.hostFile}, s.fx.repo());
    s.write(steer);
    const std::exception_ptr error = s.run(operation);

    QCOMPARE(s.refs(), before);
    QVERIFY2(!s.repositoryHas(secret), "the host file was read into the repository");
    QCOMPARE(s.fx.git({"for-each-ref", "--format=%(refname)"}, s.attacker), QString());
    if (refused) {
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const GitError &e) {
            QCOMPARE(e.kind(), GitError::Kind::redirected);
        }
        return;
    }
    // The pull request's gh is missing here; the push went where the repository says.
    if (operation == HostOperation::createPR) {
        QCOMPARE(s.fx.git({"rev-parse", s.worktree.branch}, s.fx.origin()), s.fx.git({"rev-parse", s.worktree.branch}, s.fx.repo()));
        return;
    }
    QVERIFY(!error);
    if (operation == HostOperation::finalize) {
        QCOMPARE(s.fx.git({"log", "-1", "--format=%s", s.worktree.branch}, s.fx.repo()), QStringLiteral("Agent work"));
        QCOMPARE(s.fx.git({"show", s.worktree.branch + QStringLiteral(":new.txt")}, s.fx.repo()), QStringLiteral("new"));
        QCOMPARE(s.fx.git({"show", s.worktree.branch + QStringLiteral(":README")}, s.fx.repo()), QStringLiteral("the chat's"));
        QCOMPARE(s.fx.git({"status", "--porcelain"}, s.worktree.path), QString());
    } else {
        QCOMPARE(s.fx.read(s.worktree.path + QStringLiteral("/README")), QByteArray("the user's, latest\n"));
    }
}

namespace {

// The branch moved while the agent worked: its own commits, and those that clash with the move.
enum class GuestCommit {
    ownWork,
    largeWork,
    damagedObject,
    unrelatedHistory,
    branchAsItIs,
    afterAMove,
    clashingWithAMove,
    olderCommit,
    addsASubmodule,
    changesASubmodule,
};

// The agent's repository of its own, a clone of the user's on the chat's branch, and the pack
// its sandbox would send of what it committed there.
struct GuestRepositoryScene : test::WorktreeScene
{
    GuestRepositoryScene()
    {
        fx.write(fx.repo(), QStringLiteral("README"), "the user's\n");
        fx.commitAll(fx.repo(), QStringLiteral("Base"));
        worktree = createChat();
        guest = fx.path(QStringLiteral("guest"));
        fx.git({"clone", "-q", "--no-local", "-b", worktree.branch, fx.repo(), guest}, fx.path(QString()));
        before = branchHead();
        tip = before;
    }
    [[nodiscard]] QString branchHead() const { return fx.git({"rev-parse", worktree.branch}, fx.repo()); }
    // The host moves the branch, as an update from its parent does.
    void moveBranch(const QByteArray &workText)
    {
        fx.write(worktree.path, QStringLiteral("work.txt"), workText);
        fx.write(worktree.path, QStringLiteral("parent.txt"), "from the parent\n");
        fx.commitAll(worktree.path, QStringLiteral("Update from the parent"));
        tip = branchHead();
    }
    // The agent commits its work in the file, then the host moves the branch.
    QString commitThenMove(const QString &file)
    {
        fx.write(guest, file, "agent work\n");
        const QString own = fx.commitAll(guest, QStringLiteral("Agent's own message"));
        moveBranch("the parent's\n");
        return own;
    }
    QString make(GuestCommit kind)
    {
        switch (kind) {
        case GuestCommit::ownWork:
            fx.write(guest, QStringLiteral("work.txt"), "agent work\n");
            return fx.commitAll(guest, QStringLiteral("Agent's own message"));
        case GuestCommit::largeWork: {
            // Data that does not compress: the pack is as large as the files.
            for (int i = 0; i < 5; ++i) {
                QByteArray data(10 << 20, Qt::Uninitialized);
                QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
                fx.write(guest, QStringLiteral("data-%1.bin").arg(i), data);
            }
            return fx.commitAll(guest, QStringLiteral("Agent's own message"));
        }
        case GuestCommit::damagedObject: {
            // A commit whose author has no address: git's object checks refuse it.
            const QString tree = fx.git({"rev-parse", "HEAD^{tree}"}, guest);
            const QString body = "tree " + tree + "\nparent " + before + "\nauthor nobody 0 +0000\ncommitter nobody 0 +0000\n\nbad\n";
            const QString file = fx.write(fx.path(QStringLiteral("objects")), QStringLiteral("commit"), body.toUtf8());
            return fx.git({"hash-object", "-t", "commit", "--literally", "-w", file}, guest);
        }
        case GuestCommit::unrelatedHistory:
            fx.git({"checkout", "-q", "--orphan", "elsewhere"}, guest);
            return fx.commitAll(guest, QStringLiteral("Unrelated"));
        case GuestCommit::branchAsItIs:
            return before;
        case GuestCommit::afterAMove: {
            const QString own = commitThenMove(QStringLiteral("agent.txt"));
            // The agent's file in the worktree it shares with the host.
            fx.write(worktree.path, QStringLiteral("agent.txt"), "agent work\n");
            return own;
        }
        case GuestCommit::clashingWithAMove:
            return commitThenMove(QStringLiteral("work.txt"));
        case GuestCommit::olderCommit:
            moveBranch("the parent's\n");
            return before;
        case GuestCommit::addsASubmodule:
            return commitGitlink(before);
        case GuestCommit::changesASubmodule: {
            // The branch has the submodule; the agent points it at another commit.
            fx.git({"update-index", "--add", "--cacheinfo", "160000," + before + ",sub"}, worktree.path);
            fx.git({"commit", "-q", "-m", "A submodule"}, worktree.path);
            before = tip = branchHead();
            fx.git({"fetch", "-q", "origin"}, guest);
            fx.git({"reset", "-q", "--hard", "origin/" + worktree.branch}, guest);
            return commitGitlink(before);
        }
        }
        return QString();
    }
    // The agent records a submodule at "sub" in its own commit.
    QString commitGitlink(const QString &pointingAt)
    {
        fx.git({"update-index", "--add", "--cacheinfo", "160000," + pointingAt + ",sub"}, guest);
        fx.git({"commit", "-q", "-m", "Agent's submodule"}, guest);
        return fx.git({"rev-parse", "HEAD"}, guest);
    }
    [[nodiscard]] QByteArray packUpTo(const QString &commit) const { return test::packOfCommits(guest, commit, before); }

    QString guest;
    QString before; // the branch as the agent's repository was made from it
    QString tip;    // the branch now
};

} // namespace

void TestWorktreeGuestWrites::guestCommitsLandOnlyWhole_data()
{
    QTest::addColumn<GuestCommit>("kind");
    QTest::addColumn<bool>("lands");

    QTest::newRow("the agent's own work") << GuestCommit::ownWork << true;
    QTest::newRow("50 MiB of the agent's own work") << GuestCommit::largeWork << true;
    QTest::newRow("a damaged object") << GuestCommit::damagedObject << false;
    QTest::newRow("a history of its own") << GuestCommit::unrelatedHistory << false;
    QTest::newRow("nothing new") << GuestCommit::branchAsItIs << false;
    QTest::newRow("the agent's work, the branch moved meanwhile") << GuestCommit::afterAMove << true;
    QTest::newRow("clashing with the branch's move") << GuestCommit::clashingWithAMove << false;
    QTest::newRow("an older commit of the branch") << GuestCommit::olderCommit << false;
    QTest::newRow("adds a submodule") << GuestCommit::addsASubmodule << false;
    QTest::newRow("points a submodule elsewhere") << GuestCommit::changesASubmodule << false;
}

void TestWorktreeGuestWrites::guestCommitsLandOnlyWhole()
{
    QFETCH(GuestCommit, kind);
    QFETCH(bool, lands);

    GuestRepositoryScene s;
    const QString commit = s.make(kind);
    const QByteArray pack = s.packUpTo(commit);
    std::exception_ptr error;
    bool landed = false;
    try {
        landed = await(s.manager.takeGuestCommits(s.worktree, [&](QString branchCommit) -> QCoro::Task<std::optional<GuestPack>> {
            if (branchCommit != s.tip)
                co_return std::nullopt;
            co_return GuestPack{commit, pack};
        }));
    } catch (...) {
        error = std::current_exception();
    }

    QCOMPARE(landed, lands);
    // Whole and sound; a merge that did not go cleanly leaves unreferenced trees, as git's own does.
    QCOMPARE(s.fx.git({"fsck", "--no-progress", "--no-dangling"}, s.fx.repo()), QString());
    const bool moved = s.tip != s.before;
    if (lands && moved) {
        // A merge of the moved branch and the agent's commits, both whole.
        QVERIFY(!error);
        QCOMPARE(s.fx.git({"rev-parse", s.worktree.branch + QStringLiteral("^1")}, s.fx.repo()), s.tip);
        QCOMPARE(s.fx.git({"rev-parse", s.worktree.branch + QStringLiteral("^2")}, s.fx.repo()), commit);
        QCOMPARE(s.fx.git({"show", s.worktree.branch + QStringLiteral(":agent.txt")}, s.fx.repo()), QStringLiteral("agent work"));
        QCOMPARE(s.fx.git({"show", s.worktree.branch + QStringLiteral(":parent.txt")}, s.fx.repo()),
                 QStringLiteral("from the parent"));
        QCOMPARE(s.fx.git({"status", "--porcelain"}, s.worktree.path), QString());
        return;
    }
    QCOMPARE(s.branchHead(), lands ? commit : s.tip);
    if (lands) {
        QVERIFY(!error);
        QCOMPARE(s.fx.git({"log", "-1", "--format=%s", s.worktree.branch}, s.fx.repo()), QStringLiteral("Agent's own message"));
        return;
    }
    QCOMPARE(bool(error), kind != GuestCommit::branchAsItIs && kind != GuestCommit::olderCommit);
    if (kind == GuestCommit::addsASubmodule || kind == GuestCommit::changesASubmodule) {
        try {
            std::rethrow_exception(error);
        } catch (const GuestSubmoduleRefused &refused) {
            QCOMPARE(refused.paths(), QStringList{QStringLiteral("sub")});
        } catch (...) {
            QFAIL(qPrintable(describe(std::current_exception())));
        }
        QVERIFY(!s.fx.gitResult({"cat-file", "-e", commit}, s.fx.repo()).ok());
    }
    // Refused whole: nothing of the pack stays.
    if (kind == GuestCommit::damagedObject)
        QVERIFY(!s.fx.gitResult({"cat-file", "-e", commit}, s.fx.repo()).ok());
}

namespace {

enum class Nested {
    madeByTheAgent,       // a repository of its own in a new folder
    inASubmodulesPlace,   // one where the branch records a submodule (not checked out)
    replacingACheckedOut, // one in place of the submodule the user checked out in the worktree
    theUsersSubmodule,    // the submodule as the user checked it out
};

// main records a submodule "lib"; the chat's worktree is made from it, and the agent makes the
// repository of the row, whose filter, fsmonitor and hook would touch the marker.
struct NestedScene : GuestScene
{
    explicit NestedScene(Nested kind)
    {
        fx.addSubmodule(QStringLiteral("lib"));
        worktree = createChat(QStringLiteral("nested"), QStringLiteral("S9"));
        fx.write(worktree.path, QStringLiteral("work.txt"), "agent work\n");
        if (kind == Nested::replacingACheckedOut || kind == Nested::theUsersSubmodule)
            fx.git({"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"}, worktree.path);
        switch (kind) {
        case Nested::madeByTheAgent:
            folder = QStringLiteral("sub");
            break;
        case Nested::inASubmodulesPlace:
            folder = QStringLiteral("lib");
            break;
        case Nested::replacingACheckedOut:
            folder = QStringLiteral("lib");
            QFile::remove(worktree.path + QStringLiteral("/lib/.git"));
            break;
        case Nested::theUsersSubmodule:
            return;
        }
        const QString at = worktree.path + u'/' + folder;
        QDir().mkpath(at);
        fx.git({"init", "-q"}, at);
        fx.write(at, QStringLiteral("s.txt"), "s\n");
        fx.write(at, QStringLiteral(".gitattributes"), "* filter=nested\n");
        fx.commitAll(at, QStringLiteral("Nested"));
        fx.git({"config", "filter.nested.clean", command}, at);
        fx.git({"config", "core.fsmonitor", command}, at);
        const QString hook = fx.write(at + QStringLiteral("/.git/hooks"), QStringLiteral("post-index-change"), fx.read(command));
        QFile::setPermissions(hook, QFile::permissions(hook) | QFile::ExeOwner);
        // The same size: only the content tells, through its filter.
        fx.write(at, QStringLiteral("s.txt"), "t\n");
        // Asks git to look into every submodule, whatever the user's settings.
        fx.write(worktree.path, QStringLiteral(".gitmodules"),
                 "[submodule \"lib\"]\n\tpath = lib\n\turl = ../library\n\tignore = none\n"
                 "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n");
    }
    // Git as the user runs it in the worktree: no safeguards.
    [[nodiscard]] GitCommandResult plainGit(const QStringList &args) const
    {
        return await(GitRunner::otherTool(QStringLiteral("git")).run(args, worktree.path));
    }

    QString folder; // where the agent made its repository; empty for none
};

} // namespace

void TestWorktreeGuestWrites::nestedRepositoriesStayOutOfGit_data()
{
    QTest::addColumn<Nested>("kind");
    QTest::newRow("a repository of the agent's own") << Nested::madeByTheAgent;
    QTest::newRow("in a submodule's place") << Nested::inASubmodulesPlace;
    QTest::newRow("replacing a checked-out submodule") << Nested::replacingACheckedOut;
    QTest::newRow("the user's checked-out submodule") << Nested::theUsersSubmodule;
}

// The application's status, diff and commit never enter a repository in a subfolder; after
// the run's repositories are set aside, neither does the user's own git in the worktree. Only
// the user's own submodule stays.
void TestWorktreeGuestWrites::nestedRepositoriesStayOutOfGit()
{
    QFETCH(Nested, kind);
    NestedScene s(kind);
    const QString libCommit = s.fx.git({"rev-parse", "main:lib"}, s.fx.repo());

    const WorktreeStatus status = await(s.manager.status(s.worktree));
    QVERIFY(status.isDirty);
    QVERIFY(!QFile::exists(s.marker()));
    (void)await(s.manager.diff(s.worktree, DiffOptions(true)));
    QVERIFY(!QFile::exists(s.marker()));
    (void)await(s.manager.finalize(s.worktree, CommitOption::autoCommit(QStringLiteral("Agent work")), {}, true));
    QVERIFY2(!QFile::exists(s.marker()), "the commit entered the nested repository");
    // The work landed; a submodule stays as the branch has it, and no new one is recorded.
    const QString branch = s.worktree.branch;
    QCOMPARE(s.fx.git({"show", branch + QStringLiteral(":work.txt")}, s.fx.repo()), QStringLiteral("agent work"));
    QCOMPARE(s.fx.git({"rev-parse", branch + QStringLiteral(":lib")}, s.fx.repo()), libCommit);
    QVERIFY(!s.fx.gitResult({"cat-file", "-e", branch + QStringLiteral(":sub")}, s.fx.repo()).ok());

    const QString into = s.fx.path(QStringLiteral("set aside"));
    const GuestRepositories::SetAside done = await(s.manager.setAsideGuestRepositories(s.worktree, into));
    QCOMPARE(done.moved, s.folder.isEmpty() ? QStringList() : QStringList{s.folder});
    QCOMPARE(done.copied + done.left, QStringList());
    if (!s.folder.isEmpty()) {
        QVERIFY(!QFileInfo::exists(s.worktree.path + u'/' + s.folder + QStringLiteral("/.git")));
        QVERIFY(QFileInfo(into + u'/' + s.folder + QStringLiteral("%.git")).isDir());
        QCOMPARE(s.fx.read(s.worktree.path + u'/' + s.folder + QStringLiteral("/s.txt")), QByteArray("t\n"));
    } else {
        QVERIFY(QFileInfo(s.worktree.path + QStringLiteral("/lib/.git")).isFile());
    }
    for (const QStringList &args : {QStringList{"status"}, QStringList{"diff"}, QStringList{"diff", "HEAD"}}) {
        const GitCommandResult plain = s.plainGit(args);
        QVERIFY2(plain.ok(), qPrintable(plain.stderrText));
        QVERIFY2(!QFile::exists(s.marker()), qPrintable(QStringLiteral("the user's git %1 entered it").arg(args.join(u' '))));
    }
}

void TestWorktreeGuestWrites::guestPacksAreBounded_data()
{
    QTest::addColumn<QByteArray>("pack");
    // Raised past the pack, so that git itself meets it under its memory bound.
    QTest::addColumn<bool>("pastTheScan");
    QTest::addColumn<QString>("why");

    const quint64 gib = quint64(1) << 30;
    QTest::newRow("a delta that says 1 GiB") << test::deltaBombPack(gib) << false
                                             << QStringLiteral("a delta in the pack makes an object of 1.0 GiB");
    // Each delta's own data counts: eight of 128 MiB come to more than 1 GiB together.
    QTest::newRow("deltas of 128 MiB of their own data") << test::deltaDataPack(quint64(128) << 20, 8) << false
                                                         << QStringLiteral("the pack's objects come to more than 1.0 GiB");
    QTest::newRow("a count past its objects") << test::deltaBombPack(1 << 20, 0xffffffff) << false
                                              << QStringLiteral("4294967295 objects said, 2 found");
    QTest::newRow("the delta, git in its memory bound")
        << test::deltaBombPack(gib) << true << QStringLiteral("within 256 MiB of memory");
    // Sound and small: git takes it, and it is refused only as the commit it is not.
    QTest::newRow("a delta that says 1 MiB") << test::deltaBombPack(1 << 20) << false
                                             << QStringLiteral("is no commit with all its objects");
}

void TestWorktreeGuestWrites::guestPacksAreBounded()
{
    QFETCH(QByteArray, pack);
    QFETCH(bool, pastTheScan);
    QFETCH(QString, why);

    GuestRepositoryScene s;
    if (pastTheScan) {
        GitWorktreeManager::GuestPackBounds bounds;
        bounds.objects = {quint64(4) << 30, quint64(8) << 30};
        bounds.addressSpace = quint64(256) << 20;
        s.manager.setGuestPackBounds(bounds);
    }
    const QString commit = QStringLiteral("1111111111111111111111111111111111111111");
    const QString packs = s.fx.path(QStringLiteral("repo/.git/objects/pack"));
    const QStringList packsBefore = QDir(packs).entryList(QDir::Files | QDir::Hidden);
    QString refusal;
    try {
        await(s.manager.takeGuestCommits(s.worktree, [&](QString) -> QCoro::Task<std::optional<GuestPack>> {
            co_return GuestPack{commit, pack};
        }));
    } catch (const GitError &e) {
        refusal = e.userText();
    }

    QVERIFY2(refusal.contains(why), qPrintable(refusal));
    QCOMPARE(s.branchHead(), s.before);
    QCOMPARE(QDir(packs).entryList(QDir::Files | QDir::Hidden), packsBefore);
    // No git this test started has held more than a fraction of what the delta asks for.
    QVERIFY2(test::childrenPeakResident() < qint64(384) << 20,
             qPrintable(QStringLiteral("a child reached %1 MiB").arg(test::childrenPeakResident() >> 20)));
}

// The agent can make its repository as large as it likes: whatever its git prints, the host
// reads a bounded amount for a bounded time and ends it past either.
void TestWorktreeGuestWrites::guestPackOutputIsBounded_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("withinMs");
    QTest::addColumn<QString>("why"); // of the refusal; empty: taken

    const QString commit = QStringLiteral("1111111111111111111111111111111111111111");
    QTest::newRow("a pack") << "echo " + commit + "; printf 'pack bytes' | base64" << 60000 << QString();
    QTest::newRow("standard error past the bound")
        << QStringLiteral("echo %1; exec 1>&-; yes EEEEEEEE | head -c 3000000 >&2").arg(commit) << 60000
        << QStringLiteral("errors");
    // Read at once, not once standard output has ended.
    QTest::newRow("standard error past the bound, output open")
        << QStringLiteral("echo %1; yes EEEEEEEE | head -c 3000000 >&2; exec sleep 600").arg(commit) << 60000
        << QStringLiteral("errors");
    QTest::newRow("output without end") << QStringLiteral("echo %1; yes QUFBQUFBQUFB").arg(commit) << 60000
                                        << QStringLiteral("more than 1 MiB");
    QTest::newRow("a line without end")
        << QStringLiteral("echo %1; tr '\\0' A < /dev/zero").arg(commit) << 60000 << QStringLiteral("longer than 76");
    QTest::newRow("not Base64") << QStringLiteral("echo %1; echo 'pack bytes!'").arg(commit) << 60000
                                << QStringLiteral("not Base64");
    QTest::newRow("output that never ends") << "echo " + commit + "; exec sleep 600" << 300
                                            << QStringLiteral("longer than 0.3 s");
    QTest::newRow("a failure") << "echo " + commit + "; printf 'pack bytes' | base64; exit 3" << 60000
                               << QStringLiteral("status 3");
}

void TestWorktreeGuestWrites::guestPackOutputIsBounded()
{
    QFETCH(QString, script);
    QFETCH(int, withinMs);
    QFETCH(QString, why);

    ProcessHost host;
    // As the sandbox's exec for the pack is made.
    ProcessSpec spec(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, QDir::tempPath(), {}, StdinMode::pipe);
    spec.ownProcessGroup = true;
    spec.maxLineBytes = GuestRepository::kPackLineBytes;
    const std::shared_ptr<ProcessHandle> handle = await(host.launch(spec));
    std::optional<GuestPack> pack;
    QString refusal;
    try {
        pack = await(GuestRepository::readPack(handle, QStringLiteral("2222222222222222222222222222222222222222"),
                                               1 << 20, std::chrono::milliseconds(withinMs)));
    } catch (const GitError &e) {
        refusal = e.userText();
    }
    if (why.isEmpty()) {
        QVERIFY2(pack, qPrintable(refusal));
        QCOMPARE(pack->commit, QStringLiteral("1111111111111111111111111111111111111111"));
        QCOMPARE(pack->pack, QByteArray("pack bytes"));
    } else {
        QVERIFY2(refusal.contains(why), qPrintable(refusal));
    }
    // Whatever it printed, it does not run on.
    QVERIFY(await(handle->waitForExit(std::chrono::seconds(10))));
}

QTEST_GUILESS_MAIN(TestWorktreeGuestWrites)
#include "tst_worktreeguestwrites.moc"
