#include "InMemorySecretStore.h"

namespace kelvane {

void InMemorySecretStore::note(const char *operation, const QString &service, const QString &account)
{
    m_log.append(QLatin1String(operation) + QLatin1Char(' ') + service + QLatin1Char(' ') + account);
}

QCoro::Task<SecretRead> InMemorySecretStore::read(QString service, QString account)
{
    note("read", service, account);
    // Copies first: GCC 12 may move from a member named in co_return.
    SecretRead read{std::nullopt, m_failure};
    if (!m_failure)
        read.data = value(service, account);
    co_return read;
}

QCoro::Task<std::optional<SecretStoreError>> InMemorySecretStore::write(QString service, QString account,
                                                                        QByteArray data)
{
    note("write", service, account);
    std::optional<SecretStoreError> failure = m_failure;
    if (failure)
        co_return failure;
    m_items.insert({service, account}, data);
    co_return std::nullopt;
}

QCoro::Task<std::optional<SecretStoreError>> InMemorySecretStore::remove(QString service, QString account)
{
    note("remove", service, account);
    std::optional<SecretStoreError> failure = m_failure;
    if (failure)
        co_return failure;
    m_items.remove({service, account});
    co_return std::nullopt;
}

std::optional<QByteArray> InMemorySecretStore::value(const QString &service, const QString &account) const
{
    const auto it = m_items.constFind({service, account});
    if (it == m_items.constEnd())
        return std::nullopt;
    return *it;
}

void InMemorySecretStore::setValue(const QString &service, const QString &account, const QByteArray &data)
{
    m_items.insert({service, account}, data);
}

} // namespace kelvane
