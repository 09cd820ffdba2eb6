/*
 * Runs `GitWorktreeManager::create` against real git repositories built by a fixture, then asks
 * git itself what came out: branch, commit, upstream, status and worktree list. Most tests build
 * their own fixture, take a manager with a fixed clock, await one or more creations and compare
 * the returned `Worktree` or the thrown error with the state on disk. Failure tests also look for
 * leftovers, since a refused creation must leave no branch or folder behind. Tests with a `_data`
 * partner run once per row of its table. No state passes from one test to another.
 */
#include "Await.h"
#include "GitFixture.h"
#include "Thrown.h"
#include "Util/FileError.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

using namespace kelvane;
using test::await;

namespace {

// The half second matters: `names()` compares the whole record, so a creation time cut to whole
// seconds would not match.
const Timestamp kFixedNow(750000000.5);

// Replaces the manager's clock so that `createdAt` can be compared exactly. The executable can be
// replaced too, which is how the failure tests put a wrapper script or a missing program in git's
// place.
GitWorktreeManager fixedClockManager(const QString &executable = QStringLiteral("git"))
{
    return GitWorktreeManager(GitRunner(executable), [] { return kFixedNow; });
}

// Git reads this file from the common git folder, so one entry here applies to the main checkout
// and to every linked worktree. The path holds only where `.git` is a real folder, not in a linked
// worktree.
QString excludeFileOf(const QString &repo) { return repo + QStringLiteral("/.git/info/exclude"); }

} // namespace

// Qt Test calls the private slots in the order declared here and pairs `x_data()` with `x()` by
// name alone, so renaming one without the other loses the rows.
class TestWorktreeCreate final : public QObject
{
    Q_OBJECT

private slots:
    void names_data();
    void names();
    void defaultClock();
    void takenNames_data();
    void takenNames();
    void allNamesTaken();
    void baseResolution_data();
    void baseResolution();
    void folderThatIsNoRepository_data();
    void folderThatIsNoRepository();
    void newRepositoryFailures_data();
    void newRepositoryFailures();
    void excludeEntry_data();
    void excludeEntry();
    void excludeIsNotWrittenThroughALink();
    void worktreeBaseIsAFile();
    void failedAddIsCleanedUp();
    void gitCannotStart();
    void concurrentCreationsGetTheirOwnNames();
};

// Each row maps a chat title to the name that both the folder and the branch must carry.
void TestWorktreeCreate::names_data()
{
    QTest::addColumn<QString>("slug");
    QTest::addColumn<QString>("name");

    // A run of characters that are not letters gives one hyphen, not one each: the colon and the
    // space after "Fix" become a single "-".
    QTest::newRow("title") << QStringLiteral("Fix: login bug") << QStringLiteral("fix-login-bug");
    QTest::newRow("empty") << QString() << QStringLiteral("session");
    // Nothing usable remains of this title, so it must end up at the same fallback as the empty
    // one and not as a bare row of hyphens.
    QTest::newRow("punctuation only") << QStringLiteral("?!: ;") << QStringLiteral("session");
    // Letters outside ASCII are kept, and lower-casing applies to them as well: "Ü" becomes "ü".
    QTest::newRow("non-ASCII letters") << QStringLiteral("\u00dcber caf\u00e9 \u65e5\u672c") << QStringLiteral("\u00fcber-caf\u00e9-\u65e5\u672c");
}

