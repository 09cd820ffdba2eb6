/*
 * Sits between a text field and the composer model and decides which key presses, pastes and drops
 * the field does not handle itself. setTarget installs this item as an event filter on the field;
 * eventFilter then tests a key press in a fixed order: focus change, approval, submit, paste.
 * Submitting and approving leave as signals, while files and images go to the model through
 * attachContent, from takePaste or dropEvent. Composition state taken from input-method events
 * feeds the first three tests.
 */
#include "ComposerInput.h"

#include "Composer/ComposerAttachments.h"
#include "Composer/ComposerModel.h"
#include "Composer/ComposerThumbnails.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QInputMethodEvent>
#include <QtGui/QKeyEvent>
#include <QtQml/QQmlEngine>

namespace kelvane {

namespace {

// The field would paste this content as attachments: files, or an image that is not empty.
bool pastable(const ComposerAttachments::MimeContent &content)
{
    if (!content.files.isEmpty())
        return true;
    return std::any_of(content.images.cbegin(), content.images.cend(), [](const QImage &i) { return !i.isNull(); });
}

} // namespace

ComposerInput::ComposerInput(QQuickItem *parent)
    : QQuickItem(parent)
{
    setFlag(ItemAcceptsDrops, true);
}

ComposerInput::~ComposerInput()
{
    if (m_target)
        m_target->removeEventFilter(this);
}

void ComposerInput::componentComplete()
{
    QQuickItem::componentComplete();
    if (QQmlEngine *engine = qmlEngine(this))
        ComposerThumbnails::install(*engine);
}

void ComposerInput::setTarget(QQuickItem *target)
{
    if (target == m_target)
        return;
    if (m_target)
        m_target->removeEventFilter(this);
    m_target = target;
    // The flag described the old field; left set, it would hold back Tab and the submit key in the
    // new one.
    m_preedit = false;
    if (m_target)
        m_target->installEventFilter(this);
    emit targetChanged();
}

void ComposerInput::setComposer(ComposerModel *composer)
{
    if (composer == m_composer)
        return;
    m_composer = composer;
    emit composerChanged();
}

void ComposerInput::setApprovalWaiting(bool waiting)
{
    if (waiting == m_approvalWaiting)
        return;
    m_approvalWaiting = waiting;
    emit approvalWaitingChanged();
}

SubmitKeyMode ComposerInput::mode() const
{
    return m_composer ? m_composer->submitMode() : SubmitKeyMode::modifierSends;
}

bool ComposerInput::editable() const
{
    // A target without a readOnly property yields an invalid variant, which reads as false, so it
    // counts as editable.
    return m_target && m_target->isEnabled() && !m_target->property("readOnly").toBool();
}

bool ComposerInput::composing() const
{
    // Either source is enough: m_preedit follows the input-method events seen by the filter, and
    // preeditText is the field's own account, which also covers a composition begun before the
    // filter was installed.
    if (m_preedit)
        return true;
    return m_target && !m_target->property("preeditText").toString().isEmpty();
}

bool ComposerInput::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_target)
        return QQuickItem::eventFilter(watched, event);
    if (event->type() == QEvent::InputMethod) {
        m_preedit = !static_cast<QInputMethodEvent *>(event)->preeditString().isEmpty();
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    // Tab and Shift+Tab move on to the next or previous control, as everywhere else; the
    // field takes no tab characters from them.
    if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && !(key->modifiers() & Qt::ControlModifier)
        && !composing()) {
        // Shift+Tab can arrive as Backtab or as Tab with Shift held; both go backwards. When the
        // chain leads back to the field itself, the focus stays but the key is still consumed.
        const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
        if (QQuickItem *next = m_target->nextItemInFocusChain(forward); next && next != m_target)
            next->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    // Asked before the submit key, so a Return that both tests would claim answers the approval
    // and does not also submit.
    if (SubmitKey::answersApproval(key->key(), key->modifiers(), m_approvalWaiting,
                                   m_target->property("text").toString().isEmpty(), composing())) {
        emit approvalAccepted();
        return true;
    }
    if (SubmitKey::sends(mode(), key->key(), key->modifiers(), editable(), composing())) {
        emit submitted();
        return true;
    }
    if (key->matches(QKeySequence::Paste) && editable()) {
        // When takePaste declines, false lets the key reach the field, which then pastes the text
        // itself.
        if (const QMimeData *mime = QGuiApplication::clipboard()->mimeData())
            return takePaste(*mime);
    }
    return false;
}

bool ComposerInput::takePaste(const QMimeData &mime)
{
    if (!m_composer || !ComposerAttachments::pasteHasAttachments(mime))
        return false;
    ComposerAttachments::MimeContent content = ComposerAttachments::contentOf(mime);
    if (!pastable(content))
        return false;
    m_composer->attachContent(std::move(content));
    return true;
}

bool ComposerInput::paste()
{
    if (!editable())
        return false;
    if (const QMimeData *mime = QGuiApplication::clipboard()->mimeData(); mime && takePaste(*mime))
        return true;
    // The target is known only as a QQuickItem, so its paste is called by name. The result stays
    // false because no attachments were made.
    if (m_target)
        QMetaObject::invokeMethod(m_target, "paste");
    return false;
}

void ComposerInput::setDropTargeted(bool targeted)
{
    if (targeted == m_dropTargeted)
        return;
    m_dropTargeted = targeted;
    if (m_composer)
        m_composer->setDropTargeted(targeted);
    emit dropTargetedChanged();
}

void ComposerInput::dragEnterEvent(QDragEnterEvent *event)
{
    // Dragged text is not taken: the field only takes files and images.
    if (!event->mimeData() || !ComposerAttachments::dragHasMedia(*event->mimeData())) {
        event->ignore();
        return;
    }
    // The action is set to copy so that a source offering a move does not treat its file as handed
    // over.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    setDropTargeted(true);
}

void ComposerInput::dragMoveEvent(QDragMoveEvent *event)
{
    if (!event->mimeData() || !ComposerAttachments::dragHasMedia(*event->mimeData())) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void ComposerInput::dragLeaveEvent(QDragLeaveEvent *event)
{
    setDropTargeted(false);
    event->accept();
}

void ComposerInput::dropEvent(QDropEvent *event)
{
    // A drop ends the drag without a leave event, so the highlight is cleared here, before the
    // early returns.
    setDropTargeted(false);
    const QMimeData *mime = event->mimeData();
    if (!m_composer || !mime || !ComposerAttachments::dragHasMedia(*mime)) {
        event->ignore();
        return;
    }
    ComposerAttachments::MimeContent content = ComposerAttachments::contentOf(*mime);
    if (!pastable(content)) {
        event->ignore();
        return;
    }
    // A disabled field still takes the drop: the attachments wait for the chat to be usable.
    m_composer->attachContent(std::move(content));
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

qreal ComposerInput::wantedHeight(qreal lineHeight, qreal contentHeight, qreal windowContentHeight)
{
    // With a line height of 20 and a window of 600, the range is 24 to 300: content of 100 gives
    // 104, content of 500 gives 300. A window height of 0, not yet laid out, caps the field at six
    // lines instead, here 124. The inner qMax keeps the cap from falling below one line in a very
    // low window.
    const qreal minimum = lineHeight + 4;
    const qreal maximum =
        windowContentHeight > 0 ? qMax(minimum, windowContentHeight / 2) : qMax(minimum, 6 * lineHeight + 4);
    return qMin(qMax(contentHeight + 4, minimum), maximum);
}

} // namespace kelvane
