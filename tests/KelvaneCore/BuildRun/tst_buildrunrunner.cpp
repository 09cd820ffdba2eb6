#include "BuildRun/BuildRunRunner.h"

#include "Process/BackendError.h"
#include "Process/LoginShellPATH.h"
#include "TestEnvironment.h"

#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtTest/QSignalSpy>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>
#include <csignal>

using namespace kelvane;
using Phase = BuildRunRunner::Phase;
using Line = BuildRunRunner::ConsoleLine;

Q_DECLARE_METATYPE(QList<BuildRunRunner::ConsoleLine>)

namespace {

constexpr int kRunLimitMs = 20000;

// Runs the command to its end in the folder and returns the runner.
std::unique_ptr<BuildRunRunner> runToEnd(const QString &command, const QString &cwd,
                                         BuildRunRunner::CredentialReader credentials = {})
{
    auto runner = std::make_unique<BuildRunRunner>(std::move(credentials));
    runner->start(command, cwd);
    if (!QTest::qWaitFor([&] { return runner->phase() == Phase::finished || runner->phase() == Phase::failed; },
                         kRunLimitMs))
        qWarning("the command did not end");
    return runner;
}

bool processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

class TestBuildRunRunner final : public QObject
{
    Q_OBJECT

    // A HOME of its own: the login shell reads no profile of the machine's user.
    test::TestEnvironment m_environment;

private slots:
    void initTestCase()
    {
        // The login shell the runner uses; bash on every machine the suite runs on.
        qputenv("SHELL", "/bin/bash");
    }

    void specRunsTheLoginShellInItsOwnGroup()
    {
        const ProcessSpec spec = BuildRunRunner::specFor(
            QStringLiteral("/bin/zsh"), QStringLiteral("make 'a b' && ./run"), QStringLiteral("/work/p"),
            Environment{{"GH_CONFIG_DIR", "/tmp/x"}, {"GH_TOKEN", "t"}});
        QCOMPARE(spec.executable, QStringLiteral("/bin/zsh"));
        QCOMPARE(spec.args, (QStringList{"-lc", "make 'a b' && ./run"}));
        QCOMPARE(spec.cwd, QStringLiteral("/work/p"));
        QCOMPARE(spec.env, (Environment{{"GH_TOKEN", "t"}}));
        QCOMPARE(spec.stdinMode, StdinMode::closed);
        QVERIFY(spec.ownProcessGroup);
    }

