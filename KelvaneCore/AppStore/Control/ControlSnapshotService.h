#pragma once

// The store's side of the Control panel: one ControlSnapshot built on request from the shared
// containers, the Control chats, the merge queue, the file locks and the interceptor reports,
// with the first-run download progress and a single-flight probe of the shared container's
// CPU and memory use. Nothing is cached between two snapshots except the last resource sample.
//
// An actor on the main thread. It reaches the rest of the store through the sources it is
// given, so tests build it on fakes.

#include "Base/Timestamp.h"
#include "Conflicts/LockQueueSnapshot.h"
#include "Records/Project.h"
#include "Records/ShipStatus.h"
#include "Sandbox/ContainerDownloadProgress.h"
#include "Sandbox/ControlRecords.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class SettingsStore;

// What the snapshot asks of the shared Control containers. Each call answers with its neutral
// value (false, empty, none) when the sandbox service cannot answer; none throws.
class ControlContainerSource
{
public:
    struct Status
    {
        bool exists = false;
        bool running = false;
    };

    virtual ~ControlContainerSource() = default;
    [[nodiscard]] virtual QCoro::Task<Status> controlContainerStatus() = 0;
    [[nodiscard]] virtual QCoro::Task<QList<ControlContainerEntry>> controlContainers() = 0;
    // CPU and memory of the first shared container that answers.
    [[nodiscard]] virtual QCoro::Task<std::optional<ContainerResourceSample>> controlContainerUsage() = 0;
    // The download or unpack under way.
    [[nodiscard]] virtual QCoro::Task<std::optional<ContainerDownloadProgress>> controlDownloadProgress() = 0;

protected:
    ControlContainerSource() = default;
    ControlContainerSource(const ControlContainerSource &) = delete;
    ControlContainerSource &operator=(const ControlContainerSource &) = delete;
};

// What the merge queue tells of a chat.
class ControlShipSource
{
public:
    virtual ~ControlShipSource() = default;
    [[nodiscard]] virtual std::optional<ShipStatus> shipStatus(const SessionID &id) const = 0;
    // When the chat was marked merged or skipped.
    [[nodiscard]] virtual std::optional<Timestamp> shippedAt(const SessionID &id) const = 0;
    // The name of the branch the chat ships into, as shown.
    [[nodiscard]] virtual QCoro::Task<QString> shipTargetLabel(SessionID id) = 0;

protected:
    ControlShipSource() = default;
    ControlShipSource(const ControlShipSource &) = delete;
    ControlShipSource &operator=(const ControlShipSource &) = delete;
};

// One chat with a controller as the snapshot reads it.
struct ControlChat final
{
    SessionID id;
    ProjectID projectID;
    QString title;
    bool autoShip = false;
    bool archived = false;
    bool running = false; // a turn of its agent runs now

    friend bool operator==(const ControlChat &, const ControlChat &) = default;
};

class ControlSnapshotService final : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 kDefaultCPUs = 8;
    static constexpr qsizetype kMaxCommands = 80;

    struct Sources
    {
        SettingsStore *settings = nullptr; // required
        // None while the store has no container manager.
        std::shared_ptr<ControlContainerSource> containers;
        std::shared_ptr<ControlShipSource> ship; // none: no chat has a ship status
        // Every loaded project, archived ones included.
        std::function<QList<Project>()> projects;
        // Whether a project's root lies in the managed Control folder.
        std::function<bool(const QString &)> isControlled;
        // The chats with a controller in these projects. Picked by project first, so that a
        // store with thousands of other chats does not visit them.
        std::function<QCoro::Task<QList<ControlChat>>(QSet<ProjectID>)> chats;
        std::function<LockQueueSnapshot()> locks;
        std::function<QList<GitInterceptorEvent>()> gitEvents;     // newest first
        std::function<QList<CommandInterceptorEvent>()> commands;  // newest first
        std::function<Timestamp()> now = &Timestamp::now;
        double shippedTTL = 300; // seconds a merged or skipped chat stays listed
    };

    explicit ControlSnapshotService(Sources sources, QObject *parent = nullptr);
    ~ControlSnapshotService() override;

    // Never fails. Refreshes containerDownload first; starts a usage probe while the shared
    // container runs, whose sample a later snapshot carries.
    [[nodiscard]] QCoro::Task<ControlSnapshot> controlSnapshot();
    // Takes the engine's download progress while the service is on and a manager exists,
    // else clears it.
    [[nodiscard]] QCoro::Task<void> refreshContainerDownload();

    [[nodiscard]] const std::optional<ContainerDownloadProgress> &containerDownload() const { return m_download; }
    [[nodiscard]] const std::optional<ContainerResourceSample> &controlUsageSample() const { return m_usage; }
    [[nodiscard]] bool isProbing() const { return m_probing; }

signals:
    void containerDownloadChanged();
    void controlUsageSampleChanged();

private:
    void refreshControlUsageInBackground();
    static QCoro::Task<void> probe(QPointer<ControlSnapshotService> self,
                                   std::shared_ptr<ControlContainerSource> containers);
    void setUsage(std::optional<ContainerResourceSample> usage);

    Sources m_sources;
    std::optional<ContainerDownloadProgress> m_download;
    std::optional<ContainerResourceSample> m_usage;
    bool m_probing = false;
};

} // namespace kelvane
