// The session controller's ingestion and runs, over a gated backend, a fake metadata store and
// a real transcript file.
#include "Await.h"
#include "Coding/JSONCoding.h"
#include "Process/BackendError.h"
#include "Records/OrchestrationMode.h"
#include "SessionControllerFixture.h"
#include "Settings/SettingsKeys.h"
#include "TestEnvironment.h"

#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QSemaphore>
#include <QtTest/QTest>

#include <csignal>
#include <sys/resource.h>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;
using Kind = AgentEvent::Kind;
using Fixture = test::SessionControllerFixture;
using Op = test::FakeMetadataStore::Operation;

// Lets the enum travel through the QVariant-based columns that addColumn and QFETCH use.
Q_DECLARE_METATYPE(Case)

namespace {

// Ceiling in milliseconds for the awaited controller calls in this suite, where the backend is a
// fake and no process is launched.
constexpr int kControllerLimitMs = 5000;

// Sets the outcome and leaves the other fields at their defaults.
RunFinished finishedWith(RunFinished::Outcome outcome)
{
    RunFinished f;
    f.outcome = outcome;
    return f;
}

// One event of every kind, by its case.
Kind sampleKind(Case c)
{
    // There is no default branch, so a compiler that checks enum switches can point out a kind
    // added later. A value that is no enumerator would reach Q_UNREACHABLE, which is undefined
    // behaviour; derivedStatus() casts plain integers to Case and must stay within the enum.
    switch (c) {
    case Case::sessionStarted:
        return Kind::sessionStarted(
            {QStringLiteral("native-1"), QStringLiteral("opus"), QStringLiteral("/w"), {}, std::nullopt});
    case Case::userText:
        return Kind::userText({QStringLiteral("u"), QStringLiteral("hello"), false, std::nullopt});
    case Case::assistantText:
        return Kind::assistantText({QStringLiteral("m"), QStringLiteral("Hi"), false, std::nullopt});
    case Case::thinking:
        return Kind::thinking({QStringLiteral("t"), QStringLiteral("hmm"), true, std::nullopt});
    case Case::toolCallStarted:
        return Kind::toolCallStarted({QStringLiteral("c1"), QStringLiteral("Read"), JSONValue::Object(), std::nullopt});
    case Case::toolCallInputDelta:
        return Kind::toolCallInputDelta({QStringLiteral("c1"), QStringLiteral("{")});
    case Case::toolCallCompleted:
        return Kind::toolCallCompleted(
            {QStringLiteral("c1"), QStringLiteral("Read"), JSONValue::Object(), std::nullopt});
    case Case::toolResult:
        return Kind::toolResult({QStringLiteral("c1"), JSONValue(QStringLiteral("ok")), false});
    case Case::fileChange:
        return Kind::fileChange({QStringLiteral("a.txt"), FileChange::ChangeKind::add, std::nullopt, std::nullopt});
    case Case::approvalRequested:
        // The ID A1 and the resolver mac-ui below reappear literally in the store lines that
        // ingestOrder_data() expects.
        return Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("A1")));
    case Case::approvalResolved:
        return Kind::approvalResolved(
            {ApprovalID(QStringLiteral("A1")), Decision::allow(), QStringLiteral("mac-ui"), Timestamp(901)});
    case Case::usage:
        return Kind::usage(Usage{qint64(10), {}, {}, qint64(5), {}, {}, {}});
    case Case::rateLimit:
        return Kind::rateLimit(RateLimit{QStringLiteral("allowed"), {}, {}, {}, {}});
    case Case::turnCompleted:
        return Kind::turnCompleted({QStringLiteral("end_turn"), std::nullopt});
    case Case::runFinished:
        return Kind::runFinished(finishedWith(RunFinished::Outcome::completed));
    case Case::error:
        // The first field marks the error as not recoverable, which is what moves a chat to the
        // error status. derivedStatus() builds the recoverable variant itself.
        return Kind::error({false, QStringLiteral("boom"), std::nullopt});
    case Case::note:
        // The first true is the autoship flag; ingestOrder() relies on it when it expects
        // lastEventWasAutoship for the note row.
        return Kind::note({QStringLiteral("Autoship: shipped"), std::nullopt, true, false, std::nullopt});
    case Case::raw:
        return Kind::raw({JSONValue(QStringLiteral("x"))});
    }
    Q_UNREACHABLE();
}

// Reduces events to their kinds, so that a whole sequence can be compared at once without spelling
// out payloads.
QList<Case> cases(const QList<AgentEvent> &events)
{
    QList<Case> result;
    for (const AgentEvent &event : events)
        result.append(event.kind().kindCase());
    return result;
}

QList<quint64> seqs(const QList<AgentEvent> &events)
{
    QList<quint64> result;
    for (const AgentEvent &event : events)
        result.append(event.seq());
    return result;
}

// Gives an empty string for an event whose payload is not a text chunk, so a wrong kind shows up
// as a failed comparison and not as a null dereference.
QString textOf(const AgentEvent &event)
{
    const auto *chunk = event.kind().as<TextChunk>();
    return chunk ? chunk->text : QString();
}

} // namespace

// Each test builds its own Fixture, so no controller, store or file carries over from one test to
// the next. A slot ending in _data supplies the rows for the slot of the same name, which runs
// once per row.
class TestSessionController final : public QObject
{
    Q_OBJECT

private slots:
    void ingestOrder_data();
    void ingestOrder();
    void derivedStatus_data();
    void derivedStatus();
    void sessionStartedFields_data();
    void sessionStartedFields();
    void autoshipFlagLastsOneEvent();
    void subscriptions();
    void snapshotListsApprovalsOldestFirst();
    void startRecordsTheUserMessageThenTheStream();
    void streamThatThrowsAtOnce_data();
    void streamThatThrowsAtOnce();
    void resolutionForAnUnknownRequest();
    void serialisedIngestionKeepsSeqOrder();
    void aSlowFlushHoldsOnlyRequestsAndDecisions_data();
    void aSlowFlushHoldsOnlyRequestsAndDecisions();
    void failedAppendKeepsLastSeq();
    void fullDiskRefusesTheNextTurnUntilThereIsRoom();
    void refusedEventLeavesTheRestOfItsBatch();
    void failingStoreStillIngests();
    void runSpecEffort_data();
    void runSpecEffort();
    void resumeAndRepeatedStart();
    void sandboxFlags_data();
    void sandboxFlags();
    void systemPromptAdditions_data();
    void systemPromptAdditions();
    void sandboxedChatDoesNotRunOnTheHost();
    void nonConversationalRunEndsItsSubscriptions();
};

// ---- Ingestion ----

