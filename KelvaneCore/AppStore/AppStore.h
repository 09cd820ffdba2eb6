#pragma once

#include "AppStore/ChatListModel.h"
#include "AppStore/Chats/PreparedSession.h"
#include "AppStore/Chats/StoreOpenChat.h"
#include "AppStore/Coordination/PendingConflict.h"
#include "AppStore/ProjectListModel.h"
#include "AppStore/SessionSummary.h"
#include "AppStore/StoreServices.h"
#include "AppStore/StoreValues.h"
#include "Async/AsyncLatch.h"
#include "Async/CancellationToken.h"
#include "Base/Timestamp.h"
#include "Conflicts/ConflictPrompt.h"
#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"
#include "Intelligence/Intelligence.h"
#include "Intelligence/ToolFamily.h"
#include "Intelligence/ToolSummaryScope.h"
#include "Records/Project.h"
#include "Records/Session.h"
#include "Records/Todo.h"
#include "ProviderStatus/StatusProvider.h"
#include "Session/ComposerAttachment.h"
#include "Session/SessionController.h"
#include "SyncHost/PairedDeviceStore.h"
#include "Sync/WireModelCatalog.h"
#include "Trunk/MergeQueue.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QTimeZone>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <utility>

namespace kelvane {

class AppStoreBridge;
class SettingsStore;
class StoreChatRows;
class StoreCues;
class StoreDashboard;
class StoreLocks;
class StoreMoves;
class StoreNaming;
class StoreRemote;
class StoreTodos;
class StoreToolSummaries;
class StoreTrunk;
class SyncHostBridge;

// The one object the user interface observes: projects, chats, the open chat, selection and
// the defaults of new chats. Lives on the main thread for the life of the application.
//
// Every observed field notifies only on a real change; an in-place change of a list, set or
// map always notifies. The lists the views show are list models kept row by row.
//
// The store is split by concern over the sub-folders beside this header (Chats, Projects, Todos,
// Dashboard, Remote, Coordination, Control). The concerns with state of their own are classes
// the store owns and forwards to: StoreMoves, StoreTodos, StoreOpenChat, StoreToolSummaries,
// StoreNaming, StoreCues, StoreDashboard, StoreRemote, StoreLocks and StoreTrunk.
class AppStore final : public QObject
{
    Q_OBJECT

    // Lists the views show.
    Q_PROPERTY(kelvane::ProjectListModel *projects READ projectsModel CONSTANT)
    Q_PROPERTY(kelvane::ProjectListModel *archivedProjects READ archivedProjectsModel CONSTANT)
    Q_PROPERTY(kelvane::ChatListModel *recentChats READ recentChatsModel CONSTANT)
    Q_PROPERTY(int recentChatLimit READ recentChatLimit WRITE setRecentChatLimit NOTIFY recentChatLimitChanged)

    // Selection, sheets and the error banner. Ids are their text; empty means none.
    Q_PROPERTY(bool quickTodoPresented READ quickTodoPresented WRITE setQuickTodoPresented NOTIFY quickTodoPresentedChanged)
    Q_PROPERTY(QString quickTodoProjectID READ quickTodoProjectIDText WRITE setQuickTodoProjectIDText NOTIFY quickTodoProjectIDChanged)
    Q_PROPERTY(QString editingTodoID READ editingTodoIDText WRITE setEditingTodoIDText NOTIFY editingTodoIDChanged)
    Q_PROPERTY(QString openSessionID READ openSessionIDText WRITE setOpenSessionIDText NOTIFY openSessionIDChanged)
    Q_PROPERTY(QString openProjectID READ openProjectIDText WRITE setOpenProjectIDText NOTIFY openProjectIDChanged)
    Q_PROPERTY(QString lastError READ lastErrorText WRITE setLastErrorText NOTIFY lastErrorChanged)
    Q_PROPERTY(QString lastErrorSessionID READ lastErrorSessionIDText NOTIFY lastErrorSessionIDChanged)
    Q_PROPERTY(QString homeDraft READ homeDraft WRITE setHomeDraft NOTIFY homeDraftChanged)

    // The to-do list's order and its triage passes.
    Q_PROPERTY(bool triageSortEnabled READ triageSortEnabled NOTIFY triageSortEnabledChanged)
    Q_PROPERTY(bool triaging READ triaging NOTIFY triagingChanged)

    // The open chat.
    Q_PROPERTY(qint64 openTranscriptVersion READ openTranscriptVersion NOTIFY openTranscriptVersionChanged)
    Q_PROPERTY(QString openSummary READ openSummary NOTIFY openSummaryChanged)
    Q_PROPERTY(bool summarizing READ summarizing NOTIFY summarizingChanged)
    Q_PROPERTY(bool alarming READ alarming NOTIFY alarmingSessionsChanged)

    // Tool-call summaries.
    Q_PROPERTY(bool summarizeToolCalls READ summarizeToolCalls WRITE setSummarizeToolCalls NOTIFY summarizeToolCallsChanged)
    Q_PROPERTY(QString toolSummaryScope READ toolSummaryScopeText WRITE setToolSummaryScopeText NOTIFY toolSummaryScopeChanged)

    // Defaults of new chats and housekeeping (empty text or 0 seconds: none).
    Q_PROPERTY(QString defaultModel READ defaultModelText WRITE setDefaultModelText NOTIFY defaultModelChanged)
    Q_PROPERTY(QString defaultEffort READ defaultEffortText WRITE setDefaultEffortText NOTIFY defaultEffortChanged)
    Q_PROPERTY(bool defaultAuto READ defaultAuto WRITE setDefaultAuto NOTIFY defaultAutoChanged)
    Q_PROPERTY(bool defaultAutoShip READ defaultAutoShip WRITE setDefaultAutoShip NOTIFY defaultAutoShipChanged)

