// Runs the container engine as whoever starts it (the tests: nobody, through RootlessUser) on an
// image of a loopback registry, without a network, and prints one line per finding:
//   uid N                   what `id -u` says inside the container
//   cgroup PATH             the container's own cgroup, "-" for none
//   sample none|CPU USED TOTAL
//   diagnosis RUNNING OOMKILLS|none none|USED TOTAL
//   error TEXT              the start or an exec failed, with what slirp4netns said
// Arguments: storage folder, runtime folder, image reference.
#include "Process/ProcessHandle.h"
#include "RuncTestRig.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTimer>

#include <cstdio>
#include <exception>

using namespace kelvane;

namespace {

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QCoro::Task<void> probe(QString storage, QString runtime, QString image)
{
    ContainerEngine::Options options = test::loopbackEngineOptions(storage, runtime, image);
    // Rootless slirp4netns needs /dev/net/tun open to this user.
    options.withoutNetwork = true;
    ContainerEngine engine(options);
    const QString name = QStringLiteral("rootless-probe");
    try {
        // With a control socket: the relay's port is made inside the container's user namespace.
        const ContainerSpec spec({.name = name,
                                  .image = image,
                                  .memoryGiB = 2,
                                  .controlSocketHostPath = runtime + QStringLiteral("/control.sock")});
        auto ensuring = engine.ensureRunning(spec);
        co_await ensuring;
        const QStringList argv{QStringLiteral("id"), QStringLiteral("-u")};
        // Asked for another user, the agent still runs as the one mapped user, 0.
        std::shared_ptr<ProcessHandle> id = co_await engine.exec(name, QStringLiteral("/"), {}, argv, 1234, 99);
        id->closeStdin();
        const std::optional<QByteArray> uid = co_await id->stdoutLines().next();
        while (co_await id->stdoutLines().next()) {
        }
        co_await id->wait();
        say(QStringLiteral("uid ") + QString::fromUtf8(uid.value_or("?")));
        const QString cgroup = engine.cgroupsPath(name);
        say(QStringLiteral("cgroup ") + (cgroup.isEmpty() ? QStringLiteral("-") : cgroup));
        const std::optional<ContainerResourceSample> sample = co_await engine.sampleResourceUsage(name);
        say(sample ? QStringLiteral("sample %1 %2 %3")
                         .arg(sample->cpuPercent)
                         .arg(sample->memoryUsedBytes)
                         .arg(sample->memoryTotalBytes)
                   : QStringLiteral("sample none"));
        const ContainerKillDiagnosis diagnosis = co_await engine.diagnoseKill(name);
        say(QStringLiteral("diagnosis %1 %2 %3")
                .arg(diagnosis.containerRunning ? 1 : 0)
                .arg(diagnosis.oomKills ? QString::number(*diagnosis.oomKills) : QStringLiteral("none"))
                .arg(diagnosis.sample ? QStringLiteral("%1 %2")
                                            .arg(diagnosis.sample->memoryUsedBytes)
                                            .arg(diagnosis.sample->memoryTotalBytes)
                                      : QStringLiteral("none")));
    } catch (const std::exception &error) {
        QFile log(runtime + QStringLiteral("/bundles/") + name + QStringLiteral("/slirp4netns.log"));
        const QByteArray network = log.open(QIODevice::ReadOnly) ? log.readAll().simplified() : QByteArray();
        say(QStringLiteral("error ") + QString::fromUtf8(error.what())
            + (network.isEmpty() ? QString() : QStringLiteral(" (slirp4netns: %1)").arg(QString::fromUtf8(network))));
    }
    co_await engine.remove(name);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fputs("usage: rootless_engine_probe STORAGE RUNTIME IMAGE\n", stderr);
        return 2;
    }
    QTimer::singleShot(0, &app, [&] {
        [](QString storage, QString runtime, QString image) -> QCoro::Task<void> {
            co_await probe(storage, runtime, image);
            QCoreApplication::exit(0);
        }(args[1], args[2], args[3]);
    });
    return app.exec();
}
