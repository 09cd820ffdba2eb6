#include "CBORValue.h"

#include "Coding/Coding.h"

#include <QtCore/QHash>
#include <QtCore/QStringDecoder>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace kelvane {

namespace {

enum Major : quint8 {
    kUnsigned = 0,
    kNegative = 1,
    kBytes = 2,
    kText = 3,
    kArray = 4,
    kMap = 5,
    kTag = 6,
    kSimple = 7,
};

[[noreturn]] void fail(CBORParseError::Kind kind)
{
    throw CBORParseError(kind);
}

qsizetype remaining(QByteArrayView input, qsizetype cursor)
{
    return input.size() - cursor;
}

// Reads n big-endian bytes at the cursor.
quint64 readBigEndian(QByteArrayView input, qsizetype &cursor, int n)
{
    if (remaining(input, cursor) < n)
        fail(CBORParseError::Kind::Truncated);
    quint64 v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | static_cast<quint8>(input[cursor + i]);
    cursor += n;
    return v;
}

// The argument after an initial byte; heads longer than necessary are accepted.
quint64 readLength(QByteArrayView input, qsizetype &cursor, quint8 info, quint8 major)
{
    if (info < 24)
        return info;
    switch (info) {
    case 24: return readBigEndian(input, cursor, 1);
    case 25: return readBigEndian(input, cursor, 2);
    case 26: return readBigEndian(input, cursor, 4);
    case 27: return readBigEndian(input, cursor, 8);
    case 31: fail(CBORParseError::Kind::IndefiniteLengthUnsupported);
    default: throw CBORParseError::unsupportedAdditionalInfo(major, info);
    }
}

QByteArrayView take(QByteArrayView input, qsizetype &cursor, quint64 n)
{
    // Compared before any conversion: a declared length may be anything up to 2^64 − 1.
    if (n > static_cast<quint64>(remaining(input, cursor)))
        fail(CBORParseError::Kind::Truncated);
    const QByteArrayView bytes = input.sliced(cursor, static_cast<qsizetype>(n));
    cursor += static_cast<qsizetype>(n);
    return bytes;
}

QString decodeText(QByteArrayView utf8)
{
    // Stateless: a sequence cut off at the end is an error, not pending state.
    // ConvertInitialBom: a leading U+FEFF is content, not a marker to drop.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(utf8);
    if (decoder.hasError())
        fail(CBORParseError::Kind::InvalidUTF8);
    return text;
}

CBORValue parse(QByteArrayView input, qsizetype &cursor, int depth, quint64 &itemsLeft);

CBORValue parseContainer(QByteArrayView input, qsizetype &cursor, int depth, quint8 major, quint64 count,
                         quint64 &itemsLeft)
{
    if (depth >= CBORValue::kMaxNestingDepth)
        fail(CBORParseError::Kind::NestingTooDeep);
    // Every item takes at least one byte: never reserve more than the input could hold, nor
    // more than the items still allowed.
    const auto left = std::min(static_cast<quint64>(remaining(input, cursor)), itemsLeft);
    if (major == kArray) {
        CBORValue::Array values;
        values.reserve(static_cast<size_t>(std::min(count, left)));
        for (quint64 i = 0; i < count; ++i)
            values.push_back(parse(input, cursor, depth + 1, itemsLeft));
        return CBORValue::array(std::move(values));
    }
    CBORValue::Map entries;
    entries.reserve(static_cast<size_t>(std::min(count, left / 2)));
    for (quint64 i = 0; i < count; ++i) {
        CBORValue key = parse(input, cursor, depth + 1, itemsLeft);
        CBORValue value = parse(input, cursor, depth + 1, itemsLeft);
        entries.emplace_back(std::move(key), std::move(value));
    }
    return CBORValue::map(std::move(entries));
}

CBORValue parseSimple(QByteArrayView input, qsizetype &cursor, quint8 info)
{
    switch (info) {
    case 20: return CBORValue::boolean(false);
    case 21: return CBORValue::boolean(true);
    case 22: return CBORValue::null();
    case 23: return CBORValue::undefined();
    case 25:
        return CBORValue::floatingPoint(
            CBORValue::decodeFloat16(static_cast<quint16>(readBigEndian(input, cursor, 2))));
    case 26:
        return CBORValue::floatingPoint(
            static_cast<double>(std::bit_cast<float>(static_cast<quint32>(readBigEndian(input, cursor, 4)))));
    case 27:
        return CBORValue::floatingPoint(std::bit_cast<double>(readBigEndian(input, cursor, 8)));
    default:
        throw CBORParseError::unsupportedAdditionalInfo(kSimple, info);
    }
}

CBORValue parse(QByteArrayView input, qsizetype &cursor, int depth, quint64 &itemsLeft)
{
    if (cursor >= input.size())
        fail(CBORParseError::Kind::Truncated);
    if (itemsLeft == 0)
        fail(CBORParseError::Kind::TooManyItems);
    --itemsLeft;
    const auto initial = static_cast<quint8>(input[cursor++]);
    const quint8 major = initial >> 5;
    const quint8 info = initial & 0x1f;
    switch (major) {
    case kUnsigned:
        return CBORValue::unsignedInteger(readLength(input, cursor, info, major));
    case kNegative:
        return CBORValue::negativeInteger(readLength(input, cursor, info, major));
    case kBytes: {
        const quint64 n = readLength(input, cursor, info, major);
        return CBORValue::bytes(take(input, cursor, n).toByteArray());
    }
    case kText: {
        const quint64 n = readLength(input, cursor, info, major);
        return CBORValue::text(decodeText(take(input, cursor, n)));
    }
    case kArray:
    case kMap:
        return parseContainer(input, cursor, depth, major, readLength(input, cursor, info, major), itemsLeft);
    case kTag:
        // Refused at the initial byte: the tag number is never read.
        throw CBORParseError::unsupportedAdditionalInfo(kTag, info);
    default:
        return parseSimple(input, cursor, info);
    }
}

void appendBigEndian(QByteArray &into, quint64 v, int n)
{
    for (int shift = (n - 1) * 8; shift >= 0; shift -= 8)
        into.append(static_cast<char>((v >> shift) & 0xff));
}

} // namespace

