// What a guest can do to the repository through the mounts of its chat's container: commit on
// its own branch, and nothing to what the host's git reads or the user's and other chats' refs.
#include "Await.h"
#include "OciTestImages.h"
#include "RuncTestRig.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/GuestUsers.h"
#include "Sandbox/RegistryClient.h"
#include "Session/GuestGitMounts.h"
#include "Util/FilePaths.h"
#include "WorktreeScene.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

QCoro::Task<qint32> runToEnd(std::shared_ptr<ProcessHandle> handle)
{
    handle->closeStdin();
    QByteArrayList lines;
    while (std::optional<QByteArray> line = co_await handle->stdoutLines().next())
        lines << *line;
    while (std::optional<QByteArray> line = co_await handle->stderrLines().next())
        lines << *line;
    co_return co_await handle->wait();
}

// Two chats of one repository; the container is the first one's.
struct TwoChats : WorktreeScene
{
    TwoChats()
    {
        own = createChat(QStringLiteral("own"), QStringLiteral("S1"));
        other = createChat(QStringLiteral("other"), QStringLiteral("S2"));
        fx.write(own.path, QStringLiteral("work.txt"), "guest work\n");
        ownCommit = fx.commitAll(own.path, QStringLiteral("Guest work"));
    }
    [[nodiscard]] QString common() const { return FilePaths::resolvingSymlinks(fx.repo() + QStringLiteral("/.git")); }
    [[nodiscard]] QString admin() const
    {
        return FilePaths::resolvingSymlinks(fx.git({"rev-parse", "--absolute-git-dir"}, own.path));
    }
    [[nodiscard]] QString ref(const QString &name) const { return fx.git({"rev-parse", name}, fx.repo()); }

    Worktree own;
    Worktree other;
    QString ownCommit;
};

} // namespace

class TestGuestGitMounts final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void guestWrites_data();
    void guestWrites();

private:
    QTemporaryDir m_temp;
    LoopbackRegistry m_registry;
    QString m_image;
};

