// A stand-in for the claude command-line tool, driven by a scenario file.
//
// The scenario is the file named by FAKE_CLAUDE_SCENARIO; what the program saw and got is
// appended to FAKE_CLAUDE_RECORD (default: the scenario path + ".record"), one line per fact,
// fields separated by tabs, with "\\", "\t" and "\n" escaped. It first records its arguments
// ("argv"), its environment ("env", one K=V each), its working folder ("cwd") and, when it was given --mcp-config with a
// file, that file's permission bits ("config-mode", octal) and text ("config").
//
// Scenario lines (empty lines and lines starting with # are skipped):
//   out TEXT                 TEXT and a line feed on standard output
//   err TEXT                 the same on standard error
//   read                     one standard-input line: "stdin<TAB>line", or "stdin-eof"
//   read-all                 every line until end of input, then "stdin-eof"
//   approve LABEL TOOL JSON  calls the approval server's approve tool and records
//                            "reply<TAB>LABEL<TAB>text of the tool result" (or "reply-error")
//   host-exec LABEL COMMAND  the same with the host_exec tool
//   check-conflict LABEL JSON the same with the check_conflict tool, JSON its arguments
//   approve& / host-exec&    the same on a thread of its own; "join" waits for all of them
//   sleep MS                 pause
//   append PATH TEXT         TEXT and a line feed at the end of the file PATH (made when missing;
//                            mode 0666 before the umask, as the tool's writes are)
//   read-file LABEL PATH     records "file<TAB>LABEL<TAB>text" or "file-error<TAB>LABEL<TAB>reason"
//   with-token TOKEN         later tool calls send TOKEN as their bearer token ("-": the configuration's)
// A PATH starting with $NAME starts with the value of the environment variable NAME instead.
//   touch PATH               makes the file PATH when missing
//   sh COMMAND               runs COMMAND with /bin/sh in the working folder, as the tool's Bash
//                            does; "sh-failed<TAB>status" when it does not succeed
//   wait-for PATH MS         waits until PATH exists, at most MS; "wait-timeout<TAB>PATH" when it did not
//   ignore-int               ignore SIGINT from now on
//   on-int CODE              on SIGINT record "sigint" and exit with CODE
//   exit CODE                exit with CODE
//   kill SIGNAL              send the signal to itself
// At the end of the scenario the program exits with 0.
#include "Domain/JSONValue.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

#if defined(__SANITIZE_ADDRESS__)
// In a sanitizer build the stand-in also runs inside sandbox containers, whose environment has
// none of the test's settings; the leak check cannot run there and would fail every exit.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
#endif

