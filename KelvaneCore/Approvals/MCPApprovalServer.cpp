#include "MCPApprovalServer.h"

#include "Base/KelvaneLog.h"
#include "Util/ErrorText.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSocketNotifier>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <cerrno>
#include <coroutine>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kelvane {

namespace {

constexpr qint64 kReadChunk = 64 * 1024;
constexpr int kUnixBacklog = 16;
// Kept at the limit of the smallest sockaddr_un among the platforms we share paths with.
constexpr qsizetype kMaxUnixPathBytes = 103;

std::optional<std::pair<dev_t, ino_t>> fileIdentity(const QByteArray &nativePath)
{
    struct stat st {};
    if (::stat(nativePath.constData(), &st) != 0)
        return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

} // namespace

// One accepted byte stream (TCP or Unix-domain) over its descriptor, seen as awaitable reads and
// writes. Not a QTcpSocket or QLocalSocket: those close the whole connection when the peer ends
// its sending side, and a client that half-closes after its request would never get the answer.
// The serving coroutine is its only user, so at most one of them waits at a time.
class MCPApprovalServer::Connection final
{
public:
    Connection(quint64 number, int fd) : m_number(number), m_fd(fd)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Enabled only while a read or a write waits: a flooding peer is held back by the kernel
        // rather than piling up in our memory.
        m_readable = new QSocketNotifier(fd, QSocketNotifier::Read);
        m_writable = new QSocketNotifier(fd, QSocketNotifier::Write);
        for (QSocketNotifier *notifier : {m_readable, m_writable}) {
            notifier->setEnabled(false);
            QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, notifier] {
                notifier->setEnabled(false);
                wake();
            });
        }
    }
    ~Connection()
    {
        // May run inside one of the notifiers' own signals (the last owner can be the coroutine
        // that a signal just resumed), so the notifiers go later.
        close();
        for (QSocketNotifier *notifier : {m_readable, m_writable}) {
            QObject::disconnect(notifier, nullptr, nullptr, nullptr);
            notifier->deleteLater();
        }
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    [[nodiscard]] quint64 number() const { return m_number; }
    [[nodiscard]] bool isCancelled() const { return m_cancelled; }
    void cancel() { m_cancelled = true; }

    // At most maxLength bytes; absent once the peer ended its sending side or the connection failed.
    QCoro::Task<std::optional<QByteArray>> receive(qint64 maxLength)
    {
        QByteArray bytes(maxLength, Qt::Uninitialized);
        // The first read waits for the loop to report the data, as it reports the agent's output
        // pipes: a request the agent sent after an output line is then seen after that line.
        if (!std::exchange(m_readBefore, true))
            co_await Wait{this, m_readable};
        for (;;) {
            if (m_closed)
                co_return std::nullopt;
            const ssize_t n = ::recv(m_fd, bytes.data(), size_t(maxLength), 0);
            if (n > 0) {
                bytes.truncate(n);
                co_return bytes;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                co_return std::nullopt;
            if (errno == EINTR)
                continue;
            co_await Wait{this, m_readable};
        }
    }

    // Writes all bytes, handing them to the system.
    QCoro::Task<bool> send(QByteArray bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            if (m_closed)
                co_return false;
            // MSG_NOSIGNAL: a peer that went away is a failed write, not a SIGPIPE for the app.
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                co_return false;
            co_await Wait{this, m_writable};
        }
        co_return true;
    }

    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        m_readable->setEnabled(false);
        m_writable->setEnabled(false);
        ::close(m_fd);
        wake();
    }

private:
    struct Wait
    {
        Connection *connection;
        QSocketNotifier *notifier;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept
        {
            connection->m_waiter = handle;
            notifier->setEnabled(true);
        }
        void await_resume() const noexcept {}
    };

    void wake()
    {
        if (auto handle = std::exchange(m_waiter, nullptr))
            handle.resume();
    }

    quint64 m_number;
    int m_fd;
    QSocketNotifier *m_readable;
    QSocketNotifier *m_writable;
    std::coroutine_handle<> m_waiter;
    bool m_closed = false;
    bool m_cancelled = false;
    bool m_readBefore = false;
};

namespace {

// Hands over each accepted descriptor as it is, without wrapping it in a QTcpSocket.
class DescriptorTcpServer final : public QTcpServer
{
public:
    DescriptorTcpServer(std::function<void(int)> accepted, QObject *parent) : QTcpServer(parent), m_accepted(std::move(accepted)) {}

protected:
    void incomingConnection(qintptr fd) override { m_accepted(int(fd)); }

private:
    std::function<void(int)> m_accepted;
};

} // namespace

MCPApprovalServer::MCPApprovalServer(QObject *parent) : QObject(parent) {}

MCPApprovalServer::~MCPApprovalServer()
{
    *m_alive = false;
    stop();
    // Wakes every waiting read; the coroutines see the server gone and end.
    const auto connections = m_connections;
    for (const auto &[number, connection] : connections)
        connection->close();
}

// ---- TCP ----

quint16 MCPApprovalServer::start(const QString &host)
{
    if (m_listener)
        return m_port;
    QHostAddress address;
    if (!address.setAddress(host) || !address.isLoopback())
        throw ListenerError(ListenerError::Kind::tcp, QStringLiteral("refusing to listen on %1: only loopback addresses are served").arg(host));
    auto *listener = new DescriptorTcpServer([this](int fd) { adopt(std::make_shared<Connection>(m_nextConnectionID++, fd)); }, this);
    if (!listener->listen(address, 0)) {
        const QString error = listener->errorString();
        delete listener;
        throw ListenerError(ListenerError::Kind::tcp, QStringLiteral("listen(%1) failed: %2").arg(host, error));
    }
    m_listener = listener;
    m_port = listener->serverPort();
    return m_port;
}

