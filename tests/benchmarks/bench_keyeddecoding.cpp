// Reading every member of a record by key, for records of growing size: the cost per member
// should stay flat rather than grow with the record.
//
//   build/tests/bench_keyeddecoding --benchmark_counters_tabular=true

#include "Coding/Coding.h"
#include "Coding/JSONCoding.h"

#include <benchmark/benchmark.h>

using namespace kelvane;

namespace {

void readEveryMember(benchmark::State &state)
{
    const auto members = qsizetype(state.range(0));
    CodingValue::Map map;
    QStringList keys;
    for (qsizetype i = 0; i < members; ++i) {
        keys.append(QStringLiteral("member_%1").arg(i));
        map.push_back({keys.last(), CodingValue::fromInt64(i)});
    }
    const CodingValue record(std::move(map));
    const CodingFormat &format = JSONFormat::instance(JSONOptions::DateStrategy::Iso8601);
    for (auto _ : state) {
        const KeyedDecoder keyed = Decoder(record, format).keyed();
        qint64 sum = 0;
        for (const QString &key : keys)
            sum += keyed.decode<qint64>(key);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns/member"] = benchmark::Counter(double(members), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(readEveryMember)->Arg(4)->Arg(8)->Arg(16)->Arg(64)->Arg(256);

BENCHMARK_MAIN();
