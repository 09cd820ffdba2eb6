#include "LANTransport.h"

#include "Base/KelvaneLog.h"
#include "Transport/SyncProtocol.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>

#include <algorithm>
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
    , m_peerAddress(m_peerDescription.section(QLatin1Char(':'), 0, -2))
    , m_accumulator(limits.unauthenticatedFrameSize)
{
    auto [sender, receiver] = AsyncChannel<QByteArray>::create();
    m_sender = std::move(sender);
    m_frames = std::move(receiver);
    m_sender.setOnTaken([this](const QByteArray &payload) { frameTaken(payload); });

    ::fcntl(m_socket, F_SETFL, ::fcntl(m_socket, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    m_readNotifier = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &LANChannel::readAvailable);
    m_writeNotifier = new QSocketNotifier(m_socket, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &LANChannel::writeAvailable);

    const auto expire = [this](const char *what) {
        qCInfo(lcKelvane) << "remote peer" << m_peerDescription << what;
        closeHere();
    };
    m_stepDeadline.setSingleShot(true);
    connect(&m_stepDeadline, &QTimer::timeout, this, [this, expire] {
        switch (m_stage) {
        case Stage::preamble: expire("sent no preamble in time"); return;
        case Stage::handshake: expire("did not complete the handshake in time"); return;
        case Stage::hello: expire("sent no hello in time"); return;
        case Stage::established: return;
        }
    });
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [expire] { expire("did not authenticate in time"); });
    m_deadline.start(m_limits.establishDeadline);
    m_stepDeadline.start(m_limits.preambleDeadline);
}

LANChannel::~LANChannel()
{
    closeHere();
}

qsizetype LANChannel::outboxCapacity() const
{
    qsizetype held = 0;
    for (const QByteArray &framed : m_outbox)
        held += framed.capacity();
    return held;
}

void LANChannel::enterStage(Stage stage)
{
    if (stage <= m_stage)
        return;
    m_stage = stage;
    switch (stage) {
    case Stage::preamble: break;
    case Stage::handshake: m_stepDeadline.start(m_limits.handshakeDeadline); break;
    case Stage::hello:
        m_stepDeadline.start(m_limits.helloDeadline);
        m_accumulator.setMaxFrameSize(m_limits.inboundFrameSize);
        break;
    case Stage::established:
        m_stepDeadline.stop();
        m_deadline.stop();
        m_accumulator.setMaxFrameSize(m_limits.inboundFrameSize);
        break;
    }
}

bool LANChannel::holdingBack() const
{
    // Before the handshake completes one frame at a time: the next one is framed only after the
    // reader has acted on the one before, which may have raised the limits.
    if (m_stage < Stage::hello)
        return m_sender.buffered() >= 1;
    return m_sender.buffered() >= m_limits.maxQueuedFrames || m_queuedBytes >= m_limits.maxQueuedBytes;
}

void LANChannel::frameTaken(const QByteArray &payload)
{
    m_queuedBytes -= payload.size();
    // Resumed from the event loop, after the reader has acted on what it took.
    if (m_pumpPosted || m_socket < 0)
        return;
    m_pumpPosted = true;
    QMetaObject::invokeMethod(this, [this] {
        m_pumpPosted = false;
        pump();
    }, Qt::QueuedConnection);
}

void LANChannel::readAvailable()
{
    pump();
}

