/*
 * Writes length-prefixed frames and cuts a received byte stream back into payloads.
 * FrameAccumulator keeps unread bytes in one buffer, which push() drains at once and append() with
 * takeFrame() drains frame by frame, advancing m_offset instead of shifting the buffer each time.
 */
#include "WireFraming.h"

#include <limits>
#include <stdexcept>

namespace kelvane {

namespace {

constexpr qsizetype kHeaderSize = 4;

quint32 readLength(const char *header)
{
    // Read as unsigned, since a plain char of 0x80 or more could be sign-extended and spoil the
    // sum. 00 00 01 02 gives 258.
    const auto *b = reinterpret_cast<const unsigned char *>(header);
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

} // namespace

QByteArray WireFraming::frame(QByteArrayView payload)
{
    const qsizetype n = payload.size();
    if (quint64(n) > std::numeric_limits<quint32>::max())
        throw std::length_error("frame payload does not fit a 32-bit length");
    QByteArray out;
    out.reserve(kHeaderSize + n);
    const auto length = quint32(n);
    // Each cast keeps the low 8 bits, so 258 is written as 00 00 01 02.
    out.append(char(length >> 24));
    out.append(char(length >> 16));
    out.append(char(length >> 8));
    out.append(char(length));
    out.append(payload);
    return out;
}

FrameAccumulator::FrameAccumulator(qsizetype maxFrameSize)
    : m_maxFrameSize(maxFrameSize)
{
}

QList<QByteArray> FrameAccumulator::push(QByteArrayView chunk)
{
    // The walk below starts at 0, so frames already returned by takeFrame() must be gone or they
    // would be returned again.
    compact();
    m_buffer.append(chunk);
    QList<QByteArray> frames;
    // Walk with an offset and drop the consumed front once, so many small frames in one chunk
    // do not shift the buffer once each.
    qsizetype offset = 0;
    const qsizetype size = m_buffer.size();
    while (size - offset >= kHeaderSize) {
        const qint64 length = readLength(m_buffer.constData() + offset);
        // Judged on the header alone, before the oversize payload has to be buffered.
        if (length > m_maxFrameSize) {
            m_buffer.remove(0, offset);
            throw FramingError::frameTooLarge(length);
        }
        if (size - offset - kHeaderSize < length)
            break;
        frames.append(QByteArray(m_buffer.constData() + offset + kHeaderSize, qsizetype(length)));
        // A zero length is a valid frame: it yields an empty payload and advances by the header's
        // 4 bytes.
        offset += kHeaderSize + length;
    }
    if (offset == size)
        m_buffer.clear();
    else if (offset > 0)
        m_buffer.remove(0, offset);
    return frames;
}

void FrameAccumulator::compact()
{
    if (m_offset == 0)
        return;
    if (m_offset == m_buffer.size())
        m_buffer.clear();
    else
        m_buffer.remove(0, m_offset);
    m_offset = 0;
}

void FrameAccumulator::append(QByteArrayView chunk)
{
    // The consumed front goes once it is the larger part, not once per frame taken.
    if (m_offset > 0 && m_offset >= m_buffer.size() - m_offset)
        compact();
    // With 100 bytes held, an offset of 60 has compacted first (60 >= 40), while one of 40 has
    // not.
    m_buffer.append(chunk);
}

std::optional<QByteArray> FrameAccumulator::takeFrame()
{
    const qsizetype left = m_buffer.size() - m_offset;
    if (left < kHeaderSize)
        return std::nullopt;
    const qint64 length = readLength(m_buffer.constData() + m_offset);
    if (length > m_maxFrameSize)
        throw FramingError::frameTooLarge(length);
    if (left - kHeaderSize < length)
        return std::nullopt;
    // A deep copy, so later changes to the buffer leave the returned payload alone.
    QByteArray payload(m_buffer.constData() + m_offset + kHeaderSize, qsizetype(length));
    m_offset += kHeaderSize + length;
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    return payload;
}

std::optional<qint64> FrameAccumulator::headerAbove(qsizetype limit) const
{
    qsizetype offset = m_offset;
    const qsizetype size = m_buffer.size();
    while (size - offset >= kHeaderSize) {
        const qint64 length = readLength(m_buffer.constData() + offset);
        if (length > limit)
            return length;
        // May step past the end when the last payload is incomplete: 10 bytes held with a declared
        // length of 20 give offset 24. The signed difference, -14, then ends the loop.
        offset += kHeaderSize + length;
    }
    return std::nullopt;
}

} // namespace kelvane
