/*
 * Holds the CBOR encoder and decoder to exact bytes, values and error texts. Encoding rows carry a
 * function that produces bytes; decoding rows carry an Outcome that turns bytes into text, and
 * run() turns exceptions into text too, so values, absent optionals and errors share one string
 * column. The codec reaches the small types here through their own encode and decode members or
 * through Coding specializations. The last tests send domain records through CBOR and back, and
 * compare CBOR with JSON member by member.
 */
#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "Coding/JSONCoding.h"
#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Domain/JSONValue.h"

#include <QtTest/QtTest>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

using namespace kelvane;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, which allows spaces between the
// bytes but also passes over a typing slip silently.
QByteArray hexBytes(const char *text) { return QByteArray::fromHex(text); }

// A record with text, an integer, a floating-point number, a list and an optional. The defaulted
// comparison lets a round trip be checked as a whole.
struct Sample
{
    QString name;
    qint64 count = 0;
    double ratio = 0;
    QStringList tags;
    std::optional<QString> note;

    CodingValue encode(const Encoder &e) const
    {
        KeyedEncoder k(e);
        k.encode(QStringLiteral("name"), name);
        k.encode(QStringLiteral("count"), count);
        k.encode(QStringLiteral("ratio"), ratio);
        k.encode(QStringLiteral("tags"), tags);
        // Leaves the key out when there is no note; a plain encode would write it as null.
        k.encodeIfPresent(QStringLiteral("note"), note);
        return k.finish();
    }
    static Sample decode(const Decoder &d)
    {
        // The values fill the members by position, so the order of the reads below must follow the
        // order of the declarations.
        const KeyedDecoder k = d.keyed();
        return {k.decode<QString>(QStringLiteral("name")), k.decode<qint64>(QStringLiteral("count")),
                k.decode<double>(QStringLiteral("ratio")), k.decode<QStringList>(QStringLiteral("tags")),
                k.decodeIfPresent<QString>(QStringLiteral("note"))};
    }
    friend bool operator==(const Sample &, const Sample &) = default;
};

// Values that only encode.
struct Writes // a record whose members are written by the given function
{
    // Called by Coding<Writes>::encode between creating the KeyedEncoder and finish(), so a row
    // can choose the exact calls made on the encoder.
    std::function<void(KeyedEncoder &)> write;
};
// Stands for a type that opens no container; its encoding is a default CodingValue, which comes
// out as null.
struct NoContainer
{
};
// Encoding it throws, to show what happens to an error raised inside a list.
struct Failing
{
};

} // namespace

// A specialization has to be declared in a scope enclosing kelvane and before its first use, so
// the unnamed namespace is closed here and opened again afterwards.
template<>
struct kelvane::Coding<Writes>
{
    static CodingValue encode(const Encoder &e, const Writes &w)
    {
        KeyedEncoder k(e);
        w.write(k);
        return k.finish();
    }
};
template<>
struct kelvane::Coding<NoContainer>
{
    static CodingValue encode(const Encoder &, NoContainer) { return CodingValue(); }
};
template<>
struct kelvane::Coding<Failing>
{
    static CodingValue encode(const Encoder &, Failing) { throw EncodingError(QStringLiteral("cannot encode this")); }
};

