#pragma once

#include "Coding/Coding.h"
#include "Transport/SyncProtocol.h"

#include <QtCore/QString>

namespace kelvane {

// "pair" when the phone holds a secret from a pairing code, "reconnect" otherwise.
enum class HandshakeMode { pair, reconnect };

template<>
struct EnumTraits<HandshakeMode>
{
    static constexpr std::pair<HandshakeMode, const char *> values[] = {
        {HandshakeMode::pair, "pair"},
        {HandshakeMode::reconnect, "reconnect"},
    };
};

// The clear first frame of every connection, sent by the phone. All three keys are required.
struct HandshakePreamble final
{
    qint64 protocolVersion = SyncProtocol::version;
    HandshakeMode mode = HandshakeMode::pair;
    QString deviceID;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static HandshakePreamble decode(const Decoder &decoder);
    friend bool operator==(const HandshakePreamble &, const HandshakePreamble &) = default;
};

} // namespace kelvane
