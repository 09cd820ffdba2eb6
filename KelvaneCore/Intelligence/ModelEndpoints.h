#pragma once

#include "Platform/LanguageModel.h"
#include "Platform/SecretKeyItem.h"
#include "Platform/SecretStore.h"

#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

class SettingsStore;

// The remote model's API key: one item in the secret store, never in the settings file and
// never logged.
class ModelAPIKeyStore final : public SecretKeyItem
{
public:
    static constexpr const char *kService = "Kelvane language model API key";
    static constexpr const char *kAccount = "remote";

    explicit ModelAPIKeyStore(std::shared_ptr<SecretStore> store)
        : SecretKeyItem(std::move(store), QString::fromLatin1(kService), QString::fromLatin1(kAccount))
    {
    }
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
