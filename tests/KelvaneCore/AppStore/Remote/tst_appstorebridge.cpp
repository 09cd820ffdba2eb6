// What a paired phone reaches of the store: the bridge's operations on a real store with gated
// backends, the errors it reports, what it pushes afterwards, and snapshots that fit one frame.

#include "AppStore/Remote/AppStoreBridge.h"
#include "Approvals/ApprovalCoordinator.h"
#include "Coding/CBOREncoder.h"
#include "Process/BackendError.h"

#include "AppStoreFixture.h"
#include "AppStoreRepo.h"
#include "Await.h"
#include "Thrown.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using F = AppStoreFixture;
using Kind = AgentEvent::Kind;

// Lets a test table carry the optional: QTest columns and QFETCH go through Qt's meta-type system.
// The macro has to stand outside of any namespace.
Q_DECLARE_METATYPE(std::optional<quint64>)

namespace {

// The seqs follow one another without gaps, from first to first + count - 1, so history(1000, 50)
// ends at 1049. The snapshot tests count on that.
QList<AgentEvent> history(quint64 first, int count)
{
    QList<AgentEvent> events;
    for (int i = 0; i < count; ++i)
        events.append(AgentEvent(SessionID(QStringLiteral("C")), first + quint64(i), Timestamp(1000 + i),
                                 BackendID::claudeCode, std::nullopt, F::reply(QStringLiteral("x"))));
    return events;
}

// The WireError a bridge call throws, or nothing.
template<class Task>
std::optional<WireError> wireError(Task task)
{
    // The task is awaited inside the callable because a coroutine's exception comes out where it
    // is awaited, not where the call was made.
    return thrown<WireError>([&] { await(std::move(task)); });
}

ApprovalRequest bridgeApproval(const SessionID &id, const QString &approvalID)
{
    ApprovalRequest request;
    request.id = ApprovalID(approvalID);
    request.sessionID = id;
    request.toolName = QStringLiteral("Bash");
    return request;
}

// A store with one project, loaded, and its bridge.
struct Bridge
{
    Bridge()
    {
        project = f.makeProject(QStringLiteral("app"));
        f.launch();
        // syncBridge() is typed more generally, while the tests need members of AppStoreBridge
        // such as setSnapshotBudget(). The cast is not checked at run time, so it relies on the
        // store handing out this very type.
        bridge = std::static_pointer_cast<AppStoreBridge>(f.store->syncBridge());
    }

    // A chat whose first run is open on a gated backend.
    SessionID running(const QString &prompt = QStringLiteral("go"))
    {
        const SessionID id = await(f.store->createSession({*f.store->project(project.id()), QStringLiteral("calm-river"),
                                                           prompt, std::nullopt, std::nullopt, std::nullopt, false}));
        // QVERIFY contains a bare return, which does not compile in a function that returns an id;
        // the lambda gives it a void function to leave. Waiting for the run matters because the
        // tests release events through it.
        [&] { QVERIFY(F::waitFor([&] { return !f.backends->backends.value(id)->runs.isEmpty(); })); }();
        return id;
    }
    [[nodiscard]] qsizetype dashboards() const { return f.remote->dashboards.size(); }

    AppStoreFixture f;
    // Gets its real value in the constructor body, because the project can be made just after f
    // exists.
    Project project = Project(ProjectID(QStringLiteral("none")), {}, {}, GitRef("main"), std::nullopt,
                              BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                              std::nullopt, Timestamp(0), std::nullopt);
    std::shared_ptr<AppStoreBridge> bridge;
};

} // namespace

class TestAppStoreBridge final : public QObject
{
    Q_OBJECT

private slots:
    void snapshotEventsFitTheirLimits_data();
    void snapshotEventsFitTheirLimits();
    void snapshotsOfTheStore();
    void aResumeTooLargeForOneFrameComesInPages();
    void anEventTooLargeForAnyFrameIsPassedOver();
    void theChatListIsNewestFirst();
    void anApprovalIsAnsweredOnceAndAsTheDevice();
    void theCoordinatorResolvesOnceWhoeverAnswers();
    void startingAChat();
    void chatSettingsOfUnknownAndOpenChats();
    void aFailedDispatchIsToldEveryTime();
    void flagsOfAnUnknownChatAreNoError();
    void todosPushTheDashboard();
    void integratingAChatWithoutWorktreeFails();
    void hostFactsAndCapabilities();
};

