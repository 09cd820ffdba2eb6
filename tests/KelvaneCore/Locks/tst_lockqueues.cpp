/*
 * Exercises LockManager's queues: how waiting requests for path locks are granted, withdrawn,
 * cancelled or broken out of a deadlock. A test typically restores held locks from short strings,
 * calls acquire for chats that must wait and keeps the returned tasks, then releases or cancels
 * something and compares holders, queue and answers. Acquire runs as far as it can at the call, so
 * the call order is the queue order and isReady can be checked before awaiting. A waiting task has
 * to be granted or withdrawn before it is awaited, or the await would not end.
 */
#include "Await.h"
#include "LockFakes.h"
#include "LockTraceLines.h"
#include "Locks/LockManager.h"

#include <QtTest/QtTest>

#include <memory>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Upper bound in milliseconds for the QTRY checks. They return as soon as the comparison holds, so
// the long limit costs time only when a test fails.
constexpr int kQueueLimit = 10'000;

// "chat:path[,path…][@ref]"
struct Entry
{
    // The text before the colon, used as the chat's ID as it stands.
    SessionID session;
    QStringList paths;
    // What domainOf() gives when the text has no "@ref", otherwise the domain of that ref.
    LockDomain domain;
};

// Cuts the ref off first, because it stands behind the last path and would otherwise become part
// of it. "X:x@feature" is cut at index 3 to "X:x", then split at the colon into chat X and the
// single path x. The text needs a colon.
Entry parse(const QString &text)
{
    QString body = text;
    LockDomain domain = domainOf();
    if (const qsizetype at = body.indexOf(u'@'); at >= 0) {
        domain = domainOf(body.mid(at + 1));
        body.truncate(at);
    }
    const qsizetype colon = body.indexOf(u':');
    // SkipEmptyParts keeps a stray or trailing comma from producing an empty path.
    return Entry{SessionID(body.left(colon)), body.mid(colon + 1).split(u',', Qt::SkipEmptyParts), domain};
}

// Calls restore once per path, so "X:x,y" puts down two locks. The locks are set directly rather
// than acquired, so no request has to be awaited and no queue is involved.
void restoreAll(LockManager &manager, const QStringList &entries)
{
    for (const QString &text : entries) {
        const Entry entry = parse(text);
        for (const QString &path : entry.paths)
            manager.restore({PersistedLock{entry.domain.project, entry.domain.ref, path, entry.session}});
    }
}

// The queued requests of a test, each still running until granted or withdrawn.
struct Requests
{
    // A slot is emptied once its answer has been taken, which is how finish knows what is left to
    // await. The index matches the entry's place in the list given to start.
    std::vector<std::optional<QCoro::Task<AcquireOutcome>>> tasks;
    // Runs parallel to tasks and keeps its entries after take, so an index still names the chat
    // afterwards. A chat with two requests appears twice.
    std::vector<SessionID> sessions;

    // Awaits the answer of request i, at most once per index. Moving the task out leaves the
    // optional engaged, so the reset is what marks the slot as taken.
    AcquireOutcome take(size_t i)
    {
        QCoro::Task<AcquireOutcome> task = std::move(*tasks[i]);
        tasks[i].reset();
        return test::await(std::move(task));
    }

    // Starts one acquire per entry without awaiting it, in list order. Tests rely on that order
    // when they name waiters by index.
    void start(LockManager &manager, const QStringList &entries)
    {
        for (const QString &text : entries) {
            const Entry entry = parse(text);
            tasks.emplace_back(manager.acquire(entry.session, entry.domain, entry.paths));
            sessions.push_back(entry.session);
        }
    }
    // Withdraws whatever still waits, so that no request outlives its test.
    void finish(LockManager &manager)
    {
        // The withdrawals come before any await below: a request that is still queued gets its
        // cancelled answer from them, and without it take would wait for a grant that nobody is
        // going to make.
        for (const SessionID &session : sessions)
            test::await(manager.withdrawWaits(session));
        // Answers that nobody took are awaited and dropped, so no coroutine is left suspended when
        // the manager goes away.
        for (size_t i = 0; i < tasks.size(); ++i) {
            if (tasks[i])
                (void)take(i);
        }
    }
};

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for the slot named before that suffix. The tests that need a manager create their own, so no
// lock or queue carries over from one to the next.
class TestLockQueues final : public QObject
{
    Q_OBJECT

private slots:
    void grantPass_data();
    void grantPass();
    void passRunsEachUpdateOnItsOwn();
    void oneChatsUpdatesRunInTurn();
    void grantedWaiterStaysCancellable_data();
    void grantedWaiterStaysCancellable();
    void othersRunDuringAPassesUpdates();
    void tokenWithdrawsAWait();
    void tokenAfterTheGrantChangesNothing();
    void cancelledTokenQueuesNothing();
    void withdrawWaitsKeepsLocks();
    void reapingWithdrawsGoneChats();
    void deadlocks_data();
    void deadlocks();
    void sessionsOnCycle();
    void stateOfAnEmptyDomain();
    void rawState();
    void reconcileSignals();
};

