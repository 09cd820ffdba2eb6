#pragma once

#include "Async/AsyncLatch.h"
#include "Records/ContainerServiceSettings.h"
#include "Sandbox/ContainerDownloadProgress.h"
#include "Sandbox/ContainerSpec.h"
#include "Sandbox/DiskFloor.h"
#include "Sandbox/InstanceDisk.h"
#include "Sandbox/LeftFileRemoval.h"
#include "Sandbox/RegistryAuth.h"
#include "Sandbox/RegistryClient.h"

#include <QtCore/QFuture>
#include <QtCore/QHash>
#include <QtCore/QLatin1StringView>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QThreadPool>

#include <QCoro/QCoroTask>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class GitHubCredentialStore;
class ProcessHandle;
class SettingsStore;
struct ContainerKillDiagnosis;
struct ContainerResourceSample;
struct ContainerStatistics;
struct RunningContainer;
struct ProcessEnding;
struct LiveMountsAdded;
using Environment = QMap<QString, QString>;

// Every container name of this build ends with it; the launch clean-up touches no other disks.
inline constexpr QLatin1StringView kContainerChannelSuffix{"-beta"};
// Beside a container's bundle: its network helper's PID and start time, so that the clean-up
// ends it whatever state the container is in.
inline constexpr QLatin1StringView kNetworkHelperRecord{"slirp4netns.json"};

// A cached root filesystem: an immutable folder rootfs/<key>/ holding the unpacked tree and
// what the image says about itself.
struct CachedRootfs final
{
    QString folder; // rootfs/<key> (or a retired folder still used by an instance)
    QString tree;   // folder/tree, the root filesystem
    QString buildID;
    QByteArray imageConfig; // the image configuration JSON (Env, WorkingDir, ...)
};

// A container's root filesystem: the folder to use as its root.
struct InstanceRootfs final
{
    QString instanceFolder; // instances/<name>
    QString root;           // instances/<name>/rootfs, an overlay on the cache or a copy of it
    QString disk;           // instances/<name>/disk, where its own disk is mounted; empty without one
    bool overlay = false;
    bool freshlyCloned = false; // created by this call, so the guest is not seeded yet
};

// The runtime a container is run with.
struct ContainerRuntime final
{
    QString runc;
    QString guestHelper; // the static helper bound into each container (its init, the ending)
};

// The sandbox's images and disks on Linux. Everything lies under one storage root:
//   imagestore/blobs/sha256/<hex>   pulled blobs, each checked against its digest; kept while a
//                                   cache built from it stays
//   rootfs/<key>/                   one cached root filesystem per image reference, built in
//                                   rootfs/.pull-<UUID>/ and renamed; never changed afterwards
//   rootfs/.retired-<id>/           a cache dropped while an instance still stands on it
//   instances/<name>/               one container's root: an overlay on its cache (as root) or
//                                   a copy (rootless); "a disk exists" means this folder exists
//   instances/<name>/disk.ext4      its own disk (as root), mounted at instances/<name>/disk while
//                                   it runs: the overlay's upper and work folders, or the copy
//   instances/.disk-<bytes>.ext4    the empty file system the disks of that size are cloned from
//   instances/.spare-<pid>-<start>-<engine>.ext4
//                                   the next new container's disk, made ahead by that process's
//                                   engine; one whose engine is gone is deleted by the clean-up
// An actor: its calls interleave only where they wait.
class ContainerEngine final
{
public:
    enum class InstanceMode { automatic, overlay, copy };

