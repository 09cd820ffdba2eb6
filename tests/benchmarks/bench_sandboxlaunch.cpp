// Launching the application graph over 200 stored chats, with the containers of a killed run
// left in the engine's runc root and without: the time from building the graph to the chat list
// being published, alternately with none and with 8 leftovers, median of nine rounds, and their
// ratio. The clean-up must never hold the list back. Also the time until the launch task has
// ended, the leftovers gone. Needs root, runc, slirp4netns, docker-registry and busybox.
//
//   build/tests/bench_sandboxlaunch --benchmark_counters_tabular=true
//
// The leftovers come from a copy of this program that starts them and is killed with SIGKILL.

#include "App/AppGraph.h"
#include "AppStore/AppStore.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/RegistryClient.h"
#include "Sandbox/SandboxContainerManager.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include "AppDataFolder.h"
#include "Await.h"
#include "OciTestImages.h"
#include "QuickWindow.h"
#include "RuncTestRig.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <iostream>

using namespace kelvane;

namespace {

constexpr int kChats = 200;
constexpr int kEventsPerChat = 20;
constexpr int kLeftovers = 8;
constexpr int kRounds = 9;
constexpr char kChildVariable[] = "KELVANE_BENCH_LEFTOVER_CHILD";

ProviderProbe noTools()
{
    return []() -> QCoro::Task<QList<ProviderStatus>> { co_return QList<ProviderStatus>{}; };
}

QString stateFolder()
{
    return ContainerEngine::defaultRuntimeFolder() + QStringLiteral("/state");
}

SessionID leftoverChat(int index)
{
    return SessionID(QStringLiteral("%1-0000-0000-0000-000000000000").arg(0xE0000000u + uint(index), 8, 16));
}

// The child: the engine as the application makes it, the containers started, then it waits to
// be killed.
int startLeftoversAndWait()
{
    ContainerEngine::Options options;
    options.defaultImage = ProjectSandbox::defaultImage();
    options.allowPlainHttpLoopback = true;
    options.authInputs = [image = options.defaultImage]() -> QCoro::Task<RegistryAuthInputs> {
        co_return RegistryAuthInputs{image, {}, {}, {}, {}};
    };
    const auto engine = std::make_shared<ContainerEngine>(std::move(options));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine));
    for (int i = 0; i < kLeftovers; ++i) {
        const ContainerSpec spec({.name = SandboxContainerManager::containerName(leftoverChat(i)),
                                  .image = engine->defaultImage()});
        (void)test::await(manager->ensureRunning(spec));
    }
    QTextStream(stdout) << "ready" << Qt::endl;
    QEventLoop waiting;
    waiting.exec();
    return 1;
}

// A run killed with its containers up; the reason when that did not come about.
QString leaveContainers()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    if (!child.waitForStarted())
        return QStringLiteral("the child did not start");
    QByteArray out;
    while (!out.contains("ready\n") && child.waitForReadyRead(300000))
        out += child.readAll();
    if (!out.contains("ready\n")) {
        child.kill();
        child.waitForFinished();
        return QStringLiteral("the child did not start its containers: ") + QString::fromUtf8(out);
    }
    ::kill(pid_t(child.processId()), SIGKILL);
    child.waitForFinished();
    if (test::runcContainers(stateFolder()).size() != kLeftovers)
        return QStringLiteral("the killed run did not leave its containers");
    return {};
}

struct Launch
{
    double builtMs = 0; // the graph built
    double listMs = 0;
    double endedMs = 0;
    qsizetype left = 0; // containers after the launch task
};

// What the preparation set going (the killed run's helpers, the kernel's clean-up of a killed
// process, the last launch's threads) is given a second to end before a launch is timed.
void settle()
{
    QEventLoop loop;
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
}