void TestLockQueues::grantPass_data()
{
    QTest::addColumn<QStringList>("held");    // restored
    QTest::addColumn<QStringList>("waiters"); // queued in this order
    QTest::addColumn<QString>("release");     // then released
    QTest::addColumn<int>("morePasses");      // further passes over main
    QTest::addColumn<QList<int>>("granted");  // the waiters granted, by index
    QTest::addColumn<QStringList>("queue");   // main's queue afterwards

    // A gets x in the pass. B needs x and y together, so A's new lock keeps it waiting even though
    // y is free.
    QTest::newRow("the first takes x, the second stays without a swap")
        << QStringList{"X:x"} << QStringList{"A:x", "B:x,y"} << "X:x" << 0 << QList<int>{0} << QStringList{"B:x,y"};
    QTest::newRow("a later waiter with free paths goes first")
        << QStringList{"X:x", "Y:y"} << QStringList{"A:x", "B:y"} << "Y:y" << 0 << QList<int>{1} << QStringList{"A:x"};
    // X gives up q, which nobody wants, so the pass grants nothing and the front two change
    // places: A, B, C becomes B, A, C.
    QTest::newRow("all blocked: the first two swap") << QStringList{"X:a,b,c,q"} << QStringList{"A:a", "B:b", "C:c"}
                                                     << "X:q" << 0 << QList<int>{} << QStringList{"B:b", "A:a", "C:c"};
    // The release turns A, B, C into B, A, C, and the one further poll swaps the front two again,
    // giving A, B, C.
    QTest::newRow("all blocked twice: back in order") << QStringList{"X:a,b,c,q"} << QStringList{"A:a", "B:b", "C:c"}
                                                      << "X:q" << 1 << QList<int>{} << QStringList{"A:a", "B:b", "C:c"};
    // S first gets x. Its second request x/y lies under x, which S now holds itself, so the same
    // pass can grant that too. T stays, as Z keeps z.
    QTest::newRow("a chat's second waiter in the same pass")
        << QStringList{"X:x", "Z:z"} << QStringList{"S:x", "S:x/y", "T:z"} << "X:x" << 0 << QList<int>{0, 1}
        << QStringList{"T:z"};
    // S gets x, then x/a and x/a/b beneath its own lock, all from one release. T asked for x as
    // well and now waits for S instead of X.
    QTest::newRow("one release frees a chain of waiters")
        << QStringList{"X:x"} << QStringList{"S:x", "S:x/a", "S:x/a/b", "T:x"} << "X:x" << 0 << QList<int>{0, 1, 2}
        << QStringList{"T:x"};
    // A lock on x also covers what lies below it, so A's fresh grant blocks B's x/y within the
    // same pass.
    QTest::newRow("a path granted in the pass holds back another chat")
        << QStringList{"X:x"} << QStringList{"A:x", "B:x/y"} << "X:x" << 0 << QList<int>{0} << QStringList{"B:x/y"};
    // X releases x in main only and keeps x in feature, so A goes on waiting there. The expected
    // queue is empty because it shows main alone.
    QTest::newRow("another domain's queue is not passed")
        << QStringList{"X:x", "X:x@feature"} << QStringList{"A:x@feature", "B:x"} << "X:x" << 0 << QList<int>{1}
        << QStringList{};
    // A needs x and y but X keeps x. A is not given y in part, nor does its earlier place reserve
    // y, so B takes it.
    QTest::newRow("released path still wanted by an earlier blocked waiter")
        << QStringList{"X:x,y"} << QStringList{"A:x,y", "B:y"} << "X:y" << 0 << QList<int>{1} << QStringList{"A:x,y"};
}