// ---- CBORParseError ----

CBORParseError CBORParseError::unsupportedAdditionalInfo(quint8 major, quint8 info)
{
    CBORParseError e(Kind::UnsupportedAdditionalInfo);
    e.m_major = major;
    e.m_info = info;
    return e;
}

QString CBORParseError::description() const
{
    switch (m_kind) {
    case Kind::UnsupportedAdditionalInfo: return QStringLiteral("unsupportedAdditionalInfo");
    case Kind::Truncated: return QStringLiteral("truncated");
    case Kind::IndefiniteLengthUnsupported: return QStringLiteral("indefiniteLengthUnsupported");
    case Kind::InvalidUTF8: return QStringLiteral("invalidUTF8");
    case Kind::TrailingBytes: return QStringLiteral("trailingBytes");
    case Kind::NestingTooDeep: return QStringLiteral("nestingTooDeep");
    case Kind::TooManyItems: return QStringLiteral("tooManyItems");
    }
    return QStringLiteral("CBORParseError");
}

QString CBORParseError::userText() const
{
    switch (m_kind) {
    case Kind::Truncated: return QStringLiteral("A message ended before it was complete");
    case Kind::NestingTooDeep: return QStringLiteral("A message nested deeper than allowed");
    case Kind::TooManyItems: return QStringLiteral("A message held more items than allowed");
    case Kind::InvalidUTF8: return QStringLiteral("A message held text that is not valid UTF-8");
    case Kind::UnsupportedAdditionalInfo:
    case Kind::IndefiniteLengthUnsupported:
    case Kind::TrailingBytes: break;
    }
    return QStringLiteral("A message could not be read (%1)").arg(description());
}

// ---- Construction and access ----

CBORValue CBORValue::unsignedInteger(quint64 n) { return make<0>(n); }
CBORValue CBORValue::negativeInteger(quint64 n) { return make<1>(n); }

CBORValue CBORValue::fromInt64(qint64 v)
{
    if (v >= 0)
        return unsignedInteger(static_cast<quint64>(v));
    return negativeInteger(static_cast<quint64>(-(v + 1))); // −1 − v, safe for −2^63
}

CBORValue CBORValue::bytes(QByteArray b) { return make<2>(std::move(b)); }
CBORValue CBORValue::text(QString s) { return make<3>(std::move(s)); }
CBORValue CBORValue::array(Array items) { return make<4>(std::make_shared<const Array>(std::move(items))); }
CBORValue CBORValue::map(Map entries) { return make<5>(std::make_shared<const Map>(std::move(entries))); }
CBORValue CBORValue::boolean(bool b) { return make<6>(b); }
CBORValue CBORValue::floatingPoint(double d) { return make<7>(d); }
CBORValue CBORValue::null() { return CBORValue(); }
CBORValue CBORValue::undefined() { return make<9>(UndefinedTag{}); }

