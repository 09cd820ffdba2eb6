/*
 * Drives a ProviderStatusMonitor from scripted sources: Rig hands it lambdas for feeds, usage, two
 * clocks and sleep, and each shares its state with the test. A test queues answers, calls a
 * refresh or starts a loop, and then compares the recorded calls with what the monitor holds. A
 * loop stays suspended in the fake sleep until wake() is called, so a test queues answers and
 * moves the clock first and wakes the loop afterwards. Each fetch takes one answer from its queue,
 * and an empty queue is itself a failure, so the number and order of queued answers decide which
 * fetch fails.
 */
#include "ProviderStatus/ProviderStatusMonitor.h"

#include <QtTest/QtTest>

#include <QCoro/QCoroSignal>

#include <deque>

using namespace kelvane;
using namespace std::chrono_literals;

namespace {

// The id doubles as the title, so two incidents with different ids never compare equal by
// accident. An incident counts as active while `resolved` is false.
StatusIncident incident(const QString &id, bool resolved)
{
    StatusIncident i;
    i.id = id;
    i.title = id;
    i.isResolved = resolved;
    i.components = {QStringLiteral("API")};
    return i;
}

// Without incidents this is still a good answer, a provider read and found well, which differs
// from queueing nothing and letting the read fail.
StatusFeed feed(StatusProvider provider, QList<StatusIncident> incidents = {})
{
    return StatusFeed{provider, std::move(incidents)};
}

// Scripted answers per provider; a provider without one fails. Every call is kept.
struct FakeFeeds
{
    // A nullopt entry fails one read at its place in the queue, so a failure can also be put
    // between two good answers.
    QHash<StatusProvider, std::deque<std::optional<StatusFeed>>> answers;
    QList<StatusProvider> calls;

    void answer(StatusProvider provider, std::optional<StatusFeed> f) { answers[provider].push_back(std::move(f)); }
};

// An entry holding a usage is returned and one holding an error is thrown; an empty queue acts as
// a missing token. Failed fetches are counted in `calls` too.
struct FakeUsage
{
    std::deque<std::variant<SubscriptionUsage, SubscriptionUsageError>> answers;
    int calls = 0;
};

// Stands in for the delay between passes. A signal reaches only those already waiting, so a loop
// must have come to its sleep before wake() is called, or that wake is lost to it.
class FakeSleep final : public QObject
{
    Q_OBJECT
public:
    QList<std::chrono::milliseconds> asked;
    // The awaiting loops resume from the event loop.
    void wake()
    {
        emit woke();
        // Lets the resumed loop run its next pass before wake() returns, so a test can check the
        // result on the following line.
        QCoreApplication::processEvents();
    }
signals:
    void woke();
};

// The fakes are held by shared pointers that the lambdas copy, so they do not depend on the
// monitor's lifetime: loops() destroys the monitor and goes on using the sleep and the recorded
// calls.
struct Rig
{
    std::shared_ptr<FakeFeeds> feeds = std::make_shared<FakeFeeds>();
    std::shared_ptr<FakeUsage> usage = std::make_shared<FakeUsage>();
    std::shared_ptr<FakeSleep> sleep = std::make_shared<FakeSleep>();
    // The two clocks start apart and are moved separately, which lets errorRefresh advance one
    // while the other stands still.
    std::shared_ptr<Timestamp> wall = std::make_shared<Timestamp>(1000);
    std::shared_ptr<Timestamp> store = std::make_shared<Timestamp>(5000);
    // The inner optional is the model setting itself; nullopt means that no default is set.
    std::shared_ptr<std::optional<QString>> defaultModel = std::make_shared<std::optional<QString>>();
    std::unique_ptr<ProviderStatusMonitor> monitor;