    struct Options
    {
        std::optional<QString> storageRoot; // defaultStorageRoot() when absent
        QString defaultImage;               // ProjectSandbox::defaultImage() when empty
        InstanceMode instanceMode = InstanceMode::automatic;
        QString architecture; // of the images to pull; this machine's when empty
        // Tests only: plain http to loopback registries.
        bool allowPlainHttpLoopback = false;
        // Where runc is looked for; PATH, /usr/sbin and /sbin when empty.
        QStringList runtimeSearchPath;
        // Where the pull credentials come from; the environment alone when absent.
        std::function<QCoro::Task<RegistryAuthInputs>()> authInputs;
        // runc's state (--root), bundles and process files; defaultRuntimeFolder() when empty.
        // Made 0700 and proven private (this user's, no link) before every use.
        QString runtimeFolder;
        // The memory-management level, read at every balloon pass; conservative when absent.
        std::function<MemoryManagementLevel()> memoryManagement;
        // The size of each new container's own disk; 0 for none (its writes then go to the
        // storage root's file system, unbounded).
        quint64 instanceDiskBytes = InstanceDisk::kDefaultBytes;
        // The helper each container runs as its init; the one built with the engine when empty.
        QString guestHelper;
        // Tests only: containers get no network but their own loopback (no slirp4netns, which
        // rootless needs /dev/net/tun open to its user), and an empty gateway.
        bool withoutNetwork = false;
    };

    ContainerEngine();
    explicit ContainerEngine(Options options);
    ~ContainerEngine();
    ContainerEngine(const ContainerEngine &) = delete;
    ContainerEngine &operator=(const ContainerEngine &) = delete;

    // <data folder>/containers.
    [[nodiscard]] static QString defaultStorageRoot();
    [[nodiscard]] const QString &storageRoot() const { return m_root; }
    [[nodiscard]] const QString &defaultImage() const { return m_defaultImage; }

    [[nodiscard]] std::optional<ContainerDownloadProgress> currentDownloadProgress() const
    {
        return m_downloads.current();
    }

    // There is no virtual machine on Linux: this checks once that containers can run here and
    // throws ContainerError::unavailable with the reason when they cannot.
    [[nodiscard]] QCoro::Task<ContainerRuntime> sharedVMM();

    // The blob store, its folder created on first use (a failure is thrown as FileError).
    [[nodiscard]] BlobStore &sharedImageStore();

    // The environment, and with a settings and a credential store also the user-name setting
    // and the stored GitHub token, as pull credential inputs.
    [[nodiscard]] static QCoro::Task<RegistryAuthInputs>
    gatherAuthInputs(QString defaultImage, const SettingsStore *settings, GitHubCredentialStore *credentials);

    // The container's root, made from the cached root filesystem of spec.image when the
    // container has none yet (only name and image are read). An overlay is mounted again when
    // it is not. Throws ContainerError (imagePullFailed, rootfsBuildFailed) or FileError.
    [[nodiscard]] QCoro::Task<InstanceRootfs> instanceRootfs(ContainerSpec spec);
    // The cached root filesystem of the reference, pulled and unpacked when it is not cached;
    // a cached one is used without any network access.
    [[nodiscard]] QCoro::Task<CachedRootfs> ensureCachedRootfs(QString imageRef);

    // Why new containers get no disk of their own here (no root, no loop devices, no mkfs.ext4,
    // no ext4); nullopt when they do, or before the first container was made.
    [[nodiscard]] std::optional<QString> instanceDiskProblem() const
    {
        return m_diskProblem && !m_diskProblem->isEmpty() ? m_diskProblem : std::nullopt;
    }

    // The next new container's disk is made ahead and ready: that start neither copies nor
    // mounts one. Made once a new container got its disk, one at a time.
    [[nodiscard]] bool spareDiskReady() const { return m_spareDisk && m_spareDisk->isFinished(); }

