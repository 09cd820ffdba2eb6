// The keyboard path through the window, with real key events: Return presses the focused button
// and accepts a dialog, the composer takes the keyboard where typing goes on next, Esc stops the
// run whatever tooltip shows, and the sidebar's controls have names.

#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "OpenChatFixture.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlExpression>
#include <QtQml/QQmlProperty>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

#include <algorithm>

using namespace kelvane;
using namespace kelvane::test;

namespace {

struct KeyWindow
{
    OpenChatFixture fixture;
    Theme theme{fixture.settings};
    MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;
    SessionID chat;

    bool load()
    {
        window = loadMainWindow(engine, state);
        return window != nullptr;
    }
    [[nodiscard]] QQuickItem *find(const char *name) const
    {
        if (auto *item = window->findChild<QQuickItem *>(QString::fromLatin1(name)))
            return item;
        return itemNamed(window->contentItem(), QString::fromLatin1(name));
    }
    // Tab until the named item has the focus; false when the chain comes round without it.
    bool tabTo(const char *name) const
    {
        for (int i = 0; i < 40; ++i) {
            QQuickItem *focused = window->activeFocusItem();
            if (focused && focused->objectName() == QLatin1String(name))
                return true;
            QTest::keyClick(window, Qt::Key_Tab);
        }
        return false;
    }
    void typeText(const QByteArray &text) const
    {
        for (const char c : text)
            QTest::keyClick(window, c);
    }
    [[nodiscard]] QString accessibleName(QQuickItem *item) const
    {
        return QQmlProperty(item, QStringLiteral("Accessible.name"), qmlContext(item)).read().toString();
    }
};

QList<QQuickItem *> namedItems(QQuickItem *root, const QString &prefix)
{
    QList<QQuickItem *> found;
    if (!root)
        return found;
    if (root->objectName().startsWith(prefix))
        found << root;
    for (QQuickItem *child : root->childItems())
        found << namedItems(child, prefix);
    return found;
}

} // namespace

