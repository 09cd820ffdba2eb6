// The terminal panel under a flood: `cat` of 20 MB shown in a TerminalView at 120×50, against
// the same bytes read from a bare pty into a bare libvterm screen on one thread. Counters: MB/s,
// the panel's time over a bare pass run just before each of its own ("x bare"), the longest
// the main thread was kept from its event loop and (Interrupt)
// how long Ctrl+C takes to give the prompt back in the middle of the flood. (SixtyFourKiB) How
// long 64 KiB of one costly kind of output holds the panel at 160×60, line feeds the yardstick.
//
//   build/tests/bench_terminal --benchmark_counters_tabular=true

#include "Terminal/TerminalSession.h"
#include "Terminal/TerminalView.h"

#include "QuickWindow.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

#include <benchmark/benchmark.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>
#include <vterm_keycodes.h>

using namespace kelvane;

namespace {

constexpr int kRows = 50;
constexpr int kColumns = 120;
constexpr qint64 kBytes = 20 * 1024 * 1024;

// Source-like lines with some colour, as a build or a log prints them.
const QString &floodFile()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString file = dir.filePath(QStringLiteral("flood.txt"));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return QString();
        QByteArray chunk;
        for (int i = 0; chunk.size() < 1024 * 1024; ++i) {
            chunk += "\x1b[32m" + QByteArray::number(i).rightJustified(6, '0') + "\x1b[0m  ";
            chunk += "static int value_" + QByteArray::number(i % 977) + " = compute(\"" + QByteArray(20 + i % 50, 'a' + i % 26)
                + "\");\n";
        }
        qint64 written = 0;
        while (written < kBytes) {
            const QByteArray part = chunk.left(int(qMin<qint64>(chunk.size(), kBytes - written)));
            out.write(part);
            written += part.size();
        }
        return file;
    }();
    return path;
}

// The bare pair: forkpty, read, vterm_input_write, on this thread. Seconds and bytes read.
std::pair<double, qint64> barePass(const QByteArray &file)
{
    VTerm *vt = vterm_new(kRows, kColumns);
    vterm_set_utf8(vt, 1);
    VTermScreen *screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    struct winsize size{};
    size.ws_row = kRows;
    size.ws_col = kColumns;
    int master = -1;
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::execl("/bin/cat", "cat", file.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    qint64 total = 0;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            total += n;
            vterm_input_write(vt, buffer, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    const double seconds = clock.nsecsElapsed() / 1e9;
    vterm_free(vt);
    return {seconds, total};
}

void BM_BarePtyAndLibvterm(benchmark::State &state)
{
    const QByteArray file = floodFile().toLocal8Bit();
    for (auto _ : state) {
        const auto [seconds, total] = barePass(file);
        state.SetIterationTime(seconds);
        state.counters["MB/s"] = double(total) / (1024.0 * 1024.0) / seconds;
    }
}

constexpr char kScene[] = R"(
import QtQuick
import Kelvane
Window {
    id: root
    visible: true
    property QtObject session
    TerminalView { objectName: "view"; anchors.fill: parent; session: root.session; fontPointSize: 10; focus: true }
}
)";

// What the main thread went through while the view showed the flood: a timer every 2 ms (not
// a busy loop, which would take the core the reader needs) and the longest gap between two.
struct MainThread
{
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longestStall = 0;
    QTimer ticks;
    MainThread()
    {
        clock.start();
        last = clock.nsecsElapsed();
        ticks.setInterval(2);
        ticks.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticks, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            longestStall = std::max(longestStall, now - last);
            last = now;
        });
        ticks.start();
    }
};

std::unique_ptr<QQuickWindow> panelWindow(QQmlEngine &engine, TerminalSession &session, int rows = kRows,
                                          int columns = kColumns)
{
    auto window = test::createWindow(engine, kScene, QUrl(QStringLiteral("qrc:/bench-terminal.qml")),
                                     {{QStringLiteral("session"), QVariant::fromValue<QObject *>(&session)}});
    if (!window)
        return nullptr;
    auto *view = qobject_cast<TerminalView *>(test::itemNamed(window->contentItem(), QStringLiteral("view")));
    window->resize(int(std::ceil(columns * view->cellWidth())) + 1, int(std::ceil(rows * view->cellHeight())) + 1);
    return window;
}

// Runs cat of file in session and returns the seconds until it has ended.
double catThrough(TerminalSession &session, const QString &file, int rows, int columns)
{
    QElapsedTimer clock;
    clock.start();
    TerminalSession::Launch launch;
    launch.program = QStringLiteral("/bin/cat");
    launch.arguments = {file};
    launch.rows = rows;
    launch.columns = columns;
    session.start(launch);
    while (session.state() == TerminalSession::State::Running)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return clock.nsecsElapsed() / 1e9;
}

