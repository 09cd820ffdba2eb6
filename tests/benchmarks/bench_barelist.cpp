// The cheapest Qt Quick can do for the stream of bench_chatstream, as the yardstick of the chat
// window: a window of the same size and style, a ListView over a list model of plain texts, one
// wrapped Text per row in a column as wide as the transcript's, the view kept at its end, fed the
// same scripted events at the same rate and measured the same way (main-thread CPU time per
// event, and the latency from an event's release to the end of rendering of the first frame that
// shows it). Qt only: no code of the application runs.
//
// What it leaves out, so that the ratio is read honestly: the event path (backend, controller,
// store, transcript file, projection into rows), Markdown, the per-kind delegates (bubbles, tool
// group cards, thinking and note lines), selection, the progress line, the header, sidebar and
// composer around the transcript, hover feedback, and the glide to the end. A row is a text: a
// message, thinking or reply starts one and its deltas grow it; the first call of a run starts
// the run's row and each call's start, end and result add to it; usage and turn ends draw
// nothing.
//
//   build/tests/bench_barelist --benchmark_counters_tabular=true
//   KELVANE_CHATSTREAM_EVENTS and KELVANE_CHATSTREAM_RATE as for bench_chatstream, and
//   QSG_RENDER_LOOP=threaded likewise; tests/benchmarks/streamratio runs both and divides.

#include "StreamFrameProbe.h"
#include "StreamScript.h"
#include "ThreadCpuTime.h"

#include <QtCore/QAbstractListModel>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

using namespace kelvane::test;

namespace {

qint64 setting(const char *name, qint64 fallback)
{
    bool ok = false;
    const qint64 n = qEnvironmentVariableIntValue(name, &ok);
    return ok && n > 0 ? n : fallback;
}

class TextRows final : public QAbstractListModel
{
public:
    [[nodiscard]] int rowCount(const QModelIndex &parent) const override
    {
        return parent.isValid() ? 0 : int(m_rows.size());
    }
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override
    {
        return role == Qt::DisplayRole && index.isValid() ? QVariant(m_rows.at(index.row())) : QVariant();
    }
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override { return {{Qt::DisplayRole, "line"}}; }

    void append(const QString &text)
    {
        beginInsertRows({}, int(m_rows.size()), int(m_rows.size()));
        m_rows.append(text);
        endInsertRows();
    }
    void grow(const QString &text)
    {
        m_rows.last() += text;
        const QModelIndex last = index(int(m_rows.size()) - 1);
        emit dataChanged(last, last, {Qt::DisplayRole});
    }

private:
    QStringList m_rows;
};

// An event of the script as the bare list draws it.
void apply(TextRows &rows, const StreamStep &step)
{
    using K = StreamStep::Kind;
    switch (step.kind) {
    case K::userText:
    case K::lockNote:
    case K::finalReply:
        rows.append(step.text);
        return;
    case K::thinking:
    case K::replyDelta:
        if (step.firstOfRow)
            rows.append(step.text);
        else
            rows.grow(step.text);
        return;
    case K::toolStarted: {
        const QString line = step.text + u' ' + QString::fromUtf16(StreamScript::kToolPath);
        if (step.firstOfRow)
            rows.append(line);
        else
            rows.grow(u'\n' + line);
        return;
    }
    case K::toolCompleted:
        rows.grow(QStringLiteral(" \u2713"));
        return;
    case K::toolResult:
        rows.grow(u'\n' + QString::fromUtf16(StreamScript::kToolOutput));
        return;
    case K::usage:
    case K::turnCompleted:
        return;
    }
}

const char kWindow[] = R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 1200
    height: 800
    visible: true
    ListView {
        id: list
        objectName: "list"
        anchors.fill: parent
        model: rows
        spacing: 6
        topMargin: 14
        readonly property real columnWidth: Math.max(0, Math.min(900, width - 56))
        delegate: Text {
            required property string line
            x: (list.width - list.columnWidth) / 2
            width: list.columnWidth
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: line
        }
        onContentHeightChanged: positionViewAtEnd()
    }
}
)";

void BM_BareList(benchmark::State &state)
{
    const qint64 total = setting("KELVANE_CHATSTREAM_EVENTS", 20000);
    const int rate = int(setting("KELVANE_CHATSTREAM_RATE", 200));
    for (auto _ : state) {
        state.PauseTiming();
        TextRows rows;
        StreamScript script;
        QQmlApplicationEngine engine;
        engine.rootContext()->setContextProperty(QStringLiteral("rows"), &rows);
        engine.loadData(QByteArray(kWindow));
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
        if (!window) {
            state.SkipWithError("the window did not load");
            return;
        }
        QTest::qWait(600); // shown, as the chat window is before its stream
        // The pointer rests over the middle of the list, as in bench_chatstream.
        QTest::mouseMove(window, QPoint(window->width() / 2, window->height() / 2));
        QTest::qWait(50);

        qint64 frames = 0;
        QObject::connect(window, &QQuickWindow::afterFrameEnd, window, [&] { ++frames; }, Qt::DirectConnection);
        WholeFrames wholeFrames(window);
        size_t applied = 0;
        SteadyRelease release(total, rate, [&](qint64) {
            apply(rows, script.next());
            ++applied;
        });
        FrameLatency latencies(window, release, [&] { return applied; });
        QEventLoop loop;
        QTimer done;
        done.setInterval(5);
        QObject::connect(&done, &QTimer::timeout, &loop, [&] {
            if (release.released() >= total)
                loop.quit();
        });

        state.ResumeTiming();
        const double cpuStart = threadCpuSeconds();
        release.start();
        done.start();
        loop.exec();
        QTest::qWait(100); // the last frame
        const double cpu = threadCpuSeconds() - cpuStart;
        state.PauseTiming();

        state.counters["events"] = double(total);
        state.counters["rows"] = rows.rowCount({});
        state.counters["frames"] = double(frames);
        state.counters["whole_frames_over_16ms"] = double(wholeFrames.over(16.0));
        putStreamFigures(state.counters, latencies, release, total, cpu);
        window->close();
        // The threaded render loop stops rendering the window in its own time; destroyed before,
        // the window waits for a render thread that waits for it.
        QTest::qWait(50);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_BareList)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
