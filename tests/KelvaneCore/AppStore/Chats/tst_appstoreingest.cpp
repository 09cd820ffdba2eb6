// Agent events in the central store: what each event does to the chat's row, the open chat and
// the phones, the classification of a finished turn with what follows it, and naming.

#include "AppStoreFixture.h"
#include "AppStoreRepo.h"
#include "Await.h"
#include "Intelligence/HeuristicTitle.h"
#include "Intelligence/Intelligence.h"
#include "Settings/SettingsKeys.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;
using F = AppStoreFixture;
using Kind = AgentEvent::Kind;

namespace {

// Only the outcome is set; the payload's other fields keep their defaults. Called without an
// argument it makes the end of a completed run.
Kind finished(RunFinished::Outcome outcome = RunFinished::Outcome::completed)
{
    RunFinished payload;
    payload.outcome = outcome;
    return Kind::runFinished(payload);
}

// The request's ID is fixed at AP1, so a test that needs two requests open at once has to give the
// second its own ID. The session ID comes from the caller and should be that of the chat whose
// backend releases the event.
ApprovalRequest bashApproval(const SessionID &id)
{
    ApprovalRequest request;
    request.id = ApprovalID(QStringLiteral("AP1"));
    request.sessionID = id;
    request.toolName = QStringLiteral("Bash");
    return request;
}

// A store with one project and a created chat whose first run is open; the test releases the
// backend's events.
struct RunningChat
{
    // Runs the steps in the order they depend on each other: the project is saved and loaded, the
    // intelligence is set, and then the chat is created from the loaded project. When it returns,
    // the backend has one open run and, unless the message is empty, the controller's transcript
    // holds the user's text. Tests may therefore count events from a known start.
    explicit RunningChat(const QString &message = QStringLiteral("make the parser faster"),
                         std::optional<ProjectSandbox> sandbox = std::nullopt)
    {
        // The project is saved a second time because the sandbox is set on the returned copy. The
        // load that follows has to come after this save, or the store would list the project
        // without its sandbox.
        Project made = f.makeProject(QStringLiteral("app"));
        made.sandbox = sandbox;
        await(f.sqlite->saveProject(made));
        await(f.store->loadProjects());
        project = *f.store->project(made.id());
        // Set before the chat is created, because creation with a first message already asks for a
        // title and that question has to reach this object.
        f.store->setIntelligence(intelligence);
        id = await(f.store->createSession({project, QStringLiteral("calm-river-otter"), message, std::nullopt,
                                           std::nullopt, std::nullopt, false}));
        // The backend is looked up by the new chat's ID, so this can only come after createSession
        // has finished. The waits below use the pointer at once.
        backend = f.backends->backends.value(id);
        QVERIFY(F::waitFor([&] { return !backend->runs.isEmpty(); }));
        // The first message is in the chat's history before the test releases anything.
        QVERIFY(F::waitFor([&] {
            for (const AgentEvent &event : f.store->controller(id)->transcriptSoFar()) {
                if (event.kind().is(AgentEvent::Kind::Case::userText))
                    return true;
            }
            // Reached when no user text was found. With a message this is false and the wait goes
            // on; with an empty message no such event is expected, so it is true and the wait ends
            // at once.
            return message.isEmpty();
        }));
    }

    // Asks the store on each call, so the result is null once the chat is deleted. A test that
    // needs the controller after that has to take its own copy first.
    [[nodiscard]] std::shared_ptr<SessionController> controller() const { return f.store->controller(id); }
    // Dereferences the store's optional, so the chat must still have a row. It is read anew on
    // each call, which lets the waiting lambdas see later changes.
    [[nodiscard]] SessionSummary row() const { return *f.store->summary(id); }

    // The agent's reply, then the end of the run (a new run is started by the next message).
    void reply(const QString &text, RunFinished::Outcome outcome = RunFinished::Outcome::completed)
    {
        // The message ID is made from the text ("Done." becomes "a-Done."), so two replies with
        // different words in one chat are two messages. The false marks a whole text; the
        // streaming tests pass true for a fragment.
        backend->release(Kind::assistantText(TextChunk{QStringLiteral("a-") + text, text, false, std::nullopt}));
        // The end of the run is released after the text, since the finished turn is judged by the
        // reply that came before it. Closing the run comes last; tests wait for isRunActive() to
        // turn false before they send the next message.
        backend->release(finished(outcome));
        backend->end();
    }

