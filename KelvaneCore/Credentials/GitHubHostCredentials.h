#pragma once

#include "Credentials/GitHubCredentialConfig.h"
#include "Credentials/GitHubCredentialProvisioner.h"

#include <functional>

namespace kelvane {

// The GitHub credentials in force, provisioned for one process on this machine. The agent
// backends take it as a service so that a run reads the credentials at the moment it starts.
class GitHubHostCredentials
{
public:
    virtual ~GitHubHostCredentials() = default;

    // Reads the settings and secrets in force; never fails (unreadable items are absent).
    [[nodiscard]] virtual QCoro::Task<GitHubCredentialConfig> current() = 0;
    // With no usable credential the environment is empty and the clean-up does nothing. The
    // environment may hold GH_CONFIG_DIR.
    [[nodiscard]] virtual GitHubCredentialProvisioner::HostCredentials provisionHost(const GitHubCredentialConfig &config) = 0;

protected:
    GitHubHostCredentials() = default;
    GitHubHostCredentials(const GitHubHostCredentials &) = delete;
    GitHubHostCredentials &operator=(const GitHubHostCredentials &) = delete;
};

// The files of GitHubCredentialProvisioner for the configuration a reader gives.
class ProvisionedGitHubCredentials final : public GitHubHostCredentials
{
public:
    using Reader = std::function<QCoro::Task<GitHubCredentialConfig>()>;
    explicit ProvisionedGitHubCredentials(Reader current) : m_current(std::move(current)) {}

    [[nodiscard]] QCoro::Task<GitHubCredentialConfig> current() override { return m_current(); }
    [[nodiscard]] GitHubCredentialProvisioner::HostCredentials provisionHost(const GitHubCredentialConfig &config) override
    {
        return GitHubCredentialProvisioner::provisionHost(config);
    }

private:
    Reader m_current;
};

} // namespace kelvane
