// The relocation engine: the copy (links, modes, empty folders, across file systems, never over
// something), removal, path rewriting, the size probe, linking a copied repository with its
// worktrees without disturbing the original's, verification, and the wait for files of a
// synchronised folder against a fake provider and a fake clock.

#include "Await.h"
#include "Base/Error.h"
#include "GitFixture.h"
#include "Projects/MoveLog.h"
#include "Projects/FolderPlacement.h"
#include "Projects/ProjectRelocator.h"
#include "Util/FileError.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Missing parent folders are made first, so callers can name a deep path at once. The mode is set
// by chmod after writing and closing: the mode given at creation would be cut by the umask, and a
// file of mode 0000 could not be opened for writing.
void writeFile(const QString &path, const QByteArray &content, mode_t mode = 0644)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Uses lstat, so a link gives its own mode and not its target's. Keeps the low twelve bits: the
// permissions plus setuid, setgid and sticky. A missing path gives 0, the same answer as a file of
// mode 0000.
mode_t modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Returns the text stored in the link, unresolved, so a relative target such as "plain.txt" can be
// compared as written. Anything that is not a link gives a null string.
QString rawLink(const QString &path)
{
    char buffer[4096];
    // readlink writes no terminating zero, so the returned length has to go into the QByteArray
    // below.
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, n));
}

// A file that cannot be opened reads as empty, so comparing against non-empty content also proves
// that the file is there.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Both paths are followed through links. False also means that one of them could not be examined.
bool sameDevice(const QString &a, const QString &b)
{
    struct stat sa, sb;
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0
           && sa.st_dev == sb.st_dev;
}

// The files of a synchronised folder, played by rounds: each sleep of the wait is one round.
class FakeCloud final : public CloudPlaceholderProvider
{
public:
    QList<int> remainingByRound; // the pending count after each round; the last one repeats
    // The pending count before the first sleep, and for the whole run when remainingByRound is
    // empty.
    int total = 0;
    bool allErrored = false;
    QStringList scanned;
    // The items for which settleConflicts answers true; it matters just for paths that scanned
    // lists too.
    QSet<QString> conflicted;
    // Advanced by the sleep function in runCloud and not by the provider, so repeated questions
    // between two sleeps get the same answer.
    int round = 0;
    int requests = 0;

    [[nodiscard]] QStringList pendingFiles(const QString &root) const override
    {
        int count = total;
        // Round 1 reads index 0, and rounds past the end stay on the last entry. With total 10 and
        // {6, 0}, round 0 gives 10, round 1 gives 6, round 2 gives 0, and round 3 gives min(3, 2)
        // - 1 = index 1, again 0.
        if (round > 0 && !remainingByRound.isEmpty())
            count = remainingByRound.value(std::min<qsizetype>(round, remainingByRound.size()) - 1);
        QStringList files;
        // Names count up from file0, so a smaller count drops the highest numbers and the files
        // still pending keep their names from round to round.
        for (int i = 0; i < count; ++i)
            files.append(root + QStringLiteral("/file%1.c").arg(i));
        return files;
    }
    [[nodiscard]] PendingStatus classify(const QStringList &files) const override
    {
        PendingStatus status;
        // All files share one state, errored or not. At most five samples are given, and the min
        // is needed because first() must not be asked for more than the list holds.
        if (allErrored) {
            status.errored = int(files.size());
            for (const QString &file : files.first(std::min<qsizetype>(files.size(), 5)))
                status.errorSamples.append(QFileInfo(file).fileName() + QStringLiteral(": offline"));
        } else {
            status.noError = int(files.size());
        }
        return status;
    }
    std::optional<QString> requestDownload(const QString &) override
    {
        // Asking for a download changes nothing in the pending list; progress comes from the round
        // alone.
        ++requests;
        return std::nullopt;
    }
    [[nodiscard]] QStringList scannedItems(const QString &) const override { return scanned; }
    bool settleConflicts(const QString &item) override { return conflicted.contains(item); }
};

// Cancels the running wait; set by runCloud.
std::function<void()> g_cancel;

struct CloudRun
{
    // The progress values in the order in which prepareCloud reported them.
    QList<double> reports;
    int sleeps = 0;
    bool otherDelays = false; // a sleep of anything but the poll interval
    // The lines of the log file, without their leading fields and without empty lines.
    QStringList trace;
};

