#include "Transcript/ChunkedHashMap.h"
#include "Transcript/ChunkedList.h"
#include "Transcript/TranscriptFolding.h"
#include "Transcript/TranscriptProjection.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <unordered_map>

namespace kelvane {

using Case = AgentEvent::Kind::Case;
using namespace TranscriptProjection;
using namespace TranscriptFolding;

// ---- Incremental form ----
//
// Every list of events (the top level, and each subagent's list by its spawning call id) is
// folded by a ListProjection per depth at which it is shown. A list projection keeps its flat
// rows and groups them into units: a run of tool rows with the quiet rows held after it, or a
// single other row. Units occupy consecutive output rows, so a row replaced in place updates
// its unit's output row alone; only a change of a row's class (a blank thinking row getting
// text) or of a note's folding regroups, and then only from the unit concerned onwards.

class IncrementalTranscriptProjection::State final
{
public:
    class ListProjection;

    State(std::optional<QString> worktreeRoot, LockNotes lockNotes);
    ~State();

    qsizetype append(const AgentEvent &event);

    [[nodiscard]] const TranscriptRows &items() const;
    [[nodiscard]] const LockLines &lockLines() const;
    [[nodiscard]] size_t eventCount() const { return m_events.size(); }

    // The projection of a subagent's list at a depth; made (and filled) on first use.
    ListProjection &child(const QString &listID, int depth, ListProjection &holder);
    // Tells the projections showing this one as children that it changed.
    void notifyHolders(ListProjection &changed);
    [[nodiscard]] const ChunkedList<size_t> &listEvents(const std::optional<QString> &listID) const;
    [[nodiscard]] const AgentEvent &event(size_t index) const { return m_events[index]; }
    [[nodiscard]] const std::optional<QString> &worktreeRoot() const { return m_worktreeRoot; }

private:
    void reassign(const QString &callID, const QString &newParent);
    ChunkedList<size_t> &listOf(const std::optional<QString> &listID);
    std::vector<ListProjection *> projectionsOf(const std::optional<QString> &listID);

    std::optional<QString> m_worktreeRoot;
    // Chunked, as every list here that grows with the history: no append stalls on a long one.
    ChunkedList<AgentEvent> m_events;
    ChunkedList<std::optional<QString>> m_listOfEvent;
    ParentMap m_parents;
    ChunkedHashMap<QString, std::vector<size_t>> m_mappedEvents; // results and file changes by call id
    ChunkedList<size_t> m_topList;
    std::unordered_map<QString, ChunkedList<size_t>> m_lists;
    std::unique_ptr<ListProjection> m_top;
    // Subagent projections by list id; index = depth (1 to 4).
    std::unordered_map<QString, std::array<std::unique_ptr<ListProjection>, 5>> m_children;
    // Who shows a list at a depth as children, by depth and list id.
    std::array<QHash<QString, std::vector<ListProjection *>>, 5> m_holders;
};

class IncrementalTranscriptProjection::State::ListProjection final
{
public:
    ListProjection(State &state, std::optional<QString> listID, int depth, bool foldLockNotes)
        : m_state(state), m_listID(std::move(listID)), m_depth(depth), m_fold(foldLockNotes)
    {
    }

    [[nodiscard]] const std::optional<QString> &listID() const { return m_listID; }
    [[nodiscard]] int depth() const { return m_depth; }
    [[nodiscard]] const TranscriptRows &rows() const { return m_out; }
    [[nodiscard]] const LockLines &lockLines() const { return m_lockLines; }

    // Folds the list's next event; tells holders when the rows changed.
    void append(const AgentEvent &event)
    {
        add(event);
        finishChange();
    }

    // Refolds the whole list (its events were regrouped).
    void rebuild()
    {
        m_flat = FlatBuilder();
        m_meta.clear();
        m_units.clear();
        m_out.clear();
        m_spawnRows.clear();
        m_pathRows.clear();
        m_candidates.clear();
        m_lockLines.clear();
        touch(0);
        for (size_t index : m_state.listEvents(m_listID))
            add(m_state.event(index));
        finishChange();
    }

    // Fills a new projection without telling anybody.
    void fill()
    {
        for (size_t index : m_state.listEvents(m_listID))
            add(m_state.event(index));
        m_dirty = false;
        m_published.reset();
    }

    // The subagent shown under our spawn `callID` changed.
    void childChanged(const QString &callID)
    {
        const qsizetype row = m_spawnRows.value(callID, -1);
        if (row < 0)
            return;
        updateInPlace(row, false);
        finishChange();
    }

