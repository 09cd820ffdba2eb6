// The session controller's input path: sending, the queue and its drain, approvals,
// interrupts and the shut-down.
#include "Await.h"
#include "Process/BackendError.h"
#include "SessionControllerFixture.h"

#include <QtTest/QTest>

#include <limits>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;
using Kind = AgentEvent::Kind;
using Fixture = test::SessionControllerFixture;
using Op = test::FakeMetadataStore::Operation;

// The data tables carry these two types inside QVariant, which needs them declared as metatypes.
// The macro has to stand outside any namespace and ahead of the first addColumn or QFETCH that
// names the type.
Q_DECLARE_METATYPE(AgentInput)
Q_DECLARE_METATYPE(RunFinished::Outcome)

namespace {

// Upper bound in milliseconds for a wait on a controller task, so a task that hangs turns into a
// failed check instead of a stuck test.
constexpr int kInputLimitMs = 5000;

// Only the outcome is set; the other fields of RunFinished keep their defaults. Tests release this
// event first and end the backend's run after it.
Kind runFinished(RunFinished::Outcome outcome)
{
    RunFinished f;
    f.outcome = outcome;
    return Kind::runFinished(f);
}

// Keeps the order and drops payloads, so one comparison checks a whole event sequence, including
// that nothing extra was recorded.
QList<Case> inputCases(const QList<AgentEvent> &events)
{
    QList<Case> result;
    for (const AgentEvent &event : events)
        result.append(event.kind().kindCase());
    return result;
}

// Renders each user message as "id:text", for example "user-1:hi", and skips other events. A
// comparison thus checks the numbering of the messages along with their text.
QStringList userTexts(const QList<AgentEvent> &events)
{
    QStringList result;
    for (const AgentEvent &event : events) {
        if (event.kind().is(Case::userText)) {
            // The pointer is used without a null check, relying on the case test just above.
            const auto *chunk = event.kind().as<TextChunk>();
            result.append(chunk->messageID + QLatin1Char(':') + chunk->text);
        }
    }
    return result;
}

// Waits for the send and reports only whether it finished in time, not an error it may carry; a
// test that cares about the error calls awaitWithin itself, as respondToApproval does. With no
// display given, the controller builds the queue entry from the input.
bool send(Fixture &f, AgentInput input, std::optional<QueuedMessage> display = std::nullopt)
{
    return test::awaitWithin(f.controller->sendInput(std::move(input), std::move(display)), kInputLimitMs).finished;
}

} // namespace

// Each test builds its own Fixture, so no state passes between tests and their order does not
// matter. The usual path is to start or send, release backend events by hand, wait until the
// controller shows the effect, and then compare the backend's log, the transcript, the session and
// sometimes the store's log.
class TestSessionInput final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name plus "_data": that one fills the table,
    // and the test then runs once per row. Renaming one without the other breaks the pair.
    void idleSendStartsATurn_data();
    void idleSendStartsATurn();
    void sendWithABackendSessionResumes();
    void resumeCarriesTheSessionsRecordedUsage();
    void secondMessageWhileTheFirstIsRecorded();
    void queueThenDrain_data();
    void queueThenDrain();
    void queuePreview();
    void cancelQueuedMessages();
    void respondToApproval();
    void interruptWhileAnApprovalWaits();
    void eventsAfterShutdown();
    void shutdownCancelsARunThatIgnoresIt();
};

