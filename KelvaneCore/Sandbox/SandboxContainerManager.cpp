/*
 * Keeps containers running while something uses them and stops them afterwards. Callers speak in
 * logical names, which are mapped to the engine's physical names; ensureRunning and hold take a
 * hold on a name, finished gives one back, and the last one back starts an idle timer that ends in
 * a stop. Beside this a loop watches the disk, stops a container whose folders run short, and
 * leaves a reason for diagnoseContainerKill and a file list for removeLeftFile. The state is
 * hashes keyed by logical name, without a lock: it belongs to one thread, and it may change at
 * every co_await.
 */
#include "SandboxContainerManager.h"

#include "Async/BlockingPool.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/FolderQuota.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDateTime>

#include <QtCore/QLoggingCategory>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include <cmath>
#include <unistd.h>

namespace kelvane {

namespace {

Q_LOGGING_CATEGORY(lcDisk, "com.kelvane.sandbox.disk")

// Longer than this, seconds no longer fit a timer; such a timeout, a negative one and one that
// is not a number take the default.
constexpr double kLongestIdleTimeout = 1e9;

QCoro::Task<void> timerSleep(std::chrono::milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

// What one file of a guest's may take: the room above the floor, rounded down to a step, so that
// its processes' limits are lowered (a walk over them) once a step is gone, not at every look.
quint64 fileSizeLimitFor(quint64 roomBytes)
{
    constexpr quint64 kStep = quint64(4) << 20;
    // 10 MiB of room gives a limit of 8 MiB. Below 4 MiB the result is 0, and files can then no
    // longer grow at all.
    return roomBytes / kStep * kStep;
}

// The host folders the guest writes.
QStringList writableFolders(const ContainerSpec &spec)
{
    return ContainerSpec::writableFolders(spec.mounts());
}

} // namespace

// The object has to be owned by a shared_ptr, as made here: its coroutines call shared_from_this
// to outlive their awaits, and that throws for an object without such an owner.
std::shared_ptr<SandboxContainerManager> SandboxContainerManager::create(std::shared_ptr<ContainerEngineOperations> engine,
                                                                         Options options)
{
    return std::make_shared<SandboxContainerManager>(std::move(engine), std::move(options));
}

SandboxContainerManager::SandboxContainerManager(std::shared_ptr<ContainerEngineOperations> engine, Options options)
    : m_engine(std::move(engine))
    , m_options(std::move(options))
{
    // Options left empty get working defaults here, so the other methods call them without a test.
    if (!m_options.sleep)
        m_options.sleep = &timerSleep;
    if (!m_options.diskWatchSleep)
        m_options.diskWatchSleep = &timerSleep;
    if (!m_options.freeSpace)
        m_options.freeSpace = &DiskFloor::systemFreeSpace;
    // The bound is exclusive, so the result can serve as an index into a list of that size.
    if (!m_options.random)
        m_options.random = [](qsizetype bound) { return qsizetype(QRandomGenerator::system()->bounded(qint64(bound))); };
}

const QStringList &SandboxContainerManager::allSharedControlContainerNames()
{
    // Both the undivided name and the split ones, so that clean-up reaches containers started
    // under either setting. The order counts too: controlContainerUsage reports the first that
    // answers.
    static const QStringList kNames{kSharedControlContainerName, kClaudeControlContainerName,
                                    kCodexControlContainerName, kXaiControlContainerName};
    return kNames;
}

const QStringList &SandboxContainerManager::funWords()
{
    // The words go into container names as they stand, so they should remain plain lowercase
    // letters. The list must not be empty: randomFunWord clamps to its last index.
    static const QStringList kWords{
        "wobble",      "kerfuffle",   "noodle",        "quokka",     "zephyr",      "pickle",     "bumble",
        "gizmo",       "waffle",      "snazzy",        "doodad",     "kumquat",     "flapjack",   "wombat",
        "gadget",      "muffin",      "pretzel",       "narwhal",    "tangelo",     "bramble",    "fiddle",
        "galoot",      "hodgepodge",  "jamboree",      "kazoo",      "lollop",      "moxie",      "nincompoop",
        "oodles",      "persnickety", "quibble",       "razzle",     "skedaddle",   "tumbleweed", "umpteen",
        "vortex",      "whirligig",   "yonder",        "zigzag",     "bonbon",      "cattywampus", "discombobulate",
        "doozy",       "flummox",     "gobbledygook",  "hullabaloo", "lollygag",    "malarkey",   "nifty",
        "obelisk",     "pumpernickel", "quagmire",     "rumpus",     "snickerdoodle", "thingamajig", "widget",
        "zonk",        "blunderbuss", "cahoots",       "dingus",     "epiphany",    "frippery",   "gubbins",
        "haberdash",   "iguana",      "junket",        "kerplunk",   "limerick",    "mollusk",    "nimbus",
        "ottoman",     "platypus",    "quasar",        "rutabaga",   "squiggle",    "trundle",    "ukulele",
        "vagabond",    "walrus",      "xylophone",     "yodel",      "ziggurat",    "abacus",     "bazooka",
        "conundrum",   "dapper",      "embiggen",      "flabbergast", "gizzard",    "hobnob",     "inkling",
        "jubilee",     "kerchief",    "loofah",        "marmalade",  "nugget",      "octopus",    "paprika",
        "quokkas",     "ricochet",    "sasquatch",     "tadpole",    "umbrella",    "verbena",    "whatsit",
        "yowza",       "zucchini",    "bumblebee",     "cucumber",   "doohickey",   "fandango",   "gargoyle",
        "hiccup",      "jellybean",   "kookaburra",    "lemur",      "meerkat",     "noggin",
    };
    return kWords;
}

QString SandboxContainerManager::containerName(const SessionID &sessionID)
{
    // The name follows from the id alone, so reconcile can work it out again for sessions it has
    // never started. The suffix is what ownsContainer looks for.
    return QStringLiteral("kelvane-") + sessionID.shortValue().toLower() + kContainerChannelSuffix;
}

QString SandboxContainerManager::sharedContainerName(BackendID backend, bool split)
{
    if (!split)
        return kSharedControlContainerName;
    // Both Codex backends share a container. There is no default case, so a compiler can warn of a
    // backend added later; the return below the switch catches a value outside the enumeration.
    switch (backend) {
    case BackendID::claudeCode:
        return kClaudeControlContainerName;
    case BackendID::codex:
    case BackendID::codexExec:
        return kCodexControlContainerName;
    case BackendID::grok:
        return kXaiControlContainerName;
    }
    return kSharedControlContainerName;
}

QString SandboxContainerManager::controlTypeLabel(const QString &logicalName)
{
    if (logicalName == kClaudeControlContainerName)
        return QStringLiteral("Claude");
    if (logicalName == kCodexControlContainerName)
        return QStringLiteral("Codex");
    if (logicalName == kXaiControlContainerName)
        return QStringLiteral("xAI");
    // Any name other than the three split ones ends up here, a session's too, so callers pass
    // control names.
    return QStringLiteral("Shared");
}

bool SandboxContainerManager::ownsContainer(const QString &name)
{
    // The suffix is the whole test: the physical names made in this class carry it, whether a
    // session's or a control container's with its random word.
    return name.endsWith(kContainerChannelSuffix);
}

QString SandboxContainerManager::physicalControlName(const QString &word)
{
    return QStringLiteral("kelvane-control-") + word + kContainerChannelSuffix;
}

QString SandboxContainerManager::randomFunWord() const
{
    const QStringList &words = funWords();
    const qsizetype index = m_options.random(words.size());
    // The random source can be supplied from outside, and at() must not be given an index beyond
    // the list, so a stray number is drawn to the nearest end.
    return words.at(std::clamp<qsizetype>(index, 0, words.size() - 1));
}

std::optional<QString> SandboxContainerManager::physicalName(const QString &name) const
{
    // Looks up without choosing: there is a value once a start has settled the name, until a
    // removal drops it.
    const auto it = m_physicalNames.constFind(name);
    if (it == m_physicalNames.cend())
        return std::nullopt;
    return *it;
}

std::optional<double> SandboxContainerManager::idleTimeout(const QString &name) const
{
    // The timeout as the spec gave it; armIdleTimer may still replace one out of range by the
    // default.
    const auto it = m_idleTimeouts.constFind(name);
    if (it == m_idleTimeouts.cend())
        return std::nullopt;
    return *it;
}

QString SandboxContainerManager::materializePhysical(const QString &name)
{
    // A name once settled is kept until its removal, so a container that stops and starts again is
    // the same one to the engine.
    if (const auto it = m_physicalNames.constFind(name); it != m_physicalNames.cend())
        return *it;
    static const QSet<QString> kRandomized{kClaudeControlContainerName, kCodexControlContainerName,
                                           kXaiControlContainerName};
    QString physical = name;
    // Just the split control names get a random word. Session names and the undivided control name
    // are their own physical names, which reconcile relies on.
    if (kRandomized.contains(name)) {
        // The name has no entry of its own at this point, so these are the names of others. The
        // first draw is followed by at most kFunWordRedraws more.
        const QList<QString> taken = m_physicalNames.values();
        physical = physicalControlName(randomFunWord());
        // After the last redraw a colliding word is used anyway.
        for (int redraws = 0; taken.contains(physical) && redraws < kFunWordRedraws; ++redraws)
            physical = physicalControlName(randomFunWord());
    }
    m_physicalNames.insert(name, physical);
    return physical;
}

QCoro::Task<void> SandboxContainerManager::waitForRemoval(const QString &name)
{
    // Looks again after each wait, since another caller woken by the same latch may have begun a
    // new removal of the name. The latch is copied first, as its entry is gone from the hash by
    // the time the wait ends.
    for (auto it = m_removing.constFind(name); it != m_removing.cend(); it = m_removing.constFind(name)) {
        const AsyncLatch<bool> latch = *it;
        co_await latch.wait();
    }
}

QCoro::Task<RunningContainer> SandboxContainerManager::ensureRunning(ContainerSpec spec)
{
    // Keeps the manager alive until the coroutine ends, even if every other owner lets go during
    // an await. The other coroutines that touch members after an await do the same.
    const auto self = shared_from_this();
    const QString name = spec.name();
    // Tested before the hold is taken, so this throw leaves no count to give back.
    if (m_stoppingAll)
        throw ContainerError::unavailable(QStringLiteral("Kelvane is quitting"));
    // Else it would start under the physical name the removal is about to forget.
    co_await waitForRemoval(name);
    // All before the engine is awaited: an idle stop meanwhile sees the hold, and a start of
    // another split name sees this one's word as taken.
    cancelIdleTimer(name);
    // From here the hold must be given back: by the catch below when a step fails, otherwise by
    // the caller through finished.
    m_active.insert(name, m_active.value(name, 0) + 1);
    m_idleTimeouts.insert(name, spec.idleTimeout());
    const QString physical = materializePhysical(name);
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    const QStringList guarded = guardedPaths(spec);
    const QStringList writable = writableFolders(spec);
    try {
        // A guest would fill what the application needs to go on.
        auto probing = DiskFloor::look(m_options.freeSpace, guarded, engine->liveDiskImages());
        // Thrown inside the try, so that a refused start gives its hold back like any other
        // failure.
        if (const DiskLook look = co_await probing; look.shortage)
            throw ContainerError::startFailed(QStringLiteral("The sandbox cannot start: ") + look.shortage->text + u'.');
        // Before the engine starts anything, so that the guest's first write already meets the
        // bound.
        co_await boundFolders(name, writable);
        // The engine knows physical names alone. The caller gets its logical name back in the
        // result below.
        auto starting = engine->ensureRunning(spec.renamed(physical));
        const RunningContainer running = co_await starting;
        // Now that it runs again, the reason of an earlier stop would mislead a diagnosis. The
        // files listed for that stop remain, so they can still be removed.
        m_stopReasons.remove(name);
        // Before its first exec: no one write may take more than there is above the floor, its
        // own disk's claim now counted.
        auto measuring = DiskFloor::look(m_options.freeSpace, guarded, engine->liveDiskImages());
        if (const DiskLook look = co_await measuring; look.roomBytes) {
            auto limiting = engine->limitFileSize(physical, fileSizeLimitFor(*look.roomBytes));
            co_await limiting;
        }
        // From now on: what the start itself changed (access grants, seeding) came before.
        if (!m_watched.contains(name))
            m_watched.insert(name, Watched{guarded, writable, QDateTime::currentMSecsSinceEpoch() * 1000000});
        else
            m_watched[name].guarded = guarded;
        // A container watched already keeps its first start time, so that files written since then
        // still count when the largest are looked for. The loop ends once nothing is watched, so
        // each start has to make sure that one runs.
        startDiskWatchIfNeeded();
        co_return RunningContainer{name, running.hostGateway};
    } catch (...) {
        // This also arms the idle timer, so a container that did start before a later step failed
        // is still stopped in time.
        finishBookkeeping(name);
        throw;
    }
}

QCoro::Task<LiveMountsAdded> SandboxContainerManager::addMounts(QString name, QList<ContainerSpec::Mount> mounts)
{
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    co_return co_await engine->addMounts(physicalOf(name), std::move(mounts));
}

// Takes no hold of its own. The caller needs one for as long as the process runs, or the idle
// timer may stop the container under it.
QCoro::Task<std::shared_ptr<ProcessHandle>> SandboxContainerManager::exec(QString name, QString workdir,
                                                                          Environment env, QStringList argv,
                                                                          std::optional<qint64> uid,
                                                                          std::optional<qint64> gid,
                                                                          qsizetype maxLineBytes)
{
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    auto executing = engine->exec(physicalOf(name), std::move(workdir), std::move(env), std::move(argv), uid, gid,
                                  maxLineBytes);
    co_return co_await executing;
}

QStringList SandboxContainerManager::guardedPaths(const ContainerSpec &spec) const
{
    QStringList paths = m_options.guardedFolders;
    for (const QString &folder : writableFolders(spec)) {
        // A folder that is both the application's and the guest's is looked at once.
        if (!paths.contains(folder))
            paths << folder;
    }
    return paths;
}

// Gives each writable folder a size bound and records the outcome for this start. A folder that
// cannot be bounded does not stop the start: the problem is stored and logged instead.
QCoro::Task<void> SandboxContainerManager::boundFolders(QString name, QStringList writable)
{
    const bool rootless = ::geteuid() != 0;
    if (writable.isEmpty()) {
        // Nothing the guest could fill, so no problem is recorded; what m_foldersUnbounded says of
        // other containers stands.
        m_startBounds.insert(name, ContainerBounds{std::nullopt, rootless});
        co_return;
    }
    if (rootless) {
        m_startBounds.insert(name, ContainerBounds{QString(FolderQuota::kNeedsRoot), true});
        m_foldersUnbounded = QString(FolderQuota::kNeedsRoot);
        co_return;
    }
    // Noted before the bounding, so that unboundFolders also covers a folder whose bounding failed
    // halfway. Repeated starts add to the list without duplicates. The reference is done with
    // before the await, during which the hash may change.
    QStringList &bounded = m_bounded[name];
    for (const QString &folder : std::as_const(writable)) {
        if (!bounded.contains(folder))
            bounded << folder;
    }
    // The quota calls may block, so they run on the pool, with copies of what they need and no
    // access to members.
    QFuture<std::optional<QString>> bounding = QtConcurrent::run(
        blockingPool(), [writable, headroom = m_options.folderHeadroomBytes.value_or(kFolderHeadroomBytes)] {
            std::optional<QString> problem;
            for (const QString &folder : writable) {
                // Goes on after a failure, so that one bad folder does not leave the rest
                // unbounded. The first problem is the one reported.
                if (std::optional<QString> unbounded = FolderQuota::bound(folder, headroom); unbounded && !problem)
                    problem = std::move(unbounded);
            }
            return problem;
        });
    const std::optional<QString> problem = co_await bounding;
    // The same problem at start after start is logged once, until it changes or goes away.
    if (problem && problem != m_foldersUnbounded)
        qCInfo(lcDisk).noquote() << "the sandbox's shared folders have no size bound:" << *problem;
    m_foldersUnbounded = problem;
    m_startBounds.insert(name, ContainerBounds{problem, false});
}

QCoro::Task<void> SandboxContainerManager::unboundFolders(QString name)
{
    // Taken out before the await, so a second call in the meantime finds nothing and returns at
    // once.
    const QStringList folders = m_bounded.take(name);
    if (folders.isEmpty())
        co_return;
    QFuture<void> unbounding = QtConcurrent::run(blockingPool(), [folders] {
        for (const QString &folder : folders)
            FolderQuota::unbound(folder);
    });
    co_await unbounding;
}

void SandboxContainerManager::startDiskWatchIfNeeded()
{
    // One loop serves all containers, so a second start adds to what it watches and does not
    // launch another.
    if (m_diskWatch)
        return;
    m_diskWatch = true;
    // What the loop needs comes as parameters, which live in the coroutine's frame; captures would
    // die with the temporary lambda. The weak pointer is locked for one round at a time, so the
    // sleeping loop does not keep the manager alive.
    [](std::weak_ptr<SandboxContainerManager> weak, Sleep sleep) -> QCoro::Task<void> {
        for (;;) {
            co_await sleep(kDiskWatchInterval);
            const auto self = weak.lock();
            if (!self)
                co_return;
            if (!co_await self->watchDiskOnce()) {
                // Cleared when nothing is left to watch, so that the next start launches a new
                // loop.
                self->m_diskWatch = false;
                co_return;
            }
        }
    }(weak_from_this(), m_options.diskWatchSleep);
}

// One round over the watched containers: those that stopped by themselves are dropped, the rest
// are measured, and one found short is stopped and described. The result tells the loop whether to
// go on.
QCoro::Task<bool> SandboxContainerManager::watchDiskOnce()
{
    const auto self = shared_from_this();
    for (auto it = m_watched.begin(); it != m_watched.end();) {
        if (m_engine->isRunning(physicalOf(it.key())))
            ++it;
        else
            it = m_watched.erase(it);
    }
    if (m_watched.isEmpty())
        co_return false;
    // Iterates over a copy, since a start may insert into m_watched during an await and make its
    // iterators invalid.
    const QHash<QString, Watched> watched = m_watched;
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    for (auto it = watched.cbegin(); it != watched.cend(); ++it) {
        auto probing = DiskFloor::look(m_options.freeSpace, it->guarded, engine->liveDiskImages());
        const DiskLook look = co_await probing;
        // It may have left the watch while its disk was measured; then there is nothing more to
        // decide.
        if (!m_watched.contains(it.key()))
            continue;
        const std::optional<DiskShortage> &shortage = look.shortage;
        if (!shortage) {
            // What is left above the floor shrank: so does what one write may take.
            if (look.roomBytes) {
                auto limiting = engine->limitFileSize(physicalOf(it.key()), fileSizeLimitFor(*look.roomBytes));
                co_await limiting;
            }
            continue;
        }
        const QString name = it.key();
        const QString reason = QStringLiteral("The sandbox was stopped: ") + shortage->text + u'.';
        // Out of the watch before the stop, so that another round does not stop it a second time.
        // The copy keeps its folders and start time for the description.
        const Watched stopped = m_watched.take(name);
        // A diagnosis asked for meanwhile (its agent ends with the stop) waits for the whole text.
        const AsyncLatch<bool> described;
        // The reason and the latch are both in place before the stop is awaited: the agent's end,
        // which the stop brings about, can ask for a diagnosis before this coroutine resumes.
        m_stopReasons.insert(name, reason);
        m_describing.insert(name, described);
        co_await engine->stop(physicalOf(name));
        auto describing = describeStop(name, stopped, shortage->path);
        const StopDescription description = co_await describing;
        const QString full = reason + description.text;
        // Each stop gets a fresh number, so that a removal asked for from an older list cannot hit
        // an index of this one.
        m_spaceStops.insert(name, SpaceStop{m_nextSpaceStop++, description.files});
        qCWarning(lcDisk).noquote() << name << full;
        // Replaces just its own short text: a restart may have cleared the reason meanwhile, and
        // it must not come back.
        if (m_stopReasons.value(name) == reason)
            m_stopReasons.insert(name, full);
        // The entry goes first and the latch is set after: later callers find nothing to wait for,
        // and those who hold a copy are released.
        m_describing.remove(name);
        described.set(true);
    }
    co_return !m_watched.isEmpty();
}

// Collects what the guest left behind, as a text for the user and as a list for removeLeftFile.
// Files in host folders come first, then those on its own disk, and a position in that list is the
// index removeLeftFile is called with.
QCoro::Task<SandboxContainerManager::StopDescription> SandboxContainerManager::describeStop(QString name, Watched watched,
                                                                                             QString shortOn)
{
    const auto self = shared_from_this();
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    // Once the guest no longer writes: what it left, for the user to find.
    QFuture<QList<LargeFile>> walking = QtConcurrent::run(blockingPool(), [watched] {
        // The walk is given the start time, so that it can tell this guest's files from what lay
        // in the folders before. It runs on the pool, as large trees take a while.
        return DiskFloor::largestFiles(watched.written, watched.startedNanoseconds, kLargestFilesNamed);
    });
    const QList<LargeFile> left = co_await walking;
    // Its own disk, when that lies on the file system it filled.
    auto looking = engine->diskContents(physicalOf(name), shortOn, watched.startedNanoseconds, kLargestFilesNamed);
    const std::optional<DiskContents> disk = co_await looking;
    StopDescription description;
    for (const LargeFile &file : left)
        description.files.append(
            LeftFile{LeftFile::Place::hostFolder, file.path, file.top, file.relative, file.bytes, file.device, file.inode});
    description.text = DiskFloor::describeLargest(left);
    if (!disk)
        co_return description;
    // These have no top folder: the engine finds them by relative path and inode within the
    // container's disk.
    for (const LargeFile &file : disk->largest)
        description.files.append(
            LeftFile{LeftFile::Place::ownDisk, file.path, {}, file.relative, file.bytes, file.device, file.inode});
    QString &text = description.text;
    // The text starts with a space because it is joined to the reason and to the host files' part.
    text += QStringLiteral(" Its own disk takes %1 of this computer's disk").arg(DiskFloor::formatBytes(disk->takenBytes));
    if (!disk->largest.isEmpty()) {
        QStringList named;
        for (const LargeFile &file : disk->largest)
            named << QStringLiteral("%1 (%2)").arg(file.path, DiskFloor::formatBytes(file.bytes));
        text += QStringLiteral(", the largest files on it %1").arg(named.join(QStringLiteral(", ")));
    }
    text += QStringLiteral("; archiving or deleting the chat gives that space back.");
    co_return description;
}

std::optional<SpaceStop> SandboxContainerManager::spaceStop(const QString &name) const
{
    const auto it = m_spaceStops.constFind(name);
    if (it == m_spaceStops.cend())
        return std::nullopt;
    return *it;
}

// Removes one file from the list of an earlier stop. The caller names the stop and the index, and
// what is removed comes from the record, not from a path the caller supplies.
QCoro::Task<LeftFileRemoval> SandboxContainerManager::removeLeftFile(QString name, quint64 stopID, qsizetype index)
{
    const auto self = shared_from_this();
    // Checks stop number, range and removed mark together, and returns a copy. It is asked twice,
    // since a new stop or a removal may replace the record during the await.
    const auto known = [&]() -> std::optional<LeftFile> {
        const auto it = m_spaceStops.constFind(name);
        if (it == m_spaceStops.cend() || it->id != stopID || index < 0 || index >= it->files.size()
            || it->files.at(index).removed)
            return std::nullopt;
        return it->files.at(index);
    };
    const std::optional<LeftFile> file = known();
    if (!file)
        co_return LeftFileRemoval{LeftFileRemoval::Kind::gone, 0, {}};
    LeftFileRemoval removal;
    if (file->place == LeftFile::Place::ownDisk) {
        const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
        // A running guest has its disk in use, so the caller is told to stop the sandbox first and
        // nothing is touched.
        if (engine->isRunning(physicalOf(name)))
            co_return LeftFileRemoval{LeftFileRemoval::Kind::sandboxRunning, 0, {}};
        // The inode goes along, so that another file that has since taken the same name can be
        // told apart.
        auto removing = engine->removeFromStoppedDisk(physicalOf(name), file->relative, file->inode);
        removal = co_await removing;
    } else {
        QFuture<LeftFileRemoval> removing = QtConcurrent::run(blockingPool(), [file = *file] {
            return LeftFileRemoval::removeBelow(file.top, file.relative, file.device, file.inode);
        });
        removal = co_await removing;
    }
    // Asked again, it is gone: a second removal never meets another file under the name.
    if (removal.kind == LeftFileRemoval::Kind::removed || removal.kind == LeftFileRemoval::Kind::gone) {
        // Asked again before marking: the index is valid for the record as it is now, or nothing
        // is marked. After any other outcome the entry stays open, and the removal can be tried
        // again.
        if (known())
            m_spaceStops[name].files[index].removed = true;
    }
    co_return removal;
}

void SandboxContainerManager::finished(const QString &name)
{
    // The counterpart of a successful ensureRunning or of hold, to be called once for each.
    finishBookkeeping(name);
}

// Adds a hold without starting anything, for work that must not lose a container to the idle
// timer.
void SandboxContainerManager::hold(const QString &name)
{
    m_active.insert(name, m_active.value(name, 0) + 1);
    cancelIdleTimer(name);
}

void SandboxContainerManager::finishBookkeeping(const QString &name)
{
    // From 2 holds to 1 nothing more happens; from 1 to 0 the timer starts. One give-back too many
    // yields -1, which is stored as 0, so the next hold still counts as 1.
    const qint64 remaining = m_active.value(name, 0) - 1;
    m_active.insert(name, std::max<qint64>(remaining, 0));
    if (remaining <= 0)
        armIdleTimer(name);
}

void SandboxContainerManager::armIdleTimer(const QString &name)
{
    cancelIdleTimer(name);
    double seconds = m_idleTimeouts.value(name, kDefaultIdleTimeout);
    // Written as a negation because each comparison with NaN is false. A timeout of 0 is kept and
    // leads to a stop as soon as the timer runs.
    if (!(seconds >= 0) || seconds > kLongestIdleTimeout)
        seconds = kDefaultIdleTimeout;
    // The serial is the timer's identity: a sleep under way is not interrupted, but on waking it
    // compares its number and does nothing if another has taken the place. A missing entry reads
    // as 0, so serials have to start above 0.
    const quint64 serial = m_nextTimer++;
    m_idleTimers.insert(name, serial);
    // 1.5 seconds become 1500 milliseconds; the longest timeout let through, 1e9 seconds, becomes
    // 1e12, which qint64 holds with ease.
    const auto duration = std::chrono::milliseconds(qint64(std::llround(seconds * 1000)));
    [](std::weak_ptr<SandboxContainerManager> weak, Sleep sleep, QString name, quint64 serial,
       std::chrono::milliseconds duration) -> QCoro::Task<void> {
        co_await sleep(duration);
        const auto self = weak.lock();
        // Cancelled, or replaced by a later timer of the name.
        if (!self || self->m_idleTimers.value(name) != serial)
            co_return;
        co_await self->stopIfIdle(name, serial);
    }(weak_from_this(), m_options.sleep, name, serial, duration);
}

void SandboxContainerManager::cancelIdleTimer(const QString &name)
{
    // The sleeping coroutine is left to wake by itself; without its serial here it ends without a
    // stop.
    m_idleTimers.remove(name);
}

QCoro::Task<void> SandboxContainerManager::stopIfIdle(QString name, quint64 timer)
{
    // Clears its own entry alone; a later timer of the same name stays armed.
    if (m_idleTimers.value(name) == timer)
        m_idleTimers.remove(name);
    if (m_active.value(name, 0) != 0)
        co_return; // held again
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    // Just a stop: the physical name, the timeout and the folders' bounds remain for the next
    // start.
    co_await engine->stop(physicalOf(name));
}

// Drops the bookkeeping of holds and timers. The physical name stays, as the removal that calls
// this still has to tell the engine which container to remove.
void SandboxContainerManager::forget(const QString &name)
{
    cancelIdleTimer(name);
    m_active.remove(name);
    m_idleTimeouts.remove(name);
    m_startBounds.remove(name);
}

QCoro::Task<bool> SandboxContainerManager::removeNamed(QString name)
{
    const auto self = shared_from_this();
    // Two removals of one name run one after the other. Nothing is awaited between the end of this
    // wait and the insert below, so no other caller can slip in between.
    co_await waitForRemoval(name);
    const AsyncLatch<bool> latch;
    m_removing.insert(name, latch);
    forget(name);
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    bool gone = false;
    // A failing engine counts as not removed. Were the exception to escape here, the latch would
    // stay unset and every later start of the name would wait on it for good.
    try {
        auto removing = engine->remove(physicalOf(name));
        gone = co_await removing;
    } catch (...) {
        gone = false;
    }
    // The folders' bounds lasted as long as the container.
    co_await unboundFolders(name);
    // Only now: until the engine is done the physical container is still the name's.
    m_physicalNames.remove(name);
    m_spaceStops.remove(name);
    // The entry goes before the latch is set: a waiter that looks again and still found it would
    // take the finished removal for a new one.
    m_removing.remove(name);
    latch.set(true);
    co_return gone;
}

QCoro::Task<void> SandboxContainerManager::removeSharedNamed(QString name)
{
    auto removing = removeNamed(name);
    co_await removing;
    // Told whether or not the engine managed the removal, whose result is dropped here.
    if (m_options.onSharedContainerRemoved) {
        auto telling = m_options.onSharedContainerRemoved(name);
        co_await telling;
    }
}

// Removes a session's container. The result is empty on success, otherwise the name that is left
// over, which manualRemovalCommand can turn into a command for the user.
QCoro::Task<std::optional<QString>> SandboxContainerManager::teardown(SessionID sessionID, bool waitForActive)
{
    const auto self = shared_from_this();
    const QString name = containerName(sessionID);
    if (waitForActive) {
        // Waits for at most kTeardownPolls sleeps; after that the container goes even if it is
        // still held.
        for (int polls = 0; polls < kTeardownPolls && m_active.value(name, 0) > 0; ++polls) {
            auto sleeping = m_options.sleep(kTeardownPoll);
            co_await sleeping;
        }
    }
    auto removing = removeNamed(name);
    const bool gone = co_await removing;
    if (gone)
        co_return std::nullopt;
    co_return name;
}

QCoro::Task<void> SandboxContainerManager::teardownShared()
{
    const auto self = shared_from_this();
    for (const QString &name : allSharedControlContainerNames()) {
        // Checked just before each removal and not for all names up front, since holds may change
        // while the earlier ones are removed.
        if (m_active.value(name, 0) != 0)
            continue; // in use: left running
        co_await removeSharedNamed(name);
    }
}

QCoro::Task<void> SandboxContainerManager::recreateShared()
{
    const auto self = shared_from_this();
    // Unlike teardownShared this ignores holds: containers in use go too. The default root file
    // system is removed last, when the control containers made from it have been dealt with.
    for (const QString &name : allSharedControlContainerNames())
        co_await removeSharedNamed(name);
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    co_await engine->removeDefaultRootfs();
}

QCoro::Task<void> SandboxContainerManager::restartShared()
{
    const auto self = shared_from_this();
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    for (const QString &name : allSharedControlContainerNames()) {
        if (m_active.value(name, 0) != 0)
            continue;
        // Counts, timeouts and names stay; no timer runs until a hold is given back.
        cancelIdleTimer(name);
        // The physical name is kept, so those who know the container by its logical name find the
        // same one after the restart.
        co_await engine->restart(physicalOf(name));
    }
}

QCoro::Task<void> SandboxContainerManager::reclaimMemoryNow()
{
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    co_await engine->reclaimMemoryNow();
}

MemoryReclaim SandboxContainerManager::memoryReclaim() const
{
    return m_engine->memoryReclaim();
}

QCoro::Task<void> SandboxContainerManager::stopAll()
{
    const auto self = shared_from_this();
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    // Set before the first await, so that an ensureRunning called from now on is refused while the
    // containers are being stopped.
    m_stoppingAll = true;
    // Every name known, whatever the engine reports now: a start or an idle stop under way is
    // not running yet or any more, and the engine's stop awaits it.
    QStringList names = m_physicalNames.keys();
    // A hash has no fixed order; sorted, the stops come in the same order each time.
    names.sort();
    for (const QString &name : std::as_const(names)) {
        cancelIdleTimer(name);
        co_await engine->stop(physicalOf(name));
    }
    // What a restart or removal under way may still have started.
    co_await engine->stopAll();
}

QCoro::Task<void> SandboxContainerManager::reconcile(QList<SessionID> activeSessions)
{
    QSet<QString> keep;
    for (const SessionID &id : std::as_const(activeSessions))
        keep.insert(containerName(id));
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    co_await engine->reconcileDisk(std::move(keep));
}

ContainerHousekeeping::ControlStatus SandboxContainerManager::controlContainerStatus() const
{
    ControlStatus status;
    for (const QString &name : allSharedControlContainerNames()) {
        const QString physical = physicalOf(name);
        // One running container settles both answers. One that merely exists is noted, and the
        // search goes on for a running one.
        if (m_engine->isRunning(physical))
            return ControlStatus{true, true};
        if (m_engine->containerExists(physical))
            status.exists = true;
    }
    return status;
}

QList<ControlContainerEntry> SandboxContainerManager::controlContainers() const
{
    // The label comes from the logical name, the name shown is the engine's. Names with neither a
    // running nor a stopped container are left out.
    QList<ControlContainerEntry> entries;
    for (const QString &name : allSharedControlContainerNames()) {
        const QString physical = physicalOf(name);
        if (m_engine->isRunning(physical))
            entries.append(ControlContainerEntry{controlTypeLabel(name), physical, true});
        else if (m_engine->containerExists(physical))
            entries.append(ControlContainerEntry{controlTypeLabel(name), physical, false});
    }
    return entries;
}

QCoro::Task<std::optional<ContainerResourceSample>> SandboxContainerManager::controlContainerUsage()
{
    const auto self = shared_from_this();
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    for (const QString &name : allSharedControlContainerNames()) {
        auto sampling = engine->sampleResourceUsage(physicalOf(name));
        // The first container that gives a sample stands for all; the figures are not added up.
        if (const std::optional<ContainerResourceSample> sample = co_await sampling)
            co_return sample;
    }
    co_return std::nullopt;
}

std::optional<ContainerDownloadProgress> SandboxContainerManager::controlDownloadProgress() const
{
    return m_engine->currentDownloadProgress();
}

QCoro::Task<ContainerKillDiagnosis> SandboxContainerManager::diagnoseContainerKill(QString name)
{
    const auto self = shared_from_this();
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    // The engine is asked first, about the container as it is now, before a wait for a description
    // can let time pass.
    ContainerKillDiagnosis diagnosis = co_await engine->diagnoseKill(physicalOf(name));
    // A stop for want of space is still being described: waiting gives the caller the text with
    // the files in it instead of the short one.
    if (const auto describing = m_describing.constFind(name); describing != m_describing.cend()) {
        const AsyncLatch<bool> latch = *describing;
        co_await latch.wait();
    }
    // Looked up after the wait, which may have replaced the text. A container that runs was not
    // stopped, so an old reason would not explain why the process died.
    if (const auto reason = m_stopReasons.constFind(name); !diagnosis.containerRunning && reason != m_stopReasons.cend())
        diagnosis.stopReason = *reason;
    co_return diagnosis;
}

QCoro::Task<ProcessEnding> SandboxContainerManager::endProcesses(QString name, std::optional<qint64> uid)
{
    const auto self = shared_from_this();
    const std::shared_ptr<ContainerEngineOperations> engine = m_engine;
    // The engine may have to stop the whole container to end the processes, and it says so in the
    // result.
    const ProcessEnding ending = co_await engine->endProcesses(physicalOf(name), uid);
    // Another chat's run in a shared container ends with it: its note says why.
    if (ending.containerStopped)
        m_stopReasons.insert(name, QStringLiteral("The sandbox was stopped: processes another run left in it outlived that run's end."));
    co_return ending;
}

QString SandboxContainerManager::manualRemovalCommand(const QStringList &names) const
{
    // The user runs the command against the engine, which does not know the logical names.
    QStringList physical;
    for (const QString &name : names)
        physical << physicalOf(name);
    return m_engine->manualRemovalCommand(physical);
}

} // namespace kelvane