void TestAppStoreBridge::snapshotEventsFitTheirLimits_data()
{
    // The table covers two modes. Without sinceSeq the newest events are sent, 200 at most; with
    // it the newer ones are sent from the oldest on, and just the budget limits them.
    QTest::addColumn<quint64>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<std::optional<quint64>>("sinceSeq");
    QTest::addColumn<int>("fitting"); // how many events the budget holds; -1 no limit
    QTest::addColumn<quint64>("firstSent");
    QTest::addColumn<int>("sent");

    const std::optional<quint64> none;
    // Seqs 1 to 201 are one too many for the limit of 200, so seq 1 is dropped and 2 is the first
    // one sent.
    QTest::newRow("201 events: the last 200") << quint64(1) << 201 << none << -1 << quint64(2) << 200;
    QTest::newRow("200 events: all") << quint64(1) << 200 << none << -1 << quint64(1) << 200;
    // A sinceSeq of 0 is still a resume and differs from having none: all 450 events are newer
    // than 0, and the limit of 200 does not apply.
    QTest::newRow("resume: every newer one, without the limit")
        << quint64(1) << 450 << std::optional<quint64>(0) << -1 << quint64(1) << 450;
    // sinceSeq itself is excluded, as the phone has it already: 151 to 201 makes 51 events.
    QTest::newRow("resume from the middle") << quint64(1) << 201 << std::optional<quint64>(150) << -1 << quint64(151) << 51;
    QTest::newRow("resume at the end: none") << quint64(1) << 201 << std::optional<quint64>(201) << -1 << quint64(0) << 0;
    // A phone that claims to be ahead of the history gets an empty list, not an error. The
    // firstSent of 0 in the empty rows is not compared.
    QTest::newRow("resume beyond the end: none") << quint64(1) << 20 << std::optional<quint64>(99) << -1 << quint64(0) << 0;
    // Of the seqs 1000 to 1049 the last ten fit, 1040 to 1049. A phone opening the chat sees its
    // end first.
    QTest::newRow("a frame's worth: the newest that fit") << quint64(1000) << 50 << none << 10 << quint64(1040) << 10;
    // Here the ten events right after 1004 are sent, 1005 to 1014. Taking the newest ten would
    // leave a hole that a later resume from the cursor could not fill.
    QTest::newRow("a frame's worth of a resume: the oldest newer ones")
        << quint64(1000) << 50 << std::optional<quint64>(1004) << 10 << quint64(1005) << 10;
}

void TestAppStoreBridge::snapshotEventsFitTheirLimits()
{
    QFETCH(quint64, first);
    QFETCH(int, count);
    QFETCH(std::optional<quint64>, sinceSeq);
    QFETCH(int, fitting);
    QFETCH(quint64, firstSent);
    QFETCH(int, sent);
    const QList<AgentEvent> events = history(first, count);
    // Seqs of one width encode to one size.
    const qsizetype each = CBOREncoder().encode(events.first()).size();
    const qsizetype fixed = 300;
    // Room for the fixed part of 300 bytes, the wanted number of events and half an event more.
    // With fitting 10 the tenth is sure to fit and the eleventh is not, and small overheads do not
    // tip the result.
    const qsizetype budget = fitting < 0 ? AppStoreBridge::kDefaultSnapshotBudget : fixed + fitting * each + each / 2;
    const QList<AgentEvent> got = AppStoreBridge::snapshotEvents(events, sinceSeq, budget, fixed);
    QCOMPARE(got.size(), sent);
    if (sent > 0) {
        QCOMPARE(got.first().seq(), firstSent);
        // The events sent must be one unbroken stretch; the first seq and the count alone would
        // not reveal a gap in the middle.
        for (qsizetype i = 1; i < got.size(); ++i)
            QCOMPARE(got.at(i).seq(), got.at(i - 1).seq() + 1);
    }
}

