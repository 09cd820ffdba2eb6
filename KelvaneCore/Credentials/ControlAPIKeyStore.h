#pragma once

#include "Platform/SecretStore.h"

#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

// The model-provider API key that agents in the shared Control container use, one item in the
// secret store. Keys are stored trimmed; an item of blanks reads as no key.
class ControlAPIKeyStore final
{
public:
    static constexpr const char *kService = "Kelvane Control API Key";
    static constexpr const char *kAccount = "anthropic";

    struct Load
    {
        std::optional<QString> key; // nothing when absent, not UTF-8 or blank
        std::optional<SecretStoreError> error;
    };

    explicit ControlAPIKeyStore(std::shared_ptr<SecretStore> store)
        : m_store(std::move(store))
    {
    }

    [[nodiscard]] QCoro::Task<Load> load();
    // A key that trims to nothing removes the item. Nothing on success.
    [[nodiscard]] QCoro::Task<std::optional<SecretStoreError>> save(QString key);
    // Nothing on success, also when there was no item.
    [[nodiscard]] QCoro::Task<std::optional<SecretStoreError>> clear();

private:
    std::shared_ptr<SecretStore> m_store;
};

} // namespace kelvane