void TestSessionInput::idleSendStartsATurn_data()
{
    QTest::addColumn<AgentInput>("input");
    // Selects the entry point: start(), whose result is not awaited, or sendInput(), which is
    // awaited. Both have to lead to the same state.
    QTest::addColumn<bool>("viaStart");
    QTest::addColumn<QStringList>("recorded");

    // One text part holding an empty string, which is a different value from AgentInput() with no
    // parts. Neither leaves a user message in the transcript, yet both start a run.
    const AgentInput emptyText({AgentInput::Text{QString()}});
    // A context part is recorded as its title in brackets, a line break and its body, so this one
    // becomes "[notes.md]\nbody" and counts as a user message even without any text part.
    const AgentInput contextOnly({AgentInput::Context{QStringLiteral("notes.md"), QStringLiteral("body")}});
    QTest::newRow("text") << AgentInput::fromText(QStringLiteral("hi")) << false << QStringList{"user-1:hi"};
    QTest::newRow("empty text part") << emptyText << false << QStringList{};
    QTest::newRow("no parts") << AgentInput() << false << QStringList{};
    QTest::newRow("context only") << contextOnly << false << QStringList{"user-1:[notes.md]\nbody"};
    QTest::newRow("start, empty text part") << emptyText << true << QStringList{};
    QTest::newRow("start, context only") << contextOnly << true << QStringList{"user-1:[notes.md]\nbody"};
}

void TestSessionInput::idleSendStartsATurn()
{
    QFETCH(AgentInput, input);
    QFETCH(bool, viaStart);
    QFETCH(QStringList, recorded);

    Fixture::Options options;
    options.session = [](Session &s, const auto &) {
        s.model = QStringLiteral("opus");
        // The stored effort is not passed on word for word: "orchestra" has to reach the backend
        // as "xhigh", with orchestraActive left off for this session.
        s.effort = QStringLiteral("orchestra");
        // Set beforehand so that the later comparison with nullopt proves the new turn cleared it.
        s.lastTurnDisposition = TurnDisposition::awaitingInput;
    };
    Fixture f(options);
    if (viaStart)
        f.controller->start(input);
    else
        QVERIFY(send(f, input));
    // start() is not awaited, so its message may be recorded a little later. For rows that record
    // nothing the condition is 0 == 0 and holds at once.
    QVERIFY(f.waitFor([&] { return f.controller->transcriptSoFar().size() == recorded.size(); }));

    QCOMPARE(f.backend->log, QStringList{"start"});
    const RunSpec &spec = f.backend->runs.first().runSpec();
    // The prompt is the input unchanged, even when it is empty and the transcript stays without a
    // user message.
    QCOMPARE(spec.prompt, input);
    QCOMPARE(spec.model, QStringLiteral("opus"));
    QCOMPARE(spec.effort, QStringLiteral("xhigh"));
    QVERIFY(!spec.orchestraActive); // not a Control project
    QCOMPARE(userTexts(f.controller->transcriptSoFar()), recorded);
    // The time is stamped only when a user message is recorded, so the empty rows leave it unset
    // although their run is active.
    QCOMPARE(f.controller->session().lastUserMessageAt.has_value(), !recorded.isEmpty());
    QCOMPARE(f.controller->session().lastTurnDisposition, std::nullopt);
    QCOMPARE(f.controller->session().status, SessionStatus::running);
    QVERIFY(f.controller->isRunActive());
}

void TestSessionInput::sendWithABackendSessionResumes()
{
    Fixture::Options options;
    options.session = [](Session &s, const auto &) {
        // A stored backend session id is what turns the send into a resume; idleSendStartsATurn
        // leaves it unset and gets a start.
        s.backendSessionID = QStringLiteral("native-3");
        s.model = QStringLiteral("opus");
        s.effort = QStringLiteral("high");
        s.autoMode = true;
    };
    Fixture f(options);
    QVERIFY(send(f, AgentInput::fromText(QStringLiteral("next"))));
    QCOMPARE(f.backend->log, QStringList{"resume"});
    const ResumeSpec &spec = f.backend->runs.first().resumeSpec();
    QCOMPARE(spec.backendSessionID, QStringLiteral("native-3"));
    QCOMPARE(spec.prompt, AgentInput::fromText(QStringLiteral("next")));
    QCOMPARE(spec.model, QStringLiteral("opus"));
    QCOMPARE(spec.effort, QStringLiteral("high"));
    // The session's autoMode arrives in the spec as autoApprove, and a plain send continues the
    // session rather than forking it.
    QVERIFY(spec.autoApprove);
    QVERIFY(!spec.fork);
}

