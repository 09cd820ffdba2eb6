#pragma once

#include "Workspace/EditorFile.h"
#include "Workspace/FileSelectionStore.h"

#include <QtCore/QFileSystemWatcher>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class CodeDocument;
class DesktopIntegration;
class SettingsStore;

// The window's one editor: the selected file's text as read and as edited, whether it may be
// edited, and the questions that keep anyone's work from being lost (unsaved edits before
// another file, a chat switch or quitting; a file the agent changed on disk before a save).
// Files are read and written on the thread pool. Every editor view shows this one buffer: an
// edit in one view is applied to the others as its range, and the whole text is taken from the
// edited view only when it is needed.
class EditorModel final : public QObject, public SelectionGuard
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the main window")

    Q_PROPERTY(QString path READ path NOTIFY pathChanged)
    Q_PROPERTY(QString fileName READ fileName NOTIFY pathChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY pathChanged)
    // "empty", "readOnly" (refused or read-only: `reason` says why) or "editing".
    Q_PROPERTY(QString status READ statusName NOTIFY statusChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY statusChanged)
    // The text is shown: editing, or read-only with its text.
    Q_PROPERTY(bool showsText READ showsText NOTIFY statusChanged)
    Q_PROPERTY(bool editable READ editable NOTIFY statusChanged)
    Q_PROPERTY(QString placeholderSymbol READ placeholderSymbol NOTIFY statusChanged)
    Q_PROPERTY(QString placeholderText READ placeholderText NOTIFY statusChanged)
    Q_PROPERTY(bool isMarkdown READ isMarkdown NOTIFY pathChanged)
    Q_PROPERTY(QString mode READ modeName NOTIFY modeChanged)
    Q_PROPERTY(bool showsPreview READ showsPreview NOTIFY modeChanged)
    Q_PROPERTY(QString modeSymbol READ modeSymbol NOTIFY modeChanged)
    Q_PROPERTY(QString modeHelp READ modeHelp NOTIFY modeChanged)
    Q_PROPERTY(QString languageName READ languageName NOTIFY pathChanged)
    Q_PROPERTY(QString colorVision READ colorVision NOTIFY colorVisionChanged)
    Q_PROPERTY(bool dirty READ isDirty NOTIFY dirtyChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // The file changed on disk under unsaved edits: a save will ask.
    Q_PROPERTY(bool changedOnDisk READ changedOnDisk NOTIFY changedOnDiskChanged)
    Q_PROPERTY(QString changedOnDiskText READ changedOnDiskText CONSTANT)
    // Bumped whenever the whole text is replaced (a load, a revert, a reload): views reset.
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
    // The text for the Markdown preview, kept current while the preview is shown.
    Q_PROPERTY(QString previewText READ previewText NOTIFY previewTextChanged)
    // The question up, if any: kind "" (none), "leave", "parked", "quit" or "conflict".
    Q_PROPERTY(QString promptKind READ promptKind NOTIFY promptChanged)
    Q_PROPERTY(QString promptTitle READ promptTitle NOTIFY promptChanged)
    Q_PROPERTY(QString promptMessage READ promptMessage NOTIFY promptChanged)
    // {id, text, role} per button, the default first.
    Q_PROPERTY(QVariantList promptButtons READ promptButtons NOTIFY promptChanged)

public:
    enum class Status { empty, readOnly, editing };
    enum class Mode { edit, preview };
    enum class Prompt { none, leave, parked, quit, conflict };

    EditorModel(SettingsStore *settings, QObject *parent = nullptr);
    ~EditorModel() override;

    void setSelection(FileSelectionStore *selection);
    // The open chat's worktree: a file resolving outside it opens read-only.
    void setWorktree(const QString &root) { m_root = root; }
    // Where the preview's web links open.
    void setDesktop(std::shared_ptr<DesktopIntegration> desktop) { m_desktop = std::move(desktop); }

    [[nodiscard]] const QString &path() const { return m_path; }
    [[nodiscard]] QString fileName() const;
    [[nodiscard]] QString subtitle() const;
    [[nodiscard]] Status status() const { return m_status; }
    [[nodiscard]] QString statusName() const;
    [[nodiscard]] const QString &reason() const { return m_reason; }
    [[nodiscard]] bool showsText() const { return m_status == Status::editing || m_readOnlyText; }
    [[nodiscard]] bool editable() const { return m_status == Status::editing; }
    [[nodiscard]] QString placeholderSymbol() const;
    [[nodiscard]] QString placeholderText() const;
    [[nodiscard]] bool isMarkdown() const;
    [[nodiscard]] Mode mode() const { return m_mode; }
    [[nodiscard]] QString modeName() const { return m_mode == Mode::preview ? QStringLiteral("preview") : QStringLiteral("edit"); }
    [[nodiscard]] bool showsPreview() const { return showsText() && isMarkdown() && m_mode == Mode::preview; }
    [[nodiscard]] QString modeSymbol() const;
    [[nodiscard]] QString modeHelp() const;
    [[nodiscard]] QString languageName() const;
    [[nodiscard]] QString colorVision() const;
    [[nodiscard]] bool isDirty() const { return m_dirty; }
    [[nodiscard]] const QString &errorMessage() const { return m_errorMessage; }
    [[nodiscard]] bool busy() const { return m_busy; }
    [[nodiscard]] bool changedOnDisk() const { return m_changedOnDisk; }
    [[nodiscard]] static QString changedOnDiskText()
    {
        return QStringLiteral("This file changed on disk since you opened it. Saving will ask before writing over it.");
    }
    [[nodiscard]] int revision() const { return m_revision; }
    [[nodiscard]] QString previewText();
    // The edited text, taken from the edited view when it is behind.
    [[nodiscard]] const QString &text();
    [[nodiscard]] const QString &original() const { return m_original; }
    [[nodiscard]] EditorFile::Format format() const { return m_format; }

    [[nodiscard]] Prompt prompt() const { return m_prompt; }
    [[nodiscard]] QString promptKind() const;
    [[nodiscard]] QString promptTitle() const;
    [[nodiscard]] QString promptMessage() const;
    [[nodiscard]] QVariantList promptButtons() const;

    // Binds the editor to the file at `path` (empty: none). The same path does nothing.
    Q_INVOKABLE void load(const QString &path);
    Q_INVOKABLE void save();
    Q_INVOKABLE void revert();
    Q_INVOKABLE void toggleMode();
    // A link clicked in the Markdown preview: a web page opens in the browser, a file of the
    // worktree is selected (asking first about unsaved edits); any other target does nothing.
    // linkHandled follows, once.
    Q_INVOKABLE void openLink(const QString &href);
    // A button of the prompt, by its id.
    Q_INVOKABLE void answer(const QString &choice);
    // Esc: the answer that changes nothing (Cancel, or Keep Editing).
    Q_INVOKABLE void dismissPrompt();
    // Whether the window may close now; when not, the quit prompt is up and quitApproved follows
    // its Save or Discard.
    Q_INVOKABLE bool mayClose();
    // Replaces the edited text as a whole (tests and scripted edits).
    void setText(const QString &text);

    void confirmLeave(const QString &next, std::function<void(bool)> decided) override;

    // The views of the buffer.
    void attach(CodeDocument *view);
    void detach(CodeDocument *view);
    void viewEdited(CodeDocument *source, int position, int removed, const QString &added);

signals:
    void pathChanged();
    void statusChanged();
    void modeChanged();
    void colorVisionChanged();
    void dirtyChanged();
    void errorMessageChanged();
    void busyChanged();
    void changedOnDiskChanged();
    void revisionChanged();
    void previewTextChanged();
    void promptChanged();
    void quitApproved();
    // A file written: its chat's change counts may have moved.
    void saved();
    // A load, save or reload finished (tests wait for it).
    void settled();
    // An openLink came to its end: `opened` when a page or a file was opened.
    void linkHandled(bool opened);

private:
    struct Parked
    {
        QString path;
        QString root;
        QString text;
        QString original;
        EditorFile::Format format;
        EditorFile::Stamp stamp;
        EditorFile::Place place;
    };

    QCoro::Task<void> read(QString path, bool reload);
    QCoro::Task<void> followLink(QString href);
    QCoro::Task<void> write(bool overwrite);
    // Saves, then tells whether the buffer was written.
    void saveThen(std::function<void(bool)> then);
    void apply(const QString &path, const EditorFile::Loaded &loaded);
    void clear();
    void replaceText(const QString &text);
    void syncText();
    void scheduleSync();
    void updateDirty();
    void setError(const QString &message);
    void setBusy(bool busy);
    void setPrompt(Prompt prompt, std::function<void(const QString &)> answer = {});
    void watch();
    void diskChanged();
    QCoro::Task<void> checkDisk();
    void setChangedOnDisk(bool changed);
    // Brings the kept-aside buffer back; `select` moves the explorer's selection to it.
    void restoreParked(bool select = true);
    // Save in the kept-aside question: the buffer is written, then the editor goes back to
    // m_returnTo, the open chat's selection; a refused or failed save keeps it aside again.
    void saveParked();
    void returnFromParkedSave();
    void parkAgain();

    SettingsStore *m_settings = nullptr;
    QPointer<FileSelectionStore> m_selection;
    std::shared_ptr<DesktopIntegration> m_desktop;
    QString m_root;
    QString m_path;
    QString m_original;
    QString m_text;
    Status m_status = Status::empty;
    QString m_reason;
    bool m_readOnlyText = false;
    Mode m_mode = Mode::edit;
    QString m_errorMessage;
    bool m_dirty = false;
    bool m_busy = false;
    bool m_changedOnDisk = false;
    int m_revision = 0;
    quint64 m_generation = 0;
    EditorFile::Format m_format;
    EditorFile::Stamp m_stamp;
    EditorFile::Place m_place;
    // Where the link that replaced the file points, while the conflict question is up for it.
    std::optional<QString> m_conflictLink;
    QList<CodeDocument *> m_views;
    QPointer<CodeDocument> m_staleFrom; // the view whose text is ahead of m_text
    bool m_syncScheduled = false;
    QString m_pendingPath; // what a prompt would move to
    Prompt m_prompt = Prompt::none;
    std::function<void(const QString &)> m_answer;
    std::optional<Parked> m_parked;
    std::optional<QString> m_returnTo; // while a kept-aside buffer is being saved
    QFileSystemWatcher m_watcher;
};

} // namespace kelvane
