#pragma once

// The format-neutral encoding layer.
//
// Every record is written once against Encoder/Decoder and so gets its JSON form (transcripts,
// JSON-RPC, the database's JSON columns) and its CBOR form (the remote protocol) from the same
// code: the two can never drift apart.
//
// - CodingValue is the neutral tree both directions pass through: null, undefined (CBOR only),
//   bool, integer (the whole range −2^64 … 2^64−1), double, string, byte string (CBOR only),
//   array, and map (members in insertion order; duplicates allowed, the last one wins on reading).
// - A CodingFormat decides what has no neutral form: how timestamps and bytes are written and
//   read, how numbers convert, and which error a failed read raises. JSONFormat and CBORFormat
//   implement it.
// - Records provide `CodingValue encode(const Encoder &) const` and
//   `static T decode(const Decoder &)`, or a Coding<T> specialisation.
// - Decoding failures throw DecodingError with a description (for example
//   "Unknown AgentInput.Part image"); encoding failures throw EncodingError.

#include "Base/Error.h"
#include "Base/Timestamp.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane {

class DecodingError final : public Error
{
public:
    enum class Kind { TypeMismatch, ValueNotFound, KeyNotFound, DataCorrupted };

    DecodingError(Kind kind, QString description);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] QString description() const override { return m_description; }

private:
    Kind m_kind;
    QString m_description;
};

class EncodingError final : public Error
{
public:
    explicit EncodingError(QString description);
    [[nodiscard]] QString description() const override { return m_description; }

private:
    QString m_description;
};

class CodingValue;

struct CodingMapEntry;

class CodingValue final
{
public:
    enum class Kind { Null, Undefined, Bool, Integer, Double, String, Bytes, Array, Map };

    // value = negative ? −1 − bits : bits (the CBOR major types 0 and 1).
    struct Integer
    {
        bool negative = false;
        quint64 bits = 0;
        friend bool operator==(const Integer &, const Integer &) = default;
    };
    struct UndefinedTag
    {
        friend bool operator==(UndefinedTag, UndefinedTag) { return true; }
    };
    using Array = std::vector<CodingValue>;
    using Map = std::vector<CodingMapEntry>;

    CodingValue() = default; // null
    CodingValue(std::nullptr_t) {}
    explicit CodingValue(bool b) : m_storage(b) {}
    CodingValue(Integer i) : m_storage(i) {}
    explicit CodingValue(double d) : m_storage(d) {}
    explicit CodingValue(QString s) : m_storage(std::move(s)) {}
    CodingValue(Array a);
    CodingValue(Map m);

    [[nodiscard]] static CodingValue undefined();
    [[nodiscard]] static CodingValue fromInt64(qint64 v);
    [[nodiscard]] static CodingValue fromUInt64(quint64 v);
    [[nodiscard]] static CodingValue fromBytes(QByteArray bytes);

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(m_storage.index()); }
    [[nodiscard]] bool isNull() const { return kind() == Kind::Null; }
    [[nodiscard]] bool isNil() const { return kind() == Kind::Null || kind() == Kind::Undefined; }

    [[nodiscard]] const bool *boolPtr() const { return std::get_if<bool>(&m_storage); }
    [[nodiscard]] const Integer *integerPtr() const { return std::get_if<Integer>(&m_storage); }
    [[nodiscard]] const double *doublePtr() const { return std::get_if<double>(&m_storage); }
    [[nodiscard]] const QString *stringPtr() const { return std::get_if<QString>(&m_storage); }
    [[nodiscard]] const QByteArray *bytesPtr() const;
    [[nodiscard]] const Array *arrayPtr() const;
    [[nodiscard]] const Map *mapPtr() const;

    // Map lookup: the last member with that key.
    [[nodiscard]] const CodingValue *member(QStringView key) const;

    // The integer as a double (nearest), for any Integer.
    [[nodiscard]] static double integerToDouble(Integer i);

    friend bool operator==(const CodingValue &a, const CodingValue &b);

private:
    struct BytesBox
    {
        QByteArray bytes;
        friend bool operator==(const BytesBox &, const BytesBox &) = default;
    };
    struct ArrayRef
    {
        std::shared_ptr<const Array> p;
    };
    struct MapRef
    {
        std::shared_ptr<const Map> p;
    };
    std::variant<std::monostate, UndefinedTag, bool, Integer, double, QString, BytesBox, ArrayRef, MapRef>
        m_storage;
};

struct CodingMapEntry
{
    QString key;
    CodingValue value;
    friend bool operator==(const CodingMapEntry &, const CodingMapEntry &) = default;
};

class Decoder;

