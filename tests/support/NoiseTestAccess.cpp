#include "NoiseTestAccess.h"

namespace kelvane::test {

NoiseHandshake NoiseTestAccess::makeHandshake(NoiseHandshake::Pattern pattern, bool initiator,
                                              SecretBytes localStaticKey, std::optional<SecretBytes> psk,
                                              std::optional<QByteArray> remoteStaticKey, QByteArrayView prologue)
{
    return NoiseHandshake(NoiseHandshake::layout(pattern), initiator, std::move(localStaticKey), std::move(psk),
                          std::move(remoteStaticKey), prologue);
}

NoiseHandshake NoiseTestAccess::makeHandshake(const QString &protocolName, const QList<QStringList> &messages,
                                              bool responderStaticPreMessage, bool initiator,
                                              SecretBytes localStaticKey, std::optional<SecretBytes> psk,
                                              std::optional<QByteArray> remoteStaticKey, QByteArrayView prologue)
{
    return NoiseHandshake(NoiseHandshake::makeLayout(protocolName, messages, responderStaticPreMessage), initiator,
                          std::move(localStaticKey), std::move(psk), std::move(remoteStaticKey), prologue);
}

void NoiseTestAccess::setNextEphemeral(NoiseHandshake &handshake, SecretBytes privateKey)
{
    handshake.m_presetEphemeral = std::move(privateKey);
}

void NoiseTestAccess::setNonce(CipherState &cipher, quint64 nonce)
{
    cipher.m_nonce = nonce;
}

} // namespace kelvane::test