void TestSessionController::ingestOrder_data()
{
    QTest::addColumn<Case>("kind");
    QTest::addColumn<SessionStatus>("status");
    // The fake store's log lines expected for one event, in order. A row with none still advances
    // the record in memory, but saves nothing: the store is written at checkpoints such as a
    // turn's end, not for streamed text or tool activity.
    QTest::addColumn<QStringList>("writes");

    using S = SessionStatus;
    const QStringList none;
    QTest::newRow("sessionStarted") << Case::sessionStarted << S::running << QStringList{"saveSession running seq=1"};
    QTest::newRow("userText") << Case::userText << S::running << none;
    QTest::newRow("assistantText") << Case::assistantText << S::running << none;
    QTest::newRow("thinking") << Case::thinking << S::running << none;
    QTest::newRow("toolCallStarted") << Case::toolCallStarted << S::running << none;
    QTest::newRow("toolCallInputDelta") << Case::toolCallInputDelta << S::running << none;
    QTest::newRow("toolCallCompleted") << Case::toolCallCompleted << S::running << none;
    QTest::newRow("toolResult") << Case::toolResult << S::running << none;
    QTest::newRow("fileChange") << Case::fileChange << S::running << none;
    // The request is written before the record that says the chat awaits approval.
    QTest::newRow("approvalRequested") << Case::approvalRequested << S::awaitingApproval
                                       << QStringList{"saveApproval A1", "saveSession awaitingApproval seq=1"};
    // No request came before this resolution, yet it is passed to the store and the chat counts as
    // running.
    QTest::newRow("approvalResolved") << Case::approvalResolved << S::running
                                      << QStringList{"resolveApproval A1 mac-ui", "saveSession running seq=1"};
    QTest::newRow("usage") << Case::usage << S::running << none;
    QTest::newRow("rateLimit") << Case::rateLimit << S::running << none;
    QTest::newRow("turnCompleted") << Case::turnCompleted << S::awaitingInput
                                   << QStringList{"saveSession awaitingInput seq=1"};
    // The fixture's chat is conversational unless told otherwise, so the end of a run leaves it
    // ready for another message and not finished.
    QTest::newRow("runFinished") << Case::runFinished << S::awaitingInput
                                 << QStringList{"saveSession awaitingInput seq=1"};
    QTest::newRow("error") << Case::error << S::error << QStringList{"saveSession error seq=1"};
    QTest::newRow("note") << Case::note << S::running << none;
    QTest::newRow("raw") << Case::raw << S::running << none;
}

// Append, then the record's fields, then the store, then history, then the subscribers: at
// every store write the file already holds the event and the history does not.
void TestSessionController::ingestOrder()
{
    QFETCH(Case, kind);
    QFETCH(SessionStatus, status);
    QFETCH(QStringList, writes);

    Fixture f;
    test::Subscription &seen = f.subscribe();
    f.controller->start(AgentInput()); // no user message: the first event is the backend's
    // The status changes inside start() itself, before the backend has delivered an event.
    QCOMPARE(f.controller->session().status, SessionStatus::running);

    QStringList observed;
    // Installed after start(), so that it sees just the writes caused by the event released below.
    // Each call records how far the event has come at that moment: lines in the file, events in
    // history, events at the subscriber.
    f.store->onWrite = [&](const QString &line) {
        observed.append(QStringLiteral("%1 file=%2 history=%3 seen=%4")
                            .arg(line)
                            .arg(f.fileEvents().size())
                            .arg(f.controller->transcriptSoFar().size())
                            .arg(seen.events.size()));
    };
    f.backend->release(sampleKind(kind));
    // Subscribers come last in the order under test, so once the event is here the earlier steps
    // are over and can be checked.
    QVERIFY(f.waitFor([&] { return seen.events.size() == 1; }));

    QStringList expected;
    // For approvalRequested this gives two lines, "saveApproval A1 file=1 history=0 seen=0" and
    // then the session line with the same suffix: both writes happen after the append and before
    // the event is shown.
    for (const QString &line : writes)
        expected.append(line + QStringLiteral(" file=1 history=0 seen=0"));
    QCOMPARE(observed, expected);

    // The fallback covers an empty history, where taking the first element would be invalid; the
    // comparisons below then have something to report on.
    const AgentEvent stamped = f.controller->transcriptSoFar().value(0, f.backend->event(Kind::raw({})));
    QCOMPARE(stamped.seq(), 1u);
    QCOMPARE(stamped.kind().kindCase(), kind);
    // File, history and subscriber must hold the same stamped event, not merely one of the same
    // kind.
    QCOMPARE(f.fileEvents(), QList<AgentEvent>{stamped});
    QCOMPARE(seen.events, QList<AgentEvent>{stamped});

    const Session &record = f.controller->session();
    QCOMPARE(record.status, status);
    QCOMPARE(record.lastSeq, 1u);
    QCOMPARE(record.updatedAt, f.lastTick());
    QCOMPARE(record.lastEventWasAutoship, kind == Case::note);
    QCOMPARE(f.controller->snapshot().pendingApprovals.size(), kind == Case::approvalRequested ? 1 : 0);
    QCOMPARE(record.backendSessionID,
             kind == Case::sessionStarted ? std::optional<QString>(QStringLiteral("native-1")) : std::nullopt);
    // The copy the store received equals the final record. That holds only if status, lastSeq and
    // the other fields were updated before the save, and if there was a single save.
    if (!writes.isEmpty())
        QCOMPARE(f.store->savedSessions, QList<Session>{record});
}

void TestSessionController::derivedStatus_data()
{
    QTest::addColumn<bool>("conversational");
    QTest::addColumn<SessionStatus>("current");
    QTest::addColumn<int>("event"); // a Case, or 100 + outcome for runFinished, 200 for a recoverable error
    QTest::addColumn<SessionStatus>("expected");

    using S = SessionStatus;
    using O = RunFinished::Outcome;
    // Outcomes are shifted by 100 to share one integer column with Case values, so Case values
    // have to stay below 100. derivedStatus() subtracts the same 100 again.
    const int finished = 100;
    QTest::newRow("conversational, interrupted run")
        << true << S::running << finished + int(O::interrupted) << S::interrupted;
    QTest::newRow("conversational, interrupted while approval waits")
        << true << S::awaitingApproval << finished + int(O::interrupted) << S::interrupted;
    // In a conversational chat even finished is not final: a completed run brings it back to
    // awaitingInput. The single-run row below, where finished stays, is the counterpart.
    QTest::newRow("conversational, completed run after finished")
        << true << S::finished << finished + int(O::completed) << S::awaitingInput;
    // Running out of turns is treated like completion, and the approval that was waiting no longer
    // counts.
    QTest::newRow("conversational, max turns")
        << true << S::awaitingApproval << finished + int(O::maxTurns) << S::awaitingInput;
    QTest::newRow("conversational, errored run") << true << S::running << finished + int(O::errored) << S::error;
    QTest::newRow("conversational, errored run in error") << true << S::error << finished + int(O::errored) << S::error;
    // Later output does not clear an error, although the same text would otherwise mean running.
    QTest::newRow("conversational, text in error") << true << S::error << int(Case::assistantText) << S::error;
    QTest::newRow("single run, completed") << false << S::running << finished + int(O::completed) << S::finished;
    QTest::newRow("single run, interrupted") << false << S::running << finished + int(O::interrupted) << S::interrupted;
    QTest::newRow("single run, finished stays") << false << S::finished << finished + int(O::errored) << S::finished;
    // A recoverable error leaves the status alone; the fatal one in the next row replaces it.
    QTest::newRow("recoverable error") << true << S::awaitingInput << 200 << S::awaitingInput;
    QTest::newRow("fatal error") << true << S::awaitingInput << int(Case::error) << S::error;
    // Usage and notes say nothing about progress, so they keep the current status, whereas the raw
    // event in the last row turns awaitingInput into running.
    QTest::newRow("usage") << true << S::awaitingApproval << int(Case::usage) << S::awaitingApproval;
    QTest::newRow("note") << true << S::idle << int(Case::note) << S::idle;
    QTest::newRow("raw") << true << S::awaitingInput << int(Case::raw) << S::running;
}

