#include "Credentials/GitHubCredentialProvisioner.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using namespace kelvane;
namespace P = GitHubCredentialProvisioner;

namespace {

const QString kKey = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----");

mode_t modeOf(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

GitHubCredentialConfig sshConfig(bool sign, std::optional<QString> passphrase = std::nullopt)
{
    GitHubCredentialConfig c;
    c.mode = GitHubAuthMode::ssh;
    c.sshPrivateKey = kKey;
    c.sshPassphrase = std::move(passphrase);
    c.signCommits = sign;
    return c;
}

} // namespace

class TestGitHubProvisioner final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void signingOff_data();
    void signingOff();
    void signingWithKey();
    void signingWithPassphrase();
    void hostToken();
    void hostSSH();
    void knownHosts();
    void plantedLinksAreReplaced();
    void linksLeftInTheHome_data();
    void linksLeftInTheHome();
    void extraConfigOffersNoOtherKey_data();
    void extraConfigOffersNoOtherKey();
    void aLaterProvisionTakesAwayWhatItDoesNotWrite_data();
    void aLaterProvisionTakesAwayWhatItDoesNotWrite();

private:
    std::unique_ptr<test::TestEnvironment> m_env;
    [[nodiscard]] QStringList tmpEntries() const
    {
        return QDir(m_env->path(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

void TestGitHubProvisioner::init()
{
    m_env = std::make_unique<test::TestEnvironment>();
    QDir().mkpath(m_env->path(QStringLiteral("tmp")));
    m_env->setVariable("TMPDIR", QFile::encodeName(m_env->path(QStringLiteral("tmp"))));
}

void TestGitHubProvisioner::cleanup()
{
    m_env.reset();
}

void TestGitHubProvisioner::signingOff_data()
{
    QTest::addColumn<GitHubCredentialConfig>("config");
    GitHubCredentialConfig token;
    token.mode = GitHubAuthMode::token;
    token.token = QStringLiteral("t");
    token.signCommits = true;
    token.sshPrivateKey = kKey;
    GitHubCredentialConfig emptyKey = sshConfig(true);
    emptyKey.sshPrivateKey = QString();

    QTest::newRow("switch off") << sshConfig(false);
    QTest::newRow("token mode") << token;
    QTest::newRow("empty key") << emptyKey;
    QTest::newRow("no credentials") << GitHubCredentialConfig{};
}

void TestGitHubProvisioner::signingOff()
{
    QFETCH(GitHubCredentialConfig, config);
    const P::CommitSigning signing = P::commitSigning(config);
    QCOMPARE(signing.flags, QStringList{});
    QCOMPARE(signing.env, Environment{});
    signing.cleanup();
    QCOMPARE(tmpEntries(), QStringList{});
}

void TestGitHubProvisioner::signingWithKey()
{
    const P::CommitSigning signing = P::commitSigning(sshConfig(true));
    const QStringList made = tmpEntries();
    QCOMPARE(made.size(), 1);
    QVERIFY(made.first().startsWith(QLatin1String("kelvane-gitsign-")));
    const QString folder = m_env->path(QStringLiteral("tmp/")) + made.first();
    const QString key = folder + QStringLiteral("/.kelvane-github-id");

    QCOMPARE(signing.flags, (QStringList{"-c", "gpg.format=ssh", "-c", "gpg.ssh.program=/usr/bin/ssh-keygen", "-c",
                                         "user.signingkey=" + key, "-c", "commit.gpgsign=true", "-c", "tag.gpgsign=true"}));
    QCOMPARE(signing.env, Environment{});
    QCOMPARE(modeOf(folder), mode_t(0700));
    QCOMPARE(modeOf(key), mode_t(0600));
    QCOMPARE(contents(key), kKey.toUtf8() + '\n');

    signing.cleanup();
    QCOMPARE(tmpEntries(), QStringList{});
}

void TestGitHubProvisioner::signingWithPassphrase()
{
    const P::CommitSigning signing = P::commitSigning(sshConfig(true, QStringLiteral("pass phrase")));
    const QString folder = m_env->path(QStringLiteral("tmp/")) + tmpEntries().value(0);
    const QString script = folder + QStringLiteral("/.kelvane-ssh-askpass");
    QCOMPARE(signing.env, (Environment{{QStringLiteral("SSH_ASKPASS"), script},
                                        {QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force")},
                                        {QStringLiteral("DISPLAY"), QStringLiteral(":0")}}));
    QCOMPARE(modeOf(script), mode_t(0700));
    QCOMPARE(modeOf(folder + QStringLiteral("/.kelvane-ssh-passphrase")), mode_t(0600));
    QCOMPARE(contents(folder + QStringLiteral("/.kelvane-ssh-passphrase")), QByteArray("pass phrase\n"));
    QCOMPARE(contents(script), QByteArray("#!/bin/sh\nexec cat '") + QFile::encodeName(folder) + "/.kelvane-ssh-passphrase'\n");
    signing.cleanup();
    QCOMPARE(tmpEntries(), QStringList{});
}

void TestGitHubProvisioner::hostToken()
{
    GitHubCredentialConfig c;
    c.mode = GitHubAuthMode::token;
    c.token = QStringLiteral("tok");
    c.signCommits = c.ghForceSSH = c.gitForceSSH = true; // no effect in token mode
    const P::HostCredentials host = P::provisionHost(c);
    const QString folder = m_env->path(QStringLiteral("tmp/")) + tmpEntries().value(0);
    QVERIFY(folder.contains(QLatin1String("kelvane-githost-")));
    QCOMPARE(host.env, (Environment{{QStringLiteral("GITHUB_TOKEN"), QStringLiteral("tok")},
                                     {QStringLiteral("GH_TOKEN"), QStringLiteral("tok")},
                                     {QStringLiteral("GIT_CONFIG_COUNT"), QStringLiteral("2")},
                                     {QStringLiteral("GIT_CONFIG_KEY_0"), QStringLiteral("credential.helper")},
                                     {QStringLiteral("GIT_CONFIG_VALUE_0"), QString()},
                                     {QStringLiteral("GIT_CONFIG_KEY_1"), QStringLiteral("credential.helper")},
                                     {QStringLiteral("GIT_CONFIG_VALUE_1"), "store --file='" + folder + "/.kelvane-git-credentials'"}}));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral(".kelvane-git-credentials")});
    QCOMPARE(contents(folder + QStringLiteral("/.kelvane-git-credentials")), QByteArray("https://x-access-token:tok@github.com\n"));
    host.cleanup();
    QCOMPARE(tmpEntries(), QStringList{});

    const P::HostCredentials none = P::provisionHost(GitHubCredentialConfig{});
    QCOMPARE(none.env, Environment{});
    none.cleanup();
    QCOMPARE(tmpEntries(), QStringList{});
}

void TestGitHubProvisioner::hostSSH()
{
    GitHubCredentialConfig c = sshConfig(true);
    c.mode = GitHubAuthMode::managed;
    c.gitForceSSH = true;
    c.sshConfig = QStringLiteral(" \n\t ");
    const QString home = m_env->path(QStringLiteral("it's home"));
    QDir().mkpath(home);

    const Environment env = P::provision(c, home, QStringLiteral("/home/agent"));

    QCOMPARE(env.value(QStringLiteral("GIT_SSH_COMMAND")),
             QStringLiteral("ssh -i '/home/agent/.kelvane-github-id' -o IdentitiesOnly=yes -o IdentityAgent=none"
                            " -o StrictHostKeyChecking=yes -o 'UserKnownHostsFile=\"/home/agent/.kelvane-known-hosts\"' -F /dev/null"));
    QCOMPARE(contents(home + QStringLiteral("/.kelvane-known-hosts")), QByteArray(P::kPublicHostKeys));
    QCOMPARE(env.value(QStringLiteral("GIT_CONFIG_COUNT")), QStringLiteral("6"));
    QCOMPARE(env.value(QStringLiteral("GIT_CONFIG_KEY_2")), QStringLiteral("user.signingkey"));
    QCOMPARE(env.value(QStringLiteral("GIT_CONFIG_VALUE_2")), QStringLiteral("/home/agent/.kelvane-github-id"));
    QCOMPARE(env.value(QStringLiteral("GIT_CONFIG_KEY_5")), QStringLiteral("url.git@github.com:.insteadOf"));
    QCOMPARE(env.value(QStringLiteral("GIT_CONFIG_VALUE_5")), QStringLiteral("https://github.com/"));
    QVERIFY(!env.contains(QStringLiteral("GH_TOKEN")));
    QVERIFY(!env.contains(QStringLiteral("SSH_ASKPASS")));
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/.kelvane-ssh-config")));
    QCOMPARE(modeOf(home + QStringLiteral("/.kelvane-github-id")), mode_t(0600));

    // Paths seen by the process are quoted for the shell, a single quote as '\''.
    const Environment quoted = P::provision(c, home, home);
    QVERIFY2(quoted.value(QStringLiteral("GIT_SSH_COMMAND")).startsWith(QStringLiteral("ssh -i '") + m_env->path(QStringLiteral("it'\\''s home"))),
             qPrintable(quoted.value(QStringLiteral("GIT_SSH_COMMAND"))));
}

void TestGitHubProvisioner::knownHosts()
{
    // The shipped lines are GitHub's published keys: their fingerprints are the published ones.
    GitHubCredentialConfig c = sshConfig(false);
    c.knownHosts = QStringLiteral("  [127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n");
    const QString home = m_env->path(QStringLiteral("home"));
    (void)P::provision(c, home, home);
    const QString file = home + QStringLiteral("/.kelvane-known-hosts");
    QCOMPARE(contents(file), QByteArray(P::kPublicHostKeys)
                                 + "[127.0.0.1]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n");
    QCOMPARE(modeOf(file), mode_t(0600));
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/ssh-keygen")))
        QSKIP("ssh-keygen is not installed (package openssh-client)");
    QProcess keygen;
    keygen.start(QStringLiteral("/usr/bin/ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("sha256"),
                                                          QStringLiteral("-f"), file});
    QVERIFY(keygen.waitForFinished(20000));
    const QString listing = QString::fromUtf8(keygen.readAllStandardOutput());
    for (const char *fingerprint : {"SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU github.com (ED25519)",
                                    "SHA256:p2QAMXNIC1TJYWeIOttrVc98/R1BUFWu3/LiyKgUfQM github.com (ECDSA)",
                                    "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s github.com (RSA)"})
        QVERIFY2(listing.contains(QLatin1String(fingerprint)), qPrintable(listing));
}

void TestGitHubProvisioner::plantedLinksAreReplaced()
{
    // An agent-writable home may hold links planted under our file names: writing goes to a
    // fresh file in the home, never through the link.
    const QString home = m_env->path(QStringLiteral("agent-home"));
    const QString outside = m_env->path(QStringLiteral("outside"));
    QDir().mkpath(home);
    QDir().mkpath(outside);
    const QString victim = outside + QStringLiteral("/victim");
    QFile v(victim);
    QVERIFY(v.open(QIODevice::WriteOnly));
    v.write("precious\n");
    v.close();
    QFile::setPermissions(victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    QVERIFY(QFile::link(victim, home + QStringLiteral("/.kelvane-github-id")));
    QVERIFY(QFile::link(victim, home + QStringLiteral("/.kelvane-known-hosts")));
    QVERIFY(QFile::link(outside, home + QStringLiteral("/.kelvane-gh")));

    GitHubCredentialConfig c = sshConfig(true);
    c.ghForceSSH = true;
    (void)P::provision(c, home, home);

    QCOMPARE(contents(victim), QByteArray("precious\n"));
    QCOMPARE(modeOf(victim), mode_t(0604));
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"victim"});
    QVERIFY(!QFileInfo(home + QStringLiteral("/.kelvane-github-id")).isSymLink());
    QCOMPARE(contents(home + QStringLiteral("/.kelvane-github-id")), kKey.toUtf8() + '\n');
    QVERIFY(!QFileInfo(home + QStringLiteral("/.kelvane-gh")).isSymLink());
    QCOMPARE(contents(home + QStringLiteral("/.kelvane-gh/config.yml")), QByteArray("git_protocol: ssh\n"));
}

// The home is the agent's: a link it left where a secret goes must be replaced, never written
// through or have its target's mode changed.
void TestGitHubProvisioner::linksLeftInTheHome_data()
{
    QTest::addColumn<GitHubCredentialConfig>("config");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("hard");
    QTest::addColumn<int>("mode");

    GitHubCredentialConfig token;
    token.mode = GitHubAuthMode::token;
    token.token = QStringLiteral("tok");
    const GitHubCredentialConfig ssh = sshConfig(false, QStringLiteral("secret words"));
    QTest::newRow("token, symbolic") << token << ".kelvane-git-credentials" << false << 0600;
    QTest::newRow("token, hard") << token << ".kelvane-git-credentials" << true << 0600;
    QTest::newRow("key, symbolic") << ssh << ".kelvane-github-id" << false << 0600;
    QTest::newRow("key, hard") << ssh << ".kelvane-github-id" << true << 0600;
    QTest::newRow("passphrase, symbolic") << ssh << ".kelvane-ssh-passphrase" << false << 0600;
    QTest::newRow("askpass, hard") << ssh << ".kelvane-ssh-askpass" << true << 0700;
}

void TestGitHubProvisioner::linksLeftInTheHome()
{
    QFETCH(GitHubCredentialConfig, config);
    QFETCH(QString, file);
    QFETCH(bool, hard);
    QFETCH(int, mode);

    const QString home = m_env->path(QStringLiteral("agent-home"));
    const QString victim = m_env->path(QStringLiteral("victim"));
    QDir().mkpath(home);
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0644) == 0);
    const QByteArray planted = QFile::encodeName(home + QLatin1Char('/') + file);
    QVERIFY(hard ? ::link(QFile::encodeName(victim).constData(), planted.constData()) == 0
                 : ::symlink(QFile::encodeName(victim).constData(), planted.constData()) == 0);

