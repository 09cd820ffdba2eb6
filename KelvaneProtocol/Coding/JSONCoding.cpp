#include "JSONCoding.h"

#include "Coding/JSONTreeBuilder.h"

#include "Base/TextRules.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace kelvane {

// ---- JSONFormat ----

CodingValue JSONFormat::encodeTimestamp(Timestamp t) const
{
    switch (m_dates) {
    case JSONOptions::DateStrategy::Iso8601:
        return CodingValue(t.toIso8601(false));
    case JSONOptions::DateStrategy::Iso8601Fractional:
        return CodingValue(t.toIso8601(true));
    case JSONOptions::DateStrategy::SecondsSinceReference:
        return CodingValue(t.secondsSinceReference());
    }
    return CodingValue();
}

CodingValue JSONFormat::encodeBytes(const QByteArray &bytes) const
{
    return CodingValue(QString::fromLatin1(bytes.toBase64()));
}

Timestamp JSONFormat::decodeTimestamp(const Decoder &d) const
{
    if (m_dates == JSONOptions::DateStrategy::SecondsSinceReference)
        return Timestamp(d.decodeDouble());
    const QString text = d.decodeString();
    if (auto t = Timestamp::fromIso8601(text))
        return *t;
    d.dataCorrupted(QStringLiteral("Expected date string to be ISO8601-formatted."));
}

QByteArray JSONFormat::decodeBytes(const Decoder &d) const
{
    const QString text = d.decodeString();
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        d.dataCorrupted(QStringLiteral("Encountered Data is not valid Base64."));
    return *result;
}

const JSONFormat &JSONFormat::instance(JSONOptions::DateStrategy dates)
{
    static const JSONFormat iso(JSONOptions::DateStrategy::Iso8601);
    static const JSONFormat fractional(JSONOptions::DateStrategy::Iso8601Fractional);
    static const JSONFormat reference(JSONOptions::DateStrategy::SecondsSinceReference);
    switch (dates) {
    case JSONOptions::DateStrategy::Iso8601: return iso;
    case JSONOptions::DateStrategy::Iso8601Fractional: return fractional;
    case JSONOptions::DateStrategy::SecondsSinceReference: return reference;
    }
    return iso;
}

namespace JSON {

void invalidJSON()
{
    throw DecodingError(DecodingError::Kind::DataCorrupted, QStringLiteral("The given data was not valid JSON."));
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Strict JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJSONNumber(std::string_view s, bool &isInteger)
{
    size_t i = 0;
    const size_t n = s.size();
    if (i < n && s[i] == '-')
        ++i;
    if (i >= n)
        return false;
    if (s[i] == '0') {
        ++i;
    } else if (isDigit(s[i])) {
        while (i < n && isDigit(s[i]))
            ++i;
    } else {
        return false;
    }
    isInteger = true;
    if (i < n && s[i] == '.') {
        isInteger = false;
        ++i;
        if (i >= n || !isDigit(s[i]))
            return false;
        while (i < n && isDigit(s[i]))
            ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        isInteger = false;
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (i >= n || !isDigit(s[i]))
            return false;
        while (i < n && isDigit(s[i]))
            ++i;
    }
    return i == n;
}

} // namespace

CodingValue parseNumber(std::string_view token)
{
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
        token.remove_suffix(1);
    bool isInteger = false;
    if (!isJSONNumber(token, isInteger))
        invalidJSON();
    if (isInteger) {
        const bool negative = token.front() == '-';
        const std::string_view digits = negative ? token.substr(1) : token;
        quint64 magnitude = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) {
            if (!negative || magnitude == 0)
                return CodingValue(CodingValue::Integer{false, magnitude});
            return CodingValue(CodingValue::Integer{true, magnitude - 1});
        }
        // Beyond 64 bits: the nearest double.
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Overflow gives an infinity, which JSON cannot hold: refuse like the platform reader.
        invalidJSON();
    }
    if (ec != std::errc() || ptr != token.data() + token.size())
        invalidJSON();
    return CodingValue(value);
}

void checkDepth(int depth)
{
    if (depth > JSON::kMaxNestingDepth)
        throw DecodingError(DecodingError::Kind::DataCorrupted,
                            QStringLiteral("The JSON nests deeper than %1 levels.").arg(JSON::kMaxNestingDepth));
}

std::string_view bracketed(QByteArrayView utf8, size_t *capacity)
{
    // The text is parsed as the only element of an array: that handles top-level scalars
    // the same way as containers and turns trailing content into a structure error.
    // One padded buffer per thread, grown as needed, instead of one allocation per text.
    thread_local std::vector<char> padded;
    const size_t n = static_cast<size_t>(utf8.size());
    if (padded.size() < n + 2 + simdjson::SIMDJSON_PADDING)
        padded.resize(std::max(n + 2 + simdjson::SIMDJSON_PADDING, 2 * padded.size()));
    padded[0] = '[';
    if (n > 0) // an empty view may hold no buffer at all, and memcpy takes no null pointer
        std::memcpy(padded.data() + 1, utf8.data(), n);
    padded[n + 1] = ']';
    std::memset(padded.data() + n + 2, 0, simdjson::SIMDJSON_PADDING);
    *capacity = padded.size();
    return std::string_view(padded.data(), n + 2);
}

