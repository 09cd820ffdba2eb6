/*
 * Wraps libsodium's SHA-256, HMAC-SHA256, ChaCha20-Poly1305 and X25519 in the types a Noise
 * handshake is built from. SymmetricState starts from the protocol name, folds data into a running
 * hash with mixHash and key material into a chaining key with mixKey, which also installs a
 * freshly keyed CipherState. Keys are held in SecretBytes, while hashes, nonces and public keys
 * are plain QByteArrays. A keyed CipherState derives its nonce from its own message counter, so
 * both peers must process messages in the same order.
 */
#include "NoisePrimitives.h"

#include <sodium.h>

#include <limits>
#include <stdexcept>

namespace kelvane {

namespace {

// Reserved value at which encrypt() and decrypt() refuse to work. The last usable counter is
// 2^64-2, so the increment cannot wrap to 0 and repeat a nonce under the same key.
constexpr quint64 kExhaustedNonce = std::numeric_limits<quint64>::max();

// Only the address is used: the length passed along with it is zero, so the byte is not read.
const unsigned char kNoBytes = 0;

// Never null: libsodium declares its pointers non-null, also for empty input.
const unsigned char *bytes(QByteArrayView view)
{
    return view.isEmpty() ? &kNoBytes : reinterpret_cast<const unsigned char *>(view.data());
}

// HMAC-SHA256 over the concatenation of up to two parts; the state is wiped afterwards.
SecretBytes hmac(const SecretBytes &key, QByteArrayView first, QByteArrayView second = {})
{
    crypto_auth_hmacsha256_state state;
    // The streaming calls accept a key of any length and take the two parts without joining them
    // in a temporary buffer that would need wiping too.
    crypto_auth_hmacsha256_init(&state, bytes(key.view()), size_t(key.size()));
    crypto_auth_hmacsha256_update(&state, bytes(first), quint64(first.size()));
    crypto_auth_hmacsha256_update(&state, bytes(second), quint64(second.size()));
    SecretBytes out = SecretBytes::zeroed(crypto_auth_hmacsha256_BYTES);
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

} // namespace

void ensureSodium()
{
    // A function-local static is initialised once even when threads race here. The result is kept,
    // so after a failure each later call throws as well. sodium_init() returns 1 when the library
    // was already initialised, hence the test for negative values.
    static const int result = sodium_init();
    if (result < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

// --- SecretBytes

SecretBytes::SecretBytes(QByteArrayView bytes)
    : m_bytes(bytes.begin(), bytes.end())
{
}

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : m_bytes(std::move(other.m_bytes))
{
    other.m_bytes.clear();
}

SecretBytes &SecretBytes::operator=(const SecretBytes &other)
{
    if (this != &other) {
        // Vector assignment may free the old buffer or overwrite just its front: 16 bytes assigned
        // over 32 could leave 16 old key bytes in memory. The self-assignment test must come
        // first, or this would zero the source.
        wipe();
        m_bytes = other.m_bytes;
    }
    return *this;
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        // The move releases the old buffer without clearing it, so the old key has to be zeroed
        // beforehand.
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    wipe();
}

SecretBytes SecretBytes::zeroed(qsizetype size)
{
    SecretBytes out;
    out.m_bytes.assign(size_t(size), 0);
    return out;
}

// Zeroes the contents but keeps the size. Unlike a plain memset before a release, sodium_memzero
// is not optimised away.
void SecretBytes::wipe()
{
    if (!m_bytes.empty())
        sodium_memzero(m_bytes.data(), m_bytes.size());
}

bool operator==(const SecretBytes &a, const SecretBytes &b)
{
    if (a.size() != b.size())
        return false;
    // Two empty values are equal without a call, since data() of an empty vector may be null.
    return a.isEmpty() || sodium_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}

// --- errors

QString NoiseError::description() const
{
    switch (m_kind) {
    case Kind::unexpectedToken:
        return QStringLiteral("unexpectedToken");
    case Kind::decryptFailed:
        return QStringLiteral("decryptFailed");
    case Kind::handshakeNotFinished:
        return QStringLiteral("handshakeNotFinished");
    case Kind::messageTooShort:
        return QStringLiteral("messageTooShort");
    case Kind::nonceExhausted:
        return QStringLiteral("nonceExhausted");
    }
    return QStringLiteral("NoiseError");
}

QString NoiseError::userText() const
{
    switch (m_kind) {
    case Kind::decryptFailed: return QStringLiteral("A message from the phone could not be decrypted");
    case Kind::handshakeNotFinished: return QStringLiteral("The secure connection was not finished");
    case Kind::messageTooShort: return QStringLiteral("A message from the phone was cut short");
    case Kind::nonceExhausted: return QStringLiteral("The secure connection ran out of message numbers");
    case Kind::unexpectedToken: break;
    }
    // Reached for unexpectedToken, giving "The secure connection failed (unexpectedToken)"; the
    // token itself is not shown.
    return QStringLiteral("The secure connection failed (%1)").arg(description());
}

QString X25519Error::description() const
{
    return m_kind == Kind::invalidKeySize ? QStringLiteral("X25519 key of the wrong size")
                                          : QStringLiteral("X25519 agreement rejected");
}

// --- CipherState

CipherState::CipherState(SecretBytes key)
{
    // libsodium takes the key as a bare pointer and reads 32 bytes from it, so the size has to be
    // settled here.
    if (key.size() != kKeySize)
        throw std::invalid_argument("ChaCha20-Poly1305 key must be 32 bytes");
    m_key = std::move(key);
}

// Counter 258 (0x0102) gives byte 4 = 0x02, byte 5 = 0x01 and zeros elsewhere.
QByteArray CipherState::noiseNonce(quint64 counter)
{
    QByteArray nonce(kNonceSize, '\0');
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = char((counter >> (8 * i)) & 0xff);
    return nonce;
}

QByteArray CipherState::encrypt(QByteArrayView ad, QByteArrayView plaintext)
{
    if (!m_key)
        return plaintext.toByteArray();
    if (m_nonce == kExhaustedNonce)
        throw NoiseError::nonceExhausted();
    // Catches a moved-from CipherState: its optional still holds a value, but the SecretBytes
    // inside has been emptied.
    if (m_key->size() != kKeySize)
        throw std::logic_error("cipher key of the wrong size");
    ensureSodium();
    const QByteArray nonce = noiseNonce(m_nonce);
    QByteArray out(plaintext.size() + kTagSize, Qt::Uninitialized);
    unsigned long long written = 0;
    const int rc = crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char *>(out.data()), &written, bytes(plaintext), quint64(plaintext.size()),
        bytes(ad), quint64(ad.size()), nullptr, bytes(nonce), m_key->data());
    if (rc != 0 || written != quint64(out.size()))
        throw std::runtime_error("ChaCha20-Poly1305 encryption failed");
    // Advancing last means a throw above leaves the counter where the peer expects it.
    ++m_nonce;
    return out;
}

QByteArray CipherState::decrypt(QByteArrayView ad, QByteArrayView ciphertext)
{
    if (!m_key)
        return ciphertext.toByteArray();
    if (m_nonce == kExhaustedNonce)
        throw NoiseError::nonceExhausted();
    // A message of exactly 16 bytes is valid and holds an empty plaintext; anything shorter would
    // make the output size below negative.
    if (ciphertext.size() < kTagSize)
        throw NoiseError::messageTooShort();
    if (m_key->size() != kKeySize)
        throw std::logic_error("cipher key of the wrong size");
    ensureSodium();
    const QByteArray nonce = noiseNonce(m_nonce);
    QByteArray out(ciphertext.size() - kTagSize, Qt::Uninitialized);
    unsigned long long written = 0;
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char *>(out.data()), &written, nullptr, bytes(ciphertext),
        quint64(ciphertext.size()), bytes(ad), quint64(ad.size()), bytes(nonce), m_key->data());
    // The counter stays on a failed tag, so the genuine message for this counter can still be
    // opened afterwards.
    if (rc != 0)
        throw NoiseError::decryptFailed();
    ++m_nonce;
    return out;
}

// --- SymmetricState

SymmetricState::SymmetricState(const QString &protocolName)
{
    ensureSodium();
    const QByteArray name = protocolName.toUtf8();
    // A name of up to 32 bytes is used as it is, zero-padded: 28 bytes get 4 zeros. A longer one
    // is replaced by its SHA-256.
    if (name.size() <= kHashSize) {
        m_h = name;
        m_h.append(kHashSize - name.size(), '\0');
    } else {
        m_h = QByteArray(kHashSize, Qt::Uninitialized);
        crypto_hash_sha256(reinterpret_cast<unsigned char *>(m_h.data()), bytes(name), quint64(name.size()));
    }
    // Both values start out equal and then part: mixHash() changes only m_h, mixKey() only m_ck
    // and the cipher.
    m_ck = SecretBytes(m_h);
}

void SymmetricState::mixHash(QByteArrayView data)
{
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, bytes(m_h), quint64(m_h.size()));
    crypto_hash_sha256_update(&state, bytes(data), quint64(data.size()));
    QByteArray next(kHashSize, Qt::Uninitialized);
    crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char *>(next.data()));
    m_h = next;
}