    // Unmounts the container's overlay, its disk and its guest root (when it stopped); its files stay.
    void releaseInstance(const QString &name);
    // The same for containers a killed run left, and their bundles deleted, on the blocking pool.
    // A name that is busy (live, starting, stopping) is left alone; until its release is done a
    // name counts as stopping, so a start of it waits.
    [[nodiscard]] QCoro::Task<void> releaseLeftovers(QStringList names);
    // The guest roots a killed run left bound are unmounted on the blocking pool from the
    // construction on; this returns once that is done.
    [[nodiscard]] QCoro::Task<void> leftoverGuestRootsReleased();
    // As root, the container's root (instance.root) bound where runc finds it for a guest in
    // a user namespace: the guest's root could not pass this process's private folders on the
    // way to the instance. The folders on the way let through only this user and the guest
    // roots' group (GuestUsers::kGuestRoot). Bound while the container lives (runc's execs
    // start in it). Throws ContainerError::startFailed.
    [[nodiscard]] QString bindGuestRoot(const QString &name, const QString &root);
    void unbindGuestRoot(const QString &name);
    // Unmount what is mounted there (detached), on any thread.
    static void unbindGuestRootAt(const QString &guestRoot);
    // The overlay at instances/<name>/rootfs, then the disk below it.
    static void unmountInstanceAt(const QString &instanceFolder);
    // What the stopped container's own disk takes of the storage, and the largest files on it
    // whose status changed at or after sinceNanoseconds (as the guest names them); nullopt
    // without a disk, when its image lies on another file system than onFileSystemOf, or while
    // the name is busy. Mounts the disk for the look when it is not.
    [[nodiscard]] QCoro::Task<std::optional<DiskContents>> diskContents(QString name, QString onFileSystemOf,
                                                                        qint64 sinceNanoseconds, int count);
    // Removes the file at relative below the root of the stopped container's own disk when it is
    // still the inode found there (LeftFileRemoval::removeBelow), the disk mounted for it when it
    // is not, as for diskContents; sandboxRunning while the name is busy.
    [[nodiscard]] QCoro::Task<LeftFileRemoval> removeFromStoppedDisk(QString name, QByteArray relative, quint64 inode);
    // Unmounts and deletes the container's folder, and caches nobody stands on any more.
    [[nodiscard]] QCoro::Task<void> removeInstance(QString name);

    // Deletes the folders of this build's containers not named in keepNames, then prunes.
    [[nodiscard]] QCoro::Task<void> reconcileDisk(QSet<QString> keepNames);
    // Drops caches of the default image's repository under another tag.
    [[nodiscard]] QCoro::Task<void> pruneObsoleteRootfs();
    // Drops the default image's cache; the next new container of it pulls again.
    [[nodiscard]] QCoro::Task<void> removeDefaultRootfs();