namespace {

// Turns a decoded value into the text the decoding table expects. Doubles get 17 digits, enough to
// tell any two apart. Timestamps show their seconds as well, because the ISO text stops at
// milliseconds. bool needs a branch of its own, or it would fall through and print as a number.
template<class T>
QString show(const T &v)
{
    if constexpr (std::is_same_v<T, QString>)
        return u'"' + v + u'"';
    else if constexpr (std::is_same_v<T, bool>)
        return v ? QStringLiteral("true") : QStringLiteral("false");
    else if constexpr (std::is_same_v<T, double>)
        return QString::number(v, 'g', 17);
    else if constexpr (std::is_same_v<T, QByteArray>)
        return QString::fromLatin1(v.toHex(' ').toUpper());
    else if constexpr (RawEnum<T>)
        return toRawValue(v);
    else if constexpr (std::is_same_v<T, Timestamp>)
        return v.toIso8601(true) + u' ' + QString::number(v.secondsSinceReference(), 'g', 17);
    else
        return QString::number(v);
}

// Chosen over the general template for optionals, as it is the more specialized one, so an absent
// value becomes a word and a present one prints like the bare value.
template<class T>
QString show(const std::optional<T> &v)
{
    return v ? show(*v) : QStringLiteral("absent");
}

// What decoding gives: the value, or the error's kind and text.
using Outcome = std::function<QString(QByteArrayView)>;

// Decodes the whole input as T. Exceptions pass through to run().
template<class T>
Outcome read()
{
    return [](QByteArrayView bytes) { return show(CBORDecoder().decode<T>(bytes)); };
}

// Reads the member "a" of a map. With ifPresent the result is an optional and goes through the
// other show(). readKey<std::optional<QString>>(false) is a different case: a plain decode of a
// type that is itself optional.
template<class T>
Outcome readKey(bool ifPresent)
{
    return [ifPresent](QByteArrayView bytes) {
        const CodingValue tree = CBORDecoder::parse(bytes);
        const KeyedDecoder k = Decoder(tree, CBORFormat::instance()).keyed();
        if (ifPresent)
            return show(k.decodeIfPresent<T>(QStringLiteral("a")));
        return show(k.decode<T>(QStringLiteral("a")));
    };
}

// Malformed bytes give a parse error; well-formed bytes that do not fit the requested type give a
// decoding error with its kind and description.
QString run(const Outcome &outcome, QByteArrayView bytes)
{
    try {
        return outcome(bytes);
    } catch (const CBORParseError &e) {
        return QStringLiteral("parse error ") + QString::fromLatin1(e.what());
    } catch (const DecodingError &e) {
        // Indexed by the number of the kind, so the texts must stay in the order of
        // DecodingError::Kind.
        static const char *const kinds[] = {"type mismatch", "value not found", "key not found", "data corrupted"};
        return QString::fromLatin1(kinds[static_cast<int>(e.kind())]) + QStringLiteral(": ") + e.description();
    }
}

} // namespace

// Lets the test tables store these function types in columns. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(std::function<QByteArray()>)
Q_DECLARE_METATYPE(Outcome)

class TestCBORCoding final : public QObject
{
    Q_OBJECT

private slots:
    void encoding_data();
    void encoding();
    void encodingFailurePassesThrough();
    void decoding_data();
    void decoding();
    void unkeyedNilReads();
    void recordsRoundTrip();
    void agentEventsRoundTrip_data();
    void agentEventsRoundTrip();
    void sameMembersAsJSON();
};

