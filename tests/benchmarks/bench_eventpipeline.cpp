// A chat's hot path on 100,000 recorded-shape output lines: stream decoder, transcript append
// (awaited, with the flushes of the controller's flush kinds) and the incremental projection,
// beside simdjson's own parse of the same lines visiting every value. Once with the transcript
// on a memory file system (the flushes cost nothing: the pipeline itself) and once on the disk
// of the temporary folder (the flushes wait for the device).
//
// Two ways of feeding: "lines" appends each line's events on their own as soon as they are
// decoded; "chunks" does what a run does with a fast agent: its output arrives in pipe-sized
// reads, and every event already delivered goes into one appendAll, up to the session
// controller's batch of 256.
//
// The longest single append is reported beside the longest time a fixed, allocation-free
// computation of about an append's length took in the same run, as many times over: on a
// virtual machine the host's interruptions are counted as the thread's own time, and that
// spin shows how long they were.
//
//   build/tests/bench_eventpipeline --benchmark_counters_tabular=true

#include "Await.h"
#include "RecordedClaudeLines.h"

#include "Backends/Claude/ClaudeStreamDecoder.h"
#include "Transcript/Transcript.h"
#include "Transcript/TranscriptProjection.h"
#include "ThreadCpuTime.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <vector>

using namespace kelvane;
using Case = AgentEvent::Kind::Case;

