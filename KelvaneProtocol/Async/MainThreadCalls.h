#pragma once

// Short follow-ups posted to the main thread's event loop: the resumptions of coroutines that
// wait on a channel or a latch, and calls deferred to the next turn of the loop. They run in the
// order they were posted, as any posted call does; runPending() runs the ones already posted
// (and those they post) at once, which a window does before it lays out a frame, so that an
// event halfway down the pipeline when the frame starts is part of that frame, not the next.

#include <functional>

namespace kelvane::MainThreadCalls {

// From the main thread; from another thread, or without an application, `call` is posted as a
// plain queued call (or runs at once without an application).
void post(std::function<void()> call);

// Runs the posted calls, and the ones they post, until none is left or `rounds` passes ran:
// a chain of follow-ups that keeps posting must not hold the frame. Main thread only.
// Returns how many ran.
int runPending(int rounds = 32);

[[nodiscard]] int pendingCount();

} // namespace kelvane::MainThreadCalls