void TestCBORCoding::encoding_data()
{
    QTest::addColumn<std::function<QByteArray()>>("encode");
    QTest::addColumn<QByteArray>("bytes");

    // Makes a row's function from calls on a KeyedEncoder. It captures by value because the rows
    // run after encoding_data() has returned.
    const auto member = [](std::function<void(KeyedEncoder &)> write) {
        return [write] { return CBOREncoder().encode(Writes{write}); };
    };
    const QString a = QStringLiteral("a");

    // A4 opens a map of four, as the absent note is left out. Shorter keys come first and equal
    // lengths go by bytes: name, tags, count, ratio, whatever order encode() wrote them in. 19 01
    // F4 is 500, and FB 3F E0 with six zero bytes is 0.5.
    QTest::newRow("record, keys sorted and absent note left out")
        << std::function<QByteArray()>([] {
               return CBOREncoder().encode(Sample{QStringLiteral("hi"), 500, 0.5, {QStringLiteral("x")}, std::nullopt});
           })
        << hexBytes("A4 64 6E 61 6D 65 62 68 69 64 74 61 67 73 81 61 78 65 63 6F 75 6E 74 19 01 F4 65 72 61 74 69 6F "
               "FB 3F E0 00 00 00 00 00 00");
    QTest::newRow("ping") << std::function<QByteArray()>(member([](KeyedEncoder &k) {
        k.encode(QStringLiteral("t"), QStringLiteral("ping"));
    })) << hexBytes("A1 61 74 64 70 69 6E 67");
    // A2 announces two members, not three: the second write of "a" replaces the first.
    QTest::newRow("same key twice keeps the second value")
        << std::function<QByteArray()>(member([a](KeyedEncoder &k) {
               k.encode(a, 1);
               k.encode(QStringLiteral("b"), 0);
               k.encode(a, 2);
           }))
        << hexBytes("A2 61 61 02 61 62 00");
    QTest::newRow("null member") << std::function<QByteArray()>(member([a](KeyedEncoder &k) { k.encodeNull(a); }))
                                 << hexBytes("A1 61 61 F6");
    // A plain write of an absent optional keeps the key with F6, null. The next row writes the
    // same optional with encodeIfPresent and gets A0, an empty map.
    QTest::newRow("absent optional, plain write")
        << std::function<QByteArray()>(member([a](KeyedEncoder &k) { k.encode(a, std::optional<int>()); }))
        << hexBytes("A1 61 61 F6");
    QTest::newRow("absent optional, if present")
        << std::function<QByteArray()>(member([a](KeyedEncoder &k) { k.encodeIfPresent(a, std::optional<int>()); }))
        << hexBytes("A0");
    QTest::newRow("present optional") << std::function<QByteArray()>(member([a](KeyedEncoder &k) {
        k.encodeIfPresent(a, std::optional<int>(7));
    })) << hexBytes("A1 61 61 07");

    using F = std::function<QByteArray()>;
    // CBOR stores a negative number n as -1 - n, so -1 has the argument 0 and becomes 20. The
    // width of the C++ type leaves no trace: int32 gives the same byte.
    QTest::newRow("int8 -1") << F([] { return CBOREncoder().encode(qint8(-1)); }) << hexBytes("20");
    QTest::newRow("int32 -1") << F([] { return CBOREncoder().encode(qint32(-1)); }) << hexBytes("20");
    QTest::newRow("uint16 0") << F([] { return CBOREncoder().encode(quint16(0)); }) << hexBytes("00");
    QTest::newRow("int64 max") << F([] { return CBOREncoder().encode(std::numeric_limits<qint64>::max()); })
                               << hexBytes("1B 7F FF FF FF FF FF FF FF");
    // -1 - (-2^63) is 2^63 - 1, hence 7F and seven FF. Computing the argument by negating the
    // number would overflow.
    QTest::newRow("int64 min") << F([] { return CBOREncoder().encode(std::numeric_limits<qint64>::min()); })
                               << hexBytes("3B 7F FF FF FF FF FF FF FF");
    QTest::newRow("uint64 max") << F([] { return CBOREncoder().encode(std::numeric_limits<quint64>::max()); })
                                << hexBytes("1B FF FF FF FF FF FF FF FF");
    // 2.0 is not shortened to the integer 02 or to a smaller float, so a double stays recognizable
    // as one.
    QTest::newRow("whole double stays a float") << F([] { return CBOREncoder().encode(2.0); })
                                                << hexBytes("FB 40 00 00 00 00 00 00 00");
    QTest::newRow("bool") << F([] { return CBOREncoder().encode(true); }) << hexBytes("F5");
    // A QByteArray goes out as an array of numbers, not as a byte string. 84 is four elements;
    // values up to 23 (17) take one byte, while 24 and 255 need the prefix 18, giving 18 18 and 18
    // FF.
    QTest::newRow("byte buffer as integers") << F([] { return CBOREncoder().encode(hexBytes("00 17 18 FF")); })
                                             << hexBytes("84 00 17 18 18 18 FF");
    // A length above 23 needs a byte of its own, so the header is 98 20 for 32 elements. Each 07
    // is small enough to stand for itself.
    QTest::newRow("32-byte key") << F([] { return CBOREncoder().encode(QByteArray(32, '\x07')); })
                                 << hexBytes("98 20") + QByteArray(32, '\x07');
    QTest::newRow("empty byte buffer") << F([] { return CBOREncoder().encode(QByteArray()); }) << hexBytes("80");
    // Dates are written as a double of seconds since 2001, so no strategy as in JSON applies.
    QTest::newRow("date before the reference") << F([] { return CBOREncoder().encode(Timestamp(-1.5)); })
                                               << hexBytes("FB BF F8 00 00 00 00 00 00");
    // 2^30 is a whole number, yet the date stays a float.
    QTest::newRow("date 2^30") << F([] { return CBOREncoder().encode(Timestamp(1073741824.0)); })
                               << hexBytes("FB 41 D0 00 00 00 00 00 00");
    QTest::newRow("enumeration by case name") << F([] { return CBOREncoder().encode(Risk::readOnly); })
                                              << hexBytes("68") + "readOnly";
    QTest::newRow("list") << F([] { return CBOREncoder().encode(std::vector<int>{1, -1}); }) << hexBytes("82 01 20");
    // The map iterates "bb" before "c", but the shorter key has to come first in the bytes: 61 63
    // before 62 62 62.
    QTest::newRow("dictionary") << F([] {
        return CBOREncoder().encode(std::map<QString, int>{{QStringLiteral("bb"), 1}, {QStringLiteral("c"), 2}});
    }) << hexBytes("A2 61 63 02 62 62 62 01");
    QTest::newRow("no container") << F([] { return CBOREncoder().encode(NoContainer{}); }) << hexBytes("F6");
    // Undefined (F7) is kept apart from null (F6).
    QTest::newRow("undefined") << F([] { return CBOREncoder::write(CodingValue::undefined()); }) << hexBytes("F7");
    // A node made with fromBytes becomes a true byte string with header 42, unlike the QByteArray
    // rows above.
    QTest::newRow("raw bytes node") << F([] { return CBOREncoder::write(CodingValue::fromBytes("ab")); })
                                    << hexBytes("42 61 62");
}