    Rig()
    {
        ProviderStatusMonitor::Sources sources;
        sources.fetchFeed = [f = feeds](StatusProvider provider) -> QCoro::Task<StatusFeed> {
            // Recorded before the answer is looked up, so failed reads appear in the list as well.
            f->calls << provider;
            auto &queue = f->answers[provider];
            std::optional<StatusFeed> next;
            if (!queue.empty()) {
                next = queue.front();
                queue.pop_front();
            }
            if (!next)
                throw StatusFeedError(StatusFeedError::Kind::http, 503);
            co_return *next;
        };
        sources.fetchUsage = [u = usage]() -> QCoro::Task<SubscriptionUsage> {
            ++u->calls;
            if (u->answers.empty())
                throw SubscriptionUsageError(SubscriptionUsageError::Kind::noToken);
            // Copied out of the queue first, because pop_front() destroys the entry that front()
            // refers to.
            auto next = u->answers.front();
            u->answers.pop_front();
            if (auto *error = std::get_if<SubscriptionUsageError>(&next))
                throw *error;
            co_return std::get<SubscriptionUsage>(next);
        };
        sources.wallClock = [w = wall] { return *w; };
        sources.storeClock = [s = store] { return *s; };
        sources.sleep = [s = sleep](std::chrono::milliseconds delay) -> QCoro::Task<void> {
            s->asked << delay;
            // The captured pointer is used only before the suspension. Captures live in the
            // closure and not in the coroutine frame, so nothing after this point may touch `s` if
            // the closure could be gone by then.
            co_await qCoro(s.get(), &FakeSleep::woke);
        };
        monitor = std::make_unique<ProviderStatusMonitor>(std::move(sources));
        // The getter and setter work on the same optional as the test, so a switch made by the
        // monitor shows up in `defaultModel`, and a test can write there to act as the user.
        monitor->bindDefaultModel({[d = defaultModel] { return *d; },
                                   [d = defaultModel](std::optional<QString> m) { *d = std::move(m); }});
    }

    // Blocks until the task has finished. A task that waits on FakeSleep would never return from
    // here, so the polling loops are started directly instead.
    void run(QCoro::Task<void> task) { QCoro::waitFor(std::move(task)); }
    // Keeps the monitor's own order, which the tests expect to be claude, openai, xai whatever
    // order the providers were enabled or answered in.
    QList<StatusProvider> heldProviders() const
    {
        QList<StatusProvider> providers;
        for (const StatusFeed &f : monitor->statusFeeds())
            providers << f.provider;
        return providers;
    }
};

// Fills in the five-hour window alone. The figure only has to differ between answers, so that a
// comparison shows which one is held.
SubscriptionUsage usageAt(double fiveHour)
{
    return SubscriptionUsage{UsageWindow{fiveHour, std::nullopt}, std::nullopt, std::nullopt, std::nullopt};
}

} // namespace

