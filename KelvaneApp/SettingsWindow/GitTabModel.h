#pragma once

#include "Credentials/GitHubCredentialStore.h"
#include "SettingsWindow/GitIdentityForm.h"
#include "SettingsWindow/SecretStoreActivity.h"
#include "SettingsWindow/SettingControls.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace kelvane {

class SecretStore;

// The Git tab: how git and gh reach GitHub (the mode, a token, the user's SSH key or the managed
// key, the SSH switches), whether the credential also goes into sandboxes, and the extra SSH
// configuration. Secrets go to the secret store only. They reach this model as arguments of the
// actions that store them and are kept nowhere here: the drafts stay in their fields, and a
// stored secret shows only as its stored row. A secret store that is locked or missing is said
// so; nothing is then saved anywhere else.
class GitTabModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the settings window")

    Q_PROPERTY(kelvane::SettingChoice *mode READ mode CONSTANT)
    // The name and email commits are made under, read again each time the tab comes on screen.
    Q_PROPERTY(kelvane::GitIdentityForm *identity READ identity CONSTANT)
    // "none" (also for a stored value that names no mode), "token", "ssh" or "managed".
    Q_PROPERTY(QString entry READ entry NOTIFY changed)
    Q_PROPERTY(QString tokenCaption READ tokenCaption NOTIFY changed)
    // Which entries the mode shows: the token entry follows the SSH options in the SSH modes.
    Q_PROPERTY(bool showsTokenEntry READ showsTokenEntry NOTIFY changed)
    Q_PROPERTY(bool showsSSHKeyEntry READ showsSSHKeyEntry NOTIFY changed)
    Q_PROPERTY(bool showsManagedEntry READ showsManagedEntry NOTIFY changed)
    Q_PROPERTY(bool showsSSHOptions READ showsSSHOptions NOTIFY changed)
    Q_PROPERTY(kelvane::SettingToggle *sandbox READ sandbox CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *signCommits READ signCommits CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *ghForceSSH READ ghForceSSH CONSTANT)
    Q_PROPERTY(kelvane::SettingToggle *gitForceSSH READ gitForceSSH CONSTANT)

    Q_PROPERTY(bool tokenStored READ tokenStored NOTIFY changed)
    Q_PROPERTY(bool keyStored READ keyStored NOTIFY changed)
    Q_PROPERTY(QString keyStoredLabel READ keyStoredLabel NOTIFY changed)
    Q_PROPERTY(QString pathDraft READ pathDraft WRITE setPathDraft NOTIFY changed)
    Q_PROPERTY(bool canLoad READ canLoad NOTIFY changed)
    Q_PROPERTY(QString keyWarning READ keyWarning NOTIFY changed)

    Q_PROPERTY(QString managedPublicKey READ managedPublicKey NOTIFY changed)
    Q_PROPERTY(bool hasManagedKey READ hasManagedKey NOTIFY changed)
    Q_PROPERTY(QString generateTitle READ generateTitle NOTIFY changed)
    // The last generation's error, shown only while no key is shown.
    Q_PROPERTY(QString managedErrorShown READ managedErrorShown NOTIFY changed)
    Q_PROPERTY(bool generating READ generating NOTIFY changed)
    Q_PROPERTY(QString exportWarning READ exportWarning NOTIFY changed)

    // What the secret store said when it could not be used; empty while it answers.
    Q_PROPERTY(QString secretsProblem READ secretsProblem NOTIFY changed)
    // A secret-store operation is under way: the buttons that start another wait.
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

    Q_PROPERTY(QString sshConfig READ sshConfig NOTIFY sshConfigChanged)

    Q_PROPERTY(QString sshKeyCaption READ sshKeyCaption CONSTANT)
    Q_PROPERTY(QString ghTokenHeading READ ghTokenHeading CONSTANT)
    Q_PROPERTY(QString managedCaption READ managedCaption CONSTANT)
    Q_PROPERTY(QString sshConfigCaption READ sshConfigCaption CONSTANT)
    Q_PROPERTY(QString sshConfigExample READ sshConfigExample CONSTANT)
    Q_PROPERTY(QString sshConfigIdentityCaption READ sshConfigIdentityCaption CONSTANT)
    // Where the key chooser opens (~/.ssh when it exists), and the file the export proposes.
    Q_PROPERTY(QUrl keyFolder READ keyFolder CONSTANT)
    Q_PROPERTY(QUrl exportProposal READ exportProposal CONSTANT)

