#include "Sandbox/MemoryBalloon.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

constexpr quint64 kMiB = 1024 * 1024;
constexpr quint64 kGiB = 1024 * kMiB;

std::optional<ContainerStatistics> withMemory(quint64 used, quint64 limit)
{
    ContainerStatistics stats;
    stats.memory = ContainerStatistics::Memory{used, limit};
    return stats;
}

QByteArray balloonContentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class tst_MemoryBalloon : public QObject
{
    Q_OBJECT

private slots:
    void passTargets_data();
    void passTargets();
    void hysteresisHoldsSmallMoves_data();
    void hysteresisHoldsSmallMoves();
    void withoutAFileNothingIsWritten();
    void aSoftLimitTheKernelIgnoresRecordsNothing_data();
    void aSoftLimitTheKernelIgnoresRecordsNothing();
    void softLimitFileOfEachHierarchy();
};

void tst_MemoryBalloon::passTargets_data()
{
    QTest::addColumn<MemoryManagementLevel>("level");
    QTest::addColumn<std::optional<ContainerStatistics>>("statistics");
    QTest::addColumn<quint64>("target");
    QTest::addColumn<quint64>("hysteresis");

    using L = MemoryManagementLevel;
    const quint64 ceiling = 6 * kGiB; // the hard limit the container was created with
    QTest::newRow("1 GiB used") << L::conservative << withMemory(kGiB, 8 * kGiB) << quint64(2684354560) << 256 * kMiB;
    QTest::newRow("the floor") << L::conservative << withMemory(256 * kMiB, 8 * kGiB) << quint64(2147483648)
                               << 256 * kMiB;
    QTest::newRow("the limit wins") << L::conservative << withMemory(3 * kGiB, 4 * kGiB) << quint64(4294967296)
                                    << 256 * kMiB;
    QTest::newRow("aggressive") << L::aggressive << withMemory(3 * kGiB, 4 * kGiB) << quint64(4026531840) << 64 * kMiB;
    QTest::newRow("a limit below the floor")
        << L::balanced << withMemory(10 * kMiB, 512 * kMiB) << 512 * kMiB << 128 * kMiB;
    // What cannot be read gives the whole ceiling back at once.
    QTest::newRow("unreadable") << L::aggressive << std::optional<ContainerStatistics>() << ceiling << quint64(0);
    QTest::newRow("no memory section") << L::aggressive << std::optional(ContainerStatistics{}) << ceiling
                                       << quint64(0);
    QTest::newRow("nothing in use") << L::aggressive << withMemory(0, 8 * kGiB) << ceiling << quint64(0);
    QTest::newRow("no limit") << L::aggressive << withMemory(kGiB, 0) << ceiling << quint64(0);
}

void tst_MemoryBalloon::passTargets()
{
    QFETCH(MemoryManagementLevel, level);
    QFETCH(std::optional<ContainerStatistics>, statistics);
    QFETCH(quint64, target);
    QFETCH(quint64, hysteresis);
    QCOMPARE(balloonStep(statistics, 6 * kGiB, policy(level)), (BalloonStep{target, hysteresis}));
}

void tst_MemoryBalloon::hysteresisHoldsSmallMoves_data()
{
    QTest::addColumn<quint64>("next");
    QTest::addColumn<quint64>("hysteresis");
    QTest::addColumn<bool>("applied");
    const quint64 first = 3 * kGiB;
    QTest::newRow("100 MiB up") << first + 100 * kMiB << 256 * kMiB << false;
    QTest::newRow("100 MiB down") << first - 100 * kMiB << 256 * kMiB << false;
    QTest::newRow("exactly 256 MiB") << first + 256 * kMiB << 256 * kMiB << true;
    QTest::newRow("256 MiB down") << first - 256 * kMiB << 256 * kMiB << true;
    QTest::newRow("no hysteresis") << first + 1 << quint64(0) << true;
}

