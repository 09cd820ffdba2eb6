#pragma once

#include <QtCore/QByteArray>

#include <cstddef>
#include <cstring>
#include <functional>

namespace kelvane {

// A program's output, parsed as a VT/ECMA-48 terminal parses it and written out again in a
// form libvterm 0.1.4 takes without fault: every sequence complete and 7-bit, arguments bounded
// in value and number, text as whole, valid UTF-8 without C1 controls, strings dropped apart
// from the status requests libvterm answers. libvterm is thus always back in text between two
// pieces of output, whatever the program sent and however the reads cut it: the last character
// of a piece is held back until the next piece shows whether combining marks follow it, which
// libvterm joins to it only within one write (the marks a cell keeps, further ones dropped). The
// character sets (designations, shifts) are applied here and kept from libvterm, which thus
// reads all text as UTF-8 and joins marks the same after any designation. Runs of
// the same screen-wide fill are written once, and where a fill or a reset comes again after a
// little text, the first fill or the text is left out when the screen says the text cannot wrap
// (libvterm writes each cell of a fill, and resets all it holds).
class TerminalParser final
{
public:
    static constexpr int kMaxArguments = 16;
    static constexpr int kMaxArgument = 65535;
    static constexpr int kMaxOscBody = 2048 + 16;
    static constexpr int kMaxDcsBody = 16;
    // The marks libvterm keeps with a character in its cell; further ones change nothing.
    static constexpr int kMaxMarks = 5;

    // Whether text of this many columns, written at libvterm's cursor as it stands, stays on the
    // cursor's line: asked after a fill or a reset that another follows after the text.
    // `afterText`: the last thing libvterm was given is a character it printed.
    using TextFits = std::function<bool(int columns, bool afterText)>;

    // Where feed() stopped early: the screen acts on what has been written so far, then goes on.
    enum class Stop {
        None,
        // An OSC 8 ended: oscBody() holds it.
        Link,
        // A saved cursor may have been put back (DECRC, SCORC, a DEC private mode reset), or the
        // terminal reset: the cursor may stand where the screen no longer reaches.
        CursorRestored,
        // What was written out goes to libvterm now, before the next feed: an alignment fill that
        // another follows after a run of printable ASCII and nothing else (the next feed writes it
        // out first thing unless the text fits, the second fill then leaving everything as the two
        // would have).
        WriteOut,
        // A reset (acted on as CursorRestored) that another follows after a run of printable
        // ASCII and nothing else: the next feed leaves the text out where it fits from the top
        // left corner, and the next reset is then a repeat.
        ResetBeforeText,
    };
    struct Step
    {
        size_t consumed = 0;
        Stop stop = Stop::None;
    };

    // Appends to `out` what libvterm is to be given of the bytes, up to the first stop.
    // `rows` is the screen's height, which bounds the scroll region as libvterm bounds it.
    // What was held back goes first.
    Step feed(const char *bytes, size_t length, int rows, QByteArray &out);
    // Whether the last feed ended in text, of which its last character is held back.
    [[nodiscard]] bool holdsBack() const { return !m_held.isEmpty(); }
    // Appends what is held back: no more output came for a while, or the screen is to act.
    void flush(QByteArray &out);
    // libvterm was given something besides this parser's output: a fill after it is no repeat.
    void forgetFill() { m_lastFill = Fill::None; }
    // Without it no text or fill is left out.
    void setTextFits(TextFits fits) { m_textFits = std::move(fits); }
    // Whether libvterm joins the character to the one before it: its marks, format characters
    // and Hangul's vowels and final consonants, as its table has them.
    [[nodiscard]] static bool joinsPrevious(char32_t code);

    [[nodiscard]] const QByteArray &oscBody() const { return m_body; }
    // The OSC was longer than kMaxOscBody: oscBody() holds only its start.
    [[nodiscard]] bool oscOverflow() const { return m_bodyOverflow; }

    // The scroll region libvterm holds (bottom -1: the last row, whatever the height).
    [[nodiscard]] int regionTop() const { return m_regionTop; }
    [[nodiscard]] int regionBottom() const { return m_regionBottom; }
    void resetRegion()
    {
        m_regionTop = 0;
        m_regionBottom = -1;
    }

private:
    enum class State {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiEntry,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        Osc,
        Dcs,
        // SOS, PM and APC: nothing of them reaches libvterm.
        IgnoredString,
    };

