/*
 * Holds the one text buffer behind the editor's views and moves it between disk and screen. Disk
 * work runs on a blocking pool and its results come back through coroutines; a generation counter,
 * raised by each read, write, restore and unload, makes an overtaken result drop itself. Typing
 * leaves the buffer stale until syncText takes the text from the view edited last, so the paths
 * that compare, save or park the text sync first. Unsaved work about to be lost is either asked
 * about, with the answer passed to a stored callback, or parked while another chat is shown.
 */
#include "EditorModel.h"

#include "Async/BlockingPool.h"
#include "Desktop/DesktopIntegration.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Workspace/CodeDocument.h"
#include "Workspace/DocumentLink.h"
#include "Workspace/LanguageSyntax.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>

#include <QCoro/QCoroFuture>

namespace kelvane {

namespace {

const QSet<QString> kMarkdownExtensions{QStringLiteral("md"), QStringLiteral("markdown"), QStringLiteral("mdown"),
                                        QStringLiteral("mkd"), QStringLiteral("mkdn")};

// How long edits gather before the whole text is taken from the edited view.
constexpr int kSyncDelayMs = 120;

QVariantMap button(const char *id, const char *text, const char *role)
{
    return {{QStringLiteral("id"), QString::fromLatin1(id)},
            {QStringLiteral("text"), QString::fromLatin1(text)},
            {QStringLiteral("role"), QString::fromLatin1(role)}};
}

struct SaveOutcome
{
    bool conflict = false;
    std::optional<QString> link; // the file is now a link to this
    EditorFile::Saved saved;
};

// The permissions a save gives: those of the file it replaces, without set-id bits, or those of
// a new file.
mode_t savedMode(const EditorFile::Stamp &now, const EditorFile::Stamp &loaded)
{
    // The file on disk wins over the loaded stamp, so a change of permissions made since the load
    // survives the save. The mask keeps the nine permission bits: 04755 gives 0755.
    const EditorFile::Stamp &from = now.kind == ContainedFile::Entry::Kind::file ? now : loaded;
    return from.kind == ContainedFile::Entry::Kind::file ? (from.mode & 0777) : mode_t(0644);
}

} // namespace

EditorModel::EditorModel(SettingsStore *settings, QObject *parent) : QObject(parent), m_settings(settings)
{
    if (m_settings)
        connect(m_settings, &SettingsStore::valueChanged, this, [this](const QString &key) {
            if (key == SettingsKeys::kColorVision)
                emit colorVisionChanged();
        });
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &EditorModel::diskChanged);
}

EditorModel::~EditorModel()
{
    for (CodeDocument *view : std::as_const(m_views))
        view->editorGone();
}

void EditorModel::setSelection(FileSelectionStore *selection)
{
    // Cuts only the old store's connections to this object; those of the settings and the watcher
    // stay.
    if (m_selection)
        disconnect(m_selection, nullptr, this, nullptr);
    m_selection = selection;
    if (!selection)
        return;
    selection->setGuard(this);
    connect(selection, &FileSelectionStore::selectedChanged, this, [this] { load(m_selection->selected()); });
    // The signal tells of later changes only, so the selection the store already has is loaded by
    // hand.
    load(selection->selected());
}

QString EditorModel::fileName() const
{
    return m_path.isEmpty() ? QString() : QFileInfo(m_path).fileName();
}

QString EditorModel::subtitle() const
{
    return m_path.isEmpty() ? QStringLiteral("No file open") : fileName();
}

QString EditorModel::statusName() const
{
    switch (m_status) {
    case Status::empty:
        return QStringLiteral("empty");
    case Status::readOnly:
        return QStringLiteral("readOnly");
    case Status::editing:
        return QStringLiteral("editing");
    }
    return {};
}

QString EditorModel::placeholderSymbol() const
{
    return m_status == Status::readOnly ? QStringLiteral("doc.questionmark") : QStringLiteral("doc.text.magnifyingglass");
}

QString EditorModel::placeholderText() const
{
    return m_status == Status::readOnly ? m_reason : QStringLiteral("Select a file in the Files panel to open it here.");
}