void TestCBORCoding::encoding()
{
    QFETCH(std::function<QByteArray()>, encode);
    QFETCH(QByteArray, bytes);
    // Compared as spaced hex, so a failure shows readable bytes.
    QCOMPARE(encode().toHex(' '), bytes.toHex(' '));
}

void TestCBORCoding::encodingFailurePassesThrough()
{
    // An error thrown by an element reaches the caller of encode() with its type and text
    // unchanged. The vector holds one element, because an empty one would not call the failing
    // code.
    try {
        (void)CBOREncoder().encode(std::vector<Failing>(1));
        QFAIL("expected the record's error");
    } catch (const EncodingError &e) {
        QCOMPARE(e.description(), QStringLiteral("cannot encode this"));
    }
}

void TestCBORCoding::decoding_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("expected");

    // Rows give the input as hex. The expected text is read as UTF-8, which the row with é needs.
    const auto row = [](const char *name, const char *h, Outcome o, const char *expected) {
        QTest::newRow(name) << hexBytes(h) << o << QString::fromUtf8(expected);
    };
    // The input must be exactly one item: the first 00 is a complete number, so the second is
    // refused.
    row("trailing bytes", "00 00", read<qint64>(), "parse error trailingBytes");
    row("empty input", "", read<qint64>(), "parse error truncated");
    row("member", "A1 61 61 01", readKey<qint64>(false), "1");
    row("unknown member ignored", "A2 61 61 01 61 62 02", readKey<qint64>(false), "1");
    // The encoder sorts its keys, but the decoder must accept any order.
    row("unsorted members", "A2 61 62 02 61 61 01", readKey<qint64>(false), "1");
    row("last duplicate wins", "A2 61 61 01 61 61 02", readKey<qint64>(false), "2");
    // Past a handful of members the keys are looked up in an index; the same rules hold there.
    row("last duplicate wins in a long map", "AD 61 61 01 61 62 00 61 63 00 61 64 00 61 65 00 61 66 00 61 67 00 61 68 00 61 69 00 61 6A 00 61 6B 00 61 6C 00 61 61 02", readKey<qint64>(false), "2");
    row("missing from a long map", "AB 61 62 00 61 63 00 61 64 00 61 65 00 61 66 00 61 67 00 61 68 00 61 69 00 61 6A 00 61 6B 00 61 6C 00", readKey<qint64>(false), "key not found: No value for a");
    // "a" is the first of twelve members, so position 0 must not be taken for "not found".
    row("first of a long map", "AC 61 61 07 61 62 00 61 63 00 61 64 00 61 65 00 61 66 00 61 67 00 61 68 00 61 69 00 61 6A 00 61 6B 00 61 6C 00", readKey<qint64>(false), "7");
    // The key is the integer 1. Such entries are legal CBOR but cannot be named by a text key, so
    // they are passed over without an error.
    row("integer key is not a member", "A1 01 02", readKey<qint64>(false), "key not found: No value for a");
    row("integer key, optional", "A1 01 02", readKey<qint64>(true), "absent");
    row("integer key does not hide a text key", "A2 61 61 05 01 02", readKey<qint64>(false), "5");
    row("record from an array", "81 01", readKey<qint64>(false), "type mismatch: Expected keyed container, got array(1 element)");
    row("record from text", "61 61", readKey<qint64>(false), "type mismatch: Expected keyed container, got text(\"a\")");

    // A float with a whole value is accepted as an integer whatever its width; the next row does
    // it with the two-byte form of -2.0.
    row("int from whole float", "FB 40 00 00 00 00 00 00 00", read<qint64>(), "2");
    row("int from half float", "F9 C0 00", read<qint16>(), "-2");
    row("int from fraction", "FB 3F F8 00 00 00 00 00 00", read<qint64>(), "type mismatch: Cannot decode Int64 from float(1.5)");
    // NaN and fractions are type mismatches, while infinity, further down, counts as an overflow.
    row("int from NaN", "FB 7F F8 00 00 00 00 00 00", read<qint64>(), "type mismatch: Cannot decode Int64 from float(nan)");
    // -2^63 is exactly the smallest qint64 and must pass.
    row("int from -2^63 float", "FB C3 E0 00 00 00 00 00 00", read<qint64>(), "-9223372036854775808");
    // 2^63 is one more than the largest qint64. That maximum rounds up to 2^63 as a double, so a
    // check of the form "value > max" would let this through.
    row("int from 2^63 float", "FB 43 E0 00 00 00 00 00 00", read<qint64>(), "data corrupted: Int64 overflow");
    row("int from infinity", "FB 7F F0 00 00 00 00 00 00", read<qint64>(), "data corrupted: Int64 overflow");
    row("int from 2^64-1", "1B FF FF FF FF FF FF FF FF", read<qint64>(), "data corrupted: Int64 overflow");
    row("int from 2^63", "1B 80 00 00 00 00 00 00 00", read<qint64>(), "data corrupted: Int64 overflow");
    row("int from 2^63-1", "1B 7F FF FF FF FF FF FF FF", read<qint64>(), "9223372036854775807");
    row("int from -2^63", "3B 7F FF FF FF FF FF FF FF", read<qint64>(), "-9223372036854775808");
    // The argument is 2^63, so the number is -1 - 2^63, one below the smallest qint64.
    row("int from -2^63-1", "3B 80 00 00 00 00 00 00 00", read<qint64>(), "data corrupted: Int64 overflow");
    row("int from text", "61 31", read<qint64>(), "type mismatch: Cannot decode Int64 from text(\"1\")");
    // 2^31 fits a qint64 but not a qint32. The smaller type has its own range check with its own
    // message, after the 64-bit read has succeeded.
    row("int32 from 2^31", "1A 80 00 00 00", read<qint32>(), "data corrupted: Number 2147483648 does not fit");
    // 38 80 has the argument 128, so the number is -1 - 128 = -129, one below the qint8 range.
    row("int8 from -129", "38 80", read<qint8>(), "data corrupted: Number -129 does not fit");
    row("uint64 from 2^64-1", "1B FF FF FF FF FF FF FF FF", read<quint64>(), "18446744073709551615");
    // negative(0) in the message is the raw CBOR argument, not the value: argument 0 means -1.
    row("uint64 from -1", "20", read<quint64>(), "type mismatch: Cannot decode UInt64 from negative(0)");
    // Negative zero equals zero and is accepted, so the sign bit alone must not decide; -1.0 in
    // the next row is refused.
    row("uint64 from -0.0", "FB 80 00 00 00 00 00 00 00", read<quint64>(), "0");
    row("uint64 from -1.0", "FB BF F0 00 00 00 00 00 00", read<quint64>(), "type mismatch: Cannot decode UInt64 from float(-1.0)");
    row("uint64 from 2^64 float", "FB 43 F0 00 00 00 00 00 00", read<quint64>(), "data corrupted: UInt64 overflow");
    // 2^64 - 2048, the nearest double below the limit, still has to convert exactly.
    row("uint64 from largest float below 2^64", "FB 43 EF FF FF FF FF FF FF", read<quint64>(), "18446744073709549568");
    row("uint8 from 256", "19 01 00", read<quint8>(), "data corrupted: Number 256 does not fit");
    // Narrow unsigned types are read as UInt64 first, which is why the message names that type.
    row("uint8 from -1", "20", read<quint8>(), "type mismatch: Cannot decode UInt64 from negative(0)");
    row("double from 500", "19 01 F4", read<double>(), "500");
    row("double from -1", "20", read<double>(), "-1");
    // The argument is 2^64 - 1 and the value -2^64 lies far below the qint64 range, so the
    // conversion cannot go through a signed integer.
    row("double from -2^64", "3B FF FF FF FF FF FF FF FF", read<double>(), "-1.8446744073709552e+19");
    // Asking for a double accepts rounding: 2^53+1 becomes 2^53, where an integer read would keep
    // it.
    row("double from 2^53+1 rounds", "1B 00 20 00 00 00 00 00 01", read<double>(), "9007199254740992");
    row("double from single", "FA 3F C0 00 00", read<double>(), "1.5");
    row("double from null", "F6", read<double>(), "type mismatch: Cannot decode Double from null");
    row("bool from 1", "01", read<bool>(), "type mismatch: Cannot decode Bool from unsigned(1)");
    row("bool", "F5", read<bool>(), "true");
    row("text", "62 C3 A9", read<QString>(), "\"é\"");
    row("text from bytes", "41 61", read<QString>(), "type mismatch: Cannot decode String from bytes(1 byte)");
    // A null for a required member is a type mismatch here, whereas the JSON reader reports
    // ValueNotFound.
    row("required text from null", "A1 61 61 F6", readKey<QString>(false), "type mismatch: Cannot decode String from null");
    row("required text from undefined", "A1 61 61 F7", readKey<QString>(false), "type mismatch: Cannot decode String from undefined");
    row("optional text from null", "A1 61 61 F6", readKey<QString>(true), "absent");
    row("optional text from undefined", "A1 61 61 F7", readKey<QString>(true), "absent");
    // decodeIfPresent forgives absence, null and undefined, but not a value of the wrong type.
    row("optional text of the wrong type", "A1 61 61 01", readKey<QString>(true), "type mismatch: Cannot decode String from unsigned(1)");
    row("optional value, plain read of null", "A1 61 61 F6", readKey<std::optional<QString>>(false), "absent");
    // A plain read of an optional type takes null as absent but still insists on the key; the
    // optional part covers the value, not the member.
    row("optional value, plain read of missing key", "A0", readKey<std::optional<QString>>(false), "key not found: No value for a");

    // The reverse of the encoding row with the same bytes.
    row("byte buffer", "84 00 17 18 18 18 FF", read<QByteArray>(), "00 17 18 FF");
    row("byte buffer with a whole float", "81 FB 40 00 00 00 00 00 00 00", read<QByteArray>(), "02");
    // A QByteArray is read as an array of numbers, matching how it is written, so a true byte
    // string is refused.
    row("byte buffer from a byte string", "42 01 02", read<QByteArray>(), "type mismatch: Expected unkeyed container, got bytes(2 bytes)");
    row("byte buffer element 256", "81 19 01 00", read<QByteArray>(), "data corrupted: Number 256 does not fit");
    row("byte buffer element -1", "81 20", read<QByteArray>(), "type mismatch: Cannot decode UInt64 from negative(0)");
    // A date is read as a double and takes integers too; 0 is the reference date itself. The same
    // path explains why a date from text complains about Double.
    row("date from 0", "00", read<Timestamp>(), "2001-01-01T00:00:00.000Z 0");
    row("date 2^30", "FB 41 D0 00 00 00 00 00 00", read<Timestamp>(), "2035-01-10T13:37:04.000Z 1073741824");
    row("date from text", "60", read<Timestamp>(), "type mismatch: Cannot decode Double from text(\"\")");
    row("enumeration", "68 72 65 61 64 4F 6E 6C 79", read<Risk>(), "readOnly");
    // Text that names no case is corrupted data; a non-text item, in the next row, is a type
    // mismatch.
    row("unknown enumeration case", "63 66 6F 6F", read<Risk>(), "data corrupted: Cannot initialize from invalid raw value \"foo\"");
    row("enumeration from integer", "01", read<Risk>(), "type mismatch: Cannot decode String from unsigned(1)");
}

