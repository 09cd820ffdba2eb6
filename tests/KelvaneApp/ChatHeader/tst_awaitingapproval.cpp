// A chat whose agent waits for an answer reads "Awaiting approval" in the store, the sidebar and
// the header, whether the approval request reaches the chat before the agent's lines about the
// gated tool call or after them (the approval server is often the faster path).

#include "Chat/ChatScreenModel.h"
#include "ChatHeader/ChatHeaderModel.h"
#include "Sidebar/SidebarListModel.h"
#include "Sidebar/SidebarModel.h"

#include "AppStoreFixture.h"
#include "Await.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using Kind = AgentEvent::Kind;
using S = SessionStatus;

namespace {

// The tool call id is the one toolCallLines() uses, so the request belongs to that call. Two
// requests made here differ only in their approval id, unless another tool is named.
ApprovalRequest request(const SessionID &id, const QString &approvalID, const QString &tool = QStringLiteral("Bash"))
{
    ApprovalRequest r;
    r.id = ApprovalID(approvalID);
    r.sessionID = id;
    r.toolName = tool;
    r.toolCallID = QStringLiteral("call-1");
    return r;
}

// Four lines, so a request can be placed at 0 to 4, where 4 means after the last one. The
// completed call is not yet its result: that follows as a separate toolResult once the approval is
// answered.
QList<Kind> toolCallLines()
{
    const ToolCall call{QStringLiteral("call-1"), QStringLiteral("Bash"), JSONValue(), std::nullopt};
    return {Kind::assistantText(TextChunk{QStringLiteral("m1"), QStringLiteral("I'll run the tests."), false,
                                          std::nullopt}),
            Kind::toolCallStarted(call), Kind::toolCallInputDelta({QStringLiteral("call-1"), QStringLiteral("{}")}),
            Kind::toolCallCompleted(call)};
}

} // namespace

class TestAwaitingApproval final : public QObject
{
    Q_OBJECT

private slots:
    void pendingApprovalWinsOverLaterLines_data()
    {
        QTest::addColumn<int>("requestAt"); // index into the tool call's lines
        QTest::addColumn<QString>("tool");
        QTest::newRow("approval before the lines") << 0 << "Bash";
        // Position 2 falls after the call has started and before its input arrives.
        QTest::newRow("approval between the lines") << 2 << "Bash";
        QTest::newRow("approval after the lines") << 4 << "Bash";
        // A question to the user must lead to the same status as a request to run a tool.
        QTest::newRow("question before the lines") << 0 << "AskUserQuestion";
    }
    void pendingApprovalWinsOverLaterLines()
    {
        QFETCH(int, requestAt);
        QFETCH(QString, tool);
        AppStoreFixture f;
        const Project made = f.makeProject(QStringLiteral("app"));
        f.launch();
        // Read back after launch so that the session is created with the store's own copy of the
        // project.
        const Project project = *f.store->project(made.id());
        const SessionID id = await(f.store->createSession({project, QStringLiteral("calm-river-otter"),
                                                           QStringLiteral("run the tests"), std::nullopt,
                                                           std::nullopt, std::nullopt, false}));
        const std::shared_ptr<GatedBackend> backend = f.backends->backends.value(id);
        // The run starts some time after the session is created, so the test waits for it before
        // releasing any line.
        QVERIFY(AppStoreFixture::waitFor([&] { return !backend->runs.isEmpty(); }));

        // Made before any of the lines are released, so the models have to follow the status as it
        // changes and cannot just read it once at the end.
        SidebarModel sidebar(*f.store);
        ChatScreenModel screen(*f.store);
        ChatHeaderModel header;
        header.setScreen(&screen);
        f.store->setOpenSessionID(id);
        await(f.store->waitForOpenLoad());

        const QList<Kind> lines = toolCallLines();
        // Runs one step past the last line, so that a request at position 4 also gets its turn;
        // that step releases no line.
        for (int i = 0; i <= lines.size(); ++i) {
            if (i == requestAt)
                backend->release(Kind::approvalRequested(request(id, QStringLiteral("AP1"), tool)));
            if (i < lines.size())
                backend->release(lines.at(i));
        }
        // The last line is in the history once the controller has taken every event.
        const auto settled = [&] {
            // At least six events are needed: the four lines, the request and one from before
            // them. The kind of the last event depends on the order of release, being the request
            // only when it was placed after the lines.
            const QList<AgentEvent> seen = f.store->controller(id)->transcriptSoFar();
            return seen.size() >= 2 + lines.size() && !f.store->controller(id)->snapshot().pendingApprovals.isEmpty()
                && seen.last().kind().kindCase() == (requestAt == lines.size() ? Kind::Case::approvalRequested
                                                                                : Kind::Case::toolCallCompleted);
        };
        QVERIFY(AppStoreFixture::waitFor(settled));

        // The controller has taken everything by now, so it is checked directly. The store's
        // summary, the sidebar and the header catch up later and are polled.
        QCOMPARE(f.store->controller(id)->snapshot().session.status, S::awaitingApproval);
        QTRY_COMPARE(f.store->summary(id)->status, S::awaitingApproval);
        const QString key = id.rawValue();
        // The row is looked up by key on each attempt, since it may move while the sidebar
        // updates.
        QTRY_COMPARE(sidebar.rows()->data(sidebar.rows()->index(sidebar.rows()->indexOfKey(key)),
                                          SidebarListModel::StatusLabelRole)
                         .toString(),
                     QStringLiteral("Awaiting approval"));
        QTRY_COMPARE(sidebar.rows()
                         ->data(sidebar.rows()->index(sidebar.rows()->indexOfKey(QStringLiteral("recentsHeader"))),
                                SidebarListModel::TextRole)
                         .toString(),
                     QStringLiteral("1 recent \u00B7 1 needs you"));
        QTRY_COMPARE(header.statusWord(), QStringLiteral("Awaiting approval"));

        // Answered, the chat works again.
        backend->release(Kind::approvalResolved({ApprovalID(QStringLiteral("AP1")), Decision::allow(),
                                                 QStringLiteral("ui"), Timestamp::now()}));
        // The run itself has not ended, so the status goes back to running, not to a finished
        // state.
        backend->release(Kind::toolResult({QStringLiteral("call-1"), JSONValue(), false}));
        QTRY_COMPARE(f.store->summary(id)->status, S::running);
        // Only the approval wording must be gone; which word replaces it is left open.
        QTRY_VERIFY(header.statusWord() != QStringLiteral("Awaiting approval"));
    }

