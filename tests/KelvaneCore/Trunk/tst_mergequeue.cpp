/*
 * Drives MergeQueue through its public calls and checks which requests reach the integrator, when,
 * and with which broadcast updates. A fake integrator parks its calls on latches, so a test
 * decides when a merge ends and with what status. A recorder reads the update channel in a
 * coroutine and turns updates into text lines that are compared in order. Both make progress
 * through the event loop, so the tests enqueue, wait with QTRY macros for a call or line to
 * appear, answer the latch, and wait again.
 */
#include "Async/AsyncLatch.h"
#include "Trunk/MergeQueue.h"

#include <QtTest/QtTest>

#include <QCoro/QCoroTask>

using namespace kelvane;

namespace {

// Each integrator call waits until the test answers it; the calls are kept in order.
struct LatchIntegrator
{
    struct Call
    {
        ShipRequest request;
        AsyncLatch<ShipStatus> answer;
    };
    // Shared with the closures made by fn(), so calls recorded inside the queue show up here.
    std::shared_ptr<QList<Call>> calls = std::make_shared<QList<Call>>();

    [[nodiscard]] MergeQueue::Integrator fn() const
    {
        // The captures of a coroutine lambda live in the closure, not in the coroutine frame, so
        // calls is used only before the co_await. The latch is a local of the frame and stays
        // valid across the suspension.
        return [calls = calls](ShipRequest request) -> QCoro::Task<ShipStatus> {
            const AsyncLatch<ShipStatus> answer;
            // Appended before waiting, so an entry in the list means that the merge has started
            // and is still unanswered. Setting the stored copy of the latch releases the wait
            // below.
            calls->append(Call{request, answer});
            co_return co_await answer.wait();
        };
    }
    [[nodiscard]] QStringList chats() const
    {
        QStringList out;
        for (const Call &call : *calls)
            out.append(call.request.sessionID.rawValue());
        return out;
    }
};

// "<chat> <status text>" per update, in broadcast order.
struct Recorder
{
    std::shared_ptr<QStringList> lines = std::make_shared<QStringList>();
    std::function<void(const ShipUpdate &)> onUpdate;

    void listen(AsyncChannel<ShipUpdate>::Receiver updates)
    {
        // The task is dropped here; a QCoro coroutine runs on without its task object. It keeps a
        // pointer to onUpdate, so the Recorder must stay in place while updates can still arrive.
        read(std::move(updates), lines, &onUpdate);
    }
    // Static, so the coroutine holds no this: lines is kept alive by its own shared pointer, and
    // only the hook depends on the Recorder. An empty result from next() ends the loop.
    static QCoro::Task<void> read(AsyncChannel<ShipUpdate>::Receiver updates, std::shared_ptr<QStringList> lines,
                                  std::function<void(const ShipUpdate &)> *hook)
    {
        for (;;) {
            const std::optional<ShipUpdate> update = co_await updates.next();
            if (!update)
                co_return;
            // Recorded before the hook runs, so updates caused by the hook land after the one that
            // triggered it.
            lines->append(update->sessionID.rawValue() + u' ' + update->status.textForm());
            if (*hook)
                (*hook)(*update);
        }
    }
};

ShipRequest request(const char *chat, const char *target, const char *project = "p1")
{
    return ShipRequest{SessionID(QString::fromLatin1(chat)), ProjectID(QString::fromLatin1(project)),
                       GitRef(QString::fromLatin1(target)), IntegrationStrategy::squash};
}

} // namespace

class TestMergeQueue final : public QObject
{
    Q_OBJECT

private slots:
    void oneTargetInOrderWithPositions();
    void targetsDrainSideBySide();
    void refusesALiveChatWhateverItsTarget();
    void finalUpdateFreesTheChat();
    void withoutIntegratorEachFails();
    void changedTargetMovesTheRequest();
    void lateSubscriberSeesOnlyLaterUpdates();
};

