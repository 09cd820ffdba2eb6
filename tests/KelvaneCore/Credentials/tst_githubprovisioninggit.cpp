/*
 * Hands the credentials made by provision and commitSigning to the installed git, ssh, ssh-keygen
 * and sshd, and judges them by what those tools do. Each test builds a fixture, makes its keys or
 * tokens, provisions them and passes the returned environment to runTool, which lays it over the
 * test process's own. The cases go from a token answered by git credential fill, over the ssh
 * command line, to a listing fetched from a local sshd and a signed commit. Helpers that return
 * text report failure as an empty string, and runTool reports it as status -1, so callers check
 * before they go on.
 */
#include "Credentials/GitHubCredentialProvisioner.h"
#include "GitFixture.h"
#include "TestEnvironment.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>
#include <pwd.h>
#include <unistd.h>

using namespace kelvane;
namespace P = GitHubCredentialProvisioner;

// The provisioned files and environment as git, ssh and ssh-keygen themselves read them.
namespace {

struct ToolRun
{
    // Stays -1 for a tool that did not start or ran out of time, so a comparison with 0 catches
    // these as well as an ordinary failure.
    int status = -1;
    QString out;
    QString err;
};

// Runs a tool with the environment added to the test's own, to its end.
ToolRun runTool(const QString &program, const QStringList &args, const Environment &env, const QString &cwd,
                const QByteArray &input = {})
{
    QProcess process;
    // Starting from the inherited environment keeps PATH and the like; an entry of env replaces an
    // inherited one of the same name.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With 0 git fails instead of asking on a terminal, so a missing credential shows as an exit
    // status and not as a hang. Set before the loop, it can still be overridden by env.
    environment.insert(QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0"));
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(cwd);
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    // Gives the tool its end of input; one that reads to the end would otherwise wait until the
    // time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // The exit code means nothing after a crash, so a crash becomes -1, though its output is still
    // handed back.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// Lets ssh-keygen write the pair to path and path.pub and returns the private half. An empty
// passphrase gives an unencrypted key. The path must be unused: ssh-keygen asks before it
// overwrites, and here it has no input to read an answer from.
QString makeKey(const QString &path, const QString &passphrase)
{
    const ToolRun made =
        runTool(QStringLiteral("/usr/bin/ssh-keygen"),
                {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                 passphrase, QStringLiteral("-C"), QStringLiteral("test"), QStringLiteral("-f"), path},
                {}, QDir::tempPath());
    if (made.status != 0)
        return {};
    QFile key(path);
    return key.open(QIODevice::ReadOnly) ? QString::fromUtf8(key.readAll()) : QString();
}

// An OpenSSH server of the test's own on a loopback port, accepting one public key for the
// user running the test; stopped when this goes.
class LoopbackSSHServer final
{
public:
    // Does the whole set-up and returns at the first step that fails, with m_ready still false.
    // Callers must check ready() before they use the port.
    LoopbackSSHServer(const QString &folder, const QString &authorizedKey)
        : m_folder(folder)
    {
        QDir().mkpath(folder);
        // Made without a passphrase, as nobody is there to type one when sshd loads it. The
        // returned text only tells whether the key was made; sshd reads the file.
        m_hostKey = makeKey(folder + QStringLiteral("/host_key"), QString());
        QFile keys(folder + QStringLiteral("/authorized_keys"));
        if (m_hostKey.isEmpty() || !keys.open(QIODevice::WriteOnly) || keys.write(authorizedKey.toUtf8()) < 0)
            return;
        // Closing writes out the buffered content before sshd opens the file.
        keys.close();
        QTcpServer probe; // a free port, given back just before sshd binds it
        if (!probe.listen(QHostAddress::LocalHost))
            return;
        m_port = probe.serverPort();
        probe.close();
        // StrictModes no keeps sshd from refusing the key over the owner or mode of the folders
        // above it. With passwords and keyboard-interactive login off, the login rests on the key,
        // and prohibit-password still admits root by key when the tests run as root.
        const QString config = QStringLiteral("ListenAddress 127.0.0.1:%1\nHostKey %2/host_key\n"
                                              "AuthorizedKeysFile %2/authorized_keys\nPidFile none\nUsePAM no\n"
                                              "StrictModes no\nPasswordAuthentication no\n"
                                              "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n")
                                   .arg(m_port)
                                   .arg(folder);
        QFile file(folder + QStringLiteral("/sshd_config"));
        if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
            return;
        file.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // In the foreground (-D) sshd stays the process that m_process holds, so terminate()
        // reaches it. It logs to stderr (-e), and it insists on being started by an absolute path.
        m_process.start(QStringLiteral("/usr/sbin/sshd"),
                        {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), file.fileName()});
        if (!m_process.waitForStarted(10000))
            return;
        // A started process need not be listening yet, so the loop tries to connect until it gets
        // through, 10 seconds have passed or sshd has exited, as it does when it cannot bind the
        // port.
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(200)) {
                m_ready = true;
                return;
            }
            // Turns the event loop as well as waiting, which lets m_process notice that sshd has
            // exited; state() could otherwise stay at Running until the deadline.
            QTest::qWait(50);
        }
    }
    ~LoopbackSSHServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }
    LoopbackSSHServer(const LoopbackSSHServer &) = delete;
    LoopbackSSHServer &operator=(const LoopbackSSHServer &) = delete;

    [[nodiscard]] bool ready() const { return m_ready; }
    // Empties the buffer: a second call returns just what has arrived since the first.
    [[nodiscard]] QString log() { return QString::fromUtf8(m_process.readAll()); }
    [[nodiscard]] quint16 port() const { return m_port; }
    // The known-hosts line for this server.
    [[nodiscard]] QString knownHostsLine() const
    {
        QFile pub(m_folder + QStringLiteral("/host_key.pub"));
        if (!pub.open(QIODevice::ReadOnly))
            return {};
        const QStringList fields = QString::fromUtf8(pub.readAll()).split(QLatin1Char(' '));
        // A public key file holds type, key and comment split by blanks, so fields 0 and 1 are
        // what known hosts need and the comment is dropped. The bracketed form with the port is
        // the one ssh looks up for a port other than 22.
        return QStringLiteral("[127.0.0.1]:%1 %2 %3").arg(m_port).arg(fields.value(0), fields.value(1));
    }

