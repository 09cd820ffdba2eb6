/*
 * Raises CPU and memory to at least 1 whenever a spec is built, and works out the distinct
 * outermost host folders that mounts leave writable.
 */
#include "ContainerSpec.h"

#include <algorithm>

namespace kelvane {

namespace {

ContainerSpec::Fields withResourceFloor(ContainerSpec::Fields fields)
{
    fields.cpus = std::max<qint64>(fields.cpus, 1);
    fields.memoryGiB = std::max<qint64>(fields.memoryGiB, 1);
    return fields;
}

} // namespace

ContainerSpec::ContainerSpec(Fields fields) : m_fields(withResourceFloor(std::move(fields))) {}

QStringList ContainerSpec::writableFolders(const QList<Mount> &mounts)
{
    QStringList writable;
    for (const Mount &mount : mounts) {
        if (mount.readOnly)
            continue;
        // The added slash keeps siblings apart: /a/b is within /a, /ab is not. A read-only parent
        // doesn't count, so a writable folder below it stays listed.
        const bool within = std::any_of(mounts.cbegin(), mounts.cend(), [&mount](const Mount &other) {
            return !other.readOnly && other.host != mount.host && mount.host.startsWith(other.host + u'/');
        });
        if (!within && !writable.contains(mount.host))
            writable << mount.host;
    }
    return writable;
}

ContainerSpec ContainerSpec::renamed(QString name) const
{
    Fields fields = m_fields;
    fields.name = std::move(name);
    return ContainerSpec(std::move(fields));
}

} // namespace kelvane
