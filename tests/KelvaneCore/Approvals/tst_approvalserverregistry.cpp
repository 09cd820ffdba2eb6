/*
 * Checks that the registry keeps one approval server per container name and works out a private
 * socket path for each name. A test asks the static path function for a path, starts the server
 * the registry hands out on that path, and then looks at the file system and the registry to see
 * what teardown or stopAll leaves behind. Path lookups run inside a TestEnvironment, because the
 * result depends on XDG variables and is compared with folders below the test root.
 */
#include "Approvals/ApprovalServerRegistry.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace kelvane;

class TestMCPServerRegistry final : public QObject
{
    Q_OBJECT

private slots:
    void oneServerPerContainer();
    void teardownStopsAndForgets();
    void stopAll();
    // Qt Test runs controlSocketPath once for each row added here.
    void controlSocketPath_data();
    void controlSocketPath();
    void controlSocketPathWithoutAPrivateFolder();
};

void TestMCPServerRegistry::oneServerPerContainer()
{
    ApprovalServerRegistry registry;
    const auto a = registry.server(QStringLiteral("kelvane-control"));
    QCOMPARE(registry.server(QStringLiteral("kelvane-control")), a);
    const auto b = registry.server(QStringLiteral("Kelvane-Control"));
    QVERIFY(b != a);
    // The names differ only in case and count as two containers. The list comes back sorted by
    // code point, so "K" precedes "k" although the lower-case name was added first.
    QCOMPARE(registry.containerNames(), (QStringList{"Kelvane-Control", "kelvane-control"}));
    // Created idle: the first run starts it.
    QCOMPARE(a->port(), quint16(0));
    QCOMPARE(a->boundUnixSocketPath(), std::nullopt);
}

void TestMCPServerRegistry::teardownStopsAndForgets()
{
    test::TestEnvironment env;
    ApprovalServerRegistry registry;
    registry.teardown(QStringLiteral("never-made")); // nothing to do

    const QString name = QStringLiteral("kelvane-abc");
    const QString path = *ApprovalServerRegistry::controlSocketPath(name);
    // Holding this pointer keeps the server alive after the registry forgets it, so it can still
    // be asked whether it listens, and its address cannot be reused by the fresh server compared
    // below.
    const auto server = registry.server(name);
    server->startUnixSocket(path);
    server->registerGitReport(QStringLiteral("T"), [](const MCPApprovalServer::GitReportCall &) {});
    QVERIFY(QFileInfo::exists(path));

    registry.teardown(name);
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!server->isUnixSocketListening(path));
    QVERIFY(registry.containerNames().isEmpty());
    const auto fresh = registry.server(name);
    QVERIFY(fresh != server);
    QVERIFY(!fresh->isUnixSocketListening(path));
}

void TestMCPServerRegistry::stopAll()
{
    test::TestEnvironment env;
    ApprovalServerRegistry registry;
    registry.stopAll();
    QVERIFY(registry.containerNames().isEmpty());

    QStringList paths;
    // These extra references keep the servers from being destroyed with their registry entries, so
    // the socket files have to vanish because stopAll stops the servers.
    QList<std::shared_ptr<MCPApprovalServer>> servers;
    for (const QString &name : {QStringLiteral("one"), QStringLiteral("two")}) {
        paths << *ApprovalServerRegistry::controlSocketPath(name);
        servers << registry.server(name);
        servers.last()->startUnixSocket(paths.last());
    }
    registry.stopAll();
    QVERIFY(registry.containerNames().isEmpty());
    for (const QString &path : paths)
        QVERIFY(!QFileInfo::exists(path));
}

void TestMCPServerRegistry::controlSocketPath_data()
{
    QTest::addColumn<bool>("runtimeDir");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("relative"); // to the test root
    QTest::newRow("runtime folder") << true << "kelvane-abc" << "runtime/kelvane/kelvane-abc/control.sock";
    QTest::newRow("no runtime folder: data folder") << false << "kelvane-abc" << "home/.local/share/Kelvane/run/kelvane-abc/control.sock";
    QTest::newRow("a slash goes one level deeper") << true << "group/kelvane-abc" << "runtime/kelvane/group/kelvane-abc/control.sock";
}

void TestMCPServerRegistry::controlSocketPath()
{
    QFETCH(bool, runtimeDir);
    QFETCH(QString, name);
    QFETCH(QString, relative);
    test::TestEnvironment env;
    // This has to come before the path is asked for, since the missing variable is what selects
    // the data folder.
    if (!runtimeDir)
        env.setVariable("XDG_RUNTIME_DIR", std::nullopt);

    const auto path = ApprovalServerRegistry::controlSocketPath(name);
    QVERIFY2(path, qPrintable(path.error()));
    QCOMPARE(*path, env.path(relative));
    // The folders are private to this user, so nobody else can plant or reach the socket.
    for (const QString &folder : {env.path(relative.section(QLatin1Char('/'), 0, runtimeDir ? 1 : 4)),
                                  QFileInfo(*path).absolutePath()}) {
        // Two folders are checked: the top one, cut from the relative path as its first two parts
        // (runtime/kelvane) or first five (home/.local/share/Kelvane/run), and the one directly
        // holding the socket.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
        // The mask drops the file type bits that st_mode also carries.
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
    }
    // Each container's socket in a folder of its own, which is all its container is shown.
    const auto other = ApprovalServerRegistry::controlSocketPath(name + QStringLiteral("-other"));
    QVERIFY(other);
    QVERIFY(QFileInfo(*other).absolutePath() != QFileInfo(*path).absolutePath());

    // Unix socket addresses hold only about a hundred bytes of path, so listening for real also
    // shows that the path fits.
    MCPApprovalServer server;
    server.startUnixSocket(*path);
    QVERIFY(server.isUnixSocketListening(*path));
}

void TestMCPServerRegistry::controlSocketPathWithoutAPrivateFolder()
{
    test::TestEnvironment env;
    env.setVariable("XDG_RUNTIME_DIR", std::nullopt);
    // The data folder cannot be made: a plain file is in the way. There is no fallback to a
    // shared temporary folder.
    const QString blocker = env.path(QStringLiteral("blocker"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    env.setVariable("XDG_DATA_HOME", QFile::encodeName(blocker));

    const auto path = ApprovalServerRegistry::controlSocketPath(QStringLiteral("kelvane-abc"));
    QVERIFY(!path);
    QVERIFY(!path.error().isEmpty());
}

QTEST_GUILESS_MAIN(TestMCPServerRegistry)
#include "tst_approvalserverregistry.moc"
