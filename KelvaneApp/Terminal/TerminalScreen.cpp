#include "TerminalScreen.h"

#include "Terminal/TerminalParser.h"

#include <vterm.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <cstring>
#include <utility>

namespace kelvane {

namespace {

VTermColor screenColour(QRgb colour)
{
    VTermColor c;
    vterm_color_rgb(&c, uint8_t(qRed(colour)), uint8_t(qGreen(colour)), uint8_t(qBlue(colour)));
    return c;
}

quint32 storedColour(const VTermColor &c, bool isForeground)
{
    if (isForeground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c))
        return TerminalScreenCell::kDefaultColour;
    if (VTERM_COLOR_IS_INDEXED(&c))
        return TerminalScreenCell::kIndexed | c.indexed.idx;
    return TerminalScreenCell::kDirect | (quint32(c.rgb.red) << 16) | (quint32(c.rgb.green) << 8) | c.rgb.blue;
}

// The bytes of a cell's look (attributes and colours), compared at once: cells alike to the byte
// look the same (cells that differ only in bytes a colour does not use look the same but are
// converted to tell).
struct Look
{
    quint64 attrsAndForeground;
    quint32 background;
    friend bool operator==(const Look &, const Look &) = default;
};

Look lookOf(const VTermScreenCell &cell)
{
    static_assert(offsetof(VTermScreenCell, fg) == offsetof(VTermScreenCell, attrs) + sizeof(VTermScreenCellAttrs)
                  && sizeof(VTermScreenCellAttrs) + sizeof(VTermColor) == sizeof(quint64)
                  && sizeof(VTermColor) == sizeof(quint32));
    Look look;
    std::memcpy(&look.attrsAndForeground, &cell.attrs, sizeof look.attrsAndForeground);
    std::memcpy(&look.background, &cell.bg, sizeof look.background);
    return look;
}

// The SGR that sets a look: attributes and colours as libvterm holds them.
QByteArray lookSequence(const VTermScreenCellAttrs &attrs, const VTermColor &fg, const VTermColor &bg)
{
    QByteArray sgr("\x1b[0");
    if (attrs.bold)
        sgr += ";1";
    if (attrs.italic)
        sgr += ";3";
    if (attrs.underline == VTERM_UNDERLINE_DOUBLE)
        sgr += ";21";
    else if (attrs.underline == VTERM_UNDERLINE_CURLY)
        sgr += ";4:3";
    else if (attrs.underline)
        sgr += ";4";
    if (attrs.blink)
        sgr += ";5";
    if (attrs.reverse)
        sgr += ";7";
    if (attrs.strike)
        sgr += ";9";
    if (attrs.font)
        sgr += ';' + QByteArray::number(10 + attrs.font);
    auto colour = [&](const VTermColor &c, const char *base) {
        if (VTERM_COLOR_IS_INDEXED(&c))
            sgr += ';' + QByteArray(base) + ";5;" + QByteArray::number(c.indexed.idx);
        else
            sgr += ';' + QByteArray(base) + ";2;" + QByteArray::number(c.rgb.red) + ';' + QByteArray::number(c.rgb.green)
                + ';' + QByteArray::number(c.rgb.blue);
    };
    if (!VTERM_COLOR_IS_DEFAULT_FG(&fg))
        colour(fg, "38");
    if (!VTERM_COLOR_IS_DEFAULT_BG(&bg))
        colour(bg, "48");
    return sgr + 'm';
}

// The SGR that sets the pen libvterm writes with.
QByteArray penSequence(VTermState *state)
{
    const auto penAttr = [state](VTermAttr attr) {
        VTermValue value{};
        vterm_state_get_penattr(state, attr, &value);
        return value;
    };
    VTermScreenCellAttrs pen{};
    pen.bold = penAttr(VTERM_ATTR_BOLD).boolean;
    pen.underline = penAttr(VTERM_ATTR_UNDERLINE).number;
    pen.italic = penAttr(VTERM_ATTR_ITALIC).boolean;
    pen.blink = penAttr(VTERM_ATTR_BLINK).boolean;
    pen.reverse = penAttr(VTERM_ATTR_REVERSE).boolean;
    pen.strike = penAttr(VTERM_ATTR_STRIKE).boolean;
    pen.font = penAttr(VTERM_ATTR_FONT).number;
    return lookSequence(pen, penAttr(VTERM_ATTR_FOREGROUND).color, penAttr(VTERM_ATTR_BACKGROUND).color);
}

// Where the cells from `from` stop sharing its link (cells from `linked` on have none).
int sameLinkUntil(const quint16 *links, int from, int linked, int used)
{
    const quint16 link = from < linked ? links[from] : 0;
    int c = from + 1;
    while (c < used && (c < linked ? links[c] : 0) == link)
        ++c;
    return c;
}

} // namespace

struct TerminalScreen::Parts
{
    VTerm *vt = nullptr;
    VTermScreen *screen = nullptr;
    // libvterm 0.1.4 follows the program's bytes without bounds in places (a CSI of more than
    // 16 arguments writes past its argument array, a repeat of nothing never ends, a C1
    // control prints with a width of -1): it is given only what the parser writes out.
    TerminalParser parser;
    QByteArray canonical;
    bool muted = false;

    // Bytes of our own, straight to libvterm, which the parser keeps in text.
    void inject(const char *sequence)
    {
        parser.forgetFill();
        vterm_input_write(vt, sequence, std::strlen(sequence));
    }

    ~Parts()
    {
        if (vt)
            vterm_free(vt);
    }
};

