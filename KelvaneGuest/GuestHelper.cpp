// Runs inside a sandbox container, with libc alone.
//
//   kelvane-guest init            PID 1: reaps every process it adopts; ends on a TERM sent from
//                                 outside the container (or on KILL).
//   kelvane-guest end <seconds>   As the run's guest user: ends every process of that user in the
//                                 container and prints what it ended and what still lives.
//
// The ending asks the kernel rather than racing /proc: kill(-1) reaches every process this user
// may signal in the PID namespace under the task list's lock (PID 1 and the caller excepted),
// and a fork cannot complete while its parent has a signal pending, so after kill(-1, SIGSTOP)
// nothing new runs; the stopped set is listed (every task, so a group whose first thread
// exited still counts), then killed with kill(-1, SIGKILL), pass after pass until nothing lives.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int initMain()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // Not a terminal's or a parent's: nothing here reads stdin or writes a pipe anyone holds.
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        siginfo_t info;
        if (::sigwaitinfo(&set, &info) < 0)
            continue;
        // Blocked signals reach PID 1 from inside too: a guest's TERM must not end the
        // container, only one from outside it (runc kill), whose sender has no PID here.
        if ((info.si_signo == SIGTERM || info.si_signo == SIGINT) && info.si_code == SI_USER && info.si_pid == 0)
            return 0;
    }
}

long long nowMillis()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void pause(long micros)
{
    timespec ts{micros / 1000000, (micros % 1000000) * 1000};
    ::nanosleep(&ts, nullptr);
}