void TestMergeQueue::oneTargetInOrderWithPositions()
{
    LatchIntegrator integrator;
    const auto queue = MergeQueue::create(integrator.fn());
    Recorder recorder;
    recorder.listen(queue->updates());
    QVERIFY(queue->enqueue(request("a", "main")));
    // Waiting until a has started fixes the order below: "a merging" is broadcast before b and c
    // are queued.
    QTRY_COMPARE(integrator.chats(), QStringList{"a"});
    // Queued behind the merging one, which counts among those ahead.
    QVERIFY(queue->enqueue(request("b", "main")));
    QVERIFY(queue->enqueue(request("c", "main")));
    QTRY_COMPARE(*recorder.lines,
                 (QStringList{"a queued(position: 0)", "a merging", "b queued(position: 1)", "c queued(position: 2)"}));
    integrator.calls->at(0).answer.set(ShipStatus::merged("111"));
    QTRY_COMPARE(integrator.chats(), (QStringList{"a", "b"}));
    // A conflict ends b's turn just as a merge would, and c starts next; one bad result must not
    // block the target.
    integrator.calls->at(1).answer.set(ShipStatus::conflicted({"x"}));
    QTRY_COMPARE(integrator.chats(), (QStringList{"a", "b", "c"}));
    integrator.calls->at(2).answer.set(ShipStatus::skipped("nothing to ship"));
    QTRY_VERIFY(!queue->isLive(SessionID("c")));
    // mid(4) drops the four lines already compared above.
    QCOMPARE(recorder.lines->mid(4), (QStringList{"a merged(commit: \"111\")", "b merging", "b conflicted([\"x\"])",
                                                  "c merging", "c skipped(\"nothing to ship\")"}));
    QVERIFY(queue->pending(ProjectID("p1"), GitRef("main")).isEmpty());
}

void TestMergeQueue::targetsDrainSideBySide()
{
    LatchIntegrator integrator;
    const auto queue = MergeQueue::create(integrator.fn());
    QVERIFY(queue->enqueue(request("a", "main")));
    QVERIFY(queue->enqueue(request("b", "release")));
    // The same branch name in another project is another target.
    QVERIFY(queue->enqueue(request("c", "main", "p2")));
    // No call has been answered yet, so three recorded calls mean three merges in flight at once.
    QTRY_COMPARE(integrator.chats().size(), 3);
    const QStringList chats = integrator.chats();
    // Compared as sets because the order in which separate targets start is not part of the
    // expectation.
    QCOMPARE(QSet<QString>(chats.cbegin(), chats.cend()), (QSet<QString>{"a", "b", "c"}));
    // No request is waiting behind these three, so answering them adds no call to the list while
    // the loop walks it.
    for (const LatchIntegrator::Call &call : *integrator.calls)
        call.answer.set(ShipStatus::merged("x"));
    QTRY_VERIFY(!queue->isLive(SessionID("a")) && !queue->isLive(SessionID("b")) && !queue->isLive(SessionID("c")));
}

void TestMergeQueue::refusesALiveChatWhateverItsTarget()
{
    LatchIntegrator integrator;
    const auto queue = MergeQueue::create(integrator.fn());
    Recorder recorder;
    recorder.listen(queue->updates());
    QVERIFY(queue->enqueue(request("a", "main")));
    QVERIFY(!queue->enqueue(request("a", "main")));
    // Liveness goes by chat alone: a different target does not make a second request acceptable.
    QVERIFY(!queue->enqueue(request("a", "release")));
    QTRY_COMPARE(integrator.chats(), QStringList{"a"});
    // The two refused requests are expected to leave no line of their own.
    QTRY_COMPARE(*recorder.lines, (QStringList{"a queued(position: 0)", "a merging"}));
    QVERIFY(queue->isLive(SessionID("a")));
    integrator.calls->at(0).answer.set(ShipStatus::merged("1"));
    QTRY_VERIFY(!queue->isLive(SessionID("a")));
}

void TestMergeQueue::finalUpdateFreesTheChat()
{
    LatchIntegrator integrator;
    const auto queue = MergeQueue::create(integrator.fn());
    Recorder recorder;
    int again = 0;
    // A subscriber that re-enqueues the chat on its final update succeeds.
    recorder.onUpdate = [&](const ShipUpdate &update) {
        // Any status other than queued or merging is final. The counter is touched only for final
        // updates, so the first one re-enqueues and the second, after the retry merges, does not;
        // without it the test would loop.
        if (update.status.kind() != ShipStatus::Kind::queued && update.status.kind() != ShipStatus::Kind::merging
            && again++ == 0)
            QVERIFY(queue->enqueue(request("a", "main")));
    };
    recorder.listen(queue->updates());
    QVERIFY(queue->enqueue(request("a", "main")));
    QTRY_COMPARE(integrator.calls->size(), 1);
    integrator.calls->at(0).answer.set(ShipStatus::failed("boom"));
    QTRY_COMPARE(integrator.calls->size(), 2);
    // The chat must already be free while its final update is being delivered, otherwise the
    // enqueue in the hook would be refused. mid(2) skips the first queued and merging lines.
    QCOMPARE(recorder.lines->mid(2), (QStringList{"a failed(\"boom\")", "a queued(position: 0)", "a merging"}));
    integrator.calls->at(1).answer.set(ShipStatus::merged("2"));
    QTRY_VERIFY(!queue->isLive(SessionID("a")));
}

