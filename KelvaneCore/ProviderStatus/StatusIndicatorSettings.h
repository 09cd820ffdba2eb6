#pragma once

#include "Coding/Coding.h"
#include "ProviderStatus/StatusProvider.h"

#include <QtCore/QSet>
#include <QtCore/QString>

namespace kelvane {

class SettingsStore;

// Where the service-status indicator shows (kelvane.status.visibility).
enum class StatusIndicatorVisibility { everywhere, homeOnly };

template<>
struct EnumTraits<StatusIndicatorVisibility>
{
    static constexpr std::pair<StatusIndicatorVisibility, const char *> values[] = {
        {StatusIndicatorVisibility::everywhere, "everywhere"},
        {StatusIndicatorVisibility::homeOnly, "homeOnly"},
    };
};

namespace StatusIndicatorSettings {

// "kelvane.status.provider.<raw value>.enabled".
[[nodiscard]] QString providerKey(StatusProvider provider);
// Every provider except those stored as the bool false.
[[nodiscard]] QSet<StatusProvider> storedEnabledProviders(const SettingsStore &settings);
// everywhere when absent or not a text; a stored text that names no case behaves as homeOnly.
[[nodiscard]] StatusIndicatorVisibility storedVisibility(const SettingsStore &settings);
// true unless stored as the bool false.
[[nodiscard]] bool storedChatIncidentOverride(const SettingsStore &settings);

} // namespace StatusIndicatorSettings
} // namespace kelvane
