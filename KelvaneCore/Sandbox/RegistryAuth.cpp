/*
 * Decides which user name and password, if any, go with an image pull. The reference is split at
 * its slashes, and its host must equal the default image's host before a token is considered.
 * Without a token there are no credentials, whatever user name is set.
 */
#include "RegistryAuth.h"

#include <QtCore/QStringList>

namespace kelvane {

namespace {

QStringList pieces(const QString &reference)
{
    return reference.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

} // namespace

QString registryHost(const QString &reference)
{
    return pieces(reference).value(0);
}

std::optional<RegistryCredentials> registryAuth(const QString &reference, const RegistryAuthInputs &inputs)
{
    const QStringList parts = pieces(reference);
    // A reference without "/" names no registry host at all.
    if (parts.size() < 2)
        return std::nullopt;
    const QString defaultHost = registryHost(inputs.defaultImage);
    if (parts.first() != defaultHost)
        return std::nullopt;
    QString password;
    // An empty variable counts as not set and falls through to the stored token.
    if (inputs.envToken && !inputs.envToken->isEmpty())
        password = *inputs.envToken;
    else if (defaultHost == kGitHubContainerRegistryHost && inputs.storedGitHubToken
             && !inputs.storedGitHubToken->isEmpty())
        password = *inputs.storedGitHubToken;
    else
        return std::nullopt;
    QString user;
    if (inputs.envUser && !inputs.envUser->isEmpty())
        user = *inputs.envUser;
    else if (inputs.usernameSetting && !inputs.usernameSetting->isEmpty())
        user = *inputs.usernameSetting;
    else
        user = parts.size() > 1 ? parts.at(1) : QStringLiteral("x-access-token");
    return RegistryCredentials{user, password};
}

} // namespace kelvane
