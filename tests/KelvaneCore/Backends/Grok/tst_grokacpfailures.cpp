// Runs of the Grok backend against a scripted JSON-RPC peer: agents that die, answer with errors
// or odd results, send malformed permission requests, and interrupts at awkward moments.
#include "Await.h"
#include "BackendFakes.h"
#include "Backends/Grok/GrokACPBackend.h"
#include "GrokACPFakes.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>

using namespace kelvane;
using test::eventShapes;
using Case = AgentEvent::Kind::Case;
using test::FakeGrokAgent;

// QTest stores table cells by meta type, and stopReasons_data has a column of this enum. The macro
// specialises a Qt template, so it has to stand outside any namespace.
Q_DECLARE_METATYPE(kelvane::RunFinished::Outcome)

namespace {

// Upper bound for a single wait, not for a whole test: a test with several waits can use it more
// than once. Tests that also care about speed check a tighter 10 s on their own timer.
constexpr int kFailureLimitMs = 30000;

// The two steps are joined by a comma but carry no brackets and no trailing comma, because
// script() adds both. The id "s-1" is the one the cancel test later expects to get back in
// session/cancel.
const QByteArray kHandshake = R"({"expect":"initialize","reply":{"protocolVersion":1}},)"
                              R"({"expect":"session/new","reply":{"sessionId":"s-1"}})";

// Takes one or more comma-separated step objects without enclosing brackets. With
// {"expect":"session/prompt"} the result is an array of three steps: initialize, session/new,
// session/prompt. Empty input would leave a dangling comma and so invalid JSON. Tests that vary
// the handshake itself pass a complete array instead.
QByteArray script(const QByteArray &steps)
{
    return "[" + kHandshake + "," + steps + "]";
}

// Holds what a single test needs besides its agent: a test environment, settings and the backend
// under test. A test creates it first, so that handles and streams declared later are destroyed
// before it.
struct FailureFixture
{
    // The directory has to exist before a run names it as its worktree. Calling worktree() here is
    // fine although env is declared further down, since members are constructed before the
    // constructor body runs.
    FailureFixture() { QDir().mkpath(worktree()); }

    [[nodiscard]] QString worktree() const { return env.path(QStringLiteral("worktree")); }

    // Only the path of the fake's executable reaches the backend, so a scripted agent is launched
    // the same way as the hand-written launcher in aMissingToolIsSaidPlainly.
    std::shared_ptr<GrokACPBackend> backend(const FakeGrokAgent &agent, std::chrono::milliseconds exitWait = std::chrono::milliseconds(5000))
    {
        return backend(agent.executable(), exitWait);
    }
    std::shared_ptr<GrokACPBackend> backend(const QString &executable,
                                            std::chrono::milliseconds exitWait = std::chrono::milliseconds(5000))
    {
        GrokACPBackend::Configuration config;
        config.executable = executable;
        // Bounds the time between a failed prompt and giving up on the process exit. The default
        // of 5000 ms suits agents that exit by themselves; failedPromptWaitsForTheExitOnlySoLong
        // passes 1000 ms and finds it again as "1 s" in the message.
        config.exitWaitAfterFailedPrompt = exitWait;
        // The fixture keeps a share of its own, so the backend outlives the temporary pointer in
        // expressions such as f.backend(agent)->start(...). A second call would replace that
        // share. Settings are passed by address and must outlive the backend.
        made = GrokACPBackend::create(config, AgentRunServices{.settings = &settings});
        return made;
    }

    // Gives the same session ID, worktree and prompt on each call. The test with two runs relies
    // on this: its second start belongs to the same chat as the first.
    [[nodiscard]] RunSpec run() const
    {
        RunSpec spec;
        spec.sessionID = SessionID(QStringLiteral("CHAT-2"));
        spec.worktree = worktree();
        spec.prompt = AgentInput::fromText(QStringLiteral("Hello"));
        return spec;
    }