// Asks the controller for the next status directly, without a run, so a row can pair a current
// status with an event that would be hard to reach by playing a stream.
void TestSessionController::derivedStatus()
{
    QFETCH(bool, conversational);
    QFETCH(SessionStatus, current);
    QFETCH(int, event);
    QFETCH(SessionStatus, expected);

    Fixture::Options options;
    options.conversational = conversational;
    Fixture f(options);
    // The larger range has to be tested first, since 200 also satisfies event >= 100. So 200
    // becomes a recoverable error, 100 plus an outcome becomes runFinished with that outcome, and
    // anything lower is a Case value.
    Kind kind = event >= 200   ? Kind::error({true, QStringLiteral("retrying"), std::nullopt})
                : event >= 100 ? Kind::runFinished(finishedWith(RunFinished::Outcome(event - 100)))
                               : sampleKind(Case(event));
    QCOMPARE(f.controller->derivedStatus(current, kind), expected);
}

void TestSessionController::sessionStartedFields_data()
{
    QTest::addColumn<std::optional<QString>>("storedModel");
    QTest::addColumn<std::optional<QString>>("nativePath");
    QTest::addColumn<std::optional<QString>>("expectedModel");

    const std::optional<QString> none;
    // The event reports model M in both rows. It is adopted only where the record has no model; in
    // the second row the stored N wins.
    QTest::newRow("no model yet") << none << std::optional<QString>(QStringLiteral("/n/t.jsonl"))
                                  << std::optional<QString>(QStringLiteral("M"));
    QTest::newRow("model kept") << std::optional<QString>(QStringLiteral("N")) << none
                                << std::optional<QString>(QStringLiteral("N"));
}

void TestSessionController::sessionStartedFields()
{
    QFETCH(std::optional<QString>, storedModel);
    QFETCH(std::optional<QString>, nativePath);
    QFETCH(std::optional<QString>, expectedModel);

    Fixture::Options options;
    options.session = [&](Session &s, const auto &) {
        s.model = storedModel;
        // A path left by an earlier session, so that the row without a native path can show it
        // being cleared.
        s.nativeTranscriptPath = QStringLiteral("/old/native.jsonl");
    };
    Fixture f(options);
    f.controller->start(AgentInput());
    f.backend->release(
        Kind::sessionStarted({QStringLiteral("S"), QStringLiteral("M"), QStringLiteral("/w"), {}, nativePath}));
    QVERIFY(f.waitFor([&] { return f.controller->transcriptSoFar().size() == 1; }));

    const Session &record = f.controller->session();
    QCOMPARE(record.backendSessionID, QStringLiteral("S"));
    QCOMPARE(record.model, expectedModel);
    QCOMPARE(record.nativeTranscriptPath, nativePath); // an absent path clears the old one
    // One event leads to one save, and that save already carries the new ID, model and path.
    QCOMPARE(f.store->savedSessions.size(), 1);
    QCOMPARE(f.store->savedSessions.last(), record);
}

void TestSessionController::autoshipFlagLastsOneEvent()
{
    Fixture f;
    // The awaited call ends after the note has been ingested, so the record and the file can be
    // read straight away. No run is needed for a note.
    QVERIFY(test::awaitWithin(
                f.controller->note(QStringLiteral("Autoship: merged"), QStringLiteral("shippingbox"), true), kControllerLimitMs)
                .finished);
    QVERIFY(f.controller->session().lastEventWasAutoship);
    // This note leaves the flag at its default, and that is enough to reset what the previous one
    // set.
    QVERIFY(test::awaitWithin(f.controller->note(QStringLiteral("later")), kControllerLimitMs).finished);
    QVERIFY(!f.controller->session().lastEventWasAutoship);

    const QList<AgentEvent> events = f.fileEvents();
    QCOMPARE(seqs(events), (QList<quint64>{1, 2}));
    const NoteEvent first = *events.first().kind().as<NoteEvent>();
    QCOMPARE(first,
             (NoteEvent{QStringLiteral("Autoship: merged"), QStringLiteral("shippingbox"), true, false, std::nullopt}));
    // Events the controller makes itself carry no native type; those the fake backend delivers
    // carry one, as the run test further down checks.
    QCOMPARE(events.first().nativeType(), std::nullopt);
    QCOMPARE(events.first().sessionID(), Fixture::chatID());
    QCOMPARE(f.store->log, QStringList{}); // notes are no checkpoint
}

void TestSessionController::subscriptions()
{
    Fixture f;
    // These five go out before anybody subscribes, so they can be found in history but must not be
    // replayed to the subscribers below.
    for (int i = 0; i < 5; ++i)
        QVERIFY(test::awaitWithin(f.controller->note(QStringLiteral("n%1").arg(i)), kControllerLimitMs).finished);
    test::Subscription &late = f.subscribe();
    test::Subscription &other = f.subscribe();
    // Held by pointer so that the test can choose the moment at which the consumer is destroyed.
    auto dropped = std::make_unique<AgentEventStream>(f.controller->subscribe());
    QCOMPARE(f.controller->subscriberCount(), 3);
    QCOMPARE(f.controller->transcriptSoFar().size(), 5);

    dropped.reset(); // the consumer goes away: removed shortly afterwards
    // Removal happens some time after the stream's destruction, so the count is polled and not
    // read once.
    QVERIFY(f.waitFor([&] { return f.controller->subscriberCount() == 2; }));

    QVERIFY(test::awaitWithin(f.controller->note(QStringLiteral("sixth")), kControllerLimitMs).finished);
    QVERIFY(f.waitFor([&] { return late.events.size() == 1 && other.events.size() == 1; }));
    QCOMPARE(late.events, other.events);
    // Number 6 as the first event shows that a new subscriber starts with what comes next; the
    // earlier five have to be taken from transcriptSoFar().
    QCOMPARE(late.events.first().seq(), 6u);

    // join() without a run returns at once.
    QVERIFY(test::awaitWithin(f.controller->join(), 0).finished);
}

