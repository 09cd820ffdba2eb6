/*
 * Keeps GitHub secrets as UTF-8 text in the secret store, one item for each enum value under a
 * shared service name. Saving encodes the text and loading decodes it strictly, so damaged bytes
 * never come back as altered text. Store errors are returned as values, not thrown.
 */
#include "GitHubCredentialStore.h"

#include <QtCore/QStringDecoder>

namespace kelvane {

std::optional<QString> decodedUTF8(const QByteArray &data)
{
    // Stateless makes a sequence cut off at the end an error instead of a state kept for more
    // input: a lone final byte 0xC3 gives nothing.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy proxy and the conversion to QString does the work, so hasError()
    // must be asked after this line.
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString GitHubCredentialStore::account(GitHubSecret item)
{
    switch (item) {
    case GitHubSecret::token:
        // These strings address items already saved; changing one leaves the user's existing
        // secret out of reach.
        return QStringLiteral("com.kelvane.github.token");
    case GitHubSecret::sshPrivateKey:
        return QStringLiteral("com.kelvane.github.sshPrivateKey");
    case GitHubSecret::sshPassphrase:
        return QStringLiteral("com.kelvane.github.sshPassphrase");
    case GitHubSecret::managedSSHPrivateKey:
        return QStringLiteral("com.kelvane.github.managedSSHPrivateKey");
    }
    return {};
}

QCoro::Task<GitHubSecretLoad> GitHubCredentialStore::load(GitHubSecret item)
{
    auto reading = m_store->read(QString::fromLatin1(kService), account(item));
    const SecretRead read = co_await reading;
    if (read.error)
        co_return GitHubSecretLoad{std::nullopt, read.error};
    if (!read.data)
        co_return GitHubSecretLoad{};
    co_return GitHubSecretLoad{decodedUTF8(*read.data), std::nullopt};
}

QCoro::Task<std::optional<SecretStoreError>> GitHubCredentialStore::save(GitHubSecret item, QString text)
{
    auto writing = m_store->write(QString::fromLatin1(kService), account(item), text.toUtf8());
    const std::optional<SecretStoreError> error = co_await writing;
    co_return error;
}

QCoro::Task<std::optional<SecretStoreError>> GitHubCredentialStore::remove(GitHubSecret item)
{
    auto removing = m_store->remove(QString::fromLatin1(kService), account(item));
    const std::optional<SecretStoreError> error = co_await removing;
    co_return error;
}

} // namespace kelvane