void tst_MemoryBalloon::hysteresisHoldsSmallMoves()
{
    QFETCH(quint64, next);
    QFETCH(quint64, hysteresis);
    QFETCH(bool, applied);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("memory.soft_limit_in_bytes");
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("9223372036854771712\n");
    }
    MemoryBalloon balloon(file);
    // The first target applies whatever the hysteresis.
    QCOMPARE(balloon.setTarget(3 * kGiB, 100 * kGiB), std::optional<quint64>(3 * kGiB));
    QCOMPARE(balloonContentOf(file), QByteArray::number(3 * kGiB));
    QCOMPARE(balloon.setTarget(next, hysteresis), applied ? std::optional(next) : std::nullopt);
    QCOMPARE(balloon.lastTarget(), applied ? next : 3 * kGiB);
    QCOMPARE(balloonContentOf(file), QByteArray::number(applied ? next : 3 * kGiB));
}

void tst_MemoryBalloon::withoutAFileNothingIsWritten()
{
    MemoryBalloon none;
    QCOMPARE(none.setTarget(kGiB, 0), std::nullopt);
    QCOMPARE(none.lastTarget(), quint64(0));

    // A cgroup that went away: nothing counts as applied, so the next pass tries again.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MemoryBalloon gone(dir.filePath("kelvane/x/memory.high"));
    QCOMPARE(gone.setTarget(kGiB, 0), std::nullopt);
    QCOMPARE(gone.lastTarget(), quint64(0));
    QVERIFY(!QFileInfo::exists(gone.file()));
}

// Newer kernels accept a write to the v1 soft limit and keep the old value. The balloon has to
// notice that from the read-back: a write that reports success proves nothing.
void tst_MemoryBalloon::aSoftLimitTheKernelIgnoresRecordsNothing_data()
{
    QTest::addColumn<bool>("kernelKeeps");
    QTest::addColumn<MemoryReclaim>("reclaim");
    QTest::addColumn<std::optional<quint64>>("applied");
    QTest::newRow("the kernel keeps the limit") << true << MemoryReclaim::available << std::optional(2 * kGiB);
    QTest::newRow("the kernel ignores the write")
        << false << MemoryReclaim::unavailable << std::optional<quint64>();
}

void tst_MemoryBalloon::aSoftLimitTheKernelIgnoresRecordsNothing()
{
    QFETCH(bool, kernelKeeps);
    QFETCH(MemoryReclaim, reclaim);
    QFETCH(std::optional<quint64>, applied);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("memory.soft_limit_in_bytes");
    const QByteArray unlimited("9223372036854771712\n");
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(unlimited);
    }
    int writes = 0;
    MemoryBalloon::Writer ignoring = [&writes](const QString &path, const QByteArray &, QString *) {
        ++writes;
        QFile f(path);
        return f.open(QIODevice::ReadWrite | QIODevice::ExistingOnly); // opened, written to, kept as it was
    };
    MemoryBalloon balloon(file, kernelKeeps ? MemoryBalloon::Writer() : ignoring);
    QCOMPARE(balloon.reclaim(), MemoryReclaim::unknown);
    QCOMPARE(balloon.setTarget(2 * kGiB, 0), applied);
    QCOMPARE(balloon.reclaim(), reclaim);
    QCOMPARE(balloon.lastTarget(), applied.value_or(0));
    // Later passes record nothing either, and leave the kernel alone.
    QCOMPARE(balloon.setTarget(3 * kGiB, 0), kernelKeeps ? std::optional(3 * kGiB) : std::nullopt);
    QCOMPARE(balloon.reclaim(), reclaim);
    if (!kernelKeeps) {
        QCOMPARE(writes, 1);
        QCOMPARE(balloon.lastTarget(), quint64(0));
        QCOMPARE(balloonContentOf(file), unlimited);
    }
}

void tst_MemoryBalloon::softLimitFileOfEachHierarchy()
{
    QTemporaryDir mount;
    QVERIFY(mount.isValid());
    QCOMPARE(MemoryBalloon::softLimitFile("/kelvane/a", mount.path()),
             mount.path() + "/memory/kelvane/a/memory.soft_limit_in_bytes");
    QFile controllers(mount.filePath("cgroup.controllers"));
    QVERIFY(controllers.open(QIODevice::WriteOnly));
    controllers.write("cpu memory\n");
    controllers.close();
    QCOMPARE(MemoryBalloon::softLimitFile("/kelvane/a", mount.path()), mount.path() + "/kelvane/a/memory.high");
}

QTEST_MAIN(tst_MemoryBalloon)
#include "tst_memoryballoon.moc"
