#pragma once

#include "Base/Timestamp.h"
#include "Control/ControlItemListModel.h"
#include "Control/ControlPanelStore.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

// The sidebar's Control panel: while on screen (shown, and the window not minimised) it fetches
// one snapshot from the store, waits 2 s after it completed, and fetches again; fetches never
// overlap. Off screen it fetches nothing; back on screen it fetches at once. It can release one
// chat's file locks, or every holder's of the shown snapshot one after another, each followed by
// one fetch; a poll that began before a release ended is dropped, so it cannot bring back the
// released locks.
class ControlPanel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY onScreenChanged)
    Q_PROPERTY(bool windowMinimised READ windowMinimised WRITE setWindowMinimised NOTIFY onScreenChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY snapshotChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY snapshotChanged)
    Q_PROPERTY(bool releaseAllVisible READ releaseAllVisible NOTIFY snapshotChanged)
    Q_PROPERTY(kelvane::ControlItemListModel *items READ items CONSTANT)
    Q_PROPERTY(QString releaseAllLabel READ releaseAllLabel CONSTANT)
    Q_PROPERTY(QString releaseAllHelp READ releaseAllHelp CONSTANT)
    Q_PROPERTY(QString releaseAllTitle READ releaseAllTitle CONSTANT)
    Q_PROPERTY(QString releaseAllMessage READ releaseAllMessage CONSTANT)
    Q_PROPERTY(QString releaseAllConfirm READ releaseAllConfirm CONSTANT)
    Q_PROPERTY(QString releaseLabel READ releaseLabel CONSTANT)
    Q_PROPERTY(QString releaseHelp READ releaseHelp CONSTANT)
    Q_PROPERTY(QString downloadHelp READ downloadHelp CONSTANT)
    Q_PROPERTY(QString openChatLabel READ openChatLabel CONSTANT)

public:
    using Sleep = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;
    using Clock = std::function<Timestamp()>;
    static constexpr std::chrono::milliseconds kPollInterval{2000};

    // Without a sleep it waits on the clock that counts suspended time; without a clock it
    // reads the system time.
    explicit ControlPanel(std::shared_ptr<ControlPanelStore> store, Sleep sleep = {}, Clock clock = {},
                          QObject *parent = nullptr);
    ~ControlPanel() override;

    [[nodiscard]] bool shown() const { return m_shown; }
    void setShown(bool shown);
    [[nodiscard]] bool windowMinimised() const { return m_minimised; }
    void setWindowMinimised(bool minimised);
    [[nodiscard]] bool onScreen() const { return m_shown && !m_minimised; }

    [[nodiscard]] bool loaded() const { return m_snapshot.has_value(); }
    [[nodiscard]] const std::optional<ControlSnapshot> &snapshot() const { return m_snapshot; }
    [[nodiscard]] QString summary() const;
    [[nodiscard]] bool releaseAllVisible() const;
    [[nodiscard]] ControlItemListModel *items() const { return m_items; }
    // True from the start of a fetch to its end.
    [[nodiscard]] bool isFetching() const { return m_pollInFlight; }

    Q_INVOKABLE void open(const QString &sessionID);
    Q_INVOKABLE void release(const QString &sessionID);
    // The holders of the snapshot shown now; nothing without one.
    Q_INVOKABLE void releaseAll();
    // The body's height under the pane's limit, and whether it scrolls, as every sidebar pane.
    Q_INVOKABLE qreal paneBodyHeight(qreal maxBodyHeight, qreal measured) const;
    Q_INVOKABLE bool paneScrollable(qreal maxBodyHeight, qreal measured) const;
    // The store's deadlock set changed: the banner and the quiet note follow at once.
    Q_INVOKABLE void refreshDeadlocks() { rebuild(); }

    // The body for a snapshot, with the store's deadlock set and download progress and the
    // time the ages are measured to.
    [[nodiscard]] static QList<ControlItem> itemsFor(const ControlSnapshot &snapshot,
                                                     const QSet<SessionID> &deadlocked,
                                                     const std::optional<ContainerDownloadProgress> &download,
                                                     Timestamp now);

    [[nodiscard]] static QString releaseAllLabel();
    [[nodiscard]] static QString releaseAllHelp();
    [[nodiscard]] static QString releaseAllTitle();
    [[nodiscard]] static QString releaseAllMessage();
    [[nodiscard]] static QString releaseAllConfirm();
    [[nodiscard]] static QString releaseLabel();
    [[nodiscard]] static QString releaseHelp();
    [[nodiscard]] static QString downloadHelp();
    [[nodiscard]] static QString openChatLabel();

signals:
    void onScreenChanged();
    void snapshotChanged();

private:
    void onScreenMayHaveChanged(bool wasOnScreen);
    void startLoop();
    void store(ControlSnapshot snapshot, quint64 serial);
    void rebuild();
    static QCoro::Task<void> loop(QPointer<ControlPanel> self, quint64 generation);
    static QCoro::Task<void> releaseTask(QPointer<ControlPanel> self, std::shared_ptr<ControlPanelStore> store,
                                         QList<SessionID> ids);

    std::shared_ptr<ControlPanelStore> m_store;
    Sleep m_sleep;
    Clock m_clock;
    bool m_shown = false;
    bool m_minimised = false;
    // A new one each time the panel comes on screen; a loop of an earlier one ends.
    quint64 m_generation = 0;
    bool m_pollInFlight = false;
    bool m_restartAfterFetch = false;
    // Fetches are numbered as they begin; one numbered below the barrier began before the last
    // release ended.
    quint64 m_nextSerial = 0;
    quint64 m_releaseBarrier = 0;
    std::optional<ControlSnapshot> m_snapshot;
    ControlItemListModel *m_items = nullptr;
};

} // namespace kelvane
