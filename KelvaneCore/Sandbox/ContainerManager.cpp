/*
 * Builds ContainerError values: a factory composes the whole message, and the private constructor
 * stores it before anything else happens.
 */
#include "ContainerManager.h"

namespace kelvane {

ContainerError ContainerError::notRunning(const QString &name)
{
    return ContainerError(Kind::notRunning, name, QStringLiteral("Container \"%1\" isn't running.").arg(name));
}

ContainerError ContainerError::unavailable(const QString &reason)
{
    return ContainerError(Kind::unavailable, QString(), QStringLiteral("Container runtime unavailable: ") + reason);
}

ContainerError::ContainerError(Kind kind, QString name, QString description)
    : m_kind(kind)
    , m_name(std::move(name))
    , m_description(std::move(description))
{
    // Called in the body, when the kind, name and description are already set.
    settleWhat();
}

} // namespace kelvane