    Q_PROPERTY(bool cloning READ cloning NOTIFY cloningChanged)
    Q_PROPERTY(QString syncHostName READ syncHostName WRITE setSyncHostName NOTIFY syncHostNameChanged)
    Q_PROPERTY(bool syncRunning READ syncRunning NOTIFY syncRunningChanged)

public:
    using Clock = std::function<Timestamp()>;
    using ChatStatusSoundHook = std::function<void(ChatStatusSound)>;
    using ChatAlarmHook = std::function<void(bool)>;

    // What the store is built on (StoreServices.h).
    using Services = AppStoreServices;

    // Stores the services and sets every start value; reads and writes nothing, starts nothing.
    explicit AppStore(Services services, QObject *parent = nullptr);
    ~AppStore() override;

    // ---- Constants ----

    static constexpr qint64 kMaxInterceptorEvents = 80;
    static constexpr qint64 kMaxCommandEvents = 250;
    static constexpr std::chrono::seconds kAutoArchiveSweepInterval{60};

    [[nodiscard]] const Services &services() const { return m_services; }
    [[nodiscard]] SettingsStore &settings() const;
    [[nodiscard]] Timestamp now() const { return m_services.now(); }

    // ---- Projects ----

    [[nodiscard]] ProjectListModel *projectsModel() const { return m_projectsModel; }
    [[nodiscard]] ProjectListModel *archivedProjectsModel() const { return m_archivedProjectsModel; }
    [[nodiscard]] const QList<Project> &projects() const { return m_projectsModel->rows(); }
    [[nodiscard]] const QList<Project> &archivedProjects() const { return m_archivedProjectsModel->rows(); }
    [[nodiscard]] const QHash<ProjectID, Project> &projectsByID() const { return m_projectsByID; }
    [[nodiscard]] std::optional<Project> project(const ProjectID &id) const;

    // Rebuilds the three project lists from the metadata store; a failed read gives none.
    QCoro::Task<void> loadProjects();
    // Registers a local repository; nothing when refused or failed (the banner says why).
    // The folder must be a git work tree; a folder that resolves to a registered project's is
    // refused with that project's name.
    QCoro::Task<std::optional<Project>> addProject(QString name, QString rootPath, GitRef defaultBranch);
    // Clones the URL into a unique folder of the Control folder, or into the folder destination
    // ("~" is the home folder; the clone makes it, so it must not exist), and registers the clone
    // under the name (blank: the clone folder's own name). Nothing while another clone runs (no
    // message), or when refused or failed (the banner says why; a failed checkout is removed).
    // cloning is on from the end of the checks until it returns.
    QCoro::Task<std::optional<Project>> addClonedProject(QString name, QString gitURL, bool kelvaneControl,
                                                         std::optional<QString> destination);
    // The same two, reporting why instead of showing it in the banner: the add-project sheet
    // says it under the field concerned, and keeps what was typed.
    QCoro::Task<AddProjectOutcome> tryAddProject(QString name, QString rootPath, GitRef defaultBranch);
    QCoro::Task<AddProjectOutcome> tryAddClonedProject(QString name, QString gitURL, bool kelvaneControl,
                                                       std::optional<QString> destination);
    // Saves an edited project as given. Switching its sandbox off starts the removal of its
    // chats' containers, which the call does not wait for.
    QCoro::Task<void> updateProject(Project project);
    // Trimmed; a blank name or an unknown id changes nothing.
    QCoro::Task<void> renameProject(ProjectID id, QString name);
    // Archiving stops the project's chats (locks, controllers, ship state, containers) and
    // closes them; their rows, worktrees and transcripts stay. Unarchiving loads them again.
    QCoro::Task<void> setProjectArchived(ProjectID id, bool archived);
    // Deletes the project's chats with their worktrees, branches and agent homes, detaches its
    // to-dos, then the project. A project in the Control folder takes its repository folder
    // with it; any other repository stays on disk.
    QCoro::Task<void> deleteProject(ProjectID id);

    // ---- To-dos ----
    // The to-do views' operations, forwarded to the list (Todos/StoreTodos.h says what each does).

    [[nodiscard]] const QList<Todo> &todos() const;
    [[nodiscard]] std::optional<Todo> todo(const TodoID &id) const;
    [[nodiscard]] QList<Todo> openTodos() const;
    // todosChanged or todoDigestsChanged announce a change.
    [[nodiscard]] QList<TodoGroup> todoGroups() const;
    // Opens the quick sheet preset to the context's project, or to the given one.
    void presentQuickTodo();
    void presentQuickTodo(std::optional<ProjectID> projectID);
    QCoro::Task<void> loadTodos();
    QCoro::Task<std::optional<Todo>> addTodo(QString text, std::optional<ProjectID> projectID);
    QCoro::Task<void> updateTodo(TodoID id, std::optional<QString> text,
                                 std::optional<std::optional<ProjectID>> projectID);
    QCoro::Task<void> moveTodo(TodoID id, std::optional<ProjectID> projectID);
    QCoro::Task<void> setTodoStatus(TodoID id, TodoStatus status);
    QCoro::Task<void> deleteTodo(TodoID id);
    // Starts a chat on the idea in the project through createSession; the idea becomes
    // dispatched only once the chat exists. follow leaves the new chat open.
    QCoro::Task<std::optional<SessionID>> dispatchTodo(TodoID id, Project project, bool follow);
    [[nodiscard]] std::optional<TriageItem> triageItem(const TodoID &id) const;
    [[nodiscard]] std::optional<TriageLevel> triageLevel(const TodoID &id) const;
    [[nodiscard]] bool triageSortEnabled() const;
    void enableTriageSort();
    void clearTriageSort();
    Q_INVOKABLE void toggleTriageSort();
    [[nodiscard]] bool triaging() const;
    void upsertTodo(const Todo &todo);

    // ---- Chats ----

