/*
 * Forwards the remote access interface to the application's store: reads are answered from the
 * store at the moment of the call, and the store's change signals are passed on as the interface's
 * own. Nothing is cached here, so a listener told of a change must read again. The store is held
 * by a QPointer, which turns null when the store is destroyed; from then on reads give false, an
 * empty list or no string, and operations do nothing.
 */
#include "RemoteAccessControl.h"

#include "AppStore/AppStore.h"

namespace kelvane {

StoreRemoteAccessControl::StoreRemoteAccessControl(AppStore &store, QObject *parent)
    : RemoteAccessControl(parent), m_store(&store)
{
    connect(&store, &AppStore::syncRunningChanged, this, &RemoteAccessControl::runningChanged);
    connect(&store, &AppStore::pairedDevicesChanged, this, &RemoteAccessControl::pairedDevicesChanged);
    connect(&store, &AppStore::pairingQRChanged, this, &RemoteAccessControl::pairingQRChanged);
    connect(&store, &AppStore::syncIdentityTemporaryChanged, this, &RemoteAccessControl::identityTemporaryChanged);
}

bool StoreRemoteAccessControl::identityTemporary() const
{
    // The store's flag counts only while the server runs, so this answer can change with running()
    // too, without identityTemporaryChanged.
    return m_store && m_store->syncRunning() && m_store->syncIdentityTemporary();
}

bool StoreRemoteAccessControl::running() const
{
    return m_store && m_store->syncRunning();
}

QList<PairedDevice> StoreRemoteAccessControl::pairedDevices() const
{
    return m_store ? m_store->pairedDevices() : QList<PairedDevice>();
}

std::optional<QString> StoreRemoteAccessControl::pairingQR() const
{
    return m_store ? m_store->pairingQR() : std::nullopt;
}

// The tasks are left to run on their own: the tab never waits for them.
void StoreRemoteAccessControl::start()
{
    if (m_store)
        (void)m_store->startSyncServer();
}

void StoreRemoteAccessControl::stop()
{
    if (m_store)
        (void)m_store->stopSyncServer();
}

void StoreRemoteAccessControl::beginPairing()
{
    if (m_store)
        (void)m_store->beginPairing();
}

void StoreRemoteAccessControl::endPairing()
{
    if (m_store)
        (void)m_store->endPairing();
}

void StoreRemoteAccessControl::revoke(const QString &deviceID)
{
    if (m_store)
        (void)m_store->revokeDevice(deviceID);
}

} // namespace kelvane