    [[nodiscard]] const TranscriptChildren &published()
    {
        if (!m_published)
            m_published = TranscriptChildren(m_out);
        return *m_published;
    }

    void resetFirstChanged() { m_firstChanged = std::numeric_limits<qsizetype>::max(); }
    [[nodiscard]] qsizetype firstChanged() const { return std::min(m_firstChanged, qsizetype(m_out.size())); }

private:
    struct Meta
    {
        bool quiet = false;
        bool folded = false; // a lock note moved onto its tools
        bool spawn = false;
        qsizetype unit = -1;
        qsizetype slot = -1; // index among the unit's tools, or among its held rows
        quint64 hash = 0;
        bool hashValid = false;
        quint64 term = 0; // this call's part of its group's signature
        QStringList paths;  // edited paths of a tool row (folding only)
        FoldEntries foldEntries;
    };
    struct Unit
    {
        qsizetype outStart = 0;
        qsizetype firstRow = 0;
        bool run = false;
        bool open = false;
        std::vector<qsizetype> tools;
        std::vector<qsizetype> held;
        quint64 signatureSum = 0;
    };

    void add(const AgentEvent &event)
    {
        const FlatBuilder::Change change = m_flat.add(event);
        switch (change.effect) {
        case FlatBuilder::Effect::none:
            return;
        case FlatBuilder::Effect::appended:
            appendRow(change.row);
            return;
        case FlatBuilder::Effect::replaced:
            replaceRow(change.row, change.callChanged);
            return;
        }
    }

    void finishChange()
    {
        if (!m_dirty)
            return;
        m_dirty = false;
        m_state.notifyHolders(*this);
    }

    void touch(qsizetype outIndex)
    {
        m_firstChanged = std::min(m_firstChanged, outIndex);
        m_published.reset();
        m_dirty = true;
    }

    [[nodiscard]] const TranscriptItem &flatRow(qsizetype row) const { return m_flat.rows()[size_t(row)]; }

    quint64 hashOf(qsizetype row)
    {
        Meta &meta = m_meta[size_t(row)];
        if (!meta.hashValid) {
            meta.hash = callHash(flatRow(row).as<Tool>()->call);
            meta.hashValid = true;
        }
        return meta.hash;
    }

    TranscriptToolEntry entryAt(qsizetype row)
    {
        const Tool &tool = *flatRow(row).as<Tool>();
        TranscriptToolEntry entry = entryOf(tool);
        if (m_meta[size_t(row)].spawn && m_depth <= 3)
            entry.children = m_state.child(tool.call.toolCallID, m_depth + 1, *this).published();
        return entry;
    }

    void appendRow(qsizetype row)
    {
        m_meta.emplace_back();
        Meta &meta = m_meta.back();
        const TranscriptItem &item = flatRow(row);
        meta.quiet = isQuiet(item);
        if (const Tool *tool = item.as<Tool>()) {
            meta.spawn = isSubagentSpawn(tool->call);
            if (meta.spawn)
                m_spawnRows.insert(tool->call.toolCallID, row);
            if (m_fold) {
                meta.paths = editedPathsOf(tool->call, m_state.worktreeRoot());
                if (!meta.paths.isEmpty())
                    m_pathRows.push_back(row);
            }
        } else if (m_fold && foldableLock(item)) {
            m_candidates.push_back(row);
            if (auto entries = evaluateNote(row)) {
                meta.folded = true;
                for (const auto &[callID, line] : *entries)
                    m_lockLines[callID].push_back(line);
                meta.foldEntries = std::move(*entries);
            }
        }
        if (!m_meta[size_t(row)].folded)
            group(row);
    }

    void replaceRow(qsizetype row, bool callChanged)
    {
        Meta &meta = m_meta[size_t(row)];
        const TranscriptItem &item = flatRow(row);
        const bool wasQuiet = meta.quiet;
        meta.quiet = isQuiet(item);
        bool pathsChanged = false;
        if (const Tool *tool = item.as<Tool>(); tool && callChanged) {
            meta.hashValid = false;
            const bool spawn = isSubagentSpawn(tool->call);
            if (spawn != meta.spawn) {
                meta.spawn = spawn;
                if (spawn)
                    m_spawnRows.insert(tool->call.toolCallID, row);
                else
                    m_spawnRows.remove(tool->call.toolCallID);
            }
            if (m_fold) {
                QStringList paths = editedPathsOf(tool->call, m_state.worktreeRoot());
                if (paths != meta.paths) {
                    const auto at = std::lower_bound(m_pathRows.begin(), m_pathRows.end(), row);
                    if (meta.paths.isEmpty())
                        m_pathRows.insert(at, row);
                    else if (paths.isEmpty())
                        m_pathRows.erase(at);
                    meta.paths = std::move(paths);
                    pathsChanged = true;
                }
            }
        }
        if (wasQuiet != meta.quiet)
            regroupFrom(row);
        else
            updateInPlace(row, callChanged);
        if (pathsChanged)
            refoldAfter(row);
    }

