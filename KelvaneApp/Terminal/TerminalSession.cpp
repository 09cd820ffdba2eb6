/*
 * Runs a program on a pseudo-terminal and keeps what its terminal shows ready to be drawn. start()
 * forks the program and gives the pty to a Reader thread, which feeds output to the TerminalScreen
 * and, once per frame interval at most, has publish() copy the frame and the scrolled-off lines
 * under m_frameLock. Keys, pastes and resizes travel the other way through onScreen(), which
 * queues them for that thread. Start failures and exits come back to the session's thread as
 * queued calls. The accessors read the published copies under the same lock, never the live
 * screen.
 */
#include "TerminalSession.h"

#include <QtCore/QMutexLocker>

#include <vterm_keycodes.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <limits>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kelvane {

namespace {

// How long closing a terminal waits for its thread, which ends within a chunk of output
// unless the emulator never returns.
constexpr std::chrono::seconds kReaderStopWait{2};

// Follows the shells' convention for a program ended by a signal: SIGKILL, number 9, gives 137.
int terminalExitStatus(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return waitStatus;
}

// Reaps a child that did not end at once on SIGHUP, off the main thread: a last SIGKILL after
// a grace period, so no zombie outlives the session.
void reapTerminalChildLater(pid_t pid)
{
    // The grace period is 40 tries 50 ms apart, about two seconds. A waitpid() result other than 0
    // means the child was reaped or cannot be waited for, and both end the thread.
    std::thread([pid] {
        int status = 0;
        for (int i = 0; i < 40; ++i) {
            if (::waitpid(pid, &status, WNOHANG) != 0)
                return;
            ::usleep(50 * 1000);
        }
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        // A signal may interrupt the blocking wait, so EINTR tries again; stopping there would
        // leave the child unreaped.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

// The session's thread: it alone reads and writes the pty, runs the screen and reaps the child
// while the shell runs; the main thread hands it changes and draws what it publishes.
struct TerminalSession::Reader
{
    // The reader owns startPipe and wakeFd and closes both in its destructor. The master is just
    // borrowed: the session closes it once the reader has been stopped.
    Reader(TerminalSession *owner, int masterFd, int pipeFd, pid_t child)
        : session(owner), master(masterFd), startPipe(pipeFd), pid(child)
    {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    // The thread starts here and not in the constructor, so that m_reader is already set when the
    // screen's output callback looks at it from the new thread.
    void begin()
    {
        // std::thread has no join with a time limit, so the thread fulfils a promise as its last
        // act and stop() waits on the future instead.
        ended = endedPromise.get_future();
        thread = std::thread([this] {
            run();
            endedPromise.set_value();
        });
    }
    // False when the thread did not end in time: it is stuck inside the emulator, and is let go
    // with this reader and the screen, which must then outlive the session.
    bool stop()
    {
        // quit is set before the wake, so a thread roused from poll() finds it at the loop's next
        // check. A second call, as from the destructor, finds the thread no longer joinable and
        // returns true.
        quit = true;
        wake();
        if (!thread.joinable())
            return true;
        if (ended.wait_for(kReaderStopWait) != std::future_status::ready) {
            thread.detach();
            return false;
        }
        thread.join();
        return true;
    }
    ~Reader()
    {
        stop();
        if (wakeFd >= 0)
            ::close(wakeFd);
        if (startPipe >= 0)
            ::close(startPipe);
    }

    void post(std::function<void()> change)
    {
        {
            QMutexLocker lock(&changesLock);
            changes.push_back(std::move(change));
        }
        // The flag is what a flooding loop sees, as it skips poll(); the wake is what ends a
        // poll() already waiting. The change is queued before either, so the thread finds it when
        // it looks.
        changesPosted = true;
        wake();
    }
    void wake() const
    {
        // An eventfd adds up what is written to it, so several wakes before the thread gets to run
        // are cleared by one read, and runChanges() then takes the changes queued so far.
        const uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);
        (void)ignored;
    }

    void run();
    // Reads one chunk of output into the screen; false at EAGAIN, and at the end of the output.
    bool readOutput(QByteArray &buffer);
    void runChanges();
    void flush();
    void readStartPipe();
    void tryReap();

    // Once quit is set and stop() has given up, this may point to a destroyed session, so code
    // that runs after the emulator returns checks quit first.
    TerminalSession *session;
    int master;
    int startPipe;
    pid_t pid;
    int wakeFd = -1;
    std::atomic<bool> quit = false;
    std::atomic<bool> reaped = false;
    // Lets the loop test for waiting changes without taking changesLock for each chunk of a flood.
    std::atomic<bool> changesPosted = false;
    QMutex changesLock;
    std::vector<std::function<void()>> changes;
    // The thread's own.
    bool masterOpen = true;
    std::chrono::steady_clock::time_point lastOutput;
    // Bytes on their way to the program. Once the thread runs, it alone appends and drains them,
    // through posted changes and the screen's output callback, so they need no lock of their own.
    QByteArray writeBuffer;
    std::promise<void> endedPromise;
    std::future<void> ended;
    std::thread thread;
};

void TerminalSession::Reader::run()
{
    using Clock = std::chrono::steady_clock;
    const auto frame = std::chrono::milliseconds(kFrameIntervalMs);
    const auto holdBack = std::chrono::milliseconds(kHoldBackMs);
    // Set one interval back so that the first change is published at once.
    auto lastPublish = Clock::now() - frame;
    bool pending = false;
    QByteArray buffer(kReadChunk, Qt::Uninitialized);
    auto publishWhenDue = [&] {
        if (quit)
            return; // the session may be gone
        // A change that comes too early for a new frame is remembered in pending, which also gives
        // the poll below its timeout. A burst of output thus ends with its last state published.
        if (session->m_screen->changed())
            pending = true;
        if (pending && Clock::now() >= lastPublish + frame) {
            session->publish();
            lastPublish = Clock::now();
            pending = false;
        }
    };
    bool flooding = false;
    while (!quit) {
        // While output keeps coming and nothing else waits, read on without a poll: each poll
        // of a pty waits for the kernel to pass on what it holds, as the read does again.
        if (flooding && masterOpen && startPipe < 0 && writeBuffer.isEmpty() && !changesPosted) {
            flooding = readOutput(buffer);
            publishWhenDue();
            continue;
        }
        pollfd fds[3];
        int count = 0;
        fds[count++] = pollfd{wakeFd, POLLIN, 0};
        int masterIndex = -1;
        int pipeIndex = -1;
        if (masterOpen) {
            masterIndex = count;
            fds[count++] = pollfd{master, short(POLLIN | (writeBuffer.isEmpty() ? 0 : POLLOUT)), 0};
        }
        if (startPipe >= 0) {
            pipeIndex = count;
            fds[count++] = pollfd{startPipe, POLLIN, 0};
        }
        // The exit is awaited only after the output has been read to its end and the start pipe is
        // closed, so the last output and a failed start come before it.
        const bool awaitingExit = !masterOpen && startPipe < 0 && !reaped;
        int timeout = -1;
        if (pending)
            timeout = int(qMax<qint64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              lastPublish + frame - Clock::now()).count()));
        // No descriptor here reports the child's end, so waitpid() is tried again every 20 ms
        // until it answers.
        if (awaitingExit)
            timeout = timeout < 0 ? 20 : qMin(timeout, 20);
        if (session->m_screen->holdsBack()) {
            // Rounded up: with 4.2 ms left the poll waits 5, so it does not wake just before the
            // character is due and then spin on a timeout of 0.
            const int held = int(qMax<qint64>(
                0, std::chrono::ceil<std::chrono::milliseconds>(lastOutput + holdBack - Clock::now()).count()));
            timeout = timeout < 0 ? held : qMin(timeout, held);
        }
        // A signal merely ends this wait early. The revents were set to 0 above, so the checks
        // below then find nothing to read, and the timed work still gets its turn.
        if (::poll(fds, nfds_t(count), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            uint64_t value = 0;
            ssize_t ignored = ::read(wakeFd, &value, sizeof value);
            (void)ignored;
            // Changes run before the output is read, so a key or a resize posted during a flood
            // does not wait behind another chunk.
            runChanges();
        }
        if (pipeIndex >= 0 && fds[pipeIndex].revents)
            readStartPipe();
        // masterOpen is tested again since the work above may have changed it after the poll was
        // set up.
        if (masterIndex >= 0 && masterOpen) {
            if (fds[masterIndex].revents & POLLOUT)
                flush();
            // One bounded chunk per turn, so keys and changes get theirs during a flood.
            if (fds[masterIndex].revents & (POLLIN | POLLHUP | POLLERR))
                flooding = readOutput(buffer);
            if (quit)
                break;
        }
        // A prompt ends in a letter: once no more output comes, the character held back in case
        // a combining mark followed is drawn.
        if (!quit && session->m_screen->holdsBack() && Clock::now() >= lastOutput + holdBack)
            session->m_screen->flush();
        publishWhenDue();
        // This loop goes on after the child is reaped, with wakeFd alone to wait for, so a resize
        // or a theme change still reaches the screen of a program that has ended.
        if (!masterOpen && startPipe < 0 && !reaped)
            tryReap();
    }
}

bool TerminalSession::Reader::readOutput(QByteArray &buffer)
{
    const ssize_t n = ::read(master, buffer.data(), size_t(buffer.size()));
    if (n > 0) {
        session->m_bytesRead += n;
        // Restarts the hold-back time, so a combining mark that arrives in the next chunk can
        // still join the character the screen holds back.
        lastOutput = std::chrono::steady_clock::now();
        session->m_screen->write(buffer.constData(), size_t(n));
        // A close that gave up waiting for the write leaves nothing of the session to touch.
        return !quit;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // EOF or EIO: the last holder of the terminal's slave side is gone.
        masterOpen = false;
        // Nobody is left to read these bytes. The flush after this shows the last character, which
        // no further output could complete.
        writeBuffer.clear();
        session->m_screen->flush();
    }
    return false;
}

void TerminalSession::Reader::runChanges()
{
    std::vector<std::function<void()>> taken;
    {
        QMutexLocker lock(&changesLock);
        // The list is swapped out under the lock and run without it, so a slow change such as a
        // reflow does not block the main thread in post().
        taken.swap(changes);
        changesPosted = false;
    }
    for (const std::function<void()> &change : taken)
        change();
    // Keys and pastes have just put their bytes in writeBuffer; sending them here saves waiting
    // for another poll.
    flush();
}

void TerminalSession::Reader::flush()
{
    while (masterOpen && !writeBuffer.isEmpty()) {
        const ssize_t n = ::write(master, writeBuffer.constData(), size_t(writeBuffer.size()));
        if (n > 0) {
            // The pty may take fewer bytes than offered, so just those written are removed and the
            // loop goes on with the rest.
            writeBuffer.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The pty is full: the rest stays in the buffer, and since that is not empty, run() asks
        // poll() for POLLOUT.
        if (n < 0 && errno == EAGAIN)
            break;
        // After another error the bytes are dropped, which also ends the loop.
        writeBuffer.clear();
    }
    if (!masterOpen)
        writeBuffer.clear();
}

void TerminalSession::Reader::readStartPipe()
{
    // The child writes the stage and the errno as two ints when it cannot start the program. If
    // the exec succeeds, its end of the pipe closes and the read returns 0 instead.
    int report[2] = {0, 0};
    const ssize_t n = ::read(startPipe, report, sizeof report);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    ::close(startPipe);
    startPipe = -1;
    if (n != ssize_t(sizeof report))
        return; // closed by exec: the program runs
    // The call is queued to the session's own thread. run() does not try to reap while this pipe
    // is open, so the report is queued before finish() and the failure is handled first.
    QMetaObject::invokeMethod(
        session, [s = session, stage = report[0], error = report[1]] { s->reportStart(stage, error); },
        Qt::QueuedConnection);
}

void TerminalSession::Reader::tryReap()
{
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0)
        return;
    // Set also when waitpid() fails, with -1 as the exit code, so the loop stops asking and the
    // destructor does not signal or wait for this pid.
    reaped = true;
    const int code = r == pid ? terminalExitStatus(status) : -1;
    QMetaObject::invokeMethod(session, [s = session, code] { s->finish(code); }, Qt::QueuedConnection);
}

TerminalSession::TerminalSession(QObject *parent)
    : QObject(parent)
    , m_screen(std::make_unique<TerminalScreen>(24, 80))
    , m_outputGate(std::make_shared<OutputGate>())
{
    // The callbacks hold the gate and not the session. A thread left behind by the destructor can
    // therefore still call them: it finds a null session and returns.
    m_outputGate->session = this;
    // The emulator's replies and encoded keys: to the pty once the reader runs, else counted.
    m_screen->setOutput([gate = m_outputGate](const char *bytes, size_t length) {
        QMutexLocker lock(&gate->lock);
        TerminalSession *session = gate->session;
        if (!session)
            return;
        session->m_bytesSent += qint64(length);
        // With a reader set, the screen is used on its thread, so this append needs no lock on
        // writeBuffer itself.
        if (session->m_reader)
            session->m_reader->writeBuffer.append(bytes, qsizetype(length));
    });
    // A resize with room above the text takes the newest lines of the scrollback back.
    m_screen->setTakeLine([gate = m_outputGate](TerminalScreenLine &line, bool &continued) {
        QMutexLocker lock(&gate->lock);
        TerminalSession *session = gate->session;
        if (!session)
            return false;
        // Taken inside the gate's lock. publish() takes the frame lock after the screen has
        // finished its own work, so this callback does not run while that lock is held.
        QMutexLocker frameLock(&session->m_frameLock);
        TerminalScrollback &scrollback = session->m_scrollback;
        if (scrollback.isEmpty())
            return false;
        line = scrollback.line(scrollback.size() - 1);
        continued = scrollback.continued(scrollback.size() - 1);
        scrollback.removeLast();
        // Keeps line numbers steady: with 500 lines pushed the newest is number 499 at row -1, and
        // once it is back on the screen, with 499 pushed, it is still number 499 at row 0.
        --session->m_linesPushed;
        return true;
    });
    // Gives the accessors a blank 24 by 80 frame to read before start().
    publish();
}

TerminalSession::~TerminalSession()
{
    // The reader is stopped first, since its thread uses the screen, the pty and this object.
    const bool stopped = !m_reader || m_reader->stop();
    const bool reaped = !m_reader || m_reader->reaped;
    if (stopped) {
        m_reader.reset();
    } else {
        // Its thread still runs inside the screen: both are left to it, cut off from here.
        QMutexLocker lock(&m_outputGate->lock);
        // Taking the lock waits for a callback that is already inside the session; later ones see
        // the null.
        m_outputGate->session = nullptr;
        lock.unlock();
        (void)m_reader.release();
        (void)m_screen.release();
    }
    if (m_master >= 0)
        ::close(m_master);
    // forkpty() made the child the leader of its own process group, so the negative pid signals
    // that whole group. A child already reaped is skipped, as its pid may belong to another
    // process by now.
    if (m_pid > 0 && !reaped) {
        ::kill(-m_pid, SIGHUP);
        ::kill(m_pid, SIGHUP);
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == 0)
            reapTerminalChildLater(m_pid);
    }
}

// Builds the list up from nothing instead of copying the app's environment: the child gets the two
// terminal variables, the names below that are set, and the locale. Other variables have to be
// added by the caller.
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

// Turns each line break into the carriage return that Enter sends and drops the control characters
// other than tab. "a\r\nb" becomes "a\rb", and an ESC is removed, so the text cannot contain the
// mark that ends a bracketed paste.
QString TerminalSession::cleanPaste(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r') {
            // The CR of a CR LF pair is skipped here because the LF after it already yields one.
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                continue;
            out.append(u'\r');
        } else if (c == u'\n') {
            out.append(u'\r');
        } else if (c == u'\t') {
            out.append(c);
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7f || (c.unicode() >= 0x80 && c.unicode() < 0xa0)) {
            // Covers the C0 controls, DEL and the C1 range 0x80 to 0x9f, which holds a
            // one-character form of CSI.
            continue;
        } else {
            out.append(c);
        }
    }
    return out;
}

