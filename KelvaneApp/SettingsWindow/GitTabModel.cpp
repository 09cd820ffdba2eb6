#include "GitTabModel.h"

#include "Async/BlockingPool.h"
#include "Base/TextRules.h"
#include "Credentials/GitHubCredentialSettings.h"
#include "Credentials/ManagedSSHKey.h"
#include "Credentials/SSHKeyText.h"
#include "Platform/InMemorySecretStore.h"
#include "Records/ContainerServiceSettings.h"
#include "Records/ControlFolder.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Util/ErrorText.h"
#include "Util/FilePaths.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace K = SettingsKeys;

namespace {

// Stands in for a secret store that does not exist: every operation fails as a missing service would.
std::shared_ptr<SecretStore> secretsOrUnavailable(std::shared_ptr<SecretStore> secrets)
{
    if (secrets)
        return secrets;
    auto none = std::make_shared<InMemorySecretStore>();
    none->setFailure(SecretStoreError(SecretStoreError::Kind::Unavailable, QString()));
    return none;
}

struct KeyFileRead
{
    bool ok = false;
    QString text;
    QString error;
};

// A key file is a few KiB; anything else (a device, a pipe, a huge file) is no key and must not
// be read whole.
constexpr qint64 kMaxKeyFileBytes = 256 * 1024;

KeyFileRead readKeyFile(const QString &path)
{
    // Without blocking: a pipe opened for reading would wait for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {false, {}, ErrorText::ofErrno(errno)};
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {false, {}, file.errorString()};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return {false, {}, QStringLiteral("it is not a regular file")};
    const QByteArray data = file.read(kMaxKeyFileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return {false, {}, file.errorString()};
    if (data.size() > kMaxKeyFileBytes)
        return {false, {}, QStringLiteral("the file is larger than %1 KiB").arg(kMaxKeyFileBytes / 1024)};
    std::optional<QString> text = decodedUTF8(data);
    if (!text)
        return {false, {}, QStringLiteral("the file is not UTF-8 text")};
    return {true, std::move(*text), {}};
}

// Empty on success, else the reason.
QString writePublicKeyFile(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // Set on the temporary file, so the final name never exists with wider access.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return file.errorString();
    }
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    if (!file.commit())
        return file.errorString();
    return {};
}

} // namespace