    std::ignore = P::provision(config, home, home);

    QCOMPARE(contents(victim), QByteArray("precious"));
    QCOMPARE(modeOf(victim), mode_t(0644));
    struct stat info {};
    QVERIFY(::lstat(planted.constData(), &info) == 0);
    QVERIFY(S_ISREG(info.st_mode));
    QCOMPARE(info.st_nlink, nlink_t(1));
    QCOMPARE(int(info.st_mode & 07777), mode);
    QVERIFY(!contents(home + QLatin1Char('/') + file).isEmpty());
}

// The extra configuration may reach GitHub differently, never with another key or an agent:
// what ssh itself makes of the command shows it.
void TestGitHubProvisioner::extraConfigOffersNoOtherKey_data()
{
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QString>("port");

    QTest::newRow("identity file") << "Host github.com\n  Port 443\n  IdentityFile ~/.ssh/id_personal" << "443";
    QTest::newRow("with '=' and odd case") << "identityfile=/home/u/.ssh/id_personal\nPort 2222" << "2222";
    QTest::newRow("indented, tab") << "Host *\n\tIDENTITYFILE /home/u/.ssh/id_personal\n\tPort 443" << "443";
    QTest::newRow("certificate") << "CertificateFile /home/u/.ssh/id_personal-cert.pub" << "22";
    QTest::newRow("agent") << "Host github.com\n  IdentityAgent /run/user/1000/agent.sock\n  Port 443" << "443";
    QTest::newRow("only identities") << "IdentityFile /home/u/.ssh/id_personal\r\nIdentityAgent SSH_AUTH_SOCK" << "22";
}