public:
    struct Services
    {
        std::shared_ptr<SecretStore> secrets; // none: the tab says no secret store is available
        // The root folders of the unarchived projects.
        std::function<QStringList()> projectRoots;
        QString sshKeygen; // empty: the system's
    };

    GitTabModel(SettingsStore &settings, Services services, QObject *parent = nullptr);
    ~GitTabModel() override;

    // The fixed texts of the tab.
    [[nodiscard]] static QString modeCaption();
    [[nodiscard]] static QString sshKeyCaption();
    [[nodiscard]] static QString ghTokenHeading();
    [[nodiscard]] static QString managedCaption();
    [[nodiscard]] static QString sshConfigCaption();
    [[nodiscard]] static QString sshConfigExample();
    [[nodiscard]] static QString sshConfigIdentityCaption();
    [[nodiscard]] static QString notAKeyWarning();
    [[nodiscard]] static QString passphraseWarning();
    [[nodiscard]] static QString lockedCaption();
    [[nodiscard]] QString sandboxCaption() const;

    [[nodiscard]] SettingChoice *mode() const { return m_mode; }
    [[nodiscard]] GitIdentityForm *identity() const { return m_identity; }
    [[nodiscard]] QString entry() const;
    [[nodiscard]] QString tokenCaption() const;
    [[nodiscard]] bool showsTokenEntry() const;
    [[nodiscard]] bool showsSSHKeyEntry() const;
    [[nodiscard]] bool showsManagedEntry() const;
    [[nodiscard]] bool showsSSHOptions() const;
    [[nodiscard]] SettingToggle *sandbox() const { return m_sandbox; }
    [[nodiscard]] SettingToggle *signCommits() const { return m_signCommits; }
    [[nodiscard]] SettingToggle *ghForceSSH() const { return m_ghForceSSH; }
    [[nodiscard]] SettingToggle *gitForceSSH() const { return m_gitForceSSH; }

    [[nodiscard]] bool tokenStored() const { return m_tokenStored; }
    [[nodiscard]] bool keyStored() const { return m_keyStored; }
    [[nodiscard]] bool passphraseStored() const { return m_passphraseStored; }
    [[nodiscard]] QString keyStoredLabel() const;
    [[nodiscard]] const QString &pathDraft() const { return m_pathDraft; }
    void setPathDraft(const QString &path);
    [[nodiscard]] bool canLoad() const;
    [[nodiscard]] const QString &keyWarning() const { return m_keyWarning; }

    [[nodiscard]] const QString &managedPublicKey() const { return m_managedPublicKey; }
    [[nodiscard]] bool hasManagedKey() const { return !m_managedPublicKey.isEmpty(); }
    [[nodiscard]] QString generateTitle() const;
    [[nodiscard]] const QString &managedError() const { return m_managedError; }
    [[nodiscard]] QString managedErrorShown() const;
    [[nodiscard]] bool generating() const { return m_generating; }
    [[nodiscard]] const QString &exportWarning() const { return m_exportWarning; }

    [[nodiscard]] const QString &secretsProblem() const { return m_secrets.problem(); }
    [[nodiscard]] bool busy() const { return m_secrets.busy(); }

    [[nodiscard]] QString sshConfig() const;
    Q_INVOKABLE void setSshConfig(const QString &text);

    // Replaces the secret store; read again at once when the tab is on screen.
    void setSecretStore(std::shared_ptr<SecretStore> secrets);

    // Control counts as active while new projects go into it or some project lives in its folder.
    [[nodiscard]] bool controlActive() const;

    // Each time the tab comes on screen: the stored flags are read again, the managed public key
    // taken from the settings, and with Control active the credential is made available in sandboxes.
    void setShown(bool shown);
    [[nodiscard]] bool shown() const { return m_shown; }
    // The projects changed, or their folders did.
    void projectsChanged();

    // Whether a draft holds anything but white space and newlines: what enables its button.
    Q_INVOKABLE static bool hasText(const QString &draft);

    // Stores the draft trimmed; tokenSaved when it was stored.
    Q_INVOKABLE void saveToken(const QString &draft);
    Q_INVOKABLE void clearToken();
    // Reads the file at the trimmed path ("~" is the home folder) into the editor, through
    // keyLoaded; a file that cannot be read sets the warning instead.
    Q_INVOKABLE void loadKey(const QString &path);
    Q_INVOKABLE void loadKeyFile(const QUrl &file);
    // Checks the key, then stores it and the passphrase (an empty one removes the stored
    // passphrase); sshKeySaved when both were stored.
    Q_INVOKABLE void saveSSHKey(const QString &keyDraft, const QString &passphrase);
    Q_INVOKABLE void clearSSHKey();
    // Makes a new managed key (ssh-keygen runs as a child process, awaited), replacing any earlier one.
    Q_INVOKABLE void generateManagedKey();
    Q_INVOKABLE void removeManagedKey();
    // The public key only; the private half never leaves the secret store.
    Q_INVOKABLE void copyPublicKey() const;
    // The public key and one newline, written atomically and readable by the owner only.
    Q_INVOKABLE void exportPublicKey(const QUrl &file);
    // Reads the stored flags again (after the user unlocked the keyring, say).
    Q_INVOKABLE void retrySecrets();

    [[nodiscard]] static QString proposedExportName() { return QStringLiteral("kelvane-managed.pub"); }
    [[nodiscard]] static QUrl keyFolder();
    [[nodiscard]] static QUrl exportProposal();
    // "~" and "~/…" expanded against the home folder; any other path unchanged.
    [[nodiscard]] static QString expandedPath(const QString &path);