GitTabModel::GitTabModel(SettingsStore &settings, Services services, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_store(secretsOrUnavailable(std::move(services.secrets)))
    , m_projectRoots(std::move(services.projectRoots))
    , m_sshKeygen(services.sshKeygen.isEmpty() ? QString::fromLatin1(ManagedSSHKey::kSSHKeygen)
                                               : std::move(services.sshKeygen))
    , m_mode(new SettingChoice(settings, K::kGitHubAuthMode, QStringLiteral("Authentication"), this))
    , m_sandbox(new SettingToggle([this] { return m_controlActive || ContainerServiceSettings::gitHubAvailableInSandbox(m_settings); },
                                  [this](bool on) {
                                      if (!m_controlActive)
                                          (void)m_settings.setBool(K::kGitHubAvailableInSandbox, on);
                                  },
                                  QStringLiteral("Make available in sandbox"), this))
    , m_signCommits(new SettingToggle(settings, K::kGitHubSignCommitsSSH, QStringLiteral("Sign commits with this SSH key"),
                                      QStringLiteral("Configures git in the sandbox to SSH-sign commits and tags with "
                                                     "this key (gpg.format=ssh, commit.gpgsign=true). Add the key as a "
                                                     "signing key on GitHub to get a \u201CVerified\u201D badge."),
                                      this))
    , m_ghForceSSH(new SettingToggle(settings, K::kGitHubGhForceSSH, QStringLiteral("Force gh to use SSH"),
                                     QStringLiteral("Sets the GitHub CLI's git_protocol to ssh in the sandbox, so gh's "
                                                    "git operations (clone, checkout, the push in gh pr create) go over "
                                                    "this key instead of HTTPS."),
                                     this))
    , m_gitForceSSH(new SettingToggle(settings, K::kGitHubGitForceSSH, QStringLiteral("Restrict git to SSH for GitHub"),
                                      QString(), this))
    , m_identity(new GitIdentityForm(GitRunner(QStringLiteral("git")), this))
{
    m_mode->setCaption(modeCaption());
    m_controlActive = controlActive();
    refreshSandbox();
    refreshCaptions();
    for (const QLatin1StringView key : {K::kGitHubAuthMode, K::kGitHubAvailableInSandbox, K::kServiceEnabled,
                                        K::kControlByDefault}) {
        settings.observe(QString(key), this, [this] { refreshSandbox(); });
    }
    settings.observe(QString(K::kGitHubAuthMode), this, [this] { emit changed(); });
    settings.observe(QString(K::kGitHubHost), this, [this] {
        refreshCaptions();
        emit changed();
    });
    settings.observe(QString(K::kGitHubSSHConfig), this, [this] { emit sshConfigChanged(); });
}

GitTabModel::~GitTabModel() = default;

void GitTabModel::setSecretStore(std::shared_ptr<SecretStore> secrets)
{
    m_store = GitHubCredentialStore(secretsOrUnavailable(std::move(secrets)));
    if (m_shown)
        refreshStoredFlags();
}

QString GitTabModel::modeCaption()
{
    return QStringLiteral("The credential Kelvane uses for git over GitHub \u2014 cloning a project, pushing a branch, "
                          "and opening PRs. It's pinned so the host uses only this key, never your personal ~/.ssh "
                          "keys. The secret is kept in your login keyring.");
}

QString GitTabModel::sshKeyCaption()
{
    return QStringLiteral("An OpenSSH private key (e.g. ed25519) registered with GitHub. Choose its file, type its "
                          "path, or paste the key above. Passphrase-protected keys are supported \u2014 give the "
                          "passphrase so the sandbox can unlock the key non-interactively; it's kept in your login "
                          "keyring.");
}

QString GitTabModel::ghTokenHeading()
{
    return QStringLiteral("API token for gh (optional)");
}

QString GitTabModel::managedCaption()
{
    return QStringLiteral("Kelvane generates an ed25519 SSH key and keeps the private half in your login keyring "
                          "\u2014 it's never shown and never leaves the sandbox. Add the public key above to GitHub "
                          "(Settings \u2192 SSH and GPG keys) as an authentication key, and as a signing key too if "
                          "you enable signing below.");
}

QString GitTabModel::sshConfigCaption()
{
    return QStringLiteral("Extra OpenSSH config for Managed Git's connection to GitHub (host and sandbox). Managed "
                          "Git ignores your personal ~/.ssh/config to stay off your own keys and agent, so use this to "
                          "re-add only the connectivity it needs \u2014 for example, reaching GitHub over port 443:");
}

QString GitTabModel::sshConfigExample()
{
    return QStringLiteral("Host github.com\n  Hostname ssh.github.com\n  Port 443");
}

QString GitTabModel::sshConfigIdentityCaption()
{
    return QStringLiteral("IdentityFile / IdentityAgent directives are ignored \u2014 Managed Git always uses its own "
                          "key and never an ssh-agent.");
}

QString GitTabModel::notAKeyWarning()
{
    return QStringLiteral("That doesn't look like an OpenSSH private key (expected a \u201C-----BEGIN \u2026 PRIVATE "
                          "KEY-----\u201D block).");
}

QString GitTabModel::passphraseWarning()
{
    return QStringLiteral("This key is passphrase-protected. Enter its passphrase below so the sandbox can unlock it "
                          "non-interactively.");
}

QString GitTabModel::lockedCaption()
{
    return QStringLiteral("Locked on because Kelvane Control is active: its shared container has no other way to "
                          "reach GitHub.");
}

QString GitTabModel::sandboxCaption() const
{
    if (m_controlActive)
        return lockedCaption();
    return QStringLiteral("Also inject this credential into sandboxed sessions, so an agent's git and gh can reach "
                          "GitHub from inside the sandbox. Off keeps it to Kelvane's own host-side git.");
}

QString GitTabModel::entry() const
{
    // The stored text must be a mode exactly; anything else shows no entry.
    return toRawValue(GitHubCredentialSettings::authMode(m_settings));
}

QString GitTabModel::tokenCaption() const
{
    if (entry() == QLatin1String("token"))
        return QStringLiteral("A fine-grained or classic PAT with repo access. Injected as the %1 git credential and "
                              "as GITHUB_TOKEN for gh.")
            .arg(GitHubCredentialSettings::host(m_settings));
    return QStringLiteral("gh authenticates its API (e.g. the metadata side of gh pr create) with a token, not SSH "
                          "\u2014 add a PAT here to let gh's API work while git stays on SSH. Set as GITHUB_TOKEN; git "
                          "never reads it.");
}

bool GitTabModel::showsTokenEntry() const
{
    return entry() != QLatin1String("none");
}

bool GitTabModel::showsSSHKeyEntry() const
{
    return entry() == QLatin1String("ssh");
}

bool GitTabModel::showsManagedEntry() const
{
    return entry() == QLatin1String("managed");
}

bool GitTabModel::showsSSHOptions() const
{
    return showsSSHKeyEntry() || showsManagedEntry();
}

QString GitTabModel::generateTitle() const
{
    return m_generating ? QStringLiteral("Generating\u2026") : QStringLiteral("Generate Kelvane-managed key");
}

QUrl GitTabModel::keyFolder()
{
    const QString ssh = QDir::homePath() + QStringLiteral("/.ssh");
    return QUrl::fromLocalFile(QFileInfo(ssh).isDir() ? ssh : QDir::homePath());
}

QUrl GitTabModel::exportProposal()
{
    return QUrl::fromLocalFile(QDir::homePath() + QLatin1Char('/') + proposedExportName());
}

QString GitTabModel::keyStoredLabel() const
{
    return m_passphraseStored ? QStringLiteral("SSH key saved (with passphrase)") : QStringLiteral("SSH key saved");
}

void GitTabModel::setPathDraft(const QString &path)
{
    if (path == m_pathDraft)
        return;
    m_pathDraft = path;
    emit changed();
}

bool GitTabModel::canLoad() const
{
    return hasText(m_pathDraft);
}

QString GitTabModel::managedErrorShown() const
{
    return m_managedPublicKey.isEmpty() ? m_managedError : QString();
}

QString GitTabModel::sshConfig() const
{
    return m_settings.stringValue(QString(K::kGitHubSSHConfig)).value_or(QString());
}

void GitTabModel::setSshConfig(const QString &text)
{
    // The editor reports its first text too; an unchanged text writes nothing.
    if (text == sshConfig())
        return;
    (void)m_settings.setString(QString(K::kGitHubSSHConfig), text);
}

bool GitTabModel::controlActive() const
{
    if (ContainerServiceSettings::controlByDefault(m_settings))
        return true;
    if (!m_projectRoots)
        return false;
    const QStringList roots = m_projectRoots();
    return std::any_of(roots.cbegin(), roots.cend(), [](const QString &root) { return ControlFolder::contains(root); });
}

void GitTabModel::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    m_shown = shown;
    if (!shown)
        return;
    m_identity->reload();
    refreshStoredFlags();
    m_managedPublicKey = GitHubCredentialSettings::managedPublicKey(m_settings).value_or(QString());
    m_controlActive = controlActive();
    if (m_controlActive)
        (void)m_settings.setBool(QString(K::kGitHubAvailableInSandbox), true);
    refreshSandbox();
    emit changed();
}