// What a read expected when it met a value of another kind.
enum class CodingExpectation { Bool, String, Integer, UnsignedInteger, Number, KeyedContainer, UnkeyedContainer };

// What a wire or file format decides for itself.
class CodingFormat
{
public:
    virtual ~CodingFormat() = default;

    [[nodiscard]] virtual CodingValue encodeTimestamp(Timestamp t) const = 0;
    [[nodiscard]] virtual CodingValue encodeBytes(const QByteArray &bytes) const = 0;

    [[nodiscard]] virtual Timestamp decodeTimestamp(const Decoder &d) const = 0;
    [[nodiscard]] virtual QByteArray decodeBytes(const Decoder &d) const = 0;
    // Number conversions. The defaults accept integers in range and whole doubles up to 2^53.
    [[nodiscard]] virtual qint64 decodeInt64(const Decoder &d) const;
    [[nodiscard]] virtual quint64 decodeUInt64(const Decoder &d) const;
    [[nodiscard]] virtual double decodeDouble(const Decoder &d) const;

    // The errors failed reads throw (kind and text); the defaults are the JSON ones.
    [[nodiscard]] virtual DecodingError typeMismatchError(const Decoder &d, CodingExpectation expected) const;
    [[nodiscard]] virtual DecodingError keyNotFoundError(const QString &key) const;
    [[nodiscard]] virtual DecodingError unkeyedAtEndError() const;
};

class Encoder;

template<class T>
struct Coding; // specialise, or give T member encode/decode

template<class T>
concept MemberCodable = requires(const T &t, const Encoder &e, const Decoder &d) {
    { t.encode(e) } -> std::same_as<CodingValue>;
    { T::decode(d) } -> std::same_as<T>;
};

class Encoder final
{
public:
    explicit Encoder(const CodingFormat &format) : m_format(&format) {}

    [[nodiscard]] const CodingFormat &format() const { return *m_format; }

    template<class T>
    [[nodiscard]] CodingValue encode(const T &value) const
    {
        if constexpr (MemberCodable<T>)
            return value.encode(*this);
        else
            return Coding<T>::encode(*this, value);
    }

private:
    const CodingFormat *m_format;
};

// Builds a map; members keep the order they were written in.
class KeyedEncoder final
{
public:
    explicit KeyedEncoder(const Encoder &encoder) : m_encoder(encoder) {}

    template<class T>
    void encode(const QString &key, const T &value)
    {
        m_map.push_back({key, m_encoder.encode(value)});
    }
    // Absent optionals leave the member out.
    template<class T>
    void encodeIfPresent(const QString &key, const std::optional<T> &value)
    {
        if (value)
            m_map.push_back({key, m_encoder.encode(*value)});
    }
    void encodeValue(const QString &key, CodingValue value) { m_map.push_back({key, std::move(value)}); }
    void encodeNull(const QString &key) { m_map.push_back({key, CodingValue()}); }

    [[nodiscard]] const Encoder &encoder() const { return m_encoder; }
    [[nodiscard]] CodingValue finish() { return CodingValue(std::move(m_map)); }

private:
    Encoder m_encoder;
    CodingValue::Map m_map;
};

class UnkeyedDecoder;
class KeyedDecoder;

// A read position: one value of the tree being decoded.
class Decoder final
{
public:
    Decoder(const CodingValue &value, const CodingFormat &format, QString key = QString())
        : m_value(&value), m_format(&format), m_key(std::move(key)) {}

    [[nodiscard]] const CodingValue &value() const { return *m_value; }
    [[nodiscard]] const CodingFormat &format() const { return *m_format; }
    [[nodiscard]] const QString &key() const { return m_key; }

    [[nodiscard]] bool isNil() const { return m_value->isNil(); }
    [[nodiscard]] bool decodeBool() const;
    [[nodiscard]] qint64 decodeInt64() const { return m_format->decodeInt64(*this); }
    [[nodiscard]] quint64 decodeUInt64() const { return m_format->decodeUInt64(*this); }
    [[nodiscard]] int decodeInt() const;
    [[nodiscard]] double decodeDouble() const { return m_format->decodeDouble(*this); }
    [[nodiscard]] QString decodeString() const;
    [[nodiscard]] QByteArray decodeBytes() const { return m_format->decodeBytes(*this); }
    [[nodiscard]] Timestamp decodeTimestamp() const { return m_format->decodeTimestamp(*this); }

    [[nodiscard]] KeyedDecoder keyed() const;
    [[nodiscard]] UnkeyedDecoder unkeyed() const;

    template<class T>
    [[nodiscard]] T decode() const
    {
        if constexpr (MemberCodable<T>)
            return T::decode(*this);
        else
            return Coding<T>::decode(*this);
    }

