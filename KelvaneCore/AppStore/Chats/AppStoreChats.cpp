// The chats of the store: launch loading, the rows of the chat lists, the observer of each
// chat, and the open chat.

#include "AppStore/AppStore.h"
#include "AppStore/Chats/ChatCues.h"
#include "AppStore/Chats/StoreChatRows.h"
#include "AppStore/Chats/StoreNaming.h"
#include "AppStore/Chats/StoreToolSummaries.h"
#include "AppStore/StoredChats.h"
#include "Base/Error.h"
#include "Intelligence/HeuristicSummary.h"
#include "Intelligence/HeuristicTurnClassifier.h"
#include "Platform/OpenFileLimit.h"
#include "Transcript/Transcript.h"
#include "Transcript/TranscriptProjection.h"

#include <QtConcurrent/QtConcurrentMap>
#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <span>
#include <vector>

namespace kelvane {

namespace {

bool interruptedByQuit(SessionStatus status)
{
    return status == SessionStatus::idle || status == SessionStatus::provisioning || status == SessionStatus::running;
}

bool stillActive(const Session &session)
{
    return !session.archived && session.status != SessionStatus::finished
        && session.status != SessionStatus::interrupted && session.status != SessionStatus::error;
}

int scanThreads(int requested)
{
    if (requested > 0)
        return requested;
    return std::clamp(QThread::idealThreadCount(), 1, 8);
}

// Files the rest of the application keeps open beside the chats' transcripts.
constexpr quint64 kOpenFileHeadroom = 512;

// The writers of the transcripts, made off the main thread, at most `parallelism` at once; null
// where a file cannot be opened for writing. Each opens its file, repairing a cut-off end, only
// when it is first used: most chats rebuilt at launch are never written again.
QCoro::Task<std::vector<std::shared_ptr<TranscriptWriter>>>
openForAppending(std::vector<std::pair<QString, quint64>> files, int parallelism)
{
    auto work = std::make_shared<std::vector<std::pair<QString, quint64>>>(std::move(files));
    auto writers = std::make_shared<std::vector<std::shared_ptr<TranscriptWriter>>>(work->size());
    if (work->empty())
        co_return *writers;
    auto pool = std::make_shared<QThreadPool>();
    pool->setMaxThreadCount(scanThreads(parallelism));
    std::vector<size_t> indexes(work->size());
    std::iota(indexes.begin(), indexes.end(), size_t(0));
    QFuture<void> opening = QtConcurrent::map(pool.get(), indexes, [work, writers](size_t i) {
        try {
            (*writers)[i] = TranscriptWriter::openOnFirstUse((*work)[i].first, (*work)[i].second);
        } catch (...) {
        }
    });
    co_await opening;
    co_return std::move(*writers);
}

} // namespace

// ---- The launch scan ----

Timestamp AppStore::dayStart(Timestamp at, const QTimeZone &zone)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(qint64(std::floor(at.unixSeconds() * 1000.0)), zone);
    return Timestamp::fromDateTime(local.date().startOfDay(zone));
}

AppStore::ActivityContribution AppStore::activityContribution(const QList<AgentEvent> &events, const QTimeZone &zone)
{
    // The events of a chat come mostly from one day after another: the bounds of the last day
    // met are kept, since working a day out in the zone cost more than reading the event.
    qint64 dayFrom = 1, dayTo = 0; // milliseconds since 1970, [from, to); empty at first
    Timestamp day;
    const auto dayOf = [&](Timestamp at) {
        const qint64 ms = qint64(std::floor(at.unixSeconds() * 1000.0));
        if (ms >= dayFrom && ms < dayTo)
            return day;
        const QDate date = QDateTime::fromMSecsSinceEpoch(ms, zone).date();
        const QDateTime start = date.startOfDay(zone);
        const QDateTime next = date.addDays(1).startOfDay(zone);
        day = Timestamp::fromDateTime(start);
        dayFrom = start.isValid() && next.isValid() ? start.toMSecsSinceEpoch() : 1;
        dayTo = start.isValid() && next.isValid() ? next.toMSecsSinceEpoch() : 0;
        return day;
    };
    ActivityContribution result;
    for (const AgentEvent &event : events) {
        if (event.kind().is(AgentEvent::Kind::Case::userText)) {
            ++result.messages;
            ++result.messagesByDay[dayOf(event.at())];
        } else if (const Usage *usage = event.kind().as<Usage>()) {
            const qint64 total = usage->totalTokens();
            if (total > 0) {
                result.tokens += total;
                result.tokensByDay[dayOf(event.at())] += total;
            }
        }
    }
    return result;
}

