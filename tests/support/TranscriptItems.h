#pragma once

// Small builders of events, tool calls and transcript items for the transcript-row tests.

#include "Domain/AgentEvent.h"
#include "Transcript/TranscriptProjection.h"

#include <QtCore/QString>

#include <optional>

namespace kelvane::test {

inline AgentEvent transcriptEvent(AgentEvent::Kind kind, quint64 seq = 1,
                                  std::optional<QString> nativeType = std::nullopt,
                                  BackendID backend = BackendID::claudeCode)
{
    static const Timestamp at = *Timestamp::fromIso8601(QStringLiteral("2026-12-16T05:00:00Z"));
    return AgentEvent(SessionID(QStringLiteral("CHAT")), seq, at, backend, std::move(nativeType), std::move(kind));
}

inline ToolCall toolCall(const QString &id, const QString &name, const char *inputJSON = "{}")
{
    return ToolCall{id, name, JSONValue::parse(inputJSON), std::nullopt};
}

inline ToolResult toolResult(const QString &id, const char *contentJSON, bool isError = false)
{
    return ToolResult{id, JSONValue::parse(contentJSON), isError};
}

inline TranscriptItem toolItem(const ToolCall &call, std::optional<ToolResult> result = std::nullopt,
                               bool finished = true)
{
    return TranscriptItem(TranscriptItem::Tool{call.toolCallID, call, std::move(result),
                                               finished, {}});
}

inline TranscriptItem groupItem(const QList<ToolCall> &calls, bool finished = true)
{
    TranscriptItem::ToolGroup group;
    group.id = QStringLiteral("toolgroup-") + (calls.isEmpty() ? QString() : calls.first().toolCallID);
    group.signature = TranscriptProjection::toolGroupSignature(calls);
    for (const ToolCall &call : calls)
        group.calls.push_back(TranscriptToolEntry{call, std::nullopt, finished, {}});
    return TranscriptItem(group);
}

inline TranscriptItem eventItem(AgentEvent event)
{
    return TranscriptItem(TranscriptItem::Event{std::move(event)});
}

} // namespace kelvane::test
