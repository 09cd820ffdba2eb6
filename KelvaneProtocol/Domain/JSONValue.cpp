#include "JSONValue.h"

#include "Coding/JSONCoding.h"
#include "Coding/JSONTreeBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvane {

JSONValue::JSONValue(Array array) : m_storage(std::make_shared<const Array>(std::move(array))) {}
JSONValue::JSONValue(Object object) : m_storage(std::make_shared<const Object>(std::move(object))) {}

JSONValue JSONValue::object(std::initializer_list<std::pair<QString, JSONValue>> members)
{
    Object object;
    for (const auto &[key, value] : members) {
        const bool inserted = object.emplace(key, value).second;
        Q_ASSERT_X(inserted, "JSONValue::object", "repeated key in a literal pair list");
        Q_UNUSED(inserted);
    }
    return JSONValue(std::move(object));
}

JSONValue JSONValue::array(std::initializer_list<JSONValue> elements)
{
    return JSONValue(Array(elements));
}

namespace {

// Built straight from the text, with decode()'s reading of a parsed tree: numbers as doubles,
// the last of repeated keys.
struct JSONValueTree
{
    using Value = JSONValue;
    using Members = JSONValue::Object;
    using Elements = JSONValue::Array;
    static Value null() { return JSONValue(); }
    static Value boolean(bool b) { return JSONValue(b); }
    static Value string(std::string_view s) { return JSONValue(JSON::decodedText(s)); }
    static Value number(const CodingValue &n)
    {
        if (const auto *i = n.integerPtr())
            return JSONValue(CodingValue::integerToDouble(*i));
        return JSONValue(*n.doublePtr());
    }
    static void add(Members &m, QString key, Value value) { m.insert_or_assign(std::move(key), std::move(value)); }
    static void add(Elements &e, Value value) { e.push_back(std::move(value)); }
    static Value object(Members &&m) { return JSONValue(std::move(m)); }
    static Value array(Elements &&e) { return JSONValue(std::move(e)); }
};

} // namespace

JSONValue JSONValue::parse(QByteArrayView utf8)
{
    return JSON::parseWith<JSONValueTree>(utf8);
}

std::optional<JSONValue> JSONValue::tryParse(QByteArrayView utf8)
{
    try {
        return parse(utf8);
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

std::optional<QString> JSONValue::stringValue() const
{
    if (const auto *s = std::get_if<QString>(&m_storage))
        return *s;
    return std::nullopt;
}

std::optional<bool> JSONValue::boolValue() const
{
    if (const auto *b = std::get_if<bool>(&m_storage))
        return *b;
    return std::nullopt;
}

std::optional<double> JSONValue::numberValue() const
{
    if (const auto *d = std::get_if<double>(&m_storage))
        return *d;
    return std::nullopt;
}

std::optional<qint64> JSONValue::intValue() const
{
    const auto *d = std::get_if<double>(&m_storage);
    if (!d)
        return std::nullopt;
    const double x = *d;
    if (!std::isfinite(x) || std::trunc(x) != x)
        return std::nullopt;
    constexpr double kTwo63 = 9223372036854775808.0;
    if (x < -kTwo63 || x >= kTwo63)
        return std::nullopt;
    return static_cast<qint64>(x);
}

const JSONValue::Array *JSONValue::arrayValue() const
{
    const auto *p = std::get_if<ArrayPtr>(&m_storage);
    return p ? p->get() : nullptr;
}

const JSONValue::Object *JSONValue::objectValue() const
{
    const auto *p = std::get_if<ObjectPtr>(&m_storage);
    return p ? p->get() : nullptr;
}

std::optional<JSONValue> JSONValue::operator[](const QString &key) const
{
    const Object *object = objectValue();
    if (!object)
        return std::nullopt;
    const auto it = object->find(key);
    if (it == object->end())
        return std::nullopt;
    return it->second;
}

std::optional<JSONValue> JSONValue::operator[](const char *key) const
{
    const Object *object = objectValue();
    if (!object)
        return std::nullopt;
    const QLatin1StringView name(key);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return (*this)[QString::fromUtf8(key)];
    const auto it = object->find(name);
    if (it == object->end())
        return std::nullopt;
    return it->second;
}

std::optional<JSONValue> JSONValue::at(qint64 index) const
{
    const Array *array = arrayValue();
    if (!array || index < 0 || index >= static_cast<qint64>(array->size()))
        return std::nullopt;
    return (*array)[static_cast<size_t>(index)];
}

namespace {
const Encoder &canonicalEncoder()
{
    static const Encoder encoder(JSONFormat::instance(JSONOptions::DateStrategy::Iso8601));
    return encoder;
}
} // namespace

QByteArray JSONValue::encodedData() const
{
    return JSON::write(encode(canonicalEncoder()), true, false);
}

QString JSONValue::canonicalString() const
{
    try {
        return QString::fromUtf8(encodedData());
    } catch (const EncodingError &) {
        return QStringLiteral("null");
    }
}

QString JSONValue::prettyString() const
{
    try {
        return QString::fromUtf8(JSON::write(encode(canonicalEncoder()), true, true));
    } catch (const EncodingError &) {
        return QStringLiteral("null");
    }
}

CodingValue JSONValue::encode(const Encoder &encoder) const
{
    switch (type()) {
    case Type::Null:
        return CodingValue();
    case Type::Bool:
        return CodingValue(std::get<bool>(m_storage));
    case Type::Number: {
        const double x = std::get<double>(m_storage);
        // Whole numbers below 10^15 in magnitude are written as integers (3, not 3.0).
        if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) < 1e15)
            return CodingValue::fromInt64(static_cast<qint64>(x));
        return CodingValue(x);
    }
    case Type::String:
        return CodingValue(std::get<QString>(m_storage));
    case Type::Array: {
        CodingValue::Array array;
        const Array &elements = *arrayValue();
        array.reserve(elements.size());
        for (const auto &element : elements)
            array.push_back(element.encode(encoder));
        return CodingValue(std::move(array));
    }
    case Type::Object: {
        CodingValue::Map map;
        const Object &members = *objectValue();
        map.reserve(members.size());
        for (const auto &[key, value] : members)
            map.push_back({key, value.encode(encoder)});
        return CodingValue(std::move(map));
    }
    }
    return CodingValue();
}

