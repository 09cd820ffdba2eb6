#pragma once

#include "Async/AsyncChannel.h"
#include "Async/AsyncLatch.h"
#include "Backends/Backend.h"
#include "Conflicts/LockUpdateResult.h"
#include "Credentials/GitHubCredentialConfig.h"
#include "Domain/AgentEvent.h"
#include "Domain/Approval.h"
#include "Metadata/SessionMetadataStore.h"
#include "Platform/SystemMemory.h"
#include "Records/Project.h"
#include "Records/QueuedMessage.h"
#include "Session/GuestCheckoutWatch.h"
#include "Records/Session.h"
#include "Sandbox/ContainerManager.h"
#include "Transcript/Transcript.h"
#include "Worktrees/Worktree.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUuid>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelvane {


class ContainerManager;
struct ProcessEnding;
class SettingsStore;

// The engine of one chat. It owns the chat's backend, transcript writer and record, the
// approvals that wait for an answer, the chat's events in memory, the subscribers, the current
// run and the messages queued behind it.
//
// A chat rebuilt at launch may leave its events on disk until something needs them: history()
// reads them then, and an ingestion, a turn or a revert reads them first, so that once loaded the
// history is the file's plus what was ingested since.
//
// An actor on the main event loop: its operations run one at a time and interleave only at
// their waits. Events are ingested strictly one after another, whatever their source, so the
// history, the transcript file and every subscriber see them in seq order. Create it with
// create(): runs and subscriptions hold it through shared pointers.
class SessionController final : public std::enable_shared_from_this<SessionController>
{
    struct Token
    {};

public:
    using Clock = std::function<Timestamp()>;

    struct Snapshot
    {
        Session session;
        QList<ApprovalRequest> pendingApprovals; // oldest createdAt first

        friend bool operator==(const Snapshot &, const Snapshot &) = default;
    };

    struct Parts
    {
        Session session;
        std::shared_ptr<AgentBackend> backend;
        std::shared_ptr<TranscriptWriter> transcript;
        std::shared_ptr<WorktreeManaging> worktreeManager; // may be null
        std::optional<Project> project;                    // a copy, as it was at construction
        std::optional<Worktree> worktree;
        std::shared_ptr<SessionMetadataStore> metadataStore; // null: nothing is saved anywhere
        bool conversational = true;                          // one run per user message; input during a run is queued
        QList<AgentEvent> initialHistory;
        Clock now = &Timestamp::now;
        SettingsStore *settings = nullptr; // required: std::invalid_argument without
        // False when the transcript could not be read whole at launch: the history then is
        // not the whole chat, and revert is refused.
        bool historyIsComplete = true;
        // What a sandboxed run takes from this machine. An empty reader gives nothing: no
        // GitHub credentials, no Control API key.
        std::function<QCoro::Task<GitHubCredentialConfig>()> gitHubCredentials;
        std::function<std::optional<QString>()> controlAPIKey;
        PhysicalMemoryProvider physicalMemory = &SystemMemory::physicalBytes;
        // Whether chats in a shared container can have guest users of their own (this process
        // runs as root); empty: asks the system.
        std::function<bool()> guestUsersAvailable;
        // The chats' containers, asked at the end of each run for the commits the agent made in
        // its own repository (a chat container's worktree); null: none are taken.
        std::shared_ptr<ContainerManager> containers;
        // True: initialHistory is ignored and the history is read from the transcript the first
        // time it is needed (whether it is whole is known then, and historyIsComplete ignored).
        bool historyOnDemand = false;
    };

    // Stores the parts and touches nothing: no file, process or database.
    [[nodiscard]] static std::shared_ptr<SessionController> create(Parts parts);
    SessionController(Token, Parts parts);
    ~SessionController();
    SessionController(const SessionController &) = delete;
    SessionController &operator=(const SessionController &) = delete;

    static constexpr QLatin1StringView kOrphanedApprovalReason{"The run ended before this request was answered."};
    static constexpr QLatin1StringView kSystemDecider{"system"};

    // ---- Reading ----

