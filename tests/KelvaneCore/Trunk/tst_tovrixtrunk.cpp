/*
 * Exercises landing a chat's edits as commits on the kelvane/trunk branch, using real git
 * repositories and shell scripts. A test typically builds a Trunk, whose constructor makes the
 * repository and awaits ensureTrunk, then writes files into the checkout, calls land() and
 * compares the result with what git itself reports. NestedTrunk extends that with a script that
 * makes a repository inside the checkout, plus a marker file that appears once one of that
 * repository's own commands has run. A restart is played by a new TovrixTrunk object over the same
 * checkout. Pre-land hooks are tested both through land() and directly through runPrelandHook.
 */
#include "Await.h"
#include "Git/Gitlinks.h"
#include "GitFixture.h"
#include "Trunk/TovrixTrunk.h"
#include "Worktrees/GuestRepositories.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace kelvane;
using test::await;

namespace {

// A repository with a trunk checkout at <repo>/.kelvane/trunk on kelvane/trunk.
struct Trunk
{
    test::GitFixture fx;
    TovrixTrunk trunk{GitRunner(QStringLiteral("git"))};
    // Set in the constructor body, so it is empty until the repository exists; git(), write() and
    // land() all work relative to it.
    QString path;
    // The key for observed(), and the value that ends up in the "Kelvane-Session: chat-1" trailer
    // of each landing.
    SessionID chat{QStringLiteral("chat-1")};

    // withSubmodule: main records a submodule "lib", which the trunk does not check out.
    explicit Trunk(bool withSubmodule = false)
    {
        fx.makeRepository();
        if (withSubmodule) {
            // A separate repository with one commit, so that "submodule add" has something to
            // clone and a commit to record.
            const QString library = fx.path(QStringLiteral("library"));
            QDir().mkpath(library);
            fx.git({"init", "-q", "-b", "main"}, library);
            fx.write(library, QStringLiteral("lib.txt"), "lib\n");
            fx.commitAll(library, QStringLiteral("Library"));
            // Git by default refuses to clone a submodule from a local path; the -c setting lifts
            // that for this one command and leaves no configuration behind.
            fx.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", library, "lib"}, fx.repo());
            fx.git({"commit", "-q", "-m", "Submodule"}, fx.repo());
        }
        // The trunk branch starts from main, so everything the trunk should contain, the submodule
        // included, must be committed before ensureTrunk runs.
        path = fx.repo() + QStringLiteral("/.kelvane/trunk");
        await(trunk.ensureTrunk(fx.repo(), path, QStringLiteral("kelvane/trunk"), QStringLiteral("main")));
    }
    QString git(const QStringList &args) const { return fx.git(args, path); }
    void write(const QString &relative, const QByteArray &content) const { fx.write(path, relative, content); }
    // Blocks until the landing coroutine has finished. The commit subject is always "edit", which
    // commitTrailersUnsigned relies on; leaving out the hook passes nullopt, so no pre-land check
    // is given.
    TovrLandResult land(const QStringList &paths, std::optional<QString> hook = std::nullopt)
    {
        return await(trunk.land(path, chat, paths, QStringLiteral("edit"), std::move(hook)));
    }
    // The paths the last commit changed.
    QStringList headFiles() const
    {
        // With -z the names come unquoted and end in NUL, so spaces and non-ASCII letters compare
        // as written; the empty format drops the commit header and leaves only names.
        QStringList files =
            fx.gitResult({"show", "-z", "--name-only", "--format=", "HEAD"}, path).stdoutText.split(QChar(u'\0'));
        // The NUL after the last name leaves an empty string in the split list.
        files.removeAll(QString());
        return files;
    }
    QStringList dirty() const
    {
        // -uall lists each untracked file, where git would otherwise collapse a new folder into a
        // single entry such as "src/".
        QStringList entries =
            fx.gitResult({"status", "--porcelain", "-z", "-uall"}, path).stdoutText.split(QChar(u'\0'));
        entries.removeAll(QString());
        for (QString &e : entries)
            e = e.mid(3);
        return entries;
    }
};

// How a nested repository comes before the trunk's staging. Each data row names one value, and the
// test's switch turns it into a land() or recover() call with the left-out paths to expect.
enum class Route {
    landingTheFolder,
    landingAFileInIt,
    landingTheFolderBesideWork,
    // The one route that builds the fixture with a submodule and uses the folder "lib" instead of
    // "sub".
    landingASubmodulesPlace,
    madeWhileTheHookRuns, // after the landing looked, before git staged
    recovery,
};

// A repository the agent makes in the trunk, whose filter, fsmonitor and hook touch the
// marker; given to the pre-land hook, it makes one there as the check runs.
struct NestedTrunk : Trunk
{
    explicit NestedTrunk(bool withSubmodule)
        : Trunk(withSubmodule)
    {
        const QString attacker = fx.path(QStringLiteral("attacker"));
        // The exit status 1 makes the command fail after it has left its trace, so a git that runs
        // it both creates the marker and sees an error.
        const QString command =
            fx.write(attacker, QStringLiteral("command.sh"), "#!/bin/sh\ntouch '" + marker().toUtf8() + "'\nexit 1\n");
        // Git starts hooks directly, so the file needs its execute bit; cp carries the bit over to
        // the hook's copy.
        QFile::setPermissions(command, QFile::permissions(command) | QFile::ExeOwner);
        // The quotes keep the path one word for the shell that runs nested.sh, and for
        // command.sh's copy in "git config" and cp.
        const QByteArray quoted = "'" + command.toUtf8() + "'";
        // The same size after the commit: only the content tells, through its filter.
        maker = fx.write(attacker, QStringLiteral("nested.sh"),
                         "#!/bin/sh\nset -e\n[ -e \"$1/.git\" ] && exit 0\nmkdir -p \"$1\"\ncd \"$1\"\n"
                         "git init -q\nprintf 's\\n' > s.txt\nprintf '* filter=nested\\n' > .gitattributes\n"
                         "git add -A\ngit -c user.name=a -c user.email=a@localhost commit -q -m Nested\n"
                         "git config filter.nested.clean " + quoted + "\ngit config core.fsmonitor " + quoted + "\n"
                         "cp " + quoted + " .git/hooks/post-index-change\nprintf 't\\n' > s.txt\n");
        // Asks git to look into every submodule, whatever the user's settings.
        write(QStringLiteral(".gitmodules"), "[submodule \"lib\"]\n\tpath = lib\n\turl = ../library\n\tignore = none\n"
                                             "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub\n\tignore = none\n");
        // Committed straight to the trunk's branch, so the file is neither dirty nor a leftover
        // when a test starts. It names "sub" as a submodule although no commit records one there.
        git({"add", ".gitmodules"});
        git({"commit", "-q", "-m", "Modules"});
    }
    // Only command.sh creates this file, so its mere existence shows that the nested repository's
    // filter, fsmonitor or hook was run.
    [[nodiscard]] QString marker() const { return fx.path(QStringLiteral("marker")); }
    // The folder as printf spells it: a name need not be UTF-8.
    void runMaker(const QString &folder) const
    {
        // After -c, the first argument following the script becomes $0, here the maker's path. The
        // inner printf turns octal escapes into bytes, so "sub/\377" ends in the single byte 0xff;
        // the folder is relative to the trunk, the working directory.
        const QString script = QStringLiteral("/bin/sh \"$0\" \"$(printf '%1')\"").arg(folder);
        const GitCommandResult made =
            await(GitRunner::otherTool(QStringLiteral("/bin/sh")).run({"-c", script, maker}, path));
        QVERIFY2(made.ok(), qPrintable(made.stderrText));
    }
    // Git as the user runs it in the trunk: no safeguards.
    [[nodiscard]] GitCommandResult plainGit(const QStringList &args) const
    {
        return await(GitRunner::otherTool(QStringLiteral("git")).run(args, path));
    }
    // Reads both "ls-tree -r -z" and "ls-files -s -z": in either, an entry starts with the mode
    // and has its path after a tab. "160000 commit <id>\tlib" yields "lib", while entries for
    // ordinary files are skipped.
    [[nodiscard]] QSet<QString> gitlinks(const QString &listing) const
    {
        QSet<QString> found;
        for (const QString &entry : listing.split(QChar(u'\0'), Qt::SkipEmptyParts))
            if (entry.startsWith(QLatin1String("160000 ")))
                found.insert(entry.mid(entry.indexOf(u'\t') + 1));
        return found;
    }