void LANChannel::pump()
{
    char buffer[kReadSize];
    qsizetype budget = m_limits.readBudget;
    const auto refuse = [this](qint64 length) {
        qCInfo(lcKelvane) << "remote peer" << m_peerDescription << "announced a frame of" << length << "bytes; closing";
        closeHere();
    };
    while (m_socket >= 0) {
        // Frames out of what is already here, while the reader keeps up.
        while (!holdingBack()) {
            std::optional<QByteArray> payload;
            try {
                payload = m_accumulator.takeFrame();
            } catch (const FrameAccumulator::FramingError &error) {
                refuse(error.length());
                return;
            }
            if (!payload)
                break;
            m_queuedBytes += payload->size();
            m_sender.send(std::move(*payload));
            enterStage(Stage::handshake);
        }
        if (m_readEnded) {
            if (!holdingBack())
                endStream();
            return;
        }
        // Not reading while the reader is behind: the peer's own sending stalls instead.
        const qsizetype room = m_accumulator.maxFrameSize() + 4 - m_accumulator.bufferedSize();
        if (holdingBack() || room <= 0) {
            m_readNotifier->setEnabled(false);
            return;
        }
        m_readNotifier->setEnabled(true);
        if (budget <= 0)
            return; // the notifier calls again once the event loop had its turn
        // Never more than the largest frame allowed now can take, so a peer cannot make the
        // receive buffer grow past one frame.
        const ssize_t n = ::recv(m_socket, buffer, size_t(std::min({kReadSize, budget, room})), 0);
        if (n > 0) {
            budget -= n;
            m_accumulator.append(QByteArrayView(buffer, n));
            // Judged at once, also the headers behind frames not framed yet; during the
            // handshake only once the frames ahead are served, since its completion raises
            // the limit for a request pipelined behind the hello.
            if (m_stage != Stage::handshake) {
                if (const auto length = m_accumulator.headerAbove(m_accumulator.maxFrameSize())) {
                    refuse(*length);
                    return;
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The peer finished sending, or the receive failed: the stream ends once the frames
        // already here are served; the socket stays until close() so that what is still to be
        // sent can go.
        m_readEnded = true;
        m_readNotifier->setEnabled(false);
    }
}

void LANChannel::writeAvailable()
{
    flush();
}

void LANChannel::flush()
{
    while (m_socket >= 0 && !m_outbox.empty()) {
        const QByteArray &front = m_outbox.front();
        const ssize_t n = ::send(m_socket, front.constData() + m_outboxOffset, size_t(front.size() - m_outboxOffset),
                                 MSG_NOSIGNAL);
        if (n > 0) {
            m_outboxOffset += n;
            m_pendingWrite -= n;
            if (m_outboxOffset == front.size()) {
                m_outbox.pop_front();
                m_outboxOffset = 0;
            }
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
    const bool idle = m_outbox.empty();
    m_outbox.push_back(WireFraming::frame(payload));
    m_pendingWrite += m_outbox.back().size();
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
    m_stepDeadline.stop();
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    ::close(m_socket);
    m_socket = -1;
    m_outbox.clear();
    m_outboxOffset = 0;
    m_pendingWrite = 0;
    m_sender.setOnTaken(nullptr);
    endStream();
    emit closed();
}

void LANChannel::markEstablished()
{
    const auto raise = [this] {
        enterStage(Stage::established);
        if (m_socket >= 0)
            pump();
    };
    if (QThread::currentThread() == thread())
        raise();
    else
        QMetaObject::invokeMethod(this, raise, Qt::QueuedConnection);
}

void LANChannel::markHandshakeComplete()
{
    const auto raise = [this] { enterStage(Stage::hello); };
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

void LANListener::refuse(int socket)
{
    ::close(socket);
    ++m_refused;
    // One line per quiet spell, however often a peer knocks.
    const auto now = std::chrono::steady_clock::now();
    if (m_lastRefusalLog && now - *m_lastRefusalLog < std::chrono::seconds(30)) {
        ++m_unloggedRefusals;
        return;
    }
    qCInfo(lcKelvane) << "refusing a remote connection:" << m_open << "are open," << m_unloggedRefusals
                      << "more refused since the last notice";
    m_lastRefusalLog = now;
    m_unloggedRefusals = 0;
}

void LANListener::accept(int socket)
{
    if (m_channels.isTerminated()) {
        ::close(socket);
        return;
    }
    m_live.removeIf([](const QPointer<LANChannel> &c) { return !c || !c->isOpen(); });
    // Room for the newcomer: an address's oldest connection that has not completed the
    // handshake when that address has its fill, else the oldest such of all when every slot
    // is taken, so that a phone's connection is never turned away by idle ones.
    const QString address = describePeer(socket).section(QLatin1Char(':'), 0, -2);
    const auto oldestUnauthenticated = [this](const QString *from) -> LANChannel * {
        for (const auto &c : m_live) {
            if (!c->handshakeComplete() && (!from || c->peerAddress() == *from))
                return c.data();
        }
        return nullptr;
    };
    const auto fromAddress = std::count_if(m_live.cbegin(), m_live.cend(), [&](const QPointer<LANChannel> &c) {
        return !c->handshakeComplete() && c->peerAddress() == address;
    });
    LANChannel *evict = nullptr;
    if (fromAddress >= m_limits.maxUnauthenticatedPerAddress)
        evict = oldestUnauthenticated(&address);
    else if (m_open >= m_limits.maxConnections)
        evict = oldestUnauthenticated(nullptr);
    if (evict) {
        ++m_evicted;
        evict->close();
    }
    if (m_open >= m_limits.maxConnections) {
        refuse(socket);
        return;
    }
    // Deleted later, never inside one of its own callbacks.
    std::shared_ptr<LANChannel> channel(new LANChannel(socket, m_limits), [](LANChannel *c) { c->deleteLater(); });
    ++m_open;
    connect(channel.get(), &LANChannel::closed, this, [this] { --m_open; });
    m_live.append(QPointer<LANChannel>(channel.get()));
    m_channels.send(channel);
}

} // namespace kelvane
