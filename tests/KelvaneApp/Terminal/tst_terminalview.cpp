/*
 * Drives a TerminalView in a real window with synthetic keys and mouse events, and checks both
 * what the view shows and what its TerminalSession receives. The tests of drawing, selection,
 * links and blinking feed output straight into a session without starting a process, while the key
 * test runs a shell script that prints back the bytes it reads. Time for blinking and resizing
 * comes from a clock the test sets, so those steps need no sleeping. Two tests go through
 * PanelContentHost instead and follow a panel's content and shell as chats and worktrees change.
 */
#include "Terminal/TerminalPanelModel.h"
#include "Terminal/TerminalSession.h"
#include "Terminal/TerminalSessionPool.h"
#include "Terminal/TerminalView.h"
#include "Workspace/PanelContent.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"

#include <QtCore/QTemporaryDir>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QSignalSpy>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

#include <csignal>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Each byte the shell reads, printed as hex on a line of its own, with the terminal raw so
// Ctrl+C and Esc arrive as bytes.
constexpr char kEchoBytes[] = "stty raw -echo; echo ready; "
                              "while true; do dd bs=1 count=1 2>/dev/null | od -An -tx1; done";

// The window-wide Esc shortcut counts its activations, so a key that slips past the terminal
// leaves a trace. The item named "after" is the next stop in the focus chain, which gives
// leaveRequested somewhere to go and the tests a way to take focus from the view.
constexpr char kScene[] = R"(
import QtQuick
import Kelvane
Window {
    id: root
    width: 480; height: 320; visible: true
    property QtObject session
    property int escapes: 0
    Shortcut { sequence: "Esc"; onActivated: root.escapes++ }
    Column {
        TerminalView {
            id: view
            objectName: "view"
            width: 480; height: 280
            session: root.session
            focus: true
            onLeaveRequested: forward => view.nextItemInFocusChain(forward).forceActiveFocus()
        }
        FocusScope {
            objectName: "after"
            width: 40; height: 20
            activeFocusOnTab: true
        }
    }
}
)";

// A pure existence check: signal 0 reaches nobody. The pid stays valid until the ended child has
// been waited for, hence the polling where an end is expected.
bool pidAlive(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

// The scene's window showing a session, and its view.
struct Scene
{
    // Declared before the window so that it is built first and destroyed last; the window's QML
    // objects need their engine for as long as they live.
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    TerminalView *view = nullptr;

    // The session goes in as an initial property and is only pointed to, so it has to outlive the
    // scene; the tests declare it first. If the window fails to load, view stays null, which is
    // why each test checks scene.view before using it.
    explicit Scene(TerminalSession &session)
        : window(createWindow(engine, kScene, QUrl(QStringLiteral("qrc:/terminal-scene.qml")),
                              {{QStringLiteral("session"), QVariant::fromValue<QObject *>(&session)}}))
    {
        if (window)
            view = qobject_cast<TerminalView *>(itemNamed(window->contentItem(), QStringLiteral("view")));
    }
};

} // namespace

