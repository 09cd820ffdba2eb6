#include "Await.h"
#include "Credentials/ControlAPIKeyStore.h"
#include "Credentials/GitHubCredentialSettings.h"
#include "Credentials/GitHubCredentialStore.h"
#include "Credentials/GitHubHostCredentials.h"
#include "Credentials/ManagedSSHKey.h"
#include "Platform/InMemorySecretStore.h"
#include "Records/ContainerServiceSettings.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"
#include "Thrown.h"
#include "Util/FileError.h"

#include <QtCore/QDir>
#include <QtTest/QtTest>

using namespace kelvane;
namespace S = GitHubCredentialSettings;

namespace {

const QString kService = QString::fromLatin1(GitHubCredentialStore::kService);
const SecretStoreError kLocked(SecretStoreError::Kind::Locked, QStringLiteral("unlock the keyring and try again"));

QString account(GitHubSecret item)
{
    return GitHubCredentialStore::account(item);
}

} // namespace

class TestGitHubCredentials final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void authMode_data();
    void authMode();
    void availableInSandbox_data();
    void availableInSandbox();
    void textReaders();
    void current_data();
    void current();
    void currentWithUnreadableStore();
    void readerFeedsEachRun();
    void isActive_data();
    void isActive();
    void failedSaveKeepsTheOldItem();
    void itemsAreStoredUnchanged();
    void controlAPIKey();
    void controlAPIKeyErrors();
    void managedKeyGenerateAndRemove();
    void managedKeyExists();
    void keygenFailure_data();
    void keygenFailure();
    void managedKeyStoreFailure();

private:
    [[nodiscard]] QStringList keygenFolders() const
    {
        return QDir(m_env->path(QStringLiteral("tmp")))
            .entryList({QStringLiteral("kelvane-keygen-*")}, QDir::AllEntries | QDir::Hidden);
    }

    std::unique_ptr<test::TestEnvironment> m_env;
    std::shared_ptr<InMemorySecretStore> m_secrets;
    std::unique_ptr<GitHubCredentialStore> m_store;
    std::unique_ptr<SettingsStore> m_settings;
};

void TestGitHubCredentials::init()
{
    m_env = std::make_unique<test::TestEnvironment>();
    QDir().mkpath(m_env->path(QStringLiteral("tmp")));
    m_env->setVariable("TMPDIR", QFile::encodeName(m_env->path(QStringLiteral("tmp"))));
    m_secrets = std::make_shared<InMemorySecretStore>();
    m_store = std::make_unique<GitHubCredentialStore>(m_secrets);
    m_settings = std::make_unique<SettingsStore>();
}

void TestGitHubCredentials::cleanup()
{
    m_store.reset();
    m_secrets.reset();
    m_settings.reset();
    m_env.reset();
}

void TestGitHubCredentials::authMode_data()
{
    QTest::addColumn<std::optional<SettingsStore::Value>>("stored");
    QTest::addColumn<GitHubAuthMode>("expected");
    QTest::newRow("absent") << std::optional<SettingsStore::Value>() << GitHubAuthMode::none;
    QTest::newRow("token") << std::optional<SettingsStore::Value>(QStringLiteral("token")) << GitHubAuthMode::token;
    QTest::newRow("ssh") << std::optional<SettingsStore::Value>(QStringLiteral("ssh")) << GitHubAuthMode::ssh;
    QTest::newRow("managed") << std::optional<SettingsStore::Value>(QStringLiteral("managed"))
                             << GitHubAuthMode::managed;
    QTest::newRow("letter case") << std::optional<SettingsStore::Value>(QStringLiteral("Token"))
                                 << GitHubAuthMode::none;
    QTest::newRow("unknown") << std::optional<SettingsStore::Value>(QStringLiteral("gpg")) << GitHubAuthMode::none;
    QTest::newRow("not a string") << std::optional<SettingsStore::Value>(qint64(1)) << GitHubAuthMode::none;
}

