/*
 * Checks that a visit to the settings window leaves the keyboard where it was: an item of the main
 * window gets the focus, the settings open and close, the main window is activated again, and the
 * next keys must reach that same item. FocusWindow::load() sets up the shell, the files, the chat
 * and the panels, and has to succeed first. What the terminal received is read off its screen as
 * hex, while the editor and the message field are judged by their text.
 */
#include "MainWindow/MainWindowState.h"
#include "Terminal/TerminalSession.h"
#include "Terminal/TerminalView.h"
#include "Theme/Theme.h"
#include "Workspace/EditorModel.h"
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
constexpr char kHexEchoShell[] = "#!/bin/sh\n"
                                 "PATH=/usr/bin:/bin\n"
                                 "stty raw -echo; echo ready\n"
                                 "while true; do dd bs=1 count=1 2>/dev/null | od -An -tx1; done\n";

// The real window over a real store: the open chat with a terminal below it and an editor on
// a file beside it.
struct FocusWindow
{
    ShellStoreFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    QString worktree;

    bool load()
    {
        const QString shell = fixture.environment.path(QStringLiteral("hex-echo-shell"));
        QFile script(shell);
        if (!script.open(QIODevice::WriteOnly) || script.write(kHexEchoShell) < 0)
            return false;
        // Closed before anything runs it: this flushes the text, and Linux refuses to execute a
        // file that is still open for writing.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Has to be set before the terminal panel is added further down, so that its session
        // starts this script.
        qputenv("SHELL", shell.toLocal8Bit());
        // A plain directory is enough here, with no git repository behind it; creating it also
        // creates repos/alpha, the project's own path.
        worktree = fixture.environment.path(QStringLiteral("repos/alpha/.worktrees/fix-login"));
        QFile notes(worktree + QStringLiteral("/notes.txt"));
        if (!QDir().mkpath(worktree) || !notes.open(QIODevice::WriteOnly) || notes.write("hello\n") < 0)
            return false;
        notes.close();
        const Project project = fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   fixture.environment.path(QStringLiteral("repos/alpha")));
        fixture.addSession(QStringLiteral("chat-a"), project.id(), {}, [&](Session &s) { s.worktreePath = worktree; });
        fixture.store->setOpenSessionID(SessionID(QStringLiteral("chat-a")));
        state.panelLayouts()->add(PanelKind::editor, PanelSlot::right);
        window = loadMainWindow(engine, state, QSize(1200, 800));
        if (!window)
            return false;
        state.panelLayouts()->add(PanelKind::terminal, PanelSlot::bottom);
        // The caller still has to wait for the text to show in the editor before typing into it.
        state.editor()->load(worktree + QStringLiteral("/notes.txt"));
        return true;
    }

    [[nodiscard]] QQuickItem *item(const QString &name) const { return itemNamed(window->contentItem(), name); }
    // Null until the view exists, has a session and that session runs. It is looked up anew on
    // each call, so it can be polled while the terminal is still starting.
    [[nodiscard]] TerminalSession *session() const
    {
        auto *view = qobject_cast<TerminalView *>(item(QStringLiteral("terminalView")));
        auto *s = view ? qobject_cast<TerminalSession *>(view->session()) : nullptr;
        return s && s->state() == TerminalSession::State::Running ? s : nullptr;
    }
};

} // namespace

