// The watch of a running sandbox's checkout, without a container: what it reads, what it asks
// the container for, what it sets aside and says, and that a flood of events in the checkout
// costs a bounded number of looks.
#include "Await.h"
#include "GitFixture.h"
#include "Session/GuestCheckoutWatch.h"
#include "Session/GuestGitMounts.h"
#include "Util/FilePaths.h"
#include "Worktrees/GuestRepositories.h"

#include <QtCore/QDir>
#include <QtCore/QScopeGuard>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The checkout with what a container was asked to make, and what the chat was told.
struct WatchedCheckout
{
    WatchedCheckout()
    {
        fx.makeRepository();
        root = FilePaths::resolvingSymlinks(fx.repo());
        commit = fx.git({"rev-parse", "HEAD"}, root);
        empty = *GuestGitMounts::emptyFolder(fx.path(QStringLiteral("empty")));
        setAside = fx.path(QStringLiteral("chat/repositories set aside"));
        const QString git = FilePaths::resolvingSymlinks(root + QStringLiteral("/.git"));
        watch = GuestCheckoutWatch::start(
            {GitLocation{root, git, git}, root, empty, setAside},
            [this](QList<ContainerSpec::Mount> walls) -> QCoro::Task<LiveMountsAdded> {
                asked << walls;
                co_return LiveMountsAdded{running, {}, refusal};
            },
            [this](QString text) { told << text; });
    }
    ~WatchedCheckout() { await(watch->stop()); }
    // A submodule recorded at path, its folder made, as a merge of the user's leaves it.
    void recordSubmodule(const QString &path)
    {
        QDir().mkpath(root + u'/' + path);
        fx.git({"update-index", "--add", "--cacheinfo", QStringLiteral("160000,%1,%2").arg(commit, path)}, root);
    }
    [[nodiscard]] bool asksFor(const QString &path) const
    {
        return std::any_of(asked.cbegin(), asked.cend(), [&](const ContainerSpec::Mount &m) {
            return m.container == root + u'/' + path && m.host == empty && m.readOnly;
        });
    }
    [[nodiscard]] bool settled() const { return !watch->busy(); }

    GitFixture fx;
    QString root;
    QString commit;
    QString empty;
    QString setAside;
    bool running = true;
    std::optional<QString> refusal; // the container's answer: the walls cannot be made
    QList<ContainerSpec::Mount> asked;
    QStringList told;
    std::shared_ptr<GuestCheckoutWatch> watch;
};

} // namespace

class TestGuestCheckoutWatch final : public QObject
{
    Q_OBJECT

private slots:
    // A submodule recorded in the index gets its wall, and a repository put in its folder
    // before it (not the user's) is set aside and kept, and said once.
    void aNewSubmoduleIsWalledAndItsRepositorySetAside();
    // While the container does not run yet, the look comes again, and sets nothing aside
    // before the wall stands.
    void aContainerNotRunningYetIsAskedAgain();
    // A wall the running container cannot get is said once, and what stands in the folder is
    // left for the run's end.
    void aWallThatCannotBeMadeIsSaid();
    // Events of names on no submodule's way cost no look; an overflow of the queue one.
    void aFloodOfEventsIsBounded();
};

void TestGuestCheckoutWatch::aNewSubmoduleIsWalledAndItsRepositorySetAside()
{
    WatchedCheckout c;
    QTRY_VERIFY_WITH_TIMEOUT(c.watch->looksMade() > 0 && c.settled(), 10000);
    QVERIFY(c.asked.isEmpty());
    // As a guest's loop has it: a repository whose fsmonitor runs what it likes.
    QVERIFY(QDir().mkpath(c.root + QStringLiteral("/vendor/lib/.git")));
    c.fx.write(c.root, QStringLiteral("vendor/lib/.git/config"), "[core]\n\tfsmonitor = touch /tmp/x #\n");
    c.recordSubmodule(QStringLiteral("vendor/lib"));
    QTRY_VERIFY_WITH_TIMEOUT(c.asksFor(QStringLiteral("vendor/lib")) && c.settled(), 10000);
    QVERIFY(!QFileInfo::exists(c.root + QStringLiteral("/vendor/lib/.git")));
    QCOMPARE(c.fx.read(c.setAside + QStringLiteral("/vendor%lib%.git/config")), QByteArray("[core]\n\tfsmonitor = touch /tmp/x #\n"));
    QCOMPARE(c.told.size(), 1);
    QVERIFY2(c.told.first().contains(QStringLiteral("\u201Cvendor/lib\u201D")), qPrintable(c.told.first()));
    // Another change to the index: the folder is as it was, nothing is said again.
    const int looks = c.watch->looksMade();
    c.fx.write(c.root, QStringLiteral("x.txt"), "x\n");
    c.fx.git({"add", "x.txt"}, c.root);
    QTRY_VERIFY_WITH_TIMEOUT(c.watch->looksMade() > looks && c.settled(), 10000);
    QCOMPARE(c.told.size(), 1);
    QCOMPARE(c.watch->lastLook().changed, QByteArrayList());
}

