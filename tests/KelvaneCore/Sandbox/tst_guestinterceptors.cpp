/*
 * Runs the git and gh interceptor scripts as child processes and checks both what they pass
 * through and what they post. The setup writes the two scripts and a small shell script that plays
 * the real program into one temporary folder. For a row of the table, the test starts a loopback
 * server, tells the interceptor through environment variables where the real program and the
 * server are, and runs it to its end. It then compares the exit status, the first output line and
 * the JSON body of the report, or checks that no report came.
 */
#include "Await.h"
#include "CapturingHTTPServer.h"
#include "Process/ProcessHost.h"
#include "RunProcess.h"
#include "Sandbox/ContainerEngine.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

// The interceptors as the guest's node runs them, here under this machine's node, reporting to
// a loopback server.
class tst_GuestInterceptors : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reports_data();
    void reports();

private:
    QTemporaryDir m_temp;
};

void tst_GuestInterceptors::initTestCase()
{
    if (QStandardPaths::findExecutable("node").isEmpty())
        QSKIP("node is not installed (Debian package nodejs)");
    QVERIFY(m_temp.isValid());
    for (const auto &[file, source] : {std::pair{"git", ContainerEngine::gitInterceptorSource()},
                                       std::pair{"gh", ContainerEngine::ghInterceptorSource()}}) {
        QFile f(m_temp.filePath(file));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(source.toUtf8());
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QFile real(m_temp.filePath("real"));
    QVERIFY(real.open(QIODevice::WriteOnly));
    // Echoes its arguments first, so a run shows that they arrived. With "kill" as the first
    // argument it ends itself by SIGKILL and so has no exit code of its own; otherwise it exits
    // with REAL_STATUS, or 0 where that is unset.
    real.write("#!/bin/sh\necho \"real $*\"\n[ \"$1\" = kill ] && kill -9 $$\nexit ${REAL_STATUS:-0}\n");
    real.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void tst_GuestInterceptors::reports_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("realStatus");
    QTest::addColumn<bool>("withToken");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("subcommand"); // empty: no report

    QTest::newRow("git commit") << "git" << QStringList{"commit", "-m", "x"} << 0 << true << 0 << "commit";
    QTest::newRow("exit code kept") << "git" << QStringList{"push"} << 7 << true << 7 << "push";
    // -C and -c take the next word as their value, so neither "/tmp" nor "a=b" may pass for the
    // subcommand; --no-pager takes none, which leaves "merge".
    QTest::newRow("options skipped") << "git" << QStringList{"-C", "/tmp", "-c", "a=b", "--no-pager", "merge"} << 0
                                     << true << 0 << "merge";
    QTest::newRow("read-only git") << "git" << QStringList{"status"} << 0 << true << 0 << "";
    QTest::newRow("no token") << "git" << QStringList{"commit"} << 0 << false << 0 << "";
    // REAL_STATUS is 0 here but is not reached: a real program ended by a signal has to show as
    // status 1, not as success.
    QTest::newRow("killed real program") << "git" << QStringList{"kill"} << 0 << true << 1 << "";
    QTest::newRow("gh pr") << "gh" << QStringList{"pr", "create"} << 3 << true << 3 << "pr";
    QTest::newRow("gh read-only group") << "gh" << QStringList{"auth", "status"} << 0 << true << 0 << "";
}

void tst_GuestInterceptors::reports()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, args);
    QFETCH(int, realStatus);
    QFETCH(bool, withToken);
    QFETCH(int, status);
    QFETCH(QString, subcommand);
    CapturingHTTPServer server;
    const QString upper = tool.toUpper();
    // The variable names carry the tool in capitals: for git they are KELVANE_REAL_GIT and
    // KELVANE_GIT_HOOK_URL.
    Environment env{
        {"KELVANE_REAL_" + upper, m_temp.filePath("real")},
        {"KELVANE_" + upper + "_HOOK_URL", QStringLiteral("http://127.0.0.1:%1/%2-event").arg(server.port()).arg(tool)},
        {"KELVANE_SESSION_ID", "chat-1"},
        {"REAL_STATUS", QString::number(realStatus)}};
    if (withToken)
        env.insert("KELVANE_" + upper + "_HOOK_TOKEN", "tok");
    const ProcessRun run =
        runProcess(ProcessSpec(m_temp.filePath(tool), args, m_temp.path(), env, StdinMode::closed), 30000);
    QVERIFY(run.finished);
    QCOMPARE(run.status, status);
    QCOMPARE(run.stdoutLines.value(0), "real " + args.join(' ').toUtf8());
    if (subcommand.isEmpty()) {
        QCOMPARE(server.requests().size(), 0);
        return;
    }
    // There is no wait before this check, so the report must have reached the server by the time
    // the interceptor's run is over.
    QCOMPARE(server.requests().size(), 1);
    const CapturingHTTPServer::Request &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, ("/" + tool + "-event").toUtf8());
    QCOMPARE(request.headers.value("authorization"), QByteArray("Bearer tok"));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // The report carries the arguments whole, with the options that were skipped to find the
    // subcommand.
    QCOMPARE(body.value("argv").toVariant().toStringList(), args);
    QCOMPARE(body.value("exitCode").toInt(), status);
    QCOMPARE(body.value("subcommand").toString(), subcommand);
    QCOMPARE(body.value("sessionId").toString(), QString("chat-1"));
    // Both sides are resolved, since the temporary folder may itself be reached through a link.
    QCOMPARE(QFileInfo(body.value("cwd").toString()).canonicalFilePath(), QFileInfo(m_temp.path()).canonicalFilePath());
}

QTEST_MAIN(tst_GuestInterceptors)
#include "tst_guestinterceptors.moc"