signals:
    void changed();
    void sshConfigChanged();
    void tokenSaved();
    void sshKeySaved();
    // The text of a loaded key file, for the editor; it is not kept here.
    void keyLoaded(const QString &text);

private:
    void refreshSandbox();
    void refreshCaptions();
    void refreshStoredFlags();
    void setProblem(const std::optional<SecretStoreError> &error);
    void begin();
    void end();

    static QCoro::Task<void> runRefresh(QPointer<GitTabModel> self, GitHubCredentialStore store, quint64 generation);
    static QCoro::Task<void> runSaveToken(QPointer<GitTabModel> self, GitHubCredentialStore store, QString token);
    static QCoro::Task<void> runRemove(QPointer<GitTabModel> self, GitHubCredentialStore store,
                                       QList<GitHubSecret> items);
    static QCoro::Task<void> runSaveKey(QPointer<GitTabModel> self, GitHubCredentialStore store, QString key,
                                        QString passphrase);
    static QCoro::Task<void> runLoad(QPointer<GitTabModel> self, QString path);
    static QCoro::Task<void> runGenerate(QPointer<GitTabModel> self, GitHubCredentialStore store,
                                         SettingsStore *settings, QString sshKeygen);
    static QCoro::Task<void> runRemoveManaged(QPointer<GitTabModel> self, GitHubCredentialStore store,
                                              SettingsStore *settings);
    static QCoro::Task<void> runExport(QPointer<GitTabModel> self, QString path, QString publicKey);

    SettingsStore &m_settings;
    GitHubCredentialStore m_store;
    std::function<QStringList()> m_projectRoots;
    QString m_sshKeygen;
    bool m_controlActive = false; // before the sandbox switch, which reads it

    SettingChoice *m_mode;
    SettingToggle *m_sandbox;
    SettingToggle *m_signCommits;
    SettingToggle *m_ghForceSSH;
    SettingToggle *m_gitForceSSH;
    GitIdentityForm *m_identity;

    bool m_shown = false;
    bool m_tokenStored = false;
    bool m_keyStored = false;
    bool m_passphraseStored = false;
    QString m_pathDraft;
    QString m_keyWarning;
    QString m_managedPublicKey;
    QString m_managedError;
    bool m_generating = false;
    QString m_exportWarning;
    SecretStoreActivity m_secrets{QStringLiteral("GitHub credentials are kept only there, so nothing is saved until it answers.")};
    quint64 m_refreshGeneration = 0;
};

} // namespace kelvane
