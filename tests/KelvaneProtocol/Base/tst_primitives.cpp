/*
 * Holds timestamps, JSON coding, the async channel, the cancellation token and the text rules to
 * fixed expected results. For a test with a _data slot, Qt Test runs that slot first and then the
 * test once per row; QFETCH finds columns by name, so names and types must agree between the two.
 * Timestamps are checked against literal texts and against QDateTime, in both directions. The
 * channel tests drive sender and receiver from one function, and consumers make progress when
 * QCoro::waitFor or processEvents runs the event loop.
 */
#include "Async/AsyncChannel.h"
#include "Async/CancellationToken.h"
#include "Base/TextRules.h"
#include "Base/Timestamp.h"
#include "Coding/Coding.h"
#include "Coding/JSONCoding.h"

#include <QtTest/QtTest>

#include <QCoro/QCoroTask>

#include <limits>
#include <stdexcept>

using namespace kelvane;

// Slots run in the order they are declared. One whose name ends in _data is no test itself; it
// supplies the rows of the slot named without that ending.
class TestPrimitives final : public QObject
{
    Q_OBJECT

private slots:
    void timestampConversions_data();
    void timestampConversions();
    void timestampsOutsideTheYears_data();
    void timestampsOutsideTheYears();
    void timestampRejects_data();
    void timestampRejects();
    void timestampReadsTheWrittenForm_data();
    void timestampReadsTheWrittenForm();
    void timestampWritesTheCalendarsDate();
    void jsonDateStrategies();
    void integerDecoding_data();
    void integerDecoding();
    void keyedDecoding();

    void channelDeliversInOrderThenEnds();
    void channelFinishWithError();
    void channelConsumerGone();
    void channelResumesFromEventLoop();
    void cancellationToken();

    void graphemes_data();
    void graphemes();
    void whiteSpace_data();
    void whiteSpace();
    void alphabetic_data();
    void alphabetic();
};

// The input is seconds since 2001-01-01T00:00:00Z. The plain ISO form drops the fraction, the
// other two keep milliseconds, and the database form has a space for the T and no zone letter.
void TestPrimitives::timestampConversions_data()
{
    QTest::addColumn<double>("reference");
    QTest::addColumn<QString>("iso");
    QTest::addColumn<QString>("isoFractional");
    QTest::addColumn<QString>("database");
    QTest::newRow("reference date") << 0.0 << "2001-01-01T00:00:00Z" << "2001-01-01T00:00:00.000Z"
                                    << "2001-01-01 00:00:00.000";
    QTest::newRow("quarter second") << 0.25 << "2001-01-01T00:00:00Z" << "2001-01-01T00:00:00.250Z"
                                    << "2001-01-01 00:00:00.250";
    // -1.5 is 23:59:58.500 of the day before, so the plain form must round down to :58. Cutting
    // toward zero would give -1, that is :59.
    QTest::newRow("before reference") << -1.5 << "2000-12-31T23:59:58Z" << "2000-12-31T23:59:58.500Z"
                                      << "2000-12-31 23:59:58.500";
    // One millisecond short of 16:00:00: .999 must not be rounded up into the next second.
    QTest::newRow("2024") << 736271999.999 << "2024-05-01T15:59:59Z" << "2024-05-01T15:59:59.999Z"
                          << "2024-05-01 15:59:59.999";
}

// Instants outside the years 1 to 9999 are written as the nearest writable end, and one that is
// not a number as the reference date.
void TestPrimitives::timestampsOutsideTheYears_data()
{
    QTest::addColumn<double>("unix");
    QTest::addColumn<QString>("iso"); // what is written, and must read back
    QTest::addColumn<bool>("acceptedFromOutside");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("last writable millisecond") << 253402300799.999 << "9999-12-31T23:59:59Z" << true;
    QTest::newRow("first writable second") << -62135596800.0 << "0001-01-01T00:00:00Z" << true;
    QTest::newRow("year 11476") << 300000000000.0 << "9999-12-31T23:59:59Z" << false;
    // 9e18 seconds is 9e21 milliseconds, past the 64-bit maximum of about 9.2e18, so the range has
    // to be settled before converting to integer milliseconds.
    QTest::newRow("beyond 64-bit milliseconds") << 9e18 << "9999-12-31T23:59:59Z" << false;
    // One second before the first writable one, the closest whole second that must be refused.
    QTest::newRow("before year 1") << -62135596801.0 << "0001-01-01T00:00:00Z" << false;
    QTest::newRow("far negative") << -9e18 << "0001-01-01T00:00:00Z" << false;
    QTest::newRow("infinite") << inf << "9999-12-31T23:59:59Z" << false;
    // NaN compares false with both ends of a range, so a clamp by comparison alone would let it
    // through.
    QTest::newRow("not a number") << nan << "2001-01-01T00:00:00Z" << false;
}

