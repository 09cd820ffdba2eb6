/*
 * Checks the in-memory store of paired devices and the CBOR coding of its records. The store tests
 * seed a store, change it through awaited calls and read it back by id or as a whole list. The
 * coding test needs no store: it encodes records, inspects the encoded map and decodes it again.
 */
#include "Await.h"
#include "Coding/CBORDecoder.h"
#include "Coding/CBOREncoder.h"
#include "SyncHost/PairedDeviceStore.h"
#include "Thrown.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// The two optional fields, pushToken and lastSeenAt, stay empty, and coding() relies on that when
// it counts map entries.
PairedDevice device(const char *id, const char *label, char key = 1)
{
    return {QString::fromLatin1(id), QString::fromLatin1(label), QByteArray(32, key), DeviceScope::view,
            std::nullopt, Timestamp(100.0), std::nullopt};
}

} // namespace

class TestPairedDeviceStore final : public QObject
{
    Q_OBJECT

private slots:
    void seedKeepsTheLater();
    void upsertReplacesEverything();
    void remove();
    void coding();
};

void TestPairedDeviceStore::seedKeepsTheLater()
{
    // Id "a" appears twice: three entries go in, two devices come out, and the later label wins.
    InMemoryPairedDeviceStore store({device("a", "first"), device("b", "other"), device("a", "second")});
    QCOMPARE(test::await(store.device(QStringLiteral("a")))->label, QStringLiteral("second"));
    QCOMPARE(test::await(store.all()).size(), 2);
}

void TestPairedDeviceStore::upsertReplacesEverything()
{
    InMemoryPairedDeviceStore store({device("a", "first")});
    PairedDevice changed{QStringLiteral("a"), QStringLiteral("renamed"), QByteArray(32, 7), DeviceScope::control,
                         QStringLiteral("token"), Timestamp(5.0), Timestamp(6.0)};
    test::await(store.upsert(changed));
    QCOMPARE(test::await(store.device(QStringLiteral("a"))), std::optional<PairedDevice>(changed));
    QCOMPARE(test::await(store.all()), QList<PairedDevice>{changed});
}

void TestPairedDeviceStore::remove()
{
    InMemoryPairedDeviceStore store({device("a", "first"), device("b", "other")});
    // Removing an id that is not stored must succeed and leave both devices in place.
    test::await(store.remove(QStringLiteral("unknown")));
    QCOMPARE(test::await(store.all()).size(), 2);
    test::await(store.remove(QStringLiteral("a")));
    QVERIFY(!test::await(store.device(QStringLiteral("a"))));
    QVERIFY(test::await(store.device(QStringLiteral("b"))));
}

void TestPairedDeviceStore::coding()
{
    PairedDevice full{QStringLiteral("a"), QStringLiteral("Phone"), QByteArray(32, 3), DeviceScope::approve,
                      QStringLiteral("tok"), Timestamp(1.5), Timestamp(2.5)};
    QCOMPARE(CBORDecoder().decode<PairedDevice>(CBOREncoder().encode(full)), full);
    const PairedDevice bare = device("b", "Bare");
    const CodingValue tree = CBORDecoder::parse(CBOREncoder().encode(bare));
    // PairedDevice has seven fields and two are empty here, so five entries prove that empty
    // optionals are left out of the map.
    QCOMPARE(tree.mapPtr()->size(), size_t(5));
    const PairedDevice back = CBORDecoder().decode<PairedDevice>(CBOREncoder().encode(bare));
    QVERIFY(!back.pushToken && !back.lastSeenAt);
    CodingValue::Map withoutPairedAt = *tree.mapPtr();
    // Unlike the optionals, pairedAt is required: a map without it must fail to decode.
    std::erase_if(withoutPairedAt, [](const CodingMapEntry &e) { return e.key == QLatin1String("pairedAt"); });
    QVERIFY(test::thrown<DecodingError>(
        [&] { (void)CBORDecoder().decode<PairedDevice>(CBOREncoder::write(CodingValue(withoutPairedAt))); }));
}

QTEST_GUILESS_MAIN(TestPairedDeviceStore)
#include "tst_paireddevicestore.moc"
