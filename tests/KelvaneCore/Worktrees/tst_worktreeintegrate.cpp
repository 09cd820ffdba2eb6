/*
 * Runs GitWorktreeManager on git repositories built by a fixture and checks what finalizing or
 * integrating a chat's worktree leaves behind: commits, files, index, stash list and journal. A
 * typical test builds a Scene, commits in the chat's worktree, records heads or status of the
 * target checkout, calls Scene::integrate and compares. That helper blocks until the coroutine
 * ends and writes its three callbacks into one log, so a test can tell which steps ran and in what
 * order. Failures are forced with a scripted git that refuses or delays chosen commands, or by
 * killing a child process at a chosen step.
 */
#include "Await.h"
#include "GitFixture.h"
#include "SlowGit.h"
#include "TestEnvironment.h"
#include "Thrown.h"
#include "WorktreeScene.h"
#include "Worktrees/IntegrationError.h"
#include "Worktrees/IntegrationJournal.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtTest/QtTest>

#include <csignal>

using namespace kelvane;
using test::await;

// QTest keeps the cells of a data table by metatype, so the enum has to be known to Qt before it
// can be a column. The macro specialises a Qt template and therefore stands outside any namespace.
Q_DECLARE_METATYPE(IntegrationStrategy)

using BranchTable = QHash<QString, QString>;

