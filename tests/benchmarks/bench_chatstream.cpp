// Streaming into the open chat of the real window, offscreen with the software renderer: 20,000
// events (user messages, thinking, text deltas, tool calls and results, notes, usage, turn
// ends) from the agent through the chat's controller, the store, the transcript list and the
// lazy list view, at a steady 200 events per second. Reports the frames whose work took longer
// than 16 ms, the longest frame (its work from the scene graph's sync on, and the whole frame
// from its update request, polish and delegate creation included), the main thread's CPU time per
// event and the share of frames drawn while the list followed the end; and the latency from an
// event reaching the backend to the end of rendering of the first frame whose rows include it.
// The pointer rests over the middle of the transcript, as a reader's does: while anything moves,
// the window delivers the hover again at every frame.
//
//   build/tests/bench_chatstream --benchmark_counters_tabular=true
//   KELVANE_CHATSTREAM_EVENTS=4000 shortens the run; KELVANE_CHATSTREAM_RATE=100 sets the events per second.
//   KELVANE_CHATSTREAM_MODEL=1 puts the model-backed intelligence in the store, answered by a fake
//   OpenAI-compatible server on a thread of its own (30 ms per answer), and asks it for a chat
//   title, the open chat's summary and a turn verdict twice a second while the stream runs.
//   QSG_RENDER_LOOP=threaded renders on a thread of its own at the screen's rate, as a desktop
//   with a graphics driver does: the main-thread figures then leave out the rasterising (and the
//   scene graph's sync, which the main thread waits out), and the frame figures count from the
//   render thread, the sleep to the next frame included; a whole frame is then its request's
//   events and polish on the main thread and its sync and rendering, without the waits between
//   the threads or the sleep (see WholeFrames).
//   KELVANE_CHATSTREAM_WITHOUT_LIST=1 takes the model from the transcript's list view once the chat is
//   open: the events still go through the controller, the store, the transcript list and the rest
//   of the window, so the figures show what the stream costs before any row is drawn.
//   KELVANE_CHATSTREAM_LONG_FRAMES=1 (or =N) lists each whole frame over 16 ms (N ms) on stderr: its start on the
//   monotonic clock (to find it in a profile taken with perf --clockid=monotonic), its phases,
//   its CPU time, and the page faults and context switches it took; then each whole frame over it
//   (see WholeFrames), with its start and, in the threaded loop, its main-thread part.

#include "Chat/ChatScreenModel.h"
#include "Chat/TranscriptListModel.h"
#include "Intelligence/ModelIntelligenceProvider.h"
#include "Intelligence/ModelPrompts.h"
#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "FakeModelServer.h"
#include "OpenChatFixture.h"
#include "StreamFrameProbe.h"
#include "StreamedEvents.h"
#include "ThreadCpuTime.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ctime>
#include <vector>

using namespace kelvane;
using namespace kelvane::test;

namespace {

int rate() // events per second
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("KELVANE_CHATSTREAM_RATE", &ok);
    return ok && n > 0 ? n : 200;
}

// The model-backed provider against a fake server whose work runs on its own thread, so that
// only the client's side counts on the main thread.
class ModelLoad final
{
public:
    ModelLoad()
    {
        m_thread.start();
        m_context = new QObject;
        m_context->moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            m_context,
            [this] {
                m_server = new FakeModelServer;
                m_server->setChatDelay(30);
                m_server->setAnswer([](const FakeModelServer::Chat &chat) {
                    if (chat.instructions == ModelPrompts::kTurnInstructions)
                        return QStringLiteral("DONE");
                    if (chat.instructions == ModelPrompts::kSummaryInstructions)
                        return QStringLiteral("**Just now:**\n- Tidied the parser and ran the tests");
                    return QStringLiteral("Tidy Parser Tests");
                });
                m_url = m_server->baseURL();
            },
            Qt::BlockingQueuedConnection);
        auto endpoints = std::make_shared<Endpoints>();
        endpoints->url = m_url;
        ModelIntelligenceProvider::Services services;
        services.client = std::make_shared<OpenAICompatibleClient>(&m_network);
        services.endpoints = endpoints;
        services.choice = [] { return IntelligenceChoice::local; };
        provider = std::make_shared<ModelIntelligenceProvider>(std::move(services));
    }
    ~ModelLoad()
    {
        QMetaObject::invokeMethod(m_context, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        delete m_context;
    }

    [[nodiscard]] int chatCalls()
    {
        int calls = 0;
        QMetaObject::invokeMethod(m_context, [&] { calls = m_server->chatCalls(); }, Qt::BlockingQueuedConnection);
        return calls;
    }

    std::shared_ptr<ModelIntelligenceProvider> provider;

private:
    struct Endpoints final : ModelEndpointSource
    {
        QString url;
        QCoro::Task<ModelEndpoint> endpoint(ModelRoute route) override { co_return ModelEndpoint{route, url, {}, {}}; }
    };

    QThread m_thread;
    QObject *m_context = nullptr;
    FakeModelServer *m_server = nullptr;
    QString m_url;
    QNetworkAccessManager m_network;
};

