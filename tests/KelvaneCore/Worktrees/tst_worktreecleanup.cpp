/*
 * Runs the end of a worktree's life against real git repositories: discard, reclaim, restore and
 * reconcile, plus the parser for git's worktree listing. The repository tests build a
 * CleanupScene, which starts out with a worktree on the branch kelvane/chat, bring it into some
 * state through the fixture or the file system, await the manager's calls and then ask git and the
 * disk what is left. A failure leaves await as a GitError, which thrown turns into an optional, so
 * a test can check both the error and what the failed call left untouched.
 */
#include "Await.h"
#include "GitFixture.h"
#include "Thrown.h"
#include "Util/FilePaths.h"
#include "WorktreeScene.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using test::await;

namespace {

// Starts with one worktree already made, so a test can damage or change it at once. The slug is
// passed for both arguments of createChat, and the worktree made for "chat" sits on kelvane/chat,
// the branch name the tests spell out.
struct CleanupScene : test::WorktreeScene
{
    CleanupScene() { worktree = create(QStringLiteral("chat")); }
    Worktree create(const QString &slug) { return createChat(slug, slug); }
    // Asks for the full name under refs/heads, so a tag of the same name does not count as the
    // branch. The question goes to the main repository and can still be answered when the
    // worktree's folder is gone.
    [[nodiscard]] bool branchExists(const QString &branch)
    {
        return fx.gitResult({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, fx.repo()).ok();
    }
    [[nodiscard]] QString listing() { return fx.git({"worktree", "list", "--porcelain"}, fx.repo()); }
};

} // namespace

// The tests share no state: those that need a repository make their own scene, so a worktree
// locked or a setting changed in one does not reach the next.
class TestWorktreeCleanup final : public QObject
{
    Q_OBJECT

private slots:
    void discard_data();
    void discard();
    void reclaimAndRestore();
    void reclaimOfACleanWorktree();
    void reclaimWithoutTheFolder();
    void reclaimWhenGitRefusesRemoval();
    void reclaimStopsWhenTheCommitFails();
    void restoreOfAPresentWorktree();
    void cleanupOutsideAWorktree_data();
    void cleanupOutsideAWorktree();
    void restoreOfAMissingBranch();
    void reconcile();
    void reconcileThroughLinks();
    void worktreeList_data();
    void worktreeList();
};

// folderGone stands for the folder and for git's record of it, which discard() checks separately;
// the two have to agree in every row.
void TestWorktreeCleanup::discard_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("error"); // command text of the failure, empty for none
    QTest::addColumn<bool>("folderGone");
    QTest::addColumn<bool>("branchGone");

    QTest::newRow("forced, folder deleted by hand") << QStringLiteral("deleted") << true << QString() << true << true;
    QTest::newRow("forced, uncommitted and untracked work") << QStringLiteral("dirty") << true << QString() << true << true;
    QTest::newRow("forced, unmerged commits") << QStringLiteral("unmerged") << true << QString() << true << true;
    // The guest moved its worktree away and linked to it in its place: the link goes, what it
    // names keeps every file.
    QTest::newRow("forced, the folder swapped for a link") << QStringLiteral("linked") << true << QString() << true << true;
    QTest::newRow("unforced, merged and clean") << QStringLiteral("merged") << false << QString() << true << true;
    // The two unforced failures stop at different steps. Uncommitted work fails at the worktree
    // removal, so folder and branch both stay; unmerged commits fail only at the branch deletion
    // that follows, so the folder is already gone and the branch remains.
    QTest::newRow("unforced, uncommitted work") << QStringLiteral("dirty") << false << QStringLiteral("git worktree remove") << false << false;
    QTest::newRow("unforced, unmerged commits") << QStringLiteral("unmerged") << false << QStringLiteral("git branch -d kelvane/chat")
                                                << true << false;
}

