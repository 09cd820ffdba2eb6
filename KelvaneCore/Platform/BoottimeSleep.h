#pragma once

// A sleep on the clock that keeps counting while the machine is suspended, so a periodic pass
// is not pushed back by the time the lid was closed.

#include <QCoro/QCoroTask>

#include <chrono>

namespace kelvane {

// Returns after the duration has passed on CLOCK_BOOTTIME (at once for zero or less). Falls
// back to an ordinary timer where a timerfd cannot be had.
[[nodiscard]] QCoro::Task<void> boottimeSleep(std::chrono::milliseconds duration);

} // namespace kelvane
