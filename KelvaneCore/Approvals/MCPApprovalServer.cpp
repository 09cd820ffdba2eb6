#include "MCPApprovalServer.h"

#include "Base/KelvaneLog.h"
#include "Util/ErrorText.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <algorithm>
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

// One accepted byte stream (TCP or Unix-domain) over its descriptor, read and written without
// blocking; the serving coroutine awaits readable() or writable() when the socket would block.
// Not a QTcpSocket or QLocalSocket (nor QCoro's awaitables over them): those close the whole
// connection when the peer ends its sending side, and a client that half-closes after its
// request would never get the answer; they also cost more per request.
// The serving coroutine is its only user, so at most one of them waits at a time.
class MCPApprovalServer::Connection final
{
public:
    enum class Progress { done, wouldBlock, ended };

    Connection(quint64 number, int fd) : m_number(number), m_fd(fd)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Reported only while a read or a write waits: a flooding peer is held back by the kernel
        // rather than piling up in our memory. The read notifier is switched off lazily, when it
        // fires with no read waiting (a handler or a write is awaited), so that the usual
        // request, answer, next request goes without switching it at all.
        m_readable = new QSocketNotifier(fd, QSocketNotifier::Read);
        m_writable = new QSocketNotifier(fd, QSocketNotifier::Write);
        for (QSocketNotifier *notifier : {m_readable, m_writable}) {
            notifier->setEnabled(false);
            QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, notifier] {
                if (m_waitingOn != notifier || notifier == m_writable)
                    notifier->setEnabled(false);
                if (m_waitingOn == notifier)
                    wake();
            });
        }
    }
    ~Connection()
    {
        // May run inside one of the notifiers' own signals (the coroutine that a signal just
        // resumed ends and takes this with it), so the notifiers go later.
        close();
        for (QSocketNotifier *notifier : {m_readable, m_writable}) {
            QObject::disconnect(notifier, nullptr, nullptr, nullptr);
            notifier->deleteLater();
        }
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    [[nodiscard]] bool isCancelled() const { return m_cancelled; }
    void cancel() { m_cancelled = true; }

    // Appends at most maxLength bytes to buffer, read straight into its free room; ended once the
    // peer ended its sending side or the connection failed.
    Progress receiveInto(QByteArray &buffer, qsizetype maxLength)
    {
        for (;;) {
            if (m_closed)
                return Progress::ended;
            const qsizetype old = buffer.size();
            if (buffer.capacity() - old < maxLength)
                buffer.reserve(std::max(old + maxLength, 2 * buffer.capacity()));
            buffer.resize(old + maxLength);
            const ssize_t n = ::recv(m_fd, buffer.data() + old, size_t(maxLength), 0);
            const int error = errno;
            buffer.resize(old + std::max<ssize_t>(n, 0));
            if (n > 0)
                return Progress::done;
            if (n == 0 || (error != EAGAIN && error != EWOULDBLOCK && error != EINTR))
                return Progress::ended;
            if (error != EINTR)
                return Progress::wouldBlock;
        }
    }

    // Hands bytes from *sent on to the system until they are all gone or it would block.
    Progress sendFrom(const QByteArray &bytes, qsizetype *sent)
    {
        while (*sent < bytes.size()) {
            if (m_closed)
                return Progress::ended;
            // MSG_NOSIGNAL: a peer that went away is a failed write, not a SIGPIPE for the app.
            const ssize_t n = ::send(m_fd, bytes.constData() + *sent, size_t(bytes.size() - *sent), MSG_NOSIGNAL);
            if (n > 0) {
                *sent += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return Progress::ended;
            return Progress::wouldBlock;
        }
        return Progress::done;
    }

    // Awaitables that resume the coroutine once the socket is ready, or closed.
    struct Wait
    {
        Connection *connection;
        QSocketNotifier *notifier;
        bool await_ready() const noexcept { return connection->m_closed; }
        void await_suspend(std::coroutine_handle<> handle) noexcept
        {
            connection->m_waiter = handle;
            connection->m_waitingOn = notifier;
            if (!notifier->isEnabled())
                notifier->setEnabled(true);
        }
        void await_resume() const noexcept {}
    };
    [[nodiscard]] Wait readable() { return Wait{this, m_readable}; }
    [[nodiscard]] Wait writable() { return Wait{this, m_writable}; }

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
    void wake()
    {
        m_waitingOn = nullptr;
        if (auto handle = std::exchange(m_waiter, nullptr))
            handle.resume();
    }

    quint64 m_number;
    int m_fd;
    QSocketNotifier *m_readable;
    QSocketNotifier *m_writable;
    std::coroutine_handle<> m_waiter;
    QSocketNotifier *m_waitingOn = nullptr;
    bool m_closed = false;
    bool m_cancelled = false;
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

MCPApprovalServer::MCPApprovalServer() = default;

MCPApprovalServer::~MCPApprovalServer()
{
    stop();
    // Wakes every waiting read or write; those coroutines end. The ones waiting for a handler
    // end when it answers, seeing the server gone.
    const auto connections = std::exchange(m_connections, {});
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
    auto *listener = new DescriptorTcpServer([this](int fd) { serve(m_nextConnectionID++, fd); }, this);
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
        serve(m_nextConnectionID++, fd);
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

QCoro::Task<> MCPApprovalServer::serve(quint64 number, int fd)
{
    const QPointer<MCPApprovalServer> self(this);
    Connection connection(number, fd);
    // Listed before anything is awaited, so that stop() and the destructor reach it.
    m_connections.emplace(number, &connection);
    QByteArray buffer;
    qsizetype start = 0; // where the requests not yet answered begin
    bool open = true;
    // The first read waits for the loop to report the data, as it reports the agent's output
    // pipes: a request the agent sent after an output line is then seen after that line.
    bool readBefore = false;
    bool lastReadFilled = false;
    while (open && !connection.isCancelled()) {
        for (;;) {
            const QByteArrayView unanswered = QByteArrayView(buffer).sliced(start);
            const HTTPViewCut cut = HTTPRequestView::cut(unanswered);
            std::optional<Incoming> incoming;
            std::optional<HTTPRequest> decoded; // a head beyond ASCII, cut by the general rules
            bool closeAfter = false;
            if (cut.needsDecoding) {
                QByteArray rest = unanswered.toByteArray();
                HTTPCut general = HTTPRequest::cut(rest);
                if (general.status == HTTPCut::Status::malformed) {
                    open = false;
                    break;
                }
                if (general.request) {
                    start = buffer.size() - rest.size();
                    decoded = std::move(general.request);
                    closeAfter = decoded->header(QStringLiteral("connection")).toLower() == QLatin1String("close");
                    incoming = incomingOf(*decoded);
                }
            } else if (cut.status == HTTPCut::Status::malformed) {
                open = false;
                break;
            } else if (cut.request) {
                start += cut.length;
                closeAfter = cut.request->connection.compare("close", Qt::CaseInsensitive) == 0;
                incoming = incomingOf(*cut.request);
            }
            if (incoming) {
                HTTPResponse response;
                try {
                    Answer answer = answerAtOnce(*incoming);
                    incoming.reset(); // it may view the buffer
                    if (!self)
                        co_return; // a handler let go of the server's last owner
                    if (answer.ready) {
                        response = std::move(*answer.ready);
                    } else {
                        auto finishing = finishTool(std::move(*answer.pending), std::move(answer.requestID));
                        response = co_await finishing;
                        if (!self)
                            co_return; // the destructor closed the connection
                    }
                } catch (const std::exception &e) {
                    qCWarning(lcKelvane) << "approval server: request handler failed:" << e.what();
                    open = false;
                    break;
                }
                const QByteArray bytes = response.serialized();
                qsizetype sent = 0;
                Connection::Progress progress = connection.sendFrom(bytes, &sent);
                while (progress == Connection::Progress::wouldBlock) {
                    auto writable = connection.writable();
                    co_await writable;
                    if (!self)
                        co_return;
                    progress = connection.sendFrom(bytes, &sent);
                }
                if (progress != Connection::Progress::done || closeAfter)
                    open = false;
                break; // back to the cancellation check
            }
            if (buffer.size() - start > HTTPRequest::kMaxBufferedBytes) {
                open = false;
                break;
            }
            // What is answered goes before reading on; usually all of it, so nothing moves.
            if (start > 0) {
                std::memmove(buffer.data(), buffer.constData() + start, size_t(buffer.size() - start));
                buffer.resize(buffer.size() - start);
                start = 0;
            }
            const qsizetype sizeBefore = buffer.size();
            // A read that did not fill its chunk most likely took all there was: the loop says
            // when there is more, instead of a read that finds nothing.
            Connection::Progress progress = Connection::Progress::wouldBlock;
            if (std::exchange(readBefore, true) && lastReadFilled)
                progress = connection.receiveInto(buffer, kReadChunk);
            while (progress == Connection::Progress::wouldBlock) {
                auto readable = connection.readable();
                co_await readable;
                if (!self)
                    co_return;
                progress = connection.receiveInto(buffer, kReadChunk);
            }
            lastReadFilled = buffer.size() - sizeBefore == kReadChunk;
            if (progress != Connection::Progress::done) {
                open = false;
                break;
            }
        }
    }
    connection.close();
    m_connections.erase(number);
}

} // namespace kelvane
