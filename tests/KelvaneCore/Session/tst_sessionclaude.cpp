// A chat driven end to end: the session controller over the Claude Code backend, the fake
// claude tool and the real approval server on loopback.
#include "Approvals/MCPApprovalServer.h"
#include "Await.h"
#include "BackendFakes.h"
#include "Backends/Claude/ClaudeCodeBackend.h"
#include "SessionControllerFixture.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtTest/QTest>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;
using Fixture = test::SessionControllerFixture;

namespace {

// Ceiling for the waits that depend on the fake tool, whose process has to be launched and answer
// before anything can be seen.
constexpr int kClaudeLimitMs = 20000;

QList<Case> claudeCases(const QList<AgentEvent> &events)
{
    QList<Case> result;
    for (const AgentEvent &event : events)
        result.append(event.kind().kindCase());
    return result;
}

} // namespace

class TestSessionClaude final : public QObject
{
    Q_OBJECT

private slots:
    void promptApprovalAllowResult();
};

void TestSessionClaude::promptApprovalAllowResult()
{
    test::TestEnvironment env; // the fake tool's scenario and the run's private files live here
    const QString worktree = env.path(QStringLiteral("worktree"));
    QDir().mkpath(worktree);
    // The tool plays these steps in order: take the message, announce session sess-9, ask to run
    // Bash, then print the reply and the result. The label A names the approval step, so that the
    // answer the tool got can be looked up under it at the end.
    const test::FakeClaudeScenario scenario(
        env.root(),
        {QStringLiteral("read"),
         QStringLiteral(
             R"(out {"type":"system","subtype":"init","cwd":"/w","session_id":"sess-9","tools":["Bash"],"model":"opus"})"),
         QStringLiteral(R"(approve A Bash {"command":"make test"})"),
         QStringLiteral(
             R"(out {"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"text","text":"Tests pass."}]}})"),
         QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":false,"result":"Tests pass."})")});
    // Must be set before start() launches the tool, which finds its script through this variable.
    env.setVariable("FAKE_CLAUDE_SCENARIO", scenario.path().toUtf8());

    SettingsStore settings;
    ClaudeCodeBackend::Configuration config;
    config.executable = test::helperPath(QStringLiteral("fake_claude"));
    ClaudeCodeBackend::Services services;
    services.approvalServer = std::make_shared<MCPApprovalServer>();
    services.gitHubCredentials = std::make_shared<test::FakeGitHubCredentials>();
    // A plain pointer is handed over, so settings is declared before the backend and the fixture
    // and is destroyed after both.
    services.settings = &settings;
    const std::shared_ptr<ClaudeCodeBackend> backend = ClaudeCodeBackend::create(config, services);

    Fixture::Options options;
    options.backend = backend;
    options.session = [&](Session &s, const auto &) { s.worktreePath = worktree; };
    Fixture f(options);
    test::Subscription &seen = f.subscribe();

    f.controller->start(AgentInput::fromText(QStringLiteral("run the tests")));
    // The request comes from another process by way of the approval server, so it can only be
    // waited for. The script is stopped at its approve step meanwhile, which keeps the state below
    // steady.
    QVERIFY(f.waitFor([&] { return !f.controller->snapshot().pendingApprovals.isEmpty(); }, kClaudeLimitMs));
    const ApprovalRequest asked = f.controller->snapshot().pendingApprovals.first();
    QCOMPARE(asked.toolName, QStringLiteral("Bash"));
    QCOMPARE(f.controller->session().status, SessionStatus::awaitingApproval);
    QCOMPARE(f.controller->session().backendSessionID, QStringLiteral("sess-9"));

    QVERIFY(test::awaitWithin(f.controller->respondToApproval(asked.id, Decision::allow()), kClaudeLimitMs).finished);
    QVERIFY(f.waitForRunEnd(kClaudeLimitMs));

    const QList<AgentEvent> file = f.fileEvents();
    // The five steps give seven events. The user message is recorded ahead of the tool's output,
    // the approve step accounts for a request and a resolution, and the closing result is followed
    // by both a turn end and a run end.
    QCOMPARE(claudeCases(file),
             (QList<Case>{Case::userText, Case::sessionStarted, Case::approvalRequested, Case::approvalResolved,
                          Case::assistantText, Case::turnCompleted, Case::runFinished}));
    QCOMPARE(file.last().kind().as<RunFinished>()->outcome, RunFinished::Outcome::completed);
    QCOMPARE(file[3].kind().as<ApprovalResolved>()->decidedBy, QStringLiteral("mac-ui"));
    QCOMPARE(f.controller->transcriptSoFar(), file);
    QVERIFY(f.waitFor([&] { return seen.events.size() == file.size(); }));
    QCOMPARE(seen.events, file);
    // An allow without changes hands the tool its own input back as updatedInput.
    QCOMPARE(scenario.reply(QStringLiteral("A")),
             QStringLiteral(R"({"behavior":"allow","updatedInput":{"command":"make test"}})"));
    QCOMPARE(f.controller->session().status, SessionStatus::awaitingInput);
    // Numbering starts at 1 and has no gaps, so the last number equals the count, here 7.
    QCOMPARE(f.controller->session().lastSeq, quint64(file.size()));
    QVERIFY(f.controller->snapshot().pendingApprovals.isEmpty());
    // Events 1 (user text) and 5 (reply) cause no store write. Both approval events write their
    // own row before the session record.
    QCOMPARE(
        f.store->log,
        (QStringList{"saveSession running seq=2", QStringLiteral("saveApproval ") + asked.id.rawValue(),
                     "saveSession awaitingApproval seq=3",
                     QStringLiteral("resolveApproval %1 mac-ui").arg(asked.id.rawValue()), "saveSession running seq=4",
                     "saveSession awaitingInput seq=6", "saveSession awaitingInput seq=7"}));
}

QTEST_GUILESS_MAIN(TestSessionClaude)
#include "tst_sessionclaude.moc"
