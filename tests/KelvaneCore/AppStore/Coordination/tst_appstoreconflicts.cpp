// A task an agent announces is put to the user when it overlaps another chat's locked work,
// and the user's answer reaches the agent, over the real store and lock manager.

#include "Await.h"
#include "LockTraceLines.h"
#include "LockedStore.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The task in its trimmed form. One test announces it with spaces and a newline around it and
// still expects exactly this text.
const QString kTask = QStringLiteral("Rework the parser");

// Chat A holds src/a.txt and src/b.txt by two edits; B may then announce its task.
struct HeldByA
{
    // Must be declared before the reference below, which is bound through it.
    LockedStore s;
    PendingConflict &pending = *s.f.store->pendingConflict();

    HeldByA()
    {
        // The slot that comes back stays empty until the request is decided, so has_value() tells
        // a waiting chat from an answered one.
        const auto a = s.arbitrate("A", {"src/a.txt", "src/b.txt"});
        // A failed QTRY check would only return from this constructor and let the test go on
        // without A's locks, so qFatal ends the run instead.
        if (!QTest::qWaitFor([&] { return a->has_value(); }))
            qFatal("A was not granted its files");
    }

    // Hands out a copy, so a test can still use the prompt's id after the answer has taken the
    // prompt down.
    [[nodiscard]] std::optional<ConflictPrompt> shown() const { return pending.pendingConflict(); }
};

} // namespace

class TestAppStoreConflicts final : public QObject
{
    Q_OBJECT

private slots:
    void overlappingTaskIsAskedAndAnswered_data();
    void overlappingTaskIsAskedAndAnswered();
    void noQuestionWithoutOverlap_data();
    void noQuestionWithoutOverlap();
    void staleAnswerIsIgnored();
    void laterQuestionsWaitTheirTurn();
    void stoppingTheChatWithdrawsItsQuestion();
    void goneQueueAnswersNone();
};

void TestAppStoreConflicts::overlappingTaskIsAskedAndAnswered_data()
{
    QTest::addColumn<ConflictChoice>("choice");
    // False only for the choice to wait, where B's request stays undecided until A's locks are
    // released.
    QTest::addColumn<bool>("answeredAtOnce");
    QTest::addColumn<ConflictResolution>("resolution");
    QTest::addColumn<QStringList>("heldByB"); // once answered
    QTest::addColumn<bool>("todo");
    QTest::newRow("cancel") << ConflictChoice::cancel << true << ConflictResolution::cancelled << QStringList{} << false;
    QTest::newRow("add to to-do") << ConflictChoice::defer << true << ConflictResolution::deferred << QStringList{}
                                  << true;
    // B may go on but is given no locks, and A keeps both of its files.
    QTest::newRow("proceed anyway") << ConflictChoice::proceed << true << ConflictResolution::proceed << QStringList{}
                                    << false;
    // Queued behind all of A's paths, not just the one it named, until A lets go.
    QTest::newRow("wait for access") << ConflictChoice::waitForAccess << false << ConflictResolution::proceed
                                     << QStringList{"src/a.txt", "src/b.txt"} << false;
}

