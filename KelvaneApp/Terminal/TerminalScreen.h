#pragma once

#include "Terminal/TerminalKeyAction.h"
#include "Terminal/TerminalScreenCell.h"
#include "Terminal/TerminalScrollback.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPoint>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QColor>

#include <functional>
#include <memory>
#include <vector>

namespace kelvane {

// What the view draws: the visible screen, the cursor, and the links its cells point at.
struct TerminalFrame
{
    enum class CursorShape { Block, Underline, Bar };
    int rows = 0;
    int columns = 0;
    QList<TerminalScreenLine> lines;
    QPoint cursor;
    bool cursorVisible = true;
    bool cursorBlinks = true;
    CursorShape cursorShape = CursorShape::Block;
    QStringList links;
};

// The libvterm screen of one terminal: bytes from the program in, cells out. Not bound to a
// thread: whoever owns it (the session's reader thread, or a test) calls it from one thread.
class TerminalScreen final
{
public:
    static constexpr int kMaxLinks = 4096;
    static constexpr int kMaxLinkLength = 2048;
    // libvterm cannot place a wide character on a narrower screen.
    static constexpr int kMinColumns = 2;

    using Output = std::function<void(const char *bytes, size_t length)>;
    // Takes the newest line of the scrollback kept elsewhere back onto the screen (whether its
    // text goes on in the line after it with it); false when there is none.
    using TakeLine = std::function<bool(TerminalScreenLine &line, bool &continued)>;

    TerminalScreen(int rows, int columns);
    ~TerminalScreen();
    TerminalScreen(const TerminalScreen &) = delete;
    TerminalScreen &operator=(const TerminalScreen &) = delete;

    // Where the emulator's replies and encoded keys go.
    void setOutput(Output output) { m_output = std::move(output); }
    // Where a resize takes lines back from once those scrolled off since clearScrolledOff() are back.
    void setTakeLine(TakeLine take) { m_takeLine = std::move(take); }
    // The last character of the bytes may be held back, in case combining marks come next:
    // flush() writes it once no more output has come for a while.
    void write(const char *bytes, size_t length);
    void flush();
    [[nodiscard]] bool holdsBack() const;
    // The main screen's text reflows: a line wrapped at the old width is wrapped again at the
    // new one, rows that no longer fit go to the scrollback, and lines come back from it where
    // the screen has room (a row filled to its last column, with text in the next, counts as
    // going on in it). The alternate screen is emptied, as its program draws it again.
    void resize(int rows, int columns);
    void setDark(bool dark);
    void key(const TerminalKeyAction &action);
    // The text goes out between the bracketed-paste marks when the program asked for them;
    // it must already be clean.
    void paste(const QByteArray &cleanText);

    [[nodiscard]] int rows() const { return m_rows; }
    [[nodiscard]] int columns() const { return m_columns; }
    [[nodiscard]] bool changed() const { return m_changed; }
    // Brings the frame up to date (only the rows that changed are rebuilt).
    void publish(TerminalFrame &frame);
    // The lines that scrolled off the top since the last clearScrolledOff(), oldest first.
    [[nodiscard]] const TerminalScrollback &scrolledOff() const { return m_scrolledOff; }
    void clearScrolledOff() { m_scrolledOff.clear(); }

    // Colours of the theme: 16 readable on its background, then the 6×6×6 cube and the greys.
    [[nodiscard]] static QList<QRgb> palette(bool dark);
    [[nodiscard]] static QRgb background(bool dark);
    [[nodiscard]] static QRgb foreground(bool dark);
    [[nodiscard]] static QRgb resolve(quint32 colour, bool dark, bool isForeground);

private:
    struct Parts;
    friend struct TerminalScreenCallbacks;

    void damage(int startRow, int endRow, int startColumn, int endColumn);
    void takeRun();
    void moveRect(int destRow, int destEndRow, int destColumn, int srcRow, int srcColumn, int columns);
    void pushLine(int columns, const void *cells);
    void pushRow(int columns, const void *cells, int linked, const quint16 *links, bool continued);
    void reflow(int rows, int columns);
    void osc(const QByteArray &body);
    // The cell with the look already converted by styleOf().
    [[nodiscard]] static TerminalScreenCell convert(const void *cell, const TerminalScrollback::Style &style);
    [[nodiscard]] static TerminalScrollback::Style styleOf(const void *cell);
    void markAll();
    void keepStateOnScreen();
    // Whether so many columns of text written at libvterm's cursor stay on its line.
    [[nodiscard]] bool textFitsAtCursor(int columns, bool afterText) const;

    std::unique_ptr<Parts> m_parts;
    Output m_output;
    int m_rows;
    int m_columns;
    bool m_dark = false;
    bool m_changed = true;
    std::vector<char> m_rowChanged;
    std::vector<quint16> m_linkGrid; // rows × columns
    quint16 m_currentLink = 0;
    // Once a link was opened: the grid is all zero before, and cell damage is not asked for.
    bool m_gridHasLinks = false;
    QStringList m_links;
    int m_pushRow = 0;
    bool m_resizing = false;
    bool m_altScreen = false;
    // While a resize rebuilds libvterm's screen: the rows it places (libvterm's cells), bottom last.
    bool m_rebuilding = false;
    void *m_placing = nullptr;
    TakeLine m_takeLine;
    TerminalScrollback m_scrolledOff;
    // Cells written one after another along a row, whose damage is taken at once.
    struct Run
    {
        int row = -1;
        int start = 0;
        int end = 0;
    };
    Run m_run;
    bool m_cursorVisible = true;
    bool m_cursorBlinks = true;
    TerminalFrame::CursorShape m_cursorShape = TerminalFrame::CursorShape::Block;
};

} // namespace kelvane
