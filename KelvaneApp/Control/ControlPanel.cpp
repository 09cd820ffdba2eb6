/*
 * Polls the store for control snapshots while the panel is on screen and flattens each into one
 * list of keyed items for the view. The two visibility setters start and end the polling loop by
 * raising m_generation. loop() awaits a snapshot, passes it to store(), sleeps and repeats;
 * store() drops results older than the last lock release and rebuilds the rows through itemsFor().
 * Releasing locks triggers a fetch of its own. The coroutines hold the panel through a QPointer
 * and must test it after an await before touching the panel again.
 */
#include "Control/ControlPanel.h"

#include "Control/ControlPanelRules.h"
#include "Platform/BoottimeSleep.h"
#include "Sidebar/SidebarRules.h"
#include "Workspace/ProjectPageRules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvane {

namespace Rules = ControlPanelRules;

// An empty sleep or clock is replaced by the real one, so a caller can pass its own to control
// time. Nothing is fetched here; polling begins when a setter brings the panel on screen.
ControlPanel::ControlPanel(std::shared_ptr<ControlPanelStore> store, Sleep sleep, Clock clock, QObject *parent)
    : QObject(parent)
    , m_store(std::move(store))
    , m_sleep(sleep ? std::move(sleep) : Sleep(&boottimeSleep))
    , m_clock(clock ? std::move(clock) : Clock(&Timestamp::now))
    , m_items(new ControlItemListModel(this))
{
}

// Suspended coroutines need no stopping: they find their QPointer null when they resume and leave
// the panel alone.
ControlPanel::~ControlPanel() = default;

void ControlPanel::setShown(bool shown)
{
    if (m_shown == shown)
        return;
    // Read before the flag changes, since onScreenMayHaveChanged() compares the old answer with
    // the new one.
    const bool was = onScreen();
    m_shown = shown;
    onScreenMayHaveChanged(was);
}

void ControlPanel::setWindowMinimised(bool minimised)
{
    if (m_minimised == minimised)
        return;
    const bool was = onScreen();
    m_minimised = minimised;
    onScreenMayHaveChanged(was);
}

void ControlPanel::onScreenMayHaveChanged(bool wasOnScreen)
{
    // Emitted whenever one of the flags changed, even if onScreen() as a whole gives the same
    // answer, for example when a hidden panel's window is minimised.
    emit onScreenChanged();
    if (wasOnScreen == onScreen())
        return;
    // Either way the running loop is over; a pending sleep ends into a stale generation.
    ++m_generation;
    if (!onScreen())
        return;
    // Hiding and showing during a fetch takes the generation from 5 to 7, say. The old loop still
    // waits for its snapshot; when it resumes it sees that 5 is no longer current and starts the
    // loop for 7.
    if (m_pollInFlight)
        m_restartAfterFetch = true; // the fetch of the earlier loop ends first: no overlap
    else
        startLoop();
}

void ControlPanel::startLoop()
{
    // The returned task is dropped on purpose of the design: a QCoro task starts at once and runs
    // on without its handle.
    loop(QPointer<ControlPanel>(this), m_generation);
}

// Parameters are taken by value so that they live in the coroutine's frame. Raising m_generation
// is how a loop is cancelled: it checks the number after the fetch and again after the sleep.
QCoro::Task<void> ControlPanel::loop(QPointer<ControlPanel> self, quint64 generation)
{
    while (self && self->m_generation == generation && self->onScreen()) {
        // This copy keeps the store alive through the fetch even if the panel is destroyed
        // meanwhile.
        const std::shared_ptr<ControlPanelStore> store = self->m_store;
        // Taken before the fetch starts, so serials order the fetches by when they began, not by
        // when they finished.
        const quint64 serial = self->m_nextSerial++;
        self->m_pollInFlight = true;
        ControlSnapshot snapshot = co_await store->controlSnapshot();
        if (!self)
            co_return;
        self->m_pollInFlight = false;
        // Done before the generation check, so a snapshot that arrives after the panel was hidden
        // is still kept and shows at once next time.
        self->store(std::move(snapshot), serial);
        // The panel was hidden, or hidden and shown again, during the fetch. Only in the second
        // case does a new loop follow; this one ends either way.
        if (self->m_generation != generation) {
            if (self->m_restartAfterFetch && self->onScreen()) {
                self->m_restartAfterFetch = false;
                self->startLoop();
            }
            co_return;
        }
        // Copied into the frame because the panel, and its m_sleep with it, may go away during the
        // wait.
        const Sleep sleep = self->m_sleep;
        co_await sleep(kPollInterval);
    }
}

