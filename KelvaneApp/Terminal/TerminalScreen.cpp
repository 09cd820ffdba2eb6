#include "TerminalScreen.h"

#include "Terminal/TerminalParser.h"

#include <vterm.h>

#include <algorithm>
#include <cstddef>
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
        case VTERM_PROP_ALTSCREEN: s->markAll(); break;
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
    nullptr, // popline: the scrollback stays where it is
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
    nullptr, // popline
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
    // libvterm pushes the top rows in order before it moves the rest up.
    const auto *row = static_cast<const VTermScreenCell *>(cells);
    const int gridRow = m_pushRow++;
    const quint16 *links = gridRow < m_rows && m_gridHasLinks ? m_linkGrid.data() + size_t(gridRow) * size_t(m_columns) : nullptr;
    const int linked = links ? qMin(columns, m_columns) : 0;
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
    m_scrolledOff.endLine();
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
    // libvterm pushes the rows that no longer fit from the top (counted by pushLine) and
    // redraws the rest, which is no new output: the links stay.
    m_pushRow = 0;
    m_resizing = true;
    vterm_set_size(m_parts->vt, rows, columns);
    takeRun();
    m_resizing = false;
    const int dropped = qMin(m_pushRow, m_rows);
    std::vector<quint16> grid(size_t(rows) * size_t(columns), 0);
    for (int r = 0; r < rows && r + dropped < m_rows; ++r)
        for (int c = 0; c < qMin(columns, m_columns); ++c)
            grid[size_t(r) * size_t(columns) + size_t(c)]
                = m_linkGrid[size_t(r + dropped) * size_t(m_columns) + size_t(c)];
    m_linkGrid = std::move(grid);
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
