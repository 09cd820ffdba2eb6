/*
 * Follows a checkout while its sandbox runs and walls the submodule folders that appear in it.
 * Inotify events, or a caller in settled(), set one timer, which starts a look in looking(). A
 * look plans the walls on the blocking pool, hands them to m_add, sets aside foreign repositories
 * behind walls that stand, and renews the inotify watches. Looks do not overlap: a change during
 * one only sets m_again, which brings another. Looks are numbered so that settled() can wait for
 * one begun after its call, and stop() waits for the look under way before it releases the callers
 * and removes the gate.
 */
#include "Session/GuestCheckoutWatch.h"

#include "Async/BlockingPool.h"
#include "Base/KelvaneLog.h"
#include "Git/Gitlinks.h"
#include "Session/GuestGitMounts.h"
#include "Session/UserGitGate.h"
#include "Util/ContainedFile.h"
#include "Worktrees/GuestRepositories.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace {

// A folder on the way to a submodule: what is made, removed or renamed in it.
constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// The checkout's git folder: git writes its index and HEAD anew and renames them into place.
constexpr uint32_t kGitFolderEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_ONLYDIR;

// The checkout's root is the empty path, so its children get no leading slash: "" and "libs" give
// "libs", then "libs" and "zlib" give "libs/zlib".
QByteArray joined(const QByteArray &at, const QByteArray &name) { return at.isEmpty() ? name : at + '/' + name; }

// The folder's file system, inode and birth (its change where the file system keeps no birth),
// reached through no link; empty when it is not there. A folder removed and made again may get
// the same inode.
QByteArray identityOf(const QString &workTree, const QByteArray &folder)
{
    const Result<int> opened = ContainedFile::openFolderBelow(workTree, folder);
    if (!opened)
        return {};
    struct statx info
    {};
    // The empty path with AT_EMPTY_PATH asks about the open descriptor itself, so the folder
    // cannot be exchanged between the opening and the question.
    const bool ok = ::statx(*opened, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME | STATX_CTIME, &info) == 0;
    ::close(*opened);
    if (!ok)
        return {};
    // stx_mask tells which fields were really filled in. With the change time as fallback, a
    // folder can also seem new after a mere change in it, which costs another pass over it but
    // misses nothing.
    const statx_timestamp &born = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
    // Only compared for equality, so the nanoseconds need no padding.
    return QByteArray::number(info.stx_dev_major) + ':' + QByteArray::number(info.stx_dev_minor) + ' '
           + QByteArray::number(quint64(info.stx_ino)) + ' ' + QByteArray::number(qint64(born.tv_sec)) + '.'
           + QByteArray::number(born.tv_nsec);
}

// What one blocking pass found out, carried back to the watch's thread by value. Walls and a
// failure can both be present: those made before the failure are still used.
struct Planned
{
    // Unset when the checkout itself was not read; looking() then sets nothing aside.
    std::optional<QSet<QByteArray>> gitlinks;
    QList<ContainerSpec::Mount> walls;
    std::optional<QString> failure;
    QHash<QByteArray, QByteArray> identities;       // per submodule folder
    QHash<QByteArray, QSet<QByteArray>> onTheWay;   // folder: the names below it on the way to one
};

// Blocking: git and the file system.
Planned plan(const GuestCheckoutWatch::Checkout &checkout)
{
    Planned planned;
    const QString top = checkout.location.workTree;
    // The walls as a start makes them for this checkout alone, those before a failure included.
    QList<ContainerSpec::Mount> mounts{{top, top, false}};
    QHash<QString, QSet<QByteArray>> read;
    const Result<> walled = GuestGitMounts::protectWritableCheckouts(mounts, {checkout.projectRoot}, checkout.emptyFolder,
                                                                     GuestGitMounts::WallsAt::run, &read);
    // The checkout's mount over itself was only the starting point for the planning and is no
    // wall. This relies on it still being first in the list.
    mounts.removeFirst();
    planned.walls = mounts;
    if (!walled)
        planned.failure = walled.error();
    // An earlier failure is kept, as it says more than this one. The identities and the folders on
    // the way stay empty, so the look goes on to watch the root alone.
    if (!read.contains(top)) {
        if (!planned.failure)
            planned.failure = QStringLiteral("%1 is no checkout of %2").arg(top, checkout.projectRoot);
        return planned;
    }
    planned.gitlinks = read.value(top);
    for (const QByteArray &link : std::as_const(*planned.gitlinks)) {
        // A submodule whose folder is missing is recorded too, with an empty identity, so that its
        // later appearance counts as a change.
        planned.identities.insert(link, identityOf(top, link));
        QByteArray at;
        // For "libs/zlib" this records "libs" under the root and "zlib" under "libs". The
        // submodule's own folder gets no entry unless another link lies below it, so work inside
        // it brings no events.
        for (const QByteArray &part : link.split('/')) {
            planned.onTheWay[at].insert(part);
            at = joined(at, part);
        }
    }
    return planned;
}

