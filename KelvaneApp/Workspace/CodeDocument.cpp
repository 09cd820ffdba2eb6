/*
 * Keeps a text item's document and an editor's buffer the same, and colours the text. What the
 * user types arrives through contentsChange and goes to the editor, while changes from outside
 * come in through applyEdit or replaceText. Those two set m_applying during their work so that
 * they are not reported back as typing, and store the document's revision afterwards. The editor
 * and the text item can be set in either order, as each setter leads to a reset that loads the
 * buffer. Key presses on the item are filtered for save, Escape and leaving the field.
 */
#include "CodeDocument.h"

#include "Theme/AppTheme.h"
#include "Workspace/EditorModel.h"

#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtQuick/QQuickTextDocument>

namespace kelvane {

namespace {

// Qt's raw text and cursor selections use these separators for line breaks. Each is replaced by
// one character, so positions in the document and in the string stay equal.
QString withLineFeeds(QString text)
{
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

} // namespace

CodeDocument::CodeDocument(QObject *parent) : QObject(parent) {}

CodeDocument::~CodeDocument()
{
    if (m_editor)
        m_editor->detach(this);
}

// The old editor is detached and its signals cut before the new one is attached, so only one
// editor at a time reaches this view. The reset then loads the new buffer, or an empty text
// without an editor.
void CodeDocument::setEditor(EditorModel *editor)
{
    if (editor == m_editor)
        return;
    if (m_editor) {
        m_editor->detach(this);
        disconnect(m_editor, nullptr, this, nullptr);
    }
    m_editor = editor;
    if (m_editor) {
        m_editor->attach(this);
        connect(m_editor, &EditorModel::colorVisionChanged, this, [this] {
            configure();
            // New colours alone do not recolour the shown text; setting the same text again does,
            // with the selection kept.
            replaceText(plainText(), true);
        });
    }
    reset();
    emit editorChanged();
}

// Everything tied to the old item, its signals, event filter and highlighter, is taken down before
// the pointers change. An item without a textDocument property leaves m_document null, and the
// functions that work on the text then do nothing.
void CodeDocument::setTextEdit(QQuickItem *item)
{
    if (item == m_textEdit)
        return;
    if (m_document)
        disconnect(m_document, nullptr, this, nullptr);
    if (m_textEdit)
        m_textEdit->removeEventFilter(this);
    delete m_highlighter;
    m_highlighter = nullptr;
    m_textEdit = item;
    m_document = nullptr;
    if (item) {
        item->installEventFilter(this);
        if (auto *quickDocument = item->property("textDocument").value<QQuickTextDocument *>())
            m_document = quickDocument->textDocument();
    }
    if (m_document) {
        // Attached while the item's document is empty: no whole pass over a shown text follows.
        m_document->clear();
        m_highlighter = new CodeHighlighter(m_document);
        connect(m_document, &QTextDocument::contentsChange, this, &CodeDocument::contentsChange);
    }
    // The item is still being made (it takes its own text when it completes): the buffer goes
    // in once that is through.
    QMetaObject::invokeMethod(this, &CodeDocument::reset, Qt::QueuedConnection);
    emit textEditChanged();
}

void CodeDocument::setDark(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    emit darkChanged();
    configure();
    if (m_document && m_highlighter && m_highlighter->enabled())
        replaceText(plainText(), true);
}

QString CodeDocument::plainText() const
{
    return m_document ? withLineFeeds(m_document->toRawText()) : QString();
}

QColor CodeDocument::plainColor() const
{
    const ColorVisionMode mode = m_editor ? Look::colorVision(m_editor->colorVision()) : ColorVisionMode::standard;
    return SyntaxTheme::palette(mode).plain.resolved(m_dark);
}

// Sets colours and language but does not touch the text, so callers that need a recoloured text
// follow it with replaceText. The signal goes out even without a highlighter.
void CodeDocument::configure()
{
    emit colorsChanged();
    if (!m_highlighter)
        return;
    const ColorVisionMode mode = m_editor ? Look::colorVision(m_editor->colorVision()) : ColorVisionMode::standard;
    m_highlighter->setColors(SyntaxTheme::palette(mode), m_dark);
    m_highlighter->setLanguage(LanguageSyntax::forFile(m_editor ? m_editor->path() : QString()));
}

void CodeDocument::reset()
{
    if (!m_document)
        return;
    configure();
    replaceText(m_editor ? m_editor->text() : QString(), false);
}

// The order matters: the highlighter is switched for the new length first, the selection is read
// before the text goes, and the revision is taken once the text is in.
void CodeDocument::replaceText(const QString &text, bool keepSelection)
{
    if (!m_document || !m_highlighter)
        return;
    const bool wasHighlighted = m_highlighter->enabled();
    m_highlighter->setEnabled(CodeHighlighter::highlights(text.size()));
    int start = 0;
    int end = 0;
    if (m_textEdit) {
        start = m_textEdit->property("selectionStart").toInt();
        end = m_textEdit->property("selectionEnd").toInt();
        // A newly loaded text keeps only the cursor's place, as an empty selection.
        if (!keepSelection)
            start = end = m_textEdit->property("cursorPosition").toInt();
    }
    emit aboutToReplace();
    m_applying = true;
    // Re-set in one go: the document is laid out and coloured once, and its undo starts afresh.
    // Through the item, not the document: a text set on the document directly leaves the item
    // redrawing far more than the edited block at every later keystroke.
    if (m_textEdit) {
        // The item ignores a text equal to its own, so it is emptied first; otherwise a
        // recolouring with unchanged text would do nothing.
        if (m_textEdit->property("text").toString() == text)
            m_textEdit->setProperty("text", QString());
        m_textEdit->setProperty("text", text);
    } else {
        m_document->setPlainText(text);
    }
    m_applying = false;
    m_revision = m_document->revision();
    if (m_textEdit) {
        const int length = int(text.size());
        // Both ends are limited to the new length: a selection from 40 to 60 in a text cut to 50
        // characters becomes 40 to 50.
        QMetaObject::invokeMethod(m_textEdit, "select", Q_ARG(int, std::min(start, length)),
                                  Q_ARG(int, std::min(end, length)));
    }
    emit replaced();
    if (wasHighlighted != m_highlighter->enabled())
        emit highlightedChanged();
}

// Sends the user's edit to the editor as a position, a removed length and the inserted text, which
// is read back from the document because the signal carries only counts.
void CodeDocument::contentsChange(int position, int removed, int added)
{
    if (m_applying || !m_document)
        return;
    // The highlighter's colouring reports a change too, without a new revision.
    if (m_document->revision() == m_revision)
        return;
    m_revision = m_document->revision();
    // The count includes the closing paragraph separator: "abc" counts 4, so the last valid cursor
    // position is 3. A reported range can include that separator, and the limits below keep the
    // cursor inside the text.
    const int last = m_document->characterCount() - 1;
    QTextCursor cursor(m_document);
    cursor.setPosition(std::min(position, last));
    cursor.setPosition(std::min(position + added, last), QTextCursor::KeepAnchor);
    if (m_editor)
        m_editor->viewEdited(this, position, removed, withLineFeeds(cursor.selectedText()));
    checkLength();
}

// Changes only the given range and keeps the undo history, unlike replaceText. Position 2 with 3
// removed selects 2 to 5 and puts the added text in its place; values outside the text are limited
// to its ends.
void CodeDocument::applyEdit(int position, int removed, const QString &added)
{
    if (!m_document)
        return;
    const int last = m_document->characterCount() - 1;
    m_applying = true;
    QTextCursor cursor(m_document);
    cursor.setPosition(std::clamp(position, 0, last));
    cursor.setPosition(std::clamp(position + removed, 0, last), QTextCursor::KeepAnchor);
    cursor.insertText(added);
    m_applying = false;
    // Without this, the next colouring-only change would look like a new revision and be reported
    // as typing.
    m_revision = m_document->revision();
    checkLength();
}

void CodeDocument::checkLength()
{
    if (!m_highlighter)
        return;
    // Crossing the highlighting limit recolours the whole text, once the edit is through.
    if (CodeHighlighter::highlights(m_document->characterCount() - 1) != m_highlighter->enabled())
        QTimer::singleShot(0, this, [self = QPointer(this)] {
            // Tested again because the text may have changed before the timer fires. If several
            // edits queued a timer, the first one switches and the others find nothing left to do.
            if (self && self->m_document
                && CodeHighlighter::highlights(self->m_document->characterCount() - 1) != self->m_highlighter->enabled())
                self->replaceText(self->plainText(), true);
        });
}

// Includes the closing separator, so an empty document gives 1 and 0 means there is no document.
int CodeDocument::characterCount() const
{
    return m_document ? m_document->characterCount() : 0;
}

// Qt first asks with ShortcutOverride whether the item wants a key. Accepting Escape and Ctrl+S
// there makes them arrive as key presses here instead of triggering a shortcut elsewhere.
bool CodeDocument::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_textEdit || (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress))
        return QObject::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    const bool control = key->modifiers() & Qt::ControlModifier;
    const bool escape = key->key() == Qt::Key_Escape;
    const bool save = control && key->key() == Qt::Key_S;
    // Shift+Tab can arrive as Backtab, so both keys are checked.
    const bool leave = control && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab);
    if (event->type() == QEvent::ShortcutOverride) {
        if (escape || save) {
            event->accept();
            return true;
        }
        return false;
    }
    // Swallowed, so neither the text item nor anything above it reacts to Escape.
    if (escape) {
        return true;
    }
    if (save) {
        if (m_editor)
            m_editor->save();
        return true;
    }
    if (leave) {
        // True means forward: Ctrl+Tab sends true, Ctrl+Shift+Tab sends false.
        emit leaveRequested(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
        return true;
    }
    return false;
}

// Only forgets the pointer, without the detach call that setEditor makes, and leaves the shown
// text as it is.
void CodeDocument::editorGone()
{
    m_editor = nullptr;
}

} // namespace kelvane