// Slots build their own Rig, so loops, throttles and leftover answers do not pass from one test to
// the next.
class TestProviderStatusMonitor final : public QObject
{
    Q_OBJECT

private slots:
    // A read keeps the last good feed of a provider whose read failed.
    void merge_data()
    {
        QTest::addColumn<bool>("heldOpenAI");
        QTest::addColumn<QList<StatusProvider>>("held");
        // Counts match `held` by position: {2, 1, 2} means two incidents for claude, the single
        // old one for openai and two for xai.
        QTest::addColumn<QList<int>>("incidentCounts");
        QTest::newRow("openai fails with a held feed")
            << true << QList{StatusProvider::claude, StatusProvider::openai, StatusProvider::xai} << QList{2, 1, 2};
        QTest::newRow("openai fails never read") << false << QList{StatusProvider::claude, StatusProvider::xai}
                                                 << QList{2, 2};
    }
    void merge()
    {
        QFETCH(bool, heldOpenAI);
        QFETCH(QList<StatusProvider>, held);
        QFETCH(QList<int>, incidentCounts);
        Rig rig;
        // Only openai has an answer in this first refresh, so the reads of the other two fail and
        // openai's feed is the only one held.
        if (heldOpenAI) {
            rig.feeds->answer(StatusProvider::openai, feed(StatusProvider::openai, {incident("old", false)}));
            rig.run(rig.monitor->refreshStatusFeeds());
        }
        const QList<StatusIncident> two{incident("a", false), incident("b", true)};
        rig.feeds->answer(StatusProvider::claude, feed(StatusProvider::claude, two));
        rig.feeds->answer(StatusProvider::xai, feed(StatusProvider::xai, two));
        rig.feeds->calls.clear();
        // Created after the preparing refresh, so the signal of that refresh is not counted.
        QSignalSpy changed(rig.monitor.get(), &ProviderStatusMonitor::statusFeedsChanged);
        rig.run(rig.monitor->refreshStatusFeeds());
        QCOMPARE(rig.feeds->calls, (QList{StatusProvider::claude, StatusProvider::openai, StatusProvider::xai}));
        QCOMPARE(rig.heldProviders(), held);
        QList<int> counts;
        for (const StatusFeed &f : rig.monitor->statusFeeds())
            counts << int(f.incidents.size());
        QCOMPARE(counts, incidentCounts);
        // One refresh that brings in two new feeds emits once, not once for each provider.
        QCOMPARE(changed.size(), 1);
        // The same answers again change nothing observers see.
        rig.feeds->answer(StatusProvider::claude, feed(StatusProvider::claude, two));
        rig.feeds->answer(StatusProvider::xai, feed(StatusProvider::xai, two));
        rig.run(rig.monitor->refreshStatusFeeds());
        QCOMPARE(changed.size(), 1);
        // The unresolved incident "a" is enough, although "b" beside it is resolved.
        QVERIFY(rig.monitor->providerHasActiveIncident(StatusProvider::claude));
        QVERIFY(!rig.monitor->providerHasActiveIncident(StatusProvider::openai) || heldOpenAI);
    }

    // Follows setEnabledProviders() through both of its states. Dropping the feed of a disabled
    // provider does not depend on the loop, whereas reading on a change happens only while the
    // loop runs.
    void enabling()
    {
        Rig rig;
        for (StatusProvider p : StatusProviders::all())
            rig.feeds->answer(p, feed(p));
        rig.run(rig.monitor->refreshStatusFeeds());
        rig.feeds->calls.clear();
        // Before the loop runs nothing is fetched, but a disabled provider's feed goes at once.
        rig.monitor->setEnabledProviders({StatusProvider::claude, StatusProvider::openai});
        QCOMPARE(rig.heldProviders(), (QList{StatusProvider::claude, StatusProvider::openai}));
        // Enabling xai again does not bring back the feed dropped before; it would have to be read
        // anew.
        rig.monitor->setEnabledProviders({StatusProvider::claude, StatusProvider::openai, StatusProvider::xai});
        QVERIFY(rig.feeds->calls.isEmpty());

        rig.monitor->setEnabledProviders({StatusProvider::xai});
        QCOMPARE(rig.heldProviders(), QList<StatusProvider>{});
        // Once the loop runs, enabling reads every enabled provider at once.
        rig.feeds->answer(StatusProvider::xai, feed(StatusProvider::xai));
        // The first pass runs inside this call up to its sleep, so its answer has to be queued
        // beforehand and its calls can be checked at once.
        rig.monitor->startStatusPolling();
        QCOMPARE(rig.feeds->calls, QList{StatusProvider::xai});
        rig.feeds->calls.clear();
        rig.feeds->answer(StatusProvider::claude, feed(StatusProvider::claude));
        rig.feeds->answer(StatusProvider::xai, feed(StatusProvider::xai));
        // Only claude is new here, yet xai is read again as well, which is why both need an
        // answer.
        rig.monitor->setEnabledProviders({StatusProvider::claude, StatusProvider::xai});
        QCOMPARE(rig.feeds->calls, (QList{StatusProvider::claude, StatusProvider::xai}));
        QCOMPARE(rig.heldProviders(), (QList{StatusProvider::claude, StatusProvider::xai}));
        // The same set again is no change.
        rig.feeds->calls.clear();
        // The order is turned round on purpose of the check: the members decide whether the set
        // has changed, not their sequence.
        rig.monitor->setEnabledProviders({StatusProvider::xai, StatusProvider::claude});
        QVERIFY(rig.feeds->calls.isEmpty());
    }

