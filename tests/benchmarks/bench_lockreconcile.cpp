// One lock reconcile pass over ten chats that hold locks, each in a worktree of its own of a
// 5,000-file repository, against ten "git status --porcelain" in the same worktrees in the same
// run (the median of 15 rounds each). Each chat holds two paths it has changed, so every pass
// keeps them all and can be repeated. Also reported: the main thread's CPU time in a pass, as a
// share of the pass's wall time.
//
//   build/tests/bench_lockreconcile --benchmark_counters_tabular=true

#include "AppStore/Coordination/StoreLocks.h"
#include "Git/GitRunner.h"
#include "Settings/SettingsStore.h"
#include "Transcript/Transcript.h"
#include "Worktrees/WorktreeManager.h"

#include "Await.h"
#include "SessionFakes.h"
#include "ThreadCpuTime.h"
#include "WorktreeScene.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace kelvane;

namespace {

// A Scene grants each of ten running chats two locks, writes the locked files and reports the
// writes as agent events. BM_LockReconcile then alternates a reconcile pass with
// statusEverywhere() over the same worktrees, so both meet the same load, and compares their
// medians. The passes must leave the locks as they found them, or later rounds would have less to
// do; the held paths are checked at the end.
constexpr int kFiles = 5000;
constexpr int kChats = 10;
constexpr int kRounds = 15;

struct Chat
{
    Worktree worktree;
    std::shared_ptr<SessionController> controller;
};

// Must stay where it was built, because the host's functions capture `this`. The members' order
// matters too: project is made from scene, and the controllers in chats hold a pointer to
// settings, which is declared before chats and so outlives them.
struct Scene
{
    Scene()
    {
        // 5,000 files in 50 folders, one commit, pushed.
        const QString repo = scene.fx.repo();
        // The folder is i % 50, which puts 100 files in each: file 57 is src/d7/f57.txt.
        for (int i = 0; i < kFiles; ++i)
            scene.fx.write(repo, QStringLiteral("src/d%1/f%2.txt").arg(i % 50).arg(i),
                           QByteArray("line ") + QByteArray::number(i) + '\n');
        scene.fx.commitAll(repo, QStringLiteral("many files"));
        scene.fx.git({QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("origin"), QStringLiteral("main")}, repo);

        // The delay handed to the locks waits on a latch that nothing sets. Work they put behind a
        // delay therefore never comes due, and does not run in the middle of a measured round.
        locks = StoreLocks::create([](std::chrono::milliseconds) -> QCoro::Task<void> {
            const AsyncLatch<bool> never;
            co_await never.wait();
        });
        StoreLocks::Host host;
        // Looks the chat up at call time, so chats added after attach() are found. contains()
        // comes first because operator[] would insert an empty chat for an unknown id.
        host.controller = [this](const SessionID &id) { return chats.contains(id) ? chats[id].controller : nullptr; };
        host.projects = [this] { return QHash<ProjectID, Project>{{project.id(), project}}; };
        host.isControlled = [](const QString &) { return true; };
        locks->attach(std::move(host));

        for (int c = 0; c < kChats; ++c) {
            const QString id = QStringLiteral("C%1").arg(c);
            Chat chat;
            chat.worktree = scene.createChat(id.toLower(), id);
            Session session(SessionID(id), project.id(), BackendID::claudeCode, Timestamp(500 + c));
            session.status = SessionStatus::running;
            session.parentRef = QStringLiteral("main");
            session.worktreePath = chat.worktree.path;
            session.transcriptPath = scene.fx.path(QStringLiteral("sessions/%1/transcript.jsonl").arg(id));
            SessionHeader header;
            header.sessionID = session.id();
            header.worktree = chat.worktree.path;
            auto writer = std::shared_ptr<TranscriptWriter>(TranscriptWriter::create(session.transcriptPath, header));
            chat.controller = SessionController::create(SessionController::Parts{
                session, std::make_shared<test::GatedBackend>(), writer, manager, project, chat.worktree, nullptr, true,
                {}, &Timestamp::now, &settings});
            // Entered before the locks are asked for, so that host.controller can already find
            // this chat.
            chats[SessionID(id)] = chat;

            // Two files the chat is editing: locked, written, still unmerged.
            const QStringList files{QStringLiteral("src/d%1/f%2.txt").arg(c).arg(c),
                                    QStringLiteral("src/d%1/new-%2.txt").arg(c).arg(c)};
            // Chat 3 asks for src/d3/f3.txt, which is in the commit, and src/d3/new-3.txt, which
            // is not. No two chats name the same path, so there is no conflict to settle and the
            // answer must be proceed.
            const ArbitrationOutcome outcome = test::await(locks->arbitrate(id, QString(), files));
            if (outcome.resolution != ConflictResolution::proceed)
                qFatal("chat %s was not granted its locks", qPrintable(id));
            for (const QString &file : files) {
                scene.fx.write(chat.worktree.path, file, "edited\n");
                FileChange change;
                change.path = file;
                // Reports the write the way an agent's file change would arrive, after the file is
                // on disk.
                locks->afterEvent(SessionID(id), AgentEvent(SessionID(id), 0, Timestamp(0), BackendID::claudeCode,
                                                            std::nullopt, AgentEvent::Kind::fileChange(change)));
            }
        }
    }
    // Ends the controllers while the settings, manager and locks they were set up with still
    // exist. Each gets up to 5 s, and one that runs over does not hold up the rest.
    ~Scene()
    {
        for (Chat &chat : chats)
            std::ignore = test::awaitWithin(chat.controller->shutdown(), 5000);
    }