    // Declaration order matters. Members are destroyed in reverse, so the backend share goes
    // first, then the settings it was given by address, and the environment with the worktree path
    // last.
    test::TestEnvironment env;
    SettingsStore settings;
    std::shared_ptr<GrokACPBackend> made;
};

// Returns the message of the first error event, or an empty string when there is none, so a
// missing error shows up as a failed comparison instead of a read from an empty list. The
// unchecked as<AgentError>() relies on ofCase having filtered by kind.
QString errorMessage(const test::CollectedRun &run)
{
    const QList<AgentEvent> errors = run.ofCase(Case::error);
    return errors.isEmpty() ? QString() : errors.first().kind().as<AgentError>()->message;
}

// Answers every question of the run with an allow until the run ends; absent when the run
// stalls.
std::optional<test::CollectedRun> collectAllowing(GrokACPBackend &backend, AgentEventStream stream, QStringList &askedTools)
{
    // The run arrives in pieces, one batch up to each question and then the remainder, and is put
    // together here so that callers see one continuous event list.
    test::CollectedRun all;
    while (true) {
        const auto events = test::until(stream, Case::approvalRequested, kFailureLimitMs);
        if (!events)
            return std::nullopt;
        // Appended before the check below, so the last batch, which has no question at its end, is
        // kept too.
        all.events += *events;
        // A batch that is empty or ends with anything but a question means that there is nothing
        // left to answer. Checking isEmpty() first keeps last() from being called on an empty
        // list.
        if (events->isEmpty() || !events->last().kind().is(Case::approvalRequested))
            break;
        const ApprovalRequest request = *events->last().kind().as<ApprovalRequest>();
        // Names are kept in the order asked, repeats included. A tool that the backend decides on
        // without a question never appears here, which is how the permission rows tell the two
        // apart.
        askedTools.append(request.toolName);
        (void)test::awaitWithin(backend.respond(request.id, Decision::allow()), kFailureLimitMs);
    }
    // The loop only sees events. The stream's own error comes from this last collection, along
    // with any events still unread.
    const auto rest = test::collectRun(std::move(stream), kFailureLimitMs);
    if (!rest)
        return std::nullopt;
    all.events += rest->events;
    all.error = rest->error;
    return all;
}

// Absent values and absent keys both give a default JSONValue, so calls can be nested to walk down
// a message: memberOf(memberOf(message, "params"), "sessionId"). The caller cannot tell "missing"
// from a default value, so comparisons should expect something else.
JSONValue memberOf(const std::optional<JSONValue> &value, const char *key)
{
    const std::optional<JSONValue> m = value ? (*value)[key] : std::nullopt;
    return m.value_or(JSONValue());
}

} // namespace

// Test functions build their own fixture and agent, so no state passes from one to another. A slot
// ending in _data fills the table for the slot of the same name, and Qt Test finds both through
// the private slots section.
class TestGrokACPFailures final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void agentEndsDuringThePrompt_data();
    void agentEndsDuringThePrompt();
    void failedPromptWaitsForTheExitOnlySoLong();
    void stopReasons_data();
    void stopReasons();
    void aMissingToolIsSaidPlainly();
    void handshakeFailureEndsTheStreamWithTheError_data();
    void handshakeFailureEndsTheStreamWithTheError();
    void sessionWithoutAnId();
    void authentication_data();
    void authentication();
    void malformedPermissionRequests_data();
    void malformedPermissionRequests();
    void pendingPermissionOfACancelledTurnIsCancelled();
    void interruptBeforeAnySessionInterruptsTheProcess();
    void interruptBeforeTheNewSessionCancelsThePreviousOne();
    void shutdownDuringThePromptEndsCompleted();
};

// Qt Test calls this before each test function and again for each data row. Skipping here keeps
// the body from running, so a machine that cannot run the fake agent reports skips instead of
// failures. That includes the launcher test, which does not use the fake.
void TestGrokACPFailures::init()
{
    if (const std::optional<QString> reason = FakeGrokAgent::unavailableReason())
        QSKIP(qPrintable(*reason));
}

