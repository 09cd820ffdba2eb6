#pragma once

#include "Chat/ChatScreenModel.h"
#include "Home/HomePageModel.h"
#include "Intelligence/ModelQueueMonitor.h"
#include "MainWindow/DeadlineTimers.h"
#include "AppStore/Coordination/PendingConflict.h"
#include "Control/ConflictSheetModel.h"
#include "Control/ControlPanel.h"
#include "ModelProvider/ModelQueuePanel.h"
#include "Projects/ProjectCloner.h"
#include "Domain/CoreIdentifiers.h"
#include "Records/Project.h"
#include "SettingsWindow/SettingsWindowModel.h"
#include "Sheets/AddProjectSheetModel.h"
#include "Sidebar/SidebarModel.h"
#include "TodoViews/IdeaSheetModel.h"
#include "TodoViews/TodoSectionModel.h"
#include "Sheets/ProjectSettingsModel.h"
#include "Sheets/RelocationSheets.h"
#include "StatusViews/StatusSurfaces.h"
#include "Terminal/TerminalQuitGuard.h"
#include "Updates/AppUpdater.h"
#include "Workspace/ManageLayoutsSheetModel.h"
#include "Workspace/PaneledChatModel.h"
#include "Workspace/PanelLayoutStore.h"
#include "Workspace/ProjectPageModel.h"

#include <QtCore/QObject>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace kelvane {

class AppStore;
class Theme;

// The presentation state of the main window and the rules of what it shows: which detail
// (home page, project page or the open chat), the title, whether the context project lies in
// the Control folder, the sidebar, the sheets and alerts, and the error banner with its 6 s
// timer. The window only draws this; every decision is made here, against the store.
class MainWindowState final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application")

    Q_PROPERTY(Detail detail READ detail NOTIFY detailChanged)
    Q_PROPERTY(kelvane::SidebarModel *sidebar READ sidebar CONSTANT)
    Q_PROPERTY(kelvane::ChatScreenModel *chatScreen READ chatScreen CONSTANT)
    Q_PROPERTY(kelvane::HomePageModel *home READ home CONSTANT)
    Q_PROPERTY(kelvane::ProjectPageModel *projectPage READ projectPage CONSTANT)
    // The panels around the open chat, and the sheet of the saved layouts.
    Q_PROPERTY(kelvane::PaneledChatModel *panels READ panels CONSTANT)
    Q_PROPERTY(kelvane::EditorModel *editor READ editor CONSTANT)
    Q_PROPERTY(kelvane::FileSelectionStore *fileSelection READ fileSelection CONSTANT)
    Q_PROPERTY(kelvane::ManageLayoutsSheetModel *manageLayouts READ manageLayouts CONSTANT)
    Q_PROPERTY(kelvane::ProjectSettingsModel *projectSettings READ projectSettings CONSTANT)
    Q_PROPERTY(kelvane::StatusSurfaces *status READ status CONSTANT)
    Q_PROPERTY(kelvane::AppUpdater *updater READ updater CONSTANT)
    Q_PROPERTY(QString detailProjectName READ detailProjectName NOTIFY detailChanged)
    Q_PROPERTY(QString windowTitle READ windowTitle NOTIFY windowTitleChanged)
    Q_PROPERTY(bool contextControlled READ contextControlled NOTIFY contextControlledChanged)

    // Shown while wanted, unless the window is too narrow for it beside the open chat's panels
    // (it folds away as its toggle would; the toggle then shows it all the same).
    Q_PROPERTY(bool sidebarVisible READ sidebarVisible NOTIFY sidebarVisibleChanged)
    Q_PROPERTY(qreal windowWidth READ windowWidth WRITE setWindowWidth NOTIFY windowWidthChanged)
    // The smallest window: 900 by 560, build strip included, where the chat with panels around
    // it and an approval up keeps its transcript, composer and the approval's buttons.
    Q_PROPERTY(QSize minimumSize READ minimumSize CONSTANT)
    Q_PROPERTY(qreal sidebarWidth READ sidebarWidth WRITE setSidebarWidth NOTIFY sidebarWidthChanged)
    Q_PROPERTY(bool narrowSidebar READ narrowSidebar NOTIFY sidebarWidthChanged)

    // The add-project sheet: addProject() (or showingAddProject = true) presents it afresh.
    Q_PROPERTY(bool showingAddProject READ showingAddProject WRITE setShowingAddProject NOTIFY showingAddProjectChanged)
    Q_PROPERTY(kelvane::AddProjectSheetModel *addProjectSheet READ addProjectSheet CONSTANT)
    Q_PROPERTY(bool showingQuickTodo READ showingQuickTodo NOTIFY showingQuickTodoChanged)
    Q_PROPERTY(bool showingEditTodo READ showingEditTodo NOTIFY showingEditTodoChanged)
    // The to-do sections of the home page and of the project page, and the two idea sheets.
    Q_PROPERTY(kelvane::TodoSectionModel *todoSection READ todoSection CONSTANT)
    Q_PROPERTY(kelvane::TodoSectionModel *projectTodoSection READ projectTodoSection CONSTANT)
    Q_PROPERTY(kelvane::IdeaSheetModel *quickTodoSheet READ quickTodoSheet CONSTANT)
    Q_PROPERTY(kelvane::IdeaSheetModel *editTodoSheet READ editTodoSheet CONSTANT)
    // The sidebar's Queue panel over both language-model queues.
    Q_PROPERTY(kelvane::ModelQueuePanel *queuePanel READ queuePanel CONSTANT)
    // The sidebar's Control panel and the conflict sheet, up while a prompt is pending.
    Q_PROPERTY(kelvane::ControlPanel *controlPanel READ controlPanel CONSTANT)
    Q_PROPERTY(kelvane::ConflictSheetModel *conflictSheet READ conflictSheet CONSTANT)
    Q_PROPERTY(bool showingConvert READ showingConvert NOTIFY convertingProjectChanged)
    Q_PROPERTY(QString convertingProjectName READ convertingProjectName NOTIFY convertingProjectChanged)
    Q_PROPERTY(kelvane::ConvertToControlSheetModel *convertSheet READ convertSheet CONSTANT)
    Q_PROPERTY(bool showingRename READ showingRename NOTIFY renamingProjectChanged)
    Q_PROPERTY(QString renameProjectDraft READ renameProjectDraft WRITE setRenameProjectDraft NOTIFY renameProjectDraftChanged)
    Q_PROPERTY(kelvane::TerminalQuitGuard *quitGuard READ quitGuard CONSTANT)
    Q_PROPERTY(bool showingDelete READ showingDelete NOTIFY deletingProjectChanged)
    Q_PROPERTY(QString deleteTitle READ deleteTitle NOTIFY deletingProjectChanged)
    Q_PROPERTY(QString deleteMessage READ deleteMessage NOTIFY deletingProjectChanged)

    Q_PROPERTY(bool showingSettings READ showingSettings NOTIFY showingSettingsChanged)
    Q_PROPERTY(kelvane::SettingsWindowModel *settingsWindow READ settingsWindow CONSTANT)

    Q_PROPERTY(bool bannerShown READ bannerShown NOTIFY bannerChanged)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY bannerChanged)
    Q_PROPERTY(QString bannerHelp READ bannerHelp NOTIFY bannerChanged)

