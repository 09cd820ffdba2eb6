#include "TerminalSession.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <vterm.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvane {

namespace {

QRgb rgb(int r, int g, int b)
{
    return qRgb(r, g, b);
}

int statusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return waitStatus;
}

VTermColor vtermColour(QRgb colour)
{
    VTermColor c;
    vterm_color_rgb(&c, uint8_t(qRed(colour)), uint8_t(qGreen(colour)), uint8_t(qBlue(colour)));
    return c;
}

// Reaps a child that did not end at once on SIGHUP, off the main thread: a last SIGKILL after
// a grace period, so no zombie outlives the session.
void reapLater(pid_t pid)
{
    std::thread([pid] {
        int status = 0;
        for (int i = 0; i < 40; ++i) {
            if (::waitpid(pid, &status, WNOHANG) != 0)
                return;
            ::usleep(50 * 1000);
        }
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

struct TerminalSession::VTermParts
{
    VTerm *vt = nullptr;
    VTermScreen *screen = nullptr;
    ~VTermParts()
    {
        if (vt)
            vterm_free(vt);
    }
};

// libvterm keeps the pointer to its callbacks, so they live as long as the program.
struct TerminalSessionCallbacks
{
    static int damage(VTermRect, void *user)
    {
        static_cast<TerminalSession *>(user)->noteChanged();
        return 1;
    }
    static int moveCursor(VTermPos pos, VTermPos, int visible, void *user)
    {
        auto *self = static_cast<TerminalSession *>(user);
        self->m_cursor = QPoint(pos.col, pos.row);
        self->m_cursorVisible = visible != 0;
        self->noteChanged();
        return 1;
    }
    static int setTermProp(VTermProp prop, VTermValue *value, void *user)
    {
        auto *self = static_cast<TerminalSession *>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) {
            self->m_cursorVisible = value->boolean != 0;
            self->noteChanged();
        }
        // Titles, mouse modes and the rest are outside input: nothing acts on them.
        return 1;
    }
    static int pushLine(int columns, const VTermScreenCell *cells, void *user)
    {
        static_cast<TerminalSession *>(user)->pushScrollback(columns, cells);
        return 1;
    }
    static void output(const char *bytes, size_t length, void *user)
    {
        static_cast<TerminalSession *>(user)->sendBytes(QByteArray(bytes, qsizetype(length)));
    }
    static const VTermScreenCallbacks screen;
};

const VTermScreenCallbacks TerminalSessionCallbacks::screen = {
    &TerminalSessionCallbacks::damage,
    nullptr, // moverect: damage covers it
    &TerminalSessionCallbacks::moveCursor,
    &TerminalSessionCallbacks::setTermProp,
    nullptr, // bell
    nullptr, // resize
    &TerminalSessionCallbacks::pushLine,
    nullptr, // popline: the scrollback stays where it is
};

TerminalSession::TerminalSession(QObject *parent) : QObject(parent), m_vt(std::make_unique<VTermParts>())
{
    m_vt->vt = vterm_new(m_rows, m_columns);
    vterm_set_utf8(m_vt->vt, 1);
    vterm_output_set_callback(m_vt->vt, &TerminalSessionCallbacks::output, this);
    m_vt->screen = vterm_obtain_screen(m_vt->vt);
    vterm_screen_set_callbacks(m_vt->screen, &TerminalSessionCallbacks::screen, this);
    vterm_screen_set_damage_merge(m_vt->screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_enable_altscreen(m_vt->screen, 1);
    vterm_screen_reset(m_vt->screen, 1);
    applyColours();
}

TerminalSession::~TerminalSession()
{
    closePty();
    if (m_startPipe >= 0)
        ::close(m_startPipe);
    if (m_pid > 0 && !m_reaped) {
        ::kill(-m_pid, SIGHUP);
        ::kill(m_pid, SIGHUP);
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == 0)
            reapLater(m_pid);
    }
}

QStringList TerminalSession::shellEnvironment(const QProcessEnvironment &app)
{
    QStringList env{QStringLiteral("TERM=xterm-256color"), QStringLiteral("COLORTERM=truecolor")};
    for (const char *name : {"LOGNAME", "USER", "HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS"}) {
        const QString key = QString::fromLatin1(name);
        if (app.contains(key))
            env.append(key + u'=' + app.value(key));
    }
    bool hasLocale = false;
    for (const QString &key : app.keys()) {
        if (key == u"LANG" || key.startsWith(u"LC_")) {
            env.append(key + u'=' + app.value(key));
            hasLocale = true;
        }
    }
    // en_US.UTF-8 is often not generated; C.UTF-8 always is.
    if (!hasLocale)
        env.append(QStringLiteral("LANG=C.UTF-8"));
    return env;
}

QString TerminalSession::cleanPaste(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r') {
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                continue;
            out.append(u'\r');
        } else if (c == u'\n') {
            out.append(u'\r');
        } else if (c == u'\t') {
            out.append(c);
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0)) {
            continue;
        } else {
            out.append(c);
        }
    }
    return out;
}

