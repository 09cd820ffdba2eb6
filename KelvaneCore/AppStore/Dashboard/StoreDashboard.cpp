/*
 * Loads the home page's figures in up to two rounds. The records and the cached activity are read,
 * counted on the blocking pool and published; then the chats with a stale entry are read through
 * the host, added on top and published again. Each load takes a generation number and compares it
 * before it publishes, so an overtaken load stops there. Publishing replaces and announces only
 * the figures that differ, and the snapshot is built from those stored figures.
 */
#include "AppStore/Dashboard/StoreDashboard.h"

#include "AppStore/Dashboard/DashboardStatistics.h"
#include "Async/BlockingPool.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <vector>

namespace kelvane {

namespace {

// Both come back from one trip to the pool, since the figures are counted from the plan's cached
// activity.
struct Counted
{
    DashboardStatistics::Plan plan;
    DashboardStats stats;
};

// The plan and its figures, away from the main thread: both walk every chat.
QCoro::Task<Counted> countOffMainThread(qint64 projectCount, QList<Session> chats,
                                        QHash<SessionID, ActivityCacheEntry> cache)
{
    // The closure owns its inputs, so the pool thread reads neither a member of the store nor a
    // variable of this coroutine's frame.
    QFuture<Counted> counting =
        QtConcurrent::run(blockingPool(), [projectCount, chats = std::move(chats), cache = std::move(cache)] {
            Counted counted;
            counted.plan = DashboardStatistics::plan(chats, cache);
            counted.stats = DashboardStatistics::stats(projectCount, chats, counted.plan.cached);
            return counted;
        });
    co_return co_await counting;
}

QCoro::Task<DashboardStats> statsOffMainThread(qint64 projectCount, QList<Session> chats,
                                               DashboardStatistics::Activity activity)
{
    QFuture<DashboardStats> counting =
        QtConcurrent::run(blockingPool(), [projectCount, chats = std::move(chats), activity = std::move(activity)] {
            return DashboardStatistics::stats(projectCount, chats, activity);
        });
    co_return co_await counting;
}

} // namespace

StoreDashboard::StoreDashboard(Host host, QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
{
}

StoreDashboard::~StoreDashboard() = default;

QCoro::Task<void> StoreDashboard::load()
{
    // The object may be destroyed during any wait below; the pointer then turns null.
    QPointer<StoreDashboard> self(this);
    // A load that a newer one overtook publishes nothing: its figures may be older.
    const quint64 generation = ++m_generation;
    // The object is tested before its member is read. Example: this load takes 1, another starts
    // during a wait and makes it 2, and this one then finds 2 instead of 1 and stops.
    const auto current = [&] { return self && self->m_generation == generation; };
    // A share of its own keeps the database alive for the saves at the end, when the object and
    // its host may be gone.
    const std::shared_ptr<SessionMetadataStore> database = m_host.database;
    QList<Project> projects;
    // A read that throws leaves its list empty, and the load goes on with what the others gave.
    try {
        auto loading = database->loadProjects();
        projects = co_await loading;
    } catch (...) {
    }
    QList<Session> chats;
    try {
        auto loading = database->loadAllSessions();
        chats = co_await loading;
    } catch (...) {
    }
    // Without the cache every chat is read again.
    QHash<SessionID, ActivityCacheEntry> cache;
    try {
        auto loading = database->loadActivityCache();
        cache = co_await loading;
    } catch (...) {
    }
    if (!current())
        co_return;

    // The chats are copied because the recount needs them again; the cache is not used after this.
    auto counting = countOffMainThread(projects.size(), chats, std::move(cache));
    const Counted counted = co_await counting;
    if (!current())
        co_return;
    const DashboardStatistics::Plan &plan = counted.plan;
    DashboardStatistics::Activity activity = plan.cached;
    publish(counted.stats, activity.messagesByDay, activity.tokensByDay);
    if (plan.rescan.isEmpty())
        co_return;

    auto scanning = m_host.rescan(plan.rescan);
    const QHash<SessionID, ActivityCacheEntry> scanned = co_await scanning;
    if (!current())
        co_return;
    // Every save starts at once, so the database writes those that wait together in one
    // transaction instead of one each; the figures are published before the saves end.
    std::vector<QCoro::Task<void>> saves;
    saves.reserve(plan.rescan.size());
    // A chat the scan has no entry for adds nothing and is not saved, so its stored entry stays as
    // it was.
    for (const auto &[id, path] : plan.rescan) {
        const auto found = scanned.constFind(id);
        if (found == scanned.cend())
            continue;
        activity.add(found->messageCount, found->activityByDay, found->tokenCount, found->tokensByDay);
        ActivityCacheEntry entry = *found;
        // The number was noted before the transcripts were read. A chat at 40 then and at 43 after
        // the scan is saved with 40, so the next load finds the entry stale and reads the chat
        // again.
        entry.lastSeq = plan.lastSeqs.value(id, 0);
        saves.push_back(database->saveActivityCache(id, std::move(entry)));
    }
    auto recounting = statsOffMainThread(projects.size(), chats, activity);
    const DashboardStats stats = co_await recounting;
    // No early return here: the saves below are awaited even when this load was overtaken or the
    // object is gone.
    if (current())
        publish(stats, activity.messagesByDay, activity.tokensByDay);
    // A failed save leaves the old entry: the chat is read again next time.
    for (QCoro::Task<void> &saving : saves) {
        try {
            co_await saving;
        } catch (...) {
        }
    }
}

DashboardSnapshot StoreDashboard::snapshot(const QList<Project> &projects, const QList<SessionSummary> &chats,
                                           const QList<Todo> &todos,
                                           const QHash<ProjectID, Project> &allProjects) const
{
    return DashboardStatistics::snapshot(m_dashboard, m_activityByDay, m_tokensByDay, projects, chats, todos,
                                         allProjects);
}

void StoreDashboard::publish(DashboardStats stats, std::map<Timestamp, qint64> activityByDay,
                             std::map<Timestamp, qint64> tokensByDay)
{
    // Each value is stored before its signal, so a slot reads the new one; a slot on the first
    // signal still sees the earlier maps.
    if (m_dashboard != stats) {
        m_dashboard = stats;
        emit dashboardChanged();
    }
    if (m_activityByDay != activityByDay) {
        m_activityByDay = std::move(activityByDay);
        emit activityByDayChanged();
    }
    if (m_tokensByDay != tokensByDay) {
        m_tokensByDay = std::move(tokensByDay);
        emit tokensByDayChanged();
    }
}

} // namespace kelvane
