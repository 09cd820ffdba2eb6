/*
 * Reads a process's start time from /proc and pairs it with the PID, so that a stored pair can
 * later be compared with whatever process holds that PID. of() does the reading, and current() and
 * alive() build on it. The JSON form lets a pair be written down and restored.
 */
#include "ProcessIdentity.h"

#include <QtCore/QFile>
#include <QtCore/QList>

#include <unistd.h>

namespace kelvane {

ProcessIdentity ProcessIdentity::current()
{
    // When of() yields nothing, the start time stands as 0.
    return of(qint32(::getpid())).value_or(ProcessIdentity{qint32(::getpid()), 0});
}

std::optional<ProcessIdentity> ProcessIdentity::of(qint32 pid)
{
    if (pid <= 0)
        return std::nullopt;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // The command name may hold spaces and parentheses: the fields start after the last ")".
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // Skips the ")" and the space after it: from "12 (a) b) S 1" remains "S 1".
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // fields[0] is the state (the 3rd field of the line), fields[19] the start time (the 22nd).
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return std::nullopt;
    bool ok = false;
    const quint64 start = fields[19].toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return ProcessIdentity{pid, start};
}

bool ProcessIdentity::alive() const
{
    const std::optional<ProcessIdentity> now = of(pid);
    return now && now->startTicks == startTicks;
}

QJsonObject ProcessIdentity::toJson() const
{
    // Written as text, because a JSON number read as a double is exact only up to 2^53.
    return QJsonObject{{QStringLiteral("pid"), pid}, {QStringLiteral("start"), QString::number(startTicks)}};
}

std::optional<ProcessIdentity> ProcessIdentity::fromJson(const QJsonObject &object)
{
    const qint32 pid = object.value(QLatin1String("pid")).toInt();
    bool ok = false;
    const quint64 start = object.value(QLatin1String("start")).toString().toULongLong(&ok);
    if (pid <= 0 || !ok)
        return std::nullopt;
    return ProcessIdentity{pid, start};
}

} // namespace kelvane
