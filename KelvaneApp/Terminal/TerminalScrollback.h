#pragma once

#include "Terminal/TerminalScreenCell.h"

#include <deque>
#include <vector>

namespace kelvane {

// Lines that scrolled off the screen, kept compactly: one code per cell (its character and
// width, or for a cell with combining marks, where its characters are kept) and the look in
// runs of cells alike, in blocks of lines whose storage is reused once their lines are dropped.
// A flood pushes a line for every line it prints, so adding one allocates nothing once the
// blocks have grown.
class TerminalScrollback final
{
public:
    static constexpr int kBlockLines = 256;

    struct Style
    {
        quint32 foreground = TerminalScreenCell::kDefaultColour;
        quint32 background = TerminalScreenCell::kDefaultColour;
        quint16 link = 0;
        quint8 attributes = 0;
        friend bool operator==(const Style &, const Style &) = default;
    };

    // A line is built as beginLine(cells), which gives its codes to fill, a look for each
    // column where it changes (from the left, the first always), and endLine(): `continued` when
    // the line's text goes on in the next line (it filled its row to the last column).
    quint32 *beginLine(int cells);
    void setLook(int column, const Style &style);
    // The code of a cell of the line begun last: `chars` holds up to TerminalScreenCell::kMaxChars
    // characters, ended early by a 0; a width of 0 is the right half of a wide character.
    [[nodiscard]] quint32 code(const quint32 *chars, int width);
    void endLine(bool continued = false)
    {
        m_open->starts.back().continued = continued;
        ++m_size;
    }

    [[nodiscard]] qsizetype size() const { return m_size; }
    [[nodiscard]] bool isEmpty() const { return m_size == 0; }
    [[nodiscard]] TerminalScreenLine line(qsizetype index) const;
    [[nodiscard]] bool continued(qsizetype index) const;
    // Drops the newest line (it goes back onto the screen).
    void removeLast();
    // Appends copies of other's lines from `from` on.
    void append(const TerminalScrollback &other, qsizetype from = 0);
    // Drops the oldest lines until at most `count` are left.
    void keepLast(qsizetype count);
    void clear();

private:
    // Cell codes: a character (21 bits) with these flags, or a blank cell as 0.
    static constexpr quint32 kWide = 1u << 29;
    static constexpr quint32 kRightHalf = 1u << 30;
    // The low bits are where the cell's characters start in the line's extras (a count, then them).
    static constexpr quint32 kExtra = 1u << 31;
    static constexpr quint32 kValueMask = kWide - 1;

    struct Run
    {
        Style style;
        quint16 column = 0;
    };
    // Where a line's codes, runs and extras begin in its block; it ends where the next begins.
    struct Start
    {
        quint32 code = 0;
        quint32 run = 0;
        quint32 extra = 0;
        bool continued = false;
    };
    struct Block
    {
        std::vector<quint32> codes;
        std::vector<Run> runs;
        std::vector<char32_t> extras;
        std::vector<Start> starts;
        [[nodiscard]] int lines() const { return int(starts.size()); }
        [[nodiscard]] Start end(int line) const
        {
            return line + 1 < lines() ? starts[size_t(line) + 1]
                                      : Start{quint32(codes.size()), quint32(runs.size()), quint32(extras.size())};
        }
        void reserveAs(const Block &other)
        {
            codes.reserve(other.codes.size());
            runs.reserve(other.runs.size());
            starts.reserve(other.starts.size());
        }
        void clear()
        {
            codes.clear();
            runs.clear();
            extras.clear();
            starts.clear();
        }
    };

    [[nodiscard]] std::pair<const Block *, int> locate(qsizetype index) const;
    // The block lines are added to, a new one when the last is full.
    Block &openBlock();
    [[nodiscard]] quint32 keepMarks(const quint32 *chars);

    std::deque<Block> m_blocks;
    std::vector<Block> m_spare; // dropped blocks, their storage kept for the next ones
    Block *m_open = nullptr; // the block of the line begun last
    int m_first = 0; // lines of the first block already dropped
    qsizetype m_size = 0;
};

inline TerminalScrollback::Block &TerminalScrollback::openBlock()
{
    if (m_blocks.empty() || m_blocks.back().lines() == kBlockLines) {
        if (m_spare.empty()) {
            // As large as the one before at once: growing a block step by step copies it each time.
            const Block *before = m_blocks.empty() ? nullptr : &m_blocks.back();
            m_blocks.emplace_back();
            if (before)
                m_blocks.back().reserveAs(*before);
        } else {
            m_blocks.push_back(std::move(m_spare.back()));
            m_spare.pop_back();
        }
    }
    m_open = &m_blocks.back();
    return *m_open;
}

inline quint32 *TerminalScrollback::beginLine(int cells)
{
    openBlock();
    const size_t from = m_open->codes.size();
    m_open->starts.push_back(Start{quint32(from), quint32(m_open->runs.size()), quint32(m_open->extras.size())});
    m_open->codes.resize(from + size_t(qMax(0, cells)));
    return m_open->codes.data() + from;
}

inline void TerminalScrollback::setLook(int column, const Style &style)
{
    if (m_open->runs.size() == m_open->starts.back().run || !(m_open->runs.back().style == style))
        m_open->runs.push_back(Run{style, quint16(column)});
}

inline quint32 TerminalScrollback::code(const quint32 *chars, int width)
{
    if (width == 0)
        return kRightHalf;
    const quint32 wide = width == 2 ? kWide : 0;
    if (chars[0] == 0 || chars[1] == 0)
        return (chars[0] & kValueMask) | wide;
    return keepMarks(chars) | wide;
}

} // namespace kelvane
