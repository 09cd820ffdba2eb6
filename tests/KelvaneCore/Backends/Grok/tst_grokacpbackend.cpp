// Prompt turns of the Grok backend against an ACP agent built on the public SDK, run by node:
// the handshake and the session, streamed updates, permission requests and their answers,
// cancellation and resumption. The SDK's schema checks reject malformed client messages.
#include "Await.h"
#include "BackendFakes.h"
#include "Backends/Grok/GrokACPBackend.h"
#include "Intelligence/HeuristicSummary.h"
#include "Intelligence/HeuristicTurnClassifier.h"
#include "Coding/JSONCoding.h"
#include "GrokACPFakes.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QTest>

using namespace kelvane;
using test::eventShapes;
using Case = AgentEvent::Kind::Case;
using test::FakeGrokAgent;

// Test data columns travel through Qt's meta-type system, so the types used with addColumn and
// QFETCH are declared here. The macro specialises a Qt template and has to stand at global scope,
// before the unnamed namespace and the tables that use these types.
Q_DECLARE_METATYPE(std::optional<kelvane::Decision>)
Q_DECLARE_METATYPE(kelvane::Risk)
Q_DECLARE_METATYPE(kelvane::ArbitrationOutcome)

namespace {

// Upper bound for a single wait, not for a whole test: a test that waits for an approval, responds
// and then collects the rest spends up to this much on each of the three.
constexpr int kLimitMs = 30000;

// One option for each of three kinds, as a complete JSON array to splice in after "options":. The
// tests expect the backend to pick allow-once or reject-once from it; a lasting permission is also
// answered with allow-once.
const QByteArray kOptions = R"([{"optionId":"allow-once","name":"Allow","kind":"allow_once"},)"
                            R"({"optionId":"allow-always","name":"Always","kind":"allow_always"},)"
                            R"({"optionId":"reject-once","name":"Reject","kind":"reject_once"}])";

// Each test body builds its own, so nothing carries over between data rows. Members are destroyed
// in reverse order: the backend goes first, then the services, then the settings they point to,
// and the environment with its folders last.
struct Fixture
{
    Fixture()
    {
        QDir().mkpath(worktree());
        // The services and the fixture share one coordinator, so a test can still swap the arbiter
        // through conflicts after the fixture is built, as the held arbitration test does.
        services.conflictCoordinator = conflicts;
        conflicts->setArbiter(arbiter);
        services.gitHubCredentials = credentials;
        // A plain pointer, unlike the shared services above: settings must outlive whatever uses
        // services, which the member order ensures.
        services.settings = &settings;
    }

    [[nodiscard]] QString worktree() const { return env.path(QStringLiteral("worktree")); }

    // Builds the backend from the services as they stand at this moment, so a test that changes
    // them, such as the container test with its manager, does so before calling.
    std::shared_ptr<GrokACPBackend> backend(const FakeGrokAgent &agent)
    {
        GrokACPBackend::Configuration config;
        config.executable = agent.executable();
        // Kept in the fixture as well as returned, so that a chain such as
        // f.backend(agent)->start(...) leaves the backend alive after the temporary pointer is
        // gone.
        made = GrokACPBackend::create(config, services);
        return made;
    }

    // The smallest usable run. CHAT-1 is the application's own session id, carried by events and
    // approval requests; the id the agent hands out, such as s-1, is a separate value reported as
    // the backend session id. autoApprove is what the tests call auto mode.
    [[nodiscard]] RunSpec run(const QString &prompt = QStringLiteral("Hello"), bool autoApprove = false) const
    {
        RunSpec spec;
        spec.sessionID = SessionID(QStringLiteral("CHAT-1"));
        spec.worktree = worktree();
        spec.prompt = AgentInput::fromText(prompt);
        spec.model = QStringLiteral("grok-4");
        spec.autoApprove = autoApprove;
        return spec;
    }

    test::TestEnvironment env;
    SettingsStore settings;
    std::shared_ptr<test::FakeArbiter> arbiter = std::make_shared<test::FakeArbiter>();
    std::shared_ptr<ConflictCoordinator> conflicts = std::make_shared<ConflictCoordinator>();
    std::shared_ptr<test::FakeGitHubCredentials> credentials = std::make_shared<test::FakeGitHubCredentials>();
    AgentRunServices services;
    std::shared_ptr<GrokACPBackend> made;
};

// Script for a session s-1 whose prompt asks one permission, labelled p so that agent.answer("p")
// finds the client's reply. The extra text lands inside the prompt array right after that step, so
// it must start with a comma: ,{"waitForCancel":true} gives a two-step prompt.
QByteArray permissionScenario(const QByteArray &permission, const QByteArray &extra = {})
{
    return R"({"sessionId":"s-1","prompt":[{"permission":)" + permission + R"(,"label":"p"})" + extra + "]}";
}

// ACP nests the word outcome twice: for allow-once this gives
// {"outcome":{"optionId":"allow-once","outcome":"selected"}}. A cancelled request has the same
// outer shape but no optionId.
JSONValue selected(const QString &id)
{
    return JSONValue::object({{QStringLiteral("outcome"),
                               JSONValue::object({{QStringLiteral("optionId"), JSONValue(id)},
                                                  {QStringLiteral("outcome"), JSONValue("selected")}})}});
}

// The recorded answers keep the JSON-RPC envelope member, so an expected value has to say whether
// it is a result or an error. Refused requests are compared with an error object instead.
JSONValue resultOf(const JSONValue &value)
{
    return JSONValue::object({{QStringLiteral("result"), value}});
}

// A missing value and a missing key both give a default JSONValue, so calls can be nested without
// checks in between: member(member(message, "params"), "sessionId") holds up even if the message
// never arrived.
JSONValue member(const std::optional<JSONValue> &value, const char *key)
{
    const std::optional<JSONValue> m = value ? (*value)[key] : std::nullopt;
    return m.value_or(JSONValue());
}

// Holds every arbitration until released.
class HoldingArbiter final : public ConflictArbiter
{
public:
    // Counts the call, then suspends until the test sets release. The default outcome it returns
    // afterwards does not block the edit: the held arbitration test, running in auto mode, expects
    // allow-once.
    QCoro::Task<ArbitrationOutcome> arbitrate(QString, QString, QStringList, std::optional<QString>) override
    {
        // Raised before the suspension, so a test can see that an arbitration is under way while
        // it is still held.
        ++calls;
        // The latch copy and the named awaiter live in the coroutine frame, so both last across
        // the suspension. The copy must share its state with release, since the test sets the
        // member and not this copy.
        const AsyncLatch<bool> held = release;
        auto waiting = held.wait();
        co_await waiting;
        co_return ArbitrationOutcome{};
    }
    // The remaining hooks finish without suspending, so arbitrate() is the one place where this
    // arbiter can hold up a run.
    QCoro::Task<void> observeGitOp(QString, QStringList, qint64) override { co_return; }
    QCoro::Task<void> observeGhOp(QString, QStringList, qint64) override { co_return; }
    QCoro::Task<void> observeCommand(QString, MCPApprovalServer::CommandReportCall) override { co_return; }
    QCoro::Task<HostCommandClearance> beginHostCommand(QString, QString, bool) override
    {
        co_return HostCommandClearance::clear();
    }
    QCoro::Task<void> endHostCommand(QString, quint64) override { co_return; }