class TestFocusReturn final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // The settings window takes the keyboard while it shows; closed, the keyboard is back where
    // the user typed, and the chat's message field gets nothing of what comes next.
    void closingTheSettingsGivesTheKeyboardBack_data()
    {
        // The value is an object name: it finds the item to focus and later picks which check
        // applies.
        QTest::addColumn<QString>("typedIn");
        QTest::newRow("terminal") << "terminalView";
        QTest::newRow("editor") << "codeEditorText";
    }
    void closingTheSettingsGivesTheKeyboardBack()
    {
        QFETCH(QString, typedIn);

        FocusWindow w;
        QVERIFY(w.load());
        // The settings window exists, hidden, as soon as the main window is loaded; opening and
        // closing it only changes its visibility.
        auto *settings = w.window->findChild<QQuickWindow *>(QStringLiteral("settingsWindow"));
        QVERIFY(settings);
        // The script prints "ready" after stty has made the terminal raw, so keys sent from here
        // on arrive byte by byte and are not echoed.
        QTRY_VERIFY_WITH_TIMEOUT(w.session() && w.session()->screenText().contains(QStringLiteral("ready")), 10000);
        QTRY_VERIFY(w.item(QStringLiteral("codeEditorText")));
        // The file must be in the editor before any typing, since the final text is compared
        // whole.
        QTRY_COMPARE(w.item(QStringLiteral("codeEditorText"))->property("text").toString(), QStringLiteral("hello\n"));
        QQuickItem *target = w.item(typedIn);
        QVERIFY(target);
        QQuickItem *composer = w.item(QStringLiteral("composerText"));
        QVERIFY(composer);
        target->forceActiveFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(target->hasActiveFocus());

        QTest::keyClick(w.window, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(settings->isVisible());
        // Being visible is not enough: the settings must really have taken the keyboard, or there
        // would be nothing to give back.
        QTRY_COMPARE(QGuiApplication::focusWindow(), settings);
        QTest::keyClick(settings, Qt::Key_Escape);
        QTRY_VERIFY(!settings->isVisible());
        // The window manager hands the keyboard back to the window below.
        w.window->requestActivate();
        QTRY_COMPARE(QGuiApplication::focusWindow(), w.window);
        QTRY_VERIFY(target->hasActiveFocus());

        QTest::keyClick(w.window, Qt::Key_Z);
        QTest::keyClick(w.window, Qt::Key_Return);
        if (typedIn == QLatin1String("terminalView")) {
            // Return reaches a raw terminal as a carriage return, 0d, and z is 7a; od puts a space
            // before each. The 0d was typed last, so once it shows, the 7a must be there already
            // and needs no wait.
            QTRY_VERIFY_WITH_TIMEOUT(w.session()->screenText().contains(QStringLiteral(" 0d")), 10000);
            QVERIFY(w.session()->screenText().contains(QStringLiteral(" 7a")));
        } else {
            // The cursor is still at the start of the file, so z and Return go in front of
            // "hello\n" and give "z\nhello\n".
            QTRY_COMPARE(w.item(typedIn)->property("text").toString(), QStringLiteral("z\nhello\n"));
        }
        // Checked after the keys are known to have arrived at their target, so a stray one would
        // have shown up here.
        QCOMPARE(composer->property("text").toString(), QString());
        QVERIFY(!composer->hasActiveFocus());
    }

    // The message field had it: it has it again, and what is typed goes there.
    void theComposerGetsItsKeyboardBackToo()
    {
        FocusWindow w;
        QVERIFY(w.load());
        QQuickItem *composer = w.item(QStringLiteral("composerText"));
        QVERIFY(composer);
        composer->forceActiveFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(composer->hasActiveFocus());
        auto *settings = w.window->findChild<QQuickWindow *>(QStringLiteral("settingsWindow"));
        // Opened through the state and closed with close(), where the test above uses the shortcut
        // and Escape: the focus must come back on this path too.
        w.state.openSettings();
        QTRY_COMPARE(QGuiApplication::focusWindow(), settings);
        settings->close();
        QTRY_VERIFY(!settings->isVisible());
        w.window->requestActivate();
        QTRY_COMPARE(QGuiApplication::focusWindow(), w.window);
        // The focus inside the window is waited for separately, because an active window alone
        // does not say which item gets the keys.
        QTRY_VERIFY(composer->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_Z);
        // The field started empty, so exactly "z" means the key arrived once and nothing else did.
        QCOMPARE(composer->property("text").toString(), QStringLiteral("z"));
    }
};

QTEST_MAIN(TestFocusReturn)
#include "tst_focusreturn.moc"
