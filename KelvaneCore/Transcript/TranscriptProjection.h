#pragma once

// Folding a chat's event history into display rows: streamed text merged per message, tool
// calls paired with their results, runs of calls grouped, subagent activity nested under the
// call that spawned it, thinking-token counters, and lock notes moved onto the calls that
// caused them.
//
// The free functions are pure and recompute from the whole history. IncrementalTranscriptProjection
// gives the same rows while the history grows one event at a time, without re-folding it.

#include "Domain/AgentEvent.h"
#include "Transcript/ChunkedList.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace kelvane {

class TranscriptItem;
// Chunked: the rows of a long chat grow without copying them all at once.
using TranscriptRows = ChunkedList<TranscriptItem>;

// The rows of a subagent under its spawning call. Shared and immutable: copying is O(1).
class TranscriptChildren final
{
public:
    TranscriptChildren() = default;
    explicit TranscriptChildren(TranscriptRows rows);

    [[nodiscard]] const TranscriptRows &rows() const;
    // Out of line: TranscriptItem is still incomplete here.
    [[nodiscard]] bool empty() const;
    [[nodiscard]] size_t size() const;

    friend bool operator==(const TranscriptChildren &a, const TranscriptChildren &b);

private:
    std::shared_ptr<const TranscriptRows> m_rows;
};

// A call with what is known of it; `finished` once its completed event was seen.
struct TranscriptToolEntry final
{
    ToolCall call;
    std::optional<ToolResult> result;
    bool finished = false;
    TranscriptChildren children;

    friend bool operator==(const TranscriptToolEntry &, const TranscriptToolEntry &) = default;
};

// One display row, identified by a stable id the view keys its rows by. The value is shared
// between copies and copied on the first change (asMutable): a row list that grows moves a
// pointer per row, and rows handed on to the view cost a reference each.
class TranscriptItem final
{
public:
    struct Event // "seq-<seq>", of the first event of a run of retries
    {
        AgentEvent event;
        // A failed request the agent retries shows as one row that follows the attempts: the
        // latest attempt's event, under the first one's number.
        quint64 firstSeq = 0;
        friend bool operator==(const Event &, const Event &) = default;
    };
    struct Assistant // "assist-<message id>"
    {
        QString id;
        QString text;
        bool partial = false;
        friend bool operator==(const Assistant &, const Assistant &) = default;
    };
    struct Thinking // "think-<message id>"
    {
        QString id;
        QString text;
        bool partial = false;
        friend bool operator==(const Thinking &, const Thinking &) = default;
    };
    struct Tool // "tool-<call id>"
    {
        QString id;
        ToolCall call;
        std::optional<ToolResult> result;
        bool finished = false;
        TranscriptChildren children;
        friend bool operator==(const Tool &, const Tool &) = default;
    };
    struct ToolGroup // id "toolgroup-<first call id>"
    {
        QString id;
        quint64 signature = 0;
        std::vector<TranscriptToolEntry> calls;
        friend bool operator==(const ToolGroup &, const ToolGroup &) = default;
    };
    struct ThinkingTokens // id "thinktok-<seq of the opening report>"
    {
        QString id;
        qint64 totalTokens = 0;
        qint64 deltaTokens = 0;
        double elapsed = 0; // seconds
        friend bool operator==(const ThinkingTokens &, const ThinkingTokens &) = default;
    };
    using Value = std::variant<Event, Assistant, Thinking, Tool, ToolGroup, ThinkingTokens>;

    template<class T>
        requires std::is_constructible_v<Value, T>
    TranscriptItem(T value) : m_value(std::make_shared<Value>(std::move(value)))
    {
    }

    [[nodiscard]] const Value &value() const { return m_value ? *m_value : movedFrom(); }
    template<class T>
    [[nodiscard]] const T *as() const
    {
        return std::get_if<T>(&value());
    }
    template<class T>
    [[nodiscard]] T *asMutable()
    {
        detach();
        return std::get_if<T>(m_value.get());
    }