void TestWorktreeCreate::names()
{
    QFETCH(QString, slug);
    QFETCH(QString, name);

    test::GitFixture fx;
    fx.makeRepository();
    // Read before the creation, so the expected commit does not depend on anything the creation
    // does to the repository.
    const QString head = fx.git({"rev-parse", "HEAD"}, fx.repo());
    auto manager = fixedClockManager();

    const Worktree w = await(manager.create(SessionID(QStringLiteral("S1")), fx.project(fx.repo()), "main", slug));

    const QString path = fx.repo() + QStringLiteral("/.kelvane/worktrees/") + name;
    // Comparing the whole record covers the session, path, branch, base commit, time and
    // repository at once.
    QCOMPARE(w, (Worktree{SessionID(QStringLiteral("S1")), path, QStringLiteral("kelvane/") + name, head, kFixedNow, fx.repo()}));
    // Asked inside the new folder: the branch must be checked out there, not merely exist in the
    // repository.
    QCOMPARE(fx.git({"rev-parse", "--abbrev-ref", "HEAD"}, path), QStringLiteral("kelvane/") + name);
    QCOMPARE(fx.git({"rev-parse", "HEAD"}, path), head);
    // The new branch has no upstream.
    QVERIFY(!fx.gitResult({"rev-parse", "--abbrev-ref", "kelvane/" + name + "@{upstream}"}, fx.repo()).ok());
    // The worktree folder inside the repository is not reported as untracked work.
    QCOMPARE(fx.git({"status", "--porcelain"}, fx.repo()), QString());
}

// Builds the manager without a clock argument, so the default one is used. Readings taken before
// and after bound the result; the bounds are inclusive because neighbouring readings may be equal.
void TestWorktreeCreate::defaultClock()
{
    test::GitFixture fx;
    fx.makeRepository();
    GitWorktreeManager manager(GitRunner(QStringLiteral("git")));
    const Timestamp before = Timestamp::now();
    const Worktree w = await(manager.create(SessionID(QStringLiteral("S1")), fx.project(fx.repo()), "main", QStringLiteral("x")));
    const Timestamp after = Timestamp::now();
    QVERIFY(before <= w.createdAt && w.createdAt <= after);
}

void TestWorktreeCreate::takenNames_data()
{
    QTest::addColumn<QString>("setup"); // what already holds the name "fix"
    QTest::addColumn<QString>("expected");

    QTest::newRow("an earlier chat") << QStringLiteral("chat") << QStringLiteral("fix-2");
    QTest::newRow("two earlier chats") << QStringLiteral("chat,chat") << QStringLiteral("fix-3");
    QTest::newRow("a leftover folder") << QStringLiteral("folder") << QStringLiteral("fix-2");
    QTest::newRow("a leftover file") << QStringLiteral("file") << QStringLiteral("fix-2");
    QTest::newRow("a leftover branch") << QStringLiteral("branch") << QStringLiteral("fix-2");
    // Here "fix" is held only by a branch and "fix-2" only by a folder, so a number counts as free
    // only when neither exists. The first such name is "fix-3".
    QTest::newRow("branch and numbered folder") << QStringLiteral("branch,folder-2") << QStringLiteral("fix-3");
}

// Puts the row's obstacles in place, then creates one more chat titled "Fix" and checks which
// number it gets.
void TestWorktreeCreate::takenNames()
{
    QFETCH(QString, setup);
    QFETCH(QString, expected);

    test::GitFixture fx;
    fx.makeRepository();
    auto manager = fixedClockManager();
    const QString base = fx.repo() + QStringLiteral("/.kelvane/worktrees");
    QDir().mkpath(base);
    // Steps run from left to right. With "chat,chat" the first creation takes "fix" and the second
    // "fix-2", which leaves "fix-3" for the creation under test.
    for (const QString &what : setup.split(QLatin1Char(','))) {
        if (what == QLatin1String("chat"))
            (void)await(manager.create(SessionID(QStringLiteral("S0")), fx.project(fx.repo()), "main", QStringLiteral("Fix")));
        else if (what == QLatin1String("folder"))
            QDir().mkpath(base + QStringLiteral("/fix"));
        else if (what == QLatin1String("folder-2"))
            QDir().mkpath(base + QStringLiteral("/fix-2"));
        else if (what == QLatin1String("file"))
            fx.write(base, QStringLiteral("fix"), "x");
        else if (what == QLatin1String("branch"))
            fx.git({"branch", "kelvane/fix"}, fx.repo());
    }

    const Worktree w = await(manager.create(SessionID(QStringLiteral("S1")), fx.project(fx.repo()), "main", QStringLiteral("Fix")));
    // Folder and branch must carry the same number, even when only one of the two was taken.
    QCOMPARE(w.path, base + QLatin1Char('/') + expected);
    QCOMPARE(w.branch, QStringLiteral("kelvane/") + expected);
}

