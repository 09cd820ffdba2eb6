// Ends what runs leave in a container of the engine run as whoever starts it (the tests: nobody,
// through RootlessUser), without a network, and prints one line per finding:
//   case NAME ENDED SURVIVED STOPPED LEFT   a workload run as a chat's user, then its run's end;
//                                           LEFT: live threads in the container but its init after it
//   later LEFT                              the most live threads seen over the 5 s after the last end
//   shared APART ENDED NEIGHBOUR            one chat's run ends while another's is under way
//   after ENDED SURVIVED                    the same chat's end once the other's run is over
//   init SENT RAN                           a guest's TERM, INT, HUP and CHLD to PID 1, then an exec
//   reaped RUNS MISCOUNTED                  runs that each leave 100, and how many ends did not
//                                           say 100 ended and none left
//   filled FORKED ENDED SURVIVED STOPPED    a run that forks to the limit, then its end
//   next STATUS ENDED PROCESSES             the run after it leaves 10; PROCESSES: every one in the
//                                           container but its init (zombies too) after its end
//   took MS...                              how long each end above took
//   error TEXT
// Arguments: storage folder, runtime folder, image reference, workload program, writable folder.
#include "Process/ProcessHandle.h"
#include "RuncTestRig.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTimer>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <sys/resource.h>
#include <unistd.h>

using namespace kelvane;

namespace {

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Live threads in the init's PID namespace but the init's own: rootless, every one is this user's.
int liveThreadsBeside(qint32 init)
{
    const QByteArray ns = test::pidNamespaceOf(QString::number(init));
    int count = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (pid.toInt() <= 0 || pid.toInt() == init || test::pidNamespaceOf(pid) != ns)
            continue;
        const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            const char state = close > 0 && close + 2 < line.size() ? line.at(close + 2) : 'X';
            if (state != 'Z' && state != 'X')
                ++count;
        }
    }
    return count;
}

// The guest user of the chat whose runs end.
constexpr qint64 kChat = 2000;

struct Case
{
    QString name;
    QStringList argv;
    QString progress; // what it writes while it runs, in the writable folder
    bool fewFiles;
};

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The soft open-file limit set to at most that; the one before.
rlim_t lowerFileLimit(rlim_t most)
{
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = std::min(files.rlim_cur, most);
    ::setrlimit(RLIMIT_NOFILE, &files);
    return before;
}

QList<Case> cases()
{
    return {{QStringLiteral("leader-exit"), {QStringLiteral("leader-exit"), QStringLiteral("/work/beat")}, QStringLiteral("beat"), false},
            {QStringLiteral("chain-200us"), {QStringLiteral("chain"), QStringLiteral("200"), QStringLiteral("/work/paced")}, QStringLiteral("paced"), false},
            {QStringLiteral("chain-0"), {QStringLiteral("chain"), QStringLiteral("0"), QStringLiteral("/work/chain")}, QStringLiteral("chain"), false},
            {QStringLiteral("storm-200"), {QStringLiteral("storm"), QStringLiteral("200"), QStringLiteral("/work/storm")}, QStringLiteral("storm"), false},
            {QStringLiteral("spawn-1500"), {QStringLiteral("spawn"), QStringLiteral("1500")}, QString(), true},
            {QStringLiteral("vfork"), {QStringLiteral("vfork")}, QString(), false}};
}

ContainerSpec workloadSpec(const QString &name, const QString &image, const QString &workload, const QString &writable)
{
    return ContainerSpec({.name = name,
                          .image = image,
                          .mounts = {{workload, QStringLiteral("/opt/guest_workload"), true},
                                     {writable, QStringLiteral("/work"), false}}});
}

QStringList workloadArgv(const QStringList &args)
{
    return QStringList{QStringLiteral("/opt/guest_workload")} + args;
}

// Until what the file holds changes after it was first written; false after 30 s.
QCoro::Task<bool> movesOn(QString path)
{
    QElapsedTimer clock;
    clock.start();
    QByteArray first;
    while (clock.elapsed() < 30000) {
        const QByteArray now = contentsOf(path);
        if (first.isEmpty())
            first = now;
        else if (now != first)
            co_return true;
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    co_return false;
}

QCoro::Task<qint32> exitOf(std::shared_ptr<ProcessHandle> handle, QByteArrayList *output = nullptr)
{
    handle->closeStdin();
    QByteArrayList lines;
    while (const std::optional<QByteArray> line = co_await handle->stdoutLines().next())
        lines << *line;
    const qint32 status = co_await handle->wait();
    if (output)
        *output = lines;
    co_return status;
}

qint32 initOf(const QString &runtime, const QString &name)
{
    QFile pidFile(runtime + QStringLiteral("/bundles/") + name + QStringLiteral("/init.pid"));
    return pidFile.open(QIODevice::ReadOnly) ? pidFile.readAll().trimmed().toInt() : 0;
}

// Until the condition holds or 30 s passed.
QCoro::Task<bool> until(std::function<bool()> condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 30000)
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    co_return true;
}