// Sorts a key press in order: the terminal's own shortcuts, then named keys, then control
// characters, then plain text. The order matters, as Ctrl+Shift+C would otherwise become the
// control character 0x03.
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
    auto character = [&](char32_t c, int m) { return TerminalKeyAction{TerminalKeyAction::Character, 0, c, m}; };
    // libvterm sends Return, Tab, Backspace and Esc with Shift or Ctrl as CSI u, which shells do
    // not read: they go as xterm sends them, without those modifiers.
    const int literalMods = mods & VTERM_MOD_ALT;
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return key(VTERM_KEY_ENTER, literalMods);
    case Qt::Key_Tab: return key(VTERM_KEY_TAB, literalMods);
    // Qt reports Shift+Tab as a key of its own, so Shift is put back here after literalMods left
    // it out.
    case Qt::Key_Backtab: return key(VTERM_KEY_TAB, literalMods | VTERM_MOD_SHIFT);
    case Qt::Key_Backspace: return ctrl ? character(0x08, literalMods) : key(VTERM_KEY_BACKSPACE, literalMods);
    case Qt::Key_Escape: return key(VTERM_KEY_ESCAPE, literalMods);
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
    // F5 lies four after F1, so the argument is 5.
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
        return key(VTermKey(VTERM_KEY_FUNCTION(qtKey - Qt::Key_F1 + 1)), mods);

    if (ctrl) {
        // The control character xterm sends, written out here: libvterm sends Ctrl+I, J, M and [
        // as CSI u too. Alt still goes before it as ESC.
        char32_t control = 0x100;
        // Ctrl+C gives 3, the letter's place in the alphabet. The digits 3 to 7 give 0x1b to 0x1f,
        // so Ctrl+4 is 0x1c.
        if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
            control = char32_t(qtKey - Qt::Key_A + 1);
        else if (qtKey >= Qt::Key_3 && qtKey <= Qt::Key_7)
            control = char32_t(0x1b + (qtKey - Qt::Key_3));
        switch (qtKey) {
        case Qt::Key_Space:
        case Qt::Key_At:
        case Qt::Key_2: control = 0x00; break;
        case Qt::Key_BracketLeft: control = 0x1b; break;
        case Qt::Key_Backslash: control = 0x1c; break;
        case Qt::Key_BracketRight: control = 0x1d; break;
        case Qt::Key_AsciiCircum: control = 0x1e; break;
        case Qt::Key_Underscore:
        case Qt::Key_Slash: control = 0x1f; break;
        case Qt::Key_Question:
        case Qt::Key_8: control = 0x7f; break;
        default: break;
        }
        // The starting value 0x100 is still there when no case matched, and such a combination
        // sends nothing.
        if (control > 0x7f)
            return {};
        return character(control, literalMods);
    }

    // The text carries the character the keyboard layout produced. Only its first code point is
    // sent, and a key that gives no text or a control character yields the default action.
    const QList<uint> codepoints = text.toUcs4();
    if (codepoints.isEmpty() || codepoints.first() < 0x20 || codepoints.first() == 0x7f)
        return {};
    // Shift is already in the character.
    return character(char32_t(codepoints.first()), mods & ~VTERM_MOD_SHIFT);
}