std::optional<QString> AppStore::lastReply(const QList<AgentEvent> &events)
{
    std::optional<QString> reply = HeuristicSummary::lastTurn(events).reply;
    if (!reply || reply->trimmed().isEmpty())
        return std::nullopt;
    return reply;
}

AppStore::PreparedSession AppStore::prepareSession(const SessionID &id, const QString &path, const QTimeZone &zone,
                                                   std::optional<quint64> currentSeq)
{
    PreparedSession prepared;
    prepared.id = id;
    if (!QFileInfo::exists(path)) {
        prepared.fileMissing = true;
        return prepared;
    }
    if (currentSeq) {
        // Unchanged since its figures were counted: the two ends tell, the events stay unread.
        if (std::optional<TranscriptReader::Ends> ends = TranscriptReader(path).readEnds();
            ends && ends->last.seq() == *currentSeq) {
            prepared.lastEventSeq = ends->last.seq();
            prepared.counted = false;
            return prepared;
        }
    }
    QList<AgentEvent> events;
    try {
        TranscriptReader::Contents contents = TranscriptReader(path).read();
        events = std::move(contents.events);
        // A torn last line is an append cut off by a crash: the writer cuts it back and the
        // events before it are the whole chat. A bad line in the middle leaves a gap.
        prepared.complete = contents.skippedLines.isEmpty();
    } catch (...) {
        prepared.readError = describe(std::current_exception());
        return prepared;
    }
    prepared.eventCount = events.size();
    if (!events.isEmpty())
        prepared.lastEventSeq = events.constLast().seq();
    ActivityContribution counts = activityContribution(events, zone);
    prepared.lastReply = lastReply(events);
    prepared.messageCount = counts.messages;
    prepared.activityByDay = std::move(counts.messagesByDay);
    prepared.tokenCount = counts.tokens;
    prepared.tokensByDay = std::move(counts.tokensByDay);
    return prepared;
}

QCoro::Task<QHash<SessionID, AppStore::PreparedSession>>
AppStore::prepareSessions(QList<std::pair<SessionID, QString>> chats, QTimeZone zone, int parallelism,
                          QHash<SessionID, quint64> current)
{
    QHash<SessionID, PreparedSession> result;
    if (chats.isEmpty())
        co_return result;
    struct Slot
    {
        SessionID id;
        QString path;
        std::optional<quint64> currentSeq;
        PreparedSession prepared;
    };
    // The pool bounds how many files are read and decoded at once.
    auto work = std::make_shared<std::vector<Slot>>();
    work->reserve(size_t(chats.size()));
    for (auto &[id, path] : chats) {
        const auto found = current.constFind(id);
        const std::optional<quint64> seq = found == current.cend() ? std::nullopt : std::optional(*found);
        work->push_back(Slot{std::move(id), std::move(path), seq, {}});
    }
    auto pool = std::make_shared<QThreadPool>();
    pool->setMaxThreadCount(scanThreads(parallelism));
    QFuture<void> reading = QtConcurrent::map(pool.get(), *work, [zone](Slot &slot) {
        slot.prepared = prepareSession(slot.id, slot.path, zone, slot.currentSeq);
    });
    co_await reading;
    result.reserve(qsizetype(work->size()));
    for (Slot &slot : *work)
        result.insert(slot.id, std::move(slot.prepared));
    co_return result;
}

// ---- Launch loading ----

