/*
 * Drives ModelRequestQueue through its slot limit, priorities, coalescing keys, freezing,
 * cancellation and history, and compares text renderings of its state. The scheduling tests go
 * through Harness: submit starts a request whose body blocks on a channel, finish or fail releases
 * that body, and describe and log show what the queue and the callers saw. The order of these
 * calls fixes the expected numbers, because the injected clock moves on with each read. An added
 * or removed clock read in the queue therefore shifts the timestamps that follow. Tests that need
 * no timestamps, such as resultText, use a queue directly with QCoro::waitFor.
 */
#include "Async/AsyncChannel.h"
#include "Intelligence/ModelRequestQueue.h"

#include <QtTest/QtTest>

#include <map>
#include <memory>
#include <stdexcept>

using namespace kelvane;
using Priority = ModelRequestQueue::Priority;

namespace {

// A queue on a clock that advances one second on every read, so a timestamp shows exactly
// when (and how often) the queue looked at the clock. Each request's body waits for a result
// the test hands it; the log records when bodies start and what callers get back.
class Harness final
{
public:
    // The clock lambda captures this, so a harness must stay at its address while the queue lives.
    // queue is declared before m_now and is initialised first, so the clock may be read only after
    // construction.
    explicit Harness(qint64 limit, bool cloud = false)
        : queue(limit, cloud, [this] { return Timestamp(m_now++); })
    {
    }

    // Returns once the event loop has settled, not when the request is done. A key selects
    // runCoalescing, no key selects run. Names must be unique within a harness: emplace keeps an
    // existing gate, so finish would then release the earlier request.
    void submit(const QString &name, Priority priority, const std::optional<QString> &key = std::nullopt,
                CancellationToken cancellation = {})
    {
        auto [sender, receiver] = AsyncChannel<QString>::create();
        m_gates.emplace(name, sender);
        // Shared ownership lets the lambda below be copied although the receiver itself is handed
        // over by move.
        auto gate = std::make_shared<AsyncChannel<QString>::Receiver>(std::move(receiver));
        auto log = m_log;
        // A coroutine lambda does not copy its captures into its frame. gate, log and name live in
        // the lambda object, so the queue has to keep the body until its task ends.
        ModelRequestQueue::Body<QString> body = [gate, log, name]() -> QCoro::Task<QString> {
            log->append(QStringLiteral("start ") + name);
            // After fail, the stored exception leaves this co_await and ends the body. A channel
            // that closes without a value would give an empty string.
            const std::optional<QString> result = co_await gate->next();
            co_return result.value_or(QString());
        };
        ModelRequestQueue::ResultText<QString> text = [](const QString &r) { return std::optional<QString>(r); };
        // The tasks are kept because nobody awaits them here; plain and coalescing begin to run as
        // soon as they are called and write their outcome to the log.
        if (key)
            m_tasks.push_back(coalescing(name, priority, *key, std::move(text), std::move(body), cancellation));
        else
            m_tasks.push_back(plain(name, priority, std::move(text), std::move(body), cancellation));
        settle();
    }

    // Releases the named body through its gate and lets the queue promote the next request before
    // returning. A name that was not submitted makes at() throw.
    void finish(const QString &name, const QString &result)
    {
        m_gates.at(name).send(result);
        settle();
    }

    // Ends the gate with an exception instead of a value, so the body throws. Use it only for
    // requests without a key, since plain catches runtime_error and coalescing catches nothing.
    void fail(const QString &name)
    {
        m_gates.at(name).finish(std::make_exception_ptr(std::runtime_error("model failed")));
        settle();
    }

    // A resumed coroutine may post further events, so one pass might not reach the end of a chain
    // such as body, caller, promotion, next body. Ten passes bound the work; nothing here waits
    // for a timer.
    static void settle()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

    [[nodiscard]] QStringList log() const { return *m_log; }

