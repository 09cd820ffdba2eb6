/*
 * Hands out the GitHub settings in the form the credential code needs: a mode, a switch, or text
 * that may be absent. Each reader only picks a key and a SettingsRegistry read; defaults, trimming
 * and the handling of empty text happen there, not here.
 */
#include "GitHubCredentialSettings.h"

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"

namespace kelvane::GitHubCredentialSettings {

GitHubAuthMode authMode(const SettingsStore &settings)
{
    // The lookup gives an optional, and value_or folds a string that matches no mode into none, so
    // callers get a valid mode and have no error to handle.
    return fromRawValue<GitHubAuthMode>(SettingsRegistry::readString(settings, SettingsKeys::kGitHubAuthMode))
        .value_or(GitHubAuthMode::none);
}

bool signCommitsWithSSHKey(const SettingsStore &settings)
{
    return SettingsRegistry::readBool(settings, QString(SettingsKeys::kGitHubSignCommitsSSH));
}
bool ghForceSSH(const SettingsStore &settings)
{
    return SettingsRegistry::readBool(settings, QString(SettingsKeys::kGitHubGhForceSSH));
}
bool gitForceSSH(const SettingsStore &settings)
{
    return SettingsRegistry::readBool(settings, QString(SettingsKeys::kGitHubGitForceSSH));
}

std::optional<QString> sshConfig(const SettingsStore &settings)
{
    return SettingsRegistry::readOptionalString(settings, SettingsKeys::kGitHubSSHConfig);
}

std::optional<QString> managedPublicKey(const SettingsStore &settings)
{
    return SettingsRegistry::readOptionalString(settings, SettingsKeys::kGitHubManagedPublicKey);
}

QString host(const SettingsStore &settings)
{
    return SettingsRegistry::readString(settings, SettingsKeys::kGitHubHost);
}

std::optional<QString> knownHosts(const SettingsStore &settings)
{
    return SettingsRegistry::readOptionalString(settings, SettingsKeys::kGitHubKnownHosts);
}

} // namespace kelvane::GitHubCredentialSettings
