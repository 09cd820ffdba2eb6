#pragma once

// What the container manager asks of a container engine, always under physical names. The
// runc engine answers through RuncEngineOperations; tests put a recording engine in its place.

#include "Records/ContainerServiceSettings.h"
#include "Sandbox/ContainerDownloadProgress.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/ContainerSpec.h"
#include "Sandbox/DiskFloor.h"

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

class ContainerEngine;

class ContainerEngineOperations
{
public:
    virtual ~ContainerEngineOperations() = default;

    // Absent while containers can run here; else why not (completes "Container runtime
    // unavailable: ").
    [[nodiscard]] virtual std::optional<QString> unavailableReason() const = 0;

    [[nodiscard]] virtual QCoro::Task<RunningContainer> ensureRunning(ContainerSpec spec) = 0;
    [[nodiscard]] virtual QCoro::Task<std::shared_ptr<ProcessHandle>> exec(QString name, QString workdir,
                                                                          Environment env, QStringList argv,
                                                                          std::optional<qint64> uid,
                                                                          std::optional<qint64> gid,
                                                                          qsizetype maxLineBytes = 0) = 0;
    // When it returns the container does not run: a start or stop of it under way is awaited.
    [[nodiscard]] virtual QCoro::Task<void> stop(QString name) = 0;
    // At quit, after the manager's own stops: nothing starts any more, and whatever still runs,
    // starts or stops is stopped.
    [[nodiscard]] virtual QCoro::Task<void> stopAll() { co_return; }
    [[nodiscard]] virtual QCoro::Task<void> restart(QString name) = 0;
    // True when no disk of the name exists afterwards.
    [[nodiscard]] virtual QCoro::Task<bool> remove(QString name) = 0;
    // Ends what an earlier run of the application left running of this build's containers,
    // then deletes the disks of this build's containers not named in keepNames.
    [[nodiscard]] virtual QCoro::Task<void> reconcileDisk(QSet<QString> keepNames) = 0;
    [[nodiscard]] virtual QCoro::Task<void> removeDefaultRootfs() = 0;
    [[nodiscard]] virtual QCoro::Task<void> reclaimMemoryNow() = 0;
    [[nodiscard]] virtual MemoryReclaim memoryReclaim() const { return MemoryReclaim::unknown; }

    [[nodiscard]] virtual bool isRunning(const QString &name) const = 0;
    [[nodiscard]] virtual bool containerExists(const QString &name) const = 0;
    [[nodiscard]] virtual QCoro::Task<std::optional<ContainerResourceSample>> sampleResourceUsage(QString name) = 0;
    [[nodiscard]] virtual std::optional<ContainerDownloadProgress> currentDownloadProgress() const = 0;
    [[nodiscard]] virtual QCoro::Task<ContainerKillDiagnosis> diagnoseKill(QString name) = 0;
    // A stopped container's own disk: what it takes of the storage and its largest files changed
    // at or after sinceNanoseconds; nullopt without one, or when it lies on another file system
    // than the folder onFileSystemOf.
    [[nodiscard]] virtual QCoro::Task<std::optional<DiskContents>>
    diskContents(QString name, QString onFileSystemOf, qint64 sinceNanoseconds, int count)
    {
        (void)name, (void)onFileSystemOf, (void)sinceNanoseconds, (void)count;
        co_return std::nullopt;
    }
    // The file below the root of the stopped container's own disk, when it is still that inode
    // (ContainerEngine::removeFromStoppedDisk).
    [[nodiscard]] virtual QCoro::Task<LeftFileRemoval> removeFromStoppedDisk(QString name, QByteArray relative,
                                                                             quint64 inode)
    {
        (void)name, (void)relative, (void)inode;
        co_return LeftFileRemoval::refusal(QStringLiteral("the sandbox has no disk of its own"));
    }
    [[nodiscard]] virtual QCoro::Task<ProcessEnding> endProcesses(QString name, std::optional<qint64> uid) = 0;
    [[nodiscard]] virtual QCoro::Task<LiveMountsAdded> addMounts(QString name, QList<ContainerSpec::Mount> mounts)
    {
        (void)name, (void)mounts;
        co_return LiveMountsAdded{false, {}, QStringLiteral("this engine makes no mounts in a running container")};
    }
    // The images of the disks of the containers live or starting: what they may still take
    // counts as taken on their file system (InstanceDisk::unclaimedBytes).
    [[nodiscard]] virtual QStringList liveDiskImages() const { return {}; }
    // No file a process of the live container writes may grow past bytes from now on: its
    // running processes get the lower limit, the later ones it.
    [[nodiscard]] virtual QCoro::Task<void> limitFileSize(QString name, quint64 bytes)
    {
        (void)name, (void)bytes;
        co_return;
    }