// Runs prepareCloud from start to end against the fake and collects what it reported, slept and
// logged. The optional afterSleep gets the number of sleeps so far, which lets a test step in at a
// chosen round.
CloudRun runCloud(FakeCloud &cloud, std::function<void(int)> afterSleep = {})
{
    // Declared outside the block below, so the relocator and this function's hold on the log are
    // gone before the folder is removed.
    QTemporaryDir dir;
    CloudRun run;
    {
        auto log = std::make_shared<MoveLog>(QStringLiteral("move T"), dir.path(), true);
        // The provider is wanted as a shared_ptr, but the fake belongs to the caller. The empty
        // deleter keeps the pointer from destroying it.
        ProjectRelocator relocator(GitRunner(QStringLiteral("git")), log, std::shared_ptr<CloudPlaceholderProvider>(&cloud, [](auto *) {}),
                                   [&cloud, &run, afterSleep](std::chrono::milliseconds delay) -> QCoro::Task<void> {
                                       // The fake clock: it counts and returns without suspending,
                                       // so a wait of 120 sleeps takes no real time. A delay other
                                       // than 500 ms is noted and not refused, which lets the run
                                       // finish and the test report it.
                                       if (delay != std::chrono::milliseconds(500))
                                           run.otherDelays = true;
                                       ++run.sleeps;
                                       // The round moves on before afterSleep runs, so the next
                                       // look at the pending files already sees the new count.
                                       ++cloud.round;
                                       if (afterSleep)
                                           afterSleep(run.sleeps);
                                       co_return;
                                   });
        const CancellationToken token;
        // Has to be set before the await, since afterSleep may call it while the wait runs. The
        // lambda holds a copy of the token, so cancelling relies on copies sharing one state.
        g_cancel = [token] { token.cancel(); };
        await(relocator.prepareCloud(QStringLiteral("/repo"), [&run](double p) { run.reports.append(p); }, token));
        // Finishing comes before the file is read back: it adds the closing line that
        // waitsForFilesOfASynchronisedFolder expects as the last of the trace.
        log->finish(QStringLiteral("end"));
        QFile file(*log->filePath());
        // Of each line, what follows the third "] " is kept, so "[a] [b] [c] text" becomes "text".
        // A log that cannot be opened leaves the trace empty.
        if (file.open(QIODevice::ReadOnly))
            for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
                if (!line.isEmpty())
                    run.trace.append(line.section(QStringLiteral("] "), 3));
    }
    return run;
}

} // namespace