bool EditorModel::isMarkdown() const
{
    // The suffix is what follows the last dot, so "notes.v2.MD" gives "md" and counts as Markdown.
    return !m_path.isEmpty() && kMarkdownExtensions.contains(QFileInfo(m_path).suffix().toLower());
}

QString EditorModel::modeSymbol() const
{
    return m_mode == Mode::preview ? QStringLiteral("pencil") : QStringLiteral("eye");
}

QString EditorModel::modeHelp() const
{
    return m_mode == Mode::preview ? QStringLiteral("Edit source") : QStringLiteral("Preview rendered markdown");
}

QString EditorModel::languageName() const
{
    return LanguageSyntax::forFile(m_path).name();
}

QString EditorModel::colorVision() const
{
    const QString raw = m_settings ? m_settings->stringValue(SettingsKeys::kColorVision).value_or(QString()) : QString();
    return toRawValue(Look::colorVision(raw));
}

QString EditorModel::previewText()
{
    return showsPreview() ? text() : QString();
}

// Reading can emit signals: a stale buffer is synced first, which may change the dirty mark and
// the preview text. The reference shows the member itself, so a caller that needs the text beyond
// the next edit or load copies it.
const QString &EditorModel::text()
{
    if (m_staleFrom)
        syncText();
    return m_text;
}

QString EditorModel::promptKind() const
{
    switch (m_prompt) {
    case Prompt::none:
        return {};
    case Prompt::leave:
        return QStringLiteral("leave");
    case Prompt::parked:
        return QStringLiteral("parked");
    case Prompt::quit:
        return QStringLiteral("quit");
    case Prompt::conflict:
        return QStringLiteral("conflict");
    }
    return {};
}

QString EditorModel::promptTitle() const
{
    // The parked question is about the file set aside, which is no longer the one at m_path.
    const QString name = m_prompt == Prompt::parked && m_parked ? QFileInfo(m_parked->path).fileName() : fileName();
    switch (m_prompt) {
    case Prompt::none:
        return {};
    case Prompt::leave:
    case Prompt::parked:
    case Prompt::quit:
        return QStringLiteral("Save changes to “%1”?").arg(name);
    case Prompt::conflict:
        return QStringLiteral("“%1” changed on disk").arg(name);
    }
    return {};
}

QString EditorModel::promptMessage() const
{
    switch (m_prompt) {
    case Prompt::none:
        return {};
    case Prompt::leave:
        return QStringLiteral("Your edits will be lost if you open another file without saving them.");
    case Prompt::parked:
        return QStringLiteral("You left this file with unsaved edits when you switched chats.");
    case Prompt::quit:
        return QStringLiteral("Your edits will be lost if you quit without saving them.");
    case Prompt::conflict:
        if (m_conflictLink)
            return QStringLiteral("“%1” is now a link to %2. Overwrite replaces the link with your version in the "
                                  "worktree and leaves what it points to alone; Reload shows what is there now and "
                                  "loses your edits.")
                .arg(fileName(), *m_conflictLink);
        return QStringLiteral("The file was changed since you opened it, perhaps by the agent. Overwrite it with your "
                              "version, or reload it and lose your edits?");
    }
    return {};
}

// The last button has to be the harmless choice: setPrompt and dismissPrompt pick it by position,
// so a new button goes before it. The ids are what answer and the stored callbacks compare with.
QVariantList EditorModel::promptButtons() const
{
    switch (m_prompt) {
    case Prompt::none:
        return {};
    case Prompt::leave:
    case Prompt::quit:
        return {button("save", "Save", "accept"), button("discard", "Discard", "destructive"),
                button("cancel", "Cancel", "reject")};
    case Prompt::parked:
        return {button("save", "Save", "accept"), button("discard", "Discard", "destructive"),
                button("keep", "Keep Editing", "reject")};
    case Prompt::conflict:
        return {button("overwrite", "Overwrite", "destructive"), button("reload", "Reload", "accept"),
                button("cancel", "Cancel", "reject")};
    }
    return {};
}

