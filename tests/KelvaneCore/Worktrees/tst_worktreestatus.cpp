/*
 * Checks what a worktree manager reports about a chat's worktree by comparing its status, diff and
 * unmerged-file answers with hand-counted values and with git's own output. Each test builds a
 * scene holding a real repository and worktree, changes files or history there through git, then
 * awaits the manager's call and compares the result. The scene is local to the test, so no test
 * depends on what another left behind. For the table-driven tests, QtTest runs the slot ending in
 * _data first and then the test once per row, with a new scene each time.
 */
#include "Await.h"
#include "GitFixture.h"
#include "Thrown.h"
#include "WorktreeScene.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using test::await;

namespace {

// A repository whose main holds README, src/a.txt (5 lines), del.txt, img.bin (binary) and
// ü.txt (5 lines), and one chat worktree made from main.
struct StatusScene : test::WorktreeScene
{
    // The worktree is created last, so its checkout starts with all the files committed here.
    // Tests rely on their exact line counts.
    StatusScene()
    {
        fx.write(fx.repo(), QStringLiteral("src/a.txt"), "1\n2\n3\n4\n5\n");
        fx.write(fx.repo(), QStringLiteral("del.txt"), "gone\n");
        // The length is given because the data starts with a zero byte: built from the literal
        // alone, the array would end there and be empty. The zero byte is also what makes git
        // treat the file as binary.
        fx.write(fx.repo(), QStringLiteral("img.bin"), QByteArray("\x00\x01\x02png", 6));
        fx.write(fx.repo(), QStringLiteral("\u00fc.txt"), "a\nb\nc\nd\ne\n");
        fx.commitAll(fx.repo(), QStringLiteral("Base files"));
        fx.git({"push", "-q", "origin", "main"}, fx.repo());
        worktree = createChat();
    }
    [[nodiscard]] QString in(const QString &relative) const { return worktree.path + QLatin1Char('/') + relative; }
    void write(const QString &relative, const QByteArray &content) { fx.write(worktree.path, relative, content); }
    QString git(const QStringList &args) { return fx.git(args, worktree.path); }
};

// Takes the old path last so that it can be left out; FileDiff itself has it second. Only renames
// pass one.
FileDiff fileDiff(const QString &path, FileDiff::Status status, qint64 added, qint64 removed,
                  std::optional<QString> oldPath = std::nullopt)
{
    return FileDiff{path, std::move(oldPath), status, added, removed};
}

} // namespace

class TestWorktreeStatus final : public QObject
{
    Q_OBJECT

private slots:
    void untouchedWorktree();
    void onlyAnUntrackedFile();
    void mixedWork();
    void commitsAgainstTheBase_data();
    void commitsAgainstTheBase();
    void typeChangeCountsOnlyInStatus();
    void conflicts();
    void failures();
    void unmergedFiles_data();
    void unmergedFiles();
};

void TestWorktreeStatus::untouchedWorktree()
{
    StatusScene s;
    // Whole structs are compared, here and below, so a field the test does not mention must still
    // have its default value.
    QCOMPARE(await(s.manager.status(s.worktree)), WorktreeStatus{});
    QCOMPARE(await(s.manager.diff(s.worktree, DiffOptions(true))), Diff{});
}

void TestWorktreeStatus::onlyAnUntrackedFile()
{
    StatusScene s;
    s.write(QStringLiteral("new.txt"), "one\ntwo\nthree\n");

    WorktreeStatus expected;
    expected.isDirty = true;
    // The order is files, added, removed: one file with three new lines and nothing taken away.
    expected.diffStat = DiffStat{1, 3, 0};
    QCOMPARE(await(s.manager.status(s.worktree)), expected);

    const Diff withUntracked = await(s.manager.diff(s.worktree, DiffOptions(true)));
    QCOMPARE(withUntracked.files, QList<FileDiff>{fileDiff(QStringLiteral("new.txt"), FileDiff::Status::untracked, 3, 0)});
    QCOMPARE(withUntracked.stat, (DiffStat{1, 3, 0}));
    // Comparing two files with --no-index makes git exit with 1 when they differ, so the output is
    // read from the result instead of expecting success.
    const QString noIndexPatch = s.fx.gitResult({"diff", "--no-index", "--", "/dev/null", "new.txt"}, s.worktree.path).stdoutText;
    // Without this check, two empty patches would compare equal below.
    QVERIFY(noIndexPatch.contains(QLatin1String("+three\n")));
    QCOMPARE(withUntracked.patch, noIndexPatch);

    QCOMPARE(await(s.manager.diff(s.worktree, DiffOptions(false))), Diff{});
}

