#pragma once

#include "Backends/AgentRunScaffold.h"
#include "Backends/Backend.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

// Runs a chat on `codex exec --json`: one process per turn with the prompt on its command line,
// no approvals (the sandbox mode decides what it may do), JSON lines on its output. A follow-up
// is a new process that resumes the agent's session by its id.
//
// Main-thread object, shared; create it with create(). The application's backend factory makes
// one per chat with the default configuration and the application's services.
class CodexExecBackend final : public AgentBackendOf<BackendID::codexExec>,
                               public std::enable_shared_from_this<CodexExecBackend>
{
    struct Token
    {};

public:
    struct Configuration
    {
        QString executable = QStringLiteral("codex");
        std::function<Timestamp()> now = &Timestamp::now;
    };

    static constexpr QLatin1StringView kLabel{"codex exec"};

    [[nodiscard]] static std::shared_ptr<CodexExecBackend> create(Configuration configuration,
                                                                  AgentRunServices services);
    CodexExecBackend(Token, Configuration configuration, AgentRunServices services);
    ~CodexExecBackend() override;

    [[nodiscard]] static BackendCapabilities codexExecCapabilities();
    [[nodiscard]] BackendCapabilities capabilities() const override { return codexExecCapabilities(); }

    [[nodiscard]] AgentEventStream start(const RunSpec &spec) override;
    [[nodiscard]] AgentEventStream resume(const ResumeSpec &spec) override;
    QCoro::Task<void> send(AgentInput input) override;
    QCoro::Task<void> respond(ApprovalID id, Decision decision) override;
    QCoro::Task<void> interrupt() override;
    QCoro::Task<void> shutdown() override;

    // The agent's session id from the latest sessionStarted.
    [[nodiscard]] const std::optional<QString> &backendSessionID() const { return m_run->backendSessionID; }
    [[nodiscard]] const std::shared_ptr<ApprovalCoordinator> &approvals() const { return m_run->approvals(); }
    [[nodiscard]] const Configuration &configuration() const { return m_configuration; }

    // The arguments after the executable. Global options go before "exec" and exec's own before
    // "resume", which takes none of its own; "--" keeps a prompt that starts with "-" (or is
    // "-", which would read standard input) a prompt.
    [[nodiscard]] static QStringList arguments(const RunSpec &run, const std::optional<QString> &resumeSessionID,
                                               SandboxMode sandbox);

private:
    using EventSender = AsyncChannel<AgentEvent>::Sender;

    AgentEventStream makeStream(RunSpec run, std::optional<QString> resumeSessionID);
    static QCoro::Task<void> runLoop(std::shared_ptr<CodexExecBackend> self, RunSpec run,
                                     std::optional<QString> resumeSessionID, EventSender continuation);
    void emitDecoded(std::optional<QString> nativeType, AgentEvent::Kind kind);

    const Configuration m_configuration;
    const std::shared_ptr<AgentRunScaffold> m_run;
    // Each session's sandbox mode, so that a follow-up never runs with more access than the
    // chat was started with.
    QHash<QString, SandboxMode> m_sandboxBySession;
    // Each session's usage so far: current Codex reports running totals per thread.
    QHash<QString, Usage> m_usageBySession;
};

} // namespace kelvane