namespace {

constexpr qsizetype kLines = 100000;
// What one read of the agent's standard output takes at most (the pipe's capacity) and the
// session controller's largest batch.
constexpr qsizetype kPipeChunk = 64 * 1024;
constexpr qsizetype kMaxBatch = 256;

enum class Feeding { lines, chunks };

const QList<QByteArray> &lines()
{
    static const QList<QByteArray> recorded = test::recordedClaudeLines(kLines);
    return recorded;
}

// The same lines as the agent's output stream, each with its line feed.
const QByteArray &output()
{
    static const QByteArray all = [] {
        QByteArray bytes;
        for (const QByteArray &line : lines())
            bytes.append(line).append('\n');
        return bytes;
    }();
    return all;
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

struct Run
{
    qint64 longestTranscriptNs = 0;
    qint64 longestTranscriptCpuNs = 0;
    qint64 firstTranscriptCpuNs = 0; // in the program's first run, its code and first data fault in
    std::vector<qint64> transcriptCpuNs; // every append's own thread time
    qint64 longestProjectionNs = 0;
    qint64 longestProjectionCpuNs = 0; // the thread's own time: preemption on a loaded machine left out
    qint64 longestLineNs = 0;
    qsizetype events = 0;
    qsizetype appends = 0;
    qsizetype rows = 0;
};

// Appends the events (one append or one appendAll), then flushes and projects each as the
// session controller does.
QCoro::Task<void> ingest(TranscriptWriter *writer, IncrementalTranscriptProjection *projection, QList<AgentEvent> events,
                         const QElapsedTimer &step, Run *run)
{
    const qint64 appendStart = step.nsecsElapsed();
    const qint64 appendCpuStart = test::threadCpuNs();
    if (events.size() == 1) {
        auto appending = writer->append(events.first());
        AgentEvent written = co_await appending;
        events.first() = std::move(written);
    } else {
        auto appending = writer->appendAll(events);
        AppendedEvents written = co_await appending;
        events = std::move(written.events);
    }
    run->longestTranscriptNs = std::max(run->longestTranscriptNs, step.nsecsElapsed() - appendStart);
    // The calling thread's own time: preemption left out (an append queued behind the writer runs there).
    const qint64 appendCpu = test::threadCpuNs() - appendCpuStart;
    if (run->appends == 0)
        run->firstTranscriptCpuNs = appendCpu;
    run->longestTranscriptCpuNs = std::max(run->longestTranscriptCpuNs, appendCpu);
    run->transcriptCpuNs.push_back(appendCpu);
    ++run->appends;
    for (const AgentEvent &event : std::as_const(events)) {
        if (isFlushPoint(event.kind().kindCase())) {
            auto syncing = writer->sync();
            co_await syncing;
        }
        const qint64 projectionStart = step.nsecsElapsed();
        const qint64 cpuStart = test::threadCpuNs();
        (void)projection->append(event);
        run->longestProjectionCpuNs = std::max(run->longestProjectionCpuNs, test::threadCpuNs() - cpuStart);
        run->longestProjectionNs = std::max(run->longestProjectionNs, step.nsecsElapsed() - projectionStart);
    }
    run->events += events.size();
}

AgentEvent agentEvent(ClaudeStreamDecoder::Decoded &decoded)
{
    return AgentEvent(SessionID(QStringLiteral("CHAT")), 0, Timestamp::now(), BackendID::claudeCode,
                      std::move(decoded.nativeType), std::move(decoded.kind));
}

QCoro::Task<void> lineAtATime(TranscriptWriter *writer, Run *run)
{
    ClaudeStreamDecoder decoder;
    IncrementalTranscriptProjection projection(QStringLiteral("/home/dev/work/kelvane"));
    QElapsedTimer step;
    for (const QByteArray &line : lines()) {
        step.start();
        QList<AgentEvent> events;
        for (ClaudeStreamDecoder::Decoded &decoded : decoder.decode(line))
            events.append(agentEvent(decoded));
        if (events.isEmpty())
            continue;
        auto ingesting = ingest(writer, &projection, std::move(events), step, run);
        co_await ingesting;
        run->longestLineNs = std::max(run->longestLineNs, step.nsecsElapsed());
    }
    run->rows = projection.items().size();
}

// The output as one stream, cut into pipe-sized reads; a read's complete lines are decoded and
// their events appended in batches of at most kMaxBatch.
QCoro::Task<void> pipeChunks(TranscriptWriter *writer, Run *run)
{
    ClaudeStreamDecoder decoder;
    IncrementalTranscriptProjection projection(QStringLiteral("/home/dev/work/kelvane"));
    const QByteArray &stream = output();
    QElapsedTimer step;
    QByteArray partial; // a line cut by the end of a read
    for (qsizetype at = 0; at < stream.size(); at += kPipeChunk) {
        partial.append(QByteArrayView(stream).sliced(at, std::min(kPipeChunk, stream.size() - at)));
        QList<AgentEvent> delivered;
        qsizetype lineStart = 0;
        for (qsizetype feed = partial.indexOf('\n'); feed >= 0; feed = partial.indexOf('\n', lineStart)) {
            for (ClaudeStreamDecoder::Decoded &decoded :
                 decoder.decode(QByteArrayView(partial).sliced(lineStart, feed - lineStart)))
                delivered.append(agentEvent(decoded));
            lineStart = feed + 1;
        }
        partial.remove(0, lineStart);
        for (qsizetype first = 0; first < delivered.size(); first += kMaxBatch) {
            step.start();
            auto ingesting = ingest(writer, &projection, delivered.mid(first, kMaxBatch), step, run);
            co_await ingesting;
            run->longestLineNs = std::max(run->longestLineNs, step.nsecsElapsed());
        }
    }
    run->rows = projection.items().size();
}

// The longest thread time of `count` runs of a fixed computation that allocates nothing and
// makes no system call, each about `eachNs` long.
qint64 longestSpinNs(qsizetype count, qint64 eachNs)
{
    // Calibrated first: the rounds that take about eachNs here.
    quint64 x = 1;
    const auto spin = [&x](qint64 rounds) {
        for (qint64 i = 0; i < rounds; ++i)
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        benchmark::DoNotOptimize(x);
    };
    const qint64 calibrationStart = test::threadCpuNs();
    spin(1000000);
    const qint64 calibrationNs = std::max<qint64>(1, test::threadCpuNs() - calibrationStart);
    const qint64 rounds = std::max<qint64>(1, eachNs * 1000000 / calibrationNs);
    qint64 longest = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 start = test::threadCpuNs();
        spin(rounds);
        longest = std::max(longest, test::threadCpuNs() - start);
    }
    return longest;
}

qint64 percentile(std::vector<qint64> values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t at = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    std::nth_element(values.begin(), values.begin() + qsizetype(at), values.end());
    return values[at];
}

void BM_EventPipeline(benchmark::State &state, const QString &folder, Feeding feeding)
{
    const double megabytes = double(totalBytes()) / 1e6;
    if (feeding == Feeding::chunks)
        (void)output(); // made before the clock starts
    double reference = 0;
    double ours = 0;
    Run run;
    qint64 spinNs = 0;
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
        if (feeding == Feeding::lines)
            test::await(lineAtATime(writer.get(), &run));
        else
            test::await(pipeChunks(writer.get(), &run));
        ours = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(ours);
        spinNs = longestSpinNs(run.appends, percentile(run.transcriptCpuNs, 0.5));
    }
    state.counters["input_MB"] = megabytes;
    state.counters["events"] = double(run.events);
    state.counters["appends"] = double(run.appends);
    state.counters["ours_MBps"] = megabytes / ours;
    state.counters["simdjson_MBps"] = megabytes / reference;
    state.counters["ours_pct_of_simdjson"] = 100.0 * reference / ours;
    state.counters["longest_line_ms"] = double(run.longestLineNs) / 1e6;
    state.counters["longest_transcript_append_ms"] = double(run.longestTranscriptNs) / 1e6;
    state.counters["longest_transcript_append_cpu_ms"] = double(run.longestTranscriptCpuNs) / 1e6;
    state.counters["first_transcript_append_cpu_ms"] = double(run.firstTranscriptCpuNs) / 1e6;
    state.counters["longest_later_transcript_append_cpu_ms"] =
        run.transcriptCpuNs.size() < 2
            ? 0.0
            : double(*std::max_element(run.transcriptCpuNs.begin() + 1, run.transcriptCpuNs.end())) / 1e6;
    state.counters["transcript_append_cpu_median_us"] = double(percentile(run.transcriptCpuNs, 0.5)) / 1e3;
    state.counters["transcript_append_cpu_p999_us"] = double(percentile(run.transcriptCpuNs, 0.999)) / 1e3;
    state.counters["transcript_appends_over_1ms"] =
        double(std::count_if(run.transcriptCpuNs.begin(), run.transcriptCpuNs.end(),
                             [](qint64 ns) { return ns > 1000000; }));
    state.counters["longest_spin_cpu_ms"] = double(spinNs) / 1e6;
    state.counters["longest_projection_append_ms"] = double(run.longestProjectionNs) / 1e6;
    state.counters["longest_projection_append_cpu_ms"] = double(run.longestProjectionCpuNs) / 1e6;
}

