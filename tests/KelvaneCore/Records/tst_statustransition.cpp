/*
 * Checks kelvane::transition, which takes a chat's status and one event kind and gives the next
 * status. sampleKinds builds named example events, and the tables refer to them by those names
 * through sample(). Each _data slot fills a table, and the slot it is named after runs once per
 * row. The sequence test instead feeds each result into the next call, so it covers a whole chat.
 * The last pair passes a third argument, which says whether an approval request is still open.
 */
#include "Records/SessionStatusTransition.h"

#include <QtTest/QtTest>

using namespace kelvane;
using Kind = AgentEvent::Kind;
using S = SessionStatus;

namespace {

// A fixed moment, so that the approval samples do not depend on the clock.
const Timestamp kAt(700000000.0);

// One sample of every kind, with both values of the payload fields the rule reads.
QList<std::pair<const char *, Kind>> sampleKinds()
{
    const TextChunk chunk{QStringLiteral("m"), QStringLiteral("t"), false, std::nullopt};
    const ToolCall call{QStringLiteral("c"), QStringLiteral("Bash"), JSONValue(), std::nullopt};
    // Only the outcome varies between the four finished runs; the other members keep their default
    // values.
    const auto run = [](RunFinished::Outcome o) { return Kind::runFinished({o, {}, {}, {}}); };
    // The names serve as row labels and as the keys of sample(), so each must be unique: of two
    // equal names, the lookup would find only the first.
    return {
        {"sessionStarted", Kind::sessionStarted({QStringLiteral("b"), QString(), QString(), {}, std::nullopt})},
        {"userText", Kind::userText(chunk)},
        {"assistantText", Kind::assistantText(chunk)},
        {"thinking", Kind::thinking(chunk)},
        {"toolCallStarted", Kind::toolCallStarted(call)},
        {"toolCallInputDelta", Kind::toolCallInputDelta({QStringLiteral("c"), QStringLiteral("{")})},
        {"toolCallCompleted", Kind::toolCallCompleted(call)},
        {"toolResult", Kind::toolResult({QStringLiteral("c"), JSONValue(), false})},
        {"fileChange", Kind::fileChange({QStringLiteral("a"), FileChange::ChangeKind::add, {}, {}})},
        {"approvalRequested",
         Kind::approvalRequested({ApprovalID(QStringLiteral("a")), SessionID(QStringLiteral("s")), std::nullopt,
                                  QStringLiteral("Bash"), JSONValue(), QStringLiteral("t"), Risk::execute,
                                  std::nullopt, kAt})},
        {"approvalResolved deny",
         Kind::approvalResolved({ApprovalID(QStringLiteral("a")), Decision::deny(), QStringLiteral("mac-ui"), kAt})},
        {"approvalResolved cancelRun", Kind::approvalResolved({ApprovalID(QStringLiteral("a")), Decision::cancelRun(),
                                                               QStringLiteral("system"), kAt})},
        {"usage", Kind::usage({})},
        {"rateLimit", Kind::rateLimit({})},
        {"turnCompleted", Kind::turnCompleted({})},
        {"runFinished completed", run(RunFinished::Outcome::completed)},
        {"runFinished interrupted", run(RunFinished::Outcome::interrupted)},
        {"runFinished errored", run(RunFinished::Outcome::errored)},
        {"runFinished maxTurns", run(RunFinished::Outcome::maxTurns)},
        {"error recoverable", Kind::error({true, QStringLiteral("retrying"), std::nullopt})},
        {"error fatal", Kind::error({false, QStringLiteral("boom"), std::nullopt})},
        {"note", Kind::note({QStringLiteral("n"), std::nullopt, false, false, std::nullopt})},
        {"raw", Kind::raw({JSONValue()})},
    };
}

// Searches a freshly built list from the front and returns a copy, because the list is gone once
// the loop is left.
Kind sample(const char *name)
{
    for (const auto &[n, kind] : sampleKinds()) {
        // Compares the characters, not the pointers, so equal literals from different places
        // match.
        if (qstrcmp(n, name) == 0)
            return kind;
    }
    // qFail records the failure and then returns, so the function still has to hand back some
    // value.
    QTest::qFail(qPrintable(QStringLiteral("no sample kind %1").arg(QLatin1String(name))), __FILE__, __LINE__);
    return Kind::raw({JSONValue()});
}

// Written out by hand: a new status has to be added here before the loop over unaffected kinds
// covers it.
constexpr S kAllStatuses[] = {S::idle,          S::provisioning, S::running,     S::awaitingApproval,
                              S::awaitingInput, S::finished,     S::interrupted, S::error};

} // namespace

class TestStatusTransition final : public QObject
{
    Q_OBJECT

private slots:
    void transition_data();
    void transition();
    void sequence();
    void openRequestHoldsTheChat_data();
    void openRequestHoldsTheChat();
};

