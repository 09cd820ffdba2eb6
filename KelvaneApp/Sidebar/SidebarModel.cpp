/*
 * Keeps the sidebar's row list in step with the store and turns clicks back into store calls.
 * Store signals end in refresh(), which takes a snapshot, has buildSidebarRows flatten it with the
 * view state, and hands the result to the list model. Summary signals are throttled through
 * m_turnEnd, whose interval follows the cost of recent rebuilds; the other connected signals
 * rebuild at once, except the deadlock signal, which touches just the switcher. Menu actions run
 * as detached coroutines that hold their own copies of what they need, so they may outlast the
 * model.
 */
#include "SidebarModel.h"

#include "AppStore/AppStore.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Theme/AppTheme.h"
#include "Theme/Theme.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QVariantMap>
#include <QtQuick/QQuickItem>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kelvane {

namespace {

using namespace SidebarRules;

// A move becomes stalled by time passing, which no store signal announces, so the rows are rebuilt
// at this pace while a project moves.
constexpr std::chrono::seconds kStallRedraw{2};

QString tintName(SegmentTint tint)
{
    switch (tint) {
    case SegmentTint::primary: return QStringLiteral("primary");
    case SegmentTint::secondary: return QStringLiteral("secondary");
    case SegmentTint::frozen: return QStringLiteral("frozen");
    case SegmentTint::attention: return QStringLiteral("attention");
    }
    return {};
}

QString glowName(GlowColour colour)
{
    switch (colour) {
    case GlowColour::none: return QStringLiteral("none");
    case GlowColour::white: return QStringLiteral("white");
    case GlowColour::frozenBlue: return QStringLiteral("frozenBlue");
    case GlowColour::attention: return QStringLiteral("attention");
    }
    return {};
}

} // namespace