    // Declared first because the initialiser of project below calls it, and members are
    // initialised in the order of their declaration.
    AppStoreFixture f;
    std::shared_ptr<GatedIntelligence> intelligence = std::make_shared<GatedIntelligence>();
    // The placeholder gives the member a value until the constructor body assigns the real
    // project. It is also stored by the fixture, so the store ends up with two projects, which the
    // dashboard test counts.
    Project project = f.makeProject(QStringLiteral("placeholder"));
    SessionID id;
    std::shared_ptr<GatedBackend> backend;
};

} // namespace

// Each test builds its own store, so no state passes from one to the next. The usual course is to
// release events through the gated backend, wait with waitFor until their effect shows, and then
// compare the row, the controller's session, the open chat and the logs of the fake services.
// Where the expected result is that nothing happens there is no effect to wait for, so a short
// fixed wait gives an unwanted one time to appear.
class TestAppStoreIngest final : public QObject
{
    Q_OBJECT

private slots:
    void eventsReachRowPhonesAndOpenChat();
    void toolInputDeltasLeaveTheOpenChatAlone();
    void streamedEventsAreAnnouncedOncePerFrame();
    void rateLimitOfAnyChatIsKept();
    void completedTurnOfACompletedRun_data();
    void completedTurnOfACompletedRun();
    void blankReplyIsNotClassified();
    void aTurnOfToolCallsAlone_data();
    void aTurnOfToolCallsAlone();
    void aStoppedTurnReadsInterrupted();
    void overlappingClassificationsRunOneAfterAnother();
    void aUserRenameDuringNamingIsKept();
    void weakFirstMessageIsRenamedOnceAfterARun();
    void theEndOfARunSendsTheDashboardToPhones();
    void eventsOfARemovedControllerAreIgnored();
    void summariesNeverAnnounceAnEventNotSent();
};

// Follows one approval request through the store and checks its effects together: the count in the
// row, the lines sent to phones, and the open chat's approvals, transcript and record.
void TestAppStoreIngest::eventsReachRowPhonesAndOpenChat()
{
    RunningChat c;
    c.f.store->setOpenSessionID(c.id);
    // The open chat is loaded asynchronously. Without this wait the comparisons with the open
    // transcript could run against a load still under way.
    await(c.f.store->waitForOpenLoad());
    c.f.remote->log.clear();

    c.backend->release(Kind::approvalRequested(bashApproval(c.id)));
    QVERIFY(F::waitFor([&] { return c.f.store->openApprovals().size() == 1; }));
    QCOMPARE(c.row().pendingApprovalCount, 1);
    // Filtering by the chat's ID leaves the lines about this chat, and the last three are compared
    // in order: the event first, then the request, then the changed row. The row's line already
    // carries the new status and approvals=1, so it was made after the request was applied.
    const QStringList lines = c.f.remote->log.filter(c.id.rawValue());
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList{QStringLiteral("events %1 approvalRequested").arg(c.id.rawValue()),
                          QStringLiteral("approvalRequested %1").arg(c.id.rawValue()),
                          QStringLiteral("sessionUpdated %1 Make The Parser Faster awaitingApproval approvals=1")
                              .arg(c.id.rawValue())}));
    // Whole lists are compared, so an event lost, doubled or out of order on either side would
    // fail here.
    QCOMPARE(c.f.store->openTranscript(), c.controller()->transcriptSoFar());
    QCOMPARE(c.f.store->openSession(), std::optional(c.controller()->session()));
}

