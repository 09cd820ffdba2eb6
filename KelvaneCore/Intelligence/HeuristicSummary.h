#pragma once

#include "Domain/AgentEvent.h"
#include "Records/Session.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <span>

namespace kelvane {

// The model-free summariser: texts about a whole chat and its latest turn, built from the
// chat's events. Only userText, assistantText, toolCallCompleted and fileChange are read.
namespace HeuristicSummary {

struct Turn final
{
    std::optional<QString> request;
    QStringList actions; // distinct, in order of first occurrence
    std::optional<QString> reply;

    friend bool operator==(const Turn &, const Turn &) = default;
};

// The chat's summary card (Markdown lines joined by line feeds).
[[nodiscard]] QString text(const Session &session, const QList<AgentEvent> &events);
// The card's line of the chat's changes: "- 2 files changed (+10 −3)"; empty without any.
[[nodiscard]] QString changesLine(const std::optional<DiffStat> &diff);
// A summary whose line of changes (as text() writes it) says `diff`'s instead, or is gone
// without changes: the counts a summary was written with are not the chat's after it landed.
[[nodiscard]] QString withChanges(const QString &summary, const std::optional<DiffStat> &diff);
// The whole chat described for a language model.
[[nodiscard]] QString sessionDigest(const QList<AgentEvent> &events);
// From the last user message on: the request, what the agent did, its last complete reply.
[[nodiscard]] Turn lastTurn(const QList<AgentEvent> &events);
// "read <path>", "ran `<command>`", ...; absent when the call lacks its argument.
[[nodiscard]] std::optional<QString> actionDescription(const ToolCall &call);
// Up to three phrases for a stretch of events ("edited 2 files (a.py, b.py)", ...).
[[nodiscard]] QStringList coarsePhrases(std::span<const AgentEvent> events);
// The reply's lines worth keeping: headings and the section under a "next" heading dropped.
[[nodiscard]] QString completedRecap(const QString &reply);

} // namespace HeuristicSummary
} // namespace kelvane