private:
    QString m_folder;
    QString m_hostKey;
    quint16 m_port = 0;
    QProcess m_process;
    bool m_ready = false;
};

// The login name of the effective user, since an sshd started by an ordinary user can log in no
// other. Empty when the id has no passwd entry.
QString userName()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// A missing file and an empty one give the same result.
QString readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// QtTest calls a slot ending in _data first to fill the table, then runs the slot it is named
// after once for each row.
class TestGitHubProvisioningGit final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void credentialFill_data();
    void credentialFill();
    void sshCommand();
    void loopbackServer_data();
    void loopbackServer();
    void signedCommit_data();
    void signedCommit();
};

// A skip in initTestCase skips all tests of the class. sshd is left out here because
// loopbackServer alone needs it and looks for it itself.
void TestGitHubProvisioningGit::initTestCase()
{
    for (const char *tool : {"/usr/bin/ssh-keygen", "/usr/bin/ssh"}) {
        if (!QFileInfo::exists(QString::fromLatin1(tool)))
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (package openssh-client)").arg(QLatin1String(tool))));
    }
}

void TestGitHubProvisioningGit::credentialFill_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("host");
    QTest::newRow("plain") << QStringLiteral("ghp_plainToken123") << QStringLiteral("github.com");
    // In a URL the colon, the slash, the at sign and the percent sign would each split or change
    // this token if it were put there unescaped.
    QTest::newRow("url characters") << QStringLiteral("to:k@en/with%sign+") << QStringLiteral("github.com");
    QTest::newRow("other host") << QStringLiteral("t0k") << QStringLiteral("git.example.test");
}