// A fragment of a tool's input is passed on to phones but must not touch the open transcript. The
// test takes the transcript and its version after a text fragment has arrived, releases the input
// fragment and expects both unchanged.
void TestAppStoreIngest::toolInputDeltasLeaveTheOpenChatAlone()
{
    RunningChat c;
    c.f.store->setOpenSessionID(c.id);
    await(c.f.store->waitForOpenLoad());
    c.backend->release(Kind::assistantText(TextChunk{QStringLiteral("m"), QStringLiteral("Looking"), true, std::nullopt}));
    // The first message and the fragment.
    QVERIFY(F::waitFor([&] { return c.f.store->openTranscript().size() == 2; }));
    const QList<AgentEvent> shown = c.f.store->openTranscript();
    // The version is kept besides the list because an equal list would not reveal a needless
    // refresh, while a raised version does.
    const qint64 version = c.f.store->openTranscriptVersion();
    c.f.remote->log.clear();

    c.backend->release(Kind::toolCallInputDelta(ToolInputDelta{QStringLiteral("call-1"), QStringLiteral("{\"pa")}));
    // The open chat shows no sign of this event, so its line in the phones' log serves as proof
    // that the store has handled it.
    QVERIFY(F::waitFor([&] { return !c.f.remote->log.filter(QStringLiteral("toolCallInputDelta")).isEmpty(); }));
    QTest::qWait(30);
    QCOMPARE(c.f.store->openTranscript(), shown);
    QCOMPARE(c.f.store->openTranscriptVersion(), version);
    // Leaving the open chat alone does not mean the event is dropped: the row is still announced
    // to phones.
    QVERIFY(!c.f.remote->log.filter(QStringLiteral("sessionUpdated")).isEmpty());
}

void TestAppStoreIngest::summariesNeverAnnounceAnEventNotSent()
{
    // The end of a turn waits for the worktree's figures while the chat's record takes the
    // events behind it: the announcement after it names that turn's end, not the later ones.
    RepoStore r;
    const SessionID id =
        await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QStringLiteral("go")}));
    const std::shared_ptr<GatedBackend> backend = r.f.backends->backends.value(id);
    QVERIFY(F::waitFor([&] { return !backend->runs.isEmpty(); }));
    // Phones have to be level with the controller before the turn ends. Only then is the next
    // number to be sent the number of the turn's end, as computed below.
    QVERIFY(F::waitFor([&] { return r.f.remote->broadcastSeq.value(id) == r.controller(id)->session().lastSeq; }));
    // The hold has to be in place before the turn's end is released, or the figures could be
    // delivered before the later events pile up behind it.
    r.f.worktrees->holdStatus();
    backend->release(Kind::turnCompleted({}));
    for (int i = 0; i < 3; ++i)
        backend->release(Kind::assistantText(TextChunk{QStringLiteral("m%1").arg(i), QStringLiteral("more"), false, std::nullopt}));
    QVERIFY(F::waitFor([&] { return r.f.worktrees->statusWaiting() == 1; }));
    // The turn's end is still held, so it is one past the last number sent. If phones stand at 5,
    // the turn's end is 6 and the three texts behind it are 7, 8 and 9.
    const quint64 turnEnd = r.f.remote->broadcastSeq.value(id) + 1;
    // The controller must have run three events ahead before the figures are released. Otherwise a
    // summary would have no later number to name by mistake, and the test would prove nothing.
    QVERIFY(F::waitFor([&] { return r.controller(id)->session().lastSeq == turnEnd + 3; }));
    r.f.worktrees->releaseStatus();
    QVERIFY(F::waitFor([&] { return r.f.remote->broadcastSeq.value(id) == turnEnd + 3; }));
    // The list of summaries that ran ahead is also empty when no summary was sent, so this check
    // is what gives the next one its meaning.
    QVERIFY(!r.f.remote->summaries.isEmpty());
    QCOMPARE(r.f.remote->summariesAhead.size(), 0);
}

