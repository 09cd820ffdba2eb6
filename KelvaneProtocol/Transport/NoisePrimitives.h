#pragma once

#include "Base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QString>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

// The symmetric half of Noise with the suite 25519 / ChaChaPoly / SHA256, on libsodium.

namespace kelvane {

namespace test {
class NoiseTestAccess;
}

// Key material that is wiped when released. Copies are deep and wiped in turn.
class SecretBytes final
{
public:
    SecretBytes() = default;
    explicit SecretBytes(QByteArrayView bytes);
    SecretBytes(const SecretBytes &other) = default;
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(const SecretBytes &other);
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    ~SecretBytes();

    // Zero-filled storage of the given size, to be written through data().
    [[nodiscard]] static SecretBytes zeroed(qsizetype size);

    [[nodiscard]] qsizetype size() const { return qsizetype(m_bytes.size()); }
    [[nodiscard]] bool isEmpty() const { return m_bytes.empty(); }
    [[nodiscard]] const unsigned char *data() const { return m_bytes.data(); }
    [[nodiscard]] unsigned char *data() { return m_bytes.data(); }
    [[nodiscard]] QByteArrayView view() const { return QByteArrayView(m_bytes.data(), size()); }
    // A plain copy, which the caller then owns (and must protect) itself.
    [[nodiscard]] QByteArray toByteArray() const { return view().toByteArray(); }

    // Constant time for equal sizes.
    friend bool operator==(const SecretBytes &a, const SecretBytes &b);

private:
    void wipe();
    std::vector<unsigned char> m_bytes;
};

// Errors of the Noise layer. They carry no message text; unexpectedToken names the token.
class NoiseError final : public Error
{
public:
    enum class Kind { unexpectedToken, decryptFailed, handshakeNotFinished, messageTooShort, nonceExhausted };

    [[nodiscard]] static NoiseError unexpectedToken(QString token) { return NoiseError(Kind::unexpectedToken, std::move(token)); }
    [[nodiscard]] static NoiseError decryptFailed() { return NoiseError(Kind::decryptFailed); }
    [[nodiscard]] static NoiseError handshakeNotFinished() { return NoiseError(Kind::handshakeNotFinished); }
    [[nodiscard]] static NoiseError messageTooShort() { return NoiseError(Kind::messageTooShort); }
    [[nodiscard]] static NoiseError nonceExhausted() { return NoiseError(Kind::nonceExhausted); }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The token of unexpectedToken; empty for the other kinds.
    [[nodiscard]] const QString &token() const { return m_token; }
    // The case's name.
    [[nodiscard]] QString description() const override;
    [[nodiscard]] QString userText() const override;

    friend bool operator==(const NoiseError &a, const NoiseError &b)
    {
        return a.m_kind == b.m_kind && a.m_token == b.m_token;
    }

private:
    explicit NoiseError(Kind kind, QString token = {})
        : m_kind(kind)
        , m_token(std::move(token))
    {
        settleWhat();
    }
    Kind m_kind;
    QString m_token;
};

// X25519 refused the inputs: a peer key of the wrong size, or an all-zero shared secret
// (a low-order peer point).
class X25519Error final : public Error
{
public:
    enum class Kind { invalidKeySize, agreementFailed };
    explicit X25519Error(Kind kind) : m_kind(kind) { settleWhat(); }
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] QString description() const override;

private:
    Kind m_kind;
};

// ChaCha20-Poly1305 (IETF) with a 64-bit counter nonce.
class CipherState final
{
public:
    static constexpr qsizetype kKeySize = 32;
    static constexpr qsizetype kTagSize = 16;
    static constexpr qsizetype kNonceSize = 12;

    // Without a key: data passes through unchanged.
    CipherState() = default;
    // Keyed with a 32-byte key, counter 0. Throws std::invalid_argument for another size.
    explicit CipherState(SecretBytes key);

    // Ciphertext followed by the tag. Throws NoiseError; the counter moves only on success.
    QByteArray encrypt(QByteArrayView ad, QByteArrayView plaintext);
    QByteArray decrypt(QByteArrayView ad, QByteArrayView ciphertext);

    [[nodiscard]] bool hasKey() const { return m_key.has_value(); }
    [[nodiscard]] quint64 nonce() const { return m_nonce; }

    // Zero bytes 0-3, the counter little-endian in bytes 4-11.
    [[nodiscard]] static QByteArray noiseNonce(quint64 counter);

    friend bool operator==(const CipherState &a, const CipherState &b)
    {
        return a.m_nonce == b.m_nonce && a.m_key == b.m_key;
    }

private:
    friend class test::NoiseTestAccess;

    std::optional<SecretBytes> m_key;
    quint64 m_nonce = 0;
};

// Chaining key, handshake hash and the handshake's cipher.
class SymmetricState final
{
public:
    static constexpr qsizetype kHashSize = 32;

    explicit SymmetricState(const QString &protocolName);

    // h = SHA-256(h || data)
    void mixHash(QByteArrayView data);
    // ck, k = HKDF(ck, ikm); the cipher is rekeyed with k and counter 0.
    void mixKey(QByteArrayView ikm);

    // HKDF over HMAC-SHA256 with 2 or 3 outputs of 32 bytes (std::invalid_argument otherwise).
    [[nodiscard]] static std::vector<SecretBytes> hkdf(const SecretBytes &ck, QByteArrayView ikm, int outputs);

    [[nodiscard]] const CipherState &cipher() const { return m_cipher; }
    [[nodiscard]] const SecretBytes &ck() const { return m_ck; }
    [[nodiscard]] const QByteArray &h() const { return m_h; }

private:
    friend class NoiseHandshake;

    CipherState m_cipher;
    SecretBytes m_ck;
    QByteArray m_h;
};

namespace NoiseDH {

inline constexpr qsizetype kKeySize = 32;

// The X25519 shared secret of a private key and the peer's 32-byte public key; throws X25519Error.
[[nodiscard]] SecretBytes agree(const SecretBytes &privateKey, QByteArrayView peerPublicKey);
[[nodiscard]] QByteArray publicKey(const SecretBytes &privateKey);
// 32 bytes from the system's secure random source.
[[nodiscard]] SecretBytes generatePrivateKey();

} // namespace NoiseDH

// Initialises libsodium once; throws std::runtime_error when it cannot start.
void ensureSodium();

} // namespace kelvane