    [[nodiscard]] const QList<SessionSummary> &summaries() const;
    [[nodiscard]] std::optional<SessionSummary> summary(const SessionID &id) const;
    [[nodiscard]] const QHash<SessionID, std::shared_ptr<SessionController>> &controllers() const { return m_controllers; }
    [[nodiscard]] std::shared_ptr<SessionController> controller(const SessionID &id) const { return m_controllers.value(id); }
    // The allow-always scopes the chat's backend keeps; none for a chat without a controller.
    [[nodiscard]] QSet<AlwaysScope> allowAlwaysScopes(const SessionID &id) const;
    [[nodiscard]] bool isObserving(const SessionID &id) const { return m_observers.contains(id); }
    [[nodiscard]] const QSet<SessionID> &sessionsCreatedThisRun() const { return m_sessionsCreatedThisRun; }
    // Chats/StoreNaming.h.
    [[nodiscard]] const QSet<SessionID> &namedSessions() const;

    // The launch load of chats: repairs chats a quit interrupted, publishes their rows, scans
    // the transcripts, rebuilds and observes one controller per chat, then reconciles
    // containers, locks and trunks. A second run only loads chats without a controller.
    QCoro::Task<void> loadSessions();

    // One chat's transcript as the launch scan read it (Chats/PreparedSession.h).
    using PreparedSession = kelvane::PreparedSession;
    using ActivityContribution = kelvane::ActivityContribution;
    // Reads every transcript off the main thread, at most `parallelism` at once, and returns
    // one entry per distinct id. A chat in `current` has an activity entry made at that seq: a
    // transcript whose header is whole and whose last event still has that seq is only checked.
    [[nodiscard]] static QCoro::Task<QHash<SessionID, PreparedSession>>
    prepareSessions(QList<std::pair<SessionID, QString>> chats, QTimeZone zone, int parallelism,
                    QHash<SessionID, quint64> current = {});
    [[nodiscard]] static PreparedSession prepareSession(const SessionID &id, const QString &path, const QTimeZone &zone,
                                                        std::optional<quint64> currentSeq = std::nullopt);
    [[nodiscard]] static ActivityContribution activityContribution(const QList<AgentEvent> &events, const QTimeZone &zone);
    // The last complete assistant reply of the last turn, as written; absent when blank.
    [[nodiscard]] static std::optional<QString> lastReply(const QList<AgentEvent> &events);
    // The start of the local day of a time.
    [[nodiscard]] static Timestamp dayStart(Timestamp at, const QTimeZone &zone);

    // At quit: every chat's run ends at once, each within its backend's grace. Parked approvals
    // are denied with the run's end as the reason, the tools are stopped and their approval
    // servers closed; the chats stay loaded for the store's destruction.
    QCoro::Task<void> stopAllRuns();

    // The Control tab's maintenance of the shared Control containers (AppStoreSandbox.cpp).
    // Each returns once the container manager is done; without containers at once.
    // Removes them, in use or not, and the cached image: the next Control chat pulls afresh.
    QCoro::Task<void> recreateControlSandbox();
    // Stops and starts again each one not in use.
    QCoro::Task<void> restartControlSandbox();
    // Hands the running containers' unused memory back now.
    QCoro::Task<void> reclaimControlMemory();
    [[nodiscard]] MemoryReclaim controlMemoryReclaim() const;
    [[nodiscard]] std::optional<QString> sandboxFoldersUnbounded() const;
    // The first-run download of the sandbox image under way, if any.
    [[nodiscard]] std::optional<ContainerDownloadProgress> containerDownloadProgress() const
    {
        return m_services.containers->controlDownloadProgress();
    }

    // ---- Creating chats ----

    struct NewChat
    {
        Project project;
        QString title;
        QString prompt;
        std::optional<GitRef> base;        // absent: the project's default branch
        std::optional<QString> model;      // absent: defaultModel
        std::optional<QString> effort;     // absent: defaultEffort
        bool useWorktree = true;
        std::optional<bool> autoMode;      // absent: defaultAuto
        std::optional<bool> autoShip;      // absent: defaultAutoShip
        QList<PendingAttachment> attachments;
    };
    // Creates, registers and starts a chat; does not open it. Throws what the trunk, the
    // worktree manager or the transcript writer threw.
    QCoro::Task<SessionID> createSession(NewChat chat);
    // A chat with a first message, opened at once; nothing when it failed (the banner says why).
    QCoro::Task<std::optional<SessionID>> startChat(Project project, QString message, std::optional<QString> model,
                                                    std::optional<QString> effort, std::optional<GitRef> base,
                                                    bool useWorktree, std::optional<bool> autoMode,
                                                    std::optional<bool> autoShip, QList<PendingAttachment> attachments);
    // An empty chat in its own worktree, opened at once.
    QCoro::Task<std::optional<SessionID>> newSession(Project project);
    QCoro::Task<std::optional<SessionID>> newSessionInCurrentProject();
    // The project's local branches in git's order; the default branch alone when there are
    // none or git fails.
    QCoro::Task<QStringList> branches(Project project);

    // The open chat's project, else the first project.
    [[nodiscard]] std::optional<Project> currentProject() const;
    // The open chat's project, else the open project page's.
    [[nodiscard]] std::optional<ProjectID> contextProjectID() const;
    [[nodiscard]] bool orchestraActive(const SessionSummary &row) const;
    // A Control chat approves on its own only where the sandbox contains it: the container
    // service on and containers able to run. Elsewhere the user's choice of Auto stands.
    [[nodiscard]] bool forcesAuto(const Project &project) const;
    // The same for a project whose control was already looked up (that look-up reads the file system).
    [[nodiscard]] bool forcesAuto(bool controlled) const;
    void goHome();
    void openProject(const ProjectID &id);

    // ---- The open chat's messages, approvals and revert ----

    QCoro::Task<void> respondToOpenApproval(ApprovalID id, Decision decision);
    // Sends to the open chat, or queues there while its agent works. False when nothing went:
    // no chat open, its attachments could not be written or the agent refused it (the banner
    // says why), so the composer can give the message back.
    QCoro::Task<bool> sendToOpenSession(QString text, QList<PendingAttachment> attachments);
    QCoro::Task<std::optional<QueuedMessage>> cancelOpenQueuedMessage(QUuid id);
    // Rolls the open chat back to before the user message with this seq; its text.
    QCoro::Task<std::optional<QString>> revertOpenSession(quint64 seq);