void TestGitHubProvisioningGit::credentialFill()
{
    QFETCH(QString, token);
    QFETCH(QString, host);
    test::GitFixture fx;
    // A helper of the user's that would answer first if ours did not clear the list.
    fx.git({QStringLiteral("config"), QStringLiteral("--global"), QStringLiteral("credential.helper"),
            QStringLiteral("!f() { echo username=global; echo password=global-secret; }; f")},
           fx.path(QString()));
    // The apostrophe and the blanks break a shell command that holds this path without proper
    // quoting.
    const QString home = fx.path(QStringLiteral("it's a home"));
    QVERIFY(QDir().mkpath(home));

    GitHubCredentialConfig config;
    config.mode = GitHubAuthMode::token;
    config.token = token;
    config.host = host;
    const Environment env = P::provision(config, home, home);

    // The request ends at an empty line, hence the doubled newline. The whole answer is compared
    // below, so a line too many fails as well as a wrong user name.
    const ToolRun fill = runTool(QStringLiteral("git"), {QStringLiteral("credential"), QStringLiteral("fill")}, env,
                                 home, "protocol=https\nhost=" + host.toUtf8() + "\n\n");
    QCOMPARE(fill.status, 0);
    QCOMPARE(fill.out, QStringLiteral("protocol=https\nhost=") + host
                           + QStringLiteral("\nusername=x-access-token\npassword=") + token + QLatin1Char('\n'));
}

void TestGitHubProvisioningGit::sshCommand()
{
    test::GitFixture fx;
    const QString bare =
        fx.makeBareWithBranch(QStringLiteral("remote.git"), QStringLiteral("main"), QStringLiteral("a.txt"), "a\n");
    const QString home = fx.path(QStringLiteral("it's a home"));
    QVERIFY(QDir().mkpath(home));
    const QString key = makeKey(fx.path(QStringLiteral("key")), QString());
    QVERIFY(!key.isEmpty());

    GitHubCredentialConfig config;
    config.mode = GitHubAuthMode::ssh;
    config.sshPrivateKey = key;
    const Environment env = P::provision(config, home, home);
    // Run through sh below because git also hands this variable to a shell, so the quoting around
    // the home folder is undone in the same way.
    const QString command = env.value(QStringLiteral("GIT_SSH_COMMAND"));

    // What the real ssh client makes of the command line: our key, our known hosts, checked.
    const ToolRun effective = runTool(QStringLiteral("/bin/sh"),
                                      {QStringLiteral("-c"), command + QStringLiteral(" -G github.com")}, {}, home);
    QVERIFY2(effective.status == 0, qPrintable(effective.err));
    const QStringList lines = effective.out.split(QLatin1Char('\n'));
    QVERIFY(lines.contains(QStringLiteral("identityfile ") + home + QStringLiteral("/.kelvane-github-id")));
    QVERIFY(lines.contains(QStringLiteral("userknownhostsfile ") + home + QStringLiteral("/.kelvane-known-hosts")));
    // With -G ssh prints the settings it arrived at, without connecting: names in lower case, and
    // yes shown as true for this option.
    QVERIFY(lines.contains(QStringLiteral("stricthostkeychecking true")));
    QVERIFY(lines.contains(QStringLiteral("identitiesonly yes")));
    // The shipped keys are found for the host.
    const ToolRun known = runTool(QStringLiteral("/usr/bin/ssh-keygen"),
                                  {QStringLiteral("-F"), QStringLiteral("github.com"), QStringLiteral("-f"),
                                   home + QStringLiteral("/.kelvane-known-hosts")},
                                  {}, home);
    // ssh-keygen -F exits with 0 only if it found a line for the host, so the status is enough.
    QCOMPARE(known.status, 0);

    // git runs the command: a stand-in ssh records its arguments and serves the bare repository.
    test::FakeExecutables fakes;
    const QString log = fx.path(QStringLiteral("ssh-args"));
    // Writes one argument to a line, then runs the last one, the remote command git built, in a
    // local shell. With 14 arguments, for instance, eval sees last=${14}. The script comes this
    // late because the -G run above needs the real ssh.
    fakes.addScript(QStringLiteral("ssh"), QStringLiteral("printf '%s\\n' \"$@\" > '") + log
                                               + QStringLiteral("'\neval \"last=\\${$#}\"\nexec sh -c \"$last\"\n"));
    const ToolRun listed = runTool(QStringLiteral("git"),
                                   {QStringLiteral("ls-remote"), QStringLiteral("git@github.com:") + bare}, env, home);
    QCOMPARE(listed.status, 0);
    QVERIFY2(listed.out.contains(QLatin1String("refs/heads/main")), qPrintable(listed.out + listed.err));
    QFile recorded(log);
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    const QStringList args = QString::fromUtf8(recorded.readAll()).split(QLatin1Char('\n'));
    // The shell's quotes are gone by now. The double quotes left around the known-hosts path are
    // for ssh, which splits this option at blanks and would take the home folder for several
    // files.
    const QStringList expectedStart{
        QStringLiteral("-i"),
        home + QStringLiteral("/.kelvane-github-id"),
        QStringLiteral("-o"),
        QStringLiteral("IdentitiesOnly=yes"),
        QStringLiteral("-o"),
        QStringLiteral("IdentityAgent=none"),
        QStringLiteral("-o"),
        QStringLiteral("StrictHostKeyChecking=yes"),
        QStringLiteral("-o"),
        QStringLiteral("UserKnownHostsFile=\"") + home + QStringLiteral("/.kelvane-known-hosts\""),
        QStringLiteral("-F"),
        QStringLiteral("/dev/null")};
    QCOMPARE(args.mid(0, expectedStart.size()), expectedStart);
    QVERIFY(args.contains(QStringLiteral("git@github.com")));
    QFile keyFile(home + QStringLiteral("/.kelvane-github-id"));
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(keyFile.readAll()), key);
}

