/*
 * Loads, saves and clears one key in the secret store, trimming it both ways. Store errors are
 * passed on, while unusable content counts as no key.
 */
#include "SecretKeyItem.h"

#include "Base/TextRules.h"

#include <QtCore/QStringDecoder>

namespace kelvane {

QCoro::Task<SecretKeyItem::Load> SecretKeyItem::load()
{
    auto reading = m_store->read(m_service, m_account);
    const SecretRead read = co_await reading;
    if (read.error)
        co_return Load{std::nullopt, read.error};
    if (!read.data)
        co_return Load{};
    // Stateless, so a sequence cut off at the end counts as an error and is not held back for more
    // input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(*read.data);
    if (decoder.hasError())
        co_return Load{};
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(text);
    if (trimmed.isEmpty())
        co_return Load{};
    co_return Load{trimmed, std::nullopt};
}

QCoro::Task<std::optional<SecretStoreError>> SecretKeyItem::save(QString key)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(key);
    // Saving blanks takes the path of clear(), so no blank item is written and clearing an absent
    // key succeeds.
    if (trimmed.isEmpty()) {
        auto clearing = clear();
        const std::optional<SecretStoreError> error = co_await clearing;
        co_return error;
    }
    auto writing = m_store->write(m_service, m_account, trimmed.toUtf8());
    const std::optional<SecretStoreError> error = co_await writing;
    co_return error;
}

QCoro::Task<std::optional<SecretStoreError>> SecretKeyItem::clear()
{
    auto removing = m_store->remove(m_service, m_account);
    const std::optional<SecretStoreError> error = co_await removing;
    co_return error;
}

} // namespace kelvane