QCoro::Task<void> AppStore::loadSessions()
{
    QSet<ProjectID> activeProjects;
    for (const Project &project : projects())
        activeProjects.insert(project.id());

    // Operations that end with a reload (unarchiving a project) may outlive the store.
    QPointer<AppStore> self(this);
    QList<Session> stored;
    bool readFailed = false;
    try {
        auto loading = m_services.database->loadAllSessions();
        stored = co_await loading;
    } catch (...) {
        readFailed = true;
        stored.clear();
    }
    if (!self)
        co_return;

    struct Kept
    {
        Session session;
        bool changed = false;
        bool endedByQuit = false;
    };
    std::vector<Kept> kept;
    for (Session &session : stored) {
        if (m_controllers.contains(session.id()) || !activeProjects.contains(session.projectID())
            || m_moves->holdsChatsOf(session.projectID()))
            continue;
        Kept entry{std::move(session), false};
        if (entry.session.status == SessionStatus::awaitingApproval || hasTurnInFlight(entry.session.status)) {
            // The quit cut the run off, under a request nobody can answer now or in the middle
            // of its work: it ended there, as an interrupted run does. Its requests are closed
            // and the transcript says so; the chat does not wait for the user, and a summary of
            // the run before it no longer holds.
            entry.session.status = SessionStatus::interrupted;
            entry.session.lastTurnDisposition.reset();
            entry.session.summary.reset();
            entry.endedByQuit = true;
            entry.changed = true;
        } else if (interruptedByQuit(entry.session.status)) {
            // Idle between turns: nothing was cut off.
            entry.session.status = SessionStatus::awaitingInput;
            entry.session.lastTurnDisposition.reset();
            entry.changed = true;
        }
        kept.push_back(std::move(entry));
    }

    // The sidebar shows the chats before any transcript is read.
    QList<SessionSummary> rows;
    rows.reserve(qsizetype(kept.size()));
    for (const Kept &entry : kept)
        rows.append(SessionSummary(entry.session, 0, std::nullopt));
    m_rows->upsert(rows);

    // Entries that are already current are not written again: a relaunch rewrites nothing, and
    // reads only the ends of the transcripts they cover.
    const std::shared_ptr<SessionMetadataStore> database = m_services.database;
    QHash<SessionID, ActivityCacheEntry> cachedActivity;
    try {
        auto loading = database->loadActivityCache();
        cachedActivity = co_await loading;
    } catch (...) {
        cachedActivity.clear();
    }
    if (!self)
        co_return;

    QList<std::pair<SessionID, QString>> files;
    QHash<SessionID, quint64> current;
    files.reserve(qsizetype(kept.size()));
    for (const Kept &entry : kept) {
        const Session &session = entry.session;
        files.append({session.id(), session.transcriptPath});
        // A chat that waits for its turn to be classified needs its last reply.
        const bool needsReply = session.status == SessionStatus::awaitingInput && !session.lastTurnDisposition;
        const auto cached = cachedActivity.constFind(session.id());
        if (!needsReply && cached != cachedActivity.cend() && cached->lastSeq == session.lastSeq)
            current.insert(session.id(), session.lastSeq);
    }
    auto scanning = prepareSessions(std::move(files), QTimeZone::systemTimeZone(), m_services.scanParallelism,
                                    std::move(current));
    QHash<SessionID, PreparedSession> prepared = co_await scanning;
    if (!self)
        co_return;
    // Each rebuilt chat holds its transcript open once it writes to it; past the soft limit those
    // would fail.
    OpenFileLimit::ensure(quint64(m_controllers.size()) + quint64(kept.size()) + kOpenFileHeadroom);

    // A transcript that could not be read is left as it is: its opening would cut its end.
    std::vector<std::pair<QString, quint64>> continued;
    QHash<SessionID, size_t> writerIndex;
    for (const Kept &entry : kept) {
        const Session &session = entry.session;
        const auto scanFound = prepared.constFind(session.id());
        if (!m_projectsByID.contains(session.projectID()) || (scanFound != prepared.cend() && scanFound->readError))
            continue;
        const std::optional<quint64> last = scanFound == prepared.cend() ? std::nullopt : scanFound->lastEventSeq;
        writerIndex.insert(session.id(), continued.size());
        continued.emplace_back(session.transcriptPath, last.value_or(session.lastSeq));
    }
    auto opening = openForAppending(std::move(continued), m_services.scanParallelism);
    std::vector<std::shared_ptr<TranscriptWriter>> writers = co_await opening;
    if (!self)
        co_return;

    QSet<SessionID> dropped;
    QList<SessionID> unloaded; // kept but without a controller: their sandbox disks stay
    QList<SessionSummary> changedRows;
    // Every save starts at once: the database writes those that wait together in one
    // transaction instead of one each.
    std::vector<QCoro::Task<void>> saves;
    const qsizetype controllersBefore = m_controllers.size();
    for (Kept &entry : kept) {
        Session &session = entry.session;
        const SessionID id = session.id();
        const auto projectFound = m_projectsByID.constFind(session.projectID());
        if (projectFound == m_projectsByID.cend())
            continue;
        const Project project = *projectFound;
        PreparedSession scan;
        const auto scanFound = prepared.find(id);
        const bool scanned = scanFound != prepared.end();
        if (scanned)
            scan = std::move(*scanFound);

        if (scan.readError) {
            // The file is there but could not be read: a controller would write to it and a
            // revert would cut it down to what was read. The chat waits, untouched, with the
            // reason on its row.
            SessionSummary row(session, 0, std::nullopt);
            row.loadError = scan.readError;
            changedRows.append(row);
            unloaded.append(id);
            continue;
        }

        if (session.status == SessionStatus::awaitingInput && !session.lastTurnDisposition && scan.lastReply) {
            session.lastTurnDisposition = HeuristicTurnClassifier::classify(*scan.lastReply);
            entry.changed = true;
        }

        const auto slot = writerIndex.constFind(id);
        std::shared_ptr<SessionController> controller =
            slot == writerIndex.cend() ? nullptr : reconstructController(session, project, std::move(writers[*slot]));
        if (!controller) {
            dropped.insert(id);
            unloaded.append(id);
            continue;
        }
        m_controllers.insert(id, controller);
        m_naming->markNamed(id);
        observe(controller, id);

        if (entry.changed) {
            saves.push_back(database->saveSession(session));
            changedRows.append(SessionSummary(session, 0, std::nullopt));
        }
        if (scanned && scan.counted) {
            ActivityCacheEntry activity;
            activity.lastSeq = session.lastSeq;
            activity.messageCount = scan.messageCount;
            activity.activityByDay = std::move(scan.activityByDay);
            activity.tokenCount = scan.tokenCount;
            activity.tokensByDay = std::move(scan.tokensByDay);
            const auto cached = cachedActivity.constFind(id);
            if (cached == cachedActivity.cend() || *cached != activity)
                saves.push_back(database->saveActivityCache(id, std::move(activity)));
        }
    }
    if (m_controllers.size() != controllersBefore) {
        emit controllersChanged();
        emit namedSessionsChanged();
    }
    for (const Kept &entry : kept) {
        if (!entry.endedByQuit)
            continue;
        if (const std::shared_ptr<SessionController> controller = m_controllers.value(entry.session.id()))
            saves.push_back(controller->closeRunEndedByQuit());
    }
    // A failed save leaves the stored record: the repair is made again next time.
    for (QCoro::Task<void> &saving : saves) {
        try {
            co_await saving;
        } catch (...) {
        }
    }
    if (!self)
        co_return;
    m_rows->upsert(changedRows);

    if (!dropped.isEmpty())
        m_rows->remove(dropped);

    // After a failed read the list of chats is not the list of stored chats: a reconcile with
    // it would delete the sandbox disk of every chat.
    if (!readFailed) {
        QList<SessionID> keep = m_controllers.keys();
        keep.append(unloaded);
        auto reconciling = m_services.containers->reconcile(std::move(keep));
        co_await reconciling;
        if (!self)
            co_return;
    }
    QSet<SessionID> cutOff;
    for (const Kept &entry : kept) {
        if (entry.endedByQuit)
            cutOff.insert(entry.session.id());
    }
    auto locking = reconstructLocks(std::move(cutOff));
    co_await locking;
    if (!self)
        co_return;
    auto trunks = reconcileTovrixTrunks();
    co_await trunks;
}