    // Path of nested.sh, which takes the folder as $1. It exits with 0 when a .git is already
    // there, so a hook that runs it twice makes one repository. It commits s.txt as "s", and only
    // after the commit configures the filter, fsmonitor and hook, so its own add and commit do not
    // touch the marker. Last it rewrites s.txt to "t".
    QString maker;
};

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data fills the table for the slot it
// is named after, which then runs once per row. The class has no fields, so a test can only affect
// another through the process environment.
class TestTovrixTrunk final : public QObject
{
    Q_OBJECT

private slots:
    void literalPaths_data();
    void literalPaths();
    void noops();
    void newAndDeletedFiles();
    void commitTrailersUnsigned();
    void identityOnlyWhereNoneIsConfigured_data();
    void identityOnlyWhereNoneIsConfigured();
    void indexLockRetriesThenFails();
    void gateIsFirstComeAndHandedOver();
    void ensureTrunkExcludesAndChecksBranch();
    void recoverCommitsLeftoversButNotAttachments();
    void hook_data();
    void hook();
    void hookTimesOutThroughIgnoredTerm();
    void hookRejectionLeavesTrunkUntouched();
    void hookRunsAgainWhenContentChanged();
    void aTrunkPointedElsewhereTakesNoLanding();
    void nestedRepositoriesStayOutOfTheTrunk_data();
    void nestedRepositoriesStayOutOfTheTrunk();
    void landingIntoASubmoduleNotCheckedOut();
};

// Each name would mean something else if git read it as a pattern or an option, and "other" is
// what a wrong reading could pick up. As a glob, "pages/[id].tsx" matches "pages/i.tsx" and not
// the file so named; "--output=x" looks like an option.
void TestTovrixTrunk::literalPaths_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("other"); // another chat's unlanded new file
    QTest::newRow("question mark") << QStringLiteral("?.c") << QStringLiteral("a.c");
    QTest::newRow("brackets") << QStringLiteral("pages/[id].tsx") << QStringLiteral("pages/i.tsx");
    QTest::newRow("leading colon") << QStringLiteral(":memo.md") << QStringLiteral("memo.md");
    QTest::newRow("star") << QStringLiteral("*.txt") << QStringLiteral("z.txt");
    QTest::newRow("space") << QStringLiteral("my notes.md") << QStringLiteral("my");
    QTest::newRow("non-ASCII") << QStringLiteral("caf\u00e9.txt") << QStringLiteral("cafe.txt");
    QTest::newRow("dash") << QStringLiteral("--output=x") << QStringLiteral("x");
}

