#pragma once

// The JSON back end of the encoding layer.
//
// Writing is our own: keys sorted by code point, "/" never escaped, integers as integers,
// doubles in their shortest round-trip form, non-finite numbers refused (EncodingError).
// Parsing uses simdjson; numbers are read from their text, so 64-bit integers keep every digit
// and integers beyond 64 bits become the nearest double. Invalid JSON throws DecodingError
// (DataCorrupted, "The given data was not valid JSON.").

#include "Coding/Coding.h"

#include <QtCore/QByteArrayView>

namespace kelvane {

struct JSONOptions
{
    enum class DateStrategy {
        Iso8601,              // "2024-05-01T12:30:00Z" (whole seconds)
        Iso8601Fractional,    // "2024-05-01T12:30:00.250Z"
        SecondsSinceReference // a number: seconds since 2001-01-01T00:00:00Z
    };
    DateStrategy dates = DateStrategy::Iso8601;
    bool sortedKeys = true;
    bool pretty = false;
};

class JSONFormat final : public CodingFormat
{
public:
    explicit JSONFormat(JSONOptions::DateStrategy dates = JSONOptions::DateStrategy::Iso8601)
        : m_dates(dates) {}

    [[nodiscard]] CodingValue encodeTimestamp(Timestamp t) const override;
    [[nodiscard]] CodingValue encodeBytes(const QByteArray &bytes) const override; // base64
    [[nodiscard]] Timestamp decodeTimestamp(const Decoder &d) const override;
    [[nodiscard]] QByteArray decodeBytes(const Decoder &d) const override;

    // One shared instance per strategy.
    [[nodiscard]] static const JSONFormat &instance(JSONOptions::DateStrategy dates);

private:
    JSONOptions::DateStrategy m_dates;
};

namespace JSON {

// Arrays and objects inside each other that parse() accepts. Whatever enters as JSON is later
// wrapped (an event, a wire message) and sent as CBOR, whose reader takes 512 levels: the margin
// keeps every accepted value sendable.
inline constexpr int kMaxNestingDepth = 480;

// Parses one JSON text (any value, scalars included); refuses nesting beyond kMaxNestingDepth.
[[nodiscard]] CodingValue parse(QByteArrayView utf8);
// Writes a tree. Throws EncodingError for NaN or an infinity, bytes or undefined.
[[nodiscard]] QByteArray write(const CodingValue &value, bool sortedKeys = true, bool pretty = false);
// The same text appended to out; on an exception out holds a partial text after its old end.
void writeTo(QByteArray &out, const CodingValue &value, bool sortedKeys = true, bool pretty = false);

template<class T>
[[nodiscard]] QByteArray encode(const T &value, const JSONOptions &options = {})
{
    const Encoder encoder(JSONFormat::instance(options.dates));
    return write(encoder.encode(value), options.sortedKeys, options.pretty);
}

template<class T>
[[nodiscard]] T decode(QByteArrayView utf8, const JSONOptions &options = {})
{
    const CodingValue tree = parse(utf8);
    return Decoder(tree, JSONFormat::instance(options.dates)).template decode<T>();
}

} // namespace JSON
} // namespace kelvane
