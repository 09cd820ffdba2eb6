#include "TerminalParser.h"

#include <QtCore/QChar>
#include <QtCore/QtGlobal>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

namespace kelvane {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr char kReplacement[] = "\xef\xbf\xbd";
constexpr char kAlignment[] = "\x1b#8";
constexpr char kReset[] = "\x1b" "c";
// Text longer than this between two alignment fills is not looked at: no screen is that wide.
constexpr size_t kMaxFillRun = 1024;

// Bytes that go to libvterm as they come while in text: printable ASCII, and the controls from
// BEL to CR, which libvterm acts on (it acts on SO and SI too, which change the set in use).
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x07; c <= 0x0d; ++c)
        plain[size_t(c)] = true;
    for (int c = 0x20; c < 0x7f; ++c)
        plain[size_t(c)] = true;
    return plain;
}();

// Whether each of the eight bytes is printable ASCII: none below 0x20, none from 0x7f on.
constexpr bool allPrintable(quint64 eight)
{
    constexpr quint64 kOnes = 0x0101010101010101ull;
    constexpr quint64 kHighs = 0x8080808080808080ull;
    return ((((eight - 0x20 * kOnes) & ~eight) | (eight + kOnes) | eight) & kHighs) == 0;
}
static_assert(allPrintable(0x2020202020202020ull) && allPrintable(0x7e7e7e7e7e7e7e7eull)
              && !allPrintable(0x2020202020201f20ull) && !allPrintable(0x207f202020202020ull)
              && !allPrintable(0x80202020202020ffull) && !allPrintable(0x2020200a20202020ull));

bool isFinal(unsigned char c)
{
    return c >= 0x40 && c <= 0x7e;
}

bool isIntermediate(unsigned char c)
{
    return c >= 0x20 && c <= 0x2f;
}

// The most a sequence begun in an earlier feed writes out at its end: a CSI of all its arguments
// at their largest.
constexpr qsizetype kMaxSequence = 8 + TerminalParser::kMaxArguments * 6;

// The status requests libvterm answers (DECRQSS); any other device control string is dropped.
bool answeredRequest(const QByteArray &body)
{
    return body == "$qm" || body == "$qr" || body == "$qs" || body == "$q q" || body == "$q\"q";
}