    // A shell command that removes these containers and their disks by hand.
    [[nodiscard]] virtual QString manualRemovalCommand(const QStringList &names) const = 0;

protected:
    ContainerEngineOperations() = default;
    ContainerEngineOperations(const ContainerEngineOperations &) = delete;
    ContainerEngineOperations &operator=(const ContainerEngineOperations &) = delete;
};

// The runc engine. Leftovers of an earlier run are found in the engine's runc state folder:
// killed, deleted, their network helper ended and their overlay unmounted.
class RuncEngineOperations final : public ContainerEngineOperations
{
public:
    explicit RuncEngineOperations(std::shared_ptr<ContainerEngine> engine);
    ~RuncEngineOperations() override;

    [[nodiscard]] const std::shared_ptr<ContainerEngine> &engine() const { return m_engine; }

    [[nodiscard]] std::optional<QString> unavailableReason() const override { return m_unavailable; }
    QCoro::Task<RunningContainer> ensureRunning(ContainerSpec spec) override;
    QCoro::Task<std::shared_ptr<ProcessHandle>> exec(QString name, QString workdir, Environment env, QStringList argv,
                                                     std::optional<qint64> uid, std::optional<qint64> gid,
                                                     qsizetype maxLineBytes = 0) override;
    QCoro::Task<void> stop(QString name) override;
    QCoro::Task<void> stopAll() override;
    QCoro::Task<void> restart(QString name) override;
    QCoro::Task<bool> remove(QString name) override;
    QCoro::Task<void> reconcileDisk(QSet<QString> keepNames) override;
    QCoro::Task<void> removeDefaultRootfs() override;
    QCoro::Task<void> reclaimMemoryNow() override;
    [[nodiscard]] MemoryReclaim memoryReclaim() const override;
    [[nodiscard]] bool isRunning(const QString &name) const override;
    [[nodiscard]] bool containerExists(const QString &name) const override;
    QCoro::Task<std::optional<ContainerResourceSample>> sampleResourceUsage(QString name) override;
    [[nodiscard]] std::optional<ContainerDownloadProgress> currentDownloadProgress() const override;
    QCoro::Task<ContainerKillDiagnosis> diagnoseKill(QString name) override;
    QCoro::Task<std::optional<DiskContents>> diskContents(QString name, QString onFileSystemOf, qint64 sinceNanoseconds,
                                                          int count) override;
    QCoro::Task<LeftFileRemoval> removeFromStoppedDisk(QString name, QByteArray relative, quint64 inode) override;
    QCoro::Task<ProcessEnding> endProcesses(QString name, std::optional<qint64> uid) override;
    QCoro::Task<LiveMountsAdded> addMounts(QString name, QList<ContainerSpec::Mount> mounts) override;
    [[nodiscard]] QStringList liveDiskImages() const override;
    QCoro::Task<void> limitFileSize(QString name, quint64 bytes) override;
    [[nodiscard]] QString manualRemovalCommand(const QStringList &names) const override;

    // Kills, deletes and unmounts every container of this build in the runc state folder that
    // neither this engine nor another live Kelvane started, and ends its network helper; their
    // disks stay.
    [[nodiscard]] QCoro::Task<void> endLeftovers();

private:
    std::shared_ptr<ContainerEngine> m_engine;
    std::optional<QString> m_unavailable;
};

} // namespace kelvane