// In these rows the process ends after it has received the prompt. The expected text depends on
// how it ended and on what it left on stderr.
void TestGrokACPFailures::agentEndsDuringThePrompt_data()
{
    QTest::addColumn<QByteArray>("steps");
    QTest::addColumn<QString>("message");
    // Status 137 is 128 plus signal number 9. The stderr tail is trimmed as a whole, not line by
    // line: the spaces after "memory" go, while the two before "out" survive because they follow a
    // newline inside the text.
    QTest::newRow("killed, with stderr")
        << QByteArray(R"({"expect":"session/prompt"},{"stderr":"allocating"},{"stderr":"  out of memory  "},{"sleep":100},{"kill":"SIGKILL"})")
        << QString::fromUtf8("grok was killed (SIGKILL, status 137) \u2014 possibly out of memory: allocating\n  out of memory");
    // With nothing on stderr the sentence closes with a full stop instead of a colon and a tail.
    QTest::newRow("killed, without stderr") << QByteArray(R"({"expect":"session/prompt"},{"kill":"SIGKILL"})")
                                            << QString::fromUtf8("grok was killed (SIGKILL, status 137) \u2014 possibly out of memory.");
    QTest::newRow("exit status and trimmed tail")
        << QByteArray(R"({"expect":"session/prompt"},{"stderr":"  boom  "},{"sleep":100},{"exit":3})")
        << QStringLiteral("grok exited with status 3: boom");
    // Status 0 normally means success, but here the prompt is still unanswered, so the exit counts
    // as an error all the same.
    QTest::newRow("even status 0 is reported") << QByteArray(R"({"expect":"session/prompt"},{"exit":0})")
                                               << QStringLiteral("grok exited with status 0");
    // The exit status takes precedence over the JSON-RPC error: "internal" does not appear in the
    // expected message.
    QTest::newRow("error answer, then exit")
        << QByteArray(R"({"expect":"session/prompt","error":{"code":-32603,"message":"internal"}},{"exit":2})")
        << QStringLiteral("grok exited with status 2");
}

void TestGrokACPFailures::agentEndsDuringThePrompt()
{
    QFETCH(QByteArray, steps);
    QFETCH(QString, message);
    FailureFixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer, script(steps));
    const auto collected = test::collectRun(f.backend(agent)->start(f.run()), kFailureLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    // Once a session exists, the death of the agent is reported as an event inside the stream, and
    // the stream itself ends normally. Failures during the handshake take the other route, as
    // handshakeFailureEndsTheStreamWithTheError shows.
    QVERIFY2(!run.error, qPrintable(run.errorText()));
    QCOMPARE(eventShapes(run.events), (QStringList{"sessionStarted session/new", "error -", "runFinished -"}));
    QCOMPARE(errorMessage(run), message);
    QCOMPARE(run.ofCase(Case::error).first().kind().as<AgentError>()->recoverable, false);
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::errored);
}

// The agent refuses the prompt but keeps running, so there is no exit status to report. After the
// configured wait the backend has to finish the run on its own and say so, adding the stderr text
// it has.
void TestGrokACPFailures::failedPromptWaitsForTheExitOnlySoLong()
{
    FailureFixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer,
                        script(R"({"expect":"session/prompt","error":{"code":-32603,"message":"internal"}},)"
                               R"({"stderr":"rate limited"},{"stay":true})"));
    QElapsedTimer timer;
    timer.start();
    const auto collected = test::collectRun(f.backend(agent, std::chrono::milliseconds(1000))->start(f.run()), kFailureLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    // Leaves ample room above the 1 s wait yet stays well under kFailureLimitMs, so a backend that
    // hung on the staying process would fail here.
    QVERIFY(timer.elapsed() < 10'000);
    QCOMPARE(eventShapes(run.events), (QStringList{"sessionStarted session/new", "error -", "runFinished -"}));
    QCOMPARE(errorMessage(run), QStringLiteral("grok failed its prompt and did not exit within 1 s: rate limited"));
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::errored);
}