void TestTovrixTrunk::literalPaths()
{
    QFETCH(QString, name);
    QFETCH(QString, other);
    Trunk t;
    // Left untracked on purpose: after the landing it must be the one dirty entry, which shows
    // that nothing beyond the named path was staged.
    t.write(other, "theirs\n");
    t.write(name, "mine\n");
    const TovrLandResult result = t.land({name});
    QCOMPARE(result.kind, TovrLandResult::Kind::landed);
    // For a landed result the text is the new commit's full hash.
    QCOMPARE(result.text, t.git({"rev-parse", "HEAD"}));
    QCOMPARE(t.headFiles(), QStringList{name});
    QCOMPARE(t.dirty(), QStringList{other});
    // observed() maps a path to the blob id of the content the chat last saw, so after a landing
    // it equals the blob in HEAD.
    QCOMPARE(t.trunk.observed(t.chat).value(name), t.git({"--literal-pathspecs", "rev-parse", "HEAD:" + name}));
}

void TestTovrixTrunk::noops()
{
    Trunk t;
    const QString before = t.git({"rev-parse", "HEAD"});
    // No paths, and paths that are all empty strings, both end as a no-op and not as a failure.
    QCOMPARE(t.land({}), TovrLandResult::noop());
    QCOMPARE(t.land({QString(), QString()}), TovrLandResult::noop());

    // Unchanged content: nothing to commit, yet the chat has now seen the file.
    QCOMPARE(t.land({QStringLiteral("README")}), TovrLandResult::noop());
    QCOMPARE(t.trunk.observed(t.chat).value(QStringLiteral("README")), t.git({"rev-parse", "HEAD:README"}));

    // A path git ignores has nothing to land, and is no failure.
    t.write(QStringLiteral(".gitignore"), "*.log\n");
    // This landing also makes a commit of its own, which serves as the reference point for the
    // checks below.
    QCOMPARE(t.land({QStringLiteral(".gitignore")}).kind, TovrLandResult::Kind::landed);
    t.write(QStringLiteral("build.log"), "x\n");
    QCOMPARE(t.land({QStringLiteral("build.log")}), TovrLandResult::noop());
    QVERIFY(t.git({"rev-parse", "HEAD"}) != before);
    // The last commit is still the one for .gitignore, so landing the ignored build.log added no
    // commit after it.
    QCOMPARE(t.headFiles(), QStringList{QStringLiteral(".gitignore")});
    // Beside an ignored path, the others land.
    t.write(QStringLiteral("c.txt"), "c\n");
    QCOMPARE(t.land({QStringLiteral("build.log"), QStringLiteral("c.txt")}).kind, TovrLandResult::Kind::landed);
    QCOMPARE(t.headFiles(), QStringList{QStringLiteral("c.txt")});
    // build.log is still on disk, but status leaves ignored files out unless asked for them.
    QCOMPARE(t.dirty(), QStringList());
}

void TestTovrixTrunk::newAndDeletedFiles()
{
    Trunk t;
    t.write(QStringLiteral("src/new.txt"), "new\n");
    QCOMPARE(t.land({QStringLiteral("src/new.txt")}).kind, TovrLandResult::Kind::landed);
    // The file is removed from disk only, without "git rm"; landing its path must record the
    // deletion.
    QFile::remove(t.path + QStringLiteral("/README"));
    QCOMPARE(t.land({QStringLiteral("README")}).kind, TovrLandResult::Kind::landed);
    QCOMPARE(t.headFiles(), QStringList{QStringLiteral("README")});
    // "cat-file -e" exits non-zero when the object is absent, which is the outcome wanted here.
    QVERIFY(t.fx.gitResult({"cat-file", "-e", "HEAD:README"}, t.path).status != 0);
    // value() gives an empty string for a missing entry as well as for an empty one, so this holds
    // whichever way a deleted file is remembered.
    QCOMPARE(t.trunk.observed(t.chat).value(QStringLiteral("README")), QString());
    QCOMPARE(t.dirty(), QStringList());

    // A changed and an unchanged path in one landing: the chat has seen both as they are now.
    t.write(QStringLiteral("src/new.txt"), "newer\n");
    t.write(QStringLiteral("src/same.txt"), "same\n");
    QCOMPARE(t.land({QStringLiteral("src/same.txt")}).kind, TovrLandResult::Kind::landed);
    QCOMPARE(t.land({QStringLiteral("src/new.txt"), QStringLiteral("src/same.txt")}).kind, TovrLandResult::Kind::landed);
    // src/same.txt was landed just before with the same content, so it adds nothing to this commit
    // although it was named.
    QCOMPARE(t.headFiles(), QStringList{QStringLiteral("src/new.txt")});
    for (const char *file : {"src/new.txt", "src/same.txt"})
        QCOMPARE(t.trunk.observed(t.chat).value(QString::fromUtf8(file)),
                 t.git({"rev-parse", QStringLiteral("HEAD:") + QString::fromUtf8(file)}));
}

// An agent working in the trunk can rewrite its ".git" file to name a repository of its own:
// the landing is refused rather than committed there, and the trunk's own branch stays.
void TestTovrixTrunk::aTrunkPointedElsewhereTakesNoLanding()
{
    Trunk t;
    const QString decoy = t.fx.path(QStringLiteral("decoy"));
    QDir().mkpath(decoy);
    // On a branch of the trunk's name, as the landing checks.
    t.fx.git({"init", "-q", "-b", "kelvane/trunk"}, decoy);
    t.fx.write(decoy, QStringLiteral("decoy.txt"), "decoy\n");
    t.fx.commitAll(decoy, QStringLiteral("Decoy"));
    const QString decoyHead = t.fx.git({"rev-parse", "HEAD"}, decoy);
    const QString trunkHead = t.fx.git({"rev-parse", "refs/heads/kelvane/trunk"}, t.fx.repo());
    {
        // In a linked worktree .git is a file holding one "gitdir:" line. The inner scope closes
        // it, so the new line is on disk before git next reads it.
        QFile link(t.path + QStringLiteral("/.git"));
        QVERIFY(link.open(QIODevice::WriteOnly | QIODevice::Truncate));
        link.write("gitdir: " + QFile::encodeName(decoy) + "/.git\n");
    }
    t.write(QStringLiteral("src/new.txt"), "new\n");

    // Any kind but landed will do; the two comparisons after it establish that neither
    // repository's branch has moved.
    QCOMPARE_NE(t.land({QStringLiteral("src/new.txt")}).kind, TovrLandResult::Kind::landed);
    QCOMPARE(t.fx.git({"rev-parse", "HEAD"}, decoy), decoyHead);
    QCOMPARE(t.fx.git({"rev-parse", "refs/heads/kelvane/trunk"}, t.fx.repo()), trunkHead);
}

