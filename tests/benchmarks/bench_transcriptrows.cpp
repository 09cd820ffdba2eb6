// A long chat made ready to draw: 10,000 transcript items, 2,000 of them Markdown replies of
// about 2 KB. Measures the projection with every row presented (the row maps and the Markdown
// blocks of every reply, caches cold), and the time until the transcript list's first frame
// offscreen; reports the resident memory the rows add.
//
//   build/tests/bench_transcriptrows --benchmark_counters_tabular=true

#include "TranscriptItems.h"
#include "TranscriptScene.h"
#include "TranscriptView/MarkdownBlockModel.h"
#include "TranscriptView/MarkdownText.h"

#include <QtCore/QElapsedTimer>
#include <QtGui/QGuiApplication>
#include <QtQuickControls2/QQuickStyle>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;
using Kind = AgentEvent::Kind;

namespace {

constexpr int kTurns = 2000; // five items each

double residentMB()
{
    long pages = 0;
    long resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

QString reply(int turn)
{
    QString text = QStringLiteral("## Step %1: what changed\n\n").arg(turn);
    text += QStringLiteral("The **session check** in turn %1 ran before the `refresh()` call, so users were "
                           "logged out. See [the notes](https://example.com/notes/%1).\n\n")
                .arg(turn);
    for (int i = 0; i < 6; ++i)
        text += QStringLiteral("- Item %1.%2: moved the *token* refresh ahead of the check in `auth_%2.cpp`\n")
                    .arg(turn)
                    .arg(i);
    text += QStringLiteral("\n```cpp\n");
    for (int i = 0; i < 12; ++i)
        text += QStringLiteral("    if (!session_%1.valid()) refresh(%2); // keep the user signed in\n").arg(i).arg(turn);
    text += QStringLiteral("```\n\n| File | Change | Turn |\n|:--|--|--:|\n");
    for (int i = 0; i < 8; ++i)
        text += QStringLiteral("| src/auth_%1.cpp | moved the refresh | %2 |\n").arg(i).arg(turn);
    text += QStringLiteral("\nAll tests pass after the change in turn %1; the login flow is covered now.").arg(turn);
    return text;
}

std::vector<AgentEvent> longChat()
{
    std::vector<AgentEvent> events;
    quint64 seq = 0;
    const auto add = [&](Kind kind) { events.push_back(transcriptEvent(std::move(kind), ++seq)); };
    for (int t = 0; t < kTurns; ++t) {
        const QString n = QString::number(t);
        add(Kind::userText({QStringLiteral("u") + n, QStringLiteral("Fix the login bug, part ") + n, false, {}}));
        // A lone call, then a run of two that becomes a group.
        const ToolCall read{QStringLiteral("r") + n, QStringLiteral("Read"),
                            JSONValue::object({{QStringLiteral("file_path"), QStringLiteral("/work/repo/src/a") + n}}), {}};
        add(Kind::toolCallStarted(read));
        add(Kind::toolCallCompleted(read));
        add(Kind::toolResult({read.toolCallID, JSONValue(QStringLiteral("line 1\nline 2")), false}));
        add(Kind::assistantText({QStringLiteral("m") + n, reply(t), false, {}}));
        for (const char *name : {"Edit", "Bash"}) {
            const ToolCall call{QStringLiteral("%1%2").arg(QLatin1String(name)).arg(t), QString::fromLatin1(name),
                                JSONValue::object({{QStringLiteral("command"), QStringLiteral("make")},
                                                   {QStringLiteral("file_path"), QStringLiteral("/work/repo/b")}}),
                                {}};
            add(Kind::toolCallStarted(call));
            add(Kind::toolCallCompleted(call));
            add(Kind::toolResult({call.toolCallID, JSONValue(QStringLiteral("ok")), false}));
        }
        add(Kind::fileChange({QStringLiteral("src/a") + n, FileChange::ChangeKind::update, {}, {}}));
    }
    return events;
}

const std::vector<AgentEvent> &chat()
{
    static const std::vector<AgentEvent> events = longChat();
    return events;
}

// Projection, every row's map and every reply's blocks (their lines' rich text included).
void BM_ProjectAndPresentEveryRow(benchmark::State &state)
{
    const std::vector<AgentEvent> &events = chat();
    double addedMB = 0;
    int rows = 0;
    for (auto _ : state) {
        MarkdownText::clearCaches();
        const double before = residentMB();
        SettingsStore settings;
        TranscriptListModel model(nullptr);
        auto *presenter = new TranscriptRowPresenter(nullptr, &settings, &model);
        model.setPresenter(presenter);
        model.reproject(events, QStringLiteral("/work/repo"));
        std::vector<std::unique_ptr<MarkdownBlockModel>> blocks;
        for (int r = 0; r < model.rowCount(); ++r) {
            const QVariantMap row = model.data(model.index(r), TranscriptListModel::RowRole).toMap();
            if (row.value(QStringLiteral("kind")).toString() == QLatin1String("markdown")) {
                blocks.push_back(std::make_unique<MarkdownBlockModel>());
                blocks.back()->setMarkdown(model.data(model.index(r), TranscriptListModel::TextRole).toString());
            }
        }
        rows = model.rowCount();
        addedMB = std::max(addedMB, residentMB() - before);
        benchmark::DoNotOptimize(blocks.data());
    }
    state.counters["rows"] = rows;
    state.counters["rss_added_MB"] = addedMB;
}
BENCHMARK(BM_ProjectAndPresentEveryRow)->Unit(benchmark::kMillisecond)->Iterations(3);

// From the history to the transcript list's first frame offscreen (only the rows in view
// are drawn), caches cold.
void BM_FirstFrame(benchmark::State &state)
{
    const std::vector<AgentEvent> &events = chat();
    double addedMB = 0;
    for (auto _ : state) {
        MarkdownText::clearCaches();
        const double before = residentMB();
        TranscriptScene scene(false, 900, 1000, 0);
        bool framed = false;
        QObject::connect(scene.window, &QQuickWindow::frameSwapped, scene.window, [&] { framed = true; });
        QElapsedTimer timer;
        timer.start();
        scene.show(events);
        while (!framed)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        addedMB = std::max(addedMB, residentMB() - before);
    }
    state.counters["rss_added_MB"] = addedMB;
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    (void)chat();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
