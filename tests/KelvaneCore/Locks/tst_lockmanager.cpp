/*
 * Drives a LockManager through whole lock lifetimes and checks what can be seen from outside: the
 * outcome of each request, the locks held, the queues, the trace lines, the events and the
 * reconcile wakeups. Tests seed locks with restore, let a chat acquire, and then use release or
 * releaseAll to let a pass grant queued requests or to cancel them. Outcomes come through futures
 * that are awaited, while events arrive later and are polled for, so a test that expects no event
 * sends a marker event and checks that nothing came before it. Each test creates its own manager,
 * so none depends on another.
 */
#include "Await.h"
#include "LockFakes.h"
#include "LockTraceLines.h"
#include "Locks/LockManager.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Milliseconds, as the QTRY macros take them. It is an upper bound and not a delay: the macros go
// on as soon as the values match.
constexpr int kLimit = 10'000;

const SessionID A("A");
const SessionID B("B");

// Splits each entry at its first colon, so "B:src/a.c" becomes path src/a.c held by chat B. The
// path is passed on exactly as written, without normalising, which the restore tests rely on. Row
// order is kept and matters, because restore settles overlaps in favour of the earlier chat.
QList<PersistedLock> rowsOf(const QStringList &entries, const LockDomain &domain = domainOf())
{
    QList<PersistedLock> rows;
    for (const QString &entry : entries) {
        const qsizetype colon = entry.indexOf(u':');
        rows.push_back(PersistedLock{domain.project, domain.ref, entry.mid(colon + 1), SessionID(entry.left(colon))});
    }
    return rows;
}

} // namespace

class TestLockManager final : public QObject
{
    Q_OBJECT

private slots:
    void acquire_data();
    void acquire();
    void noopRunsNothing();
    void immediateGrantOrder();
    void updateOnGrantMapping_data();
    void updateOnGrantMapping();
    void freeDeltaGrantedPastWaiters();
    void blockedRequestHoldsNothing();
    void release_data();
    void release();
    void releaseAllHoldingAndWaiting();
    void releaseAllHeldNothing();
    void restore();
    void restoreGivesOverlapsToTheOlderChat_data();
    void restoreGivesOverlapsToTheOlderChat();
    void wouldBlock_data();
    void wouldBlock();
    void queries();
    void twoControlProjectsOnMain();
    void heldOnlyInAnotherDomain();
};

void TestLockManager::acquire_data()
{
    QTest::addColumn<QStringList>("held");  // restored first, "chat:path", domain main of P
    QTest::addColumn<QStringList>("files"); // A asks for these in domain main of P
    QTest::addColumn<bool>("queues");
    QTest::addColumn<QStringList>("expected"); // A's locks after the call, or its queued delta
    QTest::addColumn<QString>("line");

    // All three spellings normalise to src, so one lock is taken and the trace names it once.
    QTest::newRow("one path under three names")
        << QStringList{} << QStringList{"./src/", "src", " src"} << false << QStringList{"src"}
        << "LOCKTRACE acquire granted session=A domain=main project=P files=src";
    // A lock on a directory covers what lies below it, so src blocks src/main.c. The next row sets
    // the limit: srcx/main.c begins with the same letters but is not inside src, so whole path
    // parts have to be compared and not string prefixes.
    QTest::newRow("below another chat's directory")
        << QStringList{"B:src"} << QStringList{"src/main.c"} << true << QStringList{"src/main.c"}
        << "LOCKTRACE acquire queued session=A domain=main project=P delta=src/main.c";
    QTest::newRow("beside another chat's directory")
        << QStringList{"B:src"} << QStringList{"srcx/main.c"} << false << QStringList{"srcx/main.c"}
        << "LOCKTRACE acquire granted session=A domain=main project=P files=srcx/main.c";
    // Only b.txt is asked for in the end, since a.txt is already A's. The queue and the trace show
    // this delta, not the full request.
    QTest::newRow("delta leaves out what it holds")
        << QStringList{"A:a.txt", "B:b.txt"} << QStringList{"a.txt", "b.txt"} << true << QStringList{"b.txt"}
        << "LOCKTRACE acquire queued session=A domain=main project=P delta=b.txt";
    // A's lock on src already covers src/a.c, but the file is still recorded as a lock of its own.
    // Only an exact match counts as already held.
    QTest::newRow("own overlapping locks never block")
        << QStringList{"A:src"} << QStringList{"src/a.c"} << false << QStringList{"src", "src/a.c"}
        << "LOCKTRACE acquire granted session=A domain=main project=P files=src/a.c";
    // lib/.. cancels out, leaving src/a.c, which B holds. Without resolving such parts, two chats
    // could lock one file under two names.
    QTest::newRow("dot-dot name of a locked file")
        << QStringList{"B:src/a.c"} << QStringList{"lib/../src/a.c"} << true << QStringList{"src/a.c"}
        << "LOCKTRACE acquire queued session=A domain=main project=P delta=src/a.c";
    QTest::newRow("dot name of a locked file")
        << QStringList{"B:src/a.c"} << QStringList{"src/./a.c"} << true << QStringList{"src/a.c"}
        << "LOCKTRACE acquire queued session=A domain=main project=P delta=src/a.c";
    // The empty name, the blank, the bare slash and the path that climbs out of the root are all
    // dropped. Nothing is left to lock, so the request is granted as a noop, and the trace line
    // ends in a space because the path list after it is empty.
    QTest::newRow("everything normalises to nothing")
        << QStringList{"B:x"} << QStringList{"", " ", "/", "../x"} << false << QStringList{}
        << "LOCKTRACE acquire noop session=A already-holds ";
    QTest::newRow("sorted, joined without spaces")
        << QStringList{} << QStringList{"b", "a/c", "a"} << false << QStringList{"a", "a/c", "b"}
        << "LOCKTRACE acquire granted session=A domain=main project=P files=a,a/c,b";
}