void EditorModel::load(const QString &path)
{
    setError({});
    if (path.isEmpty()) {
        // A read still under way would otherwise land after the editor was emptied and open its
        // file again.
        ++m_generation;
        setBusy(false);
        syncText();
        // Unsaved work is kept aside and asked about, never dropped.
        if (m_dirty) {
            // Stamp and place are kept along with the text, so that a save of the parked file
            // still notices a change made on disk in the meantime.
            m_parked = Parked{m_path, m_root, m_text, m_original, m_format, m_stamp, m_place};
            clear();
            setPrompt(Prompt::parked);
            return;
        }
        clear();
        return;
    }
    // restoreParked moves the selection to a path that is already open and counts on this return
    // to keep its restored text.
    if (path == m_path)
        return;
    // Once another file is chosen, a parked save under way no longer decides what the editor shows
    // next.
    m_returnTo.reset();
    if (m_parked && m_parked->path == path) {
        restoreParked();
        return;
    }
    read(path, false);
}

void EditorModel::openLink(const QString &href)
{
    followLink(href);
}

QCoro::Task<void> EditorModel::followLink(QString href)
{
    // Copies of what the link was resolved against: the model can move on while the check runs,
    // and they are compared with the members afterwards.
    const QString root = m_root;
    const QString document = m_path;
    const DocumentLink link = DocumentLink::resolve(href, document, root);
    if (link.kind == DocumentLink::Kind::web) {
        emit linkHandled(m_desktop && m_desktop->openLink(link.url));
        co_return;
    }
    if (link.kind != DocumentLink::Kind::file) {
        emit linkHandled(false);
        co_return;
    }
    QPointer<EditorModel> self(this);
    QFuture<bool> checking =
        QtConcurrent::run(blockingPool(), [path = link.path, root] { return DocumentLink::isInside(path, root); });
    const bool inside = co_await checking;
    if (!self)
        co_return;
    // Another chat or file meanwhile: the link belonged to what was shown then.
    if (!inside || !m_selection || m_root != root || m_path != document) {
        emit linkHandled(false);
        co_return;
    }
    m_selection->choose(link.path, [self](bool moved) {
        if (self)
            emit self->linkHandled(moved);
    });
}

// The path is taken by value, since the caller's string can change while the coroutine waits; a
// reload passes m_path itself.
QCoro::Task<void> EditorModel::read(QString path, bool reload)
{
    const quint64 generation = ++m_generation;
    setBusy(true);
    const QString root = m_root;
    QFuture<EditorFile::Loaded> reading =
        QtConcurrent::run(blockingPool(), [path, root] { return EditorFile::read(path, root); });
    QPointer<EditorModel> self(this);
    const EditorFile::Loaded loaded = co_await reading;
    // The model may be gone, or a newer operation may have raised the counter: after two quick
    // selections the first read holds 5, finds 6 and drops its text. It leaves the busy mark
    // alone, which by then belongs to the newer operation.
    if (!self || m_generation != generation)
        co_return;
    setBusy(false);
    if (loaded.outcome == EditorFile::Loaded::Outcome::folder)
        clear();
    else if (reload && loaded.outcome == EditorFile::Loaded::Outcome::refused && m_status == Status::editing)
        m_stamp = loaded.stamp; // gone or no longer readable: the buffer stays, a save will tell
    else
        apply(path, loaded);
    emit settled();
}

void EditorModel::apply(const QString &path, const EditorFile::Loaded &loaded)
{
    using Outcome = EditorFile::Loaded::Outcome;
    // Compared before m_path is overwritten, so that pathChanged can wait until text, status and
    // dirty mark belong to the new file.
    const bool pathChanging = path != m_path;
    m_path = path;
    m_stamp = loaded.stamp;
    m_place = loaded.place;
    m_format = loaded.format;
    m_reason = loaded.reason;
    setChangedOnDisk(false);
    // Status::readOnly covers both a refused file and one that is shown but not edited; this flag
    // marks the second, which has text.
    m_readOnlyText = loaded.outcome == Outcome::readOnly;
    m_status = loaded.outcome == Outcome::editable ? Status::editing : Status::readOnly;
    // A refused file leaves the buffer empty, and m_reason becomes the placeholder's text.
    m_original = loaded.outcome == Outcome::refused ? QString() : loaded.text;
    // isMarkdown looks at m_path, which therefore has to be set by now. A refused file leaves the
    // mode as it was.
    const Mode mode = loaded.outcome != Outcome::refused ? (isMarkdown() ? Mode::preview : Mode::edit) : m_mode;
    const bool modeChanging = mode != m_mode;
    m_mode = mode;
    replaceText(m_original);
    updateDirty();
    watch();
    if (pathChanging)
        emit pathChanged();
    emit statusChanged();
    if (modeChanging)
        emit modeChanged();
    emit previewTextChanged();
}