    [[nodiscard]] Snapshot snapshot() const;
    // Every event of the chat in order, read from the transcript off the main thread the first
    // time. A transcript that cannot be read gives the events ingested since (revert is then
    // refused).
    [[nodiscard]] QCoro::Task<QList<AgentEvent>> history();
    [[nodiscard]] bool isHistoryLoaded() const { return m_historyLoaded; }
    // The events in memory: the history once it is loaded, nothing before.
    [[nodiscard]] QList<AgentEvent> transcriptSoFar() const { return m_history; }
    [[nodiscard]] const Session &session() const { return m_session; }
    [[nodiscard]] bool hasWorktree() const { return m_worktree.has_value(); }
    [[nodiscard]] bool isSandboxed() const;
    // The allow-always scopes the chat's backend keeps.
    [[nodiscard]] QSet<AlwaysScope> allowAlwaysScopes() const;
    [[nodiscard]] bool allowsHostExec() const;
    [[nodiscard]] bool isRunActive() const { return m_run != nullptr; }
    [[nodiscard]] qsizetype subscriberCount() const { return qsizetype(m_subscribers.size()); }
    // Why the last transcript append failed; absent while appends succeed. A failed append,
    // or an event of a batch the file refused, leaves the event with its own seq and lastSeq
    // where it was.
    [[nodiscard]] const std::optional<QString> &transcriptFailure() const { return m_transcriptFailure; }

    // Every event ingested from now on, in order, without replay; unbounded. It ends at
    // shut-down (and at the end of a run of a non-conversational controller).
    [[nodiscard]] AgentEventStream subscribe();
    // Waits for the run task current at the call, finishRun() included; at once without one.
    [[nodiscard]] QCoro::Task<void> join();

    // ---- Runs ----

    // What is appended to the agent's system prompt on every run; absent when nothing.
    [[nodiscard]] std::optional<QString> appendedSystemPrompt() const;
    // The usage the history holds for the agent's session of this id, added up (saturating);
    // absent when it holds none.
    [[nodiscard]] std::optional<Usage> agentSessionUsage(const QString &backendSessionID) const;
    [[nodiscard]] std::optional<QString> tovrixSystemPrompt() const;
    [[nodiscard]] static QString tovrixVersionControlGuidance(const QString &base, const QString &trunkBranch);
    [[nodiscard]] static QString sandboxWithoutHostExecText();
    [[nodiscard]] static QString sandboxWithHostExecText();
    // Part of both: what the walls around submodules do to a move.
    [[nodiscard]] static QString sandboxSubmoduleMovesText();
    // What the chat says of the processes a sandboxed run left running: how many were ended, and
    // whether the container was stopped for what outlived that; empty for none.
    [[nodiscard]] static QString leftoverProcessesText(const ProcessEnding &ending);
    // After a sandboxed run: every process it left in its container (its agent user's, in a
    // shared one) is ended, before anything looks at what it wrote, and the transcript says so.
    // The run's end calls it, and so does the trunk before its own look; a call while one is
    // under way waits for that one.
    QCoro::Task<void> endLeftoverProcesses();
    // The files the last stop of the chat's sandbox for a full disk named; nullopt without one
    // (or without a sandbox).
    [[nodiscard]] std::optional<SpaceStop> spaceStop() const;
    // Removes one of them (ContainerManager::removeLeftFile).
    [[nodiscard]] QCoro::Task<LeftFileRemoval> removeLeftFile(quint64 stopID, qsizetype index);

    // The chat's agent home: "claude-home" beside the transcript file, links resolved.
    [[nodiscard]] QString claudeHomePath() const;

    // Starts the first run with a prompt; ignored while a run is active or being started.
    void start(const AgentInput &prompt);
    // Continues the agent's own session without a prompt; ignored without one.
    void resume();

    // ---- Input and the queue ----

    // Sends or queues one user message. Throws BackendError::unsupported while a revert runs
    // (the message would start a turn on the history being replaced), and in the
    // non-conversational form the backend's send() error.
    QCoro::Task<void> sendInput(AgentInput input, std::optional<QueuedMessage> display = std::nullopt);
    // Empties the queue; its preview text, or nothing when it was empty.
    std::optional<QString> cancelQueuedInput();
    // Removes the first queued message with that id and returns its display copy.
    std::optional<QueuedMessage> cancelQueuedMessage(const QUuid &id);