    // An error in a chat triggers a read of that chat's provider alone, throttled per provider.
    // The steps build on each other: the store clock only moves forward, and each count includes
    // the reads before it.
    void errorRefresh()
    {
        Rig rig;
        rig.run(rig.monitor->refreshStatusFeedOnError(BackendID::codex));
        QVERIFY2(rig.feeds->calls.isEmpty(), "no error reads before the loop runs");

        for (StatusProvider p : StatusProviders::all())
            rig.feeds->answer(p, feed(p));
        rig.monitor->startStatusPolling();
        rig.feeds->calls.clear();

        rig.feeds->answer(StatusProvider::openai, feed(StatusProvider::openai, {incident("x", false)}));
        // The loop has just read openai at this same store time, yet the error read goes ahead, so
        // a polling pass does not start the throttle.
        rig.run(rig.monitor->refreshStatusFeedOnError(BackendID::codex));
        QCOMPARE(rig.feeds->calls, QList{StatusProvider::openai});
        QVERIFY(rig.monitor->providerHasActiveIncident(StatusProvider::openai));
        QCOMPARE(rig.heldProviders(), (QList{StatusProvider::claude, StatusProvider::openai, StatusProvider::xai}));

        // Within 20 s of the store's clock, any chat of that provider reads nothing.
        *rig.store = rig.store->addingSeconds(19.9);
        // Both codex and codexExec lead to openai and so share one throttle; 19.9 s after the last
        // error read is still too early.
        rig.run(rig.monitor->refreshStatusFeedOnError(BackendID::codexExec));
        QCOMPARE(rig.feeds->calls.size(), 1);
        // The wall clock plays no part.
        *rig.wall = rig.wall->addingSeconds(1000);
        rig.run(rig.monitor->refreshStatusFeedOnError(BackendID::codex));
        QCOMPARE(rig.feeds->calls.size(), 1);

        // A failed read still stamps, and keeps the held feed.
        *rig.store = rig.store->addingSeconds(0.1);
        // The store clock now stands 20 s after the first error read, which is just enough.
        // Openai's queue is empty by now, so this read fails.
        rig.run(rig.monitor->refreshStatusFeedOnError(BackendID::codex));
        QCOMPARE(rig.feeds->calls.size(), 2);
        QVERIFY(rig.monitor->providerHasActiveIncident(StatusProvider::openai));
        *rig.store = rig.store->addingSeconds(10);
        // This is 30 s after the successful read but only 10 s after the failed one. Had the
        // failure left no stamp, a third read would follow here.
        rig.run(rig.monitor->refreshStatusFeedOnError(BackendID::codex));
        QCOMPARE(rig.feeds->calls.size(), 2);

        // Other providers have their own throttle; a disabled one reads nothing.
        rig.feeds->answer(StatusProvider::xai, feed(StatusProvider::xai));
        // Openai was read 10 s ago, and that does not hold back xai.
        rig.run(rig.monitor->refreshStatusFeedOnError(BackendID::grok));
        QCOMPARE(rig.feeds->calls.last(), StatusProvider::xai);
        rig.feeds->calls.clear();
        rig.monitor->setEnabledProviders({StatusProvider::openai}); // reads openai once
        // Removes the read caused by the change of providers, so that the last check sees error
        // reads only.
        rig.feeds->calls.clear();
        rig.run(rig.monitor->refreshStatusFeedOnError(BackendID::claudeCode));
        QVERIFY(rig.feeds->calls.isEmpty());
    }

