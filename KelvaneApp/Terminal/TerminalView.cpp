/*
 * Paints a terminal session as a grid of fixed-size cells and turns keys, input method text, wheel
 * and mouse into session calls, selections and link clicks. The font sets the cell size, and the
 * item's size divided by it gives the columns and rows sent to the session. One timer serves both
 * delayed resizes and the cursor blink, and updateTicking() must run after a change to either so
 * that it starts and stops in time. Selection ends are stored as absolute output lines, which
 * cellAt() computes from the pushed line count and the scroll offset, and paint() numbers its rows
 * the same way to match them.
 */
#include "TerminalView.h"

#include <QtCore/QSysInfo>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QCursor>
#include <QtGui/QFontDatabase>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>

#include <chrono>

namespace kelvane {

namespace {

// Waits are checked only on these steps. A resize asked for at 0 is applied at the 50 ms tick, but
// if another request comes at 45, that tick sees only 5 ms and the size goes out at 100.
constexpr int kTickMs = 50;

qint64 terminalViewNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Cells drawn together in one call: plain ASCII of one look, so the font's advance is the cell's.
bool joinsRun(const TerminalScreenCell &cell)
{
    // Space, control characters and DEL fall outside the range, and a second entry in chars means
    // the cell holds more than one code point. Such cells are drawn alone, at their own column, so
    // an odd advance cannot shift the text after them.
    return cell.width == 1 && cell.chars[0] > 0x20 && cell.chars[0] < 0x7f && cell.chars[1] == 0;
}

} // namespace

TerminalView::TerminalView(QQuickItem *parent) : QQuickPaintedItem(parent), m_clock(&terminalViewNow)
{
    setFlag(ItemAcceptsInputMethod, true);
    setFlag(ItemIsFocusScope, false);
    setAcceptedMouseButtons(Qt::LeftButton | Qt::MiddleButton);
    setAcceptHoverEvents(true);
    setActiveFocusOnTab(true);
    // Opaque painting promises that every pixel is covered, which paint() keeps by filling the
    // whole item before anything else.
    setOpaquePainting(true);
    m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_font.setPointSizeF(12);
    m_font.setStyleHint(QFont::Monospace);
    m_ticker.setInterval(kTickMs);
    connect(&m_ticker, &QTimer::timeout, this, &TerminalView::tick);
    updateMetrics();
    m_blinkEpoch = now();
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
    // Without this the old session would go on triggering repaints and blink restarts here.
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
    m_session = session;
    m_selecting = false;
    // The positions count lines of the old session's output and would point at unrelated text in
    // the new one.
    m_anchor = m_head = {};
    if (m_session) {
        m_session->setDark(m_dark);
        connect(m_session, &TerminalSession::screenChanged, this, [this] {
            restartBlink();
            updateTicking();
            update();
        });
        connect(m_session, &TerminalSession::stateChanged, this, [this] { update(); });
        // The QPointer clears itself, so this repaint finds no session and leaves just the
        // background.
        connect(m_session, &QObject::destroyed, this, [this] { update(); });
        // A session that joins a view of settled size gets no geometry change, so it is given the
        // current grid here.
        applySize();
    }
    setScrollOffset(0);
    emit sessionChanged();
    emit selectionChanged();
    updateTicking();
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
    // The cell size must be measured anew before scheduleResize(), since the same item size now
    // holds another number of cells.
    m_font.setPointSizeF(size);
    updateMetrics();
    emit fontChanged();
    scheduleResize();
}

void TerminalView::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock(&terminalViewNow);
    m_blinkEpoch = now();
}

void TerminalView::updateMetrics()
{
    const QFontMetricsF metrics(m_font);
    m_cellWidth = qMax<qreal>(1, metrics.horizontalAdvance(QLatin1Char('M')));
    // Row height is rounded up to a whole number, so a line spacing of 15.2 gives rows 16 apart.
    // The lower limit of 1 keeps the divisions by cell size valid.
    m_cellHeight = qMax<qreal>(1, qCeil(metrics.lineSpacing()));
    m_ascent = metrics.ascent();
    m_boldFont = m_font;
    m_boldFont.setBold(true);
}

void TerminalView::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // A move without a change of size leaves the grid as it is.
    if (newGeometry.size() != oldGeometry.size())
        scheduleResize();
}

void TerminalView::scheduleResize()
{
    // The first size goes at once so the shell starts at the panel's size; later ones wait
    // until the size has held still, so a dragged divider does not reflow the shell each step.
    if (m_columns == 0) {
        applySize();
        return;
    }
    // Each request overwrites the time, so the wait starts again with every step of a drag.
    m_resizeRequestedAt = now();
    updateTicking();
}

