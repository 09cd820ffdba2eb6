#include "GuestPacks.h"
#include "Git/PackScan.h"

#include <QtTest/QtTest>

using namespace kelvane;

class TestPackScan final : public QObject
{
    Q_OBJECT

private slots:
    // What the walk says of a pack, and how much it inflated to say it: never much past the
    // total bound, however the pack's objects state their sizes.
    void verdict_data();
    void verdict();
};

void TestPackScan::verdict_data()
{
    QTest::addColumn<QByteArray>("pack");
    QTest::addColumn<quint64>("largestObject");
    QTest::addColumn<quint64>("expandedTotal");
    QTest::addColumn<QString>("why"); // of the refusal; empty: sound
    QTest::addColumn<quint64>("inflated");

    const quint64 kib = 1024;
    const quint64 mib = quint64(1) << 20;
    // A blob "x" and two deltas, each of 1,024 bytes of its own data: 84 bytes of pack. The
    // total counts the blob, each delta's data and each delta's result: 1 + 2 × (1,024 + 1).
    const QByteArray twoDeltas = test::deltaDataPack(kib, 2);
    QTest::newRow("delta data past the total") << twoDeltas << kib << kib
                                               << QStringLiteral("come to more than 1024 bytes") << quint64(1);
    QTest::newRow("room for one delta's data") << twoDeltas << kib << 2 * kib
                                               << QStringLiteral("come to more than 2048 bytes") << quint64(1025);
    QTest::newRow("the last delta's result past the total")
        << twoDeltas << kib << quint64(2050) << QStringLiteral("come to more than 2050 bytes") << quint64(2049);
    QTest::newRow("the total to the byte") << twoDeltas << kib << quint64(2051) << QString() << quint64(2049);
    QTest::newRow("delta data past one object's bound")
        << twoDeltas << kib - 1 << mib << QStringLiteral("an object of 1024 bytes, more than the 1023 bytes") << quint64(1);

    // A blob of 64 KiB and a delta of 22 bytes that copies it 16 times over.
    QTest::newRow("a delta's result within the bounds")
        << test::deltaBombPack(mib) << mib << 2 * mib << QString() << quint64(65536 + 22);
    // The same with a result of 1 GiB: 16,392 bytes of delta.
    QTest::newRow("a delta's result past one object's bound")
        << test::deltaBombPack(quint64(1) << 30) << mib << (quint64(1) << 40)
        << QStringLiteral("a delta in the pack makes an object of 1.0 GiB, more than the 1.0 MiB") << quint64(65536 + 16392);

    test::PackWriter empty;
    empty.add(3, QByteArray());
    QTest::newRow("bounds of 0, an empty blob") << empty.pack() << quint64(0) << quint64(0) << QString() << quint64(0);
    QTest::newRow("bounds of 0, a blob of a byte")
        << test::deltaDataPack(kib, 0) << quint64(0) << quint64(0)
        << QStringLiteral("an object of 1 bytes, more than the 0 bytes") << quint64(0);

    test::PackWriter longer;
    longer.add(3, "xy", 1);
    QTest::newRow("data longer than its header says")
        << longer.pack() << kib << kib << QStringLiteral("not what its header says") << quint64(2);
    test::PackWriter shorter;
    shorter.add(3, "x", 2);
    QTest::newRow("data shorter than its header says")
        << shorter.pack() << kib << kib << QStringLiteral("not what its header says") << quint64(1);
    QTest::newRow("a count past its objects") << test::deltaBombPack(mib, 0xffffffff) << mib << 2 * mib
                                              << QStringLiteral("4294967295 objects said, 2 found") << quint64(65536 + 22);
    QTest::newRow("no pack") << QByteArray("PACK") << kib << kib << QStringLiteral("no pack header") << quint64(0);
}

void TestPackScan::verdict()
{
    QFETCH(QByteArray, pack);
    QFETCH(quint64, largestObject);
    QFETCH(quint64, expandedTotal);
    QFETCH(QString, why);
    QFETCH(quint64, inflated);

    const PackScan::Verdict verdict = PackScan::check(pack, 20, {largestObject, expandedTotal});
    if (why.isEmpty())
        QVERIFY2(!verdict.problem, qPrintable(verdict.problem.value_or(QString())));
    else
        QVERIFY2(verdict.problem && verdict.problem->contains(why), qPrintable(verdict.problem.value_or(QString())));
    QCOMPARE(verdict.inflatedBytes, inflated);
}

QTEST_GUILESS_MAIN(TestPackScan)
#include "tst_packscan.moc"
