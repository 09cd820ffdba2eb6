#pragma once

// The calling thread's CPU time so far (Linux): what the benchmarks charge to the main thread.

#include <QtCore/QtGlobal>

#include <ctime>

namespace kelvane::test {

[[nodiscard]] inline qint64 threadCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

[[nodiscard]] inline double threadCpuSeconds()
{
    return double(threadCpuNs()) / 1e9;
}

} // namespace kelvane::test