    // The container runs (started when it does not) and is reachable at the returned gateway.
    // Concurrent starts of one name share one start. Throws the errors of instanceRootfs(),
    // ContainerError::startFailed or gatewayUnavailable.
    [[nodiscard]] QCoro::Task<RunningContainer> ensureRunning(ContainerSpec spec);
    // The mounts the live container lacks, or lost as this computer removed their folder, made
    // in it (LiveMounts), one caller at a time as ensureRunning() makes them; never a restart.
    // Not running: nothing made.
    [[nodiscard]] QCoro::Task<LiveMountsAdded> addMounts(QString name, QList<ContainerSpec::Mount> mounts);
    // What the splitter of an exec's output holds of one line at most, unless the caller asks
    // for less: a guest's unfinished line would otherwise be held whole. Far above any line an
    // agent's tool prints (a JSON event with an image in it is a few MiB).
    static constexpr qsizetype kGuestLineBytes = qsizetype(64) << 20;
    // Starts argv in the live container. uid and gid default to 0; in a rootless one they are
    // SubordinateIds::kRootlessGuest with the user's subordinate ids, else 0 (no other user is
    // mapped there), and every process gets an RLIMIT_NPROC of kContainerPidsLimit; as root a
    // user other than 0 gets kEngineProcessHeadroom less. Output lines longer than maxLineBytes
    // (0 or more than kGuestLineBytes: kGuestLineBytes) come cut, as LineSplitter cuts them.
    // Throws notRunning.
    [[nodiscard]] QCoro::Task<std::shared_ptr<ProcessHandle>> exec(QString name, QString workdir, Environment env,
                                                                   QStringList argv, std::optional<qint64> uid,
                                                                   std::optional<qint64> gid, qsizetype maxLineBytes = 0);
    // Ends every process of the live container that runs as uid (as exec() maps it; every one
    // but the init in a rootless container, where none is ended while another user's exec
    // runs): what a run left behind, before the host looks at the folders it wrote. The helper
    // does it inside, as that user; whatever outlives it (or a helper that cannot start, as at
    // the pids limit) ends with the container, stopped for it. Nothing when it is not live.
    [[nodiscard]] QCoro::Task<ProcessEnding> endProcesses(QString name, std::optional<qint64> uid);
    // The images of the disks of the containers live or starting here.
    [[nodiscard]] QStringList liveDiskImages() const;
    // RLIMIT_FSIZE of every process of the live container lowered to bytes (never raised: the
    // guest could have raised nothing past it), and that of its later execs set to it.
    [[nodiscard]] QCoro::Task<void> limitFileSize(QString name, quint64 bytes);
    // Kills and deletes the container and unmounts its root; its disk and last spec stay. A start
    // or stop of the name under way is awaited: when this returns the name does not run.
    [[nodiscard]] QCoro::Task<void> stop(QString name);
    // At quit: no container starts any more, and every one live, starting or stopping is stopped.
    [[nodiscard]] QCoro::Task<void> stopAll();
    [[nodiscard]] QCoro::Task<void> restart(QString name);
    // True when no disk of the name exists afterwards.
    [[nodiscard]] QCoro::Task<bool> remove(QString name);
    [[nodiscard]] bool isRunning(const QString &name) const { return m_live.contains(name); }
    // Live, or a start or stop of it under way.
    [[nodiscard]] bool isBusy(const QString &name) const
    {
        return m_live.contains(name) || m_starting.contains(name) || m_stopping.contains(name);
    }
    [[nodiscard]] bool containerExists(const QString &name) const;
    [[nodiscard]] QStringList list() const { return m_live.keys(); }
    [[nodiscard]] const QString &runtimeFolder() const { return m_runtimeFolder; }
    [[nodiscard]] std::optional<ContainerSpec> lastSpec(const QString &name) const;
    // Below the runtime folder when there is a usable one, else below the data folder; never in
    // a shared temporary folder, where anybody could have made the name first.
    [[nodiscard]] static QString defaultRuntimeFolder();
    // Makes the runtime folder when it is missing; why it cannot be used when it is not private.
    [[nodiscard]] std::optional<QString> runtimeFolderProblem() const;
    // Whether a live engine other than this one started the container: the owner written beside
    // its bundle (the process, by PID and start time, and the engine within it) is alive. The
    // launch clean-up leaves such a container and its disk alone.
    [[nodiscard]] bool ownedElsewhere(const QString &name) const;

    // Scripts for the guest's node that run the real git or gh, then report a command that
    // may change state to the approval server.
    [[nodiscard]] static QString gitInterceptorSource();
    [[nodiscard]] static QString ghInterceptorSource();
    // Present once a guest was seeded (GuestSeed, written into its root before it runs); a guest
    // without it is seeded at its next start.
    [[nodiscard]] QString seedMarker(const QString &name) const;

    // CPU over a short interval and the working set against the limit; nullopt when the
    // container is not live or its cgroup cannot be read (no writable memory cgroup).
    [[nodiscard]] QCoro::Task<std::optional<ContainerResourceSample>> sampleResourceUsage(QString name);
    // Taken right after a process in the container was killed: the kernel's out-of-memory
    // kill count comes from the cgroup, which counts each kill once.
    [[nodiscard]] QCoro::Task<ContainerKillDiagnosis> diagnoseKill(QString name);
    // Root with a memory cgroup it may write: limits and samples work.
    [[nodiscard]] bool memoryCgroupWritable() const;
    // Root with a pids cgroup it may write: every container gets kContainerPidsLimit.
    [[nodiscard]] bool pidsCgroupWritable() const;
    // The container's own cgroup ("/kelvane/<name>"); empty when it has none (rootless, or no
    // writable cgroup), and then it has no limits, samples or kill counts.
    [[nodiscard]] QString cgroupsPath(const QString &name) const;

