#pragma once

#include "Base/Timestamp.h"
#include "Projects/ProjectCloner.h"
#include "Sidebar/SidebarActions.h"
#include "Sidebar/SidebarListModel.h"
#include "Sidebar/SidebarRows.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QVariantList>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class AppStore;
class Theme;

// The sidebar of one main window: its state (mode, collapsed projects, open archives, the
// promotions in flight) and the flattened list it shows, rebuilt row by row whenever the
// store changes. A streaming chat changes its summary at every event: the first change in a turn
// of the event loop is shown at once, the rest of that turn in one rebuild when the loop turns.
// Clicks and menu items come back here and become store calls.
class SidebarModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(kelvane::SidebarListModel *rows READ rows CONSTANT)
    Q_PROPERTY(QString mode READ modeText NOTIFY modeChanged)
    Q_PROPERTY(QVariantList segments READ segments NOTIFY segmentsChanged)
    Q_PROPERTY(qreal sessionCardHeight READ sessionCardHeight WRITE setSessionCardHeight NOTIFY sessionCardHeightChanged)
    Q_PROPERTY(qreal panelBodyHeight READ panelBodyHeight NOTIFY sessionCardHeightChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)
    Q_PROPERTY(qreal attentionLow READ attentionLow NOTIFY reduceMotionChanged)
    Q_PROPERTY(qreal attentionHigh READ attentionHigh NOTIFY reduceMotionChanged)

public:
    using Clock = std::function<Timestamp()>;
    // A monotonic time in nanoseconds, which the coalescing measures rebuilds with.
    using RebuildClock = std::function<qint64()>;

    // The clock defaults to the store's.
    explicit SidebarModel(AppStore &store, Theme *theme = nullptr, QObject *parent = nullptr);
    ~SidebarModel() override;

    // Until set, the menu actions that need a store operation are not offered a target and do
    // nothing; the application installs the store's operations.
    void setActions(std::shared_ptr<SidebarActions> actions) { m_actions = std::move(actions); }
    void setClock(Clock now);
    // Tests set their own, to decide how long a rebuild took.
    void setRebuildClock(RebuildClock now) { m_rebuildNow = std::move(now); }

    [[nodiscard]] SidebarListModel *rows() const { return m_rows; }
    [[nodiscard]] SidebarMode mode() const { return m_view.mode; }
    [[nodiscard]] QString modeText() const { return rawValue(m_view.mode); }
    [[nodiscard]] QVariantList segments() const;
    [[nodiscard]] const SidebarViewState &viewState() const { return m_view; }
    [[nodiscard]] SidebarSnapshot snapshot() const;

    [[nodiscard]] qreal sessionCardHeight() const { return m_sessionCardHeight; }
    void setSessionCardHeight(qreal height);
    [[nodiscard]] qreal panelBodyHeight() const { return SidebarRules::kRecentsShown * m_sessionCardHeight; }
    [[nodiscard]] bool reduceMotion() const { return m_reduceMotion; }
    void setReduceMotion(bool on);
    [[nodiscard]] qreal attentionLow() const { return SidebarRules::attentionOpacity(m_reduceMotion, false); }
    [[nodiscard]] qreal attentionHigh() const { return SidebarRules::attentionOpacity(m_reduceMotion, true); }

    // The language-model queue's activity and the lock deadlock shown on the switcher.
    void setSwitcherInputs(bool active, qint64 waiting, bool frozen, bool deadlocked);
    // The queue's part alone, keeping the deadlock as it is.
    void setQueueInputs(bool active, qint64 waiting, bool frozen)
    {
        setSwitcherInputs(active, waiting, frozen, m_switcher.deadlocked);
    }

    // Selecting the mode already shown does nothing.
    // Puts the list's made rows (the children with an `index`) in the order of their index:
    // Tab follows the order of the children, and a row made after the others comes last.
    Q_INVOKABLE static void stackInOrder(QQuickItem *content);
    Q_INVOKABLE void selectMode(const QString &mode);
    void selectMode(SidebarMode mode);
    Q_INVOKABLE void openChat(const QString &sessionID);
    // Opened from the keyboard: the typing goes on in the chat's composer.
    Q_INVOKABLE void openChatFromKeyboard(const QString &sessionID);
    // Closes the open chat, then opens the project page.
    Q_INVOKABLE void openProject(const QString &projectID);
    Q_INVOKABLE void toggleCollapsed(const QString &projectID);
    Q_INVOKABLE void toggleArchive(const QString &projectID);
    Q_INVOKABLE void toggleArchivedProjects();
    // A chat menu item, by its action name, with the flags of the row as last drawn.
    // A chat's menu as its row draws it; empty for a chat not in the sidebar.
    Q_INVOKABLE [[nodiscard]] QVariantList chatMenu(const QString &sessionID) const;
    Q_INVOKABLE void triggerChatAction(const QString &sessionID, const QString &action);
    // A project menu item. Rename, convert and delete need the window: they are passed on.
    Q_INVOKABLE void triggerProjectAction(const QString &projectID, const QString &action);
    Q_INVOKABLE void cancelMove(const QString &projectID);
    // Ignored while a promotion of the project is in flight.
    Q_INVOKABLE void integrate(const QString &projectID);
    // The "Add a project to begin" row: the window presents its add-project sheet.
    Q_INVOKABLE void requestAddProject() { emit addProjectRequested(); }

    // The pane's body: as tall as its content up to the maximum.
    Q_INVOKABLE qreal paneBodyHeight(qreal maxBodyHeight, qreal measured) const;
    Q_INVOKABLE bool paneScrollable(qreal maxBodyHeight, qreal measured) const;

    // Rebuilds the rows now (the store's signals and the stall schedule call it).
    void refresh();
    // Whether a change of the summaries waits: the first change is drawn at once, those within
    // the next frame together after it.
    [[nodiscard]] bool refreshPending() const { return m_refreshPending; }
    // Whether summary changes are being gathered now (the first is drawn, the next waits), and
    // for how long after a rebuild they will be.
    [[nodiscard]] bool gathering() const { return m_turnEnd.isActive(); }
    [[nodiscard]] int gatheringMs() const { return m_turnEnd.interval(); }
    // How long summary changes are gathered after a rebuild that took this long: a frame, or
    // long enough that rebuilding a long history keeps to an eighth of the main thread; at
    // most a quarter second.
    [[nodiscard]] static int coalescingMs(qint64 rebuildNanoseconds);