void TestAppStoreBridge::snapshotsOfTheStore()
{
    Bridge b;
    // A chat whose record says lastSeq 7 although it has no stored events. It shows where the
    // cursor comes from when there is no event to take it from.
    const Session empty = b.f.makeChat(b.project, QStringLiteral("EMPTY"), SessionStatus::idle, {},
                                       [](Session &s) { s.lastSeq = 7; });
    b.f.makeChat(b.project, QStringLiteral("TALK"), SessionStatus::idle,
                 {F::userText(QStringLiteral("hi")), F::reply(QStringLiteral("hello"))});
    // The bridge's constructor has launched the store already; launching again makes it load the
    // chats added since.
    b.f.launch();
    // An unknown chat gives an empty optional, not a WireError.
    QVERIFY(!await(b.bridge->snapshot(SessionID(QStringLiteral("NOPE")), std::nullopt)));

    const std::optional<SessionSnapshot> none = await(b.bridge->snapshot(empty.id(), std::nullopt));
    QVERIFY(none);
    QVERIFY(none->recentEvents.isEmpty());
    // Without events the cursor is the record's lastSeq. A cursor of 0 would send the phone back
    // to the start.
    QCOMPARE(none->cursor, quint64(7));
    QCOMPARE(none->summary.sessionID, empty.id());
    QCOMPARE(none->summary.projectName, QStringLiteral("app"));

    const std::optional<SessionSnapshot> talk = await(b.bridge->snapshot(SessionID(QStringLiteral("TALK")), std::nullopt));
    QVERIFY(talk);
    QCOMPARE(talk->recentEvents.size(), 2);
    QCOMPARE(talk->cursor, talk->recentEvents.last().seq());
    // A resume from the cursor just received finds nothing new. The answer still carries the same
    // cursor, so the phone can keep using it.
    const std::optional<SessionSnapshot> after =
        await(b.bridge->snapshot(SessionID(QStringLiteral("TALK")), talk->cursor));
    QVERIFY(after->recentEvents.isEmpty());
    QCOMPARE(after->cursor, talk->cursor);
}

void TestAppStoreBridge::aResumeTooLargeForOneFrameComesInPages()
{
    Bridge b;
    QList<Kind> kinds;
    for (int i = 0; i < 40; ++i)
        kinds.append(F::reply(QStringLiteral("reply number %1 ").arg(i).repeated(40)));
    b.f.makeChat(b.project, QStringLiteral("LONG"), SessionStatus::idle, kinds);
    b.f.launch();
    const SessionID id(QStringLiteral("LONG"));
    const QList<AgentEvent> all = await(b.f.store->controller(id)->history());
    QVERIFY(all.size() >= 40);
    // Worth about eight events. The summary and the other parts of the snapshot need room too, so
    // a page holds fewer, and the history takes several pages.
    const qsizetype budget = 8 * CBOREncoder().encode(all.at(20)).size();
    b.bridge->setSnapshotBudget(budget);

    // Each page fits and ends where the next resume starts; together they are the history.
    QList<AgentEvent> received;
    // Starting at 0 makes even the first request a resume, so the pages run from the oldest event
    // forward.
    std::optional<quint64> since = 0;
    // The bound of 100 pages ends the loop if the cursor should stop moving; the comparison after
    // it then fails. Normally the loop ends at the first empty page.
    for (int page = 0; page < 100; ++page) {
        const std::optional<SessionSnapshot> snapshot = await(b.bridge->snapshot(id, since));
        QVERIFY(snapshot);
        // Measures the whole encoded snapshot, not the events alone, because it is the snapshot
        // that has to fit the frame.
        QVERIFY(CBOREncoder().encode(*snapshot).size() <= budget);
        if (snapshot->recentEvents.isEmpty())
            break;
        QVERIFY(snapshot->recentEvents.size() < all.size());
        // On a page that was cut short the cursor stands at the last event sent, not at the end of
        // the history. Otherwise the next resume would skip what did not fit.
        QCOMPARE(snapshot->cursor, snapshot->recentEvents.last().seq());
        received += snapshot->recentEvents;
        since = snapshot->cursor;
    }
    // Equality with the full history rules out gaps, duplicates and a wrong order between the
    // pages all at once.
    QCOMPARE(received, all);

    // A first snapshot that does not fit takes the newest events, and the cursor stays the end.
    const std::optional<SessionSnapshot> first = await(b.bridge->snapshot(id, std::nullopt));
    QVERIFY(CBOREncoder().encode(*first).size() <= budget);
    QVERIFY(!first->recentEvents.isEmpty());
    QCOMPARE(first->recentEvents.last(), all.last());
    QCOMPARE(first->cursor, all.last().seq());
}

