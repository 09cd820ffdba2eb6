// The editor and the file explorer, offscreen: a 10,000-line file to its first frame beside a bare
// TextEdit loading the same text; a keystroke at 200,000 UTF-16 units highlighted and plain; a
// recolour (colour-vision change) at 200,000 units; a 20,000-entry folder listed and shown.
//
//   build/tests/bench_editor --benchmark_counters_tabular=true

#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Workspace/EditorModel.h"
#include "Workspace/FileSelectionStore.h"
#include "Workspace/FileTreeModel.h"

#include "EditorScene.h"
#include "QuickWindow.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickTextDocument>
#include <QtGui/QTextDocument>
#include <QtQuickControls2/QQuickStyle>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

using namespace kelvane;
using namespace kelvane::test;

namespace {

constexpr char kEditorScene[] = R"(
import QtQuick
import Kelvane
Window {
    id: root
    width: 800; height: 700; visible: true
    property EditorModel editor
    CodeEditor { anchors.fill: parent; editor: root.editor }
}
)";

// The Flickable follows the cursor and keeps it 300 pixels below the top: a cursor at y = 1000
// scrolls to 700, one at y = 200 stays at 0. Without this, a keystroke in the middle of the text
// would change nothing visible. The benchmarks find the TextEdit by its objectName.
constexpr char kBareScene[] = R"(
import QtQuick
Window {
    width: 800; height: 700; visible: true
    Flickable {
        id: flick
        anchors.fill: parent
        clip: true
        contentHeight: edit.implicitHeight
        TextEdit { id: edit; objectName: "bare"; width: parent.width; wrapMode: TextEdit.Wrap
                   textFormat: TextEdit.PlainText; font.family: "monospace"; font.pointSize: 12
                   onCursorRectangleChanged: flick.contentY = Math.max(0, cursorRectangle.y - 300) }
    }
}
)";

QByteArray swiftLines(int lines)
{
    QByteArray out;
    for (int i = 0; i < lines; ++i)
        out += "    let value" + QByteArray::number(i) + " = compute(\"item\", 42) // line\n";
    return out;
}

// Text of exactly `units` ASCII units, in lines of Swift.
QByteArray swiftUnits(int units)
{
    // A line has 24 bytes, so 200,000 units take 8,334 lines (200,016 bytes) and the cut leaves 8
    // bytes of the last one. As the text is ASCII, bytes and UTF-16 units are the same number.
    QByteArray out;
    while (out.size() < units)
        out += "let x = \"abc\" // note 1\n";
    out.truncate(units);
    return out;
}

struct BenchScene : EditorScene
{
    // Set by every frame the window shows. Whoever waits has to clear it first, or an earlier
    // frame would end the wait at once.
    bool framed = false;