void TerminalView::applySize()
{
    // -1 means that no resize is waiting. It is reset first so that updateTicking() below can stop
    // the timer.
    m_resizeRequestedAt = -1;
    // The division is cut to whole cells: a width of 805 with cells of 8 gives 100 columns and
    // leaves 5 as plain background.
    const int columns = qMax(TerminalScreen::kMinColumns, int(width() / m_cellWidth));
    const int rows = qMax(1, int(height() / m_cellHeight));
    if (columns != m_columns || rows != m_rows) {
        // The text wraps again under a selection of another width: it would pick other text.
        if (columns != m_columns)
            clearSelection();
        m_columns = columns;
        m_rows = rows;
        emit gridChanged();
    }
    // This stands outside the test for a changed grid because a newly set session needs the size
    // even when the view's own grid is the same. An item without area sends nothing.
    if (m_session && width() > 0 && height() > 0)
        m_session->resize(rows, columns);
    updateTicking();
    update();
}

void TerminalView::tick()
{
    if (m_resizeRequestedAt >= 0 && now() - m_resizeRequestedAt >= kResizeCoalesceMs)
        applySize();
    const bool lit = cursorLit();
    // m_litDrawn holds what the last paint showed, so a repaint is asked for only when the blink
    // phase has flipped, not on each tick.
    if (lit != m_litDrawn)
        update();
    updateTicking();
}

void TerminalView::updateTicking()
{
    // The timer runs only while a focused cursor blinks or a resize waits; an idle or unfocused
    // view does not wake up.
    const bool blinking = hasActiveFocus() && m_session && m_session->cursorBlinks();
    if (blinking || m_resizeRequestedAt >= 0) {
        if (!m_ticker.isActive())
            m_ticker.start();
    } else {
        m_ticker.stop();
    }
}

bool TerminalView::cursorLit() const
{
    if (!hasActiveFocus() || !m_session || !m_session->cursorBlinks())
        return true;
    // Even periods are lit: 0 to 529 ms after the epoch gives 0 and is lit, 530 to 1059 gives 1
    // and is dark, and 1060 gives 2 and is lit again.
    return ((now() - m_blinkEpoch) / kBlinkMs) % 2 == 0;
}

void TerminalView::restartBlink()
{
    m_blinkEpoch = now();
}

void TerminalView::focusInEvent(QFocusEvent *event)
{
    QQuickPaintedItem::focusInEvent(event);
    restartBlink();
    updateTicking();
    update();
}

void TerminalView::focusOutEvent(QFocusEvent *event)
{
    QQuickPaintedItem::focusOutEvent(event);
    // Focus is already gone here, so the blink stops unless a resize still needs the timer, and
    // the repaint turns the cursor into an outline.
    updateTicking();
    update();
}

void TerminalView::setScrollOffset(int offset)
{
    const int limit = m_session ? m_session->scrollbackSize() : 0;
    // The offset counts lines back from the live screen: 0 is live and the limit is the oldest
    // line kept. Without a session only 0 is possible.
    offset = qBound(0, offset, limit);
    if (offset == m_scrollOffset)
        return;
    m_scrollOffset = offset;
    emit scrollOffsetChanged();
    update();
}

TerminalView::LinkAction TerminalView::linkAction(const QString &target)
{
    const QUrl url(target, QUrl::StrictMode);
    if (!url.isValid())
        return LinkAction::None;
    const QString scheme = url.scheme().toLower();
    if ((scheme == u"http" || scheme == u"https") && !url.host().isEmpty())
        return LinkAction::Browser;
    if (scheme == u"file") {
        // Programs name this machine in their file links; another machine's path means nothing here.
        const QString host = url.host().toLower();
        const bool here = host.isEmpty() || host == u"localhost" || host == QSysInfo::machineHostName().toLower();
        if (here && url.path().startsWith(u'/'))
            return LinkAction::FileManager;
    }
    return LinkAction::None;
}

QString TerminalView::selectedText() const
{
    if (!m_session || m_anchor == m_head)
        return {};
    // The head lies before the anchor after a drag up or to the left, so the two are put in order
    // first.
    return m_session->text(qMin(m_anchor, m_head), qMax(m_anchor, m_head));
}

void TerminalView::clearSelection()
{
    if (m_anchor == m_head)
        return;
    m_anchor = m_head = {};
    emit selectionChanged();
    update();
}

