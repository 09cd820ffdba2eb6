/*
 * Runs trunk promotions against real git repositories: tests land files in a trunk worktree,
 * promote them onto main, then read back main, the checkouts and the result. A Scene holds the
 * repository, the trunk and a shell wrapper around git that can move main just before a ref
 * update. Landing has to come first, since a promotion without landed work answers
 * nothingToPromote. The refused cases also compare main with the commit it must still hold, so a
 * promotion that fails after moving the branch is caught.
 */
#include "Await.h"
#include "Git/CheckoutGate.h"
#include "GitFixture.h"
#include "SlowGit.h"
#include "Trunk/TovrixTrunk.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

using namespace kelvane;
using test::await;

namespace {

// A repository on main with a trunk checkout; git runs through a wrapper that, when told to,
// moves main just before the promotion advances it (another writer in between).
struct Scene
{
    // Declared first, so it is destroyed last: members go in reverse order, and the trunk works on
    // paths this fixture hands out.
    test::GitFixture fx;
    QString wrapper;
    std::unique_ptr<TovrixTrunk> trunk;
    QString path;

    Scene()
    {
        fx.makeRepository();
        const QString realGit = QStandardPaths::findExecutable(QStringLiteral("git"));
        // The arguments are padded with spaces so that update-ref matches as a whole word wherever
        // it stands. The script deletes the move file once it has used it, so only one update-ref
        // is disturbed, and it calls the real git by its full path, which keeps it from calling
        // itself. All three values go into one arg() call, so a percent sign in a path is not
        // taken for a placeholder.
        wrapper = fx.write(
            fx.path("bin"), "git",
            QStringLiteral(
                "#!/bin/sh\n"
                "case \" $* \" in *\" update-ref \"*)\n"
                "  if [ -f '%1' ]; then '%2' -C '%3' update-ref refs/heads/main \"$(cat '%1')\"; rm '%1'; fi;;\n"
                "esac\n"
                "exec '%2' \"$@\"\n")
                .arg(moveFile(), realGit, fx.repo())
                .toUtf8());
        // The runner starts the script as a program, which needs the execute bit; the permissions
        // it already has are kept.
        QFile::setPermissions(wrapper, QFile::permissions(wrapper) | QFile::ExeOwner);
        // Built only here because the runner takes the wrapper's path, which is known once the
        // script is written.
        trunk = std::make_unique<TovrixTrunk>(GitRunner(wrapper));
        path = fx.repo() + "/.kelvane/trunk";
        await(trunk->ensureTrunk(fx.repo(), path, "kelvane/trunk", "main"));
    }
    // Absent unless a test writes it, and until then the wrapper just passes its arguments on to
    // git.
    QString moveFile() const { return fx.path("move-main-to"); }
    // Lands one file as chat-a. By default a failed QCOMPARE returns from this helper only, so the
    // calling test runs on, already marked as failed.
    void land(const QString &file, const QByteArray &content)
    {
        fx.write(path, file, content);
        QCOMPARE(await(trunk->land(path, SessionID(QStringLiteral("chat-a")), {file}, "edit", std::nullopt)).kind,
                 TovrLandResult::Kind::landed);
    }
    TovrPromoteResult promote()
    {
        return await(trunk->promote(fx.repo(), path, "kelvane/trunk", "main", "tovrix: promote"));
    }
    QString main() const { return fx.git({"rev-parse", "refs/heads/main"}, fx.repo()); }
    // With -z the names come unquoted and end in a NUL, shown here as a bar: one staged new file
    // reads "A  user.txt|", an unstaged edit " M README|". -uall lists untracked files one by one
    // instead of folding them into their folder.
    QString status(const QString &where) const
    {
        return fx.gitResult({"status", "--porcelain", "-z", "-uall"}, where).stdoutText.replace(QChar(u'\0'), u'|');
    }
};

} // namespace

// Every slot builds its own Scene, so no repository state passes from one test or data row to the
// next.
class TestTrunkPromote final : public QObject
{
    Q_OBJECT

private slots:
    void nothingToPromote();
    void promotesIntoCheckedOutBase_data();
    void promotesIntoCheckedOutBase();
    void refusesToOverwriteUnsavedWork();
    void fastForwardWaitsForAnIntegrationInTheCheckout();
    void baseInSecondWorktree();
    void baseMovedMeanwhile();
    void conflict();
    void resyncNeverLeavesTheTrunkBehind();
    void perChatShareOnly();
    void perChatBaseChange();
    void signedWhenAsked();
};

