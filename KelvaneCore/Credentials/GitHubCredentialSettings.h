#pragma once

#include "Credentials/GitHubCredentialConfig.h"

#include <QtCore/QLatin1StringView>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

class SettingsStore;

// The GitHub settings the settings window's Git tab writes, and their readers. Nothing is
// cached: every reader goes to the store.
namespace GitHubCredentialSettings {

inline constexpr QLatin1StringView kAuthModeKey{"kelvane.github.authMode"};
inline constexpr QLatin1StringView kSignCommitsKey{"kelvane.github.signCommitsSSH"};
inline constexpr QLatin1StringView kGhForceSSHKey{"kelvane.github.ghForceSSH"};
inline constexpr QLatin1StringView kGitForceSSHKey{"kelvane.github.gitForceSSH"};
inline constexpr QLatin1StringView kAvailableInSandboxKey{"kelvane.github.availableInSandbox"};
inline constexpr QLatin1StringView kSSHConfigKey{"kelvane.github.sshConfig"};
inline constexpr QLatin1StringView kManagedPublicKeyKey{"kelvane.github.managedPublicKey"};
// The GitHub server (a GitHub Enterprise host, or a test server) and known-hosts lines for it
// beyond the public host's published keys.
inline constexpr QLatin1StringView kHostKey{"kelvane.github.host"};
inline constexpr QLatin1StringView kKnownHostsKey{"kelvane.github.knownHosts"};

// A stored string that is not exactly a case name (letter case counts) gives none.
[[nodiscard]] GitHubAuthMode authMode(const SettingsStore &settings);
[[nodiscard]] bool signCommitsWithSSHKey(const SettingsStore &settings);
[[nodiscard]] bool ghForceSSH(const SettingsStore &settings);
[[nodiscard]] bool gitForceSSH(const SettingsStore &settings);
// True unless a bool false is stored: absence and values of other types give true.
[[nodiscard]] bool availableInSandbox(const SettingsStore &settings);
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
