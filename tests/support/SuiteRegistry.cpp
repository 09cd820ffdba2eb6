#include "SuiteRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace kelvane::test::suite {

namespace {

struct Entry
{
    std::string name; // the source file's name without its extension
    std::string className;
    Main main = nullptr;
};

std::vector<Entry> &entries()
{
    static std::vector<Entry> list;
    return list;
}

std::string baseName(const char *file)
{
    std::string name(file);
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (const auto dot = name.find_last_of('.'); dot != std::string::npos)
        name.erase(dot);
    return name;
}

void printList(FILE *to)
{
    for (const Entry &e : entries())
        std::fprintf(to, "%s (%s)\n", e.name.c_str(), e.className.c_str());
}

// Two sources with one class name would merge their inline members into one class: the program
// refuses to run rather than run the wrong slots.
bool namesAreUnique()
{
    bool unique = true;
    const auto &list = entries();
    for (size_t i = 0; i < list.size(); ++i)
        for (size_t j = i + 1; j < list.size(); ++j)
            if (list[i].name == list[j].name || list[i].className == list[j].className) {
                std::fprintf(stderr, "%s and %s share a name (%s, %s): move one to another folder or rename it\n",
                             list[i].name.c_str(), list[j].name.c_str(), list[i].className.c_str(),
                             list[j].className.c_str());
                unique = false;
            }
    return unique;
}

// Set while a class runs, for a test that runs its own program again with arguments of its own
// (QCoreApplication::applicationFilePath() is the folder's program).
constexpr const char *kRunningClass = "KELVANE_SUITE_CLASS";

int runAlone(const Entry &e, int argc, char **argv)
{
    ::setenv(kRunningClass, e.name.c_str(), 1);
    // argv[0] names the class's own source, so the application name (and with it the temporary
    // and standard paths the test sees) is the same as when every file was a program.
    std::string self(argv[0]);
    const auto slash = self.find_last_of('/');
    self = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + e.name;
    std::vector<char *> args{self.data()};
    for (int i = 2; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    return e.main(int(args.size()) - 1, args.data());
}

// Each class in a child process of its own: nothing one leaves behind reaches the next.
int runEach(char *program)
{
    int failed = 0;
    for (const Entry &e : entries()) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            char *args[] = {program, const_cast<char *>(e.name.c_str()), nullptr};
            ::execv("/proc/self/exe", args);
            std::perror("execv");
            ::_exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "FAILED: %s\n", e.name.c_str());
            ++failed;
        }
    }
    std::fprintf(stderr, "%d of %zu test classes failed\n", failed, entries().size());
    return failed ? 1 : 0;
}

} // namespace

bool add(const char *file, const char *className, Main main)
{
    entries().push_back(Entry{baseName(file), className, main});
    return true;
}

int run(int argc, char **argv)
{
    if (!namesAreUnique())
        return 3;
    if (argc < 2)
        return runEach(argv[0]);
    if (std::strcmp(argv[1], "--list") == 0) {
        printList(stdout);
        return 0;
    }
    for (const Entry &e : entries())
        if (e.name == argv[1] || e.className == argv[1])
            return runAlone(e, argc, argv);
    // Started again by the class running in the parent: every argument is the class's.
    if (const char *running = std::getenv(kRunningClass)) {
        for (const Entry &e : entries())
            if (e.name == running) {
                std::vector<char *> args{argv[0], const_cast<char *>(e.name.c_str())};
                args.insert(args.end(), argv + 1, argv + argc);
                args.push_back(nullptr);
                return runAlone(e, int(args.size()) - 1, args.data());
            }
    }
    std::fprintf(stderr, "usage: %s [test] [QtTest options]; no test named \"%s\" here, only:\n", argv[0], argv[1]);
    printList(stderr);
    return 2;
}

} // namespace kelvane::test::suite