void TestSessionController::snapshotListsApprovalsOldestFirst()
{
    Fixture f;
    f.controller->start(AgentInput());
    // The timestamps are 1002, 1000 and 1001 in order of arrival. Sorting by time gives early,
    // middle, late, which differs both from arrival order and from alphabetical order of the IDs,
    // so neither can pass by accident.
    f.backend->release(Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("late"), Timestamp(1002))));
    f.backend->release(Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("early"), Timestamp(1000))));
    f.backend->release(Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("middle"), Timestamp(1001))));
    // All three must be ingested before the snapshot is taken, or the list would be compared half
    // filled.
    QVERIFY(f.waitFor([&] { return f.controller->transcriptSoFar().size() == 3; }));

    QStringList order;
    for (const ApprovalRequest &r : f.controller->snapshot().pendingApprovals)
        order.append(r.id.rawValue());
    QCOMPARE(order, (QStringList{"early", "middle", "late"}));
    QCOMPARE(f.controller->snapshot().session, f.controller->session());
}

// ---- Runs ----

void TestSessionController::startRecordsTheUserMessageThenTheStream()
{
    Fixture f;
    test::Subscription &seen = f.subscribe();
    f.controller->start(AgentInput::fromText(QStringLiteral("hi")));
    // These checks run without waiting: start() has set the status, stamped the user message time
    // and called the backend by the time it returns.
    QCOMPARE(f.controller->session().status, SessionStatus::running);
    QVERIFY(f.controller->session().lastUserMessageAt.has_value());
    QVERIFY(f.controller->isRunActive());
    QCOMPARE(f.backend->log, QStringList{"start"});
    QCOMPARE(f.backend->runs.first().runSpec().prompt, AgentInput::fromText(QStringLiteral("hi")));

    f.backend->release(sampleKind(Case::sessionStarted));
    f.backend->release(sampleKind(Case::assistantText));
    f.backend->release(sampleKind(Case::turnCompleted));
    f.backend->release(sampleKind(Case::runFinished));
    // runFinished is just an event; the run is over for the controller once the stream itself
    // ends.
    f.backend->end();
    QVERIFY(f.waitForRunEnd());

    const QList<AgentEvent> file = f.fileEvents();
    QCOMPARE(cases(file), (QList<Case>{Case::userText, Case::sessionStarted, Case::assistantText, Case::turnCompleted,
                                       Case::runFinished}));
    // The controller's own user message and the backend's events share one numbering, with the
    // message as 1.
    QCOMPARE(seqs(file), (QList<quint64>{1, 2, 3, 4, 5}));
    QCOMPARE(f.controller->transcriptSoFar(), file);
    QCOMPARE(seen.events, file);
    const TextChunk user = *file.first().kind().as<TextChunk>();
    // The recorded message is a complete chunk with an ID of its own, not a partial one.
    QCOMPARE(user, (TextChunk{QStringLiteral("user-1"), QStringLiteral("hi"), false, std::nullopt}));
    QCOMPARE(file.first().nativeType(), std::nullopt);
    QCOMPARE(file[1].nativeType(), QStringLiteral("native"));
    // Of the five events, 2 (session started), 4 (turn completed) and 5 (run finished) are
    // checkpoints. Events 1 and 3 are text and save nothing.
    QCOMPARE(f.store->log, (QStringList{"saveSession running seq=2", "saveSession awaitingInput seq=4",
                                        "saveSession awaitingInput seq=5"}));
    QVERIFY(!f.controller->isRunActive());
    QCOMPARE(f.controller->session().status, SessionStatus::awaitingInput);
    QVERIFY(!seen.ended); // a conversational chat keeps its subscriptions
}

void TestSessionController::streamThatThrowsAtOnce_data()
{
    QTest::addColumn<QString>("launch"); // the launch's error
    QTest::addColumn<QString>("message");
    // Both rows carry the line "Could not start: " followed by the launch error. When the error
    // says the file does not exist, a hint on installing the tool or setting its path goes in
    // front.
    QTest::newRow("another failure") << "claude: not found" << "Could not start: claude: not found";
    // A tool that is not there says so, and what to do, whichever backend launched it.
    QTest::newRow("no such tool")
        << "claude: No such file or directory"
        << "Claude Code (`claude`) is not installed or not on PATH: install it with npm, or set its path in "
           "Settings \u2192 Agents.\nCould not start: claude: No such file or directory";
}

void TestSessionController::streamThatThrowsAtOnce()
{
    QFETCH(QString, launch);
    QFETCH(QString, message);
    Fixture f;
    test::Subscription &seen = f.subscribe();
    // Set before start(), because the fake backend raises it as soon as the run is launched.
    f.backend->failAtStart = std::make_exception_ptr(BackendError::spawnFailed(launch));
    f.controller->start(AgentInput::fromText(QStringLiteral("go")));
    QVERIFY(f.waitForRunEnd());

    const QList<AgentEvent> file = f.fileEvents();
    // The user message survives a failed launch. The backend delivered nothing, so the error and
    // the errored run end after it both come from the controller.
    QCOMPARE(cases(file), (QList<Case>{Case::userText, Case::error, Case::runFinished}));
    const AgentError error = *file[1].kind().as<AgentError>();
    QCOMPARE(error.message, message);
    QVERIFY(!error.recoverable);
    QCOMPARE(file[2].kind().as<RunFinished>()->outcome, RunFinished::Outcome::errored);
    QCOMPARE(f.controller->session().status, SessionStatus::error);
    // The user text saves nothing; the error and the run end each save the record, already in the
    // error status.
    QCOMPARE(f.store->log, (QStringList{"saveSession error seq=2", "saveSession error seq=3"}));
    QCOMPARE(seen.events, file);
    QVERIFY(!f.controller->isRunActive());
}

void TestSessionController::resolutionForAnUnknownRequest()
{
    Fixture f;
    f.controller->start(AgentInput());
    f.backend->release(Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("A1"))));
    // B9 was never requested in this chat. The resolution is still recorded and passed to the
    // store, but it must not remove A1 from the pending list.
    f.backend->release(Kind::approvalResolved(
        {ApprovalID(QStringLiteral("B9")), Decision::allow(), QStringLiteral("mac-ui"), Timestamp(950)}));
    QVERIFY(f.waitFor([&] { return f.controller->transcriptSoFar().size() == 2; }));

    QCOMPARE(f.controller->snapshot().pendingApprovals,
             QList<ApprovalRequest>{Fixture::approvalRequest(QStringLiteral("A1"))});
    // A1 is still unanswered, so the chat still awaits approval.
    QCOMPARE(f.store->log, (QStringList{"saveApproval A1", "saveSession awaitingApproval seq=1",
                                        "resolveApproval B9 mac-ui", "saveSession awaitingApproval seq=2"}));
}

