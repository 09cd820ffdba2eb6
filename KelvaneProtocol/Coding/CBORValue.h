#pragma once

#include "Base/Error.h"

// One CBOR data item (RFC 8949) as the remote protocol uses it, with its writer and parser.
//
// The writer has one form for every value: shortest heads, definite lengths, map entries sorted
// by the bytes of their encoded keys, no tags, and every float as an 8-byte double (never
// shortened). The parser is lenient where that is harmless (long heads, half and single floats,
// unsorted or repeated keys, undefined) and refuses tags, indefinite lengths, reserved
// additional information and simple values other than false, true, null and undefined.
//
// Input comes from peers before they are authenticated: declared lengths never size storage
// beyond what the remaining input can hold, and nesting is limited.

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane {

class CodingValue;

class CBORParseError final : public Error
{
public:
    enum class Kind {
        UnsupportedAdditionalInfo, // additional information 28–30, any tag, an unknown simple value
        Truncated,
        IndefiniteLengthUnsupported,
        InvalidUTF8,
        TrailingBytes,
        NestingTooDeep, // more than CBORValue::kMaxNestingDepth arrays and maps inside each other
        TooManyItems,   // more items in all than the parse was allowed
    };

    explicit CBORParseError(Kind kind) : m_kind(kind) { settleWhat(); }
    [[nodiscard]] static CBORParseError unsupportedAdditionalInfo(quint8 major, quint8 info);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] quint8 major() const { return m_major; }
    [[nodiscard]] quint8 info() const { return m_info; }
    // The case's name, for logs; the errors carry no message of their own.
    [[nodiscard]] QString description() const override;
    [[nodiscard]] QString userText() const override;

    friend bool operator==(const CBORParseError &a, const CBORParseError &b)
    {
        return a.m_kind == b.m_kind && a.m_major == b.m_major && a.m_info == b.m_info;
    }

private:
    Kind m_kind;
    quint8 m_major = 0; // only for UnsupportedAdditionalInfo
    quint8 m_info = 0;
};

class CBORValue final
{
public:
    enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, Bool, Float, Null, Undefined };

    using Array = std::vector<CBORValue>;
    using Map = std::vector<std::pair<CBORValue, CBORValue>>;

    // Arrays and maps inside each other. Parsing, conversion and reading all recurse, at a few
    // hundred bytes of stack per level: this keeps a hostile input well inside a 512 KiB
    // thread stack, and far above what any record nests.
    static constexpr int kMaxNestingDepth = 512;

    CBORValue() = default; // null

    [[nodiscard]] static CBORValue unsignedInteger(quint64 n);
    // The integer −1 − n: negative(0) is −1, negative(2^64 − 1) is −2^64.
    [[nodiscard]] static CBORValue negativeInteger(quint64 n);
    [[nodiscard]] static CBORValue fromInt64(qint64 v);
    [[nodiscard]] static CBORValue bytes(QByteArray b);
    [[nodiscard]] static CBORValue text(QString s);
    [[nodiscard]] static CBORValue array(Array items);
    [[nodiscard]] static CBORValue map(Map entries);
    [[nodiscard]] static CBORValue boolean(bool b);
    [[nodiscard]] static CBORValue floatingPoint(double d);
    [[nodiscard]] static CBORValue null();
    [[nodiscard]] static CBORValue undefined();

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(m_storage.index()); }

    // Payload accessors; asking a value of another kind is a programming error (throws
    // std::bad_variant_access). The payload of Unsigned or Negative:
    [[nodiscard]] quint64 integerPayload() const;
    [[nodiscard]] const QByteArray &bytesValue() const;
    [[nodiscard]] const QString &textValue() const;
    [[nodiscard]] const Array &arrayValue() const;
    [[nodiscard]] const Map &mapValue() const;
    [[nodiscard]] bool boolValue() const;
    [[nodiscard]] double floatValue() const;

    // Appends the deterministic encoding.
    void write(QByteArray &into) const;
    [[nodiscard]] QByteArray encoded() const;

    // Parses one item starting at cursor and leaves cursor just after it. On failure the
    // cursor is of no further use.
    [[nodiscard]] static CBORValue parseItem(QByteArrayView input, qsizetype &cursor);
    // The same, refusing (TooManyItems) an input of more than maxItems items in all, nested
    // ones included, before it holds more than that many.
    [[nodiscard]] static CBORValue parseItem(QByteArrayView input, qsizetype &cursor, quint64 maxItems);

    // One head in its shortest form.
    static void writeHead(quint8 major, quint64 argument, QByteArray &into);
    // An IEEE 754 binary16 number (big-endian word) as a double.
    [[nodiscard]] static double decodeFloat16(quint16 half);

    // The neutral tree of the encoding layer. Maps keep only their text keys; the last of a
    // repeated key wins (the neutral map's own reading rule).
    [[nodiscard]] CodingValue toCodingValue() const;
    // Repeated keys in a neutral map collapse into one entry holding the last value.
    [[nodiscard]] static CBORValue fromCodingValue(const CodingValue &value);

    // Same case and payload; floats by bits, texts up to canonical equivalence, map entries
    // in order.
    friend bool operator==(const CBORValue &a, const CBORValue &b);

private:
    struct NullTag
    {
    };
    struct UndefinedTag
    {
    };
    template<std::size_t I, class T>
    static CBORValue make(T payload)
    {
        CBORValue v;
        v.m_storage.template emplace<I>(std::move(payload));
        return v;
    }

    // Alternatives in the order of Kind.
    std::variant<quint64, quint64, QByteArray, QString, std::shared_ptr<const Array>,
                 std::shared_ptr<const Map>, bool, double, NullTag, UndefinedTag>
        m_storage{std::in_place_index<8>};
};

} // namespace kelvane