// Queues the row's waiters, releases one entry and compares main's queue before finish withdraws
// the rest, since those withdrawals would change it.
void TestLockQueues::grantPass()
{
    QFETCH(QStringList, held);
    QFETCH(QStringList, waiters);
    QFETCH(QString, release);
    QFETCH(int, morePasses);
    QFETCH(QList<int>, granted);
    QFETCH(QStringList, queue);

    const auto manager = LockManager::create();
    restoreAll(*manager, held);
    Requests requests;
    requests.start(*manager, waiters);
    // The rows use the domains main and feature, so the two queues together must contain the whole
    // list. A request that was granted at once would make the sum too small and the row
    // meaningless.
    QCOMPARE(manager->state(domainOf()).waiters.size() + manager->state(domainOf("feature")).waiters.size(),
             qsizetype(waiters.size()));

    const Entry released = parse(release);
    // The grant pass is over when the release has been awaited, so the queue can be compared below
    // without retrying.
    test::await(manager->release(released.session, released.paths));
    for (int i = 0; i < morePasses; ++i)
        test::await(manager->poll(domainOf()));
    QCOMPARE(queueLines(*manager), queue);
    // A granted request has to be answered as granted and its chat must hold the full set of paths
    // it asked for.
    for (int i : granted) {
        QCOMPARE(requests.take(size_t(i)), AcquireOutcome::granted());
        const Entry entry = parse(waiters[i]);
        for (const QString &path : entry.paths)
            QVERIFY2(manager->heldPaths(entry.session).contains(path), qPrintable(waiters[i]));
    }
    requests.finish(*manager);
}

// Two chats granted in one pass get their updates side by side. The fake leaves an update open
// until the test sets its answer, which lets the later grant finish first and shows that neither
// answer waits for the other.
void TestLockQueues::passRunsEachUpdateOnItsOwn()
{
    const auto manager = LockManager::create();
    FakeUpdateOnGrant updates;
    RecordedLockEvents events;
    manager->setUpdateOnGrant(updates.callback());
    manager->setLockEventHandler(events.handler());
    restoreAll(*manager, {"X:x,y"});
    auto a = manager->acquire(SessionID("A"), domainOf(), {"x"});
    auto b = manager->acquire(SessionID("B"), domainOf(), {"y"});

    // The release returns with both updates still running; both hold their locks and have left
    // the queue.
    test::await(manager->release(SessionID("X"), {"x", "y"}));
    // Both updates have started although neither has been answered.
    QCOMPARE(updates.callLines(), (QStringList{"A x", "B y"}));
    QCOMPARE(holdLines(*manager), (QStringList{"A:x", "B:y"}));
    QVERIFY(queueLines(*manager).isEmpty());
    // The later one's update ends first and is answered first.
    updates.calls()[1].answer.set(LockUpdateResult::clean());
    QCOMPARE(test::await(std::move(b)), AcquireOutcome::granted());
    QVERIFY(!a.isReady());
    // A conflicting update turns A's answer into updateConflict with the conflicting paths,
    // instead of granted.
    updates.calls()[0].answer.set(LockUpdateResult::conflicted({"x"}));
    QCOMPARE(test::await(std::move(a)), AcquireOutcome::updateConflict({"x"}));
    // The comparison starts at the third event, the release. The acquired events follow the order
    // in which the updates ended, B before A, and A's appears in spite of its conflict.
    QTRY_COMPARE_WITH_TIMEOUT(events.lines().mid(2), (QStringList{"X released x,y", "B acquired y", "A acquired x"}),
                              kQueueLimit);
}

// Two grants of one chat in one pass update the same checkout: the second waits for the first.
void TestLockQueues::oneChatsUpdatesRunInTurn()
{
    const auto manager = LockManager::create();
    FakeUpdateOnGrant updates;
    manager->setUpdateOnGrant(updates.callback());
    restoreAll(*manager, {"X:x,y"});
    auto first = manager->acquire(SessionID("S"), domainOf(), {"x"});
    auto second = manager->acquire(SessionID("S"), domainOf(), {"y"});
    test::await(manager->release(SessionID("X"), {"x", "y"}));
    // S holds both locks straight after the pass, yet just one update has been started: the grants
    // are made together and only the updates take turns.
    QCOMPARE(holdLines(*manager), (QStringList{"S:x", "S:y"}));
    QCOMPARE(updates.callLines(), QStringList{"S x"});
    updates.calls()[0].answer.set(LockUpdateResult::clean());
    QCOMPARE(test::await(std::move(first)), AcquireOutcome::granted());
    // The second update begins after the first has ended, possibly a little later, hence the
    // retry.
    QTRY_COMPARE_WITH_TIMEOUT(updates.callLines(), (QStringList{"S x", "S y"}), kQueueLimit);
    // Holding the lock is not enough for an answer: the second request stays open until its own
    // update has ended.
    QVERIFY(!second.isReady());
    updates.calls()[1].answer.set(LockUpdateResult::clean());
    QCOMPARE(test::await(std::move(second)), AcquireOutcome::granted());
}

