// Runs one container through the engine as whoever starts it (the tests: nobody, through
// RootlessUser), without a network, and each command of the request in turn as the engine runs
// a guest, or on this computer where the request says so; with a followed checkout, a
// GuestCheckoutWatch of it while the container runs. Argument: a JSON request file (see RootlessUser::runInContainer). Prints one JSON line
// per command, {"exit": N, "output": TEXT}, or {"error": TEXT} where the start or an exec failed.
#include "Process/ProcessHandle.h"
#include "RuncTestRig.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/LiveMounts.h"
#include "Session/GuestCheckoutWatch.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>

#include <csignal>
#include <cstdio>
#include <exception>

using namespace kelvane;

namespace {

void say(const QJsonObject &answer)
{
    // Compact form escapes the line feeds inside strings, so an answer stays on one line even when
    // its output has several. The flush lets a reader at the other end of a pipe have it while
    // later commands still run.
    std::fputs(QJsonDocument(answer).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    std::fflush(stdout);
}

// A missing key arrives here as an empty array and gives no mounts. An entry without "readOnly"
// becomes a writable mount, since toBool() falls back to false.
QList<ContainerSpec::Mount> mountsOf(const QJsonArray &array)
{
    QList<ContainerSpec::Mount> list;
    for (const QJsonValue &value : array)
        list << ContainerSpec::Mount{value[QLatin1String("host")].toString(), value[QLatin1String("container")].toString(),
                                     value[QLatin1String("readOnly")].toBool()};
    return list;
}

// Takes the request by value so that the coroutine's frame keeps it across suspensions. Commands
// run strictly one after another, and the first exception ends the loop, so the commands after it
// get no line. The clean-up stands after the catch and so follows both outcomes.
QCoro::Task<void> runAll(QJsonObject request)
{
    const QString image = request.value(QLatin1String("image")).toString();
    ContainerEngine::Options options = test::loopbackEngineOptions(
        request.value(QLatin1String("storage")).toString(), request.value(QLatin1String("runtime")).toString(), image);
    options.withoutNetwork = true;
    ContainerEngine engine(options);
    const QString name = request.value(QLatin1String("name")).toString();
    const QList<ContainerSpec::Mount> mounts = mountsOf(request.value(QLatin1String("mounts")).toArray());
    // Holds the starting mounts too, because the second spec below names the full set. With 2
    // mounts and 1 added the sizes are 3 and 2, which is how the loop knows there is something to
    // add.
    const QList<ContainerSpec::Mount> added = mounts + mountsOf(request.value(QLatin1String("addedMounts")).toArray());
    const QString workdir = request.value(QLatin1String("workdir")).toString();
    std::shared_ptr<ProcessHandle> held;
    std::shared_ptr<GuestCheckoutWatch> watch;
    // Filled by the watch's callback through a reference and never cleared, so each wait answers
    // with everything told up to then.
    QStringList told;
    try {
        const ContainerSpec spec({.name = name, .image = image, .mounts = mounts, .memoryGiB = 2});
        auto ensuring = engine.ensureRunning(spec);
        co_await ensuring;
        const qint32 init = test::runcContainers(request.value(QLatin1String("runtime")).toString() + QStringLiteral("/state"))
                                .value(name);
        if (const QJsonObject followed = request.value(QLatin1String("followed")).toObject(); !followed.isEmpty()) {
            const auto field = [&followed](const char *key) { return followed.value(QLatin1String(key)).toString(); };
            // The callbacks refer to the engine and to the list above, so the watch has to be
            // stopped while both still exist.
            watch = GuestCheckoutWatch::start(
                {GitLocation{field("workTree"), field("gitDir"), field("commonDir")}, field("projectRoot"),
                 field("emptyFolder"), field("setAside"), true},
                [&engine, name](QList<ContainerSpec::Mount> walls) { return engine.addMounts(name, std::move(walls)); },
                [&told](QString text) { told << text; });
        }
        bool first = true;
        for (const QJsonValue &command : request.value(QLatin1String("commands")).toArray()) {
            // A wait starts no process and leaves "first" as it is: with a wait, then A, then B,
            // the added mounts still come just before B.
            if (const QString path = command[QLatin1String("waitForMount")].toString(); !path.isEmpty()) {
                bool standing = false;
                // Up to 400 looks 50 ms apart, about 20 s. The mount must be there and the watch
                // idle in the same look; without a followed checkout this cannot come true and the
                // answer is exit 1.
                for (int i = 0; i < 400 && !standing; ++i) {
                    const std::optional<QSet<QString>> points = LiveMounts::mountPoints(init);
                    standing = points && points->contains(path) && watch && !watch->busy();
                    if (!standing)
                        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
                }
                say(QJsonObject{{QStringLiteral("exit"), standing ? 0 : 1},
                                {QStringLiteral("output"), told.join(QLatin1Char('\n'))}});
                continue;
            }
            // The added mounts come after the first command, while a run goes on.
            if (!first && added.size() > mounts.size() && !held) {
                // This sleep only keeps a run going while the mounts are added. Its handle, once
                // set, also keeps the step from happening twice.
                const QStringList sleeping{QStringLiteral("/bin/sleep"), QStringLiteral("600")};
                auto starting = engine.exec(name, QStringLiteral("/"), {}, sleeping, std::nullopt, std::nullopt);
                held = co_await starting;
                const ContainerSpec more({.name = name, .image = image, .mounts = added, .memoryGiB = 2});
                auto adding = engine.ensureRunning(more);
                co_await adding;
            }
            first = false;
            QStringList argv;
            for (const QJsonValue &arg : command[QLatin1String("argv")].toArray())
                argv << arg.toString();
            if (command[QLatin1String("onHost")].toBool()) {
                // Awaited: the user's git there asks this process's gate, which must answer.
                QProcess host;
                host.start(argv.value(0), argv.mid(1));
                co_await qCoro(host).waitForFinished(std::chrono::seconds(60));
                // A program ended by a signal has no exit code of its own, so -1 stands for it.
                say(QJsonObject{{QStringLiteral("exit"), host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1},
                                {QStringLiteral("output"), QString::fromUtf8(host.readAllStandardOutput())}});
                continue;
            }
            std::shared_ptr<ProcessHandle> process = co_await engine.exec(name, workdir, {}, argv, std::nullopt, std::nullopt);
            // Ends the guest's input at once, so a command that reads it does not wait for ever.
            process->closeStdin();
            QByteArrayList lines;
            // Reads output until it ends, and only then asks for the status. A nonzero status is
            // an ordinary answer and the loop goes on.
            while (const std::optional<QByteArray> line = co_await process->stdoutLines().next())
                lines << *line;
            const qint32 status = co_await process->wait();
            say(QJsonObject{{QStringLiteral("exit"), status},
                            {QStringLiteral("output"), QString::fromUtf8(lines.join('\n'))}});
        }
    } catch (const std::exception &error) {
        say(QJsonObject{{QStringLiteral("error"), QString::fromUtf8(error.what())}});
    }
    // Stopped before the container is removed, as its callback adds mounts to that container.
    if (watch)
        co_await watch->stop();
    if (held) {
        // The sleep would otherwise last up to 600 s; waiting for it lets the run finish before
        // the removal.
        held->sendSignal(SIGKILL);
        co_await held->wait();
    }
    co_await engine.remove(name);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QFile file(args.value(1));
    // The count is checked first, so a missing argument, an empty string in value(1), is never
    // opened.
    if (args.size() != 2 || !file.open(QIODevice::ReadOnly)) {
        std::fputs("usage: rootless_container REQUEST.json\n", stderr);
        return 2;
    }
    const QJsonObject request = QJsonDocument::fromJson(file.readAll()).object();
    // Started from the event loop, because an exit() called before exec() would have no effect.
    QTimer::singleShot(0, &app, [request] {
        // The request is a parameter and not a capture: the lambda is gone after the call, while
        // the parameter lives in the coroutine's frame.
        [](QJsonObject request) -> QCoro::Task<void> {
            co_await runAll(request);
            // Also 0 after a failed command, so the caller has to read failures from the printed
            // lines.
            QCoreApplication::exit(0);
        }(request);
    });
    return app.exec();
}
