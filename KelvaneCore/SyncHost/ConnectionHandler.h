#pragma once

// Serves one accepted remote-access connection from its first frame to its close: the
// responder's handshake (pairing with the host's one-time secret, or a paired phone's static
// key), the hello and welcome, then the phone's messages checked against its scope, and the
// host's broadcasts filtered by what the phone watches. Main thread; owned by a shared_ptr.
//
// Nothing is ever sent outside the secure session: a failure before it exists just closes the
// channel. Every host message is sealed and handed to the channel at once, never awaited, so a
// slow phone holds up nobody; a message that would not fit one frame is paged or dropped.

#include "Domain/CoreIdentifiers.h"
#include "Sync/MessageEnvelope.h"
#include "Sync/WireMessages.h"
#include "SyncHost/PairedDeviceStore.h"
#include "SyncHost/SyncHostBridge.h"
#include "Transcript/MessageText.h"
#include "Transport/DeviceIdentity.h"
#include "Transport/FrameChannel.h"
#include "Transport/HandshakePreamble.h"
#include "Transport/NoisePrimitives.h"
#include "Transport/SecureSession.h"
#include "Transport/WireFraming.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class SyncHost;

struct ConnectionOptions
{
    // The largest frame a phone accepts: no sealed message is written larger.
    qsizetype maxFrameSize = WireFraming::maxFrameSize;
    // sessionUpdated of one chat is sent at most once per interval, the latest held back meanwhile,
    // unless something other than its sequence number and update time changed: for a chat
    // watched at coalesced, and for one watched at statusOnly or not at all. At full, every one.
    std::chrono::milliseconds coalescedSummaryInterval{250};
    std::chrono::milliseconds quietSummaryInterval{1000};
};

class ConnectionHandler final : public std::enable_shared_from_this<ConnectionHandler>
{
public:
    ConnectionHandler(std::shared_ptr<FrameChannel> connection, std::shared_ptr<SyncHostBridge> bridge,
                      DeviceIdentity identity, std::shared_ptr<PairedDeviceStore> store, std::weak_ptr<SyncHost> host,
                      ConnectionOptions options = {});
    ~ConnectionHandler();
    ConnectionHandler(const ConnectionHandler &) = delete;
    ConnectionHandler &operator=(const ConnectionHandler &) = delete;

    // The whole life of the connection; returns once it is closed, never throws. Keeps the
    // handler alive until then.
    QCoro::Task<void> run();
    // Idempotent: leaves the host's set and closes the channel. Nothing is read, dispatched or
    // sent afterwards, also by a step that was waiting at the time.
    void close();
    // One store change for this connection; never suspends.
    void deliver(const HostBroadcast &broadcast);

    [[nodiscard]] const QUuid &id() const { return m_id; }
    // The device named by the connection's preamble; empty before it.
    [[nodiscard]] const QString &deviceID() const { return m_deviceID; }
    [[nodiscard]] DeviceScope grantedScope() const { return m_grantedScope; }
    [[nodiscard]] bool isClosed() const { return m_closed; }
    [[nodiscard]] bool isWelcomed() const { return m_welcomed; }
    [[nodiscard]] const QHash<SessionID, Verbosity> &subscriptions() const { return m_subscriptions; }

    // The scope a client message needs (none: every connection may send it), and the chat an
    // error about it names.
    [[nodiscard]] static std::optional<DeviceScope> requiredScope(const ClientMsg &message);
    [[nodiscard]] static std::optional<SessionID> sessionOf(const ClientMsg &message);
    // The events a subscription at that verbosity forwards, in their order.
    [[nodiscard]] static QList<AgentEvent> filtered(const QList<AgentEvent> &events, Verbosity verbosity);

private:
    struct HeldSummary
    {
        std::optional<WireSessionSummary> lastSent;
        std::chrono::steady_clock::time_point lastSentAt;
        std::optional<WireSessionSummary> held;
    };

    [[nodiscard]] QCoro::Task<std::optional<QByteArray>> nextFrame();
    [[nodiscard]] QCoro::Task<std::shared_ptr<SecureSession>> handshake();
    [[nodiscard]] QCoro::Task<void> helloWelcome();
    [[nodiscard]] QCoro::Task<void> messageLoop();
    [[nodiscard]] QCoro::Task<void> dispatch(ClientMsg message);
    [[nodiscard]] QCoro::Task<void> guardedCall(std::optional<SessionID> sessionID,
                                                std::function<QCoro::Task<void>()> operation);
    [[nodiscard]] QCoro::Task<void> subscribe(Subscribe request);

    // The message's CBOR when it fits one frame sealed.
    [[nodiscard]] std::optional<QByteArray> fitting(const HostMsg &message) const;
    bool sendPlain(const QByteArray &plain);
    bool send(const HostMsg &message);
    void sendError(WireError error);
    void sendSnapshot(const SessionSnapshot &snapshot);
    void sendEvents(const SessionID &sessionID, const QList<AgentEvent> &events);
    // The phone takes a complete chunk as its message's whole text: the blocks of a reply so
    // far go with each of them.
    [[nodiscard]] QList<AgentEvent> joined(const SessionID &sessionID, QList<AgentEvent> events);
    [[nodiscard]] std::chrono::milliseconds summaryInterval(const SessionID &sessionID) const;
    void summaryUpdated(const WireSessionSummary &summary);
    void flushHeldSummaries();

    QUuid m_id;
    std::shared_ptr<FrameChannel> m_connection;
    std::shared_ptr<SyncHostBridge> m_bridge;
    DeviceIdentity m_identity;
    std::shared_ptr<PairedDeviceStore> m_store;
    std::weak_ptr<SyncHost> m_host;
    ConnectionOptions m_options;
    std::shared_ptr<SecureSession> m_session;
    QString m_deviceID;
    HandshakeMode m_mode = HandshakeMode::pair;
    std::optional<SecretBytes> m_pairingSecret; // the secret this pairing's handshake used
    QByteArray m_expectedKey;                   // a reconnecting device's stored key
    DeviceScope m_grantedScope = DeviceScope::approve;
    QHash<SessionID, Verbosity> m_subscriptions;
    QHash<SessionID, HeldSummary> m_summaries;
    QHash<SessionID, MessageTextJoiner> m_replyTexts;
    QTimer m_summaryTimer;
    bool m_closed = false;
    bool m_welcomed = false;
};

} // namespace kelvane