// ---- Unix-domain socket ----

QString MCPApprovalServer::startUnixSocket(const QString &path)
{
    if (m_unixListenFD >= 0) {
        if (isUnixSocketListening(path))
            return path;
        teardownUnixListener();
    }
    performUnixBind(path);
    return path;
}

bool MCPApprovalServer::isUnixSocketListening(const QString &path) const
{
    if (m_boundUnixSocketPath != path || m_unixListenFD < 0 || !m_boundUnixSocketInode)
        return false;
    const auto identity = fileIdentity(QFile::encodeName(path));
    return identity && identity->first == m_boundUnixSocketInode->dev && identity->second == m_boundUnixSocketInode->ino;
}

void MCPApprovalServer::performUnixBind(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    ::unlink(native.constData());

    // Non-blocking so that a spurious readiness never stalls the event loop in accept().
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw ListenerError(ListenerError::Kind::unixSocket, QStringLiteral("socket() failed: ") + ErrorText::ofErrno(errno));

    const QByteArray utf8 = path.toUtf8();
    if (utf8.size() > kMaxUnixPathBytes) {
        ::close(fd);
        throw ListenerError(ListenerError::Kind::unixSocket, QStringLiteral("socket path too long (%1 \u2265 104): %2").arg(utf8.size()).arg(path));
    }

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(native.size()) + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        const QString error = ErrorText::ofErrno(errno);
        ::close(fd);
        throw ListenerError(ListenerError::Kind::unixSocket, QStringLiteral("bind(%1) failed: %2").arg(path, error));
    }
    ::chmod(native.constData(), 0600);
    if (::listen(fd, kUnixBacklog) != 0) {
        const QString error = ErrorText::ofErrno(errno);
        ::close(fd);
        ::unlink(native.constData());
        throw ListenerError(ListenerError::Kind::unixSocket, QStringLiteral("listen(%1) failed: %2").arg(path, error));
    }

    m_unixAcceptNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_unixAcceptNotifier, &QSocketNotifier::activated, this, &MCPApprovalServer::acceptUnixConnections);
    m_unixListenFD = fd;
    m_boundUnixSocketPath = path;
    if (const auto identity = fileIdentity(native))
        m_boundUnixSocketInode = UnixSocketIdentity{identity->first, identity->second};
    else
        m_boundUnixSocketInode.reset();
}

void MCPApprovalServer::acceptUnixConnections()
{
    while (m_unixListenFD >= 0) {
        const int fd = ::accept4(m_unixListenFD, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return; // EAGAIN, or a failed accept: the next readiness tries again
        adopt(std::make_shared<Connection>(m_nextConnectionID++, fd));
    }
}

void MCPApprovalServer::teardownUnixListener()
{
    // Later, not now: this may run inside the notifier's own signal (a report handler that
    // tears its container down).
    if (m_unixAcceptNotifier) {
        m_unixAcceptNotifier->setEnabled(false);
        m_unixAcceptNotifier->deleteLater();
    }
    m_unixAcceptNotifier = nullptr;
    if (m_unixListenFD >= 0)
        ::close(m_unixListenFD);
    m_unixListenFD = -1;
    m_boundUnixSocketInode.reset();
}

// ---- Stop ----

void MCPApprovalServer::stop()
{
    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
    }
    m_listener = nullptr;
    teardownUnixListener();
    if (m_boundUnixSocketPath) {
        ::unlink(QFile::encodeName(*m_boundUnixSocketPath).constData());
        m_boundUnixSocketPath.reset();
    }
    // Each connection notices this after its next response and closes; it stays listed until
    // its coroutine ends.
    for (const auto &[number, connection] : m_connections)
        connection->cancel();
    m_handlers.clear();
}

// ---- Connections ----

void MCPApprovalServer::adopt(std::shared_ptr<Connection> connection)
{
    // Listed before it runs: the coroutine may end before its first suspension.
    m_connections.emplace(connection->number(), connection);
    serve(std::move(connection));
}

void MCPApprovalServer::forget(quint64 connectionID)
{
    m_connections.erase(connectionID);
}

QCoro::Task<> MCPApprovalServer::serve(std::shared_ptr<Connection> connection)
{
    const std::shared_ptr<bool> alive = m_alive;
    QByteArray buffer;
    bool open = true;
    while (open && !connection->isCancelled()) {
        for (;;) {
            HTTPCut cut = HTTPRequest::cut(buffer);
            if (cut.status == HTTPCut::Status::malformed) {
                open = false;
                break;
            }
            if (cut.request) {
                const bool closeAfter = cut.request->header(QStringLiteral("connection")).toLower() == QLatin1String("close");
                HTTPResponse response;
                try {
                    response = co_await handle(std::move(*cut.request));
                } catch (const std::exception &e) {
                    qCWarning(lcKelvane) << "approval server: request handler failed:" << e.what();
                    open = false;
                    break;
                }
                if (!*alive)
                    co_return; // the destructor closed the connection
                const bool sent = co_await connection->send(response.serialized());
                if (!*alive)
                    co_return;
                if (!sent || closeAfter)
                    open = false;
                break; // back to the cancellation check
            }
            if (buffer.size() > HTTPRequest::kMaxBufferedBytes) {
                open = false;
                break;
            }
            std::optional<QByteArray> bytes = co_await connection->receive(kReadChunk);
            if (!*alive)
                co_return;
            if (!bytes) {
                open = false;
                break;
            }
            buffer.append(*bytes);
        }
    }
    connection->close();
    forget(connection->number());
}

} // namespace kelvane