void TestLockManager::acquire()
{
    QFETCH(QStringList, held);
    QFETCH(QStringList, files);
    QFETCH(bool, queues);
    QFETCH(QStringList, expected);
    QFETCH(QString, line);

    const auto manager = LockManager::create();
    manager->restore(rowsOf(held));
    // Starts recording after the locks are seeded and before the request, so the single line
    // expected below belongs to acquire.
    LockTraceLines trace;
    auto request = manager->acquire(A, domainOf(), files);
    // Read before anything is awaited: with no update callback installed, acquire has written its
    // line by the time it returns, whether it granted or queued.
    QCOMPARE(trace.lines, QStringList{line});
    if (queues) {
        QVERIFY(!request.isReady());
        QCOMPARE(queueLines(*manager), QStringList{"A:" + expected.join(u',')});
        QVERIFY(manager->isWaiting(A));
        // B never releases in this test, so the queued request would stay open. Dropping
        // everything A has or waits for completes it as cancelled, and only then can it be
        // awaited.
        test::await(manager->releaseAll(A));
        QCOMPARE(test::await(std::move(request)), AcquireOutcome::cancelled());
    } else {
        QVERIFY(request.isReady());
        QCOMPARE(test::await(std::move(request)), AcquireOutcome::granted());
        QCOMPARE(manager->heldPaths(A), expected);
        QVERIFY(!manager->isWaiting(A));
    }
}

void TestLockManager::noopRunsNothing()
{
    const auto manager = LockManager::create();
    FakeUpdateOnGrant updates;
    // Chosen so that a call would show: if the noop ran the update, the outcome below would ask
    // for a reground instead of being a plain grant.
    updates.immediateAnswer = LockUpdateResult::changed({"a.txt"}, "diff");
    RecordedLockEvents events;
    manager->restore(rowsOf({"A:a.txt"}));
    manager->setUpdateOnGrant(updates.callback());
    manager->setLockEventHandler(events.handler());
    // Taken after restore, which sends a wakeup itself, as the restore test shows. Taken earlier,
    // it would already have one pending and the last check would fail.
    LockReconcileSignals wakeups = manager->reconcileSignals();

    QCOMPARE(test::await(manager->acquire(A, domainOf(), {"a.txt", "./a.txt"})), AcquireOutcome::granted());
    // A marker event: anything the noop had sent would arrive before it.
    test::await(manager->release(A, {"a.txt"}));
    QTRY_COMPARE_WITH_TIMEOUT(events.lines(), QStringList{"A released a.txt"}, kLimit);
    QVERIFY(updates.calls().isEmpty());
    // Covers the marker release too: freeing a.txt while nobody is queued sends no wakeup either.
    QVERIFY(!wakeups.hasPending());
}

