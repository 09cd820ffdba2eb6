// The launch scan of chat transcripts: activity per local day, the last reply, and the parallel
// preparation of many transcripts.

#include "AppStore/AppStore.h"
#include "Await.h"
#include "TestEnvironment.h"
#include "TranscriptFiles.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

const SessionID kChat(QStringLiteral("C"));
// Two hours east of UTC, without daylight saving.
const QTimeZone kZone(7200);

// The default time is 2023-11-14 22:13:20 UTC, which is 00:13:20 on 15 November in the zone above.
// An event without a time of its own thus falls on the local day that localMidnight() starts,
// while UTC still has the day before.
AgentEvent event(AgentEvent::Kind kind, double unixSeconds = 1'700'000'000)
{
    return AgentEvent(kChat, 0, Timestamp::fromUnixSeconds(unixSeconds), BackendID::claudeCode, std::nullopt,
                      std::move(kind));
}

AgentEvent user(const QString &text, double unixSeconds = 1'700'000'000)
{
    return event(AgentEvent::Kind::userText(TextChunk{QStringLiteral("u"), text, false, std::nullopt}), unixSeconds);
}

// A partial text is a fragment of a reply still being written. The time is not a parameter, so
// every reply carries the default one.
AgentEvent assistant(const QString &text, bool partial = false)
{
    return event(AgentEvent::Kind::assistantText(TextChunk{QStringLiteral("a"), text, partial, std::nullopt}));
}

// Only the input tokens are set, so the totals the tests expect are plain sums of the numbers
// passed in.
AgentEvent usage(qint64 tokens, double unixSeconds = 1'700'000'000)
{
    Usage usage;
    usage.inputTokens = tokens;
    return event(AgentEvent::Kind::usage(usage), unixSeconds);
}

// Local midnight of 2023-11-15 in the zone above, as seconds since 1970.
double localMidnight()
{
    // This is 22:00 UTC on 14 November, or 1699999200. The zone has a fixed offset, so adding or
    // taking away 86400 seconds gives the neighbouring midnight exactly.
    return double(QDateTime(QDate(2023, 11, 15), QTime(0, 0), kZone).toSecsSinceEpoch());
}

QString writeTranscript(const TestEnvironment &env, const QString &id, const QList<AgentEvent> &events)
{
    const QString path = env.path(QStringLiteral("sessions/%1/transcript.jsonl").arg(id));
    SessionHeader header;
    header.sessionID = SessionID(id);
    header.worktree = env.root();
    // The qualifier is needed: this function has the same name and would hide the shared helper,
    // which takes other arguments.
    test::writeTranscript(path, header, events);
    return path;
}

} // namespace

// The counting and last-reply tests work on event lists in memory. The others write real
// transcripts to a temporary environment and check what the preparation reads back.
class TestAppStoreScan final : public QObject
{
    Q_OBJECT

private slots:
    void messagesCountByLocalDay();
    void tokensCountOnlyPositiveTotals();
    void lastReply_data();
    void lastReply();
    void emptyInputGivesNothing();
    void missingFileGivesAnEmptyEntry();
    void manyTranscriptsAnyParallelism();
    void currentEntryIsOnlyChecked_data();
    void currentEntryIsOnlyChecked();
};

void TestAppStoreScan::messagesCountByLocalDay()
{
    // The times lie close around local midnight, which is 22:00 UTC. Days cut by UTC would put the
    // first five events on one day and fail.
    const double midnight = localMidnight();
    // The last one steps back over midnight, then one comes a day later.
    const QList<AgentEvent> events{user(QStringLiteral("late"), midnight - 60), user(QStringLiteral("early"), midnight + 60),
                                   user(QStringLiteral("again"), midnight + 120), assistant(QStringLiteral("ok")),
                                   user(QStringLiteral("clock went back"), midnight - 1),
                                   user(QStringLiteral("next day"), midnight + 86400 + 1)};
    const AppStore::ActivityContribution counts = AppStore::activityContribution(events, kZone);
    // Six events give five messages, because the assistant's reply is not counted.
    QCOMPARE(counts.messages, 5);
    // Each day is keyed by its local midnight. The two events before midnight share a day although
    // others lie between them in the list, so the count cannot rely on times that only rise.
    const std::map<Timestamp, qint64> expected{
        {Timestamp::fromUnixSeconds(midnight - 86400), 2},
        {Timestamp::fromUnixSeconds(midnight), 2},
        {Timestamp::fromUnixSeconds(midnight + 86400), 1},
    };
    QCOMPARE(counts.messagesByDay, expected);
    QCOMPARE(counts.tokens, 0);
    // Without tokens there is no entry for the day at all, rather than an entry of zero.
    QVERIFY(counts.tokensByDay.empty());
}

void TestAppStoreScan::tokensCountOnlyPositiveTotals()
{
    const double midnight = localMidnight();
    // The first day gets 0 + 100 + 50 = 150. The second has only a zero, so it must not appear in
    // the map.
    const QList<AgentEvent> events{usage(0, midnight + 10), usage(100, midnight + 20), usage(50, midnight + 30),
                                   usage(0, midnight + 86400 + 5)};
    const AppStore::ActivityContribution counts = AppStore::activityContribution(events, kZone);
    QCOMPARE(counts.tokens, 150);
    const std::map<Timestamp, qint64> expected{{Timestamp::fromUnixSeconds(midnight), 150}};
    QCOMPARE(counts.tokensByDay, expected);
    QCOMPARE(counts.messages, 0);
}

void TestAppStoreScan::lastReply_data()
{
    QTest::addColumn<QList<AgentEvent>>("events");
    QTest::addColumn<std::optional<QString>>("reply");

    // The reply comes back with its outer spaces; only the test for blankness looks past them.
    QTest::newRow("kept as written") << QList<AgentEvent>{user("q"), assistant("  Done.  ")}
                                     << std::optional<QString>(QStringLiteral("  Done.  "));
    QTest::newRow("blank") << QList<AgentEvent>{user("q"), assistant(" \n ")} << std::optional<QString>();
    // The finished answer belongs to q1. After q2 there is only a fragment, so there is no reply,
    // and the older answer must not stand in for it.
    QTest::newRow("only fragments after the last message")
        << QList<AgentEvent>{user("q1"), assistant("First answer."), user("q2"), assistant("Thinking", true)}
        << std::optional<QString>();
    // With no user message to start from, the whole list counts: the last finished text wins and
    // the fragment after it is passed over.
    QTest::newRow("no message at all") << QList<AgentEvent>{assistant("One."), assistant("Two."), assistant("th", true)}
                                       << std::optional<QString>(QStringLiteral("Two."));
    QTest::newRow("nothing") << QList<AgentEvent>{} << std::optional<QString>();
}

void TestAppStoreScan::lastReply()
{
    QFETCH(QList<AgentEvent>, events);
    QFETCH(std::optional<QString>, reply);
    QCOMPARE(AppStore::lastReply(events), reply);
}

void TestAppStoreScan::emptyInputGivesNothing()
{
    // With no work to hand out the call still has to finish, or this await would hang.
    QVERIFY(await(AppStore::prepareSessions({}, kZone, 2)).isEmpty());
}

void TestAppStoreScan::missingFileGivesAnEmptyEntry()
{
    TestEnvironment env;
    const auto prepared =
        await(AppStore::prepareSessions({{kChat, env.path(QStringLiteral("nowhere.jsonl"))}}, kZone, 2));
    QCOMPARE(prepared.size(), 1);
    const AppStore::PreparedSession &entry = prepared.value(kChat);
    // A missing file and a failed read are told apart: the chat still gets an entry, with only the
    // first flag set.
    QVERIFY(entry.fileMissing);
    QVERIFY(!entry.readError);
    QCOMPARE(entry.eventCount, 0);
    QVERIFY(!entry.lastEventSeq);
    QVERIFY(!entry.lastReply);
    QCOMPARE(entry.messageCount, 0);
    QCOMPARE(entry.tokenCount, 0);
    QVERIFY(entry.activityByDay.empty());
}

void TestAppStoreScan::manyTranscriptsAnyParallelism()
{
    TestEnvironment env;
    QList<std::pair<SessionID, QString>> chats;
    for (int i = 0; i < 40; ++i) {
        const QString id = QStringLiteral("C%1").arg(i);
        QList<AgentEvent> events;
        // The histories differ in length so that mixed-up results show. For C7, 7 % 5 = 2 gives
        // three rounds: three messages, 10 + 20 + 30 = 60 tokens, nine events and the last reply
        // r2.
        for (int m = 0; m <= i % 5; ++m)
            events << user(QStringLiteral("m")) << usage(10 * (m + 1)) << assistant(QStringLiteral("r%1").arg(m));
        chats.append({SessionID(id), writeTranscript(env, id, events)});
    }
    // A chat named twice gives one entry.
    chats.append(chats.first());

    const auto serial = await(AppStore::prepareSessions(chats, kZone, 1));
    const auto parallel = await(AppStore::prepareSessions(chats, kZone, 4));
    QCOMPARE(serial.size(), 40);
    // The run with one worker is the reference; whole entries are compared, so the order in which
    // workers finish must leave no trace.
    QCOMPARE(parallel, serial);
    const AppStore::PreparedSession &c7 = serial.value(SessionID(QStringLiteral("C7")));
    QCOMPARE(c7.messageCount, 3);
    QCOMPARE(c7.tokenCount, 60);
    QCOMPARE(c7.eventCount, 9);
    QVERIFY(c7.counted);
    QCOMPARE(c7.lastReply, std::optional<QString>(QStringLiteral("r2")));
    QVERIFY(c7.complete);
}

void TestAppStoreScan::currentEntryIsOnlyChecked_data()
{
    QTest::addColumn<std::optional<quint64>>("currentSeq");
    QTest::addColumn<QByteArray>("appended"); // after the three events
    QTest::addColumn<bool>("counted");
    QTest::addColumn<qint64>("lastSeq");

    // The typed variable is needed because a data column takes values of its exact type; a bare
    // std::nullopt would not match.
    const std::optional<quint64> none;
    QTest::newRow("no current entry") << none << QByteArray() << true << qint64(3);
    // This is the one row where the whole read is skipped: the last number in the file equals the
    // entry's and the file ends cleanly.
    QTest::newRow("ends at the entry's seq") << std::optional<quint64>(3) << QByteArray() << false << qint64(3);
    QTest::newRow("grew since") << std::optional<quint64>(2) << QByteArray() << true << qint64(3);
    // The file ends before the entry's number, so the entry cannot describe it and the transcript
    // is counted anew.
    QTest::newRow("entry made at a later seq") << std::optional<quint64>(9) << QByteArray() << true << qint64(3);
    // A cut-off append: only the whole read knows what is left.
    QTest::newRow("torn end") << std::optional<quint64>(3) << QByteArray("{\"seq\":4,") << true << qint64(3);
}

void TestAppStoreScan::currentEntryIsOnlyChecked()
{
    QFETCH(std::optional<quint64>, currentSeq);
    QFETCH(QByteArray, appended);
    QFETCH(bool, counted);
    QFETCH(qint64, lastSeq);

    TestEnvironment env;
    const QString path = writeTranscript(env, QStringLiteral("C"), {user(QStringLiteral("q")), usage(40), assistant("Done.")});
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        // An empty array leaves the file as it was. Leaving the block closes the file, so the
        // appended bytes are on disk before the scan.
        file.write(appended);
    }
    const AppStore::PreparedSession entry = AppStore::prepareSession(kChat, path, kZone, currentSeq);
    QCOMPARE(entry.counted, counted);
    // The last number is filled in even when nothing was counted. With the torn end it stays 3, as
    // the cut-off line is not taken for an event.
    QCOMPARE(entry.lastEventSeq, std::optional<quint64>(quint64(lastSeq)));
    QVERIFY(!entry.readError);
    // A checked entry leaves its counts at zero and has no reply; a counted one has the one
    // message, 40 tokens and three events written above.
    QCOMPARE(entry.messageCount, counted ? 1 : 0);
    QCOMPARE(entry.tokenCount, counted ? 40 : 0);
    QCOMPARE(entry.lastReply.has_value(), counted);
    QCOMPARE(entry.eventCount, counted ? 3 : 0);
}

QTEST_GUILESS_MAIN(TestAppStoreScan)
#include "tst_appstorescan.moc"