// What libvterm 0.1.4 joins to the character before it (its table of combining characters,
// which it takes from Unicode 5.0), first and last of each range.
struct Range
{
    char32_t first;
    char32_t last;
};
constexpr Range kJoining[] = {
    {0x300, 0x36f}, {0x483, 0x486}, {0x488, 0x489}, {0x591, 0x5bd}, {0x5bf, 0x5bf}, {0x5c1, 0x5c2},
    {0x5c4, 0x5c5}, {0x5c7, 0x5c7}, {0x600, 0x603}, {0x610, 0x615}, {0x64b, 0x65e}, {0x670, 0x670},
    {0x6d6, 0x6e4}, {0x6e7, 0x6e8}, {0x6ea, 0x6ed}, {0x70f, 0x70f}, {0x711, 0x711}, {0x730, 0x74a},
    {0x7a6, 0x7b0}, {0x7eb, 0x7f3}, {0x901, 0x902}, {0x93c, 0x93c}, {0x941, 0x948}, {0x94d, 0x94d},
    {0x951, 0x954}, {0x962, 0x963}, {0x981, 0x981}, {0x9bc, 0x9bc}, {0x9c1, 0x9c4}, {0x9cd, 0x9cd},
    {0x9e2, 0x9e3}, {0xa01, 0xa02}, {0xa3c, 0xa3c}, {0xa41, 0xa42}, {0xa47, 0xa48}, {0xa4b, 0xa4d},
    {0xa70, 0xa71}, {0xa81, 0xa82}, {0xabc, 0xabc}, {0xac1, 0xac5}, {0xac7, 0xac8}, {0xacd, 0xacd},
    {0xae2, 0xae3}, {0xb01, 0xb01}, {0xb3c, 0xb3c}, {0xb3f, 0xb3f}, {0xb41, 0xb43}, {0xb4d, 0xb4d},
    {0xb56, 0xb56}, {0xb82, 0xb82}, {0xbc0, 0xbc0}, {0xbcd, 0xbcd}, {0xc3e, 0xc40}, {0xc46, 0xc48},
    {0xc4a, 0xc4d}, {0xc55, 0xc56}, {0xcbc, 0xcbc}, {0xcbf, 0xcbf}, {0xcc6, 0xcc6}, {0xccc, 0xccd},
    {0xce2, 0xce3}, {0xd41, 0xd43}, {0xd4d, 0xd4d}, {0xdca, 0xdca}, {0xdd2, 0xdd4}, {0xdd6, 0xdd6},
    {0xe31, 0xe31}, {0xe34, 0xe3a}, {0xe47, 0xe4e}, {0xeb1, 0xeb1}, {0xeb4, 0xeb9}, {0xebb, 0xebc},
    {0xec8, 0xecd}, {0xf18, 0xf19}, {0xf35, 0xf35}, {0xf37, 0xf37}, {0xf39, 0xf39}, {0xf71, 0xf7e},
    {0xf80, 0xf84}, {0xf86, 0xf87}, {0xf90, 0xf97}, {0xf99, 0xfbc}, {0xfc6, 0xfc6}, {0x102d, 0x1030},
    {0x1032, 0x1032}, {0x1036, 0x1037}, {0x1039, 0x1039}, {0x1058, 0x1059}, {0x1160, 0x11ff}, {0x135f, 0x135f},
    {0x1712, 0x1714}, {0x1732, 0x1734}, {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17b4, 0x17b5}, {0x17b7, 0x17bd},
    {0x17c6, 0x17c6}, {0x17c9, 0x17d3}, {0x17dd, 0x17dd}, {0x180b, 0x180d}, {0x18a9, 0x18a9}, {0x1920, 0x1922},
    {0x1927, 0x1928}, {0x1932, 0x1932}, {0x1939, 0x193b}, {0x1a17, 0x1a18}, {0x1b00, 0x1b03}, {0x1b34, 0x1b34},
    {0x1b36, 0x1b3a}, {0x1b3c, 0x1b3c}, {0x1b42, 0x1b42}, {0x1b6b, 0x1b73}, {0x1dc0, 0x1dca}, {0x1dfe, 0x1dff},
    {0x200b, 0x200f}, {0x202a, 0x202e}, {0x2060, 0x2063}, {0x206a, 0x206f}, {0x20d0, 0x20ef}, {0x302a, 0x302f},
    {0x3099, 0x309a}, {0xa806, 0xa806}, {0xa80b, 0xa80b}, {0xa825, 0xa826}, {0xfb1e, 0xfb1e}, {0xfe00, 0xfe0f},
    {0xfe20, 0xfe23}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0x10a01, 0x10a03}, {0x10a05, 0x10a06}, {0x10a0c, 0x10a0f},
    {0x10a38, 0x10a3a}, {0x10a3f, 0x10a3f}, {0x1d167, 0x1d169}, {0x1d173, 0x1d182}, {0x1d185, 0x1d18b}, {0x1d1aa, 0x1d1ad},
    {0x1d242, 0x1d244}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xe0100, 0xe01ef},
};

// DEC's line drawing set from 0x60 on, as libvterm 0.1.4 has it (below 0x60 it is ASCII).
constexpr char32_t kDrawing[] = {
    0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2424, 0x240b, 0x2518, 0x2510,
    0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534, 0x252c,
    0x2502, 0x2a7d, 0x2a7e, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};
static_assert(std::size(kDrawing) == 0x7f - 0x60);

} // namespace

bool TerminalParser::joinsPrevious(char32_t code)
{
    if (code < kJoining[0].first)
        return false;
    const auto *after = std::upper_bound(std::begin(kJoining), std::end(kJoining), code,
                                         [](char32_t c, const Range &range) { return c < range.first; });
    return code <= (after - 1)->last;
}