    // Covers both loops: the first pass comes before any sleep, a second start adds no second
    // loop, and failing passes do not end the loop. No feeds are queued, so all reads in this test
    // fail.
    void loops()
    {
        Rig rig;
        rig.monitor->startStatusPolling();
        QCOMPARE(rig.feeds->calls.size(), 3); // no delay before the first pass
        QCOMPARE(rig.sleep->asked, QList<std::chrono::milliseconds>{30s});
        rig.monitor->startStatusPolling();
        QCOMPARE(rig.feeds->calls.size(), 3);
        rig.sleep->wake();
        // Three providers in each of two passes. If the repeated start had added a loop, the one
        // wake would have resumed both and the count would be higher.
        QCOMPARE(rig.feeds->calls.size(), 6);
        QCOMPARE(rig.sleep->asked, (QList<std::chrono::milliseconds>{30s, 30s}));
        QVERIFY(rig.monitor->statusPolling());
        QVERIFY(!rig.monitor->quotaPolling());

        Rig usage;
        usage.monitor->startQuotaPolling();
        usage.monitor->startQuotaPolling();
        QCOMPARE(usage.usage->calls, 1);
        QCOMPARE(usage.sleep->asked, QList<std::chrono::milliseconds>{120s});
        QVERIFY(usage.monitor->quotaPolling());
        // Without a token every pass tries again.
        *usage.wall = usage.wall->addingSeconds(120);
        // The wall clock was moved by the 120 s the loop asked for before it is woken, so the pass
        // sees the time that its sleep stands for.
        usage.sleep->wake();
        QCOMPARE(usage.usage->calls, 2);

        // A loop outlives nothing: the monitor going away ends it at its next wake.
        rig.monitor.reset();
        // The sleeping loop is resumed once more after the monitor has been destroyed; it must end
        // without another read, so the count stays at 6.
        rig.sleep->wake();
        QCOMPARE(rig.feeds->calls.size(), 6);
    }

    // 429 pauses for 300 s from the start of the refused attempt; the loop passes in between
    // fetch nothing; success clears the pause.
    void usageBackoff()
    {
        Rig rig;
        const Timestamp start = *rig.wall;
        rig.usage->answers.push_back(usageAt(10));
        rig.usage->answers.push_back(SubscriptionUsageError(SubscriptionUsageError::Kind::http, 429));
        rig.usage->answers.push_back(usageAt(30));
        rig.monitor->startQuotaPolling();
        QCOMPARE(rig.monitor->subscriptionUsage(), std::optional(usageAt(10)));
        // Times are counted from the start, not from the previous pass. The clock is set before
        // the wake because the resumed pass reads it.
        const auto pass = [&](double at) {
            *rig.wall = start.addingSeconds(at);
            rig.sleep->wake();
        };
        pass(120);
        QCOMPARE(rig.usage->calls, 2);
        // The refused attempt started at 120 s, and 120 + 300 gives 420.
        QCOMPARE(rig.monitor->usageBackoffUntil(), std::optional(start.addingSeconds(420)));
        QCOMPARE(rig.monitor->subscriptionUsage(), std::optional(usageAt(10)));
        pass(240);
        pass(360);
        QCOMPARE(rig.usage->calls, 2);
        // The end of the pause is checked from both sides: at 419.9 s nothing is fetched, at 420 s
        // exactly the fetch goes out.
        pass(419.9);
        QCOMPARE(rig.usage->calls, 2);
        pass(420);
        QCOMPARE(rig.usage->calls, 3);
        QCOMPARE(rig.monitor->usageBackoffUntil(), std::optional<Timestamp>());
        QCOMPARE(rig.monitor->subscriptionUsage(), std::optional(usageAt(30)));
    }

