#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QColor>

#include "Terminal/TerminalKeyAction.h"
#include "Terminal/TerminalScreen.h"

#include <QtCore/QMutex>

#include <atomic>
#include <functional>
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
    bool strike = false;
    int width = 1;
    QString link; // the OSC 8 target, empty for none
};

// A position in the output: a line counted from the first one the session ever held (so it
// stays put while lines scroll into the scrollback) and a column.
struct TerminalPosition
{
    qint64 line = 0;
    int column = 0;
    friend auto operator<=>(const TerminalPosition &, const TerminalPosition &) = default;
};

// An interactive shell on a pseudo-terminal with a libvterm screen. The pty is read, and the
// screen kept, on a thread of the session's own, so a flood of output or a stuck child never
// holds up the main thread; the main thread draws from the frame that thread publishes at most
// once per frame interval. The child is put in its own session by forkpty and ended with SIGHUP
// to its process group when the session goes away.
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
    // At most this much output is read ahead of the screen, so Ctrl+C acts at once.
    static constexpr qsizetype kReadChunk = 16 * 1024;
    static constexpr int kFrameIntervalMs = 16;
    // How long the last character of the output may wait for combining marks after it: well
    // within a frame, so nothing is seen to wait.
    static constexpr int kHoldBackMs = 3;

    explicit TerminalSession(QObject *parent = nullptr);
    ~TerminalSession() override;

    // The environment a login shell gets: terminal type, identity, the display and session bus
    // it needs to open a browser, the app's locale (else C.UTF-8). No PATH: the profile sets it.
    [[nodiscard]] static QStringList shellEnvironment(const QProcessEnvironment &app);
    // Pasted text with ESC and the C0 controls removed but TAB and LF, and LF sent as CR, so
    // the text cannot end bracketed paste or run anything of its own.
    [[nodiscard]] static QString cleanPaste(const QString &text);
    // How a key press in the focused view becomes input for the shell. The terminal keeps the
    // keys a terminal program reads as xterm sends them: text, Alt with text (ESC and the text),
    // Ctrl with a letter, Space, @ [ \ ] ^ _ / ? or a digit from 2 to 8 (their control
    // characters), and Return, Tab, Backspace, Esc, the cursor, editing and function keys with any
    // modifiers. Ctrl with any other character (Ctrl+, Ctrl+. Ctrl+1) has no such form: None,
    // so the window's shortcuts get it, and nothing reaches the shell.
    [[nodiscard]] static TerminalKeyAction keyAction(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text);
    // The 16 colours of the theme, readable on its background.
    [[nodiscard]] static QList<QRgb> palette(bool dark);
    [[nodiscard]] static QRgb background(bool dark) { return TerminalScreen::background(dark); }
    [[nodiscard]] static QRgb foreground(bool dark) { return TerminalScreen::foreground(dark); }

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

    // The published screen's size.
    [[nodiscard]] int rows() const;
    [[nodiscard]] int columns() const;
    // Rows from -scrollbackSize() (oldest) to rows()-1; negative rows are scrollback.
    [[nodiscard]] TerminalCell cell(int row, int column) const;
    [[nodiscard]] QString lineText(int row) const;
    [[nodiscard]] QString screenText() const;
    [[nodiscard]] int scrollbackSize() const;
    // Lines that have scrolled off since the start, the dropped ones included: a row's line is
    // linesPushed() + row.
    [[nodiscard]] qint64 linesPushed() const;
    [[nodiscard]] QPoint cursor() const;
    [[nodiscard]] bool cursorVisible() const;
    [[nodiscard]] bool cursorBlinks() const;
    [[nodiscard]] TerminalFrame::CursorShape cursorShape() const;
    // `count` rows from `firstRow` (negative: scrollback) as the view draws them, and the
    // frame's links, in one look at the published screen.
    struct Rows
    {
        QList<TerminalScreenLine> lines;
        QStringList links;
        TerminalFrame frame; // without its lines
    };
    [[nodiscard]] Rows rowsFrom(int firstRow, int count) const;
    // The text from `from` up to `to` (not included), line by line without trailing blanks.
    [[nodiscard]] QString text(TerminalPosition from, TerminalPosition to) const;
    // The word (a run of non-blank characters) at the position, as [from, to).
    [[nodiscard]] std::pair<TerminalPosition, TerminalPosition> wordAt(TerminalPosition at) const;
    [[nodiscard]] qint64 bytesRead() const { return m_bytesRead.load(); }
    // Bytes handed to the shell's input so far, replies of the emulator included.
    [[nodiscard]] qint64 bytesSent() const { return m_bytesSent.load(); }

    [[nodiscard]] bool dark() const { return m_dark; }
    void setDark(bool dark);
    void resize(int rows, int columns);
    void sendBytes(const QByteArray &bytes);
    // Types the text as if entered at the keyboard (LF as CR).
    void typeText(const QString &text);
    void paste(const QString &text);
    void sendKeyAction(const TerminalKeyAction &action);
    // Feeds output to the screen, as if the shell had written it; before start() at once.
    void feed(const QByteArray &bytes);

signals:
    void screenChanged();
    void exited(int status);
    void failed(const QString &message);
    void stateChanged();

private:
    struct Reader;
    // Runs the change on the screen: on the reader thread once it runs, else here and now.
    void onScreen(std::function<void(TerminalScreen &)> change);
    void publish();
    void noteChanged();
    void reportStart(int stage, int error);
    void finish(int status);
    [[nodiscard]] TerminalCell toCell(const TerminalScreenCell &cell, const QStringList &links) const;
    // Under m_frameLock; nothing for a row outside the screen and the scrollback.
    [[nodiscard]] std::optional<TerminalScreenLine> lineAt(int row) const;

    // What the screen's output reaches: nothing once the session is gone.
    struct OutputGate
    {
        QMutex lock;
        TerminalSession *session = nullptr;
    };
    std::unique_ptr<TerminalScreen> m_screen;
    std::shared_ptr<OutputGate> m_outputGate;
    std::unique_ptr<Reader> m_reader;
    int m_master = -1;
    pid_t m_pid = -1;
    State m_state = State::NotStarted;
    int m_exitStatus = 0;
    QString m_failure;
    QString m_program;
    QString m_workingDirectory;
    int m_rows = 24;
    int m_columns = 80;
    bool m_dark = false;
    std::atomic<bool> m_changePosted = false;
    std::atomic<qint64> m_bytesRead = 0;
    std::atomic<qint64> m_bytesSent = 0;

    // The published screen, written by whoever runs the screen, read by the main thread.
    TerminalFrame m_working; // the screen's thread's own
    mutable QMutex m_frameLock;
    TerminalFrame m_frame;
    TerminalScrollback m_scrollback;
    qint64 m_linesPushed = 0;
};

} // namespace kelvane