void TestAppStoreConflicts::overlappingTaskIsAskedAndAnswered()
{
    QFETCH(ConflictChoice, choice);
    QFETCH(bool, answeredAtOnce);
    QFETCH(ConflictResolution, resolution);
    QFETCH(QStringList, heldByB);
    QFETCH(bool, todo);
    HeldByA h;
    // Set up before B announces its task, so that the line written when the user chooses is among
    // those it holds.
    LockTraceLines trace;
    // The list is compared with its size from before, so only what the answer adds is counted.
    const qsizetype todosBefore = h.s.f.store->todos().size();

    // The path and the task are both given in an untidy form. The prompt must still match A's
    // src/a.txt and show the task without the space around it.
    const auto b = h.s.arbitrate("B", {"./src/a.txt"}, QStringLiteral("  ") + kTask + QStringLiteral("\n"));
    QTRY_VERIFY(h.shown());
    const ConflictPrompt prompt = *h.shown();
    QCOMPARE(prompt.sessionID, SessionID("B"));
    QCOMPARE(prompt.projectID, std::optional<ProjectID>(h.s.project.id()));
    QCOMPARE(prompt.sessionTitle, QStringLiteral("Chat B"));
    QCOMPARE(prompt.task, kTask);
    QCOMPARE(prompt.matches.size(), 1);
    QCOMPARE(prompt.matches.front().sessionID, SessionID("A"));
    QCOMPARE(prompt.matches.front().sessionTitle, QStringLiteral("Chat A"));
    QCOMPARE(prompt.matches.front().reason, QStringLiteral("Both touch src/a.txt"));
    // Nothing is decided while the user has not answered.
    QVERIFY(!b->has_value());
    QVERIFY(h.s.held("B").isEmpty());

    QVERIFY(await(h.s.f.store->resolveConflict(prompt.id, choice)));
    QVERIFY(!h.shown());
    if (answeredAtOnce) {
        QTRY_VERIFY(b->has_value());
    } else {
        // B has to be seen in the queue before A is released, which proves that the choice made it
        // wait.
        QTRY_COMPARE(h.s.f.store->sessionsWaitingForAccess(), QSet<SessionID>{SessionID("B")});
        QVERIFY(!b->has_value());
        await(h.s.f.store->forceReleaseLocks(SessionID("A")));
        QTRY_VERIFY(b->has_value());
    }
    // The first star opens the shared slot and the second the optional inside it, so this is valid
    // only after has_value() held.
    QCOMPARE(**b, outcome(resolution));
    QCOMPARE(h.s.held("B"), heldByB);
    // Left out for the waiting row, as A's locks were released by force there.
    if (answeredAtOnce)
        QCOMPARE(h.s.held("A"), (QStringList{"src/a.txt", "src/b.txt"}));
    QCOMPARE(h.s.f.store->todos().size(), todosBefore + (todo ? 1 : 0));
    if (todo) {
        const Todo &added = h.s.f.store->todos().back();
        QCOMPARE(added.text, kTask);
        QCOMPARE(added.projectID, std::optional<ProjectID>(h.s.project.id()));
    }
    QVERIFY(trace.lines.contains(QStringLiteral("LOCKTRACE conflict session=B choice=") + rawValue(choice)));
}

void TestAppStoreConflicts::noQuestionWithoutOverlap_data()
{
    // No row here may raise a prompt. Where cancelled is expected, it is not a user's answer but
    // the result of the test withdrawing B's wait.
    QTest::addColumn<QString>("task");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<ConflictResolution>("resolution");
    // An edit goes by locks alone: it waits for A instead of asking.
    QTest::newRow("edit of A's file") << QString() << QStringList{"src/a.txt"} << ConflictResolution::cancelled;
    // A task of nothing but white space counts as no task, so this behaves like a plain edit and
    // waits for the lock.
    QTest::newRow("blank task") << QStringLiteral(" \n") << QStringList{"src/a.txt"} << ConflictResolution::cancelled;
    // Paths are compared whole: src/ab.txt begins like src/a.txt but is another file, so both
    // files are free.
    QTest::newRow("task on other files") << kTask << QStringList{"src/c.txt", "src/ab.txt"}
                                         << ConflictResolution::proceed;
    // With no files there is nothing to compare, and the outcome is noConflict rather than
    // proceed.
    QTest::newRow("task without files") << kTask << QStringList{} << ConflictResolution::noConflict;
}

void TestAppStoreConflicts::noQuestionWithoutOverlap()
{
    QFETCH(QString, task);
    QFETCH(QStringList, files);
    QFETCH(ConflictResolution, resolution);
    HeldByA h;
    // Counts changes and not just the final state, so a prompt that came up and went away again
    // would fail the test too.
    QSignalSpy changed(&h.pending, &PendingConflict::pendingConflictChanged);

    const auto b = h.s.arbitrate("B", files, task);
    if (resolution == ConflictResolution::cancelled) {
        // Still waiting for A's lock; a stop ends the wait.
        QTRY_COMPARE(h.s.f.store->sessionsWaitingForAccess(), QSet<SessionID>{SessionID("B")});
        // A never lets go in this test, so without this the check below would run out of time.
        await(h.s.locks->withdrawWaits(SessionID("B")));
    }
    QTRY_VERIFY(b->has_value());
    QCOMPARE(**b, outcome(resolution));
    QCOMPARE(changed.count(), 0);
    QVERIFY(!h.shown());
}

void TestAppStoreConflicts::staleAnswerIsIgnored()
{
    HeldByA h;
    const auto b = h.s.arbitrate("B", {"src/a.txt"}, kTask);
    QTRY_VERIFY(h.shown());
    const ConflictPrompt prompt = *h.shown();

    // An id that is not the shown prompt's returns false and leaves both the prompt and B's
    // request as they were.
    QVERIFY(!await(h.s.f.store->resolveConflict(QStringLiteral("an earlier prompt"), ConflictChoice::cancel)));
    QCOMPARE(h.shown(), std::optional<ConflictPrompt>(prompt));
    QVERIFY(!b->has_value());

    QVERIFY(await(h.s.f.store->resolveConflict(prompt.id, ConflictChoice::proceed)));
    // A second press for the same prompt answers nothing.
    QVERIFY(!await(h.s.f.store->resolveConflict(prompt.id, ConflictChoice::cancel)));
    QTRY_VERIFY(b->has_value());
    // The first answer stands: the cancel sent after it did not replace proceed.
    QCOMPARE(**b, outcome(ConflictResolution::proceed));
}