// Works once per session. True means that the child was forked, not that the program runs: a
// failed chdir or exec is reported later through reportStart() and failed().
bool TerminalSession::start(const Launch &launch)
{
    if (m_state != State::NotStarted)
        return false;
    m_program = launch.program;
    m_workingDirectory = launch.workingDirectory;
    m_rows = qMax(1, launch.rows);
    m_columns = qMax(TerminalScreen::kMinColumns, launch.columns);

    // Everything the child needs is made before the fork: after it only async-signal-safe calls.
    const QByteArray program = launch.program.toLocal8Bit();
    const QByteArray directory = launch.workingDirectory.toLocal8Bit();
    // The program's path also serves as argv[0].
    QList<QByteArray> argStore{program};
    for (const QString &a : launch.arguments)
        argStore.append(a.toLocal8Bit());
    QList<QByteArray> envStore;
    for (const QString &e : launch.environment)
        envStore.append(e.toLocal8Bit());
    std::vector<char *> argv;
    // The pointers lead into argStore and envStore, so both are complete before these loops and
    // must stay unchanged until the exec.
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Both ends close on exec, so a successful start shows as the end of the pipe. For that the
    // parent must close its own copy of the write end after the fork, or the reader would wait on
    // it for ever.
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
    // The parent gets its mask back whether or not the fork worked; the child keeps signals
    // blocked until its handlers are reset.
    if (pid != 0)
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        // Saved first, as the close() calls may overwrite errno.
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
        // Handlers go back to their defaults while signals are still blocked. The mask is emptied
        // after that, because exec passes it on and the program would otherwise start with its
        // signals blocked.
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int report[2] = {0, 0};
        // An empty directory leaves the child in the app's current one.
        if (!directory.isEmpty() && ::chdir(directory.constData()) != 0) {
            report[0] = 1;
            report[1] = errno;
        } else {
            ::execve(program.constData(), argv.data(), envp.data());
            report[0] = 2;
            report[1] = errno;
        }
        // Reached when chdir() or execve() failed, since a successful execve() does not return.
        // _exit() then leaves without running the exit handlers and buffers copied from the
        // parent.
        ssize_t ignored = ::write(pipeFds[1], report, sizeof report);
        (void)ignored;
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    m_pid = pid;
    // Made non-blocking next, as readOutput() and flush() rely on EAGAIN to hand control back to
    // the loop. Close-on-exec keeps the master out of programs the app starts later, which would
    // hold this terminal open.
    m_master = master;
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    m_state = State::Running;
    // No reader exists yet, so the screen can be used directly here; after begin() changes must go
    // through onScreen().
    m_screen->resize(m_rows, m_columns);
    publish();
    m_reader = std::make_unique<Reader>(this, m_master, pipeFds[0], pid);
    m_reader->begin();
    emit stateChanged();
    return true;
}