void TestLockManager::immediateGrantOrder()
{
    const auto manager = LockManager::create();
    // No immediate answer is set, so the update stays open until the test sets one. That holds the
    // grant at its midpoint, where its intermediate state can be checked.
    FakeUpdateOnGrant updates;
    RecordedLockEvents events;
    manager->setUpdateOnGrant(updates.callback());
    manager->setLockEventHandler(events.handler());
    manager->restore(rowsOf({"B:other"}));
    LockReconcileSignals wakeups = manager->reconcileSignals();
    LockTraceLines trace;

    auto request = manager->acquire(A, domainOf(), {"b.c", "a.c"});
    // The update runs with the new locks already held and the loop already signalled; the line
    // and the event wait for it.
    QCOMPARE(updates.callLines(), QStringList{"A a.c,b.c"});
    QVERIFY(!request.isReady());
    QCOMPARE(holdLines(*manager), (QStringList{"A:a.c", "A:b.c", "B:other"}));
    QVERIFY(wakeups.hasPending());
    QVERIFY(trace.lines.isEmpty());

    // Another chat's release runs to its end meanwhile.
    test::await(manager->release(B, {"other"}));
    // B's release went through while A's update was still open, so a running update must not hold
    // up other calls on the manager. A's new locks are untouched by it.
    QCOMPARE(holdLines(*manager), (QStringList{"A:a.c", "A:b.c"}));
    QTRY_COMPARE_WITH_TIMEOUT(events.lines(), QStringList{"B released other"}, kLimit);
    QVERIFY(!request.isReady());

    // Answering the update finishes the request. The changed paths and the diff text are handed on
    // unchanged in the outcome.
    updates.calls()[0].answer.set(LockUpdateResult::changed({"a.c"}, "patch"));
    QCOMPARE(test::await(std::move(request)), AcquireOutcome::grantedNeedsReground({"a.c"}, "patch"));
    // The release line comes first although acquire was called earlier, because the grant is
    // traced only once its update has answered. B held just one lock, hence remaining=0.
    QCOMPARE(trace.lines, (QStringList{"LOCKTRACE release session=B paths=other remaining=0",
                                       "LOCKTRACE acquire granted session=A domain=main project=P files=a.c,b.c"}));
    QTRY_COMPARE_WITH_TIMEOUT(events.lines(), (QStringList{"B released other", "A acquired a.c,b.c"}), kLimit);
}

void TestLockManager::updateOnGrantMapping_data()
{
    QTest::addColumn<std::optional<LockUpdateResult>>("update"); // none: no callback installed
    QTest::addColumn<AcquireOutcome>("expected");

    QTest::newRow("no callback") << std::optional<LockUpdateResult>() << AcquireOutcome::granted();
    QTest::newRow("clean") << std::optional(LockUpdateResult::clean()) << AcquireOutcome::granted();
    QTest::newRow("changed") << std::optional(LockUpdateResult::changed({"x"}, "d"))
                             << AcquireOutcome::grantedNeedsReground({"x"}, "d");
    // A conflict is reported in place of a grant, but the lock is kept all the same, as the test
    // checks through heldPaths.
    QTest::newRow("conflicted") << std::optional(LockUpdateResult::conflicted({"x"}))
                                << AcquireOutcome::updateConflict({"x"});
}

void TestLockManager::updateOnGrantMapping()
{
    QFETCH(std::optional<LockUpdateResult>, update);
    QFETCH(AcquireOutcome, expected);

    // Once for a grant at once, once for a grant by a pass: both map the same way and keep
    // the locks whatever the update reports.
    for (const bool queued : {false, true}) {
        const auto manager = LockManager::create();
        FakeUpdateOnGrant updates;
        updates.immediateAnswer = update;
        // The row without an update leaves the callback uninstalled, which must give the same
        // plain grant as a clean update.
        if (update)
            manager->setUpdateOnGrant(updates.callback());
        // With x held by B the request has to queue; the release further down then runs the pass
        // that grants it.
        if (queued)
            manager->restore(rowsOf({"B:x"}));
        auto request = manager->acquire(A, domainOf(), {"x"});
        if (queued) {
            QVERIFY(!request.isReady());
            test::await(manager->release(B, {"x"}));
        }
        QCOMPARE(test::await(std::move(request)), expected);
        QCOMPARE(manager->heldPaths(A), QStringList{"x"});
    }
}