// libvterm keeps the pointers to its callbacks, so they live as long as the program.
struct TerminalScreenCallbacks
{
    static TerminalScreen *self(void *user) { return static_cast<TerminalScreen *>(user); }
    static int damage(VTermRect r, void *user)
    {
        TerminalScreen *s = self(user);
        // libvterm reports each cell it writes: a run along a row is taken at its end.
        TerminalScreen::Run &run = s->m_run;
        if (r.start_row == run.row && r.end_row == run.row + 1 && r.start_col == run.end) {
            run.end = r.end_col;
            return 1;
        }
        s->takeRun();
        if (r.end_row == r.start_row + 1)
            run = TerminalScreen::Run{r.start_row, r.start_col, r.end_col};
        else
            s->damage(r.start_row, r.end_row, r.start_col, r.end_col);
        return 1;
    }
    static int moveRect(VTermRect dest, VTermRect src, void *user)
    {
        self(user)->takeRun();
        self(user)->moveRect(dest.start_row, dest.end_row, dest.start_col, src.start_row, src.start_col,
                             dest.end_col - dest.start_col);
        return 1;
    }
    static int moveCursor(VTermPos, VTermPos, int visible, void *user)
    {
        TerminalScreen *s = self(user);
        s->m_cursorVisible = visible != 0;
        s->m_changed = true;
        return 1;
    }
    static int setTermProp(VTermProp prop, VTermValue *value, void *user)
    {
        TerminalScreen *s = self(user);
        switch (prop) {
        case VTERM_PROP_CURSORVISIBLE: s->m_cursorVisible = value->boolean != 0; break;
        case VTERM_PROP_CURSORBLINK: s->m_cursorBlinks = value->boolean != 0; break;
        case VTERM_PROP_CURSORSHAPE:
            s->m_cursorShape = value->number == VTERM_PROP_CURSORSHAPE_UNDERLINE ? TerminalFrame::CursorShape::Underline
                : value->number == VTERM_PROP_CURSORSHAPE_BAR_LEFT               ? TerminalFrame::CursorShape::Bar
                                                                                 : TerminalFrame::CursorShape::Block;
            break;
        case VTERM_PROP_ALTSCREEN:
            s->m_altScreen = value->boolean != 0;
            s->markAll();
            break;
        default:
            // Titles, mouse modes and the rest are outside input: nothing acts on them.
            return 1;
        }
        s->m_changed = true;
        return 1;
    }
    static int resize(int, int, void *user)
    {
        self(user)->m_pushRow = 0;
        return 1;
    }
    static int pushLine(int columns, const VTermScreenCell *cells, void *user)
    {
        self(user)->takeRun();
        self(user)->pushLine(columns, cells);
        return 1;
    }
    // Only while the screen is rebuilt: the rows to place, the bottom one first.
    static int popLine(int columns, VTermScreenCell *cells, void *user)
    {
        auto *placing = static_cast<std::vector<std::vector<VTermScreenCell>> *>(self(user)->m_placing);
        if (!placing || placing->empty())
            return 0;
        const std::vector<VTermScreenCell> &row = placing->back();
        std::copy_n(row.begin(), qMin(columns, int(row.size())), cells);
        placing->pop_back();
        return 1;
    }
    static void output(const char *bytes, size_t length, void *user)
    {
        TerminalScreen *s = self(user);
        if (s->m_output && !s->m_parts->muted)
            s->m_output(bytes, length);
    }
    static const VTermScreenCallbacks screen;
    static const VTermScreenCallbacks screenWithoutLinks;
};

const VTermScreenCallbacks TerminalScreenCallbacks::screen = {
    &TerminalScreenCallbacks::damage,
    &TerminalScreenCallbacks::moveRect,
    &TerminalScreenCallbacks::moveCursor,
    &TerminalScreenCallbacks::setTermProp,
    nullptr, // bell
    &TerminalScreenCallbacks::resize,
    &TerminalScreenCallbacks::pushLine,
    &TerminalScreenCallbacks::popLine,
};

// Until the first link the damage of each cell tells nothing the frame needs (it is rebuilt
// whole), and skipping it spares a call per character of a flood.
const VTermScreenCallbacks TerminalScreenCallbacks::screenWithoutLinks = {
    nullptr, // damage
    nullptr, // moverect
    &TerminalScreenCallbacks::moveCursor,
    &TerminalScreenCallbacks::setTermProp,
    nullptr, // bell
    &TerminalScreenCallbacks::resize,
    &TerminalScreenCallbacks::pushLine,
    &TerminalScreenCallbacks::popLine,
};

TerminalScreen::TerminalScreen(int rows, int columns)
    : m_parts(std::make_unique<Parts>())
    , m_rows(qMax(1, rows))
    , m_columns(qMax(kMinColumns, columns))
{
    m_linkGrid.assign(size_t(m_rows) * size_t(m_columns), 0);
    m_rowChanged.assign(size_t(m_rows), 1);
    m_parts->vt = vterm_new(m_rows, m_columns);
    vterm_set_utf8(m_parts->vt, 1);
    vterm_output_set_callback(m_parts->vt, &TerminalScreenCallbacks::output, this);
    m_parts->screen = vterm_obtain_screen(m_parts->vt);
    vterm_screen_set_callbacks(m_parts->screen, &TerminalScreenCallbacks::screenWithoutLinks, this);
    // Every cell's damage at once: a cell takes the link open when it was written.
    vterm_screen_set_damage_merge(m_parts->screen, VTERM_DAMAGE_CELL);
    vterm_screen_enable_altscreen(m_parts->screen, 1);
    vterm_screen_reset(m_parts->screen, 1);
    m_parts->parser.setTextFits([this](int columns, bool afterText) { return textFitsAtCursor(columns, afterText); });
    setDark(false);
}

TerminalScreen::~TerminalScreen() = default;