void TestGitHubProvisioningGit::loopbackServer_data()
{
    QTest::addColumn<bool>("hostListed");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<bool>("reached");
    QTest::newRow("listed host") << true << QString() << true;
    QTest::newRow("listed host, key with passphrase") << true << QStringLiteral("it's a pass phrase") << true;
    // The server's key is in no known-hosts line: refused, and not written down for next time.
    QTest::newRow("unlisted host") << false << QString() << false;
}

// A reached row has to list the branch. The unlisted one has to fail at the host key check and not
// for another reason, which is why the message is looked for.
void TestGitHubProvisioningGit::loopbackServer()
{
    QFETCH(bool, hostListed);
    QFETCH(QString, passphrase);
    QFETCH(bool, reached);
    if (!QFileInfo::exists(QStringLiteral("/usr/sbin/sshd")))
        QSKIP("sshd is not installed (package openssh-server)");
    // sshd run by root insists on its privilege-separation folder, which only a started
    // service would have made.
    if (::geteuid() == 0 && !QFileInfo::exists(QStringLiteral("/run/sshd"))
        && !QDir().mkpath(QStringLiteral("/run/sshd")))
        QSKIP("sshd run as root needs /run/sshd");

    test::GitFixture fx;
    const QString bare =
        fx.makeBareWithBranch(QStringLiteral("remote.git"), QStringLiteral("main"), QStringLiteral("a.txt"), "a\n");
    // The private half goes into the config and the public half to the server, so the login
    // depends on the provisioned key and its passphrase.
    const QString key = makeKey(fx.path(QStringLiteral("client_key")), passphrase);
    QVERIFY(!key.isEmpty());
    // Declared after fx and so destroyed before it: sshd has ended by the time the fixture goes.
    LoopbackSSHServer server(fx.path(QStringLiteral("sshd")), readAll(fx.path(QStringLiteral("client_key.pub"))));
    QVERIFY2(server.ready(), qPrintable(server.log()));

    const QString home = fx.path(QStringLiteral("it's a home"));
    QVERIFY(QDir().mkpath(home));
    GitHubCredentialConfig config;
    config.mode = GitHubAuthMode::ssh;
    config.sshPrivateKey = key;
    if (!passphrase.isEmpty())
        config.sshPassphrase = passphrase;
    // The host key is fresh for this run, so ssh can know it through this line alone; leaving the
    // line out makes the unlisted case.
    if (hostListed)
        config.knownHosts = server.knownHostsLine();
    Environment env = P::provision(config, home, home);
    env.insert(QStringLiteral("SSH_AUTH_SOCK"), QString()); // no agent with keys of its own
    const QString knownHostsFile = home + QStringLiteral("/.kelvane-known-hosts");
    const QString knownBefore = readAll(knownHostsFile);

    const QString address = QStringLiteral("ssh://%1@127.0.0.1:%2%3").arg(userName()).arg(server.port()).arg(bare);
    const ToolRun listed = runTool(QStringLiteral("git"), {QStringLiteral("ls-remote"), address}, env, home);
    if (reached) {
        // The server's log is added because the reason for a refused login is found there, while
        // the client is told little.
        QVERIFY2(listed.status == 0, qPrintable(listed.err + server.log()));
        QVERIFY2(listed.out.contains(QLatin1String("\trefs/heads/main")), qPrintable(listed.out));
    } else {
        QVERIFY(listed.status != 0);
        QVERIFY2(listed.err.contains(QLatin1String("Host key verification failed.")), qPrintable(listed.err));
    }
    QCOMPARE(readAll(knownHostsFile), knownBefore);
}