class TestTerminalView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void keysReachThePtyAndCtrlTabLeaves()
    {
        QTemporaryDir dir;
        TerminalSession session;
        TerminalSession::Launch launch;
        launch.program = QStringLiteral("/bin/sh");
        launch.arguments = {QStringLiteral("-c"), QString::fromLatin1(kEchoBytes)};
        launch.workingDirectory = dir.path();
        launch.environment = TerminalSession::shellEnvironment(QProcessEnvironment::systemEnvironment());
        QVERIFY(session.start(launch));
        // The script prints "ready" only after stty has made the terminal raw. Keys sent earlier
        // could still be treated as line editing or as an interrupt.
        QTRY_VERIFY_WITH_TIMEOUT(session.screenText().contains(QStringLiteral("ready")), 10000);

        Scene scene(session);
        QVERIFY(scene.view);
        QQuickWindow *window = scene.window.get();
        TerminalView *view = scene.view;
        view->forceActiveFocus();
        QTRY_VERIFY(view->hasActiveFocus());
        // The grid follows the item's size.
        QTRY_VERIFY(session.columns() > 10 && session.columns() == view->property("columns").toInt());

        QTest::keyClick(window, Qt::Key_Tab);
        QTest::keyClick(window, Qt::Key_Escape);
        QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier);
        // Ctrl+C is the last key sent and bytes keep their order, so once its 03 is on screen the
        // codes of Tab and Esc must be there as well.
        QTRY_VERIFY_WITH_TIMEOUT(session.screenText().contains(QStringLiteral("03")), 10000);
        const QString text = session.screenText();
        const qsizetype tab = text.indexOf(QStringLiteral(" 09"));
        const qsizetype esc = text.indexOf(QStringLiteral(" 1b"));
        const qsizetype ctrlC = text.indexOf(QStringLiteral(" 03"));
        // od puts a space before each code, hence the searches for " 09", " 1b" and " 03". indexOf
        // gives -1 for a missing code, which fails one of these comparisons just as a wrong order
        // does.
        QVERIFY2(tab > 0 && esc > tab && ctrlC > esc, qPrintable(text));
        QVERIFY(view->hasActiveFocus()); // Tab stayed in the terminal
        QCOMPARE(window->property("escapes").toInt(), 0); // Esc never reached the window's shortcut
        // In raw mode Ctrl+C is the plain byte 03 and raises no signal, so the script must still
        // be running.
        QVERIFY(pidAlive(session.pid()));

        // Plain Tab belongs to the shell, so Ctrl+Tab is the way out by keyboard: the view asks to
        // leave and the scene passes focus along the chain.
        QTest::keyClick(window, Qt::Key_Tab, Qt::ControlModifier);
        QQuickItem *after = itemNamed(window->contentItem(), QStringLiteral("after"));
        QTRY_VERIFY(after->hasActiveFocus());
    }

    // The shell outlives the panel's content in the pool: the same panel in another chat and
    // back keeps it (a glance away), the panel's closing hangs it up.
    void aGlanceAtAnotherChatKeepsTheShell()
    {
        QTemporaryDir dir;
        // No program is set on the panel in this test, so the shell comes from the environment and
        // has to be named before the panel starts it.
        qputenv("SHELL", "/bin/sh");
        TerminalSessionPool pool;
        PanelContentHost host;
        host.setTerminalPool(&pool);
        const PanelInstance instance{QUuid::createUuid(), PanelKind::terminal};
        PanelContent *content = host.contentFor(instance, QStringLiteral("chat"), dir.path());
        QVERIFY(content->terminal());
        content->terminal()->ensureStarted();
        const pid_t pid = content->terminal()->session()->pid();
        // The same panel in the same chat must give back the very same content object; a rebuilt
        // one would compare unequal even if it showed the same shell.
        QCOMPARE(host.contentFor(instance, QStringLiteral("chat"), dir.path()), content); // a move

        (void)host.contentFor(instance, QStringLiteral("other chat"), dir.path());
        // Keeps the panel but only its content for the other chat, so the first content goes while
        // its pool entry stays. The size is polled, as the removal need not be finished when the
        // call returns.
        host.keepOnly({instance.id}, QStringLiteral("other chat"));
        QTRY_VERIFY(host.size() == 1);
        QVERIFY(pidAlive(pid));
        PanelContent *back = host.contentFor(instance, QStringLiteral("chat"), dir.path());
        back->terminal()->ensureStarted();
        QCOMPARE(back->terminal()->session()->pid(), pid);

        // An empty list means that no panel is open any more. The pool must drop the shell at
        // once, while the process itself gets time to end.
        host.keepOnly({}, QStringLiteral("chat"));
        QCOMPARE(pool.size(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!pidAlive(pid), 10000);
    }

    // A chat opened before its worktree exists shows the placeholder, then the shell.
    void theWorktreeArrivingReplacesThePlaceholder()
    {
        QTemporaryDir dir;
        TerminalSessionPool pool;
        PanelContentHost host;
        host.setTerminalPool(&pool);
        const PanelInstance instance{QUuid::createUuid(), PanelKind::terminal};
        // An empty path stands for a worktree that does not exist yet. The content is still made,
        // but reports that it has none.
        PanelContent *before = host.contentFor(instance, QStringLiteral("chat"), QString());
        QVERIFY(!before->terminal()->hasWorktree());
        PanelContent *after = host.contentFor(instance, QStringLiteral("chat"), dir.path());
        QVERIFY(after->terminal()->hasWorktree());
        // Only the step from no path to a path replaces the content. Once it has a worktree, a
        // different path leaves it as it is, and the host still holds one entry for this panel and
        // chat.
        QCOMPARE(host.contentFor(instance, QStringLiteral("chat"), QStringLiteral("/elsewhere")), after);
        QCOMPARE(host.size(), 1);
    }

    void dragSelectsAndCopies()
    {
        TerminalSession session;
        // Nothing translates line ends here as a tty would, so the text needs its own carriage
        // return to start the second line at column 0.
        session.feed("hello world\r\nsecond line");
        Scene scene(session);
        QVERIFY(scene.view);
        QQuickWindow *window = scene.window.get();
        TerminalView *view = scene.view;
        // Points to a tenth of the way into a cell, near its left edge, where the cell under the
        // pointer is not yet part of a selection ending there. From (6, 0) to (3, 1) this takes
        // "world" from column 6 on and then columns 0 to 2, "sec".
        const auto at = [view](int column, int row) {
            return QPointF((column + 0.1) * view->cellWidth(), (row + 0.5) * view->cellHeight()).toPoint();
        };
        QTest::mousePress(window, Qt::LeftButton, {}, at(6, 0));
        QTest::mouseMove(window, at(3, 1));
        QTest::mouseRelease(window, Qt::LeftButton, {}, at(3, 1));
        QCOMPARE(view->selectedText(), QStringLiteral("world\nsec"));
        // Drawn where it is: from the anchor's cell on, up to the pointer's.
        const QImage image = window->grabWindow();
        // Samples close to the cell's top left corner, where the glyph is unlikely to have ink, so
        // the colour read is that of the cell's background.
        const auto shade = [&](int column, int row) {
            return image.pixelColor(QPointF((column + 0.05) * view->cellWidth(), (row + 0.05) * view->cellHeight()).toPoint());
        };
        const QColor plain = QColor::fromRgb(TerminalSession::background(false));
        QCOMPARE(shade(0, 0), plain);
        QCOMPARE(shade(5, 0), plain);
        QVERIFY(shade(6, 0) != plain);
        QVERIFY(shade(2, 1) != plain);
        QCOMPARE(shade(3, 1), plain);
        QVERIFY(view->hasActiveFocus());
        // Copying needs Shift as well, since Ctrl+C alone is sent to the shell.
        QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("world\nsec"));

        // In "second line" column 7 is the "l", so column 8 lies inside the second word and the
        // double click takes the whole of it.
        QTest::mouseDClick(window, Qt::LeftButton, {}, at(8, 1));
        QCOMPARE(view->selectedText(), QStringLiteral("line"));
        // A plain click clears it.
        QTest::mouseClick(window, Qt::LeftButton, {}, at(1, 0));
        QCOMPARE(view->selectedText(), QString());
        // So does a grid of another width, which wraps the text again under it.
        QTest::mouseDClick(window, Qt::LeftButton, {}, at(8, 1));
        QCOMPARE(view->selectedText(), QStringLiteral("line"));
        const int columns = view->columns();
        // Exactly three cell widths are taken off, so the grid must lose exactly three columns.
        // The session follows later, hence the polling.
        view->setWidth(view->width() - 3 * view->cellWidth());
        QTRY_COMPARE(session.columns(), columns - 3);
        QCOMPARE(view->selectedText(), QString());
    }

    void onlyACtrlClickOpensALink()
    {
        TerminalSession session;
        // OSC 8 sequences wrap the two words in links, and only the words take up cells: "web" in
        // columns 0 to 2, a space in 3, "bad" in 4 to 6. The literal is split before "bad" because
        // b, a and d are hex digits and would otherwise be read as part of the \x07 escape.
        session.feed("\x1b]8;;https://example.com/\x07web\x1b]8;;\x07 \x1b]8;;javascript:alert(1)\x07" "bad\x1b]8;;\x07");
        Scene scene(session);
        QVERIFY(scene.view);
        QQuickWindow *window = scene.window.get();
        TerminalView *view = scene.view;
        QSignalSpy activated(view, &TerminalView::linkActivated);
        const auto at = [view](int column) {
            return QPointF((column + 0.5) * view->cellWidth(), 0.5 * view->cellHeight()).toPoint();
        };
        // The pointer starts below the text, so the next move is one that enters the link.
        QTest::mouseMove(window, at(0) + QPoint(0, 40));
        QTest::mouseMove(window, at(1));
        QTRY_COMPARE(view->hoveredLink(), QStringLiteral("https://example.com/"));
        QTest::mouseClick(window, Qt::LeftButton, {}, at(1));
        QCOMPARE(activated.count(), 0);
        QTest::mouseClick(window, Qt::LeftButton, Qt::ControlModifier, at(1));
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.first().first().toString(), QStringLiteral("https://example.com/"));
        // Column 5 is the "a" of "bad". The view must hold back its javascript target even with
        // Ctrl held, so the count stays at one.
        QTest::mouseClick(window, Qt::LeftButton, Qt::ControlModifier, at(5));
        QCOMPARE(activated.count(), 1); // not a web or local file link
        QTest::mouseMove(window, at(3));
        QTRY_COMPARE(view->hoveredLink(), QString());
    }

    void theCursorBlinksByTheClock()
    {
        TerminalSession session;
        session.feed("$ ");
        Scene scene(session);
        QVERIFY(scene.view);
        QQuickWindow *window = scene.window.get();
        TerminalView *view = scene.view;
        qint64 now = 5000;
        // The view reads this variable through the reference, so adding to now is all it takes to
        // move the blink on. From here each kBlinkMs turns the cursor over: lit, dark, lit, dark.
        view->setClock([&now] { return now; });
        view->forceActiveFocus();
        QTRY_VERIFY(view->hasActiveFocus());
        QVERIFY(view->cursorLit());
        now += TerminalView::kBlinkMs;
        QVERIFY(!view->cursorLit());
        now += TerminalView::kBlinkMs;
        QVERIFY(view->cursorLit());
        now += TerminalView::kBlinkMs;
        QVERIFY(!view->cursorLit());
        // Output restarts the blink lit; a steady cursor never goes out.
        session.feed("\x1b[2 q");
        QTRY_VERIFY(view->cursorLit());
        now += TerminalView::kBlinkMs;
        QVERIFY(view->cursorLit());
        // "CSI 1 q" asks for a blinking block, where "CSI 2 q" above asked for a steady one. The
        // test waits for the session to report the change before it moves the clock, or the cursor
        // would still count as steady.
        session.feed("\x1b[1 q");
        QTRY_VERIFY(session.cursorBlinks());
        now += TerminalView::kBlinkMs;
        QVERIFY(!view->cursorLit());
        // Without focus it is drawn as a steady outline.
        itemNamed(window->contentItem(), QStringLiteral("after"))->forceActiveFocus();
        QTRY_VERIFY(!view->hasActiveFocus());
        QVERIFY(view->cursorLit());
    }

    // A dragged divider resizes the shell once, when it holds still.
    void resizesAreCoalesced()
    {
        TerminalSession session;
        Scene scene(session);
        QVERIFY(scene.view);
        TerminalView *view = scene.view;
        qint64 now = 0;
        view->setClock([&now] { return now; });
        const int columns = session.columns();
        QCOMPARE(columns, view->columns());
        // Five steps of three cells take 15 columns off, half a coalescing time apart. Together
        // they last two and a half times kResizeCoalesceMs, so the session keeps its old width
        // only if each new size restarts the wait. Calling tick() by hand makes the view look at
        // the clock now.
        for (int step = 1; step <= 5; ++step) {
            view->setWidth(view->width() - 3 * view->cellWidth());
            now += TerminalView::kResizeCoalesceMs / 2;
            view->tick();
        }
        QCOMPARE(session.columns(), columns);
        // A full quiet interval has passed since the last step, so this tick hands over the final
        // size in one go, 5 × 3 = 15 columns fewer.
        now += TerminalView::kResizeCoalesceMs;
        view->tick();
        QCOMPARE(session.columns(), columns - 15);
        QCOMPARE(view->columns(), columns - 15);
    }
};

QTEST_MAIN(TestTerminalView)
#include "tst_terminalview.moc"