    void outputAndExitStatus_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QList<Line>>("lines");
        QTest::addColumn<int>("status");
        QTest::newRow("success") << "echo built" << QList<Line>{{0, "built", false}} << 0;
        QTest::newRow("exit status 3") << "echo half; exit 3" << QList<Line>{{0, "half", false}} << 3;
        QTest::newRow("empty line and unterminated last line")
            << "printf 'a\\n\\nb'" << QList<Line>{{0, "a", false}, {1, "", false}, {2, "b", false}} << 0;
        QTest::newRow("CR LF") << "printf 'x\\r\\n'" << QList<Line>{{0, "x", false}} << 0;
        QTest::newRow("invalid UTF-8") << "printf 'a\\377b\\n'" << QList<Line>{{0, QStringLiteral("a\uFFFDb"), false}}
                                       << 0;
        QTest::newRow("standard error") << "echo oops >&2; exit 1" << QList<Line>{{0, "oops", true}} << 1;
        QTest::newRow("runs in the folder") << "basename \"$PWD\"" << QList<Line>{{0, "work", false}} << 0;
        QTest::newRow("command not found") << "no-such-tool-kelvane" << QList<Line>{} << 127;
    }
    void outputAndExitStatus()
    {
        QFETCH(QString, command);
        QFETCH(QList<Line>, lines);
        QFETCH(int, status);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("work")));
        const auto runner = runToEnd(command, dir.filePath(QStringLiteral("work")));
        QCOMPARE(runner->phase(), Phase::finished);
        QCOMPARE(runner->exitStatus(), status);
        if (status == 127) { // the shell's own complaint is on standard error
            QVERIFY(!runner->lines().isEmpty());
            QVERIFY(runner->lines().constLast().isError);
            return;
        }
        QCOMPARE(runner->lines(), lines);
    }

    void bothStreamsAreKept()
    {
        QTemporaryDir dir;
        const auto runner = runToEnd(QStringLiteral("echo one; echo two >&2; echo three"), dir.path());
        QCOMPARE(runner->lines().size(), 3);
        QStringList out;
        QStringList err;
        for (const Line &line : runner->lines())
            (line.isError ? err : out) << line.text;
        QCOMPARE(out, (QStringList{"one", "three"}));
        QCOMPARE(err, QStringList{"two"});
    }

    void outputBeyondTheCapDropsTheOldest()
    {
        QTemporaryDir dir;
        auto runner = std::make_unique<BuildRunRunner>();
        QSignalSpy added(runner.get(), &BuildRunRunner::lineAdded);
        runner->start(QStringLiteral("seq 0 5999; exit 4"), dir.path());
        QTRY_VERIFY_WITH_TIMEOUT(runner->phase() == Phase::finished, kRunLimitMs);
        QCOMPARE(runner->exitStatus(), 4);
        QCOMPARE(runner->lines().size(), BuildRunRunner::kMaxLines);
        QCOMPARE(runner->lines().constFirst().id, 1000);
        QCOMPARE(runner->lines().constFirst().text, QStringLiteral("1000"));
        QCOMPARE(runner->lines().constLast().id, 5999);
        QCOMPARE(runner->lines().constLast().text, QStringLiteral("5999"));
        QCOMPARE(added.size(), 6000);
        QCOMPARE(added.at(4999).at(0).toLongLong(), 0);
        QCOMPARE(added.at(5000).at(0).toLongLong(), 1);
    }

    void stopEndsEverythingTheCommandStarted()
    {
        // Background jobs of a script ignore SIGINT, so only ending the group stops them.
        QTemporaryDir dir;
        BuildRunRunner runner;
        runner.start(QStringLiteral("sleep 300 & echo $!; sleep 300 & echo $!; echo ready; wait"), dir.path());
        QTRY_VERIFY_WITH_TIMEOUT(runner.lines().size() >= 3, kRunLimitMs);
        const qint64 first = runner.lines()[0].text.toLongLong();
        const qint64 second = runner.lines()[1].text.toLongLong();
        QVERIFY(first > 0 && second > 0);
        QVERIFY(!processGone(first));
        QCOMPARE(runner.phase(), Phase::running);

        runner.stop();
        QVERIFY(runner.stopRequested());
        QTRY_VERIFY_WITH_TIMEOUT(runner.phase() == Phase::finished, kRunLimitMs);
        QCOMPARE(runner.exitStatus(), 128 + SIGINT);
        QTRY_VERIFY_WITH_TIMEOUT(processGone(first) && processGone(second), kRunLimitMs);
    }

    void stopBeforeTheLaunchOrAfterTheEndDoesNothing()
    {
        QTemporaryDir dir;
        BuildRunRunner idle;
        idle.stop();
        QCOMPARE(idle.phase(), Phase::idle);
        QVERIFY(!idle.stopRequested());

        const auto ended = runToEnd(QStringLiteral("true"), dir.path());
        ended->stop();
        QVERIFY(!ended->stopRequested());
        QCOMPARE(ended->exitStatus(), 0);
    }

    void aSecondStartIsIgnored()
    {
        QTemporaryDir dir;
        BuildRunRunner runner;
        QSignalSpy phases(&runner, &BuildRunRunner::phaseChanged);
        runner.start(QStringLiteral("echo first"), dir.path());
        runner.start(QStringLiteral("echo second"), dir.path());
        QTRY_VERIFY_WITH_TIMEOUT(runner.phase() == Phase::finished, kRunLimitMs);
        runner.start(QStringLiteral("echo third"), dir.path());
        QCOMPARE(runner.lines(), (QList<Line>{{0, "first", false}}));
        QCOMPARE(phases.size(), 2); // running, finished
    }

    void aCommandThatCannotStartSaysWhy_data()
    {
        QTest::addColumn<QString>("shell");
        QTest::addColumn<bool>("folderExists");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing folder") << "/bin/bash" << false << "does not exist";
        QTest::newRow("missing shell") << "/nonexistent/kelvane-shell" << true << "/nonexistent/kelvane-shell";
    }
    void aCommandThatCannotStartSaysWhy()
    {
        QFETCH(QString, shell);
        QFETCH(bool, folderExists);
        QFETCH(QString, reason);
        qputenv("SHELL", shell.toUtf8());
        QTemporaryDir dir;
        const QString folder = folderExists ? dir.path() : dir.filePath(QStringLiteral("gone"));
        const auto runner = runToEnd(QStringLiteral("echo never"), folder);
        qputenv("SHELL", "/bin/bash");
        QCOMPARE(runner->phase(), Phase::failed);
        QVERIFY2(runner->failureText().startsWith(QStringLiteral("Failed to launch: ")),
                 qPrintable(runner->failureText()));
        QVERIFY2(runner->failureText().contains(reason), qPrintable(runner->failureText()));
        QVERIFY(runner->lines().isEmpty());
        QVERIFY(!runner->handle());
    }

    void credentialsReachTheCommandAndAreRemovedAfterwards()
    {
        GitHubCredentialConfig config;
        config.mode = GitHubAuthMode::ssh;
        config.sshPrivateKey = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nfake\n");
        config.ghForceSSH = true; // provisioning then points GH_CONFIG_DIR at its own folder
        int reads = 0;
        auto reader = [&reads, config]() -> QCoro::Task<GitHubCredentialConfig> {
            ++reads;
            co_return config;
        };
        QTemporaryDir dir;
        const auto runner = runToEnd(
            QStringLiteral("echo \"gh:${GH_CONFIG_DIR-unset}\"; echo \"ssh:$GIT_SSH_COMMAND\""), dir.path(), reader);
        QCOMPARE(reads, 1);
        QCOMPARE(runner->phase(), Phase::finished);
        QCOMPARE(runner->lines().size(), 2);
        QCOMPARE(runner->lines()[0].text, QStringLiteral("gh:unset"));
        const QRegularExpressionMatch key =
            QRegularExpression(QStringLiteral("-i '([^']+)'")).match(runner->lines()[1].text);
        QVERIFY2(key.hasMatch(), qPrintable(runner->lines()[1].text));
        QVERIFY(!QFileInfo::exists(key.captured(1)));
    }
};

QTEST_GUILESS_MAIN(TestBuildRunRunner)
#include "tst_buildrunrunner.moc"