    // Screen-wide fills whose repeat, with nothing between, changes nothing.
    enum class Fill { None, Alignment, Erase, Reset };
    // What the last stop left for the next feed to decide, once libvterm has what came before.
    enum class Waiting { None, Fill, Reset };

    // A byte of a sequence (not text): the state machine proper.
    Stop sequenceByte(unsigned char c, int rows);
    void utf8Byte(unsigned char c);
    void endUtf8();
    Stop escapeFinal(unsigned char c);
    // The length of the printable ASCII between here and `sequence`, if only that stands
    // between them in this feed; 0 otherwise.
    [[nodiscard]] size_t textBefore(const char *sequence) const;
    Stop csiFinal(unsigned char c, int rows);
    void beginCsi();
    void executeControl(unsigned char c);
    // The character of the set in use (or the one a single shift chose) for printable ASCII.
    [[nodiscard]] char32_t inSet(unsigned char c);

    // Output, into the room feed() made in its `out`.
    void put(char c) { *m_at++ = c; }
    void put(const char *bytes, size_t length)
    {
        std::memcpy(m_at, bytes, length);
        m_at += length;
    }
    // A character begins at m_at: a new one, or a mark that joins the last one. False for a
    // mark past what a cell keeps, which is not written out.
    bool beginCharacter(char32_t code)
    {
        m_lastFill = Fill::None;
        if (m_textFrom >= 0 && joinsPrevious(code)) {
            if (m_marks == kMaxMarks)
                return false;
            ++m_marks;
            return true;
        }
        m_textFrom = m_at - m_begin;
        m_marks = 0;
        m_bareMark = joinsPrevious(code);
        return true;
    }
    // Anything else written out ends the text.
    void endText()
    {
        m_textFrom = -1;
        m_lastFill = Fill::None;
    }

    State m_state = State::Ground;
    // In a string, an ESC came: the next byte says whether it was ST.
    bool m_stringEscape = false;

    // UTF-8 in progress.
    char m_utf8[4] = {};
    int m_utf8Length = 0;
    int m_utf8Need = 0;
    char32_t m_utf8Code = 0;

    // Whether the last character libvterm printed is one a repeat (CSI b) may repeat:
    // printable ASCII. libvterm 0.1.4 repeats a character of no width forever.
    bool m_repeatable = false;

    // ESC or CSI in progress.
    unsigned char m_intermediate = 0;
    int m_intermediates = 0;
    unsigned char m_leader = 0;
    int m_arguments[kMaxArguments] = {};
    char m_separators[kMaxArguments] = {}; // before each argument after the first: ';' or ':'
    int m_argumentCount = 0;

    QByteArray m_body;
    bool m_bodyOverflow = false;

    // While feeding: the start of `out` and where the next byte goes.
    char *m_begin = nullptr;
    char *m_at = nullptr;
    // Where the last character written out begins, while nothing but text followed it; -1 for none.
    qsizetype m_textFrom = -1;
    // The marks written out with it.
    int m_marks = 0;
    QByteArray m_held;
    Fill m_lastFill = Fill::None;
    // The last character written out began with a mark: libvterm may have printed it alone, of
    // no width, and would then join a mark after a reset to it, where text between the resets
    // stops that. Text between resets is then kept.
    bool m_bareMark = false;
    // What feed() has not looked at yet, for a fill to look ahead in.
    const char *m_ahead = nullptr;
    const char *m_aheadEnd = nullptr;
    Waiting m_waiting = Waiting::None;
    int m_fillRun = 0;
    bool m_fillAfterText = false;
    TextFits m_textFits;

    // The character sets G0 to G3 as designated, the one in use, and the one a single shift
    // chose for the next character (0 for none).
    enum class Set : quint8 { Ascii, Drawing, British };
    Set m_sets[4] = {Set::Ascii, Set::Ascii, Set::Ascii, Set::Ascii};
    int m_shift = 0;
    int m_single = 0;

    int m_regionTop = 0;
    int m_regionBottom = -1;
};

} // namespace kelvane
