#pragma once

#include "Base/Error.h"
#include "Credentials/GitHubCredentialStore.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

class SettingsStore;

// ssh-keygen did not make the key: it could not be started, or it exited with a failure
// (the text is its trimmed output).
class ManagedSSHKeyError final : public Error
{
public:
    enum class Kind { keygenFailed, launchFailed };

    ManagedSSHKeyError(Kind kind, QString detail);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const QString &detail() const { return m_detail; }
    // "ssh-keygen failed." or "ssh-keygen failed: <output>"; "ssh-keygen could not be
    // started: <reason>".
    [[nodiscard]] QString description() const override;

private:
    Kind m_kind;
    QString m_detail;
};

// The ed25519 key pair the application makes itself ("managed" mode): the private key in the
// secret store, the public key line in the settings.
class ManagedSSHKey final
{
public:
    static constexpr const char *kComment = "kelvane-managed";
    static constexpr const char *kSSHKeygen = "/usr/bin/ssh-keygen";

    ManagedSSHKey(GitHubCredentialStore &store, SettingsStore &settings,
                  QString sshKeygen = QString::fromLatin1(kSSHKeygen))
        : m_store(store)
        , m_settings(settings)
        , m_sshKeygen(std::move(sshKeygen))
    {
    }

    [[nodiscard]] std::optional<QString> publicKey() const;
    // The public key is set and the private key item reads as non-empty text.
    [[nodiscard]] QCoro::Task<bool> exists();
    // Makes a new pair in a private temporary folder (removed afterwards, whichever way this
    // ends), stores the private key and then the public key, and returns the public key line.
    // Throws ManagedSSHKeyError, FileError (temporary folder, key files) or SecretStoreError;
    // when it throws, neither the item nor the setting has changed.
    [[nodiscard]] QCoro::Task<QString> generate();
    // Removes the private key item, then the public key setting. Nothing on success; on an
    // error the setting stays.
    [[nodiscard]] QCoro::Task<std::optional<SecretStoreError>> remove();

private:
    GitHubCredentialStore &m_store;
    SettingsStore &m_settings;
    QString m_sshKeygen;
};

} // namespace kelvane