std::shared_ptr<SessionController> AppStore::reconstructController(const Session &session, const Project &project,
                                                                   std::shared_ptr<TranscriptWriter> writer)
{
    if (!writer)
        return nullptr;
    std::optional<Worktree> worktree;
    if (session.worktreePath && session.branch && session.baseSHA)
        worktree = Worktree{session.id(), *session.worktreePath, *session.branch, *session.baseSHA, session.createdAt()};

    SessionController::Parts parts{
        .session = session,
        .backend = m_services.backendFactory->makeBackend(session),
        .transcript = std::move(writer),
        .worktreeManager = m_services.worktrees,
        .project = project,
        .worktree = std::move(worktree),
        .metadataStore = m_services.database,
        .conversational = true,
        .now = m_services.now,
        .settings = m_services.settings,
        .containers = m_services.guestContainers,
        .historyOnDemand = true,
    };
    return SessionController::create(std::move(parts));
}

void AppStore::observe(std::shared_ptr<SessionController> controller, const SessionID &id)
{
    if (const auto found = m_observers.constFind(id); found != m_observers.cend())
        found->cancel();
    CancellationToken token;
    m_observers.insert(id, token);
    emit observersChanged();
    observeLoop(QPointer<AppStore>(this), std::move(controller), id, token);
}