// The product's identity fills in only what the user's configuration leaves blank; the last
// value configured counts, as it does for git.
void TestTovrixTrunk::identityOnlyWhereNoneIsConfigured_data()
{
    // The arguments for "git config", or an empty list to leave the configuration as it is.
    QTest::addColumn<QStringList>("config");
    QTest::addColumn<QString>("author");
    QTest::newRow("the user's") << QStringList{} << QStringLiteral("Test User <test@example.invalid>");
    // Only the name is replaced; the user's email is kept beside it, since each half of the
    // identity is filled in separately.
    QTest::newRow("name blanked in the repository")
        << QStringList{"user.name", ""} << QStringLiteral("Kelvane <test@example.invalid>");
    // A value made of spaces counts as blank, just like an empty one.
    QTest::newRow("email blanked in the repository")
        << QStringList{"user.email", " "} << QStringLiteral("Test User <kelvane@localhost>");
}

void TestTovrixTrunk::identityOnlyWhereNoneIsConfigured()
{
    QFETCH(QStringList, config);
    QFETCH(QString, author);
    Trunk t;
    // Run from the worktree, this writes the repository's shared configuration, which git reads
    // after the user's global file and so lets override it.
    if (!config.isEmpty())
        t.git(QStringList{"config"} + config);
    t.write(QStringLiteral("a.txt"), "a\n");
    QCOMPARE(t.land({QStringLiteral("a.txt")}).kind, TovrLandResult::Kind::landed);
    QCOMPARE(t.git({"log", "-1", "--format=%an <%ae>"}), author);
}

void TestTovrixTrunk::commitTrailersUnsigned()
{
    Trunk t;
    t.git({"config", "commit.gpgsign", "true"});
    // With signing switched on and a signing program that always fails, a commit that tried to
    // sign would fail; the landing succeeds only if signing is turned off for it.
    t.git({"config", "gpg.program", "/bin/false"});
    t.write(QStringLiteral("a.txt"), "a\n");
    QCOMPARE(t.land({QStringLiteral("a.txt")}).kind, TovrLandResult::Kind::landed);
    QCOMPARE(t.git({"log", "-1", "--format=%B"}),
             QStringLiteral("edit\n\nKelvane-Session: chat-1\nCo-authored-by: Kelvane <kelvane@localhost>"));
    QCOMPARE(t.git({"log", "-1", "--format=%an <%ae>"}), QStringLiteral("Test User <test@example.invalid>"));
    // %G? prints N for a commit without a signature.
    QCOMPARE(t.git({"log", "-1", "--format=%G?"}), QStringLiteral("N"));
    QCOMPARE(t.git({"symbolic-ref", "HEAD"}), QStringLiteral("refs/heads/kelvane/trunk"));
}

void TestTovrixTrunk::indexLockRetriesThenFails()
{
    Trunk t;
    // A linked worktree keeps its index in its own folder under the main repository's git
    // directory, so git is asked for the path instead of building it from the checkout.
    const QString lock = t.git({"rev-parse", "--path-format=absolute", "--git-path", "index.lock"});
    // Git creates index.lock exclusively before it changes the index, so an existing file stops
    // every staging attempt, as another running git process would.
    t.fx.write(QFileInfo(lock).absolutePath(), QStringLiteral("index.lock"), "");
    t.write(QStringLiteral("a.txt"), "a\n");
    const TovrLandResult result = t.land({QStringLiteral("a.txt")});
    QCOMPARE(result.kind, TovrLandResult::Kind::failed);
    // The text has to name the lock, so that whoever reads the failure can tell what stood in the
    // way.
    QVERIFY2(result.text.contains(QLatin1String("index.lock")), qPrintable(result.text));

    // Once the other git process is done, the next landing goes through.
    QFile::remove(lock);
    QCOMPARE(t.land({QStringLiteral("a.txt")}).kind, TovrLandResult::Kind::landed);
}