TerminalKeyAction TerminalSession::keyAction(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text)
{
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    int mods = VTERM_MOD_NONE;
    if (shift)
        mods |= VTERM_MOD_SHIFT;
    if (modifiers & Qt::AltModifier)
        mods |= VTERM_MOD_ALT;
    if (ctrl)
        mods |= VTERM_MOD_CTRL;

    if (ctrl && (qtKey == Qt::Key_Tab || qtKey == Qt::Key_Backtab))
        return {TerminalKeyAction::Leave};
    if (ctrl && shift && qtKey == Qt::Key_C)
        return {TerminalKeyAction::Copy};
    if (ctrl && shift && qtKey == Qt::Key_V)
        return {TerminalKeyAction::Paste};

    auto key = [&](VTermKey k, int m) { return TerminalKeyAction{TerminalKeyAction::Key, int(k), 0, m}; };
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return key(VTERM_KEY_ENTER, mods);
    case Qt::Key_Tab: return key(VTERM_KEY_TAB, mods);
    case Qt::Key_Backtab: return key(VTERM_KEY_TAB, mods | VTERM_MOD_SHIFT);
    case Qt::Key_Backspace: return key(VTERM_KEY_BACKSPACE, mods);
    case Qt::Key_Escape: return key(VTERM_KEY_ESCAPE, mods);
    case Qt::Key_Up: return key(VTERM_KEY_UP, mods);
    case Qt::Key_Down: return key(VTERM_KEY_DOWN, mods);
    case Qt::Key_Left: return key(VTERM_KEY_LEFT, mods);
    case Qt::Key_Right: return key(VTERM_KEY_RIGHT, mods);
    case Qt::Key_Insert: return key(VTERM_KEY_INS, mods);
    case Qt::Key_Delete: return key(VTERM_KEY_DEL, mods);
    case Qt::Key_Home: return key(VTERM_KEY_HOME, mods);
    case Qt::Key_End: return key(VTERM_KEY_END, mods);
    case Qt::Key_PageUp: return key(VTERM_KEY_PAGEUP, mods);
    case Qt::Key_PageDown: return key(VTERM_KEY_PAGEDOWN, mods);
    default: break;
    }
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
        return key(VTermKey(VTERM_KEY_FUNCTION(qtKey - Qt::Key_F1 + 1)), mods);

    // Ctrl+letter: the letter with Ctrl, which libvterm turns into the C0 control.
    if (ctrl && qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return {TerminalKeyAction::Character, 0, char32_t(u'a' + (qtKey - Qt::Key_A)), mods & ~VTERM_MOD_SHIFT};
    if (ctrl && (qtKey == Qt::Key_Space || qtKey == Qt::Key_BracketLeft || qtKey == Qt::Key_Backslash
                 || qtKey == Qt::Key_BracketRight || qtKey == Qt::Key_AsciiCircum || qtKey == Qt::Key_Underscore))
        return {TerminalKeyAction::Character, 0, char32_t(qtKey), mods};

    const QList<uint> codepoints = text.toUcs4();
    if (codepoints.isEmpty() || codepoints.first() < 0x20 || codepoints.first() == 0x7f)
        return {};
    // Shift is already in the character.
    return {TerminalKeyAction::Character, 0, char32_t(codepoints.first()), mods & ~VTERM_MOD_SHIFT};
}