void TestWorktreeStatus::mixedWork()
{
    StatusScene s;
    using St = FileDiff::Status;
    // Committed on the branch.
    s.write(QStringLiteral("README"), "hello\nworld\n");
    // This commit makes the branch one ahead. Its files still belong in the diff, which is taken
    // against the base and not against HEAD.
    s.write(QStringLiteral("src/new.c"), "int a;\nint b;\n");
    s.fx.commitAll(s.worktree.path, QStringLiteral("Work"));
    // Staged renames with a change, one of them non-ASCII.
    s.git({"mv", "src/a.txt", "src/b.txt"});
    // Five of the six lines are unchanged, well above git's default 50% similarity, so the pair is
    // reported as a rename with one added line and not as a deletion plus an addition.
    s.write(QStringLiteral("src/b.txt"), "1\n2\n3\n4\n5\n6\n");
    // git mv does not create the target's folder.
    QDir().mkpath(s.in(QStringLiteral("lib")));
    s.git({"mv", "\u00fc.txt", "lib/\u00f6.txt"});
    s.write(QStringLiteral("lib/\u00f6.txt"), "a\nb\nc\nd\ne\nf\n");
    // Has to come before the steps below: anything changed earlier would be staged, and the new
    // files would count as added instead of untracked.
    s.git({"add", "-A"});
    // Unstaged.
    QFile::remove(s.in(QStringLiteral("del.txt")));
    // Still binary, so git gives no line counts for it: the file is listed as modified with 0 and
    // 0.
    s.write(QStringLiteral("img.bin"), QByteArray("\x00\x01\x02jpg", 6));
    // Untracked, with names git has to quote and names past U+FFFF.
    s.write(QStringLiteral("\u00e9.txt"), "x\ny\n");
    s.write(QStringLiteral("we\"ird\ttab.txt"), "q\n");
    s.write(QStringLiteral("line\nbreak.txt"), "q\n");
    // Two zero bytes, again with the length given: an untracked binary file, which counts as a
    // file but adds no lines.
    s.write(QStringLiteral("z.bin"), QByteArray("\x00\x00", 2));
    s.write(QStringLiteral("\uff5a.txt"), "fullwidth\n");
    s.write(QStringLiteral("\U0001D49C.txt"), "script\n");

    const Diff d = await(s.manager.diff(s.worktree, DiffOptions(true)));
    const QList<FileDiff> expected{
        fileDiff(QStringLiteral("README"), St::modified, 1, 0),
        fileDiff(QStringLiteral("del.txt"), St::deleted, 0, 1),
        fileDiff(QStringLiteral("img.bin"), St::modified, 0, 0),
        fileDiff(QStringLiteral("lib/\u00f6.txt"), St::renamed, 1, 0, QStringLiteral("\u00fc.txt")),
        fileDiff(QStringLiteral("line\nbreak.txt"), St::untracked, 1, 0),
        fileDiff(QStringLiteral("src/b.txt"), St::renamed, 1, 0, QStringLiteral("src/a.txt")),
        fileDiff(QStringLiteral("src/new.c"), St::added, 2, 0),
        fileDiff(QStringLiteral("we\"ird\ttab.txt"), St::untracked, 1, 0),
        fileDiff(QStringLiteral("z.bin"), St::untracked, 0, 0),
        fileDiff(QStringLiteral("\u00e9.txt"), St::untracked, 2, 0),
        // By code point U+FF5A comes before U+1D49C, although its UTF-16 unit is larger.
        fileDiff(QStringLiteral("\uff5a.txt"), St::untracked, 1, 0),
        fileDiff(QStringLiteral("\U0001D49C.txt"), St::untracked, 1, 0),
    };
    QCOMPARE(d.files, expected);
    QCOMPARE(d.stat, (DiffStat{12, 11, 1}));

    // The patch: git's patch against the base, then each untracked file's own, in git's order.
    QString patch = s.git({"diff", s.worktree.baseSHA, "--"}) + QLatin1Char('\n');
    // With -z the names come unquoted and end in a zero byte, so the one containing a line feed
    // stays whole. Skipping empty parts drops the piece after the last terminator.
    const QStringList untracked = s.git({"-c", "core.quotePath=false", "ls-files", "-z", "--others", "--exclude-standard"})
                                      .split(QChar(0), Qt::SkipEmptyParts);
    // Guards the loop below: an empty or wrongly split list would leave patches out of the
    // expected text.
    QCOMPARE(untracked.size(), 6);
    for (const QString &path : untracked) {
        const QString filePatch = s.fx.gitResult({"diff", "--no-index", "--", "/dev/null", path}, s.worktree.path).stdoutText;
        QVERIFY2(filePatch.startsWith(QLatin1String("diff --git")), qPrintable(path));
        patch += filePatch;
    }
    QCOMPARE(d.patch, patch);

    WorktreeStatus status;
    status.isDirty = true;
    status.ahead = 1;
    status.diffStat = DiffStat{12, 11, 1};
    QCOMPARE(await(s.manager.status(s.worktree)), status);

    // Without untracked files only the tracked changes remain.
    const Diff tracked = await(s.manager.diff(s.worktree, DiffOptions(false)));
    QCOMPARE(tracked.files.size(), 6);
    QCOMPARE(tracked.stat, (DiffStat{6, 5, 1}));
    // No line feed is appended here: in the full patch it only joins the tracked part to the
    // untracked patches that follow.
    QCOMPARE(tracked.patch, s.git({"diff", s.worktree.baseSHA, "--"}));
}