// A fast stream changes the row and the open record at once and announces them at most once per
// frame; a change of the chat's state is announced with the event that made it.
void TestAppStoreIngest::streamedEventsAreAnnouncedOncePerFrame()
{
    RunningChat c;
    c.f.store->setOpenSessionID(c.id);
    await(c.f.store->waitForOpenLoad());
    // The transcript already holds the first message, so the forty events are counted on top of
    // this size.
    const qsizetype shown = c.f.store->openTranscript().size();
    QSignalSpy rows(c.f.store.get(), &AppStore::summariesChanged);
    QSignalSpy records(c.f.store.get(), &AppStore::openSessionChanged);
    constexpr int kEvents = 40;
    // Even numbers start a tool call and odd ones add a text fragment, twenty of each. The
    // fragments share one message ID, yet each counts as an event of its own in the open
    // transcript.
    for (int i = 0; i < kEvents; ++i)
        c.backend->release(i % 2 ? Kind::assistantText(TextChunk{QStringLiteral("m"), QStringLiteral("word "), true,
                                                                 std::nullopt})
                                 : Kind::toolCallStarted(ToolCall{QStringLiteral("call-%1").arg(i), QStringLiteral("Read"),
                                                                  JSONValue::object({}), std::nullopt}));
    QVERIFY(F::waitFor([&] { return c.f.store->openTranscript().size() == shown + kEvents; }));
    QCOMPARE(c.f.store->openSession(), std::optional(c.controller()->session()));
    // The expected row is built from the controller's session and its pending approvals, so this
    // shows that the row is current even where its announcement may still be held back.
    QCOMPARE(c.row(), SessionSummary(c.controller()->session(), c.controller()->snapshot().pendingApprovals));
    QVERIFY(F::waitFor([&] { return records.count() > 0; }));
    // Gives announcements still held back time to arrive, so that they are counted here and not
    // mistaken below for the one the approval causes.
    QTest::qWait(40);
    // With forty events the bound is 40 / 4 = 10, so at most nine signals may have been sent. One
    // signal per event would give forty and fail clearly.
    QVERIFY(records.count() < kEvents / 4);
    QVERIFY(rows.count() < kEvents / 4);

    const int announced = rows.count();
    c.backend->release(Kind::approvalRequested(bashApproval(c.id)));
    QVERIFY(F::waitFor([&] { return c.f.store->openApprovals().size() == 1; }));
    // Exactly one more signal: the request is announced neither late nor a second time by a
    // held-back announcement.
    QCOMPARE(rows.count(), announced + 1);
    QCOMPARE(c.row().pendingApprovalCount, 1);
    QCOMPARE(c.f.store->openSession(), std::optional(c.controller()->session()));
}

// The chat is never opened here, so the limit has to be kept whichever chat reports it.
void TestAppStoreIngest::rateLimitOfAnyChatIsKept()
{
    RunningChat c;
    QSignalSpy changed(c.f.store.get(), &AppStore::latestRateLimitChanged);
    RateLimit limit;
    limit.status = QStringLiteral("allowed_warning");
    limit.rateLimitType = QStringLiteral("five_hour");
    c.backend->release(Kind::rateLimit(limit));
    QVERIFY(F::waitFor([&] { return c.f.store->latestRateLimit().has_value(); }));
    QCOMPARE(*c.f.store->latestRateLimit(), limit);
    // The same limit a second time is no change, so the signal count has to stay at 1. Nothing
    // marks its arrival, hence the fixed wait.
    c.backend->release(Kind::rateLimit(limit));
    QTest::qWait(30);
    QCOMPARE(changed.count(), 1);
}

// Follow-up work needs both a disposition of completed and a run that completed. The last row
// separates the two: its reply reads as done, but the run ran out of turns, so the chat is marked
// completed and nothing is released.
void TestAppStoreIngest::completedTurnOfACompletedRun_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<RunFinished::Outcome>("outcome");
    QTest::addColumn<TurnDisposition>("disposition");
    QTest::addColumn<bool>("followUps");

    QTest::newRow("done, completed run") << "All tests pass now." << RunFinished::Outcome::completed
                                         << TurnDisposition::completed << true;
    QTest::newRow("asks the user") << "Should I also update the docs?" << RunFinished::Outcome::completed
                                   << TurnDisposition::awaitingInput << false;
    QTest::newRow("done, out of turns") << "Ran out of turns." << RunFinished::Outcome::maxTurns
                                        << TurnDisposition::completed << false;
}

