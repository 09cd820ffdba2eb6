// Launching the central store over many stored chats: a metadata database on disk and one
// transcript of 100 events per chat. Reports the time until the project and chat lists are
// published, until the transcript scan has finished (the first rebuilt controller), until the
// launch load has returned (and again for a second launch over the same files), and the peak
// memory of the first launch.
//
//   build/tests/bench_appstorelaunch --benchmark_counters_tabular=true

#include "AppStore/AppStore.h"
#include "AppStoreFakes.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Settings/SettingsStore.h"
#include "Transcript/Transcript.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

#include <sys/resource.h>

using namespace kelvane;
using Kind = AgentEvent::Kind;

namespace {

constexpr int kEventsPerChat = 100;
constexpr int kProjects = 10;

Kind eventKind(int i)
{
    const QString id = QStringLiteral("call-%1").arg(i / 5);
    switch (i % 5) {
    case 0:
        return Kind::userText({QStringLiteral("u-%1").arg(i), QStringLiteral("Please fix step %1 of the build.").arg(i),
                               false, std::nullopt});
    case 1:
        return Kind::toolCallStarted({id, QStringLiteral("Read"),
                                      JSONValue::object({{QStringLiteral("file_path"), "/work/repo/src/main.cpp"}}),
                                      std::nullopt});
    case 2:
        return Kind::toolResult({id, JSONValue(QStringLiteral("int main() { return 0; }")), false});
    case 3:
        return Kind::assistantText({QStringLiteral("a-%1").arg(i),
                                    QStringLiteral("I changed the include order and the build passes now."), false,
                                    std::nullopt});
    default:
        return Kind::usage(Usage{qint64(1200 + i), {}, {}, qint64(80), {}, {}, {}});
    }
}

// Peak resident memory since the last reset, in MiB (Linux).
double peakMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

QCoro::Task<void> awaitVoid(QCoro::Task<void> task, QEventLoop *loop, bool *done)
{
    co_await task;
    *done = true;
    loop->quit();
}

void run(QCoro::Task<void> task)
{
    QEventLoop loop;
    bool done = false;
    auto running = awaitVoid(std::move(task), &loop, &done);
    if (!done)
        loop.exec();
}

struct Dataset
{
    QTemporaryDir dir;
    std::shared_ptr<SQLiteMetadataStore> database;
};

std::unique_ptr<Dataset> makeDataset(int chats)
{
    auto data = std::make_unique<Dataset>();
    data->database = std::make_shared<SQLiteMetadataStore>(data->dir.filePath(QStringLiteral("kelvane.sqlite")));
    for (int p = 0; p < kProjects; ++p) {
        const QString root = data->dir.filePath(QStringLiteral("repos/p%1").arg(p));
        QDir().mkpath(root);
        run(data->database->saveProject(Project(ProjectID(QStringLiteral("P%1").arg(p)), QStringLiteral("Project %1").arg(p),
                                                root, GitRef("main"), std::nullopt, BackendID::claudeCode, std::nullopt,
                                                std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt,
                                                Timestamp(100), std::nullopt)));
    }
    for (int c = 0; c < chats; ++c) {
        const SessionID id(QStringLiteral("CHAT-%1").arg(c, 6, 10, QLatin1Char('0')));
        const QString path = data->dir.filePath(QStringLiteral("sessions/%1/transcript.jsonl").arg(id.rawValue()));
        QDir().mkpath(QFileInfo(path).absolutePath());
        SessionHeader header;
        header.sessionID = id;
        header.worktree = data->dir.path();
        header.createdAt = Timestamp(1000);
        QByteArray bytes = Transcript::encodeLine(header) + '\n';
        for (int e = 0; e < kEventsPerChat; ++e) {
            const AgentEvent event(id, quint64(e + 1), Timestamp(1000 + c + e), BackendID::claudeCode, std::nullopt,
                                   eventKind(e));
            bytes += Transcript::encodeLine(event) + '\n';
        }
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        file.close();

        Session session(id, ProjectID(QStringLiteral("P%1").arg(c % kProjects)), BackendID::claudeCode, Timestamp(1000));
        session.title = QStringLiteral("Chat %1").arg(c);
        // Every fourth chat was running when the application quit: it is repaired and saved.
        session.status = c % 4 == 0 ? SessionStatus::running : SessionStatus::finished;
        session.transcriptPath = path;
        session.lastSeq = kEventsPerChat;
        session.updatedAt = Timestamp(2000 + c);
        run(data->database->saveSession(session));
    }
    return data;
}

struct Marks
{
    QElapsedTimer clock;
    qint64 published = -1;
    qint64 scanned = -1;
    qint64 loaded = -1;
};

QCoro::Task<void> launch(AppStore *store, Marks *marks)
{
    auto projects = store->loadProjects();
    co_await projects;
    auto sessions = store->loadSessions();
    co_await sessions;
    marks->loaded = marks->clock.nsecsElapsed();
}

void BM_Launch(benchmark::State &state)
{
    const int chats = int(state.range(0));
    double published = 0, scanned = 0, loaded = 0, relaunched = 0, peak = 0, dropped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Dataset> data = makeDataset(chats);
        SettingsStore settings;
        AppStore::Services services;
        services.database = data->database;
        services.transcriptsDir = data->dir.filePath(QStringLiteral("sessions"));
        services.backendFactory = std::make_shared<test::FakeBackendFactory>();
        services.settings = &settings;
        auto store = std::make_unique<AppStore>(std::move(services));
        Marks marks;
        QObject::connect(store.get(), &AppStore::summariesChanged, store.get(), [&] {
            if (marks.published < 0 && store->summaries().size() == chats)
                marks.published = marks.clock.nsecsElapsed();
        });
        QObject::connect(store.get(), &AppStore::controllersChanged, store.get(), [&] {
            if (marks.scanned < 0)
                marks.scanned = marks.clock.nsecsElapsed();
        });
        resetPeak();
        state.ResumeTiming();

        marks.clock.start();
        run(launch(store.get(), &marks));

        state.PauseTiming();
        peak = peakMiB();
        published = double(marks.published) / 1e6;
        scanned = double(marks.scanned) / 1e6;
        loaded = double(marks.loaded) / 1e6;
        dropped = double(chats - store->controllers().size());
        for (const auto &controller : store->controllers())
            run(controller->shutdown());
        store.reset();

        // A second launch over the same files: the activity caches are current by now.
        AppStore::Services again;
        again.database = data->database;
        again.transcriptsDir = data->dir.filePath(QStringLiteral("sessions"));
        again.backendFactory = std::make_shared<test::FakeBackendFactory>();
        again.settings = &settings;
        store = std::make_unique<AppStore>(std::move(again));
        Marks second;
        second.clock.start();
        run(launch(store.get(), &second));
        relaunched = double(second.loaded) / 1e6;
        for (const auto &controller : store->controllers())
            run(controller->shutdown());
        store.reset();
        state.ResumeTiming();
    }
    state.counters["chats"] = chats;
    state.counters["published_ms"] = published;
    state.counters["scanned_ms"] = scanned;
    state.counters["loaded_ms"] = loaded;
    state.counters["relaunch_loaded_ms"] = relaunched;
    state.counters["peak_MiB"] = peak;
    state.counters["not_loaded"] = dropped;
    // Every rebuilt chat keeps its transcript open: the soft limit of open files bounds them.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    state.counters["open_files_limit"] = double(files.rlim_cur);
}

BENCHMARK(BM_Launch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
