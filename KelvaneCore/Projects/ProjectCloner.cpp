#include "ProjectCloner.h"

#include "Records/ControlFolder.h"

namespace kelvane {

QString ProjectCloner::controlBase()
{
    return ControlFolder::path();
}

bool ProjectCloner::isControlled(const QString &path)
{
    return ControlFolder::contains(path);
}

bool ProjectCloner::ControlledCache::isControlled(const QString &path)
{
    const auto found = m_known.constFind(path);
    if (found != m_known.cend())
        return *found;
    const bool controlled = ProjectCloner::isControlled(path);
    m_known.insert(path, controlled);
    return controlled;
}

} // namespace kelvane
