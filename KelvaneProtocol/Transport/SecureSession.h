#pragma once

// The handshake of one connection and the encrypted session it yields. The phone is always the
// initiator; a pre-shared key (the pairing secret) selects XXpsk0, its absence IK. After the
// handshake every frame is one CBOR record sealed by the session, each direction with its own
// counter: frames open only in the order they were sealed.

#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "Transport/DeviceIdentity.h"
#include "Transport/NoiseHandshake.h"
#include "Transport/NoisePrimitives.h"
#include "Transport/WireFraming.h"

#include <QtCore/QByteArray>

#include <memory>
#include <optional>

namespace kelvane {

class SecureSession;

// Runs one side of the handshake a message at a time. One per connection attempt.
class HandshakeDriver final
{
public:
    explicit HandshakeDriver(NoiseHandshake handshake) : m_handshake(std::move(handshake)) {}

    [[nodiscard]] bool isComplete() const { return m_handshake.isComplete(); }
    [[nodiscard]] bool isMyTurnToWrite() const;

    // One handshake message each; they throw NoiseError or X25519Error, and std::logic_error
    // without effect once the handshake is complete.
    [[nodiscard]] QByteArray write(QByteArrayView payload = {});
    QByteArray read(QByteArrayView message);

    // Throws SecureChannelError::handshakeIncomplete before the last message.
    [[nodiscard]] std::shared_ptr<SecureSession> session() const;

    [[nodiscard]] const NoiseHandshake &handshake() const { return m_handshake; }

private:
    NoiseHandshake m_handshake;
};

namespace NoiseSession {

// hostStaticKey: the host's 32-byte static public key, from the pairing code or an earlier pairing.
[[nodiscard]] std::unique_ptr<HandshakeDriver> makeInitiator(const DeviceIdentity &identity,
                                                             const QByteArray &hostStaticKey,
                                                             std::optional<SecretBytes> psk);
[[nodiscard]] std::unique_ptr<HandshakeDriver> makeResponder(const DeviceIdentity &identity,
                                                             std::optional<SecretBytes> psk);

} // namespace NoiseSession

// The transport phase. One actor uses it at a time: sealing and opening move the counters.
class SecureSession final
{
public:
    SecureSession(CipherState send, CipherState recv, QByteArray remoteStaticKey, QByteArray handshakeHash);
    SecureSession(const SecureSession &) = delete;
    SecureSession &operator=(const SecureSession &) = delete;

    // The frame payload: the record's CBOR encrypted, then the 16-byte tag. Encoder errors and a
    // record too large for one frame (FrameAccumulator::FramingError) throw before anything is
    // encrypted, so the counter stays; NoiseError::nonceExhausted after 2^64-1 frames.
    template<class T>
    [[nodiscard]] QByteArray seal(const T &record)
    {
        return sealBytes(CBOREncoder().encode(record));
    }

    // Decrypts (messageTooShort, decryptFailed and nonceExhausted leave the counter) and then
    // decodes, by which time the counter has moved past the frame.
    template<class T>
    [[nodiscard]] T open(QByteArrayView frame)
    {
        const QByteArray plain = openBytes(frame);
        return CBORDecoder().decode<T>(plain);
    }

    [[nodiscard]] QByteArray sealBytes(QByteArrayView plaintext);
    [[nodiscard]] QByteArray openBytes(QByteArrayView frame);

    [[nodiscard]] const QByteArray &remoteStaticKey() const { return m_remoteStaticKey; }
    [[nodiscard]] const QByteArray &handshakeHash() const { return m_handshakeHash; }
    [[nodiscard]] quint64 sendCounter() const { return m_send.nonce(); }
    [[nodiscard]] quint64 receiveCounter() const { return m_recv.nonce(); }

private:
    CipherState m_send;
    CipherState m_recv;
    QByteArray m_remoteStaticKey;
    QByteArray m_handshakeHash;
};

} // namespace kelvane