    void usageFloor_data()
    {
        QTest::addColumn<QList<double>>("requests"); // seconds after the first, each minInterval 90
        QTest::addColumn<int>("fetches");
        QTest::newRow("30 s apart") << QList<double>{0, 30} << 1;
        QTest::newRow("exactly 90 s") << QList<double>{0, 90} << 2;
        // At 0 s a fetch starts, at 60 s it is too early, at 120 s the second one starts, and 150
        // s is only 30 s after that. If refused requests moved the floor, the one at 120 s would
        // be too early as well.
        QTest::newRow("floor counts from the last started fetch") << QList<double>{0, 60, 120, 150} << 2;
        // The first answer is a network error in every row. At 89.9 s the floor set by that failed
        // attempt still holds, and at 180 s the second fetch starts.
        QTest::newRow("a failed fetch counts too") << QList<double>{0, 89.9, 180} << 2;
    }
    void usageFloor()
    {
        QFETCH(QList<double>, requests);
        QFETCH(int, fetches);
        Rig rig;
        const Timestamp start = *rig.wall;
        rig.usage->answers.push_back(SubscriptionUsageError(SubscriptionUsageError::Kind::network));
        // With the error in front this makes five answers, and no row has more than four requests,
        // so the queue cannot run dry.
        for (int i = 0; i < 4; ++i)
            rig.usage->answers.push_back(usageAt(i));
        for (double at : requests) {
            *rig.wall = start.addingSeconds(at);
            rig.run(rig.monitor->refreshSubscriptionUsage(90));
        }
        QCOMPARE(rig.usage->calls, fetches);
    }

    // Only a success replaces the usage; a failure other than 429 leaves everything as it was.
    void usageFailures()
    {
        Rig rig;
        rig.usage->answers.push_back(usageAt(40));
        rig.usage->answers.push_back(SubscriptionUsageError(SubscriptionUsageError::Kind::http, 401));
        rig.usage->answers.push_back(SubscriptionUsageError(SubscriptionUsageError::Kind::badResponse));
        QSignalSpy changed(rig.monitor.get(), &ProviderStatusMonitor::subscriptionUsageChanged);
        // The four rounds give a usage, a 401, a bad response and, with the queue empty, a missing
        // token. An interval of 0 lifts the floor, so all four fetch although the clock stands
        // still.
        for (int i = 0; i < 4; ++i) {
            rig.run(rig.monitor->refreshSubscriptionUsage(0));
            QCOMPARE(rig.monitor->subscriptionUsage(), std::optional(usageAt(40)));
            // A 401 is an http error like 429, but it must not start a pause.
            QCOMPARE(rig.monitor->usageBackoffUntil(), std::optional<Timestamp>());
        }
        QCOMPARE(rig.usage->calls, 4);
        // The usage once, then once that the checks fail; the last usage stays.
        QCOMPARE(changed.size(), 2);
        // The flag is already set by the 401. The two failures after it change nothing further, so
        // they add no signal.
        QVERIFY(rig.monitor->usageCheckFailed());
    }