    [[noreturn]] void typeMismatch(const char *expected) const;
    [[noreturn]] void dataCorrupted(const QString &description) const;
    [[nodiscard]] QString kindName() const;

private:
    const CodingValue *m_value;
    const CodingFormat *m_format;
    QString m_key;
};

class KeyedDecoder final
{
public:
    KeyedDecoder(const CodingValue::Map &map, const CodingFormat &format) : m_map(&map), m_format(&format) {}

    // The member is there, whatever its value (null included).
    [[nodiscard]] bool contains(QStringView key) const { return find(key) != nullptr; }
    [[nodiscard]] QStringList allKeys() const; // distinct, in first-seen order
    [[nodiscard]] const CodingValue::Map &entries() const { return *m_map; }

    // Throws KeyNotFound when the member is missing.
    [[nodiscard]] Decoder decoder(const QString &key) const;
    // Absent when the member is missing, null or undefined.
    [[nodiscard]] std::optional<Decoder> decoderIfPresent(const QString &key) const;

    template<class T>
    [[nodiscard]] T decode(const QString &key) const
    {
        // A null member fails in the leaf (ValueNotFound), except for types that hold null.
        return decoder(key).template decode<T>();
    }
    template<class T>
    [[nodiscard]] std::optional<T> decodeIfPresent(const QString &key) const
    {
        if (const auto d = decoderIfPresent(key))
            return d->template decode<T>();
        return std::nullopt;
    }
    template<class T>
    [[nodiscard]] T decodeOr(const QString &key, T fallback) const
    {
        if (auto v = decodeIfPresent<T>(key))
            return std::move(*v);
        return fallback;
    }

private:
    using Index = QHash<QStringView, const CodingValue *>;
    // Maps up to this size are scanned; longer ones are indexed once, at the first read, so a
    // record's reads cost one lookup each rather than a scan of the map each.
    static constexpr size_t kScannedMapSize = 8;

    [[nodiscard]] const CodingValue *find(QStringView key) const;
    const CodingValue::Map *m_map;
    const CodingFormat *m_format;
    mutable std::shared_ptr<const Index> m_index; // shared by the copies of this container
};

class UnkeyedDecoder final
{
public:
    UnkeyedDecoder(const CodingValue::Array &array, const CodingFormat &format)
        : m_array(&array), m_format(&format) {}

    [[nodiscard]] qsizetype count() const { return static_cast<qsizetype>(m_array->size()); }
    [[nodiscard]] bool isAtEnd() const { return m_index >= m_array->size(); }
    [[nodiscard]] qsizetype currentIndex() const { return static_cast<qsizetype>(m_index); }
    [[nodiscard]] Decoder next(); // throws ValueNotFound at the end

    // True, and the element consumed, when the next element is null. Undefined is not nil
    // here (an optional element still reads it as absent); at the end it is false.
    [[nodiscard]] bool decodeNil();

    template<class T>
    [[nodiscard]] T decode()
    {
        return next().template decode<T>();
    }
    // Absent at the end or on a null element (consumed); otherwise the plain read.
    template<class T>
    [[nodiscard]] std::optional<T> decodeIfPresent()
    {
        if (isAtEnd() || decodeNil())
            return std::nullopt;
        return decode<T>();
    }

private:
    const CodingValue::Array *m_array;
    const CodingFormat *m_format;
    size_t m_index = 0;
};

// ---- Raw-value enumerations -------------------------------------------------------------
//
// An enumeration with string raw values declares its table once:
//   template<> struct EnumTraits<Risk> { static constexpr std::pair<Risk, const char *> values[] = {...}; };
// and gets toRawValue, fromRawValue and its coding (an unknown raw value is DataCorrupted).

template<class E>
struct EnumTraits;

template<class E>
concept RawEnum = std::is_enum_v<E> && requires { EnumTraits<E>::values; };

template<RawEnum E>
[[nodiscard]] QString toRawValue(E value)
{
    for (const auto &[e, raw] : EnumTraits<E>::values) {
        if (e == value)
            return QString::fromUtf8(raw);
    }
    return QString();
}

template<RawEnum E>
[[nodiscard]] std::optional<E> fromRawValue(QStringView raw)
{
    for (const auto &[e, text] : EnumTraits<E>::values) {
        if (raw == QLatin1StringView(text))
            return e;
    }
    return std::nullopt;
}

template<RawEnum E>
struct Coding<E>
{
    static CodingValue encode(const Encoder &, E value) { return CodingValue(toRawValue(value)); }
    static E decode(const Decoder &d)
    {
        const QString raw = d.decodeString();
        if (auto e = fromRawValue<E>(raw))
            return *e;
        d.dataCorrupted(QStringLiteral("Cannot initialize from invalid raw value \"%1\"").arg(raw));
    }
};