quint64 CBORValue::integerPayload() const
{
    return kind() == Kind::Negative ? std::get<1>(m_storage) : std::get<0>(m_storage);
}
const QByteArray &CBORValue::bytesValue() const { return std::get<2>(m_storage); }
const QString &CBORValue::textValue() const { return std::get<3>(m_storage); }
const CBORValue::Array &CBORValue::arrayValue() const { return *std::get<4>(m_storage); }
const CBORValue::Map &CBORValue::mapValue() const { return *std::get<5>(m_storage); }
bool CBORValue::boolValue() const { return std::get<6>(m_storage); }
double CBORValue::floatValue() const { return std::get<7>(m_storage); }

// ---- Writer ----

void CBORValue::writeHead(quint8 major, quint64 argument, QByteArray &into)
{
    const auto m = static_cast<quint8>(major << 5);
    if (argument < 24) {
        into.append(static_cast<char>(m | argument));
    } else if (argument <= 0xff) {
        into.append(static_cast<char>(m | 24));
        appendBigEndian(into, argument, 1);
    } else if (argument <= 0xffff) {
        into.append(static_cast<char>(m | 25));
        appendBigEndian(into, argument, 2);
    } else if (argument <= 0xffffffff) {
        into.append(static_cast<char>(m | 26));
        appendBigEndian(into, argument, 4);
    } else {
        into.append(static_cast<char>(m | 27));
        appendBigEndian(into, argument, 8);
    }
}

void CBORValue::write(QByteArray &into) const
{
    switch (kind()) {
    case Kind::Unsigned:
        writeHead(kUnsigned, std::get<0>(m_storage), into);
        return;
    case Kind::Negative:
        writeHead(kNegative, std::get<1>(m_storage), into);
        return;
    case Kind::Bytes: {
        const QByteArray &b = bytesValue();
        writeHead(kBytes, static_cast<quint64>(b.size()), into);
        into.append(b);
        return;
    }
    case Kind::Text: {
        const QByteArray utf8 = textValue().toUtf8();
        writeHead(kText, static_cast<quint64>(utf8.size()), into);
        into.append(utf8);
        return;
    }
    case Kind::Array: {
        const Array &items = arrayValue();
        writeHead(kArray, items.size(), into);
        for (const CBORValue &item : items)
            item.write(into);
        return;
    }
    case Kind::Map: {
        const Map &entries = mapValue();
        std::vector<QByteArray> keys;
        keys.reserve(entries.size());
        for (const auto &entry : entries)
            keys.push_back(entry.first.encoded());
        std::vector<size_t> order(entries.size());
        std::iota(order.begin(), order.end(), size_t(0));
        // Bytewise lexicographic (unsigned bytes, a prefix first), not length-first.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
        writeHead(kMap, entries.size(), into);
        for (const size_t i : order) {
            into.append(keys[i]);
            entries[i].second.write(into);
        }
        return;
    }
    case Kind::Bool:
        into.append(boolValue() ? '\xf5' : '\xf4');
        return;
    case Kind::Float:
        // Always the 8-byte form, bit for bit (NaN payloads, −0.0 and whole numbers included).
        into.append('\xfb');
        appendBigEndian(into, std::bit_cast<quint64>(floatValue()), 8);
        return;
    case Kind::Null:
        into.append('\xf6');
        return;
    case Kind::Undefined:
        into.append('\xf7');
        return;
    }
}

QByteArray CBORValue::encoded() const
{
    QByteArray out;
    write(out);
    return out;
}

// ---- Parser ----

CBORValue CBORValue::parseItem(QByteArrayView input, qsizetype &cursor)
{
    return parseItem(input, cursor, std::numeric_limits<quint64>::max());
}

CBORValue CBORValue::parseItem(QByteArrayView input, qsizetype &cursor, quint64 maxItems)
{
    quint64 itemsLeft = maxItems;
    return parse(input, cursor, 0, itemsLeft);
}

