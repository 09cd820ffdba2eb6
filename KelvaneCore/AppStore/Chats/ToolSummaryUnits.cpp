/*
 * Turns the events of a chat into units, one per top-level tool call or tool group, and counts
 * which summary keys those units need. Events go through an incremental projection; catchUp takes
 * the first row it reports as changed, removes the units from there on and derives them again from
 * the projected rows. Adding and removing units moves the reference counts, and a count that falls
 * to zero puts its key among the dropped ones until takeDropped collects it. Historical units
 * count as wanting their keys but not as current.
 */
#include "ToolSummaryUnits.h"

#include <algorithm>
#include <span>

namespace kelvane {

namespace {

template<class Key>
void count(QHash<Key, int> &counts, const Key &key)
{
    ++counts[key];
}

// Returns true when the key is wanted no more.
template<class Key>
bool uncount(QHash<Key, int> &counts, const Key &key)
{
    // Two units holding the same key give it a count of 2: removing the first leaves 1 and returns
    // false, removing the second erases the entry and returns true. The entry has to go at zero,
    // because the wants and isCurrent queries test only for its presence.
    const auto found = counts.find(key);
    if (found == counts.end())
        return false;
    if (--found.value() > 0)
        return false;
    counts.erase(found);
    return true;
}

} // namespace

ToolSummaryUnits::ToolSummaryUnits()
    : m_projection(std::make_unique<IncrementalTranscriptProjection>(
          std::nullopt, IncrementalTranscriptProjection::LockNotes::keep))
{
}

ToolSummaryUnits::~ToolSummaryUnits() = default;

quint64 ToolSummaryUnits::callKey(const ToolCall &call)
{
    return TranscriptProjection::toolGroupSignature(std::span(&call, 1));
}

ToolSummaryUnits::Unit ToolSummaryUnits::describe(TranscriptProjection::ToolUnit unit, ToolSummaryScope scope,
                                                  bool historical)
{
    Unit result;
    result.families = ToolFamilies::families(unit.calls);
    result.historical = historical;
    for (const ToolFamily &family : std::as_const(result.families)) {
        // An empty family has no first call to take an id from below.
        if (family.isRead() || family.calls.isEmpty())
            continue;
        if (family.isBash()) {
            // The first call's id stays the same when later calls join the family, while the list
            // of call keys grows. Bash families get their keys under every scope.
            result.blockIDs.append(family.calls.first().toolCallID);
            for (const ToolCall &call : family.calls)
                result.callKeys.append(callKey(call));
        } else if (family.aiEligible(scope)) {
            result.familySignatures.append(TranscriptProjection::toolGroupSignature(family.calls));
        }
    }
    // Moved last, since the families are built from the unit's calls.
    result.unit = std::move(unit);
    return result;
}

void ToolSummaryUnits::clear()
{
    m_projection = std::make_unique<IncrementalTranscriptProjection>(std::nullopt,
                                                                     IncrementalTranscriptProjection::LockNotes::keep);
    m_eventCount = 0;
    m_historical.clear();
    m_units.clear();
    m_wantedBlocks.clear();
    m_wantedCalls.clear();
    m_wantedFamilies.clear();
    m_currentBlocks.clear();
    m_currentFamilies.clear();
    // Pending drops are discarded too, so a takeDropped after a clear or reset does not report the
    // keys of the units removed here.
    m_dropped = {};
    m_derivedUnits = 0;
}

void ToolSummaryUnits::reset(const QList<AgentEvent> &events, ToolSummaryScope scope, QSet<quint64> historical)
{
    clear();
    m_scope = scope;
    // Has to come after clear, which empties the set, and before catchUp, which tests each derived
    // unit against it.
    m_historical = std::move(historical);
    (void)catchUp(events);
}

qsizetype ToolSummaryUnits::catchUp(const QList<AgentEvent> &events)
{
    // An index past the last unit means that none changed. Events are told apart by count alone,
    // so the list must extend the one already folded in; a replaced transcript needs reset.
    if (m_eventCount >= events.size())
        return qsizetype(m_units.size());
    size_t firstRow = std::numeric_limits<size_t>::max();
    for (qsizetype i = m_eventCount; i < events.size(); ++i)
        firstRow = std::min(firstRow, size_t(m_projection->append(events.at(i))));
    m_eventCount = events.size();
    // The units before the first changed row are as they were.
    const auto firstUnit = std::lower_bound(m_units.begin(), m_units.end(), firstRow,
                                            [](const Unit &unit, size_t row) { return unit.row < row; });
    // With units at rows 2, 5 and 7 and a first changed row of 5, the index is 1: the units at 5
    // and 7 go and the rows from 5 on are derived again.
    const size_t index = size_t(firstUnit - m_units.begin());
    removeFrom(index);
    deriveFrom(firstRow);
    return qsizetype(index);
}

ToolSummaryUnits::Dropped ToolSummaryUnits::takeDropped()
{
    // Asked at every event of the open chat, and nearly always empty: removeIf would allocate.
    if (m_dropped.isEmpty())
        return {};
    // Filtered at collection, so a key dropped by one catchUp and wanted again after a later one
    // is left out as well.
    Dropped dropped = std::exchange(m_dropped, {});
    // A key removed with a unit and brought back by its rebuilt form is still wanted.
    dropped.blockIDs.removeIf([this](const QString &id) { return m_wantedBlocks.contains(id); });
    dropped.callKeys.removeIf([this](quint64 key) { return m_wantedCalls.contains(key); });
    dropped.familySignatures.removeIf([this](quint64 key) { return m_wantedFamilies.contains(key); });
    return dropped;
}

void ToolSummaryUnits::add(Unit unit)
{
    for (const QString &id : std::as_const(unit.blockIDs)) {
        count(m_wantedBlocks, id);
        if (!unit.historical)
            count(m_currentBlocks, id);
    }
    for (quint64 key : std::as_const(unit.callKeys))
        count(m_wantedCalls, key);
    for (quint64 signature : std::as_const(unit.familySignatures)) {
        count(m_wantedFamilies, signature);
        if (!unit.historical)
            count(m_currentFamilies, signature);
    }
    m_units.push_back(std::move(unit));
}

// Walks the same key lists and historical flag that add counted, so a unit must not be altered in
// between or the counts stop matching.
void ToolSummaryUnits::removeFrom(size_t index)
{
    for (size_t i = index; i < m_units.size(); ++i) {
        const Unit &unit = m_units[i];
        for (const QString &id : unit.blockIDs) {
            if (uncount(m_wantedBlocks, id))
                m_dropped.blockIDs.insert(id);
            if (!unit.historical)
                (void)uncount(m_currentBlocks, id);
        }
        for (quint64 key : unit.callKeys) {
            if (uncount(m_wantedCalls, key))
                m_dropped.callKeys.insert(key);
        }
        for (quint64 signature : unit.familySignatures) {
            if (uncount(m_wantedFamilies, signature))
                m_dropped.familySignatures.insert(signature);
            if (!unit.historical)
                (void)uncount(m_currentFamilies, signature);
        }
    }
    m_units.erase(m_units.begin() + qsizetype(index), m_units.end());
}

void ToolSummaryUnits::deriveFrom(size_t row)
{
    const TranscriptRows &rows = m_projection->items();
    for (size_t i = row; i < rows.size(); ++i) {
        const TranscriptItem &item = rows[i];
        TranscriptProjection::ToolUnit unit;
        if (const TranscriptItem::ToolGroup *group = item.as<TranscriptItem::ToolGroup>()) {
            unit = {group->signature, {}, true};
            for (const TranscriptToolEntry &entry : group->calls) {
                unit.calls.append(entry.call);
                unit.allFinished = unit.allFinished && entry.finished;
            }
        } else if (const TranscriptItem::Tool *tool = item.as<TranscriptItem::Tool>()) {
            unit = {TranscriptProjection::toolGroupSignature(std::span(&tool->call, 1)), {tool->call}, tool->finished};
        } else {
            continue;
        }
        const bool historical = m_historical.contains(unit.signature);
        Unit described = describe(std::move(unit), m_scope, historical);
        // Rows without tools produce no unit, so row and unit index differ. Ascending rows keep
        // the units sorted for the binary search in catchUp.
        described.row = i;
        ++m_derivedUnits;
        add(std::move(described));
    }
}

} // namespace kelvane