void TestCBORCoding::decoding()
{
    QFETCH(QByteArray, input);
    QFETCH(Outcome, outcome);
    QFETCH(QString, expected);
    QCOMPARE(run(outcome, input), expected);
}

void TestCBORCoding::unkeyedNilReads()
{
    // Optional elements read null and undefined as absent.
    const auto optionals = CBORDecoder().decode<std::vector<std::optional<qint64>>>(hexBytes("83 F6 F7 01"));
    // The three elements F6, F7 and 01 keep their places: two absent values, then 1.
    QCOMPARE(optionals, (std::vector<std::optional<qint64>>{std::nullopt, std::nullopt, 1}));

    // Read nil itself is true only for null, and then consumes it.
    const CodingValue undefinedFirst = CBORDecoder::parse(hexBytes("82 F7 01"));
    UnkeyedDecoder u = Decoder(undefinedFirst, CBORFormat::instance()).unkeyed();
    // Undefined is not nil for this call, so it returns false and the position stays at 0.
    QVERIFY(!u.decodeNil());
    QCOMPARE(u.currentIndex(), 0);
    // In an unkeyed container decodeIfPresent skips null but not undefined; for a keyed member
    // both read as absent. The bytes passed to run() are empty and ignored, since the lambda works
    // on u, whose position must carry over between calls.
    QCOMPARE(run([&](QByteArrayView) { return show(u.decodeIfPresent<qint64>()); }, {}),
             QStringLiteral("type mismatch: Cannot decode Int64 from undefined"));

    const CodingValue nullFirst = CBORDecoder::parse(hexBytes("82 F6 01"));
    UnkeyedDecoder n = Decoder(nullFirst, CBORFormat::instance()).unkeyed();
    QVERIFY(n.decodeNil());
    QCOMPARE(n.currentIndex(), 1);
    // The element is now 1: decodeNil() says false and does not consume it, so the next read still
    // gets it.
    QVERIFY(!n.decodeNil());
    QCOMPARE(n.decodeIfPresent<qint64>(), std::optional<qint64>(1));
    QVERIFY(n.isAtEnd());
    // At the end decodeNil() is false and decodeIfPresent gives nothing, without an error. A plain
    // decode is what fails there.
    QVERIFY(!n.decodeNil());
    QCOMPARE(n.decodeIfPresent<qint64>(), std::nullopt);
    QCOMPARE(run([&](QByteArrayView) { return show(n.decode<qint64>()); }, {}),
             QStringLiteral("value not found: Unkeyed container at end"));

    // A dictionary keeps text keys only, the last duplicate winning.
    const auto dictionary = CBORDecoder().decode<std::map<QString, int>>(hexBytes("A3 61 61 01 01 02 61 61 03"));
    // Of the three entries, 1 => 2 is dropped for its integer key, and "a" => 3 replaces "a" => 1.
    QCOMPARE(dictionary, (std::map<QString, int>{{QStringLiteral("a"), 3}}));
}