// A chat read back at launch: the usage its history holds for the agent's session, added up,
// goes with the resume (a tool reporting running totals needs it to tell the turn's own share).
void TestSessionInput::resumeCarriesTheSessionsRecordedUsage()
{
    using Kind = AgentEvent::Kind;
    const auto event = [](Kind kind) { return test::GatedBackend::event(std::move(kind)); };
    const auto started = [&](const QString &id) {
        return event(Kind::sessionStarted({id, QStringLiteral("m"), QStringLiteral("/w"), {}, std::nullopt}));
    };
    // An output of nullopt stands for a count that was not reported, which the sum has to treat
    // differently from zero.
    const auto usage = [&](qint64 input, std::optional<qint64> output) {
        return event(Kind::usage(Usage{input, {}, {}, output, {}, 0.5, input}));
    };
    Fixture::Options options;
    options.session = [](Session &s, const auto &) { s.backendSessionID = QStringLiteral("native-3"); };
    // Usage belongs to the session whose start came last before it, so the order of this list
    // matters. The 1000/1000 pair falls to native-1 and must stay out of the total; the repeated
    // start of native-3 must not reset what was added before.
    options.parts = [&](SessionController::Parts &parts, const auto &) {
        // An earlier session's usage, then two turns of this one, the second with its start again.
        parts.initialHistory = {started(QStringLiteral("native-1")), usage(1000, 1000), started(QStringLiteral("native-3")),
                                usage(100, 20), started(QStringLiteral("native-3")),
                                usage(std::numeric_limits<qint64>::max(), std::nullopt)};
    };
    Fixture f(options);
    QVERIFY(send(f, AgentInput::fromText(QStringLiteral("next"))));
    const ResumeSpec &spec = f.backend->runs.first().resumeSpec();
    // Has to come before the dereferences below: a failed QVERIFY returns from the test.
    QVERIFY(spec.sessionUsage);
    // 100 plus the largest qint64 would overflow, so the sum stays at the maximum.
    QCOMPARE(spec.sessionUsage->inputTokens, std::optional<qint64>(std::numeric_limits<qint64>::max()));
    // 20 plus an unreported count is 20: a gap in one turn does not wipe out the total.
    QCOMPARE(spec.sessionUsage->outputTokens, std::optional<qint64>(20));
    // No turn reported cached input, so the total is absent rather than 0. The same goes for a
    // session id the history does not contain.
    QCOMPARE(spec.sessionUsage->cachedInputTokens, std::nullopt);
    QCOMPARE(f.controller->agentSessionUsage(QStringLiteral("native-2")), std::nullopt);
}

// The first message is still being written to the transcript when the second arrives: the
// second is queued, and exactly one run starts.
void TestSessionInput::secondMessageWhileTheFirstIsRecorded()
{
    Fixture f;
    // Neither task is awaited until both calls have been made; awaiting the first here would let
    // its recording finish and lose the overlap under test.
    auto first = f.controller->sendInput(AgentInput::fromText(QStringLiteral("a")));
    auto second = f.controller->sendInput(AgentInput::fromText(QStringLiteral("b")));
    QVERIFY(test::awaitWithin(std::move(first), kInputLimitMs).finished);
    QVERIFY(test::awaitWithin(std::move(second), kInputLimitMs).finished);

    QCOMPARE(f.backend->log, QStringList{"start"});
    QCOMPARE(f.controller->session().queuedMessage, QStringLiteral("b"));
    QCOMPARE(userTexts(f.fileEvents()), QStringList{"user-1:a"});

    // The run's end sends the queued message as the next turn.
    f.backend->release(runFinished(RunFinished::Outcome::completed));
    f.backend->end();
    // The drain happens some time after the run ends, so the second run must exist before
    // runs.last() is read; until then that would still be the first run.
    QVERIFY(f.waitFor([&] { return f.backend->runs.size() == 2; }));
    QCOMPARE(f.backend->runs.last().runSpec().prompt, AgentInput::fromText(QStringLiteral("b")));
    QCOMPARE(userTexts(f.fileEvents()), (QStringList{"user-1:a", "user-2:b"}));
}