void EditorModel::clear()
{
    const bool pathChanging = !m_path.isEmpty();
    const bool statusChanging = m_status != Status::empty;
    m_path.clear();
    m_original.clear();
    m_status = Status::empty;
    m_reason.clear();
    setChangedOnDisk(false);
    m_readOnlyText = false;
    m_stamp = {};
    m_place = {};
    m_format = {};
    replaceText(QString());
    updateDirty();
    watch();
    if (pathChanging)
        emit pathChanged();
    if (statusChanging)
        emit statusChanged();
}

void EditorModel::replaceText(const QString &text)
{
    m_text = text;
    // Until the views are reset below, a sync would read the old text back over the new one, for
    // instance when a revisionChanged handler asks for text().
    m_staleFrom = nullptr;
    ++m_revision;
    emit revisionChanged();
    for (CodeDocument *view : std::as_const(m_views))
        view->reset();
}

void EditorModel::setText(const QString &text)
{
    if (m_status != Status::editing)
        return;
    replaceText(text);
    updateDirty();
    emit previewTextChanged();
}

void EditorModel::syncText()
{
    if (m_staleFrom) {
        m_text = m_staleFrom->plainText();
        // Cleared before the signal: a handler that reads previewText comes back through text(),
        // which would otherwise sync and signal again without end.
        m_staleFrom = nullptr;
        if (showsPreview())
            emit previewTextChanged();
    }
    updateDirty();
}

void EditorModel::scheduleSync()
{
    // Edits within the delay share one timer, which is not restarted: after edits at 0, 50 and 100
    // ms one sync runs at about 120 ms. Steady typing therefore cannot put the sync off.
    if (m_syncScheduled)
        return;
    m_syncScheduled = true;
    QTimer::singleShot(kSyncDelayMs, this, [this] {
        m_syncScheduled = false;
        syncText();
    });
}

void EditorModel::updateDirty()
{
    // The texts are compared, not the edits counted, so typing a letter and deleting it again
    // clears the mark. It is exact only when m_text is current, which is why callers sync or
    // replace the text first.
    const bool dirty = m_status == Status::editing && m_text != m_original;
    if (dirty == m_dirty)
        return;
    m_dirty = dirty;
    emit dirtyChanged();
}