void TestCBORCoding::recordsRoundTrip()
{
    // Mixes whole and fractional numbers, a negative, a nested object and a null, so a free-form
    // value has to keep these apart on the way through CBOR.
    const JSONValue input = JSON::decode<JSONValue>(QByteArray(R"({"path":"/tmp/x","lines":[1,2.5,-3],"deep":{"ok":true,"none":null}})"));
    ApprovalRequest request;
    request.id = ApprovalID(QStringLiteral("ap-1"));
    request.sessionID = SessionID(QStringLiteral("s-1"));
    request.toolName = QStringLiteral("Edit");
    request.input = input;
    request.title = QStringLiteral("Edit /tmp/x");
    request.risk = Risk::write;
    request.suggested = Decision::allowAlways(AlwaysScope::toolName);
    request.createdAt = Timestamp(736271999.123456789); // no digit lost, unlike the text forms
    QCOMPARE(CBORDecoder().decode<ApprovalRequest>(CBOREncoder().encode(request)), request);

    // The second pass swaps the optional members, with toolCallID now set and suggested absent,
    // and uses a date before the reference.
    request.toolCallID = QStringLiteral("call-9");
    request.suggested = std::nullopt;
    request.createdAt = Timestamp(-0.001);
    QCOMPARE(CBORDecoder().decode<ApprovalRequest>(CBOREncoder().encode(request)), request);

    const ApprovalResolved resolved{ApprovalID(QStringLiteral("ap-1")), Decision::allow(input),
                                    QStringLiteral("mac-ui"), Timestamp(1.5)};
    QCOMPARE(CBORDecoder().decode<ApprovalResolved>(CBOREncoder().encode(resolved)), resolved);

    const AgentInput agentInput({AgentInput::Text{QStringLiteral("fix it")},
                                 AgentInput::Context{QStringLiteral("file"), QStringLiteral("a\nb")}});
    QCOMPARE(CBORDecoder().decode<AgentInput>(CBOREncoder().encode(agentInput)), agentInput);

    const std::vector<BackendID> backends{BackendID::claudeCode, BackendID::grok};
    QCOMPARE(CBORDecoder().decode<std::vector<BackendID>>(CBOREncoder().encode(backends)), backends);

    // 64 bytes, the first four chosen from both encodings: 00 takes one byte in the array, while
    // FF, 7F and 80 need the prefix.
    const QByteArray key = QByteArray::fromHex("00ff7f80") + QByteArray(60, '\x01');
    QCOMPARE(CBORDecoder().decode<QByteArray>(CBOREncoder().encode(key)), key);

    // 0.1 has no exact binary form, yet it must compare equal afterwards because the double's bits
    // are carried over unchanged.
    const Sample sample{QStringLiteral("n"), -7, 0.1, {QStringLiteral("a"), QString()}, QStringLiteral("ü")};
    QCOMPARE(CBORDecoder().decode<Sample>(CBOREncoder().encode(sample)), sample);
}

