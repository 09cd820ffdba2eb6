#pragma once

#include "Platform/SecretStore.h"

#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

// The four GitHub secrets, each an item addressed by its account.
enum class GitHubSecret { token, sshPrivateKey, sshPassphrase, managedSSHPrivateKey };

// A loaded item: its text, nothing when it is absent or not UTF-8, or the store's error.
struct GitHubSecretLoad final
{
    std::optional<QString> value;
    std::optional<SecretStoreError> error;
};

// The user's GitHub token, SSH private key and passphrase, and the managed SSH private key, in
// the secret store. The text is stored as given (no trimming, no added newline). A save
// replaces the item in one step, so when it fails the old item is still there, and the error
// goes back to the caller.
class GitHubCredentialStore final
{
public:
    // The service name every GitHub item is stored under; the account tells them apart.
    static constexpr const char *kService = "Kelvane Git credential";

    explicit GitHubCredentialStore(std::shared_ptr<SecretStore> store)
        : m_store(std::move(store))
    {
    }

    [[nodiscard]] static QString account(GitHubSecret item);

    [[nodiscard]] QCoro::Task<GitHubSecretLoad> load(GitHubSecret item);
    [[nodiscard]] QCoro::Task<std::optional<SecretStoreError>> save(GitHubSecret item, QString text);
    // Nothing on success, also when there was no item.
    [[nodiscard]] QCoro::Task<std::optional<SecretStoreError>> remove(GitHubSecret item);

private:
    std::shared_ptr<SecretStore> m_store;
};

// Decodes strict UTF-8; nothing when the bytes are not valid UTF-8.
[[nodiscard]] std::optional<QString> decodedUTF8(const QByteArray &data);

} // namespace kelvane
