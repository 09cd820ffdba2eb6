#include "DeviceIdentity.h"

#include <sodium.h>

#include <stdexcept>

namespace kelvane {

QString SecureChannelError::description() const
{
    switch (m_kind) {
    case Kind::badIdentityBlob:
        return QStringLiteral("badIdentityBlob");
    case Kind::handshakeIncomplete:
        return QStringLiteral("handshakeIncomplete");
    case Kind::notEstablished:
        return QStringLiteral("notEstablished");
    }
    return {};
}

QString SecureChannelError::userText() const
{
    switch (m_kind) {
    case Kind::badIdentityBlob: return QStringLiteral("The stored identity of this computer could not be read");
    case Kind::handshakeIncomplete: return QStringLiteral("The secure connection was not finished");
    case Kind::notEstablished: return QStringLiteral("The secure connection is not set up");
    }
    return description();
}

DeviceIdentity::DeviceIdentity(SecretBytes staticKey, SecretBytes signingKey)
    : m_staticKey(std::move(staticKey))
    , m_signingKey(std::move(signingKey))
{
    if (m_staticKey.size() != NoiseDH::kKeySize || m_signingKey.size() != qsizetype(crypto_sign_SEEDBYTES))
        throw std::invalid_argument("identity keys must be 32 bytes each");
    ensureSodium();
    m_staticPublicKey = NoiseDH::publicKey(m_staticKey);
    SecretBytes secret = SecretBytes::zeroed(crypto_sign_SECRETKEYBYTES);
    m_signingPublicKey.resize(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(m_signingPublicKey.data()), secret.data(),
                             m_signingKey.data());
}

DeviceIdentity DeviceIdentity::generate()
{
    ensureSodium();
    SecretBytes seed = SecretBytes::zeroed(crypto_sign_SEEDBYTES);
    randombytes_buf(seed.data(), size_t(seed.size()));
    return DeviceIdentity(NoiseDH::generatePrivateKey(), std::move(seed));
}

DeviceIdentity DeviceIdentity::importRaw(QByteArrayView blob)
{
    if (blob.size() != kBlobSize)
        throw SecureChannelError(SecureChannelError::Kind::badIdentityBlob);
    return DeviceIdentity(SecretBytes(blob.first(32)), SecretBytes(blob.sliced(32)));
}

SecretBytes DeviceIdentity::exportRaw() const
{
    SecretBytes blob = SecretBytes::zeroed(kBlobSize);
    std::copy_n(m_staticKey.data(), 32, blob.data());
    std::copy_n(m_signingKey.data(), 32, blob.data() + 32);
    return blob;
}

QString DeviceIdentity::fingerprint(QByteArrayView staticPublicKey)
{
    ensureSodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(staticPublicKey.data()),
                       quint64(staticPublicKey.size()));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), 8).toHex());
}

QByteArray DeviceIdentity::sign(QByteArrayView message) const
{
    SecretBytes secret = SecretBytes::zeroed(crypto_sign_SECRETKEYBYTES);
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(publicKey.data()), secret.data(), m_signingKey.data());
    QByteArray signature(kSignatureSize, Qt::Uninitialized);
    if (crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(message.data()), quint64(message.size()),
                             secret.data())
        != 0)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

bool DeviceIdentity::verify(QByteArrayView signature, QByteArrayView message, QByteArrayView publicKey)
{
    if (publicKey.size() != qsizetype(crypto_sign_PUBLICKEYBYTES) || signature.size() != kSignatureSize)
        return false;
    ensureSodium();
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.data()),
                                       reinterpret_cast<const unsigned char *>(message.data()), quint64(message.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.data()))
        == 0;
}

} // namespace kelvane