    // One line per list: label#id[enqueued>started>finished]=result.
    [[nodiscard]] QString describe() const
    {
        // Taking a snapshot uses up no clock reading: in oneAtATime, b is enqueued at 1 although
        // describe ran after a was enqueued at 0.
        const ModelRequestQueue::Snapshot s = queue.snapshot();
        auto list = [](const QList<ModelRequestQueue::Request> &requests) {
            QStringList items;
            for (const auto &r : requests) {
                QString item = QStringLiteral("%1#%2[%3").arg(r.label).arg(r.id).arg(r.enqueuedAt.secondsSinceReference());
                // An unset time leaves its place empty, so b#1[1>>] was enqueued at 1 and has
                // neither started nor finished.
                item += QLatin1Char('>') + (r.startedAt ? QString::number(r.startedAt->secondsSinceReference()) : QString());
                item += QLatin1Char('>') + (r.finishedAt ? QString::number(r.finishedAt->secondsSinceReference()) : QString());
                item += QLatin1Char(']');
                // Without a recorded result the equals sign is left out, which is how a failed
                // request shows in the history.
                if (r.result)
                    item += QLatin1Char('=') + *r.result;
                items.append(item);
            }
            return items.join(QLatin1Char(' '));
        };
        // Empty lists still leave their separators, so expected strings hold two spaces after
        // "running:" or "waiting:" when nothing is there.
        return QStringLiteral("running: %1 | waiting: %2 | history: %3%4")
            .arg(list(s.running), list(s.waiting), list(s.history), s.frozen ? QStringLiteral(" | frozen") : QString());
    }

    ModelRequestQueue queue;

private:
    // The parameters are taken by value because the coroutine goes on after submit has returned,
    // when references to its arguments could dangle.
    QCoro::Task<> plain(QString name, Priority priority, ModelRequestQueue::ResultText<QString> text,
                        ModelRequestQueue::Body<QString> body, CancellationToken cancellation)
    {
        auto log = m_log;
        // An exception of another type would stay in the task, where the harness does not look for
        // it.
        try {
            const QString result = co_await queue.run<QString>(priority, name, QStringLiteral("d"), std::move(text),
                                                               std::move(body), std::move(cancellation));
            log->append(QStringLiteral("done ") + name + QLatin1Char('=') + result);
        } catch (const std::runtime_error &e) {
            log->append(QStringLiteral("failed ") + name + QLatin1String(": ") + QString::fromUtf8(e.what()));
        }
    }

    // An empty optional from runCoalescing means the request was dropped before its body started,
    // and it is logged as dropped instead of done.
    QCoro::Task<> coalescing(QString name, Priority priority, QString key, ModelRequestQueue::ResultText<QString> text,
                             ModelRequestQueue::Body<QString> body, CancellationToken cancellation)
    {
        auto log = m_log;
        const std::optional<QString> result = co_await queue.runCoalescing<QString>(
            priority, key, name, QStringLiteral("d"), std::move(text), std::move(body), std::move(cancellation));
        log->append(result ? QStringLiteral("done ") + name + QLatin1Char('=') + *result : QStringLiteral("dropped ") + name);
    }

    // The clock returns this value and then adds one, so the first read gives 0.
    double m_now = 0;
    // Bodies and callers hold their own pointers to this list instead of reaching it through the
    // harness.
    std::shared_ptr<QStringList> m_log = std::make_shared<QStringList>();
    std::map<QString, AsyncChannel<QString>::Sender> m_gates;
    std::vector<QCoro::Task<>> m_tasks;
};

// Finishes without suspending. The value is copied into the coroutine frame, so the ordinary
// lambdas that call this need not outlive the call.
QCoro::Task<QString> immediately(QString value)
{
    co_return value;
}

} // namespace

// Qt Test runs the private slots in declaration order, and a slot ending in _data supplies the
// rows for the slot it is named after. Each harness has a fresh queue and clock, so ids and times
// start at 0 again.
class TestRequestQueue final : public QObject
{
    Q_OBJECT

private slots:
    void oneAtATime();
    void failingBodyFreesItsSlot();
    void priorityThenArrival();
    void coalescing();
    void freezeAndThaw_data();
    void freezeAndThaw();
    void cancellation();
    void alreadyCancelledCaller();
    void resultText_data();
    void resultText();
    void historyKeepsNewestFifty();
    void requestValues();
    void limitAndPriorities();
};