void TestWorktreeCleanup::discard()
{
    QFETCH(QString, state);
    QFETCH(bool, force);
    QFETCH(QString, error);
    QFETCH(bool, folderGone);
    QFETCH(bool, branchGone);

    CleanupScene s;
    const QString path = s.worktree.path;
    if (state == QLatin1String("deleted")) {
        QVERIFY(QDir(path).removeRecursively());
    } else if (state == QLatin1String("linked")) {
        // kept.txt moves away with the folder and is looked for under the new name afterwards: a
        // removal that went through the link would have deleted it there.
        s.fx.write(path, QStringLiteral("kept.txt"), "kept\n");
        QVERIFY(QFile::rename(path, path + QStringLiteral(".away")));
        QVERIFY(QFile::link(path + QStringLiteral(".away"), path));
    } else if (state == QLatin1String("dirty")) {
        s.fx.write(path, QStringLiteral("README"), "edited\n");
        s.fx.write(path, QStringLiteral("new.txt"), "new\n");
    } else if (state == QLatin1String("unmerged") || state == QLatin1String("merged")) {
        s.fx.write(path, QStringLiteral("work.txt"), "work\n");
        s.fx.commitAll(path, QStringLiteral("Work"));
        if (state == QLatin1String("merged"))
            s.fx.git({"merge", "-q", "kelvane/chat"}, s.fx.repo());
    }

    const auto failure = test::thrown<GitError>([&] { await(s.manager.discard(s.worktree, s.project(), force)); });

    QCOMPARE(failure.has_value(), !error.isEmpty());
    if (failure) {
        QCOMPARE(failure->kind(), GitError::Kind::commandFailed);
        QCOMPARE(failure->text(), error);
        QVERIFY(failure->status() != 0);
        QVERIFY(!failure->stderrText().isEmpty());
    }
    // QFileInfo::exists follows links and is false for a dangling one, so the link is asked about
    // separately; otherwise a link left behind could pass as gone.
    QCOMPARE(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink(), folderGone);
    if (state == QLatin1String("linked"))
        QCOMPARE(test::GitFixture::read(path + QStringLiteral(".away/kept.txt")), QByteArray("kept\n"));
    QCOMPARE(!s.branchExists(QStringLiteral("kelvane/chat")), branchGone);
    // The newline ends the path, so a record of a longer path that begins the same way, such as
    // one ending in chat.away, is not taken for this one.
    QCOMPARE(!s.listing().contains(QStringLiteral("worktree ") + path + QLatin1Char('\n')), folderGone);
}

void TestWorktreeCleanup::reclaimAndRestore()
{
    CleanupScene s;
    const QString path = s.worktree.path;
    s.fx.write(path, QStringLiteral("README"), "edited\n");
    s.fx.write(path, QStringLiteral("new.txt"), "new\n");
    s.fx.write(path, QStringLiteral(".kelvane/attachments/0badf00d-a.png"), "png");
    const QString before = s.fx.git({"rev-parse", "kelvane/chat"}, s.fx.repo());

    await(s.manager.reclaim(s.worktree, s.project()));

    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!s.listing().contains(path));
    // The parent of the new tip is the old tip, so reclaim added exactly one commit for the edited
    // and the untracked file together.
    QCOMPARE(s.fx.git({"rev-parse", "kelvane/chat~1"}, s.fx.repo()), before);
    QCOMPARE(s.fx.git({"log", "-1", "--format=%s", "kelvane/chat"}, s.fx.repo()), QStringLiteral("WIP (archived worktree cleanup)"));
    QCOMPARE(s.fx.git({"show", "--name-only", "--format=", "kelvane/chat"}, s.fx.repo()), QStringLiteral("README\nnew.txt"));

    await(s.manager.restore(s.worktree, s.project()));

    QCOMPARE(s.fx.git({"symbolic-ref", "--short", "HEAD"}, path), QStringLiteral("kelvane/chat"));
    QCOMPARE(test::GitFixture::read(path + QStringLiteral("/new.txt")), QByteArray("new\n"));
    QCOMPARE(test::GitFixture::read(path + QStringLiteral("/README")), QByteArray("edited\n"));
    // An empty status together with the edited README shows that the work comes back as committed:
    // restore checks out the branch with the cleanup commit still on it and does not turn it into
    // uncommitted changes again.
    QCOMPARE(s.fx.git({"status", "--porcelain", "--untracked-files=all"}, path), QString());
    // Ignored attachments were not committed and do not come back.
    QVERIFY(!QFileInfo::exists(path + QStringLiteral("/.kelvane")));
}

