// Cold start of the application, offscreen: from building the object graph over the data folder
// to the first frame of the main window, and on to the end of the launch loading (projects and
// chats), with an empty store and with 1,000 stored chats.
#include "App/AppGraph.h"
#include "MainWindow/MainWindowState.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Platform/SupportPaths.h"
#include "Settings/SettingsStore.h"
#include "Theme/Theme.h"
#include "Transcript/Transcript.h"

#include "QuickWindow.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>

#include <benchmark/benchmark.h>

using namespace kelvane;

namespace {

constexpr int kEventsPerChat = 20;

QCoro::Task<void> signalDone(QCoro::Task<void> task, QEventLoop *loop, bool *done)
{
    co_await task;
    *done = true;
    loop->quit();
}

void run(QCoro::Task<void> task)
{
    QEventLoop loop;
    bool done = false;
    auto running = signalDone(std::move(task), &loop, &done);
    if (!done)
        loop.exec();
}

AgentEvent::Kind eventKind(int e)
{
    TextChunk chunk;
    chunk.messageID = QStringLiteral("m%1").arg(e);
    chunk.text = QStringLiteral("line %1 of the conversation, long enough to look like a reply").arg(e);
    return e % 2 == 0 ? AgentEvent::Kind::userText(chunk) : AgentEvent::Kind::assistantText(chunk);
}

// The data folder of a user with `chats` chats in two projects.
void writeDataFolder(int chats)
{
    QDir().mkpath(SupportPaths::dataDirectory());
    SQLiteMetadataStore database(SupportPaths::databasePath());
    for (int p = 0; p < 2; ++p) {
        const QString root = SupportPaths::homeDirectory() + QStringLiteral("/repos/p%1").arg(p);
        QDir().mkpath(root);
        run(database.saveProject(Project(ProjectID(QStringLiteral("P%1").arg(p)), QStringLiteral("Project %1").arg(p),
                                         root, GitRef("main"), std::nullopt, BackendID::claudeCode, std::nullopt,
                                         std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(100),
                                         std::nullopt)));
    }
    for (int c = 0; c < chats; ++c) {
        const SessionID id(QStringLiteral("CHAT-%1").arg(c, 6, 10, QLatin1Char('0')));
        const QString path = SupportPaths::transcriptsDirectory() + QStringLiteral("/%1/transcript.jsonl").arg(id.rawValue());
        QDir().mkpath(QFileInfo(path).absolutePath());
        SessionHeader header;
        header.sessionID = id;
        header.worktree = SupportPaths::homeDirectory();
        header.createdAt = Timestamp(1000);
        QByteArray bytes = Transcript::encodeLine(header) + '\n';
        for (int e = 0; e < kEventsPerChat; ++e)
            bytes += Transcript::encodeLine(AgentEvent(id, quint64(e + 1), Timestamp(1000 + c + e), BackendID::claudeCode,
                                                       std::nullopt, eventKind(e)))
                + '\n';
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
        Session session(id, ProjectID(QStringLiteral("P%1").arg(c % 2)), BackendID::claudeCode, Timestamp(1000));
        session.title = QStringLiteral("Chat %1").arg(c);
        session.status = SessionStatus::finished;
        session.transcriptPath = path;
        session.lastSeq = kEventsPerChat;
        session.updatedAt = Timestamp(2000 + c);
        run(database.saveSession(session));
    }
}

ProviderProbe noTools()
{
    return []() -> QCoro::Task<QList<ProviderStatus>> { co_return QList<ProviderStatus>{}; };
}

void BM_ColdStart(benchmark::State &state)
{
    const int chats = int(state.range(0));
    test::TestEnvironment environment;
    writeDataFolder(chats);
    double firstFrame = 0, loaded = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        SettingsStore settings;
        Result<std::unique_ptr<AppGraph>> built = AppGraph::build(settings);
        if (!built) {
            state.SkipWithError(qPrintable(built.error()));
            return;
        }
        std::unique_ptr<AppGraph> graph = std::move(built).value();
        Theme theme(settings);
        MainWindowState windowState(*graph->store, std::make_shared<QtDeadlineTimers>(), &theme);
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{QStringLiteral("windowState"), QVariant::fromValue(&windowState)}});
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Main.qml")));
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
        if (!window) {
            state.SkipWithError("the main window did not load");
            return;
        }
        QEventLoop frame;
        QObject::connect(window, &QQuickWindow::frameSwapped, &frame, &QEventLoop::quit);
        frame.exec();
        firstFrame = double(clock.nsecsElapsed()) / 1e6;

        run(runLaunchTask(*graph->store, settings, noTools()));
        loaded = double(clock.nsecsElapsed()) / 1e6;
        benchmark::DoNotOptimize(graph->store->summaries().size());
        for (const auto &controller : graph->store->controllers())
            run(controller->shutdown());
        window->close();
    }
    state.counters["first_frame_ms"] = firstFrame;
    state.counters["launch_loaded_ms"] = loaded;
}

BENCHMARK(BM_ColdStart)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    test::OffscreenApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