    [[nodiscard]] const std::optional<RateLimit> &latestRateLimit() const { return m_latestRateLimit; }

    // ---- Per-chat settings and status ----
    // Each goes through the chat's controller, which validates and saves the change, and then
    // refreshes the chat's row (and the open record) from the controller, also after a refusal.
    // A chat without a controller is left alone; nothing is reported. The OpenSession forms act
    // on the chat open when they start and do nothing without one.

    QCoro::Task<void> renameOpenSession(QString title);
    QCoro::Task<void> setOpenSessionModel(std::optional<QString> model);
    QCoro::Task<void> setOpenSessionEffort(std::optional<QString> effort);
    QCoro::Task<void> setOpenSessionAuto(bool on);
    QCoro::Task<void> setOpenSessionAutoShip(bool on);
    // Absent or blank: the default destination.
    QCoro::Task<void> setOpenSessionShipBranch(std::optional<QString> branch);
    QCoro::Task<void> setSessionFavorite(SessionID id, bool favorite);
    // Only a chat awaiting input takes the mark.
    QCoro::Task<void> markSessionDone(SessionID id);
    // Archiving closes the chat and removes its own sandbox container; unarchiving re-creates a
    // worktree folder the clean-up removed meanwhile.
    QCoro::Task<void> setSessionArchived(SessionID id, bool archived);
    // Diff statistics of the open chat, then its row; the open record is left as it is.
    QCoro::Task<void> refreshOpenStatus();
    // Asks the open chat's agent to stop its turn; the events come back through the observer.
    QCoro::Task<void> interruptOpenSession();

    // ---- Deleting, integrating and exporting chats ----

    // Deletes the chat and all the store holds of it: its run, worktree and branch, its own
    // container, its agent home (with the copy of the login), its row and record. The chats
    // started from it take over its base. The transcript file stays. A failed worktree removal
    // shows "Delete failed: " and the deletion goes on.
    QCoro::Task<void> deleteSession(SessionID id);
    // Deletes the open chat, uncommitted work included: the user interface confirms first.
    QCoro::Task<void> discardOpenSession();
    // An informational line in the open chat's transcript.
    QCoro::Task<void> noteToOpenSession(QString text, std::optional<QString> icon);
    // Commits the open chat's work and integrates it into its ship target. A clean result
    // releases the chat's file locks; nothing on failure ("Integrate failed: ") or without an
    // open chat.
    QCoro::Task<std::optional<IntegrationResult>> integrateOpenSession(IntegrationStrategy strategy);
    struct IntegrateOutcome
    {
        std::optional<IntegrationResult> result;
        QString failure; // why it failed, as the banner says it after "Integrate failed: "
    };
    // The same, saying why it failed for the chat's own note.
    QCoro::Task<IntegrateOutcome> tryIntegrateOpenSession(IntegrationStrategy strategy);
    struct ChatExport
    {
        QString filename;
        QString contents;
    };
    // The open chat as a Markdown document with a proposed file name; nothing is written.
    QCoro::Task<std::optional<ChatExport>> exportOpenSession();

    // ---- Chat lists ----

    // Every stored chat of the project, archived ones too, most recently updated first; empty
    // when the read fails.
    QCoro::Task<QList<Session>> sessions(ProjectID projectID);
    // The rows and their live models, forwarded (Chats/StoreChatRows.h says what each does).
    [[nodiscard]] QList<SessionSummary> summaries(const ProjectID &projectID) const;
    [[nodiscard]] QList<SessionSummary> archivedSummaries(const ProjectID &projectID) const;
    [[nodiscard]] QList<SessionSummary> recentSummaries(qsizetype limit) const;
    using ChatsByProject = kelvane::ChatsByProject;
    [[nodiscard]] ChatsByProject chatsByProject() const;
    [[nodiscard]] qsizetype recentCount(double withinSeconds, Timestamp at) const;
    Q_INVOKABLE kelvane::ChatListModel *chats(const QString &projectID);
    Q_INVOKABLE kelvane::ChatListModel *archivedChats(const QString &projectID);
    [[nodiscard]] ChatListModel *recentChatsModel() const;
    [[nodiscard]] int recentChatLimit() const;
    void setRecentChatLimit(int limit);
    Q_INVOKABLE int recentChatCount(double withinSeconds) const { return int(recentCount(withinSeconds, now())); }

    // ---- Selection, sheets, banner ----

    [[nodiscard]] bool quickTodoPresented() const { return m_quickTodoPresented; }
    void setQuickTodoPresented(bool presented);
    [[nodiscard]] const std::optional<ProjectID> &quickTodoProjectID() const { return m_quickTodoProjectID; }
    void setQuickTodoProjectID(std::optional<ProjectID> id);
    [[nodiscard]] const std::optional<TodoID> &editingTodoID() const { return m_editingTodoID; }
    void setEditingTodoID(std::optional<TodoID> id);

    // Every change empties the open-chat state and loads the newly opened chat.
    [[nodiscard]] const std::optional<SessionID> &openSessionID() const { return m_openSessionID; }
    void setOpenSessionID(std::optional<SessionID> id);
    [[nodiscard]] const std::optional<ProjectID> &openProjectID() const { return m_openProjectID; }
    void setOpenProjectID(std::optional<ProjectID> id);

    // A change of the text clears lastErrorSessionID: set the text first, then the chat.
    [[nodiscard]] const std::optional<QString> &lastError() const { return m_lastError; }
    void setLastError(std::optional<QString> text);
    [[nodiscard]] const std::optional<SessionID> &lastErrorSessionID() const { return m_lastErrorSessionID; }
    void setLastErrorSessionID(std::optional<SessionID> id);

    [[nodiscard]] const QString &homeDraft() const { return m_homeDraft; }
    void setHomeDraft(QString text);

    // ---- The open chat ----