void TestPrimitives::timestampsOutsideTheYears()
{
    QFETCH(double, unix);
    QFETCH(QString, iso);
    QFETCH(bool, acceptedFromOutside);
    // fromUnixSeconds takes any number and keeps it: isWritable() is still false for year 11476,
    // though its text is that of a writable instant. The limit is applied when writing, while
    // fromOutsideUnixSeconds refuses such input at once.
    const Timestamp t = Timestamp::fromUnixSeconds(unix);
    QCOMPARE(t.toIso8601(), iso);
    // Whatever is written must be readable again, including the text of a clamped instant.
    QVERIFY(Timestamp::fromIso8601(t.toIso8601(true)));
    QVERIFY(Timestamp::fromDatabaseText(t.toDatabaseText()));
    QCOMPARE(t.isWritable(), acceptedFromOutside);
    QCOMPARE(Timestamp::fromOutsideUnixSeconds(unix).has_value(), acceptedFromOutside);
}

void TestPrimitives::timestampConversions()
{
    QFETCH(double, reference);
    QFETCH(QString, iso);
    QFETCH(QString, isoFractional);
    QFETCH(QString, database);
    const Timestamp t(reference);
    QCOMPARE(t.toIso8601(), iso);
    QCOMPARE(t.toIso8601(true), isoFractional);
    QCOMPARE(t.toDatabaseText(), database);
    // The epochs of 1970 and 2001 lie 978307200 seconds apart. Adding and subtracting that may
    // cost a double its lowest bits, hence a tolerance and not equality.
    QVERIFY(qAbs(Timestamp::fromUnixSeconds(t.unixSeconds()).secondsSinceReference() - reference) < 1e-6);
    QVERIFY(qAbs(Timestamp::fromIso8601(isoFractional)->secondsSinceReference() - reference) < 1e-6);
    QVERIFY(qAbs(Timestamp::fromDatabaseText(database)->secondsSinceReference() - reference) < 1e-6);
    // The plain form has lost the fraction, so reading it gives the floor: -1.5 comes back as -2.
    QCOMPARE(Timestamp::fromIso8601(iso)->secondsSinceReference(), std::floor(reference));
}

void TestPrimitives::timestampRejects_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("date only") << "2024-05-01";
    QTest::newRow("month 13") << "2024-13-01T00:00:00Z";
    QTest::newRow("no zone") << "2024-05-01T00:00:00";
    QTest::newRow("garbage") << "yesterday";
    QTest::newRow("February 29 of a common year") << "2023-02-29T00:00:00Z";
    // 1900 is divisible by 100 but not by 400, so it has no leap day; 2000, in the table of
    // accepted texts, has one.
    QTest::newRow("February 29 of 1900") << "1900-02-29T00:00:00Z";
    QTest::newRow("April 31") << "2024-04-31T00:00:00Z";
    QTest::newRow("day 0") << "2024-05-00T00:00:00Z";
    // The shape is right, but the first writable year is 0001.
    QTest::newRow("year 0") << "0000-06-01T00:00:00Z";
    // ISO 8601 has allowed 24:00 for the end of a day; this reader stops at hour 23, and likewise
    // at second 59.
    QTest::newRow("hour 24") << "2024-05-01T24:00:00Z";
    QTest::newRow("second 60") << "2024-05-01T23:59:60Z";
    QTest::newRow("a letter among the digits") << "2024-05-0xT00:00:00Z";
    // Many number parsers take "+5" as 5, so each position must be checked to hold a digit.
    QTest::newRow("a sign among the digits") << "2024-+5-01T00:00:00Z";
    QTest::newRow("lower-case zone") << "2024-05-01T00:00:00z";
    QTest::newRow("space for the T") << "2024-05-01 00:00:00Z";
}

