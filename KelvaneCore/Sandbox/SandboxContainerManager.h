#pragma once

// The one owner of the sandbox containers. Callers name a container by its logical name (one per
// chat, or one of the four shared Control names); the manager maps it to the physical name the
// engine uses, counts the runs that hold it, stops it once it stayed unheld for its idle timeout,
// and does the removals and the launch clean-up. Lives on the main thread: its operations
// interleave only where they wait.

#include "Async/AsyncLatch.h"
#include "Domain/CoreIdentifiers.h"
#include "Sandbox/ContainerAvailability.h"
#include "Sandbox/ContainerEngineOperations.h"
#include "Sandbox/ContainerHousekeeping.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/DiskFloor.h"

#include <QtCore/QHash>
#include <QtCore/QLatin1StringView>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace kelvane {

class SandboxContainerManager final : public ContainerManager,
                                      public ContainerHousekeeping,
                                      public ContainerAvailability,
                                      public std::enable_shared_from_this<SandboxContainerManager>
{
public:
    using Sleep = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;
    // An index from 0 to bound - 1.
    using RandomIndex = std::function<qsizetype(qsizetype bound)>;
    using SharedRemoved = std::function<QCoro::Task<void>(QString logicalName)>;

    struct Options
    {
        SharedRemoved onSharedContainerRemoved;
        Sleep sleep;        // a timer's when empty
        RandomIndex random; // the system's generator when empty
        // Watched while containers run, besides each one's writable mounts: the data folder and
        // the containers' storage. A container is stopped, and none starts, while the file
        // system of one of its folders is under DiskFloor::floorFor().
        QStringList guardedFolders;
        DiskFloor::FreeSpace freeSpace; // statvfs when empty
        Sleep diskWatchSleep;           // between two looks; a timer's when empty
        // As root, each writable folder of a container that starts is bounded to what it holds
        // plus this (kFolderHeadroomBytes when absent), by a project quota where its file system
        // has them.
        std::optional<quint64> folderHeadroomBytes;
    };

    static constexpr QLatin1StringView kSharedControlContainerName{"kelvane-control-beta"};
    static constexpr QLatin1StringView kClaudeControlContainerName{"kelvane-control-claude-beta"};
    static constexpr QLatin1StringView kCodexControlContainerName{"kelvane-control-codex-beta"};
    static constexpr QLatin1StringView kXaiControlContainerName{"kelvane-control-xai-beta"};
    static constexpr double kDefaultIdleTimeout = 900;
    static constexpr int kTeardownPolls = 3000;
    static constexpr std::chrono::milliseconds kTeardownPoll{200};
    static constexpr int kFunWordRedraws = 50;
    // How often the free space is looked at while a container runs. One write cannot pass the
    // floor (each guest process's file size limit is the room above it, lowered at each look);
    // many files written at once between two looks can, by what the guest writes in this time.
    static constexpr std::chrono::milliseconds kDiskWatchInterval{250};
    // Named in the reason of a stop for a full disk.
    static constexpr int kLargestFilesNamed = 3;
    // What a writable folder may grow by while its container runs, where project quotas bound it.
    static constexpr quint64 kFolderHeadroomBytes = quint64(8) << 30;

    [[nodiscard]] static std::shared_ptr<SandboxContainerManager> create(std::shared_ptr<ContainerEngineOperations> engine,
                                                                         Options options = {});
    SandboxContainerManager(std::shared_ptr<ContainerEngineOperations> engine, Options options);

    // Shared, Claude, Codex, xAI: the order of every walk over the shared containers.
    [[nodiscard]] static const QStringList &allSharedControlContainerNames();
    [[nodiscard]] static const QStringList &funWords();
    // "kelvane-" + the chat's short id in lower case + the channel suffix.
    [[nodiscard]] static QString containerName(const SessionID &sessionID);
    [[nodiscard]] static QString sharedContainerName(BackendID backend, bool split);
    // "Claude", "Codex", "xAI" or "Shared".
    [[nodiscard]] static QString controlTypeLabel(const QString &logicalName);
    [[nodiscard]] static bool ownsContainer(const QString &name);
    [[nodiscard]] static QString physicalControlName(const QString &word);
    [[nodiscard]] QString randomFunWord() const;

    // ContainerAvailability
    [[nodiscard]] std::optional<QString> unavailableReason() const override { return m_engine->unavailableReason(); }

    // ContainerManager: a failed start gives its hold back itself.
    QCoro::Task<RunningContainer> ensureRunning(ContainerSpec spec) override;
    QCoro::Task<LiveMountsAdded> addMounts(QString name, QList<ContainerSpec::Mount> mounts) override;
    QCoro::Task<std::shared_ptr<ProcessHandle>> exec(QString name, QString workdir, Environment env, QStringList argv,
                                                     std::optional<qint64> uid, std::optional<qint64> gid,
                                                     qsizetype maxLineBytes = 0) override;
    void finished(const QString &name) override;
    void hold(const QString &name) override;
    QCoro::Task<ContainerKillDiagnosis> diagnoseContainerKill(QString name) override;
    [[nodiscard]] bool isRunning(const QString &name) const override { return m_engine->isRunning(physicalOf(name)); }
    QCoro::Task<ProcessEnding> endProcesses(QString name, std::optional<qint64> uid) override;
    [[nodiscard]] std::optional<SpaceStop> spaceStop(const QString &name) const override;
    QCoro::Task<LeftFileRemoval> removeLeftFile(QString name, quint64 stopID, qsizetype index) override;
    [[nodiscard]] ContainerBounds boundsOf(const QString &name) const override { return m_startBounds.value(name); }

    // ContainerHousekeeping
    QCoro::Task<void> reconcile(QList<SessionID> activeSessions) override;
    QCoro::Task<std::optional<QString>> teardown(SessionID sessionID, bool waitForActive) override;
    QCoro::Task<void> teardownShared() override;
    QCoro::Task<void> recreateShared() override;
    QCoro::Task<void> restartShared() override;
    QCoro::Task<void> reclaimMemoryNow() override;
    [[nodiscard]] MemoryReclaim memoryReclaim() const override;
    [[nodiscard]] std::optional<QString> sharedFoldersUnbounded() const override { return m_foldersUnbounded; }
    QCoro::Task<void> stopAll() override;
    [[nodiscard]] ControlStatus controlContainerStatus() const override;
    [[nodiscard]] QList<ControlContainerEntry> controlContainers() const override;
    QCoro::Task<std::optional<ContainerResourceSample>> controlContainerUsage() override;
    [[nodiscard]] std::optional<ContainerDownloadProgress> controlDownloadProgress() const override;
    [[nodiscard]] QString manualRemovalCommand(const QStringList &names) const override;

    // For tests and the Control panel: the recorded state of a logical name.
    [[nodiscard]] qint64 activeCount(const QString &name) const { return m_active.value(name, 0); }
    [[nodiscard]] bool hasIdleTimer(const QString &name) const { return m_idleTimers.contains(name); }
    [[nodiscard]] std::optional<QString> physicalName(const QString &name) const;
    [[nodiscard]] std::optional<double> idleTimeout(const QString &name) const;

private:
    // What the watch keeps of a running name.
    struct Watched final
    {
        QStringList guarded; // the folders whose file systems a full disk stops it for
        QStringList written; // the folders the guest writes (its writable mounts)
        qint64 startedNanoseconds = 0; // when it started: what changed since is the run's
    };

    [[nodiscard]] QString materializePhysical(const QString &name);
    [[nodiscard]] QString physicalOf(const QString &name) const { return m_physicalNames.value(name, name); }
    void finishBookkeeping(const QString &name);
    void armIdleTimer(const QString &name);
    void cancelIdleTimer(const QString &name);
    [[nodiscard]] QCoro::Task<void> stopIfIdle(QString name, quint64 timer);
    void forget(const QString &name);
    // Forgets the name, removes its container through the engine, then its physical name. A
    // start of the name meanwhile waits for the end of the removal.
    [[nodiscard]] QCoro::Task<bool> removeNamed(QString name);
    [[nodiscard]] QCoro::Task<void> waitForRemoval(const QString &name);
    [[nodiscard]] QCoro::Task<void> removeSharedNamed(QString name);
    // The folders of a name's container that a full disk stops it for.
    [[nodiscard]] QStringList guardedPaths(const ContainerSpec &spec) const;
    // Project quotas on a container's writable folders where their file systems have them; the
    // bounds go again with the name's container (removeNamed). Keeps what it could not bound.
    [[nodiscard]] QCoro::Task<void> boundFolders(QString name, QStringList writable);
    [[nodiscard]] QCoro::Task<void> unboundFolders(QString name);
    // The words of a stop for a full disk after reason: the largest files the run left.
    // shortOn: a folder of the file system it filled.
    struct StopDescription final
    {
        QString text;
        QList<LeftFile> files;
    };
    [[nodiscard]] QCoro::Task<StopDescription> describeStop(QString name, Watched watched, QString shortOn);
    void startDiskWatchIfNeeded();
    // One look; false once no watched container runs (the watch then ends).
    [[nodiscard]] QCoro::Task<bool> watchDiskOnce();

    std::shared_ptr<ContainerEngineOperations> m_engine;
    Options m_options;
    QHash<QString, qint64> m_active;
    QHash<QString, double> m_idleTimeouts;
    QHash<QString, quint64> m_idleTimers; // the serial of each name's pending timer
    QHash<QString, QString> m_physicalNames;
    QHash<QString, AsyncLatch<bool>> m_removing;
    quint64 m_nextTimer = 1;
    QHash<QString, Watched> m_watched;
    QHash<QString, AsyncLatch<bool>> m_describing; // a stop reason whose files are being looked for
    QHash<QString, QString> m_stopReasons;    // why a name's container was stopped, until it starts again
    // By name: the files its last stop for a full disk named, kept over later starts (a file
    // in a host folder can still go then) until the name is removed. A removed one stays marked,
    // so that the indices stay.
    QHash<QString, SpaceStop> m_spaceStops;
    quint64 m_nextSpaceStop = 1;
    std::optional<QString> m_foldersUnbounded; // as the last start found them
    QHash<QString, QStringList> m_bounded;     // by name: the folders its starts bounded, until it goes
    QHash<QString, ContainerBounds> m_startBounds; // by name: what its last start could not bound
    bool m_diskWatch = false;
    bool m_stoppingAll = false; // at quit: no container starts any more
};

} // namespace kelvane