TerminalParser::Step TerminalParser::feed(const char *bytes, size_t length, int rows, QByteArray &out)
{
    // Room for the worst: each byte a replacement character, a sequence begun before, a fill waiting.
    const qsizetype base = out.size();
    out.resize(base + m_held.size() + qsizetype(length) * 3 + kMaxSequence + 3);
    m_begin = out.data();
    m_at = m_begin + base;
    m_textFrom = -1;
    size_t i = 0;
    const Waiting waiting = std::exchange(m_waiting, Waiting::None);
    // libvterm has had all before the stop: the screen can say where its cursor stands.
    const bool fits = waiting != Waiting::None && m_textFits
        && m_textFits(m_fillRun, waiting == Waiting::Fill && m_fillAfterText);
    if (waiting == Waiting::Fill && !fits) {
        // A stop came after it, so nothing is held back.
        put(kAlignment, 3);
        m_lastFill = Fill::Alignment;
    } else if (waiting == Waiting::Reset && fits && size_t(m_fillRun) <= length) {
        // The next reset undoes all the text does, as it wraps nowhere.
        const auto *text = reinterpret_cast<const uchar *>(bytes);
        if (std::all_of(text, text + m_fillRun, [](uchar c) { return c >= 0x20 && c < 0x7f; }))
            i = size_t(m_fillRun);
    }
    if (!m_held.isEmpty()) {
        // In the same write as what follows, so libvterm sees any marks after it with it.
        m_textFrom = base;
        m_lastFill = Fill::None;
        put(m_held.constData(), size_t(m_held.size()));
        m_held.clear();
    }
    auto done = [&](Step step) {
        if (step.stop == Stop::None && m_textFrom >= 0) {
            // At most a character and the marks a cell keeps.
            m_held = QByteArray(m_begin + m_textFrom, (m_at - m_begin) - m_textFrom);
            m_at = m_begin + m_textFrom;
        }
        Q_ASSERT(m_at <= m_begin + out.size());
        out.resize(m_at - m_begin);
        m_begin = m_at = nullptr;
        return step;
    };

    while (i < length) {
        // In a set other than ASCII each character is looked up on its own.
        if (m_state == State::Ground && m_utf8Need == 0 && m_single == 0 && m_sets[m_shift] == Set::Ascii) {
            // Output is mostly text: a run of it goes out whole, found eight bytes at a time.
            const size_t start = i;
            for (quint64 eight; i + 8 <= length; i += 8) {
                std::memcpy(&eight, bytes + i, 8);
                if (!allPrintable(eight))
                    break;
            }
            while (i < length && kPlain[uchar(bytes[i])])
                ++i;
            if (i > start) {
                put(bytes + start, i - start);
                m_lastFill = Fill::None;
                // Controls print nothing and leave the last character as it was.
                if (uchar(bytes[i - 1]) >= 0x20) {
                    m_repeatable = true;
                    m_bareMark = false;
                    m_textFrom = (m_at - m_begin) - 1;
                    m_marks = 0;
                } else {
                    m_textFrom = -1;
                    for (size_t j = i - 1; j > start; --j) {
                        if (uchar(bytes[j - 1]) >= 0x20) {
                            m_repeatable = true;
                            m_bareMark = false;
                            break;
                        }
                    }
                }
                if (i == length)
                    break;
            }
        }
        const auto c = uchar(bytes[i]);
        if (m_state == State::Ground) {
            if (m_utf8Need > 0 && c >= 0x20 && c < 0x7f) {
                // It cuts a character short, and is then taken as text.
                endUtf8();
                continue;
            }
            ++i;
            utf8Byte(c);
            continue;
        }
        ++i;
        m_ahead = bytes + i;
        m_aheadEnd = bytes + length;
        const Stop stop = sequenceByte(c, rows);
        if (stop != Stop::None)
            return done({i, stop});
    }
    return done({length, Stop::None});
}

void TerminalParser::flush(QByteArray &out)
{
    if (std::exchange(m_waiting, Waiting::None) == Waiting::Fill)
        out.append(kAlignment, 3);
    out.append(m_held);
    m_held.clear();
    m_lastFill = Fill::None;
}

void TerminalParser::executeControl(unsigned char c)
{
    // SO and SI choose the set in use, which is ours to apply: libvterm reads all as UTF-8.
    if (c == 0x0e || c == 0x0f) {
        m_shift = c == 0x0e ? 1 : 0;
        return;
    }
    // libvterm acts on BEL to CR; the other C0 controls do nothing there, NUL and DEL included.
    if (c >= 0x07 && c <= 0x0d) {
        put(char(c));
        endText();
    }
}

char32_t TerminalParser::inSet(unsigned char c)
{
    const Set set = m_sets[m_single ? m_single : m_shift];
    m_single = 0;
    if (set == Set::British)
        return c == '#' ? U'\u00a3' : c;
    if (set == Set::Drawing && c >= 0x60)
        return kDrawing[c - 0x60];
    return c;
}

void TerminalParser::endUtf8()
{
    // A character cut short by a control, an escape or a byte that cannot follow.
    beginCharacter(0xfffd);
    put(kReplacement, 3);
    m_utf8Need = 0;
    m_utf8Length = 0;
    m_repeatable = false;
}

