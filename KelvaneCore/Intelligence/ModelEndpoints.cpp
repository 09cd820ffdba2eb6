#include "ModelEndpoints.h"

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

namespace kelvane {

StoredModelEndpoints::StoredModelEndpoints(const SettingsStore &settings, std::shared_ptr<SecretStore> secrets)
    : m_settings(settings)
    , m_keys(std::move(secrets))
{
}

ModelEndpoint StoredModelEndpoints::configured(const SettingsStore &settings, ModelRoute route)
{
    namespace K = SettingsKeys;
    const bool local = route == ModelRoute::local;
    ModelEndpoint endpoint;
    endpoint.route = route;
    endpoint.url =
        SettingsRegistry::readString(settings, local ? K::kIntelligenceLocalEndpoint : K::kIntelligenceRemoteEndpoint);
    endpoint.model =
        SettingsRegistry::readString(settings, local ? K::kIntelligenceLocalModel : K::kIntelligenceRemoteModel);
    return endpoint;
}

QCoro::Task<ModelEndpoint> StoredModelEndpoints::endpoint(ModelRoute route)
{
    ModelEndpoint endpoint = configured(m_settings, route);
    if (route == ModelRoute::remote && !endpoint.url.isEmpty()) {
        auto loading = m_keys.load();
        const ModelAPIKeyStore::Load key = co_await loading;
        endpoint.apiKey = key.key.value_or(QString());
    }
    co_return endpoint;
}

} // namespace kelvane