void GitTabModel::projectsChanged()
{
    refreshSandbox();
}

bool GitTabModel::hasText(const QString &draft)
{
    return !TextRules::trimmedWhiteSpaceAndNewlines(draft).isEmpty();
}

void GitTabModel::refreshSandbox()
{
    m_controlActive = controlActive();
    m_sandbox->setCaption(sandboxCaption());
    m_sandbox->setEnabled(!m_controlActive && entry() != QLatin1String("none"));
    m_sandbox->refresh();
}

void GitTabModel::refreshCaptions()
{
    m_gitForceSSH->setCaption(QStringLiteral("Rewrites https://%1/ remotes to SSH in the sandbox, so even an "
                                             "HTTPS-cloned repo pushes and fetches over this key.")
                                  .arg(GitHubCredentialSettings::host(m_settings)));
}

void GitTabModel::setProblem(const std::optional<SecretStoreError> &error)
{
    if (m_secrets.setError(error))
        emit changed();
}

void GitTabModel::begin()
{
    if (m_secrets.begin())
        emit changed();
}

void GitTabModel::end()
{
    if (m_secrets.end())
        emit changed();
}

void GitTabModel::refreshStoredFlags()
{
    runRefresh(QPointer(this), m_store, ++m_refreshGeneration);
}

void GitTabModel::retrySecrets()
{
    refreshStoredFlags();
}

