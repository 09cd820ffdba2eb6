// What the window shows of a chat the application's end left under an approval request: once
// relaunched, the request reads as ended, not as waiting, and the chat does not need the user.

#include "MainWindow/MainWindowState.h"
#include "Theme/Theme.h"

#include "QmlWarnings.h"
#include "QuickWindow.h"
#include "ShellStoreFixture.h"

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

// The chat is seeded straight into the store in the state an interrupted run would leave, then the
// real window is loaded over it, so what is tested is how leftover data is shown.
class TestRelaunchRepair final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    void anApprovalLeftOpenReadsAsEnded()
    {
        // Declaration order matters: the theme reads the fixture's settings, and the state refers
        // to both the store and the theme. Locals are destroyed in reverse, so the engine declared
        // further down goes before the state its window shows.
        ShellStoreFixture fixture;
        Theme theme{fixture.settings};
        MainWindowState state{*fixture.store, std::make_shared<QtDeadlineTimers>(), &theme};
        const Project project = fixture.addProject(QStringLiteral("alpha"), QStringLiteral("Alpha"),
                                                   fixture.environment.path(QStringLiteral("repos/alpha")));
        const SessionID id(QStringLiteral("chat-a"));
        // The call's identifier T1 is repeated in the request's toolCallID below, which ties the
        // request to this call.
        ToolCall call{QStringLiteral("T1"), QStringLiteral("Bash"),
                      JSONValue::object({{QStringLiteral("command"), QStringLiteral("make test")}}), std::nullopt};
        ApprovalRequest request;
        request.id = ApprovalID(QStringLiteral("AP1"));
        request.sessionID = id;
        request.toolCallID = QStringLiteral("T1");
        request.toolName = QStringLiteral("Bash");
        request.input = call.input;
        request.title = QStringLiteral("Run make test");
        TextChunk prompt;
        prompt.messageID = QStringLiteral("user-1");
        prompt.text = QStringLiteral("run the tests");
        // The history stops at the request: no answer to it and no result of the call follows.
        fixture.addSession(id.rawValue(), project.id(),
                           {AgentEvent::Kind::userText(prompt), AgentEvent::Kind::toolCallStarted(call),
                            AgentEvent::Kind::toolCallCompleted(call), AgentEvent::Kind::approvalRequested(request)},
                           [](Session &s) {
                               // The stored status still says the chat is waiting, so the window
                               // must not take it at face value.
                               s.status = SessionStatus::awaitingApproval;
                               s.lastUserMessageAt = Timestamp::now();
                           });
        QQmlApplicationEngine engine;
        QQuickWindow *window = loadMainWindow(engine, state, QSize(1440, 900));
        QVERIFY(window);
        fixture.store->setOpenSessionID(id);

        QQuickItem *badge = nullptr;
        // The lookup is repeated on each try because the transcript's items appear some time after
        // the chat is opened. The null check comes first, so isVisible() is not called on a
        // missing badge.
        QTRY_VERIFY((badge = itemNamed(window->contentItem(), QStringLiteral("approvalBadgeText"))) && badge->isVisible());
        QTRY_COMPARE(badge->property("text").toString(), QStringLiteral("Denied"));
        // The bar may be absent or merely hidden; either counts as not asking.
        QVERIFY(!itemNamed(window->contentItem(), QStringLiteral("approvalBar"))
                || !itemNamed(window->contentItem(), QStringLiteral("approvalBar"))->isVisible());
        for (QQuickItem *summary : itemsNamed(window->contentItem(), QStringLiteral("paneSummary")))
            QVERIFY2(!summary->property("text").toString().contains(QLatin1String("need")),
                     qPrintable(summary->property("text").toString()));
        // The store itself must hold no open approval, so the request is not just hidden from
        // view.
        QCOMPARE(fixture.store->openApprovals().size(), 0);
    }
};

QTEST_MAIN(TestRelaunchRepair)
#include "tst_relaunchrepair.moc"
