// The user's own git in a checkout a guest writes waits, as it starts, until the watch has walled
// what the checkout holds: what git is told, that the setting goes into the checkout's own
// configuration and out again, and that nothing of the user's is written over. No container:
// the walls' maker is a stand-in the test holds.
#include "Await.h"
#include "GitFixture.h"
#include "Session/GuestCheckoutWatch.h"
#include "Session/GuestGitMounts.h"
#include "Session/UserGitGate.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtTest/QtTest>

#include <QCoro/QCoroTask>

using namespace kelvane;
using namespace kelvane::test;

namespace {

struct GatedCheckout
{
    explicit GatedCheckout(const std::function<void(GatedCheckout &)> &before = {})
    {
        fx.makeRepository();
        root = FilePaths::resolvingSymlinks(fx.repo());
        git = FilePaths::resolvingSymlinks(root + QStringLiteral("/.git"));
        commit = fx.git({"rev-parse", "HEAD"}, root);
        empty = *GuestGitMounts::emptyFolder(fx.path(QStringLiteral("empty")));
        setAside = fx.path(QStringLiteral("chat/repositories set aside"));
        marker = fx.path(QStringLiteral("marker"));
        if (before)
            before(*this);
        watch = GuestCheckoutWatch::start(
            {GitLocation{root, git, git}, root, empty, setAside, true},
            [this](QList<ContainerSpec::Mount> walls) -> QCoro::Task<LiveMountsAdded> {
                asked << walls;
                if (held) {
                    const AsyncLatch<bool> until = *held;
                    co_await until.wait();
                }
                co_return LiveMountsAdded{running, {}, refusal};
            },
            [this](QString text) { told << text; });
    }
    ~GatedCheckout() { await(watch->stop()); }

    // A submodule recorded at path, its folder made, as a merge of the user's leaves it.
    void recordSubmodule(const QString &path)
    {
        QDir().mkpath(root + u'/' + path);
        fx.git({"update-index", "--add", "--cacheinfo", QStringLiteral("160000,%1,%2").arg(commit, path)}, root);
    }
    // As a guest's loop has it: a repository whose fsmonitor makes the marker.
    void plantRepository(const QString &path)
    {
        fx.git({"init", "-q", root + u'/' + path}, root);
        fx.write(root, path + QStringLiteral("/.git/config"),
                 fx.read(root + u'/' + path + QStringLiteral("/.git/config")) + "[core]\n\tfsmonitor = touch '"
                     + QFile::encodeName(marker) + "' #\n");
    }
    [[nodiscard]] QString worktreeValue(const QString &key) const
    {
        return fx.gitResult({"config", "--worktree", "--get", key}, root).stdoutText.trimmed();
    }
    [[nodiscard]] bool settled() const { return watch->looksMade() > 0 && !watch->busy(); }

    GitFixture fx;
    QString root;
    QString git;
    QString commit;
    QString empty;
    QString setAside;
    QString marker;
    bool running = true;
    std::optional<QString> refusal;
    std::optional<AsyncLatch<bool>> held; // while set, walls are being made
    QList<ContainerSpec::Mount> asked;
    QStringList told;
    std::shared_ptr<GuestCheckoutWatch> watch;
};

// The user's plain git, as a terminal runs it: its result once it ends.
std::shared_ptr<std::optional<GitCommandResult>> usersGit(QStringList args, QString at)
{
    auto result = std::make_shared<std::optional<GitCommandResult>>();
    [](std::shared_ptr<std::optional<GitCommandResult>> into, QStringList args, QString at) -> QCoro::Task<void> {
        *into = co_await GitRunner::otherTool(QStringLiteral("git")).run(std::move(args), std::move(at));
    }(result, std::move(args), std::move(at));
    return result;
}

QString hookPrefix() { return u'\'' + UserGitGate::hookPath() + QStringLiteral("' "); }

} // namespace

