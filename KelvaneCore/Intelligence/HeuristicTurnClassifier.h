#pragma once

#include "Domain/AgentEvent.h"
#include "Domain/SessionStatus.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// Whether a finished turn waits for the user, judged from the end of the agent's last reply.
namespace HeuristicTurnClassifier {

[[nodiscard]] TurnDisposition classify(const QString &lastReply);

// The verdict on a run's last turn that has no reply to judge. A run that completed after tool
// calls without a word asked the user nothing: its work is done. Absent when the turn has a
// reply (its words decide), made no tool call, or its run did not complete (out of turns,
// failed): nothing tells that the work is over.
[[nodiscard]] std::optional<TurnDisposition> withoutReply(const QList<AgentEvent> &events, bool runCompleted);

} // namespace HeuristicTurnClassifier
} // namespace kelvane
