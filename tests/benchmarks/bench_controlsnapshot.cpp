// The Control panel's snapshot over the real store at launch size: 10,000 loaded chats of which
// 50 are Control chats (a third of them autoshipping), 200 locked files with 10 chats waiting,
// 250 command reports and a running shared container; against the same with only the 50
// Control chats loaded. Reported: the main thread's CPU time of one snapshot (the median and
// the worst of 40), and the ratio of the two medians.
//
//   build/tests/bench_controlsnapshot --benchmark_counters_tabular=true

#include "AppStore/AppStore.h"
#include "AppStore/Coordination/StoreLocks.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "Control/StoreControlPanel.h"
#include "Records/ControlFolder.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"

#include "Await.h"
#include "LaunchDataset.h"
#include "ThreadCpuTime.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace kelvane;

namespace {

constexpr int kLaunchChats = 10'000;
constexpr int kControlChats = 50;
constexpr int kLocksPerChat = 4; // 200 in all
constexpr int kWaiters = 10;
constexpr int kCommands = 250;
constexpr int kRounds = 40;

// Nothing else can reach the local latch, so a caller awaiting this stays suspended. It is handed
// to the locks and the trunk as their delay: whatever they would do after waiting does not happen,
// and the scene stays the same through all rounds.
QCoro::Task<void> never(std::chrono::milliseconds)
{
    const AsyncLatch<bool> latch;
    co_await latch.wait();
}

// The shared container runs; its rows and reading come from memory, as the manager's do.
class RunningControlContainers final : public ContainerHousekeeping
{
public:
    QCoro::Task<void> reconcile(QList<SessionID>) override { co_return; }
    QCoro::Task<std::optional<QString>> teardown(SessionID, bool) override { co_return std::nullopt; }
    ControlStatus controlContainerStatus() const override { return ControlStatus{true, true}; }
    QList<ControlContainerEntry> controlContainers() const override
    {
        return {ControlContainerEntry{QStringLiteral("Claude"), QStringLiteral("kelvane-control-claude-otter"), true}};
    }
    QCoro::Task<std::optional<ContainerResourceSample>> controlContainerUsage() override
    {
        // The shifts are done in 64 bits, because 3 << 30 and 8 << 30 do not fit a 32-bit int.
        co_return ContainerResourceSample(310, 3ull << 30, 8ull << 30);
    }
};

// Builds one complete store with its locks, trunk and panel, and takes it down again. The
// constructor first writes the records, then loads them through the store, then adds the live
// state (locks, waits, commands, ship statuses), and at last checks what the panel sees.
struct Scene
{
    explicit Scene(int otherChats)
    {
        data = test::LaunchDataset::make(otherChats);
        // The project's root lies inside the managed Control folder, and saveControlChat gives its
        // chats the same project ID, PC. The two have to stay equal, or the chats would belong to
        // no saved project.
        const QString root = ControlFolder::path() + QStringLiteral("/app");
        QDir().mkpath(root);
        const Project control(ProjectID(QStringLiteral("PC")), QStringLiteral("app"), root, GitRef("main"), std::nullopt,
                              BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                              std::nullopt, Timestamp(100), std::nullopt);
        test::LaunchDataset::run(data->database->saveProject(control));
        for (int c = 0; c < kControlChats; ++c)
            saveControlChat(c);

        (void)settings.setBool(SettingsKeys::kServiceEnabled, true);
        AppStore::Services services = data->services(settings);
        // The scene keeps its own shared pointers to the locks and the trunk, because it drives
        // them directly below while the store works on the same objects.
        locks = StoreLocks::create(&never);
        trunk = StoreTrunk::create(&Timestamp::now, &never);
        services.locks = locks;
        services.trunk = trunk;
        services.containers = std::make_shared<RunningControlContainers>();
        store = std::make_unique<AppStore>(std::move(services));
        store->activateConflictArbitration();
        // The loads read what is in the database by now, so the project and the Control chats have
        // to be saved before this point.
        test::LaunchDataset::run(store->loadProjects());
        test::LaunchDataset::run(store->loadSessions());

        // Each chat holds four files of its own: CTRL-007 holds src/m7/f0.txt to src/m7/f3.txt. No
        // path occurs twice, so 50 chats give exactly 200 locked files.
        QList<PersistedLock> rows;
        for (int c = 0; c < kControlChats; ++c) {
            for (int f = 0; f < kLocksPerChat; ++f)
                rows << PersistedLock{control.id(), QStringLiteral("main"), QStringLiteral("src/m%1/f%2.txt").arg(c).arg(f),
                                      chat(c)};
        }
        locks->manager()->restore(rows);
        // The last ten wait for a file of the first ten; they stay queued.
        for (int w = 0; w < kWaiters; ++w) {
            // For w = 0 chat 49 asks for src/m0/f0.txt, held by chat 0; for w = 9 chat 40 asks for
            // src/m9/f0.txt. Waiters and holders do not overlap. The tasks are stored instead of
            // awaited, since an await here would not return while the holder keeps its file.
            waits.push_back(locks->arbitrate(chat(kControlChats - 1 - w).rawValue(), QString(),
                                             {QStringLiteral("src/m%1/f0.txt").arg(w)}));
        }
        for (int i = 0; i < kCommands; ++i) {
            CommandReportCall call;
            call.argv = {QStringLiteral("npm"), QStringLiteral("test"), QStringLiteral("--"), QString::number(i)};
            call.cwd = root;
            // Fails for i = 0, 7, 14 up to 245, which makes 36 failed commands among the 250.
            call.exitCode = i % 7 == 0 ? 1 : 0;
            call.durationMs = 40 + i;
            call.stdout = QStringLiteral("\x1b[32mok\x1b[0m %1 tests passed\n").arg(i);
            test::await(locks->observeCommand(chat(i % kControlChats).rawValue(), call));
        }
        // Visits chats 0, 3, 6 up to 48, the same 17 that saveControlChat marks as autoshipping.
        // The nine even ones are queued, and c / 6 numbers them 0 to 8 without a gap; the eight
        // odd ones are merged.
        for (int c = 0; c < kControlChats; c += 3) {
            if (c % 2 == 0)
                trunk->setShipStatus(chat(c), ShipStatus::queued(c / 6));
            else
                trunk->setShipStatus(chat(c), ShipStatus::merged(QStringLiteral("abc%1").arg(c)));
        }
        panel = std::make_unique<StoreControlPanel>(*store);
        if (store->summaries().size() != otherChats + kControlChats)
            qFatal("%lld chats loaded", qlonglong(store->summaries().size()));

        // A wrong scene would still give plausible times, so the program stops here if the counts
        // differ. (50 + 2) / 3 rounds up to the 17 autoshipping chats. The 250 reports have to
        // fill the service's limit, so the comparison is with kMaxCommands and not with 250.
        const ControlSnapshot check = test::await(panel->controlSnapshot());
        if (check.container.activeSessions != kControlChats || check.locks.files.size() != kControlChats * kLocksPerChat
            || check.locks.waiters.size() != kWaiters || check.commands.size() != ControlSnapshotService::kMaxCommands
            || check.autoship.size() != (kControlChats + 2) / 3 || !check.container.running)
            qFatal("the scene is not the launch data: %lld chats, %lld files, %lld waiters, %lld commands, %lld shipping",
                   qlonglong(check.container.activeSessions), qlonglong(check.locks.files.size()),
                   qlonglong(check.locks.waiters.size()), qlonglong(check.commands.size()),
                   qlonglong(check.autoship.size()));
    }

