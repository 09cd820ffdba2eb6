#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QColor>

#include <deque>
#include <memory>
#include <optional>
#include <sys/types.h>

class QSocketNotifier;
class QTimer;

namespace kelvane {

// One cell of the terminal's screen as the view draws it.
struct TerminalCell
{
    QString text; // empty for a blank cell or the right half of a wide character
    QRgb foreground = 0;
    QRgb background = 0;
    bool defaultForeground = true;
    bool defaultBackground = true;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool reverse = false;
    int width = 1;
};

// A keystroke the terminal view hands to the session, already decided: an encoded key, one
// character, or a command of the view itself.
struct TerminalKeyAction
{
    enum Kind { None, Key, Character, Copy, Paste, Leave };
    Kind kind = None;
    int vtermKey = 0; // a VTermKey for Key
    char32_t character = 0; // for Character
    int vtermModifiers = 0; // VTermModifier bits
    friend bool operator==(const TerminalKeyAction &, const TerminalKeyAction &) = default;
};

// An interactive shell on a pseudo-terminal with a libvterm screen. The pty is read on a socket
// notifier in bounded chunks so the event loop stays responsive; the child is put in its own
// session by forkpty and ended with SIGHUP to its process group when the session goes away.
class TerminalSession final : public QObject
{
    Q_OBJECT

public:
    enum class State { NotStarted, Running, Exited, Failed };

    struct Launch
    {
        QString program;
        QStringList arguments;
        QString workingDirectory;
        QStringList environment; // "NAME=value"
        int rows = 24;
        int columns = 80;
    };

    static constexpr int kScrollbackLines = 10000;
    static constexpr qsizetype kReadChunk = 64 * 1024;

    explicit TerminalSession(QObject *parent = nullptr);
    ~TerminalSession() override;

    // The environment a login shell gets: terminal type, identity, the display and session bus
    // it needs to open a browser, the app's locale (else C.UTF-8). No PATH: the profile sets it.
    [[nodiscard]] static QStringList shellEnvironment(const QProcessEnvironment &app);
    // Pasted text with ESC and the C0 controls removed but TAB and LF, and LF sent as CR, so
    // the text cannot end bracketed paste or run anything of its own.
    [[nodiscard]] static QString cleanPaste(const QString &text);
    // How a key press in the focused view becomes input for the shell.
    [[nodiscard]] static TerminalKeyAction keyAction(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text);
    // The 16 colours of the theme, readable on its background.
    [[nodiscard]] static QList<QRgb> palette(bool dark);
    [[nodiscard]] static QRgb background(bool dark);
    [[nodiscard]] static QRgb foreground(bool dark);

    // Starts the program; false (with failure()) when the pty cannot be made. A failed exec
    // is reported asynchronously by failed().
    bool start(const Launch &launch);

    [[nodiscard]] State state() const { return m_state; }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] int exitStatus() const { return m_exitStatus; }
    [[nodiscard]] const QString &failure() const { return m_failure; }
    [[nodiscard]] const QString &program() const { return m_program; }
    // Whether a job other than the shell holds the terminal (quit should ask first).
    [[nodiscard]] bool hasForegroundJob() const;

    [[nodiscard]] int rows() const { return m_rows; }
    [[nodiscard]] int columns() const { return m_columns; }
    // Rows from -scrollbackSize() (oldest) to rows()-1; negative rows are scrollback.
    [[nodiscard]] TerminalCell cell(int row, int column) const;
    [[nodiscard]] QString lineText(int row) const;
    [[nodiscard]] QString screenText() const;
    [[nodiscard]] int scrollbackSize() const { return int(m_scrollback.size()); }
    [[nodiscard]] QPoint cursor() const { return m_cursor; }
    [[nodiscard]] bool cursorVisible() const { return m_cursorVisible; }
    [[nodiscard]] qint64 bytesRead() const { return m_bytesRead; }
    // Bytes handed to the shell's input so far, replies of the emulator included.
    [[nodiscard]] qint64 bytesSent() const { return m_bytesSent; }

    void setDark(bool dark);
    void resize(int rows, int columns);
    void sendBytes(const QByteArray &bytes);
    // Types the text as if entered at the keyboard (LF as CR).
    void typeText(const QString &text);
    void paste(const QString &text);
    void sendKeyAction(const TerminalKeyAction &action);
    // Feeds output straight to the screen, as if the shell had written it.
    void feed(const QByteArray &bytes);

signals:
    void screenChanged();
    void exited(int status);
    void failed(const QString &message);
    void stateChanged();

private:
    struct VTermParts;
    void readPty();
    void flushWrites();
    void readStartPipe();
    void tryReap();
    void finish(int status);
    void noteChanged();
    void closePty();
    void applyColours();
    void pushScrollback(int columns, const void *cells);
    [[nodiscard]] TerminalCell convert(const void *cell) const;

    std::unique_ptr<VTermParts> m_vt;
    int m_master = -1;
    int m_startPipe = -1;
    pid_t m_pid = -1;
    bool m_reaped = true;
    State m_state = State::NotStarted;
    int m_exitStatus = 0;
    QString m_failure;
    QString m_program;
    int m_rows = 24;
    int m_columns = 80;
    bool m_dark = false;
    QPoint m_cursor;
    bool m_cursorVisible = true;
    bool m_changePosted = false;
    qint64 m_bytesRead = 0;
    qint64 m_bytesSent = 0;
    std::deque<QList<TerminalCell>> m_scrollback;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_startNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_writeBuffer;
    QTimer *m_reapTimer = nullptr;

    friend struct TerminalSessionCallbacks;
};

} // namespace kelvane