    // Set once by the test to let held arbitrations go on. Later calls would then find it already
    // set.
    AsyncLatch<bool> release;
    int calls = 0;
};

} // namespace

// Qt Test runs the private slots as tests, in the order declared. A slot whose name ends in _data
// fills the table for the slot of the same name, which then runs once per row, with init() before
// each run.
class TestGrokACPBackend final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void promptTurnStreamsUpdates();
    void theTurnEndsWithItsWholeReply();
    void permissionAnswers_data();
    void permissionAnswers();
    void allowAlwaysAnswersTheNextRequest();
    void conflictArbitrationDeniesEdits_data();
    void conflictArbitrationDeniesEdits();
    void endOfTurnWaitsForAHeldArbitration();
    void announcedCallFillsThePermissionRequest();
    void cancelRunDecisionCancelsTheSession();
    void interruptSendsSessionCancel();
    void requestsTheClientDoesNotServe();
    void pendingPermissionIsDeniedWhenThePromptEnds();
    void resumeLoadsTheSession_data();
    void resumeLoadsTheSession();
    void resumeWithoutPromptLaunchesNothing();
    void sendIsUnsupported();
    void containerRunReadsFreelyOnlyInTheGuestFolder();
    void droppedStreamEndsTheRun();
};

// Runs before every test and every data row. A skip here also skips the test body, so a machine
// that cannot run the fake agent reports skips with the reason instead of failures.
void TestGrokACPBackend::init()
{
    if (const std::optional<QString> reason = FakeGrokAgent::unavailableReason())
        QSKIP(qPrintable(*reason));
}

// Runs one full turn and checks it from both ends: the events the caller gets and the exact
// messages the agent received. The script offers two login methods and the ability to load
// sessions, so that the checks show what a fresh start leaves unused.
void TestGrokACPBackend::promptTurnStreamsUpdates()
{
    Fixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        R"({"sessionId":"s-1","loadSession":true,"authMethods":[{"id":"grok-login","name":"Login"},{"id":"other","name":"Other"}],
                            "prompt":[
                              {"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}}},
                              {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}},
                              {"update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"Edit a","kind":"edit","status":"pending",
                                         "locations":[{"path":"/w/a.txt"}]}},
                              {"update":{"sessionUpdate":"plan","entries":[]}},
                              {"update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed",
                                         "content":[{"type":"content","content":{"type":"text","text":"done"}}]}}],
                            "stopReason":"end_turn"})");
    const auto backend = f.backend(agent);
    RunSpec spec = f.run();
    // A context block has no counterpart of its own on the wire. It is sent as a second text block
    // with its label in brackets above its text, here "[file a.txt]\nline 1", as the expected
    // session/prompt below shows.
    spec.prompt = AgentInput({AgentInput::Text{QStringLiteral("Fix it")},
                              AgentInput::Context{QStringLiteral("file a.txt"), QStringLiteral("line 1")}});
    const auto collected = test::collectRun(backend->start(spec), kLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QVERIFY2(!run.error, qPrintable(run.errorText()));

    // A shape is the event's case followed by the native message it came from, or a dash if there
    // is none. Five updates give six events: the plan gives none, while the completed edit gives
    // three, the completion, its result and the file change for the announced location. The
    // session start, the whole reply, the end of the turn and the end of the run make ten.
    QCOMPARE(eventShapes(run.events), (QStringList{
                                    "sessionStarted session/new",
                                    "thinking session/update:agent_thought_chunk",
                                    "assistantText session/update:agent_message_chunk",
                                    "toolCallStarted session/update:tool_call",
                                    "toolCallCompleted session/update:tool_call_update",
                                    "toolResult session/update:tool_call_update",
                                    "fileChange session/update:tool_call_update",
                                    "assistantText session/prompt",
                                    "turnCompleted session/prompt",
                                    "runFinished -",
                                }));
    QCOMPARE(*run.events.first().kind().as<SessionStarted>(),
             (SessionStarted{QStringLiteral("s-1"), QStringLiteral("grok-4"), f.worktree(), {}, std::nullopt}));
    // Numbering starts at 1, not 0, and the last number equals the count of events, here 10.
    QCOMPARE(run.events.first().seq(), quint64(1));
    QCOMPARE(run.events.last().seq(), quint64(run.events.size()));
    QCOMPARE(run.events.first().sessionID(), SessionID(QStringLiteral("CHAT-1")));
    QCOMPARE(run.events.first().backend(), BackendID::grok);
    QCOMPARE(run.ofCase(Case::turnCompleted).first().kind().as<TurnCompleted>()->stopReason, QStringLiteral("end_turn"));
    // Holds a value if the run reported its outcome as expected; it is checked before being
    // dereferenced, so a failed run gives a test failure and not undefined behaviour.
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::completed);
    QCOMPARE(backend->backendSessionID(), QStringLiteral("s-1"));

    // The whole conversation as the agent saw it: a fresh start opens a new session even when
    // the agent can load one, and only the first authentication method is tried.
    QCOMPARE(agent.argvs(), (QList<QStringList>{{"agent", "stdio"}}));
    const QString worktree = f.worktree();
    // Requests are numbered from 1 in the order sent, and the list must match as a whole, so an
    // extra message fails too. The session/new entry is built from values because the worktree
    // path is known only at run time. The client announces neither file access nor a terminal,
    // which fits the refusals tested further down.
    const QList<JSONValue> expected{
        JSONValue::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":)"
                         R"({"readTextFile":false,"writeTextFile":false},"terminal":false},)"
                         R"("clientInfo":{"name":"Kelvane","version":"0.1"},"protocolVersion":1}})"),
        JSONValue::parse(R"({"id":2,"jsonrpc":"2.0","method":"authenticate","params":{"methodId":"grok-login"}})"),
        JSONValue::object({{"id", 3}, {"jsonrpc", "2.0"}, {"method", "session/new"},
                           {"params", JSONValue::object({{"cwd", JSONValue(worktree)}, {"mcpServers", JSONValue(JSONValue::Array{})}})}}),
        JSONValue::parse("{\"id\":4,\"jsonrpc\":\"2.0\",\"method\":\"session/prompt\",\"params\":{\"prompt\":["
                         "{\"text\":\"Fix it\",\"type\":\"text\"},{\"text\":\"[file a.txt]\\nline 1\",\"type\":\"text\"}],"
                         "\"sessionId\":\"s-1\"}}"),
    };
    QCOMPARE(agent.received(), expected);
}

