/*
 * Looks at and cleans up what real containers leave on the computer: it asks the runc binary for
 * container ids and init pids, and reads /proc and /sys for mounts, loop devices, threads, PID
 * namespaces and network helpers. Nothing is cached, so each call sees the system as it is then,
 * and a process that vanishes during a scan is passed over. An init pid from the container listing
 * can be handed to the namespace, thread and helper queries. The engine options are built here
 * too, so that a test's storage and runtime folders are known to it.
 */
#include "RuncTestRig.h"

#include "OciTestImages.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::test {

// Searches these three folders in this order and not PATH, so a runc elsewhere counts as not
// installed.
QString runcPath()
{
    return QStandardPaths::findExecutable(
        QStringLiteral("runc"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")});
}

// The first unmet requirement decides the text, so a computer lacking several reports one at a
// time.
QString runcSkipReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("these cases run containers as root");
    if (runcPath().isEmpty())
        return QStringLiteral("runc is not installed (Debian package runc)");
    if (QStandardPaths::findExecutable(QStringLiteral("slirp4netns")).isEmpty())
        return QStringLiteral("slirp4netns is not installed (Debian package slirp4netns)");
    if (!LoopbackRegistry::installed())
        return QStringLiteral("docker-registry is not installed (Debian package docker-registry)");
    if (QStandardPaths::findExecutable(QStringLiteral("busybox")).isEmpty())
        return QStringLiteral("busybox is not installed (Debian package busybox-static)");
    return {};
}

void killAllContainers(const QString &stateFolder)
{
    const QString runc = runcPath();
    // A test that never started a container has no state folder, and then there is nothing to
    // list.
    if (runc.isEmpty() || !QFileInfo::exists(stateFolder))
        return;
    QProcess list;
    list.start(runc, {QStringLiteral("--root"), stateFolder, QStringLiteral("list"), QStringLiteral("-q")});
    list.waitForFinished(30000);
    // With -q runc prints one id per line; the piece after the last newline is empty and skipped.
    for (const QByteArray &line : list.readAllStandardOutput().split('\n')) {
        const QString id = QString::fromUtf8(line.trimmed());
        if (id.isEmpty())
            continue;
        // Exit codes are ignored: a container that has already stopped refuses the signal, and the
        // delete must follow all the same.
        QProcess::execute(runc,
                          {QStringLiteral("--root"), stateFolder, QStringLiteral("kill"), id, QStringLiteral("KILL")});
        QProcess::execute(
            runc, {QStringLiteral("--root"), stateFolder, QStringLiteral("delete"), QStringLiteral("--force"), id});
    }
}

QHash<QString, qint32> runcContainers(const QString &stateFolder)
{
    QHash<QString, qint32> found;
    QProcess list;
    list.start(runcPath(), {QStringLiteral("--root"), stateFolder, QStringLiteral("list"), QStringLiteral("--format"),
                            QStringLiteral("json")});
    list.waitForFinished(30000);
    // Output that is no JSON array, for instance because runc failed to start, yields an empty
    // hash.
    for (const QJsonValue &value : QJsonDocument::fromJson(list.readAllStandardOutput()).array())
        found.insert(value[QStringLiteral("id")].toString(), qint32(value[QStringLiteral("pid")].toInteger()));
    return found;
}

QStringList mountsBelow(const QString &folder)
{
    QStringList found;
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The fifth field of a mountinfo line is the mount point: "36 35 98:0 / /tmp/t/store rw"
        // gives "/tmp/t/store". The size check passes over the empty last line.
        if (fields.size() > 4 && QString::fromUtf8(fields[4]).startsWith(folder))
            found << QString::fromUtf8(fields[4]);
    }
    return found;
}

QStringList loopDevicesBacking(const QString &folder)
{
    QStringList found;
    const QDir block(QStringLiteral("/sys/block"));
    for (const QString &device : block.entryList({QStringLiteral("loop*")}, QDir::Dirs | QDir::System)) {
        QFile backing(block.filePath(device) + QStringLiteral("/loop/backing_file"));
        // The kernel shows backing_file only while a device is attached, so unused loop devices
        // fail to open and drop out. The text ends in a newline, hence the trim.
        if (backing.open(QIODevice::ReadOnly) && QString::fromUtf8(backing.readAll()).trimmed().startsWith(folder))
            found << device;
    }
    return found;
}

