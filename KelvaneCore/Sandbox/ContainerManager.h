#pragma once

// What the agent backends need of the sandbox container services: making sure a chat's
// container runs, executing the agent in it, giving the use back, and explaining a kill.

#include "Base/Error.h"
#include "Process/ProcessHandle.h"
#include "Sandbox/ContainerSpec.h"
#include "Sandbox/LeftFileRemoval.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>

namespace kelvane {

// A failure of the container services; the description is the whole message.
class ContainerError final : public Error
{
public:
    enum class Kind {
        notRunning,
        unavailable,
        imagePullFailed,
        rootfsBuildFailed,
        startFailed,
        gatewayUnavailable,
    };

    // Container "<name>" isn't running.
    [[nodiscard]] static ContainerError notRunning(const QString &name);
    // "Container runtime unavailable: <reason>"
    [[nodiscard]] static ContainerError unavailable(const QString &reason);
    // "Failed to pull the sandbox base image: <detail>"
    [[nodiscard]] static ContainerError imagePullFailed(const QString &detail);
    // "Failed to build the sandbox root filesystem: <detail>"
    [[nodiscard]] static ContainerError rootfsBuildFailed(const QString &detail);
    // "Failed to start the container VM: <detail>"
    [[nodiscard]] static ContainerError startFailed(const QString &detail);
    [[nodiscard]] static ContainerError gatewayUnavailable();

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The container's name for notRunning, the reason or detail for the others.
    [[nodiscard]] const QString &name() const { return m_name; }
    [[nodiscard]] const QString &detail() const { return m_name; }
    [[nodiscard]] QString description() const override { return m_description; }

private:
    ContainerError(Kind kind, QString name, QString description);

    Kind m_kind;
    QString m_name;
    QString m_description;
};

// One CPU and memory reading of a container.
struct ContainerResourceSample final
{
    double cpuPercent = 0; // of every CPU of the container together, 0 to 100
    quint64 memoryUsedBytes = 0;
    quint64 memoryTotalBytes = 0; // its limit

    ContainerResourceSample() = default;
    // A negative or not-a-number CPU share is 0, above 100 it is 100.
    ContainerResourceSample(double cpu, quint64 used, quint64 total)
        : cpuPercent(std::isnan(cpu) ? 0.0 : std::clamp(cpu, 0.0, 100.0))
        , memoryUsedBytes(used)
        , memoryTotalBytes(total)
    {
    }

    // used / total in percent, at most 100; 0 without a limit.
    [[nodiscard]] double memoryPercent() const
    {
        if (memoryTotalBytes == 0)
            return 0;
        return std::min(double(memoryUsedBytes) / double(memoryTotalBytes) * 100.0, 100.0);
    }

    friend bool operator==(const ContainerResourceSample &, const ContainerResourceSample &) = default;
};

// The container's state right after one of its processes was killed.
struct ContainerKillDiagnosis final
{
    bool containerRunning = false;
    std::optional<qint64> oomKills; // processes the container's kernel killed for lack of memory
    std::optional<ContainerResourceSample> sample;
    std::optional<QString> stopReason; // the application stopped it, for this reason

    friend bool operator==(const ContainerKillDiagnosis &, const ContainerKillDiagnosis &) = default;
};

// One of the largest files a run left when its container was stopped for a full disk.
struct LeftFile final
{
    enum class Place {
        hostFolder, // in a folder of this computer's the guest wrote (top)
        ownDisk,    // on the container's own disk, below its root there
    };
    Place place = Place::hostFolder;
    QString path; // as shown: the host's path, or the guest's on its own disk
    QString top;  // the folder it was found in (hostFolder)
    QByteArray relative; // below top (or the disk's root), as the names' bytes are
    quint64 bytes = 0;
    quint64 device = 0; // as found at the stop
    quint64 inode = 0;
    bool removed = false; // since, by removeLeftFile

    friend bool operator==(const LeftFile &, const LeftFile &) = default;
};

// The files a stop for a full disk named, as data beside its words.
struct SpaceStop final
{
    quint64 id = 0; // another stop of the name, another id
    QList<LeftFile> files;

    friend bool operator==(const SpaceStop &, const SpaceStop &) = default;
};

// A container made sure to run: the name for later calls, and the address at which processes
// inside it reach this machine.
struct RunningContainer final
{
    QString name;
    QString hostGateway;