    test::WorktreeScene scene;
    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner(QStringLiteral("git")));
    SettingsStore settings;
    Project project = scene.project();
    std::shared_ptr<StoreLocks> locks;
    QHash<SessionID, Chat> chats;
};

// Runs git one worktree after another, so the time is the sum of ten runs. The scene is held by
// reference and must live until the task is done.
QCoro::Task<void> statusEverywhere(const Scene &scene)
{
    const GitRunner git(QStringLiteral("git"));
    const QStringList args{QStringLiteral("status"), QStringLiteral("--porcelain")};
    for (const Chat &chat : scene.chats) {
        const GitCommandResult status = co_await git.run(args, chat.worktree.path);
        if (!status.ok())
            qFatal("git status failed");
    }
}

// nth_element puts only the middle value in place, which is enough: index 7 of 15. An even count
// would give the upper of the two middle values, and the list must not be empty.
double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void BM_LockReconcile(benchmark::State &state)
{
    Scene scene;
    std::vector<double> passMs;
    std::vector<double> statusMs;
    std::vector<double> mainShare;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            QElapsedTimer wall;
            // Counts this thread's CPU time only. Work in git processes or on other threads shows
            // in the wall time alone, so 2 ms of CPU in a 40 ms pass gives a share of 0.05.
            const qint64 cpuBefore = test::threadCpuNs();
            wall.start();
            test::await(scene.locks->reconcile());
            const qint64 passNs = wall.nsecsElapsed();
            const qint64 cpu = test::threadCpuNs() - cpuBefore;
            passMs.push_back(double(passNs) / 1e6);
            mainShare.push_back(double(cpu) / double(passNs));

            wall.restart();
            test::await(statusEverywhere(scene));
            statusMs.push_back(double(wall.nsecsElapsed()) / 1e6);
        }
    }
    // Both edited files are still unmerged, so each chat must still hold its two paths. Had a pass
    // released some, the medians would mix passes of different sizes.
    for (const Chat &chat : std::as_const(scene.chats)) {
        if (scene.locks->manager()->heldPaths(chat.controller->session().id()).size() != 2)
            qFatal("a pass released a lock still unmerged");
    }
    const double pass = median(passMs);
    const double status = median(statusMs);
    state.counters["pass_ms"] = pass;
    state.counters["status_ms"] = status;
    // Below 1 means a pass is quicker than the ten status runs together: 30 ms against 60 ms gives
    // 0.5.
    state.counters["ratio"] = pass / status;
    state.counters["main_share"] = median(mainShare);
}

} // namespace

// The benchmark's own time spans all 15 rounds of both kinds, so the figures to read are the
// counters. Building the scene comes before the loop and is not in it.
BENCHMARK(BM_LockReconcile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The application object has to exist before a Scene does, since its construction already waits on
// asynchronous work.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