void TestGitHubCredentials::authMode()
{
    QFETCH(std::optional<SettingsStore::Value>, stored);
    QFETCH(GitHubAuthMode, expected);
    if (stored)
        m_settings->setValue(QString(SettingsKeys::kGitHubAuthMode), *stored);
    QCOMPARE(S::authMode(*m_settings), expected);
}

void TestGitHubCredentials::availableInSandbox_data()
{
    QTest::addColumn<std::optional<SettingsStore::Value>>("stored");
    QTest::addColumn<bool>("expected");
    QTest::newRow("absent") << std::optional<SettingsStore::Value>() << true;
    QTest::newRow("false") << std::optional<SettingsStore::Value>(false) << false;
    QTest::newRow("true") << std::optional<SettingsStore::Value>(true) << true;
    QTest::newRow("string false") << std::optional<SettingsStore::Value>(QStringLiteral("false")) << true;
    QTest::newRow("zero") << std::optional<SettingsStore::Value>(qint64(0)) << true;
}

void TestGitHubCredentials::availableInSandbox()
{
    QFETCH(std::optional<SettingsStore::Value>, stored);
    QFETCH(bool, expected);
    if (stored)
        m_settings->setValue(QString(SettingsKeys::kGitHubAvailableInSandbox), *stored);
    QCOMPARE(ContainerServiceSettings::gitHubAvailableInSandbox(*m_settings), expected);
}

void TestGitHubCredentials::textReaders()
{
    QCOMPARE(S::sshConfig(*m_settings), std::nullopt);
    QCOMPARE(S::managedPublicKey(*m_settings), std::nullopt);
    QCOMPARE(S::host(*m_settings), QStringLiteral("github.com"));
    QVERIFY(!S::signCommitsWithSSHKey(*m_settings) && !S::ghForceSSH(*m_settings) && !S::gitForceSSH(*m_settings));

    m_settings->setString(QString(SettingsKeys::kGitHubSSHConfig), QStringLiteral(" \n\t \n"));
    m_settings->setString(QString(SettingsKeys::kGitHubManagedPublicKey), QString());
    m_settings->setString(QString(SettingsKeys::kGitHubHost), QStringLiteral("  "));
    QCOMPARE(S::sshConfig(*m_settings), std::nullopt);
    QCOMPARE(S::managedPublicKey(*m_settings), std::nullopt);
    QCOMPARE(S::host(*m_settings), QStringLiteral("github.com"));

    m_settings->setString(QString(SettingsKeys::kGitHubSSHConfig), QStringLiteral("  Host *\n  Port 22\n\n"));
    m_settings->setString(QString(SettingsKeys::kGitHubManagedPublicKey), QStringLiteral(" ssh-ed25519 AAAA x \n"));
    m_settings->setString(QString(SettingsKeys::kGitHubHost), QStringLiteral(" git.example.test\n"));
    QCOMPARE(S::sshConfig(*m_settings), QStringLiteral("Host *\n  Port 22"));
    QCOMPARE(S::managedPublicKey(*m_settings), QStringLiteral(" ssh-ed25519 AAAA x \n")); // not trimmed
    QCOMPARE(S::host(*m_settings), QStringLiteral("git.example.test"));
}

void TestGitHubCredentials::current_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<std::optional<QString>>("key");
    QTest::addColumn<std::optional<QString>>("passphrase");
    QTest::addColumn<QStringList>("readAccounts");

    const QString token = account(GitHubSecret::token);
    QTest::newRow("none") << QStringLiteral("none") << std::optional<QString>() << std::optional<QString>()
                          << QStringList{token};
    QTest::newRow("token") << QStringLiteral("token") << std::optional<QString>() << std::optional<QString>()
                           << QStringList{token};
    QTest::newRow("ssh") << QStringLiteral("ssh") << std::optional<QString>(QStringLiteral("user key"))
                         << std::optional<QString>(QStringLiteral("")) // an empty item stays empty
                         << QStringList{account(GitHubSecret::sshPrivateKey), account(GitHubSecret::sshPassphrase),
                                        token};
    QTest::newRow("managed") << QStringLiteral("managed") << std::optional<QString>(QStringLiteral("managed key\n"))
                             << std::optional<QString>()
                             << QStringList{account(GitHubSecret::managedSSHPrivateKey), token};
}