    friend bool operator==(const RunningContainer &, const RunningContainer &) = default;
};

// What the ending of the processes a run left did.
struct ProcessEnding final
{
    qsizetype ended = 0;           // processes ended, each counted once
    QStringList names;             // their command names, each once
    qsizetype survived = 0;        // alive once it was over; -1 when that could not be looked at
    bool containerStopped = false; // what survived ended with its container, stopped for it
    // False when the run's processes could not be told from other chats' in a shared container
    // (every guest process runs as one id there): then nothing was ended.
    bool apart = true;

    [[nodiscard]] bool isEmpty() const { return ended == 0 && survived == 0 && apart && !containerStopped; }
};

// What adding mounts to a running container did.
struct LiveMountsAdded final
{
    bool running = false; // it was live; nothing was made otherwise
    // Of the mounts it had, those whose folder this computer removed meanwhile, made again.
    QStringList gone;
    std::optional<QString> failure; // why not all were made; the ones made before it stand
};

// What a container's start could not bound, in its reasons' words; nothing where all is bounded.
struct ContainerBounds final
{
    // Why the folders it writes beside this computer (worktree, guest repository, home) have no
    // size bound of their own.
    std::optional<QString> foldersUnbounded;
    // Run as a desktop user: no cgroup of its own (RootlessNotes::bounds).
    bool rootless = false;

    [[nodiscard]] bool isBounded() const { return !foldersUnbounded && !rootless; }
    friend bool operator==(const ContainerBounds &, const ContainerBounds &) = default;
};

class ContainerManager
{
public:
    virtual ~ContainerManager() = default;

    // Starts or reuses the container and counts one more use of it (a logical shared name is
    // mapped to its physical container). Throws the engine's errors.
    [[nodiscard]] virtual QCoro::Task<RunningContainer> ensureRunning(ContainerSpec spec) = 0;
    // Runs argv (first element the program) in the live container, standard input a pipe.
    // Output lines longer than maxLineBytes come cut (0: the engine's bound for whatever a guest
    // prints, ContainerEngine::kGuestLineBytes). Throws ContainerError::notRunning when it is
    // not live.
    [[nodiscard]] virtual QCoro::Task<std::shared_ptr<ProcessHandle>> exec(QString name, QString workdir,
                                                                          Environment env, QStringList argv,
                                                                          std::optional<qint64> uid,
                                                                          std::optional<qint64> gid,
                                                                          qsizetype maxLineBytes = 0) = 0;
    // Gives back one use counted by ensureRunning() or hold(); never below zero.
    virtual void finished(const QString &name) = 0;
    // Counts one more use of the name, running or not, without starting it: the container
    // outlives the uses of others until finished() gives this one back.
    virtual void hold(const QString &name) = 0;
    [[nodiscard]] virtual QCoro::Task<ContainerKillDiagnosis> diagnoseContainerKill(QString name) = 0;
    // Whether the name's container runs now.
    [[nodiscard]] virtual bool isRunning(const QString &name) const = 0;
    // Ends every process in the container that runs as uid (exec()'s user), the processes a run
    // left running, and says what it ended and what outlived it. Nothing when it is not live.
    [[nodiscard]] virtual QCoro::Task<ProcessEnding> endProcesses(QString name, std::optional<qint64> uid) = 0;
    // Makes the mounts the live container lacks (or lost: their folder removed here) in it,
    // without a restart, as ensureRunning() does at a run's start; counts no use.
    [[nodiscard]] virtual QCoro::Task<LiveMountsAdded> addMounts(QString name, QList<ContainerSpec::Mount> mounts)
    {
        (void)name, (void)mounts;
        co_return LiveMountsAdded{false, {}, QStringLiteral("this engine makes no mounts in a running container")};
    }
    // The files the name's last stop for a full disk named, those not removed since; nullopt
    // when it never stopped for one.
    [[nodiscard]] virtual std::optional<SpaceStop> spaceStop(const QString &name) const
    {
        (void)name;
        return std::nullopt;
    }
    // Removes the file of that stop at index (LeftFileRemoval::removeBelow); one on the
    // container's own disk only while the container is stopped.
    [[nodiscard]] virtual QCoro::Task<LeftFileRemoval> removeLeftFile(QString name, quint64 stopID, qsizetype index)
    {
        (void)name, (void)stopID, (void)index;
        co_return LeftFileRemoval::refusal(QStringLiteral("no sandbox service runs"));
    }
    // What the name's last start could not bound; all bounded before it started.
    [[nodiscard]] virtual ContainerBounds boundsOf(const QString &) const { return {}; }

protected:
    ContainerManager() = default;
    ContainerManager(const ContainerManager &) = delete;
    ContainerManager &operator=(const ContainerManager &) = delete;
};

} // namespace kelvane
