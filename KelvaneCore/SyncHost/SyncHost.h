#pragma once

// The running remote-access service: takes channels from a listener, gives each its own
// connection handler, fans the store's broadcasts out to the welcomed connections and holds the
// one-time pairing secret. Main thread; always owned by a std::shared_ptr (create()), since its
// loops and handlers refer to it weakly.

#include "SyncHost/ConnectionHandler.h"
#include "SyncHost/PairedDeviceStore.h"
#include "SyncHost/SyncHostBridge.h"
#include "SyncHost/SyncTransport.h"
#include "Transport/DeviceIdentity.h"
#include "Transport/PairingPayload.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class SyncHost final : public std::enable_shared_from_this<SyncHost>
{
    struct Key
    {
        explicit Key() = default;
    };

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // How long a pairing code is good for.
    static constexpr std::chrono::minutes kPairingLifetime{5};

    [[nodiscard]] static std::shared_ptr<SyncHost> create(DeviceIdentity identity,
                                                          std::shared_ptr<SyncHostBridge> bridge,
                                                          std::shared_ptr<PairedDeviceStore> store,
                                                          ConnectionOptions options = {});
    SyncHost(Key, DeviceIdentity identity, std::shared_ptr<SyncHostBridge> bridge,
             std::shared_ptr<PairedDeviceStore> store, ConnectionOptions options);
    // Closes every connection it accepted.
    ~SyncHost();
    SyncHost(const SyncHost &) = delete;
    SyncHost &operator=(const SyncHost &) = delete;

    // ---- For the store ----

    // Starts the listener and the accept and broadcast loops. Throws the listener's
    // SyncTransportError::listenerFailed (the host then stays stopped). Ignored while started.
    void start(std::shared_ptr<SyncListener> listener);
    // Stops the loops and the listener, closes every accepted connection (also those still in
    // their handshake or hello) and forgets the pairing secret. A stopped host can start again.
    QCoro::Task<void> stop();
    [[nodiscard]] bool isStarted() const { return m_listener != nullptr; }

    // A fresh one-time secret, replacing any pending one, in the payload the QR code shows.
    [[nodiscard]] QCoro::Task<PairingPayload> beginPairing(std::optional<QString> lanHost,
                                                           std::optional<quint16> lanPort);
    void cancelPairing();
    // The time a code's lifetime runs by; the steady clock unless set.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Told the id of each phone that pairs, once it is stored.
    void setOnPaired(std::function<void(const QString &deviceID)> hook) { m_onPaired = std::move(hook); }
    void devicePaired(const QString &deviceID)
    {
        if (m_onPaired)
            m_onPaired(deviceID);
    }
    [[nodiscard]] QCoro::Task<QList<PairedDevice>> pairedDevices();
    // Forgets the device and closes its connections at once.
    QCoro::Task<void> revoke(QString deviceID);

    // ---- For connection handlers ----

    // The pending secret, read by a pairing handshake.
    // The pending secret, read by a pairing handshake; absent once its lifetime is over.
    [[nodiscard]] std::optional<SecretBytes> activePairingSecret() const;
    // Takes the pending secret when it is the one the handshake used: true for exactly one
    // caller per secret, so one QR code pairs one phone.
    [[nodiscard]] bool consumePairingSecret(const SecretBytes &used);
    // Joins the set that receives broadcasts; false (and nothing changes) when the host is not
    // started or the handler is closed. Registering twice has no further effect.
    bool registerHandler(const std::shared_ptr<ConnectionHandler> &handler);
    void unregisterHandler(const ConnectionHandler &handler);

    // The welcomed connections, and every connection not closed yet.
    [[nodiscard]] qsizetype registeredCount() const { return m_handlers.size(); }
    [[nodiscard]] qsizetype openConnectionCount() const;
    // The accept and broadcast loops of all hosts whose coroutines have not finished.
    [[nodiscard]] static int liveLoopCount();

private:
    struct Loops;

    void accept(std::shared_ptr<FrameChannel> channel);
    void fanout(const HostBroadcast &broadcast);
    void closeAccepted(const std::optional<QString> &deviceID);
    static QCoro::Task<void> acceptLoop(std::weak_ptr<SyncHost> weak, std::shared_ptr<Loops> loops);
    static QCoro::Task<void> broadcastLoop(std::weak_ptr<SyncHost> weak, std::shared_ptr<SyncHostBridge> bridge,
                                           std::shared_ptr<Loops> loops);

    DeviceIdentity m_identity;
    std::shared_ptr<SyncHostBridge> m_bridge;
    std::shared_ptr<PairedDeviceStore> m_store;
    ConnectionOptions m_options;
    std::shared_ptr<SyncListener> m_listener;
    QList<std::shared_ptr<ConnectionHandler>> m_handlers; // registered, in registration order
    QList<std::weak_ptr<ConnectionHandler>> m_accepted;   // every handler made, until it ends
    std::optional<SecretBytes> m_pairingSecret;
    std::chrono::steady_clock::time_point m_pairingExpiry;
    Clock m_clock = [] { return std::chrono::steady_clock::now(); };
    std::function<void(const QString &)> m_onPaired;
    std::shared_ptr<Loops> m_loops;
};

} // namespace kelvane