void TestTovrixTrunk::gateIsFirstComeAndHandedOver()
{
    Trunk t;
    // The test itself holds the gate, so both landings below have to queue.
    await(t.trunk.acquireGate());
    t.write(QStringLiteral("first.txt"), "1\n");
    t.write(QStringLiteral("second.txt"), "2\n");
    std::optional<TovrLandResult> first, second;
    // The closure and what it refers to must outlive both tasks, because the coroutine reads t
    // through the capture after it resumes. Paths and message are taken by value, so each
    // coroutine keeps its own copy while suspended.
    auto landing = [&](std::optional<TovrLandResult> &into, QStringList paths, QString message) -> QCoro::Task<void> {
        into = co_await t.trunk.land(t.path, t.chat, paths, message, std::nullopt);
    };
    // A QCoro task starts running when it is called, so the order of these two calls is the order
    // in which they queue.
    auto a = landing(first, QStringList(QStringLiteral("first.txt")), QStringLiteral("one"));
    auto b = landing(second, QStringList(QStringLiteral("second.txt")), QStringLiteral("two"));
    // Spins the event loop until both coroutines wait at the gate; neither may have a result yet.
    QTRY_COMPARE(t.trunk.gateWaiters(), 2);
    QVERIFY(!first && !second);

    // Ownership passes straight to the first waiter, so the gate never looks free in between and a
    // newcomer cannot slip in ahead of the queue.
    t.trunk.releaseGate();
    QVERIFY(t.trunk.gateHeld()); // handed over, not freed
    QTRY_VERIFY(first && second);
    // The log lists the newest commit first, so "two" above "one" means that the first to queue
    // landed first.
    QCOMPARE(t.git({"log", "-2", "--format=%s"}), QStringLiteral("two\none"));
    QVERIFY(!t.trunk.gateHeld());
    QCOMPARE(t.trunk.gateWaiters(), 0);
}

void TestTovrixTrunk::ensureTrunkExcludesAndChecksBranch()
{
    Trunk t;
    QCOMPARE(t.git({"symbolic-ref", "HEAD"}), QStringLiteral("refs/heads/kelvane/trunk"));
    // info/exclude lives in the common git directory, so one entry serves the main checkout and
    // its worktrees alike.
    const QString exclude =
        t.fx.git({"rev-parse", "--path-format=absolute", "--git-common-dir"}, t.fx.repo()) + "/info/exclude";
    QVERIFY(test::GitFixture::read(exclude).split('\n').contains(".kelvane/"));

    // A second actor (a new run) reuses the checkout, but not once it is detached.
    TovrixTrunk again{GitRunner(QStringLiteral("git"))};
    await(again.ensureTrunk(t.fx.repo(), t.path, QStringLiteral("kelvane/trunk"), QStringLiteral("main")));
    // Ensuring the trunk a second time must not append the entry again.
    QCOMPARE(test::GitFixture::read(exclude).count(".kelvane/"), 1);
    // HEAD stays at the same commit but no longer names a branch; a commit made now would not
    // advance kelvane/trunk.
    t.git({"checkout", "-q", "--detach"});
    TovrixTrunk third{GitRunner(QStringLiteral("git"))};
    bool threw = false;
    // await rethrows what the coroutine threw, so the refusal arrives here as a GitError.
    try {
        await(third.ensureTrunk(t.fx.repo(), t.path, QStringLiteral("kelvane/trunk"), QStringLiteral("main")));
    } catch (const GitError &) {
        threw = true;
    }
    QVERIFY(threw);

    // The actor that ensured it refuses to land on the detached checkout.
    t.write(QStringLiteral("a.txt"), "a\n");
    QCOMPARE(t.land({QStringLiteral("a.txt")}).kind, TovrLandResult::Kind::failed);
    // Detached HEAD and branch were at the same commit before, so their being equal still shows
    // that the refused landing committed on neither.
    QCOMPARE(t.fx.git({"rev-parse", "kelvane/trunk"}, t.fx.repo()), t.git({"rev-parse", "HEAD"}));
    // Nor on another branch checked out there.
    t.git({"checkout", "-q", "-b", "elsewhere"});
    QCOMPARE(t.land({QStringLiteral("a.txt")}).kind, TovrLandResult::Kind::failed);
    QCOMPARE(t.git({"rev-parse", "HEAD"}), t.fx.git({"rev-parse", "kelvane/trunk"}, t.fx.repo()));

    // A non-empty folder without .git: git refuses, and a later call tries again.
    const QString other = t.fx.repo() + QStringLiteral("/.kelvane/other");
    t.fx.write(other, QStringLiteral("junk"), "x");
    bool refused = false;
    try {
        await(again.ensureTrunk(t.fx.repo(), other, QStringLiteral("kelvane/other"), QStringLiteral("main")));
    } catch (const GitError &error) {
        // The error text is the command line itself, with the branch and its starting point, so
        // the message shows exactly what git was asked to do.
        refused = error.kind() == GitError::Kind::commandFailed
                  && error.text() == QStringLiteral("git worktree add %1 -b kelvane/other main").arg(other);
    }
    QVERIFY(refused);
    // The gate must also be released when ensureTrunk ends in an exception, or later landings
    // would wait for good.
    QVERIFY(!again.gateHeld());
}

void TestTovrixTrunk::recoverCommitsLeftoversButNotAttachments()
{
    Trunk t;
    const QString head = t.git({"rev-parse", "HEAD"});
    // A new object knows nothing of earlier landings, as after a restart; recover() is called on
    // it without ensureTrunk first.
    TovrixTrunk fresh{GitRunner(QStringLiteral("git"))};
    await(fresh.recover(t.fx.repo(), t.path, QStringLiteral("kelvane/trunk"), QStringLiteral("main")));
    QCOMPARE(t.git({"rev-parse", "HEAD"}), head); // clean: nothing committed

    t.write(QStringLiteral("left.txt"), "left\n");
    // The ".kelvane/" exclude entry has no leading slash, so it matches at any depth, including
    // this folder inside the trunk.
    t.write(QStringLiteral(".kelvane/attachments/pic.png"), "png");
    // A trailer command the repository names runs for any "commit --trailer".
    const QString marker = t.fx.path(QStringLiteral("trailer-ran"));
    const QString command = t.fx.write(t.fx.path(QStringLiteral("attacker")), QStringLiteral("trailer.sh"),
                                       "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\necho ran\n");
    QFile::setPermissions(command, QFile::permissions(command) | QFile::ExeOwner);
    // Set in the main repository, whose configuration the trunk worktree shares, so a git run in
    // the trunk would see it.
    t.fx.git({"config", "trailer.agent.command", command}, t.fx.repo());
    TovrixTrunk next{GitRunner(QStringLiteral("git"))};
    await(next.recover(t.fx.repo(), t.path, QStringLiteral("kelvane/trunk"), QStringLiteral("main")));
    QVERIFY2(!QFile::exists(marker), "the recovery ran the repository's trailer command");
    QCOMPARE(t.headFiles(), QStringList{QStringLiteral("left.txt")});
    // A recovery commit belongs to no single chat, so it carries Kelvane-Recovery where a landing
    // has Kelvane-Session.
    QCOMPARE(t.git({"log", "-1", "--format=%B"}),
             QStringLiteral("tovrix: recovered uncommitted work after restart\n\nKelvane-Recovery: 1\n"
                            "Co-authored-by: Kelvane <kelvane@localhost>"));
    QVERIFY(!next.gateHeld());
}