void TestTrunkPromote::nothingToPromote()
{
    Scene s;
    QCOMPARE(s.promote(), TovrPromoteResult::nothingToPromote());
    // A base that does not exist is a failure that names the branch, distinct from having nothing
    // to promote.
    QCOMPARE(await(s.trunk->promote(s.fx.repo(), s.path, "kelvane/trunk", "nope", "m")),
             TovrPromoteResult::failed("base branch nope does not exist"));
}

// No row touches a.txt, the file being promoted, so each of these promotions must go through. An
// unsaved edit to the promoted file itself is the subject of refusesToOverwriteUnsavedWork.
void TestTrunkPromote::promotesIntoCheckedOutBase_data()
{
    QTest::addColumn<bool>("stageUserFile");
    QTest::addColumn<bool>("editReadme");
    QTest::newRow("clean root") << false << false;
    QTest::newRow("unstaged edit elsewhere") << false << true;
    QTest::newRow("staged user file") << true << false;
}

void TestTrunkPromote::promotesIntoCheckedOutBase()
{
    QFETCH(bool, stageUserFile);
    QFETCH(bool, editReadme);
    Scene s;
    s.land("a.txt", "a\n");
    const QString before = s.main();
    if (stageUserFile) {
        s.fx.write(s.fx.repo(), "user.txt", "mine\n");
        s.fx.git({"add", "user.txt"}, s.fx.repo());
    }
    if (editReadme)
        s.fx.write(s.fx.repo(), "README", "unsaved\n");
    // Taken after the user's changes and compared again after the promotion. If only the branch
    // moved and the checkout did not, a.txt would turn up here as a staged deletion.
    const QString statusBefore = s.status(s.fx.repo());
    // Recorded so that the empty summary at the end proves it was cleared, not that there never
    // was one.
    TovrixTrunk::recordChangeSummary(s.path, "summary");

    const TovrPromoteResult result = s.promote();
    QCOMPARE(result.kind, TovrPromoteResult::Kind::promoted);
    QCOMPARE(result.text, s.main());
    // The old main is the direct parent, so the promotion added exactly one commit on top of it.
    QCOMPARE(s.fx.git({"rev-parse", "main^"}, s.fx.repo()), before);
    // In the row with a staged user.txt this also shows that the user's index did not slip into
    // the promoted commit.
    QCOMPARE(s.fx.git({"show", "--name-only", "--format=", "main"}, s.fx.repo()), QStringLiteral("a.txt"));
    QCOMPARE(s.fx.git({"log", "-1", "--format=%B", "main"}, s.fx.repo()),
             QStringLiteral("tovrix: promote\n\nKelvane-Promote: 1\nCo-authored-by: Kelvane <kelvane@localhost>"));
    // The user's checkout moved along and kept every unsaved change.
    QCOMPARE(test::GitFixture::read(s.fx.repo() + "/a.txt"), QByteArray("a\n"));
    QCOMPARE(s.status(s.fx.repo()), statusBefore);
    QCOMPARE(test::GitFixture::read(s.fx.repo() + "/README"),
             editReadme ? QByteArray("unsaved\n") : QByteArray("hello\n"));
    // The trunk is resynchronised and its summary cleared.
    QVERIFY(!await(s.trunk->hasPendingWork(s.fx.repo(), "kelvane/trunk", "main")));
    // Exit status 0 means main is contained in the trunk's history, which is more than the two
    // having equal files.
    QCOMPARE(s.fx.gitResult({"merge-base", "--is-ancestor", "main", "kelvane/trunk"}, s.fx.repo()).status, 0);
    QCOMPARE(TovrixTrunk::changeSummary(s.path), QString());
}

