/*
 * Starts real processes and checks their output, exit status, standard input, signals and process
 * groups. Small coroutines turn a stream or an exit into a task that awaitWithin bounds in time,
 * and launch() rethrows a failed start so that tests can catch it. initTestCase sets SHELL and
 * PATH before the first launch, because the PATH a child gets is built from them. Children are
 * either /bin/sh scripts or a helper program that carries out a list of steps in order. Whether a
 * process is alive is read from /proc, which ties these tests to Linux.
 */
#include "Await.h"
#include "Process/BackendError.h"
#include "Process/LoginShellPATH.h"
#include "Process/PosixSpawn.h"
#include "Process/ProcessHost.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QtTest>

#include <csignal>
#include <sys/wait.h>
#include <system_error>

using namespace kelvane;
using namespace kelvane::test;
using namespace std::chrono_literals;

namespace {

// The handle is taken by value: the coroutine frame holds it, and so the stream reference below
// stays valid while the task is suspended. The stream ends when no process holds the pipe's write
// end any more or when our read end is closed, so this can outlast the child itself.
QCoro::Task<QByteArrayList> readToEnd(std::shared_ptr<ProcessHandle> handle, bool fromStderr)
{
    QByteArrayList lines;
    ProcessHandle::LineStream &stream = fromStderr ? handle->stderrLines() : handle->stdoutLines();
    while (true) {
        std::optional<QByteArray> line = co_await stream.next();
        if (!line)
            break;
        lines << *line;
    }
    co_return lines;
}

// Takes one line and leaves the rest in the stream, so a later readToEnd() continues after it. An
// empty optional means that the stream has ended.
QCoro::Task<std::optional<QByteArray>> nextLine(std::shared_ptr<ProcessHandle> handle)
{
    std::optional<QByteArray> line = co_await handle->stdoutLines().next();
    co_return line;
}

QCoro::Task<qint32> waitFor(std::shared_ptr<ProcessHandle> handle)
{
    const qint32 status = co_await handle->wait();
    co_return status;
}

// A launch that fails throws its own error. One that does not finish marks the test as failed and
// returns null; qFail() does not leave the calling test, which is why callers check the handle
// with QVERIFY.
std::shared_ptr<ProcessHandle> launch(ProcessHost &host, const ProcessSpec &spec)
{
    auto outcome = awaitWithin(host.launch(spec), 10000);
    if (!outcome.finished) {
        QTest::qFail("launch did not finish", __FILE__, __LINE__);
        return nullptr;
    }
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    return *outcome.value;
}

// Steps run from first to last, and their text uses escapes that the helper resolves: "out:a\\nb"
// prints a, a line feed and b. Standard input is closed unless a test asks for a pipe.
ProcessSpec helper(QStringList steps, StdinMode stdinMode = StdinMode::closed)
{
    return ProcessSpec(helperPath(QStringLiteral("test_child")), std::move(steps), QDir::tempPath(), {}, stdinMode);
}

ProcessSpec shell(const QString &script, Environment env = {})
{
    return ProcessSpec(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, QDir::tempPath(), std::move(env),
                       StdinMode::closed);
}

enum class ChildOperation { Terminate, InterruptThenKill, KillGroupAfter };

// Running, and not a zombie that nobody reaped yet.
bool running(pid_t pid)
{
    // Signal 0 delivers nothing and just tests whether the process can be signalled. It succeeds
    // for a zombie too, so the state has to be read as well.
    if (::kill(pid, 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The line reads "pid (name) state ...", and the name may itself contain brackets and spaces,
    // so the last ')' is the one that counts. In "42 (a) b) Z 1" it is the one after b, and two
    // characters on stands the Z. A line without a bracket counts as running.
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) != "Z";
}

// The shell that watches a group, found by its arguments; -1 when there is none.
pid_t groupWatcher(pid_t group)
{
    // The arguments in cmdline end with a zero byte each, so for group 4711 the file has to end in
    // the name, a zero, 4711 and a zero. The zero in front of the number keeps group 711 from
    // matching 4711.
    const QByteArray wanted = "kelvane-group-watch" + QByteArray(1, '\0') + QByteArray::number(group) + '\0';
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // A process may go between the listing and this line; the open then fails and the search
        // moves on.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().endsWith(wanted) && running(pid))
            return pid;
    }
    return -1;
}

} // namespace