public:
    enum class Detail { Home, Project, Chat }; // capitalised for QML
    Q_ENUM(Detail)

    static constexpr std::chrono::milliseconds kBannerLifetime{6000};
    static constexpr qreal kSidebarMinimumWidth = 320;
    static constexpr qreal kNarrowSidebarThreshold = 360;
    static constexpr qreal kSidebarWidth = 320; // its least width in the window's split
    static constexpr int kMinimumWidth = 900;
    static constexpr int kMinimumHeight = 560;

    // The theme, when given, is told whether the context project is a Control project.
    MainWindowState(AppStore &store, std::shared_ptr<DeadlineTimers> timers, Theme *theme = nullptr,
                    QObject *parent = nullptr);
    explicit MainWindowState(AppStore &store, QObject *parent = nullptr);
    ~MainWindowState() override;

    // The rules, over the store as it is now.
    [[nodiscard]] static Detail chooseDetail(const AppStore &store);
    [[nodiscard]] static QString chooseWindowTitle(const AppStore &store);
    [[nodiscard]] static QString deleteMessageFor(const std::optional<Project> &project);

    [[nodiscard]] Detail detail() const { return m_detail; }
    [[nodiscard]] const QString &detailProjectName() const { return m_detailProjectName; }
    [[nodiscard]] const QString &windowTitle() const { return m_windowTitle; }
    [[nodiscard]] bool contextControlled() const { return m_contextControlled; }

    [[nodiscard]] bool sidebarVisible() const { return m_sidebarShown; }
    [[nodiscard]] qreal windowWidth() const { return m_windowWidth; }
    [[nodiscard]] static QSize minimumSize() { return {kMinimumWidth, kMinimumHeight}; }
    void setWindowWidth(qreal width);
    [[nodiscard]] qreal sidebarWidth() const { return m_sidebarWidth; }
    void setSidebarWidth(qreal width);
    [[nodiscard]] bool narrowSidebar() const { return m_sidebarWidth < kNarrowSidebarThreshold; }

    [[nodiscard]] bool showingAddProject() const { return m_showingAddProject; }
    void setShowingAddProject(bool shown);
    [[nodiscard]] bool showingQuickTodo() const;
    [[nodiscard]] bool showingEditTodo() const;
    [[nodiscard]] bool showingConvert() const { return m_convertingProject.has_value(); }
    [[nodiscard]] QString convertingProjectName() const;
    [[nodiscard]] bool showingRename() const { return m_renamingProject.has_value(); }
    [[nodiscard]] const QString &renameProjectDraft() const { return m_renameProjectDraft; }
    void setRenameProjectDraft(const QString &text);
    [[nodiscard]] bool showingDelete() const { return m_deletingProject.has_value(); }
    [[nodiscard]] QString deleteTitle() const;
    [[nodiscard]] QString deleteMessage() const { return deleteMessageFor(m_deletingProject); }
    [[nodiscard]] const std::optional<Project> &renamingProject() const { return m_renamingProject; }
    [[nodiscard]] const std::optional<Project> &deletingProject() const { return m_deletingProject; }
    [[nodiscard]] const std::optional<Project> &convertingProject() const { return m_convertingProject; }

    [[nodiscard]] bool showingSettings() const { return m_showingSettings; }

    [[nodiscard]] bool bannerShown() const;
    [[nodiscard]] QString bannerText() const;
    [[nodiscard]] QString bannerHelp() const;

    // Toolbar and menu commands.
    Q_INVOKABLE void toggleSidebar();
    // The window's kept size and place among the screens now, or an empty rect for its default.
    Q_INVOKABLE QRect restoredGeometry(const QSize &minimum) const;
    Q_INVOKABLE void rememberGeometry(const QRect &frame);
    Q_INVOKABLE void goHome(); // also New Chat
    Q_INVOKABLE void newTodo();
    Q_INVOKABLE void addProject() { setShowingAddProject(true); }
    Q_INVOKABLE void bannerClicked();
    Q_INVOKABLE void openSettings();
    Q_INVOKABLE void closeSettings();

    // Closing the sheets and alerts (the window asks; only a close clears the field).
    Q_INVOKABLE void closeQuickTodo();
    Q_INVOKABLE void closeEditTodo();
    Q_INVOKABLE void closeConvert();
    Q_INVOKABLE void closeRename();
    Q_INVOKABLE void closeDelete();
    // The rename sheet's and the delete alert's confirmation: the sheet closes at once and the
    // store does the work; a failure shows in the banner.
    Q_INVOKABLE void confirmRename();
    Q_INVOKABLE void confirmDelete();

    // What the project header's menu asks for; unknown ids are ignored.
    Q_INVOKABLE void requestRename(const QString &projectID);
    Q_INVOKABLE void requestDelete(const QString &projectID);
    Q_INVOKABLE void requestConvert(const QString &projectID);

    // The sidebar of this window.
    [[nodiscard]] SidebarModel *sidebar() const { return m_sidebar; }
    // The settings window's content.
    [[nodiscard]] SettingsWindowModel *settingsWindow() const { return m_settingsWindow; }
    // The chat screen of this window.
    [[nodiscard]] ChatScreenModel *chatScreen() const { return m_chatScreen; }
    // The home page of this window.
    [[nodiscard]] HomePageModel *home() const { return m_home; }
    [[nodiscard]] AddProjectSheetModel *addProjectSheet() const { return m_addProjectSheet; }
    [[nodiscard]] ConvertToControlSheetModel *convertSheet() const { return m_convertSheet; }
    // The project page of this window, and the settings sheet it opens.
    [[nodiscard]] ProjectPageModel *projectPage() const { return m_projectPage; }
    [[nodiscard]] ProjectSettingsModel *projectSettings() const { return m_projectSettings; }
    // The window's panel arrangement, kept in the settings, and the views over it.
    [[nodiscard]] PanelLayoutStore *panelLayouts() const { return m_panelLayouts; }
    [[nodiscard]] PaneledChatModel *panels() const { return m_panels; }
    [[nodiscard]] TerminalCommandBus *terminalBus() const { return m_terminalBus; }
    [[nodiscard]] FileSelectionStore *fileSelection() const { return m_fileSelection; }
    [[nodiscard]] EditorModel *editor() const { return m_editor; }
    [[nodiscard]] TerminalSessionPool *terminalPool() const { return m_terminalPool; }
    [[nodiscard]] TerminalQuitGuard *quitGuard() const { return m_quitGuard; }
    [[nodiscard]] ManageLayoutsSheetModel *manageLayouts() const { return m_manageLayouts; }
    // Provider status, usage and build read-outs; the update driver (no framework on Linux).
    [[nodiscard]] StatusSurfaces *status() const { return m_status; }
    [[nodiscard]] AppUpdater *updater() const { return m_updater; }
    [[nodiscard]] TodoSectionModel *todoSection() const { return m_todoSection; }
    [[nodiscard]] TodoSectionModel *projectTodoSection() const { return m_projectTodoSection; }
    [[nodiscard]] IdeaSheetModel *quickTodoSheet() const { return m_quickTodoSheet; }
    [[nodiscard]] IdeaSheetModel *editTodoSheet() const { return m_editTodoSheet; }
    [[nodiscard]] ModelQueueMonitor *queueMonitor() const { return m_queueMonitor; }
    [[nodiscard]] ModelQueuePanel *queuePanel() const { return m_queuePanel; }
    [[nodiscard]] ControlPanel *controlPanel() const { return m_controlPanel; }
    [[nodiscard]] PendingConflict *pendingConflict() const { return m_pendingConflict; }
    [[nodiscard]] ConflictSheetModel *conflictSheet() const { return m_conflictSheet; }