class TestUserGitGate final : public QObject
{
    Q_OBJECT

private slots:
    // git started after the user's command waits until the look after it has ended, and then
    // finds the folder walled and what the guest put there gone; a wall that cannot be made is
    // said on git's standard error; a container not running holds nothing up.
    void usersGitWaitsForTheWalls_data();
    void usersGitWaitsForTheWalls();
    // The setting goes into the checkout's own configuration with the watch and out with it,
    // over one a crashed process left, never over the user's own.
    void theSettingGoesInAndOut_data();
    void theSettingGoesInAndOut();
    // With no application to answer, or none that follows the checkout, git goes on at once
    // and says nothing.
    void gitGoesOnWithoutAnAnswer_data();
    void gitGoesOnWithoutAnAnswer();
    // What the gate costs a git status when nothing changed, against none (printed).
    void measureIdleGate();
};

void TestUserGitGate::usersGitWaitsForTheWalls_data()
{
    QTest::addColumn<bool>("planted");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<bool>("blocked"); // the set-aside folder cannot be made
    QTest::addColumn<QString>("said"); // on git's standard error
    QTest::newRow("a repository put there first") << true << true << false << false << "";
    QTest::newRow("an empty folder") << false << true << false << false << "";
    QTest::newRow("a wall the container refuses")
        << false << true << true << false << "kelvane: a submodule folder of this worktree has no wall";
    QTest::newRow("a repository that cannot be set aside")
        << true << true << false << true << "kelvane: what the agent put in";
    QTest::newRow("no container running") << false << false << false << false << "";
}

void TestUserGitGate::usersGitWaitsForTheWalls()
{
    QFETCH(bool, planted);
    QFETCH(bool, running);
    QFETCH(bool, refused);
    QFETCH(bool, blocked);
    QFETCH(QString, said);
    GatedCheckout c;
    QTRY_VERIFY_WITH_TIMEOUT(c.settled(), 10000);
    QVERIFY(c.watch->gated());
    QVERIFY2(c.told.isEmpty(), qPrintable(c.told.join(u'\n')));
    c.running = running;
    // With what a guest could put in a folder's name: it reaches the terminal as plain text.
    if (refused)
        c.refusal = QStringLiteral("only a start makes it \x1b]0;owned\x07\u009b2J");
    if (blocked)
        c.fx.write(c.fx.path(QString()), QStringLiteral("chat"), "a file where the chat's folder goes\n");

    const AsyncLatch<bool> walling;
    c.held = walling;
    // Counted first: the look may reach the walls while the fixture's git still runs.
    const qsizetype askedBefore = c.asked.size();
    if (planted)
        c.plantRepository(QStringLiteral("vendor/lib"));
    c.recordSubmodule(QStringLiteral("vendor/lib"));
    const auto status = usersGit({QStringLiteral("status"), QStringLiteral("--porcelain")}, c.root);
    QTRY_VERIFY2_WITH_TIMEOUT(UserGitGate::shared().waiting() == 1 && c.asked.size() > askedBefore,
                              qPrintable(QStringLiteral("%1 waiting, %2 walls asked for, %3 looks, %4, git %5")
                                             .arg(UserGitGate::shared().waiting())
                                             .arg(c.asked.size() - askedBefore)
                                             .arg(c.watch->looksMade())
                                             .arg(c.watch->busy() ? QStringLiteral("busy") : QStringLiteral("idle"))
                                             .arg(status->has_value() ? (*status)->stderrText : QStringLiteral("running"))),
                              10000);
    // The walls are still being made: git has not gone past its start.
    QVERIFY(!*status);
    QVERIFY(!QFileInfo::exists(c.marker));
    c.held.reset();
    walling.set(true);
    QTRY_VERIFY_WITH_TIMEOUT(status->has_value(), 30000);
    const GitCommandResult &result = **status;
    QVERIFY2(result.ok(), qPrintable(result.stderrText));
    // Only a repository that stayed is entered, and git was told so first.
    QVERIFY2(QFileInfo::exists(c.marker) == blocked, "the user's git entered the guest's repository");
    QCOMPARE(UserGitGate::shared().waiting(), 0);
    if (planted && !blocked) {
        QVERIFY(!QFileInfo::exists(c.root + QStringLiteral("/vendor/lib/.git")));
        QVERIFY(QFileInfo(c.setAside + QStringLiteral("/vendor%lib%.git")).isDir());
    }
    if (said.isEmpty())
        QVERIFY2(result.stderrText.isEmpty(), qPrintable(result.stderrText));
    else
        QVERIFY2(result.stderrText.contains(said) && (!refused || result.stderrText.contains(QLatin1String("only a start makes it"))),
                 qPrintable(result.stderrText));
    const bool plain = std::none_of(result.stderrText.cbegin(), result.stderrText.cend(), [](QChar ch) {
        return ch != u'\n' && (ch.category() == QChar::Other_Control || ch.category() == QChar::Other_Format);
    });
    QVERIFY2(plain, qPrintable(result.stderrText.toUtf8().toPercentEncoding(" :()/.,'")));
    // Nothing changed since: the next git waits for no look, even one whose walls never come.
    if (running) {
        QTRY_VERIFY_WITH_TIMEOUT(!c.watch->busy(), 10000);
        const AsyncLatch<bool> stalled;
        c.held = stalled;
        const auto diff = usersGit({QStringLiteral("diff")}, c.root);
        QTRY_VERIFY_WITH_TIMEOUT(diff->has_value(), 10000);
        QVERIFY((*diff)->ok());
        c.held.reset();
        stalled.set(true);
    }
}