    // ---- Approvals, interrupt, notes, shut-down ----

    // Answered by the backend; its error is thrown unchanged. Nothing is recorded here: the
    // resolution comes back on the run's stream.
    QCoro::Task<void> respondToApproval(ApprovalID id, Decision decision);
    // A paired device's answer, recorded as its id's; false when the approval was answered first.
    QCoro::Task<bool> respondToApprovalAs(ApprovalID id, Decision decision, QString deviceID);
    QCoro::Task<void> interrupt();
    // The requests the transcript still holds open once no run is left to answer them (a run
    // the application's end cut off): each is denied as the end of a run denies its own, in the
    // order they were asked. Nothing while a turn is busy. Meant for a chat whose status is an
    // ended run's (interrupted): the answers leave such a status as it is.
    QCoro::Task<void> closeApprovalsLeftOpen();
    // The end of a run the application's quit cut off, written at the next launch: its open
    // requests are closed as above, then the transcript says the run ended at the quit.
    QCoro::Task<void> closeRunEndedByQuit();
    QCoro::Task<void> note(QString text, std::optional<QString> icon = std::nullopt, bool autoshipShipped = false,
                           bool lockEvent = false, std::optional<NoteLock> lock = std::nullopt);
    // Stops the chat for good: cancels the run and waits for its task, stops the backend,
    // closes the transcript and ends every subscription. What is ingested from the start of the
    // shut-down on reaches neither the file nor a subscriber.
    QCoro::Task<void> shutdown();

    // ---- Revert ----

    // Rolls the chat back to just before the user message with this seq and returns its text.
    // Nothing when a run is active or being started, when seq names no user message, when the
    // history read at launch was not the whole transcript (it would be cut to that), once an
    // append has failed (the history holds events the file lacks, numbered on their own), or
    // when the file cannot be rewritten (the chat is left as it was).
    QCoro::Task<std::optional<QString>> revert(quint64 seq);
    [[nodiscard]] bool isReverting() const { return m_reverting; }
    // The agent's own session file of this chat, when one exists.
    [[nodiscard]] std::optional<QString> locateNativeTranscript() const;
    // The same with the agent home (or the user's own folder) it lies below: no link below that
    // folder is followed to find it, nor to rewrite it.
    struct NativeTranscript
    {
        QString root;
        QString path;
    };
    [[nodiscard]] std::optional<NativeTranscript> locateNativeTranscriptBelowRoot() const;
    // Every scalar that is not an ASCII letter or digit becomes "-".
    [[nodiscard]] static QString claudeProjectDirName(const QString &path);
    [[nodiscard]] static bool isRealUserPrompt(QByteArrayView line);
    // Keeps the first n real prompts and what follows them up to the next one; empty lines
    // dropped; written atomically, read and written without following a link below root (the
    // agent's home, which a guest writes). False when the file was left as it was.
    static bool truncateNativeTranscript(const QString &root, const QString &path, qsizetype keepingRealUserPrompts);

    // ---- Chat settings ----
    // Each changes the record, stamps updatedAt where its rule says so, and saves it (a save
    // failure is ignored). A refused call, or one that changes nothing, neither stamps nor saves.
    // They publish nothing.

    QCoro::Task<void> rename(QString title); // trimmed; blank refused
    QCoro::Task<void> setModel(std::optional<QString> model);
    // In a Control project a Zezariruv chat only moves between the Zezariruv words.
    QCoro::Task<void> setEffort(std::optional<QString> effort);
    QCoro::Task<void> setSummary(QString summary);
    // Only while awaiting input, and only a different value.
    QCoro::Task<void> setDisposition(TurnDisposition disposition);
    QCoro::Task<void> setAuto(bool on);     // off also turns autoship off
    QCoro::Task<void> setAutoShip(bool on); // on: Control projects only; turns auto on, clears both outcomes
    QCoro::Task<void> setShipBranch(std::optional<QString> branch); // trimmed; blank clears
    QCoro::Task<void> markAutoShipFailed();                         // autoship off
    QCoro::Task<void> clearAutoShipFailed();                        // no stamp
    QCoro::Task<void> markAutoShipConflict();                       // autoship stays
    QCoro::Task<void> clearAutoShipConflict();                      // no stamp
    QCoro::Task<void> setUnseenCompletion(bool unseen);             // no stamp
    QCoro::Task<void> setFavorite(bool favorite);
    QCoro::Task<void> setArchived(bool archived); // keeps an earlier archive time
    QCoro::Task<void> setParent(std::optional<QString> ref, std::optional<SessionID> sessionID);
    // The diff statistics of the store's refresh; no stamp, so a refresh never reorders chats.
    QCoro::Task<void> setDiffStat(std::optional<DiffStat> diffStat);