QList<QRgb> TerminalScreen::palette(bool dark)
{
    QList<QRgb> colours;
    if (dark)
        colours = {qRgb(0x2e, 0x32, 0x38), qRgb(0xf0, 0x5a, 0x5a), qRgb(0x5f, 0xc8, 0x5f), qRgb(0xe0, 0xc0, 0x50),
                   qRgb(0x6c, 0x9c, 0xff), qRgb(0xd0, 0x7c, 0xe8), qRgb(0x4c, 0xc8, 0xd4), qRgb(0xd0, 0xd2, 0xd8),
                   qRgb(0x8c, 0x90, 0x98), qRgb(0xff, 0x7a, 0x7a), qRgb(0x7c, 0xe0, 0x7c), qRgb(0xf4, 0xd8, 0x70),
                   qRgb(0x8c, 0xb4, 0xff), qRgb(0xe0, 0x9c, 0xf4), qRgb(0x70, 0xdc, 0xe6), qRgb(0xf4, 0xf5, 0xf8)};
    else
        colours = {qRgb(0x1e, 0x1e, 0x1e), qRgb(0xb0, 0x1c, 0x1c), qRgb(0x1a, 0x73, 0x1a), qRgb(0x80, 0x5e, 0x00),
                   qRgb(0x1f, 0x4f, 0xc8), qRgb(0x98, 0x2a, 0xa4), qRgb(0x0a, 0x6c, 0x78), qRgb(0x5a, 0x5a, 0x5a),
                   qRgb(0x55, 0x55, 0x55), qRgb(0xc4, 0x20, 0x20), qRgb(0x1b, 0x80, 0x1b), qRgb(0x8c, 0x68, 0x00),
                   qRgb(0x2a, 0x5c, 0xe0), qRgb(0xa8, 0x30, 0xb4), qRgb(0x0c, 0x78, 0x84), qRgb(0x3a, 0x3a, 0x3a)};
    static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
    for (int i = 0; i < 216; ++i)
        colours.append(qRgb(kLevels[i / 36], kLevels[(i / 6) % 6], kLevels[i % 6]));
    for (int i = 0; i < 24; ++i)
        colours.append(qRgb(8 + 10 * i, 8 + 10 * i, 8 + 10 * i));
    return colours;
}

QRgb TerminalScreen::background(bool dark)
{
    return dark ? qRgb(15, 17, 20) : qRgb(252, 252, 252);
}

QRgb TerminalScreen::foreground(bool dark)
{
    return dark ? qRgb(219, 222, 230) : qRgb(31, 33, 38);
}

QRgb TerminalScreen::resolve(quint32 colour, bool dark, bool isForeground)
{
    if (colour & TerminalScreenCell::kDirect)
        return qRgb(int((colour >> 16) & 0xff), int((colour >> 8) & 0xff), int(colour & 0xff));
    if (colour & TerminalScreenCell::kIndexed) {
        static const QList<QRgb> light = palette(false);
        static const QList<QRgb> darkColours = palette(true);
        return (dark ? darkColours : light).at(int(colour & 0xff));
    }
    return isForeground ? foreground(dark) : background(dark);
}

void TerminalScreen::setDark(bool dark)
{
    m_dark = dark;
    m_parts->parser.forgetFill();
    // libvterm's own idea of the colours, for what it derives from them (bold as bright).
    VTermState *state = vterm_obtain_state(m_parts->vt);
    const VTermColor fg = screenColour(foreground(dark));
    const VTermColor bg = screenColour(background(dark));
    vterm_state_set_default_colors(state, &fg, &bg);
    const QList<QRgb> colours = palette(dark);
    for (int i = 0; i < 16; ++i) {
        const VTermColor c = screenColour(colours.at(i));
        vterm_state_set_palette_color(state, i, &c);
    }
}

void TerminalScreen::markAll()
{
    std::fill(m_rowChanged.begin(), m_rowChanged.end(), 1);
    m_changed = true;
}

void TerminalScreen::takeRun()
{
    if (m_run.row < 0)
        return;
    const Run run = std::exchange(m_run, Run{});
    damage(run.row, run.row + 1, run.start, run.end);
}

void TerminalScreen::damage(int startRow, int endRow, int startColumn, int endColumn)
{
    startRow = qMax(0, startRow);
    endRow = qMin(m_rows, endRow);
    startColumn = qMax(0, startColumn);
    endColumn = qMin(m_columns, endColumn);
    const bool links = !m_resizing;
    for (int r = startRow; r < endRow; ++r) {
        m_rowChanged[size_t(r)] = 1;
        if (!links)
            continue;
        quint16 *row = m_linkGrid.data() + size_t(r) * size_t(m_columns);
        std::fill(row + startColumn, row + qMax(startColumn, endColumn), m_currentLink);
    }
    m_changed = true;
}

void TerminalScreen::moveRect(int destRow, int destEndRow, int destColumn, int srcRow, int srcColumn, int columns)
{
    // libvterm has moved its cells; the links go with them.
    m_pushRow = 0;
    const int downward = srcRow - destRow;
    columns = qMin(columns, m_columns - qMax(destColumn, srcColumn));
    if (columns <= 0)
        return;

    auto moveRow = [&](int row) {
        const int from = row + downward;
        if (from < 0 || from >= m_rows || row < 0 || row >= m_rows)
            return;
        quint16 *base = m_linkGrid.data();
        std::copy_n(base + size_t(from) * size_t(m_columns) + size_t(srcColumn), size_t(columns),
                    base + size_t(row) * size_t(m_columns) + size_t(destColumn));
        m_rowChanged[size_t(row)] = 1;
    };
    if (downward < 0)
        for (int row = destEndRow - 1; row >= destRow; --row)
            moveRow(row);
    else
        for (int row = destRow; row < destEndRow; ++row)
            moveRow(row);
    m_changed = true;
}

TerminalScreenCell TerminalScreen::convert(const void *raw, const TerminalScrollback::Style &style)
{
    const auto *cell = static_cast<const VTermScreenCell *>(raw);
    TerminalScreenCell out;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && i < TerminalScreenCell::kMaxChars && cell->chars[i]; ++i)
        out.chars[i] = cell->chars[i];
    out.width = qint8(cell->width);
    // libvterm marks the right half of a wide character with -1.
    if (cell->chars[0] == uint32_t(-1)) {
        out.chars[0] = 0;
        out.width = 0;
    }
    out.attributes = style.attributes;
    out.foreground = style.foreground;
    out.background = style.background;
    return out;
}