void TestAppStoreConflicts::laterQuestionsWaitTheirTurn()
{
    LockedStore s({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    PendingConflict &pending = *s.f.store->pendingConflict();
    const auto a = s.arbitrate("A", {"src/a.txt"});
    QTRY_VERIFY(a->has_value());

    const auto b = s.arbitrate("B", {"src/a.txt"}, kTask);
    // B's prompt must be up before C announces its task, or the order of the two questions would
    // not be certain.
    QTRY_VERIFY(pending.pendingConflict());
    // A folder overlaps with any locked file below it, and the reason then names the file,
    // src/a.txt, not the folder.
    const auto c = s.arbitrate("C", {"src"}, QStringLiteral("Move the sources"));
    // The count includes the prompt on show, so B's question and C's behind it make 2.
    QTRY_COMPARE(pending.waitingCount(), 2);
    const ConflictPrompt first = *pending.pendingConflict();
    QCOMPARE(first.sessionID, SessionID("B"));

    QVERIFY(await(s.f.store->resolveConflict(first.id, ConflictChoice::cancel)));
    // Checked without waiting: by the time the answer has been taken, the next question is already
    // up.
    QVERIFY(pending.pendingConflict());
    const ConflictPrompt second = *pending.pendingConflict();
    QCOMPARE(second.sessionID, SessionID("C"));
    QCOMPARE(second.matches.front().reason, QStringLiteral("Both touch src/a.txt"));
    QTRY_VERIFY(b->has_value());
    QCOMPARE(**b, outcome(ConflictResolution::cancelled));
    // The answer to B's question must not reach C, whose own question is still open.
    QVERIFY(!c->has_value());

    QVERIFY(await(s.f.store->resolveConflict(second.id, ConflictChoice::proceed)));
    QVERIFY(!pending.pendingConflict());
    QTRY_VERIFY(c->has_value());
    QCOMPARE(**c, outcome(ConflictResolution::proceed));
}

void TestAppStoreConflicts::stoppingTheChatWithdrawsItsQuestion()
{
    HeldByA h;
    const auto b = h.s.arbitrate("B", {"src/b.txt"}, kTask);
    QTRY_VERIFY(h.shown());
    // Kept now because the prompt is gone after the stop, and the last check needs its id.
    const QString id = h.shown()->id;

    // The interrupt acts on whichever chat is open, so B has to be made the open one first.
    h.s.f.store->setOpenSessionID(SessionID("B"));
    await(h.s.f.store->interruptOpenSession());
    QTRY_VERIFY(b->has_value());
    QCOMPARE(**b, outcome(ConflictResolution::cancelled));
    QVERIFY(!h.shown());
    QVERIFY(h.s.held("B").isEmpty());
    // The withdrawn id no longer answers anything, so a late choice to wait is refused.
    QVERIFY(!await(h.s.f.store->resolveConflict(id, ConflictChoice::waitForAccess)));
}

void TestAppStoreConflicts::goneQueueAnswersNone()
{
    auto pending = std::make_unique<PendingConflict>();
    // The outer optional tells whether the question has ended and the inner one holds the choice.
    // An empty inner value in a filled outer one means it ended without an answer.
    auto answer = std::make_shared<std::optional<std::optional<ConflictChoice>>>();
    // The lambda captures nothing, and its coroutine holds its own share of the slot. The queue
    // comes in by reference and is not touched after the wait, as it no longer exists by then.
    [](PendingConflict &queue, auto slot) -> QCoro::Task<void> {
        auto asking = queue.ask(ConflictPrompt{QStringLiteral("p"), SessionID("B"), std::nullopt, {}, kTask, {}});
        *slot = co_await asking;
    }(*pending, answer);
    // No wait is needed, as the coroutine runs at once up to its first suspension and has asked by
    // now.
    QVERIFY(pending->pendingConflict());
    // Destroys the queue while its question is open. The asker must then resume with no choice
    // instead of waiting for good.
    pending.reset();
    QTRY_VERIFY(answer->has_value());
    QCOMPARE(**answer, std::nullopt);
}

QTEST_MAIN(TestAppStoreConflicts)
#include "tst_appstoreconflicts.moc"
