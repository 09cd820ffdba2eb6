// The to-do record and its impact levels: the words and severities of the levels, the strict
// reading of raw values, and the JSON form with its optional fields.

#include "Coding/JSONCoding.h"
#include "Records/Todo.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// Gives a value to each optional field that jsonRoundTrip later clears. Every call builds a new,
// equal record, so a test can change one and compare it with another.
Todo full()
{
    Todo t;
    t.id = TodoID(QStringLiteral("T1"));
    t.text = QStringLiteral("Fix the crash");
    t.projectID = ProjectID(QStringLiteral("P1"));
    t.status = TodoStatus::dispatched;
    t.dispatchedSessionID = SessionID(QStringLiteral("S1"));
    t.summary = QStringLiteral("Crash");
    t.triageLevel = TriageLevel::high;
    t.triageRank = 2;
    t.triageReason = QStringLiteral("users hit it");
    t.createdAt = Timestamp(700000000);
    t.updatedAt = Timestamp(700000100);
    return t;
}

} // namespace

class TestTodoRecord final : public QObject
{
    Q_OBJECT

private slots:
    void levels_data();
    void levels();
    void rawValuesAreExact_data();
    void rawValuesAreExact();
    void jsonRoundTrip();
    void absentAndEmptySummariesDiffer();
    void requiredKeys_data();
    void requiredKeys();
    void everyFieldCountsForEquality();
};

void TestTodoRecord::levels_data()
{
    QTest::addColumn<TriageLevel>("level");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("encouraging");
    QTest::addColumn<int>("severity");
    // QtTest turns the plain literals into QString to fit the columns. Severity falls from 3 for
    // critical to 0 for low.
    QTest::newRow("critical") << TriageLevel::critical << "critical" << "Critical" << "Max Impact" << 3;
    QTest::newRow("high") << TriageLevel::high << "high" << "High" << "High Impact" << 2;
    QTest::newRow("medium") << TriageLevel::medium << "medium" << "Medium" << "Worthwhile" << 1;
    QTest::newRow("low") << TriageLevel::low << "low" << "Low" << "Someday" << 0;
}

void TestTodoRecord::levels()
{
    QFETCH(TriageLevel, level);
    QFETCH(QString, raw);
    QFETCH(QString, plain);
    QFETCH(QString, encouraging);
    QFETCH(int, severity);
    QCOMPARE(toRawValue(level), raw);
    QCOMPARE(triageLabel(level, false), plain);
    QCOMPARE(triageLabel(level, true), encouraging);
    // The qualified name is required, because the fetched local variable severity hides the
    // function.
    QCOMPARE(kelvane::severity(level), severity);
    // Ties the list's order to the severities, most severe first: critical with 3 sits at index 0,
    // low with 0 at index 3.
    QCOMPARE(kTriageLevels[3 - severity], level);
}

void TestTodoRecord::rawValuesAreExact_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<std::optional<TriageLevel>>("level");
    QTest::newRow("critical") << "critical" << std::optional(TriageLevel::critical);
    // The empty optional is spelled with its type, since a streamed value must have exactly the
    // column's type and std::nullopt would not.
    QTest::newRow("capitalised") << "Critical" << std::optional<TriageLevel>();
    QTest::newRow("short form") << "crit" << std::optional<TriageLevel>();
    QTest::newRow("with a space") << "low " << std::optional<TriageLevel>();
}

void TestTodoRecord::rawValuesAreExact()
{
    QFETCH(QString, raw);
    QFETCH(std::optional<TriageLevel>, level);
    // A different case, a shortened word or a trailing space gives no level; nothing is trimmed or
    // folded.
    QCOMPARE(fromRawValue<TriageLevel>(raw), level);
}

void TestTodoRecord::jsonRoundTrip()
{
    const Todo t = full();
    const QByteArray json = JSON::encode(t);
    QCOMPARE(JSON::decode<Todo>(json), t);
    // Looks at the written tree as well, because a round trip alone would still pass if encoder
    // and decoder changed a key or word together.
    const CodingValue tree = JSON::parse(json);
    QCOMPARE(*tree.member(u"status")->stringPtr(), QStringLiteral("dispatched"));
    QCOMPARE(*tree.member(u"triageLevel")->stringPtr(), QStringLiteral("high"));
    // The identifier is written as a bare string, not as an object around one.
    QCOMPARE(*tree.member(u"projectID")->stringPtr(), QStringLiteral("P1"));

    // Absent optionals are left out.
    Todo bare = t;
    bare.projectID.reset();
    bare.dispatchedSessionID.reset();
    bare.summary.reset();
    bare.triageLevel.reset();
    bare.triageRank.reset();
    bare.triageReason.reset();
    const CodingValue bareTree = JSON::parse(JSON::encode(bare));
    // The key is the failure message, since the line alone would not tell which of the six was
    // written.
    for (const char16_t *key : {u"projectID", u"dispatchedSessionID", u"summary", u"triageLevel", u"triageRank",
                                u"triageReason"})
        QVERIFY2(!bareTree.member(QStringView(key)), qPrintable(QString::fromUtf16(key)));
    // The missing keys must read back as empty optionals, or the two records would differ.
    QCOMPARE(JSON::decode<Todo>(JSON::encode(bare)), bare);
}

void TestTodoRecord::absentAndEmptySummariesDiffer()
{
    // Apart from the summary key, this text and the next are the same, so the inequality below can
    // only come from the summary.
    const QByteArray without = R"({"id":"T","text":"x","status":"open","createdAt":"2024-01-02T03:04:05Z","updatedAt":"2024-01-02T03:04:06Z"})";
    const QByteArray empty = R"({"id":"T","text":"x","status":"open","summary":"","createdAt":"2024-01-02T03:04:05Z","updatedAt":"2024-01-02T03:04:06Z"})";
    QCOMPARE(JSON::decode<Todo>(without).summary, std::nullopt);
    // Here the optional holds a string, whereas the line above expects one that holds nothing.
    QCOMPARE(JSON::decode<Todo>(empty).summary, std::optional(QString()));
    QVERIFY(JSON::decode<Todo>(without) != JSON::decode<Todo>(empty));
}

void TestTodoRecord::requiredKeys_data()
{
    QTest::addColumn<QString>("missing");
    for (const char *key : {"id", "text", "status", "createdAt", "updatedAt"})
        QTest::newRow(key) << QString::fromLatin1(key);
}

void TestTodoRecord::requiredKeys()
{
    QFETCH(QString, missing);
    CodingValue::Map members;
    // Starts from a record that decodes, so the key left out is the only reason for the decoder to
    // throw.
    const CodingValue tree = JSON::parse(JSON::encode(full()));
    for (const CodingMapEntry &entry : *tree.mapPtr()) {
        // Copies every entry but the one named by the row; the optional keys stay in.
        if (entry.key != missing)
            members.push_back(entry);
    }
    QVERIFY_THROWS_EXCEPTION(DecodingError, (void)JSON::decode<Todo>(JSON::write(CodingValue(members))));
}

void TestTodoRecord::everyFieldCountsForEquality()
{
    Todo later = full();
    // One more than the value in full(), so a difference in this field alone must break equality.
    later.updatedAt = Timestamp(700000101);
    QVERIFY(later != full());
    Todo reasonless = full();
    // A value against no value must count as a difference too.
    reasonless.triageReason.reset();
    QVERIFY(reasonless != full());
}

QTEST_GUILESS_MAIN(TestTodoRecord)
#include "tst_todorecord.moc"