void TestLockQueues::grantedWaiterStaysCancellable_data()
{
    // Compared as text in the test below. What is neither releaseAll nor withdrawWaits there
    // cancels R's token.
    QTest::addColumn<QString>("how");
    QTest::newRow("releaseAll") << "releaseAll";
    QTest::newRow("withdrawWaits") << "withdrawWaits";
    QTest::newRow("its token") << "token";
}

// P releases q and r; Q and R are granted, their updates held. R's chat is released (or its
// wait withdrawn) before its update ends: R is answered cancelled, S may take r, and no answer
// ever says a chat holds what another holds.
void TestLockQueues::grantedWaiterStaysCancellable()
{
    QFETCH(QString, how);
    const auto manager = LockManager::create();
    FakeUpdateOnGrant updates;
    manager->setUpdateOnGrant(updates.callback());
    restoreAll(*manager, {"P:q,r"});
    // What each answered request was granted, until the test gives it back.
    QHash<QString, QStringList> answeredHolding;
    // Checks the recorded answers against the manager: a chat must still hold what it was told it
    // got, and no path may be recorded for two chats.
    const auto invariant = [&] {
        QSet<QString> taken;
        for (auto it = answeredHolding.cbegin(); it != answeredHolding.cend(); ++it) {
            for (const QString &path : it.value()) {
                QVERIFY2(manager->heldPaths(SessionID(it.key())).contains(path), qPrintable(it.key() + u':' + path));
                QVERIFY2(!taken.contains(path), qPrintable(path));
                taken.insert(path);
            }
        }
    };
    // Ends the open updates of one chat as clean. Calls already answered are skipped so that an
    // answer is not set twice.
    const auto answer = [&](const QString &chat) {
        for (const FakeUpdateOnGrant::Call &call : updates.calls()) {
            if (call.session == SessionID(chat) && !call.answer.isSet())
                call.answer.set(LockUpdateResult::clean());
        }
    };
    const CancellationToken rToken;
    auto q = manager->acquire(SessionID("Q"), domainOf(), {"q"});
    auto r = manager->acquire(SessionID("R"), domainOf(), {"r"}, rToken);
    test::await(manager->release(SessionID("P"), {"q", "r"}));
    QCOMPARE(holdLines(*manager), (QStringList{"Q:q", "R:r"}));
    invariant();

    // At this point R has its lock but not its answer, because its update is still open. Each of
    // the three ways must take the lock back and answer R without waiting for that update.
    if (how == "releaseAll")
        test::await(manager->releaseAll(SessionID("R")));
    else if (how == "withdrawWaits")
        test::await(manager->withdrawWaits(SessionID("R")));
    else
        rToken.cancel();
    QTRY_VERIFY_WITH_TIMEOUT(r.isReady(), kQueueLimit);
    QCOMPARE(test::await(std::move(r)), AcquireOutcome::cancelled());
    // R's lock is gone again while Q, granted in the same pass, keeps its own.
    QCOMPARE(holdLines(*manager), QStringList{"Q:q"});
    invariant();

    // With r free again S need not queue. Its grant runs an update as well, which has to be ended
    // before S is answered.
    auto s = manager->acquire(SessionID("S"), domainOf(), {"r"});
    answer("S");
    QCOMPARE(test::await(std::move(s)), AcquireOutcome::granted());
    answeredHolding["S"] = {"r"};
    invariant();
    answer("Q");
    QCOMPARE(test::await(std::move(q)), AcquireOutcome::granted());
    answeredHolding["Q"] = {"q"};
    invariant();
    // R's update ends late: nothing changes.
    answer("R");
    // Lets pending events run once, so that an effect of the late answer would show up in the
    // comparison.
    QTest::qWait(0);
    QCOMPARE(holdLines(*manager), (QStringList{"Q:q", "S:r"}));
    invariant();
}

