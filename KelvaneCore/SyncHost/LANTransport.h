#pragma once

// The host's TCP transport on the local network: a listener advertised over DNS-SD and, for
// every accepted connection, a channel of whole frames. Everything runs on the thread that
// created the listener (the main thread).
//
// Limits a peer cannot lift before it authenticates: frames of at most
// WireFraming::unauthenticatedFrameSize, and a deadline by which markEstablished() must have
// been called. A header announcing more than the channel's current maximum cancels the
// connection at once (the frames before it in the same read are dropped). The number of open
// connections and the bytes waiting to be written to a peer are bounded as well.

#include "Platform/ServiceAdvertiser.h"
#include "SyncHost/SyncTransport.h"
#include "Transport/FrameChannel.h"
#include "Transport/WireFraming.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>

#include <chrono>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTcpServer;

namespace kelvane {

struct LANLimits
{
    qsizetype maxFrameSize = WireFraming::maxFrameSize;
    qsizetype unauthenticatedFrameSize = WireFraming::unauthenticatedFrameSize;
    // Time from accepting to markEstablished(): the handshake and the hello together.
    std::chrono::milliseconds establishDeadline{20'000};
    // Bytes queued for a peer that does not read; past it the connection is closed.
    qsizetype maxPendingWrite = 2 * WireFraming::maxFrameSize + 64;
    int maxConnections = 16;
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

    [[nodiscard]] bool isOpen() const { return m_socket >= 0; }
    [[nodiscard]] qsizetype pendingWrite() const { return m_outbox.size() - m_outboxOffset; }

signals:
    // The socket is gone: close(), a write failure, an oversize frame or a missed deadline.
    void closed();

private:
    void readAvailable();
    void writeAvailable();
    void flush();
    void endStream();
    void sendHere(const QByteArray &payload);
    void closeHere();

    int m_socket;
    LANLimits m_limits;
    QString m_peerDescription;
    FrameAccumulator m_accumulator;
    AsyncChannel<QByteArray>::Sender m_sender;
    Frames m_frames;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_outbox;
    qsizetype m_outboxOffset = 0;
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

    // The advertisement of a listener on that port: type, port and exactly "fp" and "v".
    [[nodiscard]] static ServiceAdvertiser::Service service(quint16 port, const QString &fingerprint);

private:
    void accept(int socket);

    quint16 m_port;
    QString m_fingerprint;
    std::shared_ptr<ServiceAdvertiser> m_advertiser;
    QHostAddress m_address;
    LANLimits m_limits;
    QTcpServer *m_server = nullptr;
    AsyncChannel<std::shared_ptr<FrameChannel>>::Sender m_channels;
    int m_open = 0;
};

} // namespace kelvane
