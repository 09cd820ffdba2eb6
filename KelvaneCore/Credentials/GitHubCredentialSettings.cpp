#include "GitHubCredentialSettings.h"

#include "Base/TextRules.h"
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
    const std::optional<QString> stored = settings.stringValue(QString(kAuthModeKey));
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
    return settings.readBool(QString(kSignCommitsKey));
}
bool ghForceSSH(const SettingsStore &settings)
{
    return settings.readBool(QString(kGhForceSSHKey));
}
bool gitForceSSH(const SettingsStore &settings)
{
    return settings.readBool(QString(kGitForceSSHKey));
}

bool availableInSandbox(const SettingsStore &settings)
{
    return settings.boolValue(QString(kAvailableInSandboxKey)).value_or(true);
}

std::optional<QString> sshConfig(const SettingsStore &settings)
{
    return trimmedText(settings, kSSHConfigKey);
}

std::optional<QString> managedPublicKey(const SettingsStore &settings)
{
    std::optional<QString> key = settings.stringValue(QString(kManagedPublicKeyKey));
    if (key && key->isEmpty())
        return std::nullopt;
    return key;
}

QString host(const SettingsStore &settings)
{
    return trimmedText(settings, kHostKey).value_or(QString::fromLatin1(GitHubCredentialConfig::kPublicHost));
}

std::optional<QString> knownHosts(const SettingsStore &settings)
{
    return trimmedText(settings, kKnownHostsKey);
}

} // namespace kelvane::GitHubCredentialSettings
