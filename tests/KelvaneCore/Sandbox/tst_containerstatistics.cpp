/*
 * Checks how cgroup counters become container statistics, and how those become a usage sample or a
 * kill diagnosis. The arithmetic tests build readings by hand. The file tests lay out a temporary
 * cgroup mount at this process's own cgroup paths and read it back under its own pid, so no real
 * container has to run. Both file tests run once per layout, v1 and v2, and the v1 row is skipped
 * where the process has no v1 path to imitate.
 */
#include "Sandbox/ContainerStatistics.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <limits>

#include <unistd.h>

using namespace kelvane;

namespace {

using Stats = ContainerStatistics;

// Leaves oomKills unset, so a reading built here also stands for one without out-of-memory events.
Stats cpuAndMemory(std::optional<quint64> cpu, std::optional<Stats::Memory> memory = std::nullopt)
{
    Stats s;
    s.cpuMicroseconds = cpu;
    s.memory = memory;
    return s;
}

// Our own cgroup path of a controller ("" for the unified hierarchy).
QString ownPath(const QByteArray &controller)
{
    QFile file("/proc/self/cgroup");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Each line is "id:controllers:path". A unified line such as "0::/user.slice" has an empty
    // second field, and splitting that gives one empty entry, which is how "" finds it. A v1 field
    // such as "cpu,cpuacct" matches either name.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(':');
        if (f.size() >= 3 && f[1].split(',').contains(controller))
            return QString::fromUtf8(f[2]);
    }
    // A null string means the process is in no such hierarchy; callers test isNull() to skip.
    return {};
}

