#include "CBORDecoder.h"

namespace kelvane {

CBORValue CBORDecoder::parseValue(QByteArrayView bytes, quint64 maxItems)
{
    qsizetype cursor = 0;
    CBORValue value = CBORValue::parseItem(bytes, cursor, maxItems);
    if (cursor != bytes.size())
        throw CBORParseError(CBORParseError::Kind::TrailingBytes);
    return value;
}

CodingValue CBORDecoder::parse(QByteArrayView bytes, quint64 maxItems)
{
    return parseValue(bytes, maxItems).toCodingValue();
}

} // namespace kelvane
