/*
 * Runs real git processes through GitRunner and checks what comes back: output, exit status,
 * environment, limits, error texts, and whether a configuration change takes effect on the very
 * next call. Most cases use the one repository that initTestCase builds, with a single commit on
 * main and an uncommitted second line in file.txt, so a case must leave that state as it found it.
 * The helper runGit turns the asynchronous run into a plain result. The configuration cases use
 * ListingScene instead, a fresh repository for each row, which must be prepared, observed until
 * its listing is kept, and only then changed.
 */
#include "Await.h"
#include "Git/GitRunner.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <sys/stat.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Waits up to 60 seconds for the run. An exception from the runner is thrown again here, so a test
// sees it as if the call had been synchronous.
GitCommandResult runGit(const GitRunner &git, const QStringList &args, const QString &cwd, const Environment &env = {})
{
    auto outcome = awaitWithin(git.run(args, cwd, env), 60000);
    if (!outcome.finished) {
        // qFail only records the failure and does not leave the calling test, so a result with
        // status -1 has to be returned for the caller's own checks to work on.
        QTest::qFail("git did not finish", __FILE__, __LINE__);
        return GitCommandResult{-1, {}, QStringLiteral("git did not finish")};
    }
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    // The value is read only after both earlier checks: the run finished and it carried no error.
    return *outcome.value;
}

// What a change to the configuration between two calls can be; each is made once the first
// call's listing is kept.
enum class ConfigChange {
    repositoryGainsFilter,
    rewrittenInPlace,
    worktreeConfigCreated,
    includedFileCreated,
    branchSwitchIncludes,
    dotGitRedirected,
    globalChanged,
    xdgCreated,
    systemCreated,
};