// Lets a test table hold the enum in a column. The macro specialises a template and has to stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(ChildOperation)

class TestProcessChild final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void output_data();
    void output();
    void nameNotOnPath();
    void spawnFailure_data();
    void spawnFailure();
    void writeAndCloseStdin();
    void stdinClosedMode();
    void writeToEndedChild();
    void writeNeverBlocks();
    void waitersShareTheStatus();
    void megabytesOnBothStreams();
    void pipesAreNotInherited();
    void outputToAFile_data();
    void outputToAFile();
    void descendantHoldsOutput_data();
    void descendantHoldsOutput();
    void escalation_data();
    void escalation();
    void groupEndsWithUs_data();
    void groupEndsWithUs();
    void watcherEndsWithAnAbandonedGroup();

private:
    // Held by pointer because it is built in initTestCase and dropped in cleanupTestCase, not with
    // the test object.
    std::unique_ptr<TestEnvironment> m_env;
    QTemporaryDir m_shellDir;
    ProcessHost m_host;
};

void TestProcessChild::initTestCase()
{
    m_env = std::make_unique<TestEnvironment>();
    // A login shell that adds its own folder in front and then runs the command it is given.
    const QString shellPath = m_shellDir.filePath(QStringLiteral("login-sh"));
    QFile script(shellPath);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The shell is called with an option first and the command second, hence $2. The greeting is
    // output that does not belong to the command, so whoever learns the PATH from this shell has
    // to tell the two apart.
    script.write("#!/bin/sh\necho 'Welcome back'\nPATH=/kelvane-login/bin:$PATH\nexec /bin/sh -c \"$2\"\n");
    script.close();
    // Without the execute bit the script could not be run as a shell.
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_env->setVariable("SHELL", QFile::encodeName(shellPath));
    // A fixed value makes the completed PATH in output_data predictable to the last entry.
    m_env->setVariable("PATH", QByteArray("/usr/bin:/bin"));
}

void TestProcessChild::cleanupTestCase()
{
    m_env.reset();
}

void TestProcessChild::output_data()
{
    QTest::addColumn<ProcessSpec>("spec");
    QTest::addColumn<QByteArrayList>("out");
    QTest::addColumn<QByteArrayList>("err");
    QTest::addColumn<int>("status");

    const QString tmp = QDir::tempPath();
    const QString home = m_env->home();
    // The rest after the last line feed is delivered as a line when the stream ends.
    QTest::newRow("last line without LF") << helper({"out:a\\nb"}) << QByteArrayList{"a", "b"} << QByteArrayList{} << 0;
    QTest::newRow("CR LF line ends") << helper({"out:one\\r\\ntwo\\r\\n"}) << QByteArrayList{"one", "two"}
                                     << QByteArrayList{} << 0;
    // Two line feeds at the start give two empty lines, while the one that ends "z" adds none.
    QTest::newRow("empty lines") << helper({"out:\\n\\nz\\n"}) << QByteArrayList{"", "", "z"} << QByteArrayList{} << 0;
    QTest::newRow("independent streams") << helper({"err:e1\\n", "out:o1\\n", "err:e2"}) << QByteArrayList{"o1"}
                                         << QByteArrayList{"e1", "e2"} << 0;
    QTest::newRow("exit status") << helper({"out:x\\n", "exit:3"}) << QByteArrayList{"x"} << QByteArrayList{} << 3;
    // A child ended by a signal reports 128 plus its number: 128 + 9 = 137, and 128 + 15 = 143 in
    // the next row.
    QTest::newRow("SIGKILL reads 137") << helper({"kill:9"}) << QByteArrayList{} << QByteArrayList{} << 137;
    QTest::newRow("SIGTERM reads 143") << helper({"kill:15"}) << QByteArrayList{} << QByteArrayList{} << 143;
    // printf takes octal here: \377\376 are the bytes ff fe and \300 is c0. Lines are bytes, and
    // nothing may decode or replace them.
    QTest::newRow("invalid UTF-8 unchanged")
        << shell(QStringLiteral("printf '\\377\\376a\\n\\300'")) << QByteArrayList{"\xff\xfe" "a", "\xc0"}
        << QByteArrayList{} << 0;
    QTest::newRow("name found on PATH")
        << ProcessSpec(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo via env")}, tmp, {},
                       StdinMode::closed)
        << QByteArrayList{"via env"} << QByteArrayList{} << 0;
    QTest::newRow("working directory")
        << ProcessSpec(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("pwd -P")}, QStringLiteral("/"),
                       {}, StdinMode::closed)
        << QByteArrayList{"/"} << QByteArrayList{} << 0;
    QTest::newRow("env replaces an inherited variable")
        << shell(QStringLiteral("echo \"$HOME\""), {{QStringLiteral("HOME"), QStringLiteral("/replaced")}})
        << QByteArrayList{"/replaced"} << QByteArrayList{} << 0;
    // The login shell's entries come first, then those of the spec, then a fixed list of folders.
    // From /only/here:/bin just /only/here is added, since /bin is there already.
    QTest::newRow("PATH completed from the login shell")
        << shell(QStringLiteral("echo \"$PATH\""), {{QStringLiteral("PATH"), QStringLiteral("/only/here:/bin")}})
        << QByteArrayList{("/kelvane-login/bin:/usr/bin:/bin:/only/here:" + home + "/.claude/local:/opt/homebrew/bin:"
                           "/usr/local/bin:" + home + "/.local/bin:" + home + "/.npm-global/bin:" + home + "/bin")
                              .toUtf8()}
        << QByteArrayList{} << 0;
    // We ignore SIGPIPE; a child must not inherit that, or `yes` would complain and fail.
    QTest::newRow("child has default SIGPIPE") << shell(QStringLiteral("yes | head -n 1")) << QByteArrayList{"y"}
                                                << QByteArrayList{} << 0;
}