void TestLockManager::freeDeltaGrantedPastWaiters()
{
    const auto manager = LockManager::create();
    manager->restore(rowsOf({"B:x"}));
    // C is blocked by x alone, but its whole request waits and it holds neither path. That is why
    // y is still free for A below.
    auto waiting = manager->acquire(SessionID("C"), domainOf(), {"x", "y"});
    QVERIFY(!waiting.isReady());
    // C waits for y too, but only current locks of other chats stand in the way.
    QCOMPARE(test::await(manager->acquire(A, domainOf(), {"y"})), AcquireOutcome::granted());
    QCOMPARE(holdLines(*manager), (QStringList{"A:y", "B:x"}));
    // B keeps x to the end, so C's request can only be finished by cancelling it.
    test::await(manager->releaseAll(SessionID("C")));
    QCOMPARE(test::await(std::move(waiting)), AcquireOutcome::cancelled());
}

void TestLockManager::blockedRequestHoldsNothing()
{
    const auto manager = LockManager::create();
    RecordedLockEvents events;
    manager->setLockEventHandler(events.handler());
    manager->restore(rowsOf({"B:x"}));
    LockReconcileSignals wakeups = manager->reconcileSignals();
    auto request = manager->acquire(A, domainOf(), {"y", "x", "z"});
    QVERIFY(!request.isReady());
    // y and z are free but not taken: a request gets all its paths or none. A partial grant would
    // show up here as A:y and A:z.
    QCOMPARE(holdLines(*manager), QStringList{"B:x"});
    // Queueing a request sends a wakeup as well, not only granting one.
    QVERIFY(wakeups.hasPending());
    QTRY_COMPARE_WITH_TIMEOUT(events.lines(), QStringList{"A waiting x,y,z"}, kLimit);

    test::await(manager->release(B, {"x"}));
    QCOMPARE(test::await(std::move(request)), AcquireOutcome::granted());
    QCOMPARE(manager->heldPaths(A), (QStringList{"x", "y", "z"}));
    QTRY_COMPARE_WITH_TIMEOUT(events.lines(), (QStringList{"A waiting x,y,z", "B released x", "A acquired x,y,z"}),
                              kLimit);
}

// Release matches normalised paths exactly and ignores how directories contain files. Each row
// gives A's call, the locks left over all chats, and the trace lines, of which there are none when
// nothing was released.
void TestLockManager::release_data()
{
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QStringList>("paths"); // A releases these
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<QStringList>("lines");

    // "./src/" normalises to src and frees that lock alone. The file below it stays locked, so
    // remaining is 2 - 1 = 1.
    QTest::newRow("exact paths only") << QStringList{"A:src", "A:src/a.txt"} << QStringList{"./src/"}
                                      << QStringList{"A:src/a.txt"}
                                      << QStringList{"LOCKTRACE release session=A paths=src remaining=1"};
    QTest::newRow("a directory does not release what is below it")
        << QStringList{"A:src/a.txt"} << QStringList{"src"} << QStringList{"A:src/a.txt"} << QStringList{};
    // B's lock on the same path is left alone: a chat can release only its own locks.
    QTest::newRow("holds nothing") << QStringList{"B:x"} << QStringList{"x"} << QStringList{"B:x"} << QStringList{};
    QTest::newRow("several, sorted") << QStringList{"A:b", "A:a", "A:c"} << QStringList{"b", "a"} << QStringList{"A:c"}
                                     << QStringList{"LOCKTRACE release session=A paths=a,b remaining=1"};
    QTest::newRow("last lock") << QStringList{"A:a"} << QStringList{"a"} << QStringList{}
                               << QStringList{"LOCKTRACE release session=A paths=a remaining=0"};
}