// ---- Built-in leaves and containers ----------------------------------------------------

template<>
struct Coding<bool>
{
    static CodingValue encode(const Encoder &, bool v) { return CodingValue(v); }
    static bool decode(const Decoder &d) { return d.decodeBool(); }
};

template<std::integral T>
    requires(!std::is_same_v<T, bool>)
struct Coding<T>
{
    static CodingValue encode(const Encoder &, T v)
    {
        if constexpr (std::is_signed_v<T>)
            return CodingValue::fromInt64(static_cast<qint64>(v));
        else
            return CodingValue::fromUInt64(static_cast<quint64>(v));
    }
    static T decode(const Decoder &d)
    {
        if constexpr (std::is_signed_v<T>) {
            const qint64 v = d.decodeInt64();
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                d.dataCorrupted(QStringLiteral("Number %1 does not fit").arg(v));
            return static_cast<T>(v);
        } else {
            const quint64 v = d.decodeUInt64();
            if (v > std::numeric_limits<T>::max())
                d.dataCorrupted(QStringLiteral("Number %1 does not fit").arg(v));
            return static_cast<T>(v);
        }
    }
};

template<>
struct Coding<double>
{
    static CodingValue encode(const Encoder &, double v) { return CodingValue(v); }
    static double decode(const Decoder &d) { return d.decodeDouble(); }
};

template<>
struct Coding<QString>
{
    static CodingValue encode(const Encoder &, const QString &v) { return CodingValue(v); }
    static QString decode(const Decoder &d) { return d.decodeString(); }
};

template<>
struct Coding<QByteArray>
{
    static CodingValue encode(const Encoder &e, const QByteArray &v) { return e.format().encodeBytes(v); }
    static QByteArray decode(const Decoder &d) { return d.decodeBytes(); }
};

template<>
struct Coding<Timestamp>
{
    static CodingValue encode(const Encoder &e, Timestamp v) { return e.format().encodeTimestamp(v); }
    static Timestamp decode(const Decoder &d) { return d.decodeTimestamp(); }
};

template<>
struct Coding<CodingValue>
{
    static CodingValue encode(const Encoder &, const CodingValue &v) { return v; }
    static CodingValue decode(const Decoder &d) { return d.value(); }
};

// An optional as a single value: absent is null; null (or undefined) reads back as absent.
template<class T>
struct Coding<std::optional<T>>
{
    static CodingValue encode(const Encoder &e, const std::optional<T> &v)
    {
        return v ? e.encode(*v) : CodingValue();
    }
    static std::optional<T> decode(const Decoder &d)
    {
        if (d.isNil())
            return std::nullopt;
        return d.template decode<T>();
    }
};

namespace detail {
template<class List>
CodingValue encodeList(const Encoder &e, const List &list)
{
    CodingValue::Array array;
    array.reserve(static_cast<size_t>(list.size()));
    for (const auto &item : list)
        array.push_back(e.encode(item));
    return CodingValue(std::move(array));
}
template<class List>
List decodeList(const Decoder &d)
{
    UnkeyedDecoder u = d.unkeyed();
    List list;
    list.reserve(u.count());
    while (!u.isAtEnd())
        list.push_back(u.template decode<typename List::value_type>());
    return list;
}
} // namespace detail

template<class T>
struct Coding<std::vector<T>>
{
    static CodingValue encode(const Encoder &e, const std::vector<T> &v) { return detail::encodeList(e, v); }
    static std::vector<T> decode(const Decoder &d) { return detail::decodeList<std::vector<T>>(d); }
};

template<class T>
struct Coding<QList<T>>
{
    static CodingValue encode(const Encoder &e, const QList<T> &v) { return detail::encodeList(e, v); }
    static QList<T> decode(const Decoder &d) { return detail::decodeList<QList<T>>(d); }
};

// A string-keyed dictionary as a map.
template<class T, class Less>
struct Coding<std::map<QString, T, Less>>
{
    static CodingValue encode(const Encoder &e, const std::map<QString, T, Less> &m)
    {
        KeyedEncoder k(e);
        for (const auto &[key, value] : m)
            k.encode(key, value);
        return k.finish();
    }
    static std::map<QString, T, Less> decode(const Decoder &d)
    {
        const KeyedDecoder k = d.keyed();
        std::map<QString, T, Less> result;
        for (const auto &entry : k.entries())
            result.insert_or_assign(entry.key, Decoder(entry.value, d.format(), entry.key).template decode<T>());
        return result;
    }
};

} // namespace kelvane
