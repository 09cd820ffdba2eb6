#include "ContainerServiceSettings.h"

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvane {

namespace {

constexpr quint64 kMiB = quint64(1) << 20;
constexpr quint64 kGiB = quint64(1) << 30;

bool flag(const SettingsStore &store, QLatin1StringView key)
{
    return SettingsRegistry::readBool(store, key);
}

QString choice(const SettingsStore &store, QLatin1StringView key)
{
    return SettingsRegistry::readString(store, key);
}

} // namespace

QString label(MemoryManagementLevel level)
{
    const QString raw = toRawValue(level);
    return raw.left(1).toUpper() + raw.mid(1);
}

BalloonPolicy policy(MemoryManagementLevel level)
{
    switch (level) {
    case MemoryManagementLevel::conservative:
        return {true, 2.0, 3 * kGiB / 2, 2 * kGiB, 30, 256 * kMiB};
    case MemoryManagementLevel::balanced:
        return {true, 1.5, kGiB, kGiB, 10, 128 * kMiB};
    case MemoryManagementLevel::aggressive:
        return {true, 1.25, 768 * kMiB, 512 * kMiB, 5, 64 * kMiB};
    }
    Q_UNREACHABLE();
}

quint64 BalloonPolicy::target(quint64 workingSetBytes, quint64 ceilingBytes) const
{
    constexpr quint64 kMax = std::numeric_limits<quint64>::max();
    const double product = headroom * static_cast<double>(workingSetBytes);
    // 2^64 is exactly representable; anything at or above it saturates.
    const quint64 scaled = product >= 18446744073709551616.0 ? kMax : static_cast<quint64>(product);
    const quint64 padded = workingSetBytes > kMax - reserveBytes ? kMax : workingSetBytes + reserveBytes;
    const quint64 wanted = std::max({scaled, padded, floorBytes});
    return std::min(wanted, ceilingBytes);
}

bool ContainerServiceSettings::serviceEnabled(const SettingsStore &store)
{
    return flag(store, SettingsKeys::kServiceEnabled);
}

bool ContainerServiceSettings::sandboxByDefault(const SettingsStore &store)
{
    return serviceEnabled(store) && flag(store, SettingsKeys::kSandboxByDefault);
}

bool ContainerServiceSettings::controlByDefault(const SettingsStore &store)
{
    return serviceEnabled(store) && flag(store, SettingsKeys::kControlByDefault);
}

bool ContainerServiceSettings::tovrixByDefault(const SettingsStore &store)
{
    return serviceEnabled(store) && flag(store, SettingsKeys::kTovrixByDefault);
}

qint64 ContainerServiceSettings::controlContainerCPUs(const SettingsStore &store)
{
    return SettingsRegistry::readInteger(store, SettingsKeys::kControlContainerCPUs);
}

qint64 ContainerServiceSettings::controlContainerMemoryGiB(const SettingsStore &store, PhysicalMemoryProvider physicalMemory)
{
    return SettingsRegistry::readInteger(store, SettingsKeys::kControlContainerMemoryGiB, physicalMemory);
}

qint64 ContainerServiceSettings::sessionContainerCPUs(const SettingsStore &store)
{
    return SettingsRegistry::readInteger(store, SettingsKeys::kSessionContainerCPUs);
}

qint64 ContainerServiceSettings::sessionContainerMemoryGiB(const SettingsStore &store)
{
    return SettingsRegistry::readInteger(store, SettingsKeys::kSessionContainerMemoryGiB);
}

ControlAuthMode ContainerServiceSettings::controlAuthMode(const SettingsStore &store)
{
    return fromRawValue<ControlAuthMode>(choice(store, SettingsKeys::kControlAuthMode)).value_or(ControlAuthMode::oauth);
}

bool ContainerServiceSettings::splitControlContainersByBackend(const SettingsStore &store)
{
    return flag(store, SettingsKeys::kSplitControlContainersByBackend);
}

bool ContainerServiceSettings::vsockControlPlaneEnabled(const SettingsStore &store)
{
    return flag(store, SettingsKeys::kVsockControlPlaneEnabled);
}

bool ContainerServiceSettings::commandTracingEnabled(const SettingsStore &store)
{
    return flag(store, SettingsKeys::kCommandTracingEnabled);
}

MemoryManagementLevel ContainerServiceSettings::memoryManagement(const SettingsStore &store)
{
    return fromRawValue<MemoryManagementLevel>(choice(store, SettingsKeys::kMemoryManagement))
        .value_or(MemoryManagementLevel::conservative);
}

std::optional<QString> ContainerServiceSettings::registryUsername(const SettingsStore &store)
{
    return SettingsRegistry::readOptionalString(store, SettingsKeys::kRegistryUsername);
}

bool ContainerServiceSettings::gitHubAvailableInSandbox(const SettingsStore &store)
{
    return flag(store, SettingsKeys::kGitHubAvailableInSandbox);
}

qint64 ContainerServiceSettings::recommendedControlContainerMemoryGiB(quint64 physicalBytes)
{
    return SettingsRegistry::recommendedControlMemoryGiB(physicalBytes);
}

} // namespace kelvane