void TestAppStoreIngest::completedTurnOfACompletedRun()
{
    QFETCH(QString, reply);
    QFETCH(RunFinished::Outcome, outcome);
    QFETCH(TurnDisposition, disposition);
    QFETCH(bool, followUps);

    // With a sandbox enabled, a completed turn has a container to tear down, so the teardown log
    // can tell the rows with follow-ups from those without.
    ProjectSandbox sandbox;
    sandbox.enabled = true;
    RunningChat c(QStringLiteral("make the parser faster"), sandbox);
    c.reply(reply, outcome);
    QVERIFY(F::waitFor([&] { return c.row().disposition == disposition; }));
    QVERIFY(F::waitFor([&] { return !c.f.store->controller(c.id)->isRunActive(); }));
    // The follow-ups come after the disposition. The release of the locks is the later of the two,
    // so waiting for it covers the teardown as well.
    if (followUps)
        QVERIFY(F::waitFor([&] { return !c.f.locks->log.filter(QStringLiteral("releaseCompleted")).isEmpty(); }));
    // For the rows without follow-ups this is the time in which a wrong one would show; for the
    // first row it would show a repeated one.
    QTest::qWait(50);
    QCOMPARE(c.f.store->controller(c.id)->session().lastTurnDisposition, std::optional(disposition));
    // Sandbox release, then locks; the chat is outside the Control folder, so nothing ships.
    const QStringList expectedContainers =
        followUps ? QStringList{QStringLiteral("teardown ") + c.id.rawValue()} : QStringList{};
    QCOMPARE(c.f.containers->log.filter(QStringLiteral("teardown")), expectedContainers);
    const QStringList expectedLocks =
        followUps ? QStringList{QStringLiteral("releaseCompleted ") + c.id.rawValue()} : QStringList{};
    QCOMPARE(c.f.locks->log.filter(QStringLiteral("releaseCompleted")), expectedLocks);
    QVERIFY(c.f.trunk->log.filter(QStringLiteral("enqueue")).isEmpty());
}

// The reply is made of spaces and a line break only. The run itself completed, so it is the blank
// text that keeps the disposition empty, the provider unasked and the locks held.
void TestAppStoreIngest::blankReplyIsNotClassified()
{
    RunningChat c;
    c.reply(QStringLiteral("  \n "));
    QVERIFY(F::waitFor([&] { return c.row().status == S::awaitingInput; }));
    QTest::qWait(30);
    QVERIFY(!c.row().disposition);
    QVERIFY(c.intelligence->asked.filter(QStringLiteral("classify")).isEmpty());
    QVERIFY(c.f.locks->log.filter(QStringLiteral("releaseCompleted")).isEmpty());
}

// A turn that made tool calls and wrote no reply asked nothing: a completed run of it is done
// (the row, the open chat's record that the summary card reads, and what follows a completed
// turn), without a question to the provider. Without a tool call, or with a run cut short,
// nothing tells that the work is over.
void TestAppStoreIngest::aTurnOfToolCallsAlone_data()
{
    QTest::addColumn<bool>("toolCall");
    QTest::addColumn<RunFinished::Outcome>("outcome");
    QTest::addColumn<std::optional<TurnDisposition>>("disposition");
    // The label shows how the row reads to the user: a completed disposition gives "Done", while
    // an empty one leaves the plain "Awaiting input".
    QTest::addColumn<QString>("label");

    QTest::newRow("tool calls, completed run") << true << RunFinished::Outcome::completed
                                               << std::optional(TurnDisposition::completed) << "Done";
    QTest::newRow("tool calls, out of turns") << true << RunFinished::Outcome::maxTurns
                                              << std::optional<TurnDisposition>() << "Awaiting input";
    QTest::newRow("no tool call, no reply") << false << RunFinished::Outcome::completed
                                            << std::optional<TurnDisposition>() << "Awaiting input";
}