void BM_PanelCat(benchmark::State &state)
{
    const QString file = floodFile();
    double panelSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        // A bare pass just before each panel pass, untimed, so the ratio compares two runs
        // under the same load of a shared machine.
        state.PauseTiming();
        bareSeconds += barePass(file.toLocal8Bit()).first;
        state.ResumeTiming();
        TerminalSession session;
        QQmlEngine engine;
        std::unique_ptr<QQuickWindow> window = panelWindow(engine, session);
        if (!window) {
            state.SkipWithError("no window");
            return;
        }
        QCoreApplication::processEvents();
        auto *view = qobject_cast<TerminalView *>(test::itemNamed(window->contentItem(), QStringLiteral("view")));
        MainThread main;
        qint64 paints = 0;
        QObject::connect(window.get(), &QQuickWindow::afterRendering, [&] { ++paints; });
        const double seconds = catThrough(session, file, kRows, kColumns);
        main.ticks.stop();
        state.SetIterationTime(seconds);
        panelSeconds += seconds;
        state.counters["MB/s"] = double(session.bytesRead()) / (1024.0 * 1024.0) / seconds;
        state.counters["x bare"] = panelSeconds / bareSeconds;
        state.counters["longest stall ms"] = double(main.longestStall) / 1e6;
        state.counters["frames"] = double(paints);
        state.counters["grid"] = view->columns() * 1000 + view->rows();
    }
}

// Ctrl+C typed in the middle of a flood: the time until the shell's prompt is back on screen.
void BM_InterruptDuringFlood(benchmark::State &state)
{
    const QString file = floodFile();
    for (auto _ : state) {
        TerminalSession session;
        QQmlEngine engine;
        std::unique_ptr<QQuickWindow> window = panelWindow(engine, session);
        TerminalSession::Launch launch;
        launch.program = QStringLiteral("/bin/sh");
        launch.environment = {QStringLiteral("PS1=READY> "), QStringLiteral("TERM=xterm-256color")};
        launch.rows = kRows;
        launch.columns = kColumns;
        session.start(launch);
        QElapsedTimer wait;
        wait.start();
        while (!session.screenText().contains(QStringLiteral("READY>")) && wait.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        session.typeText(QStringLiteral("while :; do cat %1; done\n").arg(file));
        while (session.bytesRead() < 8 * 1024 * 1024 && wait.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const qint64 before = session.bytesRead();
        QElapsedTimer clock;
        clock.start();
        session.sendKeyAction(TerminalSession::keyAction(Qt::Key_C, Qt::ControlModifier, QString()));
        // The prompt is back when the last non-empty line of the screen is it.
        auto promptBack = [&] {
            for (int r = session.rows() - 1; r >= 0; --r) {
                const QString line = session.lineText(r);
                if (!line.isEmpty())
                    return line.startsWith(QStringLiteral("READY>"));
            }
            return false;
        };
        while (!promptBack() && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double seconds = clock.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        state.counters["prompt back ms"] = seconds * 1000;
        state.counters["MB read after ^C"] = double(session.bytesRead() - before) / (1024.0 * 1024.0);
        state.counters["prompt seen"] = promptBack() ? 1 : 0;
    }
}

// 64 KiB of output of one kind, each piece of which makes the screen do a lot: as a file,
// with its name for the benchmark.
enum class Burst { LineFeeds, Alignment, AlignmentInLink, AlignmentAndText, Reset, ResetAndText, EraseAndText };

QString burstFile(Burst kind)
{
    static QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("burst-%1").arg(int(kind)));
    if (QFile::exists(file))
        return file;
    QByteArray bytes;
    if (kind == Burst::AlignmentInLink)
        bytes = "\x1b]8;;https://example.org/\x1b\\";
    const QByteArray piece = kind == Burst::LineFeeds  ? QByteArray("\n")
        : kind == Burst::AlignmentAndText             ? QByteArray("\x1b#8x")
        : kind == Burst::Reset                        ? QByteArray("\x1b" "c")
        : kind == Burst::ResetAndText                 ? QByteArray("\x1b" "cx")
        : kind == Burst::EraseAndText                 ? QByteArray("\x1b[2Jx")
                                                      : QByteArray("\x1b#8");
    while (bytes.size() < 64 * 1024)
        bytes += piece;
    bytes.truncate(64 * 1024);
    QFile out(file);
    if (out.open(QIODevice::WriteOnly))
        out.write(bytes);
    return file;
}

void BM_PanelSixtyFourKiB(benchmark::State &state)
{
    constexpr int kBurstRows = 60;
    constexpr int kBurstColumns = 160;
    const auto kind = Burst(state.range(0));
    const QString file = burstFile(kind);
    static constexpr const char *kNames[] = {"line feeds", "ESC # 8", "ESC # 8 in a link", "ESC # 8 x", "ESC c",
                                                 "ESC c x", "CSI 2 J x"};
    state.SetLabel(kNames[int(kind)]);
    for (auto _ : state) {
        TerminalSession session;
        QQmlEngine engine;
        std::unique_ptr<QQuickWindow> window = panelWindow(engine, session, kBurstRows, kBurstColumns);
        if (!window) {
            state.SkipWithError("no window");
            return;
        }
        QCoreApplication::processEvents();
        MainThread main;
        const double seconds = catThrough(session, file, kBurstRows, kBurstColumns);
        main.ticks.stop();
        state.SetIterationTime(seconds);
        state.counters["longest stall ms"] = double(main.longestStall) / 1e6;
        state.counters["KiB read"] = double(session.bytesRead()) / 1024.0;
    }
}

} // namespace

BENCHMARK(BM_PanelSixtyFourKiB)
    ->ArgName("kind")
    ->DenseRange(0, 6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_BarePtyAndLibvterm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PanelCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InterruptDuringFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