// A note posted while an approval waits at the store, and a message sent meanwhile: the note
// waits for the approval's ingestion, the message is queued, and everybody sees seq order.
// The request's write and the record's go to the store together, in that order, so that one
// wait covers both.
void TestSessionController::serialisedIngestionKeepsSeqOrder()
{
    Fixture f;
    test::Subscription &seen = f.subscribe();
    f.controller->start(AgentInput());
    // Set before the request is released; otherwise its write could finish before the test gets to
    // hold it.
    f.store->hold(Op::saveApproval);
    f.backend->release(Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("A1"))));
    QVERIFY(f.waitFor([&] { return f.store->isWaiting(Op::saveApproval); }));
    // Both lines are logged although the first write is still held, which shows that the second
    // call does not wait for the first to return.
    QCOMPARE(f.store->log, (QStringList{"saveApproval A1", "saveSession awaitingApproval seq=1"}));
    // Released before the note is posted, yet recorded after it: at the end the note has number 2
    // and this text number 3.
    f.backend->release(sampleKind(Case::assistantText));

    auto noting = f.controller->note(QStringLiteral("lock granted"));
    auto sending = f.controller->sendInput(AgentInput::fromText(QStringLiteral("more")));
    // Sending completes while the store is still held, because a message sent during this run is
    // only put in the queue and does not wait for ingestion.
    QVERIFY(test::awaitWithin(std::move(sending), kControllerLimitMs).finished);
    QCOMPARE(f.controller->session().queuedMessage, QStringLiteral("more"));
    // Given time, the note still waits: it is neither numbered nor seen before the approval.
    QTest::qWait(200);
    // The request was appended before the store was asked, so the file is one event ahead of
    // history and subscribers.
    QCOMPARE(f.fileEvents().size(), 1);
    QVERIFY(f.controller->transcriptSoFar().isEmpty());
    QVERIFY(seen.events.isEmpty());

    f.store->release(Op::saveApproval);
    QVERIFY(test::awaitWithin(std::move(noting), kControllerLimitMs).finished);
    QVERIFY(f.waitFor([&] { return seen.events.size() == 3; }));

    const QList<AgentEvent> file = f.fileEvents();
    QCOMPARE(seqs(file), (QList<quint64>{1, 2, 3}));
    QCOMPARE(cases(file), (QList<Case>{Case::approvalRequested, Case::note, Case::assistantText}));
    QCOMPARE(f.controller->transcriptSoFar(), file);
    QCOMPARE(seen.events, file);
    // The queued message has not started a second run while the first is active.
    QCOMPARE(f.backend->runs.size(), 1);
}

// A disk slow to flush: a request or a decision is shown only once it is on the disk; the end
// of a turn or run, which the file already holds, is shown at once and flushed behind, so the
// events after it do not wait for the disk either.
void TestSessionController::aSlowFlushHoldsOnlyRequestsAndDecisions_data()
{
    QTest::addColumn<Case>("kind");
    // True where the event reaches subscribers before its flush ends, false where it is held back
    // until the flush is done.
    QTest::addColumn<bool>("shownWhileFlushing");
    QTest::newRow("approvalRequested") << Case::approvalRequested << false;
    QTest::newRow("approvalResolved") << Case::approvalResolved << false;
    QTest::newRow("turnCompleted") << Case::turnCompleted << true;
    QTest::newRow("runFinished") << Case::runFinished << true;
}

void TestSessionController::aSlowFlushHoldsOnlyRequestsAndDecisions()
{
    QFETCH(Case, kind);
    QFETCH(bool, shownWhileFlushing);

    // Before the fixture: the controller's last flush, as it shuts down, still passes the hook.
    QSemaphore flushing;
    // Each permit lets one held flush go on. It starts with none, so the first flush blocks.
    QSemaphore disk;
    Fixture f;
    test::Subscription &seen = f.subscribe();
    // Runs just before a flush: it reports that the flush has been reached, then blocks until the
    // test gives a permit. The blocking must not take place on the test's own thread, which has to
    // stay free to hand out permits.
    f.writer->setBeforeSyncForTesting([&] {
        flushing.release();
        disk.acquire();
    });
    // Whatever happens, the held flushes end with the test.
    const auto openDisk = qScopeGuard([&] { disk.release(100); });
    f.controller->start(AgentInput());
    f.backend->release(sampleKind(kind));
    // From here on a flush is known to be stuck, so whatever is shown next was shown without it.
    QTRY_VERIFY(flushing.available() > 0);

    if (shownWhileFlushing) {
        QVERIFY(f.waitFor([&] { return seen.events.size() == 1; }));
        // The stream goes on while the disk still flushes.
        f.backend->release(sampleKind(Case::assistantText));
        QVERIFY(f.waitFor([&] { return seen.events.size() == 2; }));
        // The hook adds a permit per flush and the test takes none, so 1 means no second flush was
        // reached: both events were shown while the first was still blocked.
        QCOMPARE(flushing.available(), 1);
    } else {
        // The store's writes have ended: without the wait for the disk the event would have
        // been shown as they did.
        QVERIFY(f.waitFor([&] { return f.store->savedSessions.size() == 1; }));
        // The line is in the file already; what keeps the event from being shown is the flush and
        // not the write.
        QCOMPARE(f.fileEvents().size(), 1);
        QVERIFY(f.controller->transcriptSoFar().isEmpty());
        QVERIFY(seen.events.isEmpty());
    }

    // Far more permits than the test needs, so that later flushes do not block either.
    disk.release(100);
    QVERIFY(f.waitFor([&] { return !seen.events.isEmpty(); }));
    QCOMPARE(seen.events.first().kind().kindCase(), kind);
}

void TestSessionController::failedAppendKeepsLastSeq()
{
    Fixture f;
    test::Subscription &seen = f.subscribe();
    QVERIFY(test::awaitWithin(f.controller->note(QStringLiteral("one")), kControllerLimitMs).finished);
    QVERIFY(test::awaitWithin(f.controller->note(QStringLiteral("two")), kControllerLimitMs).finished);
    QVERIFY(!f.controller->transcriptFailure());
    // Closing the writer behind the controller's back makes the next append fail, without touching
    // the disk.
    QVERIFY(test::awaitWithin(f.writer->close(), kControllerLimitMs).finished);

    // A failed append does not fail the call: the note is still ingested and shown.
    QVERIFY(test::awaitWithin(f.controller->note(QStringLiteral("three")), kControllerLimitMs).finished);
    QCOMPARE(f.controller->session().lastSeq, 2u); // not back to 0
    QVERIFY(f.controller->transcriptFailure().has_value());
    QVERIFY(!f.controller->transcriptFailure()->isEmpty());
    // An event that could not be saved appears in history with number 0, as it has no place in the
    // file. The last good number, 2, stays in the record.
    QCOMPARE(seqs(f.controller->transcriptSoFar()), (QList<quint64>{1, 2, 0}));
    QVERIFY(f.waitFor([&] { return seen.events.size() == 3; }));
}

