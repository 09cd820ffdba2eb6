// Cold start of the application, offscreen: from building the object graph over the data folder
// to the first frame of the main window, and on to the end of the launch loading (projects and
// chats), with an empty store and with 1,000 stored chats.
#include "App/AppGraph.h"
#include "MainWindow/MainWindowState.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Platform/SupportPaths.h"
#include "Settings/SettingsStore.h"
#include "Theme/Theme.h"
#include "Transcript/Transcript.h"

#include "AppDataFolder.h"
#include "QuickWindow.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

#include <benchmark/benchmark.h>

using namespace kelvane;

namespace {

constexpr int kEventsPerChat = 20;

// The flag is set before quit() is called, so that run() can tell a task that has already finished
// from one that is still suspended.
QCoro::Task<void> signalDone(QCoro::Task<void> task, QEventLoop *loop, bool *done)
{
    co_await task;
    *done = true;
    loop->quit();
}

void run(QCoro::Task<void> task)
{
    QEventLoop loop;
    bool done = false;
    // A QCoro task starts at the call and runs to its first suspension. If it finishes without
    // suspending, quit() comes before exec() and has no effect, so entering the loop then would
    // wait forever; the check of done prevents that.
    auto running = signalDone(std::move(task), &loop, &done);
    if (!done)
        loop.exec();
}

ProviderProbe noTools()
{
    return []() -> QCoro::Task<QList<ProviderStatus>> { co_return QList<ProviderStatus>{}; };
}

void BM_ColdStart(benchmark::State &state)
{
    const int chats = int(state.range(0));
    test::TestEnvironment environment;
    // Written once before the loop, so creating the chats counts in neither figure.
    test::writeAppDataFolder(chats, kEventsPerChat);
    double firstFrame = 0, loaded = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        SettingsStore settings;
        Result<std::unique_ptr<AppGraph>> built = AppGraph::build(settings);
        if (!built) {
            state.SkipWithError(qPrintable(built.error()));
            return;
        }
        std::unique_ptr<AppGraph> graph = std::move(built).value();
        Theme theme(settings);
        MainWindowState windowState(*graph->store, std::make_shared<QtDeadlineTimers>(), &theme);
        // Declared after the graph, the theme and the window state, so it is destroyed before them
        // and the QML does not outlive the objects it shows.
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{QStringLiteral("windowState"), QVariant::fromValue(&windowState)}});
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Main.qml")));
        // value(0) gives null when the QML failed to load, and the cast passes that null on to the
        // check below.
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
        if (!window) {
            state.SkipWithError("the main window did not load");
            return;
        }
        QEventLoop frame;
        QObject::connect(window, &QQuickWindow::frameSwapped, &frame, &QEventLoop::quit);
        frame.exec();
        firstFrame = double(clock.nsecsElapsed()) / 1e6;

        run(runLaunchTask(*graph->store, settings, noTools()));
        // Read from the same clock without a restart, so this includes the first frame: a frame at
        // 300 ms and 200 ms more of loading give 500.
        loaded = double(clock.nsecsElapsed()) / 1e6;
        benchmark::DoNotOptimize(graph->store->summaries().size());
        // The controllers are shut down while the graph that owns the store still exists; it goes
        // at the end of the iteration.
        for (const auto &controller : graph->store->controllers())
            run(controller->shutdown());
        window->close();
    }
    state.counters["first_frame_ms"] = firstFrame;
    state.counters["launch_loaded_ms"] = loaded;
}

// The benchmark's own time also holds the shutdown and the teardown of the window, so the two
// counters are the figures to compare.
BENCHMARK(BM_ColdStart)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
