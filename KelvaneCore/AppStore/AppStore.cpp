/*
 * Builds the application's central store out of smaller parts and presents them as one object. The
 * constructor fills in missing services, creates each part with a Host of callbacks that lead back
 * into the store, and forwards the parts' signals as the store's own, so listeners need to know
 * only the store. State kept here directly changes through setters that write and signal only on a
 * real difference. The text variants for QML turn an empty string into "none" and then go through
 * those same setters.
 */
#include "AppStore.h"

#include "AppStore/Remote/AppStoreBridge.h"
#include "AppStore/Chats/StoreChatRows.h"
#include "AppStore/Chats/StoreCues.h"
#include "AppStore/Chats/StoreNaming.h"
#include "AppStore/Chats/StoreToolSummaries.h"
#include "AppStore/Dashboard/StoreDashboard.h"
#include "AppStore/Projects/StoreMoves.h"
#include "AppStore/Remote/StoreRemote.h"
#include "AppStore/Todos/StoreTodos.h"
#include "Settings/SettingsStore.h"

#include <stdexcept>

namespace kelvane {

namespace {

// Stores the value and tells whether it changed; an equal value is not written at all.
template<class T>
bool assign(T &slot, T value)
{
    // Callers emit their signal after this returns true, so a listener that reads the property
    // back already finds the new value.
    if (slot == value)
        return false;
    slot = std::move(value);
    return true;
}

// The inverse of idText: no id becomes "", and "" becomes no id again.
template<class ID>
std::optional<ID> idFromText(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    return ID(text);
}

template<class ID>
QString idText(const std::optional<ID> &id)
{
    return id ? id->rawValue() : QString();
}

std::optional<QString> textOrNone(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// The launch scan's figures of each chat read.
QCoro::Task<QHash<SessionID, ActivityCacheEntry>> rescanActivity(QList<std::pair<SessionID, QString>> chats,
                                                                 int parallelism)
{
    // The list is taken by value because a coroutine's reference parameter could dangle once it
    // has been suspended. The copy lives in the coroutine itself.
    auto scanning = AppStore::prepareSessions(std::move(chats), QTimeZone::systemTimeZone(), parallelism);
    const QHash<SessionID, PreparedSession> scanned = co_await scanning;
    QHash<SessionID, ActivityCacheEntry> read;
    read.reserve(scanned.size());
    // Only the four figures the activity cache needs are copied. A chat missing from the scan's
    // result gets no entry.
    for (auto it = scanned.cbegin(); it != scanned.cend(); ++it) {
        ActivityCacheEntry entry;
        entry.messageCount = it->messageCount;
        entry.activityByDay = it->activityByDay;
        entry.tokenCount = it->tokenCount;
        entry.tokensByDay = it->tokensByDay;
        read.insert(it.key(), std::move(entry));
    }
    co_return read;
}

AppStore::Services withSettings(AppStore::Services services)
{
    // Runs in the initializer list, so a missing settings store throws before the constructor's
    // body starts, and settings() can dereference the pointer without a test.
    if (!services.settings)
        throw std::invalid_argument("AppStore needs a settings store");
    return services;
}

} // namespace

// The order of the body matters: defaults are filled in before the parts that copy services are
// built. The Host callbacks hold a plain `this`, so no part may outlive the store, and a callback
// must not reach for a part that has not been created yet.
AppStore::AppStore(Services services, QObject *parent)
    : QObject(parent)
    , m_services(withSettings(std::move(services)))
    , m_projectsModel(new ProjectListModel(this))
    , m_archivedProjectsModel(new ProjectListModel(this))
    , m_openChat(std::make_unique<StoreOpenChat>())
    , m_intelligence(std::make_shared<HeuristicIntelligence>())
{
    // Created before the rows, whose first callback ends in announceChatCue and uses this pointer.
    m_cues = std::make_unique<StoreCues>();
    m_rows = std::make_unique<StoreChatRows>(StoreChatRows::Host{
        [this](const SessionSummary &row) { announceChatCue(row); },
        [this] { m_openChat->announceSession(); },
    });
    connect(m_rows.get(), &StoreChatRows::summariesChanged, this, &AppStore::summariesChanged);
    connect(m_rows.get(), &StoreChatRows::recentChatLimitChanged, this, &AppStore::recentChatLimitChanged);
    // Q_ASSERT is compiled out of ordinary release builds, so the caller has to supply both;
    // missing settings, by contrast, throw in every build.
    Q_ASSERT(m_services.database);
    Q_ASSERT(m_services.backendFactory);
    // From here on several services left out by the caller get a default object, so later code can
    // call them without a null test.
    if (!m_services.now)
        m_services.now = &Timestamp::now;
    if (!m_services.containers)
        m_services.containers = std::make_shared<NoContainerHousekeeping>();
    if (!m_services.containerAvailability)
        m_services.containerAvailability = std::make_shared<NoContainerEngine>();
    if (!m_services.locks)
        m_services.locks = std::make_shared<NoLockCoordination>();
    if (!m_services.trunk)
        m_services.trunk = std::make_shared<NoTrunkCoordination>();
    if (!m_services.remote)
        m_services.remote = std::make_shared<NoRemoteBroadcasts>();
    // Every push goes to a running sync host as well as to the sink given.
    const auto feed = std::make_shared<SyncBroadcastFeed>(m_services.remote);
    // The feed has already been given the original sink, or its default, and now takes its slot.
    // Whatever uses the remote service afterwards goes through the feed, and StoreRemote below
    // gets the same feed object.
    m_services.remote = feed;
    m_remote = std::make_unique<StoreRemote>(StoreRemote::Host{
        m_services.sync,
        feed,
        std::make_shared<AppStoreBridge>(*this),
        [this](QString text) { setLastError(std::move(text)); },
    });
    connect(m_remote.get(), &StoreRemote::syncHostNameChanged, this, &AppStore::syncHostNameChanged);
    connect(m_remote.get(), &StoreRemote::syncRunningChanged, this, &AppStore::syncRunningChanged);
    connect(m_remote.get(), &StoreRemote::syncIdentityTemporaryChanged, this, &AppStore::syncIdentityTemporaryChanged);
    connect(m_remote.get(), &StoreRemote::pairedDevicesChanged, this, &AppStore::pairedDevicesChanged);
    connect(m_remote.get(), &StoreRemote::pairingQRChanged, this, &AppStore::pairingQRChanged);
    // setEnabledStatusProviders calls this service without a test, so the slot must be filled.
    if (!m_services.statusRefresh)
        m_services.statusRefresh = std::make_shared<NoStatusRefresh>();
    if (!m_services.usagePolling)
        m_services.usagePolling = [] { return false; };
    // A monitor, when given, replaces both the status refresh and the polling answer, even if the
    // caller supplied its own.
    if (const std::shared_ptr<ProviderStatusMonitor> monitor = m_services.providerStatus) {
        m_services.statusRefresh = monitor;
        // The weak pointer keeps this function from prolonging the monitor's life. Once the
        // monitor is gone, the answer is false.
        m_services.usagePolling = [weak = std::weak_ptr(monitor)] {
            const auto held = weak.lock();
            return held && held->quotaPolling();
        };
        // The failover moves the default of new chats, and only that.
        QPointer<AppStore> self(this);
        // The monitor is shared and may outlive the store, so both callbacks go through a
        // QPointer. After the store's end, reading gives none and writing does nothing.
        monitor->bindDefaultModel({[self] { return self ? self->m_defaultModel : std::nullopt; },
                                   [self](std::optional<QString> model) {
                                       // Goes through the setter, so a failover to the model
                                       // already set emits no signal.
                                       if (self)
                                           self->setDefaultModel(std::move(model));
                                   }});
        // Hands over the set the store starts with; later changes reach the monitor through
        // setEnabledStatusProviders.
        monitor->setEnabledProviders(m_enabledStatusProviders);
    }
    // The services are copied in at this point, so replacing one in m_services later would not
    // reach the moves. The project list is put together anew on each call and includes archived
    // projects.
    m_moves = std::make_unique<StoreMoves>(StoreMoves::Host{
        m_services.database,
        m_services.settings,
        [this] { return now(); },
        m_services.relocation,
        m_services.moveStepHook,
        [this](const ProjectID &id) { return project(id); },
        [this] { return projects() + archivedProjects(); },
        [this](QString text) { setLastError(std::move(text)); },
        [this](QList<Session> chats) { return stopSessions(std::move(chats)); },
        [this] { return loadSessions(); },
        [this] { return loadProjects(); },
    });
    connect(m_moves.get(), &StoreMoves::movesChanged, this, &AppStore::movesChanged);
    // The open chat has existed since the initializer list, but its signals reach the store's
    // listeners only from here on.
    connect(m_openChat.get(), &StoreOpenChat::transcriptChanged, this, &AppStore::openTranscriptChanged);
    connect(m_openChat.get(), &StoreOpenChat::transcriptAppended, this, &AppStore::openTranscriptAppended);
    connect(m_openChat.get(), &StoreOpenChat::transcriptVersionChanged, this, &AppStore::openTranscriptVersionChanged);
    connect(m_openChat.get(), &StoreOpenChat::approvalsChanged, this, &AppStore::openApprovalsChanged);
    connect(m_openChat.get(), &StoreOpenChat::sessionChanged, this, &AppStore::openSessionChanged);
    connect(m_openChat.get(), &StoreOpenChat::summaryChanged, this, &AppStore::openSummaryChanged);
    connect(m_openChat.get(), &StoreOpenChat::summarizingChanged, this, &AppStore::summarizingChanged);
    connect(m_openChat.get(), &StoreOpenChat::summaryTokenChanged, this, &AppStore::summaryTokenChanged);
    // The return type of the first callback is spelled out because a lambda would otherwise return
    // the transcript by value and copy it on each call. The worktree path is none while no chat is
    // open. The language-model provider is fetched on each call, so a later setIntelligence takes
    // effect without rebuilding this part.
    m_toolSummaries = std::make_unique<StoreToolSummaries>(StoreToolSummaries::Host{
        [this]() -> const QList<AgentEvent> & { return m_openChat->transcript(); },
        [this] { return m_openChat->transcriptVersion(); },
        [this] { return m_openChat->session() ? m_openChat->session()->worktreePath : std::nullopt; },
        [this] { return m_intelligence; },
    });
    connect(m_toolSummaries.get(), &StoreToolSummaries::historicalToolGroupSignaturesChanged, this,
            &AppStore::historicalToolGroupSignaturesChanged);
    connect(m_toolSummaries.get(), &StoreToolSummaries::toolSummaryCachesChanged, this,
            &AppStore::toolSummaryCachesChanged);
    connect(m_toolSummaries.get(), &StoreToolSummaries::toolSummaryLinesChanged, this,
            &AppStore::toolSummaryLinesChanged);
    connect(m_toolSummaries.get(), &StoreToolSummaries::summarizeToolCallsChanged, this,
            &AppStore::summarizeToolCallsChanged);
    connect(m_toolSummaries.get(), &StoreToolSummaries::toolSummaryScopeChanged, this,
            &AppStore::toolSummaryScopeChanged);
    connect(m_cues.get(), &StoreCues::soundHookChanged, this, &AppStore::chatStatusSoundHookChanged);
    connect(m_cues.get(), &StoreCues::alarmHookChanged, this, &AppStore::chatAlarmHookChanged);
    connect(m_cues.get(), &StoreCues::alarmingSessionsChanged, this, &AppStore::alarmingSessionsChanged);
    connect(m_cues.get(), &StoreCues::lastChatCueStateChanged, this, &AppStore::lastChatCueStateChanged);
    // Naming reaches controllers and publishes its results only through these callbacks, so the
    // store keeps hold of its own controllers and rows.
    m_naming = std::make_unique<StoreNaming>(StoreNaming::Host{
        [this] { return m_intelligence; },
        [this](const SessionID &id) { return controller(id); },
        [this](const SessionID &id, const std::shared_ptr<SessionController> &held) { return stillHolds(id, held); },
        [this](const SessionID &id, const SessionController &held) { publishFromController(id, held); },
        [this](SessionID id, SessionController::Snapshot snapshot) {
            return reconcileUnseenCompletion(std::move(id), std::move(snapshot));
        },
        [this](SessionID id) { return settleCompletedTurn(std::move(id)); },
    });
    connect(m_naming.get(), &StoreNaming::namedSessionsChanged, this, &AppStore::namedSessionsChanged);
    connect(m_naming.get(), &StoreNaming::firstMessagesChanged, this, &AppStore::firstMessagesChanged);
    connect(m_naming.get(), &StoreNaming::autoTitlesChanged, this, &AppStore::autoTitlesChanged);
    connect(m_naming.get(), &StoreNaming::renamedSessionsChanged, this, &AppStore::renamedSessionsChanged);
    m_dashboard = std::make_unique<StoreDashboard>(StoreDashboard::Host{
        m_services.database,
        [this](QList<std::pair<SessionID, QString>> chats) {
            // The parallelism is read when a rescan starts. The coroutine gets all it needs by
            // value and does not touch the store afterwards.
            return rescanActivity(std::move(chats), m_services.scanParallelism);
        },
    });
    connect(m_dashboard.get(), &StoreDashboard::dashboardChanged, this, &AppStore::dashboardChanged);
    connect(m_dashboard.get(), &StoreDashboard::activityByDayChanged, this, &AppStore::activityByDayChanged);
    connect(m_dashboard.get(), &StoreDashboard::tokensByDayChanged, this, &AppStore::tokensByDayChanged);
    // The two project callbacks return references to the store's own containers, again with a
    // written return type to avoid copies. What they return is a live view, not a snapshot.
    m_todos = std::make_unique<StoreTodos>(StoreTodos::Host{
        m_services.database,
        [this] { return now(); },
        [this] { return m_intelligence; },
        [this]() -> const QList<Project> & { return projects(); },
        [this]() -> const QHash<ProjectID, Project> & { return m_projectsByID; },
        [this](QString text) { setLastError(std::move(text)); },
    });
    connect(m_todos.get(), &StoreTodos::todosChanged, this, &AppStore::todosChanged);
    connect(m_todos.get(), &StoreTodos::todoDigestsChanged, this, &AppStore::todoDigestsChanged);
    connect(m_todos.get(), &StoreTodos::triageSortEnabledChanged, this, &AppStore::triageSortEnabledChanged);
    connect(m_todos.get(), &StoreTodos::triagingChanged, this, &AppStore::triagingChanged);
}

// The body runs before any member is destroyed, so the tokens are cancelled while the parts are
// still there.
AppStore::~AppStore()
{
    // The observers hold the store weakly; cancelling lets each end at its next event.
    for (const CancellationToken &token : std::as_const(m_observers))
        token.cancel();
}

SettingsStore &AppStore::settings() const
{
    return *m_services.settings;
}

std::optional<Project> AppStore::project(const ProjectID &id) const
{
    // Returns a copy, so the caller's project does not follow later changes. An unknown id gives
    // none and leaves the map as it was.
    const auto found = m_projectsByID.constFind(id);
    if (found == m_projectsByID.cend())
        return std::nullopt;
    return *found;
}

const QSet<SessionID> &AppStore::namedSessions() const
{
    // A reference into the naming part, valid no longer than the store.
    return m_naming->named();
}

std::optional<SessionSummary> AppStore::summary(const SessionID &id) const
{
    return m_rows->row(id);
}

// ---- Selection, sheets, banner ----

void AppStore::setQuickTodoPresented(bool presented)
{
    // Setting the present value again is silent, which also stops two properties bound to each
    // other from signalling in circles. The setters below follow the same pattern.
    if (assign(m_quickTodoPresented, presented))
        emit quickTodoPresentedChanged();
}

void AppStore::setQuickTodoProjectID(std::optional<ProjectID> id)
{
    if (assign(m_quickTodoProjectID, std::move(id)))
        emit quickTodoProjectIDChanged();
}

void AppStore::setEditingTodoID(std::optional<TodoID> id)
{
    if (assign(m_editingTodoID, std::move(id)))
        emit editingTodoIDChanged();
}

void AppStore::setOpenSessionID(std::optional<SessionID> id)
{
    // Copied before the assignment overwrites it, because the follow-up needs to know which chat
    // was left.
    std::optional<SessionID> previous = m_openSessionID;
    if (assign(m_openSessionID, std::move(id)))
        emit openSessionIDChanged();
    // Stands outside the test on purpose of order and repetition: it runs after the signal, and
    // also when the same id is set again, in which case the previous and the current id are equal.
    openSessionIDDidChange(previous);
}

void AppStore::setOpenProjectID(std::optional<ProjectID> id)
{
    if (assign(m_openProjectID, std::move(id)))
        emit openProjectIDChanged();
}

void AppStore::setLastError(std::optional<QString> text)
{
    // Kept because the next line moves the text away and the report below still needs it.
    const std::optional<QString> shown = text;
    const bool changed = assign(m_lastError, std::move(text));
    if (changed)
        emit lastErrorChanged();
    // Reports every error, repeated or not. Setting "A" twice emits lastErrorChanged once and
    // errorReported twice; clearing with none emits only lastErrorChanged.
    if (shown)
        emit errorReported(*shown);
    // The chat belonged to the previous text.
    if (changed && m_lastErrorSessionID) {
        // A caller that wants to tie an error to a chat must therefore set the text first and the
        // chat second, as a new text wipes the chat. Repeating the same text leaves it in place.
        m_lastErrorSessionID.reset();
        emit lastErrorSessionIDChanged();
    }
}

void AppStore::setLastErrorSessionID(std::optional<SessionID> id)
{
    if (assign(m_lastErrorSessionID, std::move(id)))
        emit lastErrorSessionIDChanged();
}

void AppStore::setHomeDraft(QString text)
{
    if (assign(m_homeDraft, std::move(text)))
        emit homeDraftChanged();
}

// ---- Language-model work ----

void AppStore::setIntelligence(std::shared_ptr<IntelligenceProviding> provider)
{
    // A null provider selects the heuristic one, so m_intelligence is never null and the parts can
    // use it unchecked. The signal goes out on every call, even for the same provider.
    m_intelligence = provider ? std::move(provider) : std::make_shared<HeuristicIntelligence>();
    emit intelligenceChanged();
}

// ---- Defaults ----

void AppStore::setDefaultModel(std::optional<QString> model)
{
    // The provider monitor's failover also arrives here, so a change of default may come without
    // the user's doing.
    if (assign(m_defaultModel, std::move(model)))
        emit defaultModelChanged();
}

void AppStore::setDefaultEffort(std::optional<QString> effort)
{
    if (assign(m_defaultEffort, std::move(effort)))
        emit defaultEffortChanged();
}

void AppStore::setDefaultAuto(bool on)
{
    if (assign(m_defaultAuto, on))
        emit defaultAutoChanged();
}

void AppStore::setDefaultAutoShip(bool on)
{
    if (assign(m_defaultAutoShip, on))
        emit defaultAutoShipChanged();
}

void AppStore::setEnabledStatusProviders(const QSet<StatusProvider> &providers)
{
    if (assign(m_enabledStatusProviders, providers)) {
        // The service is told before the signal goes out, so a listener reacting to the change
        // finds it already working with the new set.
        m_services.statusRefresh->setEnabledProviders(m_enabledStatusProviders);
        emit enabledStatusProvidersChanged();
    }
}

void AppStore::setAutoArchiveIdleInterval(std::optional<double> seconds)
{
    // None and zero are different values here: going from none to 0 counts as a change and is
    // signalled.
    if (assign(m_autoArchiveIdleInterval, seconds))
        emit autoArchiveIdleIntervalChanged();
}

void AppStore::setArchivedWorktreeCleanupInterval(std::optional<double> seconds)
{
    if (assign(m_archivedWorktreeCleanupInterval, seconds))
        emit archivedWorktreeCleanupIntervalChanged();
}

// ---- Cues and the alarm ----

void AppStore::setChatStatusSoundHook(ChatStatusSoundHook hook) { m_cues->setSoundHook(std::move(hook)); }
void AppStore::setChatAlarmHook(ChatAlarmHook hook) { m_cues->setAlarmHook(std::move(hook)); }
const AppStore::ChatStatusSoundHook &AppStore::chatStatusSoundHook() const { return m_cues->soundHook(); }
const AppStore::ChatAlarmHook &AppStore::chatAlarmHook() const { return m_cues->alarmHook(); }
// Like the hooks above, this lives in the cues part; the reference shows its current state and
// must not be kept beyond the store.
const QSet<SessionID> &AppStore::alarmingSessions() const { return m_cues->alarming(); }

void AppStore::announceChatCue(const SessionSummary &row)
{
    // The second argument tells whether this row's chat is the open one. With no chat open the
    // comparison is false for every row.
    m_cues->announce(row, m_openSessionID == row.id());
}

void AppStore::clearChatAlarm(const SessionID &id)
{
    m_cues->clearAlarm(id);
}

// ---- The QML forms ----

QString AppStore::quickTodoProjectIDText() const { return idText(m_quickTodoProjectID); }
// Text from QML passes through the typed setter, so "" clears the project and the rules on change
// signals stay the same. The other id forms work alike.
void AppStore::setQuickTodoProjectIDText(const QString &id) { setQuickTodoProjectID(idFromText<ProjectID>(id)); }
QString AppStore::editingTodoIDText() const { return idText(m_editingTodoID); }
void AppStore::setEditingTodoIDText(const QString &id) { setEditingTodoID(idFromText<TodoID>(id)); }
QString AppStore::openSessionIDText() const { return idText(m_openSessionID); }
void AppStore::setOpenSessionIDText(const QString &id) { setOpenSessionID(idFromText<SessionID>(id)); }
QString AppStore::openProjectIDText() const { return idText(m_openProjectID); }
void AppStore::setOpenProjectIDText(const QString &id) { setOpenProjectID(idFromText<ProjectID>(id)); }
// An empty text clears the error without reporting one, because it arrives in setLastError as
// none.
void AppStore::setLastErrorText(const QString &text) { setLastError(textOrNone(text)); }
QString AppStore::lastErrorSessionIDText() const { return idText(m_lastErrorSessionID); }
void AppStore::setDefaultModelText(const QString &model) { setDefaultModel(textOrNone(model)); }
void AppStore::setDefaultEffortText(const QString &effort) { setDefaultEffort(textOrNone(effort)); }

void AppStore::setToolSummaryScopeText(const QString &scope)
{
    // A text that names no known scope is ignored: the scope stays as it was and nothing is
    // signalled.
    if (const auto parsed = fromRawValue<ToolSummaryScope>(scope))
        setToolSummaryScope(*parsed);
}

void AppStore::setRecentChatLimit(int limit)
{
    // The limit is held by the rows, whose recentChatLimitChanged comes back out through the
    // connection made in the constructor.
    m_rows->setRecentLimit(limit);
}

} // namespace kelvane