// The disk fills during a turn: the events shown but not saved stop the next turn with the
// reason, nothing the file took is lost or torn, and once there is room again the gap is noted
// in the file before the next message goes out.
void TestSessionController::fullDiskRefusesTheNextTurnUntilThereIsRoom()
{
    Fixture f;
    // Plays one full exchange: message, reply, run end. It returns a bool and leaves QVERIFY to
    // the caller, since that macro returns without a value on failure and cannot be used in a
    // lambda that returns one.
    const auto turn = [&](const QString &text) {
        if (!test::awaitWithin(f.controller->sendInput(AgentInput::fromText(text)), kControllerLimitMs).finished)
            return false;
        f.backend->release(
            Kind::assistantText({QStringLiteral("m-") + text, QStringLiteral("reply ") + text, false, std::nullopt}));
        f.backend->release(Kind::runFinished(RunFinished{}));
        f.backend->end();
        return f.waitForRunEnd();
    };
    QVERIFY(turn(QStringLiteral("one")));
    // The three saved events of the first turn are the reference for what the file must still hold
    // later.
    const QList<AgentEvent> kept = f.fileEvents();
    QCOMPARE(kept.size(), 3);

    // A file-size limit stands for the full disk: a write puts in part of its line, then fails.
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write crosses the limit. With the signal ignored,
    // the write fails with an error the writer can handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Limit and handler belong to the whole process, so they are put back even when a check below
    // returns early. The guard is declared after the fixture and so runs first, which means the
    // fixture shuts down with the limit lifted.
    const auto lift = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    });
    struct rlimit limited = saved;
    // Twenty bytes more than the file has now, less than one event line: a file of 900 bytes may
    // grow to 920, so the next write stops in the middle of its line. Only the soft limit is
    // lowered, so the process may raise it again without privileges.
    limited.rlim_cur = rlim_t(QFileInfo(f.transcriptPath()).size() + 20);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // This turn still runs to its end. The loss shows while it is under way, so it is the
    // following message that gets refused.
    QVERIFY(turn(QStringLiteral("two")));
    const test::AwaitOutcome refused =
        test::awaitWithin(f.controller->sendInput(AgentInput::fromText(QStringLiteral("three"))), kControllerLimitMs);
    QVERIFY(refused.finished);
    QVERIFY(refused.error);
    // The outcome carries the failure as an exception pointer; rethrowing is the way to reach its
    // type and text.
    try {
        std::rethrow_exception(refused.error);
    } catch (const BackendError &error) {
        QVERIFY2(error.text().contains(QStringLiteral("transcript cannot be saved"))
                     && error.text().contains(QStringLiteral("Free some disk space")),
                 qPrintable(error.text()));
    }
    const int runs = int(f.backend->runs.size());
    // Equal to the state before the second turn, so the part of a line that did fit is not left
    // behind as an event, and the read below finds no torn end.
    QCOMPARE(f.fileEvents(), kept);
    QVERIFY(TranscriptReader(f.transcriptPath()).read().isIntact());

    ::setrlimit(RLIMIT_FSIZE, &saved);
    QCOMPARE(int(f.backend->runs.size()), runs); // "three" never reached the agent
    // Sending works again without a restart or a reset call: with the limit lifted, the message
    // itself makes the controller try the file again.
    QVERIFY(turn(QStringLiteral("four")));
    const QList<AgentEvent> file = f.fileEvents();
    QCOMPARE(file.mid(0, kept.size()), kept);
    // The note about the gap comes first, ahead of the new message, so a reader of the file meets
    // it where the unsaved turn would have been.
    QCOMPARE(cases(file.mid(kept.size())), (QList<Case>{Case::note, Case::userText, Case::assistantText, Case::runFinished}));
    QVERIFY(file.at(kept.size()).kind().as<NoteEvent>()->text.contains(QStringLiteral("could not be saved")));
    QVERIFY(TranscriptReader(f.transcriptPath()).read().isIntact());
}

// Events the backend delivers together go into the file with one write; one of them the file
// cannot hold is left out alone.
void TestSessionController::refusedEventLeavesTheRestOfItsBatch()
{
    Fixture f;
    QVERIFY(test::awaitWithin(f.controller->sendInput(AgentInput::fromText(QStringLiteral("go"))), kControllerLimitMs).finished);
    // Wrapped in five more arrays than the nesting limit, so the JSON coding refuses the value
    // although it is valid in memory.
    JSONValue nested(1);
    for (int i = 0; i < JSON::kMaxNestingDepth + 5; ++i)
        nested = JSONValue::array({nested});
    // The events are released in one go, without returning to the event loop, so that they can be
    // delivered together. The fifth of the ten is the one that cannot be encoded.
    for (int i = 1; i <= 10; ++i)
        f.backend->release(i == 5 ? Kind::raw(Raw{nested})
                                  : Kind::assistantText({QStringLiteral("m%1").arg(i), QStringLiteral("t"), false,
                                                         std::nullopt}));
    f.backend->release(Kind::runFinished(finishedWith(RunFinished::Outcome::completed)));
    f.backend->end();
    QVERIFY(f.waitForRunEnd());

    const QList<AgentEvent> file = f.fileEvents();
    QCOMPARE(file.size(), 11); // the message, nine replies and the end
    QVERIFY(!cases(file).contains(Case::raw));
    // One refused event is enough to report a failure, even though the events after it were saved.
    QVERIFY(f.controller->transcriptFailure());
    // History also holds the refused event: the 11 from the file plus the raw one make 12.
    QCOMPARE(f.controller->transcriptSoFar().size(), 12);
}

void TestSessionController::failingStoreStillIngests()
{
    Fixture f;
    // These operations fail when called. The fake still logs the calls, which is how the log below
    // can show that they were attempted.
    f.store->failing = {int(Op::saveApproval), int(Op::saveSession)};
    f.controller->start(AgentInput());
    f.backend->release(Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("A1"))));
    f.backend->release(sampleKind(Case::turnCompleted));
    QVERIFY(f.waitFor([&] { return f.controller->transcriptSoFar().size() == 2; }));
    // The failed request write does not skip the record's save, nor does a failed save stop
    // the next checkpoint.
    QCOMPARE(f.store->log,
             (QStringList{"saveApproval A1", "saveSession awaitingApproval seq=1", "saveSession awaitingInput seq=2"}));
    QCOMPARE(f.controller->session().status, SessionStatus::awaitingInput);
}

void TestSessionController::runSpecEffort_data()
{
    QTest::addColumn<std::optional<QString>>("effort");
    QTest::addColumn<bool>("control");
    // The effort the backend should be given, which can differ from the stored word.
    QTest::addColumn<std::optional<QString>>("sent");
    QTest::addColumn<bool>("orchestraActive");

    const auto text = [](const char *s) { return std::optional<QString>(QString::fromUtf8(s)); };
    QTest::newRow("orchestra, Control") << text("orchestra") << true << text("xhigh") << true;
    // Padding and capitals are ignored when the word is recognised: " Orchestra \n" counts as
    // orchestra.
    QTest::newRow("padded capital, Control") << text(" Orchestra \n") << true << text("xhigh") << true;
    // This word also maps to xhigh, but does not switch the orchestra mode on.
    QTest::newRow("ultracode outside") << text("ultracode") << false << text("xhigh") << false;
    // The mode's display name is no effort word: passed on as stored.
    QTest::newRow("display name") << text("Zezariruv ") << true << text("Zezariruv ") << false;
    QTest::newRow("high") << text("high") << true << text("high") << false;
    QTest::newRow("none") << std::optional<QString>() << false << std::optional<QString>() << false;
}

