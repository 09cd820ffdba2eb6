#include "StatusIndicatorSettings.h"

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

namespace kelvane::StatusIndicatorSettings {

QString providerKey(StatusProvider provider)
{
    return SettingsKeys::kStatusProviderEnabledPrefix + toRawValue(provider) + SettingsKeys::kStatusProviderEnabledSuffix;
}

QSet<StatusProvider> storedEnabledProviders(const SettingsStore &settings)
{
    QSet<StatusProvider> enabled;
    for (StatusProvider provider : StatusProviders::all()) {
        if (settings.boolValue(providerKey(provider)) != false)
            enabled.insert(provider);
    }
    return enabled;
}

StatusIndicatorVisibility storedVisibility(const SettingsStore &settings)
{
    if (!settings.contains(SettingsKeys::kStatusVisibility))
        return StatusIndicatorVisibility::everywhere;
    const std::optional<QString> raw = settings.stringValue(SettingsKeys::kStatusVisibility);
    return (raw ? fromRawValue<StatusIndicatorVisibility>(*raw) : std::nullopt)
        .value_or(StatusIndicatorVisibility::homeOnly);
}

bool storedChatIncidentOverride(const SettingsStore &settings)
{
    return settings.boolValue(SettingsKeys::kStatusChatIncidentOverride)
        .value_or(SettingsKeys::kStatusChatIncidentOverrideDefault);
}

} // namespace kelvane::StatusIndicatorSettings