// Checks that the search for a free name ends with an error and does not go on past its last
// number.
void TestWorktreeCreate::allNamesTaken()
{
    test::GitFixture fx;
    fx.makeRepository();
    const QString base = fx.repo() + QStringLiteral("/.kelvane/worktrees");
    // The plain name and -2 to -1000 (the last number tried) are taken, two of them as branches.
    QDir().mkpath(base + QStringLiteral("/fix"));
    // Folders cover 2 to 998; the branches made below cover 999 and 1000. A search that looked
    // only at folders would wrongly stop at 999.
    for (int n = 2; n <= 998; ++n)
        QDir().mkpath(base + QStringLiteral("/fix-") + QString::number(n));
    fx.git({"branch", "kelvane/fix-999"}, fx.repo());
    fx.git({"branch", "kelvane/fix-1000"}, fx.repo());
    auto manager = fixedClockManager();

    const auto failure = test::thrown<GitError>([&] {
        (void)await(manager.create(SessionID(QStringLiteral("S2")), fx.project(fx.repo()), "main", QStringLiteral("fix")));
    });
    QVERIFY(failure.has_value());
    // The error names the plain folder that was wanted first, not the last numbered one tried.
    QCOMPARE(*failure, GitError::worktreeExists(base + QStringLiteral("/fix")));
    // Neither a branch nor a folder numbered 1001 may appear, which shows that the search stopped
    // at 1000.
    QVERIFY(!fx.gitResult({"rev-parse", "--verify", "--quiet", "refs/heads/kelvane/fix-1001"}, fx.repo()).ok());
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/fix-1001")));
}

void TestWorktreeCreate::baseResolution_data()
{
    QTest::addColumn<QString>("base");
    // The commit the worktree starts from, as "<where>:<ref>" resolved in the repository after
    // creation, or empty when creation fails with baseResolutionFailed.
    QTest::addColumn<QString>("startsAt");
    // The upstream of the local branch named like the base afterwards; "-" when there is no
    // such branch.
    QTest::addColumn<QString>("tracking");

    QTest::newRow("local branch") << QStringLiteral("main") << QStringLiteral("main") << QStringLiteral("origin/main");
    // The setup deletes the local "feature", so the upstream expected here belongs to a local
    // branch that the creation itself made.
    QTest::newRow("only on origin") << QStringLiteral("feature") << QStringLiteral("origin/feature") << QStringLiteral("origin/feature");
    QTest::newRow("only on a second remote") << QStringLiteral("hotfix") << QStringLiteral("upstream/hotfix") << QStringLiteral("upstream/hotfix");
    QTest::newRow("origin before other remotes") << QStringLiteral("shared") << QStringLiteral("origin/shared") << QStringLiteral("origin/shared");
    // This branch does exist on origin. The row fails because a base with a slash is not looked up
    // on the remotes under its short name.
    QTest::newRow("slash never goes to the remotes") << QStringLiteral("release/1.0") << QString() << QStringLiteral("-");
    // The name already resolves as a remote-tracking ref, so the worktree starts there and no
    // local branch is made for it.
    QTest::newRow("remote branch name") << QStringLiteral("origin/feature") << QStringLiteral("origin/feature") << QStringLiteral("-");
    QTest::newRow("tag") << QStringLiteral("v1") << QStringLiteral("v1") << QStringLiteral("-");
    // "@first" is a marker: the commit id is known only once the repository exists, so the test
    // body fills it in.
    QTest::newRow("commit id") << QStringLiteral("@first") << QStringLiteral("@first") << QStringLiteral("-");
    QTest::newRow("missing") << QStringLiteral("nope") << QString() << QStringLiteral("-");
}