void TestProcessChild::output()
{
    QFETCH(ProcessSpec, spec);
    QFETCH(QByteArrayList, out);
    QFETCH(QByteArrayList, err);
    QFETCH(int, status);

    auto handle = launch(m_host, spec);
    QVERIFY(handle);
    QVERIFY(handle->processID() > 0);
    // The streams are read one after the other although the child writes both at once. That cannot
    // block the child, as both pipes are drained while we wait here.
    const auto gotOut = awaitWithin(readToEnd(handle, false), 10000);
    const auto gotErr = awaitWithin(readToEnd(handle, true), 10000);
    const auto gotStatus = awaitWithin(waitFor(handle), 10000);
    QVERIFY(gotOut.finished && gotErr.finished && gotStatus.finished);
    QCOMPARE(*gotOut.value, out);
    QCOMPARE(*gotErr.value, err);
    QCOMPARE(*gotStatus.value, status);
}

void TestProcessChild::nameNotOnPath()
{
    // A bare name that is not on PATH is no launch error: the child starts, puts one line on its
    // stderr and ends with 127, the usual status for a command not found. A missing absolute path
    // fails the launch itself, as spawnFailure shows.
    auto handle = launch(m_host, ProcessSpec(QStringLiteral("kelvane-no-such-tool"), {QStringLiteral("--version")},
                                             QDir::tempPath(), {}, StdinMode::closed));
    const auto err = awaitWithin(readToEnd(handle, true), 10000);
    const auto status = awaitWithin(waitFor(handle), 10000);
    QCOMPARE(*status.value, 127);
    QCOMPARE(err.value->size(), 1);
    QVERIFY(err.value->first().contains("kelvane-no-such-tool"));
}

void TestProcessChild::spawnFailure_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("cwd");
    QTest::addColumn<QString>("description");

    const QString plainFile = m_shellDir.filePath(QStringLiteral("not-executable"));
    // The file is created without an execute bit, so the attempt to run it ends in "Permission
    // denied".
    QFile f(plainFile);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.close();

    QTest::newRow("missing executable") << QStringLiteral("/nonexistent/kelvane-tool") << QStringLiteral("/")
                                        << QStringLiteral("spawnFailed(\"/nonexistent/kelvane-tool: No such file or directory\")");
    // The system reports the same "No such file" for a missing directory as for a missing program,
    // and the message names the tool that was asked for.
    QTest::newRow("missing cwd names the tool, not env")
        << QStringLiteral("claude") << QStringLiteral("/nonexistent/kelvane-dir")
        << QStringLiteral("spawnFailed(\"claude: No such file or directory\")");
    QTest::newRow("not executable") << plainFile << QStringLiteral("/")
                                    << QStringLiteral("spawnFailed(\"%1: Permission denied\")").arg(plainFile);
}

