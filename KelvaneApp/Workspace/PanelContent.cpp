/*
 * Builds and keeps what each panel shows, one content per pair of panel and chat. A content
 * creates the terminal or file tree its kind calls for, or borrows the editor it is given. The
 * host returns an existing content when it can, makes one otherwise, and drops those no longer
 * wanted in keepOnly(). Shells are held by the pool, which is pruned by panel alone, so they can
 * outlast the contents that show them.
 */
#include "PanelContent.h"

#include <QtQml/QQmlEngine>

namespace kelvane {

PanelContent::PanelContent(const PanelInstance &instance, const QString &sessionID, const QString &workingDirectory,
                           const Files &files, TerminalSessionPool *terminals, QObject *parent)
    : QObject(parent)
    , m_instance(instance)
    , m_sessionID(sessionID)
    , m_workingDirectory(instance.kind == PanelKind::editor ? QString() : workingDirectory)
{
    // The shell lives in the pool, beyond this content: a move or a glance at another chat
    // keeps it, closing the panel ends it.
    if (instance.kind == PanelKind::terminal) {
        // Without a chat the terminal gets an empty directory, even if one was passed in. The
        // explorer below follows the same rule.
        m_terminal = new TerminalPanelModel(instance.id, sessionID, sessionID.isEmpty() ? QString() : m_workingDirectory,
                                            terminals, this);
        QQmlEngine::setObjectOwnership(m_terminal, QQmlEngine::CppOwnership);
    }
    // The tree lives as long as this content: another chat builds a new one.
    if (instance.kind == PanelKind::fileExplorer) {
        // The callback outlives this constructor, so it captures copies of the id and the
        // function, not the references they came from.
        const QUuid id = instance.id;
        auto reveal = files.revealEditor;
        m_explorer = new FileTreeModel(sessionID.isEmpty() ? QString() : m_workingDirectory, files.selection,
                                       [reveal, id] {
                                           if (reveal)
                                               reveal(id);
                                       },
                                       this);
        QQmlEngine::setObjectOwnership(m_explorer, QQmlEngine::CppOwnership);
    }
    // The editor is neither created nor parented here, so deleting this content leaves it alone.
    if (instance.kind == PanelKind::editor)
        m_editor = files.editor;
}

QString PanelContent::instanceID() const
{
    return m_instance.id.toString(QUuid::WithoutBraces).toUpper();
}

QString PanelContent::headerHint() const
{
    const QString move = QStringLiteral("Drag to move this panel");
    if (m_instance.kind == PanelKind::terminal)
        return move + QStringLiteral("\nTab goes to the shell; Ctrl+Tab moves to the next control");
    return move;
}

QString PanelContent::detail() const
{
    // The order matters: an editor has its fixed text whatever the chat, and a missing chat is
    // reported before a missing worktree.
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
    // Contents already given to deleteLater() have been taken out of the map, so none is deleted
    // twice.
    qDeleteAll(m_contents);
}

PanelContent *PanelContentHost::contentFor(const PanelInstance &instance, const QString &sessionID,
                                           const QString &workingDirectory)
{
    const Key key{instance.id, sessionID};
    // A content is replaced only when its directory goes from empty to set; a change from "/a" to
    // "/b" returns the existing one. Editors are excluded because their directory is always empty,
    // so they would be rebuilt on each call that brings a directory.
    if (PanelContent *existing = m_contents.value(key)) {
        // The chat's worktree arrived while it was open: the placeholder gives way to the panel.
        if (!(existing->workingDirectory().isEmpty() && !workingDirectory.isEmpty()
              && instance.kind != PanelKind::editor))
            return existing;
        existing->deleteLater();
        m_contents.remove(key);
    }
    auto *content = new PanelContent(instance, sessionID, workingDirectory, m_files, m_pool);
    // No parent is passed, so a QML engine that receives the object could otherwise claim and
    // delete it while the map still points to it.
    QQmlEngine::setObjectOwnership(content, QQmlEngine::CppOwnership);
    if (content->terminal())
        content->terminal()->setBus(m_bus);
    m_contents.insert(key, content);
    return content;
}

void PanelContentHost::setTerminalBus(TerminalCommandBus *bus)
{
    // The bus is remembered for terminals made later in contentFor(); the loop reaches those that
    // exist now.
    m_bus = bus;
    for (PanelContent *content : std::as_const(m_contents))
        if (content->terminal())
            content->terminal()->setBus(bus);
}

void PanelContentHost::keepOnly(const QSet<QUuid> &instances, const QString &sessionID)
{
    for (auto it = m_contents.begin(); it != m_contents.end();) {
        // With panel A and chat 1 to keep, the content of A in chat 1 stays, while A in chat 2 and
        // B in chat 1 go.
        if (it.key().session == sessionID && instances.contains(it.key().instance)) {
            ++it;
            continue;
        }
        // A view may still hold it until its delegate goes.
        it.value()->deleteLater();
        it = m_contents.erase(it);
    }
    // The pool is told the panels but not the chat, so A's shell in chat 2 is not dropped for
    // belonging to another chat.
    if (m_pool)
        m_pool->keepInstances(instances);
}

} // namespace kelvane
