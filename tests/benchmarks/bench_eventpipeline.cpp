// A chat's hot path on 100,000 recorded-shape output lines: stream decoder, transcript append
// (awaited, with the flushes of the controller's flush kinds) and the incremental projection,
// beside simdjson's own parse of the same lines visiting every value. Once with the transcript
// on a memory file system (the flushes cost nothing: the pipeline itself) and once on the disk
// of the temporary folder (the flushes wait for the device).
//
//   build/tests/bench_eventpipeline --benchmark_counters_tabular=true

#include "Await.h"
#include "RecordedClaudeLines.h"

#include "Backends/Claude/ClaudeStreamDecoder.h"
#include "Transcript/Transcript.h"
#include "Transcript/TranscriptProjection.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <ctime>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;

namespace {

constexpr qsizetype kLines = 100000;

const QList<QByteArray> &lines()
{
    static const QList<QByteArray> recorded = test::recordedClaudeLines(kLines);
    return recorded;
}

qint64 totalBytes()
{
    qint64 bytes = 0;
    for (const QByteArray &line : lines())
        bytes += line.size() + 1;
    return bytes;
}

// Every value of the tree, so that the parse cannot stop early.
size_t visit(simdjson::dom::element element)
{
    switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
        size_t n = 1;
        for (simdjson::dom::element child : element.get_array())
            n += visit(child);
        return n;
    }
    case simdjson::dom::element_type::OBJECT: {
        size_t n = 1;
        for (simdjson::dom::key_value_pair field : element.get_object())
            n += field.key.size() + visit(field.value);
        return n;
    }
    case simdjson::dom::element_type::STRING:
        return std::string_view(element.get_string()).size();
    default:
        return 1;
    }
}

// simdjson's runtime-dispatched parser (the fastest kernel this processor has), one line at a time.
double referenceSeconds()
{
    simdjson::dom::parser parser;
    QElapsedTimer clock;
    clock.start();
    size_t seen = 0;
    for (const QByteArray &line : lines()) {
        simdjson::dom::element root = parser.parse(line.constData(), size_t(line.size()));
        seen += visit(root);
    }
    benchmark::DoNotOptimize(seen);
    return double(clock.nsecsElapsed()) / 1e9;
}

bool isFlushPoint(Case c)
{
    return c == Case::approvalRequested || c == Case::approvalResolved || c == Case::turnCompleted
           || c == Case::runFinished;
}

qint64 threadCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Run
{
    qint64 longestTranscriptNs = 0;
    qint64 longestTranscriptCpuNs = 0;
    qint64 longestProjectionNs = 0;
    qint64 longestProjectionCpuNs = 0; // the thread's own time: preemption on a loaded machine left out
    qint64 longestLineNs = 0;
    qsizetype events = 0;
    qsizetype rows = 0;
};

QCoro::Task<void> pipeline(TranscriptWriter *writer, Run *run)
{
    ClaudeStreamDecoder decoder;
    IncrementalTranscriptProjection projection(QStringLiteral("/home/dev/work/kelvane"));
    QElapsedTimer step;
    for (const QByteArray &line : lines()) {
        step.start();
        QList<AgentEvent> events;
        for (ClaudeStreamDecoder::Decoded &decoded : decoder.decode(line)) {
            events.append(AgentEvent(SessionID(QStringLiteral("CHAT")), 0, Timestamp::now(), BackendID::claudeCode,
                                     std::move(decoded.nativeType), std::move(decoded.kind)));
        }
        if (events.isEmpty())
            continue;
        const qint64 appendStart = step.nsecsElapsed();
        const qint64 appendCpuStart = threadCpuNs();
        if (events.size() == 1) {
            auto appending = writer->append(events.first());
            AgentEvent written = co_await appending;
            events.first() = std::move(written);
        } else {
            auto appending = writer->appendAll(events);
            QList<AgentEvent> written = co_await appending;
            events = std::move(written);
        }
        run->longestTranscriptNs = std::max(run->longestTranscriptNs, step.nsecsElapsed() - appendStart);
        // The calling thread's own time: preemption left out (an append queued behind the writer runs there).
        run->longestTranscriptCpuNs = std::max(run->longestTranscriptCpuNs, threadCpuNs() - appendCpuStart);
        for (const AgentEvent &event : std::as_const(events)) {
            if (isFlushPoint(event.kind().kindCase())) {
                auto syncing = writer->sync();
                co_await syncing;
            }
            const qint64 projectionStart = step.nsecsElapsed();
            const qint64 cpuStart = threadCpuNs();
            (void)projection.append(event);
            run->longestProjectionCpuNs = std::max(run->longestProjectionCpuNs, threadCpuNs() - cpuStart);
            run->longestProjectionNs = std::max(run->longestProjectionNs, step.nsecsElapsed() - projectionStart);
        }
        run->longestLineNs = std::max(run->longestLineNs, step.nsecsElapsed());
        run->events += events.size();
    }
    run->rows = projection.items().size();
}

void BM_EventPipeline(benchmark::State &state, const QString &folder)
{
    const double megabytes = double(totalBytes()) / 1e6;
    double reference = 0;
    double ours = 0;
    Run run;
    for (auto _ : state) {
        reference = referenceSeconds();
        QTemporaryDir dir(folder + QStringLiteral("/bench-XXXXXX"));
        if (!dir.isValid()) {
            state.SkipWithError("no temporary folder there");
            return;
        }
        SessionHeader header;
        header.sessionID = SessionID(QStringLiteral("CHAT"));
        header.worktree = QStringLiteral("/home/dev/work/kelvane");
        std::unique_ptr<TranscriptWriter> writer =
            TranscriptWriter::create(dir.filePath(QStringLiteral("transcript.jsonl")), header);
        run = Run();
        QElapsedTimer clock;
        clock.start();
        test::await(pipeline(writer.get(), &run));
        ours = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(ours);
    }
    state.counters["input_MB"] = megabytes;
    state.counters["events"] = double(run.events);
    state.counters["ours_MBps"] = megabytes / ours;
    state.counters["simdjson_MBps"] = megabytes / reference;
    state.counters["ours_pct_of_simdjson"] = 100.0 * reference / ours;
    state.counters["longest_line_ms"] = double(run.longestLineNs) / 1e6;
    state.counters["longest_transcript_append_ms"] = double(run.longestTranscriptNs) / 1e6;
    state.counters["longest_transcript_append_cpu_ms"] = double(run.longestTranscriptCpuNs) / 1e6;
    state.counters["longest_projection_append_ms"] = double(run.longestProjectionNs) / 1e6;
    state.counters["longest_projection_append_cpu_ms"] = double(run.longestProjectionCpuNs) / 1e6;
}

BENCHMARK_CAPTURE(BM_EventPipeline, memory, QStringLiteral("/dev/shm"))
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_EventPipeline, disk, QDir::tempPath())->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