void TestProcessChild::spawnFailure()
{
    QFETCH(QString, executable);
    QFETCH(QString, cwd);
    QFETCH(QString, description);
    try {
        (void)launch(m_host, ProcessSpec(executable, {}, cwd, {}, StdinMode::pipe));
        // QFAIL returns from the test, so this line is reached only if the launch did not throw.
        QFAIL("launch succeeded");
    } catch (const BackendError &error) {
        QCOMPARE(int(error.kind()), int(BackendError::Kind::spawnFailed));
        QCOMPARE(error.description(), description);
    }
}

void TestProcessChild::writeAndCloseStdin()
{
    // The echo step copies its input until the input ends. "done" therefore appears only after
    // closeStdin() has taken effect.
    auto handle = launch(m_host, helper({"echo", "out:done\\n"}, StdinMode::pipe));
    QVERIFY(handle);
    handle->writeLine("one");
    // The byte ff is not valid UTF-8 and has to arrive unchanged, like the empty line after it.
    handle->writeLine(QByteArray("tw\xffo", 4));
    handle->writeLine("");
    handle->closeStdin();
    // A second close has no effect and raises no error.
    handle->closeStdin();
    try {
        handle->writeLine("late");
        QFAIL("write after closeStdin succeeded");
    } catch (const BackendError &error) {
        QCOMPARE(error, BackendError::notRunning());
    }
    const auto out = awaitWithin(readToEnd(handle, false), 10000);
    QCOMPARE(*out.value, (QByteArrayList{"one", QByteArray("tw\xffo", 4), "", "done"}));
    QCOMPARE(*awaitWithin(waitFor(handle), 10000).value, 0);
}

void TestProcessChild::stdinClosedMode()
{
    // The child meets the end of input at once: echo has nothing to copy and the next step prints
    // "eof".
    auto handle = launch(m_host, helper({"echo", "out:eof\\n"}, StdinMode::closed));
    QVERIFY(handle);
    try {
        handle->writeLine("x");
        QFAIL("write to a closed standard input succeeded");
    } catch (const BackendError &error) {
        QCOMPARE(error, BackendError::notRunning());
    }
    // There is no pipe to close in this mode, and the call has to accept that.
    handle->closeStdin();
    const auto out = awaitWithin(readToEnd(handle, false), 10000);
    QCOMPARE(*out.value, QByteArrayList{"eof"});
    QCOMPARE(*awaitWithin(waitFor(handle), 10000).value, 0);
}

// Writing to a child that has gone fails with the broken pipe instead of killing us.
void TestProcessChild::writeToEndedChild()
{
    auto handle = launch(m_host, helper({"exit:0"}, StdinMode::pipe));
    QVERIFY(handle);
    // Only after the child has ended is the read end certain to be gone; a write before that could
    // still fit into the pipe.
    QCOMPARE(*awaitWithin(waitFor(handle), 10000).value, 0);
    try {
        handle->writeLine("anyone there?");
        QFAIL("write to an ended child succeeded");
    } catch (const std::system_error &error) {
        // Our own end is still open, so the failure is the system's EPIPE and not the notRunning
        // that follows closeStdin().
        QCOMPARE(error.code().value(), EPIPE);
    }
}

// Much more than a pipe holds, to a child that is not reading yet: the calls return at once
// and everything arrives in order. The child reads only once it is let go, after the calls.
void TestProcessChild::writeNeverBlocks()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString go = dir.filePath(QStringLiteral("go"));
    // A blocking write holds this thread until the child reads, which it does when it has waited out.
    auto handle = launch(m_host, helper({QStringLiteral("await:%1:30000").arg(go), "echo"}, StdinMode::pipe));
    QVERIFY(handle);
    QByteArrayList sent;
    // The lines add up to about 2 MB, while a Linux pipe holds 64 KiB by default. Nearly all of it
    // has to wait on our side until the child reads. The number in front shows up lines that are
    // lost or swapped.
    for (int i = 0; i < 2000; ++i) {
        sent << QByteArray::number(i) + ' ' + QByteArray(1000, 'w');
        handle->writeLine(sent.last());
    }
    // Closing with data still queued must not drop it: the pipe ends after the last queued line.
    handle->closeStdin();
    // Creating the file is the signal that the await step looks for; its content does not matter.
    QFile goFile(go);
    QVERIFY(goFile.open(QIODevice::WriteOnly));
    goFile.close();
    const auto out = awaitWithin(readToEnd(handle, false), 60000);
    QVERIFY(out.finished);
    // The child prints this line when it has found the file, which tells that apart from a wait
    // that ran out. value(0) gives an empty array if nothing was read, so the comparison fails
    // instead of crashing.
    QCOMPARE(out.value->value(0), QByteArray("let go"));
    QCOMPARE(out.value->size(), sent.size() + 1);
    QVERIFY(out.value->mid(1) == sent);
    QCOMPARE(*awaitWithin(waitFor(handle), 10000).value, 0);
}