    // Chats/StoreOpenChat.h.
    [[nodiscard]] const QList<AgentEvent> &openTranscript() const { return m_openChat->transcript(); }
    [[nodiscard]] qint64 openTranscriptVersion() const { return m_openChat->transcriptVersion(); }
    [[nodiscard]] const QList<ApprovalRequest> &openApprovals() const { return m_openChat->approvals(); }
    [[nodiscard]] const std::optional<Session> &openSession() const { return m_openChat->session(); }
    [[nodiscard]] const QString &openSummary() const { return m_openChat->summary(); }
    [[nodiscard]] bool summarizing() const { return m_openChat->summarizing(); }
    [[nodiscard]] qint64 summaryToken() const { return m_openChat->summaryToken(); }
    [[nodiscard]] const QSet<quint64> &historicalToolGroupSignatures() const;
    // Waits for the load started by the latest change of the open chat; at once without one.
    QCoro::Task<void> waitForOpenLoad();

    // Starts a new summary of the open chat (the summary card's regenerate action). Earlier
    // runs go on and still store their text in their chat's record; only the latest is shown.
    Q_INVOKABLE void regenerateOpenSummary() { regenerateSummary(); }

    // Tool-call summaries of the open chat, in memory only (Chats/StoreToolSummaries).
    [[nodiscard]] const QHash<quint64, QString> &bashCallSummaries() const;
    [[nodiscard]] const QHash<QString, QString> &bashBlockLines() const;
    [[nodiscard]] const QHash<QString, quint64> &bashBlockInputs() const;
    [[nodiscard]] const QSet<QString> &bashBlocksInFlight() const;
    [[nodiscard]] const QHash<quint64, QStringList> &familySummaryLines() const;
    [[nodiscard]] const QSet<quint64> &familyLinesInFlight() const;
    [[nodiscard]] std::optional<QString> bashBlockLine(const QString &firstCallID) const;
    [[nodiscard]] std::optional<QStringList> toolFamilyLines(quint64 signature) const;

    [[nodiscard]] bool summarizeToolCalls() const;
    void setSummarizeToolCalls(bool on);
    [[nodiscard]] ToolSummaryScope toolSummaryScope() const;
    void setToolSummaryScope(ToolSummaryScope scope);

    // ---- Language-model work ----

    [[nodiscard]] const std::shared_ptr<IntelligenceProviding> &intelligence() const { return m_intelligence; }
    void setIntelligence(std::shared_ptr<IntelligenceProviding> provider); // notifies on every call

    // ---- Defaults of new chats and housekeeping ----

    [[nodiscard]] const std::optional<QString> &defaultModel() const { return m_defaultModel; }
    void setDefaultModel(std::optional<QString> model);
    [[nodiscard]] const std::optional<QString> &defaultEffort() const { return m_defaultEffort; }
    void setDefaultEffort(std::optional<QString> effort);
    [[nodiscard]] bool defaultAuto() const { return m_defaultAuto; }
    void setDefaultAuto(bool on);
    [[nodiscard]] bool defaultAutoShip() const { return m_defaultAutoShip; }
    void setDefaultAutoShip(bool on);
    [[nodiscard]] const std::optional<double> &autoArchiveIdleInterval() const { return m_autoArchiveIdleInterval; }
    void setAutoArchiveIdleInterval(std::optional<double> seconds);
    [[nodiscard]] const std::optional<double> &archivedWorktreeCleanupInterval() const { return m_archivedWorktreeCleanupInterval; }
    void setArchivedWorktreeCleanupInterval(std::optional<double> seconds);
    // The housekeeping loop: every kAutoArchiveSweepInterval, from the first call on, the idle
    // finished chats are archived and the worktrees of chats archived long enough are removed
    // (their work committed on their branch first). Started once; later calls do nothing.
    void startAutoArchivePolling();
    // One pass each, by the store's clock; nothing while its interval is none.
    QCoro::Task<void> sweepAutoArchive();
    QCoro::Task<void> sweepArchivedWorktrees();
    [[nodiscard]] bool autoArchivePolling() const { return m_autoArchivePolling; }
    // The providers whose status feeds are watched: all three until start-up reads the settings.
    [[nodiscard]] const QSet<StatusProvider> &enabledStatusProviders() const { return m_enabledStatusProviders; }
    // Does nothing for the set it already holds.
    void setEnabledStatusProviders(const QSet<StatusProvider> &providers);

    // ---- Cues and the alarm ----

    // Chats/StoreCues.h.
    [[nodiscard]] const ChatStatusSoundHook &chatStatusSoundHook() const;
    void setChatStatusSoundHook(ChatStatusSoundHook hook);
    [[nodiscard]] const ChatAlarmHook &chatAlarmHook() const;
    void setChatAlarmHook(ChatAlarmHook hook);
    [[nodiscard]] const QSet<SessionID> &alarmingSessions() const;
    [[nodiscard]] bool alarming() const { return !alarmingSessions().isEmpty(); }

    // ---- Home dashboard ----

    // Dashboard/StoreDashboard.h says what a load does.
    [[nodiscard]] const DashboardStats &dashboard() const;
    [[nodiscard]] const std::map<Timestamp, qint64> &activityByDay() const;
    [[nodiscard]] const std::map<Timestamp, qint64> &tokensByDay() const;
    QCoro::Task<void> loadDashboard();
    // What paired phones are sent, from the figures, projects, chats and to-dos held now.
    [[nodiscard]] DashboardSnapshot dashboardSnapshot() const;

    // ---- Project moves and clones ----

