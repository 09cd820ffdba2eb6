/*
 * Drives a Noise handshake message by message and then seals and opens frames with the two ciphers
 * it yields. A HandshakeDriver from makeInitiator or makeResponder alternates write() and read()
 * until complete; session() then builds a SecureSession with one cipher per direction.
 */
#include "SecureSession.h"

namespace kelvane {

bool HandshakeDriver::isMyTurnToWrite() const
{
    if (isComplete())
        return false;
    // Messages alternate starting with the initiator: it writes 0 and 2, the responder writes 1.
    const bool evenMessage = m_handshake.patternIndex() % 2 == 0;
    return m_handshake.isInitiator() ? evenMessage : !evenMessage;
}

QByteArray HandshakeDriver::write(QByteArrayView payload)
{
    return m_handshake.writeMessage(payload);
}

QByteArray HandshakeDriver::read(QByteArrayView message)
{
    return m_handshake.readMessage(message);
}

std::shared_ptr<SecureSession> HandshakeDriver::session() const
{
    // The key is tested too because it is dereferenced below.
    if (!isComplete() || !m_handshake.remoteStaticKey())
        throw SecureChannelError(SecureChannelError::Kind::handshakeIncomplete);
    NoiseHandshake::TransportCiphers ciphers = m_handshake.transportCiphers();
    return std::make_shared<SecureSession>(std::move(ciphers.send), std::move(ciphers.recv),
                                           *m_handshake.remoteStaticKey(), m_handshake.handshakeHash());
}

namespace NoiseSession {

std::unique_ptr<HandshakeDriver> makeInitiator(const DeviceIdentity &identity, const QByteArray &hostStaticKey,
                                               std::optional<SecretBytes> psk)
{
    // Both sides must agree on whether there is a pre-shared key, or they run different patterns
    // and the handshake fails.
    const auto pattern = psk ? NoiseHandshake::Pattern::xxpsk0 : NoiseHandshake::Pattern::ik;
    return std::make_unique<HandshakeDriver>(
        NoiseHandshake(pattern, true, identity.staticKey(), std::move(psk), hostStaticKey));
}

std::unique_ptr<HandshakeDriver> makeResponder(const DeviceIdentity &identity, std::optional<SecretBytes> psk)
{
    const auto pattern = psk ? NoiseHandshake::Pattern::xxpsk0 : NoiseHandshake::Pattern::ik;
    // No remote key is passed: the responder learns the initiator's static key from the handshake
    // messages.
    return std::make_unique<HandshakeDriver>(
        NoiseHandshake(pattern, false, identity.staticKey(), std::move(psk), std::nullopt));
}

} // namespace NoiseSession

SecureSession::SecureSession(CipherState send, CipherState recv, QByteArray remoteStaticKey, QByteArray handshakeHash)
    : m_send(std::move(send))
    , m_recv(std::move(recv))
    , m_remoteStaticKey(std::move(remoteStaticKey))
    , m_handshakeHash(std::move(handshakeHash))
{
}

QByteArray SecureSession::sealBytes(QByteArrayView plaintext)
{
    // The receiver would cancel the connection on such a frame; refusing it here keeps the
    // counter in step with what the peer has seen.
    const qint64 frameSize = qint64(plaintext.size()) + CipherState::kTagSize;
    // The tag counts towards the limit, so the largest plaintext is 16,777,216 - 16 = 16,777,200
    // bytes.
    if (frameSize > WireFraming::maxFrameSize)
        throw FrameAccumulator::FramingError::frameTooLarge(frameSize);
    // The associated data is empty here and in openBytes(); the two must match or the tag check
    // fails.
    return m_send.encrypt({}, plaintext);
}

QByteArray SecureSession::openBytes(QByteArrayView frame)
{
    return m_recv.decrypt({}, frame);
}

} // namespace kelvane