TerminalScrollback::Style TerminalScreen::styleOf(const void *raw)
{
    const auto *cell = static_cast<const VTermScreenCell *>(raw);
    TerminalScrollback::Style style;
    quint8 a = 0;
    if (cell->attrs.bold)
        a |= TerminalScreenCell::Bold;
    if (cell->attrs.italic)
        a |= TerminalScreenCell::Italic;
    if (cell->attrs.underline)
        a |= TerminalScreenCell::Underline;
    if (cell->attrs.reverse)
        a |= TerminalScreenCell::Reverse;
    if (cell->attrs.strike)
        a |= TerminalScreenCell::Strike;
    style.attributes = a;
    style.foreground = storedColour(cell->fg, true);
    style.background = storedColour(cell->bg, false);
    return style;
}

void TerminalScreen::pushLine(int columns, const void *cells)
{
    // libvterm pushes the top rows in order before it moves the rest up; while the screen is
    // rebuilt it pushes only blank rows of its own.
    if (m_rebuilding)
        return;
    const auto *row = static_cast<const VTermScreenCell *>(cells);
    const int gridRow = m_pushRow++;
    const quint16 *links = gridRow < m_rows && m_gridHasLinks ? m_linkGrid.data() + size_t(gridRow) * size_t(m_columns) : nullptr;
    pushRow(columns, row, links ? qMin(columns, m_columns) : 0, links, columns > 0 && row[columns - 1].chars[0] != 0);
}

void TerminalScreen::pushRow(int columns, const void *cells, int linked, const quint16 *links, bool continued)
{
    const auto *row = static_cast<const VTermScreenCell *>(cells);
    // Blank cells on the default background show nothing: not kept at the end of a line.
    int used = columns;
    while (used > 0 && row[used - 1].chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&row[used - 1].bg)
           && !row[used - 1].attrs.reverse)
        --used;
    quint32 *codes = m_scrolledOff.beginLine(used);
    // Neighbours mostly look alike, which the raw cells tell without converting them: the look
    // is converted once a run, and the cells of the run only give their characters.
    int c = 0;
    while (c < used) {
        const Look look = lookOf(row[c]);
        TerminalScrollback::Style style = styleOf(&row[c]);
        style.link = c < linked ? links[c] : 0;
        m_scrolledOff.setLook(c, style);
        const int runEnd = style.link || c < linked ? sameLinkUntil(links, c, linked, used) : used;
        for (; c < runEnd; ++c) {
            const VTermScreenCell &cell = row[c];
            if (!(lookOf(cell) == look))
                break;
            // Most cells hold one character of one column, or none (libvterm copies a blank's
            // characters only up to its first); libvterm marks the right half of a wide one with -1.
            const uint32_t ch = cell.chars[0];
            codes[c] = cell.width == 1 && (ch == 0 || (cell.chars[1] == 0 && ch != uint32_t(-1)))
                ? ch
                : m_scrolledOff.code(cell.chars, ch == uint32_t(-1) ? 0 : cell.width);
        }
    }
    m_scrolledOff.endLine(continued);
    m_changed = true;
}

void TerminalScreen::write(const char *bytes, size_t length)
{
    Parts &parts = *m_parts;
    size_t at = 0;
    while (at < length) {
        parts.canonical.resize(0); // keeps its capacity, unlike clear()
        const TerminalParser::Step step = parts.parser.feed(bytes + at, length - at, m_rows, parts.canonical);
        at += step.consumed;
        if (!parts.canonical.isEmpty())
            vterm_input_write(parts.vt, parts.canonical.constData(), size_t(parts.canonical.size()));
        // The link a cell was written under is taken before the link changes.
        takeRun();
        switch (step.stop) {
        case TerminalParser::Stop::None:
            break;
        case TerminalParser::Stop::Link:
            // The link opened or closed applies from exactly here on; a target longer than we
            // keep is no link rather than a wrong one.
            if (parts.parser.oscOverflow())
                m_currentLink = 0;
            else
                osc(parts.parser.oscBody());
            break;
        case TerminalParser::Stop::CursorRestored:
        case TerminalParser::Stop::ResetBeforeText:
            keepStateOnScreen();
            break;
        case TerminalParser::Stop::WriteOut:
            break;
        }
    }
    m_changed = true;
}

bool TerminalScreen::textFitsAtCursor(int columns, bool afterText) const
{
    // The text overwrites cells only, unless it wraps and so may scroll a line off. libvterm
    // may be waiting to wrap with its cursor on the last column, or after a wide character on
    // the one before it. (Within left and right margins text wraps sooner, but scrolls nothing off.)
    VTermState *state = vterm_obtain_state(m_parts->vt);
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    if (cursor.row < 0 || cursor.row >= m_rows || cursor.col < 0)
        return false;
    const VTermLineInfo *line = vterm_state_get_lineinfo(state, cursor.row);
    const int width = line && line->doublewidth ? m_columns / 2 : m_columns;
    if (cursor.col + 1 >= width)
        return false;
    if (cursor.col + 2 == width) {
        // Right after text only a wide character just printed there leaves it waiting; after
        // anything else any may have (an erase or a scroll under it keeps the wait).
        if (!afterText)
            return false;
        VTermScreenCell cell;
        if (!vterm_screen_get_cell(m_parts->screen, cursor, &cell) || cell.width == 2)
            return false;
    }
    return cursor.col + columns <= width;
}

bool TerminalScreen::holdsBack() const
{
    return m_parts->parser.holdsBack();
}

void TerminalScreen::flush()
{
    Parts &parts = *m_parts;
    if (!parts.parser.holdsBack())
        return;
    parts.canonical.resize(0);
    parts.parser.flush(parts.canonical);
    vterm_input_write(parts.vt, parts.canonical.constData(), size_t(parts.canonical.size()));
    takeRun();
    m_changed = true;
}