    // The panel refers to the store and goes first. The queued waits are withdrawn next, so that
    // their tasks do not stay pending, and the controllers are shut down while the store still
    // owns them.
    ~Scene()
    {
        panel.reset();
        for (int w = 0; w < kWaiters; ++w)
            test::await(locks->withdrawWaits(chat(kControlChats - 1 - w)));
        for (const auto &controller : store->controllers())
            test::LaunchDataset::run(controller->shutdown());
        store.reset();
    }

    // The number is padded with zeros to three digits, so chat(7) is CTRL-007. The ID also names
    // the chat's folder, and the locks take its raw value.
    [[nodiscard]] static SessionID chat(int c) { return SessionID(QStringLiteral("CTRL-%1").arg(c, 3, 10, QLatin1Char('0'))); }

    void saveControlChat(int c)
    {
        const SessionID id = chat(c);
        const QString path = data->dir.filePath(QStringLiteral("sessions/%1/transcript.jsonl").arg(id.rawValue()));
        // Opening a file for writing does not create its folder, so the chat's folder is made
        // first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        SessionHeader header;
        header.sessionID = id;
        header.createdAt = Timestamp(5000 + c);
        QByteArray bytes = Transcript::encodeLine(header) + '\n';
        for (int e = 0; e < test::LaunchDataset::kEventsPerChat; ++e) {
            // Sequence numbers start at 1, so the last event carries kEventsPerChat, the value
            // stored as lastSeq below. If one changes, the other has to follow.
            bytes += Transcript::encodeLine(AgentEvent(id, quint64(e + 1), Timestamp(5000 + c + e), BackendID::claudeCode,
                                                       std::nullopt, test::LaunchDataset::eventKind(e)))
                     + '\n';
        }
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        file.close();
        Session session(id, ProjectID(QStringLiteral("PC")), BackendID::claudeCode, Timestamp(5000 + c));
        session.title = QStringLiteral("Control chat %1").arg(c);
        session.status = SessionStatus::awaitingInput;
        session.autoShip = c % 3 == 0;
        session.transcriptPath = path;
        session.lastSeq = test::LaunchDataset::kEventsPerChat;
        test::LaunchDataset::run(data->database->saveSession(session));
    }

