#pragma once

#include "Terminal/TerminalSession.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QFont>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

#include <functional>

namespace kelvane {

// Draws a TerminalSession's screen (cells, colours, the cursor in the shape the program asked
// for, a selection, scrollback by the wheel) and sends it every key a terminal program reads
// while focused, Tab and Esc included (TerminalSession::keyAction); Ctrl+Tab and Ctrl+Shift+Tab
// leave, and the keys without a terminal form go to the window's shortcuts. A drag selects, a double click selects a word,
// Ctrl+Shift+C copies the selection; a hyperlink opens only on Ctrl+click.
// Not final: QML derives from the types it creates.
class TerminalView : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
    Q_PROPERTY(qreal fontPointSize READ fontPointSize WRITE setFontPointSize NOTIFY fontChanged)
    Q_PROPERTY(int columns READ columns NOTIFY gridChanged)
    Q_PROPERTY(int rows READ rows NOTIFY gridChanged)
    Q_PROPERTY(int scrollOffset READ scrollOffset NOTIFY scrollOffsetChanged)
    // The target of the link under the pointer, for a plain-text tooltip; empty for none.
    Q_PROPERTY(QString hoveredLink READ hoveredLink NOTIFY hoveredLinkChanged)
    Q_PROPERTY(QString selectedText READ selectedText NOTIFY selectionChanged)

public:
    // Milliseconds on a monotonic clock; tests step it.
    using Clock = std::function<qint64()>;
    static constexpr int kBlinkMs = 530;
    // Resizes while a divider is dragged reach the shell once the drag pauses this long.
    static constexpr int kResizeCoalesceMs = 40;

    explicit TerminalView(QQuickItem *parent = nullptr);

    [[nodiscard]] QObject *session() const;
    void setSession(QObject *session);
    [[nodiscard]] bool dark() const { return m_dark; }
    void setDark(bool dark);
    [[nodiscard]] qreal fontPointSize() const { return m_font.pointSizeF(); }
    void setFontPointSize(qreal size);
    [[nodiscard]] int columns() const { return m_columns; }
    [[nodiscard]] int rows() const { return m_rows; }
    [[nodiscard]] int scrollOffset() const { return m_scrollOffset; }
    [[nodiscard]] const QString &hoveredLink() const { return m_hoveredLink; }
    [[nodiscard]] QString selectedText() const;
    [[nodiscard]] qreal cellWidth() const { return m_cellWidth; }
    [[nodiscard]] qreal cellHeight() const { return m_cellHeight; }

    void setClock(Clock clock);
    // Whether the cursor is drawn now: always while it does not blink or the view is not
    // focused, else on for kBlinkMs and off for as long, from the last key or output.
    [[nodiscard]] bool cursorLit() const;
    // Looks at the clock: applies a resize that has waited long enough, redraws a blink.
    void tick();

    // Whether a link target may be opened from a click, and how: http and https in the
    // browser, a local file shown in the file manager; anything else never.
    enum class LinkAction { None, Browser, FileManager };
    [[nodiscard]] static LinkAction linkAction(const QString &target);

    void paint(QPainter *painter) override;

signals:
    void sessionChanged();
    void darkChanged();
    void fontChanged();
    void gridChanged();
    void scrollOffsetChanged();
    void hoveredLinkChanged();
    void selectionChanged();
    // Ctrl+Tab (forward) or Ctrl+Shift+Tab: focus goes to the next or previous item.
    void leaveRequested(bool forward);
    // Return pressed on an ended shell.
    void restartRequested();
    // A Ctrl+click on a link whose target linkAction() allows.
    void linkActivated(const QString &target);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void hoverMoveEvent(QHoverEvent *event) override;
    void hoverLeaveEvent(QHoverEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void updateMetrics();
    void scheduleResize();
    void applySize();
    void setScrollOffset(int offset);
    void restartBlink();
    void updateTicking();
    void clearSelection();
    void setHoveredLink(const QString &link);
    // The cell under a point, and the boundary between cells nearest to it.
    [[nodiscard]] TerminalPosition cellAt(QPointF point) const;
    [[nodiscard]] TerminalPosition boundaryAt(QPointF point) const;
    [[nodiscard]] QString linkAt(QPointF point) const;
    [[nodiscard]] qint64 now() const { return m_clock(); }

    QPointer<TerminalSession> m_session;
    QFont m_font;
    QFont m_boldFont;
    qreal m_cellWidth = 8;
    qreal m_cellHeight = 16;
    qreal m_ascent = 12;
    int m_columns = 0;
    int m_rows = 0;
    int m_scrollOffset = 0;
    bool m_dark = false;
    Clock m_clock;
    QTimer m_ticker;
    qint64 m_blinkEpoch = 0;
    bool m_litDrawn = true;
    qint64 m_resizeRequestedAt = -1;
    // The selection, in output lines that stay put while lines scroll off.
    bool m_selecting = false;
    TerminalPosition m_anchor;
    TerminalPosition m_head;
    QString m_hoveredLink;
    QString m_pressedLink;
};

} // namespace kelvane
