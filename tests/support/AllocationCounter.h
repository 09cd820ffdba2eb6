#pragma once

// Counts the bytes the program holds on the C heap (operator new, QByteArray, QString and the
// rest all end in malloc) and their peak since the last reset. Include in exactly one source
// file of a test program: it interposes the program's malloc family over glibc's own.

#include <atomic>
#include <cerrno>
#include <cstddef>

#include <malloc.h>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *p);
}

namespace kelvane::test::allocations {

inline std::atomic<long long> live{0};
inline std::atomic<long long> peak{0};

inline void *added(void *p)
{
    if (!p)
        return p;
    const auto size = static_cast<long long>(malloc_usable_size(p));
    const long long now = live.fetch_add(size) + size;
    long long seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return p;
}

inline void removed(void *p)
{
    if (p)
        live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

// The peak from now on starts at what is held now; returns that.
inline long long resetPeak()
{
    const long long now = live.load();
    peak.store(now);
    return now;
}
// The most held at once since the reset, above what was held at it.
inline long long peakAbove(long long base) { return peak.load() - base; }

} // namespace kelvane::test::allocations

extern "C" {
void *malloc(std::size_t size) { return kelvane::test::allocations::added(__libc_malloc(size)); }
void *calloc(std::size_t count, std::size_t size)
{
    return kelvane::test::allocations::added(__libc_calloc(count, size));
}
void *realloc(void *p, std::size_t size)
{
    kelvane::test::allocations::removed(p);
    void *moved = __libc_realloc(p, size);
    if (!moved && size != 0) {
        kelvane::test::allocations::added(p); // the old block stays
        return nullptr;
    }
    return kelvane::test::allocations::added(moved);
}
void free(void *p)
{
    kelvane::test::allocations::removed(p);
    __libc_free(p);
}
void *memalign(std::size_t alignment, std::size_t size)
{
    return kelvane::test::allocations::added(__libc_memalign(alignment, size));
}
void *aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void **out, std::size_t alignment, std::size_t size)
{
    void *p = memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}
