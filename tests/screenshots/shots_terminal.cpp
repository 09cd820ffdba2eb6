// Renders the terminal's screen offscreen, light and dark: coloured listings, a coloured diff,
// the 256-colour chart, a selection and a hovered link, the screen narrowed and widened again, an
// accent at the last column after ASCII is designated, a full-screen program narrowed; then the
// panel in the main window with a shell, a shell that exited, one that could not start, the
// placeholder without a worktree, and the question on quitting while a job runs.
#include "MainWindow/MainWindowState.h"
#include "Terminal/TerminalSession.h"
#include "Terminal/TerminalView.h"
#include "Theme/Theme.h"

#include "QuickWindow.h"
#include "Screenshot.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtTest/QTest>

#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

using namespace kelvane;
using namespace kelvane::test;

namespace {

constexpr char kScene[] = R"(
import QtQuick
import Kelvane
Window {
    id: root
    width: 720; height: 420; visible: true
    property QtObject session
    property bool dark: false
    TerminalView { anchors.fill: parent; session: root.session; dark: root.dark; fontPointSize: 10; focus: true }
}
)";

QByteArray sample()
{
    QByteArray out;
    out += "$ ls --color\r\n";
    out += "\x1b[01;34mKelvaneApp\x1b[0m  \x1b[01;34mtests\x1b[0m  \x1b[01;32mdev\x1b[0m  README.md  "
           "\x1b[01;36mlink\x1b[0m  \x1b[01;31marchive.tar.gz\x1b[0m  \x1b[35mpicture.png\x1b[0m  \x1b[33mfifo\x1b[0m\r\n";
    out += "$ git diff --color\r\n";
    out += "\x1b[1mdiff --git a/main.cpp b/main.cpp\x1b[m\r\n\x1b[36m@@ -1,3 +1,3 @@\x1b[m\r\n";
    out += " int main()\r\n\x1b[31m-    return 1;\x1b[m\r\n\x1b[32m+    return 0;\x1b[m\r\n";
    out += "$ colours\r\n";
    for (int i = 0; i < 16; ++i)
        out += "\x1b[38;5;" + QByteArray::number(i) + "m" + QByteArray::number(i).rightJustified(3) + "\x1b[0m";
    out += "\r\n";
    for (int row = 0; row < 6; ++row) {
        for (int i = 16 + row * 36; i < 16 + (row + 1) * 36; ++i)
            out += "\x1b[48;5;" + QByteArray::number(i) + "m  ";
        out += "\x1b[0m\r\n";
    }
    for (int i = 232; i < 256; ++i)
        out += "\x1b[48;5;" + QByteArray::number(i) + "m  ";
    out += "\x1b[0m\r\n\x1b[1mbold\x1b[0m \x1b[3mitalic\x1b[0m \x1b[4munderline\x1b[0m \x1b[7mreverse\x1b[0m "
           "\x1b[9mstrike\x1b[0m see \x1b]8;;https://example.com/docs\x1b\\the docs\x1b]8;;\x1b\\\r\n$ ";
    return out;
}