    // Puts the next unfolded flat row into the units.
    void group(qsizetype row)
    {
        Meta &meta = m_meta[size_t(row)];
        const TranscriptItem &item = flatRow(row);
        Unit *last = m_units.empty() ? nullptr : &m_units.back();
        const bool runOpen = last && last->run && last->open;
        if (item.as<Tool>()) {
            if (!runOpen) {
                meta.unit = qsizetype(m_units.size());
                meta.slot = 0;
                m_units.push_back({qsizetype(m_out.size()), row, true, true, {row}, {}, 0});
                pushOut(toolOf(entryAt(row)));
                return;
            }
            meta.unit = qsizetype(m_units.size()) - 1;
            meta.slot = qsizetype(last->tools.size());
            last->tools.push_back(row);
            if (last->tools.size() == 2) {
                const qsizetype first = last->tools.front();
                m_meta[size_t(first)].term = positionTerm(hashOf(first), 0);
                m_meta[size_t(row)].term = positionTerm(hashOf(row), 1);
                last->signatureSum = m_meta[size_t(first)].term + m_meta[size_t(row)].term;
                ToolGroup groupRow{QStringLiteral("toolgroup-") + flatRow(first).as<Tool>()->call.toolCallID,
                                   finishSignature(last->signatureSum, 2),
                                   {entryAt(first), entryAt(row)}};
                setOut(last->outStart, std::move(groupRow));
            } else {
                Meta &m = m_meta[size_t(row)];
                m.term = positionTerm(hashOf(row), size_t(m.slot));
                last->signatureSum += m.term;
                ToolGroup *groupRow = m_out[size_t(last->outStart)].asMutable<ToolGroup>();
                groupRow->calls.push_back(entryAt(row));
                groupRow->signature = finishSignature(last->signatureSum, last->tools.size());
                touch(last->outStart);
            }
            return;
        }
        if (meta.quiet && runOpen) {
            meta.unit = qsizetype(m_units.size()) - 1;
            meta.slot = qsizetype(last->held.size());
            last->held.push_back(row);
            pushOut(item);
            return;
        }
        if (!meta.quiet && runOpen)
            last->open = false;
        meta.unit = qsizetype(m_units.size());
        meta.slot = 0;
        m_units.push_back({qsizetype(m_out.size()), row, false, false, {}, {}, 0});
        pushOut(item);
    }

    // The row kept its class: only its own output row changes.
    void updateInPlace(qsizetype row, bool callChanged)
    {
        Meta &meta = m_meta[size_t(row)];
        if (meta.folded || meta.unit < 0)
            return;
        Unit &unit = m_units[size_t(meta.unit)];
        const TranscriptItem &item = flatRow(row);
        if (!item.as<Tool>()) {
            setOut(unit.outStart + (unit.run ? 1 + meta.slot : 0), item);
            return;
        }
        if (unit.tools.size() == 1) {
            setOut(unit.outStart, toolOf(entryAt(row)));
            return;
        }
        ToolGroup *groupRow = m_out[size_t(unit.outStart)].asMutable<ToolGroup>();
        if (callChanged) {
            unit.signatureSum -= meta.term;
            meta.term = positionTerm(hashOf(row), size_t(meta.slot));
            unit.signatureSum += meta.term;
            groupRow->signature = finishSignature(unit.signatureSum, unit.tools.size());
        }
        groupRow->calls[size_t(meta.slot)] = entryAt(row);
        touch(unit.outStart);
    }

    // Regroups every unit from the one holding flat row `row` onwards.
    void regroupFrom(qsizetype row)
    {
        const auto after = std::upper_bound(m_units.begin(), m_units.end(), row,
                                            [](qsizetype r, const Unit &u) { return r < u.firstRow; });
        const size_t unitIndex = after == m_units.begin() ? 0 : size_t(after - m_units.begin()) - 1;
        const qsizetype fromRow = unitIndex < m_units.size() && after != m_units.begin() ? m_units[unitIndex].firstRow : 0;
        const qsizetype outStart = unitIndex < m_units.size() ? m_units[unitIndex].outStart : qsizetype(m_out.size());
        m_units.truncate(unitIndex);
        m_out.truncate(size_t(outStart));
        touch(outStart);
        // Only the rows being regrouped closed the run before them.
        if (!m_units.empty() && m_units.back().run)
            m_units.back().open = true;
        for (qsizetype r = fromRow; r < qsizetype(m_flat.rows().size()); ++r) {
            m_meta[size_t(r)].unit = -1;
            if (!m_meta[size_t(r)].folded)
                group(r);
        }
    }

