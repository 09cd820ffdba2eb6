#pragma once

// Which view draws a transcript item: the one choice of row kind per item, tested in a fixed
// order for tool calls (answered question, git commit, host command, subagent, plain call).

#include "Domain/AgentEvent.h"
#include "Transcript/TranscriptProjection.h"

#include <QtCore/QString>

#include <optional>
#include <vector>

namespace kelvane {

enum class RowKind {
    nothing, // drawn as nothing (partial text, tool events, blank thinking)
    markdown,
    thinking,
    eventLine,
    userBubble,
    toolResult,
    authError,
    toolCall,
    toolGroup,
    orchestration,
    subagent,
    answerCard,
    gitBlock,
    hostExecTool,
};
[[nodiscard]] QString rawValue(RowKind kind);

namespace TranscriptDispatch {

[[nodiscard]] RowKind rowKind(const TranscriptItem &item);
[[nodiscard]] RowKind eventRowKind(const AgentEvent &event);
[[nodiscard]] RowKind toolRowKind(const ToolCall &call, const std::optional<ToolResult> &result);
// Every call is "Task" or "Agent" (also none at all).
[[nodiscard]] bool isOrchestration(const std::vector<TranscriptToolEntry> &calls);
// The command of a "Bash" or host call, when a string.
[[nodiscard]] std::optional<QString> command(const ToolCall &call);

} // namespace TranscriptDispatch
} // namespace kelvane