// The panel in the main window: the chat's shell in the bottom place, in its several states.
int panelShots(int argc, char **argv, const QString &folder)
{
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    ShellStoreFixture f;
    const Project project = f.addProject(QStringLiteral("alpha"), QStringLiteral("kelvane-web"),
                                         f.environment.path(QStringLiteral("repos/web")));
    const QString worktree = f.environment.path(QStringLiteral("repos/web/.worktrees/fix-login"));
    QDir().mkpath(worktree);
    f.addSession(QStringLiteral("chat-a"), project.id(), {}, [&](Session &s) {
        s.title = QStringLiteral("Fix the login redirect");
        s.worktreePath = worktree;
    });
    f.addSession(QStringLiteral("chat-b"), project.id(), {}, [&](Session &s) { s.title = QStringLiteral("No worktree yet"); });
    Theme theme(f.settings);
    MainWindowState state(*f.store, std::make_shared<QtDeadlineTimers>(), &theme);
    QQmlApplicationEngine engine;
    QQuickWindow *window = test::loadMainWindow(engine, state);
    if (!window)
        return 1;
    window->resize(1100, 700);
    qputenv("PS1", "$ ");
    const auto show = [&](const QString &chat) {
        f.store->setOpenSessionID(SessionID(chat));
        QTest::qWait(600);
    };
    // A new panel instance in the open chat: a new shell, the one SHELL names now.
    const auto freshShell = [&](const QByteArray &shell) {
        qputenv("SHELL", shell);
        show(QStringLiteral("chat-a"));
        state.panelLayouts()->clearWorking();
        state.panelLayouts()->add(PanelKind::terminal, PanelSlot::bottom);
        QTest::qWait(600);
    };
    const auto type = [&](const QString &line) {
        if (QQuickItem *view = itemNamed(window->contentItem(), QStringLiteral("terminalView"))) {
            view->forceActiveFocus();
            for (const QChar c : line)
                QTest::keyClick(window, c.toLatin1());
            QTest::keyClick(window, Qt::Key_Return);
        }
    };
    for (const Appearance appearance : {Appearance::light, Appearance::dark}) {
        test::setAppearance(f.settings, appearance);
        const QString suffix = QStringLiteral("-%1.png").arg(appearanceName(appearance));
        freshShell("/bin/sh");
        type(QStringLiteral("ls -la --color=always /"));
        shoot(window, folder + QStringLiteral("/terminal-panel-shell") + suffix, 600);
        freshShell("/bin/false");
        shoot(window, folder + QStringLiteral("/terminal-panel-exited") + suffix, 400);
        freshShell("/bin/no-such-shell");
        shoot(window, folder + QStringLiteral("/terminal-panel-failed") + suffix, 400);
        show(QStringLiteral("chat-b"));
        shoot(window, folder + QStringLiteral("/terminal-panel-placeholder") + suffix, 200);
        // A job in the shell: closing the window asks.
        freshShell("/bin/sh");
        type(QStringLiteral("sleep 100"));
        QTest::qWait(500);
        window->close();
        shoot(window, folder + QStringLiteral("/terminal-quit-alert") + suffix, 300);
        state.quitGuard()->cancel();
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    OffscreenApplication app(argc, argv);
    const QString folder = shotFolder(argc, argv);
    for (bool dark : {false, true}) {
        TerminalSession session;
        session.resize(24, 90);
        session.feed(sample());
        QQmlEngine engine;
        auto window = createWindow(engine, kScene, QUrl(QStringLiteral("qrc:/shots-terminal.qml")),
                                   {{QStringLiteral("session"), QVariant::fromValue<QObject *>(&session)},
                                    {QStringLiteral("dark"), dark}});
        if (!window)
            return 1;
        session.feed(QByteArray()); // after the view sized the grid
        shoot(window.get(), folder + (dark ? QStringLiteral("/terminal_dark.png") : QStringLiteral("/terminal_light.png")), 200);
        // A drag over two lines, then the pointer over the link.
        if (auto *view = qobject_cast<TerminalView *>(window->contentItem()->childItems().value(0))) {
            const auto at = [view](int column, int row) {
                return QPointF((column + 0.1) * view->cellWidth(), (row + 0.5) * view->cellHeight()).toPoint();
            };
            QTest::mousePress(window.get(), Qt::LeftButton, {}, at(2, 3));
            QTest::mouseMove(window.get(), at(14, 5));
            QTest::mouseRelease(window.get(), Qt::LeftButton, {}, at(14, 5));
            QTest::mouseMove(window.get(), at(43, 17));
            QTest::mouseMove(window.get(), at(44, 17));
            shoot(window.get(), folder + (dark ? QStringLiteral("/terminal-selection_dark.png")
                                               : QStringLiteral("/terminal-selection_light.png")), 800);
        }
        if (!dark) {
            // The panel made narrow, the text wrapped again; then as wide as before, as it was.
            window->setWidth(330);
            shoot(window.get(), folder + QStringLiteral("/terminal-narrowed_light.png"), 300);
            window->setWidth(720);
            shoot(window.get(), folder + QStringLiteral("/terminal-widened_light.png"), 300);
            // A look reset as ncurses sends it (ASCII designated), then a name whose accent,
            // a mark of its own, comes in another read at the last column: it stays on its letter.
            const int columns = session.columns();
            session.feed("\r\n$ ls\r\n\x1b(B\x1b[m" + QByteArray(columns - 9, '.') + " resume");
            session.feed("\xcc\x81\r\n$ ");
            shoot(window.get(), folder + QStringLiteral("/terminal-designated_light.png"), 300);
            // A full-screen program while the panel is narrowed: it draws again at the new size,
            // and once it ends the shell's text stands wrapped again at that width.
            session.feed("\x1b[?1049h\x1b[H\x1b[7m less notes \x1b[m");
            window->setWidth(330);
            QTest::qWait(100);
            session.feed("\x1b[H\x1b[2J\x1b[7m less (narrow) \x1b[m");
            shoot(window.get(), folder + QStringLiteral("/terminal-program-narrowed_light.png"), 300);
            session.feed("\x1b[?1049l");
            shoot(window.get(), folder + QStringLiteral("/terminal-program-ended_light.png"), 300);
            window->setWidth(720);
            shoot(window.get(), folder + QStringLiteral("/terminal-program-widened_light.png"), 300);
        }
    }
    return panelShots(argc, argv, folder);
}