void TestRequestQueue::oneAtATime()
{
    Harness h(1);
    h.submit(QStringLiteral("a"), Priority::completion);
    // A request that finds a free slot is stamped once: reading 0 serves as both enqueue and start
    // time.
    QCOMPARE(h.describe(), QStringLiteral("running: a#0[0>0>] | waiting:  | history: "));
    h.submit(QStringLiteral("b"), Priority::completion);
    QCOMPARE(h.describe(), QStringLiteral("running: a#0[0>0>] | waiting: b#1[1>>] | history: "));
    QVERIFY(!h.queue.snapshot().isEmpty());

    h.finish(QStringLiteral("a"), QStringLiteral("ra"));
    // The end of a takes reading 2 and the promotion of b takes its own reading 3.
    QCOMPARE(h.describe(), QStringLiteral("running: b#1[1>3>] | waiting:  | history: a#0[0>0>2]=ra"));
    h.finish(QStringLiteral("b"), QStringLiteral("rb"));
    QCOMPARE(h.describe(), QStringLiteral("running:  | waiting:  | history: b#1[1>3>4]=rb a#0[0>0>2]=ra"));
    // Finished requests do not count: isEmpty looks at running and waiting work, not at the
    // history.
    QVERIFY(h.queue.snapshot().isEmpty());
    QCOMPARE(h.log(), QStringList({"start a", "done a=ra", "start b", "done b=rb"}));
}

// A throwing body must release its slot as a successful one does, or b would wait forever.
void TestRequestQueue::failingBodyFreesItsSlot()
{
    Harness h(1);
    h.submit(QStringLiteral("a"), Priority::completion);
    h.submit(QStringLiteral("b"), Priority::completion);
    h.fail(QStringLiteral("a"));
    // The failed request keeps its end time 2 but has no result, and b starts at 3 just as after a
    // success.
    QCOMPARE(h.describe(), QStringLiteral("running: b#1[1>3>] | waiting:  | history: a#0[0>0>2]"));
    h.finish(QStringLiteral("b"), QStringLiteral("rb"));
    QCOMPARE(h.log(), QStringList({"start a", "failed a: model failed", "start b", "done b=rb"}));
}

void TestRequestQueue::priorityThenArrival()
{
    Harness h(1);
    h.submit(QStringLiteral("x"), Priority::background);
    h.submit(QStringLiteral("c1"), Priority::completion);
    h.submit(QStringLiteral("i"), Priority::interactive);
    h.submit(QStringLiteral("c2"), Priority::completion);
    // The waiting list is in start order, not id order: i overtakes both completions, and c1 stays
    // ahead of c2 because it came first. The background request x keeps its slot, since priority
    // does not interrupt running work.
    QCOMPARE(h.describe(), QStringLiteral("running: x#0[0>0>] | waiting: i#2[2>>] c1#1[1>>] c2#3[3>>] | history: "));

    h.finish(QStringLiteral("x"), QStringLiteral("1"));
    h.finish(QStringLiteral("i"), QStringLiteral("2"));
    h.finish(QStringLiteral("c1"), QStringLiteral("3"));
    h.finish(QStringLiteral("c2"), QStringLiteral("4"));
    QCOMPARE(h.log(), QStringList({"start x", "done x=1", "start i", "done i=2", "start c1", "done c1=3", "start c2",
                                   "done c2=4"}));
}

void TestRequestQueue::coalescing()
{
    Harness h(1);
    const QString key = QStringLiteral("chat-1");
    h.submit(QStringLiteral("k1"), Priority::completion, key);
    h.submit(QStringLiteral("other"), Priority::completion, QStringLiteral("chat-2"));
    h.submit(QStringLiteral("k2"), Priority::completion, key);
    // k2 shares its key with k1, but k1 is already running, so k2 waits instead of replacing it.
    QCOMPARE(h.describe(), QStringLiteral("running: k1#0[0>0>] | waiting: other#1[1>>] k2#2[2>>] | history: "));

    // A newer request for the same key drops the waiting one, never the running one.
    h.submit(QStringLiteral("k3"), Priority::completion, key);
    // k2 gets no history entry, and other keeps its place because its key differs.
    QCOMPARE(h.describe(), QStringLiteral("running: k1#0[0>0>] | waiting: other#1[1>>] k3#3[3>>] | history: "));
    QCOMPARE(h.log(), QStringList({"start k1", "dropped k2"}));

    // Also while frozen.
    h.queue.setFrozen(true);
    h.submit(QStringLiteral("k4"), Priority::completion, key);
    QCOMPARE(h.describe(),
             QStringLiteral("running: k1#0[0>0>] | waiting: other#1[1>>] k4#4[4>>] | history:  | frozen"));
    // Thawing starts nothing here, since k1 still holds the only slot.
    h.queue.setFrozen(false);

    h.finish(QStringLiteral("k1"), QStringLiteral("a"));
    h.finish(QStringLiteral("other"), QStringLiteral("b"));
    h.finish(QStringLiteral("k4"), QStringLiteral("c"));
    QCOMPARE(h.log(), QStringList({"start k1", "dropped k2", "dropped k3", "done k1=a", "start other", "done other=b",
                                   "start k4", "done k4=c"}));
    // Drops and freezing take no clock reading, so k4 is enqueued at 4. Then k1 ends at 5, other
    // runs from 6 to 7 and k4 from 8 to 9.
    QCOMPARE(h.describe(), QStringLiteral("running:  | waiting:  | history: k4#4[4>8>9]=c other#1[1>6>7]=b k1#0[0>0>5]=a"));
}

