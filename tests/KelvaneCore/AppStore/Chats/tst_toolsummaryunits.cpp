// The open chat's tool units kept while its history grows: after every event they are the
// units of the whole history so far, and the keys nobody wants any more are reported.

#include "AppStore/Chats/ToolSummaryUnits.h"

#include <QtTest/QtTest>

#include <span>

using namespace kelvane;
using Kind = AgentEvent::Kind;

namespace {

// The sequence number doubles as the timestamp, so a history whose events are numbered by size() +
// 1 rises in both, starting at 1.
AgentEvent stamped(qsizetype seq, Kind kind)
{
    return AgentEvent(SessionID(QStringLiteral("A")), quint64(seq), Timestamp(double(seq)), BackendID::claudeCode,
                      std::nullopt, std::move(kind));
}

// The argument goes under "command" for Bash and under "file_path" for other tools, so call("e1",
// "Edit", "a") holds {"file_path": "a"}. Changing the argument changes the call's content while
// its ID stays.
ToolCall call(const QString &id, const QString &name, const QString &argument)
{
    const char *key = name == QLatin1String("Bash") ? "command" : "file_path";
    return {id, name, JSONValue::object({{QString::fromLatin1(key), argument}}), std::nullopt};
}

Kind started(const QString &id, const QString &name, const QString &argument = QStringLiteral("x"))
{
    return Kind::toolCallStarted(call(id, name, argument));
}

// Takes its own argument, so a completion may differ from the start with the same ID; one row
// below starts two edits with "x" and completes them with "y" and "z".
Kind completed(const QString &id, const QString &name, const QString &argument = QStringLiteral("x"))
{
    return Kind::toolCallCompleted(call(id, name, argument));
}

Kind text(const QString &message, const QString &chunk)
{
    return Kind::assistantText({message, chunk, true, std::nullopt});
}

// One turn of a streaming agent: its reply, a run of three calls with results, a lock note,
// usage and the final reply.
QList<Kind> turn(int n)
{
    // The number goes into the message and call IDs, so turns never share one: turn(4) has the
    // calls r4, b4 and e4.
    const QString t = QString::number(n);
    QList<Kind> kinds{text("reply-" + t, "Reading "), text("reply-" + t, "the grammar")};
    for (const auto &[id, name] : {std::pair{"r", "Read"}, std::pair{"b", "Bash"}, std::pair{"e", "Edit"}}) {
        const QString callID = QString::fromLatin1(id) + t;
        const QString tool = QString::fromLatin1(name);
        // Start, completion and result for three tools make the nine call events that the last
        // test counts.
        kinds << started(callID, tool, "src/parser.cpp " + t) << completed(callID, tool, "src/parser.cpp " + t)
              << Kind::toolResult({callID, JSONValue(QStringLiteral("int parse();")), false});
    }
    NoteEvent lock;
    lock.text = QStringLiteral("Acquired lock on src/parser.cpp");
    lock.lockEvent = true;
    // The closing text, with the next turn's opening text, keeps the runs of neighbouring turns
    // apart, so a history has one unit per turn.
    kinds << Kind::note(lock) << Kind::usage(Usage{qint64(10), {}, {}, qint64(5), {}, {}, {}}) << text("final-" + t, "Done.");
    return kinds;
}

// Drops the keys and flags that ToolSummaryUnits adds, leaving what summarizableUnits() returns.
// The units are copied, so a snapshot taken before catchUp() still holds the old values
// afterwards.
std::vector<TranscriptProjection::ToolUnit> unitsOf(const ToolSummaryUnits &units)
{
    std::vector<TranscriptProjection::ToolUnit> result;
    for (const ToolSummaryUnits::Unit &unit : units.units())
        result.push_back(unit.unit);
    return result;
}

} // namespace

// The yardstick is TranscriptProjection::summarizableUnits() over the complete history: units kept
// event by event must equal what it derives from scratch. The key tests then check which summaries
// are wanted, current or dropped as those units change.
class TestToolSummaryUnits final : public QObject
{
    Q_OBJECT

private slots:
    void followTheWholeHistory_data();
    void followTheWholeHistory();
    void keysOfAGrowingGroup();
    void historicalUnitsAreNotCurrent();
    void aLongChatDerivesOnlyItsLastUnit_data();
    void aLongChatDerivesOnlyItsLastUnit();
};

