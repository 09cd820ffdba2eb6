#pragma once

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QFont>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickPaintedItem>

namespace kelvane {

class TerminalSession;

// Draws a TerminalSession's screen (cells, colours, cursor, scrollback by the wheel) and sends
// it every key while focused, Tab and Esc included; Ctrl+Tab and Ctrl+Shift+Tab leave.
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

public:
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

    void paint(QPainter *painter) override;

signals:
    void sessionChanged();
    void darkChanged();
    void fontChanged();
    void gridChanged();
    void scrollOffsetChanged();
    // Ctrl+Tab (forward) or Ctrl+Shift+Tab: focus goes to the next or previous item.
    void leaveRequested(bool forward);
    // Return pressed on an ended shell.
    void restartRequested();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void updateMetrics();
    void scheduleResize();
    void applySize();
    void setScrollOffset(int offset);
    [[nodiscard]] bool isLeaveKey(const QKeyEvent *event) const;

    QPointer<TerminalSession> m_session;
    QFont m_font;
    qreal m_cellWidth = 8;
    qreal m_cellHeight = 16;
    qreal m_ascent = 12;
    int m_columns = 0;
    int m_rows = 0;
    int m_scrollOffset = 0;
    bool m_dark = false;
    QTimer m_resizeTimer;
};

} // namespace kelvane