namespace {

// Takes the config by value: the copy lives in the coroutine's frame, so the task does not depend
// on the scene's member once it has been called.
QCoro::Task<GitHubCredentialConfig> readyCredentials(GitHubCredentialConfig config)
{
    co_return config;
}

// A repository on main with a chat worktree "kelvane/chat" made from it, an optional SSH key for
// signing, and a log of the callbacks in the order they came.
struct Scene : test::WorktreeScene
{
    // The base class is built before the credentials member exists, so the lambda captures the
    // scene and reads the member at call time. It must not be called before the constructor's body
    // runs; in return, the key filled in below is seen by later calls.
    explicit Scene(bool signing = false)
        : WorktreeScene([this] { return readyCredentials(credentials); })
    {
        // Committed before the chat is made, so both sides start from the same three lines. Tests
        // then change the middle one: conflicts() replaces "two" with "chat" on one side and
        // "main" on the other.
        fx.write(fx.repo(), QStringLiteral("shared.txt"), "one\ntwo\nthree\n");
        fx.commitAll(fx.repo(), QStringLiteral("Shared"));
        // A temporary folder of the scene's own lets signing() and failedFastForwardIsAnError()
        // list it afterwards and expect it empty. It is created before TMPDIR names it, because
        // programs expect that folder to exist.
        QDir().mkpath(tmp());
        fx.env().setVariable("TMPDIR", QFile::encodeName(tmp()));
        // The chat first: a key that cannot be made fails the test, never leaves it without a
        // worktree to work in.
        worktree = createChat();
        if (signing) {
            const GitRunner keygen = GitRunner::otherTool(QStringLiteral("ssh-keygen"));
            const GitCommandResult made = await(keygen.run(
                {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", fx.path(QStringLiteral("signing-key"))}, fx.env().root()));
            // A failing QVERIFY2 returns from this constructor only. The test's body still runs,
            // with the credentials left at their defaults.
            QVERIFY2(made.ok(), qPrintable(made.stderrText));
            credentials.mode = GitHubAuthMode::ssh;
            credentials.signCommits = true;
            // The key is handed over as its text, not as a path. Signing with it needs a file,
            // which is why tests look for leftovers in tmp().
            credentials.sshPrivateKey = QString::fromUtf8(test::GitFixture::read(fx.path(QStringLiteral("signing-key"))));
        }
    }

    [[nodiscard]] QString tmp() const { return fx.path(QStringLiteral("tmp")); }
    // Returns the hash of the new commit. The subject is fixed by the file's name, "Chat changes
    // a.txt" for a.txt, and eachSquashListsItsOwnCommits() looks for exactly these subjects in the
    // squash messages.
    QString chatCommit(const QString &file, const QByteArray &content)
    {
        fx.write(worktree.path, file, content);
        return fx.commitAll(worktree.path, QStringLiteral("Chat changes ") + file);
    }
    QString head(const QString &directory) { return fx.git({"rev-parse", "HEAD"}, directory); }

    // Waits for the integration to end and lets its exceptions through, so callers can wrap the
    // call in test::thrown. A manager passed as the last argument replaces the scene's own, for
    // example one with a git that refuses a command, while worktree and project stay the same. The
    // log is not cleared between calls.
    IntegrationResult integrate(IntegrationStrategy strategy, std::optional<QString> message = std::nullopt,
                                const QString &target = QStringLiteral("main"), GitWorktreeManager *through = nullptr)
    {
        return await((through ? *through : manager)
                         .integrate(
                             worktree, project(), GitRef(target), strategy, std::move(message),
                             [this]() -> QCoro::Task<void> {
                                 // Not reached when the target holds nothing to set aside:
                                 // mergeIntoCleanTarget() expects a log with "sync" alone.
                                 log.append(QStringLiteral("stash"));
                                 // Set aside before anything in the target changes.
                                 stashSeen = fx.git({"stash", "list", "--format=%s"}, fx.repo());
                                 // The head has to be read inside the callback, since after
                                 // integrate() returns the target has already moved and the order
                                 // could no longer be told.
                                 targetHeadAtStash = head(fx.repo());
                                 co_return;
                             },
                             [this]() -> QCoro::Task<void> {
                                 // Comes for a merge or a squash, which make a commit the chat's
                                 // branch does not have yet. A rebase leaves the chat's branch at
                                 // the target's new head, so there is nothing to move.
                                 log.append(QStringLiteral("sync"));
                                 co_return;
                             },
                             [this](QString commit) -> QCoro::Task<void> {
                                 // The hash is logged with the word so that signing() can check
                                 // that the reported commit is the target's new head.
                                 log.append(QStringLiteral("signed ") + commit);
                                 co_return;
                             }));
    }

    // Copied out whenever the provider given to the base class is called.
    GitHubCredentialConfig credentials;
    QStringList log;
    QString stashSeen;
    QString targetHeadAtStash;
};

// Git keeps refs such as MERGE_HEAD and REBASE_HEAD while an operation is stopped halfway,
// separately for each worktree, so the question has to be put in the right directory. With
// --verify --quiet a ref that does not resolve gives a silent failure, and the exit status alone
// is the answer.
bool inProgress(test::GitFixture &fx, const QString &directory, const char *ref)
{
    return fx.gitResult({"rev-parse", "--verify", "--quiet", QString::fromLatin1(ref)}, directory).ok();
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test but fills the table for the slot of the same name, which then runs once per row. The scenes
// are local to the test functions, so rows do not share a repository.
class TestWorktreeIntegrate final : public QObject
{
    Q_OBJECT

private slots:
    void finalize_data();
    void finalize();
    void finalizeNoneRunsNothing();
    void mergeIntoCleanTarget();
    void userWorkInTheTargetIsSetAside();
    void userChangesTheMergeTouchesBlockIt_data();
    void userChangesTheMergeTouchesBlockIt();
    void failedRestoreKeepsTheUserVersion();
    void failedRestoreRemovesNothingThroughALink();
    void killedIntegrationIsUndoneOrFinished_data();
    void killedIntegrationIsUndoneOrFinished();
    void strategies_data();
    void strategies();
    void squashOfWorkAlreadyInTarget();
    void eachSquashListsItsOwnCommits_data();
    void eachSquashListsItsOwnCommits();
    void conflicts_data();
    void conflicts();
    void targetCheckedOutNowhere_data();
    void targetCheckedOutNowhere();
    void aLinkInPlaceOfTheOwnCheckoutIsNotFollowed();
    void integrationsIntoOneCheckoutTakeTurns_data();
    void integrationsIntoOneCheckoutTakeTurns();
    void targetInAnotherWorktree();
    void failedFastForwardIsAnError();
    void signing_data();
    void signing();
    void worktreeBranches_data();
    void worktreeBranches();
};

// The option is stored as an int, which needs no metatype of its own, and finalize() turns it back
// into a CommitOption. The last two columns are expectations: with nothing to commit, "auto,
// clean" expects neither a commit nor an error.
void TestWorktreeIntegrate::finalize_data()
{
    QTest::addColumn<int>("option"); // CommitOption::Kind
    QTest::addColumn<bool>("dirty");
    QTest::addColumn<bool>("commits");
    QTest::addColumn<bool>("failsDirty");

    QTest::newRow("auto, clean") << int(CommitOption::Kind::autoCommit) << false << false << false;
    QTest::newRow("auto, changes") << int(CommitOption::Kind::autoCommit) << true << true << false;
    QTest::newRow("manual, clean") << int(CommitOption::Kind::manual) << false << false << false;
    QTest::newRow("manual, untracked file") << int(CommitOption::Kind::manual) << true << false << true;
    // With this option changes are neither committed nor refused.
    QTest::newRow("none, changes") << int(CommitOption::Kind::none) << true << false << false;
}

// An attachment is written in each row, so the two clean rows also show that it does not count as
// a change: automatic mode makes no commit for it and manual mode does not call the tree dirty.
void TestWorktreeIntegrate::finalize()
{
    QFETCH(int, option);
    QFETCH(bool, dirty);
    QFETCH(bool, commits);
    QFETCH(bool, failsDirty);

    Scene s;
    // Attachments are never work to commit.
    s.fx.write(s.worktree.path, QStringLiteral(".kelvane/attachments/0badf00d-a.png"), "png");
    if (dirty) {
        s.fx.write(s.worktree.path, QStringLiteral("README"), "changed\n");
        s.fx.write(s.worktree.path, QStringLiteral("new.txt"), "new\n");
    }
    const QString before = s.head(s.worktree.path);
    const CommitOption commit = option == int(CommitOption::Kind::autoCommit) ? CommitOption::autoCommit(QStringLiteral("Save work"))
                                : option == int(CommitOption::Kind::manual) ? CommitOption::manual()
                                                                            : CommitOption::none();
    // Counts calls instead of setting a flag, so a callback that came twice for one commit would
    // fail the comparison with 1.
    int onCommit = 0;
    const auto failure = test::thrown<GitError>([&] {
        (void)await(s.manager.finalize(
            s.worktree, commit,
            [&]() -> QCoro::Task<void> {
                ++onCommit;
                co_return;
            },
            false));
    });

    QCOMPARE(failure.has_value(), failsDirty);
    if (failure)
        QCOMPARE(*failure, GitError::dirtyTree(s.worktree.path));
    QCOMPARE(onCommit, commits ? 1 : 0);
    if (commits) {
        // The old head being the direct parent proves that exactly one commit was added.
        QCOMPARE(s.fx.git({"rev-parse", "HEAD~1"}, s.worktree.path), before);
        QCOMPARE(s.fx.git({"log", "-1", "--format=%s"}, s.worktree.path), QStringLiteral("Save work"));
        // Both the edited tracked file and the new untracked one are in the commit, and the
        // attachment is not.
        QCOMPARE(s.fx.git({"show", "--name-only", "--format=", "HEAD"}, s.worktree.path), QStringLiteral("README\nnew.txt"));
        // Empty even though an attachment was written into the worktree, so git does not list it
        // as untracked either.
        QCOMPARE(s.fx.git({"status", "--porcelain"}, s.worktree.path), QString());
    } else {
        QCOMPARE(s.head(s.worktree.path), before);
    }
}

// Starting a program that does not exist fails, so the first call returning without an exception
// proves that it ran no git. The second call uses the same manager with an option that has to look
// at the tree, and its spawnFailed shows that a git run would have been noticed.
void TestWorktreeIntegrate::finalizeNoneRunsNothing()
{
    Scene s;
    GitWorktreeManager noGit{GitRunner(QStringLiteral("/nonexistent/git"))};
    (void)await(noGit.finalize(s.worktree, CommitOption::none(), {}, false));
    const auto failure = test::thrown<GitError>([&] { (void)await(noGit.finalize(s.worktree, CommitOption::manual(), {}, false)); });
    QVERIFY(failure.has_value());
    QCOMPARE(failure->kind(), GitError::Kind::spawnFailed);
}

void TestWorktreeIntegrate::mergeIntoCleanTarget()
{
    Scene s;
    const QString mainBefore = s.head(s.fx.repo());
    // Main stays where it was when the chat branched off, so a plain git merge would fast-forward
    // here. That is what gives the check for two parents below its meaning.
    const QString chatHead = s.chatCommit(QStringLiteral("feature.txt"), "feature\n");

    const IntegrationResult result = s.integrate(IntegrationStrategy::merge);

    const QString mainAfter = s.head(s.fx.repo());
    QCOMPARE(result, IntegrationResult::clean("main", mainAfter));
    // A real merge commit, never a fast-forward, with the default message.
    QCOMPARE(s.fx.git({"rev-parse", "HEAD^1", "HEAD^2"}, s.fx.repo()), mainBefore + QLatin1Char('\n') + chatHead);
    QCOMPARE(s.fx.git({"log", "-1", "--format=%s"}, s.fx.repo()), QStringLiteral("Merge kelvane/chat into main"));
    // The chat's branch fast-forwards to the merge commit; nothing was set aside.
    QCOMPARE(s.head(s.worktree.path), mainAfter);
    QCOMPARE(s.log, QStringList{QStringLiteral("sync")});
    QCOMPARE(s.fx.git({"stash", "list"}, s.fx.repo()), QString());
}

// The user's files, README and scratch.txt, do not overlap with feature.txt, the one file the chat
// changed. This is why the work is set aside and put back here, while
// userChangesTheMergeTouchesBlockIt() expects a refusal.
void TestWorktreeIntegrate::userWorkInTheTargetIsSetAside()
{
    Scene s;
    s.chatCommit(QStringLiteral("feature.txt"), "feature\n");
    const QString mainBefore = s.head(s.fx.repo());
    s.fx.write(s.fx.repo(), QStringLiteral("README"), "user's own edit\n");
    s.fx.write(s.fx.repo(), QStringLiteral("scratch.txt"), "user's untracked notes\n");

    const IntegrationResult result = s.integrate(IntegrationStrategy::merge, QStringLiteral("Ship it"));

    QVERIFY(result.isClean());
    QCOMPARE(s.log, (QStringList{QStringLiteral("stash"), QStringLiteral("sync")}));
    // Git itself puts "On main: " before the message given to stash push; the rest is the
    // manager's text and names the target and the strategy.
    QCOMPARE(s.stashSeen, QStringLiteral("On main: kelvane-autoship: set aside main changes before merge"));
    // The target was still at its old commit when the callback ran, so the merge had not begun.
    QCOMPARE(s.targetHeadAtStash, mainBefore);
    QCOMPARE(s.fx.git({"log", "-1", "--format=%s"}, s.fx.repo()), QStringLiteral("Ship it"));
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/README")), QByteArray("user's own edit\n"));
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/scratch.txt")), QByteArray("user's untracked notes\n"));
    // After a successful restore the entry is dropped, leaving the user's stash list as it was.
    QCOMPARE(s.fx.git({"stash", "list"}, s.fx.repo()), QString());
    // The user's edit did not go into the merge.
    QCOMPARE(s.fx.git({"show", "HEAD:README"}, s.fx.repo()), QStringLiteral("hello"));
}

// The rows cover three places a user's version can be in: the working tree, the index, and a path
// git does not track but the integration would have to create.
void TestWorktreeIntegrate::userChangesTheMergeTouchesBlockIt_data()
{
    QTest::addColumn<IntegrationStrategy>("strategy");
    QTest::addColumn<QString>("user"); // what the user did to held.txt in the main checkout
    QTest::newRow("modified, squash") << IntegrationStrategy::squash << "modified";
    QTest::newRow("staged, merge") << IntegrationStrategy::merge << "staged";
    QTest::newRow("untracked at the chat's new path, rebase") << IntegrationStrategy::rebase << "untracked";
}

// The merge would have to set the user's edit aside and put it back over the chat's version of
// the same file: nothing happens, and the user is told which files stand in the way.
void TestWorktreeIntegrate::userChangesTheMergeTouchesBlockIt()
{
    QFETCH(IntegrationStrategy, strategy);
    QFETCH(QString, user);

    Scene s;
    // An edit can only be "modified" or "staged" if the file is tracked, so it is committed on
    // main and brought into the chat's branch first. In the untracked row held.txt is in no commit
    // until the chat adds it.
    if (user != QLatin1String("untracked")) {
        s.fx.write(s.fx.repo(), QStringLiteral("held.txt"), "base\n");
        s.fx.commitAll(s.fx.repo(), QStringLiteral("Held"));
        s.fx.git({"merge", "-q", "main"}, s.worktree.path);
    }
    s.chatCommit(QStringLiteral("held.txt"), "the chat's line\n");
    s.fx.write(s.fx.repo(), QStringLiteral("held.txt"), "the user's line\n");
    if (user == QLatin1String("staged"))
        s.fx.git({"add", "held.txt"}, s.fx.repo());
    // Does not overlap with the chat's work, so it must not be named in files(). It also shows
    // that one file in the way stops everything: nothing is set aside for the others.
    s.fx.write(s.fx.repo(), QStringLiteral("other.txt"), "unrelated\n");
    const QString mainBefore = s.head(s.fx.repo());
    const QString statusBefore = s.fx.git({"status", "--porcelain"}, s.fx.repo());

    const auto blocked = test::thrown<IntegrationError>([&] { (void)s.integrate(strategy); });

    QVERIFY(blocked.has_value());
    QCOMPARE(blocked->kind(), IntegrationError::Kind::blocked);
    QCOMPARE(blocked->files(), QStringList{QStringLiteral("held.txt")});
    QCOMPARE(blocked->description(), QStringLiteral("your unsaved changes in held.txt in ") + s.fx.repo());
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/held.txt")), QByteArray("the user's line\n"));
    // Comparing the whole status catches a lost "staged" state as well, which the file's bytes
    // alone would not show.
    QCOMPARE(s.fx.git({"status", "--porcelain"}, s.fx.repo()), statusBefore);
    QCOMPARE(s.fx.git({"stash", "list"}, s.fx.repo()), QString());
    QCOMPARE(s.head(s.fx.repo()), mainBefore);
    // The refusal comes before the first callback, and no journal entry is left that a later
    // launch would try to recover.
    QVERIFY(s.log.isEmpty());
    QVERIFY(IntegrationJournal::all().isEmpty());
}

// Git refuses to put the set-aside work back: the user's bytes go back in place anyway, nothing
// is reset, and the stash that still holds them is named.
void TestWorktreeIntegrate::failedRestoreKeepsTheUserVersion()
{
    Scene s;
    // The text is one arm of a shell case statement matched against git's arguments. Here stash
    // apply fails with a message, and other commands, stash push among them, still do their work.
    GitWorktreeManager refusing{GitRunner(test::writeSlowGit(s.fx.path(QStringLiteral("git-refusing")),
                                                             "*\" stash apply \"*) echo refused >&2; exit 1 ;;"))};
    s.chatCommit(QStringLiteral("feature.txt"), "feature\n");
    s.fx.write(s.fx.repo(), QStringLiteral("README"), "user's own edit\n");
    s.fx.write(s.fx.repo(), QStringLiteral("scratch.txt"), "user's untracked notes\n");

    const IntegrationResult result =
        s.integrate(IntegrationStrategy::squash, std::nullopt, QStringLiteral("main"), &refusing);

    // The squash itself stands, so the result is clean. The failed restore is reported through
    // keptStash() alone.
    QVERIFY(result.isClean());
    QCOMPARE(result.keptStash(),
             std::optional<QString>(QStringLiteral(
                 "stash@{0} (\u201COn main: kelvane-autoship: set aside main changes before merge\u201D)")));
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/README")), QByteArray("user's own edit\n"));
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/scratch.txt")),
             QByteArray("user's untracked notes\n"));
    // The chat's file is in the checkout next to the user's bytes, so putting those back did not
    // undo the integration.
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/feature.txt")), QByteArray("feature\n"));
    // Porcelain prints " M README" for a change that is not staged, and the helper's trimming
    // takes the leading space. A staged change would read "M  README" with two spaces, so this
    // also checks that the edit is back outside the index.
    QCOMPARE(s.fx.git({"status", "--porcelain"}, s.fx.repo()), QStringLiteral("M README\n?? scratch.txt"));
    QCOMPARE(s.fx.git({"stash", "list", "--format=%s"}, s.fx.repo()),
             QStringLiteral("On main: kelvane-autoship: set aside main changes before merge"));
}

// The user's checkout may be an agent's to write: when the user's deletion is put back, a link
// the agent put in place of the file's folder meanwhile is not followed, and what it names stays.
void TestWorktreeIntegrate::failedRestoreRemovesNothingThroughALink()
{
    Scene s;
    s.fx.write(s.fx.repo(), QStringLiteral("lib/old.txt"), "tracked\n");
    s.fx.commitAll(s.fx.repo(), QStringLiteral("Lib"));
    // The victim's file has the same name as the deleted one, so removing lib/old.txt through the
    // link would hit exactly this file.
    const QString victim = s.fx.path(QStringLiteral("victim"));
    s.fx.write(victim, QStringLiteral("old.txt"), "the victim's\n");
    const QByteArray lib = QFile::encodeName(s.fx.repo() + QStringLiteral("/lib"));
    // When the restore reaches stash apply, the script moves the real folder to lib.away, puts a
    // link to the victim in its place and then fails. The swap thus happens after the work was set
    // aside and just before the manager puts it back by itself.
    const QByteArray swap = "*\" stash apply \"*) mv '" + lib + "' '" + lib + ".away' && ln -s '"
                            + QFile::encodeName(victim) + "' '" + lib + "'; echo refused >&2; exit 1 ;;";
    GitWorktreeManager refusing{GitRunner(test::writeSlowGit(s.fx.path(QStringLiteral("git-refusing")), swap))};
    s.chatCommit(QStringLiteral("feature.txt"), "feature\n");
    // A deletion is user work too: putting it back means removing a file, which is the dangerous
    // direction when a link is in the path.
    QVERIFY(QFile::remove(s.fx.repo() + QStringLiteral("/lib/old.txt")));

    const IntegrationResult result =
        s.integrate(IntegrationStrategy::squash, std::nullopt, QStringLiteral("main"), &refusing);

    QVERIFY(result.isClean());
    QVERIFY(result.keptStash());
    // The link still being there shows that the swap took place and that the victim's file was
    // within reach.
    QVERIFY(QFileInfo(s.fx.repo() + QStringLiteral("/lib")).isSymLink());
    QCOMPARE(test::GitFixture::read(victim + QStringLiteral("/old.txt")), QByteArray("the victim's\n"));
}

// The first two columns name a git command and whether to stop before or after it. The commit is
// the turning point: stopped earlier, recovery goes back to the old state and reports "undone";
// once the commit exists, it keeps it and reports "finished".
void TestWorktreeIntegrate::killedIntegrationIsUndoneOrFinished_data()
{
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("committed");
    QTest::addColumn<QString>("report");
    QTest::newRow("after the stash") << "stash push"
                                     << "after" << false << "undone";
    // The squash has already written the chat's file into the user's checkout but nothing is
    // committed, so recovery has to take that file out again.
    QTest::newRow("after the squash") << "merge --squash"
                                      << "after" << false << "undone";
    QTest::newRow("in the commit") << "commit"
                                   << "before" << false << "undone";
    QTest::newRow("after the commit") << "commit"
                                      << "after" << true << "finished";
    // Stopped before the restore, with the commit made and the user's work still only in the
    // stash.
    QTest::newRow("in the restore") << "stash apply"
                                    << "before" << true << "finished";
}

// The application dies at a step of an autoship into the user's checkout; the next launch
// leaves the checkout holding exactly the user's work, index included, on the user's branch.
void TestWorktreeIntegrate::killedIntegrationIsUndoneOrFinished()
{
    QFETCH(QString, words);
    QFETCH(QString, when);
    QFETCH(bool, committed);
    QFETCH(QString, report);

    Scene s;
    s.chatCommit(QStringLiteral("feature.txt"), "feature\n");
    // Three kinds of user work at once: an edit left unstaged, an edit that is staged, and an
    // untracked file. A restore that flattened the index would still bring back the right bytes,
    // so status and the staged diff are recorded as well.
    s.fx.write(s.fx.repo(), QStringLiteral("README"), "user's own edit\n");
    s.fx.write(s.fx.repo(), QStringLiteral("shared.txt"), "one\nstaged\nthree\n");
    s.fx.git({"add", "shared.txt"}, s.fx.repo());
    s.fx.write(s.fx.repo(), QStringLiteral("note.txt"), "user's untracked note\n");
    const QString mainBefore = s.head(s.fx.repo());
    const QString statusBefore = s.fx.git({"status", "--porcelain"}, s.fx.repo());
    const QString stagedBefore = s.fx.git({"diff", "--cached"}, s.fx.repo());

    // This file appears when the child has reached the step it is to die at.
    const QString mark = s.fx.path(QStringLiteral("stopped"));
    // A separate process is needed because the death has to skip every destructor and handler that
    // would tidy up in a normal failure.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KELVANE_TEST_STOP_WORDS"), words);
    env.insert(QStringLiteral("KELVANE_TEST_STOP_WHEN"), when);
    env.insert(QStringLiteral("KELVANE_TEST_STOP_MARK"), mark);
    child.setProcessEnvironment(env);
    child.start(test::helperPath(QStringLiteral("integrate_crash_child")),
                {s.fx.repo(), s.worktree.path, s.worktree.branch,
                 test::writeSlowGit(s.fx.path(QStringLiteral("git-stopping")), QByteArray())});
    QVERIFY(child.waitForStarted());
    // Ends when the mark appears or when the child has stopped by itself, so an early exit does
    // not cost the full 60 seconds. The next check tells the two apart and shows the child's
    // output. Waiting this way keeps the event loop running, which QProcess needs to notice the
    // exit.
    QVERIFY2(QTest::qWaitFor([&] { return QFileInfo::exists(mark) || child.state() == QProcess::NotRunning; }, 60000),
             "the integration never reached the step");
    QVERIFY2(QFileInfo::exists(mark), (child.readAllStandardOutput() + child.readAllStandardError()).constData());
    // On Unix this sends SIGKILL, which the child cannot catch.
    child.kill();
    QVERIFY(child.waitForFinished());
    // The entry was written by the child and is read here by another process, as it would be at
    // the next launch.
    QCOMPARE(IntegrationJournal::all().size(), 1);

    // The scene's own manager took no part in the integration, so it has only the journal and the
    // repository to go by.
    const QStringList reports = await(s.manager.recoverInterruptedIntegrations());

    QCOMPARE(reports.size(), 1);
    QVERIFY2(reports.first().contains(report), qPrintable(reports.first()));
    // Undone or finished, the report ends alike, because the user's work is back in both cases.
    QVERIFY2(reports.first().endsWith(QStringLiteral("your changes there are back.")), qPrintable(reports.first()));
    QCOMPARE(s.fx.git({"symbolic-ref", "--short", "HEAD"}, s.fx.repo()), QStringLiteral("main"));
    QCOMPARE(s.fx.git({"status", "--porcelain"}, s.fx.repo()), statusBefore);
    // The staged line "staged" in shared.txt must be in the index again, not merely in the file.
    QCOMPARE(s.fx.git({"diff", "--cached"}, s.fx.repo()), stagedBefore);
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/README")), QByteArray("user's own edit\n"));
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/note.txt")), QByteArray("user's untracked note\n"));
    QCOMPARE(s.fx.git({"stash", "list"}, s.fx.repo()), QString());
    if (committed) {
        // The commit sits directly on the old main: recovery kept it and did not add a second one.
        QCOMPARE(s.fx.git({"rev-parse", "HEAD^1"}, s.fx.repo()), mainBefore);
        QCOMPARE(s.fx.git({"show", "HEAD:feature.txt"}, s.fx.repo()), QStringLiteral("feature"));
    } else {
        // Neither a moved branch nor a file written by the squash may stay behind.
        QCOMPARE(s.head(s.fx.repo()), mainBefore);
        QVERIFY(!QFileInfo::exists(s.fx.repo() + QStringLiteral("/feature.txt")));
    }
    QVERIFY(IntegrationJournal::all().isEmpty());
}

void TestWorktreeIntegrate::strategies_data()
{
    QTest::addColumn<IntegrationStrategy>("strategy");
    QTest::addColumn<int>("parentsOfHead");
    QTest::addColumn<bool>("synced"); // the chat's branch moved in the resync

    QTest::newRow("merge") << IntegrationStrategy::merge << 2 << true;
    QTest::newRow("squash") << IntegrationStrategy::squash << 1 << true;
    // The chat's commits are replayed on main first and main is then fast-forwarded to the chat's
    // branch. Both end at the same commit, so head has one parent and no resync is due.
    QTest::newRow("rebase") << IntegrationStrategy::rebase << 1 << false;
}

void TestWorktreeIntegrate::strategies()
{
    QFETCH(IntegrationStrategy, strategy);
    QFETCH(int, parentsOfHead);
    QFETCH(bool, synced);

    Scene s;
    // Two commits on the chat's side and one on main's make the histories diverge, so none of the
    // strategies can get by with a bare fast-forward.
    s.chatCommit(QStringLiteral("a.txt"), "a\n");
    s.chatCommit(QStringLiteral("b.txt"), "b\n");
    // main moves on meanwhile, without touching the chat's files.
    s.fx.write(s.fx.repo(), QStringLiteral("main.txt"), "main\n");
    const QString mainBefore = s.fx.commitAll(s.fx.repo(), QStringLiteral("Main moves on"));

    const IntegrationResult result = s.integrate(strategy);

    const QString mainAfter = s.head(s.fx.repo());
    QCOMPARE(result, IntegrationResult::clean("main", mainAfter));
    // %P prints the parent hashes with a space between them, so the number of pieces is the number
    // of parents: two for a merge, one otherwise.
    QCOMPARE(s.fx.git({"log", "-1", "--format=%P", "HEAD"}, s.fx.repo()).split(QLatin1Char(' ')).size(), parentsOfHead);
    // Git sorts tree entries by byte value, which puts the capital R before the small letters.
    QCOMPARE(s.fx.git({"ls-tree", "--name-only", "HEAD"}, s.fx.repo()),
             QStringLiteral("README\na.txt\nb.txt\nmain.txt\nshared.txt"));
    // Main's earlier commit is still in its history, so no strategy rewrote the target.
    QVERIFY(s.fx.gitResult({"merge-base", "--is-ancestor", mainBefore, "HEAD"}, s.fx.repo()).ok());
    if (strategy == IntegrationStrategy::rebase) {
        // Linear history: the chat's two commits replayed on top of main's.
        QCOMPARE(s.fx.git({"rev-parse", "HEAD~2"}, s.fx.repo()), mainBefore);
        QCOMPARE(s.head(s.worktree.path), mainAfter);
    }
    if (strategy == IntegrationStrategy::squash)
        QCOMPARE(s.fx.git({"log", "-1", "--format=%s"}, s.fx.repo()), QStringLiteral("Merge kelvane/chat into main"));
    // After the resync the chat's branch holds the target's new head.
    QVERIFY(s.fx.gitResult({"merge-base", "--is-ancestor", mainAfter, "HEAD"}, s.worktree.path).ok());
    QCOMPARE(s.log, synced ? QStringList{QStringLiteral("sync")} : QStringList{});
}

// After the merge made by hand the branch has nothing that main lacks, and git commit fails when
// nothing is staged. The integration has to take this as done: a clean result that names the head
// main already had, with no empty commit added.
void TestWorktreeIntegrate::squashOfWorkAlreadyInTarget()
{
    Scene s;
    s.chatCommit(QStringLiteral("a.txt"), "a\n");
    s.fx.git({"merge", "-q", "--no-ff", "-m", "Earlier merge", s.worktree.branch}, s.fx.repo());
    const QString mainBefore = s.head(s.fx.repo());

    const IntegrationResult result = s.integrate(IntegrationStrategy::squash);

    QCOMPARE(result, IntegrationResult::clean("main", mainBefore));
    QCOMPARE(s.head(s.fx.repo()), mainBefore);
}

void TestWorktreeIntegrate::eachSquashListsItsOwnCommits_data()
{
    QTest::addColumn<bool>("mainMergedInFirst");

    QTest::newRow("two squashes") << false;
    // The target merged into the branch while the chat's own work is on it: that merge is no
    // sign the work landed.
    QTest::newRow("main merged in before the first") << true;
}

void TestWorktreeIntegrate::eachSquashListsItsOwnCommits()
{
    QFETCH(bool, mainMergedInFirst);

    Scene s;
    // The body of main's newest commit, read anew at each call.
    const auto body = [&] { return s.fx.git({"log", "-1", "--format=%b", "main"}, s.fx.repo()); };
    s.chatCommit(QStringLiteral("a.txt"), "a\n");
    if (mainMergedInFirst) {
        s.fx.write(s.fx.repo(), QStringLiteral("main.txt"), "main\n");
        s.fx.commitAll(s.fx.repo(), QStringLiteral("Main moves on"));
        // Puts a merge commit between the chat's two commits. The message must still start at
        // a.txt, and list neither this merge nor main's own commit.
        s.fx.git({"merge", "-q", "--no-edit", "main"}, s.worktree.path);
    }
    s.chatCommit(QStringLiteral("b.txt"), "b\n");
    QVERIFY(s.integrate(IntegrationStrategy::squash).isClean());
    QCOMPARE(body(), QStringLiteral("- Chat changes a.txt\n- Chat changes b.txt"));

    s.chatCommit(QStringLiteral("c.txt"), "c\n");
    QVERIFY(s.integrate(IntegrationStrategy::squash).isClean());
    QCOMPARE(body(), QStringLiteral("- Chat changes c.txt"));

    // Main moves on before the third: its commit is none of the chat's.
    s.fx.write(s.fx.repo(), QStringLiteral("later.txt"), "later\n");
    s.fx.commitAll(s.fx.repo(), QStringLiteral("Main moves on again"));
    s.chatCommit(QStringLiteral("d.txt"), "d\n");
    s.chatCommit(QStringLiteral("e.txt"), "e\n");
    QVERIFY(s.integrate(IntegrationStrategy::squash).isClean());
    QCOMPARE(body(), QStringLiteral("- Chat changes d.txt\n- Chat changes e.txt"));
}

void TestWorktreeIntegrate::conflicts_data()
{
    QTest::addColumn<IntegrationStrategy>("strategy");
    QTest::newRow("merge") << IntegrationStrategy::merge;
    QTest::newRow("squash") << IntegrationStrategy::squash;
    QTest::newRow("rebase") << IntegrationStrategy::rebase;
}

// Both sides change README and the middle line of shared.txt, so each strategy stops on the same
// two files. The run must end as if it had not begun, apart from the user's file having been set
// aside and put back.
void TestWorktreeIntegrate::conflicts()
{
    QFETCH(IntegrationStrategy, strategy);

    Scene s;
    s.fx.write(s.worktree.path, QStringLiteral("README"), "chat\n");
    s.fx.write(s.worktree.path, QStringLiteral("shared.txt"), "one\nchat\nthree\n");
    const QString chatBefore = s.fx.commitAll(s.worktree.path, QStringLiteral("Chat"));
    s.fx.write(s.fx.repo(), QStringLiteral("README"), "main\n");
    s.fx.write(s.fx.repo(), QStringLiteral("shared.txt"), "one\nmain\nthree\n");
    const QString mainBefore = s.fx.commitAll(s.fx.repo(), QStringLiteral("Main"));
    // Untracked and untouched by either side, so it does not block the integration but gives it
    // something to set aside.
    s.fx.write(s.fx.repo(), QStringLiteral("user.txt"), "user's work\n");

    const IntegrationResult result = s.integrate(strategy);

    QCOMPARE(result, IntegrationResult::conflicted({ConflictedPath{QStringLiteral("README")}, ConflictedPath{QStringLiteral("shared.txt")}}));
    QCOMPARE(s.head(s.fx.repo()), mainBefore);
    QCOMPARE(s.head(s.worktree.path), chatBefore);
    // A merge stops in the target's checkout and a rebase in the chat's worktree, so each is
    // looked for where it would have been left.
    QVERIFY(!inProgress(s.fx, s.fx.repo(), "MERGE_HEAD"));
    QVERIFY(!inProgress(s.fx, s.worktree.path, "REBASE_HEAD"));
    QCOMPARE(s.fx.git({"status", "--porcelain"}, s.worktree.path), QString());
    // The user's work was set aside and is back; no resync happened.
    QCOMPARE(s.fx.git({"status", "--porcelain"}, s.fx.repo()), QStringLiteral("?? user.txt"));
    QCOMPARE(s.log, QStringList{QStringLiteral("stash")});
}

// Another branch checked out and no branch at all are the two ways for the main checkout not to
// hold the target.
void TestWorktreeIntegrate::targetCheckedOutNowhere_data()
{
    QTest::addColumn<bool>("detached");
    QTest::addColumn<IntegrationStrategy>("strategy");
    QTest::newRow("main checkout on another branch, merge") << false << IntegrationStrategy::merge;
    QTest::newRow("detached main checkout, squash") << true << IntegrationStrategy::squash;
    QTest::newRow("main checkout on another branch, rebase") << false << IntegrationStrategy::rebase;
}

// The target is merged in a checkout of the repository's own: the user's checkout keeps its
// branch, its commit and its files.
void TestWorktreeIntegrate::targetCheckedOutNowhere()
{
    QFETCH(bool, detached);
    QFETCH(IntegrationStrategy, strategy);

    Scene s;
    s.fx.git({"branch", "release"}, s.fx.repo());
    if (detached)
        s.fx.git({"checkout", "-q", "--detach", "HEAD"}, s.fx.repo());
    else
        s.fx.git({"checkout", "-q", "-b", "other"}, s.fx.repo());
    // Lies at the path the chat adds. A merge run in this checkout would collide with it, so a
    // clean result with these bytes intact shows that the work was done elsewhere, and that a file
    // outside the target's checkout does not block.
    s.fx.write(s.fx.repo(), QStringLiteral("feature.txt"), "the user's own\n");
    const QString rootBefore = s.head(s.fx.repo());
    const QString releaseBefore = s.fx.git({"rev-parse", "release"}, s.fx.repo());
    s.chatCommit(QStringLiteral("feature.txt"), "feature\n");

    const IntegrationResult result = s.integrate(strategy, std::nullopt, QStringLiteral("release"));

    const QString release = s.fx.git({"rev-parse", "release"}, s.fx.repo());
    QCOMPARE(result, IntegrationResult::clean("release", release));
    QVERIFY(release != releaseBefore);
    QCOMPARE(s.fx.git({"show", "release:feature.txt"}, s.fx.repo()), QStringLiteral("feature"));
    // A rebase makes no commit of its own and keeps the chat's subject, so there is no default
    // message to check.
    if (strategy != IntegrationStrategy::rebase)
        QCOMPARE(s.fx.git({"log", "-1", "--format=%s", "release"}, s.fx.repo()),
                 QStringLiteral("Merge kelvane/chat into release"));
    QCOMPARE(s.head(s.fx.repo()), rootBefore);
    // On a detached head symbolic-ref --quiet fails without output. The result is read raw for
    // that reason, and an empty text stands for "still detached".
    QCOMPARE(s.fx.gitResult({"symbolic-ref", "--quiet", "--short", "HEAD"}, s.fx.repo()).stdoutText.trimmed(),
             detached ? QString() : QStringLiteral("other"));
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/feature.txt")), QByteArray("the user's own\n"));
    QCOMPARE(s.fx.git({"stash", "list"}, s.fx.repo()), QString());
}

// The checkout of the repository's own lies in the user's checkout, which an agent may write: a
// link it left in its place goes, and what the link names keeps its files.
void TestWorktreeIntegrate::aLinkInPlaceOfTheOwnCheckoutIsNotFollowed()
{
    Scene s;
    s.fx.git({"branch", "release"}, s.fx.repo());
    s.fx.git({"checkout", "-q", "-b", "other"}, s.fx.repo());
    s.chatCommit(QStringLiteral("feature.txt"), "feature\n");
    const QString victim = s.fx.path(QStringLiteral("victim"));
    s.fx.write(victim, QStringLiteral("keep.txt"), "keep\n");
    const QString own = s.fx.repo() + QStringLiteral("/.kelvane/integrate");
    // A link can only be made in a folder that exists, and nothing has created .kelvane in the
    // main checkout for this test.
    QVERIFY(QDir().mkpath(QFileInfo(own).path()));
    QVERIFY(QFile::link(victim, own));

    const IntegrationResult result = s.integrate(IntegrationStrategy::merge, std::nullopt, QStringLiteral("release"));

    QCOMPARE(result, IntegrationResult::clean("release", s.fx.git({"rev-parse", "release"}, s.fx.repo())));
    QCOMPARE(test::GitFixture::read(victim + QStringLiteral("/keep.txt")), QByteArray("keep\n"));
    // The full listing, hidden names included, checks both directions: nothing was deleted, and no
    // checkout was written through the link, which would have left a .git entry and the
    // repository's files.
    QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"keep.txt"});
}

// In the first row the two chats share the target and the user's checkout. In the second the
// targets differ, but neither is checked out, so both need the repository's own checkout.
void TestWorktreeIntegrate::integrationsIntoOneCheckoutTakeTurns_data()
{
    QTest::addColumn<QString>("first"); // each chat's target
    QTest::addColumn<QString>("second");
    QTest::addColumn<IntegrationStrategy>("strategy");
    QTest::newRow("both into the user's checkout, squash") << "main"
                                                           << "main" << IntegrationStrategy::squash;
    QTest::newRow("two targets checked out nowhere, merge") << "release"
                                                            << "hotfix" << IntegrationStrategy::merge;
}

// Two chats integrate at once, with git slowed down, into targets merged in one checkout (the
// user's, or the repository's own for targets checked out nowhere): each commit holds only its
// own chat's work, on its own target, and the user's checkout keeps its branch and bytes.
void TestWorktreeIntegrate::integrationsIntoOneCheckoutTakeTurns()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(IntegrationStrategy, strategy);

