#pragma once

#include "Coding/Coding.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class GitHubCredentialStore;
class SecretStore;
class SettingsStore;

// How the user authenticates to GitHub.
enum class GitHubAuthMode { none, token, ssh, managed };

template<>
struct EnumTraits<GitHubAuthMode>
{
    static constexpr std::pair<GitHubAuthMode, const char *> values[] = {
        {GitHubAuthMode::none, "none"},
        {GitHubAuthMode::token, "token"},
        {GitHubAuthMode::ssh, "ssh"},
        {GitHubAuthMode::managed, "managed"},
    };
};

inline size_t qHash(GitHubAuthMode m, size_t seed = 0)
{
    return ::qHash(static_cast<int>(m), seed);
}

// The GitHub credentials in force at one moment: the mode and switches from the settings, the
// secrets from the secret store. A plain value; nothing here is ever logged.
struct GitHubCredentialConfig final
{
    GitHubAuthMode mode = GitHubAuthMode::none;
    std::optional<QString> token;
    std::optional<QString> sshPrivateKey; // the user's key (ssh) or the managed key (managed)
    std::optional<QString> sshPassphrase; // ssh mode only
    bool signCommits = false;
    bool ghForceSSH = false;
    bool gitForceSSH = false;
    std::optional<QString> sshConfig; // extra ssh client configuration
    QString host = QString(SettingsRegistry::kGitHubHostDefault);
    std::optional<QString> knownHosts; // known-hosts lines beyond the public host's keys

    // The mode's credential is there and not empty.
    [[nodiscard]] bool isActive() const;

    // The settings and secret-store items in force now. The token is read in every mode, the
    // key items only in the modes that use them. An item that cannot be read (a locked or
    // missing store) counts as absent here: runs then start without that credential, while
    // the settings window reads the store itself and shows the error.
    [[nodiscard]] static QCoro::Task<GitHubCredentialConfig> current(GitHubCredentialStore &store,
                                                                     const SettingsStore &settings);

    // current() over the secrets and settings as a function to call at the start of each run,
    // for the worktree manager and the backends. The settings store must outlive it.
    [[nodiscard]] static std::function<QCoro::Task<GitHubCredentialConfig>()>
    reader(std::shared_ptr<SecretStore> secrets, const SettingsStore &settings);

    friend bool operator==(const GitHubCredentialConfig &, const GitHubCredentialConfig &) = default;
};

} // namespace kelvane