// The form every line of a transcript carries, across the calendar's corners.
void TestPrimitives::timestampReadsTheWrittenForm_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("unix");
    QTest::newRow("February 29 of a leap year") << "2024-02-29T12:00:00Z" << 1709208000.0;
    QTest::newRow("February 29 of 2000") << "2000-02-29T00:00:00Z" << 951782400.0;
    // The day after the leap day of a year divisible by 400, and far before 1970, where the
    // division into days works on negative numbers.
    QTest::newRow("March 1 of 1600") << "1600-03-01T00:00:00Z" << -11670912000.0;
    QTest::newRow("first second of year 1") << "0001-01-01T00:00:00Z" << -62135596800.0;
    QTest::newRow("last second of year 9999") << "9999-12-31T23:59:59Z" << 253402300799.0;
    QTest::newRow("just before 1970") << "1969-12-31T23:59:59Z" << -1.0;
    QTest::newRow("a morning") << "2026-03-01T09:15:00Z" << 1772356500.0;
}

void TestPrimitives::timestampReadsTheWrittenForm()
{
    QFETCH(QString, text);
    QFETCH(double, unix);
    const std::optional<Timestamp> read = Timestamp::fromIso8601(text);
    QVERIFY(read);
    // QCOMPARE allows doubles a relative difference of 1e-12. At 253402300799 that is about 0.25
    // s, so a reading one second off still fails.
    QCOMPARE(read->unixSeconds(), unix);
    QCOMPARE(read->toIso8601(), text);
}

// The written form is computed by hand: across the writable years, leap days and instants before
// 1970 included, it is the date and time QDateTime gives.
void TestPrimitives::timestampWritesTheCalendarsDate()
{
    // The quoted 'Z' is literal text and converts nothing, so the comparison relies on
    // toDateTime() giving UTC.
    const auto reference = [](Timestamp t, bool fractional) {
        return t.toDateTime().toString(fractional ? QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'")
                                                  : QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    };
    // The corners: both ends of the writable range, the milliseconds on either side of a day or
    // epoch change, and March 1 of 2100 (4107542400) and of 1900 (-2203891200), which directly
    // follow February 28.
    QList<double> instants{-62135596800.0, -62135596799.999, -0.001, 0, 951782400.0 - 0.001, 951782400.0,
                           4107542400.0, -2203891200.0, 253402300799.999};
    // A step of 11 days, 1 hour, 7 minutes, 13.457 seconds walks through every month and time of day.
    for (double unix = -62135596800.0; unix < 253402300799.0; unix += 954433.457)
        instants.append(unix);
    // The range of 315537897599 seconds divided by the step gives about 330,600 instants, each
    // compared in both forms.
    for (const double unix : std::as_const(instants)) {
        const Timestamp t = Timestamp::fromUnixSeconds(unix);
        QCOMPARE(t.toIso8601(), reference(t, false));
        QCOMPARE(t.toIso8601(true), reference(t, true));
    }
}

void TestPrimitives::timestampRejects()
{
    QFETCH(QString, text);
    QVERIFY(!Timestamp::fromIso8601(text));
    // Repeated for each row as a counterpart to the refusals: a numeric offset is accepted, and
    // 02:00 at +02:00 is midnight UTC. Comparing with 0.0 leaves no tolerance.
    QCOMPARE(Timestamp::fromIso8601(QStringLiteral("2001-01-01T02:00:00+02:00"))->secondsSinceReference(), 0.0);
    QVERIFY(!Timestamp::fromDatabaseText(QStringLiteral("2024-02-30 00:00:00.000")));
}

// A record with one date and no knowledge of how dates are written. The strategy travels in the
// Encoder or Decoder, so the same encode() yields text or a number.
struct Stamped
{
    Timestamp at;
    CodingValue encode(const Encoder &e) const
    {
        KeyedEncoder k(e);
        k.encode(QStringLiteral("at"), at);
        return k.finish();
    }
    static Stamped decode(const Decoder &d) { return {d.keyed().decode<Timestamp>(QStringLiteral("at"))}; }
};

void TestPrimitives::jsonDateStrategies()
{
    // 0.5 has an exact binary form, so both the JSON text and the decoded value can be compared
    // for equality.
    const Stamped value{Timestamp(0.5)};
    using DS = JSONOptions::DateStrategy;
    QCOMPARE(JSON::encode(value, {DS::Iso8601}), QByteArray(R"({"at":"2001-01-01T00:00:00Z"})"));
    QCOMPARE(JSON::encode(value, {DS::Iso8601Fractional}), QByteArray(R"({"at":"2001-01-01T00:00:00.500Z"})"));
    QCOMPARE(JSON::encode(value, {DS::SecondsSinceReference}), QByteArray(R"({"at":0.5})"));
    QCOMPARE(JSON::decode<Stamped>(QByteArray(R"({"at":0.5})"), {DS::SecondsSinceReference}).at, Timestamp(0.5));
    // With default options the fractional text is read with its half second intact.
    QCOMPARE(JSON::decode<Stamped>(QByteArray(R"({"at":"2001-01-01T00:00:00.500Z"})")).at, Timestamp(0.5));
    // The member has the right type, a string, but no date in it. That counts as corrupted data,
    // not as a type mismatch.
    try {
        (void)JSON::decode<Stamped>(QByteArray(R"({"at":"soon"})"));
        QFAIL("expected a failure");
    } catch (const DecodingError &e) {
        QCOMPARE(e.kind(), DecodingError::Kind::DataCorrupted);
    }
}

// Integers must be read from their digits, not by way of a double. Where ok is false, the expected
// column is filler and is not compared.
void TestPrimitives::integerDecoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint64>("expected");
    QTest::newRow("zero") << QByteArray("0") << true << quint64(0);
    QTest::newRow("max u64 keeps every digit") << QByteArray("18446744073709551615") << true
                                               << quint64(18446744073709551615ULL);
    // 2^53+1 is the first whole number a double cannot hold; a detour through one would give
    // 9007199254740992.
    QTest::newRow("2^53+1 exactly") << QByteArray("9007199254740993") << true << quint64(9007199254740993ULL);
    // One more than the largest quint64: it must fail, not wrap to 0 or stop at the maximum.
    QTest::newRow("2^64 too large") << QByteArray("18446744073709551616") << false << quint64(0);
    QTest::newRow("negative") << QByteArray("-1") << false << quint64(0);
    QTest::newRow("fraction") << QByteArray("1.5") << false << quint64(0);
    QTest::newRow("string") << QByteArray(R"("7")") << false << quint64(0);
    QTest::newRow("bool") << QByteArray("true") << false << quint64(0);
}