void TestMergeQueue::withoutIntegratorEachFails()
{
    const auto queue = MergeQueue::create();
    Recorder recorder;
    recorder.listen(queue->updates());
    QVERIFY(queue->enqueue(request("a", "main")));
    QVERIFY(queue->enqueue(request("b", "main")));
    // b is behind a on the same target, so once b is done a is done too.
    QTRY_VERIFY(!queue->isLive(SessionID("b")));
    const QString failed = QStringLiteral("failed(\"merge queue has no integrator attached\")");
    // Both enqueue calls return before the event loop runs, so "b queued" comes ahead of "a
    // merging". A missing integrator still gives the full queued, merging, failed sequence.
    QTRY_COMPARE(*recorder.lines, (QStringList{"a queued(position: 0)", "b queued(position: 1)", "a merging",
                                           "a " + failed, "b merging", "b " + failed}));
}

void TestMergeQueue::changedTargetMovesTheRequest()
{
    LatchIntegrator integrator;
    const auto queue = MergeQueue::create(integrator.fn());
    const auto targets = std::make_shared<QHash<QString, QString>>(); // chat -> its ship target now
    // Shares the map by pointer, so an entry inserted later in the test is seen at the next
    // lookup. A chat without an entry gives nullopt, which here means its target is unchanged.
    queue->setRetarget([targets](const ShipRequest &r) -> std::optional<GitRef> {
        const auto found = targets->constFind(r.sessionID.rawValue());
        return found == targets->cend() ? std::nullopt : std::optional<GitRef>(GitRef(*found));
    });
    Recorder recorder;
    recorder.listen(queue->updates());
    QVERIFY(queue->enqueue(request("a", "main")));
    QVERIFY(queue->enqueue(request("r", "release")));
    QVERIFY(queue->enqueue(request("b", "main")));
    // a and r are merging on their own targets, while b waits behind a on main.
    QTRY_COMPARE(integrator.calls->size(), 2);
    // b now ships to release, where r is merging: it waits there, never beside r.
    targets->insert("b", "release");
    integrator.calls->at(0).answer.set(ShipStatus::merged("1")); // a, main
    // Queued again, behind r.
    QTRY_COMPARE(recorder.lines->count("b queued(position: 1)"), 2);
    QCOMPARE(integrator.calls->size(), 2);
    // pending() counts the merging request too: r and b make 2.
    QCOMPARE(queue->pending(ProjectID("p1"), GitRef("release")).size(), 2);
    QVERIFY(queue->pending(ProjectID("p1"), GitRef("main")).isEmpty());
    integrator.calls->at(1).answer.set(ShipStatus::merged("2")); // r, release
    QTRY_COMPARE(integrator.calls->size(), 3);
    // The integrator receives the new target, although b was enqueued for main.
    QCOMPARE(integrator.calls->at(2).request.target, GitRef("release"));
    QCOMPARE(integrator.calls->at(2).request.sessionID, SessionID("b"));
    integrator.calls->at(2).answer.set(ShipStatus::merged("3"));
    QTRY_VERIFY(!queue->isLive(SessionID("b")));
}

void TestMergeQueue::lateSubscriberSeesOnlyLaterUpdates()
{
    LatchIntegrator integrator;
    const auto queue = MergeQueue::create(integrator.fn());
    QVERIFY(queue->enqueue(request("a", "main")));
    // Once the call is recorded, a's queued and merging updates lie before the subscription below.
    QTRY_COMPARE(integrator.calls->size(), 1);
    Recorder recorder;
    recorder.listen(queue->updates());
    integrator.calls->at(0).answer.set(ShipStatus::merged("1"));
    // The whole list is compared, so a replayed queued or merging line would fail here.
    QTRY_COMPARE(*recorder.lines, QStringList{"a merged(commit: \"1\")"});
}

QTEST_MAIN(TestMergeQueue)
#include "tst_mergequeue.moc"