// The gate's setting out of the checkout's configuration, off this thread.
QCoro::Task<void> takeGateOut(GitLocation at)
{
    // The location is copied into the task, since the caller's may be gone before the pool gets to
    // it.
    QFuture<void> out = QtConcurrent::run(blockingPool(), [at] { UserGitGate::uninstall(at); });
    co_await out;
}

// A ".git" in each folder that is not this computer's checkout of the submodule, set aside as
// the run's end does. Blocking.
GuestRepositories::SetAside setAsideIn(const GuestCheckoutWatch::Checkout &checkout, const QSet<QByteArray> &gitlinks,
                                       const QByteArrayList &folders)
{
    const GitLocation &at = checkout.location;
    GuestRepositories::Nested nested;
    nested.gitlinks = gitlinks;
    for (const QByteArray &folder : folders) {
        const Result<int> opened = ContainedFile::openFolderBelow(at.workTree, folder);
        // A folder that is missing or reached through a link is skipped; the other folders are
        // still examined.
        if (!opened)
            continue;
        struct stat info
        {};
        // Without following links, a ".git" that is itself a link counts as present, even one that
        // points nowhere.
        const bool holds = ::fstatat(*opened, ".git", &info, AT_SYMLINK_NOFOLLOW) == 0;
        ::close(*opened);
        if (holds && !GuestRepositories::isHostSubmodule(at.workTree, folder, at.gitDir, at.commonDir))
            nested.foreign << folder;
    }
    if (nested.foreign.isEmpty())
        return {};
    return GuestRepositories::setAside(at.workTree, nested, checkout.setAside);
}

// A submodule the user checks out during the run, behind the empty wall its folder got: a
// mount of the folder over itself would clone that wall, so the wall stays until the next start
// (the folder not made anew, which would have taken the wall with it).
QList<ContainerSpec::Mount> keepingEmptyWalls(const Planned &planned, const QList<ContainerSpec::Mount> &before,
                                              const QHash<QByteArray, QByteArray> &identities,
                                              const GuestCheckoutWatch::Checkout &checkout)
{
    // Begins with the new plan and puts an old empty wall back only where the plan would mount the
    // folder over itself and the folder is still the one that was walled. A folder made anew keeps
    // its planned mount.
    QList<ContainerSpec::Mount> walls = planned.walls;
    const QString top = checkout.location.workTree + u'/';
    for (const ContainerSpec::Mount &wall : before) {
        if (wall.host != checkout.emptyFolder || !wall.container.startsWith(top))
            continue;
        // Identities are kept by path below the checkout, in bytes: with the checkout at "/w", a
        // wall at "/w/libs/zlib" is looked up as "libs/zlib".
        const QByteArray folder = QFile::encodeName(wall.container.mid(top.size()));
        const bool bound = std::any_of(walls.cbegin(), walls.cend(), [&wall](const ContainerSpec::Mount &now) {
            return now.container == wall.container && now.host == now.container;
        });
        // value() gives an empty identity for an unknown folder as well as for a missing one, so
        // contains() is needed to tell them apart.
        if (!bound || identities.value(folder) != planned.identities.value(folder) || !identities.contains(folder))
            continue;
        // Mounts planned below the folder go too, as the empty wall covers them. The added slash
        // spares neighbours: "libs/zlib2" is not below "libs/zlib".
        walls.removeIf([&wall](const ContainerSpec::Mount &now) {
            return now.container == wall.container || now.container.startsWith(wall.container + u'/');
        });
        walls << wall;
    }
    return walls;
}

} // namespace

