#include "GitHubCredentialConfig.h"

#include "Base/KelvaneLog.h"
#include "Credentials/GitHubCredentialSettings.h"
#include "Credentials/GitHubCredentialStore.h"

namespace kelvane {

namespace {

bool hasText(const std::optional<QString> &value)
{
    return value && !value->isEmpty();
}

// Reads one item for a run; an error is logged (never the value) and counts as absent.
QCoro::Task<std::optional<QString>> readForRun(GitHubCredentialStore &store, GitHubSecret item)
{
    auto reading = store.load(item);
    const GitHubSecretLoad loaded = co_await reading;
    if (loaded.error)
        qCWarning(lcKelvane).noquote() << "GitHub credential" << GitHubCredentialStore::account(item)
                                       << "unreadable:" << loaded.error->description();
    co_return loaded.value;
}

// The store goes with the call, so a reading outlives the function that started it.
QCoro::Task<GitHubCredentialConfig> readCurrent(std::shared_ptr<SecretStore> secrets, const SettingsStore *settings)
{
    GitHubCredentialStore store(std::move(secrets));
    auto reading = GitHubCredentialConfig::current(store, *settings);
    GitHubCredentialConfig config = co_await reading;
    co_return config;
}

} // namespace

std::function<QCoro::Task<GitHubCredentialConfig>()>
GitHubCredentialConfig::reader(std::shared_ptr<SecretStore> secrets, const SettingsStore &settings)
{
    return [secrets = std::move(secrets), settings = &settings] { return readCurrent(secrets, settings); };
}

bool GitHubCredentialConfig::isActive() const
{
    switch (mode) {
    case GitHubAuthMode::none:
        return false;
    case GitHubAuthMode::token:
        return hasText(token);
    case GitHubAuthMode::ssh:
    case GitHubAuthMode::managed:
        return hasText(sshPrivateKey);
    }
    return false;
}

QCoro::Task<GitHubCredentialConfig> GitHubCredentialConfig::current(GitHubCredentialStore &store,
                                                                    const SettingsStore &settings)
{
    GitHubCredentialConfig config;
    config.mode = GitHubCredentialSettings::authMode(settings);
    if (config.mode == GitHubAuthMode::ssh) {
        auto key = readForRun(store, GitHubSecret::sshPrivateKey);
        config.sshPrivateKey = co_await key;
        auto passphrase = readForRun(store, GitHubSecret::sshPassphrase);
        config.sshPassphrase = co_await passphrase;
    } else if (config.mode == GitHubAuthMode::managed) {
        auto key = readForRun(store, GitHubSecret::managedSSHPrivateKey);
        config.sshPrivateKey = co_await key;
    }
    auto token = readForRun(store, GitHubSecret::token);
    config.token = co_await token;
    config.signCommits = GitHubCredentialSettings::signCommitsWithSSHKey(settings);
    config.ghForceSSH = GitHubCredentialSettings::ghForceSSH(settings);
    config.gitForceSSH = GitHubCredentialSettings::gitForceSSH(settings);
    config.sshConfig = GitHubCredentialSettings::sshConfig(settings);
    config.host = GitHubCredentialSettings::host(settings);
    config.knownHosts = GitHubCredentialSettings::knownHosts(settings);
    co_return config;
}

} // namespace kelvane