void SymmetricState::mixKey(QByteArrayView ikm)
{
    std::vector<SecretBytes> out = hkdf(m_ck, ikm, 2);
    m_ck = std::move(out[0]);
    // Restarting at counter 0 repeats no nonce, because the key is new as well.
    m_cipher = CipherState(std::move(out[1]));
}

std::vector<SecretBytes> SymmetricState::hkdf(const SecretBytes &ck, QByteArrayView ikm, int outputs)
{
    if (outputs != 2 && outputs != 3)
        throw std::invalid_argument("HKDF yields 2 or 3 outputs");
    // Extract step: the chaining key is the HMAC key and ikm the message. The outputs are then
    // chained under temp: HMAC(0x01), HMAC(out1 || 0x02) and, if asked for, HMAC(out2 || 0x03).
    const SecretBytes temp = hmac(ck, ikm);
    std::vector<SecretBytes> out;
    out.reserve(size_t(outputs));
    static const char one = 0x01, two = 0x02, three = 0x03;
    out.push_back(hmac(temp, QByteArrayView(&one, 1)));
    out.push_back(hmac(temp, out[0].view(), QByteArrayView(&two, 1)));
    if (outputs == 3)
        out.push_back(hmac(temp, out[1].view(), QByteArrayView(&three, 1)));
    return out;
}

