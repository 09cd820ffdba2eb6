#pragma once

#include "Platform/SecretStore.h"

#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

// One API key kept as a single item of the secret store. Keys are stored and read trimmed; an
// item of blanks, or one that is not UTF-8, reads as no key.
class SecretKeyItem
{
public:
    struct Load
    {
        std::optional<QString> key; // nothing when absent, not UTF-8 or blank
        std::optional<SecretStoreError> error;
    };

    SecretKeyItem(std::shared_ptr<SecretStore> store, QString service, QString account)
        : m_store(std::move(store))
        , m_service(std::move(service))
        , m_account(std::move(account))
    {
    }

    [[nodiscard]] QCoro::Task<Load> load();
    // A key that trims to nothing removes the item. Nothing on success.
    [[nodiscard]] QCoro::Task<std::optional<SecretStoreError>> save(QString key);
    // Nothing on success, also when there was no item.
    [[nodiscard]] QCoro::Task<std::optional<SecretStoreError>> clear();

private:
    std::shared_ptr<SecretStore> m_store;
    QString m_service;
    QString m_account;
};

} // namespace kelvane