// The chunks of a reply are streamed as they come; the end of the turn gives the reply whole,
// which is what the chat's last reply and its verdict are made of.
void TestGrokACPBackend::theTurnEndsWithItsWholeReply()
{
    Fixture f;
    QStringList pieces;
    QString steps;
    for (int i = 1; i <= 12; ++i) {
        const QString piece = i < 12 ? QStringLiteral("part %1, ").arg(i) : QStringLiteral("shall I go on?");
        pieces << piece;
        // The piece goes into the JSON text unescaped, so it must contain no quotes, backslashes
        // or line breaks.
        steps += QStringLiteral(R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"%1"}}},)")
                     .arg(piece);
    }
    // Each step ends with a comma; the one after the twelfth has to go, because JSON allows no
    // trailing comma in an array.
    steps.chop(1);
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        (QStringLiteral(R"({"prompt":[)") + steps + QStringLiteral("]}")).toUtf8());
    const auto backend = f.backend(agent);
    const auto collected = test::collectRun(backend->start(f.run()), kLimitMs);
    QVERIFY(collected);
    QVERIFY2(!collected->error, qPrintable(collected->errorText()));

    QList<const TextChunk *> partial;
    QList<const TextChunk *> whole;
    for (const AgentEvent &event : collected->ofCase(Case::assistantText))
        (event.kind().as<TextChunk>()->isPartial ? partial : whole) << event.kind().as<TextChunk>();
    // The twelve streamed pieces are flagged as partial and the closing chunk is not. That flag is
    // how a consumer tells them apart, and the message id they share ties the whole text to its
    // pieces.
    QCOMPARE(partial.size(), 12);
    QCOMPARE(whole.size(), 1);
    QCOMPARE(whole.first()->text, pieces.join(QString()));
    QCOMPARE(whole.first()->messageID, partial.first()->messageID);
    const QStringList shapes = eventShapes(collected->events);
    // The whole reply has to come before turnCompleted, so that whoever closes the turn on that
    // event already has the text.
    QCOMPARE(shapes.mid(shapes.size() - 3),
             (QStringList{"assistantText session/prompt", "turnCompleted session/prompt", "runFinished -"}));

    // Both the pieces and the whole are in the events, so a summary that simply joined all text
    // would hold the reply twice. Equality with the joined pieces rules that out, and the question
    // at the end makes the turn count as awaiting input.
    const std::optional<QString> reply = HeuristicSummary::lastTurn(collected->events).reply;
    QCOMPARE(reply, std::optional(pieces.join(QString())));
    QCOMPARE(HeuristicTurnClassifier::classify(*reply), TurnDisposition::awaitingInput);
}

