#include "DesktopIntegration.h"

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QDesktopServices>

namespace kelvane {

bool DesktopIntegration::isOpenableLink(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

const QList<SystemDesktopIntegration::Terminal> &SystemDesktopIntegration::terminals()
{
    static const QList<Terminal> list{
        {QStringLiteral("x-terminal-emulator"), {QStringLiteral("-e")}},
        {QStringLiteral("gnome-terminal"), {QStringLiteral("--")}},
        {QStringLiteral("konsole"), {QStringLiteral("-e")}},
        {QStringLiteral("xfce4-terminal"), {QStringLiteral("-x")}},
        {QStringLiteral("xterm"), {QStringLiteral("-e")}},
    };
    return list;
}

std::optional<SystemDesktopIntegration::Launch> SystemDesktopIntegration::terminalLaunch(const QString &program,
                                                                                         const QStringList &arguments)
{
    for (const Terminal &terminal : terminals()) {
        const QString path = QStandardPaths::findExecutable(terminal.program);
        if (path.isEmpty())
            continue;
        return Launch{path, terminal.beforeCommand + QStringList{program} + arguments};
    }
    return std::nullopt;
}

bool SystemDesktopIntegration::openInTerminal(const QString &program, const QStringList &arguments,
                                              const QString &workingDirectory)
{
    const std::optional<Launch> launch = terminalLaunch(program, arguments);
    if (!launch)
        return false;
    return QProcess::startDetached(launch->program, launch->arguments, workingDirectory);
}

bool SystemDesktopIntegration::openLink(const QUrl &url)
{
    return isOpenableLink(url) && QDesktopServices::openUrl(url);
}

bool SystemDesktopIntegration::openFile(const QString &path)
{
    return !path.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool SystemDesktopIntegration::revealInFileManager(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{uri} << QString();
    const QFileInfo info(path);
    const QUrl folder = QUrl::fromLocalFile(info.isDir() ? path : info.absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return QDesktopServices::openUrl(folder);
    // Answered later: a file manager that is slow to start must not hold the window. Without
    // one on the bus, the folder opens in the default application instead.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [folder](QDBusPendingCallWatcher *w) {
        if (w->isError())
            QDesktopServices::openUrl(folder);
        w->deleteLater();
    });
    return true;
}

void SystemDesktopIntegration::copyText(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text, QClipboard::Clipboard);
}

} // namespace kelvane
