#pragma once

#include "Base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

// Why the secret store could not do what was asked. "Not found" is no error: a read answers
// it with an absent value, and a removal of nothing succeeds.
class SecretStoreError final : public Error
{
public:
    enum class Kind {
        Locked,      // the collection holding the item is locked and could not be unlocked
        Unavailable, // no session bus or no Secret Service on it
        Denied,      // the service refused access
        Failed,      // anything else the service reported
    };

    SecretStoreError(Kind kind, QString detail);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const QString &detail() const { return m_detail; }
    // One sentence for the settings window.
    [[nodiscard]] QString description() const override;

    friend bool operator==(const SecretStoreError &a, const SecretStoreError &b)
    {
        return a.m_kind == b.m_kind && a.m_detail == b.m_detail;
    }

private:
    Kind m_kind;
    QString m_detail;
};

// A read: the data when the item exists, nothing when it does not, or the error.
struct SecretRead final
{
    std::optional<QByteArray> data;
    std::optional<SecretStoreError> error;
};

// Per-user secrets addressed by a service name and an account. Every operation runs on the
// event loop and is awaited; none blocks the thread that calls it. A write replaces the
// item's data in one step, so a failed write leaves the old data in place.
class SecretStore
{
public:
    virtual ~SecretStore() = default;

    [[nodiscard]] virtual QCoro::Task<SecretRead> read(QString service, QString account) = 0;
    // Nothing on success.
    [[nodiscard]] virtual QCoro::Task<std::optional<SecretStoreError>> write(QString service, QString account,
                                                                             QByteArray data) = 0;
    // Nothing on success, also when there was no such item.
    [[nodiscard]] virtual QCoro::Task<std::optional<SecretStoreError>> remove(QString service, QString account) = 0;

protected:
    SecretStore() = default;
    SecretStore(const SecretStore &) = delete;
    SecretStore &operator=(const SecretStore &) = delete;
};

} // namespace kelvane
