// The home page over many stored chats (the launch benchmark's data: ten projects, 100 events
// per chat, spread over the last 90 days): the time to its first frame, the dashboard load
// with a cold activity cache and with a current one, and the longest the main thread was kept
// from its event loop while each load ran.
//
//   build/tests/bench_homepage --benchmark_counters_tabular=true

#include "AppStore/AppStore.h"
#include "MainWindow/MainWindowState.h"
#include "Settings/SettingsStore.h"
#include "Theme/Theme.h"

#include "AppStoreFakes.h"
#include "LaunchDataset.h"
#include "QuickWindow.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

#include <benchmark/benchmark.h>

using namespace kelvane;

namespace {

// The longest gap between two turns of the main loop while `task` runs, and how long it ran.
struct Timed
{
    double ms = 0;
    double longestStallMs = 0;
};

Timed runTimed(QCoro::Task<void> task)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer ticks;
    ticks.setInterval(0);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    ticks.start();
    test::LaunchDataset::run(std::move(task));
    ticks.stop();
    longest = std::max(longest, clock.nsecsElapsed() - last);
    return {double(clock.nsecsElapsed()) / 1e6, double(longest) / 1e6};
}

void BM_HomePage(benchmark::State &state)
{
    const int chats = int(state.range(0));
    const Timestamp start = Timestamp::now().addingSeconds(-90 * 86400.0);
    std::unique_ptr<test::LaunchDataset> data = test::LaunchDataset::make(chats, start, 90 * 86400.0 / chats);
    Timed cold, warm;
    double firstFrame = 0, shownWithFigures = 0;
    qint64 counted = 0;
    for (auto _ : state) {
        SettingsStore settings;
        AppStore store(data->services(settings));
        test::LaunchDataset::run(store.loadProjects());

        cold = runTimed(store.loadDashboard());
        warm = runTimed(store.loadDashboard());
        counted = store.dashboard().chats;

        // The window opens on the home page, whose figures are already in the store.
        QElapsedTimer clock;
        clock.start();
        Theme theme(settings);
        MainWindowState windowState(store, std::make_shared<QtDeadlineTimers>(), &theme);
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{QStringLiteral("windowState"), QVariant::fromValue(&windowState)}});
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Main.qml")));
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
        if (!window) {
            state.SkipWithError("the main window did not load");
            return;
        }
        QEventLoop frame;
        QObject::connect(window, &QQuickWindow::frameSwapped, &frame, &QEventLoop::quit);
        frame.exec();
        firstFrame = double(clock.nsecsElapsed()) / 1e6;
        // The page loads its figures again when shown; the next frame after that load has them.
        test::LaunchDataset::run(store.loadDashboard());
        window->requestUpdate();
        frame.exec();
        shownWithFigures = double(clock.nsecsElapsed()) / 1e6;
        window->close();
    }
    state.counters["chats"] = double(counted);
    state.counters["first_frame_ms"] = firstFrame;
    state.counters["frame_with_figures_ms"] = shownWithFigures;
    state.counters["dashboard_cold_ms"] = cold.ms;
    state.counters["dashboard_cold_stall_ms"] = cold.longestStallMs;
    state.counters["dashboard_warm_ms"] = warm.ms;
    state.counters["dashboard_warm_stall_ms"] = warm.longestStallMs;
}

BENCHMARK(BM_HomePage)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
