#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <optional>

namespace kelvane {

// What the application asks of the desktop: a program run in the user's terminal, a link opened
// in the user's browser or mail program.
class DesktopIntegration
{
public:
    virtual ~DesktopIntegration() = default;

    // Starts the program with its arguments in a new terminal window. The arguments are handed
    // over one by one, never through a shell. False when no terminal could be started.
    virtual bool openInTerminal(const QString &program, const QStringList &arguments,
                                const QString &workingDirectory) = 0;
    // Only http, https and mailto links are opened; false for any other.
    virtual bool openLink(const QUrl &url) = 0;
    // A local file in its default application; false when nothing could be started.
    virtual bool openFile(const QString &path)
    {
        Q_UNUSED(path);
        return false;
    }

    // A file manager window that shows the file or folder selected; false when none could be asked.
    virtual bool revealInFileManager(const QString &path)
    {
        Q_UNUSED(path);
        return false;
    }

    // Puts the text on the clipboard as plain text, replacing what was there.
    virtual void copyText(const QString &text) { Q_UNUSED(text); }

    // The name of the desktop's default editor for text files; none when it has none.
    [[nodiscard]] virtual std::optional<QString> defaultEditorName() const { return std::nullopt; }
    // The folder opened in that editor; false when there is none or it could not be started.
    virtual bool openInEditor(const QString &folder)
    {
        Q_UNUSED(folder);
        return false;
    }

    [[nodiscard]] static bool isOpenableLink(const QUrl &url);
};

// The desktop of this machine: the first terminal emulator found on PATH.
class SystemDesktopIntegration final : public DesktopIntegration
{
public:
    struct Terminal
    {
        QString program;
        QStringList beforeCommand; // the options after which the command and its arguments follow
    };
    struct Launch
    {
        QString program; // the terminal's full path
        QStringList arguments;
        friend bool operator==(const Launch &, const Launch &) = default;
    };

    // In the order tried: the system's chosen terminal first.
    [[nodiscard]] static const QList<Terminal> &terminals();
    // The terminal's command line for a program; absent when no terminal is installed.
    [[nodiscard]] static std::optional<Launch> terminalLaunch(const QString &program, const QStringList &arguments);

    // A graphical application as its desktop file describes it.
    struct DesktopApp
    {
        QString name;
        QStringList exec; // the command line, split, its field codes kept
        friend bool operator==(const DesktopApp &, const DesktopApp &) = default;
    };
    // The application the desktop opens text files with (mimeapps.list: the user's, then the
    // system's), when its desktop file is found and it needs no terminal.
    [[nodiscard]] static std::optional<DesktopApp> defaultTextEditor();
    // The application's command line for a folder: %f %F %u %U become the folder, the other
    // field codes go. Absent when the command line is empty.
    [[nodiscard]] static std::optional<Launch> appLaunch(const DesktopApp &app, const QString &folder);

    bool openInTerminal(const QString &program, const QStringList &arguments, const QString &workingDirectory) override;
    [[nodiscard]] std::optional<QString> defaultEditorName() const override;
    bool openInEditor(const QString &folder) override;
    bool openLink(const QUrl &url) override;
    bool openFile(const QString &path) override;
    // Through the FileManager1 D-Bus interface, else the folder opened with the default application.
    bool revealInFileManager(const QString &path) override;
    void copyText(const QString &text) override;
};

} // namespace kelvane