void TestGuestCheckoutWatch::aContainerNotRunningYetIsAskedAgain()
{
    WatchedCheckout c;
    c.running = false;
    QVERIFY(QDir().mkpath(c.root + QStringLiteral("/lib/.git")));
    c.recordSubmodule(QStringLiteral("lib"));
    QTRY_VERIFY_WITH_TIMEOUT(c.asksFor(QStringLiteral("lib")), 10000);
    const qsizetype asked = c.asked.size();
    QTRY_VERIFY_WITH_TIMEOUT(c.asked.size() > asked, 10000);
    QVERIFY(QFileInfo(c.root + QStringLiteral("/lib/.git")).isDir());
    QVERIFY(c.told.isEmpty());
    c.running = true;
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(c.root + QStringLiteral("/lib/.git")), 10000);
    QVERIFY(QFileInfo(c.setAside + QStringLiteral("/lib%.git")).isDir());
}

void TestGuestCheckoutWatch::aWallThatCannotBeMadeIsSaid()
{
    WatchedCheckout c;
    c.refusal = QStringLiteral("only a start makes it");
    QVERIFY(QDir().mkpath(c.root + QStringLiteral("/lib/.git")));
    c.recordSubmodule(QStringLiteral("lib"));
    QTRY_VERIFY_WITH_TIMEOUT(c.asksFor(QStringLiteral("lib")) && c.settled(), 10000);
    QCOMPARE(c.told.size(), 1);
    QVERIFY2(c.told.first().contains(QLatin1String("could not be walled")) && c.told.first().contains(*c.refusal),
             qPrintable(c.told.first()));
    QVERIFY(QFileInfo(c.root + QStringLiteral("/lib/.git")).isDir());
    const int looks = c.watch->looksMade();
    c.fx.write(c.root, QStringLiteral("x.txt"), "x\n");
    c.fx.git({"add", "x.txt"}, c.root);
    QTRY_VERIFY_WITH_TIMEOUT(c.watch->looksMade() > looks && c.settled(), 10000);
    QCOMPARE(c.told.size(), 1);
    QVERIFY(QFileInfo(c.root + QStringLiteral("/lib/.git")).isDir());
}

void TestGuestCheckoutWatch::aFloodOfEventsIsBounded()
{
    WatchedCheckout c;
    c.recordSubmodule(QStringLiteral("lib"));
    QTRY_VERIFY_WITH_TIMEOUT(c.asksFor(QStringLiteral("lib")) && c.settled(), 10000);
    // Files made and removed beside the submodule's folder while the event loop is held: more
    // events than the kernel queues, so the rest is dropped for one overflow.
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    QVERIFY(limit.open(QIODevice::ReadOnly));
    const int queued = limit.readAll().trimmed().toInt();
    if (queued <= 0 || queued > 200000)
        QSKIP("the kernel's inotify queue is not bounded as the test needs");
    const int before = c.watch->looksMade();
    c.fx.sh(QStringLiteral("i=0; while [ $i -lt %1 ]; do : > f$i; i=$((i+1)); done; rm -f f*").arg(queued + 1000), c.root);
    QTest::qWait(GuestCheckoutWatch::kSettleMs); // the events reach the loop; the count decides
    QTRY_VERIFY_WITH_TIMEOUT(c.settled(), 10000);
    QCOMPARE(c.watch->looksMade() - before, 1);
    // Under the queue's bound, events of names on no submodule's way: no look.
    const int unqueued = c.watch->looksMade();
    c.fx.sh(QStringLiteral("i=0; while [ $i -lt 500 ]; do : > f$i; i=$((i+1)); done; rm -f f*; mkdir d; mv d e; rmdir e"),
            c.root);
    QTest::qWait(GuestCheckoutWatch::kSettleMs);
    QTRY_VERIFY_WITH_TIMEOUT(c.settled(), 10000);
    QCOMPARE(c.watch->looksMade(), unqueued);
    // And it still follows: the submodule's folder made anew gets looked at.
    const int looks = c.watch->looksMade();
    QVERIFY(QDir(c.root + QStringLiteral("/lib")).removeRecursively());
    QVERIFY(QDir().mkpath(c.root + QStringLiteral("/lib")));
    QTRY_VERIFY_WITH_TIMEOUT(c.watch->looksMade() > looks && c.settled(), 10000);
    QCOMPARE(c.watch->lastLook().changed, QByteArrayList{"lib"});
}

QTEST_MAIN(TestGuestCheckoutWatch)
#include "tst_guestcheckoutwatch.moc"