void TestToolSummaryUnits::followTheWholeHistory_data()
{
    QTest::addColumn<QList<Kind>>("kinds");
    QTest::newRow("a growing group")
        << QList<Kind>{text("m1", "Looking"), started("b1", "Bash"), completed("b1", "Bash"), started("b2", "Bash"),
                       completed("b2", "Bash"), text("m2", "Done")};
    QTest::newRow("groups split by text")
        << QList<Kind>{completed("e1", "Edit"), completed("e2", "Edit"), text("m1", "then"), completed("r1", "Read"),
                       text("m2", "and"), completed("b1", "Bash")};
    // The completions arrive after a text but belong to calls started before it, so an event at
    // the end of the history can change an older group.
    QTest::newRow("a call finished after later text")
        << QList<Kind>{started("e1", "Edit"), started("e2", "Edit"), text("m1", "waiting"),
                       completed("e1", "Edit", "y"), completed("e2", "Edit", "z")};
    QTest::newRow("results and usage inside a run")
        << QList<Kind>{started("b1", "Bash"), Kind::toolResult({"b1", JSONValue(QStringLiteral("ok")), false}),
                       Kind::usage(Usage{qint64(10), {}, {}, qint64(5), {}, {}, {}}), completed("b1", "Bash"),
                       completed("b2", "Bash")};
}

void TestToolSummaryUnits::followTheWholeHistory()
{
    QFETCH(QList<Kind>, kinds);
    ToolSummaryUnits units;
    // Starting from an empty history leaves all the work to catchUp().
    units.reset({}, ToolSummaryScope::all, {});
    QList<AgentEvent> history;
    for (const Kind &kind : kinds) {
        history.append(stamped(history.size() + 1, kind));
        const std::vector<TranscriptProjection::ToolUnit> before = unitsOf(units);
        // Returns the index of the first unit that may have changed; those before it are held
        // against the snapshot below.
        const qsizetype first = units.catchUp(history);
        const std::vector<TranscriptProjection::ToolUnit> expected =
            TranscriptProjection::summarizableUnits(std::span<const AgentEvent>(history.cbegin(), history.cend()));
        // Compared after each event, so a wrong state in between fails even if a later event would
        // repair it.
        QCOMPARE(unitsOf(units), expected);
        // Units before the first reported one are unchanged.
        for (qsizetype i = 0; i < first && size_t(i) < before.size(); ++i)
            QCOMPARE(expected[size_t(i)], before[size_t(i)]);
    }
    // A rebuild from the whole history gives the same.
    ToolSummaryUnits rebuilt;
    rebuilt.reset(history, ToolSummaryScope::all, {});
    QCOMPARE(unitsOf(rebuilt), unitsOf(units));
}

void TestToolSummaryUnits::keysOfAGrowingGroup()
{
    ToolSummaryUnits units;
    units.reset({}, ToolSummaryScope::all, {});
    QList<AgentEvent> history{stamped(1, completed("e1", "Edit", "a")), stamped(2, completed("e2", "Edit", "b"))};
    (void)units.catchUp(history);
    // Copied out, because the next catchUp() replaces this signature in the unit.
    const quint64 two = units.units().front().familySignatures.front();
    QVERIFY(units.wantsFamily(two));
    QVERIFY(units.isCurrentFamily(two));
    (void)units.takeDropped();

    // The drops so far were emptied just above, so the report below comes from these two events
    // alone.
    history.append(stamped(3, completed("b1", "Bash", "make")));
    history.append(stamped(4, completed("e3", "Edit", "c")));
    (void)units.catchUp(history);
    // The Bash call between the edits does not split the group: all four calls are one unit.
    QCOMPARE(units.units().size(), size_t(1));
    const ToolSummaryUnits::Unit &unit = units.units().front();
    // A Bash call is wanted by its own ID, while the edits share one family signature.
    QCOMPARE(unit.blockIDs, QStringList{"b1"});
    QCOMPARE(unit.callKeys, QList<quint64>{ToolSummaryUnits::callKey(call("b1", "Bash", "make"))});
    QCOMPARE(unit.familySignatures.size(), 1);
    const ToolSummaryUnits::Dropped dropped = units.takeDropped();
    // The third edit gives the family a new signature, so the one for two edits is no longer
    // wanted. No block is dropped, since b1 has just arrived.
    QCOMPARE(dropped.familySignatures, QSet<quint64>{two});
    QVERIFY(dropped.blockIDs.isEmpty());
    QVERIFY(!units.wantsFamily(two));
    QVERIFY(units.wantsBlock(QStringLiteral("b1")));

    // Shell only: the edits want nothing.
    units.reset(history, ToolSummaryScope::bashOnly, {});
    QVERIFY(units.units().front().familySignatures.isEmpty());
    QVERIFY(units.wantsBlock(QStringLiteral("b1")));
}

