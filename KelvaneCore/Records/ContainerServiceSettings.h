#pragma once

#include "Coding/Coding.h"
#include "Platform/SystemMemory.h"
#include "Settings/SettingsStore.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QLatin1StringView>

#include <array>
#include <optional>

namespace kelvane {

// How agents in the shared Control container sign in.
enum class ControlAuthMode { oauth, apiKey };

template<>
struct EnumTraits<ControlAuthMode>
{
    static constexpr std::pair<ControlAuthMode, const char *> values[] = {
        {ControlAuthMode::oauth, "oauth"},
        {ControlAuthMode::apiKey, "apiKey"},
    };
};

inline constexpr std::array kAllControlAuthModes{ControlAuthMode::oauth, ControlAuthMode::apiKey};
inline size_t qHash(ControlAuthMode m, size_t seed = 0) { return ::qHash(static_cast<int>(m), seed); }

// How hard the host takes memory back from a running container.
struct BalloonPolicy final
{
    bool enabled = true;
    double headroom = 1.0;        // the guest keeps at least this multiple of its working set
    quint64 reserveBytes = 0;     // ... and at least this much above it
    quint64 floorBytes = 0;       // never below this, unless the ceiling is lower
    quint64 cadenceSeconds = 0;   // between two adjustment passes
    quint64 hysteresisBytes = 0;  // smallest change of a target worth applying

    // The memory a container should keep, in saturating unsigned arithmetic; the ceiling
    // always wins, also over the floor.
    [[nodiscard]] quint64 target(quint64 workingSetBytes, quint64 ceilingBytes) const;

    friend bool operator==(const BalloonPolicy &, const BalloonPolicy &) = default;
};

enum class MemoryManagementLevel { conservative, balanced, aggressive };

// Whether this system's kernel takes memory back from a container under its soft limit:
// unknown until a running container's first target was read back.
enum class MemoryReclaim { unknown, available, unavailable };

template<>
struct EnumTraits<MemoryManagementLevel>
{
    static constexpr std::pair<MemoryManagementLevel, const char *> values[] = {
        {MemoryManagementLevel::conservative, "conservative"},
        {MemoryManagementLevel::balanced, "balanced"},
        {MemoryManagementLevel::aggressive, "aggressive"},
    };
};

// In the order the settings window offers them.
inline constexpr std::array kAllMemoryManagementLevels{
    MemoryManagementLevel::conservative, MemoryManagementLevel::balanced, MemoryManagementLevel::aggressive};
inline size_t qHash(MemoryManagementLevel l, size_t seed = 0) { return ::qHash(static_cast<int>(l), seed); }

[[nodiscard]] QString label(MemoryManagementLevel level); // "Conservative", ...
[[nodiscard]] BalloonPolicy policy(MemoryManagementLevel level);

// The container-service settings: their keys and one reader per key. Each reader applies its
// default and validity rule on every call and caches nothing, so a change in the settings
// window counts from the next read. Their defaults and rules are in Settings/SettingsRegistry.h.
class ContainerServiceSettings final
{
public:
    ContainerServiceSettings() = delete;

    [[nodiscard]] static bool serviceEnabled(const SettingsStore &store);
    // Why a Control chat does not run while the service is off; the Control panel says the same.
    static constexpr char kControlNeedsService[] =
        "Kelvane Control needs the container service. Enable it in Settings \u2192 Sandbox.";
    // The next three are false while the service is off, whatever their own keys hold.
    [[nodiscard]] static bool sandboxByDefault(const SettingsStore &store);
    [[nodiscard]] static bool controlByDefault(const SettingsStore &store);
    [[nodiscard]] static bool tovrixByDefault(const SettingsStore &store);
    [[nodiscard]] static qint64 controlContainerCPUs(const SettingsStore &store);
    // Falls back to the recommendation for this machine's physical memory, asked on every read.
    [[nodiscard]] static qint64 controlContainerMemoryGiB(const SettingsStore &store,
                                                          PhysicalMemoryProvider physicalMemory = &SystemMemory::physicalBytes);
    [[nodiscard]] static qint64 sessionContainerCPUs(const SettingsStore &store);
    [[nodiscard]] static qint64 sessionContainerMemoryGiB(const SettingsStore &store);
    [[nodiscard]] static ControlAuthMode controlAuthMode(const SettingsStore &store);
    [[nodiscard]] static bool splitControlContainersByBackend(const SettingsStore &store);
    // True unless a bool false is stored: a value of another type does not count.
    [[nodiscard]] static bool vsockControlPlaneEnabled(const SettingsStore &store);
    [[nodiscard]] static bool commandTracingEnabled(const SettingsStore &store);
    [[nodiscard]] static MemoryManagementLevel memoryManagement(const SettingsStore &store);
    [[nodiscard]] static std::optional<QString> registryUsername(const SettingsStore &store);
    // Whether sandboxed agents may use the user's GitHub credentials through host commands.
    [[nodiscard]] static bool gitHubAvailableInSandbox(const SettingsStore &store);

    // Whole GiB of physical memory, rounded down; 8 below 1 GiB.
    [[nodiscard]] static qint64 recommendedControlContainerMemoryGiB(quint64 physicalBytes);
};

} // namespace kelvane