void TestProcessChild::waitersShareTheStatus()
{
    auto handle = launch(m_host, helper({"sleep:100", "exit:5"}));
    QVERIFY(handle);
    auto a = waitFor(handle);
    auto b = waitFor(handle);
    auto c = waitFor(handle);
    // Three waits began while the child was still asleep. The fourth, below, begins after the exit
    // and gets the kept status within 100 ms.
    QCOMPARE(*awaitWithin(std::move(a), 10000).value, 5);
    QCOMPARE(*awaitWithin(std::move(b), 10000).value, 5);
    QCOMPARE(*awaitWithin(std::move(c), 10000).value, 5);
    QCOMPARE(*awaitWithin(waitFor(handle), 100).value, 5);
}

// The child writes all of stdout before stderr while we read stderr first: both are drained
// as they arrive, so neither pipe fills up and the child finishes.
void TestProcessChild::megabytesOnBothStreams()
{
    constexpr int kBytes = 3'000'000;
    auto handle = launch(m_host, helper({QStringLiteral("bytes:%1").arg(kBytes), QStringLiteral("errbytes:%1").arg(kBytes)}));
    QVERIFY(handle);
    const auto err = awaitWithin(readToEnd(handle, true), 30000);
    const auto out = awaitWithin(readToEnd(handle, false), 30000);
    QVERIFY(err.finished && out.finished);
    for (const QByteArrayList *lines : {&*out.value, &*err.value}) {
        // The helper writes lines of 99 x and a line feed, so 3,000,000 bytes make 30,000 lines
        // per stream.
        QCOMPARE(lines->size(), kBytes / 100);
        QVERIFY(std::all_of(lines->cbegin(), lines->cend(), [](const QByteArray &l) { return l == QByteArray(99, 'x'); }));
    }
    QCOMPARE(*awaitWithin(waitFor(handle), 10000).value, 0);
}

// A second child started while the first one's stdin pipe is open must not hold that pipe:
// closing it ends the first child at once although the second one still runs.
void TestProcessChild::pipesAreNotInherited()
{
    auto first = launch(m_host, helper({"echo"}, StdinMode::pipe));
    QVERIFY(first);
    // This child is started while our write end of the first one's stdin is open. If it inherited
    // a copy, the first child would not see the end of its input.
    auto second = launch(m_host, helper({"sleep:5000"}, StdinMode::pipe));
    QVERIFY(second);
    first->closeStdin();
    QCOMPARE(*awaitWithin(first->waitForExit(2000ms), 3000).value, true);
    QVERIFY(awaitWithin(readToEnd(first, false), 1000).finished);
    // A wait of zero only asks whether the child has ended; false shows that the first one did not
    // end thanks to the second.
    QCOMPARE(*awaitWithin(second->waitForExit(0ms), 1000).value, false);
    // Ends the second child now instead of leaving it to sleep out its five seconds.
    QVERIFY(awaitWithin(second->terminate(1000ms), 3000).finished);
}

void TestProcessChild::descendantHoldsOutput_data()
{
    QTest::addColumn<bool>("escalate");
    QTest::newRow("forceCloseStreams") << false;
    QTest::newRow("terminate ends in SIGKILL") << true;
}