// Builds a repository with two remotes whose branches overlap, creates a worktree from the row's
// base, then checks the starting commit and what became of the local branch of that name.
void TestWorktreeCreate::baseResolution()
{
    QFETCH(QString, base);
    QFETCH(QString, startsAt);
    QFETCH(QString, tracking);

    test::GitFixture fx;
    fx.makeRepository();
    fx.git({"tag", "v1"}, fx.repo());
    // `QFETCH` gives local copies, so both can be overwritten. This runs while HEAD is still the
    // first state of main, before "feature" is checked out.
    if (base == QLatin1String("@first"))
        base = startsAt = fx.git({"rev-parse", "HEAD"}, fx.repo());
    // origin gets "feature", "shared" and "release/1.0"; upstream gets "hotfix" and "shared".
    fx.git({"checkout", "-q", "-b", "feature"}, fx.repo());
    fx.write(fx.repo(), QStringLiteral("f.txt"), "feature\n");
    fx.commitAll(fx.repo(), QStringLiteral("Feature"));
    // One commit is pushed under three names, which gives origin its branches without separate
    // commits for each.
    fx.git({"push", "-q", "origin", "feature", "feature:shared", "feature:release/1.0"}, fx.repo());
    fx.git({"checkout", "-q", "main"}, fx.repo());
    // The branch is not merged into main, so plain `-d` would refuse. It has to go, or the "only
    // on origin" row would find a local branch.
    fx.git({"branch", "-q", "-D", "feature"}, fx.repo());
    const QString upstream = fx.makeBareWithBranch(QStringLiteral("upstream.git"), QStringLiteral("hotfix"),
                                                   QStringLiteral("h.txt"), "hotfix\n");
    // Gives the second remote a "shared" at another commit than origin's, so the row on precedence
    // can tell which remote was chosen.
    fx.git({"push", "-q", upstream, "hotfix:shared"}, fx.path(QStringLiteral("upstream.git.scratch")));
    fx.git({"remote", "add", "upstream", upstream}, fx.repo());
    // `git remote add` fetches nothing by itself; without this step there would be no
    // `upstream/hotfix` or `upstream/shared` to resolve.
    fx.git({"fetch", "-q", "--all"}, fx.repo());

    auto manager = fixedClockManager();
    const auto create = [&] {
        return await(manager.create(SessionID(QStringLiteral("S1")), fx.project(fx.repo()), GitRef(base), QStringLiteral("work")));
    };

    if (startsAt.isEmpty()) {
        // Run before the creation to learn git's own message for this base, which the error must
        // carry unchanged. The `^{commit}` suffix makes git insist on something that leads to a
        // commit.
        const GitCommandResult firstResolution = fx.gitResult({"rev-parse", "--verify", base + "^{commit}"}, fx.repo());
        const auto failure = test::thrown<GitError>([&] { (void)create(); });
        QVERIFY(failure.has_value());
        QCOMPARE(*failure, GitError::baseResolutionFailed(base, firstResolution.stderrText));
        // Without this, two empty messages would compare equal and the check above would prove
        // nothing.
        QVERIFY(!firstResolution.stderrText.isEmpty());
        QVERIFY(!fx.gitResult({"rev-parse", "--verify", "--quiet", "refs/heads/kelvane/work"}, fx.repo()).ok());
    } else {
        const Worktree w = create();
        // `startsAt` is resolved only now, after the creation, and independently of the manager's
        // answer.
        QCOMPARE(w.baseSHA, fx.git({"rev-parse", startsAt + "^{commit}"}, fx.repo()));
        QCOMPARE(fx.git({"rev-parse", "HEAD"}, w.path), w.baseSHA);
    }
    // For a base such as "origin/feature" the pattern is `refs/heads/origin/feature`, which
    // matches no branch; the empty output then becomes "-".
    const QString upstreamOfBase = fx.git({"for-each-ref", "--format=%(upstream:short)", "refs/heads/" + base}, fx.repo());
    QCOMPARE(upstreamOfBase.isEmpty() ? QStringLiteral("-") : upstreamOfBase, tracking);
}

