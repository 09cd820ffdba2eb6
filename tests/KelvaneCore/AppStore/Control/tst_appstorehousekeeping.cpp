// The store's housekeeping: which idle chats the auto-archive sweep archives, and the removal of
// long-archived chats' worktrees over real repositories, by the store's (fake) clock.

#include "AppStoreRepo.h"
#include "Session/SessionController.h"
#include "Worktrees/IgnoredFilesArchive.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;

// Lets the interval travel through a test column in a form where empty means never.
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// The clock and the intervals are in seconds.
constexpr double kDay = 86400;
constexpr double kHour = 3600;
// Compared literally with the subject at the tip of the chat's branch, so it has to match the text
// that the store commits with.
const QString kReclaimSubject = QStringLiteral("WIP (archived worktree cleanup)");

} // namespace

// Time passes only where a test moves the fixture's clock, so ages are exact and no test waits for
// hours. The auto-archive tests need stored chats alone and use AppStoreFixture; the reclaim tests
// use RepoStore, which pairs such a fixture, r.f, with a real git repository, r.git.
class TestAppStoreHousekeeping final : public QObject
{
    Q_OBJECT

private slots:
    void autoArchiveCandidates_data();
    void autoArchiveCandidates();
    void autoArchiveOfSeveralChats();
    void reclaimAfterTheInterval();
    void reclaimRefusesAFolderThatIsNotTheChatsCheckout();
    void reclaimKeepsWhatTheCommitCannotHold_data();
    void reclaimKeepsWhatTheCommitCannotHold();
    void reclaimSkips_data();
    void reclaimSkips();
    void pollingStartsOnce();
};

void TestAppStoreHousekeeping::autoArchiveCandidates_data()
{
    QTest::addColumn<SessionStatus>("status");
    QTest::addColumn<std::optional<TurnDisposition>>("disposition");
    QTest::addColumn<double>("idle");     // seconds since the chat last changed
    QTest::addColumn<std::optional<double>>("interval");
    QTest::addColumn<bool>("favorite");
    QTest::addColumn<bool>("open");
    QTest::addColumn<bool>("archived");

    const std::optional<TurnDisposition> none;
    const auto completed = std::optional(TurnDisposition::completed);
    const auto asked = std::optional(TurnDisposition::awaitingInput);
    const std::optional<double> day(kDay);

    QTest::newRow("finished a day and an hour ago") << S::finished << none << 25 * kHour << day << false << false << true;
    QTest::newRow("finished 23 hours ago") << S::finished << none << 23 * kHour << day << false << false << false;
    // The limit is inclusive: 86400 seconds idle against an interval of 86400 is enough.
    QTest::newRow("exactly at the cut-off") << S::finished << none << kDay << day << false << false << true;
    QTest::newRow("never: however old") << S::finished << none << 400 * kDay << std::optional<double>() << false
                                        << false << false;
    // A chat awaiting input is archived only if its last turn completed; a question or a missing
    // classification keeps it, as the next rows show.
    QTest::newRow("waiting after a completed turn") << S::awaitingInput << completed << 2 * kDay << day << false
                                                    << false << true;
    QTest::newRow("waiting on a question") << S::awaitingInput << asked << 2 * kDay << day << false << false << false;
    QTest::newRow("waiting, not classified") << S::awaitingInput << none << 2 * kDay << day << false << false << false;
    // A completed turn is not enough by itself: with the status idle the chat stays.
    QTest::newRow("idle") << S::idle << completed << 2 * kDay << day << false << false << false;
    QTest::newRow("interrupted") << S::interrupted << none << 2 * kDay << day << false << false << false;
    QTest::newRow("failed") << S::error << none << 2 * kDay << day << false << false << false;
    // This row and the next are old enough to be archived, so the favourite mark and the open chat
    // are what hold the sweep back.
    QTest::newRow("a favourite") << S::finished << none << 2 * kDay << day << true << false << false;
    QTest::newRow("the open chat") << S::finished << none << 2 * kDay << day << false << true << false;
    QTest::newRow("thirty minutes, the shortest") << S::finished << none << 1800.0 << std::optional(1800.0) << false
                                                  << false << true;
}

