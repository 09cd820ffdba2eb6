// The bars end to end: a chat of the real store runs the fake claude, whose tool calls reach
// the real approval server on loopback; the bar's view model answers, and the test reads the
// JSON the fake received.
#include "ApprovalBars/ApprovalSlotModel.h"

#include "AppStoreFixture.h"
#include "Await.h"
#include "FakeClaudeStore.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

constexpr int kLimitMs = 20000;

const QString kInit = QStringLiteral(
    R"(out {"type":"system","subtype":"init","cwd":"/w","session_id":"sess-1","tools":["Bash"],"model":"opus"})");
const QString kDone = QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":false,"result":"Done."})");
const QString kQuestion = QStringLiteral(
    R"({"questions":[{"question":"Proceed?","options":[{"label":"Yes"},{"label":"No"}]},{"question":"Which targets?","multiSelect":true,"options":[{"label":"lib"},{"label":"app"}]}]})");

// A real store whose chats run the fake `claude`, and the bar's view model over it.
struct Chat : FakeClaudeStore
{
    ApprovalSlotModel slot;

    explicit Chat(const QStringList &steps) : FakeClaudeStore(steps) {}

    bool start()
    {
        const auto project = await(store->addProject(QStringLiteral("repo"), git.repo(), GitRef("main")));
        if (!project)
            return false;
        const auto id = await(store->startChat(*project, QStringLiteral("run the tests"), std::nullopt, std::nullopt,
                                               std::nullopt, false, false, false, {}));
        if (!id)
            return false;
        slot.setStore(store.get());
        return true;
    }
};

// Steps separated by ";" on the bar on show: p:N presses button N, q:... are question clicks
// (t:LABEL tick, n Next, s Submit, d Deny), each run once the expected request leads the slot.
void answer(ApprovalSlotModel &slot, const QString &step)
{
    if (step.startsWith(QLatin1String("p:"))) {
        QVERIFY(slot.approvalBar());
        slot.approvalBar()->press(step.mid(2).toInt());
        return;
    }
    QVERIFY(slot.questionBar());
    QuestionBarModel *bar = slot.questionBar();
    for (const QString &click : step.mid(2).split(QLatin1Char(','))) {
        if (click.startsWith(QLatin1String("t:")))
            bar->toggle(click.mid(2));
        else if (click == QLatin1String("n"))
            bar->next();
        else if (click == QLatin1String("s"))
            bar->submit();
        else if (click == QLatin1String("d"))
            bar->deny();
    }
}

} // namespace

class TestApprovalRoundTrip final : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void quittingEndsAWaitingRun();
};

void TestApprovalRoundTrip::answers_data()
{
    QTest::addColumn<QStringList>("steps");      // the fake's scenario between init and result
    QTest::addColumn<QStringList>("answers");    // "<label> <kind> <clicks>" per request, in order
    QTest::addColumn<QStringList>("replies");    // "<label> <JSON the fake got>"

    QTest::newRow("Allow") << QStringList{R"(approve A Bash {"command":"make test"})"}
                           << QStringList{"A approval p:2"}
                           << QStringList{R"(A {"behavior":"allow","updatedInput":{"command":"make test"}})"};
    QTest::newRow("Deny") << QStringList{R"(approve A Bash {"command":"make test"})"} << QStringList{"A approval p:0"}
                          << QStringList{R"(A {"behavior":"deny","message":"Denied from Kelvane"})"};
    QTest::newRow("Allow Always answers the next call of the tool by itself")
        << QStringList{R"(approve A Bash {"command":"make test"})", R"(approve B Bash {"command":"make lint"})"}
        << QStringList{"A approval p:1"}
        << QStringList{R"(A {"behavior":"allow","updatedInput":{"command":"make test"}})",
                       R"(B {"behavior":"allow","updatedInput":{"command":"make lint"}})"};
    QTest::newRow("two waiting: the next request shows after the first is answered")
        << QStringList{R"(approve& A Bash {"command":"make a"})", "sleep 300", R"(approve& B Bash {"command":"make b"})",
                       "join"}
        << QStringList{"A approval p:2", "B approval p:0"}
        << QStringList{R"(A {"behavior":"allow","updatedInput":{"command":"make a"}})",
                       R"(B {"behavior":"deny","message":"Denied from Kelvane"})"};
    QTest::newRow("questions answered in the bar reach the agent as answers")
        << QStringList{QStringLiteral("approve A AskUserQuestion ") + kQuestion}
        << QStringList{"A question q:t:Yes,n,t:app,t:lib,s"}
        << QStringList{QStringLiteral(R"(A {"behavior":"allow","updatedInput":{"answers":{"Proceed?":"Yes","Which targets?":["lib","app"]},"questions":)")
                       + JSONValue::parse(kQuestion)["questions"]->canonicalString() + QStringLiteral("}}")};
    QTest::newRow("questions denied")
        << QStringList{QStringLiteral("approve A AskUserQuestion ") + kQuestion} << QStringList{"A question q:t:No,d"}
        << QStringList{R"(A {"behavior":"deny","message":"Denied from Kelvane"})"};
}