QCoro::Task<void> AppStore::reconstructLocks(QSet<SessionID> cutOff)
{
    QList<Session> active;
    for (const auto &controller : std::as_const(m_controllers)) {
        const Session &session = controller->session();
        if (stillActive(session) || (!session.archived && cutOff.contains(session.id())))
            active.append(controller->session());
    }
    auto rebuilding = m_services.locks->reconstruct(std::move(active));
    co_await rebuilding;
}

QCoro::Task<void> AppStore::reconcileTovrixTrunks()
{
    QList<Project> withTrunk;
    for (const Project &project : projects()) {
        // The trunk side decides which of them use a trunk.
        if (project.tovrix)
            withTrunk.append(project);
    }
    auto reconciling = m_services.trunk->reconcileTrunks(std::move(withTrunk));
    co_await reconciling;
}

// ---- Chat lists ----

QCoro::Task<QList<Session>> AppStore::sessions(ProjectID projectID)
{
    auto loading = storedChatsOrNone(m_services.database, std::move(projectID));
    QList<Session> loaded = co_await loading;
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const Session &a, const Session &b) { return a.updatedAt > b.updatedAt; });
    co_return loaded;
}

const QList<SessionSummary> &AppStore::summaries() const
{
    return m_rows->rows();
}

void AppStore::removeSummaries(const QSet<SessionID> &ids)
{
    m_rows->remove(ids);
}

ChatListModel *AppStore::recentChatsModel() const
{
    return m_rows->recentModel();
}

int AppStore::recentChatLimit() const
{
    return m_rows->recentLimit();
}

QList<SessionSummary> AppStore::summaries(const ProjectID &projectID) const
{
    return m_rows->summaries(projectID);
}

QList<SessionSummary> AppStore::archivedSummaries(const ProjectID &projectID) const
{
    return m_rows->archivedSummaries(projectID);
}

QList<SessionSummary> AppStore::recentSummaries(qsizetype limit) const
{
    return m_rows->recentSummaries(limit);
}

AppStore::ChatsByProject AppStore::chatsByProject() const
{
    return m_rows->chatsByProject();
}

qsizetype AppStore::recentCount(double withinSeconds, Timestamp at) const
{
    return m_rows->recentCount(withinSeconds, at);
}

ChatListModel *AppStore::chats(const QString &projectID)
{
    return m_rows->chats(ProjectID(projectID));
}

ChatListModel *AppStore::archivedChats(const QString &projectID)
{
    return m_rows->archivedChats(ProjectID(projectID));
}

// ---- The open chat ----

void AppStore::openSessionIDDidChange(const std::optional<SessionID> &previous)
{
    if (previous == m_openSessionID)
        return;
    if (m_openSessionID)
        clearChatAlarm(*m_openSessionID);
    m_openChat->setTranscript({});
    m_openChat->bumpTranscriptVersion();
    m_openChat->setApprovals({});
    m_openChat->setSession(std::nullopt);
    m_openChat->setSummary({});
    m_toolSummaries->clearToolSummaryCaches();
    m_toolSummaries->setHistoricalToolGroupSignatures({});
    m_openChat->bumpSummaryToken();
    // An earlier load is not cancelled: it finds its chat no longer open and publishes nothing.
    auto done = std::make_shared<AsyncLatch<bool>>();
    m_reloadDone = done;
    reloadOpenTask(QPointer<AppStore>(this), done);
}

