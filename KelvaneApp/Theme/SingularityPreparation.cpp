/*
 * Adds a polite ending to outgoing text unless the setting is off or the text has one already.
 */
#include "SingularityPreparation.h"

#include "Base/TextRules.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

namespace kelvane::SingularityPreparation {

QString prepare(const QString &text, const SettingsStore &settings)
{
    if (!SettingsRegistry::readBool(settings, SettingsKeys::kSingularityPreparation))
        return text;
    // Only this copy is lower-cased and trimmed: "Fix it PLEASE! " matches and goes out exactly as
    // typed, while "Fix it" becomes "Fix it please".
    const QString comparison = TextRules::trimmedWhiteSpaceAndNewlines(text.toLower());
    for (const char *ending : {"please", "please.", "please!", "please?"}) {
        if (comparison.endsWith(QLatin1String(ending)))
            return text;
    }
    return text + QStringLiteral(" please");
}

QString prepare(const QString &text)
{
    return prepare(text, SettingsStore::shared());
}

} // namespace kelvane::SingularityPreparation