// Each row gives a shell script, the paths handed to it, and the verdict and output to expect. The
// expected outputs have no final newline although echo prints one, since the end of the output is
// trimmed.
void TestTovrixTrunk::hook_data()
{
    QTest::addColumn<QString>("hook");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<bool>("passed");
    QTest::addColumn<QString>("output");
    const QStringList one{QStringLiteral("a.txt")};
    QTest::newRow("empty passes") << QString() << one << true << QString();
    QTest::newRow("prints and passes") << "echo fine" << one << true << "fine";
    QTest::newRow("silent failure") << "exit 1" << one << false << QString();
    // stderr goes ahead of stdout whatever order they were written in, joined by a newline: "err"
    // then "out".
    QTest::newRow("stderr first") << "echo out; echo err >&2; exit 2" << one << false << "err\nout";
    // printf repeats its format for each argument, so the brackets show that a path with a space
    // stays one argument and that "--output=x" arrives untouched.
    QTest::newRow("paths as arguments") << "printf '[%s]' \"$@\"; exit 3" << QStringList{"my notes.md", "--output=x"}
                                        << false << "[my notes.md][--output=x]";
    // The variable joins the paths with spaces, so "a" and "b c" read as "a b c" and cannot be
    // told apart; "$@" keeps them separate. pwd shows the directory passed to runPrelandHook.
    QTest::newRow("paths variable") << "echo \"$KELVANE_TOVRIX_PATHS\"; pwd; exit 1" << QStringList{"a", "b c"} << false
                                    << "a b c\n" + QDir::currentPath();
    QTest::newRow("no GitHub token") << "echo \"token=${GH_TOKEN}${GITHUB_TOKEN}\"" << one << true << "token=";
    // The sleep inherits the output pipes and keeps them open after the shell has exited with 0,
    // so the end of the output comes long after the end of the hook.
    QTest::newRow("background child holds pipes") << "sleep 20 & echo started; exit 0" << one << true << "started";
}

void TestTovrixTrunk::hook()
{
    QFETCH(QString, hook);
    QFETCH(QStringList, paths);
    QFETCH(bool, passed);
    QFETCH(QString, output);
    // Put into the test's own environment, which a child process would normally inherit, and
    // removed once the hook has ended so that later tests do not see it.
    qputenv("GH_TOKEN", "secret");
    const HookResult result = await(TovrixTrunk::runPrelandHook(hook, QDir::currentPath(), paths));
    qunsetenv("GH_TOKEN");
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(result, (HookResult{passed, output}));
}

void TestTovrixTrunk::hookTimesOutThroughIgnoredTerm()
{
    // More than a pipe holds, then a hang that ignores SIGTERM.
    const QString hook = QStringLiteral("head -c 70000 /dev/zero | tr '\\0' x; echo; trap '' TERM; sleep 30; sleep 30");
    const HookResult result =
        await(TovrixTrunk::runPrelandHook(hook, QDir::currentPath(), {"a"}, std::chrono::milliseconds(300)));
    QVERIFY(!result.passed);
    QVERIFY2(result.output.startsWith(QLatin1String("pre-land hook timed out after 300ms\n")),
             qPrintable(result.output.left(60)));
    // The notice line comes first, then all 70000 characters; the newline that echo added at the
    // end is trimmed.
    QCOMPARE(result.output.size(), qsizetype(QStringLiteral("pre-land hook timed out after 300ms\n").size() + 70000));

    // The same amount of output from a hook that ends by itself, with the default timeout: all of
    // it is returned and no notice is added.
    const HookResult big = await(TovrixTrunk::runPrelandHook(QStringLiteral("head -c 70000 /dev/zero | tr '\\0' y"),
                                                             QDir::currentPath(), {"a"}));
    QVERIFY(big.passed);
    QCOMPARE(big.output.size(), 70000);
}

void TestTovrixTrunk::hookRejectionLeavesTrunkUntouched()
{
    Trunk t;
    const QString head = t.git({"rev-parse", "HEAD"});
    t.write(QStringLiteral("a.txt"), "a\n");
    // A hook that fails without printing anything gets a standard reason; one that prints gets its
    // own output as the reason, as in the next landing.
    QCOMPARE(t.land({QStringLiteral("a.txt")}, QStringLiteral("exit 1")),
             TovrLandResult::rejected("pre-land check failed"));
    QCOMPARE(t.land({QStringLiteral("a.txt")}, QStringLiteral("echo no way; exit 1")),
             TovrLandResult::rejected("no way"));
    QCOMPARE(t.git({"rev-parse", "HEAD"}), head);
    // A rejected landing leaves nothing staged, so the next one does not pick up its remains.
    QCOMPARE(t.git({"diff", "--cached", "--name-only"}), QString());
    QCOMPARE(t.land({QStringLiteral("a.txt")}, QStringLiteral("echo ok")).kind, TovrLandResult::Kind::landed);
}