void TestApprovalRoundTrip::answers()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, replies);
    Chat chat(QStringList{QStringLiteral("read"), kInit} + steps + QStringList{kDone});
    QVERIFY(chat.start());

    for (const QString &line : answers) {
        const QStringList parts = line.split(QLatin1Char(' '));
        const QString toolUseID = QStringLiteral("toolu_") + parts.at(0);
        // The bar shows once the request leads the open chat's approvals.
        QVERIFY2(AppStoreFixture::waitFor(
                     [&] {
                         return chat.slot.kind() == parts.at(1)
                             && !chat.store->openApprovals().isEmpty()
                             && chat.store->openApprovals().first().toolCallID == toolUseID;
                     },
                     kLimitMs),
                 qPrintable(line));
        answer(chat.slot, parts.at(2));
    }
    QVERIFY(AppStoreFixture::waitFor(
        [&] { return chat.scenario->values(QStringLiteral("reply")).size() == replies.size(); }, kLimitMs));
    for (const QString &reply : replies) {
        const QString label = reply.section(QLatin1Char(' '), 0, 0);
        QCOMPARE(chat.scenario->reply(label).value_or(QStringLiteral("(none)")), reply.section(QLatin1Char(' '), 1));
    }
    // The bar goes once the store drops the request, and no other is left.
    QVERIFY(AppStoreFixture::waitFor([&] { return chat.slot.kind() == QLatin1String("none"); }, kLimitMs));
    QVERIFY(chat.store->lastErrorText().isEmpty());
}

// Quitting while a request waits: the run ends within the backend's grace, its request denied
// and the tool stopped, rather than both waiting for an answer that never comes.
void TestApprovalRoundTrip::quittingEndsAWaitingRun()
{
    Chat chat(QStringList{QStringLiteral("read"), kInit, R"(approve A Bash {"command":"make test"})", kDone});
    QVERIFY(chat.start());
    QVERIFY(AppStoreFixture::waitFor([&] { return chat.slot.kind() == QLatin1String("approval"); }, kLimitMs));
    const SessionID id = chat.store->openApprovals().first().sessionID;
    const std::shared_ptr<SessionController> controller = chat.store->controller(id);
    QVERIFY(controller);

    QVERIFY(awaitWithin(chat.store->stopAllRuns(), kLimitMs).finished);
    const SessionController::Snapshot after = controller->snapshot();
    QVERIFY(after.pendingApprovals.isEmpty());
    QCOMPARE(after.session.status, SessionStatus::finished);
    // The tool got its answer or was stopped: either way it is no longer waiting.
    const std::optional<QString> reply = chat.scenario->reply(QStringLiteral("A"));
    if (reply)
        QVERIFY2(reply->contains(QStringLiteral("\"deny\"")), qPrintable(*reply));
}

QTEST_MAIN(TestApprovalRoundTrip)
#include "tst_approvalroundtrip.moc"