// Maps the stopReason of the prompt's answer to the outcome of the run. The reason text itself is
// passed on unchanged, whether or not it is a known one.
void TestGrokACPFailures::stopReasons_data()
{
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<std::optional<QString>>("stopReason");
    QTest::addColumn<RunFinished::Outcome>("outcome");
    QTest::newRow("end_turn") << QByteArray(R"({"stopReason":"end_turn"})") << std::optional<QString>("end_turn")
                              << RunFinished::Outcome::completed;
    // Running out of tokens and running out of turn requests, in the next row, share the outcome
    // maxTurns; only the stop reason tells them apart.
    QTest::newRow("max_tokens") << QByteArray(R"({"stopReason":"max_tokens"})") << std::optional<QString>("max_tokens")
                                << RunFinished::Outcome::maxTurns;
    QTest::newRow("max_turn_requests") << QByteArray(R"({"stopReason":"max_turn_requests"})")
                                       << std::optional<QString>("max_turn_requests") << RunFinished::Outcome::maxTurns;
    QTest::newRow("cancelled") << QByteArray(R"({"stopReason":"cancelled"})") << std::optional<QString>("cancelled")
                               << RunFinished::Outcome::interrupted;
    QTest::newRow("refusal") << QByteArray(R"({"stopReason":"refusal"})") << std::optional<QString>("refusal")
                             << RunFinished::Outcome::completed;
    // A reason the backend does not know counts as a normal end, so a new value from an agent does
    // not turn a finished turn into a failure.
    QTest::newRow("unknown reason") << QByteArray(R"({"stopReason":"solar_flare"})") << std::optional<QString>("solar_flare")
                                    << RunFinished::Outcome::completed;
    // Matching is exact: "Cancelled" with a capital is treated like any unknown reason and gives
    // completed, not interrupted.
    QTest::newRow("case matters") << QByteArray(R"({"stopReason":"Cancelled"})") << std::optional<QString>("Cancelled")
                                  << RunFinished::Outcome::completed;
    // A number is not converted to text. The reason is absent, and the turn still counts as
    // completed.
    QTest::newRow("not a string") << QByteArray(R"({"stopReason":5})") << std::optional<QString>()
                                  << RunFinished::Outcome::completed;
    QTest::newRow("no result object") << QByteArray("null") << std::optional<QString>() << RunFinished::Outcome::completed;
}

void TestGrokACPFailures::stopReasons()
{
    QFETCH(QByteArray, result);
    QFETCH(std::optional<QString>, stopReason);
    QFETCH(RunFinished::Outcome, outcome);
    FailureFixture f;
    // The result is spliced in as raw JSON, which lets a row supply null as well as an object:
    // "reply":null is still a successful answer.
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer,
                        script(R"({"expect":"session/prompt","reply":)" + result + "}"));
    const auto collected = test::collectRun(f.backend(agent)->start(f.run()), kFailureLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    // Besides checking the order, this guards the next line: QCOMPARE leaves the function on a
    // mismatch, so events[1] is only read when it exists and is a completed turn.
    QCOMPARE(eventShapes(run.events), (QStringList{"sessionStarted session/new", "turnCompleted session/prompt", "runFinished -"}));
    QCOMPARE(*run.events[1].kind().as<TurnCompleted>(), (TurnCompleted{stopReason, std::nullopt}));
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, outcome);
}

