// A stand-in for the codex command-line tool (both `codex exec --json` and `codex app-server`),
// driven by a scenario file.
//
// The scenario is the file named by FAKE_CODEX_SCENARIO; what the program saw is appended to
// FAKE_CODEX_RECORD (default: the scenario path + ".record"), one line per fact, fields
// separated by tabs, with "\\", "\t" and "\n" escaped: its arguments ("argv", one each), its
// environment ("env", one K=V each), its working folder ("cwd"), its process id ("pid"), every
// standard-input line it
// read ("in") and the end of its input ("stdin-eof").
//
// Scenario lines (empty lines and lines starting with # are skipped):
//   out TEXT             TEXT and a line feed on standard output
//   err TEXT             the same on standard error
//   err-lines N          "stderr line 1" … "stderr line N" on standard error
//   expect METHOD        reads input lines until a message with that method; its id is kept
//   reply JSON           {"id": <kept id>, "result": JSON} on standard output
//   reply-error CODE MSG {"id": <kept id>, "error": {"code": CODE, "message": MSG}}
//   await-reply ID       reads input lines until the answer to our request ID
//   read-rest            reads input lines until its end
//   sleep MS             pause
//   ignore-term          ignore SIGTERM from now on
//   on-int CODE          on SIGINT record "sigint" and exit with CODE (records "on-int" once set)
//   hang                 wait for a signal for ever
//   exit CODE            exit with CODE
//   kill SIGNAL          send the signal to itself
// The end of input while reading records "stdin-eof" and exits with 0; so does the end of the
// scenario.
#include "Domain/JSONValue.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using kelvane::JSONValue;

int g_recordFD = -1;
volatile sig_atomic_t g_onIntCode = -1;

std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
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
    writeAll(g_recordFD, line);
}

void onInterrupt(int)
{
    const int code = g_onIntCode;
    if (code >= 0) {
        writeAll(g_recordFD, "sigint\n");
        ::_exit(code);
    }
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
}

void print(int fd, const std::string &text)
{
    writeAll(fd, text + "\n");
}

// One input line, recorded; absent at the end of input (recorded too).
std::optional<std::string> readLine()
{
    std::string line;
    if (!std::getline(std::cin, line)) {
        record({"stdin-eof"});
        return std::nullopt;
    }
    record({"in", line});
    return line;
}

[[noreturn]] void endOfInput()
{
    std::exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    const char *scenarioPath = std::getenv("FAKE_CODEX_SCENARIO");
    if (!scenarioPath) {
        std::fprintf(stderr, "fake_codex: FAKE_CODEX_SCENARIO is not set\n");
        return 64;
    }
    const char *recordEnv = std::getenv("FAKE_CODEX_RECORD");
    const std::string recordPath = recordEnv ? recordEnv : std::string(scenarioPath) + ".record";
    g_recordFD = ::open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_recordFD < 0)
        return 65;
    for (int i = 1; i < argc; ++i)
        record({"argv", argv[i]});
    for (char **e = environ; *e; ++e)
        record({"env", *e});
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd))
        record({"cwd", cwd});
    record({"pid", std::to_string(::getpid())});

    std::ifstream scenario(scenarioPath);
    std::string keptID = "null";
    std::string step;
    while (std::getline(scenario, step)) {
        if (step.empty() || step[0] == '#')
            continue;
        const size_t space = step.find(' ');
        const std::string command = step.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : step.substr(space + 1);
        if (command == "out") {
            print(1, rest);
        } else if (command == "err") {
            print(2, rest);
        } else if (command == "err-lines") {
            for (int i = 1; i <= std::atoi(rest.c_str()); ++i)
                print(2, "stderr line " + std::to_string(i));
        } else if (command == "expect") {
            while (true) {
                const std::optional<std::string> line = readLine();
                if (!line)
                    endOfInput();
                const std::optional<JSONValue> message = JSONValue::tryParse(QByteArray::fromStdString(*line));
                if (!message)
                    continue;
                const std::optional<JSONValue> method = (*message)["method"];
                if (method && method->stringValue() == QString::fromStdString(rest)) {
                    const std::optional<JSONValue> id = (*message)["id"];
                    keptID = id ? id->encodedData().toStdString() : "null";
                    break;
                }
            }
        } else if (command == "reply") {
            print(1, "{\"id\":" + keptID + ",\"result\":" + rest + "}");
        } else if (command == "reply-error") {
            const size_t gap = rest.find(' ');
            const std::string code = rest.substr(0, gap);
            const std::string text = gap == std::string::npos ? std::string() : rest.substr(gap + 1);
            print(1, "{\"id\":" + keptID + ",\"error\":{\"code\":" + code + ",\"message\":"
                         + JSONValue(QString::fromStdString(text)).encodedData().toStdString() + "}}");
        } else if (command == "await-reply") {
            const double wanted = std::atof(rest.c_str());
            while (true) {
                const std::optional<std::string> line = readLine();
                if (!line)
                    endOfInput();
                const std::optional<JSONValue> message = JSONValue::tryParse(QByteArray::fromStdString(*line));
                if (!message || (*message)["method"])
                    continue;
                const std::optional<JSONValue> id = (*message)["id"];
                if (id && id->numberValue() == wanted)
                    break;
            }
        } else if (command == "read-rest") {
            while (readLine()) {
            }
        } else if (command == "sleep") {
            ::usleep(useconds_t(std::atoi(rest.c_str())) * 1000);
        } else if (command == "ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (command == "on-int") {
            g_onIntCode = std::atoi(rest.c_str());
            ::signal(SIGINT, onInterrupt);
            record({"on-int", rest});
        } else if (command == "hang") {
            while (true)
                ::pause();
        } else if (command == "exit") {
            return std::atoi(rest.c_str());
        } else if (command == "kill") {
            ::kill(::getpid(), std::atoi(rest.c_str()));
            ::pause();
        } else {
            std::fprintf(stderr, "fake_codex: unknown step %s\n", command.c_str());
            return 66;
        }
    }
    return 0;
}
