#pragma once

#include "Platform/SecretStore.h"

namespace kelvane {

// The user's keyring through the freedesktop Secret Service (qtkeychain), with no fallback to
// a plain file: without a service every operation fails. qtkeychain reports an item in a
// locked collection as missing, so a miss is checked with the service, and an item that is
// there but locked is reported as Locked.
class KeychainSecretStore final : public SecretStore
{
public:
    KeychainSecretStore() = default;

    QCoro::Task<SecretRead> read(QString service, QString account) override;
    QCoro::Task<std::optional<SecretStoreError>> write(QString service, QString account, QByteArray data) override;
    QCoro::Task<std::optional<SecretStoreError>> remove(QString service, QString account) override;
};

} // namespace kelvane
