/*
 * Turns a chat's events into display rows by passes over the whole history. partition splits
 * top-level events from those of subagents, flat folds each list through a FlatBuilder, and
 * coalesceToolRuns groups neighbouring tool rows. project and giveChildren call each other to nest
 * a subagent's rows under its spawning call. When lock notes are folded, that step comes between
 * flattening and grouping, because it matches notes against single Tool rows. Partitions hold
 * pointers into the caller's events, which must stay alive during the call.
 */
#include "TranscriptProjection.h"

#include "Transcript/TranscriptFolding.h"

namespace kelvane {

using Case = AgentEvent::Kind::Case;
using namespace TranscriptProjection;
using namespace TranscriptFolding;

// ---- Rows ----

TranscriptChildren::TranscriptChildren(TranscriptRows rows)
    : m_rows(rows.empty() ? nullptr : std::make_shared<const TranscriptRows>(std::move(rows)))
{
}

const TranscriptRows &TranscriptChildren::rows() const
{
    static const TranscriptRows kNone;
    return m_rows ? *m_rows : kNone;
}

bool TranscriptChildren::empty() const
{
    return !m_rows || m_rows->empty();
}

size_t TranscriptChildren::size() const
{
    return m_rows ? m_rows->size() : 0;
}

bool operator==(const TranscriptChildren &a, const TranscriptChildren &b)
{
    // The pointer test settles shared lists without comparing rows. Going through rows() makes a
    // null pointer equal to an empty list.
    return a.m_rows == b.m_rows || a.rows() == b.rows();
}

QString TranscriptItem::id() const
{
    return std::visit(
        [](const auto &row) -> QString {
            using T = std::decay_t<decltype(row)>;
            // A firstSeq of 0 means no retries: the event's own number is used. With firstSeq 4, a
            // later attempt with seq 7 still gives "seq-4", so the view keeps the row. Group and
            // counter rows carry their prefix in their id already.
            if constexpr (std::is_same_v<T, Event>)
                return QStringLiteral("seq-") + QString::number(row.firstSeq ? row.firstSeq : row.event.seq());
            else if constexpr (std::is_same_v<T, Assistant>)
                return QStringLiteral("assist-") + row.id;
            else if constexpr (std::is_same_v<T, Thinking>)
                return QStringLiteral("think-") + row.id;
            else if constexpr (std::is_same_v<T, Tool>)
                return QStringLiteral("tool-") + row.id;
            else
                return row.id;
        },
        value());
}

const TranscriptItem::Value &TranscriptItem::movedFrom()
{
    // Reading a moved-from item gives this shared empty row, so value(), id() and comparison need
    // no null check.
    static const Value kEmpty(std::in_place_type<Assistant>);
    return kEmpty;
}

void TranscriptItem::detach()
{
    // Copy on write: while another item shares the value, the writer gets its own copy first, so
    // rows handed on earlier do not change under their holder.
    if (m_value && m_value.use_count() > 1)
        m_value = std::make_shared<Value>(*m_value);
}

bool TranscriptItem::isDebug() const
{
    if (as<ThinkingTokens>())
        return true;
    const Event *row = as<Event>();
    return row && isDebugKind(row->event.kind().kindCase());
}

bool TranscriptItem::isLockEvent() const
{
    const Event *row = as<Event>();
    if (!row)
        return false;
    const NoteEvent *note = row->event.kind().as<NoteEvent>();
    return note && note->lockEvent;
}

namespace {

using EventRefs = std::vector<const AgentEvent *>;

struct Partition
{
    EventRefs top;
    QHash<QString, EventRefs> byParent;
};

Partition partition(std::span<const AgentEvent> events)
{
    // Parents are recorded for the whole history before an event is placed, so an event that
    // precedes the one naming its parent still reaches that parent's list. Each list keeps the
    // history's order.
    ParentMap parents;
    for (const AgentEvent &event : events)
        recordParent(parents, event);
    Partition result;
    for (const AgentEvent &event : events) {
        if (const auto parent = parentOf(event, parents))
            result.byParent[*parent].push_back(&event);
        else
            result.top.push_back(&event);
    }
    return result;
}

TranscriptRows flat(const EventRefs &events)
{
    FlatBuilder builder;
    for (const AgentEvent *event : events)
        (void)builder.add(*event);
    return builder.takeRows();
}

// ---- Whole-history steps ----

TranscriptRows project(const EventRefs &events, const QHash<QString, EventRefs> &byParent, int depth);

// Gives every spawn among the rows its subagent's rows, projected at `depth`.
void giveChildren(TranscriptRows &rows, const QHash<QString, EventRefs> &byParent, int depth)
{
    static const EventRefs kNone;
    const auto childrenOf = [&](const ToolCall &call) {
        const auto it = byParent.constFind(call.toolCallID);
        // A spawn without events of its own gets an empty list of children.
        return TranscriptChildren(project(it == byParent.cend() ? kNone : *it, byParent, depth));
    };
    for (TranscriptItem &row : rows) {
        if (Tool *tool = row.asMutable<Tool>()) {
            if (isSubagentSpawn(tool->call))
                tool->children = childrenOf(tool->call);
        } else if (ToolGroup *group = row.asMutable<ToolGroup>()) {
            for (TranscriptToolEntry &entry : group->calls) {
                if (isSubagentSpawn(entry.call))
                    entry.children = childrenOf(entry.call);
            }
        }
    }
}

TranscriptRows project(const EventRefs &events, const QHash<QString, EventRefs> &byParent, int depth)
{
    TranscriptRows rows = coalesceToolRuns(flat(events));
    // The top list has depth 0. A spawn at depth 3 still gets rows at depth 4, and those return
    // here without children. The bound also ends the recursion if call ids lead back to
    // themselves.
    if (depth > 3)
        return rows; // nesting stops at four levels
    giveChildren(rows, byParent, depth + 1);
    return rows;
}

Projection foldLockNotes(TranscriptRows rows, const std::optional<QString> &worktreeRoot)
{
    // Runs parallel to rows by index; the entry stays empty for a row that is not a Tool.
    std::vector<QStringList> paths(rows.size());
    bool anyPaths = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (const Tool *tool = rows[i].as<Tool>()) {
            paths[i] = editedPathsOf(tool->call, worktreeRoot);
            anyPaths = anyPaths || !paths[i].isEmpty();
        }
    }
    if (!anyPaths)
        return {std::move(rows), {}};