void TestLockManager::release()
{
    QFETCH(QStringList, held);
    QFETCH(QStringList, paths);
    QFETCH(QStringList, left);
    QFETCH(QStringList, lines);

    const auto manager = LockManager::create();
    manager->restore(rowsOf(held));
    LockTraceLines trace;
    test::await(manager->release(A, paths));
    QCOMPARE(trace.lines, lines);
    QCOMPARE(holdLines(*manager), left);
    // Derived from the expected rows: A must be listed as a holder as long as one entry starts
    // with "A:", and must be gone from the list once its last lock is released.
    const bool aHoldsSome =
        std::any_of(left.cbegin(), left.cend(), [](const QString &l) { return l.startsWith("A:"); });
    QCOMPARE(manager->sessionsHoldingLocks().contains(A), aHoldsSome);
}

void TestLockManager::releaseAllHoldingAndWaiting()
{
    const auto manager = LockManager::create();
    RecordedLockEvents events;
    manager->setLockEventHandler(events.handler());
    const LockDomain other = domainOf("feature");
    manager->restore(rowsOf({"A:a", "A:b", "B:x"}));
    manager->restore(rowsOf({"B:y"}, other));
    // Sets up three waits over two domains: A waits for x in main and for y in feature, both held
    // by B, and C waits for a, which A holds in main.
    auto aWaits = manager->acquire(A, domainOf(), {"x"});
    auto aWaitsElsewhere = manager->acquire(A, other, {"y"});
    auto cWaits = manager->acquire(SessionID("C"), domainOf(), {"a"});
    QVERIFY(!aWaits.isReady() && !aWaitsElsewhere.isReady() && !cWaits.isReady());

    // Created only now, so that the queued lines of the three requests above stay out of the
    // comparison.
    LockTraceLines trace;
    test::await(manager->releaseAll(A));
    QCOMPARE(trace.lines, QStringList{"LOCKTRACE releaseAll session=A paths=a,b"});
    QCOMPARE(test::await(std::move(aWaits)), AcquireOutcome::cancelled());
    QCOMPARE(test::await(std::move(aWaitsElsewhere)), AcquireOutcome::cancelled());
    // The domain of its locks had its pass: C got a.
    QCOMPARE(test::await(std::move(cWaits)), AcquireOutcome::granted());
    // The list spans both domains: B:y belongs to feature. A appears nowhere, neither with its old
    // locks nor with the paths it was waiting for.
    QCOMPARE(holdLines(*manager), (QStringList{"B:x", "B:y", "C:a"}));
    QVERIFY(!manager->isWaiting(A));
    // Looks for one entry instead of comparing the whole list, because the waits and C's grant
    // send events of their own.
    QTRY_VERIFY_WITH_TIMEOUT(events.lines().contains("A released a,b"), kLimit);
}

void TestLockManager::releaseAllHeldNothing()
{
    const auto manager = LockManager::create();
    manager->restore(rowsOf({"B:x"}));
    LockTraceLines trace;
    test::await(manager->releaseAll(A));
    // Unlike release, which stays silent when it frees nothing, releaseAll writes a line even for
    // a chat without locks.
    QCOMPARE(trace.lines, QStringList{"LOCKTRACE releaseAll session=A held-nothing"});
    QCOMPARE(holdLines(*manager), QStringList{"B:x"});
}

void TestLockManager::restore()
{
    const auto manager = LockManager::create();
    RecordedLockEvents events;
    FakeUpdateOnGrant updates;
    manager->setLockEventHandler(events.handler());
    manager->setUpdateOnGrant(updates.callback());
    // Taken before restore, so that the wakeup sent by restore is seen here.
    LockReconcileSignals wakeups = manager->reconcileSignals();
    LockTraceLines trace;

    // Not normalised, held keys skipped, one chat's own overlapping rows all kept.
    manager->restore(rowsOf({"A:./x/", "B:./x/", "B:x", "B:x/y"}));
    QCOMPARE(holdLines(*manager), (QStringList{"A:./x/", "B:x", "B:x/y"}));
    QVERIFY(trace.lines.isEmpty());
    QVERIFY(updates.calls().isEmpty());
    // Four rows in one call leave exactly one wakeup, so the second try finds nothing.
    QVERIFY(wakeups.tryNext());
    QVERIFY(!wakeups.tryNext());

    // A marker: a restore event would have come before it.
    test::await(manager->release(B, {"x"}));
    QTRY_COMPARE_WITH_TIMEOUT(events.lines(), QStringList{"B released x"}, kLimit);
}