void TestGitHubCredentials::current()
{
    QFETCH(QString, mode);
    QFETCH(std::optional<QString>, key);
    QFETCH(std::optional<QString>, passphrase);
    QFETCH(QStringList, readAccounts);

    m_secrets->setValue(kService, account(GitHubSecret::token), "tok");
    m_secrets->setValue(kService, account(GitHubSecret::sshPrivateKey), "user key");
    m_secrets->setValue(kService, account(GitHubSecret::sshPassphrase), "");
    m_secrets->setValue(kService, account(GitHubSecret::managedSSHPrivateKey), "managed key\n");
    m_settings->setString(QString(SettingsKeys::kGitHubAuthMode), mode);
    m_settings->setBool(QString(SettingsKeys::kGitHubSignCommitsSSH), true);
    m_settings->setBool(QString(SettingsKeys::kGitHubGitForceSSH), true);
    m_settings->setString(QString(SettingsKeys::kGitHubSSHConfig), QStringLiteral(" Port 2222 "));

    const GitHubCredentialConfig config = test::await(GitHubCredentialConfig::current(*m_store, *m_settings));

    GitHubCredentialConfig expected;
    expected.mode = S::authMode(*m_settings);
    expected.token = QStringLiteral("tok");
    expected.sshPrivateKey = key;
    expected.sshPassphrase = passphrase;
    expected.signCommits = true;
    expected.gitForceSSH = true;
    expected.sshConfig = QStringLiteral("Port 2222");
    QCOMPARE(config, expected);
    QStringList expectedLog;
    for (const QString &a : readAccounts)
        expectedLog << QStringLiteral("read ") + kService + QLatin1Char(' ') + a;
    QCOMPARE(m_secrets->log(), expectedLog);
}

void TestGitHubCredentials::currentWithUnreadableStore()
{
    m_secrets->setValue(kService, account(GitHubSecret::token), "tok");
    m_secrets->setValue(kService, account(GitHubSecret::sshPrivateKey), "user key");
    m_secrets->setFailure(kLocked);
    m_settings->setString(QString(SettingsKeys::kGitHubAuthMode), QStringLiteral("ssh"));
    const GitHubCredentialConfig config = test::await(GitHubCredentialConfig::current(*m_store, *m_settings));
    QCOMPARE(config.mode, GitHubAuthMode::ssh);
    QCOMPARE(config.token, std::nullopt);
    QCOMPARE(config.sshPrivateKey, std::nullopt);
    QVERIFY(!config.isActive());
}

