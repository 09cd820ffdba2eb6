#include "Sandbox/ContainerCgroups.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelvane {

Q_LOGGING_CATEGORY(lcCgroups, "kelvane.sandbox.cgroups")

namespace {

// The folders of the path on every hierarchy mounted below cgroupMount; the v1 controllers'
// aliases (cpu -> cpu,cpuacct) are links and name a hierarchy twice.
QStringList foldersOf(const QString &cgroupsPath, const QString &cgroupMount)
{
    if (QFileInfo::exists(cgroupMount + QLatin1String("/cgroup.controllers")))
        return {cgroupMount + cgroupsPath};
    QStringList folders;
    for (const QString &hierarchy : QDir(cgroupMount).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        folders << cgroupMount + QLatin1Char('/') + hierarchy + cgroupsPath;
    return folders;
}

[[nodiscard]] bool isFolder(const QString &path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

[[nodiscard]] qsizetype tasksIn(const QString &folder)
{
    QFile tasks(folder + QLatin1String("/cgroup.procs"));
    if (!tasks.open(QIODevice::ReadOnly))
        return 0;
    return tasks.readAll().count('\n');
}

} // namespace

QString containerCgroupsPath(const QString &name)
{
    return QStringLiteral("/kelvane/") + name;
}

QStringList removeContainerCgroups(const QString &name, std::chrono::milliseconds limit, const QString &cgroupMount)
{
    // The name comes from runc's state or this engine: never a path of its own.
    const bool plain = !name.isEmpty() && name.front() != QLatin1Char('.')
                       && std::all_of(name.cbegin(), name.cend(), [](QChar c) {
                              return (c.isLetterOrNumber() && c.unicode() < 0x80) || c == QLatin1Char('_')
                                     || c == QLatin1Char('.') || c == QLatin1Char('-');
                          });
    if (!plain)
        return {};
    QStringList left;
    for (const QString &folder : foldersOf(containerCgroupsPath(name), cgroupMount))
        if (isFolder(folder))
            left << folder;
    QStringList stayed;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(10);
    while (!left.isEmpty()) {
        for (auto it = left.begin(); it != left.end();) {
            const int failed = ::rmdir(QFile::encodeName(*it).constData()) == 0 ? 0 : errno;
            if (failed == EBUSY) {
                ++it;
                continue;
            }
            if (failed == 0)
                qCDebug(lcCgroups).noquote() << "cgroup" << *it << "removed after runc";
            if (failed != 0 && failed != ENOENT) {
                qCWarning(lcCgroups).noquote() << "cgroup" << *it << "stays:" << QString::fromLocal8Bit(std::strerror(failed));
                stayed << *it;
            }
            it = left.erase(it);
        }
        if (left.isEmpty() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
    // Still busy: a task that does not end, or a cgroup of its own the guest made below.
    for (const QString &folder : left)
        qCWarning(lcCgroups).noquote() << "cgroup" << folder << "stays, still in use by" << tasksIn(folder) << "tasks";
    return stayed + left;
}

} // namespace kelvane
