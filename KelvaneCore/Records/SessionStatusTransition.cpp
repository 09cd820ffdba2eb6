#include "SessionStatusTransition.h"

namespace kelvane {

SessionStatus transition(SessionStatus current, const AgentEvent::Kind &on)
{
    if (isTerminal(current))
        return current;
    using Case = AgentEvent::Kind::Case;
    switch (on.kindCase()) {
    case Case::sessionStarted:
    case Case::userText:
    case Case::assistantText:
    case Case::thinking:
    case Case::toolCallStarted:
    case Case::toolCallInputDelta:
    case Case::toolCallCompleted:
    case Case::toolResult:
    case Case::fileChange:
    case Case::approvalResolved: // whatever the decision
    case Case::raw:
        return SessionStatus::running;
    case Case::approvalRequested:
        return SessionStatus::awaitingApproval;
    case Case::usage:
    case Case::rateLimit:
    case Case::note:
        return current;
    case Case::turnCompleted:
        return SessionStatus::awaitingInput;
    case Case::runFinished:
        switch (on.as<RunFinished>()->outcome) {
        case RunFinished::Outcome::completed:
        case RunFinished::Outcome::maxTurns:
            return SessionStatus::finished;
        case RunFinished::Outcome::interrupted:
            return SessionStatus::interrupted;
        case RunFinished::Outcome::errored:
            return SessionStatus::error;
        }
        break;
    case Case::error:
        return on.as<AgentError>()->recoverable ? current : SessionStatus::error;
    }
    return current;
}

SessionStatus transition(SessionStatus current, const AgentEvent::Kind &on, bool requestPending)
{
    const SessionStatus next = transition(current, on);
    if (requestPending && next == SessionStatus::running)
        return SessionStatus::awaitingApproval;
    return next;
}

} // namespace kelvane