void TestAppStoreIngest::aTurnOfToolCallsAlone()
{
    QFETCH(bool, toolCall);
    QFETCH(RunFinished::Outcome, outcome);
    QFETCH(std::optional<TurnDisposition>, disposition);
    QFETCH(QString, label);

    ProjectSandbox sandbox;
    sandbox.enabled = true;
    RunningChat c(QStringLiteral("make the parser faster"), sandbox);
    c.f.store->setOpenSessionID(c.id);
    await(c.f.store->waitForOpenLoad());
    if (toolCall) {
        const ToolCall edit{QStringLiteral("t1"), QStringLiteral("Edit"),
                            JSONValue::object({{QStringLiteral("file_path"), QStringLiteral("parser.py")}}), std::nullopt};
        c.backend->release(Kind::toolCallStarted(edit));
        c.backend->release(Kind::toolCallCompleted(edit));
    }
    c.backend->release(finished(outcome));
    c.backend->end();
    // The status is awaitingInput in each of the rows, also after the run that ran out of turns.
    // It says nothing about the disposition, which is waited for separately.
    QVERIFY(F::waitFor([&] { return !c.controller()->isRunActive() && c.row().status == S::awaitingInput; }));
    if (disposition)
        QVERIFY(F::waitFor([&] { return c.row().disposition == disposition; }));
    // Where no disposition is expected this holds at once, so the fixed wait below is what would
    // catch one set late.
    QVERIFY(F::waitFor([&] { return c.f.store->openSession()->lastTurnDisposition == disposition; }));
    QTest::qWait(30);
    QCOMPARE(c.row().disposition, disposition);
    QCOMPARE(c.row().statusLabel(), label);
    QCOMPARE(c.controller()->session().lastTurnDisposition, disposition);
    // Read straight from the database, so a disposition kept only in memory would fail here.
    QCOMPARE(await(c.f.sqlite->loadSession(c.id))->lastTurnDisposition, disposition);
    QVERIFY(c.intelligence->asked.filter(QStringLiteral("classify")).isEmpty());
    // Exact counts are compared, so a teardown or a release done twice fails just as a missing one
    // does.
    const qsizetype followUps = disposition ? 1 : 0;
    QCOMPARE(c.f.containers->log.filter(QStringLiteral("teardown")).size(), followUps);
    QCOMPARE(c.f.locks->log.filter(QStringLiteral("releaseCompleted")).size(), followUps);
}

// A turn the user stopped is no completed turn, whatever its last words: the row, the header's
// record and the summary card say so, and the next message runs again.
void TestAppStoreIngest::aStoppedTurnReadsInterrupted()
{
    RunningChat c;
    // Replaces the gated object for the rest of the test. It must not turn the stopped turn into a
    // completed one, and it has to judge "Finished." as completed in the second run.
    c.f.store->setIntelligence(std::make_shared<HeuristicIntelligence>());
    c.f.store->setOpenSessionID(c.id);
    await(c.f.store->waitForOpenLoad());
    // The words alone would read as done, so only the outcome of the run can keep the chat from
    // being marked completed.
    c.reply(QStringLiteral("All tests pass now."), RunFinished::Outcome::interrupted);
    QVERIFY(F::waitFor([&] { return !c.controller()->isRunActive(); }));
    QVERIFY(F::waitFor([&] { return c.f.store->openSummary().contains(QStringLiteral("Interrupted")); }));
    QTest::qWait(30);
    QCOMPARE(c.row().status, S::interrupted);
    QCOMPARE(c.row().statusLabel(), QStringLiteral("Interrupted"));
    QVERIFY(!c.row().disposition);
    QCOMPARE(c.f.store->openSession()->status, S::interrupted);
    QVERIFY(!c.controller()->session().lastTurnDisposition);
    QCOMPARE(await(c.f.sqlite->loadSession(c.id))->status, S::interrupted);
    QVERIFY(!c.f.store->openSummary().contains(QStringLiteral("Replied to your message")));
    QVERIFY(c.f.locks->log.filter(QStringLiteral("releaseCompleted")).isEmpty());

    await(c.controller()->sendInput(AgentInput::fromText(QStringLiteral("go on"))));
    QVERIFY(F::waitFor([&] { return c.backend->runs.size() == 2; }));
    // The controller's session is running as soon as the second run is open, while the row follows
    // through the store and is therefore waited for.
    QCOMPARE(c.controller()->session().status, S::running);
    QVERIFY(F::waitFor([&] { return c.row().status == S::running; }));
    c.reply(QStringLiteral("Finished."));
    QVERIFY(F::waitFor([&] { return c.row().disposition == TurnDisposition::completed; }));
    QCOMPARE(c.row().statusLabel(), QStringLiteral("Done"));
}

