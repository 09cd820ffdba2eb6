// Cues of the central store as the user meets them: sounds and the one alarm over several
// chats, and the unseen mark of a chat that finished while the user looked elsewhere.

#include "AppStoreFixture.h"
#include "Await.h"
#include "StoreChats.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;
using F = AppStoreFixture;
using Kind = AgentEvent::Kind;

namespace {

// The id is all that a later resolution() repeats, so both calls must be given the same string for
// the answer to meet its request.
ApprovalRequest cueApproval(const SessionID &chat, const QString &id)
{
    ApprovalRequest request;
    request.id = ApprovalID(id);
    request.sessionID = chat;
    request.toolName = QStringLiteral("Bash");
    request.createdAt = Timestamp(900);
    return request;
}

// Names no chat: the answer goes to the chat on whose backend it is released.
ApprovalResolved resolution(const QString &id)
{
    ApprovalResolved resolved;
    resolved.id = ApprovalID(id);
    resolved.decision = Decision::allow();
    resolved.decidedBy = QStringLiteral("mac-ui");
    resolved.decidedAt = Timestamp(950);
    return resolved;
}

// Two quiet chats, A and B, with every sound and alarm call in one log.
struct Cues
{
    // The chats are made before launch(), and the hooks are set after it, so the log holds nothing
    // from the start-up itself. Both hooks capture this, so a Cues must stay where it was built.
    Cues()
    {
        const Project project = f.makeProject(QStringLiteral("Repo"));
        for (const QString &id : {QStringLiteral("A"), QStringLiteral("B")})
            f.makeChat(project, id, S::interrupted, {F::userText(QStringLiteral("ask ") + id)});
        f.launch();
        // Every sound but done is logged as "blocked".
        f.store->setChatStatusSoundHook(
            [this](ChatStatusSound s) { heard.append(s == ChatStatusSound::done ? "done" : "blocked"); });
        f.store->setChatAlarmHook([this](bool on) { heard.append(on ? "alarm on" : "alarm off"); });
    }

    // Starts a run and returns only when the backend has it and the chat's row says running, so a
    // test can release events at once.
    std::shared_ptr<GatedBackend> run(const SessionID &id)
    {
        const auto backend = f.backends->backends.value(id);
        // Counted before the start, because a test may run the same chat again: with one run
        // behind it, the wait below needs two, where a check for any run would pass at once.
        const qsizetype runs = backend->runs.size();
        f.store->controller(id)->start(AgentInput::fromText(QStringLiteral("go on")));
        // QVERIFY leaves its function with a bare return, which a function with a result cannot
        // have, hence the lambda. A failed wait is recorded, but run() still goes on and returns
        // the backend.
        [&] { QVERIFY(F::waitFor([&] { return backend->runs.size() == runs + 1; })); }();
        [&] { QVERIFY(F::waitFor([&] { return f.store->summary(id)->status == S::running; })); }();
        return backend;
    }

    // The outcome is completed every time, so the reply's wording makes the difference: a
    // statement leaves the chat completed, while a closing question leaves it awaiting input. The
    // reply has to come before the finish, and end() last.
    void finish(const std::shared_ptr<GatedBackend> &backend, const QString &reply)
    {
        backend->release(Kind::assistantText(TextChunk{QStringLiteral("a-") + reply, reply, false, std::nullopt}));
        RunFinished finished;
        finished.outcome = RunFinished::Outcome::completed;
        backend->release(Kind::runFinished(finished));
        backend->end();
    }

    AppStoreFixture f;
    QStringList heard;
};

} // namespace

class TestAppStoreCues final : public QObject
{
    Q_OBJECT

private slots:
    void oneAlarmForSeveralBlockedChats();
    void aChatDoneWhileAwayIsMarkedUnseen();
    void theDoneMarkRingsAndEndsTheAlarm();
};