void TestPrimitives::integerDecoding()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, ok);
    QFETCH(quint64, expected);
    // Success and failure are both checked against ok: a value for a row that should fail is
    // caught inside the try, an error for a good row in the handler.
    try {
        const quint64 v = JSON::decode<quint64>(json);
        QVERIFY(ok);
        QCOMPARE(v, expected);
    } catch (const DecodingError &) {
        QVERIFY(!ok);
    }
}

void TestPrimitives::keyedDecoding()
{
    // The key "b" comes twice. The last value wins, and allKeys() lists the key once.
    const CodingValue tree = JSON::parse(R"({"a":null,"b":"x","b":"y"})");
    const Decoder d(tree, JSONFormat::instance(JSONOptions::DateStrategy::Iso8601));
    const KeyedDecoder k = d.keyed();
    QVERIFY(k.contains(u"a"));
    QVERIFY(!k.contains(u"c"));
    // decodeIfPresent treats a null and a missing key alike; contains() tells them apart, being
    // true for the null "a".
    QCOMPARE(k.decodeIfPresent<QString>(QStringLiteral("a")), std::nullopt);
    QCOMPARE(k.decodeIfPresent<QString>(QStringLiteral("c")), std::nullopt);
    QCOMPARE(k.decode<QString>(QStringLiteral("b")), QStringLiteral("y"));
    QCOMPARE(k.allKeys(), QStringList({"a", "b"}));
    try {
        (void)k.decode<QString>(QStringLiteral("c"));
        QFAIL("expected KeyNotFound");
    } catch (const DecodingError &e) {
        QCOMPARE(e.kind(), DecodingError::Kind::KeyNotFound);
    }
    // A plain decode separates the two cases: a missing key is KeyNotFound, a null is
    // ValueNotFound.
    try {
        (void)k.decode<QString>(QStringLiteral("a"));
        QFAIL("expected ValueNotFound");
    } catch (const DecodingError &e) {
        QCOMPARE(e.kind(), DecodingError::Kind::ValueNotFound);
    }
}

namespace {
// Logs what a channel delivers until it ends. The receiver is taken by value and so lives in the
// coroutine's frame; were it a reference, the caller's object would have to outlast each
// suspension.
QCoro::Task<QStringList> collect(AsyncChannel<int>::Receiver receiver)
{
    QStringList log;
    try {
        // next() gives an empty optional on a normal end and throws the error the sender finished
        // with. "end" is therefore logged on the first path and skipped on the second.
        while (auto value = co_await receiver.next())
            log << QString::number(*value);
        log << QStringLiteral("end");
    } catch (const std::runtime_error &e) {
        log << QStringLiteral("error:") + QString::fromUtf8(e.what());
    }
    co_return log;
}
} // namespace