// A launcher that finds no grok ends before the handshake: its exit says so, plainly, instead
// of a closed connection.
void TestGrokACPFailures::aMissingToolIsSaidPlainly()
{
    FailureFixture f;
    const QString launcher = f.env.path(QStringLiteral("grok-launcher"));
    QFile script(launcher);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script imitates env failing to find grok: the message goes to stderr, and 127 is the
    // status shells use for a command that was not found.
    script.write("#!/bin/sh\necho \"/usr/bin/env: 'grok': No such file or directory\" >&2\nexit 127\n");
    // Closing writes out the buffered text and also releases the file; Linux refuses to execute a
    // file that is still open for writing.
    script.close();
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const auto collected = test::collectRun(f.backend(launcher)->start(f.run()), kFailureLimitMs);
    QVERIFY(collected);
    QVERIFY2(!collected->error, qPrintable(collected->errorText()));
    // No sessionStarted, since the handshake never got that far. Unlike the agent that exits with
    // status 1 before answering, this one is reported as an error event with a finished run, not
    // as an error of the stream.
    QCOMPARE(collected->cases(), (QList<Case>{Case::error, Case::runFinished}));
    // Only the first line is compared, so the message may carry further lines after it.
    QCOMPARE(errorMessage(*collected).section(u'\n', 0, 0),
             QStringLiteral("Grok (`grok`) is not installed or not on PATH: install it with npm, or set its path in "
                            "Settings \u2192 Agents."));
}

// Rows hold complete scripts because the handshake is the part that fails. Agents with a "stay"
// step remain alive after refusing, which makes the elapsed-time check in the test meaningful.
void TestGrokACPFailures::handshakeFailureEndsTheStreamWithTheError_data()
{
    QTest::addColumn<QByteArray>("steps");
    QTest::addColumn<QString>("error");
    QTest::newRow("initialize refused")
        << QByteArray(R"([{"expect":"initialize","error":{"code":-32602,"message":"Invalid params"}},{"stay":true}])")
        << QStringLiteral("The agent answered with error -32602: Invalid params");
    QTest::newRow("session/new refused")
        << QByteArray(R"([{"expect":"initialize","reply":{}},{"expect":"session/new","error":{"code":-32000,"message":"Authentication required"}},{"stay":true}])")
        << QStringLiteral("The agent answered with error -32000: Authentication required");
    // The agent leaves without an answer, so there is no error code to quote and the closed
    // connection becomes the reason.
    QTest::newRow("agent gone before answering") << QByteArray(R"([{"expect":"initialize"},{"exit":1}])")
                                                 << QStringLiteral("The connection to the agent closed");
}

void TestGrokACPFailures::handshakeFailureEndsTheStreamWithTheError()
{
    QFETCH(QByteArray, steps);
    QFETCH(QString, error);
    FailureFixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer, steps);
    QElapsedTimer timer;
    timer.start();
    const auto collected = test::collectRun(f.backend(agent)->start(f.run()), kFailureLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    // Not even runFinished is delivered: when the handshake fails, the stream's error is the only
    // sign of how the run ended.
    QVERIFY(run.events.isEmpty());
    QVERIFY(run.error);
    QCOMPARE(run.errorText(), error);
    // The staying agent was stopped by the teardown (SIGTERM), not waited for.
    QVERIFY(timer.elapsed() < 10'000);
}

void TestGrokACPFailures::sessionWithoutAnId()
{
    FailureFixture f;
    // The session id is the number 7, not a string. The backend does not stop over it but carries
    // on with an empty id, which then shows in both the sessionStarted event and the prompt's
    // params.
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer,
                        R"([{"expect":"initialize","reply":{}},{"expect":"session/new","reply":{"sessionId":7}},
                            {"expect":"session/prompt","reply":{"stopReason":"end_turn"}}])");
    const auto collected = test::collectRun(f.backend(agent)->start(f.run()), kFailureLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QCOMPARE(run.events.first().kind().as<SessionStarted>()->backendSessionID, QString());
    QCOMPARE(memberOf(memberOf(agent.firstReceived(QStringLiteral("session/prompt")), "params"), "sessionId"), JSONValue(""));
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::completed);
}

