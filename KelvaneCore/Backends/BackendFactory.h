#pragma once

#include "Backends/Backend.h"
#include "Records/Session.h"

#include <memory>

namespace kelvane {

// Makes the backend object of a chat from its record, for the chat's backend kind. The
// application provides the real one; no process is started here. Callable from any thread.
class BackendFactory
{
public:
    virtual ~BackendFactory() = default;

    // Never null.
    [[nodiscard]] virtual std::shared_ptr<AgentBackend> makeBackend(const Session &session) = 0;

protected:
    BackendFactory() = default;
    BackendFactory(const BackendFactory &) = delete;
    BackendFactory &operator=(const BackendFactory &) = delete;
};

} // namespace kelvane