void TestAppStoreHousekeeping::autoArchiveCandidates()
{
    QFETCH(SessionStatus, status);
    QFETCH(std::optional<TurnDisposition>, disposition);
    QFETCH(double, idle);
    QFETCH(std::optional<double>, interval);
    QFETCH(bool, favorite);
    QFETCH(bool, open);
    QFETCH(bool, archived);

    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("alpha"));
    const double now = f.clock;
    // The chat is stored before launch(), so the store finds it when it starts.
    f.makeChat(project, QStringLiteral("A"), status, {}, [&](Session &s) {
        s.lastTurnDisposition = disposition;
        s.favorite = favorite;
        // Set back from the clock value read above, so the cut-off row is exactly one interval old
        // when the sweep runs.
        s.updatedAt = Timestamp(now - idle);
    });
    f.launch();
    const SessionID id(QStringLiteral("A"));
    if (open) {
        f.store->setOpenSessionID(id);
        // The open chat must have finished loading before the sweep, so that the sweep meets a
        // settled state.
        await(f.store->waitForOpenLoad());
    }
    f.store->setAutoArchiveIdleInterval(interval);
    await(f.store->sweepAutoArchive());
    // Checked in the running store and in the stored record, since a sweep that updated just one
    // of them would come undone at the next launch.
    QCOMPARE(f.store->summary(id)->archived, archived);
    QCOMPARE(f.storedChat(QStringLiteral("A"))->archived, archived);
    if (archived)
        QCOMPARE(f.storedChat(QStringLiteral("A"))->archivedAt, std::optional(Timestamp(now)));
}

void TestAppStoreHousekeeping::autoArchiveOfSeveralChats()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("alpha"));
    const double now = f.clock;
    for (const char *id : {"A", "B", "C"}) {
        // B is an hour old and lies between two chats of two days, so the sweep has to pass over
        // it and go on to C.
        f.makeChat(project, QString::fromLatin1(id), S::finished, {},
                   [&](Session &s) { s.updatedAt = Timestamp(now - (id[0] == 'B' ? kHour : 2 * kDay)); });
    }
    f.launch();
    f.store->setAutoArchiveIdleInterval(kDay);
    await(f.store->sweepAutoArchive());
    QVERIFY(f.store->summary(SessionID(QStringLiteral("A")))->archived);
    QVERIFY(!f.store->summary(SessionID(QStringLiteral("B")))->archived);
    QVERIFY(f.store->summary(SessionID(QStringLiteral("C")))->archived);
    // A second pass finds nothing more to do, and an archived chat keeps its first stamp.
    f.clock += kHour;
    await(f.store->sweepAutoArchive());
    // The clock is now an hour further, so archiving A again would show as now + 3600. B has been
    // idle for two hours, still short of a day.
    QCOMPARE(f.storedChat(QStringLiteral("A"))->archivedAt, std::optional(Timestamp(now)));
    QVERIFY(!f.store->summary(SessionID(QStringLiteral("B")))->archived);
}

void TestAppStoreHousekeeping::reclaimAfterTheInterval()
{
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    const Session session = r.controller(id)->session();
    // All three are optional; the path and the branch are dereferenced below.
    QVERIFY(session.worktreePath && session.branch && session.baseSHA);
    const QString path = *session.worktreePath;
    // Work the user never committed: it must survive on the branch.
    r.git.write(path, QStringLiteral("notes.txt"), "half done\n");
    await(r.f.store->setSessionArchived(id, true));
    r.f.store->setArchivedWorktreeCleanupInterval(kDay);

    // First 23 hours and then 2 more: the first sweep falls short of the one-day interval, and the
    // second, at 25 hours, is past it.
    r.f.clock += 23 * kHour;
    await(r.f.store->sweepArchivedWorktrees());
    QVERIFY(QFileInfo::exists(path + QStringLiteral("/notes.txt")));

    r.f.clock += 2 * kHour;
    await(r.f.store->sweepArchivedWorktrees());
    QVERIFY(!QFileInfo::exists(path));
    // Asked from the main repository, because the worktree's own folder is gone by now.
    QCOMPARE(r.git.git({"log", "-1", "--format=%s", *session.branch}, r.git.repo()), kReclaimSubject);
    // The file ends in a newline but the expected text does not, as the fixture's git() returns
    // output without it.
    QCOMPARE(r.git.git({"show", *session.branch + QStringLiteral(":notes.txt")}, r.git.repo()),
             QStringLiteral("half done"));
    QVERIFY(!r.f.store->lastError());

    // Gone from disk: the next pass leaves the chat alone, and unarchiving brings it back.
    await(r.f.store->sweepArchivedWorktrees());
    await(r.f.store->setSessionArchived(id, false));
    QCOMPARE(GitFixture::read(path + QStringLiteral("/notes.txt")), QByteArray("half done\n"));
}

