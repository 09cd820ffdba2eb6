// Launching the central store over many stored chats: a metadata database on disk and one
// transcript of 100 events per chat. Reports the time until the project and chat lists are
// published, until the transcript scan has finished (the first rebuilt controller), until the
// launch load has returned (and again for a second launch over the same files), and the peak
// memory of the first launch.
//
//   build/tests/bench_appstorelaunch --benchmark_counters_tabular=true

#include "AppStore/AppStore.h"
#include "AppStoreFakes.h"
#include "LaunchDataset.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Settings/SettingsStore.h"
#include "Transcript/Transcript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

#include <sys/resource.h>

using namespace kelvane;

namespace {

// Peak resident memory since the last reset, in MiB (Linux).
double peakMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

QCoro::Task<void> awaitVoid(QCoro::Task<void> task, QEventLoop *loop, bool *done)
{
    co_await task;
    *done = true;
    loop->quit();
}

void run(QCoro::Task<void> task)
{
    QEventLoop loop;
    bool done = false;
    auto running = awaitVoid(std::move(task), &loop, &done);
    if (!done)
        loop.exec();
}

struct Marks
{
    QElapsedTimer clock;
    qint64 published = -1;
    qint64 scanned = -1;
    qint64 loaded = -1;
};

QCoro::Task<void> launch(AppStore *store, Marks *marks)
{
    auto projects = store->loadProjects();
    co_await projects;
    auto sessions = store->loadSessions();
    co_await sessions;
    marks->loaded = marks->clock.nsecsElapsed();
}

void BM_Launch(benchmark::State &state)
{
    const int chats = int(state.range(0));
    double published = 0, scanned = 0, loaded = 0, relaunched = 0, peak = 0, dropped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<test::LaunchDataset> data = test::LaunchDataset::make(chats);
        SettingsStore settings;
        auto store = std::make_unique<AppStore>(data->services(settings));
        Marks marks;
        QObject::connect(store.get(), &AppStore::summariesChanged, store.get(), [&] {
            if (marks.published < 0 && store->summaries().size() == chats)
                marks.published = marks.clock.nsecsElapsed();
        });
        QObject::connect(store.get(), &AppStore::controllersChanged, store.get(), [&] {
            if (marks.scanned < 0)
                marks.scanned = marks.clock.nsecsElapsed();
        });
        resetPeak();
        state.ResumeTiming();

        marks.clock.start();
        run(launch(store.get(), &marks));

        state.PauseTiming();
        peak = peakMiB();
        published = double(marks.published) / 1e6;
        scanned = double(marks.scanned) / 1e6;
        loaded = double(marks.loaded) / 1e6;
        dropped = double(chats - store->controllers().size());
        for (const auto &controller : store->controllers())
            run(controller->shutdown());
        store.reset();

        // A second launch over the same files: the activity caches are current by now.
        store = std::make_unique<AppStore>(data->services(settings));
        Marks second;
        second.clock.start();
        run(launch(store.get(), &second));
        relaunched = double(second.loaded) / 1e6;
        for (const auto &controller : store->controllers())
            run(controller->shutdown());
        store.reset();
        state.ResumeTiming();
    }
    state.counters["chats"] = chats;
    state.counters["published_ms"] = published;
    state.counters["scanned_ms"] = scanned;
    state.counters["loaded_ms"] = loaded;
    state.counters["relaunch_loaded_ms"] = relaunched;
    state.counters["peak_MiB"] = peak;
    state.counters["not_loaded"] = dropped;
    // A rebuilt chat holds its transcript open from its first write on: the soft limit of open
    // files bounds how many chats can be written to.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    state.counters["open_files_limit"] = double(files.rlim_cur);
}

BENCHMARK(BM_Launch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