TerminalPosition TerminalView::cellAt(QPointF point) const
{
    // Points outside the item, as in a drag past its edge, are held to the nearest cell.
    const int column = qBound(0, int(point.x() / m_cellWidth), qMax(0, m_columns - 1));
    const int row = qBound(0, int(point.y() / m_cellHeight), qMax(0, m_rows - 1));
    const qint64 pushed = m_session ? m_session->linesPushed() : 0;
    return {pushed + row - m_scrollOffset, column};
}

TerminalPosition TerminalView::boundaryAt(QPointF point) const
{
    TerminalPosition at = cellAt(point);
    // Adding half a cell rounds to the nearer edge: at x = 13 with cells of 8 the cell is 1 but
    // the boundary is 2. The result may equal m_columns, the edge after the last cell, so that the
    // last cell can be selected too.
    at.column = qBound(0, int(point.x() / m_cellWidth + 0.5), m_columns);
    return at;
}

QString TerminalView::linkAt(QPointF point) const
{
    if (!m_session)
        return {};
    const TerminalPosition at = cellAt(point);
    const TerminalCell cell = m_session->cell(int(at.line - m_session->linesPushed()), at.column);
    return cell.text.isEmpty() ? QString() : cell.link;
}

void TerminalView::setHoveredLink(const QString &link)
{
    if (link == m_hoveredLink)
        return;
    m_hoveredLink = link;
    setCursor(QCursor(link.isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor));
    emit hoveredLinkChanged();
    update();
}

bool TerminalView::event(QEvent *event)
{
    // A focused terminal takes the keys it sends to the shell before any window shortcut (Esc
    // never stops the chat's run from here); the keys that leave it, and those it has nothing to
    // send for (Ctrl+, for the settings), go to the window's shortcuts.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const TerminalKeyAction::Kind kind = TerminalSession::keyAction(key->key(), key->modifiers(), key->text()).kind;
        if (kind != TerminalKeyAction::Leave && kind != TerminalKeyAction::None) {
            // Accepting the override makes Qt deliver the key as an ordinary press, which
            // keyPressEvent() then sorts with the same keyAction().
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
        // An ignored event goes on to the parent items.
        event->ignore();
        return;
    default:
        break;
    }
    event->accept();
    // Copy comes before the state check, so the text of an ended shell can still be copied. With
    // nothing selected the clipboard is left alone, but the key is still used up.
    if (action.kind == TerminalKeyAction::Copy) {
        const QString text = selectedText();
        if (!text.isEmpty())
            QGuiApplication::clipboard()->setText(text);
        return;
    }
    if (!m_session)
        return;
    // An ended shell swallows all other keys that reach this point; only Return or Enter asks for
    // a restart.
    if (m_session->state() != TerminalSession::State::Running) {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            emit restartRequested();
        return;
    }
    // Input brings the view back to the live screen, where its effect will show.
    setScrollOffset(0);
    restartBlink();
    if (action.kind == TerminalKeyAction::Paste) {
        m_session->paste(QGuiApplication::clipboard()->text());
        return;
    }
    clearSelection();
    m_session->sendKeyAction(action);
    // A key with more text than one character (a compose result) sends the rest as typed.
    const QList<uint> codepoints = event->text().toUcs4();
    // Code points are counted rather than QChars, so a single emoji stored as a surrogate pair
    // counts as one and is not sent twice. The first code point is skipped because sendKeyAction()
    // has handled it.
    if (action.kind == TerminalKeyAction::Character && codepoints.size() > 1 && !(event->modifiers() & Qt::ControlModifier))
        m_session->typeText(QString::fromUcs4(reinterpret_cast<const char32_t *>(codepoints.constData() + 1),
                                              codepoints.size() - 1));
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    // Only committed text is sent; text still being composed is not passed to the shell.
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
        // Scrolling back moves the live screen down the view, so the offset is added to the
        // cursor's row to place the input method's window.
        return QRectF(c.x() * m_cellWidth, (c.y() + m_scrollOffset) * m_cellHeight, m_cellWidth, m_cellHeight);
    }
    if (query == Qt::ImHints)
        return int(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    return QQuickPaintedItem::inputMethodQuery(query);
}

void TerminalView::wheelEvent(QWheelEvent *event)
{
    // A common wheel notch reports 120 and so moves 3 lines; turning away from the user scrolls
    // back into older output.
    const int lines = event->angleDelta().y() / 40;
    setScrollOffset(m_scrollOffset + lines);
    event->accept();
}