// A background descendant keeps the child's stdout open after the child is gone. Once we
// killed the child, or when asked to, our read ends are closed so that the stream ends.
void TestProcessChild::descendantHoldsOutput()
{
    QFETCH(bool, escalate);
    // With escalation the shell ignores TERM and waits, so just a SIGKILL ends it; the sleep
    // inherits the ignored signal. Without it the shell exits at once with 0 and leaves the sleep
    // behind. In both cases the first line is the pid of the sleep, which holds the same stdout.
    const QString script = escalate ? QStringLiteral("trap '' TERM; sleep 30 & echo $!; wait")
                                    : QStringLiteral("sleep 30 & echo $!");
    auto handle = launch(m_host, shell(script));
    QVERIFY(handle);
    const auto first = awaitWithin(nextLine(handle), 5000);
    QVERIFY(first.finished && *first.value);
    const pid_t descendant = first.value->value().toInt();
    QVERIFY(descendant > 0);
    // Placed right after the pid is known, so that a check failing further down does not leave the
    // sleep behind.
    auto killDescendant = qScopeGuard([descendant] { ::kill(descendant, SIGKILL); });

    if (escalate) {
        QElapsedTimer clock;
        clock.start();
        QVERIFY(awaitWithin(handle->terminate(200ms), 3000).finished);
        // SIGKILL may follow only when the 200 ms have passed; the 10 ms less allow for a timer
        // that fires slightly early.
        QVERIFY(clock.elapsed() >= 190);
        QCOMPARE(*awaitWithin(waitFor(handle), 1000).value, 137);
    } else {
        QCOMPARE(*awaitWithin(waitFor(handle), 5000).value, 0);
        // The exit alone does not end the stream: the descendant still holds it.
        QVERIFY(!awaitWithin(nextLine(handle), 300).finished);
        handle->forceCloseStreams();
    }
    const auto rest = awaitWithin(readToEnd(handle, false), 2000);
    QVERIFY(rest.finished);
    // The pid line was already taken, so nothing but the end may be left.
    QVERIFY(rest.value->isEmpty());
}

void TestProcessChild::escalation_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<ChildOperation>("operation");
    QTest::addColumn<int>("graceMs");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("afterGrace"); // the child ended only once the grace had passed

    // Where the signal is honoured the grace is 20 s, so an end before the mark can only be the
    // signal's work; TERM reads 128 + 15 = 143 and INT 128 + 2 = 130. Where it is ignored, 300 ms
    // keep the test short and 137 tells of the SIGKILL.
    QTest::newRow("terminate: TERM honoured")
        << QStringList{"out:ready\\n", "sleep:30000"} << ChildOperation::Terminate << 20000 << 143 << false;
    // The ignoring step comes before "ready", so the test does not send its signal until the child
    // is set to ignore it.
    QTest::newRow("terminate: TERM ignored")
        << QStringList{"ignore-term", "out:ready\\n", "sleep:30000"} << ChildOperation::Terminate << 300 << 137 << true;
    QTest::newRow("interrupt: INT honoured")
        << QStringList{"out:ready\\n", "sleep:30000"} << ChildOperation::InterruptThenKill << 20000 << 130 << false;
    QTest::newRow("interrupt: INT ignored")
        << QStringList{"ignore-int", "out:ready\\n", "sleep:30000"} << ChildOperation::InterruptThenKill << 300 << 137
        << true;
    // A child that ends within the grace keeps its own status 4, so no signal was sent before the
    // grace was over.
    QTest::newRow("kill after: ends by itself")
        << QStringList{"out:ready\\n", "sleep:100", "exit:4"} << ChildOperation::KillGroupAfter << 20000 << 4 << false;
    QTest::newRow("kill after: killed")
        << QStringList{"ignore-term", "ignore-int", "out:ready\\n", "sleep:30000"} << ChildOperation::KillGroupAfter << 300
        << 137 << true;
}