void TestWorktreeStatus::commitsAgainstTheBase_data()
{
    QTest::addColumn<int>("resetBy"); // commits the worktree's head is moved back first
    QTest::addColumn<int>("commits"); // then committed on the branch
    QTest::addColumn<int>("ahead");
    QTest::addColumn<int>("behind");

    QTest::newRow("two commits") << 0 << 2 << 2 << 0;
    // The head becomes the base's parent, so the base has one commit the branch lacks and the
    // branch has none of its own.
    QTest::newRow("head before the base") << 1 << 0 << 0 << 1;
    QTest::newRow("diverged") << 1 << 1 << 1 << 1;
}

void TestWorktreeStatus::commitsAgainstTheBase()
{
    QFETCH(int, resetBy);
    QFETCH(int, commits);
    QFETCH(int, ahead);
    QFETCH(int, behind);

    StatusScene s;
    // Moves only the chat's branch; the recorded base stays. A hard reset also rewrites the files,
    // which keeps the worktree clean for the last check.
    if (resetBy > 0)
        s.git({"reset", "-q", "--hard", QStringLiteral("HEAD~%1").arg(resetBy)});
    for (int i = 0; i < commits; ++i) {
        // A new name per round gives every commit a change to record.
        s.write(QStringLiteral("c%1.txt").arg(i), "c\n");
        s.fx.commitAll(s.worktree.path, QStringLiteral("C%1").arg(i));
    }
    const WorktreeStatus status = await(s.manager.status(s.worktree));
    QCOMPARE(status.ahead, qint64(ahead));
    QCOMPARE(status.behind, qint64(behind));
    // Being ahead or behind does not make a worktree dirty; only uncommitted work does.
    QVERIFY(!status.isDirty);
}

// A file replaced by a symbolic link is a type change to git. The diff leaves such an entry out of
// both its list and its totals, while the status counts it.
void TestWorktreeStatus::typeChangeCountsOnlyInStatus()
{
    StatusScene s;
    QFile::remove(s.in(QStringLiteral("del.txt")));
    // The old file must be gone first, since a link is not created over an existing name. The
    // target is relative, so git stores the text README as the link's content.
    QVERIFY(QFile::link(QStringLiteral("README"), s.in(QStringLiteral("del.txt"))));

    const Diff d = await(s.manager.diff(s.worktree, DiffOptions(true)));
    QCOMPARE(d.files, QList<FileDiff>{});
    QCOMPARE(d.stat, DiffStat{});
    // One line removed, the old "gone", and one added, the link's target.
    QCOMPARE(await(s.manager.status(s.worktree)).diffStat, (DiffStat{1, 1, 1}));
}