    // ---- Git ----
    // Each hands the work to the worktree manager and passes its failures on unchanged. Without
    // a manager or worktree, refreshStatus, diff and integrate throw BackendError::unsupported
    // ("SessionController has no git context"); integrate without a project throws "no project
    // configured". The others then answer with nothing to report.

    // Copies the counts into the record and stamps it; nothing is saved or published.
    QCoro::Task<WorktreeStatus> refreshStatus();
    QCoro::Task<Diff> diff(DiffOptions options);
    // The chat's files its parent branch lacks.
    QCoro::Task<QStringList> unmergedFiles();
    // Those of the given paths that are among them.
    QCoro::Task<QStringList> unmergedAmong(QStringList paths);
    // The chat's files its ship target lacks.
    QCoro::Task<QStringList> shippableFiles();
    // Commits leftover work (by default as "Kelvane: <title>"), then integrates into the given
    // target, or without one into the ship target as it is after that commit. Records nothing.
    QCoro::Task<IntegrationResult> integrate(IntegrationStrategy strategy,
                                             std::optional<CommitOption> commit = std::nullopt,
                                             WorktreeCallback onCommit = {}, WorktreeCallback onStash = {},
                                             WorktreeCallback onSync = {}, SignedCommitCallback onSigned = {},
                                             std::optional<GitRef> into = std::nullopt);
    // Merges the parent, then the ship target when it differs, for newly granted paths. Stops
    // at the first conflict; a branch that fails or refuses the merge counts as a conflict in
    // every requested file. Never fails.
    // In a sandboxed run, an update that would bring a submodule the run's container has no
    // wall for waits for the run's end (the grant counts it a conflict) and is said in the chat.
    QCoro::Task<LockUpdateResult> updateFromParent(QStringList requestedFiles);
    // The notes of an update held back for its submodules, and of its merge at the run's end.
    [[nodiscard]] static QString updateHeldBackText(const QStringList &submodules);
    [[nodiscard]] static QString heldBackUpdateMergedText(const LockUpdateResult &result);
    // Shuts the chat down, then removes its worktree and branch.
    QCoro::Task<void> discard(bool force);

    // Present and nothing but white space and line breaks.
    [[nodiscard]] static bool isBlankAPIKey(const std::optional<QString> &value);

    // ---- The agent home of a sandboxed chat ----
    // Each ignores every file-system failure. Secret files are created 0600 and replace what
    // is at their path by a rename, so a link the agent left there is never followed.

    // The user's ~/.claude, without what is private to one machine, into a new agent home.
    static void seedClaudeHomeTemplate(const QString &home);
    // ~/<hostDir> into <home>/<hostDir>, once: nothing when the copy exists already. 0700.
    static void seedAgentHome(const QString &hostDir, const QSet<QString> &skipping, const QString &home);
    // Writes what an agent is handed of this machine's Claude login into the home (nothing
    // there when there is no login to hand). Nothing is ever read back from it.
    static void exportLoginCredentials(const QString &home);
    // Writes .claude.json into the home unless something is there already.
    static void ensureClaudeConfigFile(const QString &home);
    // The user's ~/.claude.json without "projects"; without a usable one, onboarding done.
    [[nodiscard]] static QByteArray claudeConfigSeed(const std::optional<QByteArray> &hostConfig);