// The same creation with and without a configured git identity: the application's own is used only
// where the user has none.
void TestWorktreeCreate::folderThatIsNoRepository_data()
{
    QTest::addColumn<bool>("identity");
    QTest::addColumn<QString>("author");

    QTest::newRow("no identity configured") << false << QStringLiteral("Kelvane <kelvane@localhost>");
    QTest::newRow("the user's identity") << true << QStringLiteral("Test User <test@example.invalid>");
}

// Starts from a folder with one file and no repository. Creating a worktree must first set up a
// repository with a commit, because a branch needs a commit to start from.
void TestWorktreeCreate::folderThatIsNoRepository()
{
    QFETCH(bool, identity);
    QFETCH(QString, author);

    test::GitFixture fx(identity);
    const QString folder = fx.path(QStringLiteral("plain"));
    fx.write(folder, QStringLiteral("notes.txt"), "kept out of the first commit\n");
    // Signing switched on must not stop the first commit.
    fx.write(fx.env().home(), QStringLiteral(".gitconfig"),
             test::GitFixture::read(fx.env().home() + QStringLiteral("/.gitconfig")) + "[commit]\n\tgpgsign = true\n");
    auto manager = fixedClockManager();

    const Worktree w = await(manager.create(SessionID(QStringLiteral("S1")), fx.project(folder, std::nullopt, "trunk"),
                                            "trunk", QStringLiteral("first")));

    // "trunk" is an unusual name on purpose: it shows that the requested base names the first
    // branch, not git's default setting.
    QCOMPARE(fx.git({"rev-parse", "--abbrev-ref", "HEAD"}, folder), QStringLiteral("trunk"));
    QCOMPARE(fx.git({"rev-list", "--count", "HEAD"}, folder), QStringLiteral("1"));
    QCOMPARE(fx.git({"log", "-1", "--format=%an <%ae>|%s"}, folder), author + QStringLiteral("|Initial commit"));
    // The first commit has an empty tree, so the user's `notes.txt` stays uncommitted.
    QCOMPARE(fx.git({"ls-tree", "-r", "--name-only", "HEAD"}, folder), QString());
    // A signed commit carries a `gpgsig` header in its raw form, so its absence shows that the
    // configured signing was not applied.
    QVERIFY(!fx.git({"cat-file", "commit", "HEAD"}, folder).contains(QLatin1String("gpgsig")));
    QCOMPARE(w.baseSHA, fx.git({"rev-parse", "HEAD"}, folder));
}

void TestWorktreeCreate::newRepositoryFailures_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("emptyIdentity");
    QTest::addColumn<QString>("command");

    // Git forbids ".." inside a ref name, so the very first command fails and there is no
    // repository to commit to.
    QTest::newRow("init refuses the branch name") << QStringLiteral("bad..name") << false << QStringLiteral("git init -b bad..name");
    QTest::newRow("first commit refused") << QStringLiteral("main") << true
                                          << QStringLiteral("git commit --allow-empty -m 'Initial commit'");
}

// Each row stops the setup of a new repository at a different command, and the error must name
// that command with git's status and message.
void TestWorktreeCreate::newRepositoryFailures()
{
    QFETCH(QString, base);
    QFETCH(bool, emptyIdentity);
    QFETCH(QString, command);

    test::GitFixture fx(false);
    const QString folder = fx.path(QStringLiteral("plain"));
    QDir().mkpath(folder);
    // An identity set to nothing is one git has, and refuses to commit under.
    if (emptyIdentity)
        fx.write(fx.env().home(), QStringLiteral(".gitconfig"), "[user]\n\tname =\n\temail =\n");
    auto manager = fixedClockManager();
    const auto failure = test::thrown<GitError>([&] {
        (void)await(manager.create(SessionID(QStringLiteral("S1")), fx.project(folder, std::nullopt, GitRef(base)), GitRef(base),
                                   QStringLiteral("first")));
    });
    QVERIFY(failure.has_value());
    QCOMPARE(failure->kind(), GitError::Kind::commandFailed);
    QCOMPARE(failure->text(), command);
    QVERIFY(failure->status() != 0);
    QVERIFY(!failure->stderrText().isEmpty());
    // The failure has to come before any worktree folder is made in the user's folder.
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.kelvane")));
}