    [[nodiscard]] QString id() const;
    // Thinking-token counters and usage, rate-limit, turn-end and raw event rows.
    [[nodiscard]] bool isDebug() const;
    // A note row about file locks.
    [[nodiscard]] bool isLockEvent() const;

    friend bool operator==(const TranscriptItem &a, const TranscriptItem &b)
    {
        return a.m_value == b.m_value || a.value() == b.value();
    }

private:
    [[nodiscard]] static const Value &movedFrom();
    void detach();

    std::shared_ptr<Value> m_value; // null only when moved from
};

namespace TranscriptProjection {

using LockLines = QHash<QString, QList<NoteLock>>; // by tool-call id

struct Projection
{
    TranscriptRows items;
    LockLines lockLines; // the lock notes folded into tool rows
    friend bool operator==(const Projection &, const Projection &) = default;
};

// A top-level group or single call, as the store summarises it.
struct ToolUnit
{
    quint64 signature = 0;
    QList<ToolCall> calls;
    bool allFinished = false;
    friend bool operator==(const ToolUnit &, const ToolUnit &) = default;
};

struct ThinkingTokenReport
{
    qint64 total = 0;
    qint64 delta = 0;
    friend bool operator==(const ThinkingTokenReport &, const ThinkingTokenReport &) = default;
};

// Rows with lock notes folded; worktreeRoot (when not empty) is cut from the front of edited paths.
[[nodiscard]] Projection items(std::span<const AgentEvent> events, const std::optional<QString> &worktreeRoot);
// Rows without folding lock notes.
[[nodiscard]] TranscriptRows items(std::span<const AgentEvent> events);

[[nodiscard]] TranscriptRows flatItems(std::span<const AgentEvent> events);
[[nodiscard]] std::vector<AgentEvent> topLevelEvents(std::span<const AgentEvent> events);
// Runs of two or more tool rows become one group; quiet rows inside a run follow the group.
[[nodiscard]] TranscriptRows coalesceToolRuns(const TranscriptRows &rows);

[[nodiscard]] std::vector<ToolUnit> summarizableUnits(std::span<const AgentEvent> events);
[[nodiscard]] std::vector<ToolUnit> toolGroups(std::span<const AgentEvent> events);
// The units of already projected top-level rows (tool and group rows, in order).
[[nodiscard]] std::vector<ToolUnit> toolUnits(const TranscriptRows &rows);

// Stable within one run of the application; an in-memory key only.
[[nodiscard]] quint64 toolGroupSignature(std::span<const ToolCall> calls);
[[nodiscard]] std::optional<ThinkingTokenReport> parseThinkingTokens(const AgentEvent &event);
// A call named exactly "Task" or "Agent".
[[nodiscard]] bool isSubagentSpawn(const ToolCall &call);

} // namespace TranscriptProjection

// The projection of a history that grows by one event at a time. After every append, items()
// and lockLines() equal TranscriptProjection::items(history, worktreeRoot) for the history so
// far (or the unfolded items(history) with LockNotes::keep). An ordinary event costs time
// independent of the history's length; out-of-order arrivals that move earlier events to
// another list (a result seen before its subagent call) rebuild the lists concerned.
class IncrementalTranscriptProjection final
{
public:
    enum class LockNotes { fold, keep };

    explicit IncrementalTranscriptProjection(std::optional<QString> worktreeRoot = std::nullopt,
                                             LockNotes lockNotes = LockNotes::fold);
    ~IncrementalTranscriptProjection();
    IncrementalTranscriptProjection(const IncrementalTranscriptProjection &) = delete;
    IncrementalTranscriptProjection &operator=(const IncrementalTranscriptProjection &) = delete;

    // Folds the next event in. Returns the index of the first top-level row that may have
    // changed: rows before it are as they were; items().size() when none changed.
    qsizetype append(const AgentEvent &event);

    [[nodiscard]] const TranscriptRows &items() const;
    [[nodiscard]] const TranscriptProjection::LockLines &lockLines() const;
    [[nodiscard]] TranscriptProjection::Projection projection() const { return {items(), lockLines()}; }
    [[nodiscard]] size_t eventCount() const;

private:
    class State;
    std::unique_ptr<State> m_state;
};

} // namespace kelvane