    LockLines lockLines;
    std::vector<bool> folded(rows.size(), false);
    for (size_t i = 0; i < rows.size(); ++i) {
        const NoteLock *lock = foldableLock(rows[i]);
        if (!lock)
            continue;
        std::vector<std::pair<QString, QString>> matches;
        for (const QString &lockPath : lock->paths) {
            const Tool *match = nullptr;
            // Walks back from the row before the note, so the nearest earlier call that edited the
            // path wins. A note at index 3 tries 2, 1, 0; one at index 0 tries nothing.
            for (size_t j = i; j-- > 0;) {
                if (!paths[j].isEmpty() && anyMatch(lockPath, paths[j])) {
                    match = rows[j].as<Tool>();
                    break;
                }
            }
            if (!match)
                break;
            matches.push_back({match->call.toolCallID, lockPath});
        }
        // A note folds whole or not at all: with two paths and one match it stays a row, and no
        // line of it reaches lockLines.
        if (matches.size() != size_t(lock->paths.size()))
            continue; // some path matched no call: the note stays
        for (auto &[callID, line] : foldEntries(*lock, matches))
            lockLines[callID].push_back(std::move(line));
        // Marked here and dropped after the loop, so that the indexes of rows and paths stay
        // aligned while later notes search.
        folded[i] = true;
    }

    TranscriptRows kept;
    kept.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!folded[i])
            kept.push_back(std::move(rows[i]));
    }
    return {std::move(kept), std::move(lockLines)};
}

} // namespace

// ---- Public functions ----

