/*
 * Loads the application's main window over a store from a fixture and checks that Ctrl+, pressed
 * in a focused terminal opens the settings and sends the shell nothing. TerminalWindow prepares a
 * chat with a worktree, puts a script in place of the login shell through SHELL, loads the window
 * and then adds a terminal panel. The script prints each byte it reads as hex, so the screen text
 * is a record of what the keyboard sent. The test types a known key on either side of the shortcut
 * and looks at what lies between the two.
 */
#include "MainWindow/MainWindowState.h"
#include "Terminal/TerminalSession.h"
#include "Terminal/TerminalView.h"
#include "Theme/Theme.h"
#include "Workspace/PanelLayoutStore.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// A login "shell" that prints each byte it reads as hex on a line of its own, the terminal raw.
constexpr char kByteEchoShell[] = "#!/bin/sh\n"
                                  "PATH=/usr/bin:/bin\n"
                                  "stty raw -echo; echo ready\n"
                                  "while true; do dd bs=1 count=1 2>/dev/null | od -An -tx1; done\n";

// The real window over a real store, its open chat with a terminal below.
struct TerminalWindow
{
    // Members are built in this order and destroyed in reverse. The theme reads the fixture's
    // settings and the state uses its store and the theme, so each must follow what it refers to.
    // With the engine after the state, the QML objects go while the state they are bound to still
    // exists.
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    // Returns false as soon as a step fails, leaving window null or the panel unmade, so nothing
    // else may be called before a true result. SHELL, the worktree and the open chat are all in
    // place before the window loads, and the terminal panel comes last because it starts the
    // shell.
    bool load()
    {
        const QString shell = fixture.environment.path(QStringLiteral("byte-echo-shell"));
        QFile script(shell);
        if (!script.open(QIODevice::WriteOnly) || script.write(kByteEchoShell) < 0)
            return false;
        // Closing writes the script out in full. It must also come before the script is run, since
        // Linux refuses to execute a file that is open for writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("SHELL", shell.toLocal8Bit());
        const QString worktree = fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-login"));
        if (!QDir().mkpath(worktree))
            return false;
        const Project project = fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   fixture.environment.path(QStringLiteral("repos/alpha")));
        fixture.addSession(QStringLiteral("chat-a"), project.id(), {}, [&](Session &s) { s.worktreePath = worktree; });
        fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
        window = loadMainWindow(engine, state, QSize(1200, 800));
        if (!window)
            return false;
        state.panelLayouts()->add(PanelKind::terminal, PanelSlot::bottom);
        return true;
    }

    // Looked up afresh on each call, because the panel's item may not exist yet right after
    // load(). The result is null until it does.
    [[nodiscard]] TerminalView *view() const
    {
        return qobject_cast<TerminalView *>(itemNamed(window->contentItem(), QStringLiteral("terminalView")));
    }
    // Gives a session only once its shell is running, and null while there is no view, no session
    // or an ended one, so a test can poll it directly.
    [[nodiscard]] TerminalSession *session() const
    {
        TerminalView *v = view();
        auto *s = v ? qobject_cast<TerminalSession *>(v->session()) : nullptr;
        return s && s->state() == TerminalSession::State::Running ? s : nullptr;
    }
};

} // namespace

class TestTerminalWindowKeys final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // Ctrl+, has no form a shell reads: from the focused terminal it opens the settings, and
    // the shell gets nothing of it (it once read ";5u" there).
    void ctrlCommaOpensTheSettingsAndSendsNothing()
    {
        TerminalWindow w;
        QVERIFY(w.load());
        auto *settings = w.window->findChild<QQuickWindow *>(QStringLiteral("settingsWindow"));
        QVERIFY(settings);
        QTRY_VERIFY_WITH_TIMEOUT(w.session() && w.session()->screenText().contains(QStringLiteral("ready")), 10000);
        TerminalSession *session = w.session();
        w.view()->forceActiveFocus();
        QTRY_VERIFY(w.view()->hasActiveFocus());

        // A key before and after, each seen by the shell: nothing may come between them.
        QTest::keyClick(w.window, Qt::Key_A);
        QTRY_VERIFY_WITH_TIMEOUT(session->screenText().contains(QStringLiteral(" 61")), 10000);
        QTest::keyClick(w.window, Qt::Key_Comma, Qt::ControlModifier);
        // The settings open in a window of their own, which can take the keyboard. After closing
        // it the main window has to be activated and the terminal focused again, or the "z" below
        // would go elsewhere.
        QTRY_VERIFY(settings->isVisible());
        settings->close();
        QTRY_VERIFY(!settings->isVisible());
        w.window->requestActivate();
        w.view()->forceActiveFocus();
        QTRY_VERIFY(w.view()->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_Z);
        QTRY_VERIFY_WITH_TIMEOUT(session->screenText().contains(QStringLiteral(" 7a")), 10000);
        const QString text = session->screenText();
        // Skips the three characters of " 61", the code of "a", and keeps the rest. With nothing
        // in between, " 7a" and line ends remain and simplify to "7a". Had the shell read ";5u",
        // the text would be "3b 35 75 7a".
        const QString between = text.mid(text.indexOf(QStringLiteral(" 61")) + 3);
        QCOMPARE(between.simplified(), QStringLiteral("7a"));
    }
};

QTEST_MAIN(TestTerminalWindowKeys)
#include "tst_terminalwindowkeys.moc"