void put(const QString &path, const QByteArray &content)
{
    // A failing QVERIFY leaves only this helper: the test is marked failed, but its caller carries
    // on.
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

// QtTest runs the private slots as tests and calls a slot named with the suffix _data first, to
// supply the rows of the test it is named after.
class tst_ContainerStatistics : public QObject
{
    Q_OBJECT

private slots:
    void samples_data();
    void samples();
    void diagnoses();
    void readsCgroupFiles_data();
    void readsCgroupFiles();
    void membershipOfTheContainersOwnCgroup_data();
    void membershipOfTheContainersOwnCgroup();
};

void tst_ContainerStatistics::samples_data()
{
    QTest::addColumn<Stats>("first");
    QTest::addColumn<Stats>("second");
    // Values streamed into a row must have the column's exact type, hence the qint64 and quint64
    // casts below.
    QTest::addColumn<qint64>("elapsedNs");
    QTest::addColumn<qint64>("cpus");
    QTest::addColumn<ContainerResourceSample>("expected");
    QTest::addColumn<quint64>("ceiling"); // 0: none given

    const Stats::Memory mem{300, 1000};
    // The counter drops from 500 to 100. Unsigned subtraction would wrap to a huge usage, so the
    // expected share is 0.
    QTest::newRow("backwards counter") << cpuAndMemory(500, mem) << cpuAndMemory(100, mem) << qint64(200'000'000)
                                       << qint64(1) << ContainerResourceSample(0, 300, 1000) << quint64(0);
    // The share is CPU time over elapsed time times CPUs: 400'000 µs of 200'000 µs × 2 is 100
    // percent.
    QTest::newRow("every CPU all the time") << cpuAndMemory(0, mem) << cpuAndMemory(400'000, mem) << qint64(200'000'000)
                                            << qint64(2) << ContainerResourceSample(100, 300, 1000) << quint64(0);
    QTest::newRow("half of two CPUs") << cpuAndMemory(1000, mem) << cpuAndMemory(201'000, mem) << qint64(200'000'000)
                                      << qint64(2) << ContainerResourceSample(50, 300, 1000) << quint64(0);
    // A missing first counter is taken as 0, so 100'000 µs of 200'000 µs gives 50 percent.
    QTest::newRow("no CPU section counts 0")
        << cpuAndMemory(std::nullopt, mem) << cpuAndMemory(100'000, mem) << qint64(200'000'000) << qint64(1)
        << ContainerResourceSample(50, 300, 1000) << quint64(0);
    QTest::newRow("no memory section") << cpuAndMemory(0) << cpuAndMemory(0) << qint64(200'000'000) << qint64(1)
                                       << ContainerResourceSample(0, 0, 0) << quint64(0);
    // The count of 0 would otherwise be a zero divisor; taken as 1 it gives 100'000 of 200'000 µs,
    // or 50 percent.
    QTest::newRow("zero CPUs count as one") << cpuAndMemory(0, mem) << cpuAndMemory(100'000, mem) << qint64(200'000'000)
                                            << qint64(0) << ContainerResourceSample(50, 300, 1000) << quint64(0);

    // The cgroup's own limit, or the memory the container was given where the cgroup has none.
    constexpr quint64 kV2Max = std::numeric_limits<quint64>::max();
    // 2^63 - 4096, the largest signed 64-bit value rounded down to a 4 KiB page. It is below
    // kV2Max, so a check for the v2 value alone would miss it.
    constexpr quint64 kV1Unlimited = 9223372036854771712ULL;
    const auto ram = [](quint64 limit) { return cpuAndMemory(0, Stats::Memory{300, limit}); };
    QTest::newRow("v2 max, ceiling") << ram(kV2Max) << ram(kV2Max) << qint64(1) << qint64(1)
                                     << ContainerResourceSample(0, 300, 4000) << quint64(4000);
    QTest::newRow("v1 unlimited, ceiling") << ram(kV1Unlimited) << ram(kV1Unlimited) << qint64(1) << qint64(1)
                                           << ContainerResourceSample(0, 300, 4000) << quint64(4000);
    // A total of 0 stands for an unknown limit, so the huge raw value never shows up as a size.
    QTest::newRow("unlimited, no ceiling: unknown") << ram(kV2Max) << ram(kV2Max) << qint64(1) << qint64(1)
                                                    << ContainerResourceSample(0, 300, 0) << quint64(0);
    // The ceiling is a fallback and not a minimum: 8000 stays although the ceiling is 4000.
    QTest::newRow("a cgroup limit holds") << ram(8000) << ram(8000) << qint64(1) << qint64(1)
                                          << ContainerResourceSample(0, 300, 8000) << quint64(4000);
}

void tst_ContainerStatistics::samples()
{
    QFETCH(Stats, first);
    QFETCH(Stats, second);
    QFETCH(qint64, elapsedNs);
    QFETCH(qint64, cpus);
    QFETCH(ContainerResourceSample, expected);
    QFETCH(quint64, ceiling);
    const ContainerResourceSample got = sampleBetween(first, second, elapsedNs, cpus, ceiling);
    QCOMPARE(got.cpuPercent, expected.cpuPercent);
    QCOMPARE(got.memoryUsedBytes, expected.memoryUsedBytes);
    QCOMPARE(got.memoryTotalBytes, expected.memoryTotalBytes);
}

void tst_ContainerStatistics::diagnoses()
{
    // With no statistics at all, the result equals a default diagnosis, whereas any reading,
    // however bare, sets the first field to true.
    QCOMPARE(diagnosisOf(std::nullopt), ContainerKillDiagnosis{});
    Stats noEvents = cpuAndMemory(5, Stats::Memory{10, 20});
    // The CPU share is 0 although the counter is 5: one reading has no earlier one to measure
    // against.
    QCOMPARE(diagnosisOf(noEvents), (ContainerKillDiagnosis{true, std::nullopt, ContainerResourceSample(0, 10, 20)}));
    Stats bare;
    bare.oomKills = 2;
    // Without a memory section there is no sample at all, rather than one filled with zeros.
    QCOMPARE(diagnosisOf(bare), (ContainerKillDiagnosis{true, 2, std::nullopt}));
}

void tst_ContainerStatistics::readsCgroupFiles_data()
{
    QTest::addColumn<bool>("unified");
    QTest::newRow("v1") << false;
    QTest::newRow("v2") << true;
}

// A fake cgroup mount laid out at this process's own cgroup paths.
void tst_ContainerStatistics::readsCgroupFiles()
{
    QFETCH(bool, unified);
    QTemporaryDir mount;
    QVERIFY(mount.isValid());
    if (unified) {
        // Only a unified hierarchy has this file at its root; the v1 branch leaves it out.
        put(mount.filePath("cgroup.controllers"), "cpu memory\n");
        const QString folder = mount.path() + ownPath("");
        put(folder + "/cpu.stat", "usage_usec 4500\nuser_usec 4000\n");
        put(folder + "/memory.current", "1000000\n");
        put(folder + "/memory.max", "max\n");
        // Inactive file cache is not counted as used: 1000000 - 250000 = 750000. The neighbouring
        // keys must not be subtracted.
        put(folder + "/memory.stat", "anon 10\ninactive_file 250000\nactive_file 5\n");
        // The oom line says 2 and oom_kill says 1; the expected 1 shows that kills are counted,
        // not out-of-memory events.
        put(folder + "/memory.events", "low 0\nhigh 0\nmax 3\noom 2\noom_kill 1\n");
    } else {
        if (ownPath("memory").isNull() || ownPath("cpuacct").isNull())
            QSKIP("this process is in no v1 memory and cpuacct cgroups");
        const QString cpu = mount.path() + "/cpuacct" + ownPath("cpuacct");
        const QString memory = mount.path() + "/memory" + ownPath("memory");
        // This v1 counter is in nanoseconds: 4500999 / 1000 is cut to 4500 µs, matching the v2
        // row.
        put(cpu + "/cpuacct.usage", "4500999\n");
        put(memory + "/memory.usage_in_bytes", "1000000\n");
        put(memory + "/memory.limit_in_bytes", "67108864\n");
        // The total_ key has to win: subtracting the plain inactive_file would leave 999991
        // instead of 750000.
        put(memory + "/memory.stat", "cache 1\ninactive_file 9\ntotal_inactive_file 250000\n");
        put(memory + "/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 1\n");
    }
    const std::optional<ContainerStatistics> stats = readContainerStatistics(::getpid(), mount.path());
    QVERIFY(stats);
    QCOMPARE(stats->cpuMicroseconds, std::optional<quint64>(4500));
    QVERIFY(stats->memory);
    QCOMPARE(stats->memory->usedBytes, quint64(750000));
    QCOMPARE(stats->memory->limitBytes, unified ? std::numeric_limits<quint64>::max() : quint64(67108864));
    QCOMPARE(stats->oomKills, std::optional<qint64>(1));

    // Without the events file only the kill count becomes unknown; the reading itself must still
    // succeed, as the next line dereferences it.
    QFile::remove(unified ? mount.path() + ownPath("") + "/memory.events"
                          : mount.path() + "/memory" + ownPath("memory") + "/memory.oom_control");
    QCOMPARE(readContainerStatistics(::getpid(), mount.path())->oomKills, std::nullopt);
}

void tst_ContainerStatistics::membershipOfTheContainersOwnCgroup_data()
{
    readsCgroupFiles_data();
}

// A container without a cgroup of its own is in its starter's: that one is not the container's.
void tst_ContainerStatistics::membershipOfTheContainersOwnCgroup()
{
    QFETCH(bool, unified);
    QTemporaryDir mount;
    QVERIFY(mount.isValid());
    if (unified)
        put(mount.filePath("cgroup.controllers"), "cpu memory\n");
    const QString own = ownPath(unified ? "" : "memory");
    if (own.isNull())
        QSKIP("this process is in no cgroup of that hierarchy");
    QVERIFY(!inCgroup(::getpid(), "/kelvane/t1", mount.path()));
    // An empty path must not match, or a container with no known cgroup would seem to contain this
    // process.
    QVERIFY(!inCgroup(::getpid(), "", mount.path()));
    // A process in the root cgroup has no cgroup of its own to confirm, so the positive check is
    // left out there.
    if (own != "/") {
        QVERIFY(inCgroup(::getpid(), own, mount.path()));
    }
    // Pid 0 is refused even with a path that matches this process.
    QVERIFY(!inCgroup(0, own, mount.path()));
}

// The class with Q_OBJECT is defined in this .cpp, so its moc output has to be included after it.
QTEST_MAIN(tst_ContainerStatistics)
#include "tst_containerstatistics.moc"
