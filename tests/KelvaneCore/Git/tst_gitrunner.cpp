#include "Await.h"
#include "Git/GitRunner.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

GitCommandResult runGit(const GitRunner &git, const QStringList &args, const QString &cwd, const Environment &env = {})
{
    auto outcome = awaitWithin(git.run(args, cwd, env), 60000);
    if (!outcome.finished) {
        QTest::qFail("git did not finish", __FILE__, __LINE__);
        return GitCommandResult{-1, {}, QStringLiteral("git did not finish")};
    }
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    return *outcome.value;
}

// A shell alias, so that git itself runs the command and its output comes from git.
QStringList alias(const QString &command)
{
    return {QStringLiteral("-c"), QStringLiteral("alias.t=!") + command, QStringLiteral("t")};
}

} // namespace

class TestGitRunner final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void wholeOutputAndTrimmedOutput();
    void acceptedStatuses_data();
    void acceptedStatuses();
    void environment_data();
    void environment();
    void foundOnTheApplicationsPath();
    void gitNotOnPath();
    void spawnFailure_data();
    void spawnFailure();
    void largeAndInvalidOutput();
    void twentyAtOnce();
    void timeLimit();
    void errorText_data();
    void errorText();

private:
    std::unique_ptr<TestEnvironment> m_env;
    QString m_repo;
    GitRunner m_git{QStringLiteral("git")};
};