// The chat's run's end, and how long it took.
QCoro::Task<ProcessEnding> timedEnd(ContainerEngine &engine, QString name, QStringList *took)
{
    QElapsedTimer clock;
    clock.start();
    const ProcessEnding ending = co_await engine.endProcesses(name, kChat);
    *took << QString::number(clock.elapsed());
    co_return ending;
}

QCoro::Task<void> probe(QString storage, QString runtime, QString image, QString workload, QString writable)
{
    ContainerEngine::Options options = test::loopbackEngineOptions(storage, runtime, image);
    options.withoutNetwork = true;
    ContainerEngine engine(options);
    const QString name = QStringLiteral("rootless-ending");
    try {
        co_await engine.ensureRunning(workloadSpec(name, image, workload, writable));
        const qint32 init = initOf(runtime, name);
        QStringList took;
        const QList<Case> all = cases();
        for (const Case &c : all) {
            const QStringList argv = workloadArgv(c.argv);
            std::shared_ptr<ProcessHandle> run = co_await engine.exec(name, QStringLiteral("/"), {}, argv, kChat, kChat);
            const qint32 status = co_await exitOf(run);
            run.reset();
            bool started = status == 0;
            // Under way: what it writes moves on (a look at /proc misses a fast chain).
            const QString progress = writable + QLatin1Char('/') + c.progress;
            if (started && !c.progress.isEmpty())
                started = co_await movesOn(progress);
            if (started && c.progress.isEmpty()) {
                const int left = c.argv.first() == QStringLiteral("vfork") ? 2 : 1500;
                const auto threadsStarted = [init, left] { return liveThreadsBeside(init) >= left; };
                started = co_await until(threadsStarted);
            }
            const rlim_t kept = lowerFileLimit(c.fewFiles ? 1024 : RLIM_INFINITY);
            const ProcessEnding ending = co_await timedEnd(engine, name, &took);
            lowerFileLimit(kept);
            say(QStringLiteral("case %1 %2 %3 %4 %5")
                    .arg(started ? c.name : c.name + QStringLiteral("-did-not-start"))
                    .arg(ending.ended)
                    .arg(ending.survived)
                    .arg(ending.containerStopped ? 1 : 0)
                    .arg(liveThreadsBeside(init)));
        }
        int most = 0;
        QElapsedTimer since;
        since.start();
        while (since.elapsed() < 5000) {
            most = std::max(most, liveThreadsBeside(init));
            co_await QCoro::sleepFor(std::chrono::milliseconds(250));
        }
        say(QStringLiteral("later %1").arg(most));

        // Another chat's run under way: every process here runs as 0, so this chat's end cannot
        // tell them apart and ends nothing; once that run is over, it ends what this one left.
        constexpr qint64 kNeighbour = 2001;
        const QStringList sleeper{QStringLiteral("/bin/sleep"), QStringLiteral("600")};
        std::shared_ptr<ProcessHandle> neighbour = co_await engine.exec(name, QStringLiteral("/"), {}, sleeper, kNeighbour, kNeighbour);
        const QStringList five = workloadArgv({QStringLiteral("spawn"), QStringLiteral("5")});
        std::shared_ptr<ProcessHandle> leaving = co_await engine.exec(name, QStringLiteral("/"), {}, five, kChat, kChat);
        co_await exitOf(leaving);
        leaving.reset();
        const auto leftRunning = [init] { return liveThreadsBeside(init) >= 6; };
        co_await until(leftRunning);
        const ProcessEnding apart = co_await engine.endProcesses(name, kChat);
        say(QStringLiteral("shared %1 %2 %3").arg(apart.apart ? 1 : 0).arg(apart.ended).arg(liveThreadsBeside(init) >= 6 ? 1 : 0));
        // Until the handle names the guest's sleep (runc wrote its pid file, late under load):
        // before, a KILL reaches runc alone and the sleep lives on into the next end.
        const QByteArray inside = test::pidNamespaceOf(QString::number(init));
        ProcessHandle *const signalled = neighbour.get();
        const auto inNamespace = [signalled, inside] {
            return test::pidNamespaceOf(QString::number(signalled->processID())) == inside;
        };
        co_await until(inNamespace);
        neighbour->sendSignal(SIGKILL);
        co_await exitOf(neighbour);
        neighbour.reset();
        const ProcessEnding after = co_await engine.endProcesses(name, kChat);
        std::fprintf(stderr, "after: %s\n", qPrintable(after.names.join(QLatin1Char(','))));
        say(QStringLiteral("after %1 %2").arg(after.ended).arg(after.survived));

        // Signals of the guest to PID 1 end nothing: as this user's root it may send them (the
        // init ignores them), as a subordinate id it may not.
        const QStringList signalling{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                     QStringLiteral("kill -TERM 1; kill -INT 1; kill -HUP 1; kill -CHLD 1")};
        std::shared_ptr<ProcessHandle> signaller = co_await engine.exec(name, QStringLiteral("/"), {}, signalling, kChat, kChat);
        const qint32 sent = co_await exitOf(signaller);
        signaller.reset();
        const QStringList truth{QStringLiteral("/bin/true")};
        std::shared_ptr<ProcessHandle> later = co_await engine.exec(name, QStringLiteral("/"), {}, truth, kChat, kChat);
        const qint32 alive = co_await exitOf(later);
        say(QStringLiteral("init %1 %2").arg(sent).arg(alive));

        // The init reaps what every run leaves: the container's process count does not grow.
        constexpr int kRuns = 60;
        const QStringList hundred = workloadArgv({QStringLiteral("spawn"), QStringLiteral("100")});
        int miscounted = 0;
        for (int i = 0; i < kRuns; ++i) {
            std::shared_ptr<ProcessHandle> leaving = co_await engine.exec(name, QStringLiteral("/"), {}, hundred, kChat, kChat);
            const qint32 status = co_await exitOf(leaving);
            leaving.reset();
            const ProcessEnding ending = co_await timedEnd(engine, name, &took);
            if (status != 0 || ending.ended != 100 || ending.survived != 0 || ending.containerStopped) {
                ++miscounted;
                std::fprintf(stderr, "run %d: status %d ended %lld (%s) survived %lld stopped %d\n", i, status,
                             qlonglong(ending.ended), qPrintable(ending.names.join(QLatin1Char(','))),
                             qlonglong(ending.survived), ending.containerStopped ? 1 : 0);
            }
        }
        say(QStringLiteral("reaped %1 %2").arg(kRuns).arg(miscounted));
        QByteArrayList output;
        // No braced list beside a co_await: GCC 12 cannot keep its array in the frame.
        const QStringList fill = workloadArgv({QStringLiteral("fill")});
        const QStringList ten = workloadArgv({QStringLiteral("spawn"), QStringLiteral("10")});
        std::shared_ptr<ProcessHandle> filling = co_await engine.exec(name, QStringLiteral("/"), {}, fill, kChat, kChat);
        co_await exitOf(filling, &output);
        filling.reset();
        const qint64 forked = output.value(0).startsWith("forked ") ? output.value(0).mid(7).toLongLong() : -1;
        const ProcessEnding filled = co_await timedEnd(engine, name, &took);
        say(QStringLiteral("filled %1 %2 %3 %4")
                .arg(forked)
                .arg(filled.ended)
                .arg(filled.survived)
                .arg(filled.containerStopped ? 1 : 0));
        // Started again where that end stopped it.
        co_await engine.ensureRunning(workloadSpec(name, image, workload, writable));
        const qint32 now = initOf(runtime, name);
        std::shared_ptr<ProcessHandle> next = co_await engine.exec(name, QStringLiteral("/"), {}, ten, kChat, kChat);
        const qint32 nextStatus = co_await exitOf(next);
        next.reset();
        const ProcessEnding nextEnding = co_await timedEnd(engine, name, &took);
        // Reaped in a moment, not at once.
        const auto reaped = [now] { return test::processesInNamespaceOf(now) == 1; };
        co_await until(reaped);
        say(QStringLiteral("next %1 %2 %3").arg(nextStatus).arg(nextEnding.ended).arg(test::processesInNamespaceOf(now) - 1));
        say(QStringLiteral("took ") + took.join(QLatin1Char(' ')));
    } catch (const std::exception &error) {
        say(QStringLiteral("error ") + QString::fromUtf8(error.what()));
    }
    co_await engine.remove(name);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6) {
        std::fputs("usage: rootless_ending_probe STORAGE RUNTIME IMAGE WORKLOAD WRITABLE\n", stderr);
        return 2;
    }
    QTimer::singleShot(0, &app, [args] {
        [](QStringList args) -> QCoro::Task<void> {
            co_await probe(args[1], args[2], args[3], args[4], args[5]);
            QCoreApplication::exit(0);
        }(args);
    });
    return app.exec();
}
