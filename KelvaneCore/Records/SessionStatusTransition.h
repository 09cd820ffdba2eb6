#pragma once

#include "Domain/AgentEvent.h"
#include "Domain/SessionStatus.h"

namespace kelvane {

// The status a chat has after an event. Pure and total: terminal states stay as they are;
// usage, rate limits, notes and recoverable errors leave the status unchanged.
[[nodiscard]] SessionStatus transition(SessionStatus current, const AgentEvent::Kind &on);

// The same, for a chat that knows whether a request of its agent (an approval or a question) is
// still unanswered after the event. Such a chat awaits approval: the agent's own lines about the
// gated call may arrive before or after the request, depending on which path is faster.
[[nodiscard]] SessionStatus transition(SessionStatus current, const AgentEvent::Kind &on, bool requestPending);

} // namespace kelvane
