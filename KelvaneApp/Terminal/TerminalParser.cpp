#include "TerminalParser.h"

#include <QtCore/QChar>
#include <QtCore/QtGlobal>

#include <array>
#include <cstring>

namespace kelvane {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr char kReplacement[] = "\xef\xbf\xbd";
constexpr char kAlignment[] = "\x1b#8";
constexpr char kReset[] = "\x1b" "c";
// Text longer than this between two alignment fills is not looked at: no screen is that wide.
constexpr size_t kMaxFillRun = 1024;

// Bytes that go to libvterm as they come while in text: printable ASCII, and the controls from
// BEL to SI, which libvterm acts on.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x07; c <= 0x0f; ++c)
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

} // namespace

bool TerminalParser::joinsPrevious(char32_t code)
{
    if (code < 0x300)
        return code == 0xad;
    // U+06DE was an enclosing mark in the Unicode libvterm's table follows.
    if ((code >= 0x1160 && code <= 0x11ff) || code == 0x6de)
        return true;
    switch (QChar::category(code)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format: return true;
    default: return false;
    }
}

TerminalParser::Step TerminalParser::feed(const char *bytes, size_t length, int rows, QByteArray &out)
{
    // Room for the worst: each byte a replacement character, a sequence begun before, a fill waiting.
    const qsizetype base = out.size();
    out.resize(base + m_held.size() + qsizetype(length) * 3 + kMaxSequence + 3);
    m_begin = out.data();
    m_at = m_begin + base;
    m_textFrom = -1;
    if (m_fillWaiting) {
        // A stop came after it, so nothing is held back.
        put(kAlignment, 3);
        m_fillWaiting = false;
        m_lastFill = Fill::Alignment;
    }
    if (!m_held.isEmpty()) {
        // In the same write as what follows, so libvterm sees any marks after it with it.
        m_textFrom = base;
        m_lastFill = Fill::None;
        put(m_held.constData(), size_t(m_held.size()));
        m_held.clear();
    }
    auto done = [&](Step step) {
        if (step.stop == Stop::None && m_textFrom >= 0 && (m_at - m_begin) - m_textFrom <= kMaxHeld) {
            m_held = QByteArray(m_begin + m_textFrom, (m_at - m_begin) - m_textFrom);
            m_at = m_begin + m_textFrom;
        }
        Q_ASSERT(m_at <= m_begin + out.size());
        out.resize(m_at - m_begin);
        m_begin = m_at = nullptr;
        return step;
    };

    size_t i = 0;
    while (i < length) {
        if (m_state == State::Ground && m_utf8Need == 0) {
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
                    m_textFrom = (m_at - m_begin) - 1;
                } else {
                    m_textFrom = -1;
                    for (size_t j = i - 1; j > start; --j) {
                        if (uchar(bytes[j - 1]) >= 0x20) {
                            m_repeatable = true;
                            break;
                        }
                    }
                }
                if (i == length)
                    break;
            }
        }
        const auto c = uchar(bytes[i++]);
        if (m_state == State::Ground) {
            utf8Byte(c);
            continue;
        }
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
    if (m_fillWaiting) {
        out.append(kAlignment, 3);
        m_fillWaiting = false;
    }
    out.append(m_held);
    m_held.clear();
    m_lastFill = Fill::None;
}

void TerminalParser::executeControl(unsigned char c)
{
    // libvterm acts on BEL to SI; the other C0 controls do nothing there, NUL and DEL included.
    if (c >= 0x07 && c <= 0x0f) {
        put(char(c));
        endText();
    }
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
            beginCharacter(code);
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
        beginCharacter(c);
        put(char(c));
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
        if (fill == Fill::Reset && (m_fillRun = int(textBefore(kReset))) > 0)
            return Stop::ResetBeforeText;
        return Stop::None;
    }
    if (fill == Fill::Alignment && (m_fillRun = int(textBefore(kAlignment))) > 0) {
        // "ESC # 8 text ESC # 8", as a test pattern in a loop prints it.
        endText();
        m_fillWaiting = true;
        return Stop::FillBeforeText;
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
        return (m_fillRun = int(textBefore(kReset))) > 0 ? Stop::ResetBeforeText : Stop::CursorRestored;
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
