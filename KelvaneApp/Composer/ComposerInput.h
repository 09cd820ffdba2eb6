#pragma once

#include "Composer/ComposerModel.h"
#include "Composer/SubmitKey.h"

#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

class QMimeData;

namespace kelvane {

// Laid over the composer's text field: sends on the submit key, turns pastes and drops of
// files and images into attachments, and keeps the field's height. The key and paste handling
// filters the target's events; drops land on this item, which stays enabled when the field is
// not. Mouse input passes through, so a middle click still pastes the primary selection as text.
// Not final: QML derives from creatable types.
class ComposerInput : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QQuickItem *target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(kelvane::ComposerModel *composer READ composer WRITE setComposer NOTIFY composerChanged)
    Q_PROPERTY(bool dropTargeted READ dropTargeted NOTIFY dropTargetedChanged)
    // An approval waits for the open chat: a bare Return in an empty field answers it.
    Q_PROPERTY(bool approvalWaiting READ approvalWaiting WRITE setApprovalWaiting NOTIFY approvalWaitingChanged)

public:
    explicit ComposerInput(QQuickItem *parent = nullptr);
    ~ComposerInput() override;

    [[nodiscard]] QQuickItem *target() const { return m_target; }
    void setTarget(QQuickItem *target);
    [[nodiscard]] ComposerModel *composer() const { return m_composer; }
    void setComposer(ComposerModel *composer);
    [[nodiscard]] bool dropTargeted() const { return m_dropTargeted; }
    [[nodiscard]] bool approvalWaiting() const { return m_approvalWaiting; }
    void setApprovalWaiting(bool waiting);

    // The context menu's Paste: attachments when the clipboard holds them, else the field's own
    // paste. True when it made attachments.
    Q_INVOKABLE bool paste();
    // A paste of this content: true (and attachments on their way) when it was taken.
    bool takePaste(const QMimeData &mime);

    // The field's height: one line plus 4 at least, half the window's content height at most.
    [[nodiscard]] static qreal wantedHeight(qreal lineHeight, qreal contentHeight, qreal windowContentHeight);
    // Only a change of more than half a point is written, so a layout pass cannot loop.
    [[nodiscard]] static bool heightChanged(qreal current, qreal wanted) { return qAbs(current - wanted) > 0.5; }
    Q_INVOKABLE qreal wantedHeightFor(qreal lineHeight, qreal contentHeight, qreal windowContentHeight) const
    {
        return wantedHeight(lineHeight, contentHeight, windowContentHeight);
    }
    Q_INVOKABLE bool heightDiffers(qreal current, qreal wanted) const { return heightChanged(current, wanted); }

signals:
    void targetChanged();
    void composerChanged();
    void dropTargetedChanged();
    // A sending key press. Consumed whether anything is connected or not.
    void submitted();
    void approvalWaitingChanged();
    // Return pressed to answer the waiting approval with its default button.
    void approvalAccepted();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void componentComplete() override;

private:
    [[nodiscard]] bool composing() const;
    [[nodiscard]] bool editable() const;
    [[nodiscard]] SubmitKeyMode mode() const;
    void setDropTargeted(bool targeted);

    QPointer<QQuickItem> m_target;
    QPointer<ComposerModel> m_composer;
    bool m_preedit = false; // an input-method composition is open in the target
    bool m_dropTargeted = false;
    bool m_approvalWaiting = false;
};

} // namespace kelvane