void TestPrimitives::channelDeliversInOrderThenEnds()
{
    auto [sender, receiver] = AsyncChannel<int>::create();
    QStringList hooks;
    sender.setOnTermination([&](ChannelTermination why) {
        hooks << (why == ChannelTermination::Finished ? QStringLiteral("finished") : QStringLiteral("gone"));
    });
    // A QCoro task starts running when called, so the consumer is already waiting in next() when
    // the first value is sent.
    auto task = collect(std::move(receiver));
    QVERIFY(sender.send(1));
    QVERIFY(sender.send(2));
    // Runs from the event loop while waitFor is waiting, through a copy of the sender: copies act
    // on the same channel.
    QTimer::singleShot(10, [s = sender] {
        s.send(3);
        s.finish();
        s.finish(); // a second finish has no effect
    });
    const QStringList log = QCoro::waitFor(task);
    QCOMPARE(log, QStringList({"1", "2", "3", "end"}));
    // One entry although finish() was called twice; after that send() reports false.
    QCOMPARE(hooks, QStringList({"finished"}));
    QVERIFY(!sender.send(4));
}

void TestPrimitives::channelFinishWithError()
{
    auto [sender, receiver] = AsyncChannel<int>::create();
    // Value and error are both given before anyone reads, so the channel must hold them. The value
    // comes out first, then the error, and no "end" after it.
    sender.send(7);
    sender.finish(std::make_exception_ptr(std::runtime_error("boom")));
    const QStringList log = QCoro::waitFor(collect(std::move(receiver)));
    QCOMPARE(log, QStringList({"7", "error:boom"}));
}

void TestPrimitives::channelConsumerGone()
{
    auto [sender, receiver] = AsyncChannel<int>::create();
    QStringList hooks;
    sender.setOnTermination([&](ChannelTermination why) {
        hooks << (why == ChannelTermination::ConsumerGone ? QStringLiteral("gone") : QStringLiteral("finished"));
    });
    sender.send(1);
    {
        // The move hands the receiving end to a local that dies at the closing brace, which
        // terminates the channel with the value 1 unread. The moved-from receiver no longer counts
        // as a consumer.
        auto dropped = std::move(receiver);
    }
    QCOMPARE(hooks, QStringList({"gone"}));
    QVERIFY(sender.isTerminated());
    QVERIFY(!sender.send(2));
    sender.finish(); // no second hook
    QCOMPARE(hooks, QStringList({"gone"}));
    // A hook installed after the end runs at once.
    bool late = false;
    sender.setOnTermination([&](ChannelTermination) { late = true; });
    QVERIFY(late);
}

void TestPrimitives::channelResumesFromEventLoop()
{
    auto [sender, receiver] = AsyncChannel<int>::create();
    QStringList log;
    // The lambda is a temporary destroyed at the end of this statement while its coroutine lives
    // on, so it captures nothing and gets its state as parameters. The reference to log stays
    // valid because waitFor sees the coroutine finish before log goes away.
    auto consumer = [](AsyncChannel<int>::Receiver r, QStringList &out) -> QCoro::Task<void> {
        while (auto v = co_await r.next())
            out << QStringLiteral("got %1").arg(*v);
    }(std::move(receiver), log);
    // Gives the consumer a chance to run; with nothing sent yet it stays suspended and logs
    // nothing.
    QCoreApplication::processEvents();
    log << QStringLiteral("send");
    sender.send(5);
    log << QStringLiteral("sent"); // the consumer has not run inside send()
    sender.finish();
    QCoro::waitFor(consumer);
    // "got 5" after "sent" shows that the consumer is resumed from the event loop. A sender can
    // thus finish its own work before consumer code runs.
    QCOMPARE(log, QStringList({"send", "sent", "got 5"}));
}