    // The status after an event, for this controller.
    [[nodiscard]] SessionStatus derivedStatus(SessionStatus current, const AgentEvent::Kind &kind) const;

private:
    struct Run;
    // One step of a run's stream as the run task reads it: an event, or the error it ended with.
    struct Pumped
    {
        std::optional<AgentEvent> event;
        std::exception_ptr error;
    };
    using Feed = AsyncChannel<Pumped>;
    struct QueueEntry
    {
        AgentInput input;
        QueuedMessage display;
    };

    [[nodiscard]] AgentEvent makeEvent(AgentEvent::Kind kind) const;
    [[nodiscard]] AgentEvent userTextEvent(const QString &text);
    [[nodiscard]] QString workingDirectory() const;
    [[nodiscard]] bool orchestraActive() const;
    [[nodiscard]] bool inControlFolder() const;
    // What a sandboxed run's container is made of, read on the event loop; the agent home is
    // then made and seeded off it, and the container completed there.
    struct SandboxPlan;
    using Opener = std::function<AgentEventStream(std::optional<ContainerSpec>)>;
    // Absent for a chat that does not run in the sandbox.
    [[nodiscard]] std::optional<SandboxPlan> sandboxPlan() const;
    // Creates and seeds the agent home; blocks on the disk and on the login's lock.
    [[nodiscard]] static ContainerSpec prepareContainer(const SandboxPlan &plan);
    // The run's stream: opened at once without a sandbox, else once the container's agent home
    // is ready, with the events handed through.
    [[nodiscard]] AgentEventStream openStream(Opener open);
    struct Preparation
    {
        AsyncLatch<bool> ready;
        bool opened = false;      // the backend has the run
        bool interrupted = false; // stopped before that: the run ends without an agent
    };
    // Whether the run's end sets aside what the guest puts in the checkout it works in (and the
    // checkout is followed during the run): as setAsideGuestRepositories() decides.
    [[nodiscard]] bool setsAsideInWorkdir(const SandboxPlan &plan) const;
    [[nodiscard]] static std::optional<GuestCheckoutWatch::Checkout> followedCheckout(const SandboxPlan &plan);
    static QCoro::Task<void> noteFrom(std::weak_ptr<SessionController> weak, QString text);
    QCoro::Task<void> stopCheckoutWatch();
    static QCoro::Task<void> openWhenPrepared(std::weak_ptr<SessionController> weak, std::shared_ptr<SandboxPlan> plan,
                                              Opener open, AsyncChannel<AgentEvent>::Sender sender,
                                              std::shared_ptr<Preparation> preparation);
    [[nodiscard]] GitRef shipTarget(const Project &project) const;
    [[nodiscard]] QList<GitRef> updateOnGrantSources(const Project &project) const;
    [[nodiscard]] bool hasGitContext() const { return m_worktreeManager && m_worktree; }
    [[nodiscard]] SettingsStore &settings() const;

    void consume(AgentEventStream stream, std::optional<QString> injectedText);
    static QCoro::Task<void> pump(AgentEventStream stream, Feed::Sender feed);
    static QCoro::Task<void> runTask(std::shared_ptr<SessionController> self, std::shared_ptr<Run> run,
                                     Feed::Receiver feed, std::optional<QString> injectedText);
    void startConversationalTurn(const AgentInput &input);
    static QCoro::Task<void> resumeWhenLoaded(std::shared_ptr<SessionController> self);

    // Reads the transcript into the history unless it is loaded; one read for every caller.
    QCoro::Task<void> loadHistory();
    QCoro::Task<void> ingest(AgentEvent event);
    QCoro::Task<void> ingestAll(QList<AgentEvent> events);
    QCoro::Task<void> ingestNow(QList<AgentEvent> events);
    QCoro::Task<void> writeCheckpoint(const AgentEvent &event);
    void publish(const AgentEvent &event);
    QCoro::Task<void> resolveOrphanedApprovals(QString reason);
    QCoro::Task<void> finishRun();
    QCoro::Task<void> drainQueue();
    // Clears the set-id bits of what a sandboxed agent left in its worktree and home.
    QCoro::Task<void> stripGuestSetIds();
    // The commits the agent made in its own repository, taken from its container onto the
    // chat's branch; a refusal is logged, and the work in its files still lands.
    QCoro::Task<void> takeGuestCommits();
    // After a sandboxed run: the repositories the agent made in its checkout are moved out of
    // git's way, and the transcript says where.
    QCoro::Task<void> setAsideGuestRepositories();
    // As a sandboxed run starts: what its container could not bound, once while it stays so.
    QCoro::Task<void> noteSandboxBounds(QString container);
    // Gives back the holds a run took on its container.
    void releaseHeldContainers();
    // behind: later appends do not wait for the disk (TranscriptWriter::syncBehind).
    QCoro::Task<void> flushTranscript(bool behind = false);
    void finishSubscribers();
    void refreshQueuedState();
    void settleAfterQueueChange();
    void removeSubscriber(const QUuid &key);
    QCoro::Task<void> saveRecord(bool stamp);
    [[nodiscard]] bool turnBusy() const { return m_run != nullptr || m_turnStarting || m_reverting; }