namespace {

using kelvane::JSONValue;

std::mutex g_recordMutex;
int g_recordFD = -1;
int g_onIntCode = -1;

std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

void writeAll(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

void record(const std::vector<std::string> &fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '\t';
        line += escape(fields[i]);
    }
    line += '\n';
    std::lock_guard lock(g_recordMutex);
    writeAll(g_recordFD, line);
}

void onInterrupt(int)
{
    static const char line[] = "sigint\n";
    writeAll(g_recordFD, std::string(line, sizeof line - 1));
    ::_exit(g_onIntCode);
}

struct Endpoint
{
    std::string host;
    int port = 0;
    std::string path;
    std::string authorization;
};

Endpoint g_endpoint;

bool readEndpoint(const std::string &configPath)
{
    std::ifstream in(configPath, std::ios::binary);
    if (!in)
        return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct stat st {};
    if (::stat(configPath.c_str(), &st) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
        record({"config-mode", mode});
    }
    record({"config", text});
    const auto config = JSONValue::tryParse(QByteArray::fromStdString(text));
    if (!config)
        return false;
    const auto server = (*config)["mcpServers"].value_or(JSONValue())["kelvane"].value_or(JSONValue());
    const QString url = server["url"].value_or(JSONValue()).stringValue().value_or(QString());
    const QString auth = server["headers"].value_or(JSONValue())["Authorization"].value_or(JSONValue()).stringValue().value_or(QString());
    // http://HOST:PORT/PATH
    if (!url.startsWith(QLatin1String("http://")))
        return false;
    const QString rest = url.mid(7);
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    const QString hostPort = rest.left(slash);
    const qsizetype colon = hostPort.lastIndexOf(QLatin1Char(':'));
    g_endpoint.host = hostPort.left(colon).toStdString();
    g_endpoint.port = hostPort.mid(colon + 1).toInt();
    g_endpoint.path = slash < 0 ? std::string("/") : rest.mid(slash).toStdString();
    g_endpoint.authorization = auth.toStdString();
    return true;
}

// One JSON-RPC tools/call over a fresh connection; the text of the tool result, or nothing.
std::optional<std::string> callTool(const std::string &tool, const JSONValue &arguments)
{
    static std::atomic<int> nextID{1};
    const JSONValue body = JSONValue::object({
        {QStringLiteral("jsonrpc"), "2.0"},
        {QStringLiteral("id"), nextID++},
        {QStringLiteral("method"), "tools/call"},
        {QStringLiteral("params"), JSONValue::object({{QStringLiteral("name"), QString::fromStdString(tool)},
                                                      {QStringLiteral("arguments"), arguments}})},
    });
    const std::string payload = body.canonicalString().toStdString();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(g_endpoint.port));
    if (::inet_pton(AF_INET, g_endpoint.host.c_str(), &address.sin_addr) != 1
        || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string request = "POST " + g_endpoint.path + " HTTP/1.1\r\nHost: " + g_endpoint.host
                          + "\r\nContent-Type: application/json\r\nAuthorization: " + g_endpoint.authorization
                          + "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
    writeAll(fd, request);
    std::string response;
    char buffer[4096];
    size_t bodyStart = std::string::npos;
    size_t contentLength = 0;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        response.append(buffer, size_t(n));
        if (bodyStart == std::string::npos) {
            const size_t end = response.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            bodyStart = end + 4;
            std::string head = response.substr(0, end);
            for (char &c : head)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            const size_t at = head.find("content-length:");
            if (at != std::string::npos)
                contentLength = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        }
        if (response.size() >= bodyStart + contentLength)
            break;
    }
    ::close(fd);
    if (bodyStart == std::string::npos)
        return std::nullopt;
    const auto reply = JSONValue::tryParse(QByteArray::fromStdString(response.substr(bodyStart, contentLength)));
    if (!reply)
        return std::nullopt;
    const auto content = (*reply)["result"].value_or(JSONValue())["content"].value_or(JSONValue()).at(0);
    if (!content)
        return response.substr(bodyStart);
    return (*content)["text"].value_or(JSONValue()).stringValue().value_or(QString()).toStdString();
}

void runTool(const std::string &label, const std::string &tool, const JSONValue &arguments)
{
    const auto text = callTool(tool, arguments);
    if (text)
        record({"reply", label, *text});
    else
        record({"reply-error", label});
}

// $NAME at the start of a path stands for the variable's value.
std::string expanded(const std::string &path)
{
    if (path.empty() || path[0] != '$')
        return path;
    const size_t slash = path.find('/');
    const std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const char *value = std::getenv(name.c_str());
    return std::string(value ? value : "") + (slash == std::string::npos ? std::string() : path.substr(slash));
}

// The first word and the rest of a line.
std::pair<std::string, std::string> split(const std::string &line)
{
    const size_t space = line.find(' ');
    if (space == std::string::npos)
        return {line, std::string()};
    return {line.substr(0, space), line.substr(space + 1)};
}

} // namespace