void TestSessionInput::queueThenDrain_data()
{
    QTest::addColumn<RunFinished::Outcome>("outcome");
    QTest::addColumn<bool>("drains");
    QTest::addColumn<SessionStatus>("status");

    // A drained queue starts the next run straight away, so the status to expect is running, not
    // that of a finished turn.
    QTest::newRow("completed") << RunFinished::Outcome::completed << true << SessionStatus::running;
    QTest::newRow("interrupted") << RunFinished::Outcome::interrupted << true << SessionStatus::running;
    // After an error the queue is emptied but not sent: no second run starts, and the queued texts
    // never reach the transcript.
    QTest::newRow("errored") << RunFinished::Outcome::errored << false << SessionStatus::error;
}

// Two messages sent during a run (one while an approval waits) become one turn when the run
// ends, after the open approval has been denied in the name of the system.
void TestSessionInput::queueThenDrain()
{
    QFETCH(RunFinished::Outcome, outcome);
    QFETCH(bool, drains);
    QFETCH(SessionStatus, status);

    Fixture f;
    f.controller->start(AgentInput::fromText(QStringLiteral("hi")));
    f.backend->release(Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("A1"))));
    // Without this wait the first message could arrive before the request does, and the case of
    // sending while an approval is open would go untested.
    QVERIFY(f.waitFor([&] { return f.controller->session().status == SessionStatus::awaitingApproval; }));

    QVERIFY(send(f, AgentInput::fromText(QStringLiteral("a"))));
    QVERIFY(send(f, AgentInput({AgentInput::Text{QStringLiteral("b")},
                                AgentInput::Context{QStringLiteral("c"), QStringLiteral("d")}})));
    // Sending a message moves the status from awaitingApproval back to running even though A1 is
    // still unanswered; it is only denied once the run has ended.
    QCOMPARE(f.controller->session().status, SessionStatus::running);
    QCOMPARE(f.controller->session().queuedMessages.size(), 2);
    // The preview joins the messages with line breaks: "a", then the second message flattened to
    // "b\n[c]\nd".
    QCOMPARE(f.controller->session().queuedMessage, QStringLiteral("a\nb\n[c]\nd"));
    QCOMPARE(f.backend->runs.size(), 1);
    QCOMPARE(userTexts(f.fileEvents()), QStringList{"user-1:hi"}); // queueing records nothing

    f.backend->release(runFinished(outcome));
    f.backend->end();
    if (drains) {
        QVERIFY(f.waitFor([&] { return f.backend->runs.size() == 2; }));
        // The parts of both messages are strung together in sending order, giving three parts. The
        // context stays a context part and is not flattened into text as it is in the preview.
        const AgentInput combined({AgentInput::Text{QStringLiteral("a")}, AgentInput::Text{QStringLiteral("b")},
                                   AgentInput::Context{QStringLiteral("c"), QStringLiteral("d")}});
        QCOMPARE(f.backend->runs.last().runSpec().prompt, combined);
        QVERIFY(f.controller->isRunActive());
    } else {
        QVERIFY(f.waitForRunEnd());
        QCOMPARE(f.backend->runs.size(), 1);
    }
    // Four events come from the first turn: message, request, run end and denial. The drained
    // message makes five.
    QVERIFY(f.waitFor([&] { return f.controller->transcriptSoFar().size() == (drains ? 5 : 4); }));

    const QList<AgentEvent> file = f.fileEvents();
    // The denial follows runFinished, and it comes before the drained message, so the new turn
    // begins with no request left open.
    QList<Case> expected{Case::userText, Case::approvalRequested, Case::runFinished, Case::approvalResolved};
    if (drains)
        expected.append(Case::userText);
    QCOMPARE(inputCases(file), expected);
    // Index 3 and the unchecked dereference rely on the sequence compared just above, which
    // returns from the test on a mismatch.
    const ApprovalResolved denial = *file[3].kind().as<ApprovalResolved>();
    QCOMPARE(denial.decision, Decision::deny(QString(SessionController::kOrphanedApprovalReason)));
    QCOMPARE(denial.decidedBy, QStringLiteral("system"));
    // The two queued messages become one user message under a single id, user-2, with the same
    // text the preview showed.
    const QStringList recorded = drains ? QStringList{"user-1:hi", "user-2:a\nb\n[c]\nd"} : QStringList{"user-1:hi"};
    QCOMPARE(userTexts(file), recorded);
    QVERIFY(f.controller->session().queuedMessages.isEmpty());
    QCOMPARE(f.controller->session().queuedMessage, std::nullopt);
    QCOMPARE(f.controller->session().status, status);
    QVERIFY(f.controller->snapshot().pendingApprovals.isEmpty());
}

