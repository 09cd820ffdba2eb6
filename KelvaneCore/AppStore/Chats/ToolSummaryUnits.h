#pragma once

#include "Domain/AgentEvent.h"
#include "Intelligence/ToolFamily.h"
#include "Intelligence/ToolSummaryScope.h"
#include "Transcript/TranscriptProjection.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <vector>

namespace kelvane {

// The top-level tool rows and tool groups of the open chat that may get digests, kept while
// its transcript grows, with the cache keys each one needs. An appended event re-derives only
// the units from the first row it changed, so the cost of an event does not grow with the
// length of the chat.
class ToolSummaryUnits final
{
public:
    struct Unit
    {
        TranscriptProjection::ToolUnit unit;
        QList<ToolFamily> families;
        bool historical = false; // already there when the chat was opened
        size_t row = 0;          // its top-level row
        QStringList blockIDs;    // bash families with calls: their first call's id
        QList<quint64> callKeys; // every call of those families
        QList<quint64> familySignatures; // the other families that may get a digest
    };

    // The keys no unit wants any more since the last takeDropped().
    struct Dropped
    {
        QSet<QString> blockIDs;
        QSet<quint64> callKeys;
        QSet<quint64> familySignatures;
        [[nodiscard]] bool isEmpty() const
        {
            return blockIDs.isEmpty() && callKeys.isEmpty() && familySignatures.isEmpty();
        }
    };

    ToolSummaryUnits();
    ~ToolSummaryUnits();
    ToolSummaryUnits(const ToolSummaryUnits &) = delete;
    ToolSummaryUnits &operator=(const ToolSummaryUnits &) = delete;

    // Starts again from a whole history.
    void reset(const QList<AgentEvent> &events, ToolSummaryScope scope, QSet<quint64> historical);
    // Forgets everything: no units, nothing wanted.
    void clear();
    // Folds in events[eventCount()...]; returns the index of the first unit that may have changed.
    qsizetype catchUp(const QList<AgentEvent> &events);

    [[nodiscard]] const std::vector<Unit> &units() const { return m_units; }
    [[nodiscard]] qsizetype eventCount() const { return m_eventCount; }
    [[nodiscard]] ToolSummaryScope scope() const { return m_scope; }

    // Wanted: some unit, historical ones included, has the key. Current: some unit that is
    // not historical has it, so work for it may still land.
    [[nodiscard]] bool wantsBlock(const QString &id) const { return m_wantedBlocks.contains(id); }
    [[nodiscard]] bool wantsCall(quint64 key) const { return m_wantedCalls.contains(key); }
    [[nodiscard]] bool wantsFamily(quint64 signature) const { return m_wantedFamilies.contains(signature); }
    [[nodiscard]] bool isCurrentBlock(const QString &id) const { return m_currentBlocks.contains(id); }
    [[nodiscard]] bool isCurrentFamily(quint64 signature) const { return m_currentFamilies.contains(signature); }
    [[nodiscard]] Dropped takeDropped();
    // How many units were derived since the last reset, for the tests of what is not derived again.
    [[nodiscard]] qint64 derivedUnits() const { return m_derivedUnits; }

    // The hash of one call: its name and canonical input.
    [[nodiscard]] static quint64 callKey(const ToolCall &call);
    // The derived keys of a unit under a scope.
    [[nodiscard]] static Unit describe(TranscriptProjection::ToolUnit unit, ToolSummaryScope scope, bool historical);

private:
    void add(Unit unit);
    void removeFrom(size_t index);
    void deriveFrom(size_t row);

    std::unique_ptr<IncrementalTranscriptProjection> m_projection;
    qsizetype m_eventCount = 0;
    ToolSummaryScope m_scope = ToolSummaryScope::bashOnly;
    QSet<quint64> m_historical;
    std::vector<Unit> m_units;
    QHash<QString, int> m_wantedBlocks;
    QHash<quint64, int> m_wantedCalls;
    QHash<quint64, int> m_wantedFamilies;
    QHash<QString, int> m_currentBlocks;
    QHash<quint64, int> m_currentFamilies;
    Dropped m_dropped;
    qint64 m_derivedUnits = 0;
};

} // namespace kelvane