    // Whether every lock path of the note at `row` matches an earlier tool row, and where.
    std::optional<FoldEntries> evaluateNote(qsizetype row) const
    {
        const NoteLock &lock = *foldableLock(flatRow(row));
        const auto end = std::lower_bound(m_pathRows.begin(), m_pathRows.end(), row);
        std::vector<std::pair<QString, QString>> matches;
        for (const QString &lockPath : lock.paths) {
            qsizetype match = -1;
            for (auto it = end; it != m_pathRows.begin();) {
                --it;
                if (anyMatch(lockPath, m_meta[size_t(*it)].paths)) {
                    match = *it;
                    break;
                }
            }
            if (match < 0)
                return std::nullopt;
            matches.push_back({flatRow(match).as<Tool>()->call.toolCallID, lockPath});
        }
        return foldEntries(lock, matches);
    }

    // A tool row's paths changed: notes after it may fold differently now.
    void refoldAfter(qsizetype row)
    {
        qsizetype earliest = -1;
        bool linesChanged = false;
        for (auto it = std::upper_bound(m_candidates.begin(), m_candidates.end(), row); it != m_candidates.end(); ++it) {
            Meta &meta = m_meta[size_t(*it)];
            auto entries = evaluateNote(*it);
            if (entries.has_value() != meta.folded) {
                meta.folded = entries.has_value();
                if (earliest < 0)
                    earliest = *it;
            }
            FoldEntries now = entries ? std::move(*entries) : FoldEntries();
            if (now != meta.foldEntries) {
                meta.foldEntries = std::move(now);
                linesChanged = true;
            }
        }
        if (linesChanged) {
            m_lockLines.clear();
            for (qsizetype candidate : m_candidates) {
                for (const auto &[callID, line] : m_meta[size_t(candidate)].foldEntries)
                    m_lockLines[callID].push_back(line);
            }
            m_dirty = true;
        }
        if (earliest >= 0)
            regroupFrom(earliest);
    }

    void pushOut(TranscriptItem item)
    {
        touch(qsizetype(m_out.size()));
        m_out.push_back(std::move(item));
    }

    void setOut(qsizetype index, TranscriptItem item)
    {
        m_out[size_t(index)] = std::move(item);
        touch(index);
    }

    State &m_state;
    std::optional<QString> m_listID;
    int m_depth;
    bool m_fold;

    FlatBuilder m_flat;
    ChunkedList<Meta> m_meta; // per flat row
    ChunkedList<Unit> m_units;
    TranscriptRows m_out;
    QHash<QString, qsizetype> m_spawnRows;
    ChunkedList<qsizetype> m_pathRows;   // tool rows with edited paths, ascending
    ChunkedList<qsizetype> m_candidates; // note rows with lock paths, ascending
    LockLines m_lockLines;

