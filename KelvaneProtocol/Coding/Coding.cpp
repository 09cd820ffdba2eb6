/*
 * Gives the neutral value tree its construction, lookup and comparison, and carries the reading of
 * records from it. A Decoder pairs one tree node with a format: bools, strings and containers are
 * checked against the node directly, while number reads pass through the format, whose defaults
 * are here. Containers open as a KeyedDecoder or UnkeyedDecoder, which hand out a new Decoder for
 * each child, and failed reads leave by throwing DecodingError. The decoders hold plain pointers,
 * so the tree and the format must outlive them and the tree must stay unchanged meanwhile.
 */
#include "Coding.h"

#include <QtCore/QSet>

#include <cmath>
#include <cstring>

namespace kelvane {

DecodingError::DecodingError(Kind kind, QString description)
    : m_kind(kind)
    , m_description(std::move(description))
{
    // Called from this body, when the members are already set: during the base constructor a
    // virtual call to description() would not reach this class.
    settleWhat();
}

EncodingError::EncodingError(QString description)
    : m_description(std::move(description))
{
    settleWhat();
}

// The container moves behind a shared pointer to const, so copying a value shares its children
// instead of cloning them, and no copy can alter what another sees.
CodingValue::CodingValue(Array a) : m_storage(ArrayRef{std::make_shared<const Array>(std::move(a))}) {}
CodingValue::CodingValue(Map m) : m_storage(MapRef{std::make_shared<const Map>(std::move(m))}) {}

CodingValue CodingValue::undefined()
{
    CodingValue v;
    v.m_storage = UndefinedTag{};
    return v;
}

CodingValue CodingValue::fromInt64(qint64 v)
{
    if (v >= 0)
        return CodingValue(Integer{false, static_cast<quint64>(v)});
    // −1 − v without overflow: for v = −2^63 this is 2^63 − 1.
    return CodingValue(Integer{true, static_cast<quint64>(-(v + 1))});
}

CodingValue CodingValue::fromUInt64(quint64 v)
{
    return CodingValue(Integer{false, v});
}

CodingValue CodingValue::fromBytes(QByteArray bytes)
{
    CodingValue v;
    v.m_storage = BytesBox{std::move(bytes)};
    return v;
}

// Null for a value of another kind. The pointer leads into this value's own storage, so it ends
// with the value or its next assignment.
const QByteArray *CodingValue::bytesPtr() const
{
    const auto *box = std::get_if<BytesBox>(&m_storage);
    return box ? &box->bytes : nullptr;
}

const CodingValue::Array *CodingValue::arrayPtr() const
{
    const auto *ref = std::get_if<ArrayRef>(&m_storage);
    return ref ? ref->p.get() : nullptr;
}

const CodingValue::Map *CodingValue::mapPtr() const
{
    const auto *ref = std::get_if<MapRef>(&m_storage);
    return ref ? ref->p.get() : nullptr;
}

const CodingValue *CodingValue::member(QStringView key) const
{
    const Map *map = mapPtr();
    if (!map)
        return nullptr;
    // Searched from the back so that the last duplicate wins: with a=1 then a=2, the result is 2.
    // A value that is not a map gives null too, just like a missing key.
    for (auto it = map->rbegin(); it != map->rend(); ++it) {
        if (it->key == key)
            return &it->value;
    }
    return nullptr;
}

double CodingValue::integerToDouble(Integer i)
{
    // The conversion comes before the subtraction because bits + 1 could wrap: for bits = 2^64 − 1
    // it would be 0, while this gives −2^64. Above 2^53 the result may be rounded.
    const double magnitude = static_cast<double>(i.bits);
    return i.negative ? -1.0 - magnitude : magnitude;
}

bool operator==(const CodingValue &a, const CodingValue &b)
{
    // Integer 1 and double 1.0 differ here, as do null and undefined. Equal kinds are also what
    // makes the pointers dereferenced below non-null.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case CodingValue::Kind::Null:
    case CodingValue::Kind::Undefined:
        return true;
    case CodingValue::Kind::Bool:
        return *a.boolPtr() == *b.boolPtr();
    case CodingValue::Kind::Integer:
        return *a.integerPtr() == *b.integerPtr();
    case CodingValue::Kind::Double: {
        const double x = *a.doublePtr();
        const double y = *b.doublePtr();
        // Bitwise, so NaN trees compare equal to themselves and −0.0 differs from 0.0.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case CodingValue::Kind::String:
        return *a.stringPtr() == *b.stringPtr();
    case CodingValue::Kind::Bytes:
        return *a.bytesPtr() == *b.bytesPtr();
    case CodingValue::Kind::Array:
        return *a.arrayPtr() == *b.arrayPtr();
    case CodingValue::Kind::Map:
        // Compares entry by entry, so member order and duplicates count: two maps that read alike
        // can still be unequal.
        return *a.mapPtr() == *b.mapPtr();
    }
    return false;
}

// ---- CodingFormat defaults ----

namespace {
// Up to 2^53 a double holds every integer exactly; beyond it neighbours merge, 2^53 + 1 becoming
// 2^53, so a whole double may no longer be the number that was written.
constexpr double kTwo53 = 9007199254740992.0;
}

qint64 CodingFormat::decodeInt64(const Decoder &d) const
{
    const CodingValue &v = d.value();
    if (const auto *i = v.integerPtr()) {
        if (!i->negative && i->bits <= static_cast<quint64>(std::numeric_limits<qint64>::max()))
            return static_cast<qint64>(i->bits);
        // Negating before subtracting 1 stays in range: bits = 2^63 − 1 gives −(2^63 − 1) − 1 =
        // −2^63, the smallest qint64.
        if (i->negative && i->bits <= static_cast<quint64>(std::numeric_limits<qint64>::max()))
            return -static_cast<qint64>(i->bits) - 1;
        d.dataCorrupted(QStringLiteral("Number does not fit in Int64"));
    }
    if (const double *x = v.doublePtr()) {
        // 3.0 reads as 3, while 3.5, NaN and infinities are refused. The range test also keeps the
        // cast defined, since converting an out-of-range double to an integer is undefined
        // behaviour.
        if (std::isfinite(*x) && std::trunc(*x) == *x && std::fabs(*x) <= kTwo53)
            return static_cast<qint64>(*x);
        d.dataCorrupted(QStringLiteral("Number %1 is not an integer that fits in Int64").arg(*x));
    }
    d.typeMismatch("an integer");
}

quint64 CodingFormat::decodeUInt64(const Decoder &d) const
{
    const CodingValue &v = d.value();
    if (const auto *i = v.integerPtr()) {
        if (!i->negative)
            return i->bits;
        d.dataCorrupted(QStringLiteral("Number is negative and does not fit in UInt64"));
    }
    if (const double *x = v.doublePtr()) {
        // −0.0 passes the sign test and reads as 0.
        if (std::isfinite(*x) && std::trunc(*x) == *x && *x >= 0 && *x <= kTwo53)
            return static_cast<quint64>(*x);
        d.dataCorrupted(QStringLiteral("Number %1 is not an integer that fits in UInt64").arg(*x));
    }
    d.typeMismatch("an unsigned integer");
}

double CodingFormat::decodeDouble(const Decoder &d) const
{
    const CodingValue &v = d.value();
    // Doubles pass unchecked, NaN and infinities included; integers of any size are accepted and
    // rounded to the nearest double.
    if (const double *x = v.doublePtr())
        return *x;
    if (const auto *i = v.integerPtr())
        return CodingValue::integerToDouble(*i);
    d.typeMismatch("a number");
}

namespace {
DecodingError mismatch(const Decoder &d, const char *expected)
{
    const QString where = d.key().isEmpty() ? QString() : QStringLiteral(" for key \"%1\"").arg(d.key());
    // A null or undefined node counts as a missing value, not a wrong type. Reading a string from
    // a null member "id" gives ValueNotFound with: Expected a string for key "id" but found null.
    const auto kind = d.isNil() ? DecodingError::Kind::ValueNotFound : DecodingError::Kind::TypeMismatch;
    // One arg call with three strings substitutes in a single pass, so a key that itself contains
    // "%3" stays as it is.
    return DecodingError(kind, QStringLiteral("Expected %1%2 but found %3")
                                   .arg(QString::fromUtf8(expected), where, d.kindName()));
}
} // namespace

DecodingError CodingFormat::typeMismatchError(const Decoder &d, CodingExpectation expected) const
{
    switch (expected) {
    case CodingExpectation::Bool: return mismatch(d, "a bool");
    case CodingExpectation::String: return mismatch(d, "a string");
    case CodingExpectation::Integer: return mismatch(d, "an integer");
    case CodingExpectation::UnsignedInteger: return mismatch(d, "an unsigned integer");
    case CodingExpectation::Number: return mismatch(d, "a number");
    case CodingExpectation::KeyedContainer: return mismatch(d, "a keyed container");
    case CodingExpectation::UnkeyedContainer: return mismatch(d, "an unkeyed container");
    }
    return mismatch(d, "a value");
}

DecodingError CodingFormat::keyNotFoundError(const QString &key) const
{
    return DecodingError(DecodingError::Kind::KeyNotFound, QStringLiteral("No value associated with key \"%1\"").arg(key));
}

DecodingError CodingFormat::unkeyedAtEndError() const
{
    return DecodingError(DecodingError::Kind::ValueNotFound, QStringLiteral("Unkeyed container is at end"));
}

// ---- Decoder ----

QString Decoder::kindName() const
{
    switch (m_value->kind()) {
    case CodingValue::Kind::Null: return QStringLiteral("null");
    case CodingValue::Kind::Undefined: return QStringLiteral("undefined");
    case CodingValue::Kind::Bool: return QStringLiteral("a bool");
    case CodingValue::Kind::Integer:
    case CodingValue::Kind::Double: return QStringLiteral("a number");
    case CodingValue::Kind::String: return QStringLiteral("a string");
    case CodingValue::Kind::Bytes: return QStringLiteral("a byte string");
    case CodingValue::Kind::Array: return QStringLiteral("an array");
    case CodingValue::Kind::Map: return QStringLiteral("a map");
    }
    return QString();
}

void Decoder::typeMismatch(const char *expected) const
{
    // Builds the error directly instead of asking the format's typeMismatchError, so an override
    // of that method does not change what is thrown here.
    throw mismatch(*this, expected);
}

void Decoder::dataCorrupted(const QString &description) const
{
    throw DecodingError(DecodingError::Kind::DataCorrupted, description);
}

bool Decoder::decodeBool() const
{
    if (const bool *b = m_value->boolPtr())
        return *b;
    throw m_format->typeMismatchError(*this, CodingExpectation::Bool);
}

int Decoder::decodeInt() const
{
    // The format's 64-bit rules apply first, then the narrowing: 3000000000 passes decodeInt64 but
    // is refused here.
    const qint64 v = decodeInt64();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        dataCorrupted(QStringLiteral("Number %1 does not fit in Int32").arg(v));
    return static_cast<int>(v);
}

QString Decoder::decodeString() const
{
    if (const QString *s = m_value->stringPtr())
        return *s;
    throw m_format->typeMismatchError(*this, CodingExpectation::String);
}

KeyedDecoder Decoder::keyed() const
{
    if (const auto *map = m_value->mapPtr())
        return KeyedDecoder(*map, *m_format);
    throw m_format->typeMismatchError(*this, CodingExpectation::KeyedContainer);
}

UnkeyedDecoder Decoder::unkeyed() const
{
    if (const auto *array = m_value->arrayPtr())
        return UnkeyedDecoder(*array, *m_format);
    throw m_format->typeMismatchError(*this, CodingExpectation::UnkeyedContainer);
}

// ---- KeyedDecoder / UnkeyedDecoder ----

const CodingValue *KeyedDecoder::find(QStringView key) const
{
    if (m_map->size() <= kScannedMapSize) {
        for (auto it = m_map->rbegin(); it != m_map->rend(); ++it) {
            if (it->key == key)
                return &it->value;
        }
        return nullptr;
    }
    // Built inside a const method without a lock, so one container belongs to one thread at a
    // time. Copies taken after this point share the index; earlier copies build their own.
    if (!m_index) {
        auto index = std::make_shared<Index>();
        index->reserve(qsizetype(m_map->size()));
        // Keys are views of the entries' strings and values are pointers to the entries, so
        // nothing is copied, but the index is valid only while the map stays in place.
        for (const CodingMapEntry &entry : *m_map)
            index->insert(QStringView(entry.key), &entry.value); // a later duplicate replaces an earlier one
        m_index = std::move(index);
    }
    return m_index->value(key, nullptr);
}

QStringList KeyedDecoder::allKeys() const
{
    QStringList keys;
    // The views refer to the map's own strings, not to the list being filled, so its growth cannot
    // invalidate them. Keys b, a, b give b, a.
    QSet<QStringView> seen;
    for (const auto &entry : *m_map) {
        if (!seen.contains(QStringView(entry.key))) {
            seen.insert(QStringView(entry.key));
            keys.append(entry.key);
        }
    }
    return keys;
}

Decoder KeyedDecoder::decoder(const QString &key) const
{
    if (const CodingValue *v = find(key))
        return Decoder(*v, *m_format, key);
    throw m_format->keyNotFoundError(key);
}

std::optional<Decoder> KeyedDecoder::decoderIfPresent(const QString &key) const
{
    const CodingValue *v = find(key);
    if (!v || v->isNil())
        return std::nullopt;
    return Decoder(*v, *m_format, key);
}

Decoder UnkeyedDecoder::next()
{
    if (isAtEnd())
        throw m_format->unkeyedAtEndError();
    // The position advances before the element is decoded, so an element whose decoding throws is
    // already consumed. Elements carry no key, and mismatch messages then omit the "for key" part.
    return Decoder((*m_array)[m_index++], *m_format);
}

bool UnkeyedDecoder::decodeNil()
{
    // On false the position stays put, which lets decodeIfPresent read the same element next.
    if (isAtEnd() || !(*m_array)[m_index].isNull())
        return false;
    ++m_index;
    return true;
}

} // namespace kelvane