QList<QRgb> TerminalSession::palette(bool dark)
{
    return TerminalScreen::palette(dark).mid(0, 16);
}

void TerminalSession::reportStart(int stage, int error)
{
    // The Failed state set below is also what makes finish() ignore the exit of the child that
    // could not start.
    if (m_state != State::Running)
        return;
    const QString reason = QString::fromLocal8Bit(strerror(error));
    // Stage 1 is the change into the working directory, before the exec.
    m_failure = stage == 1 ? QStringLiteral("Couldn't start %1 in %2: %3").arg(m_program, m_workingDirectory, reason)
                           : QStringLiteral("Couldn't start %1: %2").arg(m_program, reason);
    m_state = State::Failed;
    emit stateChanged();
    emit failed(m_failure);
}

void TerminalSession::finish(int status)
{
    // A failed start was already reported; only a shell that ran has an exit.
    if (m_state != State::Running)
        return;
    m_exitStatus = status;
    m_state = State::Exited;
    emit stateChanged();
    emit exited(status);
}

// A shell with job control puts a job in its own process group and makes that the terminal's
// foreground group. With the shell as 500, a foreground group of 520 means a job runs, and 500
// means the shell itself is in front. A failed query counts as no job.
bool TerminalSession::hasForegroundJob() const
{
    if (m_master < 0 || m_state != State::Running)
        return false;
    const pid_t group = ::tcgetpgrp(m_master);
    return group > 0 && group != m_pid;
}