void TestCBORCoding::agentEventsRoundTrip_data()
{
    QTest::addColumn<QByteArray>("json");
    // Wraps each kind in the same envelope. Its seq is the largest quint64, which a detour through
    // a double or a signed integer would change.
    const auto row = [](const char *name, const char *kind) {
        QTest::newRow(name) << QByteArray(R"({"at":"2024-05-01T12:30:00.250Z","backend":"codex","seq":18446744073709551615,)"
                                          R"("sessionID":"S1","kind":)")
                                   + kind + '}';
    };
    row("tool call", R"({"input":{"path":"a.txt","n":[1,2.5]},"name":"Read","toolCallID":"t1","type":"toolCallStarted"})");
    row("tool result", R"({"content":["line",2,null],"isError":true,"toolCallID":"t1","type":"toolResult"})");
    row("approval", R"({"createdAt":"2024-05-01T12:30:00Z","id":"A1","input":{"command":"ls"},"risk":"execute",)"
                    R"("sessionID":"S1","suggested":{"reason":"no","type":"deny"},"title":"Run ls","toolName":"Bash",)"
                    R"("type":"approvalRequested"})");
    row("usage", R"({"cachedInputTokens":100,"costUSD":0.25,"inputTokens":10,"outputTokens":5,"type":"usage"})");
    row("rate limit", R"({"isUsingOverage":false,"rateLimitType":"five_hour","resetsAt":"2024-05-01T13:30:00Z",)"
                      R"("status":"allowed_warning","type":"rateLimit"})");
    row("note with lock", R"({"icon":"lock.fill","lock":{"paths":["b","a"],"state":"acquired"},"lockEvent":true,)"
                          R"("text":"Lock acquired","type":"note"})");
    // The deepest value the JSON reader accepts still travels inside an event.
    const QByteArray deepest = QByteArray(JSON::kMaxNestingDepth - 4, '[') + QByteArray(JSON::kMaxNestingDepth - 4, ']');
    // The CBOR reader has to allow at least this depth, or an event accepted from JSON could not
    // be passed on.
    QTest::newRow("raw nested as deep as JSON may be")
        << QByteArray(R"({"at":"2024-05-01T12:30:00.250Z","backend":"codex","seq":1,"sessionID":"S1","kind":)"
                      R"({"type":"raw","native":)" + deepest + "}}");
}