QList<QRgb> TerminalSession::palette(bool dark)
{
    if (dark)
        return {rgb(0x2e, 0x32, 0x38), rgb(0xf0, 0x5a, 0x5a), rgb(0x5f, 0xc8, 0x5f), rgb(0xe0, 0xc0, 0x50),
                rgb(0x6c, 0x9c, 0xff), rgb(0xd0, 0x7c, 0xe8), rgb(0x4c, 0xc8, 0xd4), rgb(0xd0, 0xd2, 0xd8),
                rgb(0x8c, 0x90, 0x98), rgb(0xff, 0x7a, 0x7a), rgb(0x7c, 0xe0, 0x7c), rgb(0xf4, 0xd8, 0x70),
                rgb(0x8c, 0xb4, 0xff), rgb(0xe0, 0x9c, 0xf4), rgb(0x70, 0xdc, 0xe6), rgb(0xf4, 0xf5, 0xf8)};
    return {rgb(0x1e, 0x1e, 0x1e), rgb(0xb0, 0x1c, 0x1c), rgb(0x1a, 0x73, 0x1a), rgb(0x80, 0x5e, 0x00),
            rgb(0x1f, 0x4f, 0xc8), rgb(0x98, 0x2a, 0xa4), rgb(0x0a, 0x6c, 0x78), rgb(0x5a, 0x5a, 0x5a),
            rgb(0x55, 0x55, 0x55), rgb(0xc4, 0x20, 0x20), rgb(0x1b, 0x80, 0x1b), rgb(0x8c, 0x68, 0x00),
            rgb(0x2a, 0x5c, 0xe0), rgb(0xa8, 0x30, 0xb4), rgb(0x0c, 0x78, 0x84), rgb(0x3a, 0x3a, 0x3a)};
}

QRgb TerminalSession::background(bool dark)
{
    return dark ? qRgb(15, 17, 20) : qRgb(252, 252, 252);
}

QRgb TerminalSession::foreground(bool dark)
{
    return dark ? qRgb(219, 222, 230) : qRgb(31, 33, 38);
}

void TerminalSession::setDark(bool dark)
{
    if (m_dark == dark)
        return;
    m_dark = dark;
    applyColours();
    noteChanged();
}

void TerminalSession::applyColours()
{
    VTermState *state = vterm_obtain_state(m_vt->vt);
    const VTermColor fg = vtermColour(foreground(m_dark));
    const VTermColor bg = vtermColour(background(m_dark));
    vterm_state_set_default_colors(state, &fg, &bg);
    const QList<QRgb> colours = palette(m_dark);
    for (int i = 0; i < colours.size(); ++i) {
        const VTermColor c = vtermColour(colours.at(i));
        vterm_state_set_palette_color(state, i, &c);
    }
}

bool TerminalSession::start(const Launch &launch)
{
    if (m_state != State::NotStarted)
        return false;
    m_program = launch.program;
    m_rows = qMax(1, launch.rows);
    m_columns = qMax(1, launch.columns);
    vterm_set_size(m_vt->vt, m_rows, m_columns);

    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    const QByteArray program = launch.program.toLocal8Bit();
    const QByteArray directory = launch.workingDirectory.toLocal8Bit();
    QList<QByteArray> argStore{program};
    for (const QString &a : launch.arguments)
        argStore.append(a.toLocal8Bit());
    QList<QByteArray> envStore;
    for (const QString &e : launch.environment)
        envStore.append(e.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_failure = QStringLiteral("Couldn't start %1: %2").arg(launch.program, QString::fromLocal8Bit(strerror(errno)));
        m_state = State::Failed;
        emit stateChanged();
        return false;
    }
    struct winsize size{};
    size.ws_row = ushort(m_rows);
    size.ws_col = ushort(m_columns);
    int master = -1;
    // Signals stay blocked across the fork: the child must not run this process's handlers
    // (a hang-up can arrive before it has reset them).
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid != 0)
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        const int error = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        m_failure = QStringLiteral("Couldn't start %1: %2").arg(launch.program, QString::fromLocal8Bit(strerror(error)));
        m_state = State::Failed;
        emit stateChanged();
        return false;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int report[2] = {0, 0};
        if (!directory.isEmpty() && ::chdir(directory.constData()) != 0) {
            report[0] = 1;
            report[1] = errno;
        } else {
            ::execve(program.constData(), argv.data(), envp.data());
            report[0] = 2;
            report[1] = errno;
        }
        ssize_t ignored = ::write(pipeFds[1], report, sizeof report);
        (void)ignored;
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    m_pid = pid;
    m_reaped = false;
    m_master = master;
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    m_startPipe = pipeFds[0];
    m_state = State::Running;

    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TerminalSession::readPty);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TerminalSession::flushWrites);
    m_startNotifier = new QSocketNotifier(m_startPipe, QSocketNotifier::Read, this);
    connect(m_startNotifier, &QSocketNotifier::activated, this, &TerminalSession::readStartPipe);
    m_reapTimer = new QTimer(this);
    m_reapTimer->setInterval(20);
    connect(m_reapTimer, &QTimer::timeout, this, &TerminalSession::tryReap);
    emit stateChanged();
    return true;
}