    qsizetype m_firstChanged = std::numeric_limits<qsizetype>::max();
    bool m_dirty = false;
    std::optional<TranscriptChildren> m_published;
};

IncrementalTranscriptProjection::State::State(std::optional<QString> worktreeRoot, LockNotes lockNotes)
    : m_worktreeRoot(std::move(worktreeRoot))
    , m_top(std::make_unique<ListProjection>(*this, std::nullopt, 0, lockNotes == LockNotes::fold))
{
}

IncrementalTranscriptProjection::State::~State() = default;

const TranscriptRows &IncrementalTranscriptProjection::State::items() const
{
    return m_top->rows();
}

const LockLines &IncrementalTranscriptProjection::State::lockLines() const
{
    return m_top->lockLines();
}

const ChunkedList<size_t> &IncrementalTranscriptProjection::State::listEvents(const std::optional<QString> &listID) const
{
    static const ChunkedList<size_t> kNone;
    if (!listID)
        return m_topList;
    const auto it = m_lists.find(*listID);
    return it == m_lists.end() ? kNone : it->second;
}

ChunkedList<size_t> &IncrementalTranscriptProjection::State::listOf(const std::optional<QString> &listID)
{
    return listID ? m_lists[*listID] : m_topList;
}

std::vector<IncrementalTranscriptProjection::State::ListProjection *>
IncrementalTranscriptProjection::State::projectionsOf(const std::optional<QString> &listID)
{
    std::vector<ListProjection *> result;
    if (!listID) {
        result.push_back(m_top.get());
        return result;
    }
    if (const auto it = m_children.find(*listID); it != m_children.end()) {
        for (auto &projection : it->second) {
            if (projection)
                result.push_back(projection.get());
        }
    }
    return result;
}

IncrementalTranscriptProjection::State::ListProjection &
IncrementalTranscriptProjection::State::child(const QString &listID, int depth, ListProjection &holder)
{
    std::vector<ListProjection *> &holders = m_holders[size_t(depth)][listID];
    if (std::find(holders.begin(), holders.end(), &holder) == holders.end())
        holders.push_back(&holder);
    std::unique_ptr<ListProjection> &slot = m_children[listID][size_t(depth)];
    if (!slot) {
        slot = std::make_unique<ListProjection>(*this, listID, depth, false);
        slot->fill();
    }
    return *slot;
}

void IncrementalTranscriptProjection::State::notifyHolders(ListProjection &changed)
{
    if (!changed.listID())
        return;
    const auto it = m_holders[size_t(changed.depth())].constFind(*changed.listID());
    if (it == m_holders[size_t(changed.depth())].cend())
        return;
    const std::vector<ListProjection *> holders = *it; // a holder may register more while updating
    for (ListProjection *holder : holders)
        holder->childChanged(*changed.listID());
}

// The parent map entry of a call changed: its results and file changes move to the new list.
void IncrementalTranscriptProjection::State::reassign(const QString &callID, const QString &newParent)
{
    const std::vector<size_t> *mapped = m_mappedEvents.find(callID);
    if (!mapped)
        return;
    std::vector<std::optional<QString>> touched;
    const auto touch = [&](const std::optional<QString> &list) {
        if (std::find(touched.begin(), touched.end(), list) == touched.end())
            touched.push_back(list);
    };
    for (size_t index : *mapped) {
        std::optional<QString> &current = m_listOfEvent[index];
        if (current == newParent)
            continue;
        ChunkedList<size_t> &from = listOf(current);
        from.erase(std::lower_bound(from.begin(), from.end(), index));
        touch(current);
        current = newParent;
        ChunkedList<size_t> &to = listOf(current);
        to.insert(std::lower_bound(to.begin(), to.end(), index), index);
        touch(current);
    }
    for (const auto &list : touched) {
        for (ListProjection *projection : projectionsOf(list))
            projection->rebuild();
    }
}

qsizetype IncrementalTranscriptProjection::State::append(const AgentEvent &event)
{
    m_top->resetFirstChanged();
    const size_t index = m_events.size();
    m_events.push_back(event);
    const AgentEvent &stored = m_events.back();

    const AgentEvent::Kind &kind = stored.kind();
    if (kind.is(Case::toolCallStarted) || kind.is(Case::toolCallCompleted)) {
        const ToolCall &call = *kind.as<ToolCall>();
        if (call.parentToolCallID && lookUp(m_parents, call.toolCallID) != call.parentToolCallID) {
            m_parents.insert(call.toolCallID, *call.parentToolCallID);
            reassign(call.toolCallID, *call.parentToolCallID);
        }
    }
    if (const auto callID = mappedCallID(stored))
        m_mappedEvents[*callID].push_back(index);

    const std::optional<QString> list = parentOf(stored, m_parents);
    m_listOfEvent.push_back(list);
    listOf(list).push_back(index);
    for (ListProjection *projection : projectionsOf(list))
        projection->append(stored);
    return m_top->firstChanged();
}

IncrementalTranscriptProjection::IncrementalTranscriptProjection(std::optional<QString> worktreeRoot,
                                                                 LockNotes lockNotes)
    : m_state(std::make_unique<State>(std::move(worktreeRoot), lockNotes))
{
}

IncrementalTranscriptProjection::~IncrementalTranscriptProjection() = default;

qsizetype IncrementalTranscriptProjection::append(const AgentEvent &event)
{
    return m_state->append(event);
}

const TranscriptRows &IncrementalTranscriptProjection::items() const
{
    return m_state->items();
}

const LockLines &IncrementalTranscriptProjection::lockLines() const
{
    return m_state->lockLines();
}

size_t IncrementalTranscriptProjection::eventCount() const
{
    return m_state->eventCount();
}

} // namespace kelvane