// Lists which requests the agent should see for a given authMethods value. Unusable values lead to
// the plain sequence without an authenticate step.
void TestGrokACPFailures::authentication_data()
{
    QTest::addColumn<QByteArray>("authMethods");
    QTest::addColumn<QStringList>("methods");
    const QStringList plain{"initialize", "session/new", "session/prompt"};
    QTest::newRow("none") << QByteArray("[]") << plain;
    QTest::newRow("not an array") << QByteArray(R"({"id":"a"})") << plain;
    // Only the first entry is considered: its id is a number, so authentication is skipped even
    // though the second entry has a usable "b".
    QTest::newRow("first id not a string") << QByteArray(R"([{"id":5},{"id":"b"}])") << plain;
    // The first of the two methods, "a", is tried and refused. The backend neither goes on to "b"
    // nor gives up, and session/new follows directly.
    QTest::newRow("refused authentication is ignored")
        << QByteArray(R"([{"id":"a"},{"id":"b"}])") << QStringList{"initialize", "authenticate", "session/new", "session/prompt"};
}

void TestGrokACPFailures::authentication()
{
    QFETCH(QByteArray, authMethods);
    QFETCH(QStringList, methods);
    FailureFixture f;
    // The step is scripted only when the backend is expected to send it. Its trailing comma is
    // part of the literal, so the empty variant leaves the surrounding array valid.
    const QByteArray authenticate = methods.contains(QStringLiteral("authenticate"))
                                        ? QByteArray(R"({"expect":"authenticate","error":{"code":-32000,"message":"no"}},)")
                                        : QByteArray();
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer,
                        R"([{"expect":"initialize","reply":{"authMethods":)" + authMethods + R"(}},)" + authenticate
                            + R"({"expect":"session/new","reply":{"sessionId":"s-1"}},)"
                              R"({"expect":"session/prompt","reply":{"stopReason":"end_turn"}}])");
    const auto collected = test::collectRun(f.backend(agent)->start(f.run()), kFailureLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::completed);
    // An exact comparison, so it also catches an authenticate request that was sent although the
    // row does not expect one.
    QCOMPARE(agent.receivedMethods(), methods);
    if (methods.contains(QStringLiteral("authenticate")))
        QCOMPARE(memberOf(agent.firstReceived(QStringLiteral("authenticate")), "params"), JSONValue::parse(R"({"methodId":"a"})"));
}

// Each row gives a raw request, the tools the user is asked about, and the exact JSON-RPC response
// the agent should receive. An empty tool list means that the backend answers by itself.
void TestGrokACPFailures::malformedPermissionRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QStringList>("askedTools");
    QTest::addColumn<JSONValue>("response");

    const QByteArray options = R"([{"optionId":"ok","kind":"allow_once"},{"optionId":"no","kind":"reject_once"}])";
    const JSONValue allowed = JSONValue::parse(R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})");
    const JSONValue cancelled = JSONValue::parse(R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");

    // Without a usable toolCall there is no kind to judge by, so the user is asked under the
    // fallback name "Tool". Allowing then selects "ok", the allow_once option.
    QTest::newRow("no toolCall: asked as an unknown tool")
        << QByteArray(R"({"id":0,"method":"session/request_permission","params":{"sessionId":"s-1","options":)" + options + "}}")
        << QStringList{"Tool"} << allowed;
    QTest::newRow("toolCall not an object")
        << QByteArray(R"({"id":0,"method":"session/request_permission","params":{"toolCall":"x","options":)" + options + "}}")
        << QStringList{"Tool"} << allowed;
    // With no options there is nothing an allow could select, so the answer is "cancelled" and no
    // question is raised. The same holds for the next two rows.
    QTest::newRow("options missing")
        << QByteArray(R"({"id":0,"method":"session/request_permission","params":{"toolCall":{"toolCallId":"c","kind":"read"}}})")
        << QStringList{} << cancelled;
    QTest::newRow("options not an array")
        << QByteArray(R"({"id":0,"method":"session/request_permission","params":{"toolCall":{"kind":"read"},"options":{"optionId":"ok"}}})")
        << QStringList{} << cancelled;
    // Neither entry counts as an option: the first has a number as optionId, the second names its
    // key "id" instead.
    QTest::newRow("options without string ids")
        << QByteArray(R"({"id":0,"method":"session/request_permission","params":{"toolCall":{"kind":"read"},)"
                      R"("options":[{"optionId":1,"kind":"allow_once"},{"id":"ok","kind":"allow_always"}]}})")
        << QStringList{} << cancelled;
    // The id comes back as the string "req-7", not as a number. The kind "search" is allowed
    // without a question, hence the empty tool list next to a selected option.
    QTest::newRow("string request id is echoed")
        << QByteArray(R"({"id":"req-7","method":"session/request_permission","params":{"toolCall":{"kind":"search"},"options":)" + options + "}}")
        << QStringList{} << JSONValue::parse(R"({"id":"req-7","jsonrpc":"2.0","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})");
}