// The first classification is left unanswered while a second run ends. The second question may be
// asked only after the first is answered, which keeps the answers in the order of the turns.
void TestAppStoreIngest::overlappingClassificationsRunOneAfterAnother()
{
    RunningChat c;
    // Closed before the first reply, so that its classification waits until the test answers it.
    c.intelligence->gateClassifications = true;
    c.reply(QStringLiteral("Which file should I start with?"));
    QVERIFY(F::waitFor([&] { return c.intelligence->waitingClassifications() == 1; }));

    // A second run ends while the first answer is still out.
    QVERIFY(F::waitFor([&] { return !c.controller()->isRunActive(); }));
    await(c.controller()->sendInput(AgentInput::fromText(QStringLiteral("start with main.cpp"))));
    QVERIFY(F::waitFor([&] { return c.backend->runs.size() == 2; }));
    c.reply(QStringLiteral("Done with main.cpp."));
    // Both ends of run have been applied (their broadcast follows the hand-over to classification).
    QVERIFY(F::waitFor([&] { return c.f.remote->log.filter(QStringLiteral(" runFinished")).size() == 2; }));
    // Time for a second question to be asked too early; the next two checks would then find it.
    QTest::qWait(30);
    QCOMPARE(c.intelligence->asked.filter(QStringLiteral("classify")).size(), 1);
    QCOMPARE(c.intelligence->waitingClassifications(), 1);

    // The older answer cannot overwrite the newer one: the second classification waits its turn.
    c.intelligence->answerClassification(TurnDisposition::awaitingInput);
    // The count goes from one to none and back to one when the second question is asked. The list
    // below shows which questions were asked and in what order.
    QVERIFY(F::waitFor([&] { return c.intelligence->waitingClassifications() == 1; }));
    QCOMPARE(c.intelligence->asked.filter(QStringLiteral("classify")),
             (QStringList{"classify Which file should I start with?", "classify Done with main.cpp."}));
    c.intelligence->answerClassification(TurnDisposition::completed);
    QVERIFY(F::waitFor([&] { return c.row().disposition == TurnDisposition::completed; }));
    QCOMPARE(c.controller()->session().lastTurnDisposition, std::optional(TurnDisposition::completed));
}

// The naming question is out when the user renames the chat, and its answer arrives afterwards.
// The late answer must not replace the user's title.
void TestAppStoreIngest::aUserRenameDuringNamingIsKept()
{
    AppStoreFixture f;
    auto intelligence = std::make_shared<GatedIntelligence>();
    // The gate has to be closed before the chat is created, because creation asks for the name.
    // That is why the chat is built by hand here and not with RunningChat, whose gate is open.
    intelligence->gateNames = true;
    f.store->setIntelligence(intelligence);
    const Project project = f.makeProject(QStringLiteral("app"));
    const SessionID id = await(f.store->createSession({project, QStringLiteral("calm-river-otter"),
                                                       QStringLiteral("make the parser faster"), std::nullopt,
                                                       std::nullopt, std::nullopt, false}));
    QVERIFY(F::waitFor([&] { return intelligence->waitingNames() == 1; }));
    await(f.store->controller(id)->rename(QStringLiteral("Parser speed-up")));
    intelligence->answerName(QStringLiteral("Faster Parser"));
    QTest::qWait(30);
    QCOMPARE(f.store->controller(id)->session().title, QStringLiteral("Parser speed-up"));
}

void TestAppStoreIngest::weakFirstMessageIsRenamedOnceAfterARun()
{
    // The provider has no title for it: the chat is named by the heuristic.
    RunningChat c(QStringLiteral("continue"));
    QVERIFY(F::waitFor([&] { return c.controller()->session().title == HeuristicTitle::fromMessage("continue"); }));
    // Closed only after the heuristic title is in place, so the first naming is not held up and
    // the next question waiting is the one asked after the run.
    c.intelligence->gateNames = true;

    c.reply(QStringLiteral("Finished the migration."));
    QVERIFY(F::waitFor([&] { return c.intelligence->waitingNames() == 1; }));
    c.intelligence->answerName(QStringLiteral("Database migration"));
    QVERIFY(F::waitFor([&] { return c.row().title == QStringLiteral("Database migration"); }));

    // A second run's end asks nothing more.
    QVERIFY(F::waitFor([&] { return !c.controller()->isRunActive(); }));
    await(c.controller()->sendInput(AgentInput::fromText(QStringLiteral("and the rollback"))));
    QVERIFY(F::waitFor([&] { return c.backend->runs.size() == 2; }));
    c.reply(QStringLiteral("Rollback added."));
    // The second classification question shows that the end of the second run has been handled, so
    // a repeated naming would have had its cause by now.
    QVERIFY(F::waitFor([&] { return c.intelligence->asked.filter(QStringLiteral("classify")).size() == 2; }));
    QTest::qWait(30);
    QCOMPARE(c.intelligence->asked.filter(QStringLiteral("rename")).size(), 1);
}

