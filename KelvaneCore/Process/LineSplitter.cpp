#include "LineSplitter.h"

#include <algorithm>

namespace kelvane {

QByteArray LineSplitter::cut(QByteArrayView line) const
{
    qsizetype keep = std::min(line.size(), m_limit);
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    for (int i = 0; i < 3 && keep > 0 && keep < line.size() && (quint8(line.at(keep)) & 0xC0) == 0x80; ++i)
        --keep;
    return line.first(keep).toByteArray() + QByteArray(kCutMark);
}

QList<QByteArray> LineSplitter::push(QByteArrayView chunk)
{
    std::lock_guard guard(m_lock);
    QList<QByteArray> lines;
    if (m_dropping) {
        const qsizetype lf = chunk.indexOf('\n');
        if (lf < 0)
            return lines;
        chunk = chunk.sliced(lf + 1);
        m_dropping = false;
    }
    m_buffer.append(chunk);
    qsizetype start = 0;
    while (true) {
        const qsizetype lf = m_buffer.indexOf('\n', std::max(start, m_scanned));
        if (lf < 0)
            break;
        qsizetype end = lf;
        if (end > start && m_buffer.at(end - 1) == '\r')
            --end;
        const QByteArrayView line = QByteArrayView(m_buffer).sliced(start, end - start);
        lines.append(m_limit > 0 && line.size() > m_limit ? cut(line) : line.toByteArray());
        start = lf + 1;
    }
    if (start > 0)
        m_buffer.remove(0, start);
    m_scanned = m_buffer.size();
    if (m_limit > 0 && m_buffer.size() > m_limit) {
        lines.append(cut(m_buffer));
        m_buffer = QByteArray();
        m_scanned = 0;
        m_dropping = true;
    }
    return lines;
}

std::optional<QByteArray> LineSplitter::drain()
{
    std::lock_guard guard(m_lock);
    m_scanned = 0;
    m_dropping = false;
    if (m_buffer.isEmpty())
        return std::nullopt;
    return std::exchange(m_buffer, QByteArray());
}

qsizetype LineSplitter::buffered()
{
    std::lock_guard guard(m_lock);
    return m_buffer.size();
}

} // namespace kelvane
