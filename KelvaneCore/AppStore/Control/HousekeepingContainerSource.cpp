#include "AppStore/Control/HousekeepingContainerSource.h"

#include <stdexcept>

namespace kelvane {

HousekeepingContainerSource::HousekeepingContainerSource(std::shared_ptr<ContainerHousekeeping> containers)
    : m_containers(std::move(containers))
{
    if (!m_containers)
        throw std::invalid_argument("HousekeepingContainerSource needs a container manager");
}

QCoro::Task<ControlContainerSource::Status> HousekeepingContainerSource::controlContainerStatus()
{
    const ContainerHousekeeping::ControlStatus status = m_containers->controlContainerStatus();
    co_return Status{status.exists, status.running};
}

QCoro::Task<QList<ControlContainerEntry>> HousekeepingContainerSource::controlContainers()
{
    co_return m_containers->controlContainers();
}

QCoro::Task<std::optional<ContainerResourceSample>> HousekeepingContainerSource::controlContainerUsage()
{
    // The manager may be asked to stop everything meanwhile; it stays alive for the probe.
    const std::shared_ptr<ContainerHousekeeping> containers = m_containers;
    try {
        auto sampling = containers->controlContainerUsage();
        co_return co_await sampling;
    } catch (...) {
        // A reading that fails is no reading: the meters show nothing rather than stale values.
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<ContainerDownloadProgress>> HousekeepingContainerSource::controlDownloadProgress()
{
    co_return m_containers->controlDownloadProgress();
}

} // namespace kelvane