GuestCheckoutWatch::GuestCheckoutWatch(PrivateTag, Checkout checkout, AddMounts add, Tell tell)
    : m_checkout(std::move(checkout)), m_add(std::move(add)), m_tell(std::move(tell)),
      m_timer(std::make_unique<QTimer>()), m_floodPause(std::make_unique<QTimer>())
{
    // Single shot, so one look follows one schedule() and a look decides at its end whether
    // another is due.
    m_timer->setSingleShot(true);
    m_floodPause->setSingleShot(true);
}

GuestCheckoutWatch::~GuestCheckoutWatch()
{
    // The notifier must go before the descriptor is closed, or it would be left listening on a
    // number that may be given out again.
    m_notifier.reset();
    if (m_inotify >= 0)
        ::close(m_inotify);
}

// Wires up the timers and the notifier here and not in the constructor, because the weak pointers
// they hold can only be made once a shared pointer owns the object. A failure of inotify or of the
// gate is told and does not stop the watch.
std::shared_ptr<GuestCheckoutWatch> GuestCheckoutWatch::start(Checkout checkout, AddMounts add, Tell tell)
{
    auto watch = std::make_shared<GuestCheckoutWatch>(PrivateTag{}, std::move(checkout), std::move(add), std::move(tell));
    const std::weak_ptr<GuestCheckoutWatch> weak = watch;
    // The watch owns the timer, so a shared pointer in the connection would be a cycle that keeps
    // both alive for good.
    QObject::connect(watch->m_timer.get(), &QTimer::timeout, watch->m_timer.get(), [weak] { looking(weak); });
    watch->m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->m_inotify < 0) {
        // The first look still walls what is there now; later changes wait for the run's end.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        qCWarning(lcKelvane).noquote() << "the checkout" << watch->m_checkout.location.workTree
                                       << "cannot be followed during the run:" << why;
        watch->m_tell(QStringLiteral("Submodule folders that git on this computer makes in the worktree during this run "
                                     "are not followed (%1): until the run ends, run git there through the Git menu "
                                     "or add --ignore-submodules=all. The run's end sets aside any repository the agent "
                                     "put in one.")
                          .arg(why));
    } else {
        // Kept apart from m_watched, so that watchFolders() never removes it when the set of
        // folders changes.
        watch->m_adminWatch = ::inotify_add_watch(
            watch->m_inotify, QFile::encodeName(watch->m_checkout.location.gitDir).constData(), kGitFolderEvents);
        watch->m_notifier = std::make_unique<QSocketNotifier>(watch->m_inotify, QSocketNotifier::Read);
        QObject::connect(watch->m_notifier.get(), &QSocketNotifier::activated, watch->m_notifier.get(), [weak] {
            if (const std::shared_ptr<GuestCheckoutWatch> self = weak.lock())
                self->readEvents();
        });
        QObject::connect(watch->m_floodPause.get(), &QTimer::timeout, watch->m_floodPause.get(), [weak] {
            if (const std::shared_ptr<GuestCheckoutWatch> self = weak.lock(); self && !self->m_stopped) {
                // Reads at once after the pause, since events may have queued while the notifier
                // was off.
                self->m_notifier->setEnabled(true);
                self->readEvents();
            }
        });
    }
    if (watch->m_checkout.gateUsersGit) {
        const QByteArray id = QUuid::createUuid().toString(QUuid::Id128).toLatin1();
        // Called when the user's git asks whether it may go on. It holds the watch for as long as
        // the wait lasts, and has nothing to say once the watch is gone.
        const Result<QString> setting = UserGitGate::shared().add(id, [weak]() -> QCoro::Task<std::optional<QString>> {
            if (const std::shared_ptr<GuestCheckoutWatch> self = weak.lock()) {
                auto settling = self->settled();
                co_return co_await settling;
            }
            co_return std::nullopt;
        });
        if (setting) {
            // Only remembered here: the first look writes the setting into the checkout's
            // configuration.
            watch->m_gateId = id;
            watch->m_gateSetting = *setting;
        } else {
            watch->tellGateFailure(setting.error());
        }
    }
    // Even with no delay the look waits for the event loop, so the caller has its pointer before
    // m_add can be called.
    watch->schedule(0);
    return watch;
}