static_assert(TerminalParser::kMaxMarks + 1 == VTERM_MAX_CHARS_PER_CELL);

// The parser keeps enough of an OSC for "8;", its parameters and a target of the longest kept.
static_assert(TerminalParser::kMaxOscBody >= TerminalScreen::kMaxLinkLength + 16);

void TerminalScreen::osc(const QByteArray &body)
{
    // "8;params;uri": an empty uri closes the link; one too long for us is no link.
    const qsizetype split = body.indexOf(';', 2);
    const QByteArray uri = split < 0 ? QByteArray() : body.mid(split + 1);
    if (uri.isEmpty() || uri.size() > kMaxLinkLength) {
        m_currentLink = 0;
        return;
    }
    const QString text = QString::fromUtf8(uri);
    qsizetype index = m_links.indexOf(text);
    if (index < 0) {
        if (m_links.size() >= kMaxLinks) {
            m_currentLink = 0;
            return;
        }
        m_links.append(text);
        index = m_links.size() - 1;
    }
    m_currentLink = quint16(index + 1);
    if (!m_gridHasLinks) {
        // From the first link on, each cell's damage records the link it was written under.
        m_gridHasLinks = true;
        vterm_screen_set_callbacks(m_parts->screen, &TerminalScreenCallbacks::screen, this);
        markAll();
    }
}

void TerminalScreen::resize(int rows, int columns)
{
    rows = qMax(1, rows);
    columns = qMax(kMinColumns, columns);
    if (rows == m_rows && columns == m_columns)
        return;
    // What came before the resize is drawn before it.
    flush();
    m_parts->parser.forgetFill();
    if (!m_altScreen) {
        reflow(rows, columns);
        return;
    }
    // The main screen under the alternate one reflows as well (libvterm would cut it). Its
    // cursor is the one saved on the way in: it is put back to reflow from and saved again where
    // the text then stands. The alternate screen is left blank for its program, which draws it
    // again at the new size, with the program's own cursor and pen.
    VTermState *state = vterm_obtain_state(m_parts->vt);
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    const QByteArray pen = penSequence(state);
    const bool visible = m_cursorVisible;
    const bool blinks = m_cursorBlinks;
    const TerminalFrame::CursorShape shape = m_cursorShape;
    m_parts->inject("\x1b[?1049l");
    reflow(rows, columns);
    m_parts->inject("\x1b[?1049h");
    // In origin mode the cursor is placed from the scroll region's top, where home is.
    m_parts->inject("\x1b[H");
    VTermPos home;
    vterm_state_get_cursorpos(state, &home);
    const int shapeCode = shape == TerminalFrame::CursorShape::Underline ? 3 : shape == TerminalFrame::CursorShape::Bar ? 5 : 1;
    const QByteArray again = QByteArrayLiteral("\x1b[") + QByteArray::number(qMax(0, qBound(0, cursor.row, rows - 1) - home.row) + 1)
        + ';' + QByteArray::number(qBound(0, cursor.col, columns - 1) + 1) + 'H' + pen + "\x1b["
        + QByteArray::number(shapeCode + (blinks ? 0 : 1)) + " q\x1b[?25" + (visible ? 'h' : 'l');
    m_parts->inject(again.constData());
    std::fill(m_linkGrid.begin(), m_linkGrid.end(), 0);
    markAll();
    keepStateOnScreen();
}

namespace {

// A line of text as it stood over one or more rows, and where in it the cursor is (-1: not).
struct ReflowLine
{
    std::vector<VTermScreenCell> cells;
    std::vector<quint16> links;
    int cursor = -1;
};

// Rows of a width, and the link of each cell.
struct ReflowRows
{
    std::vector<std::vector<VTermScreenCell>> cells;
    std::vector<std::vector<quint16>> links;
    // Whether a row's text goes on in the next one.
    std::vector<bool> continued;
    int cursorRow = -1;
    int cursorColumn = 0;
    bool waiting = false;
};

bool showsNothing(const VTermScreenCell &cell)
{
    return cell.chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) && !cell.attrs.reverse;
}

constexpr uint32_t kRightHalf = uint32_t(-1);
// Rows of the scrollback a line on the screen takes back with it at most.
constexpr int kMaxRowsJoined = 256;

// Wraps the line at `columns` onto the end of `out`; a wide character that would start in the
// last column goes to the next row, as it would have been printed.
void wrapLine(const ReflowLine &line, int columns, const VTermScreenCell &blank, ReflowRows &out)
{
    int column = 0;
    auto addRow = [&] {
        out.cells.emplace_back(size_t(columns), blank);
        out.links.emplace_back(size_t(columns), quint16(0));
        out.continued.push_back(false);
        column = 0;
    };
    // A row after the first of the line: the one before goes on in it.
    auto newRow = [&] {
        out.continued.back() = true;
        addRow();
    };
    addRow();
    const int count = int(line.cells.size());
    for (int i = 0; i < count; ++i) {
        const VTermScreenCell &cell = line.cells[size_t(i)];
        if (cell.chars[0] == kRightHalf)
            continue; // placed with its character
        const int width = cell.width == 2 && i + 1 < count && line.cells[size_t(i) + 1].chars[0] == kRightHalf ? 2 : 1;
        if (column + width > columns)
            newRow();
        if (i == line.cursor || (width == 2 && i + 1 == line.cursor)) {
            out.cursorRow = int(out.cells.size()) - 1;
            out.cursorColumn = column + (i + 1 == line.cursor ? 1 : 0);
        }
        std::vector<VTermScreenCell> &row = out.cells.back();
        row[size_t(column)] = cell;
        row[size_t(column)].width = char(width);
        out.links.back()[size_t(column)] = line.links[size_t(i)];
        if (width == 2) {
            row[size_t(column) + 1] = line.cells[size_t(i) + 1];
            row[size_t(column) + 1].width = 1;
            out.links.back()[size_t(column) + 1] = line.links[size_t(i) + 1];
        }
        column += width;
    }
    if (line.cursor >= count) {
        // After the text: as far past its end as it was; right after text that ends at the
        // last column it waits to wrap, as it would after printing the text.
        int at = column + (line.cursor - count);
        if (line.cursor == count && count > 0 && at == columns) {
            out.cursorRow = int(out.cells.size()) - 1;
            out.cursorColumn = columns - 1;
            out.waiting = true;
            return;
        }
        while (at >= columns) {
            newRow();
            at -= columns;
        }
        out.cursorRow = int(out.cells.size()) - 1;
        out.cursorColumn = at;
    }
}