// Whether the grace had passed is told by a mark started just before the call: it falls due no
// later than the escalation's own timer, and a busy machine delays both alike.
void TestProcessChild::escalation()
{
    QFETCH(QStringList, steps);
    QFETCH(ChildOperation, operation);
    QFETCH(int, graceMs);
    QFETCH(int, status);
    QFETCH(bool, afterGrace);

    auto handle = launch(m_host, helper(steps));
    QVERIFY(handle);
    const auto ready = awaitWithin(nextLine(handle), 5000);
    QCOMPARE(*ready.value, std::optional<QByteArray>("ready"));

    const std::chrono::milliseconds grace(graceMs);
    QTimer graceMark;
    graceMark.setSingleShot(true);
    // A coarse timer may be off by 5 percent, a whole second for a grace of 20 s; the comparison
    // needs the exact moment.
    graceMark.setTimerType(Qt::PreciseTimer);
    graceMark.start(grace);
    if (operation == ChildOperation::Terminate) {
        // Noted as the call resumes its caller.
        auto call = [](std::shared_ptr<ProcessHandle> handle, std::chrono::milliseconds grace,
                       const QTimer *mark) -> QCoro::Task<bool> {
            // The mark is read as soon as terminate() resumes this coroutine. Reading it after
            // awaitWithin returned would add the delay of getting back to the test.
            co_await handle->terminate(grace);
            co_return !mark->isActive();
        };
        const auto returned = awaitWithin(call(handle, grace, &graceMark), 25000);
        QVERIFY(returned.finished);
        QCOMPARE(*returned.value, afterGrace);
    } else {
        // These two return at once and leave the escalation to run later, so the mark must still
        // be active after the call.
        if (operation == ChildOperation::InterruptThenKill)
            handle->interruptThenKill(grace);
        else
            handle->killGroupAfter(grace);
        QVERIFY2(graceMark.isActive(), "the call waited");
    }
    // Handle and mark are parameters, not captures: parameters are copied into the coroutine frame
    // and stay valid while it is suspended. The state of the mark is taken together with the exit,
    // for the same reason as above.
    auto exited = [](std::shared_ptr<ProcessHandle> handle,
                     const QTimer *mark) -> QCoro::Task<std::pair<qint32, bool>> {
        const qint32 status = co_await handle->wait();
        co_return std::pair(status, !mark->isActive());
    };
    const auto exit = awaitWithin(exited(handle, &graceMark), 25000);
    QVERIFY(exit.finished);
    QCOMPARE(exit.value->first, status);
    QCOMPARE(exit.value->second, afterGrace);
    QVERIFY(awaitWithin(readToEnd(handle, false), 2000).finished);
}

void TestProcessChild::groupEndsWithUs_data()
{
    QTest::addColumn<bool>("weDie");
    QTest::newRow("our end closes, as when we are killed") << true;
    QTest::newRow("stood down") << false;
}

// A watched group ends, its descendants too, once our end of the watch closes without a word,
// which is what the kernel does when this process dies; a released watch leaves it alone.
void TestProcessChild::groupEndsWithUs()
{
    QFETCH(bool, weDie);
    // The shell prints the pid of its background sleep and then waits, so the group holds two
    // processes that have to end together.
    ProcessSpec spec = shell(QStringLiteral("sleep 30 & echo $!; wait"));
    // The child leads a group of its own, so its pid is also the group's number and a signal to
    // the group does not reach this test.
    spec.ownProcessGroup = true;
    auto handle = launch(m_host, spec);
    QVERIFY(handle);
    const auto line = awaitWithin(nextLine(handle), 5000);
    QVERIFY(line.finished && *line.value);
    const pid_t descendant = pid_t((*line.value)->toInt());
    QVERIFY(descendant > 0 && running(descendant));

    posix::GroupWatch watch = posix::watchGroup(handle->processID());
    QVERIFY(watch.writeEnd.isValid());
    // Closing without a word looks to the watcher like our death; releaseGroupWatch() tells it
    // first that the group may live on.
    if (weDie)
        watch.writeEnd.reset();
    else
        posix::releaseGroupWatch(watch.writeEnd);
    // The watcher goes in both cases, after ending the group or after being stood down. Once it
    // has gone, it can no longer touch the group.
    QVERIFY(QTest::qWaitFor([&] { return !running(watch.watcher); }, 5000));
    if (weDie) {
        const auto exit = awaitWithin(waitFor(handle), 5000);
        QVERIFY(exit.finished);
        QCOMPARE(*exit.value, 128 + SIGTERM);
        // The sleep is the shell's child and not ours, so there is no exit to await and its end
        // has to be polled.
        QVERIFY(QTest::qWaitFor([&] { return !running(descendant); }, 5000));
    } else {
        // Checked after the watcher has gone, so a group that still runs here was really spared.
        // The shell and the sleep are then killed by hand, or the sleep would go on for 30 s.
        QVERIFY(running(descendant));
        QVERIFY(running(handle->processID()));
        handle->sendSignal(SIGKILL);
        QVERIFY(awaitWithin(waitFor(handle), 5000).finished);
        ::kill(descendant, SIGKILL);
    }
}