void TestAppStoreIngest::theEndOfARunSendsTheDashboardToPhones()
{
    RunningChat c;
    c.f.remote->log.clear();
    c.backend->release(Kind::assistantText(TextChunk{QStringLiteral("a-1"), QStringLiteral("Working"), true, std::nullopt}));
    QVERIFY(F::waitFor([&] { return !c.f.remote->log.filter(QStringLiteral("assistantText")).isEmpty(); }));
    // A text fragment in the middle of a run reaches phones without a dashboard; it is the end of
    // the run that sends one.
    QVERIFY(c.f.remote->dashboards.isEmpty());

    c.reply(QStringLiteral("Done."));
    QVERIFY(F::waitFor([&] { return c.f.remote->dashboards.size() == 1; }));
    // This refers to an element of the list itself. It is read only before the second run, because
    // a growing list may move its elements.
    const DashboardSnapshot &sent = c.f.remote->dashboards.first();
    // Two projects (the fixture's placeholder too), the one chat with its first message.
    QCOMPARE(sent.counts.projects, 2);
    QCOMPARE(sent.counts.chats, 1);
    // The user's message is counted and the agent's texts are not, so the count stays at 1 after a
    // fragment and a reply.
    QCOMPARE(sent.counts.messages, 1);
    QCOMPARE(sent.counts.activeDays, 1);
    QCOMPARE(sent, c.f.store->dashboardSnapshot());
    // The pattern keeps the lines for the end of the run and for the dashboard and leaves their
    // order alone, so the comparison shows that phones get the event first and the dashboard after
    // it.
    const QStringList lines = c.f.remote->log.filter(QRegularExpression(QStringLiteral("^(events .* runFinished|dashboard)")));
    QCOMPARE(lines, (QStringList{QStringLiteral("events %1 runFinished").arg(c.id.rawValue()),
                                 QStringLiteral("dashboard chats=1 messages=1 tokens=0")}));

    // Without remote access the dashboard is not rebuilt for phones.
    c.f.remote->running = false;
    QVERIFY(F::waitFor([&] { return !c.controller()->isRunActive(); }));
    await(c.controller()->sendInput(AgentInput::fromText(QStringLiteral("again"))));
    QVERIFY(F::waitFor([&] { return c.backend->runs.size() == 2; }));
    c.reply(QStringLiteral("Again done."));
    QVERIFY(F::waitFor([&] { return !c.controller()->isRunActive(); }));
    QTest::qWait(30);
    QCOMPARE(c.f.remote->dashboards.size(), 1);
}

void TestAppStoreIngest::eventsOfARemovedControllerAreIgnored()
{
    RunningChat c;
    c.f.store->setOpenSessionID(c.id);
    await(c.f.store->waitForOpenLoad());
    // Both pointers are copied before the deletion. The store has no controller for the chat
    // afterwards, and the test needs something that can still produce events.
    const std::shared_ptr<SessionController> controller = c.controller();
    const std::shared_ptr<GatedBackend> backend = c.backend;
    await(c.f.store->deleteSession(c.id));
    QVERIFY(!c.f.store->controller(c.id));
    c.f.remote->log.clear();
    // Taken after the deletion, which may itself change the version, so only the late events are
    // measured.
    const qint64 version = c.f.store->openTranscriptVersion();

    // The controller lives on in this test; what it still sees reaches no part of the store.
    backend->release(Kind::assistantText(TextChunk{QStringLiteral("a-1"), QStringLiteral("late"), false, std::nullopt}));
    backend->release(finished());
    // A note goes through the controller and not the backend, so both ways for an event to arise
    // are tried.
    await(controller->note(QStringLiteral("after the end")));
    QTest::qWait(30);
    QVERIFY(!c.f.store->summary(c.id));
    QVERIFY(c.f.remote->log.isEmpty());
    QVERIFY(c.f.store->openTranscript().isEmpty());
    QCOMPARE(c.f.store->openTranscriptVersion(), version);
    QVERIFY(c.intelligence->asked.filter(QStringLiteral("classify")).isEmpty());
}

// The tests run on a core application without a GUI. The moc file is included because a class with
// Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestAppStoreIngest)
#include "tst_appstoreingest.moc"
