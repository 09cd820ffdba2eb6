// The store's remote access, forwarded to StoreRemote.

#include "AppStore/AppStore.h"
#include "AppStore/Remote/StoreRemote.h"

namespace kelvane {

const QString &AppStore::syncHostName() const { return m_remote->syncHostName(); }
void AppStore::setSyncHostName(QString name) { m_remote->setSyncHostName(std::move(name)); }
bool AppStore::syncRunning() const { return m_remote->syncRunning(); }
bool AppStore::syncIdentityTemporary() const { return m_remote->syncIdentityTemporary(); }
const QList<PairedDevice> &AppStore::pairedDevices() const { return m_remote->pairedDevices(); }
const std::optional<QString> &AppStore::pairingQR() const { return m_remote->pairingQR(); }
std::optional<quint16> AppStore::syncPort() const { return m_remote->syncPort(); }
QCoro::Task<void> AppStore::startSyncServer() { return m_remote->startSyncServer(); }
QCoro::Task<void> AppStore::stopSyncServer() { return m_remote->stopSyncServer(); }
QCoro::Task<void> AppStore::beginPairing() { return m_remote->beginPairing(); }
QCoro::Task<void> AppStore::endPairing() { return m_remote->endPairing(); }
QCoro::Task<void> AppStore::revokeDevice(QString deviceID) { return m_remote->revokeDevice(std::move(deviceID)); }
void AppStore::setSyncModelCatalog(WireModelCatalog catalog) { m_remote->setSyncModelCatalog(std::move(catalog)); }
const WireModelCatalog &AppStore::syncModelCatalog() const { return m_remote->syncModelCatalog(); }
std::shared_ptr<SyncHostBridge> AppStore::syncBridge() const { return m_remote->bridge(); }

} // namespace kelvane