void TerminalView::mousePressEvent(QMouseEvent *event)
{
    forceActiveFocus(Qt::MouseFocusReason);
    event->accept();
    if (event->button() == Qt::MiddleButton) {
        // The X11 habit: the middle button pastes what was last selected anywhere.
        QClipboard *clipboard = QGuiApplication::clipboard();
        if (clipboard->supportsSelection() && m_session && m_session->state() == TerminalSession::State::Running)
            m_session->paste(clipboard->text(QClipboard::Selection));
        // Leaving here keeps the current selection, which may be the very text just pasted.
        return;
    }
    m_pressedLink = (event->modifiers() & Qt::ControlModifier) ? linkAt(event->position()) : QString();
    clearSelection();
    // A Ctrl+press on a link waits for the release instead of starting a drag selection.
    m_selecting = m_pressedLink.isEmpty();
    // Equal ends mean an empty selection, so a click without a move selects nothing. This must
    // follow clearSelection(), which compares the old ends to decide whether to emit.
    m_anchor = m_head = boundaryAt(event->position());
}

void TerminalView::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    if (!m_selecting)
        return;
    const TerminalPosition head = boundaryAt(event->position());
    if (head == m_head)
        return;
    m_head = head;
    emit selectionChanged();
    update();
}

void TerminalView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    if (!m_pressedLink.isEmpty()) {
        // Opened only when the click began and ended on the same link.
        const QString target = m_pressedLink;
        m_pressedLink.clear();
        // The cell is read again at the release, since output may have replaced or moved the link
        // while the button was down.
        if (linkAt(event->position()) == target && linkAction(target) != LinkAction::None)
            emit linkActivated(target);
        return;
    }
    m_selecting = false;
    const QString text = selectedText();
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Platforms without a separate selection clipboard skip this, and the ordinary clipboard is
    // not touched by a mere selection.
    if (!text.isEmpty() && clipboard->supportsSelection())
        clipboard->setText(text, QClipboard::Selection);
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
    if (!m_session || event->button() != Qt::LeftButton)
        return;
    const auto [from, to] = m_session->wordAt(cellAt(event->position()));
    // The word stays as selected because later moves no longer change the head. The release that
    // follows offers it to the selection clipboard as after a drag.
    m_selecting = false;
    m_anchor = from;
    m_head = to;
    emit selectionChanged();
    update();
}

void TerminalView::hoverMoveEvent(QHoverEvent *event)
{
    setHoveredLink(linkAt(event->position()));
    QQuickPaintedItem::hoverMoveEvent(event);
}

void TerminalView::hoverLeaveEvent(QHoverEvent *event)
{
    setHoveredLink({});
    QQuickPaintedItem::hoverLeaveEvent(event);
}