    Scene s;
    s.fx.git({"branch", "release"}, s.fx.repo());
    s.fx.git({"branch", "hotfix"}, s.fx.repo());
    const Worktree other = s.createChat(QStringLiteral("other"), QStringLiteral("S2"));
    s.chatCommit(QStringLiteral("first.txt"), "the first chat's\n");
    s.fx.write(other.path, QStringLiteral("second.txt"), "the second chat's\n");
    s.fx.commitAll(other.path, QStringLiteral("Second chat"));
    // Has to be set aside and put back around each integration into main, so turns that overlapped
    // could lose it or stash it twice.
    s.fx.write(s.fx.repo(), QStringLiteral("README"), "user's own edit\n");
    const QString rootBefore = s.head(s.fx.repo());
    // The pause before merge, stash and checkout widens the time in which the two integrations
    // could get between each other's steps.
    GitWorktreeManager slow{GitRunner(test::writeSlowGit(
        s.fx.path(QStringLiteral("git-slow")),
        "*\" merge \"*|*\" stash push \"*|*\" stash apply \"*|*\" checkout \"*) sleep 0.3 ;;"))};

    // A QCoro task starts when it is called, not when it is awaited, so both integrations are
    // under way before either is waited for. They share one manager and one event loop.
    auto one = slow.integrate(s.worktree, s.project(), GitRef(first), strategy, std::nullopt, {}, {}, {});
    auto two = slow.integrate(other, s.project(), GitRef(second), strategy, std::nullopt, {}, {}, {});
    QStringList errors;
    // Turns an exception into a text in the list, so both tasks are waited for before any check
    // can leave the test. The task is moved in because it cannot be copied, and the limit is 90
    // seconds for each.
    const auto ended = [&errors](QCoro::Task<IntegrationResult> task) {
        auto outcome = test::awaitWithin(std::move(task), 90000);
        try {
            if (outcome.error)
                std::rethrow_exception(outcome.error);
        } catch (const std::exception &error) {
            errors << QString::fromUtf8(error.what());
        }
        return outcome.value;
    };
    // The elements of a braced list are evaluated from left to right: the first task is waited
    // for, then the second, which has been running on the same event loop meanwhile.
    const QList<std::tuple<std::optional<IntegrationResult>, QString, QString>> merged{
        {ended(std::move(one)), first, QStringLiteral("first.txt")},
        {ended(std::move(two)), second, QStringLiteral("second.txt")}};

    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QStringLiteral("; "))));
    for (const auto &[ending, target, file] : merged) {
        QVERIFY(ending.has_value());
        const IntegrationResult &result = *ending;
        QVERIFY(result.isClean());
        // Compared with its first parent, each commit must name one file. If the first chat's
        // changes had still been lying in the checkout during the second's commit, both names
        // would show up.
        QCOMPARE(s.fx.git({"diff", "--name-only", result.commit() + QStringLiteral("^1"), result.commit()}, s.fx.repo()),
                 file);
        // Catches a commit that was made on the other chat's target.
        QVERIFY(s.fx.gitResult({"merge-base", "--is-ancestor", result.commit(), target}, s.fx.repo()).ok());
    }
    QCOMPARE(s.fx.git({"symbolic-ref", "--short", "HEAD"}, s.fx.repo()), QStringLiteral("main"));
    // With main as the target its head is meant to move, so only the other row can compare it.
    if (first != QLatin1String("main"))
        QCOMPARE(s.head(s.fx.repo()), rootBefore);
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/README")), QByteArray("user's own edit\n"));
    QCOMPARE(s.fx.git({"status", "--porcelain"}, s.fx.repo()), QStringLiteral("M README"));
    QCOMPARE(s.fx.git({"stash", "list"}, s.fx.repo()), QString());
    QVERIFY(IntegrationJournal::all().isEmpty());
}

