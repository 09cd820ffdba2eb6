/*
 * Builds a new agent backend for a session, picked by the session's backend ID. The constructor
 * takes the shared services and rejects a null settings store, so makeBackend can pass the pointer
 * on unchecked. Each makeBackend call creates its own approval coordinator and joins it with the
 * shared services. The Codex and Grok cases return from inside the switch with the common service
 * bundle, while Claude Code leaves the switch and fills a service struct of its own below it.
 */
#include "AppBackendFactory.h"

#include "Approvals/ApprovalCoordinator.h"
#include "Approvals/ApprovalServerRegistry.h"
#include "Approvals/MCPApprovalServer.h"
#include "Backends/AgentRunScaffold.h"
#include "Backends/Claude/ClaudeCodeBackend.h"
#include "Backends/Codex/CodexAppServerBackend.h"
#include "Backends/Codex/CodexExecBackend.h"
#include "Backends/Grok/GrokACPBackend.h"
#include "Conflicts/ConflictCoordinator.h"
#include "Sandbox/ContainerManager.h"
#include "Settings/SettingsStore.h"

#include <stdexcept>

namespace kelvane {

AppBackendFactory::AppBackendFactory(Shared shared)
    : m_shared(std::move(shared))
{
    // Tests the member, since the parameter has already been moved from.
    if (!m_shared.settings)
        throw std::invalid_argument("AppBackendFactory needs a settings store");
}

std::shared_ptr<AgentBackend> AppBackendFactory::makeBackend(const Session &session)
{
    SettingsStore *const settings = m_shared.settings;
    // Made afresh on each call, so two backends from this factory never share a coordinator.
    auto approvals = std::make_shared<ApprovalCoordinator>(&Timestamp::now);
    const AgentRunServices services{approvals, m_shared.containerManager, m_shared.conflictCoordinator,
                                    m_shared.approvalServerRegistry, nullptr, settings};
    // There is no default label, so a compiler with switch warnings on can point out a backend ID
    // added later without a case here.
    switch (session.backend()) {
    case BackendID::codex: {
        CodexAppServerBackend::Configuration configuration;
        configuration.executable = QStringLiteral("codex");
        configuration.clientName = QStringLiteral("Kelvane");
        configuration.clientVersion = QStringLiteral("0.1");
        configuration.approvalPolicy = QStringLiteral("on-request");
        return CodexAppServerBackend::create(std::move(configuration), services);
    }
    case BackendID::codexExec: {
        CodexExecBackend::Configuration configuration;
        configuration.executable = QStringLiteral("codex");
        return CodexExecBackend::create(std::move(configuration), services);
    }
    case BackendID::grok: {
        GrokACPBackend::Configuration configuration;
        configuration.executable = QStringLiteral("grok");
        configuration.clientName = QStringLiteral("Kelvane");
        configuration.clientVersion = QStringLiteral("0.1");
        return GrokACPBackend::create(std::move(configuration), services);
    }
    // The one case that does not return: it goes on to the code after the switch, which therefore
    // must stay specific to Claude Code.
    case BackendID::claudeCode:
        break;
    }
    ClaudeCodeBackend::Configuration configuration;
    configuration.executable = QStringLiteral("claude");
    configuration.includePartialMessages = false;
    configuration.allowedTools = {QStringLiteral("Read"), QStringLiteral("Glob"), QStringLiteral("Grep")};
    configuration.closeStdinAfterPrompt = true;
    configuration.strictMCPConfig = true;
    configuration.settings.reset();
    configuration.captureDirectory.reset();
    ClaudeCodeBackend::Services claude;
    claude.approvalServer = std::make_shared<MCPApprovalServer>();
    // Moving is fine here because this path doesn't use the local pointer again; the Codex and
    // Grok paths have returned by now.
    claude.approvals = std::move(approvals);
    claude.containerManager = m_shared.containerManager;
    claude.conflictCoordinator = m_shared.conflictCoordinator;
    claude.approvalServerRegistry = m_shared.approvalServerRegistry;
    claude.settings = settings;
    return ClaudeCodeBackend::create(std::move(configuration), std::move(claude));
}

} // namespace kelvane