SidebarModel::SidebarModel(AppStore &store, Theme *theme, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_theme(theme)
    , m_now([&store] { return store.now(); })
    , m_rebuildNow([] {
        return qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
    })
    , m_rows(new SidebarListModel(this))
{
    // Both callbacks look up their value when called, so a changed setting or theme counts the
    // next time colours are asked for. Without a stored setting the palette is "standard"; without
    // a theme it is dark.
    m_rows->setPalette(
        [this](bool controlled) {
            const auto raw = m_store.settings().stringValue(SettingsKeys::kColorVision);
            return AppPalette::make(Look::colorVision(raw.value_or(QStringLiteral("standard"))), controlled);
        },
        [this] { return m_theme ? m_theme->dark() : true; });
    if (m_theme)
        connect(m_theme, &Theme::changed, m_rows, &SidebarListModel::coloursChanged);

    // These signals may change project roots or names, so they go through projectsDidChange, which
    // drops the caches before rebuilding.
    for (auto signal : {&AppStore::projectsChanged, &AppStore::archivedProjectsChanged, &AppStore::projectsByIDChanged})
        connect(&m_store, signal, this, &SidebarModel::projectsDidChange);
    for (auto signal : {&AppStore::openSessionIDChanged, &AppStore::movesChanged, &AppStore::tovrixStateChanged})
        connect(&m_store, signal, this, &SidebarModel::refresh);
    connect(&m_store, &AppStore::summariesChanged, this, &SidebarModel::summariesDidChange);
    connect(&m_store, &AppStore::sessionsWaitingForAccessChanged, this, &SidebarModel::summariesDidChange);
    connect(&m_store, &AppStore::deadlockedSessionsChanged, this, &SidebarModel::deadlockDidChange);
    // The signal reports later changes alone, so a deadlock that already exists must be read once
    // here.
    m_switcher.deadlocked = !m_store.deadlockedSessions().isEmpty();

    m_stallTimer.setInterval(kStallRedraw);
    connect(&m_stallTimer, &QTimer::timeout, this, &SidebarModel::refresh);
    // Single shot, so the timer falls quiet by itself; turnEnded starts it again if a change came
    // in meanwhile.
    m_turnEnd.setSingleShot(true);
    m_turnEnd.setInterval(16);
    connect(&m_turnEnd, &QTimer::timeout, this, &SidebarModel::turnEnded);
    refresh();
}

SidebarModel::~SidebarModel() = default;

// The recent count and the stall marks depend on the time, so rows built with the old clock are
// redone.
void SidebarModel::setClock(Clock now)
{
    m_now = std::move(now);
    refresh();
}

// Const, yet it fills the two mutable caches: m_controlled through isControlled and m_namesakes on
// first use. Whoever changes what these answers depend on must clear them first, as
// projectsDidChange does.
SidebarSnapshot SidebarModel::snapshot() const
{
    SidebarSnapshot s;
    s.projects = m_store.projects();
    s.archivedProjects = m_store.archivedProjects();
    for (const QList<Project> *list : {&s.projects, &s.archivedProjects}) {
        for (const Project &p : *list) {
            if (m_controlled.isControlled(p.rootPath))
                s.controlledProjects.insert(p.id());
            if (const auto move = m_store.moveProgress(p.id()))
                s.moves.insert(p.id(), *move);
        }
    }
    // Worked out over active and archived projects together, so an archived project can be a
    // namesake of an active one.
    if (!m_namesakes)
        m_namesakes = SidebarRules::namesakePlaces(s.projects + s.archivedProjects, QDir::homePath());
    s.namesakePlaces = *m_namesakes;
    AppStore::ChatsByProject byProject = m_store.chatsByProject();
    for (const Project &p : s.projects) {
        // take() empties the local copy as it goes, and a project without chats still gets an
        // entry holding an empty list.
        s.chats.insert(p.id(), byProject.chats.take(p.id()));
        s.archivedChats.insert(p.id(), byProject.archived.take(p.id()));
    }
    s.recents = m_store.recentSummaries(kRecentsShown);
    // Counted over a time window, apart from the recents list, which is capped at kRecentsShown;
    // the count can therefore exceed the list.
    s.recentCount = m_store.recentCount(kRecentWindowSeconds, m_now());
    s.openSessionID = m_store.openSessionID();
    s.waitingForAccess = m_store.sessionsWaitingForAccess();
    s.pendingIntegration = m_store.tovrixPendingProjects();
    s.integrationFailures = m_store.tovrixIntegrationFailures();
    return s;
}

void SidebarModel::stackInOrder(QQuickItem *content)
{
    if (!content)
        return;
    // Pairs each child with its index and leaves out children without one. Children made in the
    // order 2, 0, 1 are sorted to 0, 1, 2, then 1 is stacked after 0 and 2 after 1.
    QList<std::pair<int, QQuickItem *>> rows;
    for (QQuickItem *child : content->childItems()) {
        const QVariant index = child->property("index");
        if (index.isValid())
            rows.append({index.toInt(), child});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // Starts at 1 because the first row is the anchor the others line up behind; with fewer than
    // two rows nothing moves.
    for (qsizetype i = 1; i < rows.size(); ++i)
        rows[i].second->stackAfter(rows[i - 1].second);
}

int SidebarModel::coalescingMs(qint64 rebuildNanoseconds)
{
    constexpr qint64 kShare = 8;
    constexpr int kFrameMs = 16;
    constexpr int kLongestMs = 250;
    // Multiplies before dividing so fractions of a millisecond count: 2.5 ms gives 20, where
    // dividing first would give 16. A 1 ms rebuild gives 8, raised to 16; 10 ms gives 80; 40 ms
    // gives 320, cut to 250.
    return int(std::clamp<qint64>(kShare * rebuildNanoseconds / 1'000'000, kFrameMs, kLongestMs));
}

void SidebarModel::refresh()
{
    const qint64 started = m_rebuildNow();
    // This rebuild reads the store as it is now and so covers a change that was waiting; if the
    // timer is still running, turnEnded then finds nothing to do.
    m_refreshPending = false;
    const SidebarSnapshot s = snapshot();
    m_rows->setRows(buildSidebarRows(s, m_view, m_now()));
    updateStallSchedule(s);
    // Two slow rebuilds in a row: one alone (the first, a busy moment) is no long history.
    const qint64 rebuild = m_rebuildNow() - started;
    // Takes the shorter of this rebuild and the one before, storing this one for next time. After
    // 30 ms then 5 ms the interval is 40 ms; after 30 ms twice it is 240 ms. The first rebuild is
    // compared with 0 and gives 16 ms.
    m_turnEnd.setInterval(coalescingMs(std::min(rebuild, std::exchange(m_lastRebuildNs, rebuild))));
}

void SidebarModel::projectsDidChange()
{
    // Both caches must be empty before refresh(), whose snapshot would otherwise reuse answers
    // about the old projects.
    m_controlled.clear();
    m_namesakes.reset();
    refresh();
}

void SidebarModel::summariesDidChange()
{
    // While the timer runs, a change just leaves a mark for turnEnded. Otherwise it is drawn now,
    // and start() comes after refresh() so that it uses the interval refresh() has just chosen.
    if (m_turnEnd.isActive()) {
        m_refreshPending = true;
        return;
    }
    refresh();
    m_turnEnd.start();
}

void SidebarModel::turnEnded()
{
    // With nothing waiting the timer stays stopped, so the next change is drawn at once. Under a
    // steady stream it is started again after each rebuild, giving one rebuild per interval.
    if (!m_refreshPending)
        return;
    refresh();
    m_turnEnd.start();
}

// Called from refresh(), which the stall timer itself calls, so the tick that finds no moving
// project left also ends the ticking. Moves of archived projects don't count.
void SidebarModel::updateStallSchedule(const SidebarSnapshot &snapshot)
{
    bool moving = false;
    for (const Project &p : snapshot.projects)
        moving = moving || snapshot.moves.contains(p.id());
    // Calling start() on a running timer would begin its two seconds anew, and frequent rebuilds
    // would keep putting the tick off.
    if (moving && !m_stallTimer.isActive())
        m_stallTimer.start();
    else if (!moving)
        m_stallTimer.stop();
}

QVariantList SidebarModel::segments() const
{
    QVariantList list;
    for (const Segment &s : SidebarRules::segments(m_switcher))
        list << QVariantMap{{QStringLiteral("mode"), rawValue(s.mode)},
                            {QStringLiteral("label"), s.label},
                            {QStringLiteral("icon"), s.icon},
                            {QStringLiteral("selected"), s.selected},
                            {QStringLiteral("glow"), s.glow},
                            {QStringLiteral("glowColour"), glowName(s.glowColour)},
                            {QStringLiteral("tint"), tintName(s.tint)},
                            {QStringLiteral("help"), s.help}};
    return list;
}

void SidebarModel::setSessionCardHeight(qreal height)
{
    // Heights of zero or less are ignored, which keeps the stored height positive; qFuzzyCompare
    // is unreliable against zero. Nearly equal heights send no signal, so rounding in the layout
    // doesn't set off another round.
    if (height <= 0 || qFuzzyCompare(height, m_sessionCardHeight))
        return;
    m_sessionCardHeight = height;
    emit sessionCardHeightChanged();
}

void SidebarModel::setReduceMotion(bool on)
{
    if (on == m_reduceMotion)
        return;
    m_reduceMotion = on;
    emit reduceMotionChanged();
}

void SidebarModel::setSwitcherInputs(bool active, qint64 waiting, bool frozen, bool deadlocked)
{
    SwitcherInputs next = m_switcher;
    next.active = active;
    next.waiting = waiting;
    next.frozen = frozen;
    next.deadlocked = deadlocked;
    // The selected mode is left out of the comparison because selectMode owns it. No row is built
    // from these inputs, so segmentsChanged is enough and refresh() isn't needed.
    if (next.active == m_switcher.active && next.waiting == m_switcher.waiting && next.frozen == m_switcher.frozen
        && next.deadlocked == m_switcher.deadlocked)
        return;
    m_switcher = next;
    emit segmentsChanged();
}

void SidebarModel::deadlockDidChange()
{
    setSwitcherInputs(m_switcher.active, m_switcher.waiting, m_switcher.frozen, !m_store.deadlockedSessions().isEmpty());
}

void SidebarModel::selectMode(const QString &mode)
{
    // A name that is no known mode changes nothing.
    if (const auto parsed = sidebarModeFromRaw(mode))
        selectMode(*parsed);
}

void SidebarModel::selectMode(SidebarMode mode)
{
    if (mode == m_view.mode)
        return;
    // The mode is kept twice: m_view.mode shapes the rows, m_switcher.selected marks the segment.
    // Both are set before either signal goes out, because a directly connected listener reads them
    // back at once.
    m_view.mode = mode;
    m_switcher.selected = mode;
    emit modeChanged();
    emit segmentsChanged();
    refresh();
}

void SidebarModel::openChat(const QString &sessionID)
{
    // Needs no refresh() of its own: the store's openSessionIDChanged is connected to it and moves
    // the selection mark.
    if (!sessionID.isEmpty())
        m_store.setOpenSessionID(SessionID(sessionID));
}

void SidebarModel::openChatFromKeyboard(const QString &sessionID)
{
    // openChat ignores an empty id silently, so without this check the composer would be given
    // focus though no chat was opened.
    if (sessionID.isEmpty())
        return;
    openChat(sessionID);
    emit composerFocusRequested();
}

void SidebarModel::openProject(const QString &projectID)
{
    if (projectID.isEmpty())
        return;
    m_store.setOpenSessionID(std::nullopt);
    m_store.setOpenProjectID(ProjectID(projectID));
}

void SidebarModel::toggleCollapsed(const QString &projectID)
{
    const ProjectID id(projectID);
    // remove() returns false when the id wasn't in the set, which is when it has to be added; one
    // lookup decides the direction of the toggle.
    if (!m_view.collapsedProjects.remove(id))
        m_view.collapsedProjects.insert(id);
    refresh();
}

void SidebarModel::toggleArchive(const QString &projectID)
{
    const ProjectID id(projectID);
    if (!m_view.expandedArchive.remove(id))
        m_view.expandedArchive.insert(id);
    refresh();
}

void SidebarModel::toggleArchivedProjects()
{
    m_view.archivedProjectsExpanded = !m_view.archivedProjectsExpanded;
    refresh();
}

QVariantList SidebarModel::chatMenu(const QString &sessionID) const
{
    // A chat can have a row among the recents and another under its project; the first in list
    // order answers. A chat hidden by a collapsed project or a closed archive has no row there.
    for (const SidebarRow &row : m_rows->rows())
        if (row.chat && row.chat->id().rawValue() == sessionID)
            return SidebarListModel::menuValue(row);
    return {};
}

void SidebarModel::triggerChatAction(const QString &sessionID, const QString &action)
{
    // The flags come from the row as drawn, so a second click before the store answered sets
    // the same value again instead of flipping it back.
    const SidebarRow *row = nullptr;
    for (const SidebarRow &candidate : m_rows->rows())
        if (candidate.chat && candidate.chat->id().rawValue() == sessionID)
            row = &candidate;
    if (!row || !m_actions)
        return;
    const SessionSummary &chat = *row->chat;
    bool valid = false;
    // The menu is built again from the drawn chat, and the action runs only if that menu offers
    // it; dividers never match.
    for (const MenuItem &item : SidebarRules::chatMenu(chat))
        valid = valid || (!item.isDivider() && item.action == action);
    if (!valid)
        return;
    // The flag is the value to set, not a request to toggle: a chat drawn as not favorite gives
    // true. Mark done and delete leave it false, and runAction ignores it for them.
    bool flag = false;
    if (action == QLatin1String(kFavorite) || action == QLatin1String(kUnfavorite))
        flag = !chat.favorite;
    else if (action == QLatin1String(kArchive) || action == QLatin1String(kUnarchive))
        flag = !chat.archived;
    runAction(m_actions, action, sessionID, flag);
}

void SidebarModel::triggerProjectAction(const QString &projectID, const QString &action)
{
    // Handled before the m_actions check, so these three reach the window even when no store
    // operations are installed.
    if (action == QLatin1String(kRename) || action == QLatin1String(kConvert)
        || action == QLatin1String(kDeleteProject)) {
        emit projectRequested(action, projectID);
        return;
    }
    if (!m_actions)
        return;
    // Here the action's name alone decides the flag; the project's row isn't consulted.
    if (action == QLatin1String(kArchiveProject))
        runAction(m_actions, action, projectID, true);
    else if (action == QLatin1String(kUnarchiveProject))
        runAction(m_actions, action, projectID, false);
}

void SidebarModel::cancelMove(const QString &projectID)
{
    // Asks the store rather than the drawn row, so a move that has ended or is already canceling
    // since the last rebuild is left alone.
    const auto move = m_store.moveProgress(ProjectID(projectID));
    if (!m_actions || !move || move->canceling)
        return;
    runAction(m_actions, QStringLiteral("cancelMove"), projectID, false);
}

void SidebarModel::integrate(const QString &projectID)
{
    const ProjectID id(projectID);
    if (!m_actions || m_view.promotingProjects.contains(id))
        return;
    // Marked and redrawn before the promotion starts, so the button shows it at once and a second
    // click stops at the check above.
    m_view.promotingProjects.insert(id);
    refresh();
    promote(QPointer<SidebarModel>(this), m_actions, id);
}

// Static, with parameters taken by value: the coroutine's frame keeps the actions alive and
// doesn't depend on the model. The model may be destroyed during the wait, which sets self to
// null; otherwise the mark is removed so the project can be integrated again.
QCoro::Task<void> SidebarModel::promote(QPointer<SidebarModel> self, std::shared_ptr<SidebarActions> actions,
                                        ProjectID id)
{
    auto task = actions->promoteTovrixTrunk(id);
    co_await task;
    if (self) {
        self->m_view.promotingProjects.remove(id);
        self->refresh();
    }
}

// Uses nothing of the model and doesn't refresh it. The strings are copies because references
// could dangle once the coroutine is suspended. An action that matches no branch does nothing.
QCoro::Task<void> SidebarModel::runAction(std::shared_ptr<SidebarActions> actions, QString action, QString id,
                                          bool flag)
{
    if (action == QLatin1String(kMarkDone)) {
        auto task = actions->markSessionDone(SessionID(id));
        co_await task;
    } else if (action == QLatin1String(kFavorite) || action == QLatin1String(kUnfavorite)) {
        auto task = actions->setSessionFavorite(SessionID(id), flag);
        co_await task;
    } else if (action == QLatin1String(kArchive) || action == QLatin1String(kUnarchive)) {
        auto task = actions->setSessionArchived(SessionID(id), flag);
        co_await task;
    } else if (action == QLatin1String(kDelete)) {
        auto task = actions->deleteSession(SessionID(id));
        co_await task;
    } else if (action == QLatin1String(kArchiveProject) || action == QLatin1String(kUnarchiveProject)) {
        auto task = actions->setProjectArchived(ProjectID(id), flag);
        co_await task;
    } else if (action == QLatin1String("cancelMove")) {
        auto task = actions->cancelMove(ProjectID(id));
        co_await task;
    }
}

// Reads no state of the model, so the result depends on the two arguments alone; the same holds
// for paneScrollable.
qreal SidebarModel::paneBodyHeight(qreal maxBodyHeight, qreal measured) const
{
    return SidebarRules::paneBodyHeight(maxBodyHeight, measured);
}

bool SidebarModel::paneScrollable(qreal maxBodyHeight, qreal measured) const
{
    return SidebarRules::paneScrollable(maxBodyHeight, measured);
}

} // namespace kelvane