void TestGitHubCredentials::readerFeedsEachRun()
{
    // What a backend is given: every run reads the items afresh and gets files for them.
    m_secrets->setValue(kService, account(GitHubSecret::token), "first");
    m_settings->setString(QString(SettingsKeys::kGitHubAuthMode), QStringLiteral("token"));
    ProvisionedGitHubCredentials credentials(GitHubCredentialConfig::reader(m_secrets, *m_settings));

    const auto tokenOfARun = [&] {
        const GitHubCredentialConfig config = test::await(credentials.current());
        const GitHubCredentialProvisioner::HostCredentials host = credentials.provisionHost(config);
        const QString token = host.env.value(QStringLiteral("GH_TOKEN"));
        host.cleanup();
        return token;
    };
    QCOMPARE(tokenOfARun(), QStringLiteral("first"));
    QCOMPARE(test::await(m_store->save(GitHubSecret::token, QStringLiteral("second"))), std::nullopt);
    QCOMPARE(tokenOfARun(), QStringLiteral("second"));
    m_settings->setString(QString(SettingsKeys::kGitHubAuthMode), QStringLiteral("none"));
    QCOMPARE(tokenOfARun(), QString());
    QCOMPARE(QDir(m_env->path(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{});
}

void TestGitHubCredentials::isActive_data()
{
    QTest::addColumn<GitHubAuthMode>("mode");
    QTest::addColumn<std::optional<QString>>("token");
    QTest::addColumn<std::optional<QString>>("key");
    QTest::addColumn<bool>("active");
    const auto text = [](const char *t) { return std::optional<QString>(QString::fromLatin1(t)); };
    QTest::newRow("none with both") << GitHubAuthMode::none << text("t") << text("k") << false;
    QTest::newRow("token") << GitHubAuthMode::token << text("t") << std::optional<QString>() << true;
    QTest::newRow("empty token") << GitHubAuthMode::token << text("") << text("k") << false;
    QTest::newRow("ssh") << GitHubAuthMode::ssh << std::optional<QString>() << text("k") << true;
    QTest::newRow("ssh empty key") << GitHubAuthMode::ssh << text("t") << text("") << false;
    QTest::newRow("managed no key") << GitHubAuthMode::managed << text("t") << std::optional<QString>() << false;
}

void TestGitHubCredentials::isActive()
{
    QFETCH(GitHubAuthMode, mode);
    QFETCH(std::optional<QString>, token);
    QFETCH(std::optional<QString>, key);
    QFETCH(bool, active);
    GitHubCredentialConfig config;
    config.mode = mode;
    config.token = token;
    config.sshPrivateKey = key;
    QCOMPARE(config.isActive(), active);
}

void TestGitHubCredentials::failedSaveKeepsTheOldItem()
{
    QCOMPARE(test::await(m_store->save(GitHubSecret::token, QStringLiteral("old"))), std::nullopt);
    m_secrets->setFailure(kLocked);
    const std::optional<SecretStoreError> error =
        test::await(m_store->save(GitHubSecret::token, QStringLiteral("new")));
    QCOMPARE(error, kLocked);
    QCOMPARE(error->description(), QStringLiteral("The secret store is locked: unlock the keyring and try again"));
    const GitHubSecretLoad failedLoad = test::await(m_store->load(GitHubSecret::token));
    QCOMPARE(failedLoad.error, kLocked);
    QCOMPARE(failedLoad.value, std::nullopt);

    m_secrets->setFailure(std::nullopt);
    QCOMPARE(test::await(m_store->load(GitHubSecret::token)).value, QStringLiteral("old"));
    const QString item = kService + QLatin1Char(' ') + account(GitHubSecret::token);
    QCOMPARE(m_secrets->log(), (QStringList{"write " + item, "write " + item, "read " + item, "read " + item}));
}

void TestGitHubCredentials::itemsAreStoredUnchanged()
{
    QCOMPARE(test::await(m_store->save(GitHubSecret::sshPrivateKey, QStringLiteral("  key \n"))), std::nullopt);
    QCOMPARE(m_secrets->value(kService, QStringLiteral("com.kelvane.github.sshPrivateKey")), QByteArray("  key \n"));
    QCOMPARE(test::await(m_store->load(GitHubSecret::sshPrivateKey)).value, QStringLiteral("  key \n"));

    m_secrets->setValue(kService, account(GitHubSecret::sshPassphrase), QByteArray("\xff\xfe", 2));
    const GitHubSecretLoad notText = test::await(m_store->load(GitHubSecret::sshPassphrase));
    QCOMPARE(notText.value, std::nullopt);
    QCOMPARE(notText.error, std::nullopt);

    QCOMPARE(test::await(m_store->remove(GitHubSecret::sshPrivateKey)), std::nullopt);
    QCOMPARE(test::await(m_store->remove(GitHubSecret::sshPrivateKey)), std::nullopt); // nothing there: no error
    QCOMPARE(m_secrets->value(kService, account(GitHubSecret::sshPrivateKey)), std::nullopt);
}

void TestGitHubCredentials::controlAPIKey()
{
    ControlAPIKeyStore control(m_secrets);
    const QString service = QStringLiteral("Kelvane Control API Key");
    const QString acct = QStringLiteral("anthropic");

    QCOMPARE(test::await(control.save(QStringLiteral("  sk-ant-123 \n"))), std::nullopt);
    QCOMPARE(m_secrets->value(service, acct), QByteArray("sk-ant-123"));
    QCOMPARE(test::await(control.load()).key, QStringLiteral("sk-ant-123"));

    m_secrets->setValue(service, acct, " \n ");
    QCOMPARE(test::await(control.load()).key, std::nullopt);
    // An item written padded by another program reads as the key alone.
    m_secrets->setValue(service, acct, " sk-ant-9 \n");
    QCOMPARE(test::await(control.load()).key, QStringLiteral("sk-ant-9"));

    QCOMPARE(test::await(control.save(QStringLiteral(" \t"))), std::nullopt);
    QCOMPARE(m_secrets->value(service, acct), std::nullopt);
    QCOMPARE(test::await(control.save(QStringLiteral(""))), std::nullopt); // nothing to delete: success
    QCOMPARE(test::await(control.clear()), std::nullopt);
    QCOMPARE(m_secrets->count(), 0);
}

void TestGitHubCredentials::controlAPIKeyErrors()
{
    ControlAPIKeyStore control(m_secrets);
    QCOMPARE(test::await(control.save(QStringLiteral("kept"))), std::nullopt);
    const SecretStoreError missing(SecretStoreError::Kind::Unavailable, QStringLiteral("no bus"));
    m_secrets->setFailure(missing);
    QCOMPARE(test::await(control.save(QStringLiteral("new"))), missing);
    QCOMPARE(test::await(control.clear()), missing);
    const ControlAPIKeyStore::Load load = test::await(control.load());
    QCOMPARE(load.error, missing);
    QVERIFY2(load.error->description().startsWith(QStringLiteral("No keyring is running (Secret Service).")),
             qPrintable(load.error->description()));
    QCOMPARE(load.error->detail(), QStringLiteral("no bus"));
    m_secrets->setFailure(std::nullopt);
    QCOMPARE(test::await(control.load()).key, QStringLiteral("kept"));
}

void TestGitHubCredentials::managedKeyGenerateAndRemove()
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/ssh-keygen")))
        QSKIP("ssh-keygen is not installed (package openssh-client)");
    m_settings->setString(QString(SettingsKeys::kGitHubAuthMode), QStringLiteral("token"));
    ManagedSSHKey key(*m_store, *m_settings);
    const QString publicKey = test::await(key.generate());

    QVERIFY2(publicKey.startsWith(QLatin1String("ssh-ed25519 AAAA"))
                 && publicKey.endsWith(QLatin1String(" kelvane-managed")),
             qPrintable(publicKey));
    QVERIFY(!publicKey.contains(QLatin1Char('\n')));
    QCOMPARE(key.publicKey(), publicKey);
    const std::optional<QByteArray> stored = m_secrets->value(kService, account(GitHubSecret::managedSSHPrivateKey));
    QVERIFY(stored && stored->startsWith("-----BEGIN OPENSSH PRIVATE KEY-----\n")
            && stored->endsWith("-----END OPENSSH PRIVATE KEY-----\n"));
    QVERIFY(test::await(key.exists()));
    QCOMPARE(S::authMode(*m_settings), GitHubAuthMode::token); // generating switches no mode
    QCOMPARE(keygenFolders(), QStringList{});

    // A second key replaces both halves.
    const QString second = test::await(key.generate());
    QVERIFY(second != publicKey);
    QVERIFY(m_secrets->value(kService, account(GitHubSecret::managedSSHPrivateKey)) != stored);

    QCOMPARE(test::await(key.remove()), std::nullopt);
    QCOMPARE(key.publicKey(), std::nullopt);
    QCOMPARE(m_secrets->count(), 0);
    QVERIFY(!test::await(key.exists()));
}

void TestGitHubCredentials::managedKeyExists()
{
    ManagedSSHKey key(*m_store, *m_settings);
    m_settings->setString(QString(SettingsKeys::kGitHubManagedPublicKey),
                          QStringLiteral("ssh-ed25519 AAAA kelvane-managed"));
    QVERIFY(!test::await(key.exists())); // no private key item
    m_secrets->setValue(kService, account(GitHubSecret::managedSSHPrivateKey), "");
    QVERIFY(!test::await(key.exists())); // an empty one
    m_secrets->setValue(kService, account(GitHubSecret::managedSSHPrivateKey), "private");
    QVERIFY(test::await(key.exists()));
    m_settings->setString(QString(SettingsKeys::kGitHubManagedPublicKey), QString());
    QVERIFY(!test::await(key.exists())); // the public half is empty

    // A failed removal keeps the public key setting, so the pair is still shown.
    m_settings->setString(QString(SettingsKeys::kGitHubManagedPublicKey),
                          QStringLiteral("ssh-ed25519 AAAA kelvane-managed"));
    m_secrets->setFailure(kLocked);
    QCOMPARE(test::await(key.remove()), kLocked);
    QVERIFY(key.publicKey().has_value());
}

void TestGitHubCredentials::keygenFailure_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("message");
    QTest::newRow("silent") << QStringLiteral("exit 1") << QStringLiteral("ssh-keygen failed.");
    QTest::newRow("with output") << QStringLiteral("echo '  Saving key failed:' \necho ' no space left  ' >&2\nexit 2")
                                 << QStringLiteral("ssh-keygen failed: Saving key failed:\n no space left");
    QTest::newRow("blank output") << QStringLiteral("printf ' \\n\\t\\n' >&2; exit 1")
                                  << QStringLiteral("ssh-keygen failed.");
}

