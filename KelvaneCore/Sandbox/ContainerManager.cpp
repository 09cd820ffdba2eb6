#include "ContainerManager.h"

namespace kelvane {

ContainerError ContainerError::notRunning(const QString &name)
{
    return ContainerError(Kind::notRunning, name, QStringLiteral("Container \"%1\" isn't running.").arg(name));
}

ContainerError ContainerError::unavailable(const QString &reason)
{
    return ContainerError(Kind::unavailable, reason, QStringLiteral("Container runtime unavailable: ") + reason);
}

ContainerError ContainerError::imagePullFailed(const QString &detail)
{
    return ContainerError(Kind::imagePullFailed, detail,
                          QStringLiteral("Failed to pull the sandbox base image: ") + detail);
}

ContainerError ContainerError::rootfsBuildFailed(const QString &detail)
{
    return ContainerError(Kind::rootfsBuildFailed, detail,
                          QStringLiteral("Failed to build the sandbox root filesystem: ") + detail);
}

ContainerError ContainerError::startFailed(const QString &detail)
{
    return ContainerError(Kind::startFailed, detail, QStringLiteral("Failed to start the container VM: ") + detail);
}

ContainerError ContainerError::gatewayUnavailable()
{
    return ContainerError(Kind::gatewayUnavailable, QString(),
                          QStringLiteral("Couldn't determine the host gateway address for the container."));
}

ContainerError::ContainerError(Kind kind, QString name, QString description)
    : m_kind(kind)
    , m_name(std::move(name))
    , m_description(std::move(description))
{
    settleWhat();
}

} // namespace kelvane