    // One pass over the live containers: each one's soft limit moves towards its working set
    // plus headroom under the memory-management level. The cadence in seconds until the next
    // pass, 0 when no container is live (the loop then ends).
    [[nodiscard]] QCoro::Task<quint64> adjustBalloons();
    // A pass now, beside the loop.
    [[nodiscard]] QCoro::Task<void> reclaimMemoryNow();
    // Whether the kernel keeps the soft limits the passes set: learnt from the first container
    // whose target was read back, and kept, since it is the kernel's.
    [[nodiscard]] MemoryReclaim memoryReclaim() const { return m_memoryReclaim; }
    // The soft limit last set on the container; 0 when none was (or none took).
    [[nodiscard]] quint64 memoryTarget(const QString &name) const;

private:
    // The engines alive in this process, by token: a container of one that went away is a leftover.
    [[nodiscard]] static QSet<QString> &liveEngineTokens();
    // ownedElsewhere() from values alone: callable on any thread.
    [[nodiscard]] static bool ownedElsewhereBy(const QString &bundles, const QString &name, const QString &token,
                                               const QSet<QString> &liveTokens);
    struct InstanceRecord;
    struct LiveContainer;
    struct LayerFeed;
    [[nodiscard]] QCoro::Task<RunningContainer> startContainer(ContainerSpec spec);
    // stop() without waiting for a start of the name (which may be the caller).
    [[nodiscard]] QCoro::Task<void> stopLive(QString name);
    // The passwd and group entries of an agent user, once per live container.
    [[nodiscard]] QCoro::Task<void> addGuestUser(QString name, qint64 uid, qint64 gid);
    void startBalloonLoopIfNeeded();
    [[nodiscard]] std::optional<ContainerStatistics> statisticsOf(const LiveContainer &live) const;
    [[nodiscard]] QString stateRoot() const { return m_runtimeFolder + QLatin1String("/state"); }
    [[nodiscard]] QString bundleFolder(const QString &name) const
    {
        return m_runtimeFolder + QLatin1String("/bundles/") + name;
    }