    // The median and the worst of the rounds, in milliseconds of main-thread CPU time.
    [[nodiscard]] std::pair<double, double> measure()
    {
        std::vector<double> ms;
        for (int round = 0; round < kRounds; ++round) {
            // Thread CPU time leaves out preemption and time spent blocked. The snapshot is
            // destroyed only after the second reading, so freeing it is not counted.
            const qint64 before = test::threadCpuNs();
            const ControlSnapshot snapshot = test::await(panel->controlSnapshot());
            ms.push_back(double(test::threadCpuNs() - before) / 1e6);
            benchmark::DoNotOptimize(snapshot);
        }
        std::sort(ms.begin(), ms.end());
        // With 40 rounds this takes ms[20], the upper of the two middle values, and does not
        // average them.
        return {ms[ms.size() / 2], ms.back()};
    }

    std::unique_ptr<test::LaunchDataset> data;
    SettingsStore settings;
    std::shared_ptr<StoreLocks> locks;
    std::shared_ptr<StoreTrunk> trunk;
    std::unique_ptr<AppStore> store;
    std::unique_ptr<StoreControlPanel> panel;
    // Declared last, so the tasks are destroyed before the locks they were started on.
    std::vector<QCoro::Task<ArbitrationOutcome>> waits;
};

void BM_ControlSnapshot(benchmark::State &state)
{
    std::pair<double, double> launch;
    std::pair<double, double> controlOnly;
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The chats asked for here and the scene's own 50 make 10,000 together.
            Scene scene(kLaunchChats - kControlChats);
            state.ResumeTiming();
            launch = scene.measure();
            // Paused before the block ends, so the scene's teardown is not timed. The block also
            // makes sure that the first scene is gone before the second is built.
            state.PauseTiming();
        }
        {
            Scene scene(0);
            state.ResumeTiming();
            controlOnly = scene.measure();
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["launch_ms"] = launch.first;
    state.counters["launch_max_ms"] = launch.second;
    state.counters["control_only_ms"] = controlOnly.first;
    state.counters["control_only_max_ms"] = controlOnly.second;
    // A ratio near 1 means that the other chats add almost nothing to a snapshot: 0.6 ms against
    // 0.5 ms gives 1.2. The check avoids a division by zero.
    state.counters["ratio"] = controlOnly.first > 0 ? launch.first / controlOnly.first : 0;
}

} // namespace

// One iteration is enough, because measure() repeats the snapshot itself, 40 times for each scene.
BENCHMARK(BM_ControlSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char **argv)
{
    // The managed Control folder lies under HOME: a home of its own keeps the user's out.
    QTemporaryDir home;
    // Has to come before anything asks for the home folder. The directory object is declared
    // before the application and is therefore removed after it.
    qputenv("HOME", home.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