// An update left open by one pass must not hold up the manager. A's update stays unanswered while
// chats C and Y ask, release and get locks.
void TestLockQueues::othersRunDuringAPassesUpdates()
{
    const auto manager = LockManager::create();
    FakeUpdateOnGrant updates;
    manager->setUpdateOnGrant(updates.callback());
    restoreAll(*manager, {"X:x", "Y:y"});
    auto a = manager->acquire(SessionID("A"), domainOf(), {"x"});
    // Kept as a task and awaited at the end, so the test does not depend on when this release
    // returns.
    auto pass = manager->release(SessionID("X"), {"x"});
    QCOMPARE(updates.callLines(), QStringList{"A x"});

    // While A's update is pending: another chat's request sees A's new lock, and another
    // chat's release and grant go through.
    QVERIFY(manager->wouldBlock(SessionID("C"), domainOf(), {"x"}));
    test::await(manager->release(SessionID("Y"), {"y"}));
    // y is free by now, so C is granted without queuing, and its update starts although A's is
    // still open.
    auto c = manager->acquire(SessionID("C"), domainOf(), {"y"});
    QCOMPARE(updates.callLines(), (QStringList{"A x", "C y"}));
    updates.calls()[1].answer.set(LockUpdateResult::clean());
    QCOMPARE(test::await(std::move(c)), AcquireOutcome::granted());
    QVERIFY(!a.isReady());
    updates.calls()[0].answer.set(LockUpdateResult::clean());
    QCOMPARE(test::await(std::move(a)), AcquireOutcome::granted());
    test::await(std::move(pass));
}

// Cancelling the token of a queued request removes just that request and then runs a pass over the
// queue it left.
void TestLockQueues::tokenWithdrawsAWait()
{
    const auto manager = LockManager::create();
    // A also holds k, which shows that a cancelled wait leaves the chat's existing locks alone.
    restoreAll(*manager, {"X:x,y,z", "A:k"});
    const CancellationToken cancel;
    auto a = manager->acquire(SessionID("A"), domainOf(), {"x"}, cancel);
    auto b = manager->acquire(SessionID("B"), domainOf(), {"y"});
    auto c = manager->acquire(SessionID("C"), domainOf(), {"z"});
    QCOMPARE(queueLines(*manager), (QStringList{"A:x", "B:y", "C:z"}));

    // Created after the requests were queued, so that the expected lines contain the withdrawal
    // alone.
    LockTraceLines trace;
    cancel.cancel();
    QCOMPARE(test::await(std::move(a)), AcquireOutcome::cancelled());
    QCOMPARE(manager->heldPaths(SessionID("A")), QStringList{"k"});
    QCOMPARE(trace.lines, QStringList{"LOCKTRACE withdraw session=A domain=main project=P delta=x"});
    // The withdrawal's grant pass: the two still blocked change places.
    QTRY_COMPARE_WITH_TIMEOUT(queueLines(*manager), (QStringList{"C:z", "B:y"}), kQueueLimit);
    // Frees y and z together, so both remaining waiters are granted whatever order the swap left
    // them in.
    test::await(manager->releaseAll(SessionID("X")));
    QCOMPARE(test::await(std::move(b)), AcquireOutcome::granted());
    QCOMPARE(test::await(std::move(c)), AcquireOutcome::granted());
}

// No update callback is set here, so the grant is complete once the release returns and a later
// cancel has nothing to undo. With an update still open the token would take the lock back, as
// grantedWaiterStaysCancellable shows.
void TestLockQueues::tokenAfterTheGrantChangesNothing()
{
    const auto manager = LockManager::create();
    restoreAll(*manager, {"X:x"});
    const CancellationToken cancel;
    auto a = manager->acquire(SessionID("A"), domainOf(), {"x"}, cancel);
    test::await(manager->release(SessionID("X"), {"x"}));
    cancel.cancel();
    QCOMPARE(test::await(std::move(a)), AcquireOutcome::granted());
    QCOMPARE(holdLines(*manager), QStringList{"A:x"});
}