void TerminalParser::utf8Byte(unsigned char c)
{
    if (m_utf8Need > 0) {
        if ((c & 0xc0) == 0x80) {
            m_utf8[m_utf8Length++] = char(c);
            m_utf8Code = (m_utf8Code << 6) | (c & 0x3f);
            if (--m_utf8Need > 0)
                return;
            static constexpr char32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
            const char32_t code = m_utf8Code;
            const int length = m_utf8Length;
            m_utf8Length = 0;
            // C1 controls encoded as characters: libvterm prints them with a width of -1,
            // stepping the cursor back off the screen. They are not acted on either, and leave
            // the last character printed as it was.
            if (code >= 0x80 && code < 0xa0)
                return;
            m_repeatable = false;
            if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code == 0xfffe
                || code == 0xffff) {
                beginCharacter(0xfffd);
                put(kReplacement, 3);
                return;
            }
            m_single = 0;
            if (beginCharacter(code))
                put(m_utf8, size_t(length));
            return;
        }
        endUtf8();
    }
    if (c >= 0x80) {
        int need = 0;
        if (c >= 0xc2 && c <= 0xdf)
            need = 1;
        else if (c >= 0xe0 && c <= 0xef)
            need = 2;
        else if (c >= 0xf0 && c <= 0xf4)
            need = 3;
        if (need == 0) {
            // A stray continuation, an overlong lead or a byte that never occurs in UTF-8.
            beginCharacter(0xfffd);
            put(kReplacement, 3);
            m_repeatable = false;
            return;
        }
        m_utf8[0] = char(c);
        m_utf8Length = 1;
        m_utf8Need = need;
        m_utf8Code = c & (0x3f >> need);
        return;
    }
    if (c == kEsc) {
        m_state = State::Escape;
        m_intermediates = 0;
    } else if (c < 0x20) {
        executeControl(c);
    } else if (c != 0x7f) {
        const char32_t code = inSet(c);
        beginCharacter(code);
        // The sets' characters are all of the Basic Multilingual Plane: three bytes at most.
        if (code < 0x80) {
            put(char(c));
        } else if (code < 0x800) {
            put(char(0xc0 | (code >> 6)));
            put(char(0x80 | (code & 0x3f)));
        } else {
            put(char(0xe0 | (code >> 12)));
            put(char(0x80 | ((code >> 6) & 0x3f)));
            put(char(0x80 | (code & 0x3f)));
        }
        // One column wide, as the sets' characters all are: a repeat of it ends.
        m_repeatable = true;
    }
}

void TerminalParser::beginCsi()
{
    m_state = State::CsiEntry;
    m_leader = 0;
    m_intermediates = 0;
    m_argumentCount = 1;
    m_arguments[0] = -1;
}

