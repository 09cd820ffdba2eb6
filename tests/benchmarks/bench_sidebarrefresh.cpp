// The sidebar over many stored chats (the launch benchmark's data: ten projects, 100 events per
// chat): the main-thread time of one refresh of its rows, as a streaming chat has it at every
// announcement of its record, at most once a frame (the median of 40).
//
//   build/tests/bench_sidebarrefresh --benchmark_counters_tabular=true

#include "AppStore/AppStore.h"
#include "Settings/SettingsStore.h"
#include "Sidebar/SidebarModel.h"

#include "AppStoreFakes.h"
#include "LaunchDataset.h"
#include "ThreadCpuTime.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace kelvane;

namespace {

void BM_SidebarRefresh(benchmark::State &state)
{
    const int chats = int(state.range(0));
    constexpr int kRefreshes = 40;
    double median = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<test::LaunchDataset> data = test::LaunchDataset::make(chats);
        SettingsStore settings;
        auto store = std::make_unique<AppStore>(data->services(settings));
        test::LaunchDataset::run(store->loadProjects());
        test::LaunchDataset::run(store->loadSessions());
        auto sidebar = std::make_unique<SidebarModel>(*store);
        QTest::qWait(50);
        state.ResumeTiming();

        std::vector<double> cpu;
        for (int i = 0; i < kRefreshes; ++i) {
            const double before = double(test::threadCpuNs()) / 1e6;
            emit store->summariesChanged(); // the sidebar refreshes at once when none ran this frame
            cpu.push_back(double(test::threadCpuNs()) / 1e6 - before);
            // Past the sidebar's coalescing (a frame, longer after slow rebuilds), so that the
            // next change refreshes at once.
            QTest::qWait(260);
        }
        std::nth_element(cpu.begin(), cpu.begin() + kRefreshes / 2, cpu.end());
        median = cpu[kRefreshes / 2];

        state.PauseTiming();
        sidebar.reset();
        for (const auto &controller : store->controllers())
            test::LaunchDataset::run(controller->shutdown());
        store.reset();
        state.ResumeTiming();
    }
    state.counters["chats"] = chats;
    state.counters["refresh_ms"] = median; // the median of its CPU time on the main thread
}

} // namespace

BENCHMARK(BM_SidebarRefresh)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