signals:
    void composerFocusRequested();
    void modeChanged();
    void segmentsChanged();
    void sessionCardHeightChanged();
    void reduceMotionChanged();
    // "rename", "convert" or "deleteProject" for the window's alert or sheet.
    void projectRequested(const QString &action, const QString &projectID);
    void addProjectRequested();

private:
    static QCoro::Task<void> runAction(std::shared_ptr<SidebarActions> actions, QString action, QString id, bool flag);
    static QCoro::Task<void> promote(QPointer<SidebarModel> self, std::shared_ptr<SidebarActions> actions, ProjectID id);
    void updateStallSchedule(const SidebarSnapshot &snapshot);
    void projectsDidChange();
    void summariesDidChange();
    void deadlockDidChange();
    void turnEnded();

    AppStore &m_store;
    Theme *m_theme = nullptr;
    Clock m_now;
    RebuildClock m_rebuildNow;
    std::shared_ptr<SidebarActions> m_actions;
    SidebarListModel *m_rows = nullptr;
    SidebarViewState m_view;
    SidebarRules::SwitcherInputs m_switcher;
    qreal m_sessionCardHeight = 44;
    bool m_reduceMotion = false;
    QTimer m_stallTimer;
    QTimer m_turnEnd; // a streaming chat changes its summary with every event
    bool m_refreshPending = false;
    qint64 m_lastRebuildNs = 0;
    // Resolving a root's links is file-system work; the answer holds until the projects change.
    mutable ProjectCloner::ControlledCache m_controlled;
    // Where namesake projects lie: a streaming chat rebuilds the rows at every frame, and these
    // hold until the projects change.
    mutable std::optional<QHash<ProjectID, QString>> m_namesakes;
};

} // namespace kelvane