void TerminalView::paint(QPainter *painter)
{
    const QColor background = QColor::fromRgb(TerminalSession::background(m_dark));
    const QColor foreground = QColor::fromRgb(TerminalSession::foreground(m_dark));
    painter->fillRect(QRectF(0, 0, width(), height()), background);
    // Stored before the early return so that tick() compares with what was really painted, and
    // reused below so that the whole paint works with one blink phase.
    m_litDrawn = cursorLit();
    if (!m_session)
        return;
    const TerminalSession::Rows shown = m_session->rowsFrom(-m_scrollOffset, m_rows);
    const qint64 firstLine = m_session->linesPushed() - m_scrollOffset;
    const TerminalPosition selFrom = qMin(m_anchor, m_head);
    const TerminalPosition selTo = qMax(m_anchor, m_head);
    const bool hasSelection = selFrom != selTo;
    const QColor selectionBackground = m_dark ? QColor(0x3a, 0x5a, 0x90) : QColor(0xb4, 0xcc, 0xf0);
    // Link numbers in cells start at 1, and 0 means no link. A target at index 2 becomes 3, while
    // one that is not in the list gives -1 + 1 = 0, which the underline test below rejects.
    const quint16 hoveredLink = quint16(shown.links.indexOf(m_hoveredLink) + 1);
    const bool dark = m_dark;

    for (int r = 0; r < shown.lines.size(); ++r) {
        const TerminalScreenLine &line = shown.lines.at(r);
        const qint64 lineNumber = firstLine + r;
        const qreal y = r * m_cellHeight;
        // A line can be longer or shorter than the view's grid, so both limits apply.
        const int columns = qMin(m_columns, int(line.size()));
        auto selected = [&](int c) {
            if (!hasSelection)
                return false;
            const TerminalPosition at{lineNumber, c};
            // The end is exclusive: from column 3 to column 6 on one line selects cells 3, 4 and
            // 5.
            return !(at < selFrom) && at < selTo;
        };
        auto colours = [&](const TerminalScreenCell &cell, int c) {
            QColor fg = QColor::fromRgb(TerminalScreen::resolve(cell.foreground, dark, true));
            QColor bg = QColor::fromRgb(TerminalScreen::resolve(cell.background, dark, false));
            if (cell.has(TerminalScreenCell::Reverse))
                std::swap(fg, bg);
            // Selection replaces the background after any reversal and leaves the text colour
            // alone, so text runs need not be split at its edges.
            if (selected(c))
                bg = selectionBackground;
            return std::pair{fg, bg};
        };
        // Backgrounds first, then text in runs of one look.
        for (int c = 0; c < columns; ++c) {
            const TerminalScreenCell &cell = line.at(c);
            const QColor bg = colours(cell, c).second;
            if (bg != background)
                painter->fillRect(QRectF(c * m_cellWidth, y, m_cellWidth * qMax<int>(1, cell.width), m_cellHeight), bg);
        }
        int c = 0;
        while (c < columns) {
            const TerminalScreenCell &cell = line.at(c);
            // Blank cells draw no text, and joinsRun() refuses them too, so "ls -la" is drawn as
            // "ls" and then "-la", each placed from its own column.
            if (cell.chars[0] == 0 || cell.chars[0] == U' ') {
                ++c;
                continue;
            }
            const QColor fg = colours(cell, c).first;
            QString text = cell.text();
            int end = c + 1;
            if (joinsRun(cell)) {
                // The pen and font are set once for the run from its first cell, so every property
                // that affects them must match.
                while (end < columns && joinsRun(line.at(end)) && line.at(end).attributes == cell.attributes
                       && line.at(end).foreground == cell.foreground && line.at(end).background == cell.background
                       && line.at(end).link == cell.link) {
                    text.append(QChar(char16_t(line.at(end).chars[0])));
                    ++end;
                }
            }
            QFont font = cell.has(TerminalScreenCell::Bold) ? m_boldFont : m_font;
            font.setItalic(cell.has(TerminalScreenCell::Italic));
            font.setUnderline(cell.has(TerminalScreenCell::Underline) || (cell.link && cell.link == hoveredLink));
            font.setStrikeOut(cell.has(TerminalScreenCell::Strike));
            painter->setFont(font);
            painter->setPen(fg);
            // drawText() takes the baseline, hence the ascent added to the top of the row.
            painter->drawText(QPointF(c * m_cellWidth, y + m_ascent), text);
            c = end;
        }
    }

    // The cursor, only on the live screen: the program's shape when focused, an outline otherwise.
    const QPoint cursor = shown.frame.cursor;
    // With 24 rows, a cursor on live row 20 and an offset of 10 falls on row 30, below the view,
    // and is not drawn.
    const int cursorRow = cursor.y() + m_scrollOffset;
    if (m_session->state() != TerminalSession::State::Running || !shown.frame.cursorVisible || cursorRow >= m_rows
        || cursor.x() >= m_columns || !m_litDrawn)
        return;
    const QRectF box(cursor.x() * m_cellWidth, cursorRow * m_cellHeight, m_cellWidth, m_cellHeight);
    if (!hasActiveFocus()) {
        painter->setPen(foreground);
        painter->setBrush(Qt::NoBrush);
        // The half-pixel inset keeps the outline's stroke inside the cell.
        painter->drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
        return;
    }
    // A cell 24 high gives a thickness of 3; cells of 16 or less get the minimum of 2.
    const qreal thickness = qMax<qreal>(2, m_cellHeight / 8);
    switch (shown.frame.cursorShape) {
    case TerminalFrame::CursorShape::Underline:
        painter->fillRect(QRectF(box.left(), box.bottom() - thickness, box.width(), thickness), foreground);
        break;
    case TerminalFrame::CursorShape::Bar:
        painter->fillRect(QRectF(box.left(), box.top(), thickness, box.height()), foreground);
        break;
    case TerminalFrame::CursorShape::Block: {
        painter->fillRect(box, foreground);
        // The block has covered the glyph, so it is drawn again in the background colour. The row
        // is the live one, without the scroll offset, because cell() counts from the live screen.
        const TerminalCell cell = m_session->cell(cursor.y(), cursor.x());
        if (!cell.text.isEmpty()) {
            painter->setFont(cell.bold ? m_boldFont : m_font);
            painter->setPen(background);
            painter->drawText(QPointF(box.x(), box.y() + m_ascent), cell.text);
        }
        break;
    }
    }
}

} // namespace kelvane