namespace TranscriptProjection {

bool isSubagentSpawn(const ToolCall &call)
{
    return call.name == QLatin1String("Task") || call.name == QLatin1String("Agent");
}

std::optional<ThinkingTokenReport> parseThinkingTokens(const AgentEvent &event)
{
    const Raw *raw = event.kind().as<Raw>();
    if (!raw)
        return std::nullopt;
    // Either mark is enough to recognise a report. A report without a readable total is refused,
    // while a missing delta counts as 0.
    const bool byType = event.nativeType() == QLatin1String("system/thinking_tokens");
    const auto subtype = raw->native[QStringLiteral("subtype")];
    const bool bySubtype = subtype && subtype->stringValue() == QLatin1String("thinking_tokens");
    if (!byType && !bySubtype)
        return std::nullopt;
    const auto total = raw->native[QStringLiteral("estimated_tokens")];
    const auto totalValue = total ? total->intValue() : std::nullopt;
    if (!totalValue)
        return std::nullopt;
    const auto delta = raw->native[QStringLiteral("estimated_tokens_delta")];
    const auto deltaValue = delta ? delta->intValue() : std::nullopt;
    return ThinkingTokenReport{*totalValue, deltaValue.value_or(0)};
}

quint64 toolGroupSignature(std::span<const ToolCall> calls)
{
    quint64 sum = 0;
    // Each term depends on the call's position, so the same calls in another order are meant to
    // sign differently. The unsigned sum may wrap.
    for (size_t i = 0; i < calls.size(); ++i)
        sum += positionTerm(callHash(calls[i]), i);
    return finishSignature(sum, calls.size());
}

TranscriptRows flatItems(std::span<const AgentEvent> events)
{
    FlatBuilder builder;
    for (const AgentEvent &event : events)
        (void)builder.add(event);
    return builder.takeRows();
}

std::vector<AgentEvent> topLevelEvents(std::span<const AgentEvent> events)
{
    std::vector<AgentEvent> result;
    // The loop binds to a member of the temporary Partition, which keeps the whole temporary alive
    // until the loop ends.
    for (const AgentEvent *event : partition(events).top)
        result.push_back(*event);
    return result;
}

TranscriptRows coalesceToolRuns(const TranscriptRows &rows)
{
    TranscriptRows out;
    out.reserve(rows.size());
    std::vector<TranscriptToolEntry> run;
    TranscriptRows held;
    // Closes the open run. Tool, quiet, tool, text comes out as group of two, quiet, text: quiet
    // rows neither break a run nor get lost, they move behind it.
    const auto flush = [&] {
        if (run.size() == 1)
            out.push_back(toolOf(run.front()));
        else if (run.size() >= 2)
            out.push_back(groupOf(std::move(run)));
        for (TranscriptItem &row : held)
            out.push_back(std::move(row));
        // groupOf may have taken the vector by move; clearing gives the next run a known empty
        // start.
        run.clear();
        held.clear();
    };
    for (const TranscriptItem &row : rows) {
        if (const Tool *tool = row.as<Tool>()) {
            run.push_back(entryOf(*tool));
        } else if (isQuiet(row)) {
            if (run.empty())
                out.push_back(row);
            else
                held.push_back(row);
        } else {
            flush();
            out.push_back(row);
        }
    }
    // A run that reaches the end of the history has no later row to close it.
    flush();
    return out;
}

Projection items(std::span<const AgentEvent> events, const std::optional<QString> &worktreeRoot)
{
    const Partition parts = partition(events);
    // Notes are folded first: a note left between two calls could otherwise decide how they group.
    // Only the top-level list is folded; subagent lists go through project, which leaves notes in
    // place.
    Projection result = foldLockNotes(flat(parts.top), worktreeRoot);
    result.items = coalesceToolRuns(result.items);
    giveChildren(result.items, parts.byParent, 1);
    return result;
}

TranscriptRows items(std::span<const AgentEvent> events)
{
    const Partition parts = partition(events);
    return project(parts.top, parts.byParent, 0);
}

std::vector<ToolUnit> toolUnits(const TranscriptRows &rows)
{
    std::vector<ToolUnit> units;
    for (const TranscriptItem &row : rows) {
        if (const ToolGroup *group = row.as<ToolGroup>()) {
            ToolUnit unit{group->signature, {}, true};
            for (const TranscriptToolEntry &entry : group->calls) {
                unit.calls.push_back(entry.call);
                unit.allFinished = unit.allFinished && entry.finished;
            }
            units.push_back(std::move(unit));
        } else if (const Tool *tool = row.as<Tool>()) {
            // A single call is signed as a list of one, by the same function as a longer list.
            units.push_back({toolGroupSignature(std::span(&tool->call, 1)), {tool->call}, tool->finished});
        }
    }
    return units;
}

std::vector<ToolUnit> summarizableUnits(std::span<const AgentEvent> events)
{
    return toolUnits(coalesceToolRuns(flat(partition(events).top)));
}

std::vector<ToolUnit> toolGroups(std::span<const AgentEvent> events)
{
    const TranscriptRows rows = coalesceToolRuns(flat(partition(events).top));
    std::vector<ToolUnit> groups;
    for (ToolUnit &unit : toolUnits(rows)) {
        if (unit.calls.size() >= 2)
            groups.push_back(std::move(unit));
    }
    return groups;
}

} // namespace TranscriptProjection

} // namespace kelvane