void TestWorktreeStatus::conflicts()
{
    StatusScene s;
    s.write(QStringLiteral("README"), "chat\n");
    s.write(QStringLiteral("del.txt"), "chat\n");
    s.fx.commitAll(s.worktree.path, QStringLiteral("Chat"));
    s.fx.write(s.fx.repo(), QStringLiteral("README"), "main\n");
    s.fx.write(s.fx.repo(), QStringLiteral("del.txt"), "main\n");
    s.fx.commitAll(s.fx.repo(), QStringLiteral("Main"));
    // Both sides changed the same lines since their common base, so the merge must stop and leave
    // the two files unmerged. If it succeeded, there would be no conflict to report.
    QVERIFY(!s.fx.gitResult({"merge", "main"}, s.worktree.path).ok());

    const WorktreeStatus status = await(s.manager.status(s.worktree));
    // Sorted by code point: upper-case R comes before lower-case d.
    QCOMPARE(status.conflicts, (QStringList{QStringLiteral("README"), QStringLiteral("del.txt")}));
    QVERIFY(status.isDirty);
}

void TestWorktreeStatus::failures()
{
    StatusScene s;
    Worktree lost = s.worktree;
    lost.baseSHA = QString(40, QLatin1Char('0'));
    // Both calls are expected to fail on the same numstat command, so one set of checks serves for
    // both.
    for (const bool ofStatus : {true, false}) {
        const auto failure = test::thrown<GitError>([&] {
            if (ofStatus)
                (void)await(s.manager.status(lost));
            else
                (void)await(s.manager.diff(lost, DiffOptions(true)));
        });
        // Ends the test if nothing was thrown, before the empty optional is dereferenced below.
        QVERIFY(failure.has_value());
        QCOMPARE(failure->kind(), GitError::Kind::commandFailed);
        QCOMPARE(failure->text(), QStringLiteral("git -c core.quotePath=false diff --numstat --find-renames ") + lost.baseSHA
                                      + QStringLiteral(" --"));
        // The exit code git uses for fatal errors.
        QCOMPARE(failure->status(), 128);
        QVERIFY(!failure->stderrText().isEmpty());
    }

    Worktree gone = s.worktree;
    gone.path = s.fx.path(QStringLiteral("no-such-folder"));
    const auto missingFolder = test::thrown<GitError>([&] { (void)await(s.manager.status(gone)); });
    QVERIFY(missingFolder.has_value());
    // A missing working directory is reported as a failure to start, not as a command that ran and
    // failed, so there is no exit code to check.
    QCOMPARE(missingFolder->kind(), GitError::Kind::spawnFailed);

    GitWorktreeManager broken{GitRunner(QStringLiteral("/nonexistent/git"))};
    const auto noGit = test::thrown<GitError>([&] { (void)await(broken.unmergedFiles(s.worktree, "main")); });
    QVERIFY(noGit.has_value());
    QCOMPARE(noGit->kind(), GitError::Kind::spawnFailed);
    // The message starts with the program's path, which tells the user which git could not be
    // started.
    QVERIFY(noGit->text().startsWith(QLatin1String("/nonexistent/git: ")));
}

