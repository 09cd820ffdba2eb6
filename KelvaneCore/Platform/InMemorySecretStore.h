#pragma once

#include "Platform/SecretStore.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace kelvane {

// Secrets held in this process only: for tests and for runs of the application that must not
// touch the user's keyring. An error can be set to make every later operation fail with it,
// as a locked or missing service would.
class InMemorySecretStore final : public SecretStore
{
public:
    InMemorySecretStore() = default;

    QCoro::Task<SecretRead> read(QString service, QString account) override;
    QCoro::Task<std::optional<SecretStoreError>> write(QString service, QString account, QByteArray data) override;
    QCoro::Task<std::optional<SecretStoreError>> remove(QString service, QString account) override;

    void setFailure(std::optional<SecretStoreError> error) { m_failure = std::move(error); }
    // What is stored, without going through the event loop.
    [[nodiscard]] std::optional<QByteArray> value(const QString &service, const QString &account) const;
    void setValue(const QString &service, const QString &account, const QByteArray &data);
    [[nodiscard]] qsizetype count() const { return m_items.size(); }
    // "read|write|remove <service> <account>" for every call, in order, failed ones too.
    [[nodiscard]] const QStringList &log() const { return m_log; }

private:
    using Key = std::pair<QString, QString>;
    void note(const char *operation, const QString &service, const QString &account);

    QHash<Key, QByteArray> m_items;
    std::optional<SecretStoreError> m_failure;
    QStringList m_log;
};

} // namespace kelvane
