#include "Records/ShipStatus.h"

#include "Util/ErrorText.h"

namespace kelvane {

QString ShipStatus::textForm() const
{
    switch (m_kind) {
    case Kind::queued:
        return QStringLiteral("queued(position: %1)").arg(m_position);
    case Kind::merging:
        return QStringLiteral("merging");
    case Kind::merged:
        return QStringLiteral("merged(commit: %1)").arg(ErrorText::quoted(m_text));
    case Kind::conflicted: {
        QStringList quoted;
        for (const QString &path : m_paths)
            quoted << ErrorText::quoted(path);
        return QStringLiteral("conflicted([%1])").arg(quoted.join(QStringLiteral(", ")));
    }
    case Kind::failed:
        return QStringLiteral("failed(%1)").arg(ErrorText::quoted(m_text));
    case Kind::skipped:
        return QStringLiteral("skipped(%1)").arg(ErrorText::quoted(m_text));
    case Kind::waiting:
        return QStringLiteral("waiting(%1)").arg(ErrorText::quoted(m_text));
    }
    return {};
}

} // namespace kelvane