// The rows pin down one rule: reads and searches inside the worktree pass without a question, and
// auto mode adds ordinary edits. Paths that lead out of the worktree, destructive calls and calls
// of unknown risk are asked, whatever the mode. Where the decision is absent, the asked tool and
// risk are placeholders that the test does not compare.
void TestGrokACPBackend::permissionAnswers_data()
{
    QTest::addColumn<QByteArray>("toolCall");
    QTest::addColumn<bool>("autoApprove");
    // Absent: answered without asking. Otherwise the user's decision.
    QTest::addColumn<std::optional<Decision>>("decision");
    QTest::addColumn<QString>("askedTool");
    QTest::addColumn<Risk>("askedRisk");
    QTest::addColumn<JSONValue>("answer");

    // Qt Test checks that each streamed value has exactly the column's type, so a bare Decision
    // would not fit the optional column. The same goes for an absent decision, which is streamed
    // as a typed empty optional.
    const auto askedWith = [](Decision d) { return std::optional<Decision>(d); };
    const std::optional<Decision> none;
    const JSONValue allowOnce = resultOf(selected(QStringLiteral("allow-once")));
    const JSONValue rejectOnce = resultOf(selected(QStringLiteral("reject-once")));

    // A relative path is taken from the worktree, so src/main.cpp lies inside it.
    QTest::newRow("read in the worktree: allowed")
        << QByteArray(R"({"toolCallId":"c","kind":"read","rawInput":{"path":"src/main.cpp"}})") << false << none
        << QString() << Risk::readOnly << allowOnce;
    // With no path given at all, the search counts as staying in the worktree.
    QTest::newRow("search in the worktree: allowed")
        << QByteArray(R"({"toolCallId":"c","kind":"search","rawInput":{"pattern":"TODO"}})") << false << none
        << QString() << Risk::readOnly << allowOnce;
    // The path comes from locations here and from rawInput in the rows around it; both have to be
    // looked at before a read may pass without a question.
    QTest::newRow("read outside the worktree: asked")
        << QByteArray(R"({"toolCallId":"c","kind":"read","locations":[{"path":"/etc/passwd"}]})") << false
        << askedWith(Decision::deny()) << QStringLiteral("Read") << Risk::readOnly << rejectOnce;
    // The path has to be resolved before it is judged: worktree/../secrets/key is a sibling of the
    // worktree, although it starts out inside. Auto mode is on to show that it does not cover
    // reads outside.
    QTest::newRow("read climbing out of the worktree: asked, in auto mode too")
        << QByteArray(R"({"toolCallId":"c","kind":"read","rawInput":{"path":"../secrets/key"}})") << true
        << askedWith(Decision::allow()) << QStringLiteral("Read") << Risk::readOnly << allowOnce;
    // The tilde has to be understood as the home folder. Taken as an ordinary relative name, the
    // path would fall inside the worktree and pass unasked.
    QTest::newRow("read of the home folder: asked")
        << QByteArray(R"({"toolCallId":"c","kind":"read","rawInput":{"path":"~/.ssh/id_ed25519"}})") << false
        << askedWith(Decision::deny()) << QStringLiteral("Read") << Risk::readOnly << rejectOnce;
    QTest::newRow("edit: asked without auto mode")
        << QByteArray(R"({"toolCallId":"c","kind":"edit","rawInput":{"path":"a.txt"}})") << false
        << askedWith(Decision::allow()) << QStringLiteral("Edit") << Risk::write << allowOnce;
    QTest::newRow("edit: allowed in auto mode")
        << QByteArray(R"({"toolCallId":"c","kind":"edit","rawInput":{"path":"a.txt"}})") << true << none << QString()
        << Risk::write << allowOnce;
    // A delete is shown under the tool name Edit, but its higher risk keeps auto mode from
    // answering it. The user's lasting permission still reaches the agent as allow-once.
    QTest::newRow("delete: asked as destructive, in auto mode too")
        << QByteArray(R"({"toolCallId":"c","kind":"delete","rawInput":{"path":"a.txt"}})") << true
        << askedWith(Decision::allowAlways(AlwaysScope::toolName)) << QStringLiteral("Edit") << Risk::destructive
        << allowOnce;
    // The tool name is derived from the kind, think becoming Think. Since the risk of this kind is
    // unknown, auto mode does not answer for the user.
    QTest::newRow("think in auto mode: unknown risk, asked")
        << QByteArray(R"({"toolCallId":"c","kind":"think"})") << true << askedWith(Decision::deny(QStringLiteral("no")))
        << QStringLiteral("Think") << Risk::unknown << rejectOnce;
    // Without a kind the name falls back to Tool; the title x is not used as the tool name.
    QTest::newRow("no kind: a tool of unknown risk")
        << QByteArray(R"({"toolCallId":"c","title":"x"})") << false << askedWith(Decision::allow())
        << QStringLiteral("Tool") << Risk::unknown << allowOnce;
}

// Rows with a decision read the stream up to the question, respond and then collect the rest. Rows
// without one collect the run in one go, so a question nobody expected would show up in the list
// of shapes.
void TestGrokACPBackend::permissionAnswers()
{
    QFETCH(QByteArray, toolCall);
    QFETCH(bool, autoApprove);
    QFETCH(std::optional<Decision>, decision);
    QFETCH(QString, askedTool);
    QFETCH(Risk, askedRisk);
    QFETCH(JSONValue, answer);

    Fixture f;
    // Gives the row that reads src/main.cpp an existing folder to resolve the path in. The file
    // itself is not created, since the agent only asks and reads nothing.
    QDir().mkpath(f.worktree() + QStringLiteral("/src"));
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        permissionScenario(R"({"toolCall":)" + toolCall + R"(,"options":)" + kOptions + "}"));
    const auto backend = f.backend(agent);
    AgentEventStream stream = backend->start(f.run(QStringLiteral("go"), autoApprove));
    QList<AgentEvent> events;
    if (decision) {
        // Returns the events up to and including the request, which is why the last one is the
        // request, and leaves the stream open for the remainder.
        const auto asked = test::until(stream, Case::approvalRequested, kLimitMs);
        QVERIFY(asked);
        events = *asked;
        // Copied out of the event because the list of events grows further down.
        const ApprovalRequest request = *events.last().kind().as<ApprovalRequest>();
        QCOMPARE(request.toolName, askedTool);
        QCOMPARE(request.risk, askedRisk);
        // Two ids are in play: the agent's own id for the tool call, checked here, and the id of
        // the request, which respond() needs.
        QCOMPARE(request.toolCallID, QStringLiteral("c"));
        QCOMPARE(request.sessionID, SessionID(QStringLiteral("CHAT-1")));
        QCOMPARE(events.last().nativeType(), QStringLiteral("session/request_permission"));
        QVERIFY(test::awaitWithin(backend->respond(request.id, *decision), kLimitMs).finished);
    }
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    // Puts both parts of the stream together, so that the shapes below cover the whole run: two
    // events up to the question and three after it.
    events += rest.events;
    QVERIFY2(!rest.error, qPrintable(rest.errorText()));

    // approvalResolved carries a dash because it stems from the client's decision and not from a
    // message of the agent. It is the third event, which is why the decision is looked up at index
    // 2.
    const QStringList expected = decision ? QStringList{"sessionStarted session/new", "approvalRequested session/request_permission",
                                                        "approvalResolved -", "turnCompleted session/prompt", "runFinished -"}
                                          : QStringList{"sessionStarted session/new", "turnCompleted session/prompt",
                                                        "runFinished -"};
    QCOMPARE(eventShapes(events), expected);
    if (decision)
        QCOMPARE(events[2].kind().as<ApprovalResolved>()->decision, *decision);
    // If the agent never got an answer, the default value takes its place, and the comparison
    // fails with both sides printed.
    QCOMPARE(agent.answer(QStringLiteral("p")).value_or(JSONValue()), answer);
}