// Each row gives the exclude file before the first creation and its exact bytes afterwards, so
// existing lines must survive untouched.
void TestWorktreeCreate::excludeEntry_data()
{
    QTest::addColumn<std::optional<QByteArray>>("before"); // absent: no exclude file
    QTest::addColumn<bool>("baseOutside");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("effective"); // whether git then ignores .kelvane folders

    QTest::newRow("no file") << std::optional<QByteArray>() << false << QByteArray(".kelvane/\n") << true;
    // The missing line feed has to be added first; otherwise the two entries would join into
    // "build.kelvane/" and neither would work.
    QTest::newRow("no final line feed") << std::optional<QByteArray>("build") << false << QByteArray("build\n.kelvane/\n") << true;
    // Counted as present, although git reads a leading blank as part of the pattern.
    QTest::newRow("entry with blanks") << std::optional<QByteArray>("# x\n \t.kelvane/ \n") << false
                                       << QByteArray("# x\n \t.kelvane/ \n") << false;
    // The carriage return is not taken as part of the entry, so no second one is added. Git
    // ignores it at the line end too.
    QTest::newRow("entry after CR LF") << std::optional<QByteArray>("a\r\n.kelvane/\r\n") << false
                                       << QByteArray("a\r\n.kelvane/\r\n") << true;
    // Without the slash it is another pattern, so it does not count as the entry and the exact one
    // is still appended.
    QTest::newRow("similar entry") << std::optional<QByteArray>(".kelvane\n") << false << QByteArray(".kelvane\n.kelvane/\n") << true;
    // The entry is needed even when no worktree lies inside the repository, because each worktree
    // may have a `.kelvane` folder of its own.
    QTest::newRow("worktree base outside the repository") << std::optional<QByteArray>("build\n") << true
                                                          << QByteArray("build\n.kelvane/\n") << true;
}

void TestWorktreeCreate::excludeEntry()
{
    QFETCH(std::optional<QByteArray>, before);
    QFETCH(bool, baseOutside);
    QFETCH(QByteArray, after);
    QFETCH(bool, effective);

    test::GitFixture fx;
    fx.makeRepository();
    // Git's templates may already have put an exclude file here, and the "no file" row needs it to
    // be absent.
    QFile::remove(excludeFileOf(fx.repo()));
    if (before)
        fx.write(fx.repo(), QStringLiteral(".git/info/exclude"), *before);
    const std::optional<QString> worktreeBase = baseOutside ? std::optional(fx.path(QStringLiteral("elsewhere"))) : std::nullopt;
    const Project project = fx.project(fx.repo(), worktreeBase);
    auto manager = fixedClockManager();

    const Worktree first = await(manager.create(SessionID(QStringLiteral("S1")), project, "main", QStringLiteral("a")));
    QCOMPARE(test::GitFixture::read(excludeFileOf(fx.repo())), after);
    (void)await(manager.create(SessionID(QStringLiteral("S2")), project, "main", QStringLiteral("b")));
    // A second creation finds the entry in place and must not add it again.
    QCOMPARE(test::GitFixture::read(excludeFileOf(fx.repo())), after);

    // Under an outside base the repository's folder name comes first, giving "elsewhere/repo/a".
    if (baseOutside)
        QCOMPARE(first.path, fx.path(QStringLiteral("elsewhere/repo/a")));
    // Attachments in a worktree's own .kelvane folder never count as work to commit.
    fx.write(first.path, QStringLiteral(".kelvane/attachments/0badf00d-shot.png"), "png");
    // `--untracked-files=all` lists single files and not just their folder. The row with blanks is
    // left out because git does not ignore the folder there.
    if (effective)
        QCOMPARE(fx.git({"status", "--porcelain", "--untracked-files=all"}, first.path), QString());
}

