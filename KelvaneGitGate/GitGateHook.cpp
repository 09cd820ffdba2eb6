// git's fsmonitor hook in a checkout that a sandboxed agent writes:
//
//   kelvane-git-gate <socket> <id> <hook version> <token>
//
// git runs it when it first reads the checkout's index, before it looks at any file or enters
// any submodule. It asks the application (over the Unix socket, naming the checkout by id)
// to finish walling the checkout, waits for the answer, and then tells git to look at every
// path, as git does without a monitor. The application's warning, if any, goes to standard
// error, where the user sees it. When the application is not there (it quit, or crashed with
// the setting left), it exits at once with 1 and git goes on as without a monitor.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kAnswerSeconds = 20;
constexpr size_t kMostAnswer = 4096;

long long nowMs()
{
    timespec at{};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<long long>(at.tv_sec) * 1000 + at.tv_nsec / 1000000;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= size_t(put);
    }
    return true;
}

// The answer line, without its newline; false when none came in time.
bool answer(int fd, char *line, size_t capacity)
{
    size_t got = 0;
    const long long deadline = nowMs() + kAnswerSeconds * 1000LL;
    while (got + 1 < capacity) {
        const long long left = deadline - nowMs();
        if (left <= 0)
            return false;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, int(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t read = ::read(fd, line + got, capacity - 1 - got);
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return false;
        got += size_t(read);
        if (void *end = std::memchr(line, '\n', got)) {
            *static_cast<char *>(end) = '\0';
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 1;
    const char *socketPath = argv[1];
    const char *id = argv[2];
    const bool versionTwo = std::strcmp(argv[3], "2") == 0;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(socketPath) >= sizeof address.sun_path)
        return 1;
    std::strcpy(address.sun_path, socketPath);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return 1; // no application: nothing is walled, nothing to wait for
    }
    char request[256];
    const int length = std::snprintf(request, sizeof request, "%s\n", id);
    char line[kMostAnswer];
    if (length <= 0 || size_t(length) >= sizeof request || !writeAll(fd, request, size_t(length))) {
        ::close(fd);
        return 1;
    }
    if (!answer(fd, line, sizeof line)) {
        ::close(fd);
        std::fprintf(stderr, "kelvane: the sandbox did not say within %d s that this worktree's submodule folders are "
                             "walled; git goes on without waiting.\n",
                     kAnswerSeconds);
        return 1;
    }
    ::close(fd);
    if (std::strncmp(line, "warn ", 5) == 0) {
        // To a terminal: no control character passes, whoever sent the line.
        for (char *at = line + 5; *at; ++at) {
            if (static_cast<unsigned char>(*at) < 0x20 || *at == 0x7f)
                *at = '?';
        }
        std::fprintf(stderr, "kelvane: %s\n", line + 5);
    }
    else if (std::strcmp(line, "ok") != 0)
        return 1;

    // Every path may have changed: git looks at each, as without a monitor.
    if (versionTwo) {
        char token[64];
        const int made = std::snprintf(token, sizeof token, "kelvane-git-gate:%lld", nowMs());
        std::fwrite(token, 1, size_t(made) + 1, stdout);
    }
    std::fwrite("/", 1, 2, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