// The agent asks for the same command twice, with auto mode off. The user's lasting permission for
// the tool must settle the second request without another event.
void TestGrokACPBackend::allowAlwaysAnswersTheNextRequest()
{
    Fixture f;
    const QByteArray call = R"({"toolCall":{"toolCallId":"c1","kind":"execute","rawInput":{"command":"make"}},"options":)"
                            + kOptions + "}";
    // The second step reuses the call under the label again, so the two answers can be told apart.
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        permissionScenario(call, R"(,{"permission":)" + call + R"(,"label":"again"})"));
    const auto backend = f.backend(agent);
    AgentEventStream stream = backend->start(f.run());
    const auto firstEvents = test::until(stream, Case::approvalRequested, kLimitMs);
    QVERIFY(firstEvents);
    const QList<AgentEvent> &first = *firstEvents;
    QCOMPARE(first.last().kind().as<ApprovalRequest>()->toolName, QStringLiteral("Bash"));
    QVERIFY(test::awaitWithin(backend->respond(first.last().kind().as<ApprovalRequest>()->id,
                                               Decision::allowAlways(AlwaysScope::toolName)),
                              kLimitMs)
                .finished);
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    // There is no second approvalRequested, although a second answer is recorded below. Both
    // answers are allow-once: the client keeps the lasting permission itself and does not choose
    // the agent's allow-always option.
    QCOMPARE(eventShapes(rest.events), (QStringList{"approvalResolved -", "turnCompleted session/prompt", "runFinished -"}));
    QCOMPARE(agent.answer(QStringLiteral("p")).value_or(JSONValue()), resultOf(selected(QStringLiteral("allow-once"))));
    QCOMPARE(agent.answer(QStringLiteral("again")).value_or(JSONValue()), resultOf(selected(QStringLiteral("allow-once"))));
}

void TestGrokACPBackend::conflictArbitrationDeniesEdits_data()
{
    QTest::addColumn<ArbitrationOutcome>("arbitration");
    QTest::addColumn<JSONValue>("answer");
    QTest::newRow("deferred") << ArbitrationOutcome{ConflictResolution::deferred, std::nullopt}
                              << resultOf(selected(QStringLiteral("reject-once")));
    QTest::newRow("cancelled") << ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt}
                               << resultOf(selected(QStringLiteral("reject-once")));
    // Even a go-ahead is answered with a rejection when it comes with a notice that the file
    // changed.
    QTest::newRow("granted with a refresh notice")
        << ArbitrationOutcome{ConflictResolution::proceed, QStringLiteral("a.txt changed")}
        << resultOf(selected(QStringLiteral("reject-once")));
    // Arbitration that finds nothing leaves the decision to the ordinary rules, and in auto mode
    // those allow an edit.
    QTest::newRow("no conflict, auto mode") << ArbitrationOutcome{ConflictResolution::noConflict, std::nullopt}
                                            << resultOf(selected(QStringLiteral("allow-once")));
}

// Auto mode is on, so the edit would pass without arbitration and a rejection can come only from
// the arbiter's outcome. The user is not asked in any row, which the three shapes below confirm.
void TestGrokACPBackend::conflictArbitrationDeniesEdits()
{
    QFETCH(ArbitrationOutcome, arbitration);
    QFETCH(JSONValue, answer);
    Fixture f;
    f.arbiter->outcome = arbitration;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        permissionScenario(R"({"toolCall":{"toolCallId":"c","kind":"edit","locations":[{"path":"/w/a.txt"}]},"options":)"
                                           + kOptions + "}"));
    const auto collected = test::collectRun(f.backend(agent)->start(f.run(QStringLiteral("go"), true)), kLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QCOMPARE(eventShapes(run.events), (QStringList{"sessionStarted session/new", "turnCompleted session/prompt", "runFinished -"}));
    QCOMPARE(agent.answer(QStringLiteral("p")).value_or(JSONValue()), answer);
    // One arbitration per request, made for the chat's own id, with the path taken from locations
    // and the agent's call id.
    QCOMPARE(f.arbiter->log, QStringList{QStringLiteral("arbitrate CHAT-1 [] /w/a.txt call=c")});
}

void TestGrokACPBackend::endOfTurnWaitsForAHeldArbitration()
{
    // The permissionLater step sends its request without waiting for the answer, so the agent can
    // finish the prompt while the request is still open. Auto mode leaves the arbitration as the
    // one thing being waited for.
    Fixture f;
    const auto holding = std::make_shared<HoldingArbiter>();
    // Replaces the fixture's arbiter before the run starts, so the first edit already meets the
    // holding one.
    f.conflicts->setArbiter(holding);
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        R"({"prompt":[{"permissionLater":{"toolCall":{"toolCallId":"c","kind":"edit","rawInput":{"path":"a.txt"}},"options":)"
                            + kOptions + R"(},"label":"p"}]})");
    AgentEventStream stream = f.backend(agent)->start(f.run(QStringLiteral("go"), true));
    // Keeps the event loop running until the request has reached the arbiter. Releasing earlier
    // would let the arbitration pass without being held.
    QTRY_COMPARE_WITH_TIMEOUT(holding->calls, 1, kLimitMs);
    // The prompt has been answered by now; the turn ends only once the request has its answer.
    QTest::qWait(300);
    // Has to come before the run is collected: the turn cannot end while the arbitration is held,
    // so collecting first would run into the time limit.
    holding->release.set(true);
    const auto collected = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QCOMPARE(eventShapes(run.events), (QStringList{"sessionStarted session/new", "turnCompleted session/prompt", "runFinished -"}));
    // The agent is a separate process and may record the answer slightly after the run has ended
    // here, so the value is polled for and not read once.
    QTRY_COMPARE_WITH_TIMEOUT(agent.answer(QStringLiteral("p")).value_or(JSONValue()),
                              resultOf(selected(QStringLiteral("allow-once"))), 5000);
}