// With a reader the change is merely queued: it runs later on that thread, in the order posted,
// and its effect shows after the next publish. Without one it runs and is published before this
// returns. The function must therefore own what it captures.
void TerminalSession::onScreen(std::function<void(TerminalScreen &)> change)
{
    if (m_reader) {
        m_reader->post([this, change = std::move(change)] { change(*m_screen); });
        return;
    }
    change(*m_screen);
    publish();
}

void TerminalSession::publish()
{
    // On the screen's thread: the working frame is its own, the published one is shared.
    m_screen->publish(m_working);
    const TerminalScrollback &scrolledOff = m_screen->scrolledOff();
    {
        QMutexLocker lock(&m_frameLock);
        // Qt's lists share their data until one side writes, so this copy is short work under the
        // lock and the next update of m_working leaves the published frame as it is.
        m_frame = m_working;
        // Counts the lines that are not copied too. With a limit of 1000 and 1200 new lines,
        // append() starts at 200 while the count grows by 1200, so line numbers still match. With
        // fewer lines than the limit the start is negative, which append() takes as 0.
        m_linesPushed += qint64(scrolledOff.size());
        // Lines that would be dropped at once are not copied.
        m_scrollback.append(scrolledOff, scrolledOff.size() - kScrollbackLines);
        m_scrollback.keepLast(kScrollbackLines);
    }
    m_screen->clearScrolledOff();
    noteChanged();
}

