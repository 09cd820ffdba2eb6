#include "TerminalView.h"

#include "Terminal/TerminalSession.h"

#include <QtGui/QClipboard>
#include <QtGui/QFontDatabase>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>

namespace kelvane {

namespace {
// Resizes while a divider is dragged reach the shell once the drag pauses.
constexpr int kResizeCoalesceMs = 40;
} // namespace

TerminalView::TerminalView(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setFlag(ItemAcceptsInputMethod, true);
    setFlag(ItemIsFocusScope, false);
    setAcceptedMouseButtons(Qt::LeftButton);
    setActiveFocusOnTab(true);
    setOpaquePainting(true);
    m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_font.setPointSizeF(12);
    m_font.setStyleHint(QFont::Monospace);
    m_resizeTimer.setSingleShot(true);
    m_resizeTimer.setInterval(kResizeCoalesceMs);
    connect(&m_resizeTimer, &QTimer::timeout, this, &TerminalView::applySize);
    updateMetrics();
}

QObject *TerminalView::session() const
{
    return m_session;
}

void TerminalView::setSession(QObject *object)
{
    auto *session = qobject_cast<TerminalSession *>(object);
    if (session == m_session)
        return;
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    m_session = session;
    if (m_session) {
        m_session->setDark(m_dark);
        connect(m_session, &TerminalSession::screenChanged, this, [this] { update(); });
        connect(m_session, &QObject::destroyed, this, [this] { update(); });
        applySize();
    }
    setScrollOffset(0);
    emit sessionChanged();
    update();
}

void TerminalView::setDark(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    if (m_session)
        m_session->setDark(dark);
    emit darkChanged();
    update();
}

void TerminalView::setFontPointSize(qreal size)
{
    if (size <= 0 || qFuzzyCompare(size, m_font.pointSizeF()))
        return;
    m_font.setPointSizeF(size);
    updateMetrics();
    emit fontChanged();
    scheduleResize();
}

void TerminalView::updateMetrics()
{
    const QFontMetricsF metrics(m_font);
    m_cellWidth = qMax<qreal>(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_cellHeight = qMax<qreal>(1, qCeil(metrics.lineSpacing()));
    m_ascent = metrics.ascent();
}

void TerminalView::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        scheduleResize();
}

void TerminalView::scheduleResize()
{
    // The first size goes at once so the shell starts at the panel's size.
    if (m_columns == 0)
        applySize();
    else
        m_resizeTimer.start();
}

void TerminalView::applySize()
{
    const int columns = qMax(1, int(width() / m_cellWidth));
    const int rows = qMax(1, int(height() / m_cellHeight));
    if (columns != m_columns || rows != m_rows) {
        m_columns = columns;
        m_rows = rows;
        emit gridChanged();
    }
    if (m_session && width() > 0 && height() > 0)
        m_session->resize(rows, columns);
    update();
}

void TerminalView::setScrollOffset(int offset)
{
    const int limit = m_session ? m_session->scrollbackSize() : 0;
    offset = qBound(0, offset, limit);
    if (offset == m_scrollOffset)
        return;
    m_scrollOffset = offset;
    emit scrollOffsetChanged();
    update();
}

bool TerminalView::isLeaveKey(const QKeyEvent *event) const
{
    return TerminalSession::keyAction(event->key(), event->modifiers(), event->text()).kind
        == TerminalKeyAction::Leave;
}

bool TerminalView::event(QEvent *event)
{
    // A focused terminal takes every key before any window shortcut (Esc never stops the
    // chat's run from here), but the keys that leave it.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (!isLeaveKey(key)) {
            event->accept();
            return true;
        }
    }
    return QQuickPaintedItem::event(event);
}

