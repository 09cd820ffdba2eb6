/*
 * Converts between JSON text and CodingValue trees, and gives dates and byte strings their JSON
 * form. On the way in, parse drives parseWith with CodingTree, whose static functions build the
 * nodes; parseNumber, decodedText, memberName, checkDepth and bracketed are helpers for reading.
 * On the way out, write and writeTo both run the recursive writeValue, which appends to one
 * growing byte array. JSONFormat sits on top and turns timestamps and bytes into plain strings or
 * numbers, since JSON has no type for either. The reading helpers keep two buffers per thread, so
 * what they hold or hand out depends on later calls on that thread.
 */
#include "JSONCoding.h"

#include "Coding/JSONTreeBuilder.h"

#include "Base/TextRules.h"

#include <simdjson.h>

#include <QtCore/QStringDecoder>

#include <algorithm>
#include <array>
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
    // Reached only if m_dates holds a value outside the enumerators; the result is then the same
    // default value that CodingTree uses for null.
    return CodingValue();
}

CodingValue JSONFormat::encodeBytes(const QByteArray &bytes) const
{
    // Base64 output is pure ASCII, so the Latin-1 conversion loses nothing.
    return CodingValue(QString::fromLatin1(bytes.toBase64()));
}

// Reads a number for SecondsSinceReference and a string for the other strategies. Both ISO
// strategies share one parsing call, so the choice between them matters only when encoding.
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
    // The abort option makes a character outside the Base64 alphabet an error; by default Qt would
    // skip it and return bytes from what is left.
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        d.dataCorrupted(QStringLiteral("Encountered Data is not valid Base64."));
    return *result;
}

// The three formats are immutable and built once, on first use, which C++ makes thread-safe for
// local statics. Callers may keep the reference until the program's static objects are destroyed.
// A value outside the enumerators gets the plain ISO format.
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

// Shared exit for malformed text. It always throws, and parseNumber relies on that: it has no
// return after its calls.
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

