// The main thread's longest stall while the worktree manager takes a sandbox's pack: a timer on
// the main loop ticks every 2 ms, and the longest gap between two ticks while takeGuestCommits
// runs is the stall (what the window would show as its longest frame). Two packs:
// - Honest: one commit of a 128 MiB file that does not compress (an object at the bound).
// - Deltas/N: a blob "x" and N deltas each stating 128 MiB of its own data (zeros, about
//   128 KiB deflated) with a result of one byte. At the pack reader's bound (256 MiB of Base64)
//   a pack holds some 1,500 of them.
// Each run on a fresh repository; three runs, with their min, median and max:
//
//   build/tests/bench_guestpack --benchmark_counters_tabular=true
//   build/tests/bench_guestpack --benchmark_filter=Deltas/1500 --benchmark_counters_tabular=true

#include "Worktrees/WorktreeManager.h"

#include "Await.h"
#include "GuestPacks.h"
#include "WorktreeScene.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace kelvane;

namespace {

constexpr quint64 kObjectBytes = quint64(128) << 20;

// The user's repository, the chat's worktree and the agent's clone of its branch.
struct Scene
{
    Scene()
    {
        scene.fx.write(scene.fx.repo(), QStringLiteral("README"), "the user's\n");
        scene.fx.commitAll(scene.fx.repo(), QStringLiteral("Base"));
        scene.worktree = scene.createChat();
        guest = scene.fx.path(QStringLiteral("guest"));
        scene.fx.git({"clone", "-q", "--no-local", "-b", scene.worktree.branch, scene.fx.repo(), guest},
                     scene.fx.path(QString()));
        before = scene.fx.git({"rev-parse", scene.worktree.branch}, scene.fx.repo());
    }
    // The agent's commit of a file that does not compress, and its pack.
    GuestPack honestPack()
    {
        QByteArray data(qsizetype(kObjectBytes), Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        scene.fx.write(guest, QStringLiteral("data.bin"), data);
        const QString commit = scene.fx.commitAll(guest, QStringLiteral("Large work"));
        return GuestPack{commit, test::packOfCommits(guest, commit, before)};
    }

    test::WorktreeScene scene;
    QString guest;
    QString before;
};

struct Take
{
    double stallMs = 0;
    double takeMs = 0;
    bool landed = false;
};

// Takes the pack with a ticking timer on the main loop.
Take take(Scene &s, const GuestPack &pack)
{
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(2);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    clock.start();
    ticker.start();
    const auto outcome = test::awaitWithin(
        s.scene.manager.takeGuestCommits(s.scene.worktree,
                                         [&](QString) -> QCoro::Task<std::optional<GuestPack>> { co_return pack; }),
        600'000);
    const qint64 end = clock.nsecsElapsed();
    ticker.stop();
    longest = std::max(longest, end - last);
    if (!outcome.finished)
        qFatal("the take did not finish within 600 s");
    return Take{double(longest) / 1e6, double(end) / 1e6, outcome.value.value_or(false)};
}

void report(benchmark::State &state, const Take &last, bool landedExpected)
{
    if (last.landed != landedExpected)
        state.SkipWithError(landedExpected ? "the honest pack was not taken" : "the hostile pack was taken");
    state.counters["stall_ms"] = last.stallMs;
    state.counters["take_ms"] = last.takeMs;
}

void BM_Honest(benchmark::State &state)
{
    Take last;
    for (auto _ : state) {
        state.PauseTiming();
        Scene s;
        const GuestPack pack = s.honestPack();
        state.ResumeTiming();
        last = take(s, pack);
        state.SetIterationTime(last.takeMs / 1e3);
    }
    report(state, last, true);
}

void BM_Deltas(benchmark::State &state)
{
    const GuestPack pack{QStringLiteral("1111111111111111111111111111111111111111"),
                         test::deltaDataPack(kObjectBytes, int(state.range(0)))};
    Take last;
    for (auto _ : state) {
        state.PauseTiming();
        Scene s;
        state.ResumeTiming();
        last = take(s, pack);
        state.SetIterationTime(last.takeMs / 1e3);
    }
    state.counters["pack_MiB"] = double(pack.pack.size()) / double(1 << 20);
    report(state, last, false);
}

double smallest(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}
double largest(const std::vector<double> &v)
{
    return *std::max_element(v.begin(), v.end());
}

// One iteration a run, three runs, with their min and max beside the median.
void threeRuns(benchmark::internal::Benchmark *b)
{
    b->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->ComputeStatistics("min", smallest)
        ->ComputeStatistics("max", largest);
}

BENCHMARK(BM_Honest)->Apply(threeRuns);
BENCHMARK(BM_Deltas)->Arg(8)->Arg(1500)->Apply(threeRuns);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