void TestGrokACPBackend::announcedCallFillsThePermissionRequest()
{
    Fixture f;
    // The request names only the call; what the agent announced before supplies the rest.
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        R"({"prompt":[{"update":{"sessionUpdate":"tool_call","toolCallId":"c7","title":"Run","kind":"execute",
                                                  "rawInput":{"command":"rm -rf build"}}},
                                     {"permission":{"toolCall":{"toolCallId":"c7"},"options":)" + kOptions + R"(},"label":"p"}]})");
    const auto backend = f.backend(agent);
    // Auto mode is on, yet the question must come: the command that makes the call destructive is
    // known only from the earlier announcement, matched by the call id c7.
    AgentEventStream stream = backend->start(f.run(QStringLiteral("go"), true));
    const auto arrived = test::until(stream, Case::approvalRequested, kLimitMs);
    QVERIFY(arrived);
    const QList<AgentEvent> &events = *arrived;
    const ApprovalRequest request = *events.last().kind().as<ApprovalRequest>();
    QCOMPARE(request.toolName, QStringLiteral("Bash"));
    // The command, the risk and the title all derive from the announced input. The title shown to
    // the user describes what rm -rf build does and replaces the agent's own title, Run.
    QCOMPARE(request.input, JSONValue::parse(R"({"command":"rm -rf build"})"));
    QCOMPARE(request.risk, Risk::destructive);
    QCOMPARE(request.title, QStringLiteral("Delete build (recursive, forced)"));
    QVERIFY(test::awaitWithin(backend->respond(request.id, Decision::deny()), kLimitMs).finished);
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    QCOMPARE(agent.answer(QStringLiteral("p")).value_or(JSONValue()), resultOf(selected(QStringLiteral("reject-once"))));
    const auto restOutcome = rest.soleOutcome();
    QVERIFY(restOutcome);
    QCOMPARE(*restOutcome, RunFinished::Outcome::completed);
}

// Cancelling the run from a permission question has to do two things, cancel the session and
// answer the open request. The waitForCancel step keeps the prompt open, so the turn can end only
// because the cancel arrived.
void TestGrokACPBackend::cancelRunDecisionCancelsTheSession()
{
    Fixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        permissionScenario(R"({"toolCall":{"toolCallId":"c","kind":"execute","rawInput":{"command":"make"}},"options":)"
                                               + kOptions + "}",
                                           R"(,{"waitForCancel":true})"));
    const auto backend = f.backend(agent);
    AgentEventStream stream = backend->start(f.run());
    const auto arrived = test::until(stream, Case::approvalRequested, kLimitMs);
    QVERIFY(arrived);
    const QList<AgentEvent> &events = *arrived;
    QVERIFY(test::awaitWithin(backend->respond(events.last().kind().as<ApprovalRequest>()->id, Decision::cancelRun()),
                              kLimitMs)
                .finished);
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    QCOMPARE(eventShapes(rest.events), (QStringList{"approvalResolved -", "turnCompleted session/prompt", "runFinished -"}));
    // The turn still completes in the protocol's sense, so turnCompleted is sent, but the run as a
    // whole counts as interrupted.
    const auto restOutcome = rest.soleOutcome();
    QVERIFY(restOutcome);
    QCOMPARE(*restOutcome, RunFinished::Outcome::interrupted);
    // The cancel goes out before the answer, which is "cancelled".
    QCOMPARE(agent.receivedMethods(),
             (QStringList{"initialize", "session/new", "session/prompt", "session/cancel", "response"}));
    // A JSON-RPC notification: it has no id, and no reply to it is expected.
    QCOMPARE(agent.firstReceived(QStringLiteral("session/cancel")).value_or(JSONValue()),
             JSONValue::parse(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})"));
    // A cancelled request chooses none of the offered options, so there is no optionId, unlike the
    // answer to a denial.
    QCOMPARE(agent.answer(QStringLiteral("p")).value_or(JSONValue()), resultOf(JSONValue::parse(R"({"outcome":{"outcome":"cancelled"}})")));
}

void TestGrokACPBackend::interruptSendsSessionCancel()
{
    Fixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        R"({"sessionId":"s-9","prompt":[{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"working"}}},
                                                      {"waitForCancel":true}]})");
    const auto backend = f.backend(agent);
    AgentEventStream stream = backend->start(f.run());
    // Waits for the first text, so that the interrupt meets a prompt that is under way. This also
    // takes the session start and the streamed chunk off the stream, and the rest begins with the
    // whole reply.
    QVERIFY(test::until(stream, Case::assistantText, kLimitMs));
    QVERIFY(test::awaitWithin(backend->interrupt(), kLimitMs).finished);
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    // What the agent said before the cancel stays its reply.
    QCOMPARE(eventShapes(rest.events),
             (QStringList{"assistantText session/prompt", "turnCompleted session/prompt", "runFinished -"}));
    QCOMPARE(rest.events.first().kind().as<TextChunk>()->text, QStringLiteral("working"));
    // The agent's own stop reason is passed on unchanged, while the run's outcome below says
    // interrupted.
    QCOMPARE(rest.events.at(1).kind().as<TurnCompleted>()->stopReason, QStringLiteral("cancelled"));
    const auto restOutcome = rest.soleOutcome();
    QVERIFY(restOutcome);
    QCOMPARE(*restOutcome, RunFinished::Outcome::interrupted);
    QCOMPARE(agent.firstReceived(QStringLiteral("session/cancel")).value_or(JSONValue()),
             JSONValue::parse(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-9"}})"));
}

