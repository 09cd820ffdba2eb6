#pragma once

#include "Base/Timestamp.h"
#include "Intelligence/ModelRequestQueue.h"
#include "ModelProvider/ModelQueueRules.h"
#include "ModelProvider/ModelRequestListModel.h"

#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <optional>

namespace kelvane {

class ModelQueueMonitor;

// The sidebar's Queue panel: both model queues merged into running, waiting and history rows,
// the header's count summary and the freeze button. While shown it reads both queues every
// 0.4 s and redraws the elapsed times every 0.5 s; while frozen the displayed clock stands
// still at the moment of freezing. Hiding it discards its view state (open rows, the stopped
// clock), as closing the panel does; the queues stay as they are.
class ModelQueuePanel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
    Q_PROPERTY(bool idle READ idle NOTIFY snapshotChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY snapshotChanged)
    Q_PROPERTY(bool frozen READ frozen NOTIFY frozenChanged)
    Q_PROPERTY(QString freezeLabel READ freezeLabel NOTIFY frozenChanged)
    Q_PROPERTY(QString freezeHelp READ freezeHelp NOTIFY frozenChanged)
    Q_PROPERTY(kelvane::ModelRequestListModel *running READ runningRows CONSTANT)
    Q_PROPERTY(kelvane::ModelRequestListModel *waiting READ waitingRows CONSTANT)
    Q_PROPERTY(kelvane::ModelRequestListModel *history READ historyRows CONSTANT)
    Q_PROPERTY(QString idleTitle READ idleTitle CONSTANT)
    Q_PROPERTY(QString idleText READ idleText CONSTANT)
    Q_PROPERTY(QString remoteHelp READ remoteHelp CONSTANT)
    Q_PROPERTY(QString remoteNote READ remoteNote CONSTANT)

public:
    using Clock = std::function<Timestamp()>;
    static constexpr std::chrono::milliseconds kPollInterval{400};
    static constexpr std::chrono::milliseconds kTickInterval{500};

    // The monitor (and its queues) must outlive the panel. Without a clock it reads the system time.
    explicit ModelQueuePanel(ModelQueueMonitor &monitor, Clock clock = {}, QObject *parent = nullptr);
    ~ModelQueuePanel() override;

    [[nodiscard]] bool shown() const { return m_shown; }
    // Showing starts from the initial state and polls at once (from the event loop); hiding
    // stops the polling and forgets the view state.
    void setShown(bool shown);

    [[nodiscard]] bool loaded() const { return m_loaded; }
    [[nodiscard]] bool idle() const;
    [[nodiscard]] QString summary() const { return ModelQueueRules::footerSummary(m_snapshot); }
    // The monitor's flag, not the snapshot's.
    [[nodiscard]] bool frozen() const;
    [[nodiscard]] QString freezeLabel() const { return ModelQueueRules::freezeLabel(frozen()); }
    [[nodiscard]] QString freezeHelp() const { return ModelQueueRules::freezeHelp(frozen()); }
    [[nodiscard]] ModelRequestListModel *runningRows() const { return m_running; }
    [[nodiscard]] ModelRequestListModel *waitingRows() const { return m_waiting; }
    [[nodiscard]] ModelRequestListModel *historyRows() const { return m_history; }
    [[nodiscard]] static QString idleTitle() { return QString::fromUtf8(ModelQueueRules::kIdleTitle); }
    [[nodiscard]] static QString idleText() { return QString::fromUtf8(ModelQueueRules::kIdleText); }
    [[nodiscard]] static QString remoteHelp() { return QString::fromUtf8(ModelQueueRules::kRemoteHelp); }
    [[nodiscard]] static QString remoteNote() { return QString::fromUtf8(ModelQueueRules::kRemoteNote); }

    [[nodiscard]] const ModelRequestQueue::Snapshot &snapshot() const { return m_snapshot; }
    [[nodiscard]] std::optional<Timestamp> frozenAt() const { return m_frozenAt; }
    [[nodiscard]] bool isExpanded(const QString &traceID) const { return m_expanded.contains(traceID); }
    // The instant the rows' times are measured to: the stopped clock while frozen, else now.
    [[nodiscard]] Timestamp displayNow() const { return m_frozenAt.value_or(m_clock()); }

    Q_INVOKABLE void toggleExpanded(const QString &traceID);
    // Freezes both queues and stops the clock, or thaws them and lets it run again.
    Q_INVOKABLE void toggleFrozen();

    // One pass of the polling loop and one tick of the clock; the timers call them, tests may too.
    void poll();
    void tick();

signals:
    void shownChanged();
    void loadedChanged();
    void snapshotChanged();
    void frozenChanged();

private:
    void redraw();
    [[nodiscard]] QList<ModelRequestRowData> rowsFor(const QList<ModelRequestQueue::Request> &requests,
                                                     ModelQueueRules::Kind kind, Timestamp now) const;

    ModelQueueMonitor &m_monitor;
    Clock m_clock;
    bool m_shown = false;
    bool m_loaded = false;
    ModelRequestQueue::Snapshot m_snapshot;
    QSet<QString> m_expanded;
    std::optional<Timestamp> m_frozenAt;
    ModelRequestListModel *m_running = nullptr;
    ModelRequestListModel *m_waiting = nullptr;
    ModelRequestListModel *m_history = nullptr;
    // The cut prompt and output of each shown request, by trace id and kind: counting the
    // characters of long prompts at every redraw would cost more than the whole rest of it.
    struct Texts
    {
        QString detail;
        QString output;
    };
    mutable QHash<QString, Texts> m_texts;
    QTimer m_pollTimer;
    QTimer m_tickTimer;
};

} // namespace kelvane