// How many rows the line takes at `columns`.
int rowsOf(const ReflowLine &line, int columns, const VTermScreenCell &blank)
{
    ReflowRows rows;
    wrapLine(line, columns, blank, rows);
    return int(rows.cells.size());
}

VTermColor vtermColour(quint32 stored, const VTermColor &fallback)
{
    VTermColor colour = fallback;
    if (stored & TerminalScreenCell::kDirect)
        vterm_color_rgb(&colour, uint8_t(stored >> 16), uint8_t(stored >> 8), uint8_t(stored));
    else if (stored & TerminalScreenCell::kIndexed)
        vterm_color_indexed(&colour, uint8_t(stored));
    return colour;
}

} // namespace

void TerminalScreen::reflow(int rows, int columns)
{
    Parts &parts = *m_parts;
    VTermState *state = vterm_obtain_state(parts.vt);
    VTermColor defaultFg;
    VTermColor defaultBg;
    vterm_state_get_default_colors(state, &defaultFg, &defaultBg);
    VTermScreenCell blank{};
    blank.width = 1;
    blank.fg = defaultFg;
    blank.bg = defaultBg;

    // The screen as it stands, and where its cursor is.
    const int oldRows = m_rows;
    const int oldColumns = m_columns;
    VTermPos cursor;
    vterm_state_get_cursorpos(state, &cursor);
    cursor.row = qBound(0, cursor.row, oldRows - 1);
    cursor.col = qBound(0, cursor.col, oldColumns - 1);
    std::vector<VTermScreenCell> grid(size_t(oldRows) * size_t(oldColumns));
    for (int r = 0; r < oldRows; ++r) {
        for (int c = 0; c < oldColumns; ++c) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(parts.screen, VTermPos{r, c}, &cell);
            // libvterm copies a cell's characters up to the first 0; a cell it gives back keeps
            // five at most, so one more is always its end.
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL; ++i)
                if (cell.chars[i] == 0) {
                    std::fill(cell.chars + i, cell.chars + VTERM_MAX_CHARS_PER_CELL, 0);
                    break;
                }
            cell.chars[VTERM_MAX_CHARS_PER_CELL - 1] = 0;
            grid[size_t(r) * size_t(oldColumns) + size_t(c)] = cell;
        }
    }
    m_rebuilding = true;
    m_resizing = true;
    // libvterm waits to wrap with its cursor on the character at the edge (a wide one's left
    // half), and steps past it where the screen widens: one more column tells whether it waits.
    vterm_set_size(parts.vt, oldRows, oldColumns + 1);
    VTermPos probe;
    vterm_state_get_cursorpos(state, &probe);
    const bool waiting = probe.col == cursor.col + 1;

    auto cellAt = [&](int r, int c) -> const VTermScreenCell & { return grid[size_t(r) * size_t(oldColumns) + size_t(c)]; };
    int lastUsed = cursor.row;
    for (int r = oldRows - 1; r > cursor.row; --r) {
        bool used = false;
        for (int c = 0; c < oldColumns && !used; ++c)
            used = !showsNothing(cellAt(r, c));
        if (used) {
            lastUsed = r;
            break;
        }
    }
    const int blankBelow = oldRows - 1 - lastUsed;
    // Whether the row's text goes on in the next: it reaches the last column, or a wide
    // character that did not fit there begins the next.
    // (What wraps prints in the next row: it never begins blank.)
    auto goesOn = [&](int r) {
        if (r + 1 >= oldRows || cellAt(r + 1, 0).chars[0] == 0)
            return false;
        const VTermScreenCell &last = cellAt(r, oldColumns - 1);
        if (last.chars[0] != 0)
            return true;
        return showsNothing(last) && cellAt(r, oldColumns - 2).chars[0] != 0 && cellAt(r + 1, 0).width == 2;
    };

    std::deque<ReflowLine> lines;
    for (int r = 0; r <= lastUsed; ++r) {
        if (r == 0 || !goesOn(r - 1))
            lines.emplace_back();
        ReflowLine &line = lines.back();
        const int base = int(line.cells.size());
        // The blank a wide character left at the end of the row before it is no text.
        const int taken = r < lastUsed && goesOn(r) && cellAt(r, oldColumns - 1).chars[0] == 0 ? oldColumns - 1 : oldColumns;
        for (int c = 0; c < taken; ++c) {
            line.cells.push_back(cellAt(r, c));
            line.links.push_back(m_gridHasLinks ? m_linkGrid[size_t(r) * size_t(oldColumns) + size_t(c)] : quint16(0));
        }
        if (r == cursor.row) {
            // On a wide character it waits on its left half.
            const bool wide = waiting && cursor.col + 1 < oldColumns && cellAt(r, cursor.col + 1).chars[0] == kRightHalf;
            line.cursor = base + cursor.col + (waiting ? (wide ? 2 : 1) : 0);
        }
    }
    for (ReflowLine &line : lines) {
        // Blanks after the text are no part of it.
        size_t used = line.cells.size();
        while (used > 0 && showsNothing(line.cells[used - 1]))
            --used;
        line.cells.resize(used);
        line.links.resize(used);
    }

    // Lines come back from the scrollback while the screen has room above the text.
    int height = 0;
    for (const ReflowLine &line : lines)
        height += rowsOf(line, columns, blank);
    // The newest line of the scrollback, as libvterm's cells.
    auto takeBack = [&](ReflowLine &back, bool &continued) {
        TerminalScreenLine taken;
        if (!m_scrolledOff.isEmpty()) {
            const qsizetype last = m_scrolledOff.size() - 1;
            taken = m_scrolledOff.line(last);
            continued = m_scrolledOff.continued(last);
            m_scrolledOff.removeLast();
        } else if (!m_takeLine || !m_takeLine(taken, continued)) {
            return false;
        }
        for (const TerminalScreenCell &cell : taken) {
            VTermScreenCell out = blank;
            if (cell.width == 0) {
                out.chars[0] = kRightHalf;
            } else {
                for (int i = 0; i < TerminalScreenCell::kMaxChars && i < VTERM_MAX_CHARS_PER_CELL - 1 && cell.chars[i]; ++i)
                    out.chars[i] = cell.chars[i];
                out.width = char(cell.width);
            }
            out.attrs.bold = cell.has(TerminalScreenCell::Bold);
            out.attrs.italic = cell.has(TerminalScreenCell::Italic);
            out.attrs.underline = cell.has(TerminalScreenCell::Underline) ? VTERM_UNDERLINE_SINGLE : 0;
            out.attrs.reverse = cell.has(TerminalScreenCell::Reverse);
            out.attrs.strike = cell.has(TerminalScreenCell::Strike);
            out.fg = vtermColour(cell.foreground, defaultFg);
            out.bg = vtermColour(cell.background, defaultBg);
            back.cells.push_back(out);
            back.links.push_back(cell.link);
        }
        return true;
    };
    // Whether a line taken back goes on in the top line, which it then joins.
    auto joinsTop = [&](ReflowLine &back, bool continued) {
        if (!continued || lines.empty() || lines.front().cells.empty() || lines.front().cells[0].chars[0] == 0)
            return false;
        ReflowLine &below = lines.front();
        if (below.cursor >= 0)
            below.cursor += int(back.cells.size());
        below.cells.insert(below.cells.begin(), back.cells.begin(), back.cells.end());
        below.links.insert(below.links.begin(), back.links.begin(), back.links.end());
        return true;
    };
    while (height + blankBelow < rows) {
        ReflowLine back;
        bool continued = false;
        if (!takeBack(back, continued))
            break;
        if (!lines.empty())
            height -= rowsOf(lines.front(), columns, blank);
        if (!joinsTop(back, continued))
            lines.push_front(std::move(back));
        height += rowsOf(lines.front(), columns, blank);
    }
    // The top line may have begun in the scrollback: the rest of it comes back with it (a
    // bounded part of a very long line), what does not fit going back at the new width.
    for (int joined = 0; joined < kMaxRowsJoined && !lines.empty() && !lines.front().cells.empty()
         && lines.front().cells[0].chars[0] != 0;
         ++joined) {
        ReflowLine back;
        bool continued = false;
        if (!takeBack(back, continued))
            break;
        if (!joinsTop(back, continued)) {
            // Back as it was.
            pushRow(int(back.cells.size()), back.cells.data(), m_gridHasLinks ? int(back.cells.size()) : 0,
                    back.links.data(), continued);
            break;
        }
    }

    ReflowRows placed;
    for (const ReflowLine &line : lines)
        wrapLine(line, columns, blank, placed);
    // What does not fit: the blank rows below the text first, then the rows at the top, which
    // go to the scrollback.
    const int overflow = qMax(0, int(placed.cells.size()) - rows);
    for (int r = 0; r < overflow; ++r)
        pushRow(columns, placed.cells[size_t(r)].data(), m_gridHasLinks ? columns : 0, placed.links[size_t(r)].data(),
                placed.continued[size_t(r)]);
    placed.cells.erase(placed.cells.begin(), placed.cells.begin() + overflow);
    placed.links.erase(placed.links.begin(), placed.links.begin() + overflow);
    const int cursorRow = qMax(0, placed.cursorRow - overflow);
    const int cursorColumn = placed.cursorRow - overflow < 0 ? 0 : placed.cursorColumn;
    while (int(placed.cells.size()) < rows) {
        placed.cells.emplace_back(size_t(columns), blank);
        placed.links.emplace_back(size_t(columns), quint16(0));
    }

    // libvterm 0.1.4 places given cells only where a resize takes rows back from its
    // scrollback: the screen is emptied down to one row, and grown by every row, to be dropped
    // at once.
    const int regionTop = parts.parser.regionTop();
    const int regionBottom = parts.parser.regionBottom();
    parts.inject("\x1b[r\x1b[H\x1b[2J");
    vterm_set_size(parts.vt, 1, columns);
    std::vector<std::vector<VTermScreenCell>> placing = placed.cells;
    m_placing = &placing;
    vterm_set_size(parts.vt, rows + 1, columns);
    m_placing = nullptr;
    parts.inject("\x1b[H");
    vterm_set_size(parts.vt, rows, columns);
    // The scroll region stays where it still fits, as libvterm keeps it; setting it homes the
    // cursor, to the region's top in origin mode, which the cursor is then placed from.
    int origin = 0;
    if (regionTop > 0 || regionBottom >= 0) {
        if (regionTop < (regionBottom < 0 ? rows : regionBottom) && regionBottom <= rows) {
            QByteArray region = QByteArrayLiteral("\x1b[") + QByteArray::number(regionTop + 1);
            if (regionBottom >= 0)
                region += ';' + QByteArray::number(regionBottom);
            parts.inject((region + 'r').constData());
            VTermPos home;
            vterm_state_get_cursorpos(state, &home);
            origin = home.row;
        } else {
            parts.parser.resetRegion();
        }
    }
    const QByteArray move = QByteArrayLiteral("\x1b[") + QByteArray::number(qMax(0, cursorRow - origin) + 1) + ';'
        + QByteArray::number(cursorColumn + 1) + 'H';
    parts.inject(move.constData());
    if (placed.waiting && cursorRow == placed.cursorRow - overflow) {
        // libvterm waits to wrap only after printing at the last column: the character there
        // is printed again, in its own look, and the program's look put back.
        const std::vector<VTermScreenCell> &row = placed.cells[size_t(cursorRow)];
        int at = columns - 1;
        if (at > 0 && row[size_t(at)].chars[0] == kRightHalf)
            --at;
        const VTermScreenCell &cell = row[size_t(at)];
        QByteArray again = QByteArrayLiteral("\x1b[") + QByteArray::number(at + 1) + 'G' + lookSequence(cell.attrs, cell.fg, cell.bg);
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
            again += QString::fromUcs4(reinterpret_cast<const char32_t *>(cell.chars) + i, 1).toUtf8();
        again += penSequence(state);
        parts.inject(again.constData());
    }
    takeRun();
    m_rebuilding = false;
    m_resizing = false;

    m_linkGrid.assign(size_t(rows) * size_t(columns), 0);
    if (m_gridHasLinks)
        for (int r = 0; r < rows; ++r)
            std::copy(placed.links[size_t(r)].begin(), placed.links[size_t(r)].end(),
                      m_linkGrid.begin() + qsizetype(r) * columns);
    m_rows = rows;
    m_columns = columns;
    m_rowChanged.assign(size_t(rows), 1);
    m_changed = true;
    keepStateOnScreen();
}

