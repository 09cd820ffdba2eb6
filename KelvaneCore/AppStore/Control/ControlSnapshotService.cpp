/*
 * Builds one ControlSnapshot by awaiting the sources in turn and filling a local value, while
 * m_download, m_usage and m_probing live on between calls. controlSnapshot first awaits
 * refreshContainerDownload, then the container's status and rows, then the chats and their ship
 * labels. The usage probe runs beside it and hands its sample to setUsage, which signals a change.
 * The service may be destroyed during any wait, so a QPointer is checked after each co_await
 * before a member is touched again.
 */
#include "AppStore/Control/ControlSnapshotService.h"

#include "Records/ContainerServiceSettings.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QCollator>

#include <algorithm>
#include <stdexcept>

namespace kelvane {

ControlSnapshotService::ControlSnapshotService(Sources sources, QObject *parent)
    : QObject(parent)
    , m_sources(std::move(sources))
{
    if (!m_sources.settings)
        throw std::invalid_argument("ControlSnapshotService needs a settings store");
}

ControlSnapshotService::~ControlSnapshotService() = default;

QCoro::Task<void> ControlSnapshotService::refreshContainerDownload()
{
    QPointer<ControlSnapshotService> self(this);
    std::optional<ContainerDownloadProgress> next;
    if (ContainerServiceSettings::serviceEnabled(*m_sources.settings) && m_sources.containers) {
        // The local shared_ptr keeps the source alive through the wait even if the service, and
        // m_sources with it, goes away.
        const auto containers = m_sources.containers;
        next = co_await containers->controlDownloadProgress();
        if (!self)
            co_return;
    }
    // With the service off or no manager, next is still empty here, so an earlier progress is
    // cleared; an unchanged value emits nothing.
    if (m_download == next)
        co_return;
    m_download = std::move(next);
    emit containerDownloadChanged();
}

QCoro::Task<ControlSnapshot> ControlSnapshotService::controlSnapshot()
{
    QPointer<ControlSnapshotService> self(this);
    ControlSnapshot snapshot;
    ControlContainerInfo &container = snapshot.container;
    container.serviceEnabled = ContainerServiceSettings::serviceEnabled(*m_sources.settings);

    co_await refreshContainerDownload();
    if (!self)
        co_return snapshot;

    if (container.serviceEnabled && m_sources.containers) {
        const auto containers = m_sources.containers;
        const ControlContainerSource::Status status = co_await containers->controlContainerStatus();
        if (!self)
            co_return snapshot;
        container.exists = status.exists;
        container.running = status.running;
        container.entries = co_await containers->controlContainers();
        if (!self)
            co_return snapshot;
    }

    // The snapshot does not wait for the probe: while one is pending, m_usage is the sample of an
    // earlier probe, or none. A container that is not running clears the sample, so old figures do
    // not linger.
    if (container.running) {
        refreshControlUsageInBackground();
        container.usage = m_usage;
    } else {
        setUsage(std::nullopt);
    }

    QSet<ProjectID> controlProjects;
    if (m_sources.projects) {
        for (const Project &project : m_sources.projects()) {
            if (m_sources.isControlled && m_sources.isControlled(project.rootPath))
                controlProjects.insert(project.id());
        }
    }
    // Read once, so that all chats are measured against the same instant.
    const Timestamp now = m_sources.now();

    QList<ControlChat> chats;
    if (m_sources.chats && !controlProjects.isEmpty()) {
        chats = co_await m_sources.chats(controlProjects);
        if (!self)
            co_return snapshot;
    }
    const auto ship = m_sources.ship;
    for (const ControlChat &chat : std::as_const(chats)) {
        if (!controlProjects.contains(chat.projectID) || chat.archived)
            continue;
        // An idle chat holds no share of the container.
        if (chat.running)
            ++container.activeSessions;
        // A running chat was counted above even if it gets no row here; a row needs autoShip or a
        // ship status.
        const std::optional<ShipStatus> status = ship ? ship->shipStatus(chat.id) : std::nullopt;
        if (!chat.autoShip && !status)
            continue;
        if (status && (status->kind() == ShipStatus::Kind::merged || status->kind() == ShipStatus::Kind::skipped)) {
            const std::optional<Timestamp> at = ship->shippedAt(chat.id);
            // With the default of 300, a chat merged 299 seconds ago stays and one merged 300
            // seconds ago is dropped. Without a recorded time it stays.
            if (at && now.secondsSince(*at) >= m_sources.shippedTTL)
                continue;
        }
        QString target;
        if (ship) {
            target = co_await ship->shipTargetLabel(chat.id);
            if (!self)
                co_return snapshot;
        }
        snapshot.autoship.append(AutoshipEntry{chat.id, chat.title, std::move(target), status});
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Titles the collator holds equal keep the order in which the chats arrived.
    std::stable_sort(snapshot.autoship.begin(), snapshot.autoship.end(),
                     [&](const AutoshipEntry &a, const AutoshipEntry &b) { return collator.compare(a.title, b.title) < 0; });

    const qint64 cpus = ContainerServiceSettings::controlContainerCPUs(*m_sources.settings);
    // A setting below 1 counts as unset: 0 gives 8, while 4 stays 4.
    container.cpus = cpus < 1 ? kDefaultCPUs : cpus;
    container.memoryGiB = ContainerServiceSettings::controlContainerMemoryGiB(*m_sources.settings);
    container.controlProjects = controlProjects.size();

    if (m_sources.locks)
        snapshot.locks = m_sources.locks();
    if (m_sources.gitEvents)
        snapshot.activity = m_sources.gitEvents();
    if (m_sources.commands) {
        snapshot.commands = m_sources.commands();
        // The list comes newest first, so cutting its end drops the oldest: of 100 commands the
        // first 80 remain.
        if (snapshot.commands.size() > kMaxCommands)
            snapshot.commands.resize(kMaxCommands);
    }
    co_return snapshot;
}

void ControlSnapshotService::refreshControlUsageInBackground()
{
    if (m_probing || !m_sources.containers)
        return;
    // Set before the probe starts, because a probe that finishes without suspending clears the
    // flag before the call returns.
    m_probing = true;
    probe(QPointer<ControlSnapshotService>(this), m_sources.containers);
}

// Static, with both pointers passed by value: they live in the coroutine's frame, so the wait can
// outlast the service.
QCoro::Task<void> ControlSnapshotService::probe(QPointer<ControlSnapshotService> self,
                                                std::shared_ptr<ControlContainerSource> containers)
{
    std::optional<ContainerResourceSample> sample = co_await containers->controlContainerUsage();
    if (!self)
        co_return;
    self->m_probing = false;
    self->setUsage(std::move(sample));
}

void ControlSnapshotService::setUsage(std::optional<ContainerResourceSample> usage)
{
    if (m_usage == usage)
        return;
    m_usage = std::move(usage);
    emit controlUsageSampleChanged();
}

} // namespace kelvane
