#pragma once

// Builders of the events that close a turn and a run, for the tests that read tokens and clocks
// from a chat's transcript.

#include "Domain/AgentEvent.h"

#include <QtCore/QString>

namespace kelvane::test {

// A turn that ended normally, having used these tokens.
inline AgentEvent::Kind turnEnded(qint64 inputTokens, qint64 outputTokens)
{
    Usage usage;
    usage.inputTokens = inputTokens;
    usage.outputTokens = outputTokens;
    return AgentEvent::Kind::turnCompleted(TurnCompleted{QStringLiteral("end_turn"), usage});
}

// A run that finished after this many milliseconds.
inline AgentEvent::Kind runEnded(qint64 durationMs)
{
    RunFinished finished;
    finished.durationMs = durationMs;
    return AgentEvent::Kind::runFinished(finished);
}

} // namespace kelvane::test