void TestSessionController::runSpecEffort()
{
    QFETCH(std::optional<QString>, effort);
    QFETCH(bool, control);
    QFETCH(std::optional<QString>, sent);
    QFETCH(bool, orchestraActive);

    Fixture::Options options;
    // The root path decides whether a project counts as Control: with the service on, a chat under
    // .kelvane/control is sandboxed without any options set.
    options.projectRoot = control ? QStringLiteral(".kelvane/control/repo") : QStringLiteral("code/repo");
    options.session = [&](Session &s, const auto &) {
        s.effort = effort;
        s.model = QStringLiteral("sonnet");
        s.autoMode = true;
        s.worktreePath = QStringLiteral("/work/tree");
    };
    Fixture f(options);
    // A Control chat runs only in its container; the fake backend runs it nowhere.
    f.settings.setBool(SettingsKeys::kServiceEnabled, true);
    f.controller->start(AgentInput::fromText(QStringLiteral("x")));

    // For a sandboxed chat the backend may be called some time after start() returns, so the run
    // is waited for and not assumed.
    QVERIFY(f.waitFor([&] { return !f.backend->runs.isEmpty(); }));
    const RunSpec &spec = f.backend->runs.first().runSpec();
    QCOMPARE(spec.effort, sent);
    QCOMPARE(spec.orchestraActive, orchestraActive);
    QCOMPARE(spec.sessionID, Fixture::chatID());
    QCOMPARE(spec.worktree, QStringLiteral("/work/tree"));
    QCOMPARE(spec.model, QStringLiteral("sonnet"));
    // Comes from autoMode in the record. The policy stays interactive all the same.
    QVERIFY(spec.autoApprove);
    QVERIFY(spec.approvalPolicy.isInteractive());
    QCOMPARE(spec.container.has_value(), control);
    // No sandbox options are set here, and a Control chat without options may run commands on the
    // host.
    QCOMPARE(spec.allowHostExec, control);
    QCOMPARE(spec.sandbox, std::nullopt);
    QCOMPARE(spec.mcpConfigPath, std::nullopt);
    QVERIFY(spec.extraEnv.isEmpty() && spec.extraArgs.isEmpty());
    // Without a container there is no note about one, so the appended prompt is either exactly the
    // consent text or absent, not an empty string.
    if (!control) {
        QCOMPARE(spec.appendSystemPrompt,
                 orchestraActive ? std::optional<QString>(OrchestrationMode::consentPrompt()) : std::nullopt);
        return;
    }
    // Beside the container's note.
    QVERIFY(spec.appendSystemPrompt);
    QCOMPARE(spec.appendSystemPrompt->contains(OrchestrationMode::consentPrompt()), orchestraActive);
}

void TestSessionController::resumeAndRepeatedStart()
{
    {
        Fixture f;
        f.controller->resume(); // never had a backend session: nothing happens
        QCOMPARE(f.backend->log, QStringList{});
        QCOMPARE(f.controller->session().status, SessionStatus::idle);
    }
    Fixture::Options options;
    options.session = [](Session &s, const auto &) {
        s.backendSessionID = QStringLiteral("native-7");
        s.model = QStringLiteral("opus");
        s.effort = QStringLiteral("high");
        s.autoMode = true;
        // Left over from an earlier turn; resuming must clear it, as checked below.
        s.lastTurnDisposition = TurnDisposition::completed;
    };
    Fixture f(options);
    f.controller->resume();
    QCOMPARE(f.backend->log, QStringList{"resume"});
    const ResumeSpec &spec = f.backend->runs.first().resumeSpec();
    QCOMPARE(spec.backendSessionID, QStringLiteral("native-7"));
    // Resuming by itself sends no message, and the spec leaves out model, effort and automatic
    // approval although the record has all three.
    QCOMPARE(spec.prompt, std::nullopt);
    QCOMPARE(spec.model, std::nullopt);
    QCOMPARE(spec.effort, std::nullopt);
    QVERIFY(!spec.autoApprove);
    QVERIFY(!spec.fork);
    QCOMPARE(f.controller->session().status, SessionStatus::running);
    QCOMPARE(f.controller->session().lastTurnDisposition, std::nullopt);

    // A copy, so that the comparison at the end is against the state before the two calls and not
    // against the live record.
    const Session before = f.controller->session();
    // While a run is active both calls do nothing. The text is not queued either, since the whole
    // record must stay equal.
    f.controller->start(AgentInput::fromText(QStringLiteral("again")));
    f.controller->resume();
    QCOMPARE(f.backend->log, QStringList{"resume"});
    QCOMPARE(f.controller->session(), before);
}

void TestSessionController::sandboxFlags_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<QString>("root");
    QTest::addColumn<int>("options"); // 0 none, 1 enabled, 2 enabled with host exec, 3 disabled
    QTest::addColumn<bool>("sandboxed");
    QTest::addColumn<bool>("hostExec");

    const QString control = QStringLiteral(".kelvane/control/repo");
    const QString outside = QStringLiteral("code/repo");
    QTest::newRow("service off, Control") << false << control << 0 << false << false;
    // With no options at all, Control gives both the sandbox and host execution. Once options
    // exist, host execution follows them, as the next row shows.
    QTest::newRow("Control without options") << true << control << 0 << true << true;
    QTest::newRow("Control with options") << true << control << 1 << true << false;
    // Disabling the sandbox in the options has no effect in Control; outside it, two rows down,
    // the same options do keep the chat unsandboxed.
    QTest::newRow("Control with disabled options") << true << control << 3 << true << false;
    QTest::newRow("outside without options") << true << outside << 0 << false << false;
    QTest::newRow("outside, disabled") << true << outside << 3 << false << false;
    QTest::newRow("outside, enabled") << true << outside << 1 << true << false;
    QTest::newRow("outside, host exec") << true << outside << 2 << true << true;
    // With the service off both answers are no, whatever the options allow.
    QTest::newRow("service off, outside host exec") << false << outside << 2 << false << false;
}

void TestSessionController::sandboxFlags()
{
    QFETCH(bool, service);
    QFETCH(QString, root);
    QFETCH(int, options);
    QFETCH(bool, sandboxed);
    QFETCH(bool, hostExec);

    Fixture::Options o;
    o.projectRoot = root;
    // With 0 the sandbox stays unset, which is a different case from options that are present but
    // disabled (3).
    if (options > 0) {
        o.sandbox = ProjectSandbox{};
        o.sandbox->enabled = options != 3;
        o.sandbox->allowHostExec = options == 2;
    }
    Fixture f(o);
    // Set after the controller has been built, so the flags must reflect the setting at the time
    // they are asked for.
    f.settings.setBool(SettingsKeys::kServiceEnabled, service);
    QCOMPARE(f.controller->isSandboxed(), sandboxed);
    QCOMPARE(f.controller->allowsHostExec(), hostExec);
    // No row gives the session a worktree path.
    QVERIFY(!f.controller->hasWorktree());
}

