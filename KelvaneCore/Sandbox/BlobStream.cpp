#include "BlobStream.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kelvane {

class BlobStream::Reader final : public LayerSource
{
public:
    explicit Reader(std::shared_ptr<BlobStream> stream)
        : m_stream(std::move(stream))
    {
    }

    qint64 read(char *into, qint64 capacity, QString *error) override
    {
        const qint64 got = m_stream->readAt(m_offset, into, capacity, error);
        if (got > 0)
            m_offset += got;
        return got;
    }

private:
    std::shared_ptr<BlobStream> m_stream;
    qint64 m_offset = 0;
};

BlobStream::~BlobStream()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void BlobStream::begin(int fd)
{
    const std::lock_guard lock(m_mutex);
    if (m_state != State::waiting) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_state = State::growing;
    m_changed.notify_all();
}

void BlobStream::grew(qint64 size)
{
    const std::lock_guard lock(m_mutex);
    if (m_state != State::growing || size <= m_size)
        return;
    m_size = size;
    m_changed.notify_all();
}

void BlobStream::succeed()
{
    const std::lock_guard lock(m_mutex);
    if (m_state != State::growing)
        return;
    m_state = State::good;
    m_changed.notify_all();
}

void BlobStream::fail(const QString &reason)
{
    const std::lock_guard lock(m_mutex);
    if (m_state == State::good || m_state == State::bad)
        return;
    m_state = State::bad;
    m_reason = reason;
    m_changed.notify_all();
}

std::unique_ptr<LayerSource> BlobStream::reader()
{
    return std::make_unique<Reader>(shared_from_this());
}

qint64 BlobStream::readAt(qint64 offset, char *into, qint64 capacity, QString *error)
{
    qint64 available = 0;
    int fd = -1;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] {
            return m_state == State::bad || m_state == State::good || (m_state == State::growing && m_size > offset);
        });
        if (m_state == State::bad) {
            *error = m_reason;
            return -1;
        }
        available = m_size - offset;
        fd = m_fd;
    }
    if (available <= 0)
        return 0;
    for (;;) {
        const ssize_t got = ::pread(fd, into, size_t(std::min(capacity, available)), offset);
        if (got >= 0) {
            if (got == 0) {
                *error = QStringLiteral("the blob's file is shorter than what was written");
                return -1;
            }
            return got;
        }
        if (errno != EINTR) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return -1;
        }
    }
}

} // namespace kelvane