QCoro::Task<void> GitTabModel::runRefresh(QPointer<GitTabModel> self, GitHubCredentialStore store, quint64 generation)
{
    self->begin();
    const auto nonEmpty = [](const GitHubSecretLoad &load) { return load.value && !load.value->isEmpty(); };
    auto tokenLoading = store.load(GitHubSecret::token);
    const GitHubSecretLoad token = co_await tokenLoading;
    auto keyLoading = store.load(GitHubSecret::sshPrivateKey);
    const GitHubSecretLoad key = co_await keyLoading;
    auto passphraseLoading = store.load(GitHubSecret::sshPassphrase);
    const GitHubSecretLoad passphrase = co_await passphraseLoading;
    if (!self)
        co_return;
    self->end();
    // A later refresh (after a save) has the newer word.
    if (generation != self->m_refreshGeneration)
        co_return;
    self->m_tokenStored = nonEmpty(token);
    self->m_keyStored = nonEmpty(key);
    self->m_passphraseStored = nonEmpty(passphrase);
    self->setProblem(token.error ? token.error : key.error ? key.error : passphrase.error);
    emit self->changed();
}

void GitTabModel::saveToken(const QString &draft)
{
    const QString token = TextRules::trimmedWhiteSpaceAndNewlines(draft);
    if (token.isEmpty() || busy())
        return;
    runSaveToken(QPointer(this), m_store, token);
}

QCoro::Task<void> GitTabModel::runSaveToken(QPointer<GitTabModel> self, GitHubCredentialStore store, QString token)
{
    self->begin();
    auto saving = store.save(GitHubSecret::token, std::move(token));
    const std::optional<SecretStoreError> error = co_await saving;
    if (!self)
        co_return;
    self->end();
    self->setProblem(error);
    if (!error)
        emit self->tokenSaved();
    self->refreshStoredFlags();
}

void GitTabModel::clearToken()
{
    if (!busy())
        runRemove(QPointer(this), m_store, {GitHubSecret::token});
}

void GitTabModel::clearSSHKey()
{
    if (!busy())
        runRemove(QPointer(this), m_store, {GitHubSecret::sshPrivateKey, GitHubSecret::sshPassphrase});
}

QCoro::Task<void> GitTabModel::runRemove(QPointer<GitTabModel> self, GitHubCredentialStore store, QList<GitHubSecret> items)
{
    self->begin();
    std::optional<SecretStoreError> error;
    for (const GitHubSecret item : items) {
        auto removing = store.remove(item);
        error = co_await removing;
        if (error)
            break;
    }
    if (!self)
        co_return;
    self->end();
    self->setProblem(error);
    self->refreshStoredFlags();
}

QString GitTabModel::expandedPath(const QString &path)
{
    return FilePaths::expandingHome(path);
}

void GitTabModel::loadKey(const QString &path)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(path);
    if (trimmed.isEmpty())
        return;
    runLoad(QPointer(this), expandedPath(trimmed));
}

void GitTabModel::loadKeyFile(const QUrl &file)
{
    if (file.isLocalFile())
        loadKey(file.toLocalFile());
}

QCoro::Task<void> GitTabModel::runLoad(QPointer<GitTabModel> self, QString path)
{
    // The file may sit on a slow or network folder.
    QFuture<KeyFileRead> reading = QtConcurrent::run(blockingPool(), [path] { return readKeyFile(path); });
    const KeyFileRead read = co_await reading;
    if (!self)
        co_return;
    if (!read.ok) {
        self->m_keyWarning = QStringLiteral("Couldn't read a key from %1: %2").arg(path, read.error);
        emit self->changed();
        co_return;
    }
    self->m_pathDraft.clear();
    self->m_keyWarning.clear();
    emit self->changed();
    emit self->keyLoaded(read.text);
}