    [[nodiscard]] QString rootfsFolder() const { return m_root + QLatin1String("/rootfs"); }
    [[nodiscard]] QString instancesFolder() const { return m_root + QLatin1String("/instances"); }
    [[nodiscard]] QString guestRootPath(const QString &name) const;
    [[nodiscard]] QList<InstanceRecord> instanceRecords() const;
    [[nodiscard]] bool overlayWanted();
    [[nodiscard]] QCoro::Task<CachedRootfs> buildRootfs(QString imageRef, QString cacheFolder);
    [[nodiscard]] std::optional<CachedRootfs> cachedAt(const QString &folder) const;
    [[nodiscard]] QCoro::Task<void> dropCache(QString folderName);
    [[nodiscard]] QCoro::Task<void> deleteUnusedRetired();
    // Deletes what killed pulls left (build folders, partial blobs) and the blobs no cache was
    // built from; nothing while a build runs here.
    [[nodiscard]] QCoro::Task<void> sweepImageStore();
    // upperBase holds the upper and work folders: the instance folder, or its disk.
    void mountOverlay(const QString &instanceFolder, const QString &lowerTree, const QString &upperBase);
    // Whether new containers get a disk of their own; probed once.
    [[nodiscard]] QCoro::Task<bool> diskWanted();
    // The empty file system disks of that size (the configured one when absent) are cloned from.
    [[nodiscard]] QString diskTemplatePath(std::optional<quint64> bytes = std::nullopt) const;
    // What the storage can give the disk of the name without going below its floor, the other
    // disks that may still grow deducted; where says it in words. Unbounded when the storage's
    // space cannot be read.
    [[nodiscard]] QCoro::Task<quint64> diskRoomFor(QString name, QString *where);
    // The disks of the containers live or starting here, but except's, and the sizes of the
    // new ones being made.
    [[nodiscard]] QStringList claimingDiskImages(const QString &except) const;
    [[nodiscard]] quint64 reservedBytes(const QString &except) const;
    // A stopped disk that may grow past room: shrunk to what it holds plus its share of room, or
    // the start fails saying why.
    [[nodiscard]] QCoro::Task<void> shrinkDisk(QString name, QString image, quint64 room, QString where);
    // The steps of instanceRootfs(). A container made before: its disk (when its growth fits)
    // and overlay mounted again.
    [[nodiscard]] QCoro::Task<InstanceRootfs> reopenInstance(QString name);
    // A new container's disk at fresh, the one made ahead when it fits, else one of the size the
    // storage can give; a start that cannot get a useful size is refused (startFailed).
    [[nodiscard]] QCoro::Task<void> makeNewDisk(QString name, QString fresh, bool overlay);
    // Its root (overlay folders, or a copy of the cache) and its record.
    [[nodiscard]] QCoro::Task<void> buildNewRoot(ContainerSpec spec, CachedRootfs cache, QString fresh, bool overlay,
                                                 bool disk);
    [[nodiscard]] QCoro::Task<void> discardNewInstance(QString fresh);
    // Mounts the instance's disk where it is not mounted yet (on the blocking pool).
    [[nodiscard]] QCoro::Task<void> mountDisk(QString instanceFolder);
    // The disk made ahead, when it is ready and has these folders on it; else null, and the
    // start makes its own.
    [[nodiscard]] std::shared_ptr<SpareDisk> takeSpareDisk(const QStringList &folders);
    // After a new container got its disk: the next one's, on the blocking pool, unless one is
    // there or under way.
    void prepareSpareDisk();

    QString m_root;
    QString m_defaultImage;
    Options m_options;
    std::optional<BlobStore> m_imageStore;
    std::unique_ptr<RegistryClient> m_registry;
    DownloadBrackets m_downloads;
    std::optional<ContainerRuntime> m_runtime;
    std::optional<bool> m_overlayWorks;
    std::optional<QString> m_diskProblem; // empty once a probe succeeded
    std::optional<QFuture<std::shared_ptr<SpareDisk>>> m_spareDisk; // made ahead, or under way
    bool m_spareDisksFail = false; // one could not be made: the starts make their own from then on
    // The last one was not made for want of room (written on the pool before its future ends).
    std::shared_ptr<std::atomic<bool>> m_spareUnfit = std::make_shared<std::atomic<bool>>(false);
    QHash<QString, quint64> m_diskReservations; // new disks being made, by container: their sizes
    QString m_runtimeFolder;
    QHash<QString, std::shared_ptr<LiveContainer>> m_live;
    QHash<QString, ContainerSpec> m_lastSpec;
    QHash<QString, AsyncLatch<bool>> m_building;      // by cache folder: the build under way
    QList<std::weak_ptr<LayerFeed>> m_feeds;          // of the unpackers of builds under way
    std::unique_ptr<QThreadPool> m_unpackers = std::make_unique<QThreadPool>();
    QHash<QString, std::shared_ptr<void>> m_starting; // an AsyncLatch<bool> per start under way
    QHash<QString, std::shared_ptr<void>> m_stopping; // an AsyncLatch<bool> per stop under way
    bool m_closing = false;                           // stopAll() was called: nothing starts
    QString m_token;                                  // this engine among those of the process
    QFuture<void> m_guestRootsReleasing;              // the launch clean-up of leftover guest roots
    bool m_balloonLoop = false;
    MemoryReclaim m_memoryReclaim = MemoryReclaim::unknown;
    quint64 m_balloonGeneration = 0;
    // Held by the engine alone: a loop asleep when the engine goes sees it expired and ends.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace kelvane