void TestAppStoreBridge::anEventTooLargeForAnyFrameIsPassedOver()
{
    // Budget 2,000, history 1…5 with the third of 4 KB: a resume from the second gets the fourth
    // and the fifth, and a first snapshot the others; the cursor never passes an event not sent
    // that could be.
    Bridge b;
    // The third reply alone is 4,096 characters, more than the whole budget of 2,000, so no page
    // could ever hold it. The other four are tiny and fit together.
    QList<Kind> kinds{F::reply(QStringLiteral("one")), F::reply(QStringLiteral("two")),
                      F::reply(QString(4096, QLatin1Char('x'))), F::reply(QStringLiteral("four")),
                      F::reply(QStringLiteral("five"))};
    b.f.makeChat(b.project, QStringLiteral("BIG"), SessionStatus::idle, kinds);
    b.f.launch();
    const SessionID id(QStringLiteral("BIG"));
    const QList<AgentEvent> all = await(b.f.store->controller(id)->history());
    QCOMPARE(all.size(), 5);
    b.bridge->setSnapshotBudget(2000);
    // Has to be announced before the call that logs it. QTest also fails the test if the warning
    // does not come, so this checks that the omission is reported. Each announcement covers one
    // message, hence the second one below.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("left an event of \\d+ bytes out")));
    const std::optional<SessionSnapshot> resumed = await(b.bridge->snapshot(id, all.at(1).seq()));
    QVERIFY(resumed);
    QCOMPARE(resumed->recentEvents, (QList<AgentEvent>{all.at(3), all.at(4)}));
    // The cursor moves beyond the third event although that was not sent. If it stopped in front
    // of it, each further resume would meet the same event and get nowhere.
    QCOMPARE(resumed->cursor, all.at(4).seq());

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("left an event of \\d+ bytes out")));
    const std::optional<SessionSnapshot> first = await(b.bridge->snapshot(id, std::nullopt));
    // The oversized event leaves a hole but does not end the selection: the two older events in
    // front of it are still sent.
    QCOMPARE(first->recentEvents, (QList<AgentEvent>{all.at(0), all.at(1), all.at(3), all.at(4)}));
    QCOMPARE(first->cursor, all.at(4).seq());
}

void TestAppStoreBridge::theChatListIsNewestFirst()
{
    Bridge b;
    QVERIFY(await(b.bridge->sessionSummaries()).isEmpty());
    // The chats are created in the order 10, 30, 20, so neither the order of creation nor its
    // reverse gives the expected list. The archived chat takes its place among the others instead
    // of being left out or put last.
    b.f.makeChat(b.project, QStringLiteral("OLD"), SessionStatus::idle, {}, [](Session &s) { s.updatedAt = Timestamp(10); });
    b.f.makeChat(b.project, QStringLiteral("NEW"), SessionStatus::idle, {}, [](Session &s) { s.updatedAt = Timestamp(30); });
    b.f.makeChat(b.project, QStringLiteral("ARCH"), SessionStatus::idle, {}, [](Session &s) {
        s.updatedAt = Timestamp(20);
        s.archivedAt = Timestamp(25);
    });
    b.f.launch();
    QStringList order;
    for (const WireSessionSummary &summary : await(b.bridge->sessionSummaries()))
        order << summary.sessionID.rawValue();
    QCOMPARE(order, (QStringList{"NEW", "ARCH", "OLD"}));
}

void TestAppStoreBridge::anApprovalIsAnsweredOnceAndAsTheDevice()
{
    Bridge b;
    const SessionID id = b.running();
    const std::shared_ptr<GatedBackend> backend = b.f.backends->backends.value(id);
    // Plays the agent asking for permission. The answer can be given once the chat has taken the
    // request in, so the test waits until it is listed as pending.
    backend->release(Kind::approvalRequested(bridgeApproval(id, QStringLiteral("AP1"))));
    QVERIFY(F::waitFor([&] { return !b.f.store->controller(id)->snapshot().pendingApprovals.isEmpty(); }));

    Decision allow = Decision::allow();
    await(b.bridge->respondToApproval(ApprovalID(QStringLiteral("AP1")), allow, QStringLiteral("PHONE-1")));
    // The phone's id goes all the way to the backend with the answer, so the decision can be
    // recorded as that device's. The filter also shows that there was just one answer.
    QCOMPARE(backend->log.filter(QStringLiteral("respond")), QStringList{QStringLiteral("respondAs AP1 PHONE-1")});

    // Answered meanwhile on this machine or another phone: refused.
    backend->answeredElsewhere = true;
    std::optional<WireError> error =
        wireError(b.bridge->respondToApproval(ApprovalID(QStringLiteral("AP1")), allow, QStringLiteral("PHONE-2")));
    QVERIFY(error);
    QCOMPARE(error->code(), WireError::Code::alreadyResolved);
    QCOMPARE(error->message(), QStringLiteral("approval already resolved"));

    // No chat waits on it (any more): the same.
    error = wireError(b.bridge->respondToApproval(ApprovalID(QStringLiteral("NOPE")), allow, QStringLiteral("PHONE-1")));
    QVERIFY(error);
    QCOMPARE(error->code(), WireError::Code::alreadyResolved);
    // The request is looked up by the approval id alone; if no chat holds it, there is no session
    // to name in the error.
    QVERIFY(!error->sessionID());
}