    // Two open requests: answering one leaves the chat waiting for the other.
    void secondOpenRequestKeepsTheChatWaiting()
    {
        AppStoreFixture f;
        const Project made = f.makeProject(QStringLiteral("app"));
        f.launch();
        const Project project = *f.store->project(made.id());
        const SessionID id = await(f.store->createSession({project, QStringLiteral("calm-river-otter"),
                                                           QStringLiteral("run the tests"), std::nullopt,
                                                           std::nullopt, std::nullopt, false}));
        const std::shared_ptr<GatedBackend> backend = f.backends->backends.value(id);
        QVERIFY(AppStoreFixture::waitFor([&] { return !backend->runs.isEmpty(); }));
        backend->release(Kind::approvalRequested(request(id, QStringLiteral("AP1"))));
        backend->release(Kind::approvalRequested(request(id, QStringLiteral("AP2"))));
        backend->release(Kind::approvalResolved({ApprovalID(QStringLiteral("AP1")), Decision::allow(),
                                                 QStringLiteral("ui"), Timestamp::now()}));
        // In the test above this result set the chat running again; here the second request, AP2,
        // must prevent that.
        backend->release(Kind::toolResult({QStringLiteral("call-1"), JSONValue(), false}));
        // Waiting for the result, the last event released, makes sure the answer to AP1 has been
        // taken in before the status is read.
        QVERIFY(AppStoreFixture::waitFor([&] {
            const QList<AgentEvent> seen = f.store->controller(id)->transcriptSoFar();
            return !seen.isEmpty() && seen.last().kind().is(Kind::Case::toolResult);
        }));
        QCOMPARE(f.store->controller(id)->snapshot().session.status, S::awaitingApproval);
        QTRY_COMPARE(f.store->summary(id)->status, S::awaitingApproval);
    }
};

QTEST_MAIN(TestAwaitingApproval)
#include "tst_awaitingapproval.moc"