// With one slot only c can start after the thaw. In the cloud row both start, at 4 and 5, because
// each promotion takes its own reading.
void TestRequestQueue::freezeAndThaw_data()
{
    QTest::addColumn<bool>("cloud");
    QTest::addColumn<QString>("afterThaw");
    QTest::newRow("one at a time") << false
                                   << QStringLiteral("running: c#2[2>4>] | waiting: b#1[1>>] | history: a#0[0>0>3]=ra");
    QTest::newRow("cloud") << true
                           << QStringLiteral("running: c#2[2>4>] b#1[1>5>] | waiting:  | history: a#0[0>0>3]=ra");
}

void TestRequestQueue::freezeAndThaw()
{
    QFETCH(bool, cloud);
    QFETCH(QString, afterThaw);
    // The largest qint64 means no practical limit; sharedCloud reports the same value.
    Harness h(cloud ? std::numeric_limits<qint64>::max() : 1, cloud);
    h.submit(QStringLiteral("a"), Priority::background);
    h.queue.setFrozen(true);
    QVERIFY(h.queue.isFrozen());
    // New requests wait while frozen, even with free slots.
    h.submit(QStringLiteral("b"), Priority::completion);
    h.submit(QStringLiteral("c"), Priority::interactive);
    // Freezing a frozen queue must change nothing.
    h.queue.setFrozen(true);
    QCOMPARE(h.describe(), QStringLiteral("running: a#0[0>0>] | waiting: c#2[2>>] b#1[1>>] | history:  | frozen"));

    // A running request finishes normally; nothing starts.
    h.finish(QStringLiteral("a"), QStringLiteral("ra"));
    QCOMPARE(h.describe(), QStringLiteral("running:  | waiting: c#2[2>>] b#1[1>>] | history: a#0[0>0>3]=ra | frozen"));

    h.queue.setFrozen(false);
    QVERIFY(!h.queue.isFrozen());
    // setFrozen is called on the queue itself and does not settle as submit and finish do, so the
    // started bodies need the event loop here.
    Harness::settle();
    QCOMPARE(h.describe(), afterThaw);
    QCOMPARE(h.log().first(), QStringLiteral("start a"));
    QCOMPARE(h.log().mid(1, 2), QStringList({"done a=ra", "start c"}));
    // The first three log entries are the same in both rows; only the cloud row goes on to start
    // b.
    QCOMPARE(h.log().contains(QStringLiteral("start b")), cloud);
}

