#include "Approvals/ApprovalCoordinator.h"

#include <QtTest/QTest>

#include <memory>

using namespace kelvane;

namespace {

using Outcome = ApprovalCoordinator::ResolveOutcome;

ApprovalRequest request(const QString &id, const QString &tool, const JSONValue &input, double createdAt = 0)
{
    ApprovalRequest r;
    r.id = ApprovalID(id);
    r.sessionID = SessionID(QStringLiteral("S1"));
    r.toolName = tool;
    r.input = input;
    r.title = tool;
    r.createdAt = Timestamp(createdAt);
    return r;
}

// Parks the request; the result lands in the returned slot once the waiter resumes.
std::shared_ptr<std::optional<ApprovalResolved>> park(ApprovalCoordinator &coordinator, ApprovalRequest r)
{
    auto slot = std::make_shared<std::optional<ApprovalResolved>>();
    [](ApprovalCoordinator &c, ApprovalRequest r, std::shared_ptr<std::optional<ApprovalResolved>> slot) -> QCoro::Task<void> {
        const ApprovalResolved resolved = co_await c.waitForDecision(std::move(r));
        *slot = resolved;
    }(coordinator, std::move(r), slot);
    return slot;
}

JSONValue coordinatorJson(const char *text)
{
    return JSONValue::parse(text);
}

} // namespace

class TestApprovalCoordinator final : public QObject
{
    Q_OBJECT

private slots:
    void rulesCoverLaterCalls_data();
    void rulesCoverLaterCalls();
    void cachedDecisionCarriesARuleAllow();
    void resolveOutcomes();
    void cancelOutstandingDeniesEveryWaiter();
    void outstandingRequestsOldestFirst();
};

void TestApprovalCoordinator::rulesCoverLaterCalls_data()
{
    QTest::addColumn<int>("scope");
    QTest::addColumn<QString>("approvedInput");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("covered");

    const int toolName = int(AlwaysScope::toolName);
    const int session = int(AlwaysScope::session);
    const int pattern = int(AlwaysScope::toolNameWithPattern);
    QTest::newRow("tool name, other input") << toolName << R"({"command":"ls"})" << "Bash" << R"({"command":"rm -rf x"})" << true;
    QTest::newRow("tool name, empty object") << toolName << R"({"command":"ls"})" << "Bash" << "{}" << true;
    QTest::newRow("tool name is case-sensitive") << toolName << R"({"command":"ls"})" << "bash" << R"({"command":"ls"})" << false;
    QTest::newRow("other tool") << toolName << "{}" << "Write" << "{}" << false;
    QTest::newRow("session, keys reordered") << session << R"({"a":1,"b":"x"})" << "Bash" << R"({"b":"x","a":1})" << true;
    QTest::newRow("session, a value differs") << session << R"({"a":1,"b":"x"})" << "Bash" << R"({"a":2,"b":"x"})" << false;
    QTest::newRow("session, an extra member") << session << R"({"a":1})" << "Bash" << R"({"a":1,"c":0})" << false;
    QTest::newRow("pattern, nested in a larger object") << pattern << R"({"command":"ls"})" << "Bash"
                                                        << R"({"outer":{"command":"ls"},"z":1})" << true;
    QTest::newRow("pattern, longer command") << pattern << R"({"command":"ls"})" << "Bash" << R"({"command":"ls -la"})" << false;
    QTest::newRow("pattern, other tool") << pattern << R"({"command":"ls"})" << "Shell" << R"({"command":"ls"})" << false;
}

