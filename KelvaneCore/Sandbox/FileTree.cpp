#include "FileTree.h"

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>

namespace kelvane::FileTree {

QString copyTree(const QString &source, const QString &target)
{
    // GNU cp keeps hard links, links, modes and times with -a, and clones with --reflink=auto.
    QProcess cp;
    cp.setProcessChannelMode(QProcess::MergedChannels);
    cp.start(QStringLiteral("cp"),
             {QStringLiteral("-a"), QStringLiteral("--reflink=auto"), QStringLiteral("--"), source, target});
    if (!cp.waitForStarted(-1))
        return QStringLiteral("cp did not start: ") + cp.errorString();
    cp.waitForFinished(-1);
    if (cp.exitStatus() != QProcess::NormalExit || cp.exitCode() != 0)
        return QStringLiteral("cp failed: ") + QString::fromLocal8Bit(cp.readAll()).trimmed();
    return {};
}

} // namespace kelvane::FileTree