void TestWorktreeStatus::unmergedFiles_data()
{
    // Steps separated by commas and run from left to right, each "verb:file"; "merge" takes no
    // file.
    QTest::addColumn<QString>("work");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("nothing") << QString() << QStringList{};
    QTest::newRow("committed file") << QStringLiteral("commit:b.c") << QStringList{QStringLiteral("b.c")};
    QTest::newRow("merged into the target, clean") << QStringLiteral("commit:b.c,merge") << QStringList{};
    // The branch has a commit that the target lacks, yet the file's present content equals the
    // target's, so there is nothing left to merge.
    QTest::newRow("changed back to the target's content") << QStringLiteral("commit:README,revert:README") << QStringList{};
    QTest::newRow("uncommitted change") << QStringLiteral("modify:README") << QStringList{QStringLiteral("README")};
    // The merge settles b.c, which leaves only the file that no commit has recorded.
    QTest::newRow("untracked file is always listed") << QStringLiteral("commit:b.c,merge,untracked:a.c")
                                                     << QStringList{QStringLiteral("a.c")};
    QTest::newRow("sorted by code point") << QStringLiteral("untracked:\U0001D49C,untracked:\uff5a,commit:b.c,untracked:a.c")
                                          << QStringList{QStringLiteral("a.c"), QStringLiteral("b.c"), QStringLiteral("\uff5a"),
                                                         QStringLiteral("\U0001D49C")};
    QTest::newRow("quoted names") << QStringLiteral("untracked:tab\there") << QStringList{QStringLiteral("tab\there")};
    QTest::newRow("deleted file") << QStringLiteral("delete:README") << QStringList{QStringLiteral("README")};
    // The target moving on is no work of the chat's.
    QTest::newRow("changed only in the target") << QStringLiteral("target:README") << QStringList{};
    // The chat's version did reach the target; a later change there does not make it unmerged
    // again.
    QTest::newRow("merged, then changed in the target") << QStringLiteral("commit:b.c,merge,target:b.c") << QStringList{};
    // Unlike the row above, the target never took the chat's version, so the file stays listed
    // even though both sides have one of that name.
    QTest::newRow("committed, the target made its own") << QStringLiteral("commit:b.c,target:b.c")
                                                        << QStringList{QStringLiteral("b.c")};
    QTest::newRow("changed, the target changed it too") << QStringLiteral("modify:README,target:README")
                                                        << QStringList{QStringLiteral("README")};
    // Compared name by name: a name that reads as pathspec magic still names itself.
    QTest::newRow("names are literal") << QStringLiteral("commit:i.tsx,merge,commit:[id].tsx,commit::memo.md")
                                       << QStringList{QStringLiteral(":memo.md"), QStringLiteral("[id].tsx")};
}

void TestWorktreeStatus::unmergedFiles()
{
    QFETCH(QString, work);
    QFETCH(QStringList, expected);

    StatusScene s;
    QStringList named;
    for (const QString &step : work.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString verb = step.section(QLatin1Char(':'), 0, 0);
        // Everything after the first colon, so "commit::memo.md" yields the file ":memo.md".
        const QString file = step.section(QLatin1Char(':'), 1);
        if (verb == QLatin1String("commit")) {
            s.write(file, "chat work\n");
            s.fx.commitAll(s.worktree.path, QStringLiteral("Work"));
        } else if (verb == QLatin1String("merge")) {
            // With --no-ff a merge commit is made even where the target could simply be moved
            // forward.
            s.fx.git({"merge", "-q", "--no-ff", "-m", "Merge", s.worktree.branch}, s.fx.repo());
        } else if (verb == QLatin1String("revert")) {
            // Copies the file from the target's checkout and leaves it uncommitted.
            s.write(file, test::GitFixture::read(s.fx.repo() + QLatin1Char('/') + file));
        } else if (verb == QLatin1String("modify")) {
            s.write(file, "changed\n");
        } else if (verb == QLatin1String("untracked")) {
            s.write(file, "new\n");
        } else if (verb == QLatin1String("delete")) {
            QVERIFY(QFile::remove(s.worktree.path + QLatin1Char('/') + file));
        } else if (verb == QLatin1String("target")) {
            s.fx.write(s.fx.repo(), file, "target work\n");
            s.fx.commitAll(s.fx.repo(), QStringLiteral("Target"));
        }
        // "merge" has no file, and a path used by two steps, as in "modify:README,target:README",
        // is kept once.
        if (!file.isEmpty() && !named.contains(file))
            named.append(file);
    }
    QCOMPARE(await(s.manager.unmergedFiles(s.worktree, "main")), expected);

    // Asked about some paths only: the same answer for those, whatever else is unmerged.
    const QStringList among = named + QStringList{QStringLiteral("src/a.txt"), QStringLiteral("nowhere.txt")};
    // The two extra paths, one unchanged and one that exists nowhere, must not appear in the
    // answer.
    QCOMPARE(await(s.manager.unmergedAmong(s.worktree, "main", among)), expected);
    for (const QString &one : std::as_const(named)) {
        // Each path asked about alone gives itself or nothing. In the row with literal names,
        // i.tsx is merged and must give nothing, although "[id].tsx" read as a pattern would match
        // it.
        const QStringList alone = expected.contains(one) ? QStringList{one} : QStringList{};
        QCOMPARE(await(s.manager.unmergedAmong(s.worktree, "main", {one})), alone);
    }
}

// Runs the tests under a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestWorktreeStatus)
#include "tst_worktreestatus.moc"
