#pragma once

#include "Base/Error.h"
#include "Transport/NoisePrimitives.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace kelvane {

// Errors of the identity, the pairing payload and the handshake driver. No message texts.
class SecureChannelError final : public Error
{
public:
    enum class Kind { badIdentityBlob, handshakeIncomplete, notEstablished };

    explicit SecureChannelError(Kind kind) : m_kind(kind) { settleWhat(); }
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] QString description() const override;
    [[nodiscard]] QString userText() const override;
    friend bool operator==(const SecureChannelError &a, const SecureChannelError &b) { return a.m_kind == b.m_kind; }

private:
    Kind m_kind;
};

// A long-term identity of one end: the X25519 key of the handshakes and an Ed25519 signing
// key (its 32-byte seed). Kept as a 64-byte blob, the X25519 key first.
class DeviceIdentity final
{
public:
    static constexpr qsizetype kBlobSize = 64;
    static constexpr qsizetype kSignatureSize = 64;

    // Two 32-byte private keys; throws std::invalid_argument for another size.
    DeviceIdentity(SecretBytes staticKey, SecretBytes signingKey);
    // Fresh keys from the system's secure random source.
    [[nodiscard]] static DeviceIdentity generate();

    // Throws SecureChannelError::badIdentityBlob unless the blob is exactly 64 bytes.
    [[nodiscard]] static DeviceIdentity importRaw(QByteArrayView blob);
    [[nodiscard]] SecretBytes exportRaw() const;

    [[nodiscard]] const SecretBytes &staticKey() const { return m_staticKey; }
    [[nodiscard]] const SecretBytes &signingKey() const { return m_signingKey; }
    [[nodiscard]] const QByteArray &staticPublicKey() const { return m_staticPublicKey; }
    [[nodiscard]] const QByteArray &signingPublicKey() const { return m_signingPublicKey; }
    [[nodiscard]] QString fingerprint() const { return fingerprint(m_staticPublicKey); }

    // The first 8 bytes of the SHA-256 of the key bytes as 16 lower-case hex digits.
    [[nodiscard]] static QString fingerprint(QByteArrayView staticPublicKey);

    [[nodiscard]] QByteArray sign(QByteArrayView message) const;
    // False for a key that is not a 32-byte Ed25519 public key, never throws.
    [[nodiscard]] static bool verify(QByteArrayView signature, QByteArrayView message, QByteArrayView publicKey);

private:
    SecretBytes m_staticKey;
    SecretBytes m_signingKey;
    QByteArray m_staticPublicKey;
    QByteArray m_signingPublicKey;
};

} // namespace kelvane