void ControlPanel::store(ControlSnapshot snapshot, quint64 serial)
{
    // Results of fetches that began before the last release are dropped, as they could bring
    // released locks back into view.
    if (serial < m_releaseBarrier)
        return;
    const bool changed = m_snapshot != snapshot;
    const bool first = !m_snapshot;
    m_snapshot = std::move(snapshot);
    // Runs even for an equal snapshot, because the rows also depend on the clock, the deadlocked
    // chats and the download progress, none of which the snapshot comparison covers. "Changed" is
    // only announced for the snapshot itself.
    rebuild();
    if (changed || first)
        emit snapshotChanged();
}

void ControlPanel::rebuild()
{
    if (!m_snapshot) {
        m_items->setItems({});
        return;
    }
    m_items->setItems(itemsFor(*m_snapshot, m_store->deadlockedSessions(), m_store->containerDownload(), m_clock()));
}

QString ControlPanel::summary() const
{
    return Rules::summary(m_snapshot);
}

bool ControlPanel::releaseAllVisible() const
{
    // Hidden before the first snapshot and while no chat holds a lock, the same cases in which
    // releaseAll() does nothing.
    return m_snapshot && !Rules::holderIDs(*m_snapshot).isEmpty();
}

qreal ControlPanel::paneBodyHeight(qreal maxBodyHeight, qreal measured) const
{
    return SidebarRules::paneBodyHeight(maxBodyHeight, measured);
}

bool ControlPanel::paneScrollable(qreal maxBodyHeight, qreal measured) const
{
    return SidebarRules::paneScrollable(maxBodyHeight, measured);
}

void ControlPanel::open(const QString &sessionID)
{
    if (!sessionID.isEmpty())
        m_store->openChat(SessionID(sessionID));
}

void ControlPanel::release(const QString &sessionID)
{
    if (sessionID.isEmpty())
        return;
    releaseTask(QPointer<ControlPanel>(this), m_store, {SessionID(sessionID)});
}

void ControlPanel::releaseAll()
{
    if (!m_snapshot)
        return;
    // The holders come from the last stored snapshot, so a chat that took a lock since then is not
    // released.
    const QList<SessionID> holders = Rules::holderIDs(*m_snapshot);
    if (!holders.isEmpty())
        releaseTask(QPointer<ControlPanel>(this), m_store, holders);
}

// Releases the chats one after another, then fetches a fresh snapshot instead of waiting for the
// next poll. The store arrives as its own shared_ptr, so the releases run to the end even if the
// panel is destroyed halfway.
QCoro::Task<void> ControlPanel::releaseTask(QPointer<ControlPanel> self, std::shared_ptr<ControlPanelStore> store,
                                            QList<SessionID> ids)
{
    for (const SessionID &id : std::as_const(ids))
        co_await store->forceReleaseLocks(id);
    if (!self)
        co_return;
    // Whatever a fetch that began before now reports may still show the released locks.
    self->m_releaseBarrier = self->m_nextSerial;
    // The barrier equals this fetch's own serial, so its result passes. With m_nextSerial at 8,
    // the barrier and this serial are both 8: a poll numbered 7 is dropped, and one numbered 9 is
    // accepted.
    const quint64 serial = self->m_nextSerial++;
    ControlSnapshot snapshot = co_await store->controlSnapshot();
    if (!self)
        co_return;
    self->store(std::move(snapshot), serial);
}

