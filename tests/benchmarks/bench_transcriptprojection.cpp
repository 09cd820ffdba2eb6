// Projecting a long chat: the whole-history functions against the incremental form.
//
//   build/tests/bench_transcriptprojection --benchmark_counters_tabular=true

#include "Transcript/TranscriptProjection.h"
#include "ThreadCpuTime.h"

#include <QtCore/QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <sys/resource.h>
#include <vector>

using namespace kelvane;
using Kind = AgentEvent::Kind;

namespace {

constexpr size_t kEvents = 100000;
// Tool inputs and file changes carry absolute paths under this root, while the lock notes carry
// the relative path; the projections are given the same root.
const QString kRoot = QStringLiteral("/work/repo");

// A history shaped like a busy chat: each turn streams thinking and a reply, makes a few tool
// calls (input streamed, then completed, then the result and file changes), reports thinking
// tokens and usage; every tenth turn spawns a subagent with calls of its own.
class ChatGenerator final
{
public:
    // Generates whole turns until there are enough events, then cuts, so the last turn may stop
    // halfway. The events are moved out of the generator, which is meant for one call. count must
    // be at least 1, since front() needs an element.
    std::vector<AgentEvent> take(size_t count)
    {
        while (m_events.size() < count)
            turn();
        // Only ever shrinks, so the fill value is never inserted.
        m_events.resize(count, m_events.front());
        // Without the move, returning a member would copy the whole history.
        return std::move(m_events);
    }

private:
    // Sequence numbers start at 1 and the time advances a tenth of a second per event, so both
    // rise strictly through the history.
    void add(Kind kind, std::optional<QString> nativeType = std::nullopt)
    {
        ++m_seq;
        m_events.emplace_back(SessionID(QStringLiteral("S")), m_seq, Timestamp(700000000.0 + double(m_seq) * 0.1),
                              BackendID::claudeCode, std::move(nativeType), std::move(kind));
    }

    // Adds five events for a plain call, six for an Edit with a parent and seven for a top-level
    // Edit, which also gets a lock note. All but the note carry the call's id, which is how they
    // belong together.
    void toolCall(const QString &name, const QString &path, const std::optional<QString> &parent)
    {
        const QString id = QStringLiteral("call-%1").arg(++m_calls);
        const JSONValue input = JSONValue::object({{QStringLiteral("file_path"), kRoot + u'/' + path},
                                                   {QStringLiteral("old_string"), "a"},
                                                   {QStringLiteral("new_string"), "b"}});
        // The call starts with an empty input; the full one comes only with the completion, after
        // two pieces of streamed JSON.
        add(Kind::toolCallStarted({id, name, JSONValue::Object(), parent}));
        add(Kind::toolCallInputDelta({id, QStringLiteral("{\"file_path\":")}));
        add(Kind::toolCallInputDelta({id, QStringLiteral("\"x\"}")}));
        add(Kind::toolCallCompleted({id, name, input, parent}));
        if (name == QLatin1String("Edit") && !parent) {
            add(Kind::note({QStringLiteral("Lock acquired"), QStringLiteral("lock.fill"), false, true,
                            NoteLock{NoteLock::State::acquired, {path}}}));
        }
        add(Kind::toolResult({id, JSONValue("The file has been updated."), false}));
        if (name == QLatin1String("Edit"))
            add(Kind::fileChange({kRoot + u'/' + path, FileChange::ChangeKind::update, id, std::nullopt}));
    }

    // Adds chunks + 1 events under one id: the pieces, then a complete message repeating their
    // joined text. With chunks = 2 these are "word 0 ", "word 1 " and "word 0 word 1 ".
    void text(bool thinking, const std::optional<QString> &parent, int chunks)
    {
        const QString id = QStringLiteral("msg-%1").arg(++m_messages);
        QString whole;
        for (int i = 0; i < chunks; ++i) {
            const QString piece = QStringLiteral("word %1 ").arg(i);
            whole += piece;
            const TextChunk chunk{id, piece, true, parent};
            add(thinking ? Kind::thinking(chunk) : Kind::assistantText(chunk));
        }
        const TextChunk complete{id, whole, false, parent};
        add(thinking ? Kind::thinking(complete) : Kind::assistantText(complete));
    }

