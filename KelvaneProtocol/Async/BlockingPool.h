#pragma once

#include <QtCore/QThreadPool>

namespace kelvane {

// The threads for blocking work: files, the disk's flushes, processes waited for. Not Qt's
// global pool: in this Qt, QtGui splits a large image's conversion or scaling across the global
// pool and waits for the pieces on the calling thread, so a global pool whose threads all wait
// on the disk holds up the window's frames. Not the executors' pool either: a long job here (a
// tree copied, a process waited for) must not hold up a transcript's appends queued there.
[[nodiscard]] QThreadPool *blockingPool();

} // namespace kelvane