void TestGitHubProvisioningGit::signedCommit_data()
{
    QTest::addColumn<QString>("passphrase");
    QTest::newRow("no passphrase") << QString();
    QTest::newRow("passphrase") << QStringLiteral("it's a pass phrase");
}

void TestGitHubProvisioningGit::signedCommit()
{
    QFETCH(QString, passphrase);
    test::GitFixture fx;
    fx.makeRepository();
    const QString key = makeKey(fx.path(QStringLiteral("key")), passphrase);
    QVERIFY(!key.isEmpty());
    QFile pub(fx.path(QStringLiteral("key.pub")));
    QVERIFY(pub.open(QIODevice::ReadOnly));
    // An allowed-signers line is a pattern for the signer followed by the public key; the star
    // accepts whichever committer the fixture sets.
    const QString allowed = fx.write(fx.path(QString()), QStringLiteral("allowed_signers"), "* " + pub.readAll());

    GitHubCredentialConfig config;
    config.mode = GitHubAuthMode::ssh;
    config.signCommits = true;
    config.sshPrivateKey = key;
    if (!passphrase.isEmpty())
        config.sshPassphrase = passphrase;
    const P::CommitSigning signing = P::commitSigning(config);
    // An askpass program belongs to an encrypted key alone, so its absence without a passphrase is
    // checked too.
    QCOMPARE(signing.env.contains(QStringLiteral("SSH_ASKPASS")), !passphrase.isEmpty());

    Environment env = signing.env;
    env.insert(QStringLiteral("SSH_AUTH_SOCK"), QString()); // no agent to fall back on
    // The signing flags stand before commit because they are options of git itself and not of the
    // subcommand.
    const ToolRun committed = runTool(QStringLiteral("git"),
                                      signing.flags
                                          + QStringList{QStringLiteral("commit"), QStringLiteral("--allow-empty"),
                                                        QStringLiteral("-m"), QStringLiteral("signed")},
                                      env, fx.repo());
    QVERIFY2(committed.status == 0, qPrintable(committed.err));
    // Must follow the commit, the last step to use what signing set up. The check below brings its
    // own setting and an empty environment.
    signing.cleanup();

    const ToolRun verified = runTool(QStringLiteral("git"),
                                     {QStringLiteral("-c"), QStringLiteral("gpg.ssh.allowedSignersFile=") + allowed,
                                      QStringLiteral("verify-commit"), QStringLiteral("HEAD")},
                                     {}, fx.repo());
    QVERIFY2(verified.status == 0, qPrintable(verified.err));
    // verify-commit reports on stderr, so out would be the wrong place to look.
    QVERIFY2(verified.err.contains(QLatin1String("Good \"git\" signature")), qPrintable(verified.err));
}

QTEST_GUILESS_MAIN(TestGitHubProvisioningGit)
#include "tst_githubprovisioninggit.moc"
