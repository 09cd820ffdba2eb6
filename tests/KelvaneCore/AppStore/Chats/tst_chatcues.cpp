// The cue decisions of the store: the state of a chat's row and what a change of state asks
// for (sound, alarm), each as one table.

#include "AppStore/Chats/ChatCues.h"

#include <QtTest/QtTest>

using namespace kelvane;
using S = SessionStatus;
using D = TurnDisposition;

// QtTest carries column values in QVariant, so both the enum and its optional form must be known
// to the metatype system before addColumn and QFETCH can use them.
Q_DECLARE_METATYPE(ChatCueState)
Q_DECLARE_METATYPE(std::optional<ChatCueState>)

namespace {

// Rows built by row() share this ID, so successive announcements in one test meet the same record,
// and transitions() reads that record back by it.
const SessionID kCuedChat(QStringLiteral("chat"));

// A row; flags: "a" one pending approval, "f" autoship failed, "c" autoship conflict.
SessionSummary row(SessionStatus status, std::optional<TurnDisposition> disposition = std::nullopt,
                   const QString &flags = QString())
{
    Session session(kCuedChat, ProjectID(QStringLiteral("P")), BackendID::claudeCode, Timestamp(100));
    session.status = status;
    session.lastTurnDisposition = disposition;
    session.autoShipFailed = flags.contains(QLatin1Char('f'));
    session.autoShipConflict = flags.contains(QLatin1Char('c'));
    // The approval count belongs to the summary, not to the session, so "a" becomes 1 here while
    // "f" and "c" were set on the session above.
    return SessionSummary(session, flags.contains(QLatin1Char('a')) ? 1 : 0, std::nullopt);
}

// A row that has each state.
SessionSummary rowIn(ChatCueState state)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a state is added.
    switch (state) {
    case ChatCueState::done:
        return row(S::finished);
    case ChatCueState::blocked:
        return row(S::awaitingApproval);
    case ChatCueState::quiet:
        return row(S::running);
    // The missing disposition is what makes this row pending: the same status is done with a
    // completed turn and blocked with a question.
    case ChatCueState::pending:
        return row(S::awaitingInput);
    }
    // Reached only by a value outside the four enumerators.
    return row(S::idle);
}

// Flattens a cue to one string so that a table row can state it in one column. The alarm comes
// before the sound: a raised alarm with the blocked sound reads "alarm+ blocked", and a cue that
// asks for nothing reads "-".
QString text(const ChatCues::Cue &cue)
{
    QStringList parts;
    // Raise and clear are tested independently, so a cue with both set would read "alarm+ alarm-"
    // and match no row of the table.
    if (cue.raiseAlarm)
        parts.append(QStringLiteral("alarm+"));
    if (cue.clearAlarm)
        parts.append(QStringLiteral("alarm-"));
    if (cue.sound)
        parts.append(*cue.sound == ChatStatusSound::done ? QStringLiteral("done") : QStringLiteral("blocked"));
    return parts.isEmpty() ? QStringLiteral("-") : parts.join(QLatin1Char(' '));
}

} // namespace

// The state table needs no object, as state() is called on the class. The tests of changes each
// make their own ChatCues, because its answer depends on what was announced before.
class TestChatCues final : public QObject
{
    Q_OBJECT

private slots:
    void stateOfARow_data();
    void stateOfARow();
    void transitions_data();
    void transitions();
    void aDetourThroughPendingKeepsTheRecordedState();
    void chatsAreRecordedApart();
};

void TestChatCues::stateOfARow_data()
{
    QTest::addColumn<SessionStatus>("status");
    QTest::addColumn<std::optional<TurnDisposition>>("disposition");
    QTest::addColumn<QString>("flags");
    QTest::addColumn<ChatCueState>("expected");

    // A typed empty optional: std::nullopt has a type of its own, which would not match the
    // column's type when streamed into a row.
    const std::optional<D> none;
    QTest::newRow("finished") << S::finished << none << "" << ChatCueState::done;
    // Finished outranks a leftover approval, whereas the same flag on a running chat means
    // blocked.
    QTest::newRow("finished with an approval left") << S::finished << none << "a" << ChatCueState::done;
    QTest::newRow("completed turn") << S::awaitingInput << std::optional(D::completed) << "" << ChatCueState::done;
    // A completed turn outranks the autoship failure, which does block an idle chat further down.
    QTest::newRow("completed turn with autoship failed")
        << S::awaitingInput << std::optional(D::completed) << "f" << ChatCueState::done;
    QTest::newRow("asking the user") << S::awaitingInput << std::optional(D::awaitingInput) << ""
                                     << ChatCueState::blocked;
    QTest::newRow("not classified yet") << S::awaitingInput << none << "" << ChatCueState::pending;
    QTest::newRow("awaiting approval") << S::awaitingApproval << none << "" << ChatCueState::blocked;
    QTest::newRow("running with an approval") << S::running << none << "a" << ChatCueState::blocked;
    QTest::newRow("idle, autoship failed") << S::idle << none << "f" << ChatCueState::blocked;
    // A conflict settles the state without waiting for a classification; without the flag this row
    // would be pending.
    QTest::newRow("unclassified, autoship conflict") << S::awaitingInput << none << "c" << ChatCueState::blocked;
    QTest::newRow("idle") << S::idle << none << "" << ChatCueState::quiet;
    QTest::newRow("provisioning") << S::provisioning << none << "" << ChatCueState::quiet;
    QTest::newRow("running") << S::running << none << "" << ChatCueState::quiet;
    // The disposition that blocks a chat awaiting input has no such effect on an interrupted one.
    QTest::newRow("interrupted") << S::interrupted << std::optional(D::awaitingInput) << "" << ChatCueState::quiet;
    QTest::newRow("error") << S::error << none << "" << ChatCueState::quiet;
}

