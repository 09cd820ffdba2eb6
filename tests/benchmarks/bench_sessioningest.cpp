// Ingesting a long run: 100,000 events from a backend through one session controller into a
// real transcript file and one subscriber. The cost per event must not grow with the history.
//
//   build/tests/bench_sessioningest --benchmark_counters_tabular=true

#include "Session/SessionController.h"
#include "Await.h"
#include "SessionFakes.h"
#include "Settings/SettingsStore.h"
#include "Transcript/Transcript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

using namespace kelvane;
using Kind = AgentEvent::Kind;

namespace {

// BM_IngestRun reads the first ten and the last ten window lengths after the first window, so
// kEvents must cover at least 11 windows, and it must be a multiple of kWindow for the last window
// to end on the last counted event. Here 100000 / 1000 gives 100 window ends.
constexpr qsizetype kEvents = 100000;
constexpr qsizetype kWindow = 1000;

// No checkpoint kinds: the flushes and saves of the checkpoints are not what is measured.
Kind eventKind(qsizetype i)
{
    // Integer division ties the events of one group of four together: i = 5 starts call-1 and i =
    // 6 brings its result.
    const QString id = QStringLiteral("call-%1").arg(i / 4);
    switch (i % 4) {
    case 0:
        // Text comes at every fourth i and the message id changes every 40, so ten chunks share an
        // id: i = 0, 4, up to 36 all go to msg-0.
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

struct Timing
{
    // Times since the clock started, not lengths: a window's length is the difference of two
    // neighbours.
    std::vector<std::chrono::nanoseconds> windowEnds; // at every kWindow-th received event
    qsizetype received = 0;
    QEventLoop *loop = nullptr;
};

double micros(std::chrono::nanoseconds span)
{
    return std::chrono::duration<double, std::micro>(span).count();
}

// The parameters are taken by value because the coroutine outlives the call that starts it: its
// frame must own the stream and share the timing. The copied clock keeps the start time of the
// original.
QCoro::Task<void> receive(AgentEventStream stream, std::shared_ptr<Timing> timing, QElapsedTimer clock)
{
    for (;;) {
        auto next = stream.next();
        std::optional<AgentEvent> event = co_await next;
        if (!event)
            break;
        ++timing->received;
        if (timing->received % kWindow == 0)
            timing->windowEnds.push_back(std::chrono::nanoseconds(clock.nsecsElapsed()));
        // Equality makes quit() run once; events after the kEvents-th are still counted but no
        // longer touch the loop, which lives only as long as the iteration.
        if (timing->received == kEvents && timing->loop)
            timing->loop->quit();
    }
}

// Holds its own reference to the controller until the shutdown has finished. When the shutdown
// completes without suspending, quit() runs before the loop does and has no effect, so the caller
// must look at stopped before it enters the loop.
QCoro::Task<void> stop(std::shared_ptr<SessionController> controller, QEventLoop *loop, bool *stopped)
{
    auto stopping = controller->shutdown();
    co_await stopping;
    *stopped = true;
    loop->quit();
}

void BM_IngestRun(benchmark::State &state)
{
    double first = 0;
    double second = 0;
    double last = 0;
    double lastMedian = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Declared first and so destroyed last: the directory is removed after this scope has let
        // go of the writer and the controller.
        QTemporaryDir dir;
        SessionHeader header;
        header.sessionID = SessionID(QStringLiteral("CHAT"));
        header.worktree = dir.path();
        const QString path = dir.filePath(QStringLiteral("transcript.jsonl"));
        std::shared_ptr<TranscriptWriter> writer(TranscriptWriter::create(path, header));
        auto backend = std::make_shared<test::GatedBackend>();
        // The controller gets a plain pointer to the settings, so they are declared before it and
        // outlive this scope's reference to it.
        SettingsStore settings;
        Session session(SessionID(QStringLiteral("CHAT")), ProjectID(QStringLiteral("P")), BackendID::claudeCode,
                        Timestamp(0));
        session.transcriptPath = path;
        SessionController::Parts parts{session, backend, writer, nullptr,         std::nullopt, std::nullopt,
                                       nullptr, true,    {},     &Timestamp::now, &settings};
        auto controller = SessionController::create(std::move(parts));
        controller->start(AgentInput());
        // Building and releasing the events happens while timing is paused, so their construction
        // is not charged to the ingest.
        for (qsizetype i = 0; i < kEvents; ++i)
            backend->release(eventKind(i));
        auto timing = std::make_shared<Timing>();
        QEventLoop loop;
        timing->loop = &loop;
        state.ResumeTiming();

        QElapsedTimer clock;
        clock.start();
        // The task is not kept: the coroutine goes on by itself and reports through timing, and
        // loop.exec() returns at the kEvents-th event.
        receive(controller->subscribe(), timing, clock);
        loop.exec();

        state.PauseTiming();
        // The clock started just before the subscription, so the first end is itself a length, and
        // it includes the cost of subscribing.
        first = micros(timing->windowEnds.front());
        last = micros(timing->windowEnds.back() - timing->windowEnds[timing->windowEnds.size() - 2]);
        // Windows are noisy on a shared machine: the medians of the first and the last ten.
        std::vector<double> windows;
        // Starts at 1, which leaves out the first window with its start-up cost: 100 ends give 99
        // lengths, and windows[0] covers events 1001 to 2000.
        for (size_t i = 1; i < timing->windowEnds.size(); ++i)
            windows.push_back(micros(timing->windowEnds[i] - timing->windowEnds[i - 1]));
        // Takes a copy, so sorting leaves the windows in order of time. For ten values it returns
        // v[5], the upper of the two middle ones.
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        // Events 1001 to 11000 here against 90001 to 100000 below: if the cost does not grow with
        // the history, the two medians stay close.
        second = median(std::vector<double>(windows.begin(), windows.begin() + 10));
        lastMedian = median(std::vector<double>(windows.end() - 10, windows.end()));
        backend->end();
        QEventLoop settle;
        bool stopped = false;
        auto shutting = stop(controller, &settle, &stopped);
        if (!stopped)
            settle.exec();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
    state.counters["first1000_us"] = first;
    state.counters["early_median1000_us"] = second;
    state.counters["late_median1000_us"] = lastMedian;
    state.counters["last1000_us"] = last;
    state.counters["events_per_s"] = benchmark::Counter(double(kEvents), benchmark::Counter::kIsIterationInvariantRate);
}

// The writer alone, each append awaited before the next: the floor under the controller.
QCoro::Task<void> appendAll(TranscriptWriter *writer, qsizetype count)
{
    for (qsizetype i = 0; i < count; ++i) {
        // Unlike in BM_IngestRun, the event is built while the timing runs, so its construction
        // counts in the appends per second.
        auto appending = writer->append(AgentEvent(SessionID(QStringLiteral("CHAT")), 0, Timestamp(1),
                                                   BackendID::claudeCode, std::nullopt, eventKind(i)));
        co_await appending;
    }
}

void BM_TranscriptAppendAwaited(benchmark::State &state)
{
    constexpr qsizetype kAppends = 20000;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        SessionHeader header;
        header.sessionID = SessionID(QStringLiteral("CHAT"));
        std::unique_ptr<TranscriptWriter> writer =
            TranscriptWriter::create(dir.filePath(QStringLiteral("t.jsonl")), header);
        state.ResumeTiming();
        // Appends may finish without suspending: the helper runs a loop only while one waits.
        test::await(appendAll(writer.get(), kAppends));
    }
    state.counters["appends_per_s"] =
        benchmark::Counter(double(kAppends), benchmark::Counter::kIsIterationInvariantRate);
}

// One iteration is already 20000 appends. Real time is used because CPU time would leave out the
// waiting.
BENCHMARK(BM_TranscriptAppendAwaited)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK(BM_IngestRun)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The event loops need an application object, hence a main of its own instead of
    // BENCHMARK_MAIN.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
