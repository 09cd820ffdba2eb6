/*
 * Resolves where a model request goes and which API key goes with it. StoredModelEndpoints reads
 * the address and model from the settings on each call and, for the remote route only, asks a
 * ModelAPIKeyStore made for that address for its key. The key store works on two secret items, one
 * named after the endpoint's host and one unbound, and load() moves an unbound key over to the
 * host on first use.
 */
#include "ModelEndpoints.h"

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QUrl>

namespace kelvane {

namespace {

QString hostOf(const QString &endpointURL)
{
    // Scheme, port and path do not count, so addresses that differ only in these share one key.
    // Text without a scheme, such as "example.com/v1", parses as a path and has no host.
    return QUrl(endpointURL.trimmed()).host().toLower();
}

} // namespace

// Without a host, m_item and m_unbound name the same item, which is why load() and clear() stop
// after m_item when m_bound is false.
ModelAPIKeyStore::ModelAPIKeyStore(std::shared_ptr<SecretStore> store, const QString &endpointURL)
    : m_bound(!hostOf(endpointURL).isEmpty())
    , m_item(store, QString::fromLatin1(kService), account(endpointURL))
    , m_unbound(store, QString::fromLatin1(kService), QString::fromLatin1(kUnboundAccount))
{
}

QString ModelAPIKeyStore::account(const QString &endpointURL)
{
    const QString host = hostOf(endpointURL);
    return host.isEmpty() ? QString::fromLatin1(kUnboundAccount) : QString::fromLatin1(kUnboundAccount) + u'@' + host;
}

QCoro::Task<ModelAPIKeyStore::Load> ModelAPIKeyStore::load()
{
    auto loading = m_item.load();
    Load own = co_await loading;
    if (own.key || own.error || !m_bound)
        co_return own;
    // An unbound key becomes this host's; it is then no one else's.
    auto unbound = m_unbound.load();
    Load adopted = co_await unbound;
    if (!adopted.key)
        co_return adopted;
    // The host's copy is written before the unbound one is removed, so a failure in between cannot
    // lose the key.
    auto binding = m_item.save(*adopted.key);
    if (const std::optional<SecretStoreError> error = co_await binding)
        co_return Load{std::nullopt, error};
    auto releasing = m_unbound.clear();
    if (const std::optional<SecretStoreError> error = co_await releasing)
        co_return Load{std::nullopt, error};
    co_return adopted;
}

QCoro::Task<std::optional<SecretStoreError>> ModelAPIKeyStore::save(QString key)
{
    auto saving = m_item.save(std::move(key));
    const std::optional<SecretStoreError> error = co_await saving;
    co_return error;
}

QCoro::Task<std::optional<SecretStoreError>> ModelAPIKeyStore::clear()
{
    auto clearing = m_item.clear();
    const std::optional<SecretStoreError> error = co_await clearing;
    if (error || !m_bound)
        co_return error;
    // If the unbound key stayed, the next load() would adopt it and bring a key back after it was
    // cleared.
    auto unbound = m_unbound.clear();
    const std::optional<SecretStoreError> unboundError = co_await unbound;
    co_return unboundError;
}

StoredModelEndpoints::StoredModelEndpoints(const SettingsStore &settings, std::shared_ptr<SecretStore> secrets)
    : m_settings(settings)
    , m_secrets(std::move(secrets))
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
    if (route == ModelRoute::remote && !endpoint.url.isEmpty() && m_secrets) {
        ModelAPIKeyStore keys(m_secrets, endpoint.url);
        auto loading = keys.load();
        const ModelAPIKeyStore::Load key = co_await loading;
        endpoint.apiKey = key.key.value_or(QString());
    }
    co_return endpoint;
}

} // namespace kelvane
