// The digests of the open chat's tool rows and groups.

#include "AppStore/Chats/StoreToolSummaries.h"

#include "AppStore/Chats/ToolSummaryUnits.h"
#include "Intelligence/DisplayLines.h"

#include <algorithm>
#include <span>

namespace kelvane {

namespace {

// The summaries a block's line was merged from, each text fed into one hash in call order.
quint64 summariesHash(const QStringList &summaries)
{
    // The order counts: the same summaries in another order normally give another hash, so the
    // line is merged again.
    return qHashRange(summaries.cbegin(), summaries.cend());
}

// The command as it is sent to be summarised: paths inside the worktree relative to it.
QString commandText(const ToolCall &call, const std::optional<QString> &root)
{
    // A call without a command argument is summarised as an empty text.
    const QString command = ToolFamilies::stringArgument(call, "command").value_or(QString());
    return DisplayLines::relativizePaths(command, root);
}

// Serves the maps and the sets alike, and tells whether an entry was really there, so that callers
// announce only real changes.
template<class Map, class Key>
bool removeKey(Map &map, const Key &key)
{
    return map.remove(key) > 0;
}

} // namespace

StoreToolSummaries::StoreToolSummaries(Host host, QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
    , m_toolUnits(std::make_unique<ToolSummaryUnits>())
{
}

StoreToolSummaries::~StoreToolSummaries() = default;

// ---- Settings ----

void StoreToolSummaries::setSummarizeToolCalls(bool on)
{
    if (m_summarizeToolCalls == on)
        return;
    m_summarizeToolCalls = on;
    emit summarizeToolCallsChanged();
    // Switched on, this looks at every unit; switched off, the same pass empties the caches.
    refreshToolSummaries(true);
}

void StoreToolSummaries::setToolSummaryScope(ToolSummaryScope scope)
{
    if (m_toolSummaryScope == scope)
        return;
    m_toolSummaryScope = scope;
    emit toolSummaryScopeChanged();
    // Lines made under the old scope may cover families the new one leaves out, so all are dropped
    // before the units are looked at again.
    clearToolSummaryCaches();
    refreshToolSummaries(true);
}

// ---- Lookups ----

std::optional<QString> StoreToolSummaries::bashBlockLine(const QString &firstCallID) const
{
    const auto found = m_bashBlockLines.constFind(firstCallID);
    if (found == m_bashBlockLines.cend())
        return std::nullopt;
    return *found;
}

std::optional<QStringList> StoreToolSummaries::toolFamilyLines(quint64 signature) const
{
    // No value means no lines are stored yet, while an empty list is a stored answer.
    const auto found = m_familySummaryLines.constFind(signature);
    if (found == m_familySummaryLines.cend())
        return std::nullopt;
    return *found;
}

// ---- The caches ----

void StoreToolSummaries::clearToolSummaryCaches()
{
    // With nothing cached and nothing in flight there is no change to announce.
    const bool empty = m_bashCallSummaries.isEmpty() && m_bashBlockLines.isEmpty() && m_bashBlockInputs.isEmpty()
                       && m_bashBlocksInFlight.isEmpty() && m_familySummaryLines.isEmpty()
                       && m_familyLinesInFlight.isEmpty();
    if (empty)
        return;
    // Must be read before the clearing below, since it depends on whether any line was there to
    // lose.
    m_toolSummaryLineChanges.all |= !m_bashBlockLines.isEmpty() || !m_familySummaryLines.isEmpty();
    m_bashCallSummaries.clear();
    m_bashBlockLines.clear();
    m_bashBlockInputs.clear();
    m_bashBlocksInFlight.clear();
    m_familySummaryLines.clear();
    m_familyLinesInFlight.clear();
    announceToolSummaryCaches();
}

void StoreToolSummaries::setHistoricalToolGroupSignatures(QSet<quint64> signatures)
{
    if (m_historicalToolGroupSignatures == signatures)
        return;
    m_historicalToolGroupSignatures = std::move(signatures);
    // The signatures reach the units only through a reset, so an impossible version forces one at
    // the next sync.
    m_toolUnitsVersion = -1;
    emit historicalToolGroupSignaturesChanged();
}

// Brings the units up to the transcript, by a full reset or by reading only the appended events.
// Returns true after a reset; the list of dropped keys is then discarded, and the refresh pass
// compares whole caches with the units instead.
bool StoreToolSummaries::syncToolUnits()
{
    // A replaced transcript (another chat, a revert, an equal-length reload) bumps its version;
    // appended events leave it as it is.
    const bool rebuild = m_toolUnitsVersion != m_host.transcriptVersion() || m_toolUnits->scope() != m_toolSummaryScope
                         || m_toolUnits->eventCount() > m_host.transcript().size();
    if (rebuild) {
        m_toolUnits->reset(m_host.transcript(), m_toolSummaryScope, m_historicalToolGroupSignatures);
        m_toolUnitsVersion = m_host.transcriptVersion();
        m_toolUnitsFirstChanged = 0;
        (void)m_toolUnits->takeDropped();
        return true;
    }
    // Several syncs can happen between two passes, so the earliest index is kept: a change at unit
    // 5 followed by one at unit 3 leaves 3.
    m_toolUnitsFirstChanged = std::min(m_toolUnitsFirstChanged, m_toolUnits->catchUp(m_host.transcript()));
    return false;
}

// Syncs first, because a task asks this after a wait in which the transcript may have grown or
// been replaced.
bool StoreToolSummaries::isCurrentBashBlock(const QString &id)
{
    if (!m_summarizeToolCalls)
        return false;
    (void)syncToolUnits();
    return m_toolUnits->isCurrentBlock(id);
}

bool StoreToolSummaries::isCurrentToolFamily(quint64 signature)
{
    if (!m_summarizeToolCalls)
        return false;
    (void)syncToolUnits();
    return m_toolUnits->isCurrentFamily(signature);
}

void StoreToolSummaries::refreshToolSummaries(bool everyUnit)
{
    // A provider that answers without suspending finishes a block inside the pass that started
    // it; its request for another pass runs once this one is over.
    if (m_refreshingToolSummaries) {
        m_refreshToolSummariesAgain = true;
        // Combined with or, so that a later narrow request does not cancel an earlier one for
        // every unit.
        m_refreshEveryUnitAgain |= everyUnit;
        return;
    }
    m_refreshingToolSummaries = true;
    refreshToolSummariesPass(everyUnit);
    // The flags are cleared before the pass runs, so a request made during that pass leads to one
    // more round.
    while (std::exchange(m_refreshToolSummariesAgain, false))
        refreshToolSummariesPass(std::exchange(m_refreshEveryUnitAgain, false));
    m_refreshingToolSummaries = false;
    // The rows that read the caches are drawn again once for all the changes of the passes.
    if (std::exchange(m_toolSummaryCachesUnannounced, false))
        emitToolSummaryCachesChanged();
}

void StoreToolSummaries::announceToolSummaryCaches()
{
    // Inside a refresh the change is only noted, and refreshToolSummaries() announces it at the
    // end; outside one it goes out at once.
    if (m_refreshingToolSummaries)
        m_toolSummaryCachesUnannounced = true;
    else
        emitToolSummaryCachesChanged();
}

void StoreToolSummaries::emitToolSummaryCachesChanged()
{
    // The collected changes are taken out before the signal is sent, so whatever a receiver causes
    // is gathered in a fresh set.
    if (!m_toolSummaryLineChanges.isEmpty())
        emit toolSummaryLinesChanged(std::exchange(m_toolSummaryLineChanges, {}));
    emit toolSummaryCachesChanged();
}

void StoreToolSummaries::setBashBlockLine(const QString &blockID, QString line)
{
    const auto old = m_bashBlockLines.constFind(blockID);
    // An equal line is not reported, which spares its row a redraw.
    if (old != m_bashBlockLines.cend() && *old == line)
        return;
    m_bashBlockLines.insert(blockID, std::move(line));
    m_toolSummaryLineChanges.blockIDs.insert(blockID);
}

void StoreToolSummaries::setFamilyLines(quint64 signature, QStringList lines)
{
    const auto old = m_familySummaryLines.constFind(signature);
    if (old != m_familySummaryLines.cend() && *old == lines)
        return;
    m_familySummaryLines.insert(signature, std::move(lines));
    m_toolSummaryLineChanges.familySignatures.insert(signature);
}

void StoreToolSummaries::recheckBashBlock(const QString &blockID)
{
    (void)syncToolUnits();
    const std::vector<ToolSummaryUnits::Unit> &units = m_toolUnits->units();
    // The block that just got its line is nearly always in one of the last units.
    for (size_t i = units.size(); i-- > 0;) {
        if (units[i].blockIDs.contains(blockID)) {
            // Lowers the start of the next pass to this block. With 10 units already looked at and
            // the block in unit 7, the pass covers units 7 to 9; without this it would cover none.
            m_toolUnitsFirstChanged = std::min(m_toolUnitsFirstChanged, qsizetype(i));
            break;
        }
    }
    refreshToolSummaries(false);
}

void StoreToolSummaries::refreshToolSummariesPass(bool everyUnit)
{
    // Turned off: the caches and units are emptied, and the version is made invalid so that
    // turning summaries on again rebuilds the units.
    if (!m_summarizeToolCalls) {
        clearToolSummaryCaches();
        if (m_toolUnits->eventCount() > 0)
            m_toolUnits->clear();
        m_toolUnitsVersion = -1;
        return;
    }

    // Only the units from the first one an appended event changed can want new work; the
    // others were looked at when they last changed.
    const bool rebuilt = syncToolUnits();
    // Read before the index is moved to the end further down.
    const qsizetype first = everyUnit ? 0 : m_toolUnitsFirstChanged;
    bool changed = false;
    // After a rebuild there is no list of what went away, so each cache is checked entry by entry
    // against what the units still want. Otherwise only the keys reported as dropped are removed,
    // and the cost does not grow with the caches.
    if (rebuilt || everyUnit) {
        changed |= m_bashCallSummaries.removeIf([this](auto it) { return !m_toolUnits->wantsCall(it.key()); }) > 0;
        changed |= m_bashBlockLines.removeIf([this](auto it) {
            const bool drop = !m_toolUnits->wantsBlock(it.key());
            if (drop)
                m_toolSummaryLineChanges.blockIDs.insert(it.key());
            return drop;
        }) > 0;
        changed |= m_bashBlockInputs.removeIf([this](auto it) { return !m_toolUnits->wantsBlock(it.key()); }) > 0;
        // Dropping the mark does not stop the running task; it finds out after its next answer
        // that the block is no longer current.
        changed |= m_bashBlocksInFlight.removeIf([this](const QString &id) { return !m_toolUnits->wantsBlock(id); }) > 0;
        changed |= m_familySummaryLines.removeIf([this](auto it) {
            const bool drop = !m_toolUnits->wantsFamily(it.key());
            if (drop)
                m_toolSummaryLineChanges.familySignatures.insert(it.key());
            return drop;
        }) > 0;
        changed |= m_familyLinesInFlight.removeIf([this](quint64 s) { return !m_toolUnits->wantsFamily(s); }) > 0;
        (void)m_toolUnits->takeDropped();
    } else {
        const ToolSummaryUnits::Dropped dropped = m_toolUnits->takeDropped();
        for (quint64 key : dropped.callKeys)
            changed |= removeKey(m_bashCallSummaries, key);
        for (const QString &id : dropped.blockIDs) {
            if (removeKey(m_bashBlockLines, id)) {
                m_toolSummaryLineChanges.blockIDs.insert(id);
                changed = true;
            }
            changed |= removeKey(m_bashBlockInputs, id);
            changed |= removeKey(m_bashBlocksInFlight, id);
        }
        for (quint64 signature : dropped.familySignatures) {
            if (removeKey(m_familySummaryLines, signature)) {
                m_toolSummaryLineChanges.familySignatures.insert(signature);
                changed = true;
            }
            changed |= removeKey(m_familyLinesInFlight, signature);
        }
    }
    // Counts all units as looked at. This has to come before the scheduling: a provider that
    // answers at once can lower the index through recheckBashBlock() inside the loop, and setting
    // it afterwards would lose that.
    m_toolUnitsFirstChanged = qsizetype(m_toolUnits->units().size());

    const std::optional<QString> root = m_host.worktree();
    const std::shared_ptr<IntelligenceProviding> provider = m_host.intelligence();
    const std::vector<ToolSummaryUnits::Unit> &units = m_toolUnits->units();
    for (size_t i = size_t(first); i < units.size(); ++i) {
        const ToolSummaryUnits::Unit &unit = units[i];
        // Historical units are not sent to the provider; seedHistoricalToolGroupLines() gives them
        // their lines.
        if (unit.historical)
            continue;
        // The unit's keys were derived family by family in this order (ToolSummaryUnits::describe).
        qsizetype keysFrom = 0;
        // Two cursors walk the unit's keys: a bash family takes one key per call, an eligible
        // other family takes one signature. Bash families of 3 and 2 calls thus use keys 0 to 2
        // and 3 to 4.
        qsizetype signatureAt = 0;
        for (const ToolFamily &family : unit.families) {
            // These families move neither cursor.
            if (family.isRead() || family.calls.isEmpty())
                continue;
            if (family.isBash()) {
                const std::span<const quint64> keys(unit.callKeys.constData() + keysFrom, size_t(family.calls.size()));
                keysFrom += family.calls.size();
                changed |= scheduleBashBlock(family, keys, root, provider);
            } else if (family.aiEligible(m_toolSummaryScope)) {
                // The signature is consumed even when the unit is unfinished, so that the next
                // family still gets its own.
                const quint64 signature = unit.familySignatures.at(signatureAt++);
                if (unit.unit.allFinished)
                    changed |= scheduleToolFamily(family, signature, root, provider);
            }
        }
    }
    if (changed)
        announceToolSummaryCaches();
}

// Starts a task for the block unless one is running or its line already matches the cached
// summaries. Returns whether a task was started.
bool StoreToolSummaries::scheduleBashBlock(const ToolFamily &family, std::span<const quint64> callKeys,
                                 const std::optional<QString> &root,
                                 const std::shared_ptr<IntelligenceProviding> &provider)
{
    if (family.calls.isEmpty())
        return false;
    // The first call's ID names the block, so it stays the same when commands are added at the
    // end.
    const QString blockID = family.calls.first().toolCallID;
    if (m_bashBlocksInFlight.contains(blockID))
        return false;
    QStringList summaries;
    // Stops at the first missing summary. With 3 calls and the second one not cached, the list
    // holds 1 entry, the sizes differ and a task is started.
    for (const quint64 key : callKeys) {
        const auto cached = m_bashCallSummaries.constFind(key);
        if (cached == m_bashCallSummaries.cend())
            break;
        summaries.append(*cached);
    }
    if (summaries.size() == family.calls.size()) {
        // All summaries are known; an equal hash means that the stored line was merged from
        // exactly these.
        const auto merged = m_bashBlockInputs.constFind(blockID);
        if (merged != m_bashBlockInputs.cend() && *merged == summariesHash(summaries))
            return false;
    }
    // Marked before the call, since the task can finish inside it and remove the mark; marking
    // afterwards would leave the block in flight for good.
    m_bashBlocksInFlight.insert(blockID);
    bashBlockTask(QPointer<StoreToolSummaries>(this), family.calls, root, provider, blockID);
    return true;
}

// The parameters are taken by value because the coroutine outlives its caller. Calls are
// summarised one after another, cached ones without asking, and the texts are then merged into one
// line.
QCoro::Task<void> StoreToolSummaries::bashBlockTask(QPointer<StoreToolSummaries> store, QList<ToolCall> calls,
                                          std::optional<QString> root,
                                          std::shared_ptr<IntelligenceProviding> provider, QString blockID)
{
    QStringList summaries;
    for (const ToolCall &call : std::as_const(calls)) {
        if (!store)
            co_return;
        const quint64 key = ToolSummaryUnits::callKey(call);
        // Looked up anew for each call, because the caches can change while an earlier call is
        // awaited.
        const auto cached = store->m_bashCallSummaries.constFind(key);
        if (cached != store->m_bashCallSummaries.cend()) {
            summaries.append(*cached);
            continue;
        }
        QString command = commandText(call, root);
        auto summarizing = provider->summarizeBashCommand(std::move(command));
        QString summary = co_await summarizing;
        if (!store)
            co_return;
        // The block is gone or summaries are off, so its remaining commands are not asked for. The
        // mark may already have been removed by a pass, in which case there is nothing to
        // announce.
        if (!store->isCurrentBashBlock(blockID)) {
            if (store->m_bashBlocksInFlight.remove(blockID))
                store->announceToolSummaryCaches();
            co_return;
        }
        // A call whose input changed meanwhile no longer has this key: its summary still goes
        // into this line, but no unit would keep it.
        if (store->m_toolUnits->wantsCall(key)) {
            store->m_bashCallSummaries.insert(key, summary);
            store->announceToolSummaryCaches();
        }
        summaries.append(std::move(summary));
    }
    auto merging = provider->mergeBashSummaries(summaries);
    QString line = co_await merging;
    if (!store)
        co_return;
    // Has to go before the recheck, which would otherwise take the block for one still in flight
    // and skip it.
    store->m_bashBlocksInFlight.remove(blockID);
    if (store->isCurrentBashBlock(blockID)) {
        store->setBashBlockLine(blockID, std::move(line));
        // Stored before the recheck, so that an unchanged block matches its hash there and is not
        // merged again without end.
        store->m_bashBlockInputs.insert(blockID, summariesHash(summaries));
        store->announceToolSummaryCaches();
        // Commands added to the block meanwhile are picked up now.
        store->recheckBashBlock(blockID);
    } else {
        // The line is discarded, but the end of the work is still announced.
        store->announceToolSummaryCaches();
    }
}

bool StoreToolSummaries::scheduleToolFamily(const ToolFamily &family, quint64 signature, const std::optional<QString> &root,
                                  const std::shared_ptr<IntelligenceProviding> &provider)
{
    // The check is for the entry and not its content, so an empty list also counts as answered.
    if (m_familySummaryLines.contains(signature) || m_familyLinesInFlight.contains(signature))
        return false;
    m_familyLinesInFlight.insert(signature);
    toolFamilyTask(QPointer<StoreToolSummaries>(this), family.calls, root, provider, signature);
    return true;
}

QCoro::Task<void> StoreToolSummaries::toolFamilyTask(QPointer<StoreToolSummaries> store, QList<ToolCall> calls,
                                           std::optional<QString> root,
                                           std::shared_ptr<IntelligenceProviding> provider, quint64 signature)
{
    // Both arguments belong to this coroutine and are not used again, so they can be moved.
    auto summarizing = provider->summarizeToolFamily(std::move(calls), std::move(root));
    QStringList lines = co_await summarizing;
    if (!store)
        co_return;
    // Removed whether or not the answer is kept, so a family that comes back later can be asked
    // again.
    store->m_familyLinesInFlight.remove(signature);
    // An empty answer is kept too: the family is not asked again.
    if (store->isCurrentToolFamily(signature))
        store->setFamilyLines(signature, std::move(lines));
    store->announceToolSummaryCaches();
}

// Gives historical groups their lines from ToolFamilies::line() without asking the provider. It
// relies on the historical signatures having been set before.
void StoreToolSummaries::seedHistoricalToolGroupLines(const QList<AgentEvent> &events, const std::optional<QString> &root)
{
    if (!m_summarizeToolCalls || m_historicalToolGroupSignatures.isEmpty())
        return;
    bool changed = false;
    for (const TranscriptProjection::ToolUnit &unit :
         TranscriptProjection::summarizableUnits(std::span<const AgentEvent>(events.cbegin(), events.cend()))) {
        if (!m_historicalToolGroupSignatures.contains(unit.signature))
            continue;
        for (const ToolFamily &family : ToolFamilies::families(unit.calls)) {
            if (family.isRead() || family.calls.isEmpty() || !family.aiEligible(m_toolSummaryScope))
                continue;
            const QString line = ToolFamilies::line(family, root);
            // Stored under the keys the lookups use: the first call's ID for a bash block, the
            // signature of the calls for another family.
            if (family.isBash())
                setBashBlockLine(family.calls.first().toolCallID, line);
            else
                setFamilyLines(TranscriptProjection::toolGroupSignature(family.calls), {line});
            changed = true;
        }
    }
    // Sent once after the loop, so the rows are redrawn together and not once per family.
    if (changed)
        emitToolSummaryCachesChanged();
}

} // namespace kelvane