void TestLockQueues::cancelledTokenQueuesNothing()
{
    const auto manager = LockManager::create();
    RecordedLockEvents events;
    manager->setLockEventHandler(events.handler());
    restoreAll(*manager, {"X:x"});
    const CancellationToken cancel;
    cancel.cancel();
    // x is held and y is free, so the two calls cover both outcomes an acquire could have had: the
    // first must not queue and the second must not take the lock.
    QCOMPARE(test::await(manager->acquire(SessionID("A"), domainOf(), {"x"}, cancel)), AcquireOutcome::cancelled());
    QCOMPARE(test::await(manager->acquire(SessionID("A"), domainOf(), {"y"}, cancel)), AcquireOutcome::cancelled());
    QVERIFY(queueLines(*manager).isEmpty());
    QCOMPARE(holdLines(*manager), QStringList{"X:x"});
    // Gives the handler one event to wait for. Finding nothing else in the list shows that the
    // cancelled requests raised no event.
    test::await(manager->release(SessionID("X"), {"x"}));
    QTRY_COMPARE_WITH_TIMEOUT(events.lines(), QStringList{"X released x"}, kQueueLimit);
}

void TestLockQueues::withdrawWaitsKeepsLocks()
{
    const auto manager = LockManager::create();
    // S holds k and will wait in two domains at once. T's wait belongs to another chat and must
    // survive.
    restoreAll(*manager, {"X:x,y", "S:k", "X:x@feature"});
    auto s1 = manager->acquire(SessionID("S"), domainOf(), {"x"});
    auto t = manager->acquire(SessionID("T"), domainOf(), {"y"});
    auto s2 = manager->acquire(SessionID("S"), domainOf("feature"), {"x"});

    LockTraceLines trace;
    test::await(manager->withdrawWaits(SessionID("S")));
    // The order in which the two domains are handled is not part of the test, so the lines are
    // sorted, which puts feature before main.
    trace.lines.sort();
    QCOMPARE(trace.lines, (QStringList{"LOCKTRACE withdraw session=S domain=feature project=P delta=x",
                                       "LOCKTRACE withdraw session=S domain=main project=P delta=x"}));
    QCOMPARE(test::await(std::move(s1)), AcquireOutcome::cancelled());
    QCOMPARE(test::await(std::move(s2)), AcquireOutcome::cancelled());
    QVERIFY(!manager->isWaiting(SessionID("S")));
    QCOMPARE(manager->heldPaths(SessionID("S")), QStringList{"k"});
    QCOMPARE(queueLines(*manager), QStringList{"T:y"});
    QVERIFY(queueLines(*manager, domainOf("feature")).isEmpty());

    // Nothing to withdraw: nothing changes.
    test::await(manager->withdrawWaits(SessionID("S")));
    // T holds no lock, so releaseAll shows here that it ends a chat's wait as well.
    test::await(manager->releaseAll(SessionID("T")));
    QCOMPARE(test::await(std::move(t)), AcquireOutcome::cancelled());
}

void TestLockQueues::reapingWithdrawsGoneChats()
{
    const auto manager = LockManager::create();
    // The callback shares ownership of both objects, so the test reads the same list of questions
    // that the callback fills.
    auto gone = std::make_shared<QSet<QString>>(QSet<QString>{"G"});
    auto asked = std::make_shared<QStringList>();
    manager->setReapCheck([gone, asked](SessionID session) -> QCoro::Task<bool> {
        asked->push_back(session.rawValue());
        co_return gone->contains(session.rawValue());
    });
    restoreAll(*manager, {"X:x,q"});
    auto g = manager->acquire(SessionID("G"), domainOf(), {"x"});
    auto a = manager->acquire(SessionID("A"), domainOf(), {"x"});
    // Nobody wants q. Releasing it merely starts a pass, which asks about the waiters in queue
    // order, cancels G and leaves A waiting, since X still holds x.
    test::await(manager->release(SessionID("X"), {"q"}));
    QCOMPARE(*asked, (QStringList{"G", "A"}));
    QCOMPARE(test::await(std::move(g)), AcquireOutcome::cancelled());
    QCOMPARE(queueLines(*manager), QStringList{"A:x"});
    test::await(manager->release(SessionID("X"), {"x"}));
    QCOMPARE(test::await(std::move(a)), AcquireOutcome::granted());
}

