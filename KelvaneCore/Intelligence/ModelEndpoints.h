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

// The remote model's API key: an item in the secret store for each endpoint host, never in the
// settings file and never logged. A key goes only to the host it was saved for: an endpoint on
// another host finds no key, and the user is asked for its own. A key saved while no address was
// set (or before keys were bound to hosts) belongs to the first host it is read for.
class ModelAPIKeyStore final
{
public:
    using Load = SecretKeyItem::Load;
    static constexpr const char *kService = "Kelvane language model API key";
    static constexpr const char *kUnboundAccount = "remote";

    ModelAPIKeyStore(std::shared_ptr<SecretStore> store, const QString &endpointURL);

    // "remote@<host in lower case>", or the unbound account for an address without a host.
    [[nodiscard]] static QString account(const QString &endpointURL);

    [[nodiscard]] QCoro::Task<Load> load();
    // A key that trims to nothing removes the item. Nothing on success.
    [[nodiscard]] QCoro::Task<std::optional<SecretStoreError>> save(QString key);
    // Removes this host's key and an unbound one. Nothing on success.
    [[nodiscard]] QCoro::Task<std::optional<SecretStoreError>> clear();

private:
    const bool m_bound;
    SecretKeyItem m_item;
    SecretKeyItem m_unbound;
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
// the remote key of the endpoint's host from the secret store, read afresh for every request. A
// key that cannot be read, or none for that host, leaves the remote endpoint without one (the
// server then refuses it).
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
    std::shared_ptr<SecretStore> m_secrets;
};

} // namespace kelvane