void TestSessionInput::queuePreview()
{
    Fixture f;
    f.controller->start(AgentInput::fromText(QStringLiteral("hi")));
    // An empty text with two attachments makes the preview fall back to the file names. The input
    // sent along says "see files", which must not show up, because the display copy decides what
    // the queue shows.
    const QueuedMessage withFiles{
        QUuid::createUuid(),
        QString(),
        {{QUuid::createUuid(), QStringLiteral("a.png"), QStringLiteral(".kelvane/attachments/1-a.png")},
         {QUuid::createUuid(), QStringLiteral("b.txt"), QStringLiteral(".kelvane/attachments/2-b.txt")}}};
    QVERIFY(send(f, AgentInput::fromText(QStringLiteral("see files")), withFiles));
    QVERIFY(send(f, AgentInput())); // neither text nor attachments: no preview line
    QCOMPARE(f.controller->session().queuedMessages.size(), 2);
    QCOMPARE(f.controller->session().queuedMessages.first(), withFiles); // the caller's copy, as given
    QCOMPARE(f.controller->session().queuedMessages.last().text, QString());
    // Only the first entry adds to the preview, its names joined by a comma. The empty second
    // message counts in the queue but adds no trailing line break.
    QCOMPARE(f.controller->session().queuedMessage, QStringLiteral("a.png, b.txt"));
    // Queued messages stay in memory: nothing was saved.
    QCOMPARE(f.store->log, QStringList{});
}

void TestSessionInput::cancelQueuedMessages()
{
    Fixture f;
    // With nothing queued, and no run started yet, there is no text to give back, so the result is
    // absent rather than an empty string.
    QCOMPARE(f.controller->cancelQueuedInput(), std::nullopt);
    f.controller->start(AgentInput::fromText(QStringLiteral("hi")));
    const QueuedMessage a{QUuid::createUuid(), QStringLiteral("a"), {}};
    const QueuedMessage b{QUuid::createUuid(), QStringLiteral("b"), {}};
    const QueuedMessage c{QUuid::createUuid(), QStringLiteral("c"), {}};
    for (const QueuedMessage &m : {a, b, c})
        QVERIFY(send(f, AgentInput::fromText(m.text), m));

    const Timestamp before = f.controller->session().updatedAt;
    // An unknown id is no error: the result is absent, and updatedAt stays put because the session
    // did not change.
    QCOMPARE(f.controller->cancelQueuedMessage(QUuid::createUuid()), std::nullopt);
    QCOMPARE(f.controller->session().updatedAt, before);

    // The removed message is handed back whole. Taking the middle one shows that the others keep
    // their order and that the preview is rebuilt from "a\nb\nc" to "a\nc".
    QCOMPARE(f.controller->cancelQueuedMessage(b.id), b);
    QCOMPARE(f.controller->session().queuedMessages, (QList<QueuedMessage>{a, c}));
    QCOMPARE(f.controller->session().queuedMessage, QStringLiteral("a\nc"));
    QVERIFY(f.controller->session().updatedAt != before);

    // Cancelling everything returns the joined text of what was still queued, so b, removed
    // earlier, is not in it.
    QCOMPARE(f.controller->cancelQueuedInput(), QStringLiteral("a\nc"));
    QVERIFY(f.controller->session().queuedMessages.isEmpty());
    QCOMPARE(f.controller->session().status, SessionStatus::running); // the run goes on

    // The cancelled messages are not sent when the run ends.
    f.backend->release(runFinished(RunFinished::Outcome::completed));
    f.backend->end();
    QVERIFY(f.waitForRunEnd());
    QCOMPARE(f.backend->runs.size(), 1);
    // With an empty queue a completed run leaves the session awaiting input, in contrast to the
    // drain, where it is running again.
    QCOMPARE(f.controller->session().status, SessionStatus::awaitingInput);
}