void TerminalSession::noteChanged()
{
    // A single queued call stands for the changes made until it runs, so a flood cannot fill the
    // event queue.
    if (m_changePosted.exchange(true))
        return;
    QMetaObject::invokeMethod(this, [this] {
        // Cleared before the signal, so a change that arrives while the slots run posts a new
        // call.
        m_changePosted = false;
        emit screenChanged();
    }, Qt::QueuedConnection);
}

void TerminalSession::setDark(bool dark)
{
    if (m_dark == dark)
        return;
    m_dark = dark;
    onScreen([dark](TerminalScreen &screen) { screen.setDark(dark); });
    // Cells keep the colours as chosen; drawing resolves them for the theme.
    noteChanged();
}

void TerminalSession::resize(int rows, int columns)
{
    rows = qMax(1, rows);
    columns = qMax(TerminalScreen::kMinColumns, columns);
    // Compared with the size asked for last, not the one published, which may still be behind.
    if (rows == m_rows && columns == m_columns)
        return;
    m_rows = rows;
    m_columns = columns;
    const int master = m_master;
    onScreen([rows, columns, master](TerminalScreen &screen) {
        // The screen takes its new size before the program is told of it by SIGWINCH, so what the
        // program draws in answer meets a screen that already fits.
        screen.resize(rows, columns);
        if (master >= 0) {
            struct winsize size{};
            size.ws_row = ushort(rows);
            size.ws_col = ushort(columns);
            ::ioctl(master, TIOCSWINSZ, &size);
        }
    });
}

void TerminalSession::sendBytes(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    m_bytesSent += bytes.size();
    // Queued like the keys, so bytes and keys reach the program in the order of the calls. Without
    // a reader the bytes are counted and go nowhere.
    if (m_reader)
        m_reader->post([this, bytes] { m_reader->writeBuffer.append(bytes); });
}