void TestRequestQueue::cancellation()
{
    Harness h(1);
    // The copies passed to submit share state with these locals, so cancelling a local reaches the
    // waiting request.
    CancellationToken plain;
    CancellationToken coalescing;
    CancellationToken late;
    h.submit(QStringLiteral("a"), Priority::completion);
    h.submit(QStringLiteral("p"), Priority::completion, std::nullopt, plain);
    h.submit(QStringLiteral("k"), Priority::completion, QStringLiteral("key"), coalescing);
    h.submit(QStringLiteral("l"), Priority::background, std::nullopt, late);
    QCOMPARE(h.describe(), QStringLiteral("running: a#0[0>0>] | waiting: p#1[1>>] k#2[2>>] l#3[3>>] | history: "));

    // A cancelled run still runs its body, outside the queue; a cancelled coalescing run does not.
    plain.cancel();
    coalescing.cancel();
    Harness::settle();
    QCOMPARE(h.describe(), QStringLiteral("running: a#0[0>0>] | waiting: l#3[3>>] | history: "));
    QCOMPARE(h.log(), QStringList({"start a", "start p", "dropped k"}));
    h.finish(QStringLiteral("p"), QStringLiteral("rp"));
    // The end of p frees no slot, adds no history entry and takes no clock reading, so a still
    // ends at 4 below.
    QCOMPARE(h.describe(), QStringLiteral("running: a#0[0>0>] | waiting: l#3[3>>] | history: "));

    // Cancelling after the request was promoted has no effect.
    h.finish(QStringLiteral("a"), QStringLiteral("ra"));
    // l has been running since reading 5, right after a ended at 4.
    late.cancel();
    Harness::settle();
    h.finish(QStringLiteral("l"), QStringLiteral("rl"));
    QCOMPARE(h.log(), QStringList({"start a", "start p", "dropped k", "done p=rp", "done a=ra", "start l", "done l=rl"}));
    QCOMPARE(h.describe(), QStringLiteral("running:  | waiting:  | history: l#3[3>5>6]=rl a#0[0>0>4]=ra"));
}

void TestRequestQueue::alreadyCancelledCaller()
{
    Harness h(1);
    CancellationToken cancelled;
    cancelled.cancel();
    // With a free slot it is not refused.
    h.submit(QStringLiteral("a"), Priority::completion, std::nullopt, cancelled);
    QCOMPARE(h.describe(), QStringLiteral("running: a#0[0>0>] | waiting:  | history: "));
    // When it would have to wait it is dropped at once.
    h.submit(QStringLiteral("b"), Priority::completion, std::nullopt, cancelled);
    h.submit(QStringLiteral("c"), Priority::completion, QStringLiteral("key"), cancelled);
    QCOMPARE(h.describe(), QStringLiteral("running: a#0[0>0>] | waiting:  | history: "));
    h.finish(QStringLiteral("b"), QStringLiteral("rb"));
    h.finish(QStringLiteral("a"), QStringLiteral("ra"));
    // Neither b nor c was queued, yet b's body still runs for its caller, whereas c's does not.
    QCOMPARE(h.log(), QStringList({"start a", "start b", "dropped c", "done b=rb", "done a=ra"}));
    // a ends at 3, not 1: submitting b and c took readings 1 and 2 although both were turned away.
    QCOMPARE(h.describe(), QStringLiteral("running:  | waiting:  | history: a#0[0>0>3]=ra"));
}

// The recorded column is what the history keeps, which can differ from what the caller gets. Blank
// text is recorded as no result, while other text keeps its surrounding spaces.
void TestRequestQueue::resultText_data()
{
    QTest::addColumn<bool>("withFunction");
    QTest::addColumn<QString>("body");
    QTest::addColumn<std::optional<QString>>("recorded");
    QTest::newRow("plain") << true << QStringLiteral("Fix login") << std::optional<QString>(QStringLiteral("Fix login"));
    QTest::newRow("surrounding spaces kept")
        << true << QStringLiteral("  Fix login \n") << std::optional<QString>(QStringLiteral("  Fix login \n"));
    QTest::newRow("blank") << true << QStringLiteral(" \n\t \r\n") << std::optional<QString>();
    QTest::newRow("empty") << true << QString() << std::optional<QString>();
    QTest::newRow("no function") << false << QStringLiteral("Fix login") << std::optional<QString>();
}

void TestRequestQueue::resultText()
{
    QFETCH(bool, withFunction);
    QFETCH(QString, body);
    QFETCH(std::optional<QString>, recorded);
    ModelRequestQueue queue(1, false);
    // Stays empty in the row without a function, where the queue must record no result.
    ModelRequestQueue::ResultText<QString> text;
    if (withFunction)
        text = [](const QString &r) { return std::optional<QString>(r); };
    // waitFor runs the event loop until the task ends, so the history can be read right
    // afterwards.
    const QString result = QCoro::waitFor(
        queue.run<QString>(Priority::interactive, QStringLiteral("Title"), QStringLiteral("d"), text,
                           [body] { return immediately(body); }));
    QCOMPARE(result, body);
    QCOMPARE(queue.snapshot().history.size(), 1);
    QCOMPARE(queue.snapshot().history.first().result, recorded);
}