void TestGitHubProvisioner::extraConfigOffersNoOtherKey()
{
    QFETCH(QString, extra);
    QFETCH(QString, port);
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/ssh")))
        QSKIP("ssh is not installed (package openssh-client)");
    GitHubCredentialConfig c = sshConfig(false);
    c.sshConfig = extra;
    const QString home = m_env->path(QStringLiteral("home"));
    QDir().mkpath(home);
    const Environment env = P::provision(c, home, home);

    QProcess ssh;
    ssh.start(QStringLiteral("/bin/sh"),
              {QStringLiteral("-c"), env.value(QStringLiteral("GIT_SSH_COMMAND")) + QStringLiteral(" -G github.com")});
    QVERIFY(ssh.waitForFinished(20000));
    QCOMPARE(ssh.exitCode(), 0);
    QStringList identities;
    QString shownPort;
    for (const QString &line : QString::fromUtf8(ssh.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QString keyword = line.section(QLatin1Char(' '), 0, 0);
        const QString value = line.section(QLatin1Char(' '), 1);
        if (keyword == QLatin1String("identityfile") || keyword == QLatin1String("certificatefile")
            || keyword == QLatin1String("identityagent"))
            identities << keyword + QLatin1Char(' ') + value;
        if (keyword == QLatin1String("port"))
            shownPort = value;
    }
    identities.sort();
    QCOMPARE(identities, (QStringList{QStringLiteral("identityagent none"),
                                      QStringLiteral("identityfile ") + home + QStringLiteral("/.kelvane-github-id")}));
    QCOMPARE(shownPort, port);
}

// A home is provisioned for every run: a credential cleared or changed since must not stay
// readable there. Links go themselves, never what they point at.
void TestGitHubProvisioner::aLaterProvisionTakesAwayWhatItDoesNotWrite_data()
{
    QTest::addColumn<GitHubCredentialConfig>("first");
    QTest::addColumn<GitHubCredentialConfig>("second");
    QTest::addColumn<QStringList>("left");

    GitHubCredentialConfig token;
    token.mode = GitHubAuthMode::token;
    token.token = QStringLiteral("tok");
    GitHubCredentialConfig cleared = token;
    cleared.token.reset();
    GitHubCredentialConfig full = sshConfig(true, QStringLiteral("secret words"));
    full.ghForceSSH = true;
    full.sshConfig = QStringLiteral("Host example\n  Port 2222");
    const GitHubCredentialConfig bare = sshConfig(false);
    const QStringList everySSHFile{".kelvane-gh", ".kelvane-github-id", ".kelvane-known-hosts", ".kelvane-ssh-askpass",
                                   ".kelvane-ssh-config", ".kelvane-ssh-passphrase"};

    QTest::newRow("token cleared") << token << cleared << QStringList{};
    QTest::newRow("no credentials") << token << GitHubCredentialConfig{} << QStringList{};
    QTest::newRow("token, then a key") << token << bare
                                       << QStringList{".kelvane-github-id", ".kelvane-known-hosts"};
    QTest::newRow("key with everything, then a token") << full << token << QStringList{".kelvane-git-credentials"};
    QTest::newRow("key with everything, then a bare key")
        << full << bare << QStringList{".kelvane-github-id", ".kelvane-known-hosts"};
    QTest::newRow("key with everything, cleared") << full << GitHubCredentialConfig{} << QStringList{};
    QTest::newRow("the same again") << full << full << everySSHFile;
}

void TestGitHubProvisioner::aLaterProvisionTakesAwayWhatItDoesNotWrite()
{
    QFETCH(GitHubCredentialConfig, first);
    QFETCH(GitHubCredentialConfig, second);
    QFETCH(QStringList, left);

    const QString home = m_env->path(QStringLiteral("agent-home"));
    QDir().mkpath(home);
    const QString own = home + QStringLiteral("/notes.txt"); // the agent's own file stays
    {
        QFile f(own);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("mine");
    }
    std::ignore = P::provision(first, home, home);
    QVERIFY(!QDir(home).entryList({QStringLiteral(".kelvane-*")}, QDir::AllEntries | QDir::Hidden).isEmpty());
    std::ignore = P::provision(second, home, home);
    QCOMPARE(QDir(home).entryList({QStringLiteral(".kelvane-*")}, QDir::AllEntries | QDir::Hidden | QDir::System,
                                  QDir::Name),
             left);
    QCOMPARE(contents(own), QByteArray("mine"));

    // A link the agent put where a file was goes, what it points at stays.
    const QString outside = m_env->path(QStringLiteral("outside"));
    QDir().mkpath(outside);
    const QString victim = outside + QStringLiteral("/victim");
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    QDir(home + QStringLiteral("/.kelvane-gh")).removeRecursively();
    QFile::remove(home + QStringLiteral("/.kelvane-git-credentials"));
    QVERIFY(QFile::link(outside, home + QStringLiteral("/.kelvane-gh")));
    QVERIFY(QFile::link(victim, home + QStringLiteral("/.kelvane-git-credentials")));
    std::ignore = P::provision(GitHubCredentialConfig{}, home, home);
    QCOMPARE(QDir(home).entryList({QStringLiteral(".kelvane-*")}, QDir::AllEntries | QDir::Hidden | QDir::System),
             QStringList{});
    QCOMPARE(contents(victim), QByteArray("precious"));
}

QTEST_GUILESS_MAIN(TestGitHubProvisioner)
#include "tst_githubprovisioner.moc"
