// Streaming a long reply into the open chat of the central store: 50,000 events from a backend
// through the chat's controller and the store's ingest. Reports the main-thread time per event
// over the first and the last thousand events: it must not grow with the chat's length. Run once
// with the do-nothing lock and trunk services (/0) and once with the store's real ones (/1): a
// chat outside the trunk must cost about the same with them. BM_CoordinationRatio/1 gives that
// comparison as a ratio of two stores streamed in turns in one process, /0 the same with no
// difference between the two.
//
//   build/tests/bench_appstoreingest --benchmark_counters_tabular=true
//   taskset -c 0,1 build/tests/bench_appstoreingest --benchmark_filter=Ratio --benchmark_counters_tabular=true

#include "AppStore/AppStore.h"
#include "AppStore/Coordination/StoreLocks.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "AppStoreFakes.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Settings/SettingsStore.h"
#include "ThreadCpuTime.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

using namespace kelvane;
using Kind = AgentEvent::Kind;

namespace {

constexpr qsizetype kEvents = 50000;
constexpr qsizetype kWindow = 1000;

Kind eventKind(qsizetype i)
{
    const QString id = QStringLiteral("call-%1").arg(i / 4);
    switch (i % 4) {
    case 0:
        return Kind::assistantText({QStringLiteral("msg-%1").arg(i / 40),
                                    QStringLiteral("Working on step %1 of the change.").arg(i), true, std::nullopt});
    case 1:
        return Kind::toolCallStarted({id, QStringLiteral("Read"),
                                      JSONValue::object({{QStringLiteral("file_path"), "/work/repo/src/main.cpp"}}),
                                      std::nullopt});
    case 2:
        return Kind::toolResult({id, JSONValue(QStringLiteral("int main() { return 0; }")), false});
    default:
        return Kind::usage(Usage{qint64(1200 + i), {}, {}, qint64(80), {}, {}, {}});
    }
}

template<class T>
T run(QCoro::Task<T> task)
{
    std::optional<T> result;
    QEventLoop loop;
    auto wrapper = [](QCoro::Task<T> t, std::optional<T> *out, QEventLoop *l) -> QCoro::Task<void> {
        auto value = co_await t;
        out->emplace(std::move(value));
        l->quit();
    };
    auto running = wrapper(std::move(task), &result, &loop);
    if (!result)
        loop.exec();
    return std::move(*result);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QCoro::Task<bool> stop(std::shared_ptr<SessionController> controller)
{
    auto stopping = controller->shutdown();
    co_await stopping;
    co_return true;
}

struct RoundFigures
{
    double firstPerEvent = 0;
    double lastPerEvent = 0;
    double firstMedian = 0;
    double lastMedian = 0;
    double meanPerEvent = 0;
};

// One store, one chat, kEvents events streamed into it; only the streaming itself is timed.
RoundFigures streamRound(bool realCoordination)
{
    QTemporaryDir dir;
    SettingsStore settings;
    auto factory = std::make_shared<test::FakeBackendFactory>();
    AppStore::Services services;
    services.database = std::make_shared<SQLiteMetadataStore>();
    services.transcriptsDir = dir.filePath(QStringLiteral("sessions"));
    services.backendFactory = factory;
    services.settings = &settings;
    if (realCoordination) {
        services.locks = StoreLocks::create();
        services.trunk = StoreTrunk::create(&Timestamp::now);
    }
    auto store = std::make_unique<AppStore>(std::move(services));
    store->activateConflictArbitration();
    const Project project(ProjectID(QStringLiteral("P")), QStringLiteral("Repo"), dir.path(), GitRef("main"),
                          std::nullopt, BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block,
                          std::nullopt, std::nullopt, Timestamp(100), std::nullopt);
    const SessionID id = run(store->createSession(
        {project, QStringLiteral("calm-river-otter"), QStringLiteral("go"), std::nullopt, std::nullopt, std::nullopt,
         false}));
    store->setOpenSessionID(id);
    auto backend = factory->backends.value(id);
    QEventLoop settle;
    QTimer::singleShot(50, &settle, &QEventLoop::quit);
    settle.exec();

    // The store's own work per event. The open transcript grows by one event per applied
    // event; it is looked at whenever the event loop turns (the controller hands the store
    // up to a batch of events in one turn), and the moment each thousandth event was applied
    // is interpolated between two looks.
    const qsizetype base = store->openTranscript().size();
    std::vector<std::pair<qint64, qsizetype>> looks; // ns since start, events applied
    looks.reserve(size_t(kEvents));
    QElapsedTimer clock;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, store.get(), [&] {
        const qsizetype applied = store->openTranscript().size() - base;
        if (looks.empty() || applied != looks.back().second)
            looks.emplace_back(clock.nsecsElapsed(), applied);
        if (applied >= kEvents)
            loop.quit();
    });
    for (qsizetype i = 0; i < kEvents; ++i)
        backend->release(eventKind(i));
    clock.start();
    looks.emplace_back(0, 0);
    poll.start();
    loop.exec();
    poll.stop();

    std::vector<qint64> windowEnds;
    for (size_t i = 1; i < looks.size(); ++i) {
        const auto [t0, n0] = looks[i - 1];
        const auto [t1, n1] = looks[i];
        for (qsizetype k = qsizetype(windowEnds.size()) * kWindow; k <= n1; k += kWindow) {
            if (k < n0)
                continue;
            windowEnds.push_back(t0 + (t1 - t0) * (k - n0) / std::max<qsizetype>(1, n1 - n0));
        }
    }
    std::vector<double> windows;
    for (size_t i = 1; i < windowEnds.size(); ++i)
        windows.push_back(double(windowEnds[i] - windowEnds[i - 1]) / 1000.0 / double(kWindow));
    RoundFigures figures;
    figures.meanPerEvent = double(looks.back().first) / 1000.0 / double(kEvents);
    figures.firstPerEvent = windows.front();
    figures.lastPerEvent = windows.back();
    figures.firstMedian = median(std::vector<double>(windows.begin(), windows.begin() + 5));
    figures.lastMedian = median(std::vector<double>(windows.end() - 5, windows.end()));
    backend->end();
    run(stop(store->controller(id)));
    return figures;
}

void BM_OpenChatStream(benchmark::State &state)
{
    const bool realCoordination = state.range(0) == 1;
    RoundFigures figures;
    for (auto _ : state) {
        state.PauseTiming();
        figures = streamRound(realCoordination);
        state.ResumeTiming();
    }
    state.counters["first1000_us_per_event"] = figures.firstPerEvent;
    state.counters["early_median_us_per_event"] = figures.firstMedian;
    state.counters["late_median_us_per_event"] = figures.lastMedian;
    state.counters["last1000_us_per_event"] = figures.lastPerEvent;
    state.counters["mean_us_per_event"] = figures.meanPerEvent;
}

// A store with one open chat that is streamed into a chunk at a time.
class ChunkedStream final
{
public:
    explicit ChunkedStream(bool realCoordination)
    {
        factory = std::make_shared<test::FakeBackendFactory>();
        AppStore::Services services;
        services.database = std::make_shared<SQLiteMetadataStore>();
        services.transcriptsDir = dir.filePath(QStringLiteral("sessions"));
        services.backendFactory = factory;
        services.settings = &settings;
        if (realCoordination) {
            services.locks = StoreLocks::create();
            services.trunk = StoreTrunk::create(&Timestamp::now);
        }
        store = std::make_unique<AppStore>(std::move(services));
        store->activateConflictArbitration();
        const Project project(ProjectID(QStringLiteral("P")), QStringLiteral("Repo"), dir.path(), GitRef("main"),
                              std::nullopt, BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block,
                              std::nullopt, std::nullopt, Timestamp(100), std::nullopt);
        id = run(store->createSession({project, QStringLiteral("calm-river-otter"), QStringLiteral("go"), std::nullopt,
                                       std::nullopt, std::nullopt, false}));
        store->setOpenSessionID(id);
        backend = factory->backends.value(id);
        QEventLoop settle;
        QTimer::singleShot(50, &settle, &QEventLoop::quit);
        settle.exec();
        base = store->openTranscript().size();
    }
    ~ChunkedStream()
    {
        backend->end();
        run(stop(store->controller(id)));
    }