double CBORValue::decodeFloat16(quint16 half)
{
    const int exponent = (half >> 10) & 0x1f;
    const int fraction = half & 0x3ff;
    const bool negative = (half & 0x8000) != 0;
    if (exponent == 31 && fraction != 0) {
        const quint64 quietNaN = 0x7ff8000000000000ULL | (negative ? 0x8000000000000000ULL : 0);
        return std::bit_cast<double>(quietNaN);
    }
    double magnitude;
    if (exponent == 0)
        magnitude = std::ldexp(fraction, -24);
    else if (exponent == 31)
        magnitude = std::numeric_limits<double>::infinity();
    else
        magnitude = std::ldexp(fraction + 1024, exponent - 25);
    return negative ? -magnitude : magnitude;
}

// ---- Neutral tree ----

CodingValue CBORValue::toCodingValue() const
{
    switch (kind()) {
    case Kind::Unsigned:
        return CodingValue(CodingValue::Integer{false, std::get<0>(m_storage)});
    case Kind::Negative:
        return CodingValue(CodingValue::Integer{true, std::get<1>(m_storage)});
    case Kind::Bytes:
        return CodingValue::fromBytes(bytesValue());
    case Kind::Text:
        return CodingValue(textValue());
    case Kind::Array: {
        const Array &items = arrayValue();
        CodingValue::Array result;
        result.reserve(items.size());
        for (const CBORValue &item : items)
            result.push_back(item.toCodingValue());
        return CodingValue(std::move(result));
    }
    case Kind::Map: {
        const Map &entries = mapValue();
        CodingValue::Map result;
        result.reserve(entries.size());
        for (const auto &[key, value] : entries) {
            // Records are keyed by text only; other keys are not theirs to read.
            if (key.kind() == Kind::Text)
                result.push_back({key.textValue(), value.toCodingValue()});
        }
        return CodingValue(std::move(result));
    }
    case Kind::Bool:
        return CodingValue(boolValue());
    case Kind::Float:
        return CodingValue(floatValue());
    case Kind::Null:
        return CodingValue();
    case Kind::Undefined:
        return CodingValue::undefined();
    }
    return CodingValue();
}

CBORValue CBORValue::fromCodingValue(const CodingValue &value)
{
    switch (value.kind()) {
    case CodingValue::Kind::Null:
        return null();
    case CodingValue::Kind::Undefined:
        return undefined();
    case CodingValue::Kind::Bool:
        return boolean(*value.boolPtr());
    case CodingValue::Kind::Integer: {
        const CodingValue::Integer i = *value.integerPtr();
        return i.negative ? negativeInteger(i.bits) : unsignedInteger(i.bits);
    }
    case CodingValue::Kind::Double:
        return floatingPoint(*value.doublePtr());
    case CodingValue::Kind::String:
        return text(*value.stringPtr());
    case CodingValue::Kind::Bytes:
        return bytes(*value.bytesPtr());
    case CodingValue::Kind::Array: {
        const CodingValue::Array &items = *value.arrayPtr();
        Array result;
        result.reserve(items.size());
        for (const CodingValue &item : items)
            result.push_back(fromCodingValue(item));
        return array(std::move(result));
    }
    case CodingValue::Kind::Map: {
        const CodingValue::Map &members = *value.mapPtr();
        Map result;
        result.reserve(members.size());
        // A key written twice keeps its first place and its last value.
        QHash<QString, size_t> position;
        for (const CodingMapEntry &member : members) {
            const auto it = position.constFind(member.key);
            if (it != position.constEnd()) {
                result[*it].second = fromCodingValue(member.value);
                continue;
            }
            position.insert(member.key, result.size());
            result.emplace_back(text(member.key), fromCodingValue(member.value));
        }
        return map(std::move(result));
    }
    }
    return null();
}

// ---- Equality ----

bool operator==(const CBORValue &a, const CBORValue &b)
{
    using Kind = CBORValue::Kind;
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case Kind::Unsigned:
    case Kind::Negative:
        return a.integerPayload() == b.integerPayload();
    case Kind::Bytes:
        return a.bytesValue() == b.bytesValue();
    case Kind::Text:
        return a.textValue() == b.textValue()
               || a.textValue().normalized(QString::NormalizationForm_D)
                      == b.textValue().normalized(QString::NormalizationForm_D);
    case Kind::Array:
        return a.arrayValue() == b.arrayValue();
    case Kind::Map:
        return a.mapValue() == b.mapValue();
    case Kind::Bool:
        return a.boolValue() == b.boolValue();
    case Kind::Float:
        return std::bit_cast<quint64>(a.floatValue()) == std::bit_cast<quint64>(b.floatValue());
    case Kind::Null:
    case Kind::Undefined:
        return true;
    }
    return false;
}

} // namespace kelvane