void TestSessionInput::respondToApproval()
{
    Fixture f;
    // An input without parts records no user message, so the approval request is the transcript's
    // only event and the sizes below count from 1.
    f.controller->start(AgentInput());
    f.backend->release(Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("A1"))));
    QVERIFY(f.waitFor([&] { return f.controller->transcriptSoFar().size() == 1; }));

    // The answer goes to the backend; the controller records nothing itself.
    QVERIFY(test::awaitWithin(f.controller->respondToApproval(ApprovalID(QStringLiteral("A1")), Decision::allow()),
                              kInputLimitMs)
                .finished);
    QCOMPARE(f.backend->log, (QStringList{"start", "respond A1"}));
    // Answering does not take the request off the pending list, just as it adds no resolution to
    // the transcript.
    QCOMPARE(f.controller->snapshot().pendingApprovals.size(), 1);

    // Makes the fake backend reject the next answer. The task still finishes, and the failure
    // travels in its error field, so both are checked.
    f.backend->respondError = QStringLiteral("No outstanding approval GONE");
    const auto failed = test::awaitWithin(
        f.controller->respondToApproval(ApprovalID(QStringLiteral("GONE")), Decision::allow()), kInputLimitMs);
    QVERIFY(failed.finished);
    QVERIFY(failed.error);
    try {
        // An exception_ptr can only be examined by throwing it again. An exception of another type
        // would escape this handler and not pass as the expected one.
        std::rethrow_exception(failed.error);
    } catch (const BackendError &e) {
        QCOMPARE(e.description(),
                 BackendError::protocolViolation(QStringLiteral("No outstanding approval GONE")).description());
    }
    // A rejected answer changes nothing: A1 still waits and the status still says so.
    QCOMPARE(f.controller->transcriptSoFar().size(), 1);
    QCOMPARE(f.controller->session().status, SessionStatus::awaitingApproval);
}

void TestSessionInput::interruptWhileAnApprovalWaits()
{
    Fixture f;
    // Subscribed before start so that the first user message is among the events seen.
    test::Subscription &seen = f.subscribe();
    // The fake ends the run itself when interrupted, which is why this test releases no
    // runFinished.
    f.backend->endRunOnInterrupt = true;
    f.controller->start(AgentInput::fromText(QStringLiteral("work")));
    f.backend->release(Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("A1"))));
    QVERIFY(f.waitFor([&] { return !f.controller->snapshot().pendingApprovals.isEmpty(); }));

    QVERIFY(test::awaitWithin(f.controller->interrupt(), kInputLimitMs).finished);
    QVERIFY(f.waitForRunEnd());

    QCOMPARE(f.backend->log, (QStringList{"start", "interrupt"}));
    QCOMPARE(inputCases(seen.events),
             (QList<Case>{Case::userText, Case::approvalRequested, Case::runFinished, Case::approvalResolved}));
    // The seq value matches the number of events so far: 2 after message and request, 3 with the
    // run's end, 4 with the denial. The request and its resolution are each stored before the
    // session save that counts them.
    QCOMPARE(f.store->log,
             (QStringList{"saveApproval A1", "saveSession awaitingApproval seq=2", "saveSession interrupted seq=3",
                          "resolveApproval A1 system", "saveSession interrupted seq=4"}));
    // Looked up with constFind so that a missing resolution fails the next check instead of
    // yielding a default value.
    const auto denial = f.store->resolutions.constFind(ApprovalID(QStringLiteral("A1")));
    QVERIFY(denial != f.store->resolutions.constEnd());
    QCOMPARE(denial->decision, Decision::deny(QStringLiteral("The run ended before this request was answered.")));
    QVERIFY(f.controller->snapshot().pendingApprovals.isEmpty());
    // Stopped, and the denial of the orphaned request does not make it look at work again.
    QCOMPARE(f.controller->session().status, SessionStatus::interrupted);
}