void TestLockManager::restoreGivesOverlapsToTheOlderChat_data()
{
    QTest::addColumn<QStringList>("rows"); // oldest chat first, as the store lists them
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QString>("waiting"); // a path B's acquire waits for

    // Row order decides, not which path is wider: A's a/b comes first, so B's lock on the folder a
    // is dropped even though it contains the file.
    QTest::newRow("a folder over the older chat's file") << QStringList{"A:a/b", "B:a"} << QStringList{"A:a/b"} << "a";
    QTest::newRow("a file inside the older chat's folder")
        << QStringList{"A:a", "B:a/b"} << QStringList{"A:a"} << "a/b";
    // Overlap is tested part by part with empty parts ignored, so a//b counts as a/b and covers
    // a/b/c. The held lock still keeps its original spelling.
    QTest::newRow("empty pieces still overlap") << QStringList{"A:a//b", "B:a/b/c"} << QStringList{"A:a//b"} << "a/b/c";
    // The paths do not overlap and both rows survive, so there is nothing for B to wait for. The
    // empty string makes the test skip its last check.
    QTest::newRow("a name that only begins alike")
        << QStringList{"A:src/a", "B:src/ab"} << QStringList{"A:src/a", "B:src/ab"} << QString();
    QTest::newRow("the older chat's own overlaps")
        << QStringList{"A:a", "A:a/b", "B:a/b/c", "B:d"} << QStringList{"A:a", "A:a/b", "B:d"} << "a/b/c";
}

void TestLockManager::restoreGivesOverlapsToTheOlderChat()
{
    // Two chats never hold overlapping paths, restored or not.
    QFETCH(QStringList, rows);
    QFETCH(QStringList, held);
    QFETCH(QString, waiting);
    const auto manager = LockManager::create();
    manager->restore(rowsOf(rows));
    QCOMPARE(holdLines(*manager), held);
    // The dropped lock is not merely missing: if B asks for the path again, it would have to wait
    // for the older chat.
    if (!waiting.isEmpty())
        QVERIFY(manager->wouldBlock(B, domainOf(), {waiting}));
}

void TestLockManager::wouldBlock_data()
{
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("expected");

    QTest::newRow("free") << QStringList{"B:y"} << QStringList{"x"} << false;
    QTest::newRow("overlaps another chat") << QStringList{"B:x"} << QStringList{"x/a"} << true;
    // A holds x itself, so no delta is left to ask for and nothing can block.
    QTest::newRow("all held already") << QStringList{"A:x", "B:x/a"} << QStringList{"x"} << false;
    QTest::newRow("nothing after normalising") << QStringList{"B:x"} << QStringList{" ", "../x"} << false;
    // B's z is restored by the test itself, in domain feature, for every row. Here the same path
    // is asked for in main, where it is free.
    QTest::newRow("other domain's lock") << QStringList{} << QStringList{"z"} << false;
}

void TestLockManager::wouldBlock()
{
    QFETCH(QStringList, held);
    QFETCH(QStringList, files);
    QFETCH(bool, expected);

    const auto manager = LockManager::create();
    manager->restore(rowsOf(held));
    manager->restore(rowsOf({"B:z"}, domainOf("feature")));
    // A snapshot taken to show that wouldBlock only asks: it must neither queue the request nor
    // take a lock.
    const LockManager::RawState before = manager->rawState();
    QCOMPARE(manager->wouldBlock(A, domainOf(), files), expected);
    QCOMPARE(manager->rawState(), before);
}