// An integration holds the user's checkout: the promotion's fast-forward there waits until it
// has ended, so the two never run git in that checkout at once.
void TestTrunkPromote::fastForwardWaitsForAnIntegrationInTheCheckout()
{
    Scene s;
    s.land("a.txt", "a\n");
    const QString before = s.main();
    const QString mark = s.fx.path("committing");
    // A second trunk object on the same paths, whose git creates an empty mark file when it is
    // called with commit-tree. The test can thus tell how far the promotion has come.
    TovrixTrunk marking{GitRunner(test::writeSlowGit(
        s.fx.path("git-marking"), QStringLiteral("*\" commit-tree \"*) : > '%1' ;;").arg(mark).toUtf8()))};
    // Taken before the promotion starts, or the fast-forward could be over before anything held it
    // up. The gate is found by the checkout's path alone, so the holder and the trunk need not
    // know each other.
    CheckoutGate::Hold integrating = await(CheckoutGate::acquire(s.fx.repo()));

    // Not awaited yet, since it cannot finish while the hold above lasts. The waits below run the
    // event loop and so let it advance up to the gate.
    auto promoting = marking.promote(s.fx.repo(), s.path, "kelvane/trunk", "main", "tovrix: promote");
    QTRY_VERIFY(QFileInfo::exists(mark));
    // Past its commit, the promotion has only the fast-forward left: nothing moves meanwhile.
    QTest::qWait(1000);
    // Branch and working tree are both checked, because a fast-forward moves the two.
    QCOMPARE(s.main(), before);
    QVERIFY(!QFileInfo::exists(s.fx.repo() + "/a.txt"));

    integrating.release();
    const TovrPromoteResult result = await(std::move(promoting));
    QCOMPARE(result.kind, TovrPromoteResult::Kind::promoted);
    QCOMPARE(s.main(), result.text);
    QCOMPARE(test::GitFixture::read(s.fx.repo() + "/a.txt"), QByteArray("a\n"));
}

void TestTrunkPromote::refusesToOverwriteUnsavedWork()
{
    Scene s;
    // The landed file is the very one with an unsaved edit in the user's checkout, so advancing
    // that checkout would overwrite the edit.
    s.land("README", "trunk\n");
    s.fx.write(s.fx.repo(), "README", "unsaved\n");
    const QString before = s.main();
    const TovrPromoteResult result = s.promote();
    QCOMPARE(result.kind, TovrPromoteResult::Kind::failed);
    QVERIFY2(result.text.startsWith("could not advance main to "), qPrintable(result.text));
    QCOMPARE(s.main(), before);
    QCOMPARE(test::GitFixture::read(s.fx.repo() + "/README"), QByteArray("unsaved\n"));
    // A failure has to give the gate back as well, or later work on this trunk would find it held.
    QVERIFY(!s.trunk->gateHeld());
}

void TestTrunkPromote::baseInSecondWorktree()
{
    Scene s;
    // Git refuses to check out one branch in two worktrees, so the main checkout leaves main
    // before the second one takes it.
    s.fx.git({"checkout", "-q", "-b", "dev"}, s.fx.repo());
    const QString second = s.fx.path("second");
    s.fx.git({"worktree", "add", "-q", second, "main"}, s.fx.repo());
    s.land("a.txt", "a\n");
    const TovrPromoteResult result = s.promote();
    QCOMPARE(result.kind, TovrPromoteResult::Kind::promoted);
    // HEAD follows the branch and would match even if only the ref had moved; the status and the
    // file below show that the files came along.
    QCOMPARE(s.fx.git({"rev-parse", "HEAD"}, second), result.text);
    QCOMPARE(s.status(second), QString());
    QCOMPARE(test::GitFixture::read(second + "/a.txt"), QByteArray("a\n"));
    QVERIFY(!QFile::exists(s.fx.repo() + "/a.txt")); // dev untouched
}

void TestTrunkPromote::baseMovedMeanwhile()
{
    Scene s;
    // With dev checked out, main is in no worktree, so it is advanced by the update-ref that the
    // wrapper watches for.
    s.fx.git({"checkout", "-q", "-b", "dev"}, s.fx.repo());
    s.land("a.txt", "a\n");
    // Another writer's commit on main, made while the promotion runs.
    s.fx.write(s.fx.repo(), "other.txt", "o\n");
    s.fx.git({"add", "other.txt"}, s.fx.repo());
    // write-tree and commit-tree build a commit on top of main without moving any branch, so main
    // reaches it only through the wrapper.
    const QString theirs =
        s.fx.git({"commit-tree", s.fx.git({"write-tree"}, s.fx.repo()), "-p", "main", "-m", "theirs"}, s.fx.repo());
    // This is the path moveFile() names. It is written after the landing, because the first
    // update-ref through the wrapper uses it up.
    s.fx.write(s.fx.path(""), "move-main-to", theirs.toUtf8());

    const TovrPromoteResult result = s.promote();
    QCOMPARE(result.kind, TovrPromoteResult::Kind::failed);
    QVERIFY2(result.text.startsWith("could not advance main to "), qPrintable(result.text));
    // The other writer's commit stands, and the landed work still counts as pending, so nothing is
    // lost on either side.
    QCOMPARE(s.main(), theirs);
    QVERIFY(await(s.trunk->hasPendingWork(s.fx.repo(), "kelvane/trunk", "main")));
}

