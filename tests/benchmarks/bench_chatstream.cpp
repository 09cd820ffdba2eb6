// Streaming into the open chat of the real window, offscreen with the software renderer: 20,000
// events (user messages, thinking, text deltas, tool calls and results, notes, usage, turn
// ends) from the agent through the chat's controller, the store, the transcript list and the
// lazy list view, at a steady 200 events per second. Reports the frames whose work took longer
// than 16 ms, the longest frame, the main thread's CPU time per event and the share of frames
// drawn while the list followed the end.
//
//   build/tests/bench_chatstream --benchmark_counters_tabular=true
//   KELVANE_CHATSTREAM_EVENTS=4000 shortens the run.

#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "OpenChatFixture.h"
#include "StreamedEvents.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <vector>

using namespace kelvane;
using namespace kelvane::test;

namespace {

constexpr int kRate = 200; // events per second

qint64 eventCount()
{
    bool ok = false;
    const qint64 n = qEnvironmentVariableIntValue("KELVANE_CHATSTREAM_EVENTS", &ok);
    return ok && n > 0 ? n : 20000;
}

double threadCPUSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_ChatStream(benchmark::State &state)
{
    const qint64 total = eventCount();
    for (auto _ : state) {
        state.PauseTiming();
        OpenChatFixture fixture;
        Theme theme(fixture.settings);
        MainWindowState windowState(*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme);
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{QStringLiteral("windowState"), QVariant::fromValue(&windowState)}});
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Main.qml")));
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
        if (!window) {
            state.SkipWithError("the window did not load");
            return;
        }
        window->resize(1200, 800);
        const SessionID chat = fixture.startChat(QStringLiteral("Tidy the parser"));
        fixture.open(chat);
        QTest::qWait(600); // opened and revealed
        StreamedEvents stream(chat);
        std::shared_ptr<GatedBackend> backend = fixture.backend(chat);

        std::vector<double> frames; // ms of work per frame
        qint64 framesAtBottom = 0; // a view that stopped following would do less work
        QElapsedTimer frameClock;
        QObject::connect(window, &QQuickWindow::beforeFrameBegin, window, [&] { frameClock.start(); },
                         Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::afterFrameEnd, window,
                         [&] {
                             frames.push_back(double(frameClock.nsecsElapsed()) / 1e6);
                             framesAtBottom += windowState.chatScreen()->follow()->atBottom() ? 1 : 0;
                         },
                         Qt::DirectConnection);

        QEventLoop loop;
        qint64 released = 0;
        QElapsedTimer wall;
        QTimer pump;
        pump.setTimerType(Qt::PreciseTimer);
        pump.setInterval(5);
        QObject::connect(&pump, &QTimer::timeout, [&] {
            // As many as are due at the steady rate, so a late tick does not slow the stream.
            const qint64 due = std::min(total, qint64(double(wall.nsecsElapsed()) / 1e9 * kRate) + 1);
            for (; released < due; ++released)
                backend->release(stream.nextKind());
            if (released >= total)
                pump.stop();
        });
        QObject::connect(fixture.store.get(), &AppStore::openTranscriptChanged, &loop, [&] {
            if (fixture.store->openTranscript().size() >= total)
                loop.quit();
        });

        state.ResumeTiming();
        const double cpuStart = threadCPUSeconds();
        wall.start();
        pump.start();
        loop.exec();
        QTest::qWait(100); // the last frame
        const double cpu = threadCPUSeconds() - cpuStart;
        state.PauseTiming();

        std::vector<double> sorted = frames;
        std::sort(sorted.begin(), sorted.end());
        state.counters["events"] = double(total);
        state.counters["rows"] = windowState.chatScreen()->transcript()->count();
        state.counters["frames"] = double(frames.size());
        state.counters["frames_over_16ms"] =
            double(std::count_if(frames.begin(), frames.end(), [](double ms) { return ms > 16.0; }));
        state.counters["frame_median_ms"] = sorted.empty() ? 0 : sorted[sorted.size() / 2];
        state.counters["frame_p99_ms"] = sorted.empty() ? 0 : sorted[size_t(double(sorted.size() - 1) * 0.99)];
        state.counters["frame_max_ms"] = sorted.empty() ? 0 : sorted.back();
        state.counters["frames_following_pct"] = frames.empty() ? 0 : double(framesAtBottom) / double(frames.size()) * 100;
        state.counters["main_thread_us_per_event"] = cpu * 1e6 / double(total);
        state.counters["main_thread_busy_pct"] = cpu / (double(wall.nsecsElapsed()) / 1e9) * 100;
        fixture.finishTurn(chat);
        window->close();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ChatStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
