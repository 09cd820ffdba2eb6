#pragma once

#include "Base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QList>

#include <exception>
#include <optional>

namespace kelvane {

// A frame is a 4-byte big-endian payload length followed by the payload.
namespace WireFraming {

// The largest payload length a receiver accepts (16 MiB).
inline constexpr qsizetype maxFrameSize = 16'777'216;
// What a peer may send before it has authenticated: the preamble, the handshake messages and
// the first sealed message are all far smaller.
inline constexpr qsizetype unauthenticatedFrameSize = 8'192;

// Length header plus payload. The size is not compared with maxFrameSize: the receiver refuses
// oversize frames. Throws std::length_error for a payload the 32-bit header cannot express.
[[nodiscard]] QByteArray frame(QByteArrayView payload);

} // namespace WireFraming

// Turns received chunks back into whole frame payloads. One per receiving connection.
class FrameAccumulator final
{
public:
    class FramingError final : public Error
    {
    public:
        enum class Kind { frameTooLarge };

        [[nodiscard]] static FramingError frameTooLarge(qint64 length) { return FramingError(length); }

        [[nodiscard]] Kind kind() const { return Kind::frameTooLarge; }
        // The length declared by the refused frame's header.
        [[nodiscard]] qint64 length() const { return m_length; }
        [[nodiscard]] QString description() const override { return QStringLiteral("frame too large"); }

        friend bool operator==(const FramingError &a, const FramingError &b) { return a.m_length == b.m_length; }

    private:
        explicit FramingError(qint64 length) : m_length(length) { settleWhat(); }
        qint64 m_length;
    };

    explicit FrameAccumulator(qsizetype maxFrameSize);
    FrameAccumulator(const FrameAccumulator &) = delete;
    FrameAccumulator &operator=(const FrameAccumulator &) = delete;

    // Appends the chunk and returns every payload now complete, oldest first. Throws
    // FramingError as soon as a header declares more than maxFrameSize; the frames completed in
    // the same call are then dropped and the header stays, so later pushes throw again.
    QList<QByteArray> push(QByteArrayView chunk);

    // The same one frame at a time, for a receiver that holds back while its reader is behind:
    // append() keeps the bytes, takeFrame() returns the oldest complete payload, absent while
    // none is complete, and throws FramingError when the next header declares more than
    // maxFrameSize (the header stays).
    void append(QByteArrayView chunk);
    [[nodiscard]] std::optional<QByteArray> takeFrame();
    // The first length above the limit that a complete header among the bytes held declares.
    [[nodiscard]] std::optional<qint64> headerAbove(qsizetype limit) const;

    // Bytes received and not yet returned as frames.
    [[nodiscard]] QByteArray buffer() const { return m_buffer.mid(m_offset); }
    [[nodiscard]] qsizetype bufferedSize() const { return m_buffer.size() - m_offset; }
    [[nodiscard]] qsizetype bufferCapacity() const { return m_buffer.capacity(); }
    [[nodiscard]] qsizetype maxFrameSize() const { return m_maxFrameSize; }
    // Applies from the next push on, to the frame being received too.
    void setMaxFrameSize(qsizetype maxFrameSize) { m_maxFrameSize = maxFrameSize; }

private:
    void compact();

    QByteArray m_buffer;
    qsizetype m_offset = 0; // bytes at the front already returned by takeFrame()
    qsizetype m_maxFrameSize;
};

} // namespace kelvane