void TestWorktreeCleanup::reclaimOfACleanWorktree()
{
    CleanupScene s;
    const QString before = s.fx.git({"rev-parse", "kelvane/chat"}, s.fx.repo());
    await(s.manager.reclaim(s.worktree, s.project()));
    QVERIFY(!QFileInfo::exists(s.worktree.path));
    // With nothing to commit the tip does not move, so a clean worktree gets no empty cleanup
    // commit.
    QCOMPARE(s.fx.git({"rev-parse", "kelvane/chat"}, s.fx.repo()), before);
}

void TestWorktreeCleanup::reclaimWithoutTheFolder()
{
    CleanupScene s;
    QVERIFY(QDir(s.worktree.path).removeRecursively());
    // Only the prune runs, and whatever it reports does not matter.
    GitWorktreeManager noGit{GitRunner(QStringLiteral("/nonexistent/git"))};
    // There is no git to run at this path, yet reclaim must return without throwing when the
    // folder is already gone. The second call has a working git and shows that the stale record is
    // then dropped, while the branch stays.
    await(noGit.reclaim(s.worktree, s.project()));
    await(s.manager.reclaim(s.worktree, s.project()));
    QVERIFY(!s.listing().contains(s.worktree.path));
    QVERIFY(s.branchExists(QStringLiteral("kelvane/chat")));
}

void TestWorktreeCleanup::reclaimWhenGitRefusesRemoval()
{
    CleanupScene s;
    s.fx.write(s.worktree.path, QStringLiteral("new.txt"), "new\n");
    // git refuses to remove a locked worktree. The refusal must not come out of reclaim as an
    // error: the work is already committed by then, and the folder simply stays.
    s.fx.git({"worktree", "lock", "--reason", "held", s.worktree.path}, s.fx.repo());

    await(s.manager.reclaim(s.worktree, s.project()));

    QVERIFY(QFileInfo::exists(s.worktree.path));
    QCOMPARE(s.fx.git({"log", "-1", "--format=%s", "kelvane/chat"}, s.fx.repo()), QStringLiteral("WIP (archived worktree cleanup)"));
}

void TestWorktreeCleanup::reclaimStopsWhenTheCommitFails()
{
    CleanupScene s;
    s.fx.write(s.worktree.path, QStringLiteral("new.txt"), "new\n");
    // No name to commit under (hooks, which would refuse it too, never run).
    s.fx.git({"config", "user.name", ""}, s.fx.repo());

    const auto failure = test::thrown<GitError>([&] { await(s.manager.reclaim(s.worktree, s.project())); });

    QVERIFY(failure.has_value());
    // Said as what is missing, not as git's words.
    QCOMPARE(failure->kind(), GitError::Kind::noCommitIdentity);
    QCOMPARE(failure->userText(), GitError::noCommitIdentityText());
    // The commit comes before the removal, so when it fails the folder, the uncommitted file and
    // git's record are all still there.
    QVERIFY(QFileInfo::exists(s.worktree.path + QStringLiteral("/new.txt")));
    QVERIFY(s.listing().contains(s.worktree.path));
}

void TestWorktreeCleanup::restoreOfAPresentWorktree()
{
    CleanupScene s;
    s.fx.write(s.worktree.path, QStringLiteral("new.txt"), "new\n");
    const QString before = s.listing();
    await(s.manager.restore(s.worktree, s.project()));
    // Restoring a worktree that is in place changes nothing: the listing is the same and the
    // uncommitted file survives, which a fresh checkout would not have kept.
    QCOMPARE(s.listing(), before);
    QCOMPARE(test::GitFixture::read(s.worktree.path + QStringLiteral("/new.txt")), QByteArray("new\n"));
}

void TestWorktreeCleanup::cleanupOutsideAWorktree_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("reclaim"); // else restore
    // git worktree remove that fails part way drops git's record and the .git file, leaving a
    // plain folder inside the main checkout.
    QTest::newRow("reclaim, .git file gone") << QStringLiteral("unlinked") << true;
    QTest::newRow("reclaim, another branch checked out") << QStringLiteral("otherBranch") << true;
    QTest::newRow("restore, .git file gone") << QStringLiteral("unlinked") << false;
    QTest::newRow("restore, another branch checked out") << QStringLiteral("otherBranch") << false;
}