void TestLockQueues::deadlocks_data()
{
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QStringList>("waiters");
    QTest::addColumn<QStringList>("heldAfter"); // restored once the waiters queue
    QTest::addColumn<QStringList>("expected");
    // The wait breaking withdraws (its index among the waiters, -1 for none) and its answer:
    // the wanted paths others hold, then its own paths they wait for.
    QTest::addColumn<int>("broken");
    QTest::addColumn<QStringList>("answer");

    // P holds a and wants b, Q holds b and wants a. Q queued last, so its wait (index 1) is
    // broken. Its answer names a, which P holds, and b, which P waits for.
    QTest::newRow("P and Q wait on each other") << QStringList{"P:a", "Q:b"} << QStringList{"P:b", "Q:a"}
                                                << QStringList{} << QStringList{"P", "Q"} << 1 << QStringList{"a", "b"};
    // R is the last in the queue but nobody waits for R, so breaking must pick Q, the last one on
    // the cycle.
    QTest::newRow("a bystander R waiting on the cycle is left out")
        << QStringList{"P:a", "Q:b"} << QStringList{"P:b", "Q:a", "R:a"} << QStringList{} << QStringList{"P", "Q"} << 1
        << QStringList{"a", "b"};
    QTest::newRow("a chain without a cycle")
        << QStringList{"P:a", "Q:b"} << QStringList{"P:b"} << QStringList{} << QStringList{} << -1 << QStringList{};
    // P waits for Q's x/y and afterwards gets x, which covers the path it wants. P must not count
    // as waiting for itself.
    QTest::newRow("a waiter's own overlapping lock adds no edge")
        << QStringList{"Q:x/y"} << QStringList{"P:x/y"} << QStringList{"P:x"} << QStringList{} << -1 << QStringList{};
    // P waits for Q, Q for R and R for P. R queued last, wanted a and holds c, which Q waits for.
    QTest::newRow("three in a ring") << QStringList{"P:a", "Q:b", "R:c"} << QStringList{"P:b", "Q:c", "R:a"}
                                     << QStringList{} << QStringList{"P", "Q", "R"} << 2 << QStringList{"a", "c"};
    // Q wants a in feature, where R holds it. P's a is in main, so the chain runs from P to Q to R
    // and never returns.
    QTest::newRow("no edge across domains")
        << QStringList{"P:a", "Q:b", "R:a@feature"} << QStringList{"P:b", "Q:a@feature"} << QStringList{}
        << QStringList{} << -1 << QStringList{};
    // The answer gives the wanted path as asked, src/b.c, but Q's own lock as held, lib, rather
    // than the lib/a.c that P wants.
    QTest::newRow("overlap by directory")
        << QStringList{"P:src", "Q:lib"} << QStringList{"P:lib/a.c", "Q:src/b.c"} << QStringList{}
        << QStringList{"P", "Q"} << 1 << QStringList{"src/b.c", "lib"};
}

// Builds the wait cycle of the row, compares the chats found on it, then breaks it once and checks
// who was withdrawn and what remains.
void TestLockQueues::deadlocks()
{
    QFETCH(QStringList, held);
    QFETCH(QStringList, waiters);
    QFETCH(QStringList, heldAfter);
    QFETCH(QStringList, expected);

    const auto manager = LockManager::create();
    restoreAll(*manager, held);
    Requests requests;
    requests.start(*manager, waiters);
    // Restored after queuing, so that the waiters are already in the queue when these locks
    // appear. The next check makes sure that none of them left it.
    restoreAll(*manager, heldAfter);
    QCOMPARE(qsizetype(manager->rawState().waits.size()), waiters.size());

    QStringList found;
    for (const SessionID &session : manager->deadlockedSessions())
        found.push_back(session.rawValue());
    found.sort();
    QCOMPARE(found, expected);

    QFETCH(int, broken);
    QFETCH(QStringList, answer);
    const std::optional<LockManager::BrokenWait> withdrawn = manager->breakYoungestCycleWait();
    // Rows without a cycle use -1 and an empty answer list, which is indexed only inside the block
    // below.
    QCOMPARE(withdrawn.has_value(), broken >= 0);
    if (withdrawn) {
        QCOMPARE(withdrawn->session, requests.sessions[size_t(broken)]);
        QCOMPARE(requests.take(size_t(broken)), AcquireOutcome::deadlockBroken({answer[0]}, {answer[1]}));
        // Withdrawing a single wait is enough to dissolve the cycle, and a second call finds
        // nothing more to break.
        QVERIFY(manager->deadlockedSessions().isEmpty());
        QVERIFY(!manager->breakYoungestCycleWait());
        // Nothing was released: every other waiter still waits.
        QCOMPARE(qsizetype(manager->rawState().waits.size()), waiters.size() - 1);
    }
    requests.finish(*manager);
}

