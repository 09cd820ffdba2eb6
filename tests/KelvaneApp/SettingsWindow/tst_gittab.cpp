#include "Credentials/GitHubCredentialStore.h"
#include "Platform/InMemorySecretStore.h"
#include "Platform/KeychainSecretStore.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "SettingsWindow/GitTabModel.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "RunProcess.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

namespace K = SettingsKeys;

const QString kService = QString::fromLatin1(GitHubCredentialStore::kService);

QString account(GitHubSecret item)
{
    return GitHubCredentialStore::account(item);
}

// Runs ssh-keygen to its end; its exit status, with the output in `output` when asked for.
int sshKeygen(const QStringList &args, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/usr/bin/ssh-keygen"), args);
    if (!process.waitForFinished(30000))
        return -1;
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

mode_t fileMode(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Every message logged while it lives, of every level.
class LogCapture final
{
public:
    LogCapture() { s_previous = qInstallMessageHandler(&LogCapture::record); }
    ~LogCapture() { qInstallMessageHandler(s_previous); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    [[nodiscard]] static QString all() { return s_lines.join(QLatin1Char('\n')); }
    static void clear() { s_lines.clear(); }

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        s_lines << message;
        if (s_previous)
            s_previous(type, context, message);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_lines;
};

// The tab over in-memory settings and secrets, in a temporary HOME.
struct Tab
{
    TestEnvironment environment;
    SettingsStore settings;
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    QStringList roots;
    std::unique_ptr<GitTabModel> model;

    explicit Tab(QString sshKeygen = {}, bool withSecrets = true)
    {
        make(std::move(sshKeygen), withSecrets);
    }

    void make(QString sshKeygen = {}, bool withSecrets = true)
    {
        model = std::make_unique<GitTabModel>(
            settings, GitTabModel::Services{withSecrets ? secrets : nullptr, [this] { return roots; }, std::move(sshKeygen)});
    }

    [[nodiscard]] std::optional<QByteArray> stored(GitHubSecret item) const
    {
        return secrets->value(kService, account(item));
    }
    void store(GitHubSecret item, const QByteArray &data) { secrets->setValue(kService, account(item), data); }
    void setMode(const QString &mode) { QVERIFY(settings.setString(QString(K::kGitHubAuthMode), mode).ok()); }
};

} // namespace

class TestGitTab final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void initTestCase();

    void modes_data();
    void modes();
    void tokenIsStoredTrimmedAndShownOnlyAsItsRow();
    void credentialsOutliveModeChanges();
    void sandboxSwitch_data();
    void sandboxSwitch();
    void sshKeyChecks_data();
    void sshKeyChecks();
    void loadKey_data();
    void loadKey();
    void unusableSecretStore_data();
    void unusableSecretStore();
    void managedKeyLifecycle();
    void managedKeyFailures();
    void exportFailureIsShown();
    void sshConfigEditor();
    void identityIsReadSavedAndReadAgain();
    void realKeyring();
    void tabInAWindow();

private:
    QTemporaryDir m_keys;
    bool m_haveKeygen = false;
};

void TestGitTab::initTestCase()
{
    QmlWarningsTestCase::initTestCase();
    m_haveKeygen = QFile::exists(QStringLiteral("/usr/bin/ssh-keygen"));
    if (!m_haveKeygen)
        return;
    // Real keys: plain and encrypted in OpenSSH's format, encrypted in the old PEM format.
    const QString dir = m_keys.path();
    QCOMPARE(sshKeygen({"-q", "-t", "ed25519", "-N", "", "-C", "plain", "-f", dir + "/plain"}), 0);
    QCOMPARE(sshKeygen({"-q", "-t", "ed25519", "-N", "pw", "-C", "encrypted", "-f", dir + "/encrypted"}), 0);
    QCOMPARE(sshKeygen({"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "pem-secret", "-f", dir + "/pem"}), 0);
    QVERIFY(fileBytes(dir + "/pem").contains("ENCRYPTED"));
    QVERIFY(!fileBytes(dir + "/encrypted").contains("ENCRYPTED"));
}

void TestGitTab::modes_data()
{
    QTest::addColumn<std::optional<QString>>("stored");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("pickerIndex");
    QTest::addColumn<bool>("token");
    QTest::addColumn<bool>("sshKey");
    QTest::addColumn<bool>("managed");
    QTest::addColumn<bool>("sandboxEnabled");

    QTest::newRow("absent") << std::optional<QString>() << "none" << 0 << false << false << false << false;
    QTest::newRow("none") << std::optional(QStringLiteral("none")) << "none" << 0 << false << false << false << false;
    QTest::newRow("token") << std::optional(QStringLiteral("token")) << "token" << 1 << true << false << false << true;
    QTest::newRow("ssh") << std::optional(QStringLiteral("ssh")) << "ssh" << 2 << true << true << false << true;
    QTest::newRow("managed") << std::optional(QStringLiteral("managed")) << "managed" << 3 << true << false << true << true;
    // Letter case counts: these show nothing, like "none", and the picker shows no option.
    QTest::newRow("Token") << std::optional(QStringLiteral("Token")) << "none" << -1 << false << false << false << false;
    QTest::newRow("SSH") << std::optional(QStringLiteral("SSH")) << "none" << -1 << false << false << false << false;
    QTest::newRow("unknown") << std::optional(QStringLiteral("gpg")) << "none" << -1 << false << false << false << false;
}

void TestGitTab::modes()
{
    QFETCH(std::optional<QString>, stored);
    QFETCH(QString, entry);
    QFETCH(int, pickerIndex);
    QFETCH(bool, token);
    QFETCH(bool, sshKey);
    QFETCH(bool, managed);
    QFETCH(bool, sandboxEnabled);
    Tab t;
    QSignalSpy changes(t.model.get(), &GitTabModel::changed);
    if (stored)
        t.setMode(*stored);
    QCOMPARE(t.model->entry(), entry);
    QCOMPARE(t.model->mode()->currentIndex(), pickerIndex);
    QCOMPARE(t.model->showsTokenEntry(), token);
    QCOMPARE(t.model->showsSSHKeyEntry(), sshKey);
    QCOMPARE(t.model->showsManagedEntry(), managed);
    QCOMPARE(t.model->showsSSHOptions(), t.model->showsSSHKeyEntry() || t.model->showsManagedEntry());
    QCOMPARE(t.model->sandbox()->enabled(), sandboxEnabled);
    QCOMPARE(t.model->sandbox()->checked(), true); // on by default
    if (stored)
        QVERIFY(!changes.isEmpty());
    // The token entry names the host in the token mode and gh's use of it in the SSH modes.
    if (entry == QLatin1String("token"))
        QVERIFY(t.model->tokenCaption().contains(QLatin1String("Injected as the github.com git credential")));
    if (t.model->showsSSHOptions())
        QVERIFY(t.model->tokenCaption().startsWith(QLatin1String("gh authenticates its API")));

    // Choosing in the picker writes the raw value only.
    t.model->mode()->choose(2);
    QCOMPARE(t.settings.stringValue(QString(K::kGitHubAuthMode)), std::optional(QStringLiteral("ssh")));
    QCOMPARE(t.model->entry(), QStringLiteral("ssh"));
    QCOMPARE(t.secrets->log(), QStringList());
}

void TestGitTab::tokenIsStoredTrimmedAndShownOnlyAsItsRow()
{
    LogCapture logs;
    TestEnvironment environment;
    const QString settingsPath = environment.path(QStringLiteral("settings.json"));
    auto secrets = std::make_shared<InMemorySecretStore>();
    const QString token = QStringLiteral("ghp_secretTOKEN123");
    {
        SettingsStore settings(settingsPath);
        (void)settings.setString(QString(K::kGitHubAuthMode), QStringLiteral("token"));
        GitTabModel model(settings, {secrets, {}, {}});
        model.setShown(true);
        QVERIFY(!model.tokenStored());
        QVERIFY(!GitTabModel::hasText(QStringLiteral(" \n\t ")));
        QVERIFY(GitTabModel::hasText(QStringLiteral(" x ")));

        // White space alone saves nothing.
        QSignalSpy saved(&model, &GitTabModel::tokenSaved);
        model.saveToken(QStringLiteral("  \n "));
        QVERIFY(!secrets->value(kService, account(GitHubSecret::token)));

        model.saveToken(QStringLiteral("  ") + token + QStringLiteral(" \n"));
        QTRY_VERIFY(model.tokenStored());
        QCOMPARE(saved.size(), 1);
        QCOMPARE(secrets->value(kService, account(GitHubSecret::token)), std::optional(token.toUtf8()));
        QVERIFY(model.secretsProblem().isEmpty());
        QVERIFY(!model.busy());
        // Nothing of it is readable from the model.
        for (int i = 0; i < model.metaObject()->propertyCount(); ++i) {
            const QVariant value = model.metaObject()->property(i).read(&model);
            QVERIFY2(!value.toString().contains(token), model.metaObject()->property(i).name());
        }
    }
    // The settings file and the log never hold it.
    QVERIFY(QFile::exists(settingsPath));
    QVERIFY(!fileBytes(settingsPath).contains(token.toUtf8()));
    QVERIFY(!LogCapture::all().contains(token));

    // A new tab finds it stored, and Clear removes it.
    SettingsStore settings(settingsPath);
    GitTabModel again(settings, {secrets, {}, {}});
    QVERIFY(!again.tokenStored());
    again.setShown(true);
    QTRY_VERIFY(again.tokenStored());
    again.clearToken();
    QTRY_VERIFY(!again.tokenStored());
    QVERIFY(!secrets->value(kService, account(GitHubSecret::token)));
    // An empty item counts as none.
    secrets->setValue(kService, account(GitHubSecret::token), QByteArray());
    again.retrySecrets();
    QTRY_VERIFY(!again.busy());
    QVERIFY(!again.tokenStored());
}

void TestGitTab::credentialsOutliveModeChanges()
{
    Tab t;
    t.setMode(QStringLiteral("token"));
    t.model->setShown(true);
    t.model->saveToken(QStringLiteral("tok"));
    QTRY_VERIFY(t.model->tokenStored());
    // The SSH modes show the same token as gh's; clearing it there clears the one item.
    t.setMode(QStringLiteral("ssh"));
    QVERIFY(t.model->showsTokenEntry());
    QVERIFY(t.model->tokenStored());
    t.store(GitHubSecret::sshPrivateKey, "key");
    t.setMode(QStringLiteral("none"));
    QVERIFY(!t.model->showsTokenEntry());
    t.setMode(QStringLiteral("token"));
    QVERIFY(t.model->tokenStored());
    QCOMPARE(t.stored(GitHubSecret::token), std::optional(QByteArray("tok")));
    QCOMPARE(t.stored(GitHubSecret::sshPrivateKey), std::optional(QByteArray("key")));
    QVERIFY(!t.secrets->log().join(u'\n').contains(QLatin1String("remove")));
    t.setMode(QStringLiteral("managed"));
    t.model->clearToken();
    QTRY_VERIFY(!t.model->tokenStored());
    QVERIFY(!t.stored(GitHubSecret::token));
    QCOMPARE(t.stored(GitHubSecret::sshPrivateKey), std::optional(QByteArray("key")));
}

void TestGitTab::sandboxSwitch_data()
{
    QTest::addColumn<bool>("serviceOn");
    QTest::addColumn<bool>("controlByDefault");
    QTest::addColumn<QString>("projectFolder"); // under HOME; empty for none
    QTest::addColumn<bool>("locked");

    QTest::newRow("nothing") << false << false << QString() << false;
    QTest::newRow("Control by default") << true << true << QString() << true;
    QTest::newRow("Control by default without the service") << false << true << QString() << false;
    QTest::newRow("a project in the Control folder") << false << false << ".kelvane/control/app" << true;
    QTest::newRow("a project elsewhere") << false << false << "code/app" << false;
}

void TestGitTab::sandboxSwitch()
{
    QFETCH(bool, serviceOn);
    QFETCH(bool, controlByDefault);
    QFETCH(QString, projectFolder);
    QFETCH(bool, locked);
    Tab t;
    t.setMode(QStringLiteral("none"));
    QVERIFY(t.settings.setBool(QString(K::kGitHubAvailableInSandbox), false).ok());
    QVERIFY(t.settings.setBool(QString(K::kServiceEnabled), serviceOn).ok());
    QVERIFY(t.settings.setBool(QString(K::kControlByDefault), controlByDefault).ok());
    const QString folder = projectFolder;
    if (!folder.isEmpty()) {
        QVERIFY(QDir().mkpath(t.environment.home() + QLatin1Char('/') + folder));
        t.roots << t.environment.home() + QLatin1Char('/') + folder;
        t.model->projectsChanged();
    }
    QCOMPARE(t.model->controlActive(), locked);
    SettingToggle *sandbox = t.model->sandbox();
    // Locked on even in mode "none"; otherwise off as stored and, in "none", disabled.
    QCOMPARE(sandbox->checked(), locked);
    QVERIFY(!sandbox->enabled());
    QCOMPARE(sandbox->caption() == GitTabModel::lockedCaption(), locked);
    // Disabled, it writes nothing.
    sandbox->set(true);
    QCOMPARE(t.settings.boolValue(QString(K::kGitHubAvailableInSandbox)), std::optional(false));

    // Appearing writes the lock into the setting, and only then.
    t.model->setShown(true);
    QCOMPARE(t.settings.boolValue(QString(K::kGitHubAvailableInSandbox)), std::optional(locked));
    t.setMode(QStringLiteral("token"));
    QCOMPARE(sandbox->enabled(), !locked);
    if (!locked) {
        sandbox->set(true);
        QCOMPARE(t.settings.boolValue(QString(K::kGitHubAvailableInSandbox)), std::optional(true));
        QVERIFY(sandbox->checked());
        // Control turned on while the tab is open locks the switch at once.
        QVERIFY(t.settings.setBool(QString(K::kServiceEnabled), true).ok());
        QVERIFY(t.settings.setBool(QString(K::kControlByDefault), true).ok());
        QVERIFY(!sandbox->enabled());
        QCOMPARE(sandbox->caption(), GitTabModel::lockedCaption());
    }
}

void TestGitTab::sshKeyChecks_data()
{
    QTest::addColumn<QString>("fixture");   // a file of the keys folder
    QTest::addColumn<QString>("form");      // how it is pasted: "as is", "crlf", "padded"
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<QString>("warning");   // "", "not a key", "passphrase"

    QTest::newRow("plain key") << "plain" << "as is" << "" << "";
    QTest::newRow("plain key with CRLF line ends") << "plain" << "crlf" << "" << "";
    QTest::newRow("plain key between blank lines") << "plain" << "padded" << "" << "";
    QTest::newRow("passphrase kept byte for byte") << "plain" << "as is" << "  two words " << "";
    QTest::newRow("encrypted key without passphrase") << "encrypted" << "as is" << "" << "passphrase";
    QTest::newRow("encrypted key with CRLF, no passphrase") << "encrypted" << "crlf" << "" << "passphrase";
    QTest::newRow("encrypted key with its passphrase") << "encrypted" << "as is" << "pw" << "";
    QTest::newRow("encrypted PEM key without passphrase") << "pem" << "as is" << "" << "passphrase";
    QTest::newRow("encrypted PEM key with its passphrase") << "pem" << "crlf" << "pem-secret" << "";
    QTest::newRow("public key instead") << "plain.pub" << "as is" << "" << "not a key";
    QTest::newRow("public key instead, with a passphrase") << "plain.pub" << "as is" << "pw" << "not a key";
}

void TestGitTab::sshKeyChecks()
{
    if (!m_haveKeygen)
        QSKIP("ssh-keygen is not installed (package openssh-client)");
    QFETCH(QString, fixture);
    QFETCH(QString, form);
    QFETCH(QString, passphrase);
    QFETCH(QString, warning);
    const QString original = QString::fromUtf8(fileBytes(m_keys.filePath(fixture)));
    QVERIFY(original.endsWith(QLatin1Char('\n')));
    QString pasted = original;
    if (form == QLatin1String("crlf"))
        pasted.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    else if (form == QLatin1String("padded"))
        pasted = QStringLiteral("\n \n") + original + QStringLiteral("\n\n  ");

    Tab t;
    t.setMode(QStringLiteral("ssh"));
    t.store(GitHubSecret::sshPrivateKey, "earlier key");
    t.store(GitHubSecret::sshPassphrase, "earlier passphrase");
    t.model->setShown(true);
    QTRY_VERIFY(t.model->keyStored());
    QVERIFY(t.model->passphraseStored());
    QCOMPARE(t.model->keyStoredLabel(), QStringLiteral("SSH key saved (with passphrase)"));
    QSignalSpy saved(t.model.get(), &GitTabModel::sshKeySaved);
    t.model->saveSSHKey(pasted, passphrase);
    QTRY_VERIFY(!t.model->busy());

    if (!warning.isEmpty()) {
        QCOMPARE(t.model->keyWarning(),
                 warning == QLatin1String("not a key") ? GitTabModel::notAKeyWarning() : GitTabModel::passphraseWarning());
        QCOMPARE(saved.size(), 0);
        QCOMPARE(t.stored(GitHubSecret::sshPrivateKey), std::optional(QByteArray("earlier key")));
        QCOMPARE(t.stored(GitHubSecret::sshPassphrase), std::optional(QByteArray("earlier passphrase")));
        return;
    }
    QVERIFY(t.model->keyWarning().isEmpty());
    QCOMPARE(saved.size(), 1);
    // Stored as the file held it, less its final newline, with LF line ends whatever was pasted.
    const std::optional<QByteArray> key = t.stored(GitHubSecret::sshPrivateKey);
    QVERIFY(key);
    QCOMPARE(*key, original.chopped(1).toUtf8());
    QCOMPARE(t.stored(GitHubSecret::sshPassphrase),
             passphrase.isEmpty() ? std::optional<QByteArray>() : std::optional(passphrase.toUtf8()));
    QVERIFY(t.model->keyStored());
    QCOMPARE(t.model->passphraseStored(), !passphrase.isEmpty());
    QCOMPARE(t.model->keyStoredLabel(), passphrase.isEmpty() ? QStringLiteral("SSH key saved")
                                                             : QStringLiteral("SSH key saved (with passphrase)"));

    // What is stored is a key OpenSSH loads with that passphrase.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("id"));
    QVERIFY(writeFile(file, *key + '\n'));
    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QByteArray output;
    QCOMPARE(sshKeygen({"-y", "-P", passphrase, "-f", file}, &output), 0);
    // The type and key of the line it prints, less any comment.
    const auto typeAndKey = [](const QByteArray &line) { return line.trimmed().split(' ').mid(0, 2).join(' '); };
    QCOMPARE(typeAndKey(output), typeAndKey(fileBytes(m_keys.filePath(fixture + QStringLiteral(".pub")))));

    // Clear removes key and passphrase together.
    t.model->clearSSHKey();
    QTRY_VERIFY(!t.model->keyStored());
    QVERIFY(!t.model->passphraseStored());
    QVERIFY(!t.stored(GitHubSecret::sshPrivateKey));
    QVERIFY(!t.stored(GitHubSecret::sshPassphrase));
}

void TestGitTab::loadKey_data()
{
    QTest::addColumn<QString>("typed");   // "~" stands for HOME as typed; "<home>" is put in literally
    QTest::addColumn<QByteArray>("content"); // written to ~/keys/id; empty: no file
    QTest::addColumn<QString>("warning"); // empty, or the start of the warning

    const QByteArray crlf("-----BEGIN OPENSSH PRIVATE KEY-----\r\nabc\r\n-----END OPENSSH PRIVATE KEY-----\r\n\r\n");
    QTest::newRow("tilde path with spaces around") << " ~/keys/id " << crlf << "";
    QTest::newRow("full path") << "<home>/keys/id" << QByteArray("x y\n") << "";
    QTest::newRow("missing file") << "~/keys/none " << QByteArray() << "Couldn't read a key from <home>/keys/none: ";
    QTest::newRow("not UTF-8") << "~/keys/id" << QByteArray("\xff\xfe key") << "Couldn't read a key from <home>/keys/id: ";
    // Only regular files of a key's size are read, never a device or a pipe without end.
    QTest::newRow("endless device") << "/dev/zero" << QByteArray()
                                    << "Couldn't read a key from /dev/zero: it is not a regular file";
    QTest::newRow("a folder") << "~/keys" << QByteArray() << "Couldn't read a key from <home>/keys: it is not a regular file";
    QTest::newRow("a pipe") << "~/keys/pipe" << QByteArray() << "Couldn't read a key from <home>/keys/pipe: it is not a regular file";
    QTest::newRow("too large") << "~/keys/id" << QByteArray(256 * 1024 + 1, 'k')
                               << "Couldn't read a key from <home>/keys/id: the file is larger than 256 KiB";
    QTest::newRow("largest") << "~/keys/id" << QByteArray(256 * 1024, 'k') << "";
}

void TestGitTab::loadKey()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);
    Tab t;
    const QString home = t.environment.home();
    QVERIFY(QDir().mkpath(home + QStringLiteral("/keys")));
    if (!content.isEmpty())
        QVERIFY(writeFile(home + QStringLiteral("/keys/id"), content));
    QCOMPARE(::mkfifo(QFile::encodeName(home + QStringLiteral("/keys/pipe")).constData(), 0600), 0);
    typed.replace(QLatin1String("<home>"), home);
    warning.replace(QLatin1String("<home>"), home);

    QVERIFY(!t.model->canLoad());
    t.model->setPathDraft(QStringLiteral("  "));
    QVERIFY(!t.model->canLoad());
    t.model->setPathDraft(typed);
    QVERIFY(t.model->canLoad());
    QSignalSpy loaded(t.model.get(), &GitTabModel::keyLoaded);
    QSignalSpy changes(t.model.get(), &GitTabModel::changed);
    t.model->loadKey(t.model->pathDraft());
    QTRY_VERIFY(!changes.isEmpty());
    if (warning.isEmpty()) {
        QCOMPARE(loaded.size(), 1);
        // Byte for byte: CRs, the final blank line and all.
        QCOMPARE(loaded.at(0).at(0).toString().toUtf8(), content);
        QVERIFY(t.model->pathDraft().isEmpty());
        QVERIFY(t.model->keyWarning().isEmpty());
    } else {
        QCOMPARE(loaded.size(), 0);
        QVERIFY2(t.model->keyWarning().startsWith(warning), qPrintable(t.model->keyWarning()));
        QVERIFY(t.model->keyWarning().size() >= warning.size());
        QCOMPARE(t.model->pathDraft(), typed);
    }
    // Loading stores nothing.
    QCOMPARE(t.secrets->count(), 0);
}

void TestGitTab::unusableSecretStore_data()
{
    QTest::addColumn<int>("kind"); // a SecretStoreError::Kind, or -1 for no store at all
    QTest::addColumn<QString>("problem");
    QTest::newRow("locked") << int(SecretStoreError::Kind::Locked) << "The secret store is locked: unlock it.";
    // Not the bus's own words: what is missing, and how to get it.
    QTest::newRow("unavailable") << int(SecretStoreError::Kind::Unavailable)
                                 << "No keyring is running (Secret Service). Start your desktop's keyring, or install one";
    QTest::newRow("no store") << -1 << "No keyring is running (Secret Service).";
}

void TestGitTab::unusableSecretStore()
{
    QFETCH(int, kind);
    QFETCH(QString, problem);
    Tab t({}, kind >= 0);
    if (kind == int(SecretStoreError::Kind::Locked))
        t.secrets->setFailure(SecretStoreError(SecretStoreError::Kind::Locked, QStringLiteral("unlock it")));
    else if (kind >= 0)
        t.secrets->setFailure(SecretStoreError(SecretStoreError::Kind::Unavailable, QStringLiteral("no bus")));
    t.setMode(QStringLiteral("token"));
    QVERIFY(t.model->secretsProblem().isEmpty());
    t.model->setShown(true);
    QTRY_VERIFY(!t.model->secretsProblem().isEmpty());
    QVERIFY2(t.model->secretsProblem().startsWith(problem), qPrintable(t.model->secretsProblem()));
    QVERIFY(!t.model->tokenStored());

    QSignalSpy tokenSaved(t.model.get(), &GitTabModel::tokenSaved);
    QSignalSpy keySaved(t.model.get(), &GitTabModel::sshKeySaved);
    t.model->saveToken(QStringLiteral("tok"));
    QTRY_VERIFY(!t.model->busy());
    t.model->saveSSHKey(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nx\n-----END OPENSSH PRIVATE KEY-----"),
                        QStringLiteral("pw"));
    QTRY_VERIFY(!t.model->busy());
    QCOMPARE(tokenSaved.size(), 0);
    QCOMPARE(keySaved.size(), 0);
    QVERIFY(!t.model->tokenStored());
    QVERIFY(!t.model->keyStored());
    QVERIFY(t.model->secretsProblem().startsWith(problem));
    // Nothing went anywhere else: no item, no setting but the mode.
    QCOMPARE(t.secrets->count(), 0);
    QCOMPARE(t.settings.keys(), QStringList{QString(K::kGitHubAuthMode)});

    if (m_haveKeygen) {
        // A managed key needs the store too: the key tool runs, but nothing is kept.
        t.model->generateManagedKey();
        QTRY_VERIFY_WITH_TIMEOUT(!t.model->generating(), 30000);
        QVERIFY(!t.model->hasManagedKey());
        QVERIFY2(t.model->managedErrorShown().startsWith(QStringLiteral("Couldn't generate a key: ") + problem.chopped(1)),
                 qPrintable(t.model->managedErrorShown()));
        QVERIFY(!t.settings.contains(QString(K::kGitHubManagedPublicKey)));
        QCOMPARE(t.secrets->count(), 0);
    }

    // Once the store answers again, a retry clears the problem and saving works.
    if (kind >= 0) {
        t.secrets->setFailure(std::nullopt);
        t.model->retrySecrets();
        QTRY_VERIFY(t.model->secretsProblem().isEmpty());
        t.model->saveToken(QStringLiteral("tok"));
        QTRY_VERIFY(t.model->tokenStored());
    }
}

void TestGitTab::managedKeyLifecycle()
{
    if (!m_haveKeygen)
        QSKIP("ssh-keygen is not installed (package openssh-client)");
    Tab t;
    t.setMode(QStringLiteral("managed"));
    t.model->setShown(true);
    QVERIFY(!t.model->hasManagedKey());
    QCOMPARE(t.model->generateTitle(), QStringLiteral("Generate Kelvane-managed key"));
    t.model->generateManagedKey();
    QVERIFY(t.model->generating());
    QCOMPARE(t.model->generateTitle(), QStringLiteral("Generating\u2026"));
    // The window goes on while the tool runs.
    QVERIFY(t.model->busy());
    QTRY_VERIFY_WITH_TIMEOUT(!t.model->generating(), 30000);
    const QString publicKey = t.model->managedPublicKey();
    QVERIFY2(publicKey.startsWith(QLatin1String("ssh-ed25519 ")) && publicKey.endsWith(QLatin1String(" kelvane-managed")),
             qPrintable(publicKey));
    QVERIFY(t.model->managedErrorShown().isEmpty());
    QCOMPARE(t.settings.stringValue(QString(K::kGitHubManagedPublicKey)), std::optional(publicKey));
    const std::optional<QByteArray> privateKey = t.stored(GitHubSecret::managedSSHPrivateKey);
    QVERIFY(privateKey && privateKey->contains("PRIVATE KEY"));

    // Copy gives the public half.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    t.model->copyPublicKey();
    QCOMPARE(QGuiApplication::clipboard()->text(), publicKey);

    // Export: the key and one newline, owner-only, also over an existing file open to others.
    QCOMPARE(GitTabModel::exportProposal().fileName(), QStringLiteral("kelvane-managed.pub"));
    const QString exported = t.environment.path(QStringLiteral("out.pub"));
    QVERIFY(writeFile(exported, "old content that is longer than the key line, by quite a lot of characters "
                                "indeed, so a file not cut to size would show it\n"));
    QVERIFY(QFile::setPermissions(exported, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                 | QFileDevice::ReadOther));
    t.model->exportPublicKey(QUrl::fromLocalFile(exported));
    QTRY_COMPARE(fileBytes(exported), (publicKey + QLatin1Char('\n')).toUtf8());
    QCOMPARE(fileMode(exported), mode_t(0600));
    QVERIFY(t.model->exportWarning().isEmpty());

    // A new tab shows the stored public key when it appears.
    GitTabModel again(t.settings, {t.secrets, {}, {}});
    QVERIFY(!again.hasManagedKey());
    again.setShown(true);
    QCOMPARE(again.managedPublicKey(), publicKey);

    // Regenerate replaces both halves.
    t.model->generateManagedKey();
    QTRY_VERIFY_WITH_TIMEOUT(!t.model->generating(), 30000);
    QVERIFY(t.model->managedPublicKey() != publicKey);
    QCOMPARE(t.settings.stringValue(QString(K::kGitHubManagedPublicKey)), std::optional(t.model->managedPublicKey()));
    QVERIFY(t.stored(GitHubSecret::managedSSHPrivateKey) != privateKey);

    // Remove takes both away and leaves the mode.
    t.model->removeManagedKey();
    QTRY_VERIFY(!t.model->hasManagedKey());
    QVERIFY(!t.stored(GitHubSecret::managedSSHPrivateKey));
    QVERIFY(!t.settings.contains(QString(K::kGitHubManagedPublicKey)));
    QCOMPARE(t.model->entry(), QStringLiteral("managed"));
    // With no key, copy leaves the clipboard alone.
    t.model->copyPublicKey();
    QCOMPARE(QGuiApplication::clipboard()->text(), publicKey);
}

void TestGitTab::managedKeyFailures()
{
    FakeExecutables fakes;
    const QString failing = fakes.addScript(QStringLiteral("keygen-fails"), QStringLiteral("echo ' no entropy '\nexit 1\n"));
    const QString silent = fakes.addScript(QStringLiteral("keygen-silent"), QStringLiteral("exit 3\n"));
    Tab t(failing);
    t.setMode(QStringLiteral("managed"));
    t.model->setShown(true);
    t.model->generateManagedKey();
    QTRY_VERIFY(!t.model->generating());
    QCOMPARE(t.model->managedErrorShown(), QStringLiteral("Couldn't generate a key: ssh-keygen failed: no entropy"));
    QVERIFY(!t.model->hasManagedKey());
    QCOMPARE(t.secrets->count(), 0);

    Tab quiet(silent);
    quiet.model->generateManagedKey();
    QTRY_VERIFY(!quiet.model->generating());
    QCOMPARE(quiet.model->managedErrorShown(), QStringLiteral("Couldn't generate a key: ssh-keygen failed."));

    Tab missing(t.environment.path(QStringLiteral("no-such-keygen")));
    missing.model->generateManagedKey();
    QTRY_VERIFY(!missing.model->generating());
    QVERIFY2(missing.model->managedErrorShown().startsWith(QLatin1String("Couldn't generate a key: ssh-keygen could not be started")),
             qPrintable(missing.model->managedErrorShown()));

    // A failed regeneration keeps the key on screen, and its error stays hidden until the key goes.
    (void)t.settings.setString(QString(K::kGitHubManagedPublicKey), QStringLiteral("ssh-ed25519 AAAA kelvane-managed"));
    t.store(GitHubSecret::managedSSHPrivateKey, "private");
    t.model->setShown(false);
    t.model->setShown(true);
    QVERIFY(t.model->hasManagedKey());
    QVERIFY(t.model->managedErrorShown().isEmpty());
    t.model->generateManagedKey();
    QTRY_VERIFY(!t.model->generating());
    QCOMPARE(t.model->managedPublicKey(), QStringLiteral("ssh-ed25519 AAAA kelvane-managed"));
    QVERIFY(t.model->managedErrorShown().isEmpty());
    QCOMPARE(t.stored(GitHubSecret::managedSSHPrivateKey), std::optional(QByteArray("private")));
    t.model->removeManagedKey();
    QTRY_VERIFY(!t.model->hasManagedKey());
    QCOMPARE(t.model->managedErrorShown(), QStringLiteral("Couldn't generate a key: ssh-keygen failed: no entropy"));

    // A store that refuses the removal keeps the key on screen and says why.
    (void)t.settings.setString(QString(K::kGitHubManagedPublicKey), QStringLiteral("ssh-ed25519 BBBB kelvane-managed"));
    t.model->setShown(false);
    t.model->setShown(true);
    t.secrets->setFailure(SecretStoreError(SecretStoreError::Kind::Locked, QStringLiteral("unlock it")));
    t.model->removeManagedKey();
    QTRY_VERIFY(!t.model->busy());
    QVERIFY(t.model->hasManagedKey());
    QVERIFY(t.model->secretsProblem().startsWith(QLatin1String("The secret store is locked")));
    QVERIFY(t.settings.contains(QString(K::kGitHubManagedPublicKey)));
}

void TestGitTab::exportFailureIsShown()
{
    Tab t;
    (void)t.settings.setString(QString(K::kGitHubManagedPublicKey), QStringLiteral("ssh-ed25519 AAAA kelvane-managed"));
    t.model->setShown(true);
    const QString target = t.environment.path(QStringLiteral("no/such/folder/key.pub"));
    t.model->exportPublicKey(QUrl::fromLocalFile(target));
    QTRY_VERIFY(!t.model->exportWarning().isEmpty());
    QVERIFY2(t.model->exportWarning().startsWith(QStringLiteral("Couldn't export the public key to ") + target),
             qPrintable(t.model->exportWarning()));
    QVERIFY(!QFile::exists(target));
    // A later export that works takes the warning away.
    const QString good = t.environment.path(QStringLiteral("key.pub"));
    t.model->exportPublicKey(QUrl::fromLocalFile(good));
    QTRY_VERIFY(t.model->exportWarning().isEmpty());
    QCOMPARE(fileBytes(good), QByteArray("ssh-ed25519 AAAA kelvane-managed\n"));
}

void TestGitTab::sshConfigEditor()
{
    Tab t;
    QSignalSpy changes(t.model.get(), &GitTabModel::sshConfigChanged);
    // The editor's first, empty text writes nothing.
    t.model->setSshConfig(QString());
    QVERIFY(!t.settings.contains(QString(K::kGitHubSSHConfig)));
    const QString config = QStringLiteral("Host github.com\n  Port 443\n");
    t.model->setSshConfig(config);
    QCOMPARE(t.settings.stringValue(QString(K::kGitHubSSHConfig)), std::optional(config));
    QCOMPARE(t.model->sshConfig(), config);
    QCOMPARE(changes.size(), 1);
    // Cleared, it stores an empty text: no extra configuration for the core.
    t.model->setSshConfig(QString());
    QCOMPARE(t.settings.stringValue(QString(K::kGitHubSSHConfig)), std::optional(QString()));
    // The example is for reading; nothing of it goes into the setting.
    QCOMPARE(GitTabModel::sshConfigExample(), QStringLiteral("Host github.com\n  Hostname ssh.github.com\n  Port 443"));
    QCOMPARE(t.model->sshConfig(), QString());
}

// The tab over the real Secret Service: this program runs itself again on a private session bus
// with an unlocked keyring daemon, and the inner run does the work.
void TestGitTab::realKeyring()
{
    if (qEnvironmentVariableIsSet("KELVANE_GITTAB_ON_PRIVATE_BUS")) {
        SettingsStore settings;
        (void)settings.setString(QString(K::kGitHubAuthMode), QStringLiteral("ssh"));
        auto keyring = std::make_shared<KeychainSecretStore>();
        GitTabModel model(settings, {keyring, {}, {}});
        model.setShown(true);
        QTRY_VERIFY_WITH_TIMEOUT(!model.busy(), 20000);
        QVERIFY2(model.secretsProblem().isEmpty(), qPrintable(model.secretsProblem()));
        QVERIFY(!model.tokenStored());
        model.saveToken(QStringLiteral(" tok \n"));
        QTRY_VERIFY_WITH_TIMEOUT(model.tokenStored(), 20000);
        model.saveSSHKey(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\r\nabc\r\n-----END OPENSSH PRIVATE KEY-----\r\n"),
                         QStringLiteral(" pass "));
        QTRY_VERIFY_WITH_TIMEOUT(model.keyStored() && !model.busy(), 20000);
        QVERIFY(model.passphraseStored());

        // A second tab reads the same items back; the items hold exactly what was saved.
        GitTabModel again(settings, {keyring, {}, {}});
        again.setShown(true);
        QTRY_VERIFY_WITH_TIMEOUT(!again.busy(), 20000);
        QVERIFY(again.tokenStored() && again.keyStored() && again.passphraseStored());
        GitHubCredentialStore store(keyring);
        const auto read = [&store](GitHubSecret item) {
            return kelvane::test::await(store.load(item)).value.value_or(QStringLiteral("<none>"));
        };
        QCOMPARE(read(GitHubSecret::token), QStringLiteral("tok"));
        QCOMPARE(read(GitHubSecret::sshPrivateKey),
                 QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----"));
        QCOMPARE(read(GitHubSecret::sshPassphrase), QStringLiteral(" pass "));

        again.clearSSHKey();
        QTRY_VERIFY_WITH_TIMEOUT(!again.keyStored() && !again.busy(), 20000);
        QCOMPARE(read(GitHubSecret::sshPassphrase), QStringLiteral("<none>"));

        // Locked: the tab says so and the token is not replaced.
        QDBusMessage lock = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
        lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/aliases/default")});
        QCOMPARE(QDBusConnection::sessionBus().call(lock).type(), QDBusMessage::ReplyMessage);
        again.retrySecrets();
        QTRY_VERIFY_WITH_TIMEOUT(!again.busy(), 20000);
        QVERIFY2(again.secretsProblem().startsWith(QLatin1String("The secret store is locked")),
                 qPrintable(again.secretsProblem()));
        QSignalSpy saved(&again, &GitTabModel::tokenSaved);
        again.saveToken(QStringLiteral("replacement"));
        QTRY_VERIFY_WITH_TIMEOUT(!again.busy(), 20000);
        QCOMPARE(saved.size(), 0);
        QVERIFY(again.secretsProblem().startsWith(QLatin1String("The secret store is locked")));
        return;
    }

    for (const char *tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (packages dbus-daemon, gnome-keyring)").arg(QLatin1String(tool))));
    }
    TestEnvironment environment;
    const QString runtime = environment.path(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    environment.setVariable("XDG_RUNTIME_DIR", runtime.toUtf8());
    // A session bus that activates nothing: the only Secret Service is the daemon started here.
    const QString busConfig = environment.path(QStringLiteral("bus.conf"));
    QVERIFY(writeFile(busConfig,
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
                      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n"));
    const QString script = QStringLiteral(
        "printf %s kelvane-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90\n"
            // The daemon takes its name on the bus after the command returns: wait for it (ten
            // seconds at most).
            "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; "
            "do i=$((i+1)); [ $i -lt 200 ] || exit 91; sleep 0.05; done\n"
        "exec \"$@\"");
    const QStringList args{QStringLiteral("--config-file=") + busConfig,
                           QStringLiteral("--"),
                           QStringLiteral("/bin/sh"),
                           QStringLiteral("-c"),
                           script,
                           QStringLiteral("sh"),
                           QCoreApplication::applicationFilePath(),
                           QStringLiteral("realKeyring")};
    const ProcessRun run = runProcess(
        ProcessSpec(QStringLiteral("dbus-run-session"), args, environment.root(),
                    {{QStringLiteral("KELVANE_GITTAB_ON_PRIVATE_BUS"), QStringLiteral("1")}}, StdinMode::closed),
        120000);
    QVERIFY2(run.finished && run.status == 0,
             (run.stdoutLines + run.stderrLines).join('\n').constData());
}

namespace {

// What git reads from the global file alone.
QString globalValue(const char *key)
{
    QProcess git;
    git.start(QStringLiteral("git"), {QStringLiteral("config"), QStringLiteral("--global"), QString::fromLatin1(key)});
    git.waitForFinished();
    return QString::fromUtf8(git.readAllStandardOutput()).trimmed();
}

} // namespace

// The name and email go to the global git configuration and are shown as git reads them.
void TestGitTab::identityIsReadSavedAndReadAgain()
{
    Tab t;
    GitIdentityForm &form = *t.model->identity();
    QSignalSpy settled(&form, &GitIdentityForm::settled);
    QVERIFY(!form.canSave());
    t.model->setShown(true);
    QTRY_COMPARE(settled.count(), 1);
    QCOMPARE(form.name(), QString());
    QCOMPARE(form.problem(), GitIdentityForm::missingText());
    QVERIFY(!form.canSave());

    // Half of it: saved, and still said to be missing.
    form.setName(QStringLiteral("  Ada Lovelace "));
    QVERIFY(form.canSave());
    form.save();
    QVERIFY(!form.canSave());
    QTRY_COMPARE(settled.count(), 2);
    QCOMPARE(globalValue("user.name"), QStringLiteral("Ada Lovelace"));
    QCOMPARE(form.name(), QStringLiteral("Ada Lovelace"));
    QCOMPARE(form.problem(), GitIdentityForm::missingText());
    QVERIFY(!form.canSave());

    // A line break is not saved.
    form.setEmail(QStringLiteral("ada@\nexample.invalid"));
    QCOMPARE(form.problem(), GitIdentityForm::lineBreakText());
    QVERIFY(!form.canSave());
    form.setEmail(QStringLiteral("ada@example.invalid"));
    QVERIFY(form.canSave());
    form.save();
    QTRY_COMPARE(settled.count(), 3);
    QCOMPARE(globalValue("user.email"), QStringLiteral("ada@example.invalid"));
    QCOMPARE(form.problem(), QString());

    // Set elsewhere meanwhile: the tab shows it when it comes back on screen.
    QCOMPARE(QProcess::execute(QStringLiteral("git"), {QStringLiteral("config"), QStringLiteral("--global"),
                                                       QStringLiteral("user.name"), QStringLiteral("A. Lovelace")}),
             0);
    t.model->setShown(false);
    t.model->setShown(true);
    QTRY_COMPARE(form.name(), QStringLiteral("A. Lovelace"));

    // Cleared: removed from the file.
    form.setName(QString());
    form.save();
    QTRY_COMPARE(settled.count(), 5);
    QCOMPARE(globalValue("user.name"), QString());
    QCOMPARE(globalValue("user.email"), QStringLiteral("ada@example.invalid"));
    QCOMPARE(form.problem(), GitIdentityForm::missingText());
}

void TestGitTab::tabInAWindow()
{
    Tab t;
    Theme theme(t.settings);
    t.model->setShown(true);
    QQmlEngine engine;
    const QByteArray source =
        "import QtQuick\nimport QtQuick.Controls\nimport Kelvane\n"
        "ApplicationWindow {\n id: win\n width: 520; height: 1400; visible: true\n required property GitTabModel tab\n"
        " GitTab { anchors.fill: parent; tab: win.tab }\n}\n";
    std::unique_ptr<QQuickWindow> window =
        createWindow(engine, source, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/SettingsWindow/Probe.qml")),
                     {{QStringLiteral("tab"), QVariant::fromValue(t.model.get())}});
    QVERIFY(window);
    const auto find = [&](const char *name) { return itemNamed(window->contentItem(), QString::fromLatin1(name)); };
    const auto visible = [&](const char *name) {
        QQuickItem *item = find(name);
        return item && item->isVisible();
    };
    // Once laid out, inside the window.
    const auto placed = [&](QQuickItem *item) {
        const QPoint centre = centreOf(item);
        return item->width() > 0 && window->contentItem()->contains(QPointF(centre));
    };
    const auto click = [&](const char *name) {
        QQuickItem *item = find(name);
        QVERIFY2(item && item->isVisible() && item->isEnabled(), name);
        QTRY_VERIFY2(placed(item), name);
        clickCentre(window.get(), item);
    };
    const auto type = [&](const char *name, const QString &text) {
        QQuickItem *item = find(name);
        QVERIFY2(item && item->isVisible(), name);
        QTRY_VERIFY2(placed(item), name);
        clickCentre(window.get(), item);
        QTRY_VERIFY(item->hasActiveFocus());
        for (const QChar c : text)
            QTest::keyClick(window.get(), c.toLatin1());
    };

    // The name and email, typed and saved.
    QTRY_VERIFY(visible("identityProblem"));
    QVERIFY(!find("identitySave")->isEnabled());
    type("identityName", QStringLiteral("Ada"));
    type("identityEmail", QStringLiteral("ada@example.invalid"));
    click("identitySave");
    QTRY_VERIFY(!visible("identityProblem"));
    QCOMPARE(globalValue("user.name"), QStringLiteral("Ada"));
    QCOMPARE(globalValue("user.email"), QStringLiteral("ada@example.invalid"));

    // Mode "none": no entry, the switch dimmed.
    QVERIFY(visible("authModePicker"));
    QVERIFY(!visible("tokenEntry"));
    QVERIFY(!visible("sshKeyEntry"));
    QVERIFY(visible("sshConfigEditor"));

    // A token typed and saved: the field is emptied and the stored row shows.
    t.setMode(QStringLiteral("token"));
    QTRY_VERIFY(visible("tokenField"));
    QVERIFY(!find("tokenSave")->isEnabled());
    type("tokenField", QStringLiteral("ghp_fromTheWindow"));
    QTRY_VERIFY(find("tokenSave")->isEnabled());
    click("tokenSave");
    QTRY_VERIFY(visible("tokenStoredRow"));
    QCOMPARE(t.stored(GitHubSecret::token), std::optional(QByteArray("ghp_fromTheWindow")));
    QCOMPARE(find("tokenField")->property("text").toString(), QString());
    click("tokenStoredRowClear");
    QTRY_VERIFY(visible("tokenField"));
    QVERIFY(!t.stored(GitHubSecret::token));

    // SSH: a loaded file fills the editor; a public key is refused with the warning.
    t.setMode(QStringLiteral("ssh"));
    QTRY_VERIFY(visible("sshKeyEditor"));
    QVERIFY(visible("sshOptions"));
    QVERIFY(visible("tokenEntry"));
    const QString keyFile = t.environment.path(QStringLiteral("id.pub"));
    QVERIFY(writeFile(keyFile, "ssh-ed25519 AAAA me\n"));
    type("sshKeyPath", keyFile);
    QTRY_VERIFY(find("sshKeyLoad")->isEnabled());
    click("sshKeyLoad");
    QTRY_COMPARE(find("sshKeyEditor")->property("text").toString(), QStringLiteral("ssh-ed25519 AAAA me\n"));
    QCOMPARE(find("sshKeyPath")->property("text").toString(), QString());
    click("sshKeySave");
    QTRY_VERIFY(visible("sshKeyWarning"));
    QCOMPARE(t.secrets->count(), 0);
    // A private key with a passphrase: both fields empty afterwards, and the stored row says so.
    QMetaObject::invokeMethod(t.model.get(), "keyLoaded", Q_ARG(QString, QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n")));
    type("sshKeyPassphrase", QStringLiteral("pw"));
    click("sshKeySave");
    QTRY_VERIFY(visible("sshKeyStoredRow"));
    QCOMPARE(find("sshKeyStoredRow")->property("label").toString(), QStringLiteral("SSH key saved (with passphrase)"));
    QCOMPARE(find("sshKeyEditor")->property("text").toString(), QString());
    QCOMPARE(find("sshKeyPassphrase")->property("text").toString(), QString());
    QCOMPARE(t.stored(GitHubSecret::sshPassphrase), std::optional(QByteArray("pw")));

    // The key chooser opens and closes.
    click("sshKeyStoredRowClear");
    QTRY_VERIFY(visible("sshKeyChoose"));
    auto *chooser = window->findChild<QObject *>(QStringLiteral("keyFileDialog"));
    QVERIFY(chooser);
    click("sshKeyChoose");
    QTRY_VERIFY(chooser->property("visible").toBool());
    QMetaObject::invokeMethod(chooser, "reject");
    QTRY_VERIFY(!chooser->property("visible").toBool());

    // Managed: a stored public key shows with its buttons; export opens its chooser.
    (void)t.settings.setString(QString(K::kGitHubManagedPublicKey), QStringLiteral("ssh-ed25519 AAAA kelvane-managed"));
    t.model->setShown(false);
    t.model->setShown(true);
    t.setMode(QStringLiteral("managed"));
    QTRY_VERIFY(visible("managedPublicKey"));
    QVERIFY(!visible("managedGenerate"));
    click("managedCopy");
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("ssh-ed25519 AAAA kelvane-managed"));
    auto *exporter = window->findChild<QObject *>(QStringLiteral("exportKeyDialog"));
    QVERIFY(exporter);
    click("managedExport");
    QTRY_VERIFY(exporter->property("visible").toBool());
    QMetaObject::invokeMethod(exporter, "reject");
    QTRY_VERIFY(!exporter->property("visible").toBool());

    // The SSH config editor writes as it is typed.
    type("sshConfigEditor", QStringLiteral("Port 22"));
    QTRY_COMPARE(t.settings.stringValue(QString(K::kGitHubSSHConfig)), std::optional(QStringLiteral("Port 22")));

    // An unusable store shows its problem at the top.
    t.secrets->setFailure(SecretStoreError(SecretStoreError::Kind::Locked, QStringLiteral("unlock it")));
    t.model->retrySecrets();
    QTRY_VERIFY(visible("secretsProblem"));
    t.secrets->setFailure(std::nullopt);
    click("secretsRetry");
    QTRY_VERIFY(!visible("secretsProblemRow"));
}

QTEST_MAIN(TestGitTab)
#include "tst_gittab.moc"
