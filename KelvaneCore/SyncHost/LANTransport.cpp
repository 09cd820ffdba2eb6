#include "LANTransport.h"

#include "Base/KelvaneLog.h"
#include "Transport/SyncProtocol.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvane {

namespace {

constexpr qsizetype kReadSize = 65'536;

QString describePeer(int socket)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getpeername(socket, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return QStringLiteral("unknown peer");
    QHostAddress address(reinterpret_cast<const sockaddr *>(&storage));
    quint16 port = 0;
    if (storage.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    else if (storage.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    const QString host = mapped ? QHostAddress(ipv4).toString() : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

// Hands each accepted socket over as it is, instead of wrapping it in a QTcpSocket.
class AcceptingServer final : public QTcpServer
{
public:
    explicit AcceptingServer(std::function<void(int)> accept, QObject *parent)
        : QTcpServer(parent)
        , m_accept(std::move(accept))
    {
    }

protected:
    void incomingConnection(qintptr socket) override { m_accept(int(socket)); }

private:
    std::function<void(int)> m_accept;
};

} // namespace

LANChannel::LANChannel(int socket, const LANLimits &limits, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_limits(limits)
    , m_peerDescription(describePeer(socket))
    , m_accumulator(limits.unauthenticatedFrameSize)
{
    auto [sender, receiver] = AsyncChannel<QByteArray>::create();
    m_sender = std::move(sender);
    m_frames = std::move(receiver);

    ::fcntl(m_socket, F_SETFL, ::fcntl(m_socket, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    m_readNotifier = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &LANChannel::readAvailable);
    m_writeNotifier = new QSocketNotifier(m_socket, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &LANChannel::writeAvailable);

    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        qCInfo(lcKelvane) << "remote peer" << m_peerDescription << "did not authenticate in time";
        closeHere();
    });
    m_deadline.start(m_limits.establishDeadline);
}

LANChannel::~LANChannel()
{
    closeHere();
}

void LANChannel::readAvailable()
{
    char buffer[kReadSize];
    while (m_socket >= 0) {
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n > 0) {
            QList<QByteArray> payloads;
            try {
                payloads = m_accumulator.push(QByteArrayView(buffer, n));
            } catch (const FrameAccumulator::FramingError &error) {
                qCInfo(lcKelvane) << "remote peer" << m_peerDescription << "announced a frame of" << error.length()
                                  << "bytes; closing";
                closeHere();
                return;
            }
            for (QByteArray &payload : payloads)
                m_sender.send(std::move(payload));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The peer finished sending, or the receive failed: the stream ends, the socket stays
        // until close() so that what is still to be sent can go.
        m_readNotifier->setEnabled(false);
        endStream();
        return;
    }
}

void LANChannel::writeAvailable()
{
    flush();
}

void LANChannel::flush()
{
    while (m_socket >= 0 && m_outboxOffset < m_outbox.size()) {
        const ssize_t n = ::send(m_socket, m_outbox.constData() + m_outboxOffset,
                                 size_t(m_outbox.size() - m_outboxOffset), MSG_NOSIGNAL);
        if (n > 0) {
            m_outboxOffset += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        closeHere();
        return;
    }
    if (m_socket < 0)
        return;
    m_outbox.clear();
    m_outboxOffset = 0;
    m_writeNotifier->setEnabled(false);
}

void LANChannel::endStream()
{
    m_sender.finish();
}

void LANChannel::send(QByteArray payload)
{
    if (QThread::currentThread() == thread()) {
        sendHere(payload);
        return;
    }
    QMetaObject::invokeMethod(this, [this, payload = std::move(payload)] { sendHere(payload); }, Qt::QueuedConnection);
}

void LANChannel::sendHere(const QByteArray &payload)
{
    if (m_socket < 0)
        return;
    if (payload.size() > m_limits.maxFrameSize) {
        // The peer would cancel the connection on it; a dropped frame would desynchronise the
        // session's counters, so the connection ends here instead.
        qCWarning(lcKelvane) << "refusing to send a frame of" << payload.size() << "bytes to" << m_peerDescription;
        closeHere();
        return;
    }
    if (pendingWrite() + payload.size() + 4 > m_limits.maxPendingWrite) {
        qCInfo(lcKelvane) << "remote peer" << m_peerDescription << "does not read; closing";
        closeHere();
        return;
    }
    const bool idle = pendingWrite() == 0;
    m_outbox += WireFraming::frame(payload);
    if (idle)
        flush();
}

void LANChannel::close()
{
    if (QThread::currentThread() == thread()) {
        closeHere();
        return;
    }
    QMetaObject::invokeMethod(this, [this] { closeHere(); }, Qt::QueuedConnection);
}

void LANChannel::closeHere()
{
    if (m_socket < 0)
        return;
    m_deadline.stop();
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    ::close(m_socket);
    m_socket = -1;
    m_outbox.clear();
    m_outboxOffset = 0;
    endStream();
    emit closed();
}

void LANChannel::markEstablished()
{
    const auto raise = [this] {
        m_deadline.stop();
        m_accumulator.setMaxFrameSize(m_limits.maxFrameSize);
    };
    if (QThread::currentThread() == thread())
        raise();
    else
        QMetaObject::invokeMethod(this, raise, Qt::QueuedConnection);
}

LANListener::LANListener(quint16 port, QString identityFingerprint, std::shared_ptr<ServiceAdvertiser> advertiser,
                         QHostAddress address, LANLimits limits, QObject *parent)
    : QObject(parent)
    , m_port(port)
    , m_fingerprint(std::move(identityFingerprint))
    , m_advertiser(std::move(advertiser))
    , m_address(std::move(address))
    , m_limits(limits)
{
}

LANListener::~LANListener()
{
    stop();
}

ServiceAdvertiser::Service LANListener::service(quint16 port, const QString &fingerprint)
{
    return {QString::fromLatin1(kServiceType), port,
            {{QByteArrayLiteral("fp"), fingerprint.toUtf8()},
             {QByteArrayLiteral("v"), QByteArray::number(SyncProtocol::version)}}};
}

SyncListener::Channels LANListener::start()
{
    auto *server = new AcceptingServer([this](int socket) { accept(socket); }, this);
    if (!server->listen(m_address, m_port)) {
        const QString detail = server->errorString();
        delete server;
        throw SyncTransportError::listenerFailed(detail);
    }
    m_server = server;
    auto [sender, receiver] = AsyncChannel<std::shared_ptr<FrameChannel>>::create();
    m_channels = std::move(sender);
    if (m_advertiser)
        m_advertiser->publish(service(m_server->serverPort(), m_fingerprint));
    return std::move(receiver);
}

void LANListener::stop()
{
    if (m_server) {
        if (m_advertiser)
            m_advertiser->withdraw();
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    m_channels.finish();
}

std::optional<quint16> LANListener::assignedPort() const
{
    if (!m_server || m_server->serverPort() == 0)
        return std::nullopt;
    return m_server->serverPort();
}

void LANListener::accept(int socket)
{
    if (m_open >= m_limits.maxConnections || m_channels.isTerminated()) {
        qCInfo(lcKelvane) << "refusing a remote connection:" << m_open << "are open";
        ::close(socket);
        return;
    }
    // Deleted later, never inside one of its own callbacks.
    std::shared_ptr<LANChannel> channel(new LANChannel(socket, m_limits), [](LANChannel *c) { c->deleteLater(); });
    ++m_open;
    connect(channel.get(), &LANChannel::closed, this, [this] { --m_open; });
    m_channels.send(channel);
}

} // namespace kelvane