// A group whose process object goes while it runs stays watched, and its watcher goes once the
// group has no member left.
void TestProcessChild::watcherEndsWithAnAbandonedGroup()
{
    ProcessSpec spec = shell(QStringLiteral("sleep 30 & echo $!; wait"));
    spec.ownProcessGroup = true;
    auto handle = launch(m_host, spec);
    QVERIFY(handle);
    const auto line = awaitWithin(nextLine(handle), 5000);
    QVERIFY(line.finished && *line.value);
    const pid_t group = handle->processID();
    // Nothing in this test calls watchGroup(), so the watcher found here was started by the launch
    // with ownProcessGroup set.
    const pid_t watcher = groupWatcher(group);
    QVERIFY(watcher > 0);

    handle.reset();
    // Dropping the handle must not stand the watcher down, because the group is still running.
    QVERIFY(running(watcher));
    // A negative number addresses the whole group, here the shell and its sleep. The result 0
    // confirms that the group was still there.
    QCOMPARE(::kill(-group, SIGKILL), 0);
    // Nobody tells the watcher that the group is gone; it has to notice by itself, hence the
    // generous limit.
    QTRY_VERIFY_WITH_TIMEOUT(!running(watcher), 15000);
}

void TestProcessChild::outputToAFile_data()
{
    QTest::addColumn<QString>("before"); // what stands at the path
    QTest::addColumn<int>("error");      // of the spawn; 0: it ran

    QTest::newRow("nothing") << "" << 0;
    QTest::newRow("an older log") << "file" << 0;
    // ELOOP is the error of an open that is told not to follow a link and finds one.
    QTest::newRow("a link") << "link" << ELOOP;
}

// Both streams go to one file in the order written, readable by this user alone; a link at the
// path is refused, and what it points to is left as it was.
void TestProcessChild::outputToAFile()
{
    QFETCH(QString, before);
    QFETCH(int, error);
    QTemporaryDir dir;
    const QString log = dir.filePath("out.log");
    const QString elsewhere = dir.filePath("elsewhere");
    // For a link the old text goes to its target, otherwise to the log itself. The row "nothing"
    // writes the log as well and removes it again below.
    QFile older(before == "link" ? elsewhere : log);
    QVERIFY(older.open(QIODevice::WriteOnly));
    // 46 bytes, while the child writes 14. If the file were not emptied first, the tail of this
    // text would remain behind the new lines.
    older.write("older lines that are longer than what follows\n");
    older.close();
    if (before == "link")
        QVERIFY(QFile::link(elsewhere, log));
    else if (before.isEmpty())
        QVERIFY(QFile::remove(log));

    posix::SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "echo out; echo err >&2; echo again"};
    request.environment = {"PATH=/usr/bin:/bin"};
    request.stdoutKind = posix::Stream::File;
    // Standard error shares the stream of standard output and so its position in the file. "err"
    // lands between the two other lines and overwrites neither.
    request.stderrKind = posix::Stream::Stdout;
    request.outputFile = log;
    // Gives either the errno of the failure or the started child; the two alternatives are told
    // apart below.
    auto spawned = posix::spawn(request);
    if (error != 0) {
        QVERIFY(std::holds_alternative<int>(spawned));
        QCOMPARE(std::get<int>(spawned), error);
        // In this row older stands for the link's target, so the check shows that nothing was
        // written through the link.
        QVERIFY(older.open(QIODevice::ReadOnly));
        QCOMPARE(older.readAll(), QByteArray("older lines that are longer than what follows\n"));
        return;
    }
    QVERIFY(std::holds_alternative<posix::SpawnedChild>(spawned));
    const posix::SpawnedChild &child = std::get<posix::SpawnedChild>(spawned);
    // The output goes straight to the file, so there are no read ends to hand back.
    QVERIFY(!child.stdoutRead.isValid() && !child.stderrRead.isValid());
    int status = -1;
    // No ProcessHost is involved, so the test has to reap the child itself. This also makes sure
    // that the file is complete before it is read.
    QCOMPARE(::waitpid(child.pid, &status, 0), child.pid);
    QCOMPARE(WEXITSTATUS(status), 0);
    QFile written(log);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("out\nerr\nagain\n"));
    // Just a file that the spawn created shows the mode it chose; opening an existing one leaves
    // its mode alone. Qt also reports what the current user may do, and those bits are masked out
    // so that the owner's remain.
    if (before.isEmpty())
        QCOMPARE(written.permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
}

QTEST_GUILESS_MAIN(TestProcessChild)
#include "tst_processchild.moc"