void TerminalScreen::keepStateOnScreen()
{
    // libvterm 0.1.4 leaves the cursor above the screen when it pushes rows off the top, a
    // scroll region below it when the screen shrinks, and puts a cursor saved before a shrink
    // back where it was; the next output then writes out of bounds.
    Parts &parts = *m_parts;
    const int regionBottom = parts.parser.regionBottom() < 0 ? m_rows : parts.parser.regionBottom();
    const bool regionFits = parts.parser.regionTop() < regionBottom && regionBottom <= m_rows;
    VTermState *state = vterm_obtain_state(parts.vt);
    auto cursorFits = [&] {
        VTermPos pos;
        vterm_state_get_cursorpos(state, &pos);
        return pos.row >= 0 && pos.row < m_rows && pos.col >= 0 && pos.col < m_columns;
    };
    if (regionFits && cursorFits())
        return;
    if (!regionFits) {
        // DECSTBM without arguments: the whole screen, the cursor home.
        parts.inject("\x1b[r");
        parts.parser.resetRegion();
    }
    if (!cursorFits()) {
        // Every control sequence libvterm acts on ends by bounding the cursor; a status
        // request changes nothing else, and its reply is not the program's to read.
        parts.muted = true;
        parts.inject("\x1b[5n");
        parts.muted = false;
    }
}

