/*
 * Checks the arithmetic for disk sizes and the rule for file names of spare disks, on plain
 * numbers and strings without writing a disk. The two size functions round in opposite directions:
 * a new disk is rounded down so that it stays within half the room, while a shrunk one is rounded
 * up so that it still holds what is on it. Rows use InstanceDisk's own constants where they can;
 * those with fixed figures rest on a step of 64 MiB.
 */
#include "Sandbox/InstanceDisk.h"

#include <QtTest/QtTest>

using namespace kelvane;

// The size a new disk gets from the room the storage has, and the name of a disk made ahead,
// which the launch clean-up reads back to tell a live engine's from a leftover.
class tst_InstanceDiskSizes : public QObject
{
    Q_OBJECT

private slots:
    void sizeForTheRoom_data();
    void sizeForTheRoom();
    void shrunkSize_data();
    void shrunkSize();
    void spareDiskNames_data();
    void spareDiskNames();
};

void tst_InstanceDiskSizes::sizeForTheRoom_data()
{
    QTest::addColumn<quint64>("wanted");
    QTest::addColumn<quint64>("room");
    QTest::addColumn<quint64>("size"); // 0: refused

    constexpr quint64 kMiB = quint64(1) << 20;
    const quint64 full = InstanceDisk::kDefaultBytes;
    // A new disk takes half the room at most: the next one and the folders beside find the rest.
    QTest::newRow("room to spare") << full << 100 * full << full;
    QTest::newRow("room for twice the size") << full << 2 * full << full;
    QTest::newRow("room for the size: half of it") << full << full << full / 2;
    // Half of 2 * full - 1 falls just under the full size, and rounding down then costs a whole
    // step.
    QTest::newRow("a little short of twice: one step less") << full << 2 * full - 1 << full - InstanceDisk::kSizeStep;
    // Half of 2000 MiB is 1000 MiB, and the step below that is 15 * 64 = 960.
    QTest::newRow("rounded down to a step") << full << 2000 * kMiB << 960 * kMiB;
    QTest::newRow("just the smallest") << full << 2 * InstanceDisk::kSmallestBytes << InstanceDisk::kSmallestBytes;
    // One byte less than the row above brings the half under the smallest size, so the disk is
    // refused and not made too small.
    QTest::newRow("under the smallest") << full << 2 * InstanceDisk::kSmallestBytes - 1 << quint64(0);
    QTest::newRow("none") << full << quint64(0) << quint64(0);
    // A configured size below the smallest: that size, whole, or nothing.
    QTest::newRow("small wanted, room") << 128 * kMiB << 256 * kMiB << 128 * kMiB;
    // Half of 254 MiB is 127, one short of the 128 asked for. A size this small isn't cut down
    // further, so the answer is 0.
    QTest::newRow("small wanted, short") << 128 * kMiB << 254 * kMiB << quint64(0);
}

void tst_InstanceDiskSizes::sizeForTheRoom()
{
    QFETCH(quint64, wanted);
    QFETCH(quint64, room);
    QFETCH(quint64, size);
    QCOMPARE(InstanceDisk::sizeFor(wanted, room), size);
}

void tst_InstanceDiskSizes::shrunkSize_data()
{
    QTest::addColumn<quint64>("size");
    QTest::addColumn<quint64>("taken");
    QTest::addColumn<quint64>("room");
    QTest::addColumn<quint64>("shrunk");

    constexpr quint64 kMiB = quint64(1) << 20;
    const quint64 full = InstanceDisk::kDefaultBytes;
    // 1000 + 1024 / 2 = 1512 MiB, rounded up to 24 * 64 = 1536.
    QTest::newRow("what it holds plus half the room") << full << 1000 * kMiB << 1024 * kMiB << 1536 * kMiB;
    // The extra byte stands for data that must still fit: 1000 MiB + 1 plus 64 MiB is just over
    // 1064, and the next step is 17 * 64 = 1088.
    QTest::newRow("rounded up to a step") << full << 1000 * kMiB + 1 << 128 * kMiB << 1088 * kMiB;
    QTest::newRow("no room: what it holds") << full << 640 * kMiB << quint64(0) << 640 * kMiB;
    // Six eighths plus half the room would be 1.25 times the full size, so the old size is the
    // limit: shrinking must not grow a disk.
    QTest::newRow("never past its size") << full << 6 * (full / 8) << full << full;
}

void tst_InstanceDiskSizes::shrunkSize()
{
    QFETCH(quint64, size);
    QFETCH(quint64, taken);
    QFETCH(quint64, room);
    QFETCH(quint64, shrunk);
    QCOMPARE(InstanceDisk::shrunkSizeFor(size, taken, room), shrunk);
}

// A name carries a process id, that process's start time and an engine token. A disk is kept only
// if all three can be read and its maker may still be alive.
void tst_InstanceDiskSizes::spareDiskNames_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("leftover");

    const ProcessIdentity self = ProcessIdentity::current();
    // Engine tokens are UUIDs, dashes and all.
    const QString live = QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    QTest::newRow("this process, live engine") << SpareDiskName{self, live}.fileName() << false;
    QTest::newRow("this process, engine gone")
        << SpareDiskName{self, QStringLiteral("00000000-0000-0000-0000-000000000000")}.fileName() << true;
    // The engines of another process can't be seen from here, so a running process is reason
    // enough to keep its disk.
    QTest::newRow("another live process") << SpareDiskName{*ProcessIdentity::of(1), live}.fileName() << false;
    // The id matches but the start time is off by one tick, as when an id has been given to a new
    // process. Comparing the id alone would keep this disk for good.
    QTest::newRow("a process that ended") << SpareDiskName{{self.pid, self.startTicks + 1}, live}.fileName() << true;
    QTest::newRow("no engine") << QStringLiteral(".spare-%1-%2.ext4").arg(self.pid).arg(self.startTicks) << true;
    QTest::newRow("not numbers") << QStringLiteral(".spare-x-y-%1.ext4").arg(live) << true;
    // Taking off the five characters of ".ext4" leaves an otherwise valid name, so only the suffix
    // can decide.
    QTest::newRow("another suffix") << SpareDiskName{self, live}.fileName().chopped(5) + QStringLiteral(".img") << true;
}

void tst_InstanceDiskSizes::spareDiskNames()
{
    QFETCH(QString, fileName);
    QFETCH(bool, leftover);
    // Must hold the same token as "live" in the table, or the row for this process's live engine
    // would count as a leftover.
    const QSet<QString> liveEngines{QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427")};
    QCOMPARE(SpareDiskName::isLeftover(fileName, liveEngines), leftover);
    // What is made is read back as made.
    if (const std::optional<SpareDiskName> name = SpareDiskName::parse(fileName))
        QCOMPARE(name->fileName(), fileName);
}

QTEST_MAIN(tst_InstanceDiskSizes)
#include "tst_instancedisksizes.moc"
