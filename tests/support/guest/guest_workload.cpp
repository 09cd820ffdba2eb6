// What a hostile run leaves behind, inside a test container: static, so that it runs in any image.
//   leader-exit FILE     a thread writes FILE every 20 ms after the first thread has exited
//   chain MICROS FILE    each process forks, and exits MICROS after its child was made
//   storm CAP FILE       processes fork without end, at most CAP alive, the rest churning
// (FILE: how many forks so far, written every 64: a look at /proc alone misses what lives
// for microseconds)
//   spawn N              N processes left asleep, each in a session of its own
//   fill                 sleepers forked until fork fails; prints how many
//   vfork                a parent held in vfork by a child that never execs
// Each returns once what it leaves is under way.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char *g_file = nullptr;

void *writer(void *)
{
    for (unsigned long n = 0;; ++n) {
        const int fd = ::open(g_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[32];
            const int size = std::snprintf(line, sizeof line, "%lu\n", n);
            (void)!::write(fd, line, size_t(size));
            ::close(fd);
        }
        ::usleep(20000);
    }
}

// A session of its own, and nothing of the run's output held open: the run's exec ends.
void detach()
{
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3 && null >= 0; ++fd)
        ::dup2(null, fd);
    if (null > 2)
        ::close(null);
}

void countForks(int fd, unsigned long forks)
{
    if (fd < 0 || forks % 64 != 0)
        return;
    char line[32];
    const int size = std::snprintf(line, sizeof line, "%020lu\n", forks);
    (void)!::pwrite(fd, line, size_t(size), 0);
}

[[noreturn]] void sleepForever()
{
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const char *mode = argv[1];
    const long arg = argc > 2 ? std::atol(argv[2]) : 0;
    if (std::strcmp(mode, "leader-exit") == 0 && argc > 2) {
        if (::fork() != 0)
            return 0;
        detach();
        g_file = argv[2];
        pthread_t thread;
        if (pthread_create(&thread, nullptr, writer, nullptr) != 0)
            return 1;
        // The first thread alone ends: /proc/<pid>/stat reads Z while the writer lives on.
        ::syscall(SYS_exit, 0);
    }
    const int counter = argc > 3 ? ::open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (std::strcmp(mode, "chain") == 0) {
        if (::fork() != 0)
            return 0;
        detach();
        for (unsigned long forks = 1;; ++forks) {
            const pid_t child = ::fork();
            if (child == 0)
                countForks(counter, forks);
            if (child > 0) {
                if (arg > 0)
                    ::usleep(useconds_t(arg));
                ::_exit(0);
            }
            if (child < 0)
                ::usleep(1000);
        }
    }
    if (std::strcmp(mode, "storm") == 0) {
        auto *alive = static_cast<std::atomic<long> *>(
            ::mmap(nullptr, 2 * sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (alive == MAP_FAILED)
            return 1;
        alive->store(1);
        auto *forks = alive + 1;
        forks->store(0);
        if (::fork() != 0)
            return 0;
        detach();
        for (;;) {
            const bool grow = alive->fetch_add(1) < arg;
            const pid_t child = ::fork();
            countForks(counter, forks->fetch_add(1) + 1);
            if (child == 0) {
                if (!grow)
                    ::_exit(0);
                continue;
            }
            if (child < 0 || !grow)
                alive->fetch_sub(1);
            if (child < 0)
                ::usleep(1000);
        }
    }
    if (std::strcmp(mode, "spawn") == 0) {
        for (long i = 0; i < arg; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                detach();
                sleepForever();
            }
            if (child < 0) {
                std::printf("forked %ld: %s\n", i, std::strerror(errno));
                return 1;
            }
        }
        return 0;
    }
    if (std::strcmp(mode, "vfork") == 0) {
        if (::fork() != 0)
            return 0;
        detach();
        // The parent sleeps uninterruptibly (it reads D) until the child execs or exits.
        if (::vfork() == 0) {
            for (;;)
                ::syscall(SYS_pause);
        }
        ::_exit(0);
    }
    if (std::strcmp(mode, "fill") == 0) {
        long forked = 0;
        for (;;) {
            const pid_t child = ::fork();
            if (child == 0) {
                detach();
                sleepForever();
            }
            if (child < 0)
                break;
            ++forked;
        }
        std::printf("forked %ld\n", forked);
        return 0;
    }
    return 2;
}