qint64 eventCount()
{
    bool ok = false;
    const qint64 n = qEnvironmentVariableIntValue("KELVANE_CHATSTREAM_EVENTS", &ok);
    return ok && n > 0 ? n : 20000;
}

// Page faults and context switches (given up waiting, taken away by the scheduler) so far.
struct ThreadCounts
{
    long faults = 0, waits = 0, preempted = 0;

    static ThreadCounts now()
    {
        rusage u{};
        getrusage(RUSAGE_THREAD, &u);
        return {u.ru_minflt + u.ru_majflt, u.ru_nvcsw, u.ru_nivcsw};
    }
    ThreadCounts operator-(const ThreadCounts &o) const
    {
        return {faults - o.faults, waits - o.waits, preempted - o.preempted};
    }
};

// Where the time of one frame went: events and polish (layout, delegates), the scene graph's
// sync, rendering, and the swap; with its page faults and the thread's CPU time.
struct FrameTrace
{
    double start = 0; // monotonic seconds
    double polish = 0, sync = 0, render = 0, swap = 0, total = 0, cpu = 0; // ms
    ThreadCounts counts;
    qint64 released = 0;
    int rows = 0;
};

void BM_ChatStream(benchmark::State &state)
{
    const qint64 total = eventCount();
    for (auto _ : state) {
        state.PauseTiming();
        OpenChatFixture fixture;
        Theme theme(fixture.settings);
        MainWindowState windowState(*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme);
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{QStringLiteral("windowState"), QVariant::fromValue(&windowState)}});
        engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/Main.qml")));
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
        if (!window) {
            state.SkipWithError("the window did not load");
            return;
        }
        window->resize(1200, 800);
        const SessionID chat = fixture.startChat(QStringLiteral("Tidy the parser"));
        fixture.open(chat);
        QTest::qWait(600); // opened and revealed
        if (qEnvironmentVariableIntValue("KELVANE_CHATSTREAM_WITHOUT_LIST") > 0) {
            auto *list = window->findChild<QQuickItem *>(QStringLiteral("transcriptList"));
            if (!list || !list->setProperty("model", QVariant())) {
                state.SkipWithError("no transcript list to take the model from");
                return;
            }
        }
        if (auto *pane = window->findChild<QQuickItem *>(QStringLiteral("transcriptPane"))) {
            QTest::mouseMove(window, pane->mapToScene(QPointF(pane->width() / 2, pane->height() / 2)).toPoint());
            QTest::qWait(50);
        } else {
            state.SkipWithError("no transcript");
            return;
        }
        StreamedEvents stream(chat);
        std::shared_ptr<GatedBackend> backend = fixture.backend(chat);
        std::unique_ptr<ModelLoad> model;
        QTimer modelJobs;
        qint64 jobsAsked = 0;
        if (qEnvironmentVariableIntValue("KELVANE_CHATSTREAM_MODEL") > 0) {
            model = std::make_unique<ModelLoad>();
            fixture.store->setIntelligence(model->provider);
            modelJobs.setInterval(500);
            QObject::connect(&modelJobs, &QTimer::timeout, [&] {
                // Fire and forget, as the store does: a task left unfinished ends on its own.
                (void)model->provider->sessionName(QStringLiteral("tidy the parser and run the tests"));
                if (const std::optional<Session> open = fixture.store->openSession())
                    (void)model->provider->summarize(*open, fixture.store->openTranscript());
                (void)model->provider->classifyTurn(QStringLiteral("Tidied the parser; the tests pass."));
                jobsAsked += 3;
            });
        }

        // A frame starts with the window's update request: pending events, then polish (layout,
        // delegates made), then the scene graph's sync, rendering and the swap. "Work" counts from
        // the sync on, as earlier figures did; "whole" counts the frame from its request.
        std::vector<double> frames; // ms of work per frame
        WholeFrames wholeFrames(window); // from each frame's own update request
        qint64 framesAtBottom = 0; // a view that stopped following would do less work
        const int listOver = qEnvironmentVariableIntValue("KELVANE_CHATSTREAM_LONG_FRAMES");
        const double listThreshold = listOver > 1 ? double(listOver) : 16.0;
        std::vector<FrameTrace> longFrames;
        // Latency: each event is stamped when the backend gets it; a frame shows the events the
        // list had folded in.
        TranscriptListModel *rows = windowState.chatScreen()->transcript();
        const size_t firstEvent = rows->eventCount();
        SteadyRelease release(total, rate(), [&](qint64) { backend->release(stream.nextKind()); });
        FrameLatency latencies(window, release, [&] { return rows->eventCount() - firstEvent; });
        // Where the latency goes: from the release to the list's rows, and on to the sync.
        EventLags toList(release), toSync(release);
        QObject::connect(fixture.store.get(), &AppStore::openTranscriptAppended, window,
                         [&] { toList.reach(rows->eventCount() - firstEvent); });
        QObject::connect(window, &QQuickWindow::beforeSynchronizing, window,
                         [&] { toSync.reach(rows->eventCount() - firstEvent); }, Qt::DirectConnection);
        FrameTrace trace;
        double cpuAtFrame = 0;
        QElapsedTimer frameClock, wholeClock;
        const auto lap = [&] { return double(wholeClock.nsecsElapsed()) / 1e6; };
        UpdateRequests requests([&] {
            wholeClock.start();
            if (listOver > 0) {
                trace = {};
                trace.start = monotonicSeconds();
                trace.counts = ThreadCounts::now();
                cpuAtFrame = test::threadCpuSeconds();
            }
        });
        window->installEventFilter(&requests);
        QObject::connect(window, &QQuickWindow::beforeFrameBegin, window,
                         [&] {
                             frameClock.start();
                             trace.polish = lap();
                         },
                         Qt::DirectConnection);
        if (listOver > 0) {
            QObject::connect(window, &QQuickWindow::afterSynchronizing, window, [&] { trace.sync = lap(); },
                             Qt::DirectConnection);
            QObject::connect(window, &QQuickWindow::afterRendering, window, [&] { trace.render = lap(); },
                             Qt::DirectConnection);
            QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { trace.swap = lap(); },
                             Qt::DirectConnection);
        }
        QObject::connect(window, &QQuickWindow::afterFrameEnd, window,
                         [&] {
                             const double ms = double(frameClock.nsecsElapsed()) / 1e6;
                             const double whole = wholeClock.isValid() ? lap() : ms;
                             frames.push_back(ms);
                             wholeClock.invalidate();
                             framesAtBottom += windowState.chatScreen()->follow()->atBottom() ? 1 : 0;
                             if (listOver > 0 && whole > listThreshold) {
                                 trace.total = whole;
                                 trace.cpu = (test::threadCpuSeconds() - cpuAtFrame) * 1e3;
                                 trace.counts = ThreadCounts::now() - trace.counts;
                                 trace.released = release.released();
                                 trace.rows = windowState.chatScreen()->transcript()->count();
                                 longFrames.push_back(trace);
                             }
                         },
                         Qt::DirectConnection);

        QEventLoop loop;
        QObject::connect(fixture.store.get(), &AppStore::openTranscriptChanged, &loop, [&] {
            if (fixture.store->openTranscript().size() >= total)
                loop.quit();
        });

        state.ResumeTiming();
        const double cpuStart = test::threadCpuSeconds();
        release.start();
        if (model)
            modelJobs.start();
        loop.exec();
        modelJobs.stop();
        QTest::qWait(100); // the last frame
        const double cpu = test::threadCpuSeconds() - cpuStart;
        state.PauseTiming();

        for (const FrameTrace &f : longFrames)
            std::fprintf(stderr,
                         "long frame at %.6f: %.2f ms (cpu %.2f): events and polish %.2f, sync %.2f, render %.2f, "
                         "swap %.2f; "
                         "%ld page faults, %ld waits, %ld preemptions; %lld events released, %d rows\n",
                         f.start, f.total, f.cpu, f.polish, f.sync - f.polish, f.render - f.sync,
                         f.swap > 0 ? f.swap - f.render : 0.0, f.counts.faults, f.counts.waits, f.counts.preempted,
                         qlonglong(f.released), f.rows);
        if (listOver > 0) {
            for (const WholeFrames::Frame &f : wholeFrames.longerThan(listThreshold))
                std::fprintf(stderr, "whole frame at %.6f: %.2f ms, its main-thread part %.2f\n", f.start, f.ms,
                             f.mainMs);
        }
        std::vector<double> sorted = frames;
        std::sort(sorted.begin(), sorted.end());
        state.counters["events"] = double(total);
        state.counters["rows"] = windowState.chatScreen()->transcript()->count();
        state.counters["frames"] = double(frames.size());
        state.counters["frames_over_16ms"] =
            double(std::count_if(frames.begin(), frames.end(), [](double ms) { return ms > 16.0; }));
        state.counters["frame_median_ms"] = sorted.empty() ? 0 : sorted[sorted.size() / 2];
        state.counters["frame_p99_ms"] = sorted.empty() ? 0 : sorted[size_t(double(sorted.size() - 1) * 0.99)];
        state.counters["frame_max_ms"] = sorted.empty() ? 0 : sorted.back();
        state.counters["whole_frames_over_16ms"] = double(wholeFrames.over(16.0));
        state.counters["whole_frame_p99_ms"] = wholeFrames.quantile(0.99);
        state.counters["whole_frame_max_ms"] = wholeFrames.quantile(1);
        state.counters["frames_following_pct"] = frames.empty() ? 0 : double(framesAtBottom) / double(frames.size()) * 100;
        putStreamFigures(state.counters, latencies, release, total, cpu);
        for (auto [lags, name] : {std::pair{&toList, "to_list"}, std::pair{&toSync, "to_sync"}}) {
            state.counters[std::string(name) + "_median_ms"] = lags->quantile(0.5);
            state.counters[std::string(name) + "_p99_ms"] = lags->quantile(0.99);
        }
        if (model) {
            state.counters["model_jobs_asked"] = double(jobsAsked);
            state.counters["model_calls_answered"] = double(model->chatCalls());
        }
        fixture.finishTurn(chat);
        window->close();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ChatStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
