#pragma once

#include <QtCore/QString>

#include <optional>

namespace kelvane {

// Basic credentials for a container registry. Never logged.
struct RegistryCredentials final
{
    QString username;
    QString password;

    friend bool operator==(const RegistryCredentials &, const RegistryCredentials &) = default;
};

// What the pull credentials are made of, read afresh for each pull.
struct RegistryAuthInputs final
{
    QString defaultImage;                     // the default sandbox image reference
    std::optional<QString> envToken;          // KELVANE_REGISTRY_TOKEN as set (may be empty)
    std::optional<QString> envUser;           // KELVANE_REGISTRY_USER as set (may be empty)
    std::optional<QString> usernameSetting;   // the registry user-name setting, trimmed, non-empty
    std::optional<QString> storedGitHubToken; // the user's stored GitHub token
};

inline constexpr QLatin1StringView kGitHubContainerRegistryHost{"ghcr.io"};

// Credentials only for the default image's registry host: the token from the environment, else
// (for the GitHub registry only) the stored GitHub token; the user from the environment, the
// setting, the reference's account or "x-access-token". None for any other host.
[[nodiscard]] std::optional<RegistryCredentials> registryAuth(const QString &reference,
                                                              const RegistryAuthInputs &inputs);

// The host part of a reference: its first non-empty "/" piece, empty without one.
[[nodiscard]] QString registryHost(const QString &reference);

} // namespace kelvane