void TestTrunkPromote::conflict()
{
    Scene s;
    // Both sides replace the same single line, "hello": the trunk with "trunk", main with "base".
    // No merge can settle that by itself.
    s.land("README", "trunk\n");
    s.fx.write(s.fx.repo(), "README", "base\n");
    s.fx.commitAll(s.fx.repo(), "base edit");
    const QString before = s.main();
    QCOMPARE(s.promote(), TovrPromoteResult::conflicted({"README"}));
    QCOMPARE(s.main(), before);
    // An empty status shows that no conflict markers or half-finished merge reached the user's
    // checkout.
    QCOMPARE(s.status(s.fx.repo()), QString());
}

// An edit that did not land sits in a file the base changed: merging the base into the trunk
// after the promotion would be refused and leave the trunk behind its own promotion, and every
// later promotion of a file landed again would conflict with itself. It is refused up front.
void TestTrunkPromote::resyncNeverLeavesTheTrunkBehind()
{
    Scene s;
    s.land("f.txt", "one\n");
    s.fx.write(s.fx.repo(), "g.txt", "the base's\n");
    s.fx.commitAll(s.fx.repo(), "base moves on");
    // Written but not landed, so g.txt is untracked in the trunk while main has a committed file
    // of that name.
    s.fx.write(s.path, "g.txt", "an edit that did not land\n");
    const QString mainBefore = s.main();

    const TovrPromoteResult refused = s.promote();
    QCOMPARE(refused.kind, TovrPromoteResult::Kind::failed);
    QVERIFY2(refused.text.contains("edits that did not land in g.txt, which main changed"), qPrintable(refused.text));
    QCOMPARE(s.main(), mainBefore);
    QCOMPARE(test::GitFixture::read(s.path + "/g.txt"), QByteArray("an edit that did not land\n"));

    // Removing the stray file clears the only obstacle, and the same landed work now promotes.
    QFile::remove(s.path + "/g.txt");
    QCOMPARE(s.promote().kind, TovrPromoteResult::Kind::promoted);
    // Extends a file that was already promoted. Had the trunk not taken in the first promotion,
    // both sides would have added f.txt separately, "one" against "one" and "two", and this
    // promotion would conflict.
    s.land("f.txt", "one\ntwo\n");
    const TovrPromoteResult again = s.promote();
    QCOMPARE(again.kind, TovrPromoteResult::Kind::promoted);
    QCOMPARE(s.fx.git({"show", "main:f.txt"}, s.fx.repo()), QStringLiteral("one\ntwo"));
    QCOMPARE(s.fx.git({"show", "main:g.txt"}, s.fx.repo()), QStringLiteral("the base's"));
    QVERIFY(s.fx.gitResult({"merge-base", "--is-ancestor", "main", "kelvane/trunk"}, s.fx.repo()).ok());
}