    BenchScene()
    {
        (void)load(kEditorScene);
        // The window is also the context object, so the connection ends with it. The lambda holds
        // this, so a scene must stay where it was built.
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [this] { framed = true; });
    }
    // Selects the file and waits until the editor has it.
    void openPath(const QString &path)
    {
        selection.setSelected(path);
        // Both conditions are needed: the editor may not be busy yet just after the selection
        // changes, and it may already have the new path while it is still reading.
        while (editor.busy() || editor.path() != path)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    void waitForFrame()
    {
        framed = false;
        // A window with nothing to redraw shows no new frame, so without this request the loop
        // below might not end.
        window->requestUpdate();
        while (!framed)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QQuickItem *text() const { return itemNamed(window->contentItem(), QStringLiteral("codeEditorText")); }
};

void BM_TenThousandLinesBare(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.swift"));
    QFile out(path);
    (void)out.open(QIODevice::WriteOnly);
    out.write(swiftLines(10'000));
    out.close();
    for (auto _ : state) {
        // A new engine and window for each iteration, so every load starts from an empty TextEdit.
        // Both are made before the timer starts.
        QQmlEngine engine;
        auto window = createWindow(engine, kBareScene, QUrl(QStringLiteral("qrc:/bench-bare.qml")), {});
        bool framed = false;
        QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&] { framed = true; });
        QElapsedTimer timer;
        timer.start();
        QFile file(path);
        (void)file.open(QIODevice::ReadOnly);
        itemNamed(window->contentItem(), QStringLiteral("bare"))->setProperty("text", QString::fromUtf8(file.readAll()));
        // Cleared only after the text has been set, so the frame that ends the wait is one that
        // contains it.
        framed = false;
        while (!framed)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Manual time is given in seconds: 250 ms is passed as 0.25.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_TenThousandLinesBare)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_TenThousandLinesEditor(benchmark::State &state)
{
    for (auto _ : state) {
        BenchScene scene;
        const QString path = scene.write(QStringLiteral("a.swift"), swiftLines(10'000));
        QElapsedTimer timer;
        timer.start();
        scene.openPath(path);
        // Frames may have been shown while openPath was still waiting for the file, so a fresh one
        // is demanded once the text is there.
        scene.waitForFrame();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_TenThousandLinesEditor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// One typed character in the middle of 200,000 units, to the frame that shows it.
void keystroke(benchmark::State &state, const QString &name)
{
    BenchScene scene;
    // Ten units short of 200,000: with the typed character the text has 199,991 and stays below
    // the round number.
    scene.openPath(scene.write(name, swiftUnits(199'990)));
    // Key events go to the item with the active focus; without it the keystroke would change
    // nothing.
    scene.text()->forceActiveFocus();
    scene.text()->setProperty("cursorPosition", 100'000);
    // Draws the cursor's move and the scrolling now, so the first timed keystroke does not pay for
    // them.
    scene.waitForFrame();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Cleared before the key is sent, and no update is requested: the frame has to come from
        // the edit itself.
        scene.framed = false;
        QTest::keyClick(scene.window.get(), Qt::Key_A);
        while (!scene.framed)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        // Taken back outside the timed part, so each iteration types into the same text at the
        // same place. The frame after it finishes that redraw before the next timer starts.
        QTest::keyClick(scene.window.get(), Qt::Key_Backspace);
        scene.waitForFrame();
    }
}
void BM_KeystrokeHighlighted(benchmark::State &state)
{
    // Only the file name differs from the plain run; the text and the steps are the same.
    keystroke(state, QStringLiteral("a.swift"));
}
void BM_KeystrokePlain(benchmark::State &state)
{
    keystroke(state, QStringLiteral("a.txt"));
}
// The same keystroke in a bare TextEdit, for comparison.
void BM_KeystrokeBare(benchmark::State &state)
{
    QQmlEngine engine;
    auto window = createWindow(engine, kBareScene, QUrl(QStringLiteral("qrc:/bench-bare.qml")), {});
    bool framed = false;
    QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&] { framed = true; });
    QQuickItem *edit = itemNamed(window->contentItem(), QStringLiteral("bare"));
    // With BARE_DOC set, the text goes straight into the QTextDocument and not through the item's
    // text property, so the two ways of filling it can be compared.
    if (qEnvironmentVariableIsSet("BARE_DOC"))
        edit->property("textDocument").value<QQuickTextDocument *>()->textDocument()->setPlainText(QString::fromLatin1(swiftUnits(199'990)));
    else
        edit->setProperty("text", QString::fromLatin1(swiftUnits(199'990)));
    edit->forceActiveFocus();
    edit->setProperty("cursorPosition", 100'000);
    const auto frame = [&] {
        framed = false;
        window->requestUpdate();
        while (!framed)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    frame();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        framed = false;
        QTest::keyClick(window.get(), Qt::Key_A);
        while (!framed)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        QTest::keyClick(window.get(), Qt::Key_Backspace);
        frame();
    }
}
BENCHMARK(BM_KeystrokeBare)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_KeystrokeHighlighted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_KeystrokePlain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_RecolourAt200k(benchmark::State &state)
{
    BenchScene scene;
    scene.openPath(scene.write(QStringLiteral("a.swift"), swiftUnits(200'000)));
    scene.waitForFrame();
    bool protanopia = false;
    for (auto _ : state) {
        // Flipped each time, so every write differs from the one before it and calls for a
        // recolour.
        protanopia = !protanopia;
        QElapsedTimer timer;
        timer.start();
        scene.framed = false;
        (void)scene.settings.setString(SettingsKeys::kColorVision,
                                       protanopia ? QStringLiteral("protanopia") : QStringLiteral("standard"));
        while (!scene.framed)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}
BENCHMARK(BM_RecolourAt200k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_TwentyThousandEntries(benchmark::State &state)
{
    QTemporaryDir dir;
    // The temporary QFile closes at the end of the statement and leaves an empty file, so only one
    // is open at a time.
    for (int i = 0; i < 20'000; ++i)
        QFile(dir.filePath(QStringLiteral("f%1.txt").arg(i))).open(QIODevice::WriteOnly);
    // Declared outside the loop because each tree keeps a pointer to it and has to be gone first.
    FileSelectionStore selection(nullptr);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        FileTreeModel tree(dir.path(), &selection, {});
        // processEvents returns when nothing is pending, so this polls without sleeping, and the
        // end of the listing is noticed soon after it happens.
        while (tree.busy())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        // Read after the time is taken; it shows whether the whole folder was listed.
        state.counters["rows"] = tree.count();
    }
}
BENCHMARK(BM_TwentyThousandEntries)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    // QGuiApplication chooses its platform plugin while it is constructed, and Qt Quick its
    // backend with the first window, so both variables have to be set before them.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded; a later
    // call has no effect.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