// Reached from start() when the gate takes no entry, and from looking() when the setting cannot be
// written. The walls are followed all the same.
void GuestCheckoutWatch::tellGateFailure(const QString &why)
{
    qCWarning(lcKelvane).noquote() << "the user's git in" << m_checkout.location.workTree
                                   << "cannot be made to wait for the sandbox's walls:" << why;
    m_tell(QStringLiteral("Git on this computer cannot be made to wait for the sandbox's walls in this worktree (%1). "
                          "After a merge, a submodule add or deinit of yours there, the agent may put a repository of "
                          "its own in the new submodule folder before its wall stands, and a plain git status would "
                          "enter it: until the run ends, run git there through the Git menu or add "
                          "--ignore-submodules=all. The run's end sets aside any repository the agent put in one.")
               .arg(why));
}

QCoro::Task<void> GuestCheckoutWatch::stop()
{
    // The task must own the watch across its waits, in case the caller lets go of it.
    const std::shared_ptr<GuestCheckoutWatch> keep = shared_from_this();
    // Set before any wait: schedule() then starts nothing, and a look under way leaves at its next
    // check.
    m_stopped = true;
    m_timer->stop();
    m_floodPause->stop();
    if (m_notifier)
        m_notifier->setEnabled(false);
    // The latch is copied because the look clears m_lookDone as it ends. Waiting here also settles
    // who takes the gate's setting out: a look that wrote it after the stop removes it itself and
    // leaves m_gateInstalled false.
    if (m_lookDone) {
        const AsyncLatch<bool> under = *m_lookDone;
        co_await under.wait();
    }
    // No guest writes the checkout now: git waits no more, and the run's end sets aside the rest.
    for (const Waiter &waiter : std::exchange(m_waiters, {}))
        waiter.done.set(true);
    // The exchanges empty the members before the waits, so a second stop() finds nothing left to
    // remove.
    if (!m_gateId.isEmpty()) {
        UserGitGate::shared().remove(std::exchange(m_gateId, QByteArray()));
        if (std::exchange(m_gateInstalled, false)) {
            auto out = takeGateOut(m_checkout.location);
            co_await out;
        }
    }
}

// Holds the caller until a look that began after this call has ended, then gives the warning to
// show, or nothing when all is well. With no work pending it answers at once from the last look.
QCoro::Task<std::optional<QString>> GuestCheckoutWatch::settled()
{
    const std::shared_ptr<GuestCheckoutWatch> keep = shared_from_this();
    if (m_stopped)
        co_return std::nullopt;
    // What the user's command did is queued by now.
    if (m_notifier && m_notifier->isEnabled())
        readEvents();
    // A retry does not count: it is set when the sandbox is not running, and git would otherwise
    // be held up for as long as that lasts.
    const bool pending = m_looking || m_floodPause->isActive() || (m_timer->isActive() && !m_retryDue);
    if (!pending)
        co_return warning();
    // The look under way may have read the index before the command wrote it.
    const AsyncLatch<bool> done;
    // m_looks is the number of the look begun last. With look 4 under way the caller waits for 5,
    // and the same holds when 4 has ended and the timer is set.
    m_waiters.append({m_looks + 1, done});
    // A running look starts the next one as it ends; otherwise the timer is brought forward to
    // now.
    if (m_looking)
        m_again = true;
    else
        schedule(0);
    co_await done.wait();
    co_return m_stopped ? std::nullopt : warning();
}

std::optional<QString> GuestCheckoutWatch::warning() const
{
    // Comes before the wall failure, since here a foreign repository is known to be in place, not
    // merely possible.
    if (!m_notSetAside.isEmpty()) {
        QStringList folders(m_notSetAside.cbegin(), m_notSetAside.cend());
        // A set has no fixed order; sorting keeps the text the same from one call to the next.
        folders.sort();
        return QStringLiteral("what the agent put in %1 could not be set aside: git here may enter it. Until the run "
                              "ends, run git through Kelvane's Git menu or add --ignore-submodules=all.")
            .arg(folders.join(QStringLiteral(", ")));
    }
    if (!m_last.failure)
        return std::nullopt;
    return QStringLiteral("a submodule folder of this worktree has no wall in the running sandbox (%1): git here may "
                          "enter a repository the agent put there. Until the run ends, run git through Kelvane's Git "
                          "menu or add --ignore-submodules=all.")
        .arg(*m_last.failure);
}

