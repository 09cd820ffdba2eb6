#include "PanelContent.h"

#include <QtQml/QQmlEngine>

namespace kelvane {

PanelContent::PanelContent(const PanelInstance &instance, const QString &sessionID, const QString &workingDirectory,
                           QObject *parent)
    : QObject(parent)
    , m_instance(instance)
    , m_sessionID(sessionID)
    , m_workingDirectory(instance.kind == PanelKind::editor ? QString() : workingDirectory)
{
}

QString PanelContent::instanceID() const
{
    return m_instance.id.toString(QUuid::WithoutBraces).toUpper();
}

QString PanelContent::detail() const
{
    if (m_instance.kind == PanelKind::editor)
        return QStringLiteral("No file open");
    if (m_sessionID.isEmpty())
        return QStringLiteral("No chat open");
    if (m_workingDirectory.isEmpty())
        return QStringLiteral("No worktree");
    return m_workingDirectory;
}

PanelContentHost::~PanelContentHost()
{
    qDeleteAll(m_contents);
}

PanelContent *PanelContentHost::contentFor(const PanelInstance &instance, const QString &sessionID,
                                           const QString &workingDirectory)
{
    const Key key{instance.id, sessionID};
    if (PanelContent *existing = m_contents.value(key))
        return existing;
    auto *content = new PanelContent(instance, sessionID, workingDirectory);
    QQmlEngine::setObjectOwnership(content, QQmlEngine::CppOwnership);
    m_contents.insert(key, content);
    return content;
}

void PanelContentHost::keepOnly(const QSet<QUuid> &instances, const QString &sessionID)
{
    for (auto it = m_contents.begin(); it != m_contents.end();) {
        if (it.key().session == sessionID && instances.contains(it.key().instance)) {
            ++it;
            continue;
        }
        // A view may still hold it until its delegate goes.
        it.value()->deleteLater();
        it = m_contents.erase(it);
    }
}

} // namespace kelvane
