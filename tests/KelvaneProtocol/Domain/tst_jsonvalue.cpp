#include "Coding/JSONCoding.h"
#include "Domain/JSONValue.h"

#include <QtTest/QtTest>

#include <cmath>
#include <limits>

using namespace kelvane;

class TestJSONValue final : public QObject
{
    Q_OBJECT

private slots:
    void canonicalText_data();
    void canonicalText();
    void intValue_data();
    void intValue();
    void decodingNeverCoerces_data();
    void decodingNeverCoerces();
    void invalidJSON_data();
    void invalidJSON();
    void nonFiniteNumbers();
    void equalityAndHashing();
    void subscripts();
    void prettyString();
    void writtenStrings_data();
    void writtenStrings();
    void memberNames_data();
    void memberNames();
    void literalSubscripts_data();
    void literalSubscripts();
    void leadingByteOrderMark_data();
    void leadingByteOrderMark();
};

void TestJSONValue::canonicalText_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("canonical");
    QTest::newRow("sorted keys, slash kept") << QByteArray(R"({"b":1,"a":[true,null,"x/y"]})")
                                            << QString(R"({"a":[true,null,"x/y"],"b":1})");
    QTest::newRow("integer stays integer") << QByteArray("1") << QString("1");
    QTest::newRow("whole double as integer") << QByteArray("3.0") << QString("3");
    QTest::newRow("negative whole") << QByteArray("-42.0") << QString("-42");
    QTest::newRow("negative zero") << QByteArray("-0.0") << QString("0");
    QTest::newRow("fraction") << QByteArray("2.5") << QString("2.5");
    QTest::newRow("just below 1e15") << QByteArray("999999999999999") << QString("999999999999999");
    QTest::newRow("1e15 is a double") << QByteArray("1e15") << QString("1e+15");
    QTest::newRow("1e20 is a double") << QByteArray("100000000000000000000") << QString("1e+20");
    QTest::newRow("2^53+1 becomes nearest double") << QByteArray("9007199254740993") << QString("9007199254740992");
    QTest::newRow("beyond 64 bits") << QByteArray("123456789012345678901234567890") << QString("1.2345678901234568e+29");
    QTest::newRow("top-level scalar string") << QByteArray(R"("a\/b")") << QString(R"("a/b")");
    QTest::newRow("escapes") << QByteArray(R"("q\"\\\n\u0001é")") << QString::fromUtf8("\"q\\\"\\\\\\n\\u0001é\"");
    QTest::newRow("keys by code point, not UTF-16") << QByteArray("{\"\xEF\xBD\xA1\":1,\"\xF0\x9F\x98\x80\":2}")
                                                    << QString::fromUtf8("{\"\xEF\xBD\xA1\":1,\"\xF0\x9F\x98\x80\":2}");
    QTest::newRow("duplicate key: last wins") << QByteArray(R"({"a":1,"a":2})") << QString(R"({"a":2})");
    QTest::newRow("whitespace around") << QByteArray(" \n[ 1 , 2 ]\t") << QString("[1,2]");
}

void TestJSONValue::canonicalText()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, canonical);
    const JSONValue value = JSONValue::parse(input);
    QCOMPARE(value.canonicalString(), canonical);
    QCOMPARE(value.encodedData(), canonical.toUtf8());
    // The canonical text parses back to an equal tree.
    QCOMPARE(JSONValue::parse(canonical.toUtf8()), value);
}

void TestJSONValue::intValue_data()
{
    QTest::addColumn<double>("number");
    QTest::addColumn<bool>("present");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("one") << 1.0 << true << qint64(1);
    QTest::newRow("fraction") << 2.5 << false << qint64(0);
    QTest::newRow("1e19") << 1e19 << false << qint64(0);
    QTest::newRow("-1e19") << -1e19 << false << qint64(0);
    QTest::newRow("2^63") << 9223372036854775808.0 << false << qint64(0);
    QTest::newRow("-2^63") << -9223372036854775808.0 << true << std::numeric_limits<qint64>::min();
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << false << qint64(0);
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << false << qint64(0);
}

void TestJSONValue::intValue()
{
    QFETCH(double, number);
    QFETCH(bool, present);
    QFETCH(qint64, expected);
    const auto v = JSONValue(number).intValue();
    QCOMPARE(v.has_value(), present);
    if (present)
        QCOMPARE(*v, expected);
}