void EditorModel::setError(const QString &message)
{
    if (message == m_errorMessage)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

void EditorModel::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void EditorModel::setPrompt(Prompt prompt, std::function<void(const QString &)> answer)
{
    // A question asked over another answers that one with its harmless choice: whoever waits
    // on it (a selection change, a quit) hears back once, and nothing is decided unasked.
    const QVariantList buttons = promptButtons();
    // The buttons were read before m_prompt changes below, so they are still those of the old
    // question. When a conflict replaces the leave question, for example, its callback gets
    // "cancel".
    const QString harmless = buttons.isEmpty() ? QString() : buttons.last().toMap().value(QStringLiteral("id")).toString();
    std::function<void(const QString &)> replaced = std::exchange(m_answer, std::move(answer));
    if (prompt != m_prompt) {
        m_prompt = prompt;
        emit promptChanged();
    }
    // Runs last, with the new question and its callback already in place, so an old callback may
    // itself ask something. Closing with Prompt::none calls nobody back; restoreParked uses that
    // to take down the parked question once the file is back.
    if (replaced && prompt != Prompt::none)
        replaced(harmless);
}

void EditorModel::save()
{
    // A request made while a read or write runs is dropped, not queued. write checks none of this
    // itself.
    if (m_path.isEmpty() || m_status != Status::editing || m_busy)
        return;
    write(false);
}

QCoro::Task<void> EditorModel::write(bool overwrite)
{
    // The text has to be current before it is copied below; the worker gets copies because the
    // user can go on typing while it runs.
    syncText();
    const quint64 generation = ++m_generation;
    setBusy(true);
    const EditorFile::Place place = m_place;
    const QString text = m_text;
    const EditorFile::Format format = m_format;
    const EditorFile::Stamp loaded = m_stamp;
    // A file changed since it was read is not written over unasked; a vanished one is written
    // anew. A link put in its place is never written through: it is a change, named as one, and
    // Overwrite replaces the link itself.
    QFuture<SaveOutcome> writing = QtConcurrent::run(blockingPool(), [place, text, format, loaded, overwrite] {
        using Kind = ContainedFile::Entry::Kind;
        const EditorFile::Stamp now = EditorFile::stamp(place);
        if (!overwrite && now.kind == Kind::link)
            return SaveOutcome{true, now.linkTarget, {}};
        if (!overwrite && now.kind != Kind::missing && now.kind != Kind::unreachable && now != loaded)
            return SaveOutcome{true, std::nullopt, {}};
        return SaveOutcome{false, std::nullopt, EditorFile::write(place, text, format, savedMode(now, loaded))};
    });
    QPointer<EditorModel> self(this);
    const SaveOutcome outcome = co_await writing;
    if (!self || m_generation != generation)
        co_return;
    setBusy(false);
    if (outcome.conflict) {
        m_conflictLink = outcome.link;
        // By the time this runs, answer has already closed the prompt, so a second write or read
        // starts with no question open.
        setPrompt(Prompt::conflict, [this](const QString &choice) {
            m_conflictLink.reset();
            if (choice == QLatin1String("overwrite")) {
                write(true);
            } else if (choice == QLatin1String("reload")) {
                // A kept-aside file reloaded has nothing left to keep: back to the open chat's.
                if (m_returnTo)
                    returnFromParkedSave();
                else
                    read(m_path, true);
            } else {
                // Cancel sets a parked file aside again. For any other file parkAgain returns at
                // once, and the edits stay in the editor.
                parkAgain();
            }
        });
    } else if (!outcome.saved.ok) {
        // The message stays visible even if the file is parked again, as clear does not touch it.
        setError(QStringLiteral("Save failed: ") + outcome.saved.error);
        parkAgain();
    } else {
        // With the new stamp stored, the watcher's report of this very save finds nothing changed
        // in checkDisk.
        m_stamp = outcome.saved.stamp;
        setChangedOnDisk(false);
        // What was typed during the write still counts as unsaved: if "ab" was written and the
        // view now holds "abc", the next sync marks the file dirty.
        m_original = text;
        updateDirty();
        setError({});
        // The save replaced the file, which can drop the path from the watcher.
        watch();
        returnFromParkedSave();
        emit saved();
    }
    // Sent after a conflict or a failure as well as after a save, so whoever waits for it, like
    // saveThen, has to look at the state to learn which it was.
    emit settled();
}

void EditorModel::revert()
{
    if (m_status != Status::editing)
        return;
    syncText();
    if (!m_dirty)
        return;
    // m_original is the text as last loaded or saved, so the edits go without a look at the disk.
    replaceText(m_original);
    updateDirty();
    emit previewTextChanged();
}

void EditorModel::toggleMode()
{
    m_mode = m_mode == Mode::preview ? Mode::edit : Mode::preview;
    emit modeChanged();
    emit previewTextChanged();
}

void EditorModel::answer(const QString &choice)
{
    if (m_prompt == Prompt::none)
        return;
    // Prompt and callback are cleared before the choice is acted on, because acting can ask again:
    // cancelling the conflict of a parked save reaches parkAgain, which puts up the parked
    // question from inside this call. Clearing afterwards would wipe it.
    const Prompt prompt = m_prompt;
    auto then = std::move(m_answer);
    m_answer = {};
    m_prompt = Prompt::none;
    emit promptChanged();
    // The parked question is settled here on m_parked, without a callback. An id other than these
    // three leaves the file parked.
    if (prompt == Prompt::parked) {
        if (choice == QLatin1String("discard"))
            m_parked.reset();
        else if (choice == QLatin1String("keep"))
            restoreParked();
        else if (choice == QLatin1String("save"))
            saveParked();
        return;
    }
    if (then)
        then(choice);
}

void EditorModel::dismissPrompt()
{
    const QVariantList buttons = promptButtons();
    if (!buttons.isEmpty())
        answer(buttons.last().toMap().value(QStringLiteral("id")).toString());
}

// Answers through decided: at once when nothing is unsaved, otherwise when the user has chosen. If
// another question takes this one's place, setPrompt answers it with "cancel", and decided gets
// false.
void EditorModel::confirmLeave(const QString &next, std::function<void(bool)> decided)
{
    Q_UNUSED(next);
    syncText();
    if (!m_dirty) {
        decided(true);
        return;
    }
    setPrompt(Prompt::leave, [this, decided = std::move(decided)](const QString &choice) {
        if (choice == QLatin1String("discard")) {
            decided(true);
        } else if (choice == QLatin1String("save")) {
            saveThen(decided);
        } else {
            decided(false);
        }
    });
}

void EditorModel::saveThen(std::function<void(bool)> then)
{
    // Saved: written, nothing asked (a change on disk asks first, and that is no save yet).
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(this, &EditorModel::settled, this, [this, once, then = std::move(then)] {
        // settled also follows later reads and saves, so the slot disconnects itself on its first
        // call. The shared pointer lets it reach a connection that exists only after the lambda
        // was made.
        disconnect(*once);
        // A failed write leaves the text dirty and a conflict leaves its prompt open, so both give
        // false.
        then(!m_dirty && m_prompt == Prompt::none);
    });
    write(false);
}

// True lets the quit go ahead now. After false the question is on screen, and quitApproved follows
// only if the user discards or a save succeeds; cancelling sends nothing.
bool EditorModel::mayClose()
{
    syncText();
    if (!m_dirty && !m_parked)
        return true;
    // Only parked work is left, so it returns to the editor first: the question then names that
    // file, and the answers act on the open buffer.
    if (!m_dirty)
        restoreParked();
    setPrompt(Prompt::quit, [this](const QString &choice) {
        if (choice == QLatin1String("discard")) {
            // Discard gives up a parked file as well as the open edits. Going back to m_original
            // leaves the buffer clean, so a further call of mayClose would return true.
            m_parked.reset();
            replaceText(m_original);
            updateDirty();
            emit quitApproved();
        } else if (choice == QLatin1String("save")) {
            saveThen([this](bool saved) {
                if (saved)
                    emit quitApproved();
            });
        }
    });
    return false;
}

void EditorModel::saveParked()
{
    if (!m_parked)
        return;
    // The kept-aside file belongs to the chat that was left: it is written, and then the editor
    // shows what the open chat has selected, not that file.
    const QString shown = m_selection ? m_selection->selected() : QString();
    // Passing false leaves the explorer's selection on the open chat's file while the parked one
    // is written.
    restoreParked(false);
    // An empty string here is not the same as no value: it says that the open chat has no file,
    // and the way back still runs and empties the editor.
    m_returnTo = shown;
    write(false);
}

void EditorModel::returnFromParkedSave()
{
    // Taken and cleared in one step, so the way back is gone once. No value means an ordinary
    // save, after which the file stays open.
    const std::optional<QString> to = std::exchange(m_returnTo, std::nullopt);
    if (!to)
        return;
    clear();
    if (!to->isEmpty())
        read(*to, false);
}

void EditorModel::parkAgain()
{
    if (!std::exchange(m_returnTo, std::nullopt))
        return;
    // Edits made while the save ran are then parked too.
    syncText();
    m_parked = Parked{m_path, m_root, m_text, m_original, m_format, m_stamp, m_place};
    clear();
    setPrompt(Prompt::parked);
}

void EditorModel::restoreParked(bool select)
{
    if (!m_parked)
        return;
    Parked parked = std::move(*m_parked);
    m_parked.reset();
    if (m_prompt == Prompt::parked)
        setPrompt(Prompt::none);
    // Drops the result of a read under way, which would otherwise replace the restored text.
    ++m_generation;
    setBusy(false);
    const bool pathChanging = parked.path != m_path;
    m_path = parked.path;
    m_root = m_root.isEmpty() ? parked.root : m_root;
    m_original = parked.original;
    m_format = parked.format;
    m_stamp = parked.stamp;
    m_place = parked.place;
    m_status = Status::editing;
    m_reason.clear();
    m_readOnlyText = false;
    // The parked text goes in against its own m_original, so updateDirty marks the file unsaved
    // again.
    replaceText(parked.text);
    updateDirty();
    watch();
    if (pathChanging)
        emit pathChanged();
    emit statusChanged();
    emit previewTextChanged();
    // The explorer's selection follows without another load: the path is the current one now.
    if (select && m_selection)
        m_selection->setSelected(m_path);
}

void EditorModel::watch()
{
    // The watch is rebuilt from nothing, so this can be called after any change of path or status,
    // and repeated calls do not add up.
    const QStringList watched = m_watcher.files();
    if (!watched.isEmpty())
        m_watcher.removePaths(watched);
    if (!m_path.isEmpty() && m_status != Status::empty)
        m_watcher.addPath(m_path);
}

void EditorModel::diskChanged()
{
    // A replaced file drops out of the watch: watch it again.
    watch();
    // A read or write under way takes a stamp of its own, so the report is left to it.
    if (m_busy || m_path.isEmpty())
        return;
    checkDisk();
}

QCoro::Task<void> EditorModel::checkDisk()
{
    const EditorFile::Place place = m_place;
    // The counter is read but not raised: a check gives way to a newer read or write and does not
    // cancel one.
    const quint64 generation = m_generation;
    QFuture<EditorFile::Stamp> stamping =
        QtConcurrent::run(blockingPool(), [place] { return EditorFile::stamp(place); });
    QPointer<EditorModel> self(this);
    const EditorFile::Stamp now = co_await stamping;
    if (!self || m_generation != generation || m_busy || now == m_stamp)
        co_return;
    // A clean buffer follows the file; edits stay, and a save will ask.
    syncText();
    if (m_dirty)
        setChangedOnDisk(true);
    else
        read(m_path, true);
}

void EditorModel::setChangedOnDisk(bool changed)
{
    if (changed == m_changedOnDisk)
        return;
    m_changedOnDisk = changed;
    emit changedOnDiskChanged();
}

void EditorModel::attach(CodeDocument *view)
{
    if (!m_views.contains(view))
        m_views.append(view);
}

void EditorModel::detach(CodeDocument *view)
{
    // The leaving view may hold the only copy of the latest edits, so its text is taken now.
    if (m_staleFrom == view)
        syncText();
    m_views.removeAll(view);
}

void EditorModel::viewEdited(CodeDocument *source, int position, int removed, const QString &added)
{
    if (m_status != Status::editing)
        return;
    if (m_staleFrom && m_staleFrom != source)
        syncText();
    for (CodeDocument *view : std::as_const(m_views)) {
        if (view == source)
            continue;
        // The edit is already in the source view; the others repeat it as a range. Two characters
        // replaced by "abc" make each view one longer, so counts that differ afterwards show that
        // the range landed otherwise.
        view->applyEdit(position, removed, added);
        // A range that did not land alike (the document reports some changes wider than
        // they were): that view takes the whole text.
        if (view->characterCount() != source->characterCount()) {
            // m_text is still behind at this point and has to be current before the view takes it
            // whole.
            m_text = source->plainText();
            view->reset();
        }
    }
    m_staleFrom = source;
    // The mark shows at the first edit; the exact comparison follows with the sync.
    if (!m_dirty) {
        m_dirty = true;
        emit dirtyChanged();
    }
    scheduleSync();
}

} // namespace kelvane
