#pragma once

// The Control panel's container block over the container manager the store was given: status
// and rows come from the manager's own bookkeeping, so a poll starts no process; only the
// usage probe reads the container's cgroup.

#include "AppStore/Control/ControlSnapshotService.h"
#include "Sandbox/ContainerHousekeeping.h"

#include <memory>

namespace kelvane {

class HousekeepingContainerSource final : public ControlContainerSource
{
public:
    explicit HousekeepingContainerSource(std::shared_ptr<ContainerHousekeeping> containers);

    QCoro::Task<Status> controlContainerStatus() override;
    QCoro::Task<QList<ControlContainerEntry>> controlContainers() override;
    QCoro::Task<std::optional<ContainerResourceSample>> controlContainerUsage() override;
    QCoro::Task<std::optional<ContainerDownloadProgress>> controlDownloadProgress() override;

private:
    std::shared_ptr<ContainerHousekeeping> m_containers;
};

} // namespace kelvane