    // A turn has 21 events besides its tool calls and subagent. Turn 1 makes two calls, Edit with
    // seven events and Bash with five, and so has 33.
    void turn()
    {
        ++m_turns;
        add(Kind::userText({QStringLiteral("u%1").arg(m_turns), QStringLiteral("Please fix it"), false, std::nullopt}));
        for (int i = 1; i <= 3; ++i) {
            add(Kind::raw({JSONValue::object({{QStringLiteral("estimated_tokens"), 100 * i}})}),
                QStringLiteral("system/thinking_tokens"));
        }
        text(true, std::nullopt, 3);
        text(false, std::nullopt, 5);
        static const char *kNames[] = {"Read", "Edit", "Bash", "Edit"};
        // One to four calls, with the names rotated by the turn number: turn 4 makes a single
        // Read, turn 3 makes Edit, Read, Edit and Bash.
        for (int i = 0; i < 1 + int(m_turns % 4); ++i)
            toolCall(QString::fromLatin1(kNames[(m_turns + quint64(i)) % 4]), QStringLiteral("src/file%1.cpp").arg(i), std::nullopt);
        // The spawning call's id is the parent of everything the subagent does. The call is
        // completed only after its children, so a projection has to place 36 child events under a
        // call whose input is still empty.
        if (m_turns % 10 == 0) {
            const QString spawn = QStringLiteral("task-%1").arg(m_turns);
            add(Kind::toolCallStarted({spawn, QStringLiteral("Task"), JSONValue::Object(), std::nullopt}));
            for (int i = 0; i < 4; ++i) {
                text(false, spawn, 3);
                toolCall(QStringLiteral("Read"), QStringLiteral("docs/page%1.md").arg(i), spawn);
            }
            add(Kind::toolCallCompleted({spawn, QStringLiteral("Task"), JSONValue::object({{QStringLiteral("prompt"), "look"}}),
                                         std::nullopt}));
            add(Kind::toolResult({spawn, JSONValue("done"), false}));
        }
        text(false, std::nullopt, 4);
        add(Kind::usage({1000, 5000, std::nullopt, 300, std::nullopt, 0.01, 6000}));
        add(Kind::turnCompleted({QStringLiteral("end_turn"), std::nullopt}));
    }

