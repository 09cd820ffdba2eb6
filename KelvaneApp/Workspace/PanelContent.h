#pragma once

#include "Terminal/TerminalPanelModel.h"
#include "Workspace/EditorModel.h"
#include "Workspace/FileTreeModel.h"
#include "Workspace/PanelModel.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// What one placed panel shows for the open chat. It lives in C++, keyed by (instance, chat), so
// that moving the panel to another place keeps it (QML destroys a place's delegates when the
// panel leaves) and opening another chat builds it afresh. The explorer, editor and terminal
// fill it in; until they do it is the slot of its kind.
class PanelContent final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the panel host")

    Q_PROPERTY(QString instanceID READ instanceID CONSTANT)
    Q_PROPERTY(QString kind READ kind CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString symbol READ symbol CONSTANT)
    Q_PROPERTY(QString sessionID READ sessionID CONSTANT)
    // The open chat's worktree: the explorer's root and the terminal's working directory; empty
    // without a chat, a worktree, or for the editor, which takes nothing from the chat.
    Q_PROPERTY(QString workingDirectory READ workingDirectory CONSTANT)
    Q_PROPERTY(QString detail READ detail CONSTANT)
    // The terminal kind's shell; null for the other kinds.
    Q_PROPERTY(kelvane::TerminalPanelModel *terminal READ terminal CONSTANT)
    // The file explorer kind's tree; null for the other kinds.
    Q_PROPERTY(kelvane::FileTreeModel *explorer READ explorer CONSTANT)
    // The editor kind's window-wide editor; null for the other kinds.
    Q_PROPERTY(kelvane::EditorModel *editor READ editor CONSTANT)
    // The header's tooltip: how the panel moves, and for a terminal how the keyboard leaves it.
    Q_PROPERTY(QString headerHint READ headerHint CONSTANT)

public:
    // The window's file selection and editor, and how an explorer makes sure of an editor panel.
    struct Files
    {
        FileSelectionStore *selection = nullptr;
        EditorModel *editor = nullptr;
        std::function<void(const QUuid &explorer)> revealEditor;
    };

    PanelContent(const PanelInstance &instance, const QString &sessionID, const QString &workingDirectory,
                 const Files &files, TerminalSessionPool *terminals, QObject *parent = nullptr);

    [[nodiscard]] QString instanceID() const;
    [[nodiscard]] QString kind() const { return toRawValue(m_instance.kind); }
    [[nodiscard]] QString title() const { return panelKindTitle(m_instance.kind); }
    [[nodiscard]] QString symbol() const { return panelKindSymbol(m_instance.kind); }
    [[nodiscard]] const QString &sessionID() const { return m_sessionID; }
    [[nodiscard]] const QString &workingDirectory() const { return m_workingDirectory; }
    [[nodiscard]] QString detail() const;
    [[nodiscard]] QString headerHint() const;
    [[nodiscard]] TerminalPanelModel *terminal() const { return m_terminal; }
    [[nodiscard]] FileTreeModel *explorer() const { return m_explorer; }
    [[nodiscard]] EditorModel *editor() const { return m_editor; }

private:
    PanelInstance m_instance;
    QString m_sessionID;
    QString m_workingDirectory;
    TerminalPanelModel *m_terminal = nullptr;
    FileTreeModel *m_explorer = nullptr;
    EditorModel *m_editor = nullptr;
};

// The contents of the placed panels, by (instance, chat).
class PanelContentHost final
{
public:
    PanelContentHost() = default;
    PanelContentHost(const PanelContentHost &) = delete;
    PanelContentHost &operator=(const PanelContentHost &) = delete;
    ~PanelContentHost();

    // The content for the instance in the chat, made on first use.
    [[nodiscard]] PanelContent *contentFor(const PanelInstance &instance, const QString &sessionID,
                                           const QString &workingDirectory);
    // Drops every content but those of these instances in this chat.
    void keepOnly(const QSet<QUuid> &instances, const QString &sessionID);
    [[nodiscard]] qsizetype size() const { return m_contents.size(); }
    // The bus the terminals take posted commands from.
    void setTerminalBus(TerminalCommandBus *bus);
    // What the explorers and editors made from now on work with.
    void setFiles(PanelContent::Files files) { m_files = std::move(files); }
    // Where the terminals keep their shells beyond the content; a panel that is no longer
    // placed ends its shells there.
    void setTerminalPool(TerminalSessionPool *pool) { m_pool = pool; }

private:
    TerminalCommandBus *m_bus = nullptr;
    PanelContent::Files m_files;
    TerminalSessionPool *m_pool = nullptr;
    struct Key
    {
        QUuid instance;
        QString session;
        friend bool operator==(const Key &, const Key &) = default;
        friend size_t qHash(const Key &key, size_t seed = 0) { return qHashMulti(seed, key.instance, key.session); }
    };
    QHash<Key, PanelContent *> m_contents;
};

} // namespace kelvane