void TestPrimitives::cancellationToken()
{
    CancellationToken token;
    QStringList log;
    token.onCancel([&] { log << QStringLiteral("a"); });
    const size_t b = token.onCancel([&] { log << QStringLiteral("b"); });
    // A removed handler must not run, so "b" is missing from the log.
    token.removeHandler(b);
    const CancellationToken copy = token;
    QVERIFY(!copy.isCancelled());
    // Copies share one state: cancelling through the copy runs the handler registered on the
    // original. The second cancel() runs nothing again, which is why "a" appears once.
    copy.cancel();
    token.cancel();
    QVERIFY(token.isCancelled());
    // A handler added after the cancellation runs at once inside onCancel, so late registration
    // cannot miss it.
    token.onCancel([&] { log << QStringLiteral("late"); });
    QCOMPARE(log, QStringList({"a", "late"}));
}

void TestPrimitives::graphemes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("prefix2");
    QTest::newRow("ascii") << "abc" << 3 << "ab";
    // U+0301 joins the e before it, so three code points make two graphemes and the prefix of two
    // is the whole text.
    QTest::newRow("combining mark") << QString::fromUtf8("e\xCC\x81x") << 2 << QString::fromUtf8("e\xCC\x81x");
    // Thumb, skin tone and "!" take five UTF-16 units but are two graphemes; a cut by units could
    // split the emoji.
    QTest::newRow("emoji with skin tone") << QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!") << 2
                                          << QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!");
    QTest::newRow("CR LF is one") << "a\r\nb" << 3 << "a\r\n";
    QTest::newRow("empty") << "" << 0 << "";
}

void TestPrimitives::graphemes()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    QFETCH(QString, prefix2);
    QCOMPARE(TextRules::graphemeCount(text), count);
    QCOMPARE(TextRules::graphemes(text).size(), count);
    // Asking for more graphemes than there are gives the whole text, as the empty row shows.
    QCOMPARE(TextRules::graphemePrefix(text, 2), prefix2);
    QCOMPARE(TextRules::graphemes(text).join(QString()), text);
}

void TestPrimitives::whiteSpace_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("spaceTrimmed");
    QTest::addColumn<QString>("allTrimmed");
    // The literal is split after \xA0 because the following "a" is a hex digit and would be read
    // as part of the escape. The space inside the text stays.
    QTest::newRow("tab and nbsp") << QString::fromUtf8("\t\xC2\xA0" "a b\t") << "a b" << "a b";
    QTest::newRow("newlines stay for white space") << "\na\n" << "\na\n" << "a";
    // U+2028 and U+0085 count as newlines, not as white space, so the first function leaves them
    // in place.
    QTest::newRow("U+2028 and NEL") << QString::fromUtf8("\xE2\x80\xA8" "a\xC2\x85") << QString::fromUtf8("\xE2\x80\xA8" "a\xC2\x85") << "a";
    QTest::newRow("ideographic space") << QString::fromUtf8("\xE3\x80\x80" "a") << "a" << "a";
}

void TestPrimitives::whiteSpace()
{
    QFETCH(QString, text);
    QFETCH(QString, spaceTrimmed);
    QFETCH(QString, allTrimmed);
    QCOMPARE(TextRules::trimmedWhiteSpace(text), spaceTrimmed);
    QCOMPARE(TextRules::trimmedWhiteSpaceAndNewlines(text), allTrimmed);
}

void TestPrimitives::alphabetic_data()
{
    QTest::addColumn<uint>("codePoint");
    QTest::addColumn<bool>("alphabetic");
    QTest::newRow("a") << uint('a') << true;
    QTest::newRow("digit") << uint('7') << false;
    // A Roman numeral is a letter number, not a letter by category, so a test for letter
    // categories alone would miss it. The two mark rows show that marks are not uniform either.
    QTest::newRow("roman numeral (Nl, alphabetic)") << 0x2160u << true;
    QTest::newRow("combining acute is not") << 0x0301u << false;
    QTest::newRow("devanagari vowel sign (Mc, alphabetic)") << 0x093Eu << true;
    QTest::newRow("han") << 0x4E2Du << true;
}

void TestPrimitives::alphabetic()
{
    QFETCH(uint, codePoint);
    QFETCH(bool, alphabetic);
    QCOMPARE(TextRules::isAlphabetic(codePoint), alphabetic);
    // Independent of the row: U+FF61 sorts before U+1F600 by code point. By UTF-16 units the order
    // would be reversed, since the emoji starts with the surrogate D83D, which is below FF61.
    QCOMPARE(TextRules::compareCodePoints(QString::fromUtf8("\xEF\xBD\xA1"), QString::fromUtf8("\xF0\x9F\x98\x80")), -1);
}

QTEST_GUILESS_MAIN(TestPrimitives)
#include "tst_primitives.moc"
