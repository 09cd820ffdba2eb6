#pragma once

#include "Transcript/ChunkedHashMap.h"
#include "Transcript/ChunkedList.h"
#include "Transcript/MessageText.h"
#include "Transcript/TranscriptProjection.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace kelvane {

// The row rules that the whole-history fold (TranscriptProjection) and the incremental one
// (IncrementalTranscriptProjection) share, so that both give the same rows.
namespace TranscriptFolding {

using Event = TranscriptItem::Event;
using Assistant = TranscriptItem::Assistant;
using Thinking = TranscriptItem::Thinking;
using Tool = TranscriptItem::Tool;
using ToolGroup = TranscriptItem::ToolGroup;
using ThinkingTokens = TranscriptItem::ThinkingTokens;

// Usage, rate limits, turn ends and raw lines.
[[nodiscard]] bool isDebugKind(AgentEvent::Kind::Case c);

// A group's signature is a sum of position-keyed call hashes, so one entry can be replaced
// without rehashing the whole run.
[[nodiscard]] quint64 callHash(const ToolCall &call);
[[nodiscard]] quint64 positionTerm(quint64 hash, size_t index);
[[nodiscard]] quint64 finishSignature(quint64 sum, size_t count);

// Rows held after a run of tool rows without ending it: debug events, token counters, blank
// thinking.
[[nodiscard]] bool isQuiet(const TranscriptItem &row);
[[nodiscard]] TranscriptToolEntry entryOf(const Tool &tool);
[[nodiscard]] Tool toolOf(const TranscriptToolEntry &entry);
[[nodiscard]] ToolGroup groupOf(std::vector<TranscriptToolEntry> entries);

// The paths a call edits, relative to the worktree root and normalised; empty ones dropped.
[[nodiscard]] QStringList editedPathsOf(const ToolCall &call, const std::optional<QString> &worktreeRoot);
// Whether the lock path matches one of the paths; a folder matches the files inside it.
[[nodiscard]] bool anyMatch(const QString &lockPath, const QStringList &toolPaths);
// The lock of a note row that can move onto the calls that caused it; null for other rows.
[[nodiscard]] const NoteLock *foldableLock(const TranscriptItem &row);

using FoldEntries = std::vector<std::pair<QString, NoteLock>>; // tool-call id, lock line

// Groups a note's lock paths by the tool each matched, tools in order of first match.
[[nodiscard]] FoldEntries foldEntries(const NoteLock &lock, const std::vector<std::pair<QString, QString>> &matches);

// Turns one list of events into rows, one event at a time. Rows are only appended or
// replaced in place, so positions stay valid.
// An error the agent reports while it retries a failed request to its model server.
[[nodiscard]] bool isRequestRetry(const AgentEvent::Kind &kind);

class FlatBuilder final
{
public:
    enum class Effect { none, appended, replaced };
    struct Change
    {
        Effect effect = Effect::none;
        qsizetype row = -1;
        bool callChanged = false; // a tool row got a new call (not only a result)
    };

    Change add(const AgentEvent &event);

    [[nodiscard]] const TranscriptRows &rows() const { return m_rows; }
    [[nodiscard]] TranscriptRows takeRows() { return std::exchange(m_rows, {}); }

private:
    Change append(TranscriptItem row)
    {
        m_rows.push_back(std::move(row));
        return {Effect::appended, qsizetype(m_rows.size()) - 1, true};
    }
    struct TextSlot
    {
        qsizetype row = -1;
        qsizetype settled = 0; // the length of the row's text made of complete blocks
    };
    template<class Row>
    Change mergeText(ChunkedHashMap<QString, TextSlot> &index, const TextChunk &chunk);

    // Chunked, as they grow with the history: no append stalls on a long one.
    TranscriptRows m_rows;
    ChunkedHashMap<QString, TextSlot> m_assistant; // by message id
    ChunkedHashMap<QString, TextSlot> m_thinking;
    ChunkedHashMap<QString, qsizetype> m_tools; // by call id
    qsizetype m_counterRow = -1;
    Timestamp m_counterStart;
    qsizetype m_retryRow = -1; // the row of the retries running now
};

using ParentMap = ChunkedHashMap<QString, QString>; // spawning call id by call id

// Tool calls made inside a subagent, by call id; a later event for a call overwrites.
void recordParent(ParentMap &parents, const AgentEvent &event);
[[nodiscard]] std::optional<QString> lookUp(const ParentMap &parents, const QString &callID);
// The call whose subagent an event belongs to; absent at the top level.
[[nodiscard]] std::optional<QString> parentOf(const AgentEvent &event, const ParentMap &parents);
// The call id an event is placed by through the parent map (results and file changes).
[[nodiscard]] std::optional<QString> mappedCallID(const AgentEvent &event);

} // namespace TranscriptFolding

} // namespace kelvane