void TestJSONValue::decodingNeverCoerces_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("type");
    QTest::newRow("string true") << QByteArray(R"("true")") << int(JSONValue::Type::String);
    QTest::newRow("literal true") << QByteArray("true") << int(JSONValue::Type::Bool);
    QTest::newRow("zero is a number") << QByteArray("0") << int(JSONValue::Type::Number);
    QTest::newRow("string digit") << QByteArray(R"("3")") << int(JSONValue::Type::String);
    QTest::newRow("null") << QByteArray("null") << int(JSONValue::Type::Null);
    QTest::newRow("7.5") << QByteArray("7.5") << int(JSONValue::Type::Number);
}

void TestJSONValue::decodingNeverCoerces()
{
    QFETCH(QByteArray, input);
    QFETCH(int, type);
    QCOMPARE(int(JSONValue::parse(input).type()), type);
}

void TestJSONValue::invalidJSON_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("empty without a buffer") << QByteArray(); // null data: caught by the sanitizer build
    QTest::newRow("garbage") << QByteArray("nope");
    QTest::newRow("truncated") << QByteArray(R"({"a":)");
    QTest::newRow("trailing value") << QByteArray("1 2");
    QTest::newRow("trailing garbage") << QByteArray("[1] x");
    QTest::newRow("leading zero") << QByteArray("01");
    QTest::newRow("bare dot") << QByteArray("1.");
    QTest::newRow("trailing comma") << QByteArray("[1,]");
    QTest::newRow("invalid UTF-8") << QByteArray("\"\xC3\x28\"");
    // A byte order mark is text inside a string only: before the text it is no JSON.
    QTest::newRow("a byte order mark before the text") << QByteArray("\xEF\xBB\xBF{\"note\":\"B\"}");
    QTest::newRow("lone surrogate escape is kept out of UTF-8") << QByteArray("\"\\ud800\"");
    QTest::newRow("overflowing double") << QByteArray("1e400");
    QTest::newRow("nested one level beyond the limit") << QByteArray(481, '[') + QByteArray(481, ']');
    QTest::newRow("nested beyond the parser's own limit") << QByteArray(5000, '{');
}

void TestJSONValue::invalidJSON()
{
    QFETCH(QByteArray, input);
    try {
        (void)JSONValue::parse(input);
        QFAIL("parse should have failed");
    } catch (const DecodingError &e) {
        QCOMPARE(e.kind(), DecodingError::Kind::DataCorrupted);
    }
    QVERIFY(!JSONValue::tryParse(input));
}

void TestJSONValue::nonFiniteNumbers()
{
    const JSONValue tree = JSONValue::array({1, std::numeric_limits<double>::quiet_NaN()});
    QCOMPARE(tree.canonicalString(), QStringLiteral("null"));
    QCOMPARE(tree.prettyString(), QStringLiteral("null"));
    QVERIFY_THROWS_EXCEPTION(EncodingError, (void)tree.encodedData());
    const JSONValue inf(std::numeric_limits<double>::infinity());
    QVERIFY_THROWS_EXCEPTION(EncodingError, (void)inf.encodedData());
}

void TestJSONValue::equalityAndHashing()
{
    const JSONValue a = JSONValue::parse(QByteArray(R"({"x":1,"y":[1,2],"z":{"p":null}})"));
    const JSONValue b = JSONValue::parse(QByteArray(R"({"z":{"p":null},"y":[1,2],"x":1.0})"));
    QCOMPARE(a, b);
    QCOMPARE(qHash(a), qHash(b));
    QCOMPARE(a.canonicalString(), b.canonicalString());

    QCOMPARE(JSONValue(0.0), JSONValue(-0.0));
    QCOMPARE(qHash(JSONValue(0.0)), qHash(JSONValue(-0.0)));
    const JSONValue nan(std::numeric_limits<double>::quiet_NaN());
    QVERIFY(!(nan == nan));

    QVERIFY(JSONValue(true) != JSONValue(1));
    QVERIFY(JSONValue("1") != JSONValue(1));
    QVERIFY(JSONValue::array({1, 2}) != JSONValue::array({2, 1}));
    QVERIFY(JSONValue::array({1}) != JSONValue::array({1, 1}));
    QVERIFY(JSONValue::object({{"a", 1}}) != JSONValue::object({{"a", 1}, {"b", 1}}));
    QVERIFY(JSONValue() != JSONValue(false));
}

void TestJSONValue::subscripts()
{
    const JSONValue array = JSONValue::array({"a", "b"});
    QCOMPARE(array.at(0), std::optional<JSONValue>(JSONValue("a")));
    QVERIFY(!array.at(-1));
    QVERIFY(!array.at(2));
    QVERIFY(!array["a"]);
    const JSONValue object = JSONValue::object({{"k", JSONValue::array({})}});
    QVERIFY(object["k"]);
    QVERIFY(!object["missing"]);
    QVERIFY(!object.at(0));
    QVERIFY(!JSONValue(3).stringValue());
    QCOMPARE(JSONValue(3).numberValue(), std::optional<double>(3.0));
}