void TestSessionController::systemPromptAdditions_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("control");
    QTest::addColumn<bool>("hostExec");
    QTest::addColumn<bool>("onTrunk");
    QTest::addColumn<QString>("effort");
    // Short names for the texts expected in the prompt, in the order in which they must appear.
    // The test turns each into its full text.
    QTest::addColumn<QStringList>("parts"); // "host", "nohost", "trunk", "team-trunk", "consent"

    QTest::newRow("nothing") << false << false << false << false << "high" << QStringList{};
    QTest::newRow("sandboxed without host exec") << true << true << false << false << "high" << QStringList{"nohost"};
    QTest::newRow("sandboxed with host exec") << true << true << true << false << "high" << QStringList{"host"};
    QTest::newRow("trunk, sandboxed, host exec") << true << true << true << true << "" << QStringList{"host", "trunk"};
    // The chat is outside any sandbox, so trunk guidance does not depend on one. The name also
    // makes the test configure team/trunk as the branch.
    QTest::newRow("trunk only, own branch name") << false << false << false << true << "" << QStringList{"team-trunk"};
    // The consent text needs both the orchestra effort and Control; the last row has the effort
    // alone and gets nothing.
    QTest::newRow("Zezariruv in Control")
        << true << true << false << false << "orchestra" << QStringList{"nohost", "consent"};
    QTest::newRow("Zezariruv outside") << false << false << false << false << "orchestra" << QStringList{};
}

void TestSessionController::systemPromptAdditions()
{
    QFETCH(bool, service);
    QFETCH(bool, control);
    QFETCH(bool, hostExec);
    QFETCH(bool, onTrunk);
    QFETCH(QString, effort);
    QFETCH(QStringList, parts);

    Fixture::Options o;
    o.projectRoot = control ? QStringLiteral(".kelvane/control/repo") : QStringLiteral("code/repo");
    if (control) {
        o.sandbox = ProjectSandbox{};
        o.sandbox->enabled = true;
        o.sandbox->allowHostExec = hostExec;
    }
    if (parts.contains(QStringLiteral("team-trunk"))) {
        o.tovrix = ProjectTovrix{};
        o.tovrix->trunkBranch = QStringLiteral("team/trunk");
    }
    // The callback also receives the fixture, because the trunk path can only be worked out from
    // its project.
    o.session = [&](Session &s, const Fixture &fixture) {
        const Project &project = *fixture.project;
        s.effort = effort;
        // Being on trunk is a matter of the path alone: the session's worktree is either the
        // project's resolved trunk path or an ordinary one below .kelvane/worktrees.
        s.worktreePath =
            onTrunk ? project.resolvedTrunkPath() : project.rootPath + QStringLiteral("/.kelvane/worktrees/x");
    };
    Fixture f(o);
    f.settings.setBool(SettingsKeys::kServiceEnabled, service);

    QFile fixture(test::fixturePath(QStringLiteral("session/tovrix-guidance-main.txt")));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    const QString guidance = QString::fromUtf8(fixture.readAll());
    // The wording for main and kelvane/trunk is pinned to a stored text first, so that the same
    // text can serve as the expected part in the trunk rows.
    QCOMPARE(SessionController::tovrixVersionControlGuidance(QStringLiteral("main"), QStringLiteral("kelvane/trunk")),
             guidance);

    QStringList texts;
    for (const QString &part : parts) {
        if (part == u"host")
            texts.append(SessionController::sandboxWithHostExecText());
        else if (part == u"nohost")
            texts.append(SessionController::sandboxWithoutHostExecText());
        else if (part == u"trunk")
            texts.append(guidance);
        else if (part == u"team-trunk")
            texts.append(
                SessionController::tovrixVersionControlGuidance(QStringLiteral("main"), QStringLiteral("team/trunk")));
        else
            texts.append(OrchestrationMode::consentPrompt());
    }
    // Parts are separated by one blank line, so host and trunk give the first text, an empty line,
    // then the second. With no parts the result is absent and not an empty string.
    const std::optional<QString> expected =
        texts.isEmpty() ? std::nullopt : std::optional<QString>(texts.join(QStringLiteral("\n\n")));
    QCOMPARE(f.controller->appendedSystemPrompt(), expected);
    // The trunk guidance can also be asked for on its own, and exists exactly when the chat is on
    // trunk.
    QCOMPARE(f.controller->tovrixSystemPrompt().has_value(), onTrunk);
}

// Until the container spec is built, a sandboxed chat fails its run instead of running its
// agent on this machine.
void TestSessionController::sandboxedChatDoesNotRunOnTheHost()
{
    Fixture::Options o;
    o.projectRoot = QStringLiteral(".kelvane/control/repo");
    Fixture f(o);
    f.settings.setBool(SettingsKeys::kServiceEnabled, true);
    f.controller->start(AgentInput::fromText(QStringLiteral("build it")));
    // The run counts as active at once, even though the backend may be called later; the next line
    // waits for that call.
    QVERIFY(f.controller->isRunActive());
    QVERIFY(f.waitFor([&] { return !f.backend->log.isEmpty(); }));
    QCOMPARE(f.backend->log, QStringList{"start"});
    const std::optional<ContainerSpec> &container = f.backend->runs.first().runSpec().container;
    // The backend must have been given a container, otherwise the agent would run directly on this
    // machine.
    QVERIFY(container.has_value());
    QCOMPARE(container->name(), QStringLiteral("kelvane-control-beta"));
}

void TestSessionController::nonConversationalRunEndsItsSubscriptions()
{
    Fixture::Options o;
    o.conversational = false;
    Fixture f(o);
    test::Subscription &seen = f.subscribe();
    f.controller->start(AgentInput::fromText(QStringLiteral("once")));
    // Sent during the run, the message goes straight to the agent, as "send and more" in the log
    // shows. In the conversational chat of serialisedIngestionKeepsSeqOrder() it was queued
    // instead.
    QVERIFY(test::awaitWithin(f.controller->sendInput(AgentInput::fromText(QStringLiteral("and more"))), kControllerLimitMs)
                .finished);
    f.backend->release(sampleKind(Case::assistantText));
    // The stream ends without a runFinished event, so the controller has to supply one itself; it
    // reports the outcome as interrupted.
    f.backend->end();
    QVERIFY(f.waitForRunEnd());
    // A single run has nothing to follow it, so its subscribers see the stream end, which tells
    // them to stop waiting.
    QVERIFY(f.waitFor([&] { return seen.ended; }));

    QCOMPARE(f.backend->log, (QStringList{"start", "send and more"}));
    // Both user messages are recorded, the second at the point where it was sent, before the
    // reply.
    QCOMPARE(cases(seen.events), (QList<Case>{Case::userText, Case::userText, Case::assistantText, Case::runFinished}));
    QCOMPARE(textOf(seen.events[1]), QStringLiteral("and more"));
    QCOMPARE(seen.events.last().kind().as<RunFinished>()->outcome, RunFinished::Outcome::interrupted);
    QCOMPARE(f.controller->session().status, SessionStatus::interrupted);
}

// Runs the tests on a core application without a GUI, which still has the event loop that the
// waits depend on.
QTEST_GUILESS_MAIN(TestSessionController)
#include "tst_sessioncontroller.moc"