void TestWorktreeCleanup::cleanupOutsideAWorktree()
{
    QFETCH(QString, damage);
    QFETCH(bool, reclaim);
    CleanupScene s;
    const QString path = s.worktree.path;
    // Without its .git file the folder is just a part of the main checkout around it. A git
    // command run there finds the main repository, so a cleanup commit would land on main, which
    // is why main's tip is compared below.
    if (damage == QLatin1String("unlinked")) {
        QVERIFY(QFile::remove(path + QStringLiteral("/.git")));
        s.fx.git({"worktree", "prune"}, s.fx.repo());
    } else {
        // The folder is still a worktree of the repository, but a commit made in it would go to
        // elsewhere and not to the chat's branch.
        s.fx.git({"switch", "-c", "elsewhere"}, path);
    }
    s.fx.write(path, QStringLiteral("README"), "edited\n");
    const QString mainBefore = s.fx.git({"rev-parse", "main"}, s.fx.repo());
    const QString chatBefore = s.fx.git({"rev-parse", "kelvane/chat"}, s.fx.repo());
    // Taken after the README edit, so whatever that edit shows in the main checkout is part of the
    // state to be kept.
    const QString statusBefore = s.fx.git({"status", "--porcelain"}, s.fx.repo());

    const auto failure = test::thrown<GitError>([&] {
        await(reclaim ? s.manager.reclaim(s.worktree, s.project()) : s.manager.restore(s.worktree, s.project()));
    });

    // Comparing optionals covers both ways to go wrong: no error at all, and an error other than
    // this one for this path.
    QCOMPARE(failure, std::optional<GitError>(GitError::notAGitRepo(path)));
    QCOMPARE(s.fx.git({"rev-parse", "main"}, s.fx.repo()), mainBefore);
    QCOMPARE(s.fx.git({"rev-parse", "kelvane/chat"}, s.fx.repo()), chatBefore);
    QCOMPARE(s.fx.git({"status", "--porcelain"}, s.fx.repo()), statusBefore);
    QCOMPARE(test::GitFixture::read(path + QStringLiteral("/README")), QByteArray("edited\n"));
}

void TestWorktreeCleanup::restoreOfAMissingBranch()
{
    CleanupScene s;
    // Reclaim has to come first, because git does not delete a branch that is checked out in a
    // worktree.
    await(s.manager.reclaim(s.worktree, s.project()));
    s.fx.git({"branch", "-D", "kelvane/chat"}, s.fx.repo());
    QVERIFY(QDir(QFileInfo(s.worktree.path).absolutePath()).removeRecursively());

    const auto failure = test::thrown<GitError>([&] { await(s.manager.restore(s.worktree, s.project())); });

    QVERIFY(failure.has_value());
    QCOMPARE(failure->kind(), GitError::Kind::commandFailed);
    QCOMPARE(failure->text(), QStringLiteral("git worktree add ") + s.worktree.path + QStringLiteral(" kelvane/chat"));
    // 128 is the status git exits with on a fatal error, here because the branch to check out no
    // longer exists.
    QCOMPARE(failure->status(), 128);
    // The parent folder made for it stays.
    QVERIFY(QFileInfo(QFileInfo(s.worktree.path).absolutePath()).isDir());
}