void TestAppStoreBridge::theCoordinatorResolvesOnceWhoeverAnswers()
{
    // The desktop first, then the phone: the phone's answer is refused and changes nothing.
    for (const bool phoneFirst : {false, true}) {
        ApprovalCoordinator coordinator([] { return Timestamp(5); });
        // The task is started here and awaited further down, after the answers. The request must
        // be outstanding before anyone answers, since answering an id the coordinator does not
        // know throws.
        auto waiting = coordinator.waitForDecision(bridgeApproval(SessionID(QStringLiteral("C")), QStringLiteral("A")));
        QVERIFY(F::waitFor([&] { return coordinator.outstandingRequests().size() == 1; }));
        const ApprovalID id(QStringLiteral("A"));
        if (phoneFirst) {
            // The phone is told whether its answer counted: true for the first one, false if
            // somebody was faster. The desktop's call reports nothing either way.
            QVERIFY(coordinator.resolveByDevice(id, Decision::deny(), QStringLiteral("PHONE")));
            coordinator.resolveByUser(id, Decision::allow()); // silently too late
        } else {
            coordinator.resolveByUser(id, Decision::allow());
            QVERIFY(!coordinator.resolveByDevice(id, Decision::deny(), QStringLiteral("PHONE")));
        }
        const ApprovalResolved resolved = await(std::move(waiting));
        // The phone denies and the desktop allows, so the label and the decision must name the
        // same winner; a late answer that changed just one of them would show.
        QCOMPARE(resolved.decidedBy, phoneFirst ? QStringLiteral("device:PHONE") : QStringLiteral("mac-ui"));
        QCOMPARE(resolved.decision.is<Decision::Allow>(), !phoneFirst);
        // A device's answer is recorded apart from this machine's own labels, whatever its id.
        if (phoneFirst) {
            // A device that calls itself "mac-ui", like the desktop's own label. The prefix turns
            // it into "device:mac-ui", so it cannot pass for this machine.
            auto again = coordinator.waitForDecision(bridgeApproval(SessionID(QStringLiteral("C")), QStringLiteral("B")));
            QVERIFY(F::waitFor([&] { return coordinator.outstandingRequests().size() == 1; }));
            QVERIFY(coordinator.resolveByDevice(ApprovalID(QStringLiteral("B")), Decision::allow(), QStringLiteral("mac-ui")));
            QCOMPARE(await(std::move(again)).decidedBy, QStringLiteral("device:mac-ui"));
        }
        // An id that was never asked about throws, while an id already answered gives false.
        // Callers can thus tell a late answer from a wrong one.
        QVERIFY(thrown<BackendError>([&] {
            coordinator.resolveByDevice(ApprovalID(QStringLiteral("NEVER")), Decision::allow(), QStringLiteral("PHONE"));
        }));
    }
}

void TestAppStoreBridge::startingAChat()
{
    Bridge b;
    StartChatRequest request;
    request.projectID = ProjectID(QStringLiteral("NOPE"));
    request.message = QStringLiteral("x");
    const std::optional<WireError> error = wireError(b.bridge->startChat(request));
    QVERIFY(error);
    // The code is the one used for unknown chats; the message tells that it was the project that
    // was not found.
    QCOMPARE(error->code(), WireError::Code::unknownSession);
    QCOMPARE(error->message(), QStringLiteral("no such project"));
    QVERIFY(!error->sessionID());
    // A refused start changes nothing on the dashboard, so nothing is pushed.
    QCOMPARE(b.dashboards(), 0);

    request.projectID = b.project.id();
    request.message = QStringLiteral("  \n fix the parser \n");
    request.useWorktree = false;
    await(b.bridge->startChat(request));
    QVERIFY(b.f.store->openSessionID());
    // startChat hands back no id. The new chat becomes the store's open one, and that is how the
    // test finds it.
    const SessionID id = *b.f.store->openSessionID();
    QVERIFY(F::waitFor([&] { return !b.f.backends->backends.value(id)->runs.isEmpty(); }));
    // The message may reach the transcript after the run has started, so it is polled for. The
    // first user text decides, and it must be the message without the white space around it.
    QVERIFY(F::waitFor([&] {
        for (const AgentEvent &event : b.f.store->controller(id)->transcriptSoFar()) {
            if (const TextChunk *chunk = event.kind().as<TextChunk>(); chunk && event.kind().is(Kind::Case::userText))
                return chunk->text == QStringLiteral("fix the parser");
        }
        return false;
    }));
    // One push for the successful start; the refused one before it has added none.
    QCOMPARE(b.dashboards(), 1);
}

