// Opening a long chat again: reading a 100,000-event transcript and projecting it, beside reading
// the same file's bytes as cat does (the file is in the page cache for both).
//
//   build/tests/bench_transcriptreload --benchmark_counters_tabular=true

#include "Await.h"
#include "RecordedClaudeLines.h"

#include "Backends/Claude/ClaudeStreamDecoder.h"
#include "Transcript/Transcript.h"
#include "Transcript/TranscriptProjection.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <tuple>
#include <unistd.h>

using namespace kelvane;

namespace {

constexpr qsizetype kEvents = 100000;
const QString kRoot = QStringLiteral("/home/dev/work/kelvane");

// A transcript of the events the decoder makes of recorded output lines.
QString makeTranscript(const QTemporaryDir &dir)
{
    QList<AgentEvent> events;
    ClaudeStreamDecoder decoder;
    // Some lines (a message's start and stop) make no event: twice the lines are plenty.
    for (const QByteArray &line : test::recordedClaudeLines(2 * kEvents)) {
        for (ClaudeStreamDecoder::Decoded &decoded : decoder.decode(line)) {
            if (events.size() < kEvents)
                events.append(AgentEvent(SessionID(QStringLiteral("CHAT")), 0, Timestamp(700000000.0 + double(events.size())),
                                         BackendID::claudeCode, std::move(decoded.nativeType), std::move(decoded.kind)));
        }
    }
    if (events.size() < kEvents)
        qFatal("too few events");
    const QString path = dir.filePath(QStringLiteral("transcript.jsonl"));
    SessionHeader header;
    header.sessionID = SessionID(QStringLiteral("CHAT"));
    header.worktree = kRoot;
    std::unique_ptr<TranscriptWriter> writer = TranscriptWriter::create(path, header);
    std::ignore = test::await(writer->appendAll(std::move(events)));
    return path;
}

// The file streamed through one reused buffer, as cat reads it.
double readBytesSeconds(const QString &path, qint64 *size)
{
    static char buffer[128 * 1024];
    QElapsedTimer clock;
    clock.start();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    qint64 done = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        benchmark::DoNotOptimize(buffer[0]);
        done += n;
    }
    ::close(fd);
    *size = done;
    return double(clock.nsecsElapsed()) / 1e9;
}

void BM_TranscriptReload(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = makeTranscript(dir);
    qint64 size = 0;
    double reference = 0;
    double readSeconds = 0;
    double ours = 0;
    qsizetype events = 0;
    qsizetype rows = 0;
    for (auto _ : state) {
        reference = readBytesSeconds(path, &size);
        QElapsedTimer clock;
        clock.start();
        const TranscriptReader::Contents contents = TranscriptReader(path).read();
        readSeconds = double(clock.nsecsElapsed()) / 1e9;
        IncrementalTranscriptProjection projection(kRoot);
        for (const AgentEvent &event : contents.events)
            (void)projection.append(event);
        ours = double(clock.nsecsElapsed()) / 1e9;
        events = contents.events.size();
        rows = projection.items().size();
        state.SetIterationTime(ours);
    }
    const double megabytes = double(size) / 1e6;
    state.counters["file_MB"] = megabytes;
    state.counters["events"] = double(events);
    state.counters["rows"] = double(rows);
    state.counters["ours_MBps"] = megabytes / ours;
    state.counters["read_only_MBps"] = megabytes / readSeconds;
    state.counters["cat_MBps"] = megabytes / reference;
    state.counters["ours_pct_of_cat"] = 100.0 * reference / ours;
}

BENCHMARK(BM_TranscriptReload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