    std::vector<AgentEvent> m_events;
    quint64 m_seq = 0;
    quint64 m_turns = 0;
    quint64 m_calls = 0;
    quint64 m_messages = 0;
};

const std::vector<AgentEvent> &history()
{
    // Built once, at the first call. The benchmarks fetch it before their timed loops, so
    // generating it is never measured.
    static const std::vector<AgentEvent> events = ChatGenerator().take(kEvents);
    return events;
}

// The whole history folded once, as a view recomputing on every change would.
void BM_WholeHistory(benchmark::State &state)
{
    const auto &events = history();
    for (auto _ : state) {
        auto projection = TranscriptProjection::items(events, kRoot);
        benchmark::DoNotOptimize(projection);
    }
    state.counters["events"] = double(events.size());
}
BENCHMARK(BM_WholeHistory)->Unit(benchmark::kMillisecond);

void BM_SummarizableUnits(benchmark::State &state)
{
    const auto &events = history();
    for (auto _ : state) {
        auto units = TranscriptProjection::summarizableUnits(events);
        benchmark::DoNotOptimize(units);
    }
}
BENCHMARK(BM_SummarizableUnits)->Unit(benchmark::kMillisecond);

// The same history fed to the incremental form one event at a time.
void BM_IncrementalHistory(benchmark::State &state)
{
    const auto &events = history();
    for (auto _ : state) {
        // A new projection for each pass, so every pass folds the history from empty.
        IncrementalTranscriptProjection projection(kRoot);
        for (const AgentEvent &event : events)
            benchmark::DoNotOptimize(projection.append(event));
        benchmark::DoNotOptimize(projection.items().size());
    }
    // The inverted rate is the time per event: a pass of 200 ms over 100,000 events shows as 2 µs.
    state.counters["per_event"] =
        benchmark::Counter(double(events.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IncrementalHistory)->Unit(benchmark::kMillisecond);

// Page faults of this thread so far: a fault on fresh memory costs 10 µs to over 1 ms on a
// loaded virtual machine.
long threadFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    // Minor faults, served without disk access, and major ones together. RUSAGE_THREAD is specific
    // to Linux and leaves out other threads.
    return usage.ru_minflt + usage.ru_majflt;
}

// The slowest single append of the history fed one event at a time: what a chat's stream
// waits for at worst. The thread's own time leaves out preemption on a loaded machine.
void BM_IncrementalLongestAppend(benchmark::State &state)
{
    const auto &events = history();
    qint64 longestCpu = 0;
    qint64 longestWall = 0;
    size_t longestAt = 0;
    long longestFaults = 0;
    size_t overOneMs = 0;
    for (auto _ : state) {
        IncrementalTranscriptProjection projection(kRoot);
        QElapsedTimer clock;
        // Reset for each pass, so the counters describe the last one.
        longestCpu = longestWall = 0;
        overOneMs = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            // Read before either clock starts, so that the system call is not charged to the
            // append.
            const long faultsBefore = threadFaults();
            clock.start();
            const qint64 cpuStart = test::threadCpuNs();
            benchmark::DoNotOptimize(projection.append(events[i]));
            // The CPU time is read before the wall clock, so the wall time also includes the two
            // CPU clock readings.
            const qint64 cpu = test::threadCpuNs() - cpuStart;
            // Tracked apart from the CPU maximum: the longest wall time may belong to another
            // append than the one longestAt names.
            longestWall = std::max(longestWall, clock.nsecsElapsed());
            // The strict comparison keeps the earliest of equal maxima; its index and its faults
            // are stored with it.
            if (cpu > longestCpu) {
                longestCpu = cpu;
                longestAt = i;
                longestFaults = threadFaults() - faultsBefore;
            }
            overOneMs += cpu > 1000000 ? 1 : 0;
        }
    }
    state.counters["longest_append_cpu_ms"] = double(longestCpu) / 1e6;
    state.counters["longest_append_ms"] = double(longestWall) / 1e6;
    state.counters["longest_at_event"] = double(longestAt);
    state.counters["faults_in_longest"] = double(longestFaults);
    state.counters["appends_over_1ms_cpu"] = double(overOneMs);
}
BENCHMARK(BM_IncrementalLongestAppend)->Unit(benchmark::kMillisecond)->Iterations(1);

// One more event arriving while the user watches a chat of 100,000 events.
void BM_IncrementalNextEvent(benchmark::State &state)
{
    // Must be at least the iteration count in the registration below: each iteration consumes one
    // event, and nothing checks next against the end.
    constexpr size_t kMore = 20000;
    // A history of its own, since the shared one ends at kEvents. The generator uses no
    // randomness, so the first 100,000 events are the same.
    const std::vector<AgentEvent> events = ChatGenerator().take(kEvents + kMore);
    IncrementalTranscriptProjection projection(kRoot);
    // Brings the projection to its full length before the timed loop, so only appends to a long
    // chat are measured.
    for (size_t i = 0; i < kEvents; ++i)
        (void)projection.append(events[i]);
    size_t next = kEvents;
    for (auto _ : state)
        benchmark::DoNotOptimize(projection.append(events[next++]));
    state.counters["rows"] = double(projection.items().size());
}
// The fixed count keeps the library from choosing one that would run past the events generated.
BENCHMARK(BM_IncrementalNextEvent)->Unit(benchmark::kMicrosecond)->Iterations(20000);

} // namespace

// No event loop runs here, so the stock main without an application object is enough.
BENCHMARK_MAIN();