// The stream decoder alone (each line parsed into its tree and read into agent events), beside
// simdjson in the same run: the share of the pipeline that is decoding.
void BM_DecodeOnly(benchmark::State &state)
{
    const double megabytes = double(totalBytes()) / 1e6;
    double reference = 0;
    double ours = 0;
    size_t events = 0;
    for (auto _ : state) {
        reference = referenceSeconds();
        ClaudeStreamDecoder decoder;
        events = 0;
        QElapsedTimer clock;
        clock.start();
        for (const QByteArray &line : lines()) {
            std::vector<ClaudeStreamDecoder::Decoded> decoded = decoder.decode(line);
            events += decoded.size();
            benchmark::DoNotOptimize(decoded);
        }
        ours = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(ours);
    }
    state.counters["events"] = double(events);
    state.counters["ours_MBps"] = megabytes / ours;
    state.counters["simdjson_MBps"] = megabytes / reference;
    state.counters["ours_pct_of_simdjson"] = 100.0 * reference / ours;
}

BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_CAPTURE(BM_EventPipeline, memory_lines, QStringLiteral("/dev/shm"), Feeding::lines)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_EventPipeline, memory_chunks, QStringLiteral("/dev/shm"), Feeding::chunks)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_EventPipeline, disk_lines, QDir::tempPath(), Feeding::lines)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_EventPipeline, disk_chunks, QDir::tempPath(), Feeding::chunks)
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
