#include "GitHubCredentialSettings.h"

#include "Base/TextRules.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

namespace kelvane::GitHubCredentialSettings {

namespace {

std::optional<QString> trimmedText(const SettingsStore &settings, QLatin1StringView key)
{
    const QString text =
        TextRules::trimmedWhiteSpaceAndNewlines(settings.stringValue(QString(key)).value_or(QString()));
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

GitHubAuthMode authMode(const SettingsStore &settings)
{
    const std::optional<QString> stored = settings.stringValue(QString(SettingsKeys::kGitHubAuthMode));
    if (!stored)
        return GitHubAuthMode::none;
    for (const auto &[mode, name] : EnumTraits<GitHubAuthMode>::values) {
        if (*stored == QLatin1String(name))
            return mode;
    }
    return GitHubAuthMode::none;
}

bool signCommitsWithSSHKey(const SettingsStore &settings)
{
    return settings.readBool(QString(SettingsKeys::kGitHubSignCommitsSSH));
}
bool ghForceSSH(const SettingsStore &settings)
{
    return settings.readBool(QString(SettingsKeys::kGitHubGhForceSSH));
}
bool gitForceSSH(const SettingsStore &settings)
{
    return settings.readBool(QString(SettingsKeys::kGitHubGitForceSSH));
}

std::optional<QString> sshConfig(const SettingsStore &settings)
{
    return trimmedText(settings, SettingsKeys::kGitHubSSHConfig);
}

std::optional<QString> managedPublicKey(const SettingsStore &settings)
{
    std::optional<QString> key = settings.stringValue(QString(SettingsKeys::kGitHubManagedPublicKey));
    if (key && key->isEmpty())
        return std::nullopt;
    return key;
}

QString host(const SettingsStore &settings)
{
    return trimmedText(settings, SettingsKeys::kGitHubHost).value_or(QString(SettingsKeys::kGitHubHostDefault));
}

std::optional<QString> knownHosts(const SettingsStore &settings)
{
    return trimmedText(settings, SettingsKeys::kGitHubKnownHosts);
}

} // namespace kelvane::GitHubCredentialSettings