    // The failover ends once the original model's provider has recovered or is disabled. The
    // default goes back only if it is still the fallback; a third model picked meanwhile is kept.
    // "mystery-1" belongs to no known provider, so no recovery can be found for it and the
    // failover stays.
    void failover_data()
    {
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("changedDefaultTo"); // "": not changed by the user
        QTest::addColumn<bool>("stillDown");
        QTest::addColumn<bool>("disableProvider");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<QString>("defaultAfter");
        const QString opus = QStringLiteral("claude-opus-4-8");
        const QString gpt = QStringLiteral("gpt-5.5");
        QTest::newRow("incident goes on") << opus << QString() << true << false << false << gpt;
        QTest::newRow("resolved reverts") << opus << QString() << false << false << true << opus;
        QTest::newRow("user picked a third model") << opus << QStringLiteral("claude-haiku-4-5") << false << false
                                                   << true << QStringLiteral("claude-haiku-4-5");
        QTest::newRow("provider disabled counts as recovered") << opus << QString() << true << true << true << opus;
        QTest::newRow("unmappable original never reverts by itself")
            << QStringLiteral("mystery-1") << QString() << false << false << false << gpt;
    }
    void failover()
    {
        QFETCH(QString, original);
        QFETCH(QString, changedDefaultTo);
        QFETCH(bool, stillDown);
        QFETCH(bool, disableProvider);
        QFETCH(bool, ends);
        QFETCH(QString, defaultAfter);
        Rig rig;
        *rig.defaultModel = original;
        rig.feeds->answer(StatusProvider::claude, feed(StatusProvider::claude, {incident("i1", false)}));
        // The first pass takes the queued claude answer, so the incident is already known when the
        // failover is engaged.
        rig.monitor->startStatusPolling();
        QSignalSpy changed(rig.monitor.get(), &ProviderStatusMonitor::modelFailoverChanged);
        rig.monitor->engageModelFailover(original, QStringLiteral("gpt-5.5"));
        QCOMPARE(*rig.defaultModel, std::optional<QString>("gpt-5.5"));
        QCOMPARE(rig.monitor->modelFailover(), std::optional(ModelFailover{original, QStringLiteral("gpt-5.5")}));
        // Written past the monitor, which finds out only when it reads the default again.
        if (!changedDefaultTo.isEmpty())
            *rig.defaultModel = changedDefaultTo;
        if (disableProvider) {
            rig.feeds->answer(StatusProvider::openai, feed(StatusProvider::openai));
            rig.monitor->setEnabledProviders({StatusProvider::openai}); // its read merges
        } else {
            // With `stillDown` the incident i1 stays unresolved. The resolved i0 beside it must
            // not keep the failover going.
            rig.feeds->answer(StatusProvider::claude,
                              feed(StatusProvider::claude, {incident("i1", !stillDown), incident("i0", true)}));
            rig.sleep->wake();
        }
        QCOMPARE(rig.monitor->modelFailover().has_value(), !ends);
        QCOMPARE(*rig.defaultModel, std::optional<QString>(defaultAfter));
        // Engaging emits once and ending emits once more, so a failover that goes on leaves a
        // single signal.
        QCOMPARE(changed.size(), ends ? 2 : 1);
    }

    // Cancelling puts the original back only where a failover is engaged and the default is still
    // its fallback.
    void cancelFailover()
    {
        Rig rig;
        // Nothing to undo: the default stays.
        *rig.defaultModel = QStringLiteral("gpt-5.5");
        rig.monitor->cancelModelFailover();
        QCOMPARE(*rig.defaultModel, std::optional<QString>("gpt-5.5"));

        rig.monitor->engageModelFailover(QStringLiteral("claude-opus-4-8[1m]"), QStringLiteral("gpt-5.5"));
        // A second switch replaces the first without undoing it.
        rig.monitor->engageModelFailover(QStringLiteral("gpt-5.5"), QStringLiteral("claude-sonnet-4-6"));
        QCOMPARE(*rig.defaultModel, std::optional<QString>("claude-sonnet-4-6"));
        // The second switch recorded "gpt-5.5" as its original, so cancelling goes back one step
        // to that and not to the model before the first switch.
        rig.monitor->cancelModelFailover();
        QCOMPARE(*rig.defaultModel, std::optional<QString>("gpt-5.5"));
        QVERIFY(!rig.monitor->modelFailover());

        // An absent default is left absent.
        rig.monitor->engageModelFailover(QStringLiteral("claude-opus-4-8"), QStringLiteral("gpt-5.5"));
        *rig.defaultModel = std::nullopt;
        // The absent default no longer equals the fallback, so the failover is dropped without
        // writing the original model.
        rig.monitor->cancelModelFailover();
        QCOMPARE(*rig.defaultModel, std::optional<QString>());
        QVERIFY(!rig.monitor->modelFailover());
    }
};

// The QCoreApplication made here provides the event loop that waitFor() and wake() need to resume
// coroutines.
QTEST_GUILESS_MAIN(TestProviderStatusMonitor)
#include "tst_providerstatusmonitor.moc"