void TestCBORCoding::agentEventsRoundTrip()
{
    QFETCH(QByteArray, json);
    // JSON only supplies the event here. The comparison is between the decoded objects, so the
    // spelling of the JSON text plays no part.
    const AgentEvent event = JSON::decode<AgentEvent>(json);
    QCOMPARE(CBORDecoder().decode<AgentEvent>(CBOREncoder().encode(event)), event);
}

// A record written once has the same members in both formats: CBOR read back into the
// neutral tree and written as JSON gives the record's JSON (dates and bytes aside).
void TestCBORCoding::sameMembersAsJSON()
{
    const AgentInput agentInput({AgentInput::Text{QStringLiteral("hi")},
                                 AgentInput::Context{QStringLiteral("l"), QStringLiteral("b")}});
    // parse() stops at the neutral tree, with no record type involved, so JSON::write sees just
    // what the CBOR bytes hold.
    const CodingValue fromCBOR = CBORDecoder::parse(CBOREncoder().encode(agentInput));
    // The texts are compared byte for byte, so key order has to agree too, although CBOR puts
    // shorter keys first.
    QCOMPARE(JSON::write(fromCBOR), JSON::encode(agentInput));

    // Holds text only, no date or bytes, so the two formats have to agree exactly.
    const Decision decision = Decision::deny(QStringLiteral("no"));
    QCOMPARE(JSON::write(CBORDecoder::parse(CBOREncoder().encode(decision))), JSON::encode(decision));
}

QTEST_GUILESS_MAIN(TestCBORCoding)
#include "tst_cborcoding.moc"
