#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>

namespace kelvane {

class ProjectCloner final
{
public:
    // The managed Control folder, ~/.kelvane/control; computed on every call.
    [[nodiscard]] static QString controlBase();
    // Whether path is the Control folder or lies inside it, after symbolic links of both are
    // resolved; an exact, case-sensitive comparison. Consults the file system on every call.
    [[nodiscard]] static bool isControlled(const QString &path);

    // isControlled remembered per path until cleared. A root only enters or leaves the folder
    // when its project changes (a conversion gives it a new root), so a view keeps one, clears it
    // when the projects change, and does not resolve links at every streamed event.
    class ControlledCache final
    {
    public:
        [[nodiscard]] bool isControlled(const QString &path);
        void clear() { m_known.clear(); }

    private:
        QHash<QString, bool> m_known;
    };
};

} // namespace kelvane