void TestAppStoreCues::oneAlarmForSeveralBlockedChats()
{
    Cues c;
    const auto a = c.run(kA);
    const auto b = c.run(kB);
    QCOMPARE(c.heard, QStringList());

    // A's request is awaited before B's is released, which fixes the order in the log: the alarm
    // and the first "blocked" belong to A, the second "blocked" to B. The alarm hook is not called
    // again when a second chat joins.
    a->release(Kind::approvalRequested(cueApproval(kA, QStringLiteral("AP-A"))));
    QVERIFY(F::waitFor([&] { return c.f.store->summary(kA)->pendingApprovalCount == 1; }));
    b->release(Kind::approvalRequested(cueApproval(kB, QStringLiteral("AP-B"))));
    QVERIFY(F::waitFor([&] { return c.f.store->summary(kB)->pendingApprovalCount == 1; }));
    QCOMPARE(c.heard, (QStringList{"alarm on", "blocked", "blocked"}));
    QCOMPARE(c.f.store->alarmingSessions(), (QSet<SessionID>{kA, kB}));

    // Answered, the agent runs on: quiet again, without a sound; the alarm stays for B.
    a->release(Kind::approvalResolved(resolution(QStringLiteral("AP-A"))));
    QVERIFY(F::waitFor([&] { return c.f.store->summary(kA)->pendingApprovalCount == 0; }));
    QCOMPARE(c.f.store->alarmingSessions(), QSet<SessionID>{kB});
    b->release(Kind::approvalResolved(resolution(QStringLiteral("AP-B"))));
    // The alarm goes off with the last blocked chat, and no "done" follows, since neither run has
    // finished.
    QVERIFY(F::waitFor([&] { return c.f.store->alarmingSessions().isEmpty(); }));
    QCOMPARE(c.heard, (QStringList{"alarm on", "blocked", "blocked", "alarm off"}));
}

void TestAppStoreCues::aChatDoneWhileAwayIsMarkedUnseen()
{
    Cues c;
    // B is opened so that A finishes out of sight; the mark depends on which chat is open when the
    // run ends.
    c.f.store->setOpenSessionID(kB);
    await(c.f.store->waitForOpenLoad());

    c.finish(c.run(kA), QStringLiteral("The parser is faster now and every test passes."));
    QVERIFY(F::waitFor([&] { return c.f.store->summary(kA)->unseenCompletion; }));
    QCOMPARE(c.f.store->summary(kA)->disposition, std::optional(TurnDisposition::completed));
    // The mark is checked in the stored record as well as in the row, here and after each change
    // below.
    QVERIFY(c.f.storedChat(QStringLiteral("A"))->unseenCompletion);
    QCOMPARE(c.heard, QStringList{"done"});

    // A new run takes the mark away; the next completion brings it back.
    const auto again = c.run(kA);
    QVERIFY(F::waitFor([&] { return !c.f.store->summary(kA)->unseenCompletion; }));
    QVERIFY(!c.f.storedChat(QStringLiteral("A"))->unseenCompletion);
    c.finish(again, QStringLiteral("Done with the rollback too."));
    QVERIFY(F::waitFor([&] { return c.f.store->summary(kA)->unseenCompletion; }));

    // Seen once opened.
    c.f.store->setOpenSessionID(kA);
    await(c.f.store->waitForOpenLoad());
    QVERIFY(!c.f.store->summary(kA)->unseenCompletion);
    QVERIFY(!c.f.storedChat(QStringLiteral("A"))->unseenCompletion);
    QVERIFY(!c.f.store->openSession()->unseenCompletion);

    // A chat that finishes while open is not marked.
    c.finish(c.run(kA), QStringLiteral("All set."));
    QVERIFY(F::waitFor([&] { return c.f.store->summary(kA)->disposition == TurnDisposition::completed; }));
    // A mark that must not come cannot be waited for, so a late one gets a moment to show up
    // before the checks.
    QTest::qWait(20);
    QVERIFY(!c.f.store->summary(kA)->unseenCompletion);
    QVERIFY(!c.f.storedChat(QStringLiteral("A"))->unseenCompletion);
}

// A run that ends in a question raises the alarm just as an open approval does, and marking the
// chat done ends it without any answer.
void TestAppStoreCues::theDoneMarkRingsAndEndsTheAlarm()
{
    Cues c;
    const auto a = c.run(kA);
    c.finish(a, QStringLiteral("Should I also update the docs?"));
    QVERIFY(F::waitFor([&] { return c.f.store->summary(kA)->disposition == TurnDisposition::awaitingInput; }));
    QCOMPARE(c.heard, (QStringList{"alarm on", "blocked"}));

    await(c.f.store->markSessionDone(kA));
    // The order matters here: the alarm falls silent before the done sound plays.
    QCOMPARE(c.heard, (QStringList{"alarm on", "blocked", "alarm off", "done"}));
    QVERIFY(c.f.store->alarmingSessions().isEmpty());
    QCOMPARE(c.f.store->summary(kA)->statusLabel(), QStringLiteral("Done"));
}

QTEST_GUILESS_MAIN(TestAppStoreCues)
#include "tst_appstorecues.moc"
