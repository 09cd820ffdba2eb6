#include "Terminal/TerminalPanelModel.h"
#include "Terminal/TerminalSession.h"
#include "Terminal/TerminalView.h"
#include "Workspace/PanelContent.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"

#include <QtCore/QTemporaryDir>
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

bool alive(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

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
        QTRY_VERIFY_WITH_TIMEOUT(session.screenText().contains(QStringLiteral("ready")), 10000);

        QQmlEngine engine;
        auto window = createWindow(engine, kScene, QUrl(QStringLiteral("qrc:/terminal-scene.qml")),
                                   {{QStringLiteral("session"), QVariant::fromValue<QObject *>(&session)}});
        QVERIFY(window);
        QQuickItem *view = itemNamed(window->contentItem(), QStringLiteral("view"));
        QVERIFY(view);
        view->forceActiveFocus();
        QTRY_VERIFY(view->hasActiveFocus());
        // The grid follows the item's size.
        QTRY_VERIFY(session.columns() > 10 && session.columns() == view->property("columns").toInt());

        QTest::keyClick(window.get(), Qt::Key_Tab);
        QTest::keyClick(window.get(), Qt::Key_Escape);
        QTest::keyClick(window.get(), Qt::Key_C, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(session.screenText().contains(QStringLiteral("03")), 10000);
        const QString text = session.screenText();
        const qsizetype tab = text.indexOf(QStringLiteral(" 09"));
        const qsizetype esc = text.indexOf(QStringLiteral(" 1b"));
        const qsizetype ctrlC = text.indexOf(QStringLiteral(" 03"));
        QVERIFY2(tab > 0 && esc > tab && ctrlC > esc, qPrintable(text));
        QVERIFY(view->hasActiveFocus()); // Tab stayed in the terminal
        QCOMPARE(window->property("escapes").toInt(), 0); // Esc never reached the window's shortcut
        QVERIFY(alive(session.pid()));

        QTest::keyClick(window.get(), Qt::Key_Tab, Qt::ControlModifier);
        QQuickItem *after = itemNamed(window->contentItem(), QStringLiteral("after"));
        QTRY_VERIFY(after->hasActiveFocus());
    }

    // The shell belongs to the panel's content: the same panel in the same chat keeps it (a
    // move), dropping the content hangs it up.
    void theContentKeepsItsShellUntilItGoes()
    {
        QTemporaryDir dir;
        qputenv("SHELL", "/bin/sh");
        PanelContentHost host;
        const PanelInstance instance{QUuid::createUuid(), PanelKind::terminal};
        PanelContent *content = host.contentFor(instance, QStringLiteral("chat"), dir.path());
        QVERIFY(content->terminal());
        content->terminal()->ensureStarted();
        TerminalSession *session = content->terminal()->session();
        QVERIFY(session);
        const pid_t pid = session->pid();
        QCOMPARE(host.contentFor(instance, QStringLiteral("chat"), dir.path()), content);
        content->terminal()->ensureStarted();
        QCOMPARE(content->terminal()->session()->pid(), pid);
        host.keepOnly({}, QStringLiteral("other chat"));
        QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 10000);
    }
};

QTEST_MAIN(TestTerminalView)
#include "tst_terminalview.moc"