void TestTovrixTrunk::hookRunsAgainWhenContentChanged()
{
    Trunk t;
    // The first run edits the file after it was checked (as a second quick edit would).
    const QString hook =
        QStringLiteral("echo run >> ../hook-runs; [ -f ../edited ] || { echo more >> \"$1\"; touch ../edited; }");
    t.write(QStringLiteral("a.txt"), "a\n");
    QCOMPARE(t.land({QStringLiteral("a.txt")}, hook).kind, TovrLandResult::Kind::landed);
    // Two lines mean exactly two runs: one on "a", and one on "a" plus "more".
    QCOMPARE(test::GitFixture::read(t.fx.repo() + QStringLiteral("/.kelvane/hook-runs")), QByteArray("run\nrun\n"));
    QCOMPARE(t.git({"show", "HEAD:a.txt"}), QStringLiteral("a\nmore"));
}

// A file in the folder of a submodule the trunk has not checked out: nothing on disk says so,
// git refuses to stage it, and the landing leaves it out and lands the rest.
void TestTovrixTrunk::landingIntoASubmoduleNotCheckedOut()
{
    NestedTrunk t(true);
    QDir().mkpath(t.path + QStringLiteral("/lib"));
    // runMaker is not called here, so lib contains no .git, and only the branch's own record marks
    // it as a submodule.
    t.write(QStringLiteral("lib/x.txt"), "in the submodule\n");
    t.write(QStringLiteral("work.txt"), "agent work\n");
    const TovrLandResult landed = t.land({QStringLiteral("lib/x.txt"), QStringLiteral("work.txt")});
    QCOMPARE(landed.kind, TovrLandResult::Kind::landed);
    QCOMPARE(landed.leftOut, QStringList{QStringLiteral("lib/x.txt")});
    QCOMPARE(t.headFiles(), QStringList{QStringLiteral("work.txt")});
}

void TestTovrixTrunk::nestedRepositoriesStayOutOfTheTrunk_data()
{
    // An enum class as a column type gives each row a typed route, which QFETCH reads back in the
    // test.
    QTest::addColumn<Route>("route");
    // Where the repository is made, as printf spells it, when not at the folder landed.
    QTest::addColumn<QString>("spelt");
    QTest::newRow("landing its folder") << Route::landingTheFolder << QString();
    QTest::newRow("landing a file in it") << Route::landingAFileInIt << QString();
    QTest::newRow("landing its folder beside work") << Route::landingTheFolderBesideWork << QString();
    QTest::newRow("landing a submodule's place") << Route::landingASubmodulesPlace << QString();
    QTest::newRow("made while the hook runs") << Route::madeWhileTheHookRuns << QString();
    QTest::newRow("recovery") << Route::recovery << QString();
    // Old archives unpack names that are not UTF-8.
    QTest::newRow("landing the folder above the byte 0xff") << Route::landingTheFolderBesideWork << "sub/\\377";
    // printf reads \351 as octal: 3*64 + 5*8 + 1 = 233, the byte 0xe9, which is not valid UTF-8
    // when it stands alone.
    QTest::newRow("recovery, Latin-1 caf\\xe9") << Route::recovery << "sub/caf\\351";
}