void TestGitRunner::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    m_repo = m_env->path(QStringLiteral("repo"));
    QVERIFY(QDir().mkpath(m_repo));
    QCOMPARE(runGit(m_git, {"init", "-q", "-b", "main"}, m_repo).status, 0);
    QFile file(m_repo + QStringLiteral("/file.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("one\n");
    file.close();
    const Environment who{{"GIT_AUTHOR_NAME", "T"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                          {"GIT_COMMITTER_NAME", "T"}, {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
    QCOMPARE(runGit(m_git, {"add", "file.txt"}, m_repo).status, 0);
    QCOMPARE(runGit(m_git, {"commit", "-q", "-m", "first"}, m_repo, who).status, 0);
    QVERIFY(file.open(QIODevice::Append));
    file.write("two\n");
}

void TestGitRunner::wholeOutputAndTrimmedOutput()
{
    const GitCommandResult result = runGit(m_git, {"symbolic-ref", "HEAD"}, m_repo);
    QCOMPARE(result, (GitCommandResult{0, "refs/heads/main\n", ""}));
    QVERIFY(result.ok());
    const auto checked = awaitWithin(m_git.checked({"symbolic-ref", "HEAD"}, m_repo), 10000);
    QCOMPARE(*checked.value, QStringLiteral("refs/heads/main"));
}

void TestGitRunner::acceptedStatuses_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<qint32>>("accept");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<qint32>("status");
    QTest::addColumn<QString>("stderrText");

    const QStringList diff{"diff", "--quiet", "--", "file.txt"};
    const QStringList verify{"rev-parse", "--verify", "no-such-ref"};
    QTest::newRow("status 1 accepted") << diff << QList<qint32>{0, 1} << false << 1 << QString();
    QTest::newRow("status 1 refused") << diff << QList<qint32>{0} << true << 1 << QString();
    QTest::newRow("status 128 refused, stderr untrimmed")
        << verify << QList<qint32>{0, 1} << true << 128 << QStringLiteral("fatal: Needed a single revision\n");
}

void TestGitRunner::acceptedStatuses()
{
    QFETCH(QStringList, args);
    QFETCH(QList<qint32>, accept);
    QFETCH(bool, fails);
    QFETCH(qint32, status);
    QFETCH(QString, stderrText);

    const auto outcome = awaitWithin(m_git.checked(args, m_repo, {}, QSet<qint32>(accept.cbegin(), accept.cend())), 10000);
    QVERIFY(outcome.finished);
    QCOMPARE(bool(outcome.error), fails);
    if (!fails) {
        QCOMPARE(*outcome.value, QString());
        return;
    }
    try {
        std::rethrow_exception(outcome.error);
    } catch (const GitError &error) {
        QCOMPARE(error, GitError::commandFailed(QStringLiteral("git ") + args.join(u' '), status, stderrText));
    }
}

void TestGitRunner::environment_data()
{
    QTest::addColumn<Environment>("env");
    QTest::addColumn<QString>("seen");
    QTest::newRow("no prompts, no optional locks, null stdin") << Environment{} << QStringLiteral("0 0 /dev/null -");
    QTest::newRow("caller overrides the prompt switch")
        << Environment{{"GIT_TERMINAL_PROMPT", "1"}} << QStringLiteral("1 0 /dev/null -");
    QTest::newRow("caller adds a variable")
        << Environment{{"GIT_OPTIONAL_LOCKS", "1"}, {"KELVANE_EXTRA", "x y"}} << QStringLiteral("0 1 /dev/null x y");
}

void TestGitRunner::environment()
{
    QFETCH(Environment, env);
    QFETCH(QString, seen);
    const GitCommandResult result = runGit(
        m_git,
        alias(QStringLiteral("printf '%s %s %s %s' \"$GIT_TERMINAL_PROMPT\" \"$GIT_OPTIONAL_LOCKS\" "
                             "\"$(readlink /proc/self/fd/0)\" \"${KELVANE_EXTRA:--}\"")),
        m_repo, env);
    QCOMPARE(result.stdoutText, seen);
    QCOMPARE(result.status, 0);
}

// "git" goes through /usr/bin/env on our own PATH, which stays as it is (no login folders
// added); a path runs directly.
void TestGitRunner::foundOnTheApplicationsPath()
{
    FakeExecutables fakes;
    const QString fake = fakes.addScript(QStringLiteral("git"), QStringLiteral("printf '%s\\n' \"$PATH\" \"$@\"\n"));
    const QString path = qEnvironmentVariable("PATH");
    // The caller's arguments come last, after the runner's own settings.
    const GitCommandResult byName = runGit(m_git, {"a b", "c"}, m_repo);
    QVERIFY(byName.stdoutText.startsWith(path + QStringLiteral("\n")));
    QVERIFY(byName.stdoutText.endsWith(QStringLiteral("\na b\nc\n")));
    const GitCommandResult byPath = runGit(GitRunner::otherTool(fake), {"d"}, m_repo);
    QCOMPARE(byPath.stdoutText, path + QStringLiteral("\nd\n"));
}

void TestGitRunner::gitNotOnPath()
{
    TestEnvironment env;
    env.setVariable("PATH", QFile::encodeName(env.root()));
    const GitCommandResult result = runGit(m_git, {"status"}, m_repo);
    QCOMPARE(result.status, 127);
    QVERIFY(result.stderrText.contains(QStringLiteral("git")));
    QVERIFY(result.stdoutText.isEmpty());
}

void TestGitRunner::spawnFailure_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<QString>("text");
    QTest::newRow("missing working directory") << QStringLiteral("git") << QStringLiteral("/nonexistent/kelvane-repo")
                                               << QStringLiteral("git: No such file or directory");
    QTest::newRow("missing executable path") << QStringLiteral("/nonexistent/git") << QStringLiteral("/")
                                             << QStringLiteral("/nonexistent/git: No such file or directory");
}

void TestGitRunner::spawnFailure()
{
    QFETCH(QString, executable);
    QFETCH(QString, cwd);
    QFETCH(QString, text);
    // Within the bound: a spawn failure is reported at once, not after a timeout.
    const auto outcome = awaitWithin(GitRunner(executable).run({"status"}, cwd), 5000);
    QVERIFY(outcome.finished);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const GitError &error) {
        QCOMPARE(error, GitError::spawnFailed(text));
    }
}

// 50 MB on stdout while stderr also gets megabytes and bytes that are not UTF-8.
void TestGitRunner::largeAndInvalidOutput()
{
    constexpr int kOut = 50'000'000;
    constexpr int kErr = 3'000'000;
    const GitCommandResult result = runGit(
        m_git,
        alias(QStringLiteral("head -c %1 /dev/zero | tr '\\0' a; printf '\\377\\376x' >&2; head -c %2 /dev/zero | tr '\\0' e >&2")
                  .arg(kOut)
                  .arg(kErr)),
        m_repo);
    QCOMPARE(result.status, 0);
    QCOMPARE(result.stdoutText.size(), kOut);
    QVERIFY(result.stdoutText == QString(kOut, u'a'));
    QCOMPARE(result.stderrText.size(), 3 + kErr);
    QCOMPARE(result.stderrText.left(4), QStringLiteral("\uFFFD\uFFFDxe"));
}

void TestGitRunner::twentyAtOnce()
{
    constexpr int kBytes = 300'000; // several pipe buffers on each stream
    const QStringList args = alias(QStringLiteral("head -c %1 /dev/zero | tr '\\0' o; head -c %1 /dev/zero | tr '\\0' e >&2").arg(kBytes));
    std::vector<QCoro::Task<GitCommandResult>> runs;
    for (int i = 0; i < 20; ++i)
        runs.push_back(m_git.run(args, m_repo));
    for (auto &run : runs) {
        const auto outcome = awaitWithin(std::move(run), 30000);
        QVERIFY(outcome.finished && !outcome.error);
        QCOMPARE(outcome.value->stdoutText, QString(kBytes, u'o'));
        QCOMPARE(outcome.value->stderrText, QString(kBytes, u'e'));
    }
}

// A limited run that never ends is ended with everything it started (the background sleep
// holds the pipes open); one that ends in time is untouched.
void TestGitRunner::timeLimit()
{
    const GitRunner limited = m_git.withTimeLimit(std::chrono::milliseconds(200));
    QCOMPARE(limited.timeLimit(), std::optional(std::chrono::milliseconds(200)));
    QVERIFY(!m_git.timeLimit());

    const GitCommandResult stuck = runGit(limited, alias(QStringLiteral("sleep 1000 & echo started; sleep 1000")), m_repo);
    QVERIFY(stuck.timedOut);
    QVERIFY(!stuck.ok());
    QCOMPARE(stuck.stdoutText, QStringLiteral("started\n"));

    const GitCommandResult quick = runGit(m_git.withTimeLimit(std::chrono::seconds(60)), {"symbolic-ref", "HEAD"}, m_repo);
    QCOMPARE(quick, (GitCommandResult{0, "refs/heads/main\n", "", false}));
}

void TestGitRunner::errorText_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("description");
    QTest::newRow("spawnFailed") << 0 << QStringLiteral("spawnFailed(\"git: No such file or directory\")");
    QTest::newRow("commandFailed")
        << 1 << QStringLiteral("commandFailed(command: \"git fetch origin\", status: 128, stderr: \"fatal: \\\"x\\\"\\n\")");
    QTest::newRow("notAGitRepo") << 2 << QStringLiteral("notAGitRepo(\"/tmp/x\")");
    QTest::newRow("baseResolutionFailed")
        << 3 << QStringLiteral("baseResolutionFailed(ref: \"origin/main\", stderr: \"bad ref\")");
    QTest::newRow("dirtyTree") << 4 << QStringLiteral("dirtyTree(path: \"/w\")");
    QTest::newRow("worktreeExists") << 5 << QStringLiteral("worktreeExists(path: \"/w\")");
}

void TestGitRunner::errorText()
{
    QFETCH(int, kind);
    QFETCH(QString, description);
    const QList<GitError> errors{
        GitError::spawnFailed(QStringLiteral("git: No such file or directory")),
        GitError::commandFailed(QStringLiteral("git fetch origin"), 128, QStringLiteral("fatal: \"x\"\n")),
        GitError::notAGitRepo(QStringLiteral("/tmp/x")),
        GitError::baseResolutionFailed(QStringLiteral("origin/main"), QStringLiteral("bad ref")),
        GitError::dirtyTree(QStringLiteral("/w")),
        GitError::worktreeExists(QStringLiteral("/w")),
    };
    const GitError &error = errors.at(kind);
    QCOMPARE(int(error.kind()), kind);
    QCOMPARE(error.description(), description);
    for (int other = 0; other < errors.size(); ++other)
        QCOMPARE(error == errors.at(other), other == kind);
    QVERIFY(error != GitError::commandFailed(QStringLiteral("git fetch origin"), 1, QStringLiteral("fatal: \"x\"\n")));
}

QTEST_GUILESS_MAIN(TestGitRunner)
#include "tst_gitrunner.moc"
