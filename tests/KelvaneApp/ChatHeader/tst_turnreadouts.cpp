/*
 * Checks the token count and the turn clock shown for a chat, first through the free functions of
 * TurnReadoutRules and then through a TurnReadouts object fed with whole histories. The History
 * builder makes event lists with known times, so expected durations follow from counting events.
 * TurnReadouts gets a substitute clock before its first update, which keeps its readings
 * independent of the real time. The later tests update one object several times, to show that what
 * it carries over from an earlier history does not change what it reads from the next.
 */
#include "ChatHeader/TurnReadouts.h"

#include <QtTest/QtTest>

#include <limits>

using namespace kelvane;
using namespace kelvane::TurnReadoutRules;

using Events = QList<AgentEvent>;
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// A small history builder: each event one second after the previous, from t = 1000.
struct History
{
    // Must stay the first member: History{events, at} is aggregate initialisation and fills the
    // members in order, which is how a test continues an existing list.
    Events events;
    // The time of the next event, not of the last one. After n events from the default start it is
    // 1000 + n.
    double at = 1000;

    // Sequence numbers count from 1 and follow the list's length, so a builder that continues a
    // list of two events goes on with 3. It returns the builder itself; a chain begun on a
    // temporary must have its events copied out within the same statement.
    History &add(AgentEvent::Kind kind)
    {
        events << AgentEvent(SessionID(QStringLiteral("s1")), quint64(events.size() + 1), Timestamp(at), BackendID::claudeCode,
                             std::nullopt, std::move(kind));
        at += 1;
        return *this;
    }
    History &user(const QString &text = QStringLiteral("go"))
    {
        return add(AgentEvent::Kind::userText(TextChunk{QStringLiteral("m"), text}));
    }
    // Either count may be absent, which is different from zero for the caller who writes the row,
    // though a sum treats it as zero.
    History &turn(std::optional<qint64> input, std::optional<qint64> output)
    {
        Usage usage;
        usage.inputTokens = input;
        usage.outputTokens = output;
        // These three counts are large on purpose of contrast: a turn(1000, 200) must count 1200,
        // and any of them slipping into the sum would show at once.
        usage.cachedInputTokens = 100000;
        usage.cacheCreationInputTokens = 50000;
        usage.reasoningTokens = 7000;
        return add(AgentEvent::Kind::turnCompleted(TurnCompleted{QStringLiteral("end_turn"), usage}));
    }
    // This turn carries no usage at all, unlike turn(std::nullopt, std::nullopt), whose usage is
    // present but blank. The first leaves the token count absent, the second makes it 0.
    History &turnWithoutUsage() { return add(AgentEvent::Kind::turnCompleted(TurnCompleted{})); }
    // Usage reported outside a completed turn; sessionTokens must leave it out.
    History &usageReport(qint64 output)
    {
        Usage usage;
        usage.outputTokens = output;
        return add(AgentEvent::Kind::usage(usage));
    }
    History &run(std::optional<qint64> durationMs)
    {
        RunFinished finished;
        finished.durationMs = durationMs;
        Usage total;
        // A run's total would count its turns a second time, so a value this large makes it plain
        // if it is added.
        total.inputTokens = 999999;
        finished.totalUsage = total;
        return add(AgentEvent::Kind::runFinished(finished));
    }
    History &reply() { return add(AgentEvent::Kind::assistantText(TextChunk{QStringLiteral("a"), QStringLiteral("ok")})); }
};

// lastUserMessageAt is the fallback for the start of the turn when the history holds no user
// message.
Session readoutChat(std::optional<Timestamp> lastUserMessageAt = std::nullopt)
{
    Session session(SessionID(QStringLiteral("s1")), ProjectID(QStringLiteral("p")), BackendID::claudeCode, Timestamp(0));
    session.lastUserMessageAt = lastUserMessageAt;
    return session;
}

} // namespace