    // Moves, forwarded to StoreMoves (Projects/StoreMoves.h says what each does).
    [[nodiscard]] std::optional<MoveProgress> moveProgress(const ProjectID &id) const;
    // A project being moved takes no change (new chats, dispatch, archive, delete, settings,
    // another move) until the move has ended; its surfaces show it disabled.
    [[nodiscard]] bool projectMoving(const ProjectID &id) const;
    [[nodiscard]] std::optional<QString> moveRefusal(const ProjectID &id) const;
    QCoro::Task<void> moveProject(ProjectID id, QString parent);
    void cancelMove(const ProjectID &id);
    QCoro::Task<void> convertProjectToControl(ProjectID id);
    QCoro::Task<std::optional<Project>> cloneProjectIntoControl(ProjectID id);
    QCoro::Task<void> recoverInterruptedMoves();
    [[nodiscard]] bool cloning() const { return m_cloning; }
    // Ends the running clone's git and cleans up as on a failure ("Clone canceled.").
    void cancelClone() { m_cloneCancel.cancel(); }
    // How long a clone's transfer may stay below the low-speed limit before it fails.
    void setCloneLowSpeedSeconds(int seconds) { m_cloneLowSpeedSeconds = seconds; }
    // At launch, before any chat ships: every integration into a user's checkout that a crash
    // cut short is undone or finished and the user's work put back; the banner says what was done.
    QCoro::Task<void> recoverInterruptedIntegrations();

    // ---- File locks (AppStoreLocks.cpp) ----

    // First thing at launch: when the locks service is the store's own lock side, lends it the
    // chats and projects and makes it the conflict coordinator's arbiter.
    void activateConflictArbitration();
    // The lock side, when the locks service is one.
    [[nodiscard]] std::shared_ptr<StoreLocks> storeLocks() const;
    // The chats with an edit waiting for a lock, and those on a wait-for cycle; empty without
    // the store's lock side.
    [[nodiscard]] QSet<SessionID> sessionsWaitingForAccess() const;
    [[nodiscard]] QSet<SessionID> deadlockedSessions() const;
    // Every lock of the chat goes and its waits are withdrawn; logged as a release by hand.
    QCoro::Task<void> forceReleaseLocks(SessionID id);
    // Stop: the chat's edits still queued for locks are withdrawn before its agent is asked to
    // stop, so no answer waits on a lock nobody will take.
    QCoro::Task<void> withdrawLockWaits(SessionID id);
    // The conflict question the lock side puts to the user, shown by the main window's sheet.
    [[nodiscard]] PendingConflict *pendingConflict() const { return m_pendingConflict; }
    // The sheet's answer to the prompt it showed; false, and nothing done, for a stale id.
    QCoro::Task<bool> resolveConflict(QString promptID, ConflictChoice choice);

    // ---- Merge queue, locks, trunk: intervals ----

    [[nodiscard]] double autoshipShippedTTL() const { return m_autoshipShippedTTL; }
    [[nodiscard]] std::chrono::milliseconds lockReconcileInterval() const { return m_lockReconcileInterval; }
    [[nodiscard]] std::chrono::milliseconds tovrixKeepWarmInterval() const { return m_tovrixKeepWarmInterval; }
    [[nodiscard]] std::chrono::milliseconds tovrixAutoIntegrateDelay() const { return m_tovrixAutoIntegrateDelay; }
    void setTovrixKeepWarmInterval(std::chrono::milliseconds interval);
    void setTovrixAutoIntegrateDelay(std::chrono::milliseconds delay);

    // ---- Trunk and autoship (AppStoreTrunk.cpp) ----

    // The trunk side, when the trunk service is one.
    [[nodiscard]] std::shared_ptr<StoreTrunk> storeTrunk() const;
    // Lends the trunk side the chats, projects, banner and locks and wires its merge queue;
    // run by activateConflictArbitration().
    void activateTrunk();
    // What the views show; false or none without the trunk side. tovrixStateChanged announces
    // a change.
    [[nodiscard]] bool tovrixHasPendingIntegration(const ProjectID &id) const;
    [[nodiscard]] std::optional<QString> tovrixIntegrationFailure(const ProjectID &id) const;
    [[nodiscard]] QSet<ProjectID> tovrixPendingProjects() const;
    [[nodiscard]] QHash<ProjectID, QString> tovrixIntegrationFailures() const;
    // The merge queue's latest status of each chat that went through it.
    [[nodiscard]] QHash<SessionID, ShipStatus> shipStatuses() const;
    // Some unarchived chat of the project is provisioning, running or awaiting approval.
    [[nodiscard]] bool isAnySessionRunning(const ProjectID &id) const;
    // The banner says why when false.
    QCoro::Task<bool> promoteTovrixTrunk(ProjectID id);
    QCoro::Task<bool> promoteTovrixSession(SessionID id);
    // A line in the given chat's transcript, shown at once when it is the open chat; nothing
    // for a chat without a controller.
    QCoro::Task<void> noteToSession(SessionID id, QString text, std::optional<QString> icon);

    // ---- Remote access (Remote/StoreRemote.h says what each does) ----

    [[nodiscard]] const QString &syncHostName() const;
    void setSyncHostName(QString name);
    [[nodiscard]] bool syncRunning() const;
    [[nodiscard]] bool syncIdentityTemporary() const;
    [[nodiscard]] const QList<PairedDevice> &pairedDevices() const;
    [[nodiscard]] const std::optional<QString> &pairingQR() const;
    [[nodiscard]] std::optional<quint16> syncPort() const;
    QCoro::Task<void> startSyncServer();
    QCoro::Task<void> stopSyncServer();
    QCoro::Task<void> beginPairing();
    QCoro::Task<void> endPairing();
    QCoro::Task<void> revokeDevice(QString deviceID);
    void setSyncModelCatalog(WireModelCatalog catalog);
    [[nodiscard]] const WireModelCatalog &syncModelCatalog() const;
    // What the host serves phones through (Remote/AppStoreBridge.h).
    [[nodiscard]] std::shared_ptr<SyncHostBridge> syncBridge() const;

    // ---- The QML forms of the optional values ----