void TestAppStoreBridge::chatSettingsOfUnknownAndOpenChats()
{
    Bridge b;
    const SessionID ghost(QStringLiteral("GHOST"));
    std::optional<WireError> error = wireError(b.bridge->setSessionModel(ghost, QStringLiteral("opus")));
    QVERIFY(error);
    QCOMPARE(error->code(), WireError::Code::unknownSession);
    QCOMPARE(error->message(), QStringLiteral("no such session"));
    QCOMPARE(error->sessionID(), std::optional(ghost));
    // The other operations on a chat refuse an unknown id as well. Flags are treated differently,
    // see flagsOfAnUnknownChatAreNoError().
    QVERIFY(wireError(b.bridge->sendInput(ghost, AgentInput::fromText(QStringLiteral("hi")))));
    QVERIFY(wireError(b.bridge->interrupt(ghost)));
    QVERIFY(wireError(b.bridge->setSessionAuto(ghost, true)));

    b.f.makeChat(b.project, QStringLiteral("OPEN"), SessionStatus::idle, {}, [](Session &s) { s.effort = QStringLiteral("high"); });
    b.f.launch();
    const SessionID id(QStringLiteral("OPEN"));
    // An open chat is held in three places the test looks at: its controller, the store's open
    // session and the summary sent to the phones. All must show the new effort.
    b.f.store->setOpenSessionID(id);
    await(b.f.store->waitForOpenLoad());
    // Loading and opening the chat may have sent summaries; after clearing, the single one counted
    // below belongs to the change of effort.
    b.f.remote->summaries.clear();
    // No value means going back to the default, and it must really erase the stored "high" instead
    // of being read as "leave it alone".
    await(b.bridge->setSessionEffort(id, std::nullopt));
    QCOMPARE(b.f.store->controller(id)->snapshot().session.effort, std::nullopt);
    QCOMPARE(b.f.store->openSession()->effort, std::nullopt);
    QCOMPARE(b.f.remote->summaries.size(), 1);
    QCOMPARE(b.f.remote->summaries.last().effort, std::nullopt);
    QCOMPARE(b.f.remote->summaries.last().sessionID, id);
}

void TestAppStoreBridge::aFailedDispatchIsToldEveryTime()
{
    // A Control project whose trunk cannot be made: the same failure twice is told to the phone
    // twice, though the banner's text stays the same; an unknown to-do is no success either.
    AppStoreFixture f;
    // Built by hand and not with Bridge, because the row must carry its tovrix options before the
    // store is launched.
    Project project = test::controlProject(QStringLiteral("trunked"));
    ProjectTovrix tovrix;
    tovrix.enabled = true;
    project.tovrix = tovrix;
    await(f.sqlite->saveProject(project));
    f.launch();
    // Makes the dispatch fail in the same way each time, after the to-do and the project have been
    // found.
    f.trunk->ensureError = QStringLiteral("trunk is broken");
    const auto bridge = std::static_pointer_cast<AppStoreBridge>(f.store->syncBridge());
    const Todo idea = *await(f.store->addTodo(QStringLiteral("an idea"), std::nullopt));
    std::optional<QString> firstText;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<WireError> error = wireError(bridge->dispatchTodo(idea.id, project.id()));
        QVERIFY2(error, qPrintable(QString::number(attempt)));
        QCOMPARE(error->code(), WireError::Code::backpressure);
        QVERIFY(f.store->lastError());
        // From the second attempt on the banner text equals the first one. A bridge that looked
        // for a change of lastError to detect the failure would stay silent here, yet the error is
        // demanded both times.
        if (firstText)
            QCOMPARE(*f.store->lastError(), *firstText);
        firstText = f.store->lastError();
    }
    const std::optional<WireError> unknown = wireError(bridge->dispatchTodo(TodoID(QStringLiteral("NOPE")), project.id()));
    QVERIFY(unknown);
    QCOMPARE(unknown->message(), QStringLiteral("no such to-do"));
}

