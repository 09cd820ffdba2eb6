#include "HandshakePreamble.h"

namespace kelvane {

CodingValue HandshakePreamble::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("protocolVersion"), protocolVersion);
    k.encode(QStringLiteral("mode"), mode);
    k.encode(QStringLiteral("deviceID"), deviceID);
    return k.finish();
}

HandshakePreamble HandshakePreamble::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    HandshakePreamble p;
    p.protocolVersion = k.decode<qint64>(QStringLiteral("protocolVersion"));
    p.mode = k.decode<HandshakeMode>(QStringLiteral("mode"));
    p.deviceID = k.decode<QString>(QStringLiteral("deviceID"));
    return p;
}

} // namespace kelvane