// --- NoiseDH

SecretBytes NoiseDH::agree(const SecretBytes &privateKey, QByteArrayView peerPublicKey)
{
    ensureSodium();
    // The scalar multiplication takes no lengths, so a short peer key would be read past its end.
    if (privateKey.size() != kKeySize || peerPublicKey.size() != kKeySize)
        throw X25519Error(X25519Error::Kind::invalidKeySize);
    SecretBytes shared = SecretBytes::zeroed(kKeySize);
    if (crypto_scalarmult_curve25519(shared.data(), privateKey.data(), bytes(peerPublicKey)) != 0)
        throw X25519Error(X25519Error::Kind::agreementFailed);
    return shared;
}

QByteArray NoiseDH::publicKey(const SecretBytes &privateKey)
{
    ensureSodium();
    if (privateKey.size() != kKeySize)
        throw X25519Error(X25519Error::Kind::invalidKeySize);
    QByteArray out(kKeySize, Qt::Uninitialized);
    if (crypto_scalarmult_curve25519_base(reinterpret_cast<unsigned char *>(out.data()), privateKey.data()) != 0)
        throw X25519Error(X25519Error::Kind::agreementFailed);
    return out;
}

// The bytes are returned unclamped; libsodium clamps the scalar inside each multiplication, so
// agree() and publicKey() work with the same effective key.
SecretBytes NoiseDH::generatePrivateKey()
{
    ensureSodium();
    SecretBytes key = SecretBytes::zeroed(kKeySize);
    randombytes_buf(key.data(), size_t(key.size()));
    return key;
}

} // namespace kelvane
