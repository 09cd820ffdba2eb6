#pragma once

#include "Credentials/GitHubCredentialConfig.h"

#include <QtCore/QString>

#include <optional>

namespace kelvane {

class SettingsStore;

// The readers of the GitHub settings (keys in Settings/SettingsKeys.h) that the settings window's
// Git tab writes; whether the credentials go into the sandbox is
// ContainerServiceSettings::gitHubAvailableInSandbox. Nothing is cached: every reader goes to
// the store.
namespace GitHubCredentialSettings {

// A stored string that is not exactly a case name (letter case counts) gives none.
[[nodiscard]] GitHubAuthMode authMode(const SettingsStore &settings);
[[nodiscard]] bool signCommitsWithSSHKey(const SettingsStore &settings);
[[nodiscard]] bool ghForceSSH(const SettingsStore &settings);
[[nodiscard]] bool gitForceSSH(const SettingsStore &settings);
// Trimmed of white space and newlines; nothing when that leaves no text.
[[nodiscard]] std::optional<QString> sshConfig(const SettingsStore &settings);
// As stored (not trimmed); nothing when empty.
[[nodiscard]] std::optional<QString> managedPublicKey(const SettingsStore &settings);
// Trimmed; the public host when empty.
[[nodiscard]] QString host(const SettingsStore &settings);
// Trimmed; nothing when empty.
[[nodiscard]] std::optional<QString> knownHosts(const SettingsStore &settings);

} // namespace GitHubCredentialSettings
} // namespace kelvane