class TestTurnReadouts final : public QObject
{
    Q_OBJECT

private slots:
    // The unit is picked from the unrounded count: plain below 1000, k below a million, M from
    // there on, with one decimal. That is why 999950 gives "1000.0k" and does not move up to
    // "1.0M".
    void formatTokens_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0";
        QTest::newRow("negative stays plain") << qint64(-1500) << "-1500";
        QTest::newRow("999") << qint64(999) << "999";
        QTest::newRow("1000") << qint64(1000) << "1.0k";
        QTest::newRow("1234") << qint64(1234) << "1.2k";
        // printf rounds the exact binary value: 1.25 is a tie and goes to the even digit, 1.35
        // is stored a little above and goes up.
        QTest::newRow("1250 tie") << qint64(1250) << "1.2k";
        QTest::newRow("1350") << qint64(1350) << "1.4k";
        QTest::newRow("999949") << qint64(999949) << "999.9k";
        QTest::newRow("999950 rounds up in k") << qint64(999950) << "1000.0k";
        QTest::newRow("999999 stays in k") << qint64(999999) << "1000.0k";
        QTest::newRow("1000000") << qint64(1000000) << "1.0M";
        QTest::newRow("2500000") << qint64(2500000) << "2.5M";
        // There is no unit above M: 12345678901 divided by a million is 12345.678901, shown as
        // 12345.7M.
        QTest::newRow("billions") << qint64(12345678901) << "12345.7M";
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "9223372036854.8M";
    }
    void formatTokens()
    {
        QFETCH(qint64, count);
        QFETCH(QString, text);
        QCOMPARE(TurnReadoutRules::formatTokens(count), text);
    }

    // A different format from formatTokens: capital letters, a whole value without ".0", a unit
    // for billions, and the singular for exactly one token.
    void tokenCounterText_data()
    {
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << qint64(0) << "0 tokens";
        QTest::newRow("one") << qint64(1) << "1 token";
        QTest::newRow("38") << qint64(38) << "38 tokens";
        QTest::newRow("1000") << qint64(1000) << "1K tokens";
        QTest::newRow("1234") << qint64(1234) << "1.2K tokens";
        QTest::newRow("millions") << qint64(2500000) << "2.5M tokens";
        QTest::newRow("billions") << qint64(2345678901) << "2.3B tokens";
    }
    void tokenCounterText()
    {
        QFETCH(qint64, count);
        QFETCH(QString, text);
        QCOMPARE(TurnReadoutRules::tokenCounterText(count), text);
    }

    // Hours appear from 3600 seconds on, and then minutes get two digits. They are not folded into
    // days: 90061 is 25 * 3600 + 61, so 25:01:01. Negative input reads as zero.
    void formatDuration_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << qint64(-5) << "0:00";
        QTest::newRow("zero") << qint64(0) << "0:00";
        QTest::newRow("59") << qint64(59) << "0:59";
        QTest::newRow("60") << qint64(60) << "1:00";
        QTest::newRow("3599") << qint64(3599) << "59:59";
        QTest::newRow("3600") << qint64(3600) << "1:00:00";
        QTest::newRow("3661") << qint64(3661) << "1:01:01";
        QTest::newRow("90061") << qint64(90061) << "25:01:01";
        QTest::newRow("hundred hours") << qint64(360000) << "100:00:00";
    }
    void formatDuration()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(TurnReadoutRules::formatDuration(seconds), text);
    }

    void elapsedSeconds_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("now");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("fraction dropped") << 100.0 << 161.9 << qint64(61);
        QTest::newRow("same moment") << 100.0 << 100.0 << qint64(0);
        QTest::newRow("start in the future") << 200.0 << 100.0 << qint64(0);
        // The difference is -0.5 and must give 0; rounding down would give -1.
        QTest::newRow("just before the start") << 100.0 << 99.5 << qint64(0);
        // Converting a NaN to an integer is undefined in C++, and a NaN fails ordinary
        // comparisons, so this input needs a defined answer of its own.
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 100.0 << qint64(0);
    }
    void elapsedSeconds()
    {
        QFETCH(double, start);
        QFETCH(double, now);
        QFETCH(qint64, seconds);
        QCOMPARE(TurnReadoutRules::elapsedSeconds(Timestamp(start), Timestamp(now)), seconds);
    }

    // An absent result means that no completed turn reported usage, which is kept apart from a
    // total of 0.
    void sessionTokens_data()
    {
        QTest::addColumn<Events>("events");
        QTest::addColumn<std::optional<qint64>>("tokens");
        QTest::newRow("empty history") << Events() << std::optional<qint64>();
        QTest::newRow("turns without usage") << History().user().turnWithoutUsage().turnWithoutUsage().events
                                             << std::optional<qint64>();
        QTest::newRow("usage and run totals are not turns")
            << History().user().usageReport(500).run(1000).events << std::optional<qint64>();
        // The missing input count adds nothing, and the output count still stands.
        QTest::newRow("output only") << History().user().turn(std::nullopt, 250).events << std::optional<qint64>(250);
        QTest::newRow("usage present, both counts absent")
            << History().turn(std::nullopt, std::nullopt).events << std::optional<qint64>(0);
        // 1000 + 200 + 30 + 4 = 1234. The separate report of 5 and the turn without usage add
        // nothing.
        QTest::newRow("summed over turns, cached and reasoning left out")
            << History().user().turn(1000, 200).usageReport(5).turnWithoutUsage().user().turn(30, 4).events
            << std::optional<qint64>(1234);
        // The first turn alone passes the largest qint64 by 4. The sum must stop at the maximum
        // and stay there when the second turn adds 2 more, since signed overflow is undefined.
        QTest::newRow("saturates")
            << History().turn(std::numeric_limits<qint64>::max() - 1, 5).turn(1, 1).events
            << std::optional<qint64>(std::numeric_limits<qint64>::max());
    }
    void sessionTokens()
    {
        QFETCH(Events, events);
        QFETCH(std::optional<qint64>, tokens);
        QCOMPARE(TurnReadoutRules::sessionTokens(events), tokens);
    }

    void turnStartAndLastRun()
    {
        // The times run from 1000 to 1005: message, reply, run, then the same again. The second
        // message is therefore at 1003 and the second run ends at 1005, which makes the 2000 ms
        // expected below.
        const Events events = History().user().reply().run(1500).user(QStringLiteral("again")).reply().run(std::nullopt).events;
        // The newest user message, not the first.
        QCOMPARE(currentTurnStart(events, readoutChat(Timestamp(5))), std::optional(Timestamp(1003)));
        // The newest run: one without a duration of its own lasted from its message to its end.
        QCOMPARE(lastRunDurationMs(events), std::optional<qint64>(2000));

        // With no events the session's own time is used, and without that, or without a session,
        // there is no start.
        QCOMPARE(currentTurnStart({}, readoutChat(Timestamp(5))), std::optional(Timestamp(5)));
        QCOMPARE(currentTurnStart({}, readoutChat()), std::optional<Timestamp>());
        QCOMPARE(currentTurnStart({}, std::nullopt), std::optional<Timestamp>());
        QCOMPARE(lastRunDurationMs(History().user().run(std::nullopt).events), std::optional<qint64>(1000));
        // No user message comes before this run, so there is nothing to measure from and the
        // duration stays absent.
        QCOMPARE(lastRunDurationMs(History().run(std::nullopt).events), std::optional<qint64>());
    }

    void readoutsFollowTheChat_data()
    {
        QTest::addColumn<Events>("events");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<double>("lastUserMessageAt"); // negative: none
        QTest::addColumn<QString>("tokens");
        QTest::addColumn<QString>("timer");
        QTest::addColumn<QString>("hint");
        QTest::addColumn<bool>("ticking");
        const QString running = QString::fromLatin1(kRunningHint);
        const QString lastRun = QString::fromLatin1(kLastRunHint);
        // The clock reads 1100 throughout.
        QTest::newRow("empty, idle") << Events() << false << -1.0 << "" << "" << "" << false;
        // Busy alone does not start the clock; without a known start there is no text, no hint and
        // no ticking.
        QTest::newRow("empty, busy, no message time") << Events() << true << -1.0 << "" << "" << "" << false;
        // 1100 - 1010 = 90 seconds, so 1:30.
        QTest::newRow("empty, busy, from lastUserMessageAt")
            << Events() << true << 1010.0 << "" << "1:30" << running << true;
        // The second message is the fourth event, at 1003, so the clock shows 1100 - 1003 = 97
        // seconds. The earlier run's 1500 ms must not appear while the chat is busy.
        QTest::newRow("busy with an earlier run shows the running clock")
            << History().user().turn(999, 1).run(1500).user().events << true << -1.0 << "1K tokens" << "1:37" << running
            << true;
        // 1500 ms reads 0:01 because the part of a second is dropped, not rounded.
        QTest::newRow("idle after the run shows its duration")
            << History().user().turn(500, 499).run(1500).events << false << -1.0 << "999 tokens" << "0:01" << lastRun
            << false;
        // Not an older run's duration: this one's, from its message to its end.
        QTest::newRow("idle, newest run without duration")
            << History().user().run(3600000).user().run(std::nullopt).events << false << -1.0 << "" << "0:01"
            << lastRun << false;
        // Built in steps because the time has to jump between the reply and the run: the message
        // is at 1000 and the run ends at 1081, which gives 1:21.
        History longTurn;
        longTurn.user().reply();
        longTurn.at = 1081;
        QTest::newRow("idle after an 81 s run without duration")
            << longTurn.run(std::nullopt).events << false << -1.0 << "" << "1:21" << lastRun << false;
        // The start lies after the clock's 1100, so the elapsed time is held at zero, yet the
        // clock still ticks.
        QTest::newRow("turn start in the future")
            << History{Events(), 5000}.user().events << true << -1.0 << "" << "0:00" << running << true;
    }
    void readoutsFollowTheChat()
    {
        QFETCH(Events, events);
        QFETCH(bool, busy);
        QFETCH(double, lastUserMessageAt);
        QFETCH(QString, tokens);
        QFETCH(QString, timer);
        QFETCH(QString, hint);
        QFETCH(bool, ticking);
        TurnReadouts readouts;
        readouts.setClock([] { return Timestamp(1100); });
        // A negative cell stands for no message time and is turned back into an absent value here.
        readouts.update(events, readoutChat(lastUserMessageAt < 0 ? std::nullopt : std::optional(Timestamp(lastUserMessageAt))),
                        busy);
        QCOMPARE(readouts.tokensText(), tokens);
        QCOMPARE(readouts.timerText(), timer);
        QCOMPARE(readouts.timerHint(), hint);
        QCOMPARE(readouts.ticking(), ticking);
    }

    // A readout that followed one history reads what a fresh one reads of the next.
    void readingOnAgreesWithAFreshRead_data()
    {
        QTest::addColumn<Events>("before");
        QTest::addColumn<Events>("after");
        QTest::addColumn<bool>("forget"); // the history was replaced, as the store announces
        // Two events, at 1000 and 1001, so the rows that continue this list do so from 1002.
        const Events one = History().user().turn(100, 1).events;
        QTest::newRow("grown at its end") << one << History{one, 1002}.run(2000).user().turn(5, 5).events << false;
        QTest::newRow("the same again") << one << one << false;
        QTest::newRow("cut back") << History{one, 1002}.user().turn(50, 0).run(4000).events << one << false;
        // This history is longer than the first but does not begin with it. Without an
        // announcement the readout must notice that by itself and not read on from where it
        // stopped.
        QTest::newRow("another history, longer")
            << one << History{Events(), 2000}.user().reply().turn(7, 0).run(1000).events << false;
        QTest::newRow("emptied") << one << Events() << false;
        // Both lists have three events and end in the same one, so neither length nor last event
        // gives the change away. The totals differ, 103 against 203, and forgetHistory is what
        // makes the readout start over.
        QTest::newRow("replaced, its length and last event kept")
            << History().user().turn(100, 1).turn(1, 1).events << History().user().turn(200, 1).turn(1, 1).events
            << true;
    }
    void readingOnAgreesWithAFreshRead()
    {
        QFETCH(Events, before);
        QFETCH(Events, after);
        QFETCH(bool, forget);
        // Later than the events in the rows, so the running clock shows real elapsed times instead
        // of being held at zero.
        const auto clock = [] { return Timestamp(3000); };
        TurnReadouts followed;
        followed.setClock(clock);
        followed.update(before, readoutChat(Timestamp(10)), false);
        if (forget)
            followed.forgetHistory();
        followed.update(after, readoutChat(Timestamp(10)), true);
        TurnReadouts fresh;
        fresh.setClock(clock);
        fresh.update(after, readoutChat(Timestamp(10)), true);
        QCOMPARE(followed.tokensText(), fresh.tokensText());
        QCOMPARE(followed.timerText(), fresh.timerText());
        QCOMPARE(followed.timerHint(), fresh.timerHint());
        // While busy the running clock hides the last run's duration. Going idle on the same
        // history brings it out, so that carried-over value is compared as well.
        followed.update(after, readoutChat(Timestamp(10)), false);
        fresh.update(after, readoutChat(Timestamp(10)), false);
        QCOMPARE(followed.timerText(), fresh.timerText());
    }

    void clockTicksWhileBusyOnly()
    {
        double now = 1000.4;
        TurnReadouts readouts;
        // The variable is captured by reference, so assigning to it moves the clock without
        // setting a new one. It has to outlive the readouts' use of the clock.
        readouts.setClock([&now] { return Timestamp(now); });
        // Connected before the first update, so that update accounts for the one signal counted
        // after the first tick.
        QSignalSpy changed(&readouts, &TurnReadouts::changed);
        const Events turn = History().user().events; // the turn starts at 1000
        readouts.update(turn, readoutChat(), true);
        QVERIFY(readouts.ticking());
        QCOMPARE(readouts.timerText(), QStringLiteral("0:00"));

        now = 1000.9; // still within the first second: nothing to announce
        readouts.tick();
        QCOMPARE(changed.count(), 1);
        // 1061.2 - 1000 is 61.2 seconds, so the text changes to 1:01 and a second signal is due.
        now = 1061.2;
        readouts.tick();
        QCOMPARE(readouts.timerText(), QStringLiteral("1:01"));
        QCOMPARE(changed.count(), 2);

        // The run ends: the last duration stands still and the timer stops.
        const Events finished = History(History{turn, 1001}).run(61000).events;
        // 61000 ms also reads 1:01, the same text as the running clock had, so it is the hint that
        // shows which of the two is on display.
        readouts.update(finished, readoutChat(), false);
        QVERIFY(!readouts.ticking());
        QCOMPARE(readouts.timerText(), QStringLiteral("1:01"));
        QCOMPARE(readouts.timerHint(), QString::fromLatin1(kLastRunHint));
        // A tick that arrives while idle, with the clock far ahead, must leave the finished
        // duration alone.
        now = 5000;
        readouts.tick();
        QCOMPARE(readouts.timerText(), QStringLiteral("1:01"));

        // The real timer drives the clock once a second.
        now = 1000;
        // Goes back to the shorter history and to busy, so the clock runs from 1000 again.
        readouts.update(turn, readoutChat(), true);
        // No tick is called after this, so the text can reach 0:02 just through the object's own
        // timer. The macro below runs the event loop while it waits, and 3000 ms leaves room for a
        // timer of one second.
        now = 1002.5;
        QTRY_COMPARE_WITH_TIMEOUT(readouts.timerText(), QStringLiteral("0:02"), 3000);
    }
};

// Timers need an event loop but no GUI, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestTurnReadouts)
#include "tst_turnreadouts.moc"
