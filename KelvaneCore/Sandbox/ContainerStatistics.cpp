/*
 * Reads the CPU, memory and out-of-memory kill counters of a process's cgroup and turns them into
 * samples and diagnoses. /proc gives the cgroup paths, and a cgroup.controllers file at the mount
 * tells the unified hierarchy from one with a folder per controller. A CPU share needs two
 * readings, which sampleBetween() compares; diagnosisOf() makes do with one. A counter that can't
 * be read stays unset without failing the rest of the reading.
 */
#include "Sandbox/ContainerStatistics.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <algorithm>
#include <limits>

namespace kelvane {

namespace {

std::optional<QByteArray> contentOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// "max", the kernel's word for no limit, becomes the largest quint64, which sampleBetween() takes
// as unlimited. A missing file or text that isn't a number gives nullopt, so neither passes for a
// real 0.
std::optional<quint64> numberIn(const QString &path)
{
    const std::optional<QByteArray> text = contentOf(path);
    if (!text)
        return std::nullopt;
    const QByteArray trimmed = text->trimmed();
    if (trimmed == "max")
        return std::numeric_limits<quint64>::max();
    bool ok = false;
    const quint64 value = trimmed.toULongLong(&ok);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

// "key value" lines, as memory.stat, memory.events, memory.oom_control and cpu.stat hold.
std::optional<quint64> keyIn(const QString &path, QByteArrayView key)
{
    const std::optional<QByteArray> text = contentOf(path);
    if (!text)
        return std::nullopt;
    for (const QByteArray &line : text->split('\n')) {
        const qsizetype space = line.indexOf(' ');
        // Comparing the whole key keeps "inactive_file" from matching a "total_inactive_file"
        // line; the empty piece after the last newline has no space and is passed over.
        if (space > 0 && QByteArrayView(line).first(space) == key) {
            bool ok = false;
            const quint64 value = line.mid(space + 1).trimmed().toULongLong(&ok);
            if (ok)
                return value;
        }
    }
    return std::nullopt;
}

// Controller to cgroup path of the process, "" for the unified hierarchy; nullopt when the
// process is gone.
std::optional<QHash<QByteArray, QString>> cgroupPaths(qint32 pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::optional<QByteArray> membership = contentOf(QStringLiteral("/proc/%1/cgroup").arg(pid));
    if (!membership)
        return std::nullopt;
    QHash<QByteArray, QString> paths;
    for (const QByteArray &line : membership->split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 3)
            continue;
        // Cut from the line instead of taken from fields[2], so that a colon in the path survives:
        // in "4:memory:/a:b" 1 + 6 + 2 bytes are skipped, which leaves "/a:b".
        const QString path = QString::fromUtf8(line.mid(fields[0].size() + fields[1].size() + 2));
        // "cpu,cpuacct" files the path under both names. The unified line "0::/x" has an empty
        // controller field, which splits into one empty key.
        for (const QByteArray &controller : fields[1].split(','))
            paths.insert(controller, path);
    }
    return paths;
}

} // namespace

bool inCgroup(qint32 pid, const QString &cgroupsPath, const QString &cgroupMount)
{
    // An empty path would be a suffix of every cgroup path and so match any process.
    if (cgroupsPath.isEmpty() || !cgroupsPath.startsWith(QLatin1Char('/')))
        return false;
    const std::optional<QHash<QByteArray, QString>> paths = cgroupPaths(pid);
    if (!paths)
        return false;
    const bool unified = QFileInfo::exists(cgroupMount + QLatin1String("/cgroup.controllers"));
    // Without the unified hierarchy each controller can have its own path; the memory controller's
    // decides here.
    const auto path = paths->constFind(unified ? QByteArray() : QByteArray("memory"));
    if (path == paths->cend())
        return false;
    // The process's path may carry a prefix above the container's. As cgroupsPath starts with a
    // slash, "/box" matches "/outer/box" but not "/outer/mybox".
    return *path == cgroupsPath || path->endsWith(cgroupsPath);
}

// Gives nullopt only when the process's cgroup membership can't be read; otherwise the result may
// still have unset members, which callers must check.
std::optional<ContainerStatistics> readContainerStatistics(qint32 pid, const QString &cgroupMount)
{
    const std::optional<QHash<QByteArray, QString>> found = cgroupPaths(pid);
    if (!found)
        return std::nullopt;
    const QHash<QByteArray, QString> &paths = *found;
    ContainerStatistics stats;
    const bool unified = QFileInfo::exists(cgroupMount + QLatin1String("/cgroup.controllers"));
    if (unified) {
        const QString folder = cgroupMount + paths.value(QByteArray());
        if (const auto usec = keyIn(folder + QLatin1String("/cpu.stat"), "usage_usec"))
            stats.cpuMicroseconds = *usec;
        const auto current = numberIn(folder + QLatin1String("/memory.current"));
        const auto limit = numberIn(folder + QLatin1String("/memory.max"));
        if (current && limit) {
            const quint64 inactive = keyIn(folder + QLatin1String("/memory.stat"), "inactive_file").value_or(0);
            // Inactive file cache is left out, as the kernel can drop it under pressure. The two
            // files are read one after the other, so the cache may exceed the usage by then; the
            // unsigned difference would wrap to a huge number.
            stats.memory = ContainerStatistics::Memory{*current > inactive ? *current - inactive : 0, *limit};
        }
        if (const auto kills = keyIn(folder + QLatin1String("/memory.events"), "oom_kill"))
            stats.oomKills = qint64(*kills);
        return stats;
    }
    if (paths.contains("cpuacct")) {
        const QString folder = cgroupMount + QLatin1String("/cpuacct") + paths.value("cpuacct");
        // This counter is in nanoseconds, unlike usage_usec above.
        if (const auto ns = numberIn(folder + QLatin1String("/cpuacct.usage")))
            stats.cpuMicroseconds = *ns / 1000;
    }
    if (paths.contains("memory")) {
        const QString folder = cgroupMount + QLatin1String("/memory") + paths.value("memory");
        const auto usage = numberIn(folder + QLatin1String("/memory.usage_in_bytes"));
        const auto limit = numberIn(folder + QLatin1String("/memory.limit_in_bytes"));
        if (usage && limit) {
            // The total_ figure includes child cgroups.
            const quint64 inactive = keyIn(folder + QLatin1String("/memory.stat"), "total_inactive_file").value_or(0);
            stats.memory = ContainerStatistics::Memory{*usage > inactive ? *usage - inactive : 0, *limit};
        }
        if (const auto kills = keyIn(folder + QLatin1String("/memory.oom_control"), "oom_kill"))
            stats.oomKills = qint64(*kills);
    }
    return stats;
}

ContainerResourceSample sampleBetween(const ContainerStatistics &first, const ContainerStatistics &second,
                                      qint64 elapsedNanoseconds, qint64 cpus, quint64 ceilingBytes)
{
    const double before = double(first.cpuMicroseconds.value_or(0));
    const double after = double(second.cpuMicroseconds.value_or(0));
    // A counter lower than before, as after a restart, counts as no use.
    const double used = std::max(after - before, 0.0);
    // Microseconds, at least 1, so that two readings at the same instant don't divide by zero.
    const double elapsed = std::max(double(elapsedNanoseconds) / 1000.0, 1.0);
    // Share of all CPUs together: 500000 µs used in 1000000 µs on 2 CPUs is 25%.
    const double percent = used / (elapsed * double(std::max<qint64>(cpus, 1))) * 100.0;
    if (!second.memory)
        return ContainerResourceSample(percent, 0, 0);
    // Against an unlimited cgroup's limit of 2^63 or more any use reads 0%.
    constexpr quint64 kUnlimited = quint64(1) << 62;
    const quint64 limit = second.memory->limitBytes;
    // A limit of 0 or from 2^62 up gives way to the caller's ceiling, so the percentage is taken
    // of a real amount of memory.
    const quint64 total = limit == 0 || limit >= kUnlimited ? ceilingBytes : limit;
    return ContainerResourceSample(percent, second.memory->usedBytes, total);
}

// Having statistics at all is what counts as running; without them every field keeps its default.
ContainerKillDiagnosis diagnosisOf(const std::optional<ContainerStatistics> &statistics)
{
    if (!statistics)
        return {};
    ContainerKillDiagnosis diagnosis;
    diagnosis.containerRunning = true;
    diagnosis.oomKills = statistics->oomKills;
    // One reading gives no CPU share, hence the 0.
    if (statistics->memory)
        diagnosis.sample = ContainerResourceSample(0, statistics->memory->usedBytes, statistics->memory->limitBytes);
    return diagnosis;
}

} // namespace kelvane