TerminalParser::Stop TerminalParser::sequenceByte(unsigned char c, int rows)
{
    const bool inString = m_state == State::Osc || m_state == State::Dcs || m_state == State::IgnoredString;
    // What acts in every state.
    if (c == 0x18 || c == 0x1a) {
        m_state = State::Ground;
        m_stringEscape = false;
        return Stop::None;
    }
    if (c == 0x00 || c == 0x7f)
        return Stop::None;
    if (c == kEsc) {
        if (inString) {
            m_stringEscape = true;
        } else {
            m_state = State::Escape;
            m_intermediates = 0;
        }
        return Stop::None;
    }
    if (inString && (c == 0x07 || (m_stringEscape && c == '\\'))) {
        m_stringEscape = false;
        const State ended = m_state;
        m_state = State::Ground;
        if (ended == State::Osc && m_body.startsWith("8;")) {
            // The link applies from here: nothing before it waits, no fill under it is a repeat.
            endText();
            return Stop::Link;
        }
        if (ended == State::Dcs && !m_bodyOverflow && answeredRequest(m_body)) {
            put("\x1bP", 2);
            put(m_body.constData(), size_t(m_body.size()));
            put("\x1b\\", 2);
            endText();
        }
        return Stop::None;
    }
    if (c < 0x20) {
        // libvterm acts on a control inside a sequence or a string without ending it; the
        // strings it does not know it has already ended.
        if (m_state != State::IgnoredString)
            executeControl(c);
        return Stop::None;
    }
    if (m_stringEscape) {
        // ESC and anything but a backslash: the string is abandoned, an escape begins.
        m_stringEscape = false;
        m_state = State::Escape;
        m_intermediates = 0;
    }

    switch (m_state) {
    case State::Ground:
        utf8Byte(c);
        return Stop::None;
    case State::Escape:
        // A byte above ASCII neither ends an escape nor belongs to it: ignored, as libvterm
        // ignores it (and as DEC's parsers take 0xff for DEL).
        if (c >= 0x80)
            return Stop::None;
        if (c == '[') {
            beginCsi();
        } else if (c == ']' || c == 'P') {
            m_state = c == ']' ? State::Osc : State::Dcs;
            m_body.clear();
            m_bodyOverflow = false;
        } else if (c == 'X' || c == '^' || c == '_') {
            m_state = State::IgnoredString;
        } else if (isIntermediate(c)) {
            m_state = State::EscapeIntermediate;
            m_intermediate = c;
            m_intermediates = 1;
        } else {
            return escapeFinal(c);
        }
        return Stop::None;
    case State::EscapeIntermediate:
        if (c >= 0x80)
            return Stop::None;
        if (isIntermediate(c)) {
            ++m_intermediates;
            return Stop::None;
        }
        return escapeFinal(c);
    case State::CsiEntry:
        if (c >= 0x3c && c <= 0x3f) {
            m_leader = c;
            m_state = State::CsiParam;
            return Stop::None;
        }
        m_state = State::CsiParam;
        [[fallthrough]];
    case State::CsiParam:
        if (c >= '0' && c <= '9') {
            int &argument = m_arguments[m_argumentCount - 1];
            argument = qMin(kMaxArgument, qMax(0, argument) * 10 + (c - '0'));
        } else if (c == ';' || c == ':') {
            // libvterm keeps 16 arguments and writes a 17th past them.
            if (m_argumentCount == kMaxArguments) {
                m_state = State::CsiIgnore;
            } else {
                m_separators[m_argumentCount] = char(c);
                m_arguments[m_argumentCount++] = -1;
            }
        } else if (isIntermediate(c)) {
            m_state = State::CsiIntermediate;
            m_intermediate = c;
            m_intermediates = 1;
        } else if (isFinal(c)) {
            return csiFinal(c, rows);
        } else {
            // A leader after the first byte, or a byte above ASCII.
            m_state = State::CsiIgnore;
        }
        return Stop::None;
    case State::CsiIntermediate:
        // libvterm acts on one intermediate byte at most.
        if (isFinal(c))
            return csiFinal(c, rows);
        m_state = State::CsiIgnore;
        return Stop::None;
    case State::CsiIgnore:
        if (isFinal(c))
            m_state = State::Ground;
        return Stop::None;
    case State::Osc:
    case State::Dcs:
        if (m_body.size() < (m_state == State::Osc ? kMaxOscBody : kMaxDcsBody))
            m_body.append(char(c));
        else
            m_bodyOverflow = true;
        return Stop::None;
    case State::IgnoredString:
        return Stop::None;
    }
    return Stop::None;
}

size_t TerminalParser::textBefore(const char *sequence) const
{
    const size_t length = std::strlen(sequence);
    const char *p = m_ahead;
    while (p < m_aheadEnd && size_t(p - m_ahead) <= kMaxFillRun && uchar(*p) >= 0x20 && uchar(*p) < 0x7f)
        ++p;
    if (p == m_ahead || size_t(p - m_ahead) > kMaxFillRun || size_t(m_aheadEnd - p) < length
        || std::memcmp(p, sequence, length) != 0)
        return 0;
    return size_t(p - m_ahead);
}

