#include "Backends/Claude/ClaudeStreamDecoder.h"
#include "HandlerRig.h"
#include "TestEnvironment.h"
#include "Transcript/ConversationExport.h"
#include "Transcript/TranscriptProjection.h"

#include <QtTest/QtTest>

using namespace kelvane;
using test::Phone;
using test::Rig;

namespace {

const SessionID kChat(QStringLiteral("S1"));

// A recorded output through the real decoder, as the transcript keeps it.
QList<AgentEvent> decodedFixture(const QString &name)
{
    ClaudeStreamDecoder decoder;
    QList<AgentEvent> events;
    quint64 seq = 0;
    for (const QByteArray &line : test::readFixture(name).split('\n')) {
        for (ClaudeStreamDecoder::Decoded &decoded : decoder.decode(line))
            events.append(AgentEvent(kChat, ++seq, Timestamp(1000 + qint64(seq)), BackendID::claudeCode,
                                     decoded.nativeType, std::move(decoded.kind)));
    }
    return events;
}

QStringList assistantTexts(const TranscriptRows &rows)
{
    QStringList texts;
    for (const TranscriptItem &row : rows) {
        if (const auto *assistant = row.as<TranscriptItem::Assistant>())
            texts.append(assistant->text);
    }
    return texts;
}

// The conversation section's replies, one per entry.
QStringList exportedReplies(const QList<AgentEvent> &events)
{
    Session session(kChat, ProjectID(QStringLiteral("P1")), BackendID::claudeCode, Timestamp(1000));
    const QString document = ConversationExport::markdown(session, std::nullopt, events);
    const QString marker = QStringLiteral(" **Assistant:** ");
    QStringList replies;
    for (qsizetype at = document.indexOf(marker); at >= 0; at = document.indexOf(marker, at + 1)) {
        const qsizetype start = at + marker.size();
        replies.append(document.mid(start, document.indexOf(QStringLiteral("\n\n`#"), start) - start));
    }
    return replies;
}

// What a phone shows after the feed: the chunks folded as the protocol says, a partial one
// appended to its message's text and a complete one taking the text's place.
QStringList phoneReplies(const QList<AgentEvent> &events, Verbosity verbosity)
{
    std::vector<QString> order;
    QHash<QString, QString> texts;
    const auto fold = [&](const QList<AgentEvent> &batch) {
        for (const AgentEvent &event : batch) {
            if (!event.kind().is(AgentEvent::Kind::Case::assistantText))
                continue;
            const TextChunk &chunk = *event.kind().as<TextChunk>();
            if (!texts.contains(chunk.messageID))
                order.push_back(chunk.messageID);
            if (chunk.isPartial)
                texts[chunk.messageID] += chunk.text;
            else
                texts[chunk.messageID] = chunk.text;
        }
    };

    Rig rig;
    // The first half comes with the snapshot, the rest live: the feed joins across the two.
    const qsizetype half = events.size() / 2;
    SessionSnapshot snapshot;
    snapshot.summary.sessionID = kChat;
    snapshot.recentEvents = events.mid(0, half);
    rig.bridge->snapshots.insert(kChat, snapshot);
    Phone phone = rig.welcomed(DeviceScope::view);
    Subscribe subscribe;
    subscribe.sessionID = kChat;
    subscribe.verbosity = verbosity;
    phone.send(ClientMsg(subscribe));
    const std::optional<HostMsg> first = phone.receive();
    if (!first || !first->as<SessionSnapshot>())
        return {QStringLiteral("(no snapshot)")};
    fold(first->as<SessionSnapshot>()->recentEvents);
    // The dashboard behind the events marks the end of what they bring.
    if (!rig.bridge->push(HostBroadcast::events(kChat, events.mid(half)))
        || !rig.bridge->push(HostBroadcast::dashboard({})))
        return {QStringLiteral("(push refused)")};
    while (const std::optional<HostMsg> message = phone.receive()) {
        if (message->as<DashboardSnapshot>())
            break;
        if (const auto *batch = message->as<EventBatch>())
            fold(batch->events);
    }
    QStringList replies;
    for (const QString &id : order)
        replies.append(texts.value(id));
    return replies;
}

} // namespace

class TestClaudeReplyBlocks final : public QObject
{
    Q_OBJECT

private slots:
    void joined_data();
    void joined();
};

void TestClaudeReplyBlocks::joined_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("replies");

    QTest::newRow("blocks of one message, whole lines")
        << "claude/multi-block-reply.jsonl"
        << QStringList{QStringLiteral("The parser lives in src/parse.c, and the lexer beside it.\n\nBoth are small."),
                       QStringLiteral("Anything else?")};
    // Each block streamed, then its whole form: the whole form refines its own part only.
    QTest::newRow("streamed blocks, each refined")
        << "claude/multi-block-streamed.jsonl" << QStringList{QStringLiteral("First part. Second part.")};
}

void TestClaudeReplyBlocks::joined()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, replies);
    const QList<AgentEvent> events = decodedFixture(fixture);

    QCOMPARE(assistantTexts(TranscriptProjection::items(events)), replies);

    // The window's list folds one event at a time; after each block the row holds all so far.
    IncrementalTranscriptProjection incremental;
    for (const AgentEvent &event : events)
        incremental.append(event);
    QCOMPARE(assistantTexts(incremental.items()), replies);

    QCOMPARE(exportedReplies(events), replies);
    for (const Verbosity verbosity : {Verbosity::full, Verbosity::coalesced})
        QCOMPARE(phoneReplies(events, verbosity), replies);
}

QTEST_GUILESS_MAIN(TestClaudeReplyBlocks)
#include "tst_claudereplyblocks.moc"
