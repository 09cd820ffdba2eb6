/*
 * Packs lines of cells into blocks of up to kBlockLines lines and unpacks them on request. Lines
 * enter at the back, either built with beginLine(), setLook(), code() and endLine() or copied by
 * append(), and leave at either end: keepLast() drops the oldest, removeLast() the newest.
 * Dropping old lines first just advances m_first, which locate() adds to an index. A block that is
 * used up is emptied and kept in m_spare while that has room, for openBlock() to take up again.
 */
#include "TerminalScrollback.h"

namespace kelvane {

std::pair<const TerminalScrollback::Block *, int> TerminalScrollback::locate(qsizetype index) const
{
    // Every block but the last is full.
    const qsizetype at = m_first + index;
    return {&m_blocks[size_t(at / kBlockLines)], int(at % kBlockLines)};
}

TerminalScreenLine TerminalScrollback::line(qsizetype index) const
{
    if (index < 0 || index >= m_size)
        return {};
    const auto [block, line] = locate(index);
    const Start start = block->starts[size_t(line)];
    const Start end = block->end(line);
    TerminalScreenLine out(qsizetype(end.code - start.code));
    TerminalScreenCell *cells = out.data();
    const quint32 *codes = block->codes.data() + start.code;
    const char32_t *extras = block->extras.data() + start.extra;
    for (quint32 r = start.run; r < end.run; ++r) {
        const Run &run = block->runs[r];
        // A run stores just its first column, so it ends where the next run of the same line
        // begins, and the last one at the line's end.
        const quint32 to = r + 1 < end.run ? block->runs[r + 1].column : end.code - start.code;
        for (quint32 c = run.column; c < to; ++c) {
            TerminalScreenCell &cell = cells[c];
            const quint32 code = codes[c];
            cell.foreground = run.style.foreground;
            cell.background = run.style.background;
            cell.link = run.style.link;
            cell.attributes = run.style.attributes;
            if (code & kRightHalf) {
                cell.width = 0;
                continue;
            }
            cell.width = (code & kWide) ? 2 : 1;
            if (code & kExtra) {
                // kept[0] is the count that keepMarks() wrote, and the characters follow it.
                const char32_t *kept = extras + (code & kValueMask);
                std::copy_n(kept + 1, qMin<int>(int(kept[0]), TerminalScreenCell::kMaxChars), cell.chars);
            } else {
                cell.chars[0] = char32_t(code & kValueMask);
            }
        }
    }
    return out;
}

bool TerminalScrollback::continued(qsizetype index) const
{
    if (index < 0 || index >= m_size)
        return false;
    const auto [block, line] = locate(index);
    return block->starts[size_t(line)].continued;
}

void TerminalScrollback::removeLast()
{
    // The last remaining line goes through keepLast(), which also resets m_first.
    if (m_size == 1) {
        clear();
        return;
    }
    if (m_size == 0)
        return;
    --m_size;
    // The newest line is the last of the last block.
    Block &block = m_blocks.back();
    const Start start = block.starts.back();
    // The newest line's data lies at the end of each array, so cutting back to its start removes
    // it and nothing else.
    block.codes.resize(start.code);
    block.runs.resize(start.run);
    block.extras.resize(start.extra);
    block.starts.pop_back();
    // m_open may point into the block popped below; the next openBlock() sets it again.
    m_open = nullptr;
    if (block.starts.empty()) {
        block.clear();
        if (m_spare.size() < 2)
            m_spare.push_back(std::move(block));
        m_blocks.pop_back();
    }
}

quint32 TerminalScrollback::keepMarks(const quint32 *chars)
{
    std::vector<char32_t> &extras = m_open->extras;
    // The place counts from the line's start: with 7 extras in the block and the line starting at
    // 4, it is 3.
    const quint32 code = kExtra | (quint32(extras.size()) - m_open->starts.back().extra);
    int count = 1;
    while (count < TerminalScreenCell::kMaxChars && chars[count])
        ++count;
    extras.push_back(char32_t(count));
    extras.insert(extras.end(), chars, chars + count);
    return code;
}

void TerminalScrollback::append(const TerminalScrollback &other, qsizetype from)
{
    qsizetype i = qMax<qsizetype>(0, from);
    while (i < other.m_size) {
        // The lines of one block of other that the open block still takes, at once: runs' columns
        // and extras' places count from the line's own start, so they copy as they are.
        const auto [source, first] = other.locate(i);
        Block &block = openBlock();
        // Appending 300 lines, kept from place 0, to a block that holds 200 takes 56, then 200,
        // then 44.
        const int count = int(qMin<qsizetype>(other.m_size - i, qMin(source->lines() - first, kBlockLines - block.lines())));
        const Start start = source->starts[size_t(first)];
        const Start end = source->end(first + count - 1);
        const Start base{quint32(block.codes.size()), quint32(block.runs.size()), quint32(block.extras.size())};
        for (int line = first; line < first + count; ++line) {
            const Start at = source->starts[size_t(line)];
            block.starts.push_back(
                Start{base.code + at.code - start.code, base.run + at.run - start.run, base.extra + at.extra - start.extra,
                      at.continued});
        }
        block.codes.insert(block.codes.end(), source->codes.begin() + start.code, source->codes.begin() + end.code);
        block.runs.insert(block.runs.end(), source->runs.begin() + start.run, source->runs.begin() + end.run);
        block.extras.insert(block.extras.end(), source->extras.begin() + start.extra, source->extras.begin() + end.extra);
        m_size += count;
        i += count;
    }
}

void TerminalScrollback::keepLast(qsizetype count)
{
    count = qMax<qsizetype>(0, count);
    if (m_size <= count)
        return;
    // Keeping 700 of 1000 lines makes m_first 300; the loop then gives up one full block and
    // leaves 44.
    m_first += int(m_size - count);
    m_size = count;
    while (!m_blocks.empty() && (m_first >= m_blocks.front().lines() || m_size == 0)) {
        m_first -= m_blocks.front().lines();
        if (&m_blocks.front() == m_open)
            m_open = nullptr;
        m_blocks.front().clear();
        // The spares refill the last block as fast as the first empties.
        if (m_spare.size() < 2)
            m_spare.push_back(std::move(m_blocks.front()));
        m_blocks.pop_front();
    }
    if (m_blocks.empty())
        m_first = 0;
}

void TerminalScrollback::clear()
{
    keepLast(0);
}

} // namespace kelvane