void TestApprovalCoordinator::rulesCoverLaterCalls()
{
    QFETCH(int, scope);
    QFETCH(QString, approvedInput);
    QFETCH(QString, tool);
    QFETCH(QString, input);
    QFETCH(bool, covered);

    ApprovalCoordinator coordinator;
    QVERIFY(!coordinator.cachedDecision(tool, JSONValue::parse(input)));
    auto waiter = park(coordinator, request(QStringLiteral("A"), QStringLiteral("Bash"), JSONValue::parse(approvedInput)));
    QCOMPARE(coordinator.resolve(ApprovalID(QStringLiteral("A")), Decision::allowAlways(AlwaysScope(scope)),
                                 QStringLiteral("mac-ui")),
             Outcome::resolved);
    // The rule is in place before the waiter has run again.
    QVERIFY(!waiter->has_value());
    QCOMPARE(coordinator.cachedDecision(tool, JSONValue::parse(input)).has_value(), covered);
    QVERIFY(QTest::qWaitFor([&] { return waiter->has_value(); }, 2000));
    QCOMPARE((*waiter)->decision, Decision::allowAlways(AlwaysScope(scope)));
}

void TestApprovalCoordinator::cachedDecisionCarriesARuleAllow()
{
    double clock = 100;
    ApprovalCoordinator coordinator([&] { return Timestamp(clock); });
    auto waiter = park(coordinator, request(QStringLiteral("A"), QStringLiteral("Bash"), coordinatorJson(R"({"command":"ls"})")));
    QCOMPARE(coordinator.resolve(ApprovalID(QStringLiteral("A")), Decision::allowAlways(AlwaysScope::toolName),
                                 QStringLiteral("mac-ui")),
             Outcome::resolved);
    clock = 200;
    const auto first = coordinator.cachedDecision(QStringLiteral("Bash"), coordinatorJson("{}"));
    const auto second = coordinator.cachedDecision(QStringLiteral("Bash"), coordinatorJson("{}"));
    QVERIFY(first && second);
    QCOMPARE(first->decision, Decision::allow());
    QCOMPARE(first->decidedBy, QStringLiteral("always-rule"));
    QCOMPARE(first->decidedAt, Timestamp(200));
    QVERIFY(first->id != second->id);
    QVERIFY(first->id != ApprovalID(QStringLiteral("A")));
    QCOMPARE(first->id.rawValue().size(), 36);
    QVERIFY(coordinator.outstandingRequests().isEmpty());
}

void TestApprovalCoordinator::resolveOutcomes()
{
    double clock = 7;
    ApprovalCoordinator coordinator([&] { return Timestamp(clock); });
    const JSONValue input = coordinatorJson(R"({"command":"make"})");

    // Unknown id: nothing happens, not even the rule of an allow-always answer.
    QCOMPARE(coordinator.resolve(ApprovalID(QStringLiteral("nobody")), Decision::allowAlways(AlwaysScope::toolName),
                                 QStringLiteral("mac-ui")),
             Outcome::unknownID);
    QVERIFY(!coordinator.cachedDecision(QStringLiteral("Bash"), input));

    auto waiter = park(coordinator, request(QStringLiteral("A"), QStringLiteral("Bash"), input));
    QCOMPARE(coordinator.outstandingRequests().size(), 1);
    QCOMPARE(coordinator.resolve(ApprovalID(QStringLiteral("A")), Decision::deny(QStringLiteral("no")), QStringLiteral("phone")),
             Outcome::resolved);
    QCOMPARE(coordinator.resolve(ApprovalID(QStringLiteral("A")), Decision::allow(), QStringLiteral("mac-ui")),
             Outcome::alreadyResolved);
    QVERIFY(QTest::qWaitFor([&] { return waiter->has_value(); }, 2000));
    QCOMPARE(**waiter, (ApprovalResolved{ApprovalID(QStringLiteral("A")), Decision::deny(QStringLiteral("no")),
                                         QStringLiteral("phone"), Timestamp(7)}));
    QVERIFY(coordinator.outstandingRequests().isEmpty());
    QVERIFY(!coordinator.cachedDecision(QStringLiteral("Bash"), input));

    // Released by a cancellation, then answered late.
    auto late = park(coordinator, request(QStringLiteral("B"), QStringLiteral("Bash"), input));
    coordinator.cancelOutstanding(QStringLiteral("Run ended"));
    QCOMPARE(coordinator.resolve(ApprovalID(QStringLiteral("B")), Decision::allowAlways(AlwaysScope::toolName),
                                 QStringLiteral("mac-ui")),
             Outcome::alreadyResolved);
    QVERIFY(!coordinator.cachedDecision(QStringLiteral("Bash"), input));
    QVERIFY(QTest::qWaitFor([&] { return late->has_value(); }, 2000));
    QCOMPARE((*late)->decision, Decision::deny(QStringLiteral("Run ended")));

    // A reused id is not parked a second time.
    auto reused = park(coordinator, request(QStringLiteral("A"), QStringLiteral("Bash"), input));
    QVERIFY(coordinator.outstandingRequests().isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return reused->has_value(); }, 2000));
    QCOMPARE((*reused)->decidedBy, QStringLiteral("system"));
    QVERIFY((*reused)->decision.is<Decision::Deny>());
}