// Turns one number token into an Integer when it is spelled as one and its magnitude fits 64 bits,
// otherwise into a double. Spaces after the number are trimmed, but a leading space is refused by
// the grammar check.
CodingValue parseNumber(std::string_view token)
{
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
        token.remove_suffix(1);
    bool isInteger = false;
    // The grammar must be checked first, because std::from_chars also takes spellings JSON
    // forbids, such as "inf", "nan" or "1.".
    if (!isJSONNumber(token, isInteger))
        invalidJSON();
    if (isInteger) {
        const bool negative = token.front() == '-';
        const std::string_view digits = negative ? token.substr(1) : token;
        quint64 magnitude = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) {
            // "-0" has no negative form in this encoding, where negative bits start at -1, so it
            // becomes plain 0.
            if (!negative || magnitude == 0)
                return CodingValue(CodingValue::Integer{false, magnitude});
            // A negative number is held as its magnitude less one: "-5" gives magnitude 5 and bits
            // 4, and bits 0 means -1. writeValue adds the one back.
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

// A depth equal to kMaxNestingDepth still passes; only the next level throws.
void checkDepth(int depth)
{
    if (depth > JSON::kMaxNestingDepth)
        throw DecodingError(DecodingError::Kind::DataCorrupted,
                            QStringLiteral("The JSON nests deeper than %1 levels.").arg(JSON::kMaxNestingDepth));
}

QString decodedText(std::string_view utf8)
{
    // fromUtf8 drops a leading EF BB BF as a byte order mark; in a JSON string it is a U+FEFF
    // the text holds. simdjson has checked the UTF-8 already.
    static constexpr char kBom[] = "\xEF\xBB\xBF";
    if (Q_UNLIKELY(utf8.starts_with(kBom))) {
        // ConvertInitialBom makes the decoder keep the leading mark as a character instead of
        // swallowing it.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
        return decoder.decode(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
    }
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

// Decodes an object key through a small per-thread cache, so that keys repeated across many
// objects share one QString instead of being converted each time. Keys over 32 bytes bypass it.
// Each hash has exactly one slot, and a colliding key simply replaces what was there, so the cache
// never grows.
QString memberName(std::string_view utf8)
{
    constexpr size_t kLongest = 32;
    constexpr size_t kSlots = 128; // a power of two
    if (utf8.size() > kLongest)
        return decodedText(utf8);
    struct Slot
    {
        std::array<char, kLongest> bytes{};
        size_t size = 0;
        QString name;
    };
    thread_local std::array<Slot, kSlots> cache;
    // Starting from the length, "id" hashes as 2, then 2*31+105 = 167, then 167*31+100 = 5277, and
    // the mask picks slot 29. The mask equals a modulo only while kSlots is a power of two.
    size_t hash = utf8.size();
    for (const char c : utf8)
        hash = hash * 31 + static_cast<unsigned char>(c);
    Slot &slot = cache[hash & (kSlots - 1)];
    // The full bytes are compared because different keys can share a slot. The null test marks a
    // slot not yet filled, whose size of 0 would otherwise match an empty key.
    if (slot.name.isNull() || slot.size != utf8.size() || std::memcmp(slot.bytes.data(), utf8.data(), utf8.size()) != 0) {
        slot.name = decodedText(utf8);
        slot.size = utf8.size();
        std::memcpy(slot.bytes.data(), utf8.data(), utf8.size());
    }
    return slot.name;
}

// The returned view points into the thread's buffer, so it holds only until the next call on the
// same thread, which overwrites or moves the bytes. For the text "42" the view is "[42]", 4 bytes
// long, while *capacity also counts the padding and any spare room behind it.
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
    // The buffer is reused, so bytes of an earlier, longer text could still lie behind the closing
    // bracket; the padding is cleared each time.
    std::memset(padded.data() + n + 2, 0, simdjson::SIMDJSON_PADDING);
    *capacity = padded.size();
    return std::string_view(padded.data(), n + 2);
}

namespace {

// The builder policy handed to parseWith: it names the node types and how to make them. add only
// appends, without looking for an equal key, and containers are moved into their value once
// complete.
struct CodingTree
{
    using Value = CodingValue;
    using Members = CodingValue::Map;
    using Elements = CodingValue::Array;
    static Value null() { return CodingValue(); }
    static Value boolean(bool b) { return CodingValue(b); }
    static Value string(std::string_view s) { return CodingValue(decodedText(s)); }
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

// The bytes of s as writeString spells it, without its quotes.
qsizetype writtenLength(const char16_t *p, qsizetype n)
{
    qsizetype length = n;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c < 0x80) {
            if (c < 0x20)
                length += c == u'\n' || c == u'\r' || c == u'\t' || c == u'\b' || c == u'\f' ? 1 : 5;
            else if (c == u'"' || c == u'\\')
                length += 1;
        } else if (c < 0x800) {
            length += 1;
        } else if (!QChar::isSurrogate(c)) {
            length += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            length += 2; // four bytes for the pair
            ++i;
        }
        // a lone surrogate: one byte
    }
    return length;
}

// Measured first, then written in place: no growth check per character. A lone surrogate,
// which UTF-8 cannot hold, is written as '?' (as Qt's converter writes it).
void writeString(QByteArray &out, QStringView s)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const char16_t *p = s.utf16();
    const qsizetype n = s.size();
    const qsizetype length = writtenLength(p, n) + 2;
    const qsizetype start = out.size();
    makeRoom(out, length);
    // makeRoom has already reserved the space, so this only moves the end; dst is taken afterwards
    // because growing may move the data.
    out.resize(start + length);
    char *dst = out.data() + start;
    *dst++ = '"';
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c < 0x80) {
            if (c >= 0x20 && c != u'"' && c != u'\\') {
                *dst++ = char(c);
                continue;
            }
            *dst++ = '\\';
            switch (c) {
            case u'"': *dst++ = '"'; break;
            case u'\\': *dst++ = '\\'; break;
            case u'\n': *dst++ = 'n'; break;
            case u'\r': *dst++ = 'r'; break;
            case u'\t': *dst++ = 't'; break;
            case u'\b': *dst++ = 'b'; break;
            case u'\f': *dst++ = 'f'; break;
            // Only control characters below 0x20 get here, so the first two hex digits are always
            // 0 and c >> 4 is 0 or 1.
            default:
                *dst++ = 'u';
                *dst++ = '0';
                *dst++ = '0';
                *dst++ = kHex[c >> 4];
                *dst++ = kHex[c & 0xf];
                break;
            }
        } else if (c < 0x800) {
            *dst++ = char(0xc0 | (c >> 6));
            *dst++ = char(0x80 | (c & 0x3f));
        } else if (!QChar::isSurrogate(c)) {
            *dst++ = char(0xe0 | (c >> 12));
            *dst++ = char(0x80 | ((c >> 6) & 0x3f));
            *dst++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            const char32_t u = QChar::surrogateToUcs4(c, p[i + 1]);
            *dst++ = char(0xf0 | (u >> 18));
            *dst++ = char(0x80 | ((u >> 12) & 0x3f));
            *dst++ = char(0x80 | ((u >> 6) & 0x3f));
            *dst++ = char(0x80 | (u & 0x3f));
            // The pair used two units; the loop's own step covers only one of them.
            ++i;
        } else {
            *dst++ = '?';
        }
    }
    *dst++ = '"';
    Q_ASSERT(dst == out.constData() + start + length);
}