// Releases the callers whose look has come. When look 4 ends, one waiting for 5 stays; one waiting
// for 4 is released, or moved on to 5 if a follow-up look must first renew a wall.
void GuestCheckoutWatch::lookEnded(int number, bool followUp)
{
    // Collected first and woken last: a resumed caller may come back into settled() and add to
    // m_waiters, which would upset the loop.
    QList<Waiter> ready;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (number < it->look) {
            ++it;
        } else if (followUp) {
            it->look = number + 1;
            ++it;
        } else {
            ready << *it;
            it = m_waiters.erase(it);
        }
    }
    // Resumed here and now: nothing of this watch is touched after.
    for (const Waiter &waiter : std::as_const(ready))
        waiter.done.set(true);
}

bool GuestCheckoutWatch::busy() const
{
    // Counts a pending retry as well, which settled() leaves out.
    return m_looking || m_timer->isActive() || m_floodPause->isActive();
}

void GuestCheckoutWatch::schedule(int delayMs)
{
    if (m_stopped)
        return;
    // The timer is not started during a look; the look's end sees m_again and schedules the next.
    if (m_looking) {
        m_again = true;
        return;
    }
    // The earlier time wins. With 300 ms left, a call for 100 restarts the timer and a call for
    // 500 changes nothing, so a steady stream of events cannot put a look off for ever.
    if (!m_timer->isActive() || m_timer->remainingTime() > delayMs) {
        m_timer->start(delayMs);
        // Told from the delay alone, so a real event that replaces a waiting retry clears the mark
        // too.
        m_retryDue = delayMs >= kRetryMs;
    }
}

void GuestCheckoutWatch::readEvents()
{
    // One read a wake-up: a guest's flood costs this thread a bounded slice, and what the
    // kernel cannot queue meanwhile comes as one overflow, which is a look like any event.
    alignas(inotify_event) static char buffer[kReadBytes];
    // The descriptor does not block: with nothing queued this fails at once. The kernel hands over
    // whole events only, so no event is split between two reads.
    const ssize_t got = ::read(m_inotify, buffer, sizeof buffer);
    if (got <= 0)
        return;
    bool relevant = false;
    for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= got;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
        // len covers the name with its padding, and moving on here keeps the early continue below
        // from looping on the same event.
        offset += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
        // These mean that events were lost or a watch has ended, so names no longer matter and a
        // full look is due. Removing a watch in watchFolders() also queues IN_IGNORED, which costs
        // one more look.
        if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            relevant = true;
            continue;
        }
        // The name is padded with null bytes, which would spoil the comparisons below.
        const QByteArray name = event->len > 0 ? QByteArray(event->name, qstrnlen(event->name, event->len)) : QByteArray();
        // Git renames "index.lock" to "index", which arrives as a move to "index"; the lock file's
        // own events are ignored. In other folders only names on the way to a submodule count, and
        // an unknown descriptor matches none.
        if (event->wd == m_adminWatch)
            relevant = relevant || name == "index" || name == "HEAD";
        else
            relevant = relevant || m_relevant.value(event->wd).contains(name);
    }
    // The delay gathers the many events of one git command into a single look.
    if (relevant)
        schedule(kSettleMs);
    // More than half a buffer in one read is taken as a flood. The notifier stays off for the
    // pause, and settled() counts the pause as work pending.
    if (got > kReadBytes / 2) {
        m_notifier->setEnabled(false);
        m_floodPause->start(kFloodPauseMs);
    }
}

void GuestCheckoutWatch::watchFolders(const QByteArrayList &folders)
{
    if (m_inotify < 0)
        return;
    QHash<int, QByteArray> watched;
    for (const QByteArray &folder : folders) {
        // Tested before the insert, so the limit may be passed by one, which leaves room for the
        // root. The caller's sorted list has the root first, so a cut falls on other folders.
        if (watched.size() > GuestGitMounts::kMostSubmoduleMounts)
            break;
        // Through the open folder: no link on the way is followed, whoever put it there.
        const Result<int> opened = ContainedFile::openFolderBelow(m_checkout.location.workTree, folder);
        if (!opened)
            continue;
        // A folder already watched gets its old descriptor back, so renewing the list makes no
        // duplicates. The watch belongs to the inode and outlasts the closing of the folder.
        const int wd = ::inotify_add_watch(m_inotify, QFile::encodeName(ContainedFile::heldPath(*opened)).constData(),
                                           kFolderEvents);
        ::close(*opened);
        if (wd >= 0 && wd != m_adminWatch)
            watched.insert(wd, folder);
    }
    // Done after the additions, so a folder in both the old and the new list is never without a
    // watch.
    for (auto it = m_watched.cbegin(); it != m_watched.cend(); ++it) {
        if (!watched.contains(it.key()))
            ::inotify_rm_watch(m_inotify, it.key());
    }
    m_watched = watched;
    // The caller must fill this again before it next waits; until then no name in these folders
    // counts.
    m_relevant.clear();
}