signals:
    void detailChanged();
    void windowTitleChanged();
    void contextControlledChanged();
    void sidebarVisibleChanged();
    void windowWidthChanged();
    void sidebarWidthChanged();
    void showingAddProjectChanged();
    void showingQuickTodoChanged();
    void showingEditTodoChanged();
    void convertingProjectChanged();
    void renamingProjectChanged();
    void renameProjectDraftChanged();
    void deletingProjectChanged();
    void showingSettingsChanged();
    void bannerChanged();

private:
    void refresh();
    void lastErrorChanged();

    // The open chat's terminal wrote: once its output rests, what was done there (a commit, an
    // edit) is counted in the header and the sidebar.
    void terminalWrote(const QString &chat);
    static constexpr std::chrono::milliseconds kTerminalQuiet{1000};

    AppStore &m_store;
    QTimer *m_terminalQuiet = nullptr;
    std::shared_ptr<DeadlineTimers> m_timers;
    Theme *m_theme = nullptr;
    SidebarModel *m_sidebar = nullptr;
    ChatScreenModel *m_chatScreen = nullptr;
    HomePageModel *m_home = nullptr;
    SettingsWindowModel *m_settingsWindow = nullptr;
    AddProjectSheetModel *m_addProjectSheet = nullptr;
    ConvertToControlSheetModel *m_convertSheet = nullptr;
    ProjectPageModel *m_projectPage = nullptr;
    ProjectSettingsModel *m_projectSettings = nullptr;
    PanelLayoutStore *m_panelLayouts = nullptr;
    PaneledChatModel *m_panels = nullptr;
    TerminalCommandBus *m_terminalBus = nullptr;
    FileSelectionStore *m_fileSelection = nullptr;
    EditorModel *m_editor = nullptr;
    QString m_panelSessionID;
    TerminalSessionPool *m_terminalPool = nullptr;
    TerminalQuitGuard *m_quitGuard = nullptr;
    ManageLayoutsSheetModel *m_manageLayouts = nullptr;
    StatusSurfaces *m_status = nullptr;
    NoUpdateFramework m_updateFramework;
    AppUpdater *m_updater = nullptr;
    TodoSectionModel *m_todoSection = nullptr;
    TodoSectionModel *m_projectTodoSection = nullptr;
    IdeaSheetModel *m_quickTodoSheet = nullptr;
    IdeaSheetModel *m_editTodoSheet = nullptr;
    ModelQueueMonitor *m_queueMonitor = nullptr;
    ModelQueuePanel *m_queuePanel = nullptr;
    ControlPanel *m_controlPanel = nullptr;
    PendingConflict *m_pendingConflict = nullptr;
    ConflictSheetModel *m_conflictSheet = nullptr;

    Detail m_detail = Detail::Home;
    QString m_detailProjectName;
    QString m_windowTitle = QStringLiteral("Kelvane");
    bool m_contextControlled = false;
    // Asked at every change of the open chat: resolved once per root until the projects change.
    ProjectCloner::ControlledCache m_controlled;
    bool m_sidebarVisible = true; // wanted
    bool m_sidebarForced = false; // shown by its toggle while the window is too narrow for it
    bool m_sidebarShown = true;
    qreal m_windowWidth = 0;
    void refreshSidebar();
    qreal m_sidebarWidth = 0;
    bool m_showingAddProject = false;
    bool m_showingSettings = false;
    std::optional<Project> m_renamingProject;
    QString m_renameProjectDraft;
    std::optional<Project> m_deletingProject;
    std::optional<Project> m_convertingProject;
    quint64 m_bannerGeneration = 0;
};

} // namespace kelvane