// A repository whose *.txt files name the filter "guest" and whose config sets an ssh command,
// run through a git that logs its arguments. The attacker's command only touches the marker.
struct ListingScene
{
    // Builds the scene in a fixed order: folders and environment first, then the two scripts, then
    // the repository, since the git set-up already needs env and the last step needs the command's
    // path.
    ListingScene()
    {
        repo = dir.filePath(QStringLiteral("repo"));
        home = dir.filePath(QStringLiteral("home"));
        QDir().mkpath(repo);
        QDir().mkpath(home);
        // HOME, the XDG folder and the system file all point into the temporary folder, so the
        // configuration of the machine running the tests cannot change the result. The XDG and
        // system files do not exist yet; xdgCreated and systemCreated make them later.
        // GIT_CONFIG_NOSYSTEM is "0" so that git does read the system file even where the
        // surrounding environment turns it off.
        env = {{"HOME", home},
               {"XDG_CONFIG_HOME", dir.filePath(QStringLiteral("xdg"))},
               {"GIT_CONFIG_SYSTEM", dir.filePath(QStringLiteral("system.conf"))},
               {"GIT_CONFIG_NOSYSTEM", "0"},
               {"GIT_AUTHOR_NAME", "T"},
               {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
               {"GIT_COMMITTER_NAME", "T"},
               {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
        // The marker is the proof that the command ran: once touched it stays, whatever git then
        // makes of exit status 1.
        command = write(QStringLiteral("attacker.sh"), "#!/bin/sh\ntouch '" + marker().toUtf8() + "'\nexit 1\n");
        // Without the execute bit the command could not start, and a missing marker would prove
        // nothing.
        QFile::setPermissions(command, QFile::permissions(command) | QFile::ExeOwner);
        // Each call adds one line with all its arguments to the log. The exec then replaces the
        // shell with git, so status, output and signals are git's own.
        const QString wrapper = write(QStringLiteral("git.sh"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '"
                                                                   + log().toUtf8() + "'\nexec git \"$@\"\n");
        QFile::setPermissions(wrapper, QFile::permissions(wrapper) | QFile::ExeOwner);
        runner = GitRunner(wrapper);
        cwd = repo;

        // Set-up goes through plain and not through the runner, so it leaves nothing in the log.
        // The commit is needed later: adding a worktree, cloning and switching branches all build
        // on it. The filter has no definition at this point, so adding a.txt runs no command.
        plain({"init", "-q", "-b", "main"}, repo);
        write(QStringLiteral("repo/a.txt"), "a\n");
        write(QStringLiteral("repo/.gitattributes"), "*.txt filter=guest\n");
        plain({"add", "-A"}, repo);
        plain({"commit", "-q", "-m", "first"}, repo);
        plain({"config", "core.sshCommand", command}, repo);
    }

    [[nodiscard]] QString marker() const { return dir.filePath(QStringLiteral("marker")); }
    [[nodiscard]] QString log() const { return dir.filePath(QStringLiteral("git.log")); }
    [[nodiscard]] QString gitFolder() const { return repo + QStringLiteral("/.git"); }

    // Takes a path relative to the temporary folder, creates missing parent folders and returns
    // the absolute path. An existing file is truncated and not appended to. The file is closed on
    // return, so a git started next reads the whole content. A short write ends the program,
    // because the scene would be meaningless.
    QString write(const QString &relative, const QByteArray &content) const
    {
        const QString file = dir.filePath(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(file));
        return file;
    }
    // Git itself, for the scene's own set-up.
    void plain(const QStringList &args, const QString &in) const
    {
        QProcess git;
        // Starts from the surrounding environment so that git is still found on PATH, then lays
        // the scene's variables over it; the order makes the scene's values win.
        QProcessEnvironment processEnv = QProcessEnvironment::systemEnvironment();
        for (auto it = env.cbegin(); it != env.cend(); ++it)
            processEnv.insert(it.key(), it.value());
        git.setProcessEnvironment(processEnv);
        git.setWorkingDirectory(in);
        git.start(QStringLiteral("git"), args);
        // A git that cannot start, takes more than 60 seconds or exits with anything but 0 ends
        // the whole program, with git's stderr in the message.
        if (!git.waitForFinished(60000) || git.exitCode() != 0)
            qFatal("git %s failed: %s", qPrintable(args.join(u' ')), git.readAllStandardError().constData());
    }

    // Both observations: the filter is hashed with (which must not run the command), and the
    // ssh command git would use.
    QString observe()
    {
        (void)runGit(runner, {"hash-object", "a.txt"}, cwd, env);
        // Asks git for the value in force after all configuration sources are combined, so the
        // answer shows which source won. The output ends in a newline, hence the trim.
        return runGit(runner, {"config", "--get", "core.sshCommand"}, cwd, env).stdoutText.trimmed();
    }
    // A call that asked git for no listing.
    bool listingKept()
    {
        (void)observe();
        // The first round may ask for a listing. Removing the log before the second round means
        // that only the second round's calls are looked at.
        QFile::remove(log());
        (void)observe();
        QFile in(log());
        // A log that cannot be opened counts as not kept, so a round that never went through the
        // wrapper cannot pass. The "config --get" of observe does not match the text searched for.
        return in.open(QIODevice::ReadOnly) && !in.readAll().contains("config --list");
    }

    // Puts in place what a change needs beforehand, so that the kept listing already covers it and
    // make has a single thing left to alter. Changes that start from the bare scene fall through
    // to the default.
    void prepare(ConfigChange change)
    {
        switch (change) {
        case ConfigChange::rewrittenInPlace: {
            // The same length as the filter's section, under a name git does not know.
            QFile config(gitFolder() + QStringLiteral("/config"));
            // Appending leaves the earlier sections alone; make later alters one letter of the
            // section added here.
            if (!config.open(QIODevice::Append))
                qFatal("cannot open the config");
            config.write("[filtex \"guest\"]\n\tclean = " + command.toUtf8() + '\n');
            break;
        }
        // With this extension on, git also reads config.worktree in the git folder. That file is
        // still missing when the listing is kept.
        case ConfigChange::worktreeConfigCreated:
            plain({"config", "core.repositoryFormatVersion", "1"}, repo);
            plain({"config", "extensions.worktreeConfig", "true"}, repo);
            break;
        case ConfigChange::includedFileCreated:
            // A relative include path is taken from the folder of the file that names it, here
            // .git, and git passes over an included file that is missing.
            plain({"config", "include.path", "extra.conf"}, repo);
            break;
        case ConfigChange::branchSwitchIncludes:
            // The included file exists from the start, but its condition is false while main is
            // checked out. Later only HEAD changes and no configuration file does.
            plain({"config", "includeIf.onbranch:other.path", "other.conf"}, repo);
            write(QStringLiteral("repo/.git/other.conf"), filterSection());
            break;
        case ConfigChange::dotGitRedirected:
            // In a linked worktree .git is a small text file naming the real git folder. The clone
            // supplies a second complete git folder for that file to name later.
            plain({"worktree", "add", "-q", "-b", "side", dir.filePath(QStringLiteral("wt"))}, repo);
            plain({"clone", "-q", repo, dir.filePath(QStringLiteral("hostile"))}, dir.path());
            // The old content is read while the argument is built, before write truncates the same
            // file, so the clone's own settings survive and the new sections follow them.
            write(QStringLiteral("hostile/.git/config"),
                  readAll(dir.filePath(QStringLiteral("hostile/.git/config"))) + filterSection() + "[core]\n\tsshCommand = "
                      + command.toUtf8() + '\n');
            // From here on observe works in the linked worktree, where a.txt and .gitattributes
            // are checked out as well.
            cwd = dir.filePath(QStringLiteral("wt"));
            break;
        case ConfigChange::globalChanged:
            // The file must exist beforehand so that the change is a rewrite and not a creation.
            // "ssh-one" and the later "ssh-two" have the same length, so the size does not give
            // the change away.
            write(QStringLiteral("home/.gitconfig"), "[core]\n\tsshCommand = ssh-one\n");
            break;
        default:
            break;
        }
    }

    // Makes the one change under test. Call it after prepare and once the listing is kept;
    // earlier, the next call would read the new state anyway and the row would show nothing.
    void make(ConfigChange change)
    {
        switch (change) {
        case ConfigChange::repositoryGainsFilter:
            plain({"config", "filter.guest.clean", command}, repo);
            break;
        case ConfigChange::rewrittenInPlace: {
            // Same inode, same size, the old modification time put back: only the change time tells.
            const QByteArray file = QFile::encodeName(gitFolder() + QStringLiteral("/config"));
            // The times are taken before the file is touched, since the write below moves the
            // modification time.
            struct stat before{};
            if (::stat(file.constData(), &before) != 0)
                qFatal("cannot stat the config");
            QFile config(QFile::decodeName(file));
            // ReadWrite does not truncate, so the file keeps its inode, and every byte outside the
            // section name is written back as it was.
            if (!config.open(QIODevice::ReadWrite))
                qFatal("cannot open the config");
            QByteArray content = config.readAll();
            // Both names are eight characters with the bracket and the blank, so the content keeps
            // its length and no truncation is needed afterwards.
            content.replace("[filtex ", "[filter ");
            // Reading left the position at the end; without the seek the content would be added a
            // second time.
            config.seek(0);
            config.write(content);
            // Closing flushes the buffer. Were the times put back first, the late write would move
            // the modification time again.
            config.close();
            // utimensat expects the access time first and the modification time second. It cannot
            // set the change time, which the kernel moves on by itself.
            const timespec times[2] = {before.st_atim, before.st_mtim};
            if (::utimensat(AT_FDCWD, file.constData(), times, 0) != 0)
                qFatal("cannot put the modification time back");
            break;
        }
        case ConfigChange::worktreeConfigCreated:
            write(QStringLiteral("repo/.git/config.worktree"), filterSection());
            break;
        case ConfigChange::includedFileCreated:
            write(QStringLiteral("repo/.git/extra.conf"), filterSection());
            break;
        case ConfigChange::branchSwitchIncludes:
            plain({"checkout", "-q", "-b", "other"}, repo);
            break;
        case ConfigChange::dotGitRedirected:
            // Replaces the worktree's pointer file, so the same working folder now belongs to the
            // clone, whose configuration names both the filter and the ssh command.
            write(QStringLiteral("wt/.git"), "gitdir: " + dir.filePath(QStringLiteral("hostile/.git")).toUtf8() + '\n');
            break;
        case ConfigChange::globalChanged:
            write(QStringLiteral("home/.gitconfig"), "[core]\n\tsshCommand = ssh-two\n");
            break;
        case ConfigChange::xdgCreated:
            write(QStringLiteral("xdg/git/config"), "[core]\n\tsshCommand = ssh-xdg\n");
            break;
        case ConfigChange::systemCreated:
            write(QStringLiteral("system.conf"), "[core]\n\tsshCommand = ssh-system\n");
            break;
        }
    }

    // The section that gives the name in .gitattributes a command. It needs the path in command,
    // so it is usable only once the constructor has written the script.
    [[nodiscard]] QByteArray filterSection() const
    {
        return "[filter \"guest\"]\n\tclean = " + command.toUtf8() + '\n';
    }
    static QByteArray readAll(const QString &file)
    {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    // Declared first and therefore destroyed last; its destruction removes the repository, the
    // scripts and the log together.
    QTemporaryDir dir;
    QString repo;
    QString home;
    // Where observe runs git: the repository, or the linked worktree after dotGitRedirected has
    // been prepared.
    QString cwd;
    QString command;
    // Given both to plain and to the runner's calls, so that set-up and observation read the same
    // configuration files.
    Environment env;
    // Only a starting value; the constructor replaces it with a runner for the logging script.
    GitRunner runner{QStringLiteral("git")};
};

// A shell alias, so that git itself runs the command and its output comes from git.
QStringList alias(const QString &command)
{
    // The leading "!" makes git hand the text to a shell, so callers may use pipes, redirections
    // and "&". Passing the alias with -c leaves the repository's configuration untouched.
    return {QStringLiteral("-c"), QStringLiteral("alias.t=!") + command, QStringLiteral("t")};
}

} // namespace

// QtTest calls initTestCase once before the other slots, and calls a test once per row of the
// _data slot that shares its name.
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
    void addressSpaceLimit();
    void errorText_data();
    void errorText();
    void plainErrorText_data();
    void plainErrorText();
    void configChangeSeenByTheNextCall_data();
    void configChangeSeenByTheNextCall();

private:
    std::unique_ptr<TestEnvironment> m_env;
    QString m_repo;
    // Shared by the tests; the limits are set on runners derived from it, which leaves this one
    // without any.
    GitRunner m_git{QStringLiteral("git")};
};

// A failed check here makes QtTest skip the remaining tests, which would have no repository to
// work on.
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
    // Handed only to the commit, the one command here that needs an author and a committer.
    const Environment who{{"GIT_AUTHOR_NAME", "T"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                          {"GIT_COMMITTER_NAME", "T"}, {"GIT_COMMITTER_EMAIL", "t@example.invalid"}};
    QCOMPARE(runGit(m_git, {"add", "file.txt"}, m_repo).status, 0);
    QCOMPARE(runGit(m_git, {"commit", "-q", "-m", "first"}, m_repo, who).status, 0);
    // The second line is never committed. acceptedStatuses depends on it: "diff --quiet" exits
    // with 1 only while file.txt differs from the index.
    QVERIFY(file.open(QIODevice::Append));
    file.write("two\n");
}

void TestGitRunner::wholeOutputAndTrimmedOutput()
{
    const GitCommandResult result = runGit(m_git, {"symbolic-ref", "HEAD"}, m_repo);
    // run hands back the output with its newline, while checked, below, returns the same text
    // trimmed.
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

    // "diff --quiet" reports a difference through status 1 and prints nothing, so it tells an
    // accepted status from a refused one with no output involved.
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

    // The set names every status that counts as success. With {0, 1} status 1 yields a value; with
    // {0} the same run yields an error.
    const auto outcome = awaitWithin(m_git.checked(args, m_repo, {}, QSet<qint32>(accept.cbegin(), accept.cend())), 10000);
    QVERIFY(outcome.finished);
    QCOMPARE(bool(outcome.error), fails);
    if (!fails) {
        QCOMPARE(*outcome.value, QString());
        return;
    }
    try {
        // An exception_ptr cannot be looked into directly, so it is thrown again to reach the
        // GitError. The expected command text holds only the caller's arguments, joined by blanks.
        std::rethrow_exception(outcome.error);
    } catch (const GitError &error) {
        QCOMPARE(error, GitError::commandFailed(QStringLiteral("git ") + args.join(u' '), status, stderrText));
    }
}

void TestGitRunner::environment_data()
{
    QTest::addColumn<Environment>("env");
    QTest::addColumn<QString>("seen");
    // The four fields are the prompt switch, the optional locks switch, the target of stdin and
    // the extra variable, with "-" standing for an unset one.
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
    // The shell that git starts prints what it inherited, so this checks the environment as it
    // arrives behind git. The stdin target is read through /proc, which ties the test to Linux.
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
    // Read after the fake is in place, because the child is expected to report exactly the PATH in
    // force at the call.
    const QString path = qEnvironmentVariable("PATH");
    // The caller's arguments come last, after the runner's own settings.
    const GitCommandResult byName = runGit(m_git, {"a b", "c"}, m_repo);
    // Only the start and the end are compared, since the runner's own settings stand between them.
    // The blank in "a b" shows that arguments are not split again.
    QVERIFY(byName.stdoutText.startsWith(path + QStringLiteral("\n")));
    QVERIFY(byName.stdoutText.endsWith(QStringLiteral("\na b\nc\n")));
    // For another tool the whole output is compared: the PATH and "d" alone, so no git settings
    // are put in front.
    const GitCommandResult byPath = runGit(GitRunner::otherTool(fake), {"d"}, m_repo);
    QCOMPARE(byPath.stdoutText, path + QStringLiteral("\nd\n"));
}

void TestGitRunner::gitNotOnPath()
{
    TestEnvironment env;
    env.setVariable("PATH", QFile::encodeName(env.root()));
    const GitCommandResult result = runGit(m_git, {"status"}, m_repo);
    // The program that does start is env, which exits with 127 when it cannot find git. The
    // outcome is therefore an ordinary result and not a spawn failure.
    QCOMPARE(result.status, 127);
    QVERIFY(result.stderrText.contains(QStringLiteral("git")));
    QVERIFY(result.stdoutText.isEmpty());
}

void TestGitRunner::spawnFailure_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<QString>("text");
    // The text names the executable even though the missing thing is the working directory.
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
    // The shell writes all of stdout before it starts on stderr, and both exceed a pipe's buffer.
    // A reader that waited for the end of stdout before turning to stderr would never get there.
    const GitCommandResult result = runGit(
        m_git,
        alias(QStringLiteral("head -c %1 /dev/zero | tr '\\0' a; printf '\\377\\376x' >&2; head -c %2 /dev/zero | tr '\\0' e >&2")
                  .arg(kOut)
                  .arg(kErr)),
        m_repo);
    QCOMPARE(result.status, 0);
    QCOMPARE(result.stdoutText.size(), kOut);
    QVERIFY(result.stdoutText == QString(kOut, u'a'));
    // Each of the two invalid bytes becomes one replacement character, so with the "x" the count
    // is 3 + 3,000,000 = 3,000,003.
    QCOMPARE(result.stderrText.size(), 3 + kErr);
    QCOMPARE(result.stderrText.left(4), QStringLiteral("\uFFFD\uFFFDxe"));
}

void TestGitRunner::twentyAtOnce()
{
    constexpr int kBytes = 300'000; // several pipe buffers on each stream
    const QStringList args = alias(QStringLiteral("head -c %1 /dev/zero | tr '\\0' o; head -c %1 /dev/zero | tr '\\0' e >&2").arg(kBytes));
    // A QCoro task starts running when it is created, so all twenty are under way before the first
    // is awaited.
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

    // Output from before the limit is kept, and the timeout is reported in the result instead of
    // being thrown.
    const GitCommandResult stuck = runGit(limited, alias(QStringLiteral("sleep 1000 & echo started; sleep 1000")), m_repo);
    QVERIFY(stuck.timedOut);
    QVERIFY(!stuck.ok());
    QCOMPARE(stuck.stdoutText, QStringLiteral("started\n"));

    const GitCommandResult quick = runGit(m_git.withTimeLimit(std::chrono::seconds(60)), {"symbolic-ref", "HEAD"}, m_repo);
    QCOMPARE(quick, (GitCommandResult{0, "refs/heads/main\n", "", false}));
}

// Git gets no more address space than it is given, and so does what it starts; it stays the
// process the runner watches, so the time limit still ends it.
void TestGitRunner::addressSpaceLimit()
{
    // 512 shifted left by 20 bits is 536,870,912 bytes, the figure expected below for both the
    // soft and the hard limit.
    const GitRunner limited = m_git.withAddressSpaceLimit(quint64(512) << 20);
    // grep reads its own limits, two steps below git, which shows that the limit is inherited.
    // simplified() folds the column padding into single blanks.
    const GitCommandResult limits = runGit(limited, alias(QStringLiteral("grep 'Max address space' /proc/self/limits")), m_repo);
    QVERIFY2(limits.ok() && limits.stdoutText.simplified() == QStringLiteral("Max address space 536870912 536870912 bytes"),
             qPrintable(limits.stdoutText + limits.stderrText));

    // The second limit is set on the runner that already has the first, so both apply to one run.
    const GitCommandResult stuck = runGit(limited.withTimeLimit(std::chrono::milliseconds(200)),
                                          alias(QStringLiteral("sleep 1000 & echo started; sleep 1000")), m_repo);
    QVERIFY(stuck.timedOut);
    QCOMPARE(stuck.stdoutText, QStringLiteral("started\n"));
}

void TestGitRunner::errorText_data()
{
    // The number serves both as the index into the list in errorText and as the expected value of
    // kind(), so rows, list and enumeration must keep one order.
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
    // Compares the error with every entry, itself included: only the entry at its own index may be
    // equal.
    for (int other = 0; other < errors.size(); ++other)
        QCOMPARE(error == errors.at(other), other == kind);
    // For kind 1 this differs in the status alone, 1 against 128, so equality must look at the
    // details and not just the kind.
    QVERIFY(error != GitError::commandFailed(QStringLiteral("git fetch origin"), 1, QStringLiteral("fatal: \"x\"\n")));
}

// What the window shows of a git error: git's own words, never the error's inner form.
void TestGitRunner::plainErrorText_data()
{
    QTest::addColumn<QString>("stderrText");
    QTest::addColumn<QString>("plain");
    QTest::newRow("fatal after progress")
        << "Cloning into '/src/app'...\nfatal: repository '/x' does not exist\n" << "fatal: repository '/x' does not exist";
    // The address and port are picked out of a longer sentence, and git's wording gives way to a
    // short one.
    QTest::newRow("http, refused")
        << "Cloning into 'a'...\nfatal: unable to access 'http://127.0.0.1:9/a.git/': Failed to connect to 127.0.0.1 "
           "port 9 after 0 ms: Couldn't connect to server\n"
        << "Could not reach 127.0.0.1:9: connection refused";
    QTest::newRow("http, timed out")
        << "fatal: unable to access 'https://h/a.git/': Failed to connect to h port 443 after 5 ms: Connection timed out"
        << "Could not reach h:443: connection timed out";
    // The cause stands in the line from ssh; the "fatal:" line after it says only that reading
    // failed, so it is not what is shown.
    QTest::newRow("ssh, refused")
        << "Cloning into 'a'...\nssh: connect to host 127.0.0.1 port 9: Connection refused\nfatal: Could not read from "
           "remote repository.\n\nPlease make sure you have the correct access rights\nand the repository exists.\n"
        << "Could not reach 127.0.0.1:9: connection refused";
    QTest::newRow("two causes") << "error: src refspec x does not match any\nerror: failed to push some refs\n"
                                << "error: src refspec x does not match any\nerror: failed to push some refs";
    // With no "fatal:" or "error:" line, the last line that is not empty is used, here past the
    // blank one at the end.
    QTest::newRow("no prefix, last line") << "warning: x\nsomething broke\n\n" << "something broke";
    QTest::newRow("nothing said") << "" << "";
}

void TestGitRunner::plainErrorText()
{
    QFETCH(QString, stderrText);
    QFETCH(QString, plain);
    QCOMPARE(GitError::plainMessage(stderrText), plain);
    const GitError failed = GitError::commandFailed(QStringLiteral("git clone -- u d"), 128, stderrText);
    // When git said nothing, the command and its status take the place of the empty message.
    QCOMPARE(failed.userText(), plain.isEmpty() ? QStringLiteral("git clone -- u d failed with status 128") : plain);
    QCOMPARE(describe(std::make_exception_ptr(failed)), failed.userText());
}

void TestGitRunner::configChangeSeenByTheNextCall_data()
{
    QTest::addColumn<ConfigChange>("change");
    QTest::addColumn<QString>("sshCommand"); // what git then uses: the user's own, or plain ssh
    const QString plainSsh = QStringLiteral("ssh");

    QTest::newRow("repository config gains a filter") << ConfigChange::repositoryGainsFilter << plainSsh;
    QTest::newRow("repository config rewritten in place, times kept") << ConfigChange::rewrittenInPlace << plainSsh;
    QTest::newRow("worktree config created") << ConfigChange::worktreeConfigCreated << plainSsh;
    QTest::newRow("missing included file created") << ConfigChange::includedFileCreated << plainSsh;
    QTest::newRow("branch switch brings a conditional include") << ConfigChange::branchSwitchIncludes << plainSsh;
    QTest::newRow("linked worktree's .git names another repository") << ConfigChange::dotGitRedirected << plainSsh;
    // The repository's own setting is in force nowhere in this table. Where the global, XDG or
    // system file names a command, that one is expected, as "ssh-two" is here after "ssh-one".
    QTest::newRow("global file changed") << ConfigChange::globalChanged << QStringLiteral("ssh-two");
    QTest::newRow("XDG global file created") << ConfigChange::xdgCreated << QStringLiteral("ssh-xdg");
    QTest::newRow("system file created") << ConfigChange::systemCreated << QStringLiteral("ssh-system");
}

void TestGitRunner::configChangeSeenByTheNextCall()
{
    QFETCH(ConfigChange, change);
    QFETCH(QString, sshCommand);

    ListingScene s;
    // Comes before the wait, so that the listing being kept already describes the prepared
    // configuration.
    s.prepare(change);
    // Until the files are old enough to be told apart from a later change, nothing is kept.
    QTRY_VERIFY_WITH_TIMEOUT(s.listingKept(), 20000);
    // Confirms a clean start: a marker found after the change can then only come from the change.
    QVERIFY(!QFile::exists(s.marker()));

    s.make(change);
    // Observed once, with no retry, because the first call after the change must already see it.
    QCOMPARE(s.observe(), sshCommand);
    QVERIFY2(!QFile::exists(s.marker()), "git ran the filter the new configuration names");
}

QTEST_GUILESS_MAIN(TestGitRunner)
#include "tst_gitrunner.moc"