// The repository's info folder made a link out of it (a Control repository is the agent's to
// write): the entry is not written where it points, whatever becomes of the worktree.
void TestWorktreeCreate::excludeIsNotWrittenThroughALink()
{
    test::GitFixture fx;
    fx.makeRepository();
    const QString outside = fx.path(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    // The folder has to be removed first, because `QFile::link` does not replace something that
    // already exists.
    QVERIFY(QDir(fx.repo() + QStringLiteral("/.git/info")).removeRecursively());
    QVERIFY(QFile::link(outside, fx.repo() + QStringLiteral("/.git/info")));
    auto manager = fixedClockManager();
    // Success and a `FileError` are both accepted; an exception of another type still fails the
    // test. What counts is the check of the link's target below.
    try {
        (void)await(manager.create(SessionID(QStringLiteral("S1")), fx.project(fx.repo(), std::nullopt), "main",
                                   QStringLiteral("a")));
    } catch (const FileError &) {
    }
    // Hidden entries are listed too, so a temporary file left at the target would be noticed as
    // well.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// The configured worktree base is a regular file, so no folder can be made beneath it.
void TestWorktreeCreate::worktreeBaseIsAFile()
{
    test::GitFixture fx;
    fx.makeRepository();
    fx.write(fx.env().root(), QStringLiteral("blocker"), "not a folder");
    auto manager = fixedClockManager();
    // Without the flag, a creation that threw nothing would skip the `catch` block and pass.
    bool failed = false;
    try {
        (void)await(manager.create(SessionID(QStringLiteral("S1")), fx.project(fx.repo(), fx.path(QStringLiteral("blocker"))),
                                   "main", QStringLiteral("a")));
    } catch (const FileError &e) {
        failed = true;
        // The error names the folder that could not be made: the base plus the repository's name,
        // not yet the chat's own folder.
        QCOMPARE(e.path(), fx.path(QStringLiteral("blocker/repo")));
    }
    QVERIFY(failed);
    QVERIFY(!fx.gitResult({"rev-parse", "--verify", "--quiet", "refs/heads/kelvane/a"}, fx.repo()).ok());
}

// Covers a `git worktree add` that fails after having done its work, so that a branch and a folder
// exist and have to be removed again.
void TestWorktreeCreate::failedAddIsCleanedUp()
{
    test::GitFixture fx;
    fx.makeRepository();
    // Git makes the branch and the checkout, then reports a failure.
    const QString realGit = QStandardPaths::findExecutable(QStringLiteral("git"));
    // The wrapper runs the real git first and passes on its failure status. Only a `worktree add`
    // whose arguments mention "doomed" then prints "refused" and exits with 3, so every other
    // command, including the removal afterwards, behaves as usual.
    const QString wrapper = fx.write(fx.path(QStringLiteral("bin")), QStringLiteral("git"),
                                     QStringLiteral("#!/bin/sh\n'%1' \"$@\" || exit\n"
                                                    "case \" $* \" in *\" worktree add \"*doomed*) echo refused >&2; exit 3;; esac\n")
                                         .arg(realGit)
                                         .toUtf8());
    // The script can be started as a program only with the execute bit set.
    QFile::setPermissions(wrapper, QFile::permissions(wrapper) | QFile::ExeOwner);
    auto manager = fixedClockManager(wrapper);
    // Made through the same wrapper, whose pattern it does not match. It stands for another chat's
    // work that the cleanup must leave alone.
    const Worktree kept = await(manager.create(SessionID(QStringLiteral("S0")), fx.project(fx.repo()), "main", QStringLiteral("kept")));

    const auto failure = test::thrown<GitError>([&] {
        (void)await(manager.create(SessionID(QStringLiteral("S1")), fx.project(fx.repo()), "main", QStringLiteral("doomed")));
    });

    const QString path = fx.repo() + QStringLiteral("/.kelvane/worktrees/doomed");
    QVERIFY(failure.has_value());
    QCOMPARE(failure->kind(), GitError::Kind::commandFailed);
    QCOMPARE(failure->text(), QStringLiteral("git worktree add ") + path);
    // Status 3 comes from the wrapper alone, which shows that the error is from the intended step.
    QCOMPARE(failure->status(), 3);
    // A substring check, because the real git writes its own progress to standard error before the
    // wrapper adds its line.
    QVERIFY2(failure->stderrText().contains(QLatin1String("refused\n")), qPrintable(failure->stderrText()));
    QVERIFY(!QFileInfo::exists(path));
    // The branch must go as well as the folder, or the name would stay taken for later chats.
    QVERIFY(!fx.gitResult({"rev-parse", "--verify", "--quiet", "refs/heads/kelvane/doomed"}, fx.repo()).ok());
    // Only what the failed creation made is gone.
    QVERIFY(QFileInfo::exists(kept.path + QStringLiteral("/README")));
    QVERIFY(fx.gitResult({"rev-parse", "--verify", "--quiet", "refs/heads/kelvane/kept"}, fx.repo()).ok());
}

// A git that cannot be started is reported as its own kind of error, distinct from a command that
// ran and failed.
void TestWorktreeCreate::gitCannotStart()
{
    test::GitFixture fx;
    fx.makeRepository();
    auto manager = fixedClockManager(QStringLiteral("/nonexistent/git"));
    const auto failure = test::thrown<GitError>([&] {
        (void)await(manager.create(SessionID(QStringLiteral("S1")), fx.project(fx.repo()), "main", QStringLiteral("a")));
    });
    QVERIFY(failure.has_value());
    QCOMPARE(failure->kind(), GitError::Kind::spawnFailed);
    // Only the start of the text is compared; the reason after the colon is left open.
    QVERIFY2(failure->text().startsWith(QLatin1String("/nonexistent/git: ")), qPrintable(failure->text()));
}

// Two chats with the same title are created at once. Each must end up with its own name, although
// both may look for a free one before either has taken it.
void TestWorktreeCreate::concurrentCreationsGetTheirOwnNames()
{
    test::GitFixture fx;
    fx.makeRepository();
    auto manager = fixedClockManager();
    const Project project = fx.project(fx.repo());

    // Both run on one event loop and interleave at every git command.
    auto first = manager.create(SessionID(QStringLiteral("S1")), project, "main", QStringLiteral("Same title"));
    // Started before the first is awaited; awaiting them one by one would leave nothing to
    // interleave.
    auto second = manager.create(SessionID(QStringLiteral("S2")), project, "main", QStringLiteral("Same title"));
    const Worktree a = await(std::move(first));
    const Worktree b = await(std::move(second));

    // Compared as sets, since it is left open which of the two gets the plain name.
    QCOMPARE(QSet<QString>({a.branch, b.branch}), QSet<QString>({QStringLiteral("kelvane/same-title"), QStringLiteral("kelvane/same-title-2")}));
    const QString listing = fx.git({"worktree", "list", "--porcelain"}, fx.repo());
    for (const Worktree &w : {a, b}) {
        // The line feed at the end matters: without it the path ending in "same-title" would also
        // match the line of "same-title-2".
        QVERIFY2(listing.contains(QStringLiteral("worktree ") + w.path + QLatin1Char('\n')), qPrintable(listing));
        QCOMPARE(fx.git({"rev-parse", "--abbrev-ref", "HEAD"}, w.path), w.branch);
    }
}

// Provides a `QCoreApplication` without a display, which Qt's event loop needs. The generated
// `.moc` has to be included after it because the `Q_OBJECT` class is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestWorktreeCreate)
#include "tst_worktreecreate.moc"
