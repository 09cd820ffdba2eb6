#include "SyncHost/SyncHost.h"

#include <algorithm>
#include <atomic>

namespace kelvane {

namespace {

std::atomic<int> g_liveLoops{0};

// Counts a loop from its start to the end of its frame.
struct LiveLoop
{
    LiveLoop() { ++g_liveLoops; }
    ~LiveLoop() { --g_liveLoops; }
    LiveLoop(const LiveLoop &) = delete;
    LiveLoop &operator=(const LiveLoop &) = delete;
};

} // namespace

// What the two loops of one start share with the host. At a stop the listener ends the channel
// stream, which wakes the accept loop. The broadcast stream is closed from this end: the store
// sees at once that nobody listens any more, and the loop waiting on it wakes to its end and
// finishes.
struct SyncHost::Loops
{
    SyncListener::Channels channels;
    std::optional<HostBroadcastStream> broadcasts;
    bool cancelled = false;

    void cancel()
    {
        cancelled = true;
        if (broadcasts)
            broadcasts->close();
    }
};

int SyncHost::liveLoopCount()
{
    return g_liveLoops.load();
}

std::shared_ptr<SyncHost> SyncHost::create(DeviceIdentity identity, std::shared_ptr<SyncHostBridge> bridge,
                                           std::shared_ptr<PairedDeviceStore> store, ConnectionOptions options)
{
    return std::make_shared<SyncHost>(Key(), std::move(identity), std::move(bridge), std::move(store), options);
}

SyncHost::SyncHost(Key, DeviceIdentity identity, std::shared_ptr<SyncHostBridge> bridge,
                   std::shared_ptr<PairedDeviceStore> store, ConnectionOptions options)
    : m_identity(std::move(identity))
    , m_bridge(std::move(bridge))
    , m_store(std::move(store))
    , m_options(options)
{
}

SyncHost::~SyncHost()
{
    if (m_loops)
        m_loops->cancel();
    if (m_listener)
        m_listener->stop();
    closeAccepted(std::nullopt);
}

void SyncHost::start(std::shared_ptr<SyncListener> listener)
{
    if (m_listener || !listener)
        return;
    SyncListener::Channels channels = listener->start(); // throws listenerFailed
    m_listener = std::move(listener);
    m_loops = std::make_shared<Loops>();
    m_loops->channels = std::move(channels);
    acceptLoop(weak_from_this(), m_loops);
    broadcastLoop(weak_from_this(), m_bridge, m_loops);
}

QCoro::Task<void> SyncHost::stop()
{
    if (m_loops) {
        m_loops->cancel();
        m_loops.reset();
    }
    if (auto listener = std::exchange(m_listener, nullptr))
        listener->stop();
    closeAccepted(std::nullopt);
    const auto registered = m_handlers;
    for (const auto &handler : registered)
        handler->close();
    m_handlers.clear();
    m_pairingSecret.reset();
    co_return;
}

QCoro::Task<PairingPayload> SyncHost::beginPairing(std::optional<QString> lanHost, std::optional<quint16> lanPort)
{
    const QByteArray secret = PairingPayload::freshSecret();
    // Pending before the bridge is asked, so a pairing that arrives meanwhile already meets it.
    m_pairingSecret = SecretBytes(secret);
    m_pairingExpiry = m_clock() + kPairingLifetime;
    auto bridge = m_bridge;
    auto reading = bridge->hostInfo();
    const HostInfo info = co_await reading;
    PairingPayload payload;
    payload.hostName = info.hostName;
    payload.hostStaticKey = m_identity.staticPublicKey();
    payload.pairingSecret = secret;
    payload.lanHost = std::move(lanHost);
    payload.lanPort = lanPort;
    co_return payload;
}

void SyncHost::cancelPairing()
{
    m_pairingSecret.reset();
}

QCoro::Task<QList<PairedDevice>> SyncHost::pairedDevices()
{
    auto store = m_store;
    auto reading = store->all();
    co_return co_await reading;
}

QCoro::Task<void> SyncHost::revoke(QString deviceID)
{
    auto self = shared_from_this();
    auto removing = m_store->remove(deviceID);
    co_await removing;
    // Also the connections of that device still in their handshake or hello: they would
    // otherwise finish it against a record that no longer exists.
    closeAccepted(deviceID);
}

std::optional<SecretBytes> SyncHost::activePairingSecret() const
{
    if (!m_pairingSecret || m_clock() >= m_pairingExpiry)
        return std::nullopt;
    return m_pairingSecret;
}

bool SyncHost::consumePairingSecret(const SecretBytes &used)
{
    const std::optional<SecretBytes> active = activePairingSecret();
    if (!active || !(*active == used))
        return false;
    m_pairingSecret.reset();
    return true;
}

bool SyncHost::registerHandler(const std::shared_ptr<ConnectionHandler> &handler)
{
    if (!m_listener || !handler || handler->isClosed())
        return false;
    const bool known =
        std::any_of(m_handlers.cbegin(), m_handlers.cend(), [&](const auto &h) { return h->id() == handler->id(); });
    if (!known)
        m_handlers.append(handler);
    return true;
}

void SyncHost::unregisterHandler(const ConnectionHandler &handler)
{
    m_handlers.removeIf([&](const auto &h) { return h->id() == handler.id(); });
}

qsizetype SyncHost::openConnectionCount() const
{
    return std::count_if(m_accepted.cbegin(), m_accepted.cend(), [](const auto &weak) {
        auto handler = weak.lock();
        return handler && !handler->isClosed();
    });
}

void SyncHost::accept(std::shared_ptr<FrameChannel> channel)
{
    m_accepted.removeIf([](const auto &weak) {
        auto handler = weak.lock();
        return !handler || handler->isClosed();
    });
    auto handler = std::make_shared<ConnectionHandler>(std::move(channel), m_bridge, m_identity, m_store,
                                                       weak_from_this(), m_options);
    m_accepted.append(handler);
    handler->run(); // the run keeps its handler alive until the connection ends
}

void SyncHost::fanout(const HostBroadcast &broadcast)
{
    // deliver() never suspends, so the set cannot change under the loop; a copy still guards
    // against a handler that closes itself while delivering.
    const auto handlers = m_handlers;
    for (const auto &handler : handlers) {
        if (!handler->isClosed())
            handler->deliver(broadcast);
    }
}

void SyncHost::closeAccepted(const std::optional<QString> &deviceID)
{
    const auto accepted = m_accepted;
    for (const auto &weak : accepted) {
        auto handler = weak.lock();
        if (handler && (!deviceID || handler->deviceID() == *deviceID))
            handler->close();
    }
    m_accepted.removeIf([](const auto &weak) {
        auto handler = weak.lock();
        return !handler || handler->isClosed();
    });
}

QCoro::Task<void> SyncHost::acceptLoop(std::weak_ptr<SyncHost> weak, std::shared_ptr<Loops> loops)
{
    const LiveLoop live;
    while (!loops->cancelled) {
        auto next = loops->channels.next();
        std::optional<std::shared_ptr<FrameChannel>> channel;
        try {
            channel = co_await next;
        } catch (...) {
            co_return; // the listener failed: accept nothing more
        }
        if (!channel)
            co_return;
        auto host = weak.lock();
        if (!host || loops->cancelled) {
            if (*channel)
                (*channel)->close();
            continue;
        }
        if (*channel)
            host->accept(std::move(*channel));
    }
}

QCoro::Task<void> SyncHost::broadcastLoop(std::weak_ptr<SyncHost> weak, std::shared_ptr<SyncHostBridge> bridge,
                                          std::shared_ptr<Loops> loops)
{
    const LiveLoop live;
    auto opening = bridge->broadcasts();
    HostBroadcastStream stream = co_await opening;
    if (loops->cancelled)
        co_return; // dropping the stream tells the store nobody listens
    loops->broadcasts.emplace(std::move(stream));
    bridge.reset();
    while (!loops->cancelled && loops->broadcasts) {
        auto next = loops->broadcasts->next();
        std::optional<HostBroadcast> broadcast;
        try {
            broadcast = co_await next;
        } catch (...) {
            co_return;
        }
        if (!broadcast)
            co_return;
        if (loops->cancelled)
            co_return;
        if (auto host = weak.lock())
            host->fanout(*broadcast);
    }
}

} // namespace kelvane