void TestLockQueues::sessionsOnCycle()
{
    const SessionID p("P"), q("Q"), r("R"), s("S");
    LockManager::WaitForGraph graph;
    // The edges are P to Q, Q to R, R to Q, and S to itself. Following them from P never leads
    // back to P, so P must be missing from the result.
    graph[p] = {q};
    graph[q] = {r};
    graph[r] = {q};
    graph[s] = {s};
    // S points at itself (never built from locks, but the search must still end); P only
    // reaches the cycle of Q and R.
    QCOMPARE(LockManager::sessionsOnCycle(graph), (QSet<SessionID>{q, r, s}));
    QVERIFY(LockManager::sessionsOnCycle({}).isEmpty());
}

// A lock in feature must not show in main, whose state equals a default-constructed one.
void TestLockQueues::stateOfAnEmptyDomain()
{
    const auto manager = LockManager::create();
    restoreAll(*manager, {"A:x@feature"});
    QCOMPARE(manager->state(domainOf()), DomainLockState{});
}

void TestLockQueues::rawState()
{
    const auto manager = LockManager::create();
    restoreAll(*manager, {"B:b,a", "A:c", "A:x@feature"});
    Requests requests;
    requests.start(*manager, {"C:b,a/z", "D:c", "E:x@feature"});

    const DomainLockState main = manager->state(domainOf());
    // B was restored before A and b before a, yet the holders come sorted by chat and their paths
    // by name.
    QCOMPARE(main.holders, (QList<DomainLockState::Holder>{{SessionID("A"), {"c"}}, {SessionID("B"), {"a", "b"}}}));
    // A waiter's paths are sorted too: C asked for b,a/z and is listed with a/z first.
    QCOMPARE(main.waiters, (QList<DomainLockState::Waiter>{{SessionID("C"), {"a/z", "b"}}, {SessionID("D"), {"c"}}}));

    const LockManager::RawState raw = manager->rawState();
    // One entry per chat, domain and path: two for B in main, one for A in main and one for A in
    // feature.
    QCOMPARE(raw.holds.size(), 4);
    QVERIFY(raw.holds.contains(LockManager::RawHold{SessionID("A"), domainOf("feature"), "x"}));
    QStringList waits;
    for (const LockManager::RawWait &w : raw.waits)
        waits.push_back(w.session.rawValue() + u'@' + w.domain.ref + u':' + w.delta.join(u','));
    // Grouped by domain, in queue order within one.
    QVERIFY(waits == (QStringList{"C@main:a/z,b", "D@main:c", "E@feature:x"})
            || waits == (QStringList{"E@feature:x", "C@main:a/z,b", "D@main:c"}));
    requests.finish(*manager);
}

void TestLockQueues::reconcileSignals()
{
    const auto manager = LockManager::create();
    // Two streams from one manager. The second call makes the newer stream, and from then on
    // signals go there alone.
    LockReconcileSignals first = manager->reconcileSignals();
    LockReconcileSignals second = manager->reconcileSignals();

    // Ten grants while nobody reads: one pending value, on the newer stream only.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(test::await(manager->acquire(SessionID("A"), domainOf(), {QString::number(i)})),
                 AcquireOutcome::granted());
    QVERIFY(!first.hasPending());
    // The first tryNext takes the pending value and the second finds none, so the ten grants were
    // merged into one signal.
    QVERIFY(second.tryNext());
    QVERIFY(!second.tryNext());

    // A reader waiting on the stream wakes for a queued request.
    auto wake = [](LockReconcileSignals &stream) -> QCoro::Task<bool> {
        // Turns the wait for a signal into a task whose isReady can be checked. The stream is
        // taken by reference and has to outlive that task.
        co_await stream.next();
        co_return true;
    };
    auto woken = wake(second);
    QVERIFY(!woken.isReady());
    // A holds 0 since the loop above, so B queues, and queuing alone is enough to raise the
    // signal.
    auto queued = manager->acquire(SessionID("B"), domainOf(), {"0"});
    QVERIFY(test::await(std::move(woken)));
    // The woken reader used up the signal, so none is left for a later one.
    QVERIFY(!second.hasPending());

    // The older stream was not finished: a reader on it is still waiting.
    auto stillWaiting = wake(first);
    test::await(manager->releaseAll(SessionID("A")));
    QCOMPARE(test::await(std::move(queued)), AcquireOutcome::granted());
    // The release and B's grant signalled the newer stream, while the reader on the older one was
    // neither woken nor told that its stream had ended.
    QVERIFY(second.tryNext());
    QVERIFY(!stillWaiting.isReady());
}

// Supplies main with an application object, whose event loop the awaits and retries need. The moc
// include is required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestLockQueues)
#include "tst_lockqueues.moc"