// Writes the shortest text that reads back as the same double. A whole value has no decimal point,
// so 1.0 is written as "1" and parseNumber returns it as an Integer.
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

// Appends v and everything below it, recursing for containers; depth is the number of enclosing
// containers and sets the indent. Kinds that JSON cannot hold throw, and whatever was appended
// before that stays in out.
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
        // An empty array stays "[]" even in pretty form; the map branch does the same with "{}".
        if (pretty && !array.empty())
            writeIndent(out, depth);
        out.append(']');
        return;
    }
    case CodingValue::Kind::Map: {
        const auto &map = *v.mapPtr();
        // Shared by both orders below: the iterators run over the entries themselves or over
        // pointers to them, and member turns either into an entry. Pretty form puts a space on
        // both sides of the colon.
        const auto writeMembers = [&](auto begin, auto end, auto member) {
            out.append('{');
            for (auto it = begin; it != end; ++it) {
                if (it != begin)
                    out.append(',');
                if (pretty)
                    writeIndent(out, depth + 1);
                const CodingMapEntry &entry = member(it);
                writeString(out, entry.key);
                out.append(pretty ? " : " : ":");
                writeValue(out, entry.value, sorted, pretty, depth + 1);
            }
            if (pretty && begin != end)
                writeIndent(out, depth);
            out.append('}');
        };
        // Members already in order (equal keys keep theirs, as the stable sort would) need no sort.
        const bool inOrder = !sorted || std::is_sorted(map.begin(), map.end(), [](const CodingMapEntry &a, const CodingMapEntry &b) {
            return TextRules::codePointLess(a.key, b.key);
        });
        if (inOrder) {
            writeMembers(map.begin(), map.end(), [](auto it) -> const CodingMapEntry & { return *it; });
            return;
        }
        // Sorts pointers, so no entry is copied and the const map keeps its own order.
        std::vector<const CodingMapEntry *> entries;
        entries.reserve(map.size());
        for (const auto &entry : map)
            entries.push_back(&entry);
        std::stable_sort(entries.begin(), entries.end(), [](const CodingMapEntry *a, const CodingMapEntry *b) {
            return TextRules::codePointLess(a->key, b->key);
        });
        writeMembers(entries.begin(), entries.end(), [](auto it) -> const CodingMapEntry & { return **it; });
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

// Appends to out without clearing it, so text already there stays in front. If the value cannot be
// written, the exception leaves a partial text behind; a caller that goes on using out must cut it
// back to its former size.
void writeTo(QByteArray &out, const CodingValue &value, bool sortedKeys, bool pretty)
{
    writeValue(out, value, sortedKeys, pretty, 0);
}

} // namespace JSON
} // namespace kelvane