namespace {

struct CodingTree
{
    using Value = CodingValue;
    using Members = CodingValue::Map;
    using Elements = CodingValue::Array;
    static Value null() { return CodingValue(); }
    static Value boolean(bool b) { return CodingValue(b); }
    static Value string(std::string_view s) { return CodingValue(QString::fromUtf8(s.data(), qsizetype(s.size()))); }
    static Value number(const CodingValue &n) { return n; }
    static void add(Members &m, QString key, Value value) { m.push_back({std::move(key), std::move(value)}); }
    static void add(Elements &e, Value value) { e.push_back(std::move(value)); }
    static Value object(Members &&m) { return CodingValue(std::move(m)); }
    static Value array(Elements &&e) { return CodingValue(std::move(e)); }
};

// ---- Writer ----

// Room for n more bytes, growing geometrically (QByteArray::reserve alone grows to the exact size).
void makeRoom(QByteArray &out, qsizetype n)
{
    const qsizetype needed = out.size() + n;
    if (needed > out.capacity())
        out.reserve(std::max(needed, 2 * out.capacity()));
}

void writeEscape(QByteArray &out, char16_t c)
{
    switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    case '\b': out.append("\\b"); break;
    case '\f': out.append("\\f"); break;
    default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
        out.append(buf);
    }
    }
}

// ASCII that needs no escape is copied a run at a time; other text goes through the UTF-8
// converter a run at a time (a surrogate pair never straddles two runs).
void writeString(QByteArray &out, QStringView s)
{
    const char16_t *p = s.utf16();
    const qsizetype n = s.size();
    makeRoom(out, n + 2);
    out.append('"');
    qsizetype i = 0;
    while (i < n) {
        qsizetype j = i;
        while (j < n && p[j] < 0x80 && p[j] >= 0x20 && p[j] != u'"' && p[j] != u'\\')
            ++j;
        if (j > i) {
            const qsizetype at = out.size();
            makeRoom(out, j - i);
            out.resize(at + (j - i));
            char *dst = out.data() + at;
            for (qsizetype k = i; k < j; ++k)
                dst[k - i] = char(p[k]);
        }
        if (j == n)
            break;
        if (p[j] < 0x80) {
            writeEscape(out, p[j]);
            i = j + 1;
            continue;
        }
        qsizetype k = j;
        while (k < n && p[k] >= 0x80)
            ++k;
        out.append(QStringView(p + j, k - j).toUtf8());
        i = k;
    }
    out.append('"');
}

void writeDouble(QByteArray &out, double d)
{
    if (!std::isfinite(d))
        throw EncodingError(QStringLiteral("Unable to encode %1 directly in JSON.").arg(d));
    char buf[64];
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
    if (ec != std::errc())
        throw EncodingError(QStringLiteral("Unable to encode a double in JSON."));
    out.append(buf, ptr - buf);
}

void writeIndent(QByteArray &out, int depth)
{
    out.append('\n');
    out.append(QByteArray(depth * 2, ' '));
}

void writeValue(QByteArray &out, const CodingValue &v, bool sorted, bool pretty, int depth)
{
    switch (v.kind()) {
    case CodingValue::Kind::Null:
        out.append("null");
        return;
    case CodingValue::Kind::Undefined:
        throw EncodingError(QStringLiteral("JSON has no undefined value."));
    case CodingValue::Kind::Bool:
        out.append(*v.boolPtr() ? "true" : "false");
        return;
    case CodingValue::Kind::Integer: {
        const auto i = *v.integerPtr();
        char buf[32];
        if (!i.negative) {
            const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, i.bits);
            out.append(buf, ptr - buf);
        } else if (i.bits == std::numeric_limits<quint64>::max()) {
            out.append("-18446744073709551616");
        } else {
            out.append('-');
            const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, i.bits + 1);
            out.append(buf, ptr - buf);
        }
        return;
    }
    case CodingValue::Kind::Double:
        writeDouble(out, *v.doublePtr());
        return;
    case CodingValue::Kind::String:
        writeString(out, *v.stringPtr());
        return;
    case CodingValue::Kind::Bytes:
        throw EncodingError(QStringLiteral("JSON has no byte strings."));
    case CodingValue::Kind::Array: {
        const auto &array = *v.arrayPtr();
        out.append('[');
        bool first = true;
        for (const auto &element : array) {
            if (!first)
                out.append(',');
            first = false;
            if (pretty)
                writeIndent(out, depth + 1);
            writeValue(out, element, sorted, pretty, depth + 1);
        }
        if (pretty && !array.empty())
            writeIndent(out, depth);
        out.append(']');
        return;
    }
    case CodingValue::Kind::Map: {
        const auto &map = *v.mapPtr();
        std::vector<const CodingMapEntry *> entries;
        entries.reserve(map.size());
        for (const auto &entry : map)
            entries.push_back(&entry);
        // Members already in order (equal keys keep theirs, as the stable sort would) need no sort.
        const bool inOrder = std::is_sorted(map.begin(), map.end(), [](const CodingMapEntry &a, const CodingMapEntry &b) {
            return TextRules::codePointLess(a.key, b.key);
        });
        if (sorted && !inOrder) {
            std::stable_sort(entries.begin(), entries.end(), [](const CodingMapEntry *a, const CodingMapEntry *b) {
                return TextRules::codePointLess(a->key, b->key);
            });
        }
        out.append('{');
        bool first = true;
        for (const CodingMapEntry *entry : entries) {
            if (!first)
                out.append(',');
            first = false;
            if (pretty)
                writeIndent(out, depth + 1);
            writeString(out, entry->key);
            out.append(pretty ? " : " : ":");
            writeValue(out, entry->value, sorted, pretty, depth + 1);
        }
        if (pretty && !entries.empty())
            writeIndent(out, depth);
        out.append('}');
        return;
    }
    }
}

} // namespace

CodingValue parse(QByteArrayView utf8)
{
    return parseWith<CodingTree>(utf8);
}

QByteArray write(const CodingValue &value, bool sortedKeys, bool pretty)
{
    QByteArray out;
    out.reserve(256);
    writeValue(out, value, sortedKeys, pretty, 0);
    return out;
}

} // namespace JSON
} // namespace kelvane
