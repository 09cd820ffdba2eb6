#include "Sandbox/RuncConfig.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <unistd.h>

namespace kelvane {

namespace {

QJsonObject mount(const QString &destination, const QString &type, const QString &source, QStringList options)
{
    return QJsonObject{{QStringLiteral("destination"), destination},
                       {QStringLiteral("type"), type},
                       {QStringLiteral("source"), source},
                       {QStringLiteral("options"), QJsonArray::fromStringList(options)}};
}

QJsonObject bind(const QString &source, const QString &destination, bool readOnly)
{
    QStringList options{QStringLiteral("rbind"), QStringLiteral("rprivate")};
    if (readOnly)
        options << QStringLiteral("ro");
    return mount(destination, QStringLiteral("bind"), source, options);
}

QJsonArray idMapping(uint hostID)
{
    return QJsonArray{QJsonObject{
        {QStringLiteral("containerID"), 0}, {QStringLiteral("hostID"), double(hostID)}, {QStringLiteral("size"), 1}}};
}

} // namespace

QByteArray runcConfig(const RuncConfigInputs &inputs)
{
    const QStringList init = inputs.socketFolder.isEmpty()
                                 ? QStringList{QStringLiteral("/bin/sleep"), QStringLiteral("infinity")}
                                 : QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                               QStringLiteral("node /opt/kelvane/control-bridge.js & exec "
                                                              "/bin/sleep infinity")};
    const QJsonObject process{
        {QStringLiteral("terminal"), false},
        {QStringLiteral("user"), QJsonObject{{QStringLiteral("uid"), 0}, {QStringLiteral("gid"), 0}}},
        {QStringLiteral("args"), QJsonArray::fromStringList(init)},
        {QStringLiteral("env"),
         QJsonArray{QStringLiteral("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")}},
        {QStringLiteral("cwd"), QStringLiteral("/")},
        {QStringLiteral("noNewPrivileges"), true},
    };

    QJsonArray mounts{
        mount(QStringLiteral("/proc"), QStringLiteral("proc"), QStringLiteral("proc"), {}),
        mount(QStringLiteral("/dev"), QStringLiteral("tmpfs"), QStringLiteral("tmpfs"),
              {QStringLiteral("nosuid"), QStringLiteral("strictatime"), QStringLiteral("mode=755"),
               QStringLiteral("size=65536k")}),
        mount(QStringLiteral("/dev/pts"), QStringLiteral("devpts"), QStringLiteral("devpts"),
              {QStringLiteral("nosuid"), QStringLiteral("noexec"), QStringLiteral("newinstance"),
               QStringLiteral("ptmxmode=0666"), QStringLiteral("mode=0620")}),
        mount(QStringLiteral("/dev/shm"), QStringLiteral("tmpfs"), QStringLiteral("shm"),
              {QStringLiteral("nosuid"), QStringLiteral("noexec"), QStringLiteral("nodev"), QStringLiteral("mode=1777"),
               QStringLiteral("size=65536k")}),
        mount(QStringLiteral("/dev/mqueue"), QStringLiteral("mqueue"), QStringLiteral("mqueue"),
              {QStringLiteral("nosuid"), QStringLiteral("noexec"), QStringLiteral("nodev")}),
    };
    if (inputs.rootless)
        mounts << bind(QStringLiteral("/sys"), QStringLiteral("/sys"), true);
    else
        mounts << mount(
            QStringLiteral("/sys"), QStringLiteral("sysfs"), QStringLiteral("sysfs"),
            {QStringLiteral("nosuid"), QStringLiteral("noexec"), QStringLiteral("nodev"), QStringLiteral("ro")});
    if (!inputs.resolvConf.isEmpty())
        mounts << bind(inputs.resolvConf, QStringLiteral("/etc/resolv.conf"), true);
    for (const ContainerSpec::Mount &m : inputs.mounts)
        mounts << bind(m.host, m.container, m.readOnly);
    if (!inputs.socketFolder.isEmpty())
        mounts << bind(inputs.socketFolder, QStringLiteral("/run/kelvane"), false);

    QJsonArray namespaces;
    for (const char *type : {"pid", "network", "ipc", "uts", "mount"})
        namespaces << QJsonObject{{QStringLiteral("type"), QLatin1String(type)}};
    QJsonObject linux{
        {QStringLiteral("namespaces"), namespaces},
        {QStringLiteral("maskedPaths"),
         QJsonArray{QStringLiteral("/proc/acpi"), QStringLiteral("/proc/kcore"), QStringLiteral("/proc/keys"),
                    QStringLiteral("/proc/latency_stats"), QStringLiteral("/proc/timer_list"),
                    QStringLiteral("/proc/sched_debug"), QStringLiteral("/sys/firmware")}},
        {QStringLiteral("readonlyPaths"),
         QJsonArray{QStringLiteral("/proc/bus"), QStringLiteral("/proc/fs"), QStringLiteral("/proc/irq"),
                    QStringLiteral("/proc/sys"), QStringLiteral("/proc/sysrq-trigger")}},
    };
    if (inputs.rootless) {
        namespaces << QJsonObject{{QStringLiteral("type"), QStringLiteral("user")}};
        linux.insert(QStringLiteral("namespaces"), namespaces);
        linux.insert(QStringLiteral("uidMappings"), idMapping(inputs.hostUID.value_or(::geteuid())));
        linux.insert(QStringLiteral("gidMappings"), idMapping(inputs.hostGID.value_or(::getegid())));
    } else {
        linux.insert(QStringLiteral("cgroupsPath"), inputs.cgroupsPath);
        QJsonObject resources;
        if (inputs.memoryLimitBytes) {
            QJsonObject memory{{QStringLiteral("limit"), double(*inputs.memoryLimitBytes)}};
            // Memory plus swap at the same figure: over the limit the kernel kills rather than
            // swapping the container out, so the limit is what it gets.
            if (inputs.limitSwap)
                memory.insert(QStringLiteral("swap"), double(*inputs.memoryLimitBytes));
            resources.insert(QStringLiteral("memory"), memory);
        }
        // CPUs as a CFS quota: the container may use that many CPUs' worth of time per period.
        if (inputs.cpus) {
            const qint64 cpus = std::max<qint64>(*inputs.cpus, 1);
            resources.insert(QStringLiteral("cpu"),
                             QJsonObject{{QStringLiteral("quota"), double(cpus * kCpuPeriodMicroseconds)},
                                         {QStringLiteral("period"), double(kCpuPeriodMicroseconds)}});
        }
        resources.insert(QStringLiteral("devices"),
                         QJsonArray{QJsonObject{{QStringLiteral("allow"), false}, {QStringLiteral("access"), "rwm"}}});
        linux.insert(QStringLiteral("resources"), resources);
    }

    const QJsonObject config{
        {QStringLiteral("ociVersion"), QStringLiteral("1.0.2")},
        {QStringLiteral("process"), process},
        {QStringLiteral("root"),
         QJsonObject{{QStringLiteral("path"), inputs.root}, {QStringLiteral("readonly"), false}}},
        {QStringLiteral("hostname"), QStringLiteral("sandbox")},
        {QStringLiteral("mounts"), mounts},
        {QStringLiteral("linux"), linux},
    };
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

} // namespace kelvane