// Git does not let a branch be checked out in two worktrees at once, so work on dev has to happen
// in the checkout that already holds it. Its head and files must move while the main checkout
// stays on main at its old commit.
void TestWorktreeIntegrate::targetInAnotherWorktree()
{
    Scene s;
    const QString devCheckout = s.fx.path(QStringLiteral("dev-checkout"));
    s.fx.git({"worktree", "add", "-q", "-b", "dev", devCheckout, "main"}, s.fx.repo());
    s.chatCommit(QStringLiteral("feature.txt"), "feature\n");
    const QString mainBefore = s.head(s.fx.repo());

    const IntegrationResult result = s.integrate(IntegrationStrategy::merge, std::nullopt, QStringLiteral("dev"));

    QCOMPARE(result, IntegrationResult::clean("dev", s.head(devCheckout)));
    QVERIFY(QFileInfo::exists(devCheckout + QStringLiteral("/feature.txt")));
    QCOMPARE(s.head(s.fx.repo()), mainBefore);
    QCOMPARE(s.fx.git({"symbolic-ref", "--short", "HEAD"}, s.fx.repo()), QStringLiteral("main"));
}

void TestWorktreeIntegrate::failedFastForwardIsAnError()
{
    // Signing is on so that a key has been laid out by the time the failure comes, which the check
    // of the temporary folder relies on.
    Scene s(true);
    s.chatCommit(QStringLiteral("feature.txt"), "feature\n");
    // Gives the integration something to set aside, so the failure happens while the user's edit
    // is in the stash.
    s.fx.write(s.fx.repo(), QStringLiteral("README"), "user's own edit\n");
    // Git refuses to move main; the rebase of the chat's branch itself goes through. The project
    // runs no sandbox, so the user's hook runs for the integration the user asked for.
    s.fx.write(s.fx.repo(), QStringLiteral(".git/hooks/reference-transaction"),
               "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\n"
               "while read old new ref; do\n"
               "  if [ \"$ref\" = refs/heads/main ] && [ \"$old\" != \"$new\" ]; then echo main is frozen >&2; exit 1; fi\n"
               "done\n");
    // Git skips a hook that is not executable. The script acts only in the "prepared" state, where
    // a failing exit aborts the whole transaction, and lets updates pass that leave main at the
    // same hash.
    QFile::setPermissions(s.fx.repo() + QStringLiteral("/.git/hooks/reference-transaction"),
                          QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    const QString mainBefore = s.head(s.fx.repo());

    const auto failure = test::thrown<GitError>([&] { (void)s.integrate(IntegrationStrategy::rebase); });

    QVERIFY(failure.has_value());
    QCOMPARE(failure->kind(), GitError::Kind::commandFailed);
    // The error carries the command that failed. By then the chat's branch had been rebased, and
    // this was the step to bring main up to it.
    QCOMPARE(failure->text(), QStringLiteral("git merge --ff-only kelvane/chat"));
    QVERIFY(failure->status() != 0);
    QVERIFY2(failure->stderrText().contains(QLatin1String("main is frozen")), qPrintable(failure->stderrText()));
    QCOMPARE(s.head(s.fx.repo()), mainBefore);
    // Set-aside work is back, the signing key is gone, the resync never ran.
    QCOMPARE(test::GitFixture::read(s.fx.repo() + QStringLiteral("/README")), QByteArray("user's own edit\n"));
    QCOMPARE(s.fx.git({"stash", "list"}, s.fx.repo()), QString());
    QCOMPARE(QDir(s.tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
    // There is no "signed" entry either, although signing is on: a commit that main did not take
    // is not reported.
    QCOMPARE(s.log, QStringList{QStringLiteral("stash")});
}

void TestWorktreeIntegrate::signing_data()
{
    QTest::addColumn<IntegrationStrategy>("strategy");
    QTest::addColumn<bool>("signing");

    QTest::newRow("merge, signed") << IntegrationStrategy::merge << true;
    QTest::newRow("squash, signed") << IntegrationStrategy::squash << true;
    QTest::newRow("rebase, signed") << IntegrationStrategy::rebase << true;
    QTest::newRow("merge, signing off") << IntegrationStrategy::merge << false;
}

void TestWorktreeIntegrate::signing()
{
    QFETCH(IntegrationStrategy, strategy);
    QFETCH(bool, signing);

    Scene s(signing);
    s.chatCommit(QStringLiteral("feature.txt"), "feature\n");
    // Needed for the rebase row: on an unmoved main a rebase would have nothing to rewrite, and
    // the chat's unsigned commit would be taken over as it is.
    s.fx.write(s.fx.repo(), QStringLiteral("main.txt"), "main\n");
    s.fx.commitAll(s.fx.repo(), QStringLiteral("Main moves on"));
    s.fx.write(s.fx.repo(), QStringLiteral("README"), "user's own edit\n");

    const IntegrationResult result = s.integrate(strategy);

    const QString head = s.head(s.fx.repo());
    QCOMPARE(result, IntegrationResult::clean("main", head));
    // Reads the raw commit object, where the signature is a header of its own. This shows that an
    // SSH signature is present and needs no list of allowed signers, but does not verify it.
    const bool isSigned = s.fx.git({"cat-file", "commit", head}, s.fx.repo()).contains(QLatin1String("\ngpgsig -----BEGIN SSH SIGNATURE-----"));
    QCOMPARE(isSigned, signing);
    // Built in the order the callbacks must come. A signed merge gives "stash", "signed" with the
    // new head, then "sync"; a signed rebase ends after the second; an unsigned merge skips it.
    QStringList expected{QStringLiteral("stash")};
    if (signing)
        expected.append(QStringLiteral("signed ") + head);
    if (strategy != IntegrationStrategy::rebase)
        expected.append(QStringLiteral("sync"));
    QCOMPARE(s.log, expected);
    // The temporary key folder is removed when the integration ends.
    QCOMPARE(QDir(s.tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
}

void TestWorktreeIntegrate::worktreeBranches_data()
{
    QTest::addColumn<QString>("listing");
    QTest::addColumn<BranchTable>("expected");

    // The prefix refs/heads/ is cut off while the slash inside kelvane/x stays. The detached
    // record has no branch line and so gives no entry.
    QTest::newRow("main, chat and detached")
        << QStringLiteral("worktree /r\nHEAD 1111\nbranch refs/heads/main\n\n"
                          "worktree /r/.kelvane/worktrees/x\nHEAD 2222\nbranch refs/heads/kelvane/x\n\n"
                          "worktree /elsewhere\nHEAD 3333\ndetached\n\n")
        << BranchTable{{QStringLiteral("main"), QStringLiteral("/r")},
                                   {QStringLiteral("kelvane/x"), QStringLiteral("/r/.kelvane/worktrees/x")}};
    // An empty line ends a record and with it the path that was read, so a branch line after it
    // has no checkout to belong to.
    QTest::newRow("branch line after the record ended")
        << QStringLiteral("worktree /r\n\nbranch refs/heads/stray\n") << BranchTable{};
    // Both records name dev, once with the prefix and once without, and count as the same branch.
    // The second replaces the first, so dev maps to /c.
    QTest::newRow("later checkout of a name wins, paths as printed")
        << QStringLiteral("worktree /a/../b\nbranch refs/heads/dev\n\nworktree /c\nbranch dev\n")
        << BranchTable{{QStringLiteral("dev"), QStringLiteral("/c")}};
    QTest::newRow("empty") << QString() << BranchTable{};
}

// The parser works on text alone, in the form git worktree list --porcelain prints, so this test
// needs neither a scene nor git.
void TestWorktreeIntegrate::worktreeBranches()
{
    QFETCH(QString, listing);
    QFETCH(BranchTable, expected);
    QCOMPARE(GitWorktreeManager::parseWorktreeBranches(listing), expected);
}

// Builds a QCoreApplication without a GUI: the tests need its event loop for processes and
// coroutines but no display. The moc output is included below because the class with Q_OBJECT is
// declared in a source file.
QTEST_GUILESS_MAIN(TestWorktreeIntegrate)
#include "tst_worktreeintegrate.moc"
