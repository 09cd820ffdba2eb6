#pragma once

// The host's TCP transport on the local network: a listener advertised over DNS-SD and, for
// every accepted connection, a channel of whole frames. Everything runs on the thread that
// created the listener (the main thread).
//
// Limits a peer cannot lift before it authenticates: frames of at most
// WireFraming::unauthenticatedFrameSize, a deadline for each step (the preamble, the handshake,
// the hello) and one for all of them together. A header announcing more than the channel's
// current maximum cancels the connection (before the first frame at once, the frames before it
// in the same read dropped; later once the frames ahead of it are served, since a completed
// handshake raises the maximum). The channel reads only while its reader keeps up: a frame
// waiting before the handshake completes, a few after it, so a peer's flood costs neither
// memory nor the event loop. The connections that have not completed the handshake are bounded
// per address and in all, the oldest making way for a new one; the bytes waiting to be written
// to a peer are bounded as well.

#include "Platform/ServiceAdvertiser.h"
#include "SyncHost/SyncTransport.h"
#include "Transport/FrameChannel.h"
#include "Transport/WireFraming.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTcpServer;

namespace kelvane {

struct LANLimits
{
    qsizetype maxFrameSize = WireFraming::maxFrameSize;
    qsizetype unauthenticatedFrameSize = WireFraming::unauthenticatedFrameSize;
    // What a peer may send once its handshake has completed: a phone's requests are small.
    qsizetype inboundFrameSize = 1024 * 1024;
    // Time from accepting to the first frame, from it to markHandshakeComplete(), and from
    // there to markEstablished(); and from accepting to markEstablished() in all.
    std::chrono::milliseconds preambleDeadline{3'000};
    std::chrono::milliseconds handshakeDeadline{10'000};
    std::chrono::milliseconds helloDeadline{10'000};
    std::chrono::milliseconds establishDeadline{20'000};
    // Received frames the reader has not taken yet, past which the channel stops reading.
    int maxQueuedFrames = 64;
    qsizetype maxQueuedBytes = 4 * 1024 * 1024;
    // Bytes read per wake-up of the event loop before it gets its turn again.
    qsizetype readBudget = 256 * 1024;
    // Bytes queued for a peer that does not read; past it the connection is closed.
    qsizetype maxPendingWrite = 2 * WireFraming::maxFrameSize + 64;
    int maxConnections = 16;
    // Connections from one address that have not completed the handshake.
    int maxUnauthenticatedPerAddress = 4;
};

class LANChannel final : public QObject, public FrameChannel
{
    Q_OBJECT

public:
    // Takes over a connected, non-blocking socket.
    LANChannel(int socket, const LANLimits &limits, QObject *parent = nullptr);
    ~LANChannel() override;

    [[nodiscard]] QString peerDescription() const override { return m_peerDescription; }
    [[nodiscard]] Frames &frames() override { return m_frames; }
    void send(QByteArray payload) override;
    void close() override;
    void markEstablished() override;
    void markHandshakeComplete() override;

    [[nodiscard]] bool isOpen() const { return m_socket >= 0; }
    [[nodiscard]] qsizetype pendingWrite() const { return m_pendingWrite; }
    // Memory the outbox holds, sent or not.
    [[nodiscard]] qsizetype outboxCapacity() const;
    // Received frames the reader has not taken, and the received bytes not yet framed.
    [[nodiscard]] qsizetype queuedFrames() const { return m_sender.buffered(); }
    [[nodiscard]] qsizetype receiveBufferCapacity() const { return m_accumulator.bufferCapacity(); }
    // The peer's address without the port.
    [[nodiscard]] const QString &peerAddress() const { return m_peerAddress; }
    [[nodiscard]] bool handshakeComplete() const { return m_stage >= Stage::hello; }

signals:
    // The socket is gone: close(), a write failure, an oversize frame or a missed deadline.
    void closed();

private:
    enum class Stage { preamble, handshake, hello, established };

    void readAvailable();
    void pump();
    [[nodiscard]] bool holdingBack() const;
    void frameTaken(const QByteArray &payload);
    void enterStage(Stage stage);
    void writeAvailable();
    void flush();
    void endStream();
    void sendHere(const QByteArray &payload);
    void closeHere();

    int m_socket;
    LANLimits m_limits;
    QString m_peerDescription;
    QString m_peerAddress;
    FrameAccumulator m_accumulator;
    AsyncChannel<QByteArray>::Sender m_sender;
    Frames m_frames;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    // Framed payloads in order; the front one is sent up to m_outboxOffset and dropped once
    // sent, so what is held stays what is pending.
    std::deque<QByteArray> m_outbox;
    qsizetype m_outboxOffset = 0;
    qsizetype m_pendingWrite = 0;
    qsizetype m_queuedBytes = 0;
    Stage m_stage = Stage::preamble;
    bool m_readEnded = false;
    bool m_pumpPosted = false;
    QTimer m_stepDeadline;
    QTimer m_deadline;
};

class LANListener final : public QObject, public SyncListener
{
    Q_OBJECT

public:
    static constexpr const char *kServiceType = "_kelvane._tcp";

    // port 0 lets the system choose. Without an advertiser nothing is announced.
    LANListener(quint16 port, QString identityFingerprint, std::shared_ptr<ServiceAdvertiser> advertiser,
                QHostAddress address = QHostAddress::Any, LANLimits limits = {}, QObject *parent = nullptr);
    ~LANListener() override;

    [[nodiscard]] Channels start() override;
    void stop() override;

    // Absent before start() and after stop().
    [[nodiscard]] std::optional<quint16> assignedPort() const;
    [[nodiscard]] int openConnections() const { return m_open; }
    // Connections turned away since start, and those closed to make room for a newer one.
    [[nodiscard]] int refusedConnections() const { return m_refused; }
    [[nodiscard]] int evictedConnections() const { return m_evicted; }

    // The advertisement of a listener on that port: type, port and exactly "fp" and "v".
    [[nodiscard]] static ServiceAdvertiser::Service service(quint16 port, const QString &fingerprint);

private:
    void accept(int socket);
    void refuse(int socket);

    quint16 m_port;
    QString m_fingerprint;
    std::shared_ptr<ServiceAdvertiser> m_advertiser;
    QHostAddress m_address;
    LANLimits m_limits;
    QTcpServer *m_server = nullptr;
    AsyncChannel<std::shared_ptr<FrameChannel>>::Sender m_channels;
    QList<QPointer<LANChannel>> m_live; // open channels, oldest first
    int m_open = 0;
    int m_refused = 0;
    int m_evicted = 0;
    int m_unloggedRefusals = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastRefusalLog;
};

} // namespace kelvane