    struct Cost
    {
        double wallUs = 0;
        double mainCpuUs = 0;
    };
    // The next events, released at once; what it took until the store had applied them all.
    Cost stream(qsizetype count)
    {
        for (qsizetype i = 0; i < count; ++i)
            backend->release(eventKind(m_released + i));
        m_released += count;
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(0);
        QObject::connect(&poll, &QTimer::timeout, store.get(), [&] {
            if (store->openTranscript().size() - base >= m_released)
                loop.quit();
        });
        QElapsedTimer clock;
        const qint64 cpuBefore = test::threadCpuNs();
        clock.start();
        poll.start();
        loop.exec();
        poll.stop();
        return Cost{double(clock.nsecsElapsed()) / 1000.0, double(test::threadCpuNs() - cpuBefore) / 1000.0};
    }

private:
    QTemporaryDir dir;
    SettingsStore settings;
    std::shared_ptr<test::FakeBackendFactory> factory;
    std::unique_ptr<AppStore> store;
    SessionID id;
    std::shared_ptr<test::GatedBackend> backend;
    qsizetype base = 0;
    qsizetype m_released = 0;
};

// The cost of the real lock and trunk services as a ratio (/1), and the same measurement with
// the do-nothing services on both sides (/0): the spread that ratio shows on this machine is
// the smallest difference /1 can tell. Both stores live at once and take the stream in turns of
// kChunk events, in an order that alternates, so a busy spell of the machine falls on both
// alike; the first turns are discarded. KELVANE_INGEST_CHUNKS sets the turns per store
// (default 60).
void BM_CoordinationRatio(benchmark::State &state)
{
    constexpr qsizetype kChunk = 1000;
    constexpr int kWarmChunks = 5;
    const int asked = qEnvironmentVariableIntValue("KELVANE_INGEST_CHUNKS");
    const int chunks = asked > 0 ? asked : 60;
    const bool measured = state.range(0) == 1;
    std::vector<double> wallRatios, cpuRatios, off, on;
    double offWall = 0, onWall = 0, offCpu = 0, onCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ChunkedStream plain(false);
        ChunkedStream coordinated(measured);
        for (int i = 0; i < kWarmChunks + chunks; ++i) {
            const bool coordinatedFirst = i % 2 == 1;
            const ChunkedStream::Cost first = (coordinatedFirst ? coordinated : plain).stream(kChunk);
            const ChunkedStream::Cost second = (coordinatedFirst ? plain : coordinated).stream(kChunk);
            if (i < kWarmChunks)
                continue;
            const ChunkedStream::Cost withOff = coordinatedFirst ? second : first;
            const ChunkedStream::Cost withOn = coordinatedFirst ? first : second;
            off.push_back(withOff.wallUs / double(kChunk));
            on.push_back(withOn.wallUs / double(kChunk));
            wallRatios.push_back(withOn.wallUs / withOff.wallUs);
            cpuRatios.push_back(withOn.mainCpuUs / withOff.mainCpuUs);
            offWall += withOff.wallUs;
            onWall += withOn.wallUs;
            offCpu += withOff.mainCpuUs;
            onCpu += withOn.mainCpuUs;
        }
        state.ResumeTiming();
    }
    state.counters["off_median_us_per_event"] = median(off);
    state.counters["on_median_us_per_event"] = median(on);
    state.counters["ratio_median"] = median(wallRatios);
    state.counters["ratio_total"] = onWall / offWall;
    state.counters["cpu_ratio_median"] = median(cpuRatios);
    state.counters["cpu_ratio_total"] = onCpu / offCpu;
}

BENCHMARK(BM_OpenChatStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CoordinationRatio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