class TestProjectRelocator final : public QObject
{
    Q_OBJECT

private:
    // Fills a tree with what a repository folder holds that a naive copy loses.
    static void makeTree(const QString &root)
    {
        // The modes differ from file to file, so a copy that gave every file the same default mode
        // would fail the comparison.
        writeFile(root + QStringLiteral("/plain.txt"), "plain\n", 0640);
        writeFile(root + QStringLiteral("/tool.sh"), "#!/bin/sh\n", 0755);
        writeFile(root + QStringLiteral("/.git/HEAD"), "ref: refs/heads/main\n", 0644);
        writeFile(root + QStringLiteral("/sub/deep/file"), QByteArray(300000, 'z'), 0600);
        QVERIFY(QDir().mkpath(root + QStringLiteral("/empty")));
        // Set by chmod because mkpath leaves the mode to the umask; 0750 differs from the usual
        // 0755, so a folder merely created anew in the copy would show.
        QCOMPARE(::chmod(QFile::encodeName(root + QStringLiteral("/empty")).constData(), 0750), 0);
        // The file has to be inside before the folder becomes 0555, because afterwards an ordinary
        // user can create nothing in it.
        writeFile(root + QStringLiteral("/locked/inside"), "in\n", 0444);
        QCOMPARE(::chmod(QFile::encodeName(root + QStringLiteral("/locked")).constData(), 0555), 0);
        // QFile::link takes the target first. The relative target is stored as it is, so the
        // copied link leads to the copy's own plain.txt.
        QVERIFY(QFile::link(QStringLiteral("plain.txt"), root + QStringLiteral("/link")));
        QVERIFY(QFile::link(QStringLiteral("sub"), root + QStringLiteral("/folderlink")));
        // The target does not exist, so a copy that opened what the link points at would fail here
        // instead of recreating the link.
        QCOMPARE(::symlink("/nonexistent/target", QFile::encodeName(root + QStringLiteral("/dangling")).constData()), 0);
    }

private slots:
    void copyKeepsLinksModesAndEmptyFolders_data()
    {
        QTest::addColumn<QString>("destinationBase");
        QTest::newRow("same file system") << QString();
        // Usually a memory file system of its own. The test skips this row where the folder is
        // missing or turns out to share the device, as it would then just repeat the first row.
        QTest::newRow("to another file system") << QStringLiteral("/dev/shm");
    }
    void copyKeepsLinksModesAndEmptyFolders()
    {
        QFETCH(QString, destinationBase);
        QTemporaryDir source;
        std::unique_ptr<QTemporaryDir> target = destinationBase.isEmpty()
            ? std::make_unique<QTemporaryDir>()
            : std::make_unique<QTemporaryDir>(destinationBase + QStringLiteral("/kelvane-copy-XXXXXX"));
        if (!target->isValid())
            QSKIP("no such file system here");
        if (!destinationBase.isEmpty() && sameDevice(source.path(), target->path()))
            QSKIP("/dev/shm is on the temporary folder's file system here");
        const QString from = source.filePath(QStringLiteral("Repo"));
        const QString to = target->filePath(QStringLiteral("Repo"));
        makeTree(from);

        ProjectRelocator::copyTreeNow(from, to);

        QCOMPARE(readAll(to + QStringLiteral("/plain.txt")), QByteArray("plain\n"));
        QCOMPARE(modeOf(to + QStringLiteral("/plain.txt")), mode_t(0640));
        QCOMPARE(modeOf(to + QStringLiteral("/tool.sh")), mode_t(0755));
        QCOMPARE(readAll(to + QStringLiteral("/.git/HEAD")), QByteArray("ref: refs/heads/main\n"));
        QCOMPARE(readAll(to + QStringLiteral("/sub/deep/file")).size(), 300000);
        QVERIFY(QFileInfo(to + QStringLiteral("/empty")).isDir());
        QCOMPARE(modeOf(to + QStringLiteral("/empty")), mode_t(0750));
        // To pass this and the next check, the copy has to fill the folder before it takes the
        // write permission away.
        QCOMPARE(modeOf(to + QStringLiteral("/locked")), mode_t(0555));
        QCOMPARE(readAll(to + QStringLiteral("/locked/inside")), QByteArray("in\n"));
        QCOMPARE(rawLink(to + QStringLiteral("/link")), QStringLiteral("plain.txt"));
        QCOMPARE(rawLink(to + QStringLiteral("/folderlink")), QStringLiteral("sub"));
        QVERIFY(QFileInfo(to + QStringLiteral("/folderlink")).isSymLink());
        QCOMPARE(rawLink(to + QStringLiteral("/dangling")), QStringLiteral("/nonexistent/target"));
        // The modification time must be carried over as well, and set after the content, since
        // writing would change it again.
        QCOMPARE(QFileInfo(to + QStringLiteral("/sub/deep/file")).lastModified(),
                 QFileInfo(from + QStringLiteral("/sub/deep/file")).lastModified());

        // Removal takes read-only folders too, and follows no link out of the tree.
        ProjectRelocator::removeNow(to);
        QVERIFY(!QFileInfo::exists(to));
        QVERIFY(QFileInfo::exists(from + QStringLiteral("/sub/deep/file")));
        ::chmod(QFile::encodeName(from + QStringLiteral("/locked")).constData(), 0755);
    }

    void copyNeverGoesOverSomething_data()
    {
        QTest::addColumn<QString>("occupant");
        QTest::newRow("a folder") << "folder";
        QTest::newRow("a file") << "file";
        // An existence test that follows links would find nothing here, yet the name is taken.
        // This row demands that the link itself counts as an occupant.
        QTest::newRow("a dangling link") << "link";
    }
    void copyNeverGoesOverSomething()
    {
        QFETCH(QString, occupant);
        QTemporaryDir dir;
        const QString from = dir.filePath(QStringLiteral("Repo"));
        writeFile(from + QStringLiteral("/a"), "new\n");
        const QString to = dir.filePath(QStringLiteral("taken"));
        if (occupant == QLatin1String("folder"))
            writeFile(to + QStringLiteral("/mine"), "keep\n");
        else if (occupant == QLatin1String("file"))
            writeFile(to, "keep\n");
        else
            QCOMPARE(::symlink("/nonexistent", QFile::encodeName(to).constData()), 0);

        // Caught by hand rather than with QVERIFY_THROWS_EXCEPTION, because the error's code and
        // path are checked too: EEXIST, naming the destination and not the source.
        try {
            ProjectRelocator::copyTreeNow(from, to);
            QFAIL("copied over something");
        } catch (const FileError &error) {
            QCOMPARE(error.code(), EEXIST);
            QCOMPARE(error.path(), to);
        }
        // Refusing also means not merging: the occupant's file keeps its content, and nothing from
        // the source appears beside it.
        if (occupant == QLatin1String("folder")) {
            QCOMPARE(readAll(to + QStringLiteral("/mine")), QByteArray("keep\n"));
            QVERIFY(!QFileInfo::exists(to + QStringLiteral("/a")));
        } else if (occupant == QLatin1String("file")) {
            QCOMPARE(readAll(to), QByteArray("keep\n"));
        } else {
            QCOMPARE(rawLink(to), QStringLiteral("/nonexistent"));
        }
    }