void TestWorktreeCleanup::reconcile()
{
    CleanupScene s;
    const Worktree known = s.worktree;
    const Worktree unknown = s.create(QStringLiteral("forgotten"));
    const Worktree deleted = s.create(QStringLiteral("deleted"));
    const Worktree stale = s.create(QStringLiteral("stale"));
    const QString byHand = s.fx.path(QStringLiteral("by-hand"));
    s.fx.git({"worktree", "add", "-q", "--detach", byHand}, s.fx.repo());
    // This folder's record is pruned before stale is deleted; the other way round the prune would
    // drop both, and git would no longer list stale when reconcile starts.
    QVERIFY(QDir(deleted.path).removeRecursively());
    s.fx.git({"worktree", "prune"}, s.fx.repo());
    // Deleted but not yet pruned: git still lists it until reconcile prunes.
    QVERIFY(QDir(stale.path).removeRecursively());

    Worktree movedRecord = known; // a second record of the same folder counts once
    movedRecord.sessionID = SessionID(QStringLiteral("other"));
    // Of the records passed in, known matches git's list and deleted does not. The worktrees
    // forgotten, stale and by-hand are in git but not passed, so they count as orphans on git's
    // side.
    const QList<Orphan> orphans = await(s.manager.reconcile(s.project(), {known, deleted, movedRecord}));

    const auto resolved = [](const QString &p) { return FilePaths::resolvingSymlinks(p); };
    QList<Orphan> inGit{Orphan{Orphan::Kind::inGitNotDB, resolved(byHand), std::nullopt},
                        Orphan{Orphan::Kind::inGitNotDB, resolved(unknown.path), std::nullopt},
                        Orphan{Orphan::Kind::inGitNotDB, resolved(stale.path), std::nullopt}};
    // Three from git and one from the records: the second record of the known folder adds none.
    QCOMPARE(orphans.size(), 4);
    // The order among git's three orphans is left open, so their paths are compared as a set. They
    // must still come before the one from the records, which is expected at index 3.
    QCOMPARE(QSet<QString>({*orphans[0].path, *orphans[1].path, *orphans[2].path}),
             QSet<QString>({*inGit[0].path, *inGit[1].path, *inGit[2].path}));
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(orphans[i].kind, Orphan::Kind::inGitNotDB);
        QCOMPARE(orphans[i].branch, std::optional<QString>());
    }
    // An orphan from the records keeps its stored path and branch, whereas those from git carry a
    // resolved path and no branch, even where the worktree has one.
    QCOMPARE(orphans[3], (Orphan{Orphan::Kind::inDBNotGit, deleted.path, deleted.branch}));
    QVERIFY(!s.listing().contains(stale.path)); // pruned
}

void TestWorktreeCleanup::reconcileThroughLinks()
{
    CleanupScene s;
    // The project and its stored worktree path both reached through a link.
    const QString link = s.fx.path(QStringLiteral("link-to-repo"));
    QVERIFY(QFile::link(s.fx.repo(), link));
    Worktree viaLink = s.worktree;
    // The same folder as the scene's worktree under another spelling. git lists the real path, so
    // the two match only if links are resolved before comparing.
    viaLink.path = link + QStringLiteral("/.kelvane/worktrees/chat");
    const QList<Orphan> orphans = await(s.manager.reconcile(s.fx.project(link), {viaLink}));
    QCOMPARE(orphans, QList<Orphan>{});

    // With no records the worktree is an orphan, reported under its resolved path and not the one
    // through the link.
    const QList<Orphan> none = await(s.manager.reconcile(s.fx.project(link), {}));
    QCOMPARE(none, (QList<Orphan>{Orphan{Orphan::Kind::inGitNotDB, FilePaths::resolvingSymlinks(s.worktree.path), std::nullopt}}));
}

void TestWorktreeCleanup::worktreeList_data()
{
    QTest::addColumn<QString>("listing");
    QTest::addColumn<QString>("excluding");
    QTest::addColumn<QSet<QString>>("expected");

    QTest::newRow("empty") << QString() << QStringLiteral("/r") << QSet<QString>{};
    QTest::newRow("main left out")
        << QStringLiteral("worktree /r\nHEAD 1\nbranch refs/heads/main\n\nworktree /r/w/a\nHEAD 2\nbranch refs/heads/kelvane/a\nlocked\n\n")
        << QStringLiteral("/r") << QSet<QString>{QStringLiteral("/r/w/a")};
    // The first two lines both come down to /r/w/a, one through "..", the other by losing its last
    // slash, and /r/./w/b becomes /r/w/b, so three lines give two paths. No blank line is needed
    // between them.
    QTest::newRow("resolved and merged") << QStringLiteral("worktree /x/../r/w/a\nworktree /r/w/a/\nworktree /r/./w/b\n")
                                         << QStringLiteral("/r") << QSet<QString>{QStringLiteral("/r/w/a"), QStringLiteral("/r/w/b")};
    // A bare "worktree" carries no path, and a path after another keyword, here /r/w/c after
    // "branch", must not be collected.
    QTest::newRow("other lines ignored") << QStringLiteral("bare\nworktree\nbranch /r/w/c\n") << QStringLiteral("/r") << QSet<QString>{};
}

void TestWorktreeCleanup::worktreeList()
{
    QFETCH(QString, listing);
    QFETCH(QString, excluding);
    QFETCH(QSet<QString>, expected);
    QCOMPARE(GitWorktreeManager::parseWorktreeList(listing, excluding), expected);
}

QTEST_GUILESS_MAIN(TestWorktreeCleanup)
#include "tst_worktreecleanup.moc"
