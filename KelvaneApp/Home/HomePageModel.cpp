/*
 * Computes the home page's figures from the store and keeps the sizes and scroll place the page
 * reports. Store signals, the midnight timer, a new clock or zone and showing the page all end in
 * refreshFigures(), which feeds the grid and the tiles. Loading is started but not waited for, so
 * the page first shows what the store already holds and is refreshed when the store reports a
 * change.
 */
#include "HomePageModel.h"

#include <algorithm>

#include "Activity/StreakState.h"
#include "AppStore/AppStore.h"
#include "Home/HomeRules.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QLocale>

#include <chrono>

#include <pwd.h>
#include <unistd.h>

namespace kelvane {

HomePageModel::HomePageModel(AppStore &store, QObject *parent)
    : HomePageModel(store, std::make_shared<StoreHomeActions>(store), parent)
{
}

// Initialisers after m_actions must use the member, as the parameter has been moved from by then;
// this relies on m_actions being declared before m_chatBar.
HomePageModel::HomePageModel(AppStore &store, std::shared_ptr<HomeActions> actions, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_actions(std::move(actions))
    , m_fullName(systemFullName())
    , m_loginName(systemLoginName())
    , m_grid(new ActivityGridModel(this))
    , m_tiles(new StatTileModel(this))
    , m_chatBar(new HomeChatBar(store, m_actions, this))
{
    for (auto signal : {&AppStore::dashboardChanged, &AppStore::activityByDayChanged, &AppStore::tokensByDayChanged})
        connect(&store, signal, this, &HomePageModel::refreshFigures);
    for (auto signal : {&AppStore::projectsChanged, &AppStore::archivedProjectsChanged})
        connect(&store, signal, this, &HomePageModel::refreshFigures);
    store.settings().observe(QString(SettingsKeys::kShowStreak), this, [this] { emit showStreakChanged(); });
    // Single shot because local days differ in length (23 or 25 hours when the clocks change), so
    // each wait is computed anew.
    m_midnight.setSingleShot(true);
    connect(&m_midnight, &QTimer::timeout, this, [this] {
        refreshFigures();
        armMidnight();
    });
    refreshFigures();
    armMidnight();
}

HomePageModel::~HomePageModel() = default;

void HomePageModel::setClock(Clock clock)
{
    // The grid gets the clock before the refresh, so that it and the streak agree on today.
    m_clock = std::move(clock);
    m_grid->setClock(m_clock);
    refreshFigures();
}

void HomePageModel::setTimeZone(const QTimeZone &zone)
{
    m_zone = zone;
    m_grid->setTimeZone(zone);
    refreshFigures();
}

// The greeting is a CONSTANT property and no signal is sent here, so the names have to be set
// before QML reads it.
void HomePageModel::setUserNames(QString fullName, QString loginName)
{
    m_fullName = std::move(fullName);
    m_loginName = std::move(loginName);
}

QString HomePageModel::greeting() const
{
    return HomeRules::greeting(HomeRules::firstName(m_fullName, m_loginName));
}

QString HomePageModel::subtitle() const
{
    return HomeRules::subtitle(stats());
}

bool HomePageModel::showStreak() const
{
    return SettingsRegistry::readBool(m_store.settings(), QString(SettingsKeys::kShowStreak));
}

DashboardStats HomePageModel::stats() const
{
    DashboardStats stats = m_store.dashboard();
    // Archived projects count too: 3 open and 2 archived make 5.
    stats.projects = m_store.projects().size() + m_store.archivedProjects().size();
    return stats;
}

void HomePageModel::refreshFigures()
{
    // Comes first because the grid needs the frozen days of the new streak.
    m_streak = StreakState::compute(m_store.activityByDay(), m_clock(), m_zone, StreakState::kFreezeEveryDays);
    m_grid->setActivity({m_store.activityByDay(), m_store.tokensByDay(), m_streak.frozenDays});
    m_tiles->setTiles(HomeRules::statTiles(stats(), QLocale()));
    emit figuresChanged();
}

void HomePageModel::setDashboardWidth(qreal width)
{
    // qFuzzyCompare is relative and hardly matches anything against 0. With 1 added to both sides,
    // 0 and 1e-13 count as equal and send no needless signal.
    if (qFuzzyCompare(width + 1, m_dashboardWidth + 1))
        return;
    m_dashboardWidth = width;
    emit measuresChanged();
}

void HomePageModel::setScrollY(qreal y)
{
    // Clamped before the comparison, so an overscroll to -20 at the top equals the stored 0 and
    // changes nothing.
    y = std::max<qreal>(0, y);
    if (qFuzzyCompare(y + 1, m_scrollY + 1))
        return;
    m_scrollY = y;
    emit scrollYChanged();
}

void HomePageModel::setActivityHeight(qreal height)
{
    if (qFuzzyCompare(height + 1, m_activityHeight + 1))
        return;
    m_activityHeight = height;
    emit measuresChanged();
}

bool HomePageModel::dashboardStacked() const
{
    // A width of 0 means not measured yet. 599 stacks, 600 does not.
    return m_dashboardWidth > 0 && m_dashboardWidth < kDashboardStackThreshold;
}

void HomePageModel::pageShown()
{
    load(m_actions);
    m_chatBar->reloadBranches();
    refreshFigures();
}

QCoro::Task<void> HomePageModel::load(std::shared_ptr<HomeActions> actions)
{
    // Both are requested before either is awaited, so the to-dos need not wait for the dashboard.
    // The shared pointer, taken by value, keeps the actions alive if the page model goes away
    // meanwhile.
    auto dashboard = actions->loadDashboard();
    auto todos = actions->loadTodos();
    co_await dashboard;
    co_await todos;
}

// The grid and the streak move on to the new day at local midnight.
void HomePageModel::armMidnight()
{
    const QDateTime now = m_clock().toDateTime().toTimeZone(m_zone);
    // Asks the zone for the start of the next date instead of adding 24 hours, which would miss it
    // when the clocks change.
    const QDateTime next = now.date().addDays(1).startOfDay(m_zone);
    // Aims one second past midnight: at 23:59:58 it waits 3000 ms. The lower bound keeps the timer
    // from firing in a tight loop.
    m_midnight.start(std::chrono::milliseconds(std::max<qint64>(1000, now.msecsTo(next) + 1000)));
}

QString HomePageModel::systemFullName()
{
    // The field may hold comma-separated details after the name: "Full Name,Room 5" gives "Full
    // Name".
    if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_gecos)
        return QString::fromLocal8Bit(entry->pw_gecos).section(QLatin1Char(','), 0, 0);
    return {};
}

QString HomePageModel::systemLoginName()
{
    if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

} // namespace kelvane