void TestJSONValue::prettyString()
{
    const JSONValue v = JSONValue::parse(QByteArray(R"({"b":[1,{"c":"d/e"}],"a":{}})"));
    const QString pretty = v.prettyString();
    QVERIFY(pretty.contains(QLatin1Char('\n')));
    QVERIFY(pretty.indexOf(QLatin1String("\"a\"")) < pretty.indexOf(QLatin1String("\"b\"")));
    QCOMPARE(JSONValue::parse(pretty.toUtf8()), v);
}

void TestJSONValue::writtenStrings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("empty") << QString() << QByteArray(R"("")");
    QTest::newRow("short escapes, slash as it is") << QStringLiteral("\"\\/\b\f\n\r\t")
                                                   << QByteArray(R"("\"\\/\b\f\n\r\t")");
    QTest::newRow("other controls as \\u, DEL as it is")
        << (QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f)) << QByteArray("\"\\u0001\\u001f\x7f\"");
    QTest::newRow("two, three and four bytes") << QString::fromUtf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")
                                               << QByteArray("\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"");
    QTest::newRow("highest code points of each length")
        << (QString(QChar(0x7ff)) + QChar(0xffff) + QChar(0xdbff) + QChar(0xdfff))
        << QByteArray("\"\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"");
    QTest::newRow("escapes between other text") << QString::fromUtf8("a\n\xC3\xA9\"\xF0\x9F\x98\x80\\z")
                                                << QByteArray("\"a\\n\xC3\xA9\\\"\xF0\x9F\x98\x80\\\\z\"");
    // Text the UTF-8 form cannot hold: each lone surrogate becomes a question mark.
    QTest::newRow("lone high surrogate") << (QString(QChar(0xd800)) + QLatin1Char('a')) << QByteArray(R"("?a")");
    QTest::newRow("lone low surrogate at the end") << (QLatin1Char('x') + QString(QChar(0xdc00))) << QByteArray(R"("x?")");
    QTest::newRow("high surrogate before a pair")
        << (QString(QChar(0xd800)) + QChar(0xd800) + QChar(0xde00)) << QByteArray("\"?\xF0\x90\x88\x80\"");
    QTest::newRow("long plain run") << QString(5000, QLatin1Char('x')) << (QByteArray(1, '"') + QByteArray(5000, 'x') + '"');
}

// Strings as the writer spells them, alone and as an object's key and value behind other text.
void TestJSONValue::writtenStrings()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, written);
    QCOMPARE(JSON::write(CodingValue(text)), written);
    QByteArray out("[1,");
    JSON::writeTo(out, CodingValue(CodingValue::Map{{text, CodingValue(text)}}));
    QCOMPARE(out, "[1,{" + written + ':' + written + '}');
}