void TerminalView::keyPressEvent(QKeyEvent *event)
{
    const TerminalKeyAction action = TerminalSession::keyAction(event->key(), event->modifiers(), event->text());
    switch (action.kind) {
    case TerminalKeyAction::Leave:
        emit leaveRequested(event->key() == Qt::Key_Tab && !(event->modifiers() & Qt::ShiftModifier));
        event->accept();
        return;
    case TerminalKeyAction::None:
        event->ignore();
        return;
    default:
        break;
    }
    event->accept();
    if (!m_session)
        return;
    if (m_session->state() != TerminalSession::State::Running) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            emit restartRequested();
        return;
    }
    setScrollOffset(0);
    if (action.kind == TerminalKeyAction::Paste) {
        m_session->paste(QGuiApplication::clipboard()->text());
        return;
    }
    if (action.kind == TerminalKeyAction::Copy) {
        // No selection yet: copies the visible screen's text.
        QStringList lines;
        for (int r = 0; r < m_session->rows(); ++r)
            lines.append(m_session->lineText(r - m_scrollOffset));
        while (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        QGuiApplication::clipboard()->setText(lines.join(u'\n'));
        return;
    }
    m_session->sendKeyAction(action);
    // A key with more text than one character (a compose result) sends the rest as typed.
    const QList<uint> codepoints = event->text().toUcs4();
    if (action.kind == TerminalKeyAction::Character && codepoints.size() > 1 && !(event->modifiers() & Qt::ControlModifier))
        m_session->typeText(QString::fromUcs4(reinterpret_cast<const char32_t *>(codepoints.constData() + 1),
                                              codepoints.size() - 1));
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    if (m_session && !event->commitString().isEmpty() && m_session->state() == TerminalSession::State::Running)
        m_session->typeText(event->commitString());
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    if (query == Qt::ImEnabled)
        return true;
    if (query == Qt::ImCursorRectangle && m_session) {
        const QPoint c = m_session->cursor();
        return QRectF(c.x() * m_cellWidth, (c.y() + m_scrollOffset) * m_cellHeight, m_cellWidth, m_cellHeight);
    }
    if (query == Qt::ImHints)
        return int(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    return QQuickPaintedItem::inputMethodQuery(query);
}

void TerminalView::wheelEvent(QWheelEvent *event)
{
    const int lines = event->angleDelta().y() / 40;
    setScrollOffset(m_scrollOffset + lines);
    event->accept();
}

void TerminalView::mousePressEvent(QMouseEvent *event)
{
    forceActiveFocus(Qt::MouseFocusReason);
    event->accept();
}

void TerminalView::paint(QPainter *painter)
{
    const QColor background = QColor::fromRgb(TerminalSession::background(m_dark));
    const QColor foreground = QColor::fromRgb(TerminalSession::foreground(m_dark));
    painter->fillRect(QRectF(0, 0, width(), height()), background);
    if (!m_session)
        return;
    painter->setFont(m_font);
    QFont bold = m_font;
    bold.setBold(true);
    const int rows = qMin(m_rows, m_session->rows());
    const int columns = qMin(m_columns, m_session->columns());
    for (int r = 0; r < rows; ++r) {
        const int sessionRow = r - m_scrollOffset;
        const qreal y = r * m_cellHeight;
        for (int c = 0; c < columns; ++c) {
            const TerminalCell cell = m_session->cell(sessionRow, c);
            QColor fg = cell.defaultForeground ? foreground : QColor::fromRgb(cell.foreground);
            QColor bg = cell.defaultBackground ? background : QColor::fromRgb(cell.background);
            if (cell.reverse)
                std::swap(fg, bg);
            const QRectF box(c * m_cellWidth, y, m_cellWidth * cell.width, m_cellHeight);
            if (bg != background)
                painter->fillRect(box, bg);
            if (!cell.text.isEmpty() && cell.text != QLatin1String(" ")) {
                QFont font = cell.bold ? bold : m_font;
                font.setItalic(cell.italic);
                font.setUnderline(cell.underline);
                painter->setFont(font);
                painter->setPen(fg);
                painter->drawText(QPointF(box.x(), y + m_ascent), cell.text);
            }
        }
    }
    // The cursor: a block when focused, an outline otherwise; only on the live screen.
    const QPoint cursor = m_session->cursor();
    const int cursorRow = cursor.y() + m_scrollOffset;
    if (m_session->state() == TerminalSession::State::Running && m_session->cursorVisible() && cursorRow < rows
        && cursor.x() < columns) {
        const QRectF box(cursor.x() * m_cellWidth, cursorRow * m_cellHeight, m_cellWidth, m_cellHeight);
        if (hasActiveFocus()) {
            painter->fillRect(box, foreground);
            const TerminalCell cell = m_session->cell(cursor.y(), cursor.x());
            if (!cell.text.isEmpty()) {
                painter->setFont(cell.bold ? bold : m_font);
                painter->setPen(background);
                painter->drawText(QPointF(box.x(), box.y() + m_ascent), cell.text);
            }
        } else {
            painter->setPen(foreground);
            painter->drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }
}

} // namespace kelvane