void TestAppStoreHousekeeping::reclaimRefusesAFolderThatIsNotTheChatsCheckout()
{
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    const Session session = r.controller(id)->session();
    const QString path = *session.worktreePath;
    await(r.f.store->setSessionArchived(id, true));
    // Taken after archiving and before the swap, so any commit made by the sweeps would move the
    // branch away from it.
    const QString branchTip = r.git.git({"rev-parse", *session.branch}, r.git.repo());
    // The worktree went, and the user put a checkout of their own at its place.
    r.git.git({"worktree", "remove", "--force", path}, r.git.repo());
    // The path is the recorded one, but the checkout there is on the branch "mine", so the
    // existence of the folder alone does not show whose it is.
    r.git.git({"worktree", "add", "-b", "mine", path}, r.git.repo());
    r.git.write(path, QStringLiteral("mine.txt"), "not the chat's\n");
    r.f.store->setArchivedWorktreeCleanupInterval(kHour);
    r.f.clock += 2 * kHour;

    await(r.f.store->sweepArchivedWorktrees());
    // The second pass must refuse as the first did, with nothing left behind that changes its
    // decision.
    await(r.f.store->sweepArchivedWorktrees());
    QCOMPARE(GitFixture::read(path + QStringLiteral("/mine.txt")), QByteArray("not the chat's\n"));
    QCOMPARE(r.git.git({"rev-parse", *session.branch}, r.git.repo()), branchTip);
    QCOMPARE(r.git.git({"status", "--porcelain"}, path), QStringLiteral("?? mine.txt"));
}

void TestAppStoreHousekeeping::reclaimKeepsWhatTheCommitCannotHold_data()
{
    // Selects what is added to the worktree. The ignored .env is written in all three cases, so
    // each also shows what becomes of it.
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("reclaimed");
    QTest::newRow("an ignored .env") << "env" << true;
    QTest::newRow("a nested clone with a commit of its own") << "nested" << true;
    QTest::newRow("ignored files above the limit: the worktree stays") << "large" << false;
}