void TerminalSession::readStartPipe()
{
    int report[2] = {0, 0};
    const ssize_t n = ::read(m_startPipe, report, sizeof report);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    m_startNotifier->setEnabled(false);
    m_startNotifier->deleteLater();
    m_startNotifier = nullptr;
    ::close(m_startPipe);
    m_startPipe = -1;
    if (n != ssize_t(sizeof report))
        return; // closed by exec: the program runs
    const QString reason = QString::fromLocal8Bit(strerror(report[1]));
    m_failure = report[0] == 1
        ? QStringLiteral("Couldn't start %1: %2 (%3)").arg(m_program, reason, QStringLiteral("working directory"))
        : QStringLiteral("Couldn't start %1: %2").arg(m_program, reason);
    m_state = State::Failed;
    emit stateChanged();
    emit failed(m_failure);
    tryReap();
}

void TerminalSession::readPty()
{
    if (m_master < 0)
        return;
    // One bounded chunk per wake, so keys and frames get their turn during a flood.
    QByteArray buffer(kReadChunk, Qt::Uninitialized);
    const ssize_t n = ::read(m_master, buffer.data(), size_t(buffer.size()));
    if (n > 0) {
        m_bytesRead += n;
        vterm_input_write(m_vt->vt, buffer.constData(), size_t(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // EOF or EIO: the last holder of the terminal's slave side is gone.
    closePty();
    tryReap();
}

void TerminalSession::feed(const QByteArray &bytes)
{
    vterm_input_write(m_vt->vt, bytes.constData(), size_t(bytes.size()));
}

void TerminalSession::closePty()
{
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
    m_writeBuffer.clear();
}

void TerminalSession::tryReap()
{
    if (m_reaped || m_pid <= 0)
        return;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0) {
        if (m_reapTimer && !m_reapTimer->isActive())
            m_reapTimer->start();
        return;
    }
    if (m_reapTimer)
        m_reapTimer->stop();
    m_reaped = true;
    finish(r == m_pid ? statusOf(status) : -1);
}

void TerminalSession::finish(int status)
{
    // A failed start was already reported; only a shell that ran has an exit.
    if (m_state != State::Running)
        return;
    // The child can exit before the start pipe is read: exec failure wins over the exit.
    if (m_startPipe >= 0) {
        readStartPipe();
        if (m_state != State::Running)
            return;
    }
    m_exitStatus = status;
    m_state = State::Exited;
    emit stateChanged();
    emit exited(status);
}

bool TerminalSession::hasForegroundJob() const
{
    if (m_master < 0 || m_state != State::Running)
        return false;
    const pid_t group = ::tcgetpgrp(m_master);
    return group > 0 && group != m_pid;
}

void TerminalSession::resize(int rows, int columns)
{
    rows = qMax(1, rows);
    columns = qMax(1, columns);
    if (rows == m_rows && columns == m_columns)
        return;
    m_rows = rows;
    m_columns = columns;
    vterm_set_size(m_vt->vt, rows, columns);
    if (m_master >= 0) {
        struct winsize size{};
        size.ws_row = ushort(rows);
        size.ws_col = ushort(columns);
        ::ioctl(m_master, TIOCSWINSZ, &size);
    }
    noteChanged();
}

void TerminalSession::sendBytes(const QByteArray &bytes)
{
    m_bytesSent += bytes.size();
    if (m_master < 0 || bytes.isEmpty())
        return;
    m_writeBuffer.append(bytes);
    flushWrites();
}

void TerminalSession::flushWrites()
{
    while (m_master >= 0 && !m_writeBuffer.isEmpty()) {
        const ssize_t n = ::write(m_master, m_writeBuffer.constData(), size_t(m_writeBuffer.size()));
        if (n > 0) {
            m_writeBuffer.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        m_writeBuffer.clear();
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_writeBuffer.isEmpty());
}

void TerminalSession::typeText(const QString &text)
{
    QString line = text;
    line.replace(u'\n', u'\r');
    sendBytes(line.toUtf8());
}

void TerminalSession::paste(const QString &text)
{
    // Always bracketed (when the shell asked for it), around text that cannot end the bracket.
    vterm_keyboard_start_paste(m_vt->vt);
    sendBytes(cleanPaste(text).toUtf8());
    vterm_keyboard_end_paste(m_vt->vt);
}

void TerminalSession::sendKeyAction(const TerminalKeyAction &action)
{
    const auto mods = VTermModifier(action.vtermModifiers);
    if (action.kind == TerminalKeyAction::Key)
        vterm_keyboard_key(m_vt->vt, VTermKey(action.vtermKey), mods);
    else if (action.kind == TerminalKeyAction::Character)
        vterm_keyboard_unichar(m_vt->vt, uint32_t(action.character), mods);
}

void TerminalSession::noteChanged()
{
    if (m_changePosted)
        return;
    m_changePosted = true;
    QMetaObject::invokeMethod(this, [this] {
        m_changePosted = false;
        emit screenChanged();
    }, Qt::QueuedConnection);
}

TerminalCell TerminalSession::convert(const void *raw) const
{
    const auto *cell = static_cast<const VTermScreenCell *>(raw);
    TerminalCell out;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell->chars[i]; ++i) {
        const char32_t c = cell->chars[i];
        out.text.append(QString::fromUcs4(&c, 1));
    }
    out.width = qMax(1, int(cell->width));
    out.bold = cell->attrs.bold;
    out.italic = cell->attrs.italic;
    out.underline = cell->attrs.underline != 0;
    out.reverse = cell->attrs.reverse;
    VTermColor fg = cell->fg;
    VTermColor bg = cell->bg;
    out.defaultForeground = VTERM_COLOR_IS_DEFAULT_FG(&fg);
    out.defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&bg);
    vterm_screen_convert_color_to_rgb(m_vt->screen, &fg);
    vterm_screen_convert_color_to_rgb(m_vt->screen, &bg);
    out.foreground = qRgb(fg.rgb.red, fg.rgb.green, fg.rgb.blue);
    out.background = qRgb(bg.rgb.red, bg.rgb.green, bg.rgb.blue);
    return out;
}

void TerminalSession::pushScrollback(int columns, const void *cells)
{
    const auto *row = static_cast<const VTermScreenCell *>(cells);
    QList<TerminalCell> line;
    line.reserve(columns);
    for (int c = 0; c < columns; ++c)
        line.append(convert(&row[c]));
    m_scrollback.push_back(std::move(line));
    while (m_scrollback.size() > size_t(kScrollbackLines))
        m_scrollback.pop_front();
}

TerminalCell TerminalSession::cell(int row, int column) const
{
    if (row < 0) {
        const int index = int(m_scrollback.size()) + row;
        if (index < 0)
            return {};
        const QList<TerminalCell> &line = m_scrollback[size_t(index)];
        return column >= 0 && column < line.size() ? line.at(column) : TerminalCell{};
    }
    if (row >= m_rows || column < 0 || column >= m_columns)
        return {};
    VTermScreenCell raw;
    vterm_screen_get_cell(m_vt->screen, VTermPos{row, column}, &raw);
    return convert(&raw);
}

QString TerminalSession::lineText(int row) const
{
    int columns = m_columns;
    if (row < 0) {
        const qsizetype index = qsizetype(m_scrollback.size()) + row;
        columns = index >= 0 ? int(m_scrollback[size_t(index)].size()) : 0;
    }
    QString text;
    for (int c = 0; c < columns; ++c) {
        const TerminalCell one = cell(row, c);
        if (one.text.isEmpty()) {
            if (one.width == 1)
                text.append(u' ');
        } else {
            text.append(one.text);
        }
    }
    while (text.endsWith(u' '))
        text.chop(1);
    return text;
}

QString TerminalSession::screenText() const
{
    QStringList lines;
    for (int r = -int(m_scrollback.size()); r < m_rows; ++r)
        lines.append(lineText(r));
    return lines.join(u'\n');
}

} // namespace kelvane
