#pragma once

// A peer on a plain blocking socket to 127.0.0.1, so that the bytes on the wire are exactly the
// test's. Reading runs the caller's event loop meanwhile, so a host on the same thread goes on.

#include "Transport/WireFraming.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvane::test {

class RawLoopbackClient final
{
public:
    explicit RawLoopbackClient(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawLoopbackClient() { ::close(m_fd); }
    RawLoopbackClient(const RawLoopbackClient &) = delete;
    RawLoopbackClient &operator=(const RawLoopbackClient &) = delete;

    [[nodiscard]] int fd() const { return m_fd; }
    [[nodiscard]] bool connected() const { return m_connected; }
    void write(const QByteArray &bytes) const
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += n;
        }
    }

    // Until `count` bytes came, the host closed, or the time is up.
    QByteArray read(qsizetype count, int milliseconds = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_buffer.size() < count && !m_ended && timer.elapsed() < milliseconds) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0)
                continue;
            char chunk[65536];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                m_ended = true;
            else
                m_buffer.append(chunk, n);
        }
        const QByteArray out = m_buffer.left(count);
        m_buffer.remove(0, out.size());
        return out;
    }
    // Whether the host closed the connection within the time (what it sent is dropped).
    bool hostClosed(int milliseconds = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_ended && timer.elapsed() < milliseconds)
            read(1 << 30, int(milliseconds - timer.elapsed()));
        return m_ended;
    }
    [[nodiscard]] bool ended() const { return m_ended; }
    QByteArray readFrame(int milliseconds = 5000)
    {
        const QByteArray header = read(4, milliseconds);
        if (header.size() < 4)
            return {};
        const quint32 length = (quint32(quint8(header[0])) << 24) | (quint32(quint8(header[1])) << 16)
            | (quint32(quint8(header[2])) << 8) | quint32(quint8(header[3]));
        return read(length, milliseconds);
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_ended = false;
    QByteArray m_buffer;
};

} // namespace kelvane::test