int main(int argc, char **argv)
{
    const char *scenarioPath = std::getenv("FAKE_CLAUDE_SCENARIO");
    if (!scenarioPath) {
        std::fprintf(stderr, "fake_claude: FAKE_CLAUDE_SCENARIO is not set\n");
        return 2;
    }
    const char *recordEnv = std::getenv("FAKE_CLAUDE_RECORD");
    const std::string recordPath = recordEnv ? recordEnv : std::string(scenarioPath) + ".record";
    g_recordFD = ::open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    std::string configPath;
    for (int i = 1; i < argc; ++i) {
        record({"argv", argv[i]});
        if (!std::strcmp(argv[i], "--mcp-config") && i + 1 < argc)
            configPath = argv[i + 1];
    }
    for (char **e = environ; *e; ++e)
        record({"env", *e});
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd))
        record({"cwd", cwd});
    if (!configPath.empty())
        readEndpoint(configPath);

    std::ifstream scenario(scenarioPath);
    std::vector<std::thread> calls;
    std::string line;
    while (std::getline(scenario, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        auto [command, rest] = split(line);
        if (command == "out") {
            writeAll(1, rest + "\n");
        } else if (command == "err") {
            writeAll(2, rest + "\n");
        } else if (command == "read" || command == "read-all") {
            std::string input;
            bool got = false;
            while (std::getline(std::cin, input)) {
                record({"stdin", input});
                got = true;
                if (command == "read")
                    break;
            }
            if (!got || command == "read-all")
                record({"stdin-eof"});
        } else if (command == "approve" || command == "approve&") {
            auto [label, more] = split(rest);
            auto [tool, json] = split(more);
            const JSONValue arguments = JSONValue::object({
                {QStringLiteral("tool_name"), QString::fromStdString(tool)},
                {QStringLiteral("input"), JSONValue::parse(QByteArray::fromStdString(json))},
                {QStringLiteral("tool_use_id"), QString::fromStdString("toolu_" + label)},
            });
            if (command == "approve")
                runTool(label, "approve", arguments);
            else
                calls.emplace_back(runTool, label, "approve", arguments);
        } else if (command == "host-exec" || command == "host-exec&") {
            auto [label, shellCommand] = split(rest);
            const JSONValue arguments = JSONValue::object({{QStringLiteral("command"), QString::fromStdString(shellCommand)}});
            if (command == "host-exec")
                runTool(label, "host_exec", arguments);
            else
                calls.emplace_back(runTool, label, "host_exec", arguments);
        } else if (command == "check-conflict") {
            auto [label, json] = split(rest);
            runTool(label, "check_conflict", JSONValue::parse(QByteArray::fromStdString(json)));
        } else if (command == "join") {
            for (std::thread &call : calls)
                call.join();
            calls.clear();
        } else if (command == "sleep") {
            ::usleep(useconds_t(std::atol(rest.c_str())) * 1000);
        } else if (command == "read-file") {
            auto [label, given] = split(rest);
            const std::string path = expanded(given);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                record({"file-error", label, std::strerror(errno)});
            } else {
                std::string text;
                char chunk[4096];
                ssize_t n;
                while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
                    text.append(chunk, size_t(n));
                ::close(fd);
                record({"file", label, text});
            }
        } else if (command == "with-token") {
            static const std::string configured = g_endpoint.authorization;
            g_endpoint.authorization = rest == "-" ? configured : "Bearer " + rest;
        } else if (command == "append") {
            auto [given, text] = split(rest);
            const std::string path = expanded(given);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
            if (fd < 0) {
                record({"append-failed", path});
            } else {
                writeAll(fd, text + "\n");
                ::close(fd);
            }
        } else if (command == "sh") {
            std::fflush(nullptr);
            const int status = std::system(rest.c_str());
            if (status != 0)
                record({"sh-failed", std::to_string(status)});
        } else if (command == "touch") {
            const int fd = ::open(expanded(rest).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        } else if (command == "wait-for") {
            auto [path, limit] = split(rest);
            const long limitMs = std::atol(limit.c_str());
            bool present = false;
            for (long waited = 0; !(present = ::access(path.c_str(), F_OK) == 0) && waited < limitMs; waited += 10)
                ::usleep(10 * 1000);
            if (!present)
                record({"wait-timeout", path});
        } else if (command == "orphan") {
            // A descendant that keeps our output open after we exit, as a background job does.
            if (::fork() == 0) {
                ::usleep(useconds_t(std::atol(rest.c_str())) * 1000);
                ::_exit(0);
            }
        } else if (command == "ignore-int") {
            std::signal(SIGINT, SIG_IGN);
        } else if (command == "on-int") {
            g_onIntCode = std::atoi(rest.c_str());
            std::signal(SIGINT, onInterrupt);
        } else if (command == "exit") {
            std::fflush(nullptr);
            ::_exit(std::atoi(rest.c_str()));
        } else if (command == "kill") {
            ::kill(::getpid(), std::atoi(rest.c_str()));
            ::pause();
        } else {
            std::fprintf(stderr, "fake_claude: unknown step %s\n", command.c_str());
            return 2;
        }
    }
    for (std::thread &call : calls)
        call.join();
    return 0;
}