void TestChatCues::stateOfARow()
{
    QFETCH(SessionStatus, status);
    QFETCH(std::optional<TurnDisposition>, disposition);
    QFETCH(QString, flags);
    QFETCH(ChatCueState, expected);

    QCOMPARE(ChatCues::state(row(status, disposition, flags)), expected);
}

void TestChatCues::transitions_data()
{
    // before: the recorded state, or none; now: the new row's state; the cue and what stays
    // recorded afterwards.
    QTest::addColumn<std::optional<ChatCueState>>("before");
    QTest::addColumn<ChatCueState>("now");
    // Passed as the second argument of announce(). In the rows below it holds back the alarm but
    // not the sound.
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("cue");
    QTest::addColumn<std::optional<ChatCueState>>("recorded");

    using C = ChatCueState;
    const std::optional<C> none;
    // Wraps a state in the optional type that the "before" and "recorded" columns expect.
    auto o = [](C c) { return std::optional(c); };
    // With nothing recorded there is no change to report, so a first state is stored without a
    // cue, even when it is done or blocked.
    QTest::newRow("first done is silent") << none << C::done << false << "-" << o(C::done);
    QTest::newRow("first blocked is silent") << none << C::blocked << false << "-" << o(C::blocked);
    QTest::newRow("first quiet") << none << C::quiet << false << "-" << o(C::quiet);
    // Pending is never stored: here the record stays empty, and in the next two rows it keeps the
    // state from before.
    QTest::newRow("first pending is not recorded") << none << C::pending << false << "-" << none;
    QTest::newRow("pending after blocked") << o(C::blocked) << C::pending << false << "-" << o(C::blocked);
    QTest::newRow("pending after done") << o(C::done) << C::pending << false << "-" << o(C::done);
    QTest::newRow("done again") << o(C::done) << C::done << false << "-" << o(C::done);
    QTest::newRow("blocked again") << o(C::blocked) << C::blocked << false << "-" << o(C::blocked);
    QTest::newRow("quiet again") << o(C::quiet) << C::quiet << false << "-" << o(C::quiet);
    QTest::newRow("quiet to blocked") << o(C::quiet) << C::blocked << false << "alarm+ blocked" << o(C::blocked);
    QTest::newRow("done to blocked") << o(C::done) << C::blocked << false << "alarm+ blocked" << o(C::blocked);
    // The open chat still gets the sound and the new record, but no alarm is raised for it.
    QTest::newRow("blocked while open") << o(C::quiet) << C::blocked << true << "blocked" << o(C::blocked);
    QTest::newRow("blocked to done") << o(C::blocked) << C::done << false << "alarm- done" << o(C::done);
    // Leaving blocked clears the alarm whatever comes next; the sound in the row above comes from
    // reaching done.
    QTest::newRow("blocked to quiet") << o(C::blocked) << C::quiet << false << "alarm-" << o(C::quiet);
    QTest::newRow("quiet to done") << o(C::quiet) << C::done << false << "done" << o(C::done);
    QTest::newRow("quiet to done while open") << o(C::quiet) << C::done << true << "done" << o(C::done);
    QTest::newRow("done to quiet") << o(C::done) << C::quiet << false << "-" << o(C::quiet);
}

void TestChatCues::transitions()
{
    QFETCH(std::optional<ChatCueState>, before);
    QFETCH(ChatCueState, now);
    QFETCH(bool, open);
    QFETCH(QString, cue);
    QFETCH(std::optional<ChatCueState>, recorded);

    ChatCues cues;
    // The starting state is put in by a first announcement, which must itself be silent, so the
    // cue checked next comes from the change alone.
    if (before)
        QCOMPARE(text(cues.announce(rowIn(*before), false)), QStringLiteral("-"));
    QCOMPARE(text(cues.announce(rowIn(now), open)), cue);
    QCOMPARE(cues.recorded(kCuedChat), recorded);
}

void TestChatCues::aDetourThroughPendingKeepsTheRecordedState()
{
    ChatCues cues;
    // Needed for the record, not for its cue: without it, blocked would be a first state and the
    // alarm below would not come.
    std::ignore = cues.announce(rowIn(ChatCueState::quiet), false);
    QCOMPARE(text(cues.announce(rowIn(ChatCueState::blocked), false)), QStringLiteral("alarm+ blocked"));
    QCOMPARE(text(cues.announce(rowIn(ChatCueState::pending), false)), QStringLiteral("-"));
    // Still blocked: the classification that follows decides from there.
    QCOMPARE(text(cues.announce(rowIn(ChatCueState::done), false)), QStringLiteral("alarm- done"));
}

void TestChatCues::chatsAreRecordedApart()
{
    ChatCues cues;
    std::ignore = cues.announce(rowIn(ChatCueState::quiet), false);
    // Built by hand because row() uses the one fixed chat ID.
    Session other(SessionID(QStringLiteral("other")), ProjectID(QStringLiteral("P")), BackendID::claudeCode,
                  Timestamp(100));
    // This makes the other chat blocked. If the two shared a record, quiet to blocked would give
    // "alarm+ blocked" instead of "-".
    other.status = S::awaitingApproval;
    // The other chat's first state is its own first, whatever this chat's was.
    QCOMPARE(text(cues.announce(SessionSummary(other, 0, std::nullopt), false)), QStringLiteral("-"));
    QCOMPARE(cues.recorded(kCuedChat), std::optional(ChatCueState::quiet));
}

QTEST_GUILESS_MAIN(TestChatCues)
#include "tst_chatcues.moc"