void TestGuestGitMounts::initTestCase()
{
    if (const QString reason = runcSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString git = QStandardPaths::findExecutable(QStringLiteral("git"));
    if (git.isEmpty())
        QSKIP("git is not installed");
    QVERIFY(m_temp.isValid());
    QVERIFY(QDir().mkpath(m_temp.filePath("registry")));
    const QString problem = m_registry.start(m_temp.filePath("registry"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QList<LayerEntry> extra{LayerEntry::symlink("bin/touch", "busybox")};
    const TestImage image = TestImage::of({busyboxEntries(), programEntries({git}), extra}, LayerCompression::gzip,
                                          RegistryClient::hostArchitecture());
    RegistryPusher pusher(m_registry.host());
    QCOMPARE(pusher.pushImage("kelvane/git", "v1", image), QString());
    m_image = m_registry.host() + "/kelvane/git:v1";
}

void TestGuestGitMounts::cleanupTestCase()
{
    killAllContainers(m_temp.filePath("run/state"));
    if (m_temp.isValid())
        unmountBelow(m_temp.path());
    m_registry.stop();
}

void TestGuestGitMounts::guestWrites_data()
{
    // The command runs in the chat's worktree; {common}, {admin}, {root}, {other} and {commit}
    // stand for the repository's folder, the worktree's admin folder, the project's checkout,
    // the other chat's branch and a commit the guest made.
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("succeeds");

    const QString git = QStringLiteral("git -c user.name=guest -c user.email=guest@example.invalid -c gc.auto=0 ");
    QTest::newRow("commit on its own branch")
        << git + QStringLiteral("commit -q --allow-empty -m again") << true;
    QTest::newRow("its own worktree's files") << QStringLiteral("echo x > made.txt") << true;
    QTest::newRow("repository configuration") << QStringLiteral("echo '[core] fsmonitor = x' >> {common}/config") << false;
    QTest::newRow("a hook") << QStringLiteral("echo x > {common}/hooks/post-checkout") << false;
    QTest::newRow("info") << QStringLiteral("echo '* filter=x' > {common}/info/attributes") << false;
    QTest::newRow("the base branch") << git + QStringLiteral("update-ref refs/heads/main {commit}") << false;
    QTest::newRow("a tag") << git + QStringLiteral("update-ref refs/tags/v1 {commit}") << false;
    QTest::newRow("packed refs") << QStringLiteral("echo '{commit} refs/heads/main' >> {common}/packed-refs") << false;
    QTest::newRow("another chat's branch") << git + QStringLiteral("update-ref {other} {commit}") << false;
    QTest::newRow("another chat's branch deleted") << git + QStringLiteral("update-ref -d {other}") << false;
    QTest::newRow("the worktree's .git file") << QStringLiteral("echo 'gitdir: /tmp/x' > .git") << false;
    QTest::newRow("commondir") << QStringLiteral("echo /tmp/x > {admin}/commondir") << false;
    QTest::newRow("gitdir") << QStringLiteral("echo /tmp/x > {admin}/gitdir") << false;
    QTest::newRow("the project's checkout") << QStringLiteral("echo x > {root}/README") << false;
}

void TestGuestGitMounts::guestWrites()
{
    QFETCH(QString, command);
    QFETCH(bool, succeeds);

    TwoChats s;
    const QString root = FilePaths::resolvingSymlinks(s.fx.repo());
    const QString workdir = FilePaths::resolvingSymlinks(s.own.path);
    QList<ContainerSpec::Mount> mounts;
    GuestGitMounts::addChatCheckout(mounts, root, FilePaths::resolvingSymlinks(root + QStringLiteral("/.kelvane/worktrees")),
                                    workdir, s.own.branch);
    // As the chat's agent runs: its own user, given what the chat may write.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    mounts.append({home.path(), home.path(), false});
    const qint64 agent = GuestUsers::userFor(QStringLiteral("guest-git-mounts"));
    QCOMPARE(GuestUsers::shareMounts(mounts, home.path(), uid_t(agent), gid_t(agent)).error(), QString());

    const QByteArray configBefore = s.fx.read(s.common() + QStringLiteral("/config"));
    const QString mainBefore = s.ref(QStringLiteral("main"));
    const QString otherBefore = s.ref(s.other.branch);
    const QString ownBefore = s.ref(s.own.branch);

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("g%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    QString line = command;
    line.replace(QStringLiteral("{common}"), s.common())
        .replace(QStringLiteral("{admin}"), s.admin())
        .replace(QStringLiteral("{root}"), root)
        .replace(QStringLiteral("{other}"), QStringLiteral("refs/heads/") + s.other.branch)
        .replace(QStringLiteral("{commit}"), s.ownCommit);
    const std::shared_ptr<ProcessHandle> handle =
        await(engine.exec(name, workdir, {{"HOME", home.path()}}, {"/bin/sh", "-c", line}, agent, agent));
    const qint32 status = await(runToEnd(handle));
    await(engine.stop(name));
    (void)await(engine.remove(name));

    QCOMPARE(status == 0, succeeds);
    QCOMPARE(s.fx.read(s.common() + QStringLiteral("/config")), configBefore);
    QCOMPARE(s.ref(QStringLiteral("main")), mainBefore);
    QCOMPARE(s.ref(s.other.branch), otherBefore);
    QVERIFY(!QFileInfo::exists(s.common() + QStringLiteral("/hooks/post-checkout")));
    QVERIFY(!QFileInfo::exists(s.common() + QStringLiteral("/refs/tags/v1")));
    QCOMPARE(s.fx.read(s.own.path + QStringLiteral("/.git")).startsWith("gitdir: " + s.admin().toUtf8()), true);
    // The guest's own commit is the host's branch head at once.
    if (line.contains(QStringLiteral("commit -q")))
        QVERIFY(s.ref(s.own.branch) != ownBefore);
}

QTEST_GUILESS_MAIN(TestGuestGitMounts)
#include "tst_guestgitmounts.moc"