void TestGrokACPFailures::malformedPermissionRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QStringList, askedTools);
    QFETCH(JSONValue, response);
    FailureFixture f;
    // The prompt's answer is held back under the name "prompt" while the request goes out. Only
    // after the reply has been recorded as "permission" does the agent finish the turn, so the run
    // cannot end before the request is answered.
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer,
                        script(R"({"expect":"session/prompt","hold":"prompt"},{"send":)" + request + R"(},)"
                               R"({"awaitReply":"permission"},{"answer":"prompt","reply":{"stopReason":"end_turn"}})"));
    const auto backend = f.backend(agent);
    QStringList asked;
    const auto collected = collectAllowing(*backend, backend->start(f.run()), asked);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QVERIFY2(!run.error, qPrintable(run.errorText()));
    QCOMPARE(asked, askedTools);
    QCOMPARE(agent.answer(QStringLiteral("permission")).value_or(JSONValue()), response);
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::completed);
}

// After session/cancel the client must answer every pending permission request with the
// outcome "cancelled", not with one of the offered options; the agent waits for that answer
// before it ends the turn.
void TestGrokACPFailures::pendingPermissionOfACancelledTurnIsCancelled()
{
    FailureFixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer,
                        test::readFixture(QStringLiteral("grok/cancel-with-pending-permission.json")));
    const auto backend = f.backend(agent);
    AgentEventStream stream = backend->start(f.run());
    const auto asked = test::until(stream, Case::approvalRequested, kFailureLimitMs);
    // Makes sure that the batch really stopped at a question. It is then left unanswered on
    // purpose, so the permission is still pending when interrupt() is called.
    QVERIFY(asked && !asked->isEmpty() && asked->last().kind().is(Case::approvalRequested));
    QVERIFY(test::awaitWithin(backend->interrupt(), kFailureLimitMs).finished);
    const auto rest = test::collectRun(std::move(stream), kFailureLimitMs);
    QVERIFY(rest);
    // The agent is a separate process, so its record of the answer may become visible a little
    // after the stream has ended; hence polling instead of a single look.
    QTRY_VERIFY_WITH_TIMEOUT(agent.answer(QStringLiteral("permission")).has_value(), kFailureLimitMs);
    QCOMPARE(*agent.answer(QStringLiteral("permission")),
             JSONValue::parse(R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"));
    const auto outcome = rest->soleOutcome();
    QVERIFY(outcome);
    QCOMPARE(*outcome, RunFinished::Outcome::interrupted);
    QCOMPARE(rest->ofCase(Case::error).size(), 0);
}

void TestGrokACPFailures::interruptBeforeAnySessionInterruptsTheProcess()
{
    FailureFixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer,
                        R"([{"expect":"initialize"},{"stay":true}])");
    const auto backend = f.backend(agent);
    AgentEventStream stream = backend->start(f.run());
    // Waits until the agent has the request it will never answer. This places the interrupt inside
    // the handshake, after the process has started and before any session id exists.
    QTRY_COMPARE_WITH_TIMEOUT(agent.receivedMethods(), QStringList{"initialize"}, kFailureLimitMs);
    QVERIFY(test::awaitWithin(backend->interrupt(), kFailureLimitMs).finished);
    // SIGINT ends the agent; the failed handshake is no error after an interrupt.
    const auto collected = test::collectRun(std::move(stream), kFailureLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QVERIFY2(!run.error, qPrintable(run.errorText()));
    QCOMPARE(eventShapes(run.events), QStringList{"runFinished -"});
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::interrupted);
    // Nothing was sent after initialize: with no session known there is none to name in a
    // session/cancel, so the process itself is interrupted.
    QCOMPARE(agent.receivedMethods(), QStringList{"initialize"});
}

