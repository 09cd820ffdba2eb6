#pragma once

#include "Base/Timestamp.h"
#include "Coding/Coding.h"
#include "Sync/WireMessages.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

// A phone that paired with the one-time secret; it reconnects with its static key alone.
struct PairedDevice final
{
    QString deviceID;
    QString label;
    QByteArray staticPublicKey; // a reconnecting device must present this key
    DeviceScope scope = DeviceScope::view;
    std::optional<QString> pushToken;
    Timestamp pairedAt;
    std::optional<Timestamp> lastSeenAt;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static PairedDevice decode(const Decoder &decoder);
    friend bool operator==(const PairedDevice &, const PairedDevice &) = default;
};

// The paired devices, shared by the sync host and its connection handlers. Main thread.
class PairedDeviceStore
{
public:
    virtual ~PairedDeviceStore() = default;

    [[nodiscard]] virtual QCoro::Task<std::optional<PairedDevice>> device(QString deviceID) = 0;
    [[nodiscard]] virtual QCoro::Task<QList<PairedDevice>> all() = 0; // in no defined order
    // Replaces any record with the same device ID.
    [[nodiscard]] virtual QCoro::Task<void> upsert(PairedDevice device) = 0;
    // An unknown ID is no error.
    [[nodiscard]] virtual QCoro::Task<void> remove(QString deviceID) = 0;

protected:
    PairedDeviceStore() = default;
    PairedDeviceStore(const PairedDeviceStore &) = delete;
    PairedDeviceStore &operator=(const PairedDeviceStore &) = delete;
};

// Pairings that last as long as the store: remote access makes a new, empty one at each start.
class InMemoryPairedDeviceStore final : public PairedDeviceStore
{
public:
    // A later record with the same ID replaces an earlier one.
    explicit InMemoryPairedDeviceStore(const QList<PairedDevice> &seed = {});

    QCoro::Task<std::optional<PairedDevice>> device(QString deviceID) override;
    QCoro::Task<QList<PairedDevice>> all() override;
    QCoro::Task<void> upsert(PairedDevice device) override;
    QCoro::Task<void> remove(QString deviceID) override;

private:
    QHash<QString, PairedDevice> m_devices;
};

} // namespace kelvane