void TerminalSession::typeText(const QString &text)
{
    QString line = text;
    // Enter sends a carriage return, so "ls\n" goes out as "ls\r". Unlike paste(), this neither
    // cleans the text nor brackets it.
    line.replace(u'\n', u'\r');
    sendBytes(line.toUtf8());
}

void TerminalSession::paste(const QString &text)
{
    // Always bracketed (when the shell asked for it), around text that cannot end the bracket.
    const QByteArray clean = cleanPaste(text).toUtf8();
    onScreen([clean](TerminalScreen &screen) { screen.paste(clean); });
}

void TerminalSession::sendKeyAction(const TerminalKeyAction &action)
{
    onScreen([action](TerminalScreen &screen) { screen.key(action); });
}

// Shows the bytes as if the program had printed them. The flush draws the last character at once
// instead of holding it back for combining marks.
void TerminalSession::feed(const QByteArray &bytes)
{
    onScreen([bytes](TerminalScreen &screen) {
        screen.write(bytes.constData(), size_t(bytes.size()));
        screen.flush();
    });
}

// Row 0 is the top of the screen and negative rows count back into the scrollback, so -1 is its
// newest line. The caller must hold m_frameLock, as both lists are replaced or changed by the
// reader's thread.
std::optional<TerminalScreenLine> TerminalSession::lineAt(int row) const
{
    if (row < 0) {
        const qsizetype index = m_scrollback.size() + row;
        if (index < 0)
            return std::nullopt;
        return m_scrollback.line(index);
    }
    if (row >= m_frame.lines.size())
        return std::nullopt;
    return m_frame.lines.at(row);
}

// Colours are resolved against the current theme here, so lines kept from before a theme change
// follow it.
TerminalCell TerminalSession::toCell(const TerminalScreenCell &raw, const QStringList &links) const
{
    TerminalCell out;
    out.text = raw.text();
    out.width = raw.width;
    out.bold = raw.has(TerminalScreenCell::Bold);
    out.italic = raw.has(TerminalScreenCell::Italic);
    out.underline = raw.has(TerminalScreenCell::Underline);
    out.reverse = raw.has(TerminalScreenCell::Reverse);
    out.strike = raw.has(TerminalScreenCell::Strike);
    out.defaultForeground = raw.foreground == TerminalScreenCell::kDefaultColour;
    out.defaultBackground = raw.background == TerminalScreenCell::kDefaultColour;
    out.foreground = TerminalScreen::resolve(raw.foreground, m_dark, true);
    out.background = TerminalScreen::resolve(raw.background, m_dark, false);
    // Links count from 1, so link 1 is entry 0; a number beyond the list leaves the cell without a
    // link.
    if (raw.link > 0 && raw.link <= links.size())
        out.link = links.at(raw.link - 1);
    return out;
}

TerminalCell TerminalSession::cell(int row, int column) const
{
    QMutexLocker lock(&m_frameLock);
    const std::optional<TerminalScreenLine> line = lineAt(row);
    // A place outside the text gives a blank cell in the theme's colours, so callers need no range
    // check.
    if (!line || column < 0 || column >= line->size()) {
        TerminalCell blank;
        blank.foreground = foreground(m_dark);
        blank.background = background(m_dark);
        return blank;
    }
    return toCell(line->at(column), m_frame.links);
}

// Reads the published frame, which keeps the old size until the reader has applied a resize.
int TerminalSession::rows() const
{
    QMutexLocker lock(&m_frameLock);
    return m_frame.rows;
}

int TerminalSession::columns() const
{
    QMutexLocker lock(&m_frameLock);
    return m_frame.columns;
}

int TerminalSession::scrollbackSize() const
{
    QMutexLocker lock(&m_frameLock);
    return int(m_scrollback.size());
}

// The base of the line numbers in TerminalPosition: a line's row is its number less this count.
// Dropping old lines from the scrollback does not lower it, so a number keeps naming the same
// line.
qint64 TerminalSession::linesPushed() const
{
    QMutexLocker lock(&m_frameLock);
    return m_linesPushed;
}

QPoint TerminalSession::cursor() const
{
    QMutexLocker lock(&m_frameLock);
    return m_frame.cursor;
}

bool TerminalSession::cursorVisible() const
{
    QMutexLocker lock(&m_frameLock);
    return m_frame.cursorVisible;
}

