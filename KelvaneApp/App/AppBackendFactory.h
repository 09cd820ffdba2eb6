#pragma once

#include "Backends/BackendFactory.h"

#include <memory>

namespace kelvane {

class ApprovalServerRegistry;
class ConflictCoordinator;
class ContainerManager;
class SettingsStore;

// The application's backends: Claude Code ("claude"), the Codex app server and Codex exec
// ("codex") and Grok ("grok"), chosen by the chat record's backend. Every call builds a new
// backend with an approval coordinator of its own (and, for Claude Code, an approval server of
// its own); only the container manager, the conflict coordinator, the approval-server registry
// and the settings are shared.
class AppBackendFactory final : public BackendFactory
{
public:
    struct Shared
    {
        std::shared_ptr<ContainerManager> containerManager; // null: every container run fails "unavailable"
        std::shared_ptr<ConflictCoordinator> conflictCoordinator;
        std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry;
        SettingsStore *settings = nullptr; // required
    };

    // Throws std::invalid_argument when shared.settings is null.
    explicit AppBackendFactory(Shared shared);

    [[nodiscard]] std::shared_ptr<AgentBackend> makeBackend(const Session &session) override;

private:
    const Shared m_shared;
};

} // namespace kelvane