TerminalParser::Stop TerminalParser::escapeFinal(unsigned char c)
{
    m_state = State::Ground;
    // libvterm knows no escape of two intermediates, and opens a CSI, an OSC or a DCS at
    // their introducer even after an intermediate; a lone ST ends nothing.
    if (m_intermediates > 1 || (m_intermediates == 1 && (c == '[' || c == ']' || c == 'P'))
        || (m_intermediates == 0 && c == '\\'))
        return Stop::None;
    const Fill fill = m_intermediates == 0 && c == 'c'                         ? Fill::Reset
        : m_intermediates == 1 && m_intermediate == '#' && c == '8' ? Fill::Alignment
                                                                     : Fill::None;
    // A fill again, straight after itself, leaves the screen as it is (and a reset's stop has
    // been acted on).
    if (fill != Fill::None && fill == m_lastFill) {
        // The text between it and a reset after it may go as well.
        if (fill == Fill::Reset && !m_bareMark && (m_fillRun = int(textBefore(kReset))) > 0) {
            m_waiting = Waiting::Reset;
            return Stop::ResetBeforeText;
        }
        return Stop::None;
    }
    if (fill == Fill::Alignment && (m_fillRun = int(textBefore(kAlignment))) > 0) {
        // "ESC # 8 text ESC # 8", as a test pattern in a loop prints it.
        m_fillAfterText = m_textFrom >= 0;
        endText();
        m_waiting = Waiting::Fill;
        return Stop::WriteOut;
    }
    // The character sets are applied here, and libvterm never hears of them: once it has a set
    // designated it reads text with that set's single-byte table, which ends its text at the first
    // byte beyond ASCII, so a mark after a letter at the last column would go to the next line.
    if (m_intermediates == 1 && m_intermediate >= '(' && m_intermediate <= '+') {
        // G0 to G3: ASCII, or DEC's line drawing or the British set, the others libvterm has.
        Set &set = m_sets[m_intermediate - '('];
        if (c == 'B' || c == '0' || c == 'A')
            set = c == 'B' ? Set::Ascii : c == '0' ? Set::Drawing : Set::British;
        return Stop::None;
    }
    if (m_intermediates == 0 && (c == 'n' || c == 'o')) {
        m_shift = c == 'n' ? 2 : 3; // LS2, LS3
        return Stop::None;
    }
    if (m_intermediates == 0 && (c == 'N' || c == 'O')) {
        m_single = c == 'N' ? 2 : 3; // SS2, SS3: the next character only
        return Stop::None;
    }
    put(char(kEsc));
    if (m_intermediates == 1)
        put(char(m_intermediate));
    put(char(c));
    endText();
    m_lastFill = fill;
    if (fill == Fill::Reset) {
        // RIS: the whole terminal back to its start.
        resetRegion();
        m_repeatable = false;
        std::fill(std::begin(m_sets), std::end(m_sets), Set::Ascii);
        m_shift = 0;
        m_single = 0;
        if (m_bareMark || (m_fillRun = int(textBefore(kReset))) == 0)
            return Stop::CursorRestored;
        m_waiting = Waiting::Reset;
        return Stop::ResetBeforeText;
    }
    return m_intermediates == 0 && c == '8' ? Stop::CursorRestored : Stop::None;
}

TerminalParser::Stop TerminalParser::csiFinal(unsigned char c, int rows)
{
    m_state = State::Ground;
    const bool plain = m_leader == 0 && m_intermediates == 0;
    // A repeat after no character, or one of no width, never ends in libvterm.
    if (plain && c == 'b' && !m_repeatable)
        return Stop::None;
    const bool erase = plain && c == 'J' && m_argumentCount == 1 && m_arguments[0] == 2;
    if (erase && m_lastFill == Fill::Erase)
        return Stop::None;
    put(char(kEsc));
    put('[');
    if (m_leader)
        put(char(m_leader));
    for (int a = 0; a < m_argumentCount; ++a) {
        if (a > 0)
            put(m_separators[a]);
        int value = m_arguments[a];
        if (value < 0)
            continue;
        char digits[5];
        int n = 0;
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n > 0)
            put(digits[--n]);
    }
    if (m_intermediates)
        put(char(m_intermediate));
    put(char(c));
    endText();
    if (erase)
        m_lastFill = Fill::Erase;

    if (plain && c == 'r') {
        // DECSTBM, bounded as libvterm bounds it.
        int top = qBound(0, qMax(1, m_arguments[0]) - 1, rows);
        int bottom = m_argumentCount < 2 || m_arguments[1] < 0 ? -1 : m_arguments[1];
        if (top == 0 && bottom == rows)
            bottom = -1;
        else if (bottom > rows)
            bottom = rows;
        if ((bottom < 0 ? rows : bottom) <= top) {
            top = 0;
            bottom = -1;
        }
        m_regionTop = top;
        m_regionBottom = bottom;
        return Stop::None;
    }
    if (plain && c == 'u')
        return Stop::CursorRestored; // SCORC
    if (m_leader == '?' && m_intermediates == 0 && c == 'l')
        return Stop::CursorRestored; // leaving the alternate screen, DECRC by mode 1048
    return Stop::None;
}

} // namespace kelvane
