// The store's lock side as the store publishes and drives it: the sets of waiting and
// deadlocked chats with their signals, Stop withdrawing a chat's queued edits, a release by hand
// and the conflict sheet's answer, over the real lock manager.

#include "Await.h"
#include "LockedStore.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

QSet<SessionID> chats(std::initializer_list<const char *> ids)
{
    QSet<SessionID> out;
    for (const char *id : ids)
        out.insert(SessionID(QString::fromUtf8(id)));
    return out;
}

} // namespace

class TestAppStoreLocks final : public QObject
{
    Q_OBJECT

private slots:
    void waitingAndDeadlockedSetsAreTheStores();
    void stopWithdrawsTheOpenChatsQueuedEdits();
    void aChoiceForNoPromptChangesNothing();
};

void TestAppStoreLocks::waitingAndDeadlockedSetsAreTheStores()
{
    LockedStore s;
    QSignalSpy waitingChanged(s.f.store.get(), &AppStore::sessionsWaitingForAccessChanged);
    QSignalSpy deadlockChanged(s.f.store.get(), &AppStore::deadlockedSessionsChanged);

    const auto a1 = s.arbitrate("A", {"src/a.txt"});
    const auto b1 = s.arbitrate("B", {"src/b.txt"});
    QTRY_VERIFY(a1->has_value() && b1->has_value());
    QCOMPARE(**a1, outcome(ConflictResolution::proceed));
    QVERIFY(s.f.store->sessionsWaitingForAccess().isEmpty());
    QCOMPARE(waitingChanged.count(), 0);

    // Each waits for the other's file: both wait, and both lie on the cycle.
    const auto a2 = s.arbitrate("A", {"src/b.txt"});
    QTRY_COMPARE(s.f.store->sessionsWaitingForAccess(), chats({"A"}));
    QVERIFY(s.f.store->deadlockedSessions().isEmpty());
    const auto b2 = s.arbitrate("B", {"src/a.txt"});
    QTRY_COMPARE(s.f.store->sessionsWaitingForAccess(), chats({"A", "B"}));
    QTRY_COMPARE(s.f.store->deadlockedSessions(), chats({"A", "B"}));
    QVERIFY(deadlockChanged.count() >= 1);

    // Releasing one side by hand withdraws its wait; the other is granted and nobody waits.
    await(s.f.store->forceReleaseLocks(SessionID("A")));
    QTRY_VERIFY(a2->has_value() && b2->has_value());
    QCOMPARE(**a2, outcome(ConflictResolution::cancelled));
    QCOMPARE(**b2, outcome(ConflictResolution::proceed));
    QCOMPARE(s.held("B"), (QStringList{"src/a.txt", "src/b.txt"}));
    QTRY_VERIFY(s.f.store->sessionsWaitingForAccess().isEmpty());
    QVERIFY(s.f.store->deadlockedSessions().isEmpty());
    QVERIFY(waitingChanged.count() > 0);
}

void TestAppStoreLocks::stopWithdrawsTheOpenChatsQueuedEdits()
{
    LockedStore s;
    const auto a = s.arbitrate("A", {"src/a.txt"});
    QTRY_VERIFY(a->has_value());
    const auto b = s.arbitrate("B", {"src/a.txt", "src/c.txt"});
    QTRY_COMPARE(s.f.store->sessionsWaitingForAccess(), chats({"B"}));

    // Stopping the other chat leaves the wait alone.
    s.f.store->setOpenSessionID(SessionID("A"));
    await(s.f.store->interruptOpenSession());
    QVERIFY(!b->has_value());

    s.f.store->setOpenSessionID(SessionID("B"));
    await(s.f.store->interruptOpenSession());
    QTRY_VERIFY(b->has_value());
    QCOMPARE(**b, outcome(ConflictResolution::cancelled));
    QVERIFY(s.f.store->sessionsWaitingForAccess().isEmpty());
    QVERIFY(s.held("B").isEmpty());
    // The holder's lock is not touched by a stop of the waiter.
    QCOMPARE(s.held("A"), QStringList{"src/a.txt"});
}

void TestAppStoreLocks::aChoiceForNoPromptChangesNothing()
{
    LockedStore s;
    const auto a = s.arbitrate("A", {"src/a.txt"});
    QTRY_VERIFY(a->has_value());
    const auto b = s.arbitrate("B", {"src/a.txt"});
    QTRY_COMPARE(s.f.store->sessionsWaitingForAccess(), chats({"B"}));
    QSignalSpy waitingChanged(s.f.store.get(), &AppStore::sessionsWaitingForAccessChanged);
    const auto before = s.locks->manager()->rawState();

    for (ConflictChoice choice :
         {ConflictChoice::defer, ConflictChoice::cancel, ConflictChoice::proceed, ConflictChoice::waitForAccess})
        QVERIFY(!await(s.f.store->resolveConflict(QStringLiteral("no-such-prompt"), choice)));

    QCOMPARE(s.locks->manager()->rawState(), before);
    QCOMPARE(s.f.store->sessionsWaitingForAccess(), chats({"B"}));
    QCOMPARE(waitingChanged.count(), 0);
    QVERIFY(!b->has_value());
    await(s.f.store->forceReleaseLocks(SessionID("B")));
    QTRY_VERIFY(b->has_value());
}

QTEST_MAIN(TestAppStoreLocks)
#include "tst_appstorelocks.moc"