void TestUserGitGate::theSettingGoesInAndOut_data()
{
    QTest::addColumn<QString>("before");    // what the configuration says before the run
    QTest::addColumn<bool>("gated");
    QTest::newRow("nothing") << "" << true;
    QTest::newRow("a gate a crashed process left") << "left" << true;
    QTest::newRow("the user's own fsmonitor") << "own" << false;
    QTest::newRow("core.worktree in the shared file") << "worktree" << false;
}

void TestUserGitGate::theSettingGoesInAndOut()
{
    QFETCH(QString, before);
    QFETCH(bool, gated);
    const QString own = QStringLiteral("/usr/local/bin/users-monitor");
    GatedCheckout c([&](GatedCheckout &at) {
        if (before == QLatin1String("left") || before == QLatin1String("own")) {
            at.fx.git({"config", "extensions.worktreeConfig", "true"}, at.root);
            const QString value = before == QLatin1String("own") ? own : hookPrefix() + QStringLiteral("'/nowhere/git-gate.sock' abc");
            at.fx.git({"config", "--worktree", "core.fsmonitor", value}, at.root);
        } else if (before == QLatin1String("worktree")) {
            at.fx.git({"config", "core.worktree", at.root}, at.root);
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(c.settled(), 10000);
    QCOMPARE(c.watch->gated(), gated);
    const QString during = c.worktreeValue(QStringLiteral("core.fsmonitor"));
    if (gated) {
        QVERIFY2(during.startsWith(hookPrefix() + u'\'' + UserGitGate::shared().socketPath() + u'\''), qPrintable(during));
        QCOMPARE(c.worktreeValue(QStringLiteral("core.fsmonitorHookVersion")), QStringLiteral("2"));
        QCOMPARE(c.fx.git({"config", "--local", "--get", "extensions.worktreeConfig"}, c.root), QStringLiteral("true"));
        QVERIFY2(c.told.isEmpty(), qPrintable(c.told.join(u'\n')));
    } else {
        QCOMPARE(c.told.size(), 1);
        QVERIFY2(c.told.first().contains(QLatin1String("cannot be made to wait for the sandbox's walls")), qPrintable(c.told.first()));
        if (before == QLatin1String("own"))
            QCOMPARE(during, own);
        else
            QVERIFY(c.fx.gitResult({"config", "--local", "--get", "extensions.worktreeConfig"}, c.root).stdoutText.isEmpty());
    }
    await(c.watch->stop());
    QCOMPARE(c.worktreeValue(QStringLiteral("core.fsmonitor")), before == QLatin1String("own") ? own : QString());
    QVERIFY(c.worktreeValue(QStringLiteral("core.fsmonitorHookVersion")).isEmpty());
    // The user's git in the checkout afterwards: as before the run.
    const GitCommandResult after = await(GitRunner::otherTool(QStringLiteral("git")).run({QStringLiteral("status")}, c.root));
    QVERIFY(after.ok());
    QVERIFY2(before == QLatin1String("own") || after.stderrText.isEmpty(), qPrintable(after.stderrText));
}

void TestUserGitGate::gitGoesOnWithoutAnAnswer_data()
{
    QTest::addColumn<bool>("listening");
    QTest::newRow("no application listens") << false;
    QTest::newRow("no run follows the checkout") << true;
}

void TestUserGitGate::gitGoesOnWithoutAnAnswer()
{
    QFETCH(bool, listening);
    GitFixture fx;
    fx.makeRepository();
    const QString root = FilePaths::resolvingSymlinks(fx.repo());
    const QString git = FilePaths::resolvingSymlinks(root + QStringLiteral("/.git"));
    const QString socket = listening ? UserGitGate::shared().socketPath() : fx.path(QStringLiteral("gone.sock"));
    QVERIFY(!socket.isEmpty());
    const QString setting = hookPrefix() + u'\'' + socket + QStringLiteral("' nobody");
    const Result<> installed = UserGitGate::install(GitLocation{root, git, git}, setting);
    QVERIFY2(installed, qPrintable(installed.ok() ? QString() : installed.error()));
    QVERIFY(!UserGitGate::shared().holds("nobody"));
    const GitCommandResult status = await(GitRunner::otherTool(QStringLiteral("git")).run({QStringLiteral("status")}, root));
    QVERIFY(status.ok());
    QVERIFY2(status.stderrText.isEmpty(), qPrintable(status.stderrText));
    UserGitGate::uninstall(GitLocation{root, git, git});
    QVERIFY(fx.gitResult({"config", "--worktree", "--get", "core.fsmonitor"}, root).stdoutText.isEmpty());
}

void TestUserGitGate::measureIdleGate()
{
    if (qEnvironmentVariableIsEmpty("KELVANE_MEASURE"))
        QSKIP("measurements run with KELVANE_MEASURE=1");
    GatedCheckout c;
    QTRY_VERIFY_WITH_TIMEOUT(c.settled(), 10000);
    const GitLocation at{c.root, c.git, c.git};
    const QString setting = c.worktreeValue(QStringLiteral("core.fsmonitor"));
    constexpr int kRounds = 21;
    QList<qint64> gated;
    QList<qint64> plain;
    for (int round = 0; round < kRounds; ++round) {
        for (const bool on : {true, false}) {
            if (on)
                QVERIFY(UserGitGate::install(at, setting));
            else
                UserGitGate::uninstall(at);
            QTRY_VERIFY_WITH_TIMEOUT(!c.watch->busy(), 10000);
            QElapsedTimer took;
            took.start();
            QVERIFY(await(GitRunner::otherTool(QStringLiteral("git")).run({QStringLiteral("status")}, c.root)).ok());
            (on ? gated : plain) << took.nsecsElapsed() / 1000;
            QTRY_VERIFY_WITH_TIMEOUT(!c.watch->busy(), 10000);
        }
    }
    std::sort(gated.begin(), gated.end());
    std::sort(plain.begin(), plain.end());
    qInfo("git status, min / median / max in us: gated %lld / %lld / %lld, plain %lld / %lld / %lld", gated.first(),
          gated[kRounds / 2], gated.last(), plain.first(), plain[kRounds / 2], plain.last());
    QVERIFY(UserGitGate::install(at, setting));
}

QTEST_MAIN(TestUserGitGate)
#include "tst_usergitgate.moc"