void TestTrunkPromote::perChatShareOnly()
{
    Scene s;
    s.land("a.txt", "a\n");
    // The name is chosen to match pages/[id].tsx when that is read as a pattern, where [id] stands
    // for one letter, i or d. A promotion that did not take names literally would carry this file
    // of chat-b along.
    s.fx.write(s.path, "pages/i.tsx", "theirs\n");
    QCOMPARE(await(s.trunk->land(s.path, SessionID(QStringLiteral("chat-b")), {"pages/i.tsx"}, "b", std::nullopt)).kind,
             TovrLandResult::Kind::landed);
    s.land("pages/[id].tsx", "mine\n");
    s.land("README", "changed\n");
    // The same chat changes README and then deletes it, so its share has to carry a deletion and
    // not only contents.
    QFile::remove(s.path + "/README");
    QCOMPARE(await(s.trunk->land(s.path, SessionID(QStringLiteral("chat-a")), {"README"}, "rm", std::nullopt)).kind,
             TovrLandResult::Kind::landed);
    s.fx.write(s.fx.repo(), "user.txt", "staged\n");
    s.fx.git({"add", "user.txt"}, s.fx.repo());

    const SessionID a(QStringLiteral("chat-a"));
    const TovrPromoteResult result =
        await(s.trunk->promoteSession(s.fx.repo(), s.path, "kelvane/trunk", "main", a, "one chat"));
    QCOMPARE(result.kind, TovrPromoteResult::Kind::promoted);
    QCOMPARE(s.main(), result.text);
    QStringList files = s.fx.git({"show", "--name-only", "--format=", "main"}, s.fx.repo()).split(u'\n');
    files.sort();
    QCOMPARE(files, (QStringList{"README", "a.txt", "pages/[id].tsx"}));
    QVERIFY(!QFile::exists(s.fx.repo() + "/README"));
    QVERIFY(!QFile::exists(s.fx.repo() + "/pages/i.tsx"));
    // The user's staged file is still staged and nothing else differs, so the checkout followed
    // main without taking in user.txt.
    QCOMPARE(s.status(s.fx.repo()), QStringLiteral("A  user.txt|"));
    QCOMPARE(s.fx.git({"log", "-1", "--format=%(trailers:key=Kelvane-Session,valueonly)", "main"}, s.fx.repo()),
             QStringLiteral("chat-a"));

    // Promoted already: the base holds the trunk's version, which is no conflict.
    s.land("a.txt", "a2\n");
    QCOMPARE(await(s.trunk->promoteSession(s.fx.repo(), s.path, "kelvane/trunk", "main", a, "again")).kind,
             TovrPromoteResult::Kind::promoted);
    QCOMPARE(test::GitFixture::read(s.fx.repo() + "/a.txt"), QByteArray("a2\n"));
    // A chat that landed nothing has nothing to promote, even while chat-b's file is still waiting
    // in the trunk.
    QCOMPARE(await(s.trunk->promoteSession(s.fx.repo(), s.path, "kelvane/trunk", "main",
                                           SessionID(QStringLiteral("chat-z")), "m")),
             TovrPromoteResult::nothingToPromote());
}

void TestTrunkPromote::perChatBaseChange()
{
    Scene s;
    s.land("a.txt", "a\n");
    s.land("b.txt", "b\n");
    // Only b.txt clashes with the base. The chat's share goes in whole or not at all, so a.txt,
    // which would fit, must not reach main either.
    s.fx.write(s.fx.repo(), "b.txt", "base's own\n");
    s.fx.commitAll(s.fx.repo(), "base edit");
    const QString before = s.main();
    QCOMPARE(await(s.trunk->promoteSession(s.fx.repo(), s.path, "kelvane/trunk", "main",
                                           SessionID(QStringLiteral("chat-a")), "m")),
             TovrPromoteResult::conflicted({"b.txt"}));
    QCOMPARE(s.main(), before);
    QVERIFY(!s.trunk->gateHeld());
}

void TestTrunkPromote::signedWhenAsked()
{
    Scene s;
    const QString key = s.fx.path("signing-key");
    // The empty passphrase lets git sign without asking. A program that cannot be started gives a
    // negative result here, which also leads to the skip.
    if (QProcess::execute("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}) != 0)
        QSKIP("ssh-keygen is not available");
    s.land("a.txt", "a\n");
    bool cleanedUp = false;
    // The options reach git as -c settings, so no configuration file changes. The callback writes
    // to a local by reference, which is sound because the promotion is awaited before this
    // function ends.
    GitHubCredentialProvisioner::CommitSigning signing{
        {"-c", "commit.gpgsign=true", "-c", "gpg.format=ssh", "-c", "user.signingkey=" + key}, {}, [&] {
            cleanedUp = true;
        }};
    const TovrPromoteResult result =
        await(s.trunk->promote(s.fx.repo(), s.path, "kelvane/trunk", "main", "tovrix: promote", std::move(signing)));
    QCOMPARE(result.kind, TovrPromoteResult::Kind::promoted);
    QVERIFY(cleanedUp);
    // The leading line break ties the match to the start of a header line in the raw commit, so
    // the word inside a message would not do.
    QVERIFY(s.fx.git({"cat-file", "commit", "main"}, s.fx.repo()).contains("\ngpgsig -----BEGIN SSH SIGNATURE-----"));
    // Landings stay unsigned whatever is asked of promotions.
    QVERIFY(!s.fx.git({"cat-file", "commit", "kelvane/trunk^1"}, s.fx.repo()).contains("gpgsig"));
}

QTEST_MAIN(TestTrunkPromote)
#include "tst_trunkpromote.moc"
