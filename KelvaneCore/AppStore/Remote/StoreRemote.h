#pragma once

#include "AppStore/Remote/RemoteAccessServices.h"
#include "SyncHost/PairedDeviceStore.h"
#include "Sync/WireModelCatalog.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class LANListener;
class SecretStore;
class SyncBroadcastFeed;
class SyncHost;
class SyncHostBridge;

// The store's remote access: the sync host switched on and off, a phone paired with a one-time
// code, and the paired phones listed and revoked. Off at every launch; each start makes a new,
// empty set of paired devices, while the host identity in the keyring stays.
class StoreRemote final : public QObject
{
    Q_OBJECT

public:
    // What remote access needs of the store.
    struct Host
    {
        RemoteAccessServices sync;
        // The store's pushes, which a running host drains, and what the host serves phones through.
        std::shared_ptr<SyncBroadcastFeed> feed;
        std::shared_ptr<SyncHostBridge> bridge;
        std::function<void(QString)> banner;
    };

    explicit StoreRemote(Host host, QObject *parent = nullptr);
    ~StoreRemote() override;

    [[nodiscard]] const QString &syncHostName() const { return m_syncHostName; }
    void setSyncHostName(QString name);
    [[nodiscard]] bool syncRunning() const { return m_syncRunning; }
    // The host runs on an identity the keyring did not keep: phones paired now will not know
    // this computer after the next start.
    [[nodiscard]] bool syncIdentityTemporary() const { return m_syncIdentityTemporary; }
    // The paired phones as last read from the running host, oldest pairing first.
    [[nodiscard]] const QList<PairedDevice> &pairedDevices() const { return m_pairedDevices; }
    // The pairing string the QR code shows, while pairing is open.
    [[nodiscard]] const std::optional<QString> &pairingQR() const { return m_pairingQR; }
    // The listener's port while remote access runs.
    [[nodiscard]] std::optional<quint16> syncPort() const;
    // None of these throws; a failed start shows "Couldn't start remote access: " in the banner.
    // Each start makes a new, empty set of paired devices. Stopping closes every connection.
    QCoro::Task<void> startSyncServer();
    QCoro::Task<void> stopSyncServer();
    // A fresh one-time secret, replacing any earlier code; nothing while remote access is off.
    QCoro::Task<void> beginPairing();
    QCoro::Task<void> endPairing();
    // Forgets the phone and closes its connections at once.
    QCoro::Task<void> revokeDevice(QString deviceID);
    void setSyncModelCatalog(WireModelCatalog catalog) { m_syncModelCatalog = std::move(catalog); }
    [[nodiscard]] const WireModelCatalog &syncModelCatalog() const { return m_syncModelCatalog; }
    [[nodiscard]] const std::shared_ptr<SyncHostBridge> &bridge() const { return m_host.bridge; }
    [[nodiscard]] SyncBroadcastFeed &feed() const { return *m_host.feed; }

signals:
    void syncHostNameChanged();
    void syncRunningChanged();
    void syncIdentityTemporaryChanged();
    void pairedDevicesChanged();
    void pairingQRChanged();

private:
    QCoro::Task<void> refreshPairedDevices();
    void setSyncRunning(bool on);
    void setPairingQR(std::optional<QString> text);
    void setPairedDevices(QList<PairedDevice> devices);

    Host m_host;
    QString m_syncHostName = QStringLiteral("Mac");
    bool m_syncRunning = false;
    bool m_syncIdentityTemporary = false;
    bool m_syncStarting = false; // a start waits for the identity; another one is ignored
    quint64 m_syncStartGeneration = 0; // a stop moves it on, which cancels a start that waits
    std::shared_ptr<SyncHost> m_syncHost;
    std::shared_ptr<LANListener> m_syncListener;
    std::shared_ptr<SecretStore> m_syncIdentitySecrets;
    std::optional<QString> m_pairingQR;
    QList<PairedDevice> m_pairedDevices;
    WireModelCatalog m_syncModelCatalog = WireModelCatalog::empty();
};

} // namespace kelvane
