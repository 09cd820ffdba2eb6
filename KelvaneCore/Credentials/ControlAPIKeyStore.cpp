#include "ControlAPIKeyStore.h"

#include "Base/TextRules.h"
#include "Credentials/GitHubCredentialStore.h"

namespace kelvane {

QCoro::Task<ControlAPIKeyStore::Load> ControlAPIKeyStore::load()
{
    auto reading = m_store->read(QString::fromLatin1(kService), QString::fromLatin1(kAccount));
    const SecretRead read = co_await reading;
    if (read.error)
        co_return Load{std::nullopt, read.error};
    if (!read.data)
        co_return Load{};
    std::optional<QString> text = decodedUTF8(*read.data);
    if (!text || TextRules::trimmedWhiteSpaceAndNewlines(*text).isEmpty())
        co_return Load{};
    co_return Load{std::move(text), std::nullopt};
}

QCoro::Task<std::optional<SecretStoreError>> ControlAPIKeyStore::save(QString key)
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

QCoro::Task<std::optional<SecretStoreError>> ControlAPIKeyStore::clear()
{
    auto removing = m_store->remove(QString::fromLatin1(kService), QString::fromLatin1(kAccount));
    const std::optional<SecretStoreError> error = co_await removing;
    co_return error;
}

} // namespace kelvane