// Requests for services the client does not offer must be refused one by one without disturbing
// the turn: all three get an answer and the run still completes.
void TestGrokACPBackend::requestsTheClientDoesNotServe()
{
    Fixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        R"({"prompt":[{"request":"fs/read_text_file","params":{"path":"/w/a"},"label":"read"},
                                      {"request":"fs/write_text_file","params":{"path":"/w/a","content":"x"},"label":"write"},
                                      {"request":"terminal/create","params":{"command":"ls"},"label":"terminal"}]})");
    const auto collected = test::collectRun(f.backend(agent)->start(f.run()), kLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::completed);
    // The code -32601 is JSON-RPC's "method not found". The wording differs: file requests are
    // methods the client knows but does not provide, the terminal one is simply unsupported.
    const auto error = [](const char *message) {
        return JSONValue::object({{"error", JSONValue::object({{"code", -32601}, {"message", message}})}});
    };
    QCOMPARE(agent.answer(QStringLiteral("read")).value_or(JSONValue()), error("Client does not provide fs/read_text_file"));
    QCOMPARE(agent.answer(QStringLiteral("write")).value_or(JSONValue()), error("Client does not provide fs/write_text_file"));
    QCOMPARE(agent.answer(QStringLiteral("terminal")).value_or(JSONValue()), error("Unsupported request terminal/create"));
}

void TestGrokACPBackend::pendingPermissionIsDeniedWhenThePromptEnds()
{
    Fixture f;
    // The request is sent without waiting, and the pause of 300 ms gives it time to reach the
    // client and be put to the user before the prompt ends. Nobody responds, so the end of the
    // turn finds it still open.
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        R"({"prompt":[{"permissionLater":{"toolCall":{"toolCallId":"c","kind":"edit","rawInput":{"path":"a"}},"options":)"
                            + kOptions + R"(},"label":"p"},{"sleep":300}]})");
    const auto collected = test::collectRun(f.backend(agent)->start(f.run()), kLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QCOMPARE(eventShapes(run.events), (QStringList{"sessionStarted session/new", "approvalRequested session/request_permission",
                                             "approvalResolved -", "turnCompleted session/prompt", "runFinished -"}));
    const ApprovalResolved resolved = *run.events[2].kind().as<ApprovalResolved>();
    // An open question is not left hanging: it is resolved as a denial in the name of the system,
    // before turnCompleted, so that a listener can close it like any other.
    QCOMPARE(resolved.decision, Decision::deny(QStringLiteral("Run ended")));
    QCOMPARE(resolved.decidedBy, QStringLiteral("system"));
    // The answer was written before the connection closed.
    QTRY_COMPARE_WITH_TIMEOUT(agent.answer(QStringLiteral("p")).value_or(JSONValue()), resultOf(selected(QStringLiteral("reject-once"))),
                              5000);
}

// The first column is spliced into the script in front of sessionId and therefore ends with a
// comma, or is empty. A loaded session keeps its old id s-old; otherwise the agent opens a new one
// and its id s-fresh takes over.
void TestGrokACPBackend::resumeLoadsTheSession_data()
{
    QTest::addColumn<QByteArray>("capabilities");
    QTest::addColumn<QString>("openMethod");
    QTest::addColumn<QString>("sessionID");
    QTest::newRow("agent loads sessions") << QByteArray(R"("loadSession":true,)") << QStringLiteral("session/load")
                                          << QStringLiteral("s-old");
    QTest::newRow("agent cannot load") << QByteArray(R"("loadSession":false,)") << QStringLiteral("session/new")
                                       << QStringLiteral("s-fresh");
    QTest::newRow("no capabilities") << QByteArray() << QStringLiteral("session/new") << QStringLiteral("s-fresh");
}

void TestGrokACPBackend::resumeLoadsTheSession()
{
    QFETCH(QByteArray, capabilities);
    QFETCH(QString, openMethod);
    QFETCH(QString, sessionID);
    Fixture f;
    // A loaded session's history comes back as updates; only the new turn's are events.
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        "{" + capabilities + R"("sessionId":"s-fresh",
                            "loadReplay":[{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"earlier"}},
                                          {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old answer"}}],
                            "prompt":[{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"new"}}}]})");
    ResumeSpec spec;
    spec.sessionID = SessionID(QStringLiteral("CHAT-1"));
    spec.backendSessionID = QStringLiteral("s-old");
    spec.worktree = f.worktree();
    spec.prompt = AgentInput::fromText(QStringLiteral("and now?"));
    const auto backend = f.backend(agent);
    const auto collected = test::collectRun(backend->resume(spec), kLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QVERIFY2(!run.error, qPrintable(run.errorText()));
    // The start is reported under session/new even when the session was loaded. The replayed "old
    // answer" gives no event; the single streamed text is the new turn's.
    QCOMPARE(eventShapes(run.events), (QStringList{"sessionStarted session/new", "assistantText session/update:agent_message_chunk",
                                             "assistantText session/prompt", "turnCompleted session/prompt", "runFinished -"}));
    QCOMPARE(run.events[1].kind().as<TextChunk>()->text, QStringLiteral("new"));
    QCOMPARE(run.events.first().kind().as<SessionStarted>()->backendSessionID, sessionID);
    QCOMPARE(backend->backendSessionID(), sessionID);
    // Exactly one of the two opening methods is used. An agent that cannot load is not asked to
    // try first.
    QCOMPARE(agent.receivedMethods(), (QStringList{"initialize", openMethod, "session/prompt"}));
    // session/load names the session to load. session/new has no such parameter, so the lookup
    // gives the default value.
    QCOMPARE(member(member(agent.firstReceived(openMethod), "params"), "sessionId"),
             openMethod == u"session/load" ? JSONValue("s-old") : JSONValue());
    QCOMPARE(member(member(agent.firstReceived(QStringLiteral("session/prompt")), "params"), "sessionId"), JSONValue(sessionID));
}

