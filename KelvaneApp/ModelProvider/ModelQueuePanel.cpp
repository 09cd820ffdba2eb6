/*
 * Polls the local and remote request queues, merges them into one snapshot and turns that into the
 * rows of three list models. Two timers drive it: one calls poll, which replaces the snapshot, the
 * other calls tick, which only measures the same snapshot against a later time. Both end in
 * redraw, which also trims the cache of prepared texts. The stopped clock and the set of open rows
 * are kept beside the snapshot, so they survive each poll until the panel is shown or hidden.
 */
#include "ModelQueuePanel.h"

#include "Intelligence/ModelQueueMonitor.h"

namespace kelvane {

using ModelQueueRules::Kind;

ModelQueuePanel::ModelQueuePanel(ModelQueueMonitor &monitor, Clock clock, QObject *parent)
    : QObject(parent)
    , m_monitor(monitor)
    , m_clock(clock ? std::move(clock) : Clock(&Timestamp::now))
    , m_running(new ModelRequestListModel(this))
    , m_waiting(new ModelRequestListModel(this))
    , m_history(new ModelRequestListModel(this))
{
    // Single shot and started again after each poll, so the 0.4 s count from the end of one pass
    // and slow passes can't pile up.
    m_pollTimer.setSingleShot(true);
    m_pollTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_pollTimer, &QTimer::timeout, this, [this] {
        poll();
        // A handler of a signal sent by poll may have hidden the panel; without this test the
        // stopped timer would run again.
        if (m_shown)
            m_pollTimer.start(kPollInterval);
    });
    m_tickTimer.setInterval(kTickInterval);
    connect(&m_tickTimer, &QTimer::timeout, this, &ModelQueuePanel::tick);
    connect(&m_monitor, &ModelQueueMonitor::frozenChanged, this, &ModelQueuePanel::frozenChanged);
}

ModelQueuePanel::~ModelQueuePanel() = default;

bool ModelQueuePanel::frozen() const
{
    return m_monitor.frozen();
}

bool ModelQueuePanel::idle() const
{
    return m_snapshot.running.isEmpty() && m_snapshot.waiting.isEmpty() && m_snapshot.history.isEmpty();
}

void ModelQueuePanel::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    m_shown = shown;
    m_pollTimer.stop();
    m_tickTimer.stop();
    // Either way the panel starts again from its initial state.
    m_expanded.clear();
    m_frozenAt.reset();
    m_snapshot = {};
    const bool wasLoaded = std::exchange(m_loaded, false);
    // With the snapshot now empty, this removes the rows from all three lists and with them the
    // cached texts.
    redraw();
    emit snapshotChanged();
    if (wasLoaded)
        emit loadedChanged();
    if (shown) {
        // Zero runs the first poll from the event loop, after shownChanged; the timeout handler
        // then sets the regular interval.
        m_pollTimer.start(0);
        m_tickTimer.start();
    }
    emit shownChanged();
}

void ModelQueuePanel::poll()
{
    const ModelRequestQueue::Snapshot next =
        ModelQueueRules::merged(m_monitor.localQueue().snapshot(), m_monitor.remoteQueue().snapshot());
    // Both must be read before m_snapshot is replaced, as they are computed from it. The summary
    // alone isn't enough: when a first history entry appears it stays "Idle", while idle() turns
    // false.
    const QString summaryBefore = summary();
    const bool idleBefore = idle();
    m_snapshot = next;
    if (m_monitor.frozen()) {
        // Only the first poll that finds the queues frozen takes the time; later ones, and one
        // after toggleFrozen, keep the instant already set.
        if (!m_frozenAt)
            m_frozenAt = m_clock();
    } else {
        m_frozenAt.reset();
    }
    redraw();
    if (summary() != summaryBefore || idle() != idleBefore)
        emit snapshotChanged();
    if (!m_loaded) {
        m_loaded = true;
        emit loadedChanged();
    }
}

void ModelQueuePanel::tick()
{
    if (!m_frozenAt)
        redraw();
}

void ModelQueuePanel::toggleExpanded(const QString &traceID)
{
    // QSet::remove returns false for an id that wasn't there, which makes this a toggle. Ids are
    // stored without the section, so an open row stays open as its request goes from waiting to
    // history.
    if (!m_expanded.remove(traceID))
        m_expanded.insert(traceID);
    redraw();
}

void ModelQueuePanel::toggleFrozen()
{
    const bool old = m_monitor.frozen();
    // The clock is stopped or released before the monitor is told, so handlers reached through
    // setFrozen already see the matching displayNow.
    if (old)
        m_frozenAt.reset();
    else
        m_frozenAt = m_clock();
    m_monitor.setFrozen(!old);
    redraw();
}

QList<ModelRequestRowData> ModelQueuePanel::rowsFor(const QList<ModelRequestQueue::Request> &requests, Kind kind,
                                                    Timestamp now) const
{
    QList<ModelRequestRowData> rows;
    rows.reserve(requests.size());
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const ModelRequestQueue::Request &request = requests.at(i);
        // Counted from 1 over the merged waiting list, so local and remote requests share one
        // numbering.
        const std::optional<int> position =
            kind == Kind::waiting ? std::optional<int>(static_cast<int>(i) + 1) : std::nullopt;
        ModelRequestRowData row;
        row.traceID = request.traceID();
        row.kind = ModelQueueRules::kindKey(kind);
        row.label = ModelQueueRules::displayLabel(request.label);
        row.isCloud = request.isCloud;
        row.priority = ModelQueueRules::priorityKey(request.priority);
        row.priorityLabel = ModelRequestQueue::label(request.priority);
        row.priorityMeaning = ModelQueueRules::priorityMeaning(request.priority);
        row.statusText = ModelQueueRules::statusText(request, kind, position, now);
        // The kind is part of the key, so a request that changes section gets its texts prepared
        // anew, such as the output it has once finished. Within one section they are prepared
        // once.
        const QString textKey = row.traceID + QLatin1Char('/') + row.kind;
        auto texts = m_texts.constFind(textKey);
        if (texts == m_texts.constEnd())
            texts = m_texts.insert(textKey, Texts{ModelQueueRules::detailText(request.detail),
                                                  ModelQueueRules::outputText(request.result).value_or(QString())});
        row.detailText = texts->detail;
        row.outputText = texts->output;
        row.expanded = m_expanded.contains(row.traceID);
        rows.append(std::move(row));
    }
    return rows;
}

void ModelQueuePanel::redraw()
{
    // Read once, so the rows of all three lists are measured to the same instant.
    const Timestamp now = displayNow();
    m_running->update(rowsFor(m_snapshot.running, Kind::running, now));
    m_waiting->update(rowsFor(m_snapshot.waiting, Kind::waiting, now));
    m_history->update(rowsFor(m_snapshot.history, Kind::history, now));
    // Forget the texts of requests no longer shown.
    QSet<QString> shownKeys;
    // Uses the lists' rows as just updated, so this has to follow the three updates.
    for (const ModelRequestListModel *list : {m_running, m_waiting, m_history})
        for (const ModelRequestRowData &row : list->rows())
            shownKeys.insert(row.traceID + QLatin1Char('/') + row.kind);
    for (auto it = m_texts.begin(); it != m_texts.end();)
        it = shownKeys.contains(it.key()) ? std::next(it) : m_texts.erase(it);
}

} // namespace kelvane