void TestRequestQueue::historyKeepsNewestFifty()
{
    // The cloud flag is set although the limit is 1, which shows that the "remote:" prefix follows
    // the flag and not the limit.
    ModelRequestQueue queue(1, true);
    for (int i = 0; i < 51; ++i) {
        std::ignore = QCoro::waitFor(queue.run<QString>(Priority::background, QString::number(i), QString(), {},
                                                        [] { return immediately(QStringLiteral("r")); }));
    }
    const ModelRequestQueue::Snapshot s = queue.snapshot();
    QCOMPARE(s.history.size(), 50);
    // The 51 requests have ids 0 to 50, newest first, so only id 0 has fallen out.
    QCOMPARE(s.history.first().id, 50u);
    QCOMPARE(s.history.last().id, 1u);
    QCOMPARE(s.history.first().traceID(), QStringLiteral("remote:50"));
    QVERIFY(s.isEmpty());
}

void TestRequestQueue::requestValues()
{
    ModelRequestQueue::Request r;
    r.id = 7;
    r.enqueuedAt = Timestamp(100);
    QCOMPARE(r.traceID(), QStringLiteral("local:7"));
    r.isCloud = true;
    QCOMPARE(r.traceID(), QStringLiteral("remote:7"));
    // 90 lies before the enqueue time 100, so the difference of -10 is raised to 0.
    QCOMPARE(r.queuedFor(Timestamp(90)), 0.0);
    QCOMPARE(r.queuedFor(Timestamp(102.5)), 2.5);
    // Without a start time there is no answer, rather than 0. ranFor needs the end time as well,
    // so it stays empty even after the start is set.
    QCOMPARE(r.runningFor(Timestamp(105)), std::optional<double>());
    QCOMPARE(r.ranFor(), std::optional<double>());
    r.startedAt = Timestamp(101);
    QCOMPARE(r.runningFor(Timestamp(100.5)), std::optional<double>(0.0));
    QCOMPARE(r.runningFor(Timestamp(104)), std::optional<double>(3.0));
    QCOMPARE(r.ranFor(), std::optional<double>());
    r.finishedAt = Timestamp(101.25);
    // 101.25 minus 101. The fractions in this test are exact in binary, so the optionals can be
    // compared for equality.
    QCOMPARE(r.ranFor(), std::optional<double>(0.25));
}

void TestRequestQueue::limitAndPriorities()
{
    // Limits below 1 are raised to 1, since a queue without a slot could never start anything.
    QCOMPARE(ModelRequestQueue(0, false).maxConcurrent(), 1);
    QCOMPARE(ModelRequestQueue(-3, false).maxConcurrent(), 1);
    QCOMPARE(ModelRequestQueue::shared().maxConcurrent(), 1);
    QVERIFY(!ModelRequestQueue::shared().isCloud());
    QCOMPARE(ModelRequestQueue::sharedCloud().maxConcurrent(), std::numeric_limits<qint64>::max());
    QVERIFY(ModelRequestQueue::sharedCloud().isCloud());
    // Comparing addresses shows that repeated calls return the same instance.
    QCOMPARE(&ModelRequestQueue::shared(), &ModelRequestQueue::shared());

    // Raw values outside the enumeration, here 4 and -1, give an empty optional instead of an
    // invalid priority.
    QCOMPARE(ModelRequestQueue::priorityFromRawValue(2), std::optional(Priority::bashSummary));
    QCOMPARE(ModelRequestQueue::priorityFromRawValue(4), std::optional<Priority>());
    QCOMPARE(ModelRequestQueue::priorityFromRawValue(-1), std::optional<Priority>());
    QCOMPARE(ModelRequestQueue::label(Priority::background), QStringLiteral("Background"));
    QCOMPARE(ModelRequestQueue::label(Priority::completion), QStringLiteral("Completion"));
    QCOMPARE(ModelRequestQueue::label(Priority::bashSummary), QStringLiteral("Bash summary"));
    QCOMPARE(ModelRequestQueue::label(Priority::interactive), QStringLiteral("Interactive"));
}

// Supplies a QCoreApplication without a GUI, whose event loop settle and waitFor depend on.
QTEST_GUILESS_MAIN(TestRequestQueue)
#include "tst_requestqueue.moc"
