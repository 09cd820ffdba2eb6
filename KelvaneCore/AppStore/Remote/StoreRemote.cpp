#include "AppStore/Remote/StoreRemote.h"

#include "AppStore/Remote/AppStoreBridge.h"
#include "Base/Error.h"
#include "Platform/InMemorySecretStore.h"
#include "SyncHost/HostIdentityStore.h"
#include "SyncHost/LANAddress.h"
#include "SyncHost/LANTransport.h"
#include "SyncHost/SyncHost.h"

#include <QtCore/QFile>
#include <QtCore/QSysInfo>

#include <algorithm>

namespace kelvane {

std::optional<QString> systemLANAddress()
{
    return LANAddress::primaryIPv4();
}

std::optional<QString> systemComputerName()
{
    // systemd keeps the name the user gave the machine here; the host name is the fallback.
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray &raw : info.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME=")))
                continue;
            QString value = line.mid(16).trimmed();
            if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            if (!value.trimmed().isEmpty())
                return value.trimmed();
        }
    }
    const QString host = QSysInfo::machineHostName().trimmed();
    if (host.isEmpty() || host == QLatin1String("localhost"))
        return std::nullopt;
    return host;
}

std::optional<quint16> StoreRemote::syncPort() const
{
    return m_syncListener ? m_syncListener->assignedPort() : std::nullopt;
}

StoreRemote::StoreRemote(Host host, QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
{
}

StoreRemote::~StoreRemote() = default;

void StoreRemote::setSyncHostName(QString name)
{
    if (m_syncHostName == name)
        return;
    m_syncHostName = std::move(name);
    emit syncHostNameChanged();
}

void StoreRemote::setSyncRunning(bool on)
{
    if (m_syncRunning == on)
        return;
    m_syncRunning = on;
    emit syncRunningChanged();
}

void StoreRemote::setPairingQR(std::optional<QString> text)
{
    if (m_pairingQR == text)
        return;
    m_pairingQR = std::move(text);
    emit pairingQRChanged();
}

void StoreRemote::setPairedDevices(QList<PairedDevice> devices)
{
    if (m_pairedDevices == devices)
        return;
    m_pairedDevices = std::move(devices);
    emit pairedDevicesChanged();
}

QCoro::Task<void> StoreRemote::startSyncServer()
{
    // A second start while the first still waits for the identity is ignored like one made
    // while the host runs: there is one listener at a time.
    if (m_syncHost || m_syncStarting)
        co_return;
    m_syncStarting = true;
    const quint64 generation = ++m_syncStartGeneration;
    QPointer<StoreRemote> self(this);
    const RemoteAccessServices &sync = m_host.sync;

    if (m_syncHostName == QLatin1String("Mac") && sync.computerName) {
        if (const std::optional<QString> name = sync.computerName(); name && !name->trimmed().isEmpty())
            setSyncHostName(name->trimmed());
    }

    std::shared_ptr<SecretStore> secrets = sync.identitySecrets;
    if (!secrets) {
        if (!m_syncIdentitySecrets)
            m_syncIdentitySecrets = std::make_shared<InMemorySecretStore>();
        secrets = m_syncIdentitySecrets;
    }
    auto loading = HostIdentityStore::loadOrCreate(*secrets);
    const HostIdentityStore::Loaded loaded = co_await loading;
    // Stopped while the keyring was asked: this start is over (a later one has its own turn).
    if (!self || generation != m_syncStartGeneration)
        co_return;

    auto devices = std::make_shared<InMemoryPairedDeviceStore>(QList<PairedDevice>{});
    const std::shared_ptr<SyncHost> host = SyncHost::create(loaded.identity, m_host.bridge, devices);
    // A phone that pairs shows in the list at once, not when the sheet closes.
    host->setOnPaired([self](const QString &) {
        if (self)
            self->refreshPairedDevices();
    });
    const QString fingerprint = DeviceIdentity::fingerprint(loaded.identity.staticPublicKey());
    const auto listener = std::make_shared<LANListener>(sync.port, fingerprint, sync.advertiser, sync.address,
                                                        sync.limits);
    try {
        host->start(listener);
    } catch (...) {
        m_syncStarting = false;
        m_host.feed->close();
        m_host.banner(QStringLiteral("Couldn't start remote access: ") + describe(std::current_exception()));
        co_return;
    }
    m_syncStarting = false;
    m_syncHost = host;
    m_syncListener = listener;
    const bool temporary = loaded.source == HostIdentityStore::Loaded::Source::memoryOnly
                           || loaded.source == HostIdentityStore::Loaded::Source::unsaved;
    if (m_syncIdentityTemporary != temporary) {
        m_syncIdentityTemporary = temporary;
        emit syncIdentityTemporaryChanged();
    }
    setSyncRunning(true);
    auto refreshing = refreshPairedDevices();
    co_await refreshing;
}

QCoro::Task<void> StoreRemote::stopSyncServer()
{
    QPointer<StoreRemote> self(this);
    if (m_syncStarting) {
        // A start still waiting for the identity: it opens nothing when the answer comes.
        ++m_syncStartGeneration;
        m_syncStarting = false;
    }
    if (const std::shared_ptr<SyncHost> host = m_syncHost) {
        auto stopping = host->stop();
        co_await stopping;
        if (!self)
            co_return;
    }
    // Pushes from now on reach no host, and the dashboard is no longer rebuilt for one.
    m_host.feed->close();
    m_syncHost.reset();
    m_syncListener.reset();
    setSyncRunning(false);
    setPairingQR(std::nullopt);
}

QCoro::Task<void> StoreRemote::beginPairing()
{
    const std::shared_ptr<SyncHost> host = m_syncHost;
    if (!host)
        co_return;
    QPointer<StoreRemote> self(this);
    const std::optional<QString> lanHost = m_host.sync.lanAddress ? m_host.sync.lanAddress() : std::nullopt;
    const std::optional<quint16> lanPort = syncPort();
    auto pairing = host->beginPairing(lanHost, lanPort);
    const PairingPayload payload = co_await pairing;
    // Stopped meanwhile: the secret is gone with the host, so there is no code to show.
    if (!self || m_syncHost != host)
        co_return;
    std::optional<QString> text;
    try {
        text = payload.qrString();
    } catch (...) {
    }
    setPairingQR(std::move(text));
}

QCoro::Task<void> StoreRemote::endPairing()
{
    if (m_syncHost)
        m_syncHost->cancelPairing();
    setPairingQR(std::nullopt);
    auto refreshing = refreshPairedDevices();
    co_await refreshing;
}

QCoro::Task<void> StoreRemote::revokeDevice(QString deviceID)
{
    QPointer<StoreRemote> self(this);
    if (const std::shared_ptr<SyncHost> host = m_syncHost) {
        auto revoking = host->revoke(deviceID);
        co_await revoking;
        if (!self)
            co_return;
    }
    auto refreshing = refreshPairedDevices();
    co_await refreshing;
}

QCoro::Task<void> StoreRemote::refreshPairedDevices()
{
    QList<PairedDevice> devices;
    QPointer<StoreRemote> self(this);
    if (const std::shared_ptr<SyncHost> host = m_syncHost) {
        auto reading = host->pairedDevices();
        devices = co_await reading;
        if (!self)
            co_return;
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const PairedDevice &a, const PairedDevice &b) { return a.pairedAt < b.pairedAt; });
    setPairedDevices(std::move(devices));
}

} // namespace kelvane
