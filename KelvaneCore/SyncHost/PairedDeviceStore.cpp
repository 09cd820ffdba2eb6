/*
 * Converts a pairing record to a keyed coded value and back, and holds such records in a hash
 * keyed by device ID. The store's coroutines never await, so each hash operation runs through
 * without other work in between.
 */
#include "PairedDeviceStore.h"

namespace kelvane {

// decode() reads these same key strings, so a key renamed here must change there too.
CodingValue PairedDevice::encode(const Encoder &encoder) const
{
    KeyedEncoder k(encoder);
    k.encode(QStringLiteral("deviceID"), deviceID);
    k.encode(QStringLiteral("label"), label);
    k.encode(QStringLiteral("staticPublicKey"), staticPublicKey);
    k.encode(QStringLiteral("scope"), scope);
    k.encodeIfPresent(QStringLiteral("pushToken"), pushToken);
    k.encode(QStringLiteral("pairedAt"), pairedAt);
    k.encodeIfPresent(QStringLiteral("lastSeenAt"), lastSeenAt);
    return k.finish();
}

PairedDevice PairedDevice::decode(const Decoder &decoder)
{
    const KeyedDecoder k = decoder.keyed();
    PairedDevice d;
    d.deviceID = k.decode<QString>(QStringLiteral("deviceID"));
    d.label = k.decode<QString>(QStringLiteral("label"));
    d.staticPublicKey = k.decode<QByteArray>(QStringLiteral("staticPublicKey"));
    d.scope = k.decode<DeviceScope>(QStringLiteral("scope"));
    d.pushToken = k.decodeIfPresent<QString>(QStringLiteral("pushToken"));
    d.pairedAt = k.decode<Timestamp>(QStringLiteral("pairedAt"));
    d.lastSeenAt = k.decodeIfPresent<Timestamp>(QStringLiteral("lastSeenAt"));
    return d;
}

InMemoryPairedDeviceStore::InMemoryPairedDeviceStore(const QList<PairedDevice> &seed)
{
    for (const PairedDevice &d : seed)
        m_devices.insert(d.deviceID, d);
}

QCoro::Task<std::optional<PairedDevice>> InMemoryPairedDeviceStore::device(QString deviceID)
{
    const auto it = m_devices.constFind(deviceID);
    if (it == m_devices.cend())
        co_return std::nullopt;
    // Returns a copy: changing it does not alter the stored record until upsert() is called.
    co_return *it;
}

QCoro::Task<QList<PairedDevice>> InMemoryPairedDeviceStore::all()
{
    co_return m_devices.values();
}

QCoro::Task<void> InMemoryPairedDeviceStore::upsert(PairedDevice device)
{
    // Copied out first, so the key does not depend on the record handed over as movable in the
    // same call.
    const QString id = device.deviceID;
    m_devices.insert(id, std::move(device));
    co_return;
}

QCoro::Task<void> InMemoryPairedDeviceStore::remove(QString deviceID)
{
    // Drops only the record; SyncHost::revoke() closes the device's connections afterwards.
    m_devices.remove(deviceID);
    co_return;
}

} // namespace kelvane