bool processAlive(qint32 pid)
{
    // Signal 0 delivers nothing and just tests that the pid can be signalled. Zero and negative
    // numbers would address process groups, so they are turned away first.
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A zombie still answers signal 0. Its state letter follows the name in parentheses, as in
    // "123 (sh) Z 1".
    return stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z ");
}

QList<qint32> networkHelpersOf(qint32 initPID)
{
    QList<qint32> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmdline(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
        // Names in /proc that are no numbers convert to 0 and are skipped.
        if (entry.toInt() <= 0 || !cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> argv = cmdline.readAll().split('\0');
        // The pid must equal a whole argument, so a helper for 123 is not taken for one of 12.
        if (!argv.isEmpty() && argv.first().endsWith("slirp4netns") && argv.contains(QByteArray::number(initPID))
            && processAlive(entry.toInt()))
            found << entry.toInt();
    }
    return found;
}

// The link reads like "pid:[4026531836]", the same text for processes of one namespace, so callers
// compare the bytes without parsing them.
QByteArray pidNamespaceOf(const QString &pid)
{
    char target[64] = {};
    const QByteArray path = QFile::encodeName(QStringLiteral("/proc/%1/ns/pid").arg(pid));
    const ssize_t size = ::readlink(path.constData(), target, sizeof target - 1);
    // readlink writes no terminating zero, so the length it returns bounds the array.
    return size > 0 ? QByteArray(target, size) : QByteArray();
}

// Filters whole processes cheaply by folder owner and namespace, then reads the status of every
// thread in those left. The result holds thread ids, not process ids.
QList<qint32> liveThreadsOf(qint64 uid, qint32 nsOf)
{
    const QByteArray ns = nsOf > 0 ? pidNamespaceOf(QString::number(nsOf)) : QByteArray();
    QList<qint32> found;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        pid.toInt(&number);
        // The folder is its effective user's: most processes of this computer go unread.
        struct stat folder {};
        if (!number || ::stat(QFile::encodeName(QStringLiteral("/proc/") + pid).constData(), &folder) != 0
            || folder.st_uid != uid_t(uid) || (!ns.isEmpty() && pidNamespaceOf(pid) != ns))
            continue;
        // Each thread has its own state: a first thread that is a zombie does not hide live ones
        // beside it.
        const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile status(tasks + QLatin1Char('/') + task + QStringLiteral("/status"));
            if (!status.open(QIODevice::ReadOnly))
                continue;
            bool owned = false;
            bool gone = false;
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("State:"))
                    gone = line.contains("zombie") || line.contains("dead");
                // The line lists real, effective, saved and filesystem ids in that order; "Uid:
                // 1000 0 0 0" counts for 1000.
                if (line.startsWith("Uid:"))
                    owned = line.mid(4).simplified().split(' ').value(0).toLongLong() == uid;
            }
            if (owned && !gone)
                found << task.toInt();
        }
    }
    return found;
}

int processesInNamespaceOf(qint32 pid)
{
    const QByteArray ns = pidNamespaceOf(QString::number(pid));
    // An unreadable link also comes back empty, so without this exit every such process would
    // match and be counted.
    if (ns.isEmpty())
        return -1;
    int count = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        entry.toInt(&number);
        // The process asked about is in the count itself; those in nested namespaces have another
        // link and are not.
        if (number && pidNamespaceOf(entry) == ns)
            ++count;
    }
    return count;
}

ContainerEngine::Options loopbackEngineOptions(const QString &folder, const QString &image)
{
    return loopbackEngineOptions(folder + QStringLiteral("/store"), folder + QStringLiteral("/run"), image);
}

ContainerEngine::Options loopbackEngineOptions(const QString &storage, const QString &runtime, const QString &image)
{
    ContainerEngine::Options options;
    options.storageRoot = storage;
    options.runtimeFolder = runtime;
    options.defaultImage = image;
    options.allowPlainHttpLoopback = true;
    // The image is captured by value because the callback outlives this call's reference. The
    // remaining fields stay empty, so no credentials are offered.
    options.authInputs = [image]() -> QCoro::Task<RegistryAuthInputs> {
        co_return RegistryAuthInputs{image, {}, {}, {}, {}};
    };
    return options;
}

} // namespace kelvane::test
