// A scripted child process for process tests. Arguments are steps, run in order:
//   out:TEXT      write TEXT to stdout (no newline; "\n", "\r" and "\t" escapes understood)
//   err:TEXT      the same on stderr
//   bytes:N       write N bytes of 'x' in lines of 99 plus LF to stdout
//   errbytes:N    the same on stderr
//   ignore-term   ignore SIGTERM from now on
//   ignore-int    ignore SIGINT from now on
//   echo          copy stdin lines to stdout until EOF
//   sleep:MS      sleep MS milliseconds
//   await:PATH:MS wait until the file PATH exists, at most MS milliseconds, then write
//                 "let go" or "waited out" as a line to stdout
//   exit:N        exit with status N
//   kill:SIG      send the signal to itself
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

static std::string unescape(const char *s)
{
    std::string out;
    for (; *s; ++s) {
        if (*s == '\\' && s[1]) {
            ++s;
            switch (*s) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            default: out += '\\'; out += *s;
            }
        } else {
            out += *s;
        }
    }
    return out;
}

static void writeAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *step = argv[i];
        if (!std::strncmp(step, "out:", 4)) {
            writeAll(1, unescape(step + 4));
        } else if (!std::strncmp(step, "err:", 4)) {
            writeAll(2, unescape(step + 4));
        } else if (!std::strncmp(step, "bytes:", 6) || !std::strncmp(step, "errbytes:", 9)) {
            const bool toStderr = step[0] == 'e';
            long n = std::atol(std::strchr(step, ':') + 1);
            std::string line(99, 'x');
            line += '\n';
            std::string chunk;
            while (n > 0) {
                const long take = n < 100 ? n : 100;
                chunk.assign(line, 0, static_cast<size_t>(take));
                writeAll(toStderr ? 2 : 1, chunk);
                n -= take;
            }
        } else if (!std::strcmp(step, "ignore-term")) {
            std::signal(SIGTERM, SIG_IGN);
        } else if (!std::strcmp(step, "ignore-int")) {
            std::signal(SIGINT, SIG_IGN);
        } else if (!std::strcmp(step, "echo")) {
            char buf[4096];
            while (std::fgets(buf, sizeof buf, stdin)) {
                writeAll(1, buf);
            }
        } else if (!std::strncmp(step, "sleep:", 6)) {
            ::usleep(static_cast<useconds_t>(std::atol(step + 6)) * 1000);
        } else if (!std::strncmp(step, "await:", 6)) {
            const char *limit = std::strrchr(step, ':');
            const std::string path(step + 6, limit);
            long left = std::atol(limit + 1);
            while (::access(path.c_str(), F_OK) != 0 && left > 0) {
                ::usleep(10 * 1000);
                left -= 10;
            }
            writeAll(1, ::access(path.c_str(), F_OK) == 0 ? "let go\n" : "waited out\n");
        } else if (!std::strncmp(step, "exit:", 5)) {
            return std::atoi(step + 5);
        } else if (!std::strncmp(step, "kill:", 5)) {
            ::kill(::getpid(), std::atoi(step + 5));
        }
    }
    return 0;
}
