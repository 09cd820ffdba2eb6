#include "ModelEndpoints.h"

#include "Base/TextRules.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QStringDecoder>

namespace kelvane {

namespace {

std::optional<QString> strictUTF8(const QByteArray &data)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

QCoro::Task<ModelAPIKeyStore::Load> ModelAPIKeyStore::load()
{
    auto reading = m_store->read(QString::fromLatin1(kService), QString::fromLatin1(kAccount));
    const SecretRead read = co_await reading;
    if (read.error)
        co_return Load{std::nullopt, read.error};
    if (!read.data)
        co_return Load{};
    const std::optional<QString> text = strictUTF8(*read.data);
    if (!text)
        co_return Load{};
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(*text);
    if (trimmed.isEmpty())
        co_return Load{};
    co_return Load{trimmed, std::nullopt};
}

QCoro::Task<std::optional<SecretStoreError>> ModelAPIKeyStore::save(QString key)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(key);
    if (trimmed.isEmpty()) {
        auto clearing = clear();
        const std::optional<SecretStoreError> error = co_await clearing;
        co_return error;
    }
    auto writing = m_store->write(QString::fromLatin1(kService), QString::fromLatin1(kAccount), trimmed.toUtf8());
    const std::optional<SecretStoreError> error = co_await writing;
    co_return error;
}

QCoro::Task<std::optional<SecretStoreError>> ModelAPIKeyStore::clear()
{
    auto removing = m_store->remove(QString::fromLatin1(kService), QString::fromLatin1(kAccount));
    const std::optional<SecretStoreError> error = co_await removing;
    co_return error;
}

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