// No landing nor recovery records a repository the agent made in the trunk, whatever bytes its
// folder's name is: the app's status and the user's own git there never enter it, and it is set
// aside as a run's end does.
void TestTovrixTrunk::nestedRepositoriesStayOutOfTheTrunk()
{
    QFETCH(Route, route);
    QFETCH(QString, spelt);
    NestedTrunk t(route == Route::landingASubmodulesPlace);
    // The path given to land(). In rows with a spelling the repository lies one level deeper, so
    // landing "sub" has to find it below.
    const QString folder = route == Route::landingASubmodulesPlace ? QStringLiteral("lib") : QStringLiteral("sub");
    // The repository's folder, as bytes.
    const QByteArray repository = spelt.isEmpty() ? folder.toUtf8()
                                                  : t.fx.sh(QStringLiteral("printf '%1'").arg(spelt), t.path);
    // Declared after t, so it runs before t is destroyed. The shell deletes the folder by its
    // bytes, since a QString may not carry a name that is not UTF-8 unchanged.
    const auto removeByBytes = qScopeGuard([&] {
        if (!spelt.isEmpty())
            t.fx.sh(QStringLiteral("rm -rf \"$(printf '%1')\"").arg(spelt), t.path);
    });
    const QString headBefore = t.git({"rev-parse", "HEAD"});
    // The gitlinks the branch starts with, "lib" included on the submodule route; later checks ask
    // for no more and no fewer than these.
    const QSet<QString> branchGitlinks = t.gitlinks(t.git({"ls-tree", "-r", "-z", "HEAD"}));
    if (route != Route::madeWhileTheHookRuns)
        t.runMaker(spelt.isEmpty() ? folder : spelt);
    t.write(QStringLiteral("work.txt"), "agent work\n");

    QStringList expectedLeftOut{folder};
    QStringList leftOut;
    // Two routes below keep only leftOut and leave this value alone; for them the commit is
    // checked through HEAD:work.txt.
    TovrLandResult::Kind kind = TovrLandResult::Kind::landed;
    bool workLands = true;
    switch (route) {
    case Route::landingTheFolder:
    case Route::landingASubmodulesPlace: {
        const TovrLandResult landed = t.land({folder});
        kind = landed.kind;
        leftOut = landed.leftOut;
        // Only the folder is named, so work.txt stays uncommitted and, with the folder left out,
        // nothing remains to commit.
        workLands = false;
        break;
    }
    case Route::landingAFileInIt:
        // The path comes back as it was asked for, the file and not the repository around it.
        expectedLeftOut = QStringList{QStringLiteral("sub/s.txt")};
        leftOut = t.land({QStringLiteral("sub/s.txt"), QStringLiteral("work.txt")}).leftOut;
        break;
    case Route::landingTheFolderBesideWork:
        leftOut = t.land({folder, QStringLiteral("work.txt")}).leftOut;
        break;
    case Route::madeWhileTheHookRuns: {
        // The landing first sees an ordinary folder with a plain file. The repository appears
        // there only when the hook runs the maker, so a check made before the hook would miss it.
        QDir().mkpath(t.path + QStringLiteral("/sub"));
        t.write(QStringLiteral("sub/s.txt"), "plain\n");
        const TovrLandResult landed = t.land({folder, QStringLiteral("work.txt")},
                                             QStringLiteral("/bin/sh '%1' sub").arg(t.maker));
        kind = landed.kind;
        leftOut = landed.leftOut;
        break;
    }
    case Route::recovery: {
        TovrixTrunk fresh{GitRunner(QStringLiteral("git"))};
        const TovrRecovery recovery =
            await(fresh.recover(t.fx.repo(), t.path, QStringLiteral("kelvane/trunk"), QStringLiteral("main")));
        // Recovery reports whether it committed instead of a landing kind, so it is mapped to the
        // matching kind for the shared comparison below.
        kind = recovery.committed ? TovrLandResult::Kind::landed : TovrLandResult::Kind::noop;
        // Recovery is given no paths, so it names the repository it found, with a trailing slash,
        // where land() repeats the path it was handed.
        expectedLeftOut = QStringList{Gitlinks::shown(repository) + u'/'};
        leftOut = recovery.leftOut;
        break;
    }
    }
    // Checked before any other git command runs, so a marker found here can only come from the
    // landing or recovery.
    QVERIFY2(!QFile::exists(t.marker()), "the landing entered the nested repository");
    // The app's status, and the user's own git, with the repository still there: one the
    // branch records as a submodule only the app's git stays out of until it is set aside.
    const GitCommandResult status = t.fx.gitResult({"status", "--porcelain", "-z", "-uall"}, t.path);
    QVERIFY(status.ok());
    QVERIFY(!QFile::exists(t.marker()));
    // Run here with the repository in place, and again after it is set aside, when the submodule
    // route takes part too.
    const QList<QStringList> plain{QStringList{"status"}, QStringList{"diff"}, QStringList{"diff", "HEAD"}};
    for (const QStringList &args : plain) {
        if (branchGitlinks.contains(folder))
            break;
        const GitCommandResult ran = t.plainGit(args);
        QVERIFY2(ran.ok(), qPrintable(ran.stderrText));
        QVERIFY2(!QFile::exists(t.marker()), qPrintable(QStringLiteral("the user's git %1 entered it").arg(args.join(u' '))));
    }
    // No submodule recorded or staged but the branch's own; the rest landed, and the landing
    // names what it left out.
    QCOMPARE(t.gitlinks(t.git({"ls-tree", "-r", "-z", "HEAD"})), branchGitlinks);
    // The index is checked besides HEAD, because a gitlink left staged would enter the next
    // commit.
    QCOMPARE(t.gitlinks(t.git({"ls-files", "-s", "-z"})), branchGitlinks);
    if (workLands)
        QCOMPARE(t.fx.gitResult({"show", "HEAD:work.txt"}, t.path).stdoutText, QStringLiteral("agent work\n"));
    else
        QCOMPARE(t.git({"rev-parse", "HEAD"}), headBefore);
    QCOMPARE(kind, workLands ? TovrLandResult::Kind::landed : TovrLandResult::Kind::noop);
    QCOMPARE(leftOut, expectedLeftOut);

    // The run's end: out of git's way, its files left.
    const QString into = t.fx.path(QStringLiteral("chat/repositories set aside"));
    // Only the repository's .git is moved into the given folder; the result lists the repository
    // by its displayable name.
    QCOMPARE(await(t.trunk.setAsideGuestRepositories(t.path, into)).moved, QStringList{Gitlinks::shown(repository)});
    const QByteArray at = QFile::encodeName(t.path) + '/' + repository;
    struct stat st {};
    // lstat takes the raw bytes of the path and does not follow links, so a failure means that
    // nothing named .git is left, not even a dangling link.
    QVERIFY(::lstat(QByteArray(at + "/.git").constData(), &st) != 0);
    QVERIFY(QFileInfo(into + u'/' + GuestRepositories::setAsideName(repository)).isDir());
    // The content is the uncommitted "t" and not the committed "s", so the files were left as the
    // agent had them.
    QCOMPARE(t.fx.sh(QStringLiteral("cat \"$(printf '%1')/s.txt\"").arg(spelt.isEmpty() ? folder : spelt), t.path),
             QByteArray("t\n"));
    QVERIFY(!t.trunk.gateHeld());
    // With .git gone the folder is plain files to git, so the user's commands must succeed without
    // running the nested repository's commands.
    for (const QStringList &args : plain) {
        const GitCommandResult ran = t.plainGit(args);
        QVERIFY2(ran.ok(), qPrintable(ran.stderrText));
        QVERIFY(!QFile::exists(t.marker()));
    }
}

// Supplies main() with an application object. The moc include has to follow because the Q_OBJECT
// class is defined in a source file, not a header.
QTEST_MAIN(TestTovrixTrunk)
#include "tst_tovrixtrunk.moc"
