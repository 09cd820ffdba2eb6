#pragma once

#include "AppStore/AppStore.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane {

class ChatActions;
class ChatScreenModel;
class DesktopIntegration;

// The chat toolbar's actions that reach outside the chat: the worktree in a terminal or the
// file manager, the branch name or worktree path on the clipboard, and the chat saved as a
// Markdown file. Each but the export confirms itself with a note in the open chat; the note
// follows in a task of its own, after the action has returned.
// Not final: QML makes its instances through a subclass of its own.
class ChatToolbarModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(kelvane::ChatScreenModel *screen READ screen WRITE setScreen NOTIFY screenChanged FINAL)
    Q_PROPERTY(bool hasWorktree READ hasWorktree NOTIFY changed FINAL)
    Q_PROPERTY(bool hasBranch READ hasBranch NOTIFY changed FINAL)
    Q_PROPERTY(bool hasChat READ hasChat NOTIFY changed FINAL)
    // The desktop's default editor, when it has one and the chat a worktree: "Open in <name>".
    Q_PROPERTY(QString editorName READ editorName NOTIFY changed FINAL)
    // While the save dialog should show: the name it proposes, and the folder it starts in.
    Q_PROPERTY(bool exportPending READ exportPending NOTIFY exportChanged FINAL)
    Q_PROPERTY(QString exportFileName READ exportFileName NOTIFY exportChanged FINAL)
    Q_PROPERTY(QUrl exportSuggestedFile READ exportSuggestedFile NOTIFY exportChanged FINAL)

public:
    static constexpr QLatin1StringView kTerminalNote{"Opened worktree in Terminal"};
    static constexpr QLatin1StringView kTerminalIcon{"terminal"};
    static constexpr QLatin1StringView kNoTerminalNote{
        "No terminal found: install one, or choose one with \"update-alternatives --config x-terminal-emulator\""};
    static constexpr QLatin1StringView kRevealNote{"Revealed worktree in the file manager"};
    static constexpr QLatin1StringView kNoFileManagerNote{"No file manager could show the worktree"};
    static constexpr QLatin1StringView kEditorNote{"Opened worktree in "};
    static constexpr QLatin1StringView kNoEditorNote{" could not be started"};
    static constexpr QLatin1StringView kEditorIcon{"pencil"};
    static constexpr QLatin1StringView kRevealIcon{"folder"};
    static constexpr QLatin1StringView kBranchNote{"Copied branch name: "};
    static constexpr QLatin1StringView kPathNote{"Copied worktree path"};
    static constexpr QLatin1StringView kCopyIcon{"doc.on.doc"};
    static constexpr QLatin1StringView kExportFailed{"Export failed: "};

    explicit ChatToolbarModel(QObject *parent = nullptr);
    ~ChatToolbarModel() override;

    [[nodiscard]] ChatScreenModel *screen() const { return m_screen; }
    void setScreen(ChatScreenModel *screen);
    // Tests: the notes go here instead of the store; the desktop defaults to the screen's.
    void setActions(std::shared_ptr<ChatActions> actions) { m_actions = std::move(actions); }
    void setDesktop(std::shared_ptr<DesktopIntegration> desktop) { m_desktop = std::move(desktop); }
    // The folder the save dialog starts in; the user's home unless set.
    void setExportFolder(QString folder) { m_exportFolder = std::move(folder); }

    [[nodiscard]] bool hasChat() const;
    [[nodiscard]] bool hasWorktree() const;
    [[nodiscard]] bool hasBranch() const;
    [[nodiscard]] QString editorName() const;
    [[nodiscard]] bool exportPending() const { return m_pendingExport.has_value(); }
    [[nodiscard]] QString exportFileName() const { return m_pendingExport ? m_pendingExport->filename : QString(); }
    [[nodiscard]] QUrl exportSuggestedFile() const;

    Q_INVOKABLE void openInTerminal();
    Q_INVOKABLE void revealInFileManager();
    Q_INVOKABLE void openInEditor();
    Q_INVOKABLE void copyBranchName();
    Q_INVOKABLE void copyWorktreePath();
    // Nothing for an absent or empty text; the text is copied as it is, blanks included.
    void copyToClipboard(const std::optional<QString> &text, const QString &note);

    // The toolbar's button: the store builds the export, then the save dialog is asked for.
    Q_INVOKABLE void beginExport();
    // The dialog's answer: the file is written (an existing one replaced) and shown selected.
    Q_INVOKABLE void saveExport(const QUrl &file);
    Q_INVOKABLE void cancelExport();

    // The same steps, awaitable.
    QCoro::Task<void> prepareExport();
    QCoro::Task<void> writeExport(QString path);

    // The export and note tasks under way, for tests that wait for them.
    [[nodiscard]] int tasksRunning() const { return m_tasksRunning; }

signals:
    void screenChanged();
    void changed();
    void exportChanged();
    // The view opens its save dialog.
    void exportDialogRequested();
    void tasksRunningChanged();

private:
    struct Running;
    // What the properties under `changed` show, to announce only a change of it: the open chat
    // changes at every event a chat streams. The editor's name follows the worktree (the
    // desktop's answer is kept once read).
    struct Shown final
    {
        bool hasChat = false;
        bool hasWorktree = false;
        bool hasBranch = false;
        friend bool operator==(const Shown &, const Shown &) = default;
    };

    [[nodiscard]] Shown shown() const;
    void refresh();

    [[nodiscard]] std::optional<Session> openSession() const;
    [[nodiscard]] std::shared_ptr<DesktopIntegration> desktop() const;
    void note(QString text, QString icon);
    static QCoro::Task<void> noteTask(QPointer<ChatToolbarModel> self, std::shared_ptr<ChatActions> actions,
                                      QString text, QString icon);
    [[nodiscard]] std::shared_ptr<ChatActions> actions();

    QPointer<ChatScreenModel> m_screen;
    QList<QMetaObject::Connection> m_connections;
    std::shared_ptr<ChatActions> m_actions;
    std::shared_ptr<DesktopIntegration> m_desktop;
    std::optional<AppStore::ChatExport> m_pendingExport;
    QString m_exportFolder;
    int m_tasksRunning = 0;
    Shown m_shown;
    // Read from the desktop once, when first asked.
    mutable std::optional<std::optional<QString>> m_editorName;
};

} // namespace kelvane
