/*
 * Reads and raises the process's soft limit on open files with getrlimit and setrlimit.
 */
#include "OpenFileLimit.h"

#include <sys/resource.h>

#include <algorithm>

namespace kelvane::OpenFileLimit {

quint64 current()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return quint64(limit.rlim_cur);
}

quint64 ensure(quint64 needed)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY || quint64(limit.rlim_cur) >= needed)
        return quint64(limit.rlim_cur);
    rlimit raised = limit;
    // Never asks for more than the hard limit: with 1024 soft, 4096 hard and 8192 needed, it sets
    // 4096.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t(needed) : std::min(rlim_t(needed), limit.rlim_max);
    // A refused change leaves the old limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
        return quint64(limit.rlim_cur);
    return quint64(raised.rlim_cur);
}

} // namespace kelvane::OpenFileLimit