void TestJSONValue::memberNames_data()
{
    QTest::addColumn<QList<QByteArray>>("written"); // each name as the text spells it
    QTest::addColumn<QStringList>("names");          // and as it reads back
    QList<QByteArray> many;
    QStringList manyNames;
    for (int i = 0; i < 600; ++i) { // more names than are kept, each length up to past the kept ones
        const QByteArray name = QByteArray::number(i).rightJustified(1 + i % 40, 'k');
        many << name;
        manyNames << QString::fromLatin1(name);
    }
    QTest::newRow("more names than are kept") << many << manyNames;
    QTest::newRow("differing in the last byte only")
        << QList<QByteArray>{"typeA", "typeB", "type", "typ", "typeA "}
        << QStringList{"typeA", "typeB", "type", "typ", "typeA "};
    QTest::newRow("escaped and plain spellings")
        << QList<QByteArray>{R"(\u0074ype)", R"(t\"pe)", "type", R"(a\/b)"}
        << QStringList{"type", "t\"pe", "type", "a/b"};
    QTest::newRow("beyond ASCII, same byte length")
        << QList<QByteArray>{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA8", "\xE2\x82\xACx"}
        << QStringList{QString::fromUtf8("\xC3\xA9t\xC3\xA9"), QString::fromUtf8("\xC3\xA9t\xC3\xA8"),
                       QString::fromUtf8("\xE2\x82\xACx")};
    QTest::newRow("empty name") << QList<QByteArray>{"", "a"} << QStringList{"", "a"};
}

// Names recur on every line of a stream; each must read back as its own, whichever came before.
void TestJSONValue::memberNames()
{
    QFETCH(QList<QByteArray>, written);
    QFETCH(QStringList, names);
    for (int round = 0; round < 3; ++round) {
        // One object per name (a repeated name would fold), visited forwards and backwards.
        for (qsizetype n = 0; n < written.size(); ++n) {
            const qsizetype i = round == 1 ? written.size() - 1 - n : n;
            const QByteArray text = "{\"" + written[i] + "\":" + QByteArray::number(i) + ",\"z\":[{\"" + written[i] + "\":1}]}";
            const JSONValue value = JSONValue::parse(text);
            QVERIFY2(value[names[i]] && value[names[i]]->intValue() == i, text.constData());
            const CodingValue tree = JSON::parse(text);
            QVERIFY2(tree.mapPtr() && tree.mapPtr()->size() == 2 && tree.mapPtr()->front().key == names[i],
                     text.constData());
        }
    }
}

void TestJSONValue::literalSubscripts_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("found"); // -1: absent
    // Among names beyond ASCII on either side of it in code-point order.
    QTest::newRow("first") << QByteArray("") << 0;
    QTest::newRow("plain") << QByteArray("type") << 1;
    QTest::newRow("prefix of another") << QByteArray("typ") << 2;
    QTest::newRow("upper case sorts first") << QByteArray("Type") << 3;
    QTest::newRow("last ASCII") << QByteArray("~") << 4;
    QTest::newRow("beyond ASCII, by its UTF-8") << QByteArray("\xC3\xA9") << 5;
    QTest::newRow("four bytes") << QByteArray("\xF0\x9F\x98\x80") << 6;
    QTest::newRow("absent between others") << QByteArray("typea") << -1;
    QTest::newRow("absent after ASCII") << QByteArray("~~") << -1;
    QTest::newRow("absent before all but the empty one") << QByteArray("!") << -1;
}

void TestJSONValue::literalSubscripts()
{
    QFETCH(QByteArray, key);
    QFETCH(int, found);
    const JSONValue object = JSONValue::parse(QByteArray(R"({"":0,"type":1,"typ":2,"Type":3,"~":4,)"
                                                         "\"\xC3\xA9\":5,\"\xF0\x9F\x98\x80\":6,"
                                                         "\"\xEF\xBF\xBF\":7,\"\xC2\x80\":8,\"typ\xC3\xA9\":9}"));
    const std::optional<JSONValue> byLiteral = object[key.constData()];
    QCOMPARE(byLiteral, object[QString::fromUtf8(key)]);
    QCOMPARE(byLiteral ? byLiteral->intValue() : std::optional<qint64>(-1), std::optional<qint64>(found));
}

void TestJSONValue::leadingByteOrderMark_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("note");       // the member "note" as it reads back
    QTest::addColumn<QByteArray>("written"); // the text written again
    const QByteArray bom("\xEF\xBB\xBF");
    const QChar mark(0xfeff);
    QTest::newRow("escaped") << QByteArray(R"({"note":"\ufeffB"})") << (mark + QStringLiteral("B"))
                             << "{\"note\":\"" + bom + "B\"}";
    QTest::newRow("as bytes") << "{\"note\":\"" + bom + "B\"}" << (mark + QStringLiteral("B"))
                              << "{\"note\":\"" + bom + "B\"}";
    QTest::newRow("two") << "{\"note\":\"" + bom + bom + "\"}" << (QString(mark) + mark) << "{\"note\":\"" + bom + bom + "\"}";
    QTest::newRow("alone, escaped") << QByteArray(R"({"note":"\uFEFF"})") << QString(mark) << "{\"note\":\"" + bom + "\"}";
    // Keys in code-point order, as they are written.
    QTest::newRow("in a member name") << "{\"note\":\"" + bom + "\",\"" + bom + "k\":1}" << QString(mark)
                                      << "{\"note\":\"" + bom + "\",\"" + bom + "k\":1}";
}

// A U+FEFF that begins a string is text like any other: it reads back and is written again.
void TestJSONValue::leadingByteOrderMark()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, note);
    QFETCH(QByteArray, written);
    const JSONValue value = JSONValue::parse(text);
    QCOMPARE(value["note"] ? value["note"]->stringValue() : std::nullopt, std::optional<QString>(note));
    QCOMPARE(value.encodedData(), written);
    const CodingValue tree = JSON::parse(text);
    QCOMPARE(JSON::write(tree), written);
    QCOMPARE(JSON::parse(written), tree);
    QCOMPARE(JSONValue::parse(written), value);
}

QTEST_GUILESS_MAIN(TestJSONValue)
#include "tst_jsonvalue.moc"