void GitTabModel::saveSSHKey(const QString &keyDraft, const QString &passphrase)
{
    const QString key = SSHKeyText::storedForm(keyDraft);
    if (key.isEmpty() || busy())
        return;
    QString warning;
    switch (SSHKeyText::check(key, passphrase)) {
    case SSHKeyText::Check::notAPrivateKey: warning = notAKeyWarning(); break;
    case SSHKeyText::Check::needsPassphrase: warning = passphraseWarning(); break;
    case SSHKeyText::Check::ok: break;
    }
    m_keyWarning = warning;
    emit changed();
    if (warning.isEmpty())
        runSaveKey(QPointer(this), m_store, key, passphrase);
}

QCoro::Task<void> GitTabModel::runSaveKey(QPointer<GitTabModel> self, GitHubCredentialStore store, QString key,
                                          QString passphrase)
{
    self->begin();
    auto saving = store.save(GitHubSecret::sshPrivateKey, std::move(key));
    std::optional<SecretStoreError> error = co_await saving;
    if (!error) {
        // The passphrase of an earlier key must not stay with this one.
        auto passing = passphrase.isEmpty() ? store.remove(GitHubSecret::sshPassphrase)
                                            : store.save(GitHubSecret::sshPassphrase, std::move(passphrase));
        error = co_await passing;
    }
    if (!self)
        co_return;
    self->end();
    self->setProblem(error);
    if (!error) {
        self->m_pathDraft.clear();
        emit self->changed();
        emit self->sshKeySaved();
    }
    self->refreshStoredFlags();
}

void GitTabModel::generateManagedKey()
{
    if (m_generating || busy())
        return;
    m_generating = true;
    emit changed();
    runGenerate(QPointer(this), m_store, &m_settings, m_sshKeygen);
}

QCoro::Task<void> GitTabModel::runGenerate(QPointer<GitTabModel> self, GitHubCredentialStore store,
                                           SettingsStore *settings, QString sshKeygen)
{
    self->begin();
    ManagedSSHKey managed(store, *settings, std::move(sshKeygen));
    QString publicKey;
    QString failure;
    std::optional<SecretStoreError> storeError;
    try {
        auto generating = managed.generate();
        publicKey = co_await generating;
    } catch (const SecretStoreError &error) {
        storeError = error;
        failure = error.description();
    } catch (...) {
        failure = describe(std::current_exception());
    }
    if (!self)
        co_return;
    self->end();
    self->m_generating = false;
    if (failure.isEmpty()) {
        self->m_managedPublicKey = publicKey;
        self->m_managedError.clear();
    } else {
        self->m_managedError = QStringLiteral("Couldn't generate a key: ") + failure;
    }
    if (storeError || failure.isEmpty())
        self->setProblem(storeError);
    emit self->changed();
}

void GitTabModel::removeManagedKey()
{
    if (m_generating || busy())
        return;
    runRemoveManaged(QPointer(this), m_store, &m_settings);
}

QCoro::Task<void> GitTabModel::runRemoveManaged(QPointer<GitTabModel> self, GitHubCredentialStore store,
                                                SettingsStore *settings)
{
    self->begin();
    ManagedSSHKey managed(store, *settings);
    auto removing = managed.remove();
    const std::optional<SecretStoreError> error = co_await removing;
    if (!self)
        co_return;
    self->end();
    self->setProblem(error);
    // Shown as removed only when it is: a key the store kept stays on screen.
    if (!error)
        self->m_managedPublicKey.clear();
    emit self->changed();
}

void GitTabModel::copyPublicKey() const
{
    if (m_managedPublicKey.isEmpty())
        return;
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(m_managedPublicKey);
}

void GitTabModel::exportPublicKey(const QUrl &file)
{
    if (m_managedPublicKey.isEmpty() || !file.isLocalFile())
        return;
    runExport(QPointer(this), file.toLocalFile(), m_managedPublicKey);
}

QCoro::Task<void> GitTabModel::runExport(QPointer<GitTabModel> self, QString path, QString publicKey)
{
    QFuture<QString> writing =
        QtConcurrent::run(blockingPool(), [path, data = (publicKey + QLatin1Char('\n')).toUtf8()] {
            return writePublicKeyFile(path, data);
        });
    const QString failure = co_await writing;
    if (!self)
        co_return;
    const QString warning =
        failure.isEmpty() ? QString() : QStringLiteral("Couldn't export the public key to %1: %2").arg(path, failure);
    if (warning == self->m_exportWarning)
        co_return;
    self->m_exportWarning = warning;
    emit self->changed();
}

} // namespace kelvane