JSONValue JSONValue::decode(const Decoder &decoder)
{
    const CodingValue &v = decoder.value();
    switch (v.kind()) {
    case CodingValue::Kind::Null:
    case CodingValue::Kind::Undefined:
        return JSONValue();
    case CodingValue::Kind::Bool:
        return JSONValue(*v.boolPtr());
    case CodingValue::Kind::Integer:
    case CodingValue::Kind::Double:
        return JSONValue(decoder.decodeDouble());
    case CodingValue::Kind::String:
        return JSONValue(*v.stringPtr());
    case CodingValue::Kind::Array: {
        Array array;
        array.reserve(v.arrayPtr()->size());
        for (const auto &element : *v.arrayPtr())
            array.push_back(decode(Decoder(element, decoder.format())));
        return JSONValue(std::move(array));
    }
    case CodingValue::Kind::Map: {
        Object object;
        for (const auto &entry : *v.mapPtr())
            object.insert_or_assign(entry.key, decode(Decoder(entry.value, decoder.format(), entry.key)));
        return JSONValue(std::move(object));
    }
    case CodingValue::Kind::Bytes:
        break;
    }
    decoder.dataCorrupted(QStringLiteral("Unsupported JSON value"));
}

bool operator==(const JSONValue &a, const JSONValue &b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case JSONValue::Type::Null:
        return true;
    case JSONValue::Type::Bool:
        return *a.boolValue() == *b.boolValue();
    case JSONValue::Type::Number:
        return *a.numberValue() == *b.numberValue();
    case JSONValue::Type::String:
        return std::get<QString>(a.m_storage) == std::get<QString>(b.m_storage);
    case JSONValue::Type::Array: {
        const auto *x = a.arrayValue();
        const auto *y = b.arrayValue();
        return x == y || *x == *y;
    }
    case JSONValue::Type::Object: {
        const auto *x = a.objectValue();
        const auto *y = b.objectValue();
        return x == y || *x == *y;
    }
    }
    return false;
}

size_t qHash(const JSONValue &value, size_t seed)
{
    size_t h = ::qHash(static_cast<int>(value.type()), seed);
    switch (value.type()) {
    case JSONValue::Type::Null:
        break;
    case JSONValue::Type::Bool:
        h = ::qHash(*value.boolValue(), h);
        break;
    case JSONValue::Type::Number: {
        double x = *value.numberValue();
        if (x == 0.0)
            x = 0.0; // −0.0 hashes like 0.0
        quint64 bits;
        std::memcpy(&bits, &x, sizeof bits);
        h = ::qHash(bits, h);
        break;
    }
    case JSONValue::Type::String:
        h = ::qHash(*value.stringValue(), h);
        break;
    case JSONValue::Type::Array: {
        const auto &array = *value.arrayValue();
        h = ::qHash(static_cast<quint64>(array.size()), h);
        for (const auto &element : array)
            h = qHash(element, h);
        break;
    }
    case JSONValue::Type::Object: {
        size_t combined = 0;
        for (const auto &[key, member] : *value.objectValue())
            combined += ::qHash(key, 0) * 31 + qHash(member, 0); // order-independent
        h = ::qHash(static_cast<quint64>(combined), h);
        break;
    }
    }
    return h;
}

} // namespace kelvane
