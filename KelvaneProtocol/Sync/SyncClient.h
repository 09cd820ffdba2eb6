#pragma once

// The phone's end of one remote-access connection, over a channel already connected to the host:
// the clear preamble, the handshake as initiator, hello and welcome, then every host message as
// an event on one stream while the application sends through send(). When the connection ends
// the stream gives closed and finishes; the client neither reconnects nor retries. Main thread;
// owned by a shared_ptr (create()).

#include "Async/AsyncChannel.h"
#include "Domain/Approval.h"
#include "Sync/Dashboard.h"
#include "Sync/MessageEnvelope.h"
#include "Sync/WireMessages.h"
#include "Transport/DeviceIdentity.h"
#include "Transport/FrameChannel.h"
#include "Transport/NoisePrimitives.h"
#include "Transport/SecureSession.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <variant>

namespace kelvane {

class SyncClient final : public std::enable_shared_from_this<SyncClient>
{
    struct Key
    {
        explicit Key() = default;
    };

public:
    // Pairing with the one-time secret of a pairing code (XXpsk0), or reconnecting with the
    // device's own key, which the host already knows (IK).
    class Mode final
    {
    public:
        [[nodiscard]] static Mode pair(QByteArrayView secret) { return Mode(SecretBytes(secret)); }
        [[nodiscard]] static Mode reconnect() { return Mode(std::nullopt); }
        [[nodiscard]] bool isPair() const { return m_secret.has_value(); }
        [[nodiscard]] const std::optional<SecretBytes> &secret() const { return m_secret; }

    private:
        explicit Mode(std::optional<SecretBytes> secret)
            : m_secret(std::move(secret))
        {
        }
        std::optional<SecretBytes> m_secret;
    };

    struct Event final
    {
        struct Ready
        {
            Welcome welcome;
            friend bool operator==(const Ready &, const Ready &) = default;
        };
        struct SessionList
        {
            QList<WireSessionSummary> sessions;
            friend bool operator==(const SessionList &, const SessionList &) = default;
        };
        struct SessionUpdated
        {
            WireSessionSummary summary;
            friend bool operator==(const SessionUpdated &, const SessionUpdated &) = default;
        };
        // A failure while setting up the connection that is no WireError: its description.
        struct Failed
        {
            QString description;
            friend bool operator==(const Failed &, const Failed &) = default;
        };
        struct Connecting
        {
            friend bool operator==(Connecting, Connecting) { return true; }
        };
        struct Closed
        {
            friend bool operator==(Closed, Closed) { return true; }
        };

        using Payload = std::variant<Ready, SessionList, SessionSnapshot, EventBatch, ApprovalRequest, ApprovalResolved,
                                     SessionUpdated, DashboardSnapshot, WireError, Failed, Connecting, Closed>;

        Payload payload;

        template<class T>
        [[nodiscard]] const T *as() const
        {
            return std::get_if<T>(&payload);
        }
        template<class T>
        [[nodiscard]] bool is() const
        {
            return std::holds_alternative<T>(payload);
        }
        // "ready", "sessionList", …, "connecting", "closed".
        [[nodiscard]] QString name() const;
    };
    using Events = AsyncChannel<Event>::Receiver;

    [[nodiscard]] static std::shared_ptr<SyncClient> create(std::shared_ptr<FrameChannel> channel,
                                                            DeviceIdentity identity, QByteArray hostStaticKey,
                                                            Mode mode, QString deviceID, QString deviceLabel,
                                                            DeviceScope scopeClaim,
                                                            std::optional<QString> pushToken = std::nullopt);
    SyncClient(Key, std::shared_ptr<FrameChannel> channel, DeviceIdentity identity, QByteArray hostStaticKey, Mode mode,
               QString deviceID, QString deviceLabel, DeviceScope scopeClaim, std::optional<QString> pushToken);
    SyncClient(const SyncClient &) = delete;
    SyncClient &operator=(const SyncClient &) = delete;

    // Starts the connection and returns its events at once: connecting first, closed last.
    // Called once; a second call returns a stream that has already ended.
    [[nodiscard]] Events start();
    // Seals one message and hands it to the channel; dropped without notice before the
    // handshake has completed or when it cannot be sealed.
    void send(const ClientMsg &message);
    // Closes the channel; the run then ends by itself.
    void disconnect();
    // The host's static key as the handshake authenticated it; absent before.
    [[nodiscard]] std::optional<QByteArray> hostKey() const;

private:
    QCoro::Task<void> run();
    [[nodiscard]] QCoro::Task<std::shared_ptr<SecureSession>> handshake();
    [[nodiscard]] QCoro::Task<void> helloWelcome();
    [[nodiscard]] QCoro::Task<void> messageLoop();
    [[nodiscard]] QCoro::Task<std::optional<QByteArray>> nextFrame();
    void publish(Event::Payload payload);

    std::shared_ptr<FrameChannel> m_channel;
    DeviceIdentity m_identity;
    QByteArray m_hostStaticKey;
    Mode m_mode;
    QString m_deviceID;
    QString m_deviceLabel;
    DeviceScope m_scopeClaim;
    std::optional<QString> m_pushToken;
    std::shared_ptr<SecureSession> m_session;
    AsyncChannel<Event>::Sender m_emit;
    bool m_started = false;
};

} // namespace kelvane