QString launchOnce(Launch &result)
{
    settle();
    QElapsedTimer clock;
    clock.start();
    SettingsStore settings;
    (void)settings.setBool(QString(SettingsKeys::kServiceEnabled), true);
    Result<std::unique_ptr<AppGraph>> built = AppGraph::build(settings);
    if (!built)
        return built.error();
    const std::unique_ptr<AppGraph> graph = std::move(built).value();
    result.builtMs = double(clock.nsecsElapsed()) / 1e6;
    AppStore &store = *graph->store;
    qint64 listed = -1;
    QObject::connect(&store, &AppStore::summariesChanged, &store, [&] {
        if (listed < 0 && store.summaries().size() == kChats)
            listed = clock.nsecsElapsed();
    });
    test::await(runLaunchTask(store, settings, noTools()));
    result.endedMs = double(clock.nsecsElapsed()) / 1e6;
    result.listMs = double(listed) / 1e6;
    result.left = test::runcContainers(stateFolder()).size();
    graph->stopRunsAtQuit();
    if (listed < 0)
        return QStringLiteral("the chat list was not published");
    return {};
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

void BM_LaunchWithLeftovers(benchmark::State &state)
{
    if (const QString reason = test::runcSkipReason(); !reason.isEmpty()) {
        state.SkipWithError(qPrintable(reason));
        return;
    }
    test::TestEnvironment environment;
    test::LoopbackRegistry registry;
    const QString registryFolder = environment.path(QStringLiteral("registry"));
    QDir().mkpath(registryFolder);
    if (const QString problem = registry.start(registryFolder); !problem.isEmpty()) {
        state.SkipWithError(qPrintable(problem));
        return;
    }
    const test::TestImage image = test::TestImage::of({test::busyboxEntries()}, test::LayerCompression::gzip,
                                                      RegistryClient::hostArchitecture());
    if (const QString problem = test::RegistryPusher(registry.host()).pushImage(QStringLiteral("kelvane/busybox"),
                                                                                QStringLiteral("v1"), image);
        !problem.isEmpty()) {
        state.SkipWithError(qPrintable(problem));
        return;
    }
    environment.setVariable("KELVANE_SANDBOX_IMAGE", (registry.host() + QStringLiteral("/kelvane/busybox:v1")).toUtf8());
    test::writeAppDataFolder(kChats, kEventsPerChat);

    QList<double> none, leftovers, ended, builtNone, builtLeftovers;
    QString failure;
    for (auto _ : state) {
        // One launch first warms the caches; then the two kinds take turns.
        Launch warm;
        failure = launchOnce(warm);
        for (int round = 0; failure.isEmpty() && round < kRounds; ++round) {
            Launch clean;
            failure = launchOnce(clean);
            none << clean.listMs;
            builtNone << clean.builtMs;
            if (!failure.isEmpty())
                break;
            state.PauseTiming();
            failure = leaveContainers();
            state.ResumeTiming();
            if (!failure.isEmpty())
                break;
            Launch dirty;
            failure = launchOnce(dirty);
            leftovers << dirty.listMs;
            builtLeftovers << dirty.builtMs;
            ended << dirty.endedMs;
            if (failure.isEmpty() && dirty.left != 0)
                failure = QStringLiteral("%1 containers were left after the launch").arg(dirty.left);
        }
    }
    test::killAllContainers(stateFolder());
    test::unmountBelow(environment.root());
    if (!failure.isEmpty()) {
        state.SkipWithError(qPrintable(failure));
        return;
    }
    // Each round's figures too: on a busy machine one slow launch moves a median.
    const auto listed = [](const QList<double> &values) {
        QStringList texts;
        for (const double value : values)
            texts << QString::number(value, 'f', 1);
        return texts.join(QLatin1Char(' ')).toStdString();
    };
    std::cerr << "list ms, none: " << listed(none) << "; leftovers: " << listed(leftovers) << '\n';
    state.counters["chats"] = kChats;
    state.counters["leftovers"] = kLeftovers;
    state.counters["list_none_ms"] = median(none);
    state.counters["list_leftovers_ms"] = median(leftovers);
    state.counters["ratio"] = median(leftovers) / median(none);
    state.counters["built_none_ms"] = median(builtNone);
    state.counters["built_leftovers_ms"] = median(builtLeftovers);
    state.counters["cleaned_launch_ms"] = median(ended);
}

BENCHMARK(BM_LaunchWithLeftovers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        QCoreApplication app(argc, argv);
        return startLeftoversAndWait();
    }
    test::OffscreenApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
