#pragma once

#include "SyncHost/PairedDeviceStore.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

class AppStore;

// What the Remote tab reads of the central store's remote access and the operations it starts.
// Each operation runs in a task of its own and returns at once; the tab shows only what the
// store then holds, and failures reach the user through the store's banner.
class RemoteAccessControl : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] virtual bool running() const = 0;
    // By pairing time, oldest first.
    [[nodiscard]] virtual QList<PairedDevice> pairedDevices() const = 0;
    // The pairing string while pairing is open.
    [[nodiscard]] virtual std::optional<QString> pairingQR() const = 0;
    // Remote access runs on an identity the keyring did not keep.
    [[nodiscard]] virtual bool identityTemporary() const { return false; }

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void beginPairing() = 0;
    virtual void endPairing() = 0;
    virtual void revoke(const QString &deviceID) = 0;

signals:
    void runningChanged();
    void pairedDevicesChanged();
    void pairingQRChanged();
    void identityTemporaryChanged();
};

// The same on the application's store.
class StoreRemoteAccessControl final : public RemoteAccessControl
{
    Q_OBJECT

public:
    explicit StoreRemoteAccessControl(AppStore &store, QObject *parent = nullptr);

    [[nodiscard]] bool running() const override;
    [[nodiscard]] QList<PairedDevice> pairedDevices() const override;
    [[nodiscard]] std::optional<QString> pairingQR() const override;
    [[nodiscard]] bool identityTemporary() const override;
    void start() override;
    void stop() override;
    void beginPairing() override;
    void endPairing() override;
    void revoke(const QString &deviceID) override;

private:
    QPointer<AppStore> m_store;
};

} // namespace kelvane
