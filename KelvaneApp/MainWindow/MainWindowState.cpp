/*
 * Builds the models behind the main window, wires them to each other and to the store, and derives
 * from the store what the window shows. Store signals lead to refresh(), which works out the page,
 * the title and the Control look again and signals what changed. User actions go the other way,
 * into the store or a sheet model, and their effect comes back through those signals. Rename,
 * delete and convert run in two steps: a request keeps a copy of the project and opens a prompt,
 * and confirming or closing it drops that copy.
 */
#include "MainWindowState.h"

#include "AppStore/AppStore.h"
#include "AppStore/Coordination/StoreLocks.h"
#include "Control/StoreControlPanel.h"
#include "MainWindow/WindowPlacement.h"
#include "Records/ControlFolder.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Sheets/AddProjectActions.h"
#include "Sidebar/StoreSidebarActions.h"
#include "Theme/Theme.h"
#include "Workspace/StoreProjectPageActions.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

namespace kelvane {

namespace {

const QString kAppTitle = QStringLiteral("Kelvane");

} // namespace

// Runs on real timers and without a theme, so refresh() skips the theme update.
MainWindowState::MainWindowState(AppStore &store, QObject *parent)
    : MainWindowState(store, std::make_shared<QtDeadlineTimers>(), nullptr, parent)
{
}

// Some members are built from others: m_panels and m_manageLayouts from m_panelLayouts,
// m_queuePanel from m_queueMonitor, m_conflictSheet from m_pendingConflict. C++ initialises
// members in the order the class declares them, not the order of this list, so the class must
// declare the sources first. The models made with new take this object as parent, which deletes
// them.
MainWindowState::MainWindowState(AppStore &store, std::shared_ptr<DeadlineTimers> timers, Theme *theme, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_timers(std::move(timers))
    , m_theme(theme)
    , m_sidebar(new SidebarModel(store, theme, this))
    , m_chatScreen(new ChatScreenModel(store, this))
    , m_home(new HomePageModel(store, this))
    , m_settingsWindow(new SettingsWindowModel(store, this))
    , m_addProjectSheet(
          new AddProjectSheetModel(store.settings(), std::make_shared<StoreAddProjectActions>(store), this))
    , m_projectPage(new ProjectPageModel(std::make_shared<StoreProjectPageActions>(store), this))
    , m_projectSettings(new ProjectSettingsModel(store, store.settings(), this))
    , m_panelLayouts(new PanelLayoutStore(store.settings(), this))
    , m_panels(new PaneledChatModel(*m_panelLayouts, this))
    , m_manageLayouts(new ManageLayoutsSheetModel(*m_panelLayouts, m_panels->savedLayouts(), this))
    , m_status(new StatusSurfaces(store, store.services().providerStatus.get(), this))
    , m_updater(new AppUpdater(&m_updateFramework, this))
    , m_todoSection(new TodoSectionModel(store, this))
    , m_projectTodoSection(new TodoSectionModel(store, this))
    , m_quickTodoSheet(new IdeaSheetModel(store, IdeaSheetModel::Kind::capture, this))
    , m_editTodoSheet(new IdeaSheetModel(store, IdeaSheetModel::Kind::edit, this))
    , m_queueMonitor(new ModelQueueMonitor(ModelRequestQueue::shared(), ModelRequestQueue::sharedCloud(), this))
    , m_queuePanel(new ModelQueuePanel(*m_queueMonitor, {}, this))
    , m_controlPanel(new ControlPanel(std::make_shared<StoreControlPanel>(store), {}, {}, this))
    , m_pendingConflict(store.pendingConflict())
    , m_conflictSheet(new ConflictSheetModel(*m_pendingConflict, this))
{
    // The monitor polls for the window's whole life and marks the sidebar's Queue button; the
    // panel polls only while the sidebar shows the Queue mode.
    const auto queueInputs = [this] {
        m_sidebar->setQueueInputs(m_queueMonitor->hasActivity(), m_queueMonitor->waiting(), m_queueMonitor->frozen());
    };
    // The three signals share one handler that passes on the whole state, so it doesn't matter
    // which one came.
    for (auto signal :
         {&ModelQueueMonitor::activityChanged, &ModelQueueMonitor::waitingChanged, &ModelQueueMonitor::frozenChanged})
        connect(m_queueMonitor, signal, this, queueInputs);
    connect(m_sidebar, &SidebarModel::modeChanged, this,
            [this] { m_queuePanel->setShown(m_sidebar->mode() == SidebarMode::intelligence); });
    // modeChanged reports later changes only, so the mode the sidebar starts in is applied by hand
    // here, and again for the control panel below.
    m_queuePanel->setShown(m_sidebar->mode() == SidebarMode::intelligence);
    connect(m_sidebar, &SidebarModel::modeChanged, this,
            [this] { m_controlPanel->setShown(m_sidebar->mode() == SidebarMode::control); });
    m_controlPanel->setShown(m_sidebar->mode() == SidebarMode::control);
    if (const std::shared_ptr<StoreLocks> locks = store.storeLocks())
        connect(locks.get(), &StoreLocks::deadlockedSessionsChanged, m_controlPanel, &ControlPanel::refreshDeadlocks);
    // Started once the handlers are connected, so what it signals from here on reaches the
    // sidebar.
    m_queueMonitor->start();
    connect(m_home->chatBar(), &HomeChatBar::addProjectRequested, this, &MainWindowState::addProject);
    // Seeds the sheet with the current state; the connection below covers later changes.
    m_addProjectSheet->setCloning(m_store.cloning());
    connect(&m_store, &AppStore::cloningChanged, this, [this] { m_addProjectSheet->setCloning(m_store.cloning()); });
    connect(m_addProjectSheet, &AddProjectSheetModel::closeRequested, this, [this] { setShowingAddProject(false); });
    connect(m_sidebar, &SidebarModel::addProjectRequested, this, &MainWindowState::addProject);
    connect(m_sidebar, &SidebarModel::composerFocusRequested, m_chatScreen, &ChatScreenModel::requestComposerFocus);
    // The ID is looked up when the request arrives, so a project that is gone by then opens
    // nothing.
    connect(m_projectPage, &ProjectPageModel::settingsRequested, this, [this](const QString &projectID) {
        if (const std::optional<Project> project = m_store.project(ProjectID(projectID)))
            m_projectSettings->open(*project);
    });
    connect(m_projectSettings, &ProjectSettingsModel::convertRequested, this, &MainWindowState::requestConvert);
    // The conversion runs in the store after the sheet has closed; nothing waits for it.
    m_convertSheet = new ConvertToControlSheetModel(
        store.settings(),
        [store = QPointer<AppStore>(&store)](const ProjectID &id, ConvertToControlSheetModel::Mode mode) {
            // The sheet's callback holds the store by QPointer, so a call after the store is
            // destroyed does nothing.
            if (!store)
                return;
            if (mode == ConvertToControlSheetModel::Mode::keepMyCopy)
                (void)store->cloneProjectIntoControl(id);
            else
                (void)store->convertProjectToControl(id);
        },
        this);
    connect(m_convertSheet, &ConvertToControlSheetModel::closed, this, &MainWindowState::closeConvert);
    m_sidebar->setActions(std::make_shared<StoreSidebarActions>(store));
    // One file selection and one editor for the window; the explorers and editors share them.
    m_fileSelection = new FileSelectionStore(this);
    m_editor = new EditorModel(&store.settings(), this);
    m_editor->setSelection(m_fileSelection);
    m_editor->setDesktop(m_chatScreen->desktop());
    m_panels->setFiles(m_fileSelection, m_editor);
    // A save is work outside a run: the header and the sidebar count it at once.
    connect(m_editor, &EditorModel::saved, this, [this] { (void)m_store.refreshOpenStatus(); });
    // The shells of the terminal panels outlive their views; a chat archived or deleted ends its.
    m_terminalPool = new TerminalSessionPool(this);
    m_terminalPool->setDesktop(m_chatScreen->desktop());
    m_quitGuard = new TerminalQuitGuard(m_terminalPool, this);
    m_panels->setTerminalPool(m_terminalPool);
    m_terminalQuiet = new QTimer(this);
    // Calling start() on a running timer begins the wait anew, so a steady stream of output leads
    // to one status refresh, after it has paused for kTerminalQuiet.
    m_terminalQuiet->setSingleShot(true);
    m_terminalQuiet->setInterval(kTerminalQuiet);
    connect(m_terminalQuiet, &QTimer::timeout, this, [this] { (void)m_store.refreshOpenStatus(); });
    connect(m_terminalPool, &TerminalSessionPool::sessionCreated, this,
            [this](const TerminalSessionPool::Key &key, TerminalSession *session) {
                // The chat is copied from the key into the handler, so output is credited to its
                // own chat, whichever one is open.
                connect(session, &TerminalSession::screenChanged, this,
                        [this, chat = key.chat] { terminalWrote(chat); });
            });
    connect(&m_store, &AppStore::summariesChanged, m_terminalPool, [this] {
        // Collects the chats whose shells may stay. The pool gets the complete set, not a list of
        // removals, so a missed change is made good at the next one.
        QSet<QString> live;
        const AppStore::ChatsByProject chats = m_store.chatsByProject();
        for (const QList<SessionSummary> &list : chats.chats)
            for (const SessionSummary &summary : list)
                live.insert(summary.id().rawValue());
        // The open chat is never gone (archiving closes it first), even while the lists rebuild.
        if (const std::optional<Session> &open = m_store.openSession())
            live.insert(open->id().rawValue());
        m_terminalPool->keepChats(live);
    });
    // The panels work in the open chat's worktree; the sheet is up while the Panels menu asks.
    // Another chat clears the selection (the editor keeps unsaved edits aside and asks).
    const auto panelSession = [this] {
        const std::optional<Session> &open = m_store.openSession();
        const QString id = open ? open->id().rawValue() : QString();
        // By the chat being opened, not its record, which comes later: one clearing per switch.
        const std::optional<SessionID> &opening = m_store.openSessionID();
        const QString chat = opening ? opening->rawValue() : QString();
        // Both signals run this. On a switch from A to B the openSessionID change clears the
        // selection; when B's record arrives the ID is B already, so a file picked meanwhile stays
        // selected.
        if (chat != m_panelSessionID) {
            m_panelSessionID = chat;
            m_fileSelection->setSelected({});
        }
        const QString worktree = open ? open->worktreePath.value_or(QString()) : QString();
        m_editor->setWorktree(worktree);
        m_panels->setSession(id, worktree);
    };
    connect(&m_store, &AppStore::openSessionChanged, this, panelSession);
    connect(&m_store, &AppStore::openSessionIDChanged, this, panelSession);
    // Applies a chat that was open before the connections were made.
    panelSession();
    // One bus for the window: the sign-in posts to it, the terminals of the open chat take it.
    m_terminalBus = new TerminalCommandBus(this);
    m_panels->setTerminalBus(m_terminalBus);
    m_chatScreen->setTerminal([this] { m_panelLayouts->revealTerminal(); }, m_terminalBus);
    // The bus is given an empty ID when no chat is open.
    connect(&m_store, &AppStore::openSessionChanged, m_terminalBus, [this] {
        const std::optional<Session> &open = m_store.openSession();
        m_terminalBus->chatOpened(open ? open->id().rawValue() : QString());
    });
    connect(m_panels, &PaneledChatModel::sizesChanged, this, &MainWindowState::refreshSidebar);
    connect(m_panels, &PaneledChatModel::unfoldRequested, this, [this] {
        // The request is for room, so a sidebar that is already hidden must not be toggled back
        // into view.
        if (m_sidebarShown)
            toggleSidebar();
    });
    // Links the two sides both ways: the panels' flag shows or hides the sheet, and a sheet that
    // closes by itself tells the panels.
    connect(m_panels, &PaneledChatModel::managingLayoutsChanged, this,
            [this] { m_manageLayouts->setShown(m_panels->managingLayouts()); });
    connect(m_manageLayouts, &ManageLayoutsSheetModel::shownChanged, this, [this] {
        if (!m_manageLayouts->shown())
            m_panels->closeManageLayouts();
    });
    // The sidebar's project menu asks the window for its alerts and sheets.
    connect(m_sidebar, &SidebarModel::projectRequested, this, [this](const QString &action, const QString &projectID) {
        if (action == QLatin1String(SidebarRules::kRename))
            requestRename(projectID);
        else if (action == QLatin1String(SidebarRules::kConvert))
            requestConvert(projectID);
        else if (action == QLatin1String(SidebarRules::kDeleteProject))
            requestDelete(projectID);
    });
    for (auto signal : {&AppStore::openSessionIDChanged, &AppStore::openProjectIDChanged, &AppStore::openSessionChanged,
                        &AppStore::summariesChanged, &AppStore::movesChanged})
        connect(&m_store, signal, this, &MainWindowState::refresh);
    for (auto signal : {&AppStore::projectsByIDChanged, &AppStore::projectsChanged, &AppStore::archivedProjectsChanged})
        connect(&m_store, signal, this, [this] {
            // Cleared before refresh(), which asks m_controlled about the context project's path
            // and would otherwise work from what it held before the change.
            m_controlled.clear();
            refresh();
        });
    connect(&m_store, &AppStore::lastErrorChanged, this, &MainWindowState::lastErrorChanged);
    connect(&m_store, &AppStore::lastErrorSessionIDChanged, this, &MainWindowState::bannerChanged);
    connect(&m_store, &AppStore::quickTodoPresentedChanged, this, &MainWindowState::showingQuickTodoChanged);
    connect(&m_store, &AppStore::editingTodoIDChanged, this, &MainWindowState::showingEditTodoChanged);
    // Signals sent before the connections were made are lost, so the starting state is computed by
    // hand, and an error already in the store gets its banner timer the same way.
    refresh();
    if (m_store.lastError())
        lastErrorChanged();
}

MainWindowState::~MainWindowState() = default;

MainWindowState::Detail MainWindowState::chooseDetail(const AppStore &store)
{
    // An open chat wins over an open project, and its ID is enough, so the chat page shows before
    // the record is there. A project has to be found in the store; an ID that finds none falls
    // back to home. refresh() relies on that when it dereferences the project.
    if (store.openSessionID())
        return Detail::Chat;
    if (store.openProjectID() && store.project(*store.openProjectID()))
        return Detail::Project;
    return Detail::Home;
}

QString MainWindowState::chooseWindowTitle(const AppStore &store)
{
    std::optional<ProjectID> projectID;
    if (const std::optional<SessionID> &open = store.openSessionID()) {
        // While a chat opens, the record can be missing or still belong to the previous chat. It
        // is used only when its ID matches; otherwise the summary rows are searched, and without a
        // hit the title is the application's name.
        if (store.openSession() && store.openSession()->id() == *open) {
            projectID = store.openSession()->projectID();
        } else {
            for (const SessionSummary &row : store.summaries()) {
                if (row.id() == *open) {
                    projectID = row.projectID();
                    break;
                }
            }
        }
    } else {
        projectID = store.openProjectID();
    }
    if (!projectID)
        return kAppTitle;
    const std::optional<Project> project = store.project(*projectID);
    return project ? project->name : kAppTitle;
}

QString MainWindowState::deleteMessageFor(const std::optional<Project> &project)
{
    // The folder the project lies in decides, since deletion there takes the files too. Without a
    // project the milder text is used.
    if (project && ControlFolder::contains(project->rootPath))
        return QStringLiteral("Removes the project and all its chats, worktrees, and branches. Because this is a "
                              "Kelvane Control project, its files are permanently deleted from disk.");
    return QStringLiteral(
        "Removes the project and all its chats, worktrees, and branches. Your repository itself is not affected.");
}

void MainWindowState::refresh()
{
    const Detail detail = chooseDetail(m_store);
    QString projectName;
    // Both dereferences hold because chooseDetail returned Project after finding the ID and the
    // project.
    if (detail == Detail::Project)
        projectName = m_store.project(*m_store.openProjectID())->name;
    m_projectPage->show(detail == Detail::Project ? m_store.project(*m_store.openProjectID()) : std::nullopt);
    m_projectPage->setLockedHint(
        detail == Detail::Project ? m_store.moveRefusal(*m_store.openProjectID()).value_or(QString()) : QString());
    if (detail == Detail::Project)
        m_projectTodoSection->setProjectID(m_store.openProjectID());
    // The name is compared too, so renaming the open project is signalled although the page stays
    // the same.
    if (detail != m_detail || projectName != m_detailProjectName) {
        m_detail = detail;
        m_detailProjectName = projectName;
        emit detailChanged();
    }
    const QString title = chooseWindowTitle(m_store);
    if (title != m_windowTitle) {
        m_windowTitle = title;
        emit windowTitleChanged();
    }
    const std::optional<ProjectID> context = m_store.contextProjectID();
    const std::optional<Project> contextProject = context ? m_store.project(*context) : std::nullopt;
    const bool controlled = contextProject && m_controlled.isControlled(contextProject->rootPath);
    if (controlled != m_contextControlled) {
        m_contextControlled = controlled;
        emit contextControlledChanged();
    }
    if (m_theme)
        m_theme->setControlled(m_contextControlled);
}

void MainWindowState::setSidebarWidth(qreal width)
{
    // qFuzzyCompare is unfit for comparing with 0, so both sides are shifted by 1.
    if (qFuzzyCompare(width + 1, m_sidebarWidth + 1))
        return;
    m_sidebarWidth = width;
    m_sidebar->rows()->setWideSidebar(!narrowSidebar());
    emit sidebarWidthChanged();
}

void MainWindowState::setShowingAddProject(bool shown)
{
    if (shown == m_showingAddProject)
        return;
    // Every presentation starts from the sheet's initial values.
    if (shown)
        m_addProjectSheet->reset();
    m_showingAddProject = shown;
    emit showingAddProjectChanged();
}

bool MainWindowState::showingQuickTodo() const
{
    // The store holds this state and the constructor forwards its signal, so the window has no
    // flag of its own to keep in step.
    return m_store.quickTodoPresented();
}

bool MainWindowState::showingEditTodo() const
{
    return m_store.editingTodoID().has_value();
}

QString MainWindowState::convertingProjectName() const
{
    return m_convertingProject ? m_convertingProject->name : QString();
}

void MainWindowState::setRenameProjectDraft(const QString &text)
{
    if (text == m_renameProjectDraft)
        return;
    m_renameProjectDraft = text;
    emit renameProjectDraftChanged();
}

QString MainWindowState::deleteTitle() const
{
    // Also readable with nothing to delete; the name between the quotes is then empty.
    return QStringLiteral("Delete \u201C") + (m_deletingProject ? m_deletingProject->name : QString())
           + QStringLiteral("\u201D?");
}

bool MainWindowState::bannerShown() const
{
    return m_store.lastError().has_value();
}

QString MainWindowState::bannerText() const
{
    return m_store.lastError().value_or(QString());
}

QString MainWindowState::bannerHelp() const
{
    return m_store.lastErrorSessionID() ? QStringLiteral("Click to open the responsible chat")
                                        : QStringLiteral("Click to dismiss");
}

void MainWindowState::lastErrorChanged()
{
    // A newer text (or none) makes every earlier timer stale.
    const quint64 generation = ++m_bannerGeneration;
    emit bannerChanged();
    const std::optional<QString> text = m_store.lastError();
    if (!text)
        return;
    // Error A takes generation 1 and starts a timer. If B replaces it, the count goes to 2, A's
    // timer finds 1 != 2 and leaves, and B keeps its full lifetime. When the error is cleared the
    // count still rises, but no timer starts.
    m_timers->start(kBannerLifetime, this, [this, generation, text] {
        if (generation != m_bannerGeneration)
            return;
        if (m_store.lastError() == text)
            m_store.setLastError(std::nullopt);
    });
}

void MainWindowState::bannerClicked()
{
    // The ID is copied and the chat opened before the error is cleared, so clearing can't affect
    // where the click leads.
    if (const std::optional<SessionID> responsible = m_store.lastErrorSessionID())
        m_store.setOpenSessionID(responsible);
    m_store.setLastError(std::nullopt);
}

void MainWindowState::openSettings()
{
    if (m_showingSettings)
        return;
    m_showingSettings = true;
    emit showingSettingsChanged();
}

void MainWindowState::closeSettings()
{
    if (!m_showingSettings)
        return;
    m_showingSettings = false;
    emit showingSettingsChanged();
}

QRect MainWindowState::restoredGeometry(const QSize &minimum) const
{
    QList<QRect> screens;
    for (const QScreen *screen : QGuiApplication::screens())
        screens.append(screen->availableGeometry());
    const std::optional<QString> saved = m_store.settings().stringValue(QString(SettingsKeys::kWindowGeometry));
    return WindowPlacement::restored(saved ? WindowPlacement::decode(*saved) : std::nullopt, screens, minimum)
        .value_or(QRect());
}

void MainWindowState::rememberGeometry(const QRect &frame)
{
    // A frame without area is dropped, so the last good placement stays saved.
    if (frame.width() > 0 && frame.height() > 0)
        (void)m_store.settings().setString(QString(SettingsKeys::kWindowGeometry), WindowPlacement::encode(frame));
}

void MainWindowState::toggleSidebar()
{
    const bool squeezed = PanelSizing::sidebarGivesWay(m_windowWidth, kSidebarWidth, m_panels->neededWidth());
    // Goes by what is shown, not by the wish in m_sidebarVisible. In a window too narrow for both,
    // the sidebar can be wanted yet hidden; a click then must bring it out, which m_sidebarForced
    // does, rather than turn the wish off.
    if (m_sidebarShown) {
        m_sidebarVisible = false;
        m_sidebarForced = false;
    } else {
        m_sidebarVisible = true;
        m_sidebarForced = squeezed;
    }
    refreshSidebar();
}

void MainWindowState::setWindowWidth(qreal width)
{
    if (width == m_windowWidth)
        return;
    m_windowWidth = width;
    emit windowWidthChanged();
    refreshSidebar();
}

void MainWindowState::terminalWrote(const QString &chat)
{
    // The status is refreshed for the open chat, so output in the shells of others is ignored.
    const std::optional<SessionID> open = m_store.openSessionID();
    if (!open || open->rawValue() != chat)
        return;
    // Once the output rests, not at every frame of it.
    m_terminalQuiet->start();
}

void MainWindowState::refreshSidebar()
{
    const bool squeezed = PanelSizing::sidebarGivesWay(m_windowWidth, kSidebarWidth, m_panels->neededWidth());
    // Room again: a later squeeze folds it away again.
    if (!squeezed)
        m_sidebarForced = false;
    // Three flags meet here: the wish, the lack of room and the override by hand. Wanted and
    // squeezed gives hidden, and when room returns the sidebar comes back without a click; wanted,
    // squeezed and forced gives shown.
    const bool shown = m_sidebarVisible && (!squeezed || m_sidebarForced);
    if (shown == m_sidebarShown)
        return;
    m_sidebarShown = shown;
    emit sidebarVisibleChanged();
}

void MainWindowState::goHome()
{
    m_store.goHome();
    // New chat: the next keys typed are its first message.
    m_home->chatBar()->composer()->requestFocus();
}

void MainWindowState::newTodo()
{
    // Goes through the store, whose signal then shows the sheet.
    m_store.presentQuickTodo();
}

void MainWindowState::closeQuickTodo()
{
    m_store.setQuickTodoPresented(false);
}

void MainWindowState::closeEditTodo()
{
    m_store.setEditingTodoID(std::nullopt);
}

void MainWindowState::closeConvert()
{
    // The sheet's closed signal leads here too. The project is dropped before cancel(), so a
    // closed signal from that call finds nothing and stops at this check.
    if (!m_convertingProject)
        return;
    m_convertingProject.reset();
    m_convertSheet->cancel();
    emit convertingProjectChanged();
}

void MainWindowState::closeRename()
{
    if (!m_renamingProject)
        return;
    m_renamingProject.reset();
    emit renamingProjectChanged();
}

void MainWindowState::closeDelete()
{
    if (!m_deletingProject)
        return;
    m_deletingProject.reset();
    emit deletingProjectChanged();
}

void MainWindowState::confirmRename()
{
    if (!m_renamingProject)
        return;
    // The ID is copied out first, because closeRename() drops the project.
    const ProjectID id = m_renamingProject->id();
    const QString name = m_renameProjectDraft;
    closeRename();
    // Not awaited: the store guards itself across its waits.
    m_store.renameProject(id, name);
}

void MainWindowState::confirmDelete()
{
    if (!m_deletingProject)
        return;
    // As with renaming, the ID must be taken before closeDelete() resets the project.
    const ProjectID id = m_deletingProject->id();
    closeDelete();
    m_store.deleteProject(id);
}

void MainWindowState::requestRename(const QString &projectID)
{
    const std::optional<Project> project = m_store.project(ProjectID(projectID));
    if (!project)
        return;
    // The draft is filled before the signal, so the prompt opens with the current name. An unknown
    // ID leaves the draft as it was.
    setRenameProjectDraft(project->name);
    m_renamingProject = project;
    emit renamingProjectChanged();
}

void MainWindowState::requestDelete(const QString &projectID)
{
    const std::optional<Project> project = m_store.project(ProjectID(projectID));
    if (!project)
        return;
    // A copy, so the title and the ID stay fixed while the prompt is up, whatever happens in the
    // store.
    m_deletingProject = project;
    emit deletingProjectChanged();
}

void MainWindowState::requestConvert(const QString &projectID)
{
    const std::optional<Project> project = m_store.project(ProjectID(projectID));
    if (!project)
        return;
    m_convertingProject = project;
    // Opened for the project before the signal, so the sheet is ready when the window shows it.
    m_convertSheet->open(*project);
    emit convertingProjectChanged();
}

} // namespace kelvane