    [[nodiscard]] QString quickTodoProjectIDText() const;
    void setQuickTodoProjectIDText(const QString &id);
    [[nodiscard]] QString editingTodoIDText() const;
    void setEditingTodoIDText(const QString &id);
    [[nodiscard]] QString openSessionIDText() const;
    void setOpenSessionIDText(const QString &id);
    [[nodiscard]] QString openProjectIDText() const;
    void setOpenProjectIDText(const QString &id);
    [[nodiscard]] QString lastErrorText() const { return m_lastError.value_or(QString()); }
    void setLastErrorText(const QString &text);
    [[nodiscard]] QString lastErrorSessionIDText() const;
    [[nodiscard]] QString toolSummaryScopeText() const;
    void setToolSummaryScopeText(const QString &scope);
    [[nodiscard]] QString defaultModelText() const { return m_defaultModel.value_or(QString()); }
    void setDefaultModelText(const QString &model);
    [[nodiscard]] QString defaultEffortText() const { return m_defaultEffort.value_or(QString()); }
    void setDefaultEffortText(const QString &effort);

signals:
    void tovrixStateChanged();
    void projectsChanged();
    void archivedProjectsChanged();
    void projectsByIDChanged();
    void summariesChanged();
    void controllersChanged();
    void observersChanged();
    void sessionsCreatedThisRunChanged();
    void namedSessionsChanged();
    void recentChatLimitChanged();

    void quickTodoPresentedChanged();
    void quickTodoProjectIDChanged();
    void editingTodoIDChanged();
    void openSessionIDChanged();
    void openProjectIDChanged();
    void lastErrorChanged();
    // Each banner as it is shown, also one with the text already showing: how a caller learns
    // that its own step failed.
    void errorReported(const QString &text);
    void lastErrorSessionIDChanged();
    void homeDraftChanged();

    // A replacement of the open transcript also raises openTranscriptVersion. Events appended at
    // its end are announced at most once per frame, with the index of the first new one, and do
    // not change the version: a view extends its rows from there.
    void openTranscriptChanged();
    void openTranscriptAppended(int first);
    void openTranscriptVersionChanged();
    void openApprovalsChanged();
    void openSessionChanged();
    void openSummaryChanged();
    void summarizingChanged();
    void summaryTokenChanged();
    void historicalToolGroupSignaturesChanged();
    void toolSummaryCachesChanged();
    // Emitted before toolSummaryCachesChanged when lines a row draws changed; a change of only
    // the work in flight or the per-command summaries has none.
    void toolSummaryLinesChanged(const kelvane::ToolSummaryLineChanges &changes);
    void summarizeToolCallsChanged();
    void toolSummaryScopeChanged();

    void intelligenceChanged();
    void defaultModelChanged();
    void defaultEffortChanged();
    void defaultAutoChanged();
    void defaultAutoShipChanged();
    void autoArchiveIdleIntervalChanged();
    void archivedWorktreeCleanupIntervalChanged();
    void enabledStatusProvidersChanged();

    void chatStatusSoundHookChanged();
    void chatAlarmHookChanged();
    void alarmingSessionsChanged();
    void lastChatCueStateChanged();

    void dashboardChanged();
    void activityByDayChanged();
    void tokensByDayChanged();
    void movesChanged();
    void cloningChanged();
    void syncHostNameChanged();
    void syncRunningChanged();
    void syncIdentityTemporaryChanged();
    void pairedDevicesChanged();
    void pairingQRChanged();
    void latestRateLimitChanged();
    void firstMessagesChanged();
    void autoTitlesChanged();
    void renamedSessionsChanged();
    void todosChanged();
    void todoDigestsChanged();
    void triageSortEnabledChanged();
    void triagingChanged();
    void sessionsWaitingForAccessChanged();
    void deadlockedSessionsChanged();

private:
    friend class AppStoreBridge;
    void setCloning(bool on);
    // Launch loading and chat bookkeeping (AppStoreChats.cpp).
    void removeSummaries(const QSet<SessionID> &ids);
    [[nodiscard]] std::shared_ptr<SessionController>
    reconstructController(const Session &session, const Project &project, std::shared_ptr<TranscriptWriter> writer);
    void observe(std::shared_ptr<SessionController> controller, const SessionID &id);
    static QCoro::Task<void> observeLoop(QPointer<AppStore> store, std::shared_ptr<SessionController> controller,
                                         SessionID id, CancellationToken cancelled);
    QCoro::Task<void> ingestUI(SessionID id, AgentEvent event);
    // A streamed event's change of the open record, announced with the rows' frame
    // (Chats/StoreChatRows.h).
    void setStreamedOpenSession(const Session &session);
    // The locks of the chats still at work, and of those in `cutOff`: runs the quit ended keep
    // the files they were editing.
    QCoro::Task<void> reconstructLocks(QSet<SessionID> cutOff = {});
    QCoro::Task<void> reconcileTovrixTrunks();

    // Creating chats and messaging (AppStoreCreation.cpp, AppStoreMessaging.cpp).
    struct Augmented
    {
        QString text;
        QList<QueuedAttachment> attachments;
        bool failed = false; // the files could not be written (the banner says why)
    };
    QCoro::Task<Augmented> augmentWithAttachments(QString text, QList<PendingAttachment> attachments,
                                                  std::optional<QString> workingDirectory);
    [[nodiscard]] std::optional<Session> liveSession(const QString &branch) const;
    [[nodiscard]] RemoteChatSummary wireSummary(const Session &session, qint64 pendingApprovals) const;

    // Per-chat settings (AppStoreSettings.cpp).
    using SessionChange = std::function<QCoro::Task<void>(SessionController &)>;
    QCoro::Task<void> mutateSession(SessionID id, SessionChange change);
    QCoro::Task<void> mutateOpenSession(SessionChange change);
    QCoro::Task<void> restoreReclaimedWorktree(SessionID id);

    // The project registry (AppStoreRegistry.cpp).
    // One chat after another: locks, controller and observer, ship state, own container.
    QCoro::Task<void> stopSessions(QList<Session> chats);
    // One chat: controller and observer, ship state, own container; the teardown's failure text.
    QCoro::Task<std::optional<QString>> stopSession(SessionID id);
    void forgetShipState(const SessionID &id);
    // The folder of a Control project that may go with it: a proper descendant of the Control
    // folder, links resolved, that holds no other registered project.
    [[nodiscard]] std::optional<QString> removableControlFolder(const Project &project) const;