void TestLockManager::queries()
{
    const auto manager = LockManager::create();
    QVERIFY(manager->isIdle());
    manager->restore(rowsOf({"A:b", "A:a"}));
    manager->restore(rowsOf({"A:a"}, domainOf("feature")));
    // Paths from both domains are merged and sorted without removing duplicates, so a, locked in
    // main and in feature, appears twice. The chat itself is listed once below.
    QCOMPARE(manager->heldPaths(A), (QStringList{"a", "a", "b"}));
    QCOMPARE(manager->sessionsHoldingLocks(), QList<SessionID>{A});
    QVERIFY(!manager->isIdle());

    test::await(manager->releaseAll(A));
    // Idle again once nothing is held, so releaseAll must not leave anything behind that still
    // counts as activity.
    QVERIFY(manager->isIdle());
    QVERIFY(manager->sessionsHoldingLocks().isEmpty());

    // A queue alone keeps the manager busy.
    manager->restore(rowsOf({"A:a"}));
    auto waiting = manager->acquire(B, domainOf(), {"a"});
    QVERIFY(manager->isWaiting(B));
    QVERIFY(!manager->isWaiting(A));
    test::await(manager->release(A, {"a"}));
    QCOMPARE(test::await(std::move(waiting)), AcquireOutcome::granted());
    test::await(manager->releaseAll(B));
    QVERIFY(manager->isIdle());
}

void TestLockManager::twoControlProjectsOnMain()
{
    // Chats of two unrelated Control repositories, both branched from main.
    const auto manager = LockManager::create();
    const LockDomain first = domainOf("main", "P1");
    const LockDomain second = domainOf("main", "P2");
    QCOMPARE(test::await(manager->acquire(A, first, {"README.md"})), AcquireOutcome::granted());
    // Asked while A holds README.md in the other project. The ref is main in both, so only the
    // project keeps the two domains apart.
    QVERIFY(!manager->wouldBlock(B, second, {"README.md"}));
    QCOMPARE(test::await(manager->acquire(B, second, {"README.md"})), AcquireOutcome::granted());
    QCOMPARE(holdLines(*manager), (QStringList{"A:README.md", "B:README.md"}));
    QVERIFY(manager->deadlockedSessions().isEmpty());
    // Within one project the same ref is one domain.
    auto blocked = manager->acquire(SessionID("C"), first, {"README.md"});
    QVERIFY(!blocked.isReady());
    test::await(manager->releaseAll(SessionID("C")));
    QCOMPARE(test::await(std::move(blocked)), AcquireOutcome::cancelled());
}

void TestLockManager::heldOnlyInAnotherDomain()
{
    // A chat re-based onto another domain holds x only in its old one.
    const auto manager = LockManager::create();
    const LockDomain oldDomain = domainOf("old");
    const LockDomain newDomain = domainOf("new");
    manager->restore(rowsOf({"A:x"}, oldDomain));
    manager->restore(rowsOf({"B:x"}, newDomain));

    // A's lock on x in the old domain gives it nothing here: neither does it count as held, nor
    // does it keep B's lock from blocking.
    QVERIFY(manager->wouldBlock(A, newDomain, {"x"}));
    auto request = manager->acquire(A, newDomain, {"x"});
    QVERIFY(!request.isReady());
    QCOMPARE(queueLines(*manager, newDomain), QStringList{"A:x"});
    // B's release frees x in the new domain, and the pass that follows there grants A's queued
    // request.
    test::await(manager->release(B, {"x"}));
    QCOMPARE(test::await(std::move(request)), AcquireOutcome::granted());
    QCOMPARE(manager->state(newDomain).holders, (QList<DomainLockState::Holder>{{A, {"x"}}}));
    // The grant in the new domain leaves the old lock in place, so A now holds x in both.
    QCOMPARE(manager->state(oldDomain).holders, (QList<DomainLockState::Holder>{{A, {"x"}}}));

    // Free in the new domain: granted there as well, not taken as already held.
    manager->restore(rowsOf({"A:y"}, oldDomain));
    QCOMPARE(test::await(manager->acquire(A, newDomain, {"y"})), AcquireOutcome::granted());
    // x and y each appear twice, once per domain. Had y been taken as already held, the grant
    // would have been a noop and y would appear once.
    QCOMPARE(manager->heldPaths(A), (QStringList{"x", "x", "y", "y"}));
}

QTEST_MAIN(TestLockManager)
#include "tst_lockmanager.moc"