    void copyFailsWhereItCannotGoOn_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("an unreadable file") << "unreadable";
        QTest::newRow("a file in the destination's parent's place") << "parent file";
    }
    void copyFailsWhereItCannotGoOn()
    {
        QFETCH(QString, fault);
        QTemporaryDir dir;
        const QString from = dir.filePath(QStringLiteral("Repo"));
        writeFile(from + QStringLiteral("/a"), "x\n");
        QString to = dir.filePath(QStringLiteral("Copy"));
        if (fault == QLatin1String("unreadable")) {
            // Permission bits do not stop root from reading, so the copy would succeed and the row
            // would fail for no good reason.
            if (::geteuid() == 0)
                QSKIP("root reads every file; the other row fails as root too");
            writeFile(from + QStringLiteral("/secret"), "x\n", 0000);
        } else {
            writeFile(dir.filePath(QStringLiteral("plain")), "x\n");
            // The destination's parent is a regular file, so no folder can be made below it,
            // whoever runs the test.
            to = dir.filePath(QStringLiteral("plain/Copy"));
        }
        QVERIFY_THROWS_EXCEPTION(FileError, ProjectRelocator::copyTreeNow(from, to));
        ::chmod(QFile::encodeName(from + QStringLiteral("/secret")).constData(), 0600);
    }

    void rewritesPathsBelowTheOldRoot_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // The @ stands for the temporary folder, whose path is known only when the test runs.
        QTest::newRow("the root itself") << "@/old" << "/new/Repo";
        QTest::newRow("below it") << "@/old/.kelvane/worktrees/a" << "/new/Repo/.kelvane/worktrees/a";
        // "/old-sibling" begins with the text "/old" but lies beside it, so the comparison has to
        // end at a path separator.
        QTest::newRow("shared prefix text only") << "@/old-sibling/x" << "@/old-sibling/x";
        // The link via leads to old, so @/via/wt is really @/old/wt and becomes /new/Repo/wt.
        QTest::newRow("through a link to it") << "@/via/wt" << "/new/Repo/wt";
        QTest::newRow("elsewhere") << "/var/other" << "/var/other";
    }
    void rewritesPathsBelowTheOldRoot()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        // The temporary folder may itself be reached through a link. Resolving it first keeps the
        // expected paths equal to what resolving inside rewrite yields.
        const QString root = QFileInfo(dir.path()).canonicalFilePath();
        // wt really exists, so the path through the link can be resolved. The path in the row
        // "below it" is not created, so rewrite must also cope with paths that are not there.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/old/wt")));
        QVERIFY(QFile::link(root + QStringLiteral("/old"), root + QStringLiteral("/via")));
        path.replace(QLatin1Char('@'), root);
        expected.replace(QLatin1Char('@'), root);
        QCOMPARE(ProjectRelocator::rewrite(path, root + QStringLiteral("/old"), QStringLiteral("/new/Repo")), expected);
    }

    void measuresWhatACopyOccupies()
    {
        QTemporaryDir dir;
        // A missing folder counts as empty and raises no error.
        QCOMPARE(ProjectRelocator::directoryAllocatedSize(dir.filePath(QStringLiteral("missing"))), qint64(0));
        writeFile(dir.filePath(QStringLiteral("t/a")), QByteArray(10000, 'a'));
        // Allocated size depends on the file system's blocks, so the test asks only that 100000
        // more bytes, one folder deeper, make the sum grow.
        const qint64 before = ProjectRelocator::directoryAllocatedSize(dir.filePath(QStringLiteral("t")));
        writeFile(dir.filePath(QStringLiteral("t/b/c")), QByteArray(100000, 'b'));
        QVERIFY(ProjectRelocator::directoryAllocatedSize(dir.filePath(QStringLiteral("t"))) > before);
    }

    // A repository with a worktree inside its folder and one outside, copied as a move copies
    // it: the copy is linked with both, and undoing leaves the original as it was.
    void linksACopyWithoutTouchingTheOriginal()
    {
        GitFixture git;
        git.makeRepository();
        // Resolved, because git reports worktrees by their real paths and the lists below are
        // compared as text.
        const QString old = QFileInfo(git.repo()).canonicalFilePath();
        const QString inner = old + QStringLiteral("/.kelvane/worktrees/inner");
        const QString outer = QFileInfo(git.path(QString())).canonicalFilePath() + QStringLiteral("/elsewhere/outer");
        git.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), QStringLiteral("inner"), inner}, old);
        git.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), QStringLiteral("outer"), outer}, old);
        // Never committed, so it can reach the copy only with the folder's files and not through
        // git's objects.
        git.write(inner, QStringLiteral("work.txt"), "uncommitted\n");
        // In a linked worktree .git is a small file naming the repository's folder for it. Both
        // are kept byte for byte, to show later which repository each worktree belongs to.
        const QByteArray innerLink = readAll(inner + QStringLiteral("/.git"));
        const QByteArray outerLink = readAll(outer + QStringLiteral("/.git"));

        ProjectRelocator relocator(GitRunner(QStringLiteral("git")), nullptr);
        const QStringList worktrees = await(relocator.linkedWorktrees(old));
        QStringList expected{inner, outer};
        std::sort(expected.begin(), expected.end());
        QCOMPARE(worktrees, expected);

        const QString moved = QFileInfo(git.path(QString())).canonicalFilePath() + QStringLiteral("/moved/Repo");
        QVERIFY(QDir().mkpath(QFileInfo(moved).path()));
        ProjectRelocator::copyTreeNow(old, moved);
        QStringList movedWorktrees;
        // The inner path lies below the old root and is moved with it; the outer one comes back
        // unchanged. This mixed list is what repairGit and verify get.
        for (const QString &path : worktrees)
            movedWorktrees.append(ProjectRelocator::rewrite(path, old, moved));
        // The copy still carries the original's absolute paths, so it has to be repaired before
        // verify can find its worktrees linked.
        await(relocator.repairGit(old, moved, movedWorktrees));
        await(relocator.verify(moved, movedWorktrees));
        QStringList linked{moved + QStringLiteral("/.kelvane/worktrees/inner"), outer};
        std::sort(linked.begin(), linked.end());
        QCOMPARE(await(relocator.linkedWorktrees(moved)), linked);
        QCOMPARE(git.read(moved + QStringLiteral("/.kelvane/worktrees/inner/work.txt")), QByteArray("uncommitted\n"));
        // Git's own repair, run in the copy, would have re-pointed this one at the copy.
        QCOMPARE(readAll(inner + QStringLiteral("/.git")), innerLink);

        // Undone: the outside worktree belongs to the original again.
        await(relocator.restoreLinks(old));
        QCOMPARE(readAll(outer + QStringLiteral("/.git")), outerLink);
        // Removed after the links are restored; until then the outside worktree's link led into
        // this copy.
        ProjectRelocator::removeNow(moved);
        await(relocator.verify(old, worktrees));
        // Git works in the inner worktree against the original again, and the untracked file is
        // the only thing it reports.
        QCOMPARE(git.git({QStringLiteral("status"), QStringLiteral("--porcelain")}, inner), QStringLiteral("?? work.txt"));
    }

    // A worktree whose folder was removed by hand leaves a stale entry that git's repair
    // refuses: it is left out, and the copy forgets it.
    void aWorktreeRemovedByHandDoesNotFailTheMove_data()
    {
        QTest::addColumn<bool>("inside");
        QTest::newRow("inside the repository") << true;
        QTest::newRow("outside it") << false;
    }
    void aWorktreeRemovedByHandDoesNotFailTheMove()
    {
        QFETCH(bool, inside);
        GitFixture git;
        git.makeRepository();
        const QString old = QFileInfo(git.repo()).canonicalFilePath();
        const QString base = QFileInfo(git.path(QString())).canonicalFilePath();
        const QString kept = old + QStringLiteral("/.kelvane/worktrees/kept");
        const QString gone = inside ? old + QStringLiteral("/.kelvane/worktrees/gone") : base + QStringLiteral("/elsewhere/gone");
        git.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), QStringLiteral("kept"), kept}, old);
        git.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), QStringLiteral("gone"), gone}, old);
        // Deleted behind git's back, without "git worktree remove", so the repository keeps its
        // entry for the folder.
        QVERIFY(QDir(gone).removeRecursively());

        ProjectRelocator relocator(GitRunner(QStringLiteral("git")), nullptr);
        const QStringList worktrees = await(relocator.linkedWorktrees(old));
        // The stale worktree is still listed, so it goes into repairGit and verify below just as
        // it would in a real move.
        QVERIFY(worktrees.contains(gone));
        const QString moved = base + QStringLiteral("/moved/Repo");
        QVERIFY(QDir().mkpath(QFileInfo(moved).path()));
        ProjectRelocator::copyTreeNow(old, moved);
        QStringList movedWorktrees;
        for (const QString &path : worktrees)
            movedWorktrees.append(ProjectRelocator::rewrite(path, old, moved));
        // The outcome carries the error instead of throwing it, so a failure can be printed with
        // its description.
        const auto repaired = awaitWithin(relocator.repairGit(old, moved, movedWorktrees), 60000);
        QVERIFY2(!repaired.error, qPrintable(describe(repaired.error)));
        const auto verified = awaitWithin(relocator.verify(moved, movedWorktrees), 60000);
        QVERIFY2(!verified.error, qPrintable(describe(verified.error)));
        // The stale entry is gone from the copy, and the kept worktree is found at its new place.
        QCOMPARE(await(relocator.linkedWorktrees(moved)), QStringList{moved + QStringLiteral("/.kelvane/worktrees/kept")});
    }

    void findsTheMountPointsInsideAFolder_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QStringList>("found");
        // /home/u/repo is a mount point itself but not inside itself, and /home/u/repository
        // merely shares the text. That leaves the cache folder.
        QTest::newRow("one below, one beside, the folder itself") << "/home/u/repo" << QStringList{"/home/u/repo/cache"};
        QTest::newRow("a name with a space, escaped") << "/home/u/my repo" << QStringList{"/home/u/my repo/data dir"};
        QTest::newRow("none inside") << "/srv" << QStringList{};
    }
    void findsTheMountPointsInsideAFolder()
    {
        QFETCH(QString, root);
        QFETCH(QStringList, found);
        // The fifth field is the mount point. The kernel writes a space in it as \040, an octal
        // escape that has to be decoded before comparing; the doubled backslash is C++ quoting.
        const QByteArray mountInfo = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                                     "30 22 0:40 / /home/u/repo rw - tmpfs tmpfs rw\n"
                                     "31 30 0:41 / /home/u/repo/cache rw - tmpfs tmpfs rw\n"
                                     "32 22 0:42 / /home/u/repository rw - tmpfs tmpfs rw\n"
                                     "33 22 0:43 / /home/u/my\\040repo/data\\040dir rw - tmpfs tmpfs rw\n";
        QCOMPARE(ProjectRelocator::mountPointsInside(root, mountInfo), found);
    }

    // Where the file system has no rename that refuses to replace, the copy is renamed over an
    // empty folder made exclusively first: still never over anything that was there.
    void placesWithoutRenameNoReplace_data()
    {
        QTest::addColumn<QString>("present");
        QTest::addColumn<bool>("placed");
        QTest::newRow("nothing there") << "" << true;
        QTest::newRow("a folder of the user's") << "folder" << false;
        // A plain rename silently replaces an empty folder, so this row fails unless making the
        // folder exclusively is what decides.
        QTest::newRow("an empty folder") << "empty" << false;
        QTest::newRow("a file") << "file" << false;
        QTest::newRow("a link to nowhere") << "link" << false;
    }
    void placesWithoutRenameNoReplace()
    {
        QFETCH(QString, present);
        QFETCH(bool, placed);
        QTemporaryDir temp;
        const QString from = temp.filePath(QStringLiteral(".staging"));
        const QString to = temp.filePath(QStringLiteral("repo"));
        writeFile(from + QStringLiteral("/copied.txt"), "copy\n");
        if (present == QLatin1String("folder"))
            writeFile(to + QStringLiteral("/mine.txt"), "mine\n");
        else if (present == QLatin1String("empty"))
            QVERIFY(QDir().mkpath(to));
        else if (present == QLatin1String("file"))
            writeFile(to, "mine\n");
        else if (present == QLatin1String("link"))
            QVERIFY(QFile::link(temp.filePath(QStringLiteral("nowhere")), to));
        const std::optional<QString> failure = FolderPlacement::placeOverOwnEmptyFolder(from, to);
        // No value means the folder was placed; a value describes the failure.
        QCOMPARE(!failure, placed);
        if (placed) {
            QCOMPARE(readAll(to + QStringLiteral("/copied.txt")), QByteArray("copy\n"));
            QVERIFY(!QFileInfo::exists(from));
            return;
        }
        // After a refusal the staged copy must still be whole, and the checks below see that what
        // stood in the way is unchanged.
        QCOMPARE(readAll(from + QStringLiteral("/copied.txt")), QByteArray("copy\n"));
        if (present == QLatin1String("folder"))
            QCOMPARE(readAll(to + QStringLiteral("/mine.txt")), QByteArray("mine\n"));
        else if (present == QLatin1String("file"))
            QCOMPARE(readAll(to), QByteArray("mine\n"));
        else if (present == QLatin1String("link"))
            QVERIFY(QFileInfo(to).isSymLink());
    }

    void verifyNamesAWorktreeThatIsNotLinked()
    {
        GitFixture git;
        git.makeRepository();
        ProjectRelocator relocator(GitRunner(QStringLiteral("git")), nullptr);
        // With no worktrees to look for, a sound repository passes, so the error below comes from
        // the stray folder.
        await(relocator.verify(git.repo(), {}));
        const QString stray = git.path(QStringLiteral("stray"));
        // The folder exists but was never added as a worktree: existence alone must not satisfy
        // verify.
        QVERIFY(QDir().mkpath(stray));
        const auto outcome = awaitWithin(relocator.verify(git.repo(), {stray}), 60000);
        QVERIFY(outcome.error);
        QVERIFY(describe(outcome.error).contains(QStringLiteral("worktree not linked after move: ") + stray));
        // Not a repository at all: the repair itself fails.
        QVERIFY(awaitWithin(relocator.repairGit(stray, stray, {}), 60000).error);
    }

    void waitsForFilesOfASynchronisedFolder_data()
    {
        QTest::addColumn<int>("total");
        QTest::addColumn<QList<int>>("remaining");
        QTest::addColumn<bool>("allErrored");
        QTest::addColumn<int>("sleeps");
        // Only the beginning of the reports is compared, as the long waits produce many more.
        QTest::addColumn<QList<double>>("firstReports");
        QTest::addColumn<QString>("lastDownloadLine");

        QTest::newRow("nothing pending") << 0 << QList<int>{} << false << 0 << QList<double>{0.85}
                                         << "iCloud download: no undownloaded placeholders found";
        // After the first round 4 of 10 files have arrived: 4 / 10 * 0.85 = 0.34. The second round
        // brings the rest, which gives 0.85.
        QTest::newRow("four of ten in the first round")
            << 10 << QList<int>{6, 0} << false << 2 << QList<double>{0, 0.34, 0.85}
            << "iCloud download: all 10 placeholder(s) materialized";
        // The count stays at 5, so the wait gives up after 60 sleeps of 500 ms.
        QTest::newRow("no progress for 30 s") << 5 << QList<int>{5} << false << 60 << QList<double>{0, 0, 0}
                                             << "iCloud download: \u26A0\uFE0E 5 placeholder(s) made no net progress";
        // When every pending file has an error, the wait gives up sooner: 12 sleeps of 500 ms.
        QTest::newRow("all errored: 6 s") << 5 << QList<int>{5} << true << 12 << QList<double>{0}
                                         << "iCloud download: \u26A0\uFE0E 5 placeholder(s) made no net progress";
        // One file arrives in each round, so the no-progress limit is not reached and the ceiling
        // ends the wait: 120 sleeps of 500 ms. Round 120 reads index 119, which is 199 - 119 = 80
        // files pending. The first report after a round is 1 / 200 * 0.85 = 0.00425.
        QList<int> steady;
        for (int n = 199; n > 0; --n)
            steady.append(n);
        QTest::newRow("slow but steady: the 60 s ceiling") << 200 << steady << false << 120 << QList<double>{0, 0.00425}
                                                           << "iCloud download: hit 60s ceiling with 80 still pending";
    }
    void waitsForFilesOfASynchronisedFolder()
    {
        QFETCH(int, total);
        QFETCH(QList<int>, remaining);
        QFETCH(bool, allErrored);
        QFETCH(int, sleeps);
        QFETCH(QList<double>, firstReports);
        QFETCH(QString, lastDownloadLine);
        FakeCloud cloud;
        cloud.total = total;
        cloud.remainingByRound = remaining;
        cloud.allErrored = allErrored;
        const CloudRun run = runCloud(cloud);
        QCOMPARE(run.sleeps, sleeps);
        QVERIFY(!run.otherDelays);
        QVERIFY(run.reports.size() >= firstReports.size());
        for (qsizetype i = 0; i < firstReports.size(); ++i)
            QVERIFY2(qAbs(run.reports[i] - firstReports[i]) < 1e-9, qPrintable(QString::number(run.reports[i])));
        // The fake lists no scanned items here, so progress stays within the download's share, up
        // to 0.85.
        for (const double p : run.reports)
            QVERIFY(p >= 0 && p <= 0.85);
        QString last;
        // Later lines replace earlier ones, so what remains is how the download phase ended.
        for (const QString &line : run.trace)
            if (line.startsWith(QStringLiteral("iCloud download:")))
                last = line;
        QVERIFY2(last.startsWith(lastDownloadLine), qPrintable(last));
        QCOMPARE(run.trace.last().contains(QStringLiteral("finished: end")), true);
        QVERIFY(run.trace.contains(QStringLiteral("iCloud prep: finished")));
    }

    void givingUpNamesAtMostTwelveFiles()
    {
        FakeCloud cloud;
        // More files than either list may name, so both limits show. With allErrored the give-up
        // line has error samples to quote.
        cloud.total = 20;
        cloud.remainingByRound = {20};
        cloud.allErrored = true;
        const CloudRun run = runCloud(cloud);
        QString line;
        for (const QString &l : run.trace)
            if (l.contains(QStringLiteral("holdouts:")))
                line = l;
        // Cuts the names out between "holdouts: " and the next " | ".
        const QString holdouts = line.section(QStringLiteral("holdouts: "), 1).section(QStringLiteral(" | "), 0, 0);
        QCOMPARE(holdouts.split(QStringLiteral(", ")).size(), 12);
        // The five is the fake's own cap in classify; this checks that the samples reach the log
        // line intact.
        QCOMPARE(line.section(QStringLiteral(" | errors: "), 1).split(QStringLiteral("; ")).size(), 5);
    }

    void settlesConflictsWithABeatEveryHundredItems()
    {
        FakeCloud cloud;
        for (int i = 0; i < 250; ++i)
            cloud.scanned.append(QStringLiteral("/repo/f%1").arg(i));
        // One conflict in each hundred, the last on the final item, so an incomplete last group
        // that was passed over would lower the count.
        cloud.conflicted = {QStringLiteral("/repo/f3"), QStringLiteral("/repo/f150"), QStringLiteral("/repo/f249")};
        const CloudRun run = runCloud(cloud);
        // Nothing is pending, so the download phase reports 0.85 at once. The two reports of 1.0
        // come from the conflicts, matching the two full hundreds in 250 items.
        QCOMPARE(run.reports, (QList<double>{0.85, 1.0, 1.0}));
        QVERIFY(run.trace.contains(QStringLiteral("iCloud conflicts: done \u2014 250 files checked, 3 resolved")));
    }

    void aCancelEndsTheWaitEarly()
    {
        FakeCloud cloud;
        cloud.total = 5;
        cloud.remainingByRound = {5};
        // Cancels from inside the third sleep. The count never falls, so without the cancel the
        // wait would go on for 60 sleeps.
        const CloudRun run = runCloud(cloud, [](int sleeps) {
            if (sleeps == 3)
                g_cancel();
        });
        // The cancel has to be noticed before a fourth sleep begins.
        QCOMPARE(run.sleeps, 3);
        QVERIFY(run.trace.contains(QStringLiteral("iCloud download: cancelled")));
        QVERIFY(run.trace.contains(QStringLiteral("iCloud prep: cancelled after download phase")));
    }

    void theNullProviderWaitsForNothing()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("a.c")), "int x;\n");
        // Neither a provider nor a sleep function is passed, so the defaults are at work, on a
        // real folder with a file in it.
        ProjectRelocator relocator(GitRunner(QStringLiteral("git")), nullptr);
        QList<double> reports;
        await(relocator.prepareCloud(dir.path(), [&reports](double p) { reports.append(p); }, CancellationToken()));
        // The same single report as the row "nothing pending" gets from the fake.
        QCOMPARE(reports, QList<double>{0.85});
    }
};

// Runs the tests with a core application, which needs no display. The moc output is included after
// it because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestProjectRelocator)
#include "tst_projectrelocator.moc"
