#pragma once

#include "Platform/LanguageModel.h"
#include "Platform/SecretStore.h"

#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

class SettingsStore;

// The remote model's API key: one item in the secret store, never in the settings file and
// never logged. Keys are stored trimmed; an item of blanks reads as no key.
class ModelAPIKeyStore final
{
public:
    static constexpr const char *kService = "Kelvane language model API key";
    static constexpr const char *kAccount = "remote";

    struct Load
    {
        std::optional<QString> key; // nothing when absent, not UTF-8 or blank
        std::optional<SecretStoreError> error;
    };

    explicit ModelAPIKeyStore(std::shared_ptr<SecretStore> store)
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

// Where the intelligence jobs learn a route's endpoint as it is configured right now.
class ModelEndpointSource
{
public:
    virtual ~ModelEndpointSource() = default;
    [[nodiscard]] virtual QCoro::Task<ModelEndpoint> endpoint(ModelRoute route) = 0;

protected:
    ModelEndpointSource() = default;
    ModelEndpointSource(const ModelEndpointSource &) = delete;
    ModelEndpointSource &operator=(const ModelEndpointSource &) = delete;
};

// The endpoints of the settings ("kelvane.intelligence{Local,Remote}{Endpoint,Model}") with
// the remote key from the secret store, read afresh for every request. A key that cannot be
// read leaves the remote endpoint without one (the server then refuses it).
class StoredModelEndpoints final : public ModelEndpointSource
{
public:
    // The settings must outlive this object.
    StoredModelEndpoints(const SettingsStore &settings, std::shared_ptr<SecretStore> secrets);

    // The route's address and model as stored, without the key.
    [[nodiscard]] static ModelEndpoint configured(const SettingsStore &settings, ModelRoute route);

    QCoro::Task<ModelEndpoint> endpoint(ModelRoute route) override;

private:
    const SettingsStore &m_settings;
    ModelAPIKeyStore m_keys;
};

} // namespace kelvane