void TestToolSummaryUnits::historicalUnitsAreNotCurrent()
{
    const QList<AgentEvent> history{stamped(1, completed("b1", "Bash", "ls")), stamped(2, text("m1", "so")),
                                    stamped(3, completed("b2", "Bash", "make"))};
    const std::vector<TranscriptProjection::ToolUnit> all =
        TranscriptProjection::summarizableUnits(std::span<const AgentEvent>(history.cbegin(), history.cend()));
    ToolSummaryUnits units;
    // The last argument names units by signature. Only the first is listed, so b1 becomes
    // historical while b2, after the text, does not.
    units.reset(history, ToolSummaryScope::bashOnly, {all.front().signature});
    QVERIFY(units.units().front().historical);
    // Wanted and current differ: a historical block keeps its key but does not count as current.
    QVERIFY(units.wantsBlock(QStringLiteral("b1")));
    QVERIFY(!units.isCurrentBlock(QStringLiteral("b1")));
    QVERIFY(units.isCurrentBlock(QStringLiteral("b2")));
}

void TestToolSummaryUnits::aLongChatDerivesOnlyItsLastUnit_data()
{
    QTest::addColumn<int>("turns");
    QTest::newRow("a short chat") << 1;
    QTest::newRow("a long chat") << 300;
}

// Streaming one more turn derives the units it changes, as many in a long chat as in a short
// one, and the units kept are those of the whole history projected anew.
void TestToolSummaryUnits::aLongChatDerivesOnlyItsLastUnit()
{
    QFETCH(int, turns);
    QList<AgentEvent> history;
    // Turns are numbered from 0, so 300 turns use 0 to 299 and the turn streamed below, number
    // 300, brings fresh IDs.
    for (int n = 0; n < turns; ++n) {
        for (const Kind &kind : turn(n))
            history.append(stamped(history.size() + 1, kind));
    }
    ToolSummaryUnits units;
    units.reset(history, ToolSummaryScope::all, {});
    QCOMPARE(units.units().size(), size_t(turns));
    const std::vector<TranscriptProjection::ToolUnit> before = unitsOf(units);

    // Read after reset(), so that only the work of the streamed turn is counted.
    const qint64 derived = units.derivedUnits();
    qint64 mostInOneEvent = 0;
    for (const Kind &kind : turn(turns)) {
        history.append(stamped(history.size() + 1, kind));
        const qint64 from = units.derivedUnits();
        const qsizetype first = units.catchUp(history);
        // The old units have the indexes 0 to turns - 1, so a smaller result would mean that a
        // finished turn was touched.
        QVERIFY(first >= qsizetype(turns));
        mostInOneEvent = std::max(mostInOneEvent, units.derivedUnits() - from);
    }
    // Each of the run's nine call events derives the new unit again.
    QCOMPARE(units.derivedUnits() - derived, qint64(9));
    // The turn has 14 events. Nine derivations with at most one per event mean that nine events
    // derive the unit once and the other five, the texts, note and usage, derive nothing.
    QCOMPARE(mostInOneEvent, qint64(1));

    const std::vector<TranscriptProjection::ToolUnit> expected =
        TranscriptProjection::summarizableUnits(std::span<const AgentEvent>(history.cbegin(), history.cend()));
    QCOMPARE(unitsOf(units), expected);
    QVERIFY(std::equal(before.cbegin(), before.cend(), expected.cbegin()));
    // The nine call events fold into three calls, as start, completion and result share an ID.
    QCOMPARE(units.units().back().unit.calls.size(), 3);
}

QTEST_GUILESS_MAIN(TestToolSummaryUnits)
#include "tst_toolsummaryunits.moc"