QCoro::Task<void> AppStore::waitForOpenLoad()
{
    const std::shared_ptr<AsyncLatch<bool>> done = m_reloadDone;
    if (!done)
        co_return;
    auto waiting = done->wait();
    co_await waiting;
}

QCoro::Task<void> AppStore::reloadOpenTask(QPointer<AppStore> store, std::shared_ptr<AsyncLatch<bool>> done)
{
    struct SetOnExit
    {
        std::shared_ptr<AsyncLatch<bool>> latch;
        ~SetOnExit() { latch->set(true); }
    } setOnExit{done};

    if (!store || !store->m_openSessionID)
        co_return;
    const SessionID id = *store->m_openSessionID;
    const std::shared_ptr<SessionController> controller = store->m_controllers.value(id);
    if (!controller)
        co_return;

    auto clearing = store->clearAutoShipFailedSeen(id);
    co_await clearing;
    if (!store)
        co_return;
    const SessionController::Snapshot snapshot = controller->snapshot();
    auto reconciling = store->reconcileUnseenCompletion(id, snapshot);
    co_await reconciling;
    if (!store)
        co_return;
    // A chat rebuilt at launch reads its events now.
    auto loading = controller->history();
    co_await loading;
    if (!store)
        co_return;
    if (store->m_openSessionID != id)
        co_return;
    store->m_openChat->applyHistory(controller->transcriptSoFar());

    QSet<quint64> historical;
    if (!store->m_sessionsCreatedThisRun.contains(id)) {
        const QList<AgentEvent> &history = store->m_openChat->transcript();
        for (const TranscriptProjection::ToolUnit &unit :
             TranscriptProjection::summarizableUnits(std::span<const AgentEvent>(history.cbegin(), history.cend())))
            historical.insert(unit.signature);
    }
    store->m_toolSummaries->setHistoricalToolGroupSignatures(std::move(historical));
    // The controller's state now, not the snapshot taken before the waits: events ingested
    // meanwhile have already moved the record and the approvals on.
    const SessionController::Snapshot current = controller->snapshot();
    store->m_openChat->setSession(current.session);
    store->m_openChat->setApprovals(current.pendingApprovals);
    store->m_toolSummaries->seedHistoricalToolGroupLines(store->m_openChat->transcript(), current.session.worktreePath);
    store->m_toolSummaries->regenerateToolGroupSummaries();
    if (current.session.summary && !current.session.summary->isEmpty())
        store->m_openChat->setSummary(*current.session.summary);
    else
        store->regenerateSummary();
}

QCoro::Task<void> AppStore::clearAutoShipFailedSeen(SessionID id)
{
    // A failed autoship counts as seen once its chat is open.
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (m_openSessionID != id || !controller || !controller->session().autoShipFailed)
        co_return;
    QPointer<AppStore> self(this);
    auto clearing = controller->clearAutoShipFailed();
    co_await clearing;
    if (!self)
        co_return;
    const SessionController::Snapshot snapshot = controller->snapshot();
    m_rows->upsert(SessionSummary(snapshot.session, snapshot.pendingApprovals));
    if (m_openSessionID == id)
        m_openChat->setSession(snapshot.session);
}

QCoro::Task<void> AppStore::reconcileUnseenCompletion(SessionID id, SessionController::Snapshot snapshot)
{
    const std::shared_ptr<SessionController> controller = m_controllers.value(id);
    if (!controller)
        co_return;
    const SessionSummary row(snapshot.session, snapshot.pendingApprovals);
    const bool done = ChatCues::state(row) == ChatCueState::done;
    const bool wanted = done && m_openSessionID != id;
    if (snapshot.session.unseenCompletion == wanted)
        co_return;
    QPointer<AppStore> self(this);
    auto setting = controller->setUnseenCompletion(wanted);
    co_await setting;
    if (!self)
        co_return;
    const SessionController::Snapshot current = controller->snapshot();
    m_rows->upsert(SessionSummary(current.session, current.pendingApprovals));
    if (m_openSessionID == id)
        m_openChat->setSession(current.session);
}

} // namespace kelvane
