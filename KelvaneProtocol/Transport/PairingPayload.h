#pragma once

#include "Coding/Coding.h"
#include "Transport/SyncProtocol.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// What the pairing QR code carries: the host, its static public key, the one-time secret the
// phone uses as the handshake's pre-shared key, and where the host listens when known.
struct PairingPayload final
{
    static constexpr qsizetype kSecretSize = 32;

    qint64 protocolVersion = SyncProtocol::version;
    QString hostName;
    QByteArray hostStaticKey;
    QByteArray pairingSecret;
    std::optional<QString> lanHost; // dotted IPv4
    std::optional<quint16> lanPort;

    // 32 bytes from the system's secure random source.
    [[nodiscard]] static QByteArray freshSecret();

    // "kelvane://pair?d=" and the CBOR bytes as base64url without padding.
    [[nodiscard]] QString qrString() const;
    // Reads whatever follows the first "d="; throws SecureChannelError::badIdentityBlob when there
    // is none or it is not base64, and the decoder's errors for the bytes.
    [[nodiscard]] static PairingPayload fromQRString(const QString &text);

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static PairingPayload decode(const Decoder &decoder);
    friend bool operator==(const PairingPayload &, const PairingPayload &) = default;
};

} // namespace kelvane