void TestGrokACPFailures::interruptBeforeTheNewSessionCancelsThePreviousOne()
{
    FailureFixture f;
    // One script for each launch of the agent. The first completes a whole turn and leaves the
    // backend knowing "s-1"; the second never answers initialize, so the second run gets no
    // session id of its own before the interrupt.
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer,
                        QList<QByteArray>{script(R"({"expect":"session/prompt","reply":{"stopReason":"end_turn"}})"),
                                          R"([{"expect":"initialize"},{"expect":"session/cancel"},{"exit":0}])"});
    const auto backend = f.backend(agent);
    const auto firstRun = test::collectRun(backend->start(f.run()), kFailureLimitMs);
    QVERIFY(firstRun);
    const auto firstOutcome = firstRun->soleOutcome();
    QVERIFY(firstOutcome);
    QCOMPARE(*firstOutcome, RunFinished::Outcome::completed);

    AgentEventStream stream = backend->start(f.run());
    // The record of received methods spans both launches: three from the first run plus the second
    // initialize make four. Interrupting earlier could hit the moment before the new agent is
    // listening.
    QTRY_COMPARE_WITH_TIMEOUT(agent.receivedMethods().size(), 4, kFailureLimitMs);
    QVERIFY(test::awaitWithin(backend->interrupt(), kFailureLimitMs).finished);
    const auto collected = test::collectRun(std::move(stream), kFailureLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QVERIFY2(!run.error, qPrintable(run.errorText()));
    QCOMPARE(eventShapes(run.events), QStringList{"runFinished -"});
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    QCOMPARE(*runOutcome, RunFinished::Outcome::interrupted);
    QCOMPARE(agent.receivedMethods(), (QStringList{"initialize", "session/new", "session/prompt", "initialize", "session/cancel"}));
    // The cancel names the session of the first run, the only id the backend has at that point.
    QCOMPARE(memberOf(agent.received().last(), "params"), JSONValue::parse(R"({"sessionId":"s-1"})"));
}

void TestGrokACPFailures::shutdownDuringThePromptEndsCompleted()
{
    FailureFixture f;
    FakeGrokAgent agent(f.env.path(QStringLiteral("agent")), FakeGrokAgent::Kind::scriptedPeer,
                        script(R"({"expect":"session/prompt"},{"stay":true})"));
    const auto backend = f.backend(agent);
    AgentEventStream stream = backend->start(f.run());
    // Initialize, session/new and session/prompt make three, so the prompt is in flight when the
    // shutdown begins.
    QTRY_COMPARE_WITH_TIMEOUT(agent.receivedMethods().size(), 3, kFailureLimitMs);
    QVERIFY(test::awaitWithin(backend->shutdown(), kFailureLimitMs).finished);
    const auto collected = test::collectRun(std::move(stream), kFailureLimitMs);
    QVERIFY(collected);
    const test::CollectedRun &run = *collected;
    QVERIFY2(!run.error, qPrintable(run.errorText()));
    // The prompt never gets an answer, so there is no turnCompleted. Stopping the agent through
    // shutdown() adds no error event either, unlike an agent that dies by itself in the same
    // phase.
    QCOMPARE(eventShapes(run.events), (QStringList{"sessionStarted session/new", "runFinished -"}));
    const auto runOutcome = run.soleOutcome();
    QVERIFY(runOutcome);
    // A shutdown counts as completed, whereas interrupt() in the tests above gives interrupted.
    QCOMPARE(*runOutcome, RunFinished::Outcome::completed);
}

// Provides a main() with a QCoreApplication, so the tests have an event loop but need no display.
// The moc file is included afterwards because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(TestGrokACPFailures)
#include "tst_grokacpfailures.moc"
