#include "RuncTestRig.h"

#include "OciTestImages.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <unistd.h>

namespace kelvane::test {

QString runcPath()
{
    return QStandardPaths::findExecutable(
        QStringLiteral("runc"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")});
}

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
    if (runc.isEmpty() || !QFileInfo::exists(stateFolder))
        return;
    QProcess list;
    list.start(runc, {QStringLiteral("--root"), stateFolder, QStringLiteral("list"), QStringLiteral("-q")});
    list.waitForFinished(30000);
    for (const QByteArray &line : list.readAllStandardOutput().split('\n')) {
        const QString id = QString::fromUtf8(line.trimmed());
        if (id.isEmpty())
            continue;
        QProcess::execute(runc,
                          {QStringLiteral("--root"), stateFolder, QStringLiteral("kill"), id, QStringLiteral("KILL")});
        QProcess::execute(
            runc, {QStringLiteral("--root"), stateFolder, QStringLiteral("delete"), QStringLiteral("--force"), id});
    }
}

ContainerEngine::Options loopbackEngineOptions(const QString &folder, const QString &image)
{
    ContainerEngine::Options options;
    options.storageRoot = folder + QStringLiteral("/store");
    options.runtimeFolder = folder + QStringLiteral("/run");
    options.defaultImage = image;
    options.allowPlainHttpLoopback = true;
    options.authInputs = [image]() -> QCoro::Task<RegistryAuthInputs> {
        co_return RegistryAuthInputs{image, {}, {}, {}, {}};
    };
    return options;
}

} // namespace kelvane::test