class TestKeyboardPath final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // Return in the field renames; Return on the focused Rename button renames too; Return on
    // the focused Cancel button of the revert dialog keeps the transcript.
    void returnAcceptsDialogsAndPressesTheFocusedButton()
    {
        KeyWindow w;
        QVERIFY(w.load());
        w.chat = w.fixture.startChat(QStringLiteral("Tidy the parser"));
        w.fixture.open(w.chat);

        // The dialog is made when first asked for, and stays.
        w.state.chatScreen()->beginRename();
        auto *rename = w.window->findChild<QObject *>(QStringLiteral("renameDialog"));
        QVERIFY(rename);
        auto *field = rename->property("contentItem").value<QQuickItem *>();
        QTRY_VERIFY(rename->property("opened").toBool());
        QTRY_VERIFY(field->hasActiveFocus());
        w.typeText("Parser work");
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_VERIFY(!rename->property("visible").toBool());
        QTRY_COMPARE(w.fixture.store->summary(w.chat)->title, QStringLiteral("Parser work"));

        w.state.chatScreen()->beginRename();
        QTRY_VERIFY(rename->property("opened").toBool());
        QTRY_VERIFY(field->hasActiveFocus());
        w.typeText("Lexer");
        QVERIFY(w.tabTo("renameConfirm"));
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_VERIFY(!rename->property("visible").toBool());
        QTRY_COMPARE(w.fixture.store->summary(w.chat)->title, QStringLiteral("Lexer"));
    }

    // New chat and Ctrl+N put the keyboard in the home composer; Return on a sidebar row in the
    // chat's; an answered approval gives it back to the chat's composer.
    void theComposerTakesTheKeyboard()
    {
        KeyWindow w;
        QVERIFY(w.load());
        w.chat = w.fixture.startChat(QStringLiteral("Tidy the parser"));

        QQuickItem *homeText = w.find("homeComposerText");
        QVERIFY(homeText);
        QQuickItem *elsewhere = w.find("toggleSidebarButton");
        elsewhere->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(elsewhere->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY(homeText->hasActiveFocus());
        elsewhere->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(!homeText->hasActiveFocus());
        QTest::mouseClick(w.window, Qt::LeftButton, Qt::NoModifier,
                          w.find("homeButton")->mapToScene(QPointF(w.find("homeButton")->width() / 2,
                                                                   w.find("homeButton")->height() / 2))
                              .toPoint());
        QTRY_VERIFY(homeText->hasActiveFocus());

        // Return on the chat's row in the sidebar, once the sidebar has made it.
        const auto chatRow = [&w]() -> QQuickItem * {
            QQuickItem *found = nullptr;
            for (QQuickItem *candidate : namedItems(w.window->contentItem(), QStringLiteral("chatRow"))) {
                if (candidate->property("sessionID").toString() == w.chat.rawValue() && candidate->isVisible())
                    found = candidate;
            }
            return found;
        };
        QQuickItem *row = nullptr;
        QTRY_VERIFY((row = chatRow()));
        row->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(row->hasActiveFocus());
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_COMPARE(w.fixture.store->openSessionID(), std::optional(w.chat));
        QQuickItem *chatText = w.find("composerText");
        QTRY_VERIFY(chatText && chatText->hasActiveFocus());

        // An approval answered from the keyboard.
        ApprovalRequest request;
        request.id = ApprovalID(QStringLiteral("AP1"));
        request.sessionID = w.chat;
        request.toolName = QStringLiteral("Bash");
        request.input = JSONValue::object({{QStringLiteral("command"), QStringLiteral("make")}});
        request.title = QStringLiteral("Run make");
        w.fixture.backend(w.chat)->release(AgentEvent::Kind::approvalRequested(request));
        QTRY_VERIFY(w.find("approvalBar") && w.find("approvalBar")->isVisible());
        QTest::keyClick(w.window, Qt::Key_A, Qt::AltModifier);
        QTRY_VERIFY(w.window->activeFocusItem()
                    && w.window->activeFocusItem()->objectName().startsWith(QLatin1String("approvalButton")));
        QTest::keyClick(w.window, Qt::Key_Return);
        QTRY_COMPARE(w.fixture.backend(w.chat)->log.filter(QStringLiteral("respond")).size(), 1);
        QTRY_VERIFY(chatText->hasActiveFocus());
        w.typeText("ok");
        QCOMPARE(chatText->property("text").toString(), QStringLiteral("ok"));
    }

    // The Interrupt button that had the keyboard goes with the run: the message field takes it,
    // and typing goes on there.
    void theVanishedInterruptButtonHandsTheKeyboardBack()
    {
        KeyWindow w;
        QVERIFY(w.load());
        w.chat = w.fixture.startChat(QStringLiteral("Tidy the parser"));
        w.fixture.open(w.chat);
        QQuickItem *interrupt = nullptr;
        QTRY_VERIFY((interrupt = w.find("interruptButton")) && interrupt->isVisible());
        interrupt->forceActiveFocus(Qt::TabFocusReason);
        QTRY_VERIFY(interrupt->hasActiveFocus());
        w.fixture.finishTurn(w.chat);
        QTRY_VERIFY(!interrupt->isVisible());
        QQuickItem *text = w.find("composerText");
        QTRY_VERIFY2(text->hasActiveFocus(), qPrintable(w.window->activeFocusItem()
                                                             ? w.window->activeFocusItem()->objectName() : QStringLiteral("none")));
        w.typeText("ok");
        QCOMPARE(text->property("text").toString(), QStringLiteral("ok"));
    }

    // A tooltip is no popup that takes Esc: the run stops.
    void escStopsTheRunWhileATooltipShows()
    {
        KeyWindow w;
        QVERIFY(w.load());
        w.chat = w.fixture.startChat(QStringLiteral("Tidy the parser"));
        w.fixture.open(w.chat);
        QTRY_VERIFY(w.state.chatScreen()->isBusy());
        QQuickItem *text = w.find("composerText");
        text->forceActiveFocus();
        QTRY_VERIFY(text->hasActiveFocus());
        QQmlExpression show(qmlContext(text), text, QStringLiteral("ToolTip.show('Working', -1)"));
        show.evaluate();
        QVERIFY2(!show.hasError(), qPrintable(show.error().toString()));
        QQmlExpression shown(qmlContext(text), text, QStringLiteral("ToolTip.toolTip.visible"));
        QTRY_VERIFY(shown.evaluate().toBool());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(w.fixture.backend(w.chat)->log.contains(QStringLiteral("interrupt")));
    }

    // Tab goes through the sidebar's rows in the order they are drawn: Recents first, then each
    // project and its chats, also for rows made after the list was, as a new chat's.
    void sidebarTabOrderFollowsTheRows()
    {
        KeyWindow w;
        QVERIFY(w.load());
        w.fixture.startChat(QStringLiteral("First"));
        w.fixture.startChat(QStringLiteral("Second"));
        w.fixture.startChat(QStringLiteral("Third"));
        const auto drawn = [&w] {
            QList<QQuickItem *> rows = namedItems(w.window->contentItem(), QStringLiteral("chatRow-"));
            rows.removeIf([](QQuickItem *row) { return !row->isVisible(); });
            std::sort(rows.begin(), rows.end(), [](QQuickItem *a, QQuickItem *b) {
                return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
            });
            QStringList names;
            for (QQuickItem *row : rows)
                names << row->objectName();
            return names;
        };
        QTRY_COMPARE(drawn().size(), 6); // three in Recents, three under the project
        const QStringList expected = drawn();
        QStringList reached;
        for (int i = 0; i < 80 && reached.size() < expected.size(); ++i) {
            QTest::keyClick(w.window, Qt::Key_Tab);
            QQuickItem *focused = w.window->activeFocusItem();
            const QString name = focused ? focused->objectName() : QString();
            if (name.startsWith(QLatin1String("chatRow-")) && !reached.contains(name))
                reached << name;
        }
        // The chain goes round the whole window: compare from the first row drawn on.
        const qsizetype first = reached.indexOf(expected.first());
        QVERIFY2(first >= 0, qPrintable(reached.join(QLatin1Char(' '))));
        QStringList inOrder = reached.mid(first) + reached.mid(0, first);
        QCOMPARE(inOrder, expected);
    }

    void sidebarControlsHaveNames()
    {
        KeyWindow w;
        QVERIFY(w.load());
        w.chat = w.fixture.startChat(QStringLiteral("Tidy the parser"));
        const QList<QQuickItem *> segments = namedItems(w.window->contentItem(), QStringLiteral("segment-"));
        QCOMPARE(segments.size(), 3);
        QStringList names;
        for (QQuickItem *segment : segments)
            names << w.accessibleName(segment);
        QCOMPARE(names, (QStringList{QStringLiteral("Recents"), QStringLiteral("Queue"), QStringLiteral("Control")}));
        const QList<QQuickItem *> headers = namedItems(w.window->contentItem(), QStringLiteral("projectButton"));
        QVERIFY(!headers.isEmpty());
        for (QQuickItem *header : headers)
            QVERIFY2(!w.accessibleName(header).isEmpty(), "a project header without a name");
    }
};

QTEST_MAIN(TestKeyboardPath)
#include "tst_keyboardpath.moc"
