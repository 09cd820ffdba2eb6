/*
 * Offers actions on the chat open in the attached screen: opening its worktree in a terminal, file
 * manager or editor, copying its branch or path, and exporting it to a file. Session data is read
 * from the screen's store at each call, and store signals lead to a change signal when the
 * available actions differ. Actions reach the system through the desktop object and leave a note
 * in the chat. An export takes two steps: the content is prepared and held as pending, then
 * written once a file is chosen, or dropped on cancel.
 */
#include "ChatToolbarModel.h"

#include "Async/BlockingPool.h"
#include "Chat/ChatScreenModel.h"
#include "Chat/StoreChatActions.h"
#include "Desktop/DesktopIntegration.h"
#include "Process/LoginShellPATH.h"
#include "Util/AtomicFile.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>

#include <QCoro/QCoroFuture>

namespace kelvane {

// Counts a running task while the model lives.
struct ChatToolbarModel::Running
{
    // A guarded pointer, because a task can outlive the model; the destructor then finds null and
    // leaves the count alone.
    QPointer<ChatToolbarModel> self;
    explicit Running(QPointer<ChatToolbarModel> model) : self(std::move(model))
    {
        if (self) {
            ++self->m_tasksRunning;
            emit self->tasksRunningChanged();
        }
    }
    ~Running()
    {
        if (self) {
            --self->m_tasksRunning;
            emit self->tasksRunningChanged();
        }
    }
};

ChatToolbarModel::ChatToolbarModel(QObject *parent) : QObject(parent), m_exportFolder(QDir::homePath()) {}

ChatToolbarModel::~ChatToolbarModel() = default;

void ChatToolbarModel::setScreen(ChatScreenModel *screen)
{
    if (screen == m_screen)
        return;
    // Without this, signals of the previous screen's store would go on refreshing this model and
    // cancelling its exports.
    for (const QMetaObject::Connection &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_screen = screen;
    // The desktop can come from the screen, so the editor name is asked for again after a switch.
    m_editorName.reset();
    if (screen) {
        m_connections << connect(&screen->store(), &AppStore::openSessionChanged, this, &ChatToolbarModel::refresh);
        // A save dialog of the chat left does not carry over.
        m_connections << connect(&screen->store(), &AppStore::openSessionIDChanged, this, &ChatToolbarModel::cancelExport);
    }
    // Taken before the signals, so that the next refresh() compares with the new screen's state.
    m_shown = shown();
    emit screenChanged();
    emit changed();
}

ChatToolbarModel::Shown ChatToolbarModel::shown() const
{
    return {hasChat(), hasWorktree(), hasBranch()};
}

// Signals only when one of the three flags flips: a chat going from {true, true, false} to {true,
// true, true} by gaining a branch emits changed(), while an update that leaves all three alone
// ends here.
void ChatToolbarModel::refresh()
{
    const Shown now = shown();
    if (now == m_shown)
        return;
    m_shown = now;
    emit changed();
}

std::optional<Session> ChatToolbarModel::openSession() const
{
    if (!m_screen)
        return std::nullopt;
    return m_screen->store().openSession();
}

// A desktop set on this model wins over the screen's; null when there is neither, which callers
// check.
std::shared_ptr<DesktopIntegration> ChatToolbarModel::desktop() const
{
    if (m_desktop)
        return m_desktop;
    return m_screen ? m_screen->desktop() : nullptr;
}

bool ChatToolbarModel::hasChat() const
{
    return m_screen && m_screen->store().openSessionID().has_value();
}

bool ChatToolbarModel::hasWorktree() const
{
    const std::optional<Session> session = openSession();
    return session && session->worktreePath && !session->worktreePath->isEmpty();
}

bool ChatToolbarModel::hasBranch() const
{
    const std::optional<Session> session = openSession();
    return session && session->branch && !session->branch->isEmpty();
}

QUrl ChatToolbarModel::exportSuggestedFile() const
{
    if (!m_pendingExport)
        return {};
    return QUrl::fromLocalFile(QDir(m_exportFolder).filePath(m_pendingExport->filename));
}

void ChatToolbarModel::openInTerminal()
{
    const std::optional<Session> session = openSession();
    if (!session || !session->worktreePath)
        return;
    // The user's own shell, started in the worktree; the folder is handed over as the
    // working directory, never through a command line.
    const std::shared_ptr<DesktopIntegration> d = desktop();
    // A missing desktop counts as a failure to open and gets the same note.
    const bool opened = d && d->openInTerminal(LoginShellPATH::userShell(), {}, *session->worktreePath);
    note(opened ? QString(kTerminalNote) : QString(kNoTerminalNote), kTerminalIcon);
}

void ChatToolbarModel::revealInFileManager()
{
    const std::optional<Session> session = openSession();
    if (!session || !session->worktreePath)
        return;
    const std::shared_ptr<DesktopIntegration> d = desktop();
    const bool shown = d && d->revealInFileManager(*session->worktreePath);
    note(shown ? QString(kRevealNote) : QString(kNoFileManagerNote), kRevealIcon);
}

QString ChatToolbarModel::editorName() const
{
    if (!hasWorktree())
        return QString();
    const std::shared_ptr<DesktopIntegration> d = desktop();
    if (!d)
        return QString();
    // Two layers of optional: the outer one tells whether the desktop was asked, the inner one
    // whether it named an editor. "No editor" is thus remembered too, and reads as an empty
    // string.
    if (!m_editorName)
        m_editorName = d->defaultEditorName();
    return m_editorName->value_or(QString());
}

void ChatToolbarModel::openInEditor()
{
    const std::optional<Session> session = openSession();
    const QString name = editorName();
    if (!session || !session->worktreePath || name.isEmpty())
        return;
    const std::shared_ptr<DesktopIntegration> d = desktop();
    const bool opened = d && d->openInEditor(*session->worktreePath);
    note(opened ? kEditorNote + name : name + kNoEditorNote, kEditorIcon);
}

void ChatToolbarModel::copyBranchName()
{
    const std::optional<Session> session = openSession();
    const std::optional<QString> branch = session ? session->branch : std::nullopt;
    // The note's text is built even without a branch; copyToClipboard() then returns before using
    // it.
    copyToClipboard(branch, kBranchNote + branch.value_or(QString()));
}

void ChatToolbarModel::copyWorktreePath()
{
    const std::optional<Session> session = openSession();
    copyToClipboard(session ? session->worktreePath : std::nullopt, kPathNote);
}

void ChatToolbarModel::copyToClipboard(const std::optional<QString> &text, const QString &note)
{
    if (!text || text->isEmpty())
        return;
    if (const std::shared_ptr<DesktopIntegration> d = desktop())
        d->copyText(*text);
    // The parameter hides the method of the same name, hence the explicit this.
    this->note(note, kCopyIcon);
}

// Created on first use from the screen's store and then kept. Null only without both a screen and
// earlier actions, so note() checks the screen before noteTask() dereferences the result.
std::shared_ptr<ChatActions> ChatToolbarModel::actions()
{
    if (!m_actions && m_screen)
        m_actions = std::make_shared<StoreChatActions>(m_screen->store());
    return m_actions;
}

void ChatToolbarModel::note(QString text, QString icon)
{
    if (!m_screen)
        return;
    // A QCoro task starts at once and runs on after its handle is dropped, so nothing needs to
    // wait for it.
    auto task = noteTask(QPointer(this), actions(), std::move(text), std::move(icon));
    Q_UNUSED(task);
}

// Takes its arguments by value: they live in the coroutine's frame, and the shared pointer keeps
// the actions alive across the await.
QCoro::Task<void> ChatToolbarModel::noteTask(QPointer<ChatToolbarModel> self, std::shared_ptr<ChatActions> actions,
                                             QString text, QString icon)
{
    Running running(self);
    auto noting = actions->noteToOpenSession(std::move(text), std::move(icon));
    co_await noting;
}

void ChatToolbarModel::beginExport()
{
    auto task = prepareExport();
    Q_UNUSED(task);
}

QCoro::Task<void> ChatToolbarModel::prepareExport()
{
    // The model may be destroyed during the await, so members are touched afterwards only if this
    // pointer is still set.
    QPointer<ChatToolbarModel> self(this);
    Running running(self);
    if (!m_screen)
        co_return;
    QPointer<AppStore> store(&m_screen->store());
    auto exporting = store->exportOpenSession();
    std::optional<AppStore::ChatExport> made = co_await exporting;
    if (!self || !made)
        co_return;
    // Stored before the signals, so that exportSuggestedFile() already has a name when the dialog
    // is requested.
    m_pendingExport = std::move(made);
    emit exportChanged();
    emit exportDialogRequested();
}

void ChatToolbarModel::cancelExport()
{
    if (!m_pendingExport)
        return;
    m_pendingExport.reset();
    emit exportChanged();
}

void ChatToolbarModel::saveExport(const QUrl &file)
{
    // Only local files can be written; any other URL ends the export as a cancel does.
    if (!file.isLocalFile()) {
        cancelExport();
        return;
    }
    auto task = writeExport(file.toLocalFile());
    Q_UNUSED(task);
}

QCoro::Task<void> ChatToolbarModel::writeExport(QString path)
{
    QPointer<ChatToolbarModel> self(this);
    Running running(self);
    if (!m_pendingExport || path.isEmpty())
        co_return;
    // The content is taken out before the await: a second save finds nothing pending and returns,
    // and a cancel during the write does not affect it.
    const QByteArray bytes = m_pendingExport->contents.toUtf8();
    m_pendingExport.reset();
    emit exportChanged();
    // Captured now because the screen may change during the write; a failure is then still
    // reported to the store the export was saved from.
    QPointer<AppStore> store(m_screen ? &m_screen->store() : nullptr);
    // A slow or network disk must not hold the window.
    QFuture<Result<>> writing =
        QtConcurrent::run(blockingPool(), [path, bytes] { return AtomicFile::write(path, bytes, 0644); });
    const Result<> written = co_await writing;
    if (!self)
        co_return;
    if (!written) {
        if (store)
            store->setLastError(kExportFailed + written.error());
        co_return;
    }
    if (const std::shared_ptr<DesktopIntegration> d = desktop())
        (void)d->revealInFileManager(path);
}

} // namespace kelvane