// One whole look. It is static and takes a weak pointer, so a timer that fires late finds either a
// live watch to hold on to or nothing to do. After each wait for the plan or the mounts it checks
// m_stopped before it goes on.
QCoro::Task<void> GuestCheckoutWatch::looking(std::weak_ptr<GuestCheckoutWatch> weak)
{
    const std::shared_ptr<GuestCheckoutWatch> self = weak.lock();
    if (!self || self->m_stopped || self->m_looking)
        co_return;
    self->m_looking = true;
    self->m_again = false;
    const AsyncLatch<bool> done;
    self->m_lookDone = done;
    bool retry = false;
    bool followUp = false; // a .git went: the next look makes the folder's wall anew
    const int number = ++self->m_looks;
    // Runs on every way out, early returns included. m_looking must be cleared first, or
    // schedule() would only set m_again; the callers are released last, as they may act on the
    // watch at once. A retry goes before m_again, because another look soon after would find the
    // sandbox still not running.
    const auto ended = qScopeGuard([&self, done, &retry, &followUp, number] {
        self->m_looking = false;
        self->m_lookDone.reset();
        done.set(true);
        if (retry)
            self->schedule(kRetryMs);
        else if (self->m_again)
            self->schedule(kSettleMs);
        // Not running: no guest writes the checkout, and its start has the walls of its spec.
        self->lookEnded(number, followUp && !retry && !self->m_stopped);
    });
    const Checkout checkout = self->m_checkout;
    // The gate goes into the checkout's configuration with the first look, off this thread.
    const QString gate = self->m_gateInstalled ? QString() : self->m_gateSetting;
    std::optional<QString> gateFailure;
    // gateFailure is written by the pool thread and read only after the wait below, so it needs no
    // lock; it lives in this task, which outlasts the job.
    QFuture<Planned> planning = QtConcurrent::run(blockingPool(), [checkout, gate, &gateFailure] {
        if (!gate.isEmpty()) {
            // An exception is turned into a failure text here so that a gate that cannot be
            // installed does not cost the plan of the walls.
            try {
                if (const Result<> installed = UserGitGate::install(checkout.location, gate); !installed)
                    gateFailure = installed.error();
            } catch (const std::exception &error) {
                gateFailure = QString::fromLocal8Bit(error.what());
            }
        }
        return plan(checkout);
    });
    const Planned planned = co_await planning;
    if (!gate.isEmpty()) {
        if (gateFailure) {
            // Without a setting later looks do not try again, so the failure is told once.
            self->m_gateSetting.clear();
            self->tellGateFailure(*gateFailure);
        } else if (!self->m_stopped) {
            self->m_gateInstalled = true;
        } else {
            // stop() came while the setting was being written. m_gateInstalled is still false, so
            // stop() will not remove it and this look must.
            auto out = takeGateOut(checkout.location);
            co_await out;
        }
    }
    Look look;
    // Compares with the walls and identities of the last look whose walls stood, not simply the
    // last one.
    look.walls = keepingEmptyWalls(planned, self->m_walls, self->m_identities, checkout);
    look.failure = planned.failure;
    if (self->m_stopped)
        co_return;
    // True only if the plan was complete and the sandbox took every wall. With no walls to add it
    // rests on the plan alone.
    bool standing = !planned.failure;
    if (!look.walls.isEmpty()) {
        auto adding = self->m_add(look.walls);
        const LiveMountsAdded added = co_await adding;
        if (self->m_stopped)
            co_return;
        if (!added.running) {
            // Not started yet: its start has the walls of its spec, and this look comes again.
            retry = true;
            standing = false;
        } else if (added.failure) {
            // Both reasons are kept, since part of the plan can fail and the mounting of the rest
            // as well.
            look.failure = look.failure ? *look.failure + QStringLiteral("; ") + *added.failure : *added.failure;
            standing = false;
        }
    }
    QHash<QByteArray, QByteArray> identities = self->m_identities;
    for (auto it = planned.identities.cbegin(); it != planned.identities.cend(); ++it) {
        // After a look whose walls did not stand the old identity remains, so the folder counts as
        // changed again next time and is still examined for a foreign repository.
        if (self->m_identities.value(it.key()) != it.value() || !self->m_identities.contains(it.key()))
            look.changed << it.key();
        // Only behind a standing wall is a folder looked at no more until it changes again.
        if (standing)
            identities.insert(it.key(), it.value());
    }
    std::sort(look.changed.begin(), look.changed.end());
    self->m_identities = identities;
    if (standing)
        self->m_walls = look.walls;
    // Moving a repository out before the wall stands would leave the folder open for another to
    // take its place.
    if (standing && planned.gitlinks && !look.changed.isEmpty()) {
        QFuture<GuestRepositories::SetAside> moving =
            QtConcurrent::run(blockingPool(), [checkout, gitlinks = *planned.gitlinks, changed = look.changed] {
                return setAsideIn(checkout, gitlinks, changed);
            });
        const GuestRepositories::SetAside set = co_await moving;
        look.setAside = set.all();
        // What could not be moved goes into m_notSetAside, from which warning() answers the user's
        // git; folders marked quiet are left out.
        for (const QString &folder : set.left) {
            if (!set.quiet.contains(folder)) {
                look.left << folder;
                self->m_notSetAside.insert(folder);
            }
        }
        // A wall made for the .git that went may be the writable one of a checked-out submodule.
        if (!set.moved.isEmpty() || !set.copied.isEmpty()) {
            // Both are needed: m_again brings the next look, and followUp keeps the waiting
            // callers until that look has ended.
            self->m_again = true;
            followUp = true;
        }
        // A folder is told of once, however many looks meet it again.
        QStringList fresh;
        for (const QString &folder : set.all()) {
            if (!self->m_told.contains(folder))
                fresh << folder;
        }
        if (!fresh.isEmpty() && !set.isEmpty()) {
            for (const QString &folder : std::as_const(fresh))
                self->m_told.insert(folder);
            self->m_tell(QStringLiteral("Git on this computer made a submodule folder in the worktree during the run "
                                        "(a merge, a submodule add or deinit there); the sandbox walled it as soon as it "
                                        "was seen, and a repository that is not yours already stood in it. ")
                         + GuestRepositories::noteText(set, checkout.setAside));
        }
    }
    // The text itself is the key, so the same reason is told once and a new reason is told again.
    // Nothing is said while a retry is due, as the sandbox is not running yet.
    if (look.failure && !self->m_told.contains(*look.failure) && !retry) {
        self->m_told.insert(*look.failure);
        self->m_tell(QStringLiteral("A submodule folder in the worktree could not be walled in the running sandbox (%1). "
                                    "Until the run ends the agent can put a repository of its own there, which a plain "
                                    "git status in the worktree would enter: run git there through the Git menu, or "
                                    "add --ignore-submodules=all. The run's end sets aside whatever it put there.")
                         .arg(*look.failure));
    }
    if (!look.changed.isEmpty() || look.failure)
        qCInfo(lcKelvane).noquote() << "followed" << checkout.location.workTree << ":" << look.walls.size() << "walls,"
                                    << Gitlinks::shown(look.changed).join(u' ') << "changed," << look.setAside.size()
                                    << "set aside" << (look.failure ? *look.failure : QString());
    QByteArrayList folders = planned.onTheWay.keys();
    std::sort(folders.begin(), folders.end());
    // With no submodules, or a plan that failed early, the root is still watched for its own
    // removal or renaming; a new submodule is then noticed through the index.
    if (folders.isEmpty())
        folders << QByteArray();
    self->watchFolders(folders);
    // Follows watchFolders() with no wait between, so readEvents() cannot run on this thread while
    // the names are missing.
    for (auto it = self->m_watched.cbegin(); it != self->m_watched.cend(); ++it)
        self->m_relevant.insert(it.key(), planned.onTheWay.value(it.value()));
    // Stored before the guard runs at the end of the scope, so the callers it wakes get their
    // warning from this look. A look that stopped early leaves the previous result in place.
    self->m_last = std::move(look);
}

} // namespace kelvane