void TestAppStoreBridge::flagsOfAnUnknownChatAreNoError()
{
    Bridge b;
    const SessionID ghost(QStringLiteral("GHOST"));
    // Awaited directly, without wireError: an exception from one of the four would fail the test.
    // The chat may have been deleted on another device meanwhile, and then there is nothing left
    // to do.
    await(b.bridge->renameSession(ghost, QStringLiteral("x")));
    await(b.bridge->setFavorite(ghost, true));
    await(b.bridge->setArchived(ghost, true));
    await(b.bridge->deleteSessionRemote(ghost));
    QVERIFY(!b.f.store->lastError());
}

void TestAppStoreBridge::todosPushTheDashboard()
{
    Bridge b;
    // Blank text adds no to-do, but the dashboard is pushed all the same, so the phone gets the
    // true list back.
    await(b.bridge->captureTodo({QStringLiteral("  \n "), std::nullopt}));
    QVERIFY(b.f.store->todos().isEmpty());
    QCOMPARE(b.dashboards(), 1);
    await(b.bridge->captureTodo({QStringLiteral("ship it"), b.project.id()}));
    QCOMPARE(b.f.store->todos().size(), 1);
    // The pushed dashboard must already contain the new to-do, so the push has to come after the
    // store's change.
    QCOMPARE(b.f.remote->dashboards.last().todos.size(), 1);
    const TodoID id = b.f.store->todos().first().id;
    await(b.bridge->remoteSetTodoStatus(id, TodoStatus::done));
    QCOMPARE(b.f.remote->dashboards.last().todos.first().status, TodoStatus::done);
    await(b.bridge->remoteDeleteTodo(id));
    QVERIFY(b.f.remote->dashboards.last().todos.isEmpty());
    // One push for each of the four operations: the blank capture, the real one, the change of
    // status and the deletion.
    QCOMPARE(b.dashboards(), 4);
}

void TestAppStoreBridge::integratingAChatWithoutWorktreeFails()
{
    Bridge b;
    // Made without a worktree, so there is no branch of its own that could be integrated.
    b.f.makeChat(b.project, QStringLiteral("LOOSE"), SessionStatus::idle);
    b.f.launch();
    const SessionID id(QStringLiteral("LOOSE"));
    const std::optional<WireError> error = wireError(b.bridge->integrate(id, IntegrationMode::squash));
    QVERIFY(error);
    QCOMPARE(error->code(), WireError::Code::backpressure);
    // Only the beginning is compared; the reason behind it comes from the integration itself.
    QVERIFY2(error->message().startsWith(QStringLiteral("integrate failed: ")), qPrintable(error->message()));
    QCOMPARE(error->sessionID(), std::optional(id));
    // A failed integration leaves the chat as it was: no dashboard is pushed, and its locks are
    // not released.
    QCOMPARE(b.dashboards(), 0);
    QVERIFY(b.f.locks->log.filter(QStringLiteral("releaseAll")).isEmpty());
}

void TestAppStoreBridge::hostFactsAndCapabilities()
{
    Bridge b;
    b.f.store->setSyncHostName(QStringLiteral("Studio"));
    const HostInfo info = await(b.bridge->hostInfo());
    // The name set on the store serves as the host's id and as its name.
    QCOMPARE(info.hostID, QStringLiteral("Studio"));
    QCOMPARE(info.hostName, QStringLiteral("Studio"));
    const WireCapabilities capabilities = await(b.bridge->capabilities());
    QVERIFY(capabilities.canModifyToolInput);
    // The list is compared with its order, from the narrowest reach given first, so reordering it
    // in the bridge fails here too.
    QCOMPARE(capabilities.allowAlwaysScopes,
             (QList<AlwaysScope>{AlwaysScope::session, AlwaysScope::toolName, AlwaysScope::toolNameWithPattern}));
    QCOMPARE(await(b.bridge->modelCatalog()), WireModelCatalog::empty());
}

QTEST_MAIN(TestAppStoreBridge)
#include "tst_appstorebridge.moc"