bool TerminalSession::cursorBlinks() const
{
    QMutexLocker lock(&m_frameLock);
    return m_frame.cursorBlinks;
}

TerminalFrame::CursorShape TerminalSession::cursorShape() const
{
    QMutexLocker lock(&m_frameLock);
    return m_frame.cursorShape;
}

// Takes the rows, links and cursor under one lock, so they belong to the same frame; separate
// calls to the accessors may straddle a publish. Rows that do not exist come back as empty lines,
// so the result has one line for each row asked for.
TerminalSession::Rows TerminalSession::rowsFrom(int firstRow, int count) const
{
    Rows out;
    QMutexLocker lock(&m_frameLock);
    out.lines.reserve(count);
    for (int i = 0; i < count; ++i) {
        out.lines.append(lineAt(firstRow + i).value_or(TerminalScreenLine()));
    }
    out.links = m_frame.links;
    // The frame's own lines are left out, since the rows asked for are already in out.lines.
    out.frame.rows = m_frame.rows;
    out.frame.columns = m_frame.columns;
    out.frame.cursor = m_frame.cursor;
    out.frame.cursorVisible = m_frame.cursorVisible;
    out.frame.cursorBlinks = m_frame.cursorBlinks;
    out.frame.cursorShape = m_frame.cursorShape;
    return out;
}

namespace {

// Gives the text of the columns from `from` up to but not including `to`, both cut to the line.
// Blank cells become spaces, and those at the end are removed, so "ab" followed by empty cells is
// just "ab".
QString terminalLineText(const TerminalScreenLine &line, int from, int to)
{
    QString text;
    for (int c = qMax(0, from); c < qMin(int(line.size()), to); ++c) {
        const TerminalScreenCell &cell = line.at(c);
        // The right half of a wide character adds nothing, as the left half already gave the text.
        if (cell.width == 0)
            continue;
        if (cell.chars[0] == 0)
            text.append(u' ');
        else
            text.append(cell.text());
    }
    while (text.endsWith(u' '))
        text.chop(1);
    return text;
}

} // namespace

QString TerminalSession::lineText(int row) const
{
    QMutexLocker lock(&m_frameLock);
    const std::optional<TerminalScreenLine> line = lineAt(row);
    return line ? terminalLineText(*line, 0, int(line->size())) : QString();
}

// Lists the scrollback, oldest line first, then the screen. Each row becomes a line of its own,
// even where its text went on in the next row.
QString TerminalSession::screenText() const
{
    QMutexLocker lock(&m_frameLock);
    QStringList lines;
    for (qsizetype i = 0; i < m_scrollback.size(); ++i) {
        const TerminalScreenLine line = m_scrollback.line(i);
        lines.append(terminalLineText(line, 0, int(line.size())));
    }
    for (const TerminalScreenLine &line : m_frame.lines)
        lines.append(terminalLineText(line, 0, int(line.size())));
    return lines.join(u'\n');
}

QString TerminalSession::text(TerminalPosition from, TerminalPosition to) const
{
    // A selection may be dragged backwards, so the ends are put in order first.
    if (to < from)
        std::swap(from, to);
    QMutexLocker lock(&m_frameLock);
    QStringList lines;
    for (qint64 l = from.line; l <= to.line; ++l) {
        const std::optional<TerminalScreenLine> line = lineAt(int(l - m_linesPushed));
        const int start = l == from.line ? from.column : 0;
        const int end = l == to.line ? to.column : std::numeric_limits<int>::max();
        lines.append(line ? terminalLineText(*line, start, end) : QString());
    }
    return lines.join(u'\n');
}

std::pair<TerminalPosition, TerminalPosition> TerminalSession::wordAt(TerminalPosition at) const
{
    QMutexLocker lock(&m_frameLock);
    const std::optional<TerminalScreenLine> line = lineAt(int(at.line - m_linesPushed));
    auto blank = [&](int c) { return c < 0 || c >= line->size() || line->at(c).chars[0] == 0 || line->at(c).chars[0] == U' '; };
    // The missing line must be tested first, because blank() reads through it. A blank place gives
    // an empty range at that place.
    if (!line || blank(at.column))
        return {at, at};
    int start = at.column;
    while (start > 0 && !blank(start - 1))
        --start;
    // The end is one past the word: in "ls  foo", column 5 gives start 4 and end 7, the exclusive
    // end that text() expects.
    int end = at.column + 1;
    while (end < line->size() && !blank(end))
        ++end;
    return {TerminalPosition{at.line, start}, TerminalPosition{at.line, end}};
}

} // namespace kelvane
