/*
 * Hands requests over to the user's desktop: commands to a terminal emulator, folders to the
 * default text editor, links and files to their default applications, text to the clipboard.
 * Terminal and editor starts take two steps: a lookup builds a Launch, which is a full program
 * path plus separate arguments, and QProcess::startDetached runs it with no shell in between. The
 * lookups cache no result, so a program installed or a default changed meanwhile counts at the
 * next call. Showing an item goes to the file manager over D-Bus, and opening its folder is the
 * fallback.
 */
#include "DesktopIntegration.h"

#include <QtCore/QDir>
#include <QtCore/QHash>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>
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

// Takes the first entry of terminals() that is on PATH, so the list's order is the preference.
// With only konsole installed, the program "top" with "-d", "1" becomes konsole's path with "-e",
// "top", "-d", "1".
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
    // True means that the terminal was started, not that the program inside it succeeded. Being
    // detached, it goes on after the application quits.
    return QProcess::startDetached(launch->program, launch->arguments, workingDirectory);
}

bool SystemDesktopIntegration::openLink(const QUrl &url)
{
    return isOpenableLink(url) && QDesktopServices::openUrl(url);
}

namespace {

// The entries of one group of a desktop-entry style file ("[Group]", "key=value" lines).
QHash<QString, QString> groupOf(const QString &path, const QString &group)
{
    QFile file(path);
    QHash<QString, QString> entries;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entries;
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Each header line switches the flag on or off, so a group that appears twice is
            // merged, and of a repeated key the last value stays.
            inGroup = line == QLatin1Char('[') + group + QLatin1Char(']');
            continue;
        }
        // Only the first "=" separates, so a value may hold more of them. A translated key such as
        // "Name[de]" is kept under that full name and does not replace "Name".
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (inGroup && equals > 0 && !line.startsWith(QLatin1Char('#')))
            entries.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return entries;
}

// An Exec line split into its words: double quotes group, a backslash escapes in them.
QStringList splitExec(const QString &exec)
{
    QStringList words;
    QString word;
    bool quoted = false;
    // Set by a quote, so that an empty pair of quotes still counts as a word.
    bool any = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        // A backslash outside quotes, or as the last character, is kept as ordinary text.
        if (quoted && c == QLatin1Char('\\') && i + 1 < exec.size()) {
            word += exec.at(++i);
        } else if (c == QLatin1Char('"')) {
            // A quote doesn't end the word: --title="a b" gives the single word --title=a b. If
            // the closing quote is missing, the rest of the line belongs to the word.
            quoted = !quoted;
            any = true;
        } else if (c.isSpace() && !quoted) {
            if (any || !word.isEmpty())
                words << word;
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    if (any || !word.isEmpty())
        words << word;
    return words;
}

} // namespace

// Walks the lists by precedence, then the ids within a list, then the application folders, and
// returns the first usable entry. A missing list or key gives an empty string, which splits into
// no ids, so the search just moves on.
std::optional<SystemDesktopIntegration::DesktopApp> SystemDesktopIntegration::defaultTextEditor()
{
    const QStringList applications = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    QStringList lists;
    for (const QString &config : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        lists << QDir(config).filePath(QStringLiteral("mimeapps.list"));
    for (const QString &folder : applications)
        lists << QDir(folder).filePath(QStringLiteral("mimeapps.list")) << QDir(folder).filePath(QStringLiteral("defaults.list"));
    for (const QString &list : std::as_const(lists)) {
        const QString ids = groupOf(list, QStringLiteral("Default Applications")).value(QStringLiteral("text/plain"));
        for (const QString &id : ids.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            // The first folder that has the id decides for it. The breaks below drop the whole id
            // and go on to the next one, so a user's own desktop file hides a system file of the
            // same name even when it is rejected.
            for (const QString &folder : applications) {
                const QString path = QDir(folder).filePath(id.trimmed());
                if (!QFileInfo(path).isFile())
                    continue;
                const QHash<QString, QString> entry = groupOf(path, QStringLiteral("Desktop Entry"));
                // A terminal editor would need a terminal; the toolbar has that entry already.
                if (entry.value(QStringLiteral("Terminal")) == QLatin1String("true"))
                    break;
                DesktopApp app{entry.value(QStringLiteral("Name")), splitExec(entry.value(QStringLiteral("Exec")))};
                if (app.name.isEmpty() || app.exec.isEmpty())
                    break;
                return app;
            }
        }
    }
    return std::nullopt;
}

// Expands the words after splitting, so a folder with spaces stays one argument: "gedit", "%U"
// with "/tmp/a b" gives gedit and one file URL. Besides an empty command line, a program that
// can't be found also gives no launch.
std::optional<SystemDesktopIntegration::Launch> SystemDesktopIntegration::appLaunch(const DesktopApp &app,
                                                                                   const QString &folder)
{
    QStringList words;
    for (const QString &word : app.exec) {
        if (word == QLatin1String("%f") || word == QLatin1String("%F")) {
            words << folder;
        } else if (word == QLatin1String("%u") || word == QLatin1String("%U")) {
            // A two-character word starting with "%" is dropped here, except "%%", which has to
            // reach the last branch to become "%".
            words << QUrl::fromLocalFile(folder).toString();
        } else if (word.size() == 2 && word.startsWith(QLatin1Char('%')) && word != QLatin1String("%%")) {
            continue; // %i, %c, %k and the deprecated codes
        } else {
            words << QString(word).replace(QLatin1String("%%"), QLatin1String("%"));
        }
    }
    if (words.isEmpty())
        return std::nullopt;
    // Takes the program off the front, so that what is left in words is exactly its arguments.
    const QString program = QStandardPaths::findExecutable(words.takeFirst());
    if (program.isEmpty())
        return std::nullopt;
    return Launch{program, words};
}

std::optional<QString> SystemDesktopIntegration::defaultEditorName() const
{
    const std::optional<DesktopApp> editor = defaultTextEditor();
    return editor ? std::optional(editor->name) : std::nullopt;
}

bool SystemDesktopIntegration::openInEditor(const QString &folder)
{
    const std::optional<DesktopApp> editor = defaultTextEditor();
    const std::optional<Launch> launch = editor ? appLaunch(*editor, folder) : std::nullopt;
    return launch && QProcess::startDetached(launch->program, launch->arguments, folder);
}

bool SystemDesktopIntegration::openFile(const QString &path)
{
    return !path.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool SystemDesktopIntegration::revealInFileManager(const QString &path)
{
    if (path.isEmpty())
        return false;
    // FileManager1 takes URIs, not paths, so special characters must be encoded: a space becomes
    // %20.
    const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{uri} << QString();
    const QFileInfo info(path);
    // Worked out before the call because the answer comes later. "/tmp/a.txt" gives "/tmp", while
    // a folder gives itself.
    const QUrl folder = QUrl::fromLocalFile(info.isDir() ? path : info.absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return QDesktopServices::openUrl(folder);
    // Answered later: a file manager that is slow to start must not hold the window. Without
    // one on the bus, the folder opens in the default application instead.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    // The folder is captured by value, as this runs after the method has returned. The watcher
    // belongs to the application and deletes itself once answered.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [folder](QDBusPendingCallWatcher *w) {
        if (w->isError())
            QDesktopServices::openUrl(folder);
        w->deleteLater();
    });
    // Says only that the request was sent; a later error goes to the fallback above and is not
    // reported to the caller.
    return true;
}

void SystemDesktopIntegration::copyText(const QString &text)
{
    // Clipboard mode leaves the mouse selection of X11, pasted with the middle button, as it was.
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text, QClipboard::Clipboard);
}

} // namespace kelvane