    // Fixed at construction.
    const std::shared_ptr<AgentBackend> m_backend;
    const std::shared_ptr<TranscriptWriter> m_transcript;
    const Clock m_now;
    const bool m_conversational;
    const std::shared_ptr<WorktreeManaging> m_worktreeManager;
    const std::optional<Project> m_project;
    std::optional<Worktree> m_worktree;
    const std::shared_ptr<SessionMetadataStore> m_metadataStore;
    SettingsStore *const m_settings;
    const std::function<QCoro::Task<GitHubCredentialConfig>()> m_gitHubCredentials;
    const std::function<std::optional<QString>()> m_controlAPIKey;
    const PhysicalMemoryProvider m_physicalMemory;
    const std::function<bool()> m_guestUsersAvailable;
    const std::shared_ptr<ContainerManager> m_containers;

    Session m_session;
    // In the order they were raised; a repeated id replaces its entry in place.
    QList<std::pair<ApprovalID, ApprovalRequest>> m_pendingApprovals;
    QList<AgentEvent> m_history;
    bool m_historyLoaded = true;
    std::optional<AsyncLatch<bool>> m_historyLoading; // while the transcript is being read
    std::vector<std::pair<QUuid, AsyncChannel<AgentEvent>::Sender>> m_subscribers;
    std::shared_ptr<Run> m_run;     // present while a run is active
    std::shared_ptr<Run> m_runTask; // the task of the last run, until it has ended
    qint64 m_userTurnCount = 0;
    QList<QueueEntry> m_pendingQueue;

    // Set from the moment a send or the end of a run decides to start a turn until the run is
    // stored, so that a message arriving in between is queued instead of starting a second run.
    bool m_turnStarting = false;
    bool m_reverting = false;
    bool m_historyIsComplete;
    bool m_shutDown = false;
    // Set when the agent home of the latest run is ready; shut-down waits for it, so that no
    // file is written into the chat's folder after it.
    std::shared_ptr<Preparation> m_preparation;
    // The containers held from a run's start until its end has taken the agent's commits.
    QStringList m_heldContainers;
    // While a sandboxed run goes on: the checkout its guest writes, followed (GuestCheckoutWatch).
    std::shared_ptr<GuestCheckoutWatch> m_checkoutWatch;
    std::optional<AsyncLatch<bool>> m_leftoversEnding; // while endLeftoverProcesses() runs
    // The files of the grants whose update waits for the run's end (updateFromParent).
    std::optional<QStringList> m_updateHeldBack;
    bool m_runEnding = false; // from a run's end until its leftovers are ended and set aside
    QCoro::Task<void> updateHeldBackFromParent();
    // The end of the last ingestion; the next one waits for it.
    AsyncLatch<bool> m_ingestTail;
    std::optional<QString> m_transcriptFailure;
    // Why the file could not take an append (a full disk): the chat lacks events on the disk
    // that it showed, and takes no new turn until a line telling of the gap is written.
    std::optional<QString> m_writeFailure;
    // The flush of the last turn's or run's end, not awaited by the stream (the writer's own
    // order puts every later flush and the close after it).
    std::optional<QCoro::Task<void>> m_flushBehind;
    // An append failed, or a revert could not rewrite the file: the history and the file no
    // longer agree, and a revert would rewrite the file from a history it cannot trust.
    bool m_historyAheadOfFile = false;
};

} // namespace kelvane