// The work-in-progress commit holds no ignored file and no repository of its own: those are kept
// beside the transcript and come back with the worktree, or the worktree is not reclaimed.
void TestAppStoreHousekeeping::reclaimKeepsWhatTheCommitCannotHold()
{
    QFETCH(QString, content);
    QFETCH(bool, reclaimed);
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    const Session session = r.controller(id)->session();
    const QString path = *session.worktreePath;
    // Both names are ignored by git, so a commit of the worktree leaves these files out.
    r.git.write(path, QStringLiteral(".gitignore"), ".env\nbig.bin\n");
    r.git.write(path, QStringLiteral(".env"), "TOKEN=mine\n");
    const QString nested = path + QStringLiteral("/nested");
    if (content == QLatin1String("nested")) {
        QVERIFY(QDir().mkpath(nested));
        r.git.git({"init", "-q", "-b", "main"}, nested);
        r.git.write(nested, QStringLiteral("lib.txt"), "unpushed\n");
        r.git.git({"add", "lib.txt"}, nested);
        // The commit exists in this nested repository alone. The outer repository would record
        // such a folder as a bare commit reference, without its files or history.
        r.git.git({"commit", "-q", "-m", "not pushed anywhere"}, nested);
    } else if (content == QLatin1String("large")) {
        QFile big(path + QStringLiteral("/big.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        // One byte above the limit is enough to refuse; resize() sets the length without the test
        // having to write the content.
        QVERIFY(big.resize(IgnoredFilesArchive::kLargestKeptBytes + 1));
    }
    await(r.f.store->setSessionArchived(id, true));
    r.f.store->setArchivedWorktreeCleanupInterval(kHour);
    r.f.clock += 2 * kHour;
    await(r.f.store->sweepArchivedWorktrees());
    QCOMPARE(!QFileInfo::exists(path), reclaimed);
    // A refused worktree must still hold the ignored file, and there is no archive to restore, so
    // the test ends here.
    if (!reclaimed) {
        QCOMPARE(GitFixture::read(path + QStringLiteral("/.env")), QByteArray("TOKEN=mine\n"));
        return;
    }
    // The archive's place follows from the transcript's path. It is checked before unarchiving,
    // which uses it up.
    const QString archive = IgnoredFilesArchive::pathFor(session.transcriptPath);
    QVERIFY(QFileInfo::exists(archive));

    await(r.f.store->setSessionArchived(id, false));
    QCOMPARE(r.f.store->lastError(), std::nullopt);
    QCOMPARE(GitFixture::read(path + QStringLiteral("/.env")), QByteArray("TOKEN=mine\n"));
    // Reading the log shows that the nested repository came back with its history and not just its
    // files.
    if (content == QLatin1String("nested"))
        QCOMPARE(r.git.git({"log", "-1", "--format=%s"}, nested), QStringLiteral("not pushed anywhere"));
    // Once its content is back in the worktree, the archive is removed.
    QVERIFY(!QFileInfo::exists(archive));
}

void TestAppStoreHousekeeping::reclaimSkips_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("removed");
    // The control row: the same setup with nothing left out is reclaimed. Each later row changes
    // one thing, so that change is the reason for keeping the folder.
    QTest::newRow("everything recorded") << QString() << true;
    QTest::newRow("cleanup switched off") << QStringLiteral("never") << false;
    QTest::newRow("no archive time") << QStringLiteral("archivedAt") << false;
    QTest::newRow("no branch") << QStringLiteral("branch") << false;
    QTest::newRow("no base commit") << QStringLiteral("baseSHA") << false;
    QTest::newRow("not archived") << QStringLiteral("unarchived") << false;
}

// Chats recorded straight in the database over a checkout made by hand: the sweep removes only
// what the record fully accounts for.
void TestAppStoreHousekeeping::reclaimSkips()
{
    QFETCH(QString, change);
    QFETCH(bool, removed);
    RepoStore r;
    const QString path = r.git.path(QStringLiteral("worktrees/by-hand"));
    r.git.git({"worktree", "add", "-b", "kelvane/by-hand", path}, r.git.repo());
    // The new branch starts at HEAD, so this is also its tip. If the branch still points here at
    // the end, the sweep committed nothing.
    const QString base = r.git.git({"rev-parse", "HEAD"}, r.git.repo());
    r.git.write(path, QStringLiteral("draft.txt"), "draft\n");
    // Ten days against an interval of one, so no row is kept for being too recent.
    const double archivedAt = r.f.clock - 10 * kDay;
    r.f.makeChat(r.project, QStringLiteral("H"), S::finished, {}, [&](Session &s) {
        // The "unarchived" row keeps its old archive time, so a stamp without the archived flag
        // must not lead to removal.
        s.archived = change != QLatin1String("unarchived");
        if (change != QLatin1String("archivedAt"))
            s.archivedAt = Timestamp(archivedAt);
        s.worktreePath = path;
        if (change != QLatin1String("branch"))
            s.branch = QStringLiteral("kelvane/by-hand");
        if (change != QLatin1String("baseSHA"))
            s.baseSHA = base;
    });
    r.f.launch();
    // Makes sure that the store knows the chat; otherwise a folder could be kept simply because
    // its record was never seen.
    QVERIFY(r.controller(SessionID(QStringLiteral("H"))));
    r.f.store->setArchivedWorktreeCleanupInterval(change == QLatin1String("never") ? std::nullopt
                                                                                  : std::optional(kDay));
    await(r.f.store->sweepArchivedWorktrees());
    if (removed) {
        QVERIFY(!QFileInfo::exists(path));
        // The uncommitted draft was committed to the branch before the folder went.
        QCOMPARE(r.git.git({"show", "kelvane/by-hand:draft.txt"}, r.git.repo()), QStringLiteral("draft"));
        return;
    }
    QCOMPARE(GitFixture::read(path + QStringLiteral("/draft.txt")), QByteArray("draft\n"));
    // A skipped chat is left alone entirely: its draft stays uncommitted and its branch does not
    // move.
    QCOMPARE(r.git.git({"rev-parse", "kelvane/by-hand"}, r.git.repo()), base);
}

void TestAppStoreHousekeeping::pollingStartsOnce()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("alpha"));
    const double now = f.clock;
    f.makeChat(project, QStringLiteral("A"), S::finished, {}, [&](Session &s) { s.updatedAt = Timestamp(now - 2 * kDay); });
    f.launch();
    f.store->setAutoArchiveIdleInterval(kDay);
    // Setting the interval does not start the polling; that takes the explicit call below.
    QVERIFY(!f.store->autoArchivePolling());
    // The first pass runs without waiting for the period.
    f.store->startAutoArchivePolling();
    // Starting again while polling is allowed and leaves it running.
    f.store->startAutoArchivePolling();
    QVERIFY(f.store->autoArchivePolling());
    // The pass runs by itself and gives this test nothing to await, so the test waits until the
    // summary shows the result.
    QVERIFY(AppStoreFixture::waitFor([&] { return f.store->summary(SessionID(QStringLiteral("A")))->archived; }));
}

QTEST_GUILESS_MAIN(TestAppStoreHousekeeping)
#include "tst_appstorehousekeeping.moc"
