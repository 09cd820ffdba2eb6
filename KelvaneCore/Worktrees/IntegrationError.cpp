#include "Worktrees/IntegrationError.h"

namespace kelvane {

QString IntegrationError::description() const
{
    switch (m_kind) {
    case Kind::blocked:
        return QStringLiteral("your unsaved changes in ") + m_files.join(QStringLiteral(", ")) + QStringLiteral(" in ")
               + m_checkout;
    case Kind::stashKept:
        return m_cause + QStringLiteral("; your changes in ") + m_checkout
               + QStringLiteral(" could not all be put back: your version of each file is in place, and all of them "
                                "are kept in ")
               + m_stash;
    }
    return QString();
}

} // namespace kelvane