void TerminalScreen::key(const TerminalKeyAction &action)
{
    const auto mods = VTermModifier(action.vtermModifiers);
    if (action.kind == TerminalKeyAction::Key)
        vterm_keyboard_key(m_parts->vt, VTermKey(action.vtermKey), mods);
    else if (action.kind == TerminalKeyAction::Character && action.character != U' '
             && (mods & ~VTERM_MOD_SHIFT) == VTERM_MOD_ALT && m_output) {
        // Alt alone is ESC before the character; libvterm 0.1.4 writes the character's low byte
        // after it, where a character beyond ASCII needs its UTF-8.
        const QByteArray bytes = '\x1b' + QStringView(QChar::fromUcs4(action.character)).toUtf8();
        m_output(bytes.constData(), size_t(bytes.size()));
    } else if (action.kind == TerminalKeyAction::Character) {
        vterm_keyboard_unichar(m_parts->vt, uint32_t(action.character), mods);
    }
}

void TerminalScreen::paste(const QByteArray &cleanText)
{
    vterm_keyboard_start_paste(m_parts->vt);
    if (m_output && !cleanText.isEmpty())
        m_output(cleanText.constData(), size_t(cleanText.size()));
    vterm_keyboard_end_paste(m_parts->vt);
}

void TerminalScreen::publish(TerminalFrame &frame)
{
    if (frame.rows != m_rows || frame.columns != m_columns) {
        frame.rows = m_rows;
        frame.columns = m_columns;
        frame.lines = QList<TerminalScreenLine>(m_rows);
        std::fill(m_rowChanged.begin(), m_rowChanged.end(), 1);
    }
    if (!m_gridHasLinks && m_changed)
        std::fill(m_rowChanged.begin(), m_rowChanged.end(), 1);
    for (int r = 0; r < m_rows; ++r) {
        if (!m_rowChanged[size_t(r)])
            continue;
        m_rowChanged[size_t(r)] = 0;
        TerminalScreenLine line(m_columns);
        TerminalScreenCell *cells = line.data();
        const quint16 *links = m_linkGrid.data() + size_t(r) * size_t(m_columns);
        VTermScreenCell raw[2] = {};
        TerminalScrollback::Style style;
        for (int c = 0; c < m_columns; ++c) {
            VTermScreenCell &cell = raw[c & 1];
            vterm_screen_get_cell(m_parts->screen, VTermPos{r, c}, &cell);
            // As in the capture: the look is converted only where it changes.
            if (c == 0 || !(lookOf(cell) == lookOf(raw[(c & 1) ^ 1])))
                style = styleOf(&cell);
            cells[c] = convert(&cell, style);
            cells[c].link = links[c];
        }
        frame.lines[r] = std::move(line);
    }
    // As libvterm has it: after a saved cursor is put back, or the screen shrinks, it bounds the
    // cursor without telling when the bounded place is where the sequence began.
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(m_parts->vt), &cursor);
    frame.cursor = QPoint(cursor.col, cursor.row);
    frame.cursorVisible = m_cursorVisible;
    frame.cursorBlinks = m_cursorBlinks;
    frame.cursorShape = m_cursorShape;
    if (frame.links.size() != m_links.size())
        frame.links = m_links;
    m_changed = false;
}

} // namespace kelvane
