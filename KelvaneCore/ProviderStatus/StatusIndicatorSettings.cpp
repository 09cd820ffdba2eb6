#include "StatusIndicatorSettings.h"

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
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
        if (SettingsRegistry::readBool(settings, providerKey(provider)))
            enabled.insert(provider);
    }
    return enabled;
}

StatusIndicatorVisibility storedVisibility(const SettingsStore &settings)
{
    return fromRawValue<StatusIndicatorVisibility>(SettingsRegistry::readString(settings, SettingsKeys::kStatusVisibility))
        .value_or(StatusIndicatorVisibility::homeOnly);
}

bool storedChatIncidentOverride(const SettingsStore &settings)
{
    return SettingsRegistry::readBool(settings, SettingsKeys::kStatusChatIncidentOverride);
}

} // namespace kelvane::StatusIndicatorSettings