// A resume with no prompt has nothing to ask the agent, so it ends at once as completed, with
// runFinished as its only event. The session id from the spec is kept, which leaves the session
// resumable later.
void TestGrokACPBackend::resumeWithoutPromptLaunchesNothing()
{
    Fixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent, "{}");
    ResumeSpec spec;
    spec.sessionID = SessionID(QStringLiteral("CHAT-1"));
    spec.backendSessionID = QStringLiteral("s-old");
    spec.worktree = f.worktree();
    const auto backend = f.backend(agent);
    const auto collected = test::collectRun(backend->resume(spec), kLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QCOMPARE(eventShapes(run.events), QStringList{"runFinished -"});
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::completed);
    QCOMPARE(backend->backendSessionID(), QStringLiteral("s-old"));
    // No command line was recorded, so the process was never started, and no credentials were
    // prepared for it either.
    QVERIFY(agent.argvs().isEmpty());
    QCOMPARE(f.credentials->provisions, 0);
}

void TestGrokACPBackend::sendIsUnsupported()
{
    Fixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent, "{}");
    auto outcome = test::awaitWithin(f.backend(agent)->send(AgentInput::fromText(QStringLiteral("more"))), kLimitMs);
    // The failure travels through the task and is captured by the helper. Rethrowing it is the way
    // to get back at its type and fields.
    QVERIFY(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const BackendError &error) {
        QCOMPARE(error.kind(), BackendError::Kind::unsupported);
        QCOMPARE(error.text(), QStringLiteral("Grok ACP follow-ups resume a new turn; send() is unused in v1"));
    }
}

// In a container the folder that may be read freely is the container's working folder, not the
// worktree on the host. The agent reads one file path in each, and only the second may lead to a
// question.
void TestGrokACPBackend::containerRunReadsFreelyOnlyInTheGuestFolder()
{
    Fixture f;
    // The fake manager runs the "container" command here, in the guest folder.
    const QString guest = f.env.path(QStringLiteral("guest"));
    // The folder has to exist before the run, since the command is started in it.
    QDir().mkpath(guest);
    const auto containers = std::make_shared<test::FakeContainerManager>();
    f.services.containerManager = containers;
    const QByteArray options = kOptions;
    // The folder names go into the JSON text unescaped, so the test paths must contain no quotes
    // or backslashes.
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        R"({"prompt":[{"permission":{"toolCall":{"toolCallId":"in","kind":"read","rawInput":{"path":")"
                            + guest.toUtf8() + R"(/a.txt"}},"options":)" + options + R"(},"label":"guest"},
                                     {"permission":{"toolCall":{"toolCallId":"out","kind":"read","rawInput":{"path":")"
                            + f.worktree().toUtf8() + R"(/a.txt"}},"options":)" + options + R"(},"label":"host"}]})");
    const auto backend = f.backend(agent);
    RunSpec spec = f.run();
    spec.container = ContainerSpec(ContainerSpec::Fields{
        .name = QStringLiteral("chat-1-beta"),
        .workdir = guest,
        .env = {{QStringLiteral("GH_TOKEN"), QStringLiteral("guest-token")}},
        .controlSocketHostPath = f.env.path(QStringLiteral("control.sock")),
    });
    AgentEventStream stream = backend->start(spec);
    const auto arrived = test::until(stream, Case::approvalRequested, kLimitMs);
    QVERIFY(arrived);
    const QList<AgentEvent> &events = *arrived;
    // The guest read comes first in the script, so a question about the call out shows that the
    // call in was answered without asking.
    QCOMPARE(events.last().kind().as<ApprovalRequest>()->toolCallID, QStringLiteral("out"));
    QVERIFY(test::awaitWithin(backend->respond(events.last().kind().as<ApprovalRequest>()->id, Decision::deny()), kLimitMs)
                .finished);
    const auto restRun = test::collectRun(std::move(stream), kLimitMs);
    QVERIFY(restRun);
    const test::CollectedRun &rest = *restRun;
    const auto restOutcome = rest.soleOutcome();
    QVERIFY(restOutcome);
    QCOMPARE(*restOutcome, RunFinished::Outcome::completed);
    QCOMPARE(agent.answer(QStringLiteral("guest")).value_or(JSONValue()), resultOf(selected(QStringLiteral("allow-once"))));
    QCOMPARE(agent.answer(QStringLiteral("host")).value_or(JSONValue()), resultOf(selected(QStringLiteral("reject-once"))));
    // The container is made ready before the command runs in it, and the manager is told when the
    // run is over, each once and in this order.
    QCOMPARE(containers->log, (QStringList{"ensureRunning chat-1-beta", "exec chat-1-beta", "finished chat-1-beta"}));
    QCOMPARE(containers->execs.first().argv, (QStringList{agent.executable(), "agent", "stdio"}));
    QCOMPARE(containers->execs.first().workdir, guest);
    // The session controller provisioned the container's credentials; nothing here.
    QCOMPARE(f.credentials->provisions, 0);
}

void TestGrokACPBackend::droppedStreamEndsTheRun()
{
    Fixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::sdkAgent,
                        R"({"prompt":[{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}},
                                      {"waitForCancel":true}]})");
    // Held outside the inner block, so the clean-up below is caused by the dropped stream and not
    // by the backend being destroyed.
    const auto backend = f.backend(agent);
    {
        // The stream is destroyed at the end of this block, in the middle of a turn: the agent has
        // sent text and waits for a cancel, so the run could not have ended by itself.
        AgentEventStream stream = backend->start(f.run());
        QVERIFY(test::until(stream, Case::assistantText, kLimitMs));
    }
    // The agent is stopped and the run's clean-up runs, with nobody listening any more.
    QTRY_COMPARE_WITH_TIMEOUT(f.credentials->cleanUps, 1, kLimitMs);
    QCOMPARE(f.credentials->provisions, 1);
}

// Runs the tests with a core application: there is an event loop for processes and coroutines, but
// no display is needed. The .moc file is included below because the class with Q_OBJECT is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TestGrokACPBackend)
#include "tst_grokacpbackend.moc"
