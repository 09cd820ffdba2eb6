/*
 * Turns the pairing data into the text of a QR code and back. Outbound, the fields become CBOR,
 * then base64url behind a fixed link prefix; inbound, the text is cut at its data marker, restored
 * to padded standard base64, decoded strictly and handed to the CBOR decoder. encode() and
 * decode() must agree on the key names.
 */
#include "PairingPayload.h"

#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "Transport/DeviceIdentity.h"
#include "Transport/NoisePrimitives.h"

#include <sodium.h>

namespace kelvane {

namespace {

const QString kLinkPrefix = QStringLiteral("kelvane://pair?d=");

QString payloadKey(const char *name)
{
    return QString::fromLatin1(name);
}

} // namespace

QByteArray PairingPayload::freshSecret()
{
    ensureSodium();
    // Left uninitialised because randombytes_buf overwrites all of it.
    QByteArray secret(kSecretSize, Qt::Uninitialized);
    randombytes_buf(secret.data(), size_t(secret.size()));
    return secret;
}

// The text contains the pairing secret in readable form, so whoever handles it must treat it as a
// secret. The base64url alphabet without padding needs no escaping in a link.
QString PairingPayload::qrString() const
{
    const QByteArray bytes = CBOREncoder().encode(*this);
    return kLinkPrefix
        + QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

PairingPayload PairingPayload::fromQRString(const QString &text)
{
    const qsizetype at = text.indexOf(QLatin1String("d="));
    if (at < 0)
        throw SecureChannelError(SecureChannelError::Kind::badIdentityBlob);
    QByteArray part = text.mid(at + 2).toLatin1();
    // Decoding below uses the standard alphabet, so the two URL characters are mapped back first.
    part.replace('-', '+').replace('_', '/');
    // One character past a group of four can never be padded into valid base64.
    if (part.size() % 4 == 1)
        throw SecureChannelError(SecureChannelError::Kind::badIdentityBlob);
    // Restores the omitted padding: 22 characters leave a remainder of 2 and get two '=', 43 leave
    // 3 and get one.
    while (part.size() % 4 != 0)
        part.append('=');
    // toLatin1 turns characters outside Latin-1 into '?', which the strict decoding refuses.
    const auto decoded = QByteArray::fromBase64Encoding(part, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw SecureChannelError(SecureChannelError::Kind::badIdentityBlob);
    return CBORDecoder().decode<PairingPayload>(*decoded);
}

CodingValue PairingPayload::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(payloadKey("protocolVersion"), protocolVersion);
    k.encode(payloadKey("hostName"), hostName);
    k.encode(payloadKey("hostStaticKey"), hostStaticKey);
    k.encode(payloadKey("pairingSecret"), pairingSecret);
    // The two LAN fields are optional and go through the IfPresent calls here and in decode(); the
    // four above are required.
    k.encodeIfPresent(payloadKey("lanHost"), lanHost);
    k.encodeIfPresent(payloadKey("lanPort"), lanPort);
    return k.finish();
}

PairingPayload PairingPayload::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    PairingPayload p;
    p.protocolVersion = k.decode<qint64>(payloadKey("protocolVersion"));
    p.hostName = k.decode<QString>(payloadKey("hostName"));
    p.hostStaticKey = k.decode<QByteArray>(payloadKey("hostStaticKey"));
    p.pairingSecret = k.decode<QByteArray>(payloadKey("pairingSecret"));
    p.lanHost = k.decodeIfPresent<QString>(payloadKey("lanHost"));
    p.lanPort = k.decodeIfPresent<quint16>(payloadKey("lanPort"));
    return p;
}

} // namespace kelvane
