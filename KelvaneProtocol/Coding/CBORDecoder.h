#pragma once

// CBOR bytes to records. The input must be exactly one item: malformed bytes throw
// CBORParseError (trailing bytes included, before the record reads anything); the record's
// reading throws DecodingError. Keys are read by text only: the last of a repeated key wins,
// other keys are ignored, and a missing, null or undefined member reads as absent.

#include "Coding/CBORFormat.h"
#include "Coding/CBORValue.h"

#include <limits>

namespace kelvane {

class CBORDecoder final
{
public:
    CBORDecoder() = default;
    // Refuses (CBORParseError::TooManyItems) an input of more items in all than that, before
    // holding more than that many: for input from a peer.
    explicit CBORDecoder(quint64 maxItems) : m_maxItems(maxItems) {}

    template<class T>
    [[nodiscard]] T decode(QByteArrayView bytes) const
    {
        const CodingValue tree = parse(bytes, m_maxItems);
        return Decoder(tree, CBORFormat::instance()).template decode<T>();
    }

    // The one item that fills the input.
    [[nodiscard]] static CBORValue parseValue(QByteArrayView bytes,
                                              quint64 maxItems = std::numeric_limits<quint64>::max());
    [[nodiscard]] static CodingValue parse(QByteArrayView bytes,
                                           quint64 maxItems = std::numeric_limits<quint64>::max());

private:
    quint64 m_maxItems = std::numeric_limits<quint64>::max();
};

} // namespace kelvane