// The contents of a small /proc file, NUL-terminated; empty when it cannot be read.
int readSmall(const char *path, char *buffer, int size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        buffer[0] = 0;
        return 0;
    }
    int total = 0;
    while (total < size - 1) {
        const ssize_t n = ::read(fd, buffer + total, size_t(size - 1 - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += int(n);
    }
    ::close(fd);
    buffer[total] = 0;
    return total;
}

bool numeric(const char *name)
{
    if (!*name)
        return false;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// The real user id from /proc/<pid>/status; -1 when gone.
long long realUid(const char *pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/status", pid);
    char status[4096];
    readSmall(path, status, sizeof status);
    const char *line = std::strstr(status, "\nUid:");
    return line ? std::strtoll(line + 5, nullptr, 10) : -1;
}

// The state letter and start time of a task's stat line.
bool taskState(const char *path, char *state, unsigned long long *start)
{
    char stat[1024];
    if (readSmall(path, stat, sizeof stat) == 0)
        return false;
    const char *close = std::strrchr(stat, ')');
    if (!close || !close[1] || !close[2])
        return false;
    *state = close[2];
    // Field 22 (starttime), counted from field 3 (the state).
    const char *field = close + 2;
    for (int i = 3; i < 22 && field; ++i) {
        field = std::strchr(field, ' ');
        if (field)
            ++field;
    }
    *start = field ? std::strtoull(field, nullptr, 10) : 0;
    return true;
}

struct Process
{
    int pid;
    unsigned long long start;
    bool running; // a live task not (yet) stopped, nor asleep in the kernel
    char name[17];
};

constexpr int kMostProcesses = 1 << 16;
Process g_found[kMostProcesses];
Process g_ended[kMostProcesses];
int g_endedCount = 0;

// Every process of uid in this PID namespace with a task that is not a zombie, but this one
// and PID 1.
int liveProcesses(long long uid, Process *out)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return -1;
    const int self = ::getpid();
    int count = 0;
    while (dirent *entry = ::readdir(proc)) {
        if (!numeric(entry->d_name))
            continue;
        const int pid = std::atoi(entry->d_name);
        if (pid == 1 || pid == self || realUid(entry->d_name) != uid)
            continue;
        char path[96];
        std::snprintf(path, sizeof path, "/proc/%s/task", entry->d_name);
        DIR *tasks = ::opendir(path);
        if (!tasks)
            continue;
        bool live = false;
        bool running = false;
        while (dirent *task = ::readdir(tasks)) {
            if (!numeric(task->d_name))
                continue;
            char taskPath[160];
            std::snprintf(taskPath, sizeof taskPath, "/proc/%s/task/%s/stat", entry->d_name, task->d_name);
            char state = 0;
            unsigned long long ignored = 0;
            if (!taskState(taskPath, &state, &ignored) || state == 'Z' || state == 'X' || state == 'x')
                continue;
            live = true;
            // Asleep uninterruptibly (a parent held in vfork reads D until its stopped child
            // goes), it takes its pending stop before it next runs: waiting on it gains nothing.
            if (state != 'T' && state != 't' && state != 'D')
                running = true;
        }
        ::closedir(tasks);
        if (!live || count >= kMostProcesses)
            continue;
        Process &p = out[count++];
        p.pid = pid;
        p.running = running;
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        char state = 0;
        taskState(path, &state, &p.start);
        std::snprintf(path, sizeof path, "/proc/%s/comm", entry->d_name);
        char comm[64];
        readSmall(path, comm, sizeof comm);
        int n = 0;
        for (const char *c = comm; *c && *c != '\n' && n < 16; ++c)
            p.name[n++] = (*c > ' ' && *c < 127) ? *c : '?';
        p.name[n] = 0;
    }
    ::closedir(proc);
    return count;
}

void recordEnded(const Process *found, int count)
{
    for (int i = 0; i < count; ++i) {
        bool known = false;
        for (int j = 0; j < g_endedCount && !known; ++j)
            known = g_ended[j].pid == found[i].pid && g_ended[j].start == found[i].start;
        if (!known && g_endedCount < kMostProcesses)
            g_ended[g_endedCount++] = found[i];
    }
}

int endMain(int seconds)
{
    const long long uid = ::getuid();
    const long long deadline = nowMillis() + seconds * 1000LL;
    int alive = 0;
    constexpr int kMostPasses = 64;
    for (int pass = 0; pass < kMostPasses; ++pass) {
        ::kill(-1, SIGSTOP);
        // Until every listed task has taken its stop: then the list is exact. A SIGCONT sent
        // meanwhile by one not yet stopped is answered by stopping again.
        int count = 0;
        for (long micros = 200;; micros = micros < 20000 ? micros * 2 : micros) {
            count = liveProcesses(uid, g_found);
            bool running = false;
            for (int i = 0; i < count && !running; ++i)
                running = g_found[i].running;
            if (!running || nowMillis() >= deadline)
                break;
            ::kill(-1, SIGSTOP);
            pause(micros);
        }
        if (count <= 0) {
            alive = count < 0 ? -1 : 0;
            break;
        }
        recordEnded(g_found, count);
        ::kill(-1, SIGKILL);
        // Gone once each is a zombie (PID 1 reaps them) or reaped.
        for (long micros = 200;; micros = micros < 20000 ? micros * 2 : micros) {
            alive = liveProcesses(uid, g_found);
            if (alive <= 0 || nowMillis() >= deadline)
                break;
            ::kill(-1, SIGKILL);
            pause(micros);
        }
        if (nowMillis() >= deadline)
            break;
        // Once none is left, one more pass: it finds none, or what a start from outside made.
    }
    std::printf("ended %d\n", g_endedCount);
    // A few names are enough to say what they were.
    int shown = 0;
    for (int i = 0; i < g_endedCount && shown < 64; ++i) {
        bool before = false;
        for (int j = 0; j < i && !before; ++j)
            before = std::strcmp(g_ended[j].name, g_ended[i].name) == 0;
        if (!before) {
            std::printf("name %s\n", g_ended[i].name);
            ++shown;
        }
    }
    std::printf("alive %d\n", alive);
    return alive == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "init") == 0)
        return initMain();
    if (argc >= 2 && std::strcmp(argv[1], "end") == 0) {
        const int seconds = argc >= 3 ? std::atoi(argv[2]) : 5;
        return endMain(seconds > 0 && seconds <= 600 ? seconds : 5);
    }
    std::fprintf(stderr, "usage: kelvane-guest init | end [seconds]\n");
    return 2;
}