void TestApprovalCoordinator::cancelOutstandingDeniesEveryWaiter()
{
    double clock = 1;
    ApprovalCoordinator coordinator([&] { return Timestamp(clock++); });
    coordinator.cancelOutstanding(QStringLiteral("nothing parked"));
    QVERIFY(coordinator.outstandingRequests().isEmpty());

    auto always = park(coordinator, request(QStringLiteral("R"), QStringLiteral("Read"), coordinatorJson("{}")));
    coordinator.resolve(ApprovalID(QStringLiteral("R")), Decision::allowAlways(AlwaysScope::toolName), QStringLiteral("mac-ui"));

    QList<std::shared_ptr<std::optional<ApprovalResolved>>> waiters;
    for (const char *id : {"A", "B", "C"})
        waiters.append(park(coordinator, request(QString::fromLatin1(id), QStringLiteral("Bash"), coordinatorJson("{}"))));
    QCOMPARE(coordinator.outstandingRequests().size(), 3);
    coordinator.cancelOutstanding(QStringLiteral("Session terminated"));
    QVERIFY(coordinator.outstandingRequests().isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return std::all_of(waiters.cbegin(), waiters.cend(), [](const auto &w) { return w->has_value(); }); }, 2000));
    QStringList ids;
    for (const auto &w : waiters) {
        QCOMPARE((*w)->decision, Decision::deny(QStringLiteral("Session terminated")));
        QCOMPARE((*w)->decidedBy, QStringLiteral("system"));
        ids.append((*w)->id.rawValue());
    }
    ids.sort();
    QCOMPARE(ids, (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    // The rules stay.
    QVERIFY(coordinator.cachedDecision(QStringLiteral("Read"), coordinatorJson("{}")));
}

void TestApprovalCoordinator::outstandingRequestsOldestFirst()
{
    ApprovalCoordinator coordinator;
    // 10:00:02, 10:00:00 and 10:00:01 as seconds of one day.
    const double tenOClock = 36000;
    park(coordinator, request(QStringLiteral("late"), QStringLiteral("Bash"), coordinatorJson("{}"), tenOClock + 2));
    park(coordinator, request(QStringLiteral("first"), QStringLiteral("Bash"), coordinatorJson("{}"), tenOClock));
    park(coordinator, request(QStringLiteral("middle"), QStringLiteral("Bash"), coordinatorJson("{}"), tenOClock + 1));
    QStringList order;
    for (const ApprovalRequest &r : coordinator.outstandingRequests())
        order.append(r.id.rawValue());
    QCOMPARE(order, (QStringList{QStringLiteral("first"), QStringLiteral("middle"), QStringLiteral("late")}));
    coordinator.cancelOutstanding(QStringLiteral("done"));
}

QTEST_GUILESS_MAIN(TestApprovalCoordinator)
#include "tst_approvalcoordinator.moc"