namespace {

// The "title:" prefix keeps a heading's key apart from the item it heads: "title:container" and
// "container" are both in use.
ControlItem title(const char *text, const QString &key)
{
    ControlItem item;
    item.key = QStringLiteral("title:") + key;
    item.kind = ControlItem::Kind::title;
    item.blockStart = true;
    item.title = QString::fromUtf8(text).toUpper();
    return item;
}

// Builds a line for a chat that holds a lock or waits for one; holder picks the symbol and tint. A
// click opens the chat given by id. The Release button is left to the caller, which sets releaseID
// for holders.
ControlItem lockLine(const QString &key, const QString &title, const QString &subtitle, const QString &tooltip,
                     bool holder, const SessionID &id)
{
    ControlItem item;
    item.key = key;
    item.kind = ControlItem::Kind::lockLine;
    item.symbol = holder ? QStringLiteral("lock.fill") : QStringLiteral("hourglass");
    item.tint = holder ? QStringLiteral("success") : QStringLiteral("attention");
    item.title = title;
    item.subtitle = subtitle;
    item.tooltip = tooltip;
    item.openID = id.rawValue();
    return item;
}

// "src/app/main.cpp" gives "main.cpp", a path without a slash comes back whole, and one that ends
// in a slash gives an empty string.
QString lastComponent(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

// Builds the whole body from its arguments, with the time passed in as well. The append order is
// the order on screen, and sections without content leave out their heading. Each key comes from a
// stable id, path or name, so a row keeps its identity between rebuilds.
QList<ControlItem> ControlPanel::itemsFor(const ControlSnapshot &snapshot, const QSet<SessionID> &deadlocked,
                                          const std::optional<ContainerDownloadProgress> &download, Timestamp now)
{
    QList<ControlItem> items;
    const ControlContainerInfo &container = snapshot.container;

    items << title("Container", QStringLiteral("container"));
    if (download) {
        ControlItem item;
        item.key = QStringLiteral("download");
        item.kind = ControlItem::Kind::download;
        item.symbol = QStringLiteral("arrow.down.circle");
        item.tint = QStringLiteral("accent");
        item.title = download->label();
        item.tooltip = QString::fromUtf8(Rules::kDownloadHelp);
        // With no known fraction the value is -1, which the item defines as indeterminate.
        item.value = Rules::downloadFraction(*download).value_or(-1);
        item.valueText = Rules::downloadPercentText(*download).value_or(QString());
        item.detail = download->byteDetail().value_or(QString());
        items << item;
    }
    // With no entries listed, a single line sums up the container's state; otherwise each entry
    // gets its own line.
    if (container.entries.isEmpty()) {
        ControlItem item;
        item.key = QStringLiteral("container");
        item.kind = ControlItem::Kind::container;
        item.tint = Rules::containerColorRole(container);
        item.title = QStringLiteral("Control container");
        item.trailing = Rules::containerStatusText(container);
        items << item;
    } else {
        for (const ControlContainerEntry &entry : container.entries) {
            ControlItem item;
            item.key = QStringLiteral("entry:") + entry.name;
            item.kind = ControlItem::Kind::container;
            item.tint = entry.running ? QStringLiteral("success") : QStringLiteral("attention");
            // The engine's name for it means nothing to the user; the kind says which one it is.
            item.title = Rules::entryTitle(entry);
            item.trailing = Rules::entryStatusText(entry, container.activeSessions);
            items << item;
        }
    }
    // The meters make sense only with the service enabled; without it a note takes their place.
    // Enabled but neither sampled nor running gives no meter at all.
    if (container.serviceEnabled) {
        const auto meter = [&](const QString &key, const QString &label, double percent, const QString &text,
                               const std::optional<QString> &detail) {
            ControlItem item;
            item.key = key;
            item.kind = ControlItem::Kind::meter;
            item.title = label;
            item.tint = std::isfinite(percent) ? Rules::meterTint(percent) : QStringLiteral("secondary");
            // Only the bar is clamped: a CPU figure of 250 fills it to 100, while the tooltip
            // receives the raw percent. An unknown figure becomes 0 rather than a negative number,
            // which would read as indeterminate.
            item.value = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) : 0.0;
            item.valueText = text;
            item.tooltip = Rules::meterTooltip(label, percent, detail);
            items << item;
        };
        constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
        if (container.usage) {
            const ContainerResourceSample &usage = *container.usage;
            meter(QStringLiteral("meter:cpu"), QStringLiteral("CPU"), usage.cpuPercent,
                  Rules::percentText(usage.cpuPercent), std::nullopt);
            // Without a positive total there is no percentage to work out, so the bar gets the
            // unknown value and the tooltip no detail, while the memory text is still shown.
            const bool limitKnown = usage.memoryTotalBytes > 0;
            meter(QStringLiteral("meter:ram"), QStringLiteral("RAM"), limitKnown ? Rules::memoryPercent(usage) : kUnknown,
                  Rules::memoryText(usage), limitKnown ? std::optional(Rules::memoryDetail(usage)) : std::nullopt);
        } else if (container.running) {
            // Running but not sampled yet, or its cgroup cannot be read: no figure rather than 0%.
            const QString none = QString::fromUtf8(Rules::kNotANumber);
            meter(QStringLiteral("meter:cpu"), QStringLiteral("CPU"), kUnknown, none, std::nullopt);
            meter(QStringLiteral("meter:ram"), QStringLiteral("RAM"), kUnknown, none, std::nullopt);
        }
    } else {
        ControlItem item;
        item.key = QStringLiteral("note:service");
        item.kind = ControlItem::Kind::note;
        item.title = QString::fromUtf8(Rules::kServiceNote);
        items << item;
    }

    if (!snapshot.autoship.isEmpty()) {
        items << title("Autoship", QStringLiteral("autoship"));
        for (const AutoshipEntry &entry : snapshot.autoship) {
            const Rules::AutoshipVisual visual = Rules::autoshipVisual(entry);
            // The kind is left at its default, row, as it is for broken deadlocks, activity and
            // commands below.
            ControlItem item;
            item.key = QStringLiteral("autoship:") + entry.id.rawValue();
            item.symbol = visual.symbol;
            item.tint = visual.tint;
            item.title = entry.title;
            item.subtitle = visual.line;
            item.openID = entry.id.rawValue();
            items << item;
        }
    }

    // The deadlocked chats come from the store separately from the snapshot, so this banner can
    // appear with no file lock listed.
    if (!deadlocked.isEmpty()) {
        ControlItem item;
        item.key = QStringLiteral("banner");
        item.kind = ControlItem::Kind::banner;
        item.blockStart = true;
        item.symbol = QStringLiteral("exclamationmark.triangle.fill");
        item.tint = QStringLiteral("attention");
        item.title = Rules::deadlockText(deadlocked.size());
        items << item;
    }

    if (!snapshot.locks.files.isEmpty() || !snapshot.locks.broken.isEmpty())
        items << title("File locks", QStringLiteral("locks"));
    for (const BrokenDeadlock &broken : snapshot.locks.broken) {
        ControlItem item;
        // The time is part of the key because one chat can be withdrawn more than once. A chat
        // "abc" at 12.5 seconds gives "broken:abc:12.500".
        item.key =
            QStringLiteral("broken:%1:%2").arg(broken.withdrawn.id()).arg(broken.at.secondsSinceReference(), 0, 'f', 3);
        item.symbol = QStringLiteral("exclamationmark.triangle");
        item.tint = QStringLiteral("attention");
        item.title = QStringLiteral("Deadlock broken");
        item.subtitle = Rules::brokenDeadlockText(broken);
        item.trailing = ProjectPageRules::relativeTime(broken.at, now);
        item.openID = broken.withdrawn.id();
        items << item;
    }
    if (!snapshot.locks.files.isEmpty()) {
        // A lock has no line of its own: two holders and one waiter give three lines, holders
        // first, all titled with the file's name.
        for (const FileLock &lock : snapshot.locks.files) {
            const QString name = lastComponent(lock.path);
            for (const LockParticipant &holder : lock.holders) {
                // The key uses the full path, since "a/x.cpp" and "b/x.cpp" both show as "x.cpp".
                // The role in the key keeps a chat's holder line distinct from a waiter line.
                ControlItem item = lockLine(QStringLiteral("lock:%1\nholder:%2").arg(lock.path, holder.id()), name,
                                            holder.title, lock.path, true, holder.sessionID);
                // Only holder lines get this id, and with it the Release button.
                item.releaseID = holder.id();
                items << item;
            }
            for (const LockParticipant &waiter : lock.waiters) {
                ControlItem item = lockLine(QStringLiteral("lock:%1\nwaiter:%2").arg(lock.path, waiter.id()), name,
                                            waiter.title, lock.path, false, waiter.sessionID);
                item.indent = 16;
                items << item;
            }
        }
    }

    bool queuedTitle = false;
    for (const WaitingSession &waiter : snapshot.locks.waiters) {
        // Chats that want specific files are left out of this section, which is for waits without
        // a named file.
        if (!waiter.wantedFiles.isEmpty())
            continue;
        // The heading is added with the first chat that qualifies, so a list in which every waiter
        // names files leaves no empty section behind.
        if (!queuedTitle)
            items << title("Queued (no specific file)", QStringLiteral("queued"));
        queuedTitle = true;
        items << lockLine(QStringLiteral("queued:") + waiter.id(), waiter.title,
                          Rules::waiterSubtitle(waiter).value_or(QString()), {}, false, waiter.sessionID);
    }

    if (!snapshot.activity.isEmpty()) {
        items << title("Activity", QStringLiteral("activity"));
        for (const GitInterceptorEvent &event : snapshot.activity) {
            ControlItem item;
            item.key = QStringLiteral("git:") + event.id.toString(QUuid::WithoutBraces);
            // Any exit code other than 0 counts as failed; the warning symbol then replaces the
            // event's own.
            const bool failed = event.exitCode != 0;
            item.symbol = failed ? QStringLiteral("exclamationmark.triangle") : event.symbol;
            item.tint = failed ? QStringLiteral("attention") : QStringLiteral("secondary");
            item.title = event.label;
            item.subtitle = failed ? event.sessionTitle + QStringLiteral(" \u00b7 failed") : event.sessionTitle;
            item.trailing = ProjectPageRules::relativeTime(event.at, now);
            item.openID = event.sessionID.rawValue();
            items << item;
        }
    }

    if (!snapshot.commands.isEmpty()) {
        items << title("Commands", QStringLiteral("commands"));
        for (const CommandInterceptorEvent &event : snapshot.commands) {
            ControlItem item;
            // A prefix other than "git:" keeps the keys of the two event lists apart.
            item.key = QStringLiteral("cmd:") + event.id.toString(QUuid::WithoutBraces);
            const bool failed = event.exitCode != 0;
            item.symbol = failed ? QStringLiteral("exclamationmark.triangle") : event.symbol;
            // Failure is tested first, so a failed command that changes something shows as
            // attention, not accent.
            item.tint = failed ? QStringLiteral("attention")
                        : event.isMutating ? QStringLiteral("accent")
                                           : QStringLiteral("secondary");
            item.title = event.label;
            item.subtitle = Rules::commandSubtitle(event);
            item.trailing = ProjectPageRules::relativeTime(event.at, now);
            item.openID = event.sessionID.rawValue();
            items << item;
        }
    }

    // The deadlocked set is passed along because the snapshot does not contain it.
    if (Rules::isQuiet(snapshot, deadlocked)) {
        ControlItem item;
        item.key = QStringLiteral("quiet");
        item.kind = ControlItem::Kind::quiet;
        item.blockStart = true;
        item.title = QString::fromUtf8(Rules::kQuietNote);
        items << item;
    }
    return items;
}

// These texts are stored as UTF-8 char constants among the panel's rules and are converted to
// QString here for the view.
QString ControlPanel::releaseAllLabel() { return QString::fromUtf8(Rules::kReleaseAll); }
QString ControlPanel::releaseAllHelp() { return QString::fromUtf8(Rules::kReleaseAllHelp); }
QString ControlPanel::releaseAllTitle() { return QString::fromUtf8(Rules::kReleaseAllTitle); }
QString ControlPanel::releaseAllMessage() { return QString::fromUtf8(Rules::kReleaseAllMessage); }
QString ControlPanel::releaseAllConfirm() { return QString::fromUtf8(Rules::kReleaseAllConfirm); }
QString ControlPanel::releaseLabel() { return QString::fromUtf8(Rules::kRelease); }
QString ControlPanel::releaseHelp() { return QString::fromUtf8(Rules::kReleaseHelp); }
QString ControlPanel::downloadHelp() { return QString::fromUtf8(Rules::kDownloadHelp); }
QString ControlPanel::openChatLabel() { return QString::fromUtf8(Rules::kOpenChat); }

} // namespace kelvane