void TestSessionInput::eventsAfterShutdown()
{
    Fixture f;
    test::Subscription &seen = f.subscribe();
    f.controller->start(AgentInput::fromText(QStringLiteral("work")));
    f.backend->release(Kind::approvalRequested(Fixture::approvalRequest(QStringLiteral("A1"))));
    // Both events must have been delivered before the shutdown, or the counts of 2 below would
    // depend on timing.
    QVERIFY(f.waitFor([&] { return seen.events.size() == 2; }));
    // Queued behind the active run, so it adds no event; shutdown has to discard it, unlike a
    // normal end of the run, which would send it.
    QVERIFY(send(f, AgentInput::fromText(QStringLiteral("queued"))));

    QVERIFY(test::awaitWithin(f.controller->shutdown(), kInputLimitMs).finished);
    QVERIFY(!f.controller->isRunActive());
    // Subscribers learn of the shutdown by their stream ending, with no further event before it.
    QVERIFY(f.waitFor([&] { return seen.ended; }));
    QCOMPARE(f.controller->session().status, SessionStatus::finished);
    QCOMPARE(f.backend->log, (QStringList{"start", "shutdown"})); // the queue was not sent

    // The run's denial of the open request reached the store, but not the file or anybody.
    QCOMPARE(f.store->log.filter(QStringLiteral("resolveApproval")), QStringList{"resolveApproval A1 system"});
    QCOMPARE(inputCases(f.fileEvents()), (QList<Case>{Case::userText, Case::approvalRequested}));
    QCOMPARE(inputCases(seen.events), (QList<Case>{Case::userText, Case::approvalRequested}));

    // A note after shutdown completes normally but has no effect: neither the file nor the
    // subscriber gains an event.
    QVERIFY(test::awaitWithin(f.controller->note(QStringLiteral("too late")), kInputLimitMs).finished);
    QCOMPARE(f.fileEvents().size(), 2);
    QCOMPARE(seen.events.size(), 2);
    QCOMPARE(f.controller->subscriberCount(), 0);
    QVERIFY(!f.controller->transcriptFailure()); // nothing was written to the closed file
}

void TestSessionInput::shutdownCancelsARunThatIgnoresIt()
{
    Fixture f;
    // The fake leaves its run open at shutdown, so the controller has to give up the run by itself
    // for shutdown() to finish.
    f.backend->endRunsOnShutdown = false;
    f.controller->start(AgentInput());
    QVERIFY(test::awaitWithin(f.controller->shutdown(), kInputLimitMs).finished);
    QVERIFY(!f.controller->isRunActive());
    // With a limit of 0 there is no time to wait: once shutdown() has finished, join() must have
    // nothing left to do.
    QVERIFY(test::awaitWithin(f.controller->join(), 0).finished);
    // The backend's next event finds the run gone and the stream is dropped.
    f.backend->release(Kind::assistantText({QStringLiteral("m"), QStringLiteral("late"), false, std::nullopt}));
    QVERIFY(f.waitFor([&] { return f.backend->lastRunTerminated(); }));
    // The start had no parts and so recorded nothing; an empty file therefore proves that the late
    // text was not written either.
    QVERIFY(f.fileEvents().isEmpty());
}

// Runs the private slots under a QCoreApplication, so no display is needed. The moc file has to be
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSessionInput)
#include "tst_sessioninput.moc"