    // Deleting chats (AppStoreDeletion.cpp).
    QCoro::Task<void> cascadeChildren(SessionID id);
    // Cancels the chat's observer and drops its controller.
    void forgetController(const SessionID &id);
    // Removes <chat folder>/claude-home off the main thread; the transcript beside it stays.
    QCoro::Task<void> removeAgentHome(QString transcriptPath);

    // Sandbox containers of chats and the shared Control container (AppStoreSandbox.cpp).
    // One banner for every container that could not be removed; none for an empty list.
    void reportSandboxCleanupFailures(const QStringList &names);
    // Removes the shared Control containers once no loaded, unarchived chat of a project that
    // shares them has a controller.
    QCoro::Task<void> reapSharedControlContainerIfUnused();
    QCoro::Task<void> cleanupProjectContainers(ProjectID id, bool waitForActive);

    // Event ingest and the end of a run (AppStoreIngest.cpp).
    // Whether the chat is still this store's with this controller: a deletion may have run
    // while a task waited, and a write after it would bring the chat's row back.
    [[nodiscard]] bool stillHolds(const SessionID &id, const std::shared_ptr<SessionController> &controller) const;
    // Trunk chats count their trunk commits, the others their worktree; not published. Nothing
    // is stored for a chat deleted meanwhile.
    QCoro::Task<void> refreshDiffStat(SessionID id, std::shared_ptr<SessionController> controller);
    // A completed turn of a completed run: its own container goes, it ships, its locks go.
    QCoro::Task<void> settleCompletedTurn(SessionID id);
    QCoro::Task<void> releaseSandboxIfCompleted(SessionID id);
    QCoro::Task<void> shipIfCompleted(SessionID id);
    void publishFromController(const SessionID &id, const SessionController &controller);

    // The open chat.
    void openSessionIDDidChange(const std::optional<SessionID> &previous);
    static QCoro::Task<void> reloadOpenTask(QPointer<AppStore> store, std::shared_ptr<AsyncLatch<bool>> done);
    QCoro::Task<void> clearAutoShipFailedSeen(SessionID id);
    QCoro::Task<void> reconcileUnseenCompletion(SessionID id, SessionController::Snapshot snapshot);
    // Summaries of the open chat (AppStoreSummaries.cpp).
    void regenerateSummary();
    static QCoro::Task<void> summaryTask(QPointer<AppStore> store, std::shared_ptr<SessionController> controller,
                                         std::shared_ptr<IntelligenceProviding> provider, SessionID id, qint64 token);

    // Cues and the alarm (AppStore.cpp).
    void announceChatCue(const SessionSummary &row);
    void clearChatAlarm(const SessionID &id);

    Services m_services;

    // Projects and chats.
    ProjectListModel *m_projectsModel = nullptr;
    ProjectListModel *m_archivedProjectsModel = nullptr;
    QHash<ProjectID, Project> m_projectsByID;
    std::unique_ptr<StoreChatRows> m_rows; // Chats/StoreChatRows: the rows and the lists of them
    QHash<SessionID, std::shared_ptr<SessionController>> m_controllers;
    QHash<SessionID, CancellationToken> m_observers;
    QSet<SessionID> m_sessionsCreatedThisRun;

    // Selection, sheets, banner.
    bool m_quickTodoPresented = false;
    std::optional<ProjectID> m_quickTodoProjectID;
    std::optional<TodoID> m_editingTodoID;
    std::optional<SessionID> m_openSessionID;
    std::optional<ProjectID> m_openProjectID;
    std::optional<QString> m_lastError;
    std::optional<SessionID> m_lastErrorSessionID;
    QString m_homeDraft;

    // The open chat.
    std::unique_ptr<StoreOpenChat> m_openChat; // what the views show of it
    std::shared_ptr<AsyncLatch<bool>> m_reloadDone; // the latest load's end

    std::unique_ptr<StoreToolSummaries> m_toolSummaries; // of the open chat

    // Language-model work.
    std::shared_ptr<IntelligenceProviding> m_intelligence;
    std::unique_ptr<StoreNaming> m_naming; // Chats/StoreNaming: names and turn dispositions
    std::optional<RateLimit> m_latestRateLimit;

    // Defaults and housekeeping.
    std::optional<QString> m_defaultModel;
    std::optional<QString> m_defaultEffort;
    bool m_defaultAuto = false;
    bool m_defaultAutoShip = false;
    std::optional<double> m_autoArchiveIdleInterval;
    std::optional<double> m_archivedWorktreeCleanupInterval;
    bool m_autoArchivePolling = false;
    QSet<StatusProvider> m_enabledStatusProviders{StatusProvider::claude, StatusProvider::openai, StatusProvider::xai};

    std::unique_ptr<StoreCues> m_cues; // Chats/StoreCues: the cues and the alarm

    std::unique_ptr<StoreDashboard> m_dashboard; // Dashboard/StoreDashboard

    std::unique_ptr<StoreTodos> m_todos; // Todos/StoreTodos

    // Moves (Projects/StoreMoves) and clones.
    std::unique_ptr<StoreMoves> m_moves;
    bool m_cloning = false;
    CancellationToken m_cloneCancel;
    int m_cloneLowSpeedSeconds = 60;

    // Merge queue, locks, trunk.
    double m_autoshipShippedTTL = 300;
    PendingConflict *m_pendingConflict = new PendingConflict(this);
    std::chrono::milliseconds m_lockReconcileInterval{3000};
    std::chrono::milliseconds m_tovrixKeepWarmInterval{1000};
    std::chrono::milliseconds m_tovrixAutoIntegrateDelay{3000};

    std::unique_ptr<StoreRemote> m_remote; // Remote/StoreRemote, with the bridge phones reach
};

} // namespace kelvane