void TestGitHubCredentials::keygenFailure()
{
    QFETCH(QString, script);
    QFETCH(QString, message);
    test::FakeExecutables fakes;
    const QString keygen = fakes.addScript(QStringLiteral("ssh-keygen"), script);
    m_secrets->setValue(kService, account(GitHubSecret::managedSSHPrivateKey), "earlier");
    m_settings->setString(QString(SettingsKeys::kGitHubManagedPublicKey), QStringLiteral("earlier public"));

    ManagedSSHKey key(*m_store, *m_settings, keygen);
    const auto failed = test::thrown<ManagedSSHKeyError>([&] { (void)test::await(key.generate()); });
    QVERIFY(failed);
    QCOMPARE(failed->kind(), ManagedSSHKeyError::Kind::keygenFailed);
    QCOMPARE(failed->description(), message);
    QCOMPARE(QString::fromUtf8(failed->what()), message);
    QCOMPARE(m_secrets->value(kService, account(GitHubSecret::managedSSHPrivateKey)), QByteArray("earlier"));
    QCOMPARE(key.publicKey(), QStringLiteral("earlier public"));
    QCOMPARE(keygenFolders(), QStringList{});

    ManagedSSHKey missing(*m_store, *m_settings, m_env->path(QStringLiteral("no-such-keygen")));
    const auto notStarted = test::thrown<ManagedSSHKeyError>([&] { (void)test::await(missing.generate()); });
    QVERIFY(notStarted);
    QCOMPARE(notStarted->kind(), ManagedSSHKeyError::Kind::launchFailed);
    QVERIFY2(notStarted->description().startsWith(QLatin1String("ssh-keygen could not be started: ")),
             qPrintable(notStarted->description()));
    QCOMPARE(keygenFolders(), QStringList{});
}

void TestGitHubCredentials::managedKeyStoreFailure()
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/ssh-keygen")))
        QSKIP("ssh-keygen is not installed (package openssh-client)");
    m_secrets->setFailure(kLocked);
    ManagedSSHKey key(*m_store, *m_settings);
    QCOMPARE(test::thrown<SecretStoreError>([&] { (void)test::await(key.generate()); }), kLocked);
    QCOMPARE(key.publicKey(), std::nullopt);
    QCOMPARE(keygenFolders(), QStringList{});
}

QTEST_GUILESS_MAIN(TestGitHubCredentials)
#include "tst_githubcredentials.moc"