void TestStatusTransition::transition_data()
{
    // QFETCH in transition() finds the columns by these names, and each row must stream its values
    // in this order and with exactly these types.
    QTest::addColumn<SessionStatus>("status");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<SessionStatus>("expected");

    const auto row = [](S status, const char *kind, S expected) {
        QTest::addRow("%s + %s", qPrintable(toRawValue(status)), kind) << status << sample(kind) << expected;
    };

    // Each kind from a waiting chat.
    row(S::awaitingInput, "sessionStarted", S::running);
    row(S::awaitingInput, "userText", S::running);
    row(S::awaitingInput, "assistantText", S::running);
    row(S::awaitingInput, "thinking", S::running);
    row(S::awaitingInput, "toolCallStarted", S::running);
    row(S::awaitingInput, "toolCallInputDelta", S::running);
    row(S::awaitingInput, "toolCallCompleted", S::running);
    row(S::awaitingInput, "toolResult", S::running);
    row(S::awaitingInput, "fileChange", S::running);
    row(S::awaitingInput, "approvalRequested", S::awaitingApproval);
    row(S::awaitingApproval, "approvalResolved deny", S::running);
    row(S::awaitingApproval, "approvalResolved cancelRun", S::running);
    row(S::running, "turnCompleted", S::awaitingInput);
    row(S::running, "runFinished completed", S::finished);
    row(S::running, "runFinished interrupted", S::interrupted);
    row(S::running, "runFinished errored", S::error);
    // Running out of turns counts as a normal finish, unlike an errored run.
    row(S::running, "runFinished maxTurns", S::finished);
    row(S::running, "error fatal", S::error);
    row(S::awaitingApproval, "error fatal", S::error);
    row(S::awaitingInput, "raw", S::running);
    row(S::idle, "sessionStarted", S::running);
    row(S::provisioning, "assistantText", S::running);
    row(S::awaitingApproval, "assistantText", S::running);
    row(S::awaitingApproval, "toolResult", S::running);

    // Kinds that leave every non-terminal status as it is.
    for (const S status : kAllStatuses) {
        // Terminal statuses get their rows from the loop below. With finished, interrupted and
        // error terminal, five statuses remain, and four kinds each make 20 rows.
        if (isTerminal(status))
            continue;
        for (const char *kind : {"usage", "rateLimit", "note", "error recoverable"})
            row(status, kind, status);
    }

    // Terminal states are sticky, whatever arrives.
    for (const S status : {S::finished, S::interrupted, S::error}) {
        // Walks the whole sample list, so a kind added there is covered here at once. With 23
        // samples and three statuses this gives 69 rows.
        for (const auto &[name, kind] : sampleKinds())
            row(status, name, status);
    }
}

void TestStatusTransition::transition()
{
    QFETCH(SessionStatus, status);
    QFETCH(Kind, kind);
    QFETCH(SessionStatus, expected);
    // The namespace is needed: inside this class the plain name transition means the test slot,
    // not the function under test.
    QCOMPARE(kelvane::transition(status, kind), expected);
}

void TestStatusTransition::sequence()
{
    // A fatal error while waiting for approval ends the chat; a later completed run cannot revive it.
    const char *events[] = {"sessionStarted", "toolCallStarted", "approvalRequested", "usage", "error fatal",
                            "runFinished completed", "userText"};
    QList<S> seen;
    S status = S::idle;
    for (const char *name : events) {
        // The result becomes the next input, so one wrong step also shows in the steps after it.
        status = kelvane::transition(status, sample(name));
        seen << status;
    }
    // One entry per event. The usage event leaves the fourth entry equal to the third, and the
    // last two stay at error although a completed run and a user message follow.
    const QList<S> expected{S::running, S::running, S::awaitingApproval, S::awaitingApproval,
                            S::error,   S::error,   S::error};
    QCOMPARE(seen, expected);
}

void TestStatusTransition::openRequestHoldsTheChat_data()
{
    QTest::addColumn<SessionStatus>("status");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<SessionStatus>("expected");
    // Like the row helper of transition_data, with the open request added to the label, so that
    // two rows differing only in that flag can be told apart.
    const auto row = [](S status, const char *kind, bool pending, S expected) {
        QTest::addRow("%s + %s%s", qPrintable(toRawValue(status)), kind, pending ? ", request open" : "")
            << status << sample(kind) << pending << expected;
    };
    // The agent's lines about the gated call, arriving after its request.
    for (const char *kind : {"assistantText", "thinking", "toolCallStarted", "toolCallInputDelta",
                             "toolCallCompleted", "toolResult", "fileChange", "raw", "sessionStarted"}) {
        // The flag alone decides: the same event keeps the chat waiting while a request is open
        // and sets it running once none is.
        row(S::awaitingApproval, kind, true, S::awaitingApproval);
        row(S::awaitingApproval, kind, false, S::running);
    }
    // One of two requests answered.
    row(S::awaitingApproval, "approvalResolved deny", true, S::awaitingApproval);
    // The flag describes what is left after this answer, so a denial with nothing else open lets
    // the chat run on.
    row(S::awaitingApproval, "approvalResolved deny", false, S::running);
    // Whatever ends a turn or a run still ends it.
    row(S::awaitingApproval, "turnCompleted", true, S::awaitingInput);
    row(S::awaitingApproval, "runFinished interrupted", true, S::interrupted);
    row(S::awaitingApproval, "error fatal", true, S::error);
    row(S::awaitingApproval, "usage", true, S::awaitingApproval);
    // A terminal status wins over an open request: the chat stays finished and does not go back to
    // waiting.
    row(S::finished, "assistantText", true, S::finished);
}

void TestStatusTransition::openRequestHoldsTheChat()
{
    QFETCH(SessionStatus, status);
    QFETCH(Kind, kind);
    QFETCH(bool, pending);
    QFETCH(SessionStatus, expected);
    QCOMPARE(kelvane::transition(status, kind, pending), expected);
}

QTEST_GUILESS_MAIN(TestStatusTransition)
#include "tst_statustransition.moc"
