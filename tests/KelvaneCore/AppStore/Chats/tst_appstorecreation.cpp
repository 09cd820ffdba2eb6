// Creating chats in the central store and talking to the open chat: the new chat's record and
// working directory, the first run and its name, attachments, sending and queueing, approvals,
// queued messages and revert.

#include "AppStoreRepo.h"
#include "Base/Error.h"
#include "Intelligence/HeuristicTitle.h"
#include "Intelligence/RandomName.h"
#include "Process/BackendError.h"
#include "Settings/SettingsKeys.h"
#include "Transcript/Transcript.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;
using F = AppStoreFixture;

namespace {

// Picks out the user's messages, so that replies and other events of a run do not disturb a count.
QList<AgentEvent> userTexts(const QList<AgentEvent> &events)
{
    QList<AgentEvent> result;
    for (const AgentEvent &event : events) {
        if (event.kind().is(AgentEvent::Kind::Case::userText))
            result.append(event);
    }
    return result;
}

// Summary updates of the chat that no event came with: those of the store's own operations.
int loneUpdates(const QStringList &log, const SessionID &id)
{
    // Works on the order of the remote log. "events C1", "approval…", "sessionUpdated C1 …" counts
    // 0, since the update came with the events; a further "sessionUpdated C1 …" right after it
    // counts 1, since the line before it is an update. Clear the log first to count one
    // operation's updates.
    int lone = 0;
    // The space at the end keeps an id from matching a longer one that begins with it.
    const QString update = QStringLiteral("sessionUpdated ") + id.rawValue() + QLatin1Char(' ');
    for (qsizetype i = 0; i < log.size(); ++i) {
        if (!log[i].startsWith(update))
            continue;
        qsizetype j = i - 1;
        // Approval lines may stand between the events and their update, so they are skipped before
        // looking for the cause.
        while (j >= 0 && log[j].startsWith(QStringLiteral("approval")))
            --j;
        // An update with nothing before it counts as lone as well; testing j first also keeps the
        // index in range.
        if (j < 0 || !log[j].startsWith(QStringLiteral("events ") + id.rawValue()))
            ++lone;
    }
    return lone;
}

// A project in the Control folder whose chats share its trunk.
Project trunkedProject()
{
    // Chats of this project take the trunk path in the store: they call the fixture's trunk, which
    // can be made to fail, and get no worktree of their own.
    Project project = controlProject(QStringLiteral("trunked"));
    ProjectTovrix tovrix;
    tovrix.enabled = true;
    project.tovrix = tovrix;
    return project;
}

} // namespace

// Each test builds its own store, so they do not depend on each other's order. Those that need
// real branches and worktrees use RepoStore; the rest use the plain fixture.
class TestAppStoreCreation final : public QObject
{
    Q_OBJECT

private slots:
    void blankMessageWaitsForInput();
    void firstMessageStartsAndNamesTheChat();
    void badBaseShowsTheBanner();
    void withoutWorktreeTheChatWorksInTheRoot();
    void aLiveChatOnTheBaseIsTheParent();
    void controlChatsApproveOnTheirOwnOnlyInTheSandbox_data();
    void controlChatsApproveOnTheirOwnOnlyInTheSandbox();
    void trunkChatsWorkInTheTrunk();
    void failedNewSessionShowsTheBanner();
    void attachmentsAreWrittenAndNamed();
    void branchesOfAProject();

    void sendingWhileRunningQueues();
    void sendingWhileTheChatShutsDownFails();
    void aSendThatCannotWriteItsFilesSendsNothing();
    void switchingChatsDuringASend();
    void cancellingAnUnknownQueuedMessage();
    void failedApprovalShowsTheBanner();
    void revertShowsTheShorterTranscript();
    void revertOfANonUserEventChangesNothing();
};

void TestAppStoreCreation::blankMessageWaitsForInput()
{
    RepoStore r;
    auto intelligence = std::make_shared<GatedIntelligence>();
    r.f.store->setIntelligence(intelligence);
    // A message of nothing but whitespace counts as no message: the chat is created and opened,
    // but no run starts.
    const std::optional<SessionID> id = await(r.f.store->startChat(r.project, QStringLiteral("  \n "), std::nullopt,
                                                                   std::nullopt, std::nullopt, true, std::nullopt,
                                                                   std::nullopt, {}));
    QVERIFY(id);
    QCOMPARE(r.f.store->openSessionID(), id);
    const auto controller = r.controller(*id);
    QVERIFY(controller);
    QCOMPARE(controller->session().status, S::awaitingInput);
    QVERIFY(RandomName::isGenerated(controller->session().title));
    // The chat has its backend already, yet nothing was asked of it.
    QVERIFY(r.f.backends->backends.value(*id)->log.isEmpty());
    // That something does not happen cannot be waited for, so this gives a stray naming request a
    // moment to show up before the check.
    QTest::qWait(20);
    // Opening it asks for its summary, but nothing names it.
    QCOMPARE(intelligence->asked.filter(QStringLiteral("name")), QStringList());
    // Saved, with its header on disk and its row in the sidebar.
    const std::optional<Session> stored = await(r.f.sqlite->loadSession(*id));
    QVERIFY(stored);
    QCOMPARE(stored->status, S::awaitingInput);
    QCOMPARE(TranscriptReader(stored->transcriptPath).read().header.sessionID, *id);
    QVERIFY(r.f.store->summary(*id));
    QVERIFY(r.f.store->sessionsCreatedThisRun().contains(*id));
    QVERIFY(r.f.store->isObserving(*id));
    // The chat got a worktree of its own, not the project's root.
    QVERIFY(stored->worktreePath && stored->worktreePath != r.project.rootPath);
}

void TestAppStoreCreation::firstMessageStartsAndNamesTheChat()
{
    RepoStore r;
    const QString message = QStringLiteral("fix the flaky login test please");
    // The leading spaces are there to be trimmed: the prompt checked below is the bare message.
    // The model name is what decides the backend, here codex.
    const std::optional<SessionID> id = await(r.f.store->startChat(r.project, QStringLiteral("  ") + message,
                                                                   QStringLiteral("gpt-5"), std::nullopt, std::nullopt,
                                                                   true, std::nullopt, std::nullopt, {}));
    QVERIFY(id);
    const auto controller = r.controller(*id);
    QCOMPARE(controller->session().backend(), BackendID::codex);
    const auto backend = r.f.backends->backends.value(*id);
    // The run is waited for, as startChat may return before the backend has been started.
    QVERIFY(F::waitFor([&] { return backend->log.contains(QStringLiteral("start")); }));
    QCOMPARE(backend->runs.first().runSpec().prompt.plainText(), std::optional(message));
    // The heuristic provider suggests nothing: the title comes from the message.
    QVERIFY(F::waitFor([&] { return controller->session().title == HeuristicTitle::fromMessage(message); }));
    // The title lives in three places: the controller's session, the sidebar row and the open
    // chat. The row is waited for separately because it follows the controller.
    QVERIFY(F::waitFor([&] { return r.f.store->summary(*id)->title == HeuristicTitle::fromMessage(message); }));
    QCOMPARE(r.f.store->openSession()->title, HeuristicTitle::fromMessage(message));
}

void TestAppStoreCreation::badBaseShowsTheBanner()
{
    RepoStore r;
    // The base does not exist in the repository, so making the chat fails before anything of it
    // may be kept.
    const std::optional<SessionID> id =
        await(r.f.store->startChat(r.project, QStringLiteral("go"), std::nullopt, std::nullopt, GitRef("no-such-branch"),
                                   true, std::nullopt, std::nullopt, {}));
    QVERIFY(!id);
    QVERIFY2(r.f.store->lastErrorText().startsWith(QStringLiteral("New chat failed: ")),
             qPrintable(r.f.store->lastErrorText()));
    // There must be a reason after the prefix; the prefix alone would tell the user nothing.
    QVERIFY(r.f.store->lastErrorText().size() > QStringLiteral("New chat failed: ").size());
    // A failed creation leaves no trace: nothing is opened, no controller stays behind and no row
    // appears.
    QVERIFY(!r.f.store->openSessionID());
    QVERIFY(r.f.store->controllers().isEmpty());
    QVERIFY(r.f.store->summaries().isEmpty());
}

void TestAppStoreCreation::withoutWorktreeTheChatWorksInTheRoot()
{
    RepoStore r;
    // The last field declines a worktree, so the chat works directly in the project's root, on the
    // branch that was asked for.
    const SessionID id = await(r.f.store->createSession(
        {r.project, QStringLiteral("calm-river-otter"), QString(), GitRef("main"), std::nullopt, std::nullopt, false}));
    const Session session = r.controller(id)->session();
    QCOMPARE(session.worktreePath, std::optional(r.project.rootPath));
    QCOMPARE(session.branch, std::optional<QString>(QStringLiteral("main")));
    // There is no base commit to record, as no branch was cut for the chat.
    QVERIFY(!session.baseSHA);
    QCOMPARE(session.parentRef, std::optional<QString>(QStringLiteral("main")));
    QCOMPARE(session.rootRef, std::optional<QString>(QStringLiteral("main")));
    // The path is set, but it is the project's own folder. hasWorktree tells the two cases apart,
    // so do not judge by whether the path is filled.
    QVERIFY(!r.controller(id)->hasWorktree());
    // createSession makes the chat without opening it; startChat, used in the tests above, does
    // both.
    QVERIFY(!r.f.store->openSessionID());
}

void TestAppStoreCreation::aLiveChatOnTheBaseIsTheParent()
{
    RepoStore r;
    // With the defaults this chat gets a branch of its own, which the second chat then takes as
    // its base.
    const SessionID parent = await(r.f.store->createSession({r.project, QStringLiteral("first-chat-here")}));
    const QString branch = *r.controller(parent)->session().branch;
    const SessionID child = await(r.f.store->createSession(
        {r.project, QStringLiteral("second-chat-here"), QString(), GitRef(branch), std::nullopt, std::nullopt, false}));
    const Session session = r.controller(child)->session();
    // The parent is found through the branch: the base asked for is the one a live chat is working
    // on.
    QCOMPARE(session.parentSessionID, std::optional(parent));
    // The root is taken from further up, past the parent's branch: main, not the branch the child
    // was based on.
    QCOMPARE(session.rootRef, std::optional<QString>(QStringLiteral("main")));
}

// The first three columns set the scene, the next two are what the caller asks for and the last
// two what the chat ends up with. A Control chat approves on its own without being asked to when
// it is sandboxed, which takes both the service and an engine; otherwise it has to be asked for.
void TestAppStoreCreation::controlChatsApproveOnTheirOwnOnlyInTheSandbox_data()
{
    QTest::addColumn<bool>("control");
    QTest::addColumn<bool>("service");
    QTest::addColumn<bool>("engine"); // containers can run on this computer
    QTest::addColumn<bool>("askedAuto");
    QTest::addColumn<bool>("askedShip");
    QTest::addColumn<bool>("autoMode");
    QTest::addColumn<bool>("autoShip");

    QTest::newRow("Control, sandboxed") << true << true << true << false << false << true << false;
    // The setting alone is not enough. Without an engine there is no sandbox, so the chat falls
    // back to asking.
    QTest::newRow("Control, service on, no engine") << true << true << false << false << false << false << false;
    QTest::newRow("Control, service on, no engine, auto asked") << true << true << false << true << false << true << false;
    QTest::newRow("Control, on this machine") << true << false << true << false << false << false << false;
    QTest::newRow("Control, on this machine, auto asked") << true << false << true << true << false << true << false;
    // Shipping on its own brings approving on its own with it, although that was not asked for.
    QTest::newRow("Control, autoship") << true << false << true << false << true << true << true;
    // Outside Control the request to ship is dropped, and so is the approving it would have
    // brought.
    QTest::newRow("elsewhere, autoship asked") << false << true << true << false << true << false << false;
}

void TestAppStoreCreation::controlChatsApproveOnTheirOwnOnlyInTheSandbox()
{
    QFETCH(bool, control);
    QFETCH(bool, service);
    QFETCH(bool, engine);
    QFETCH(bool, askedAuto);
    QFETCH(bool, askedShip);
    QFETCH(bool, autoMode);
    QFETCH(bool, autoShip);
    AppStoreFixture f;
    // The setting and the missing engine are in place before the chat is made, because the modes
    // are read right after its creation.
    std::ignore = f.settings.setBool(SettingsKeys::kServiceEnabled, service);
    if (!engine)
        f.containers->unavailable = QStringLiteral("no engine here");
    const Project project = control ? controlProject(QStringLiteral("app")) : f.makeProject(QStringLiteral("app"));
    // The two asked values go in as given, false included, so a false request is what the
    // sandboxed row overrides.
    const SessionID id = await(f.store->createSession(
        {project, QStringLiteral("calm-river-otter"), QString(), std::nullopt, std::nullopt, std::nullopt, false,
         askedAuto, askedShip}));
    QCOMPARE(f.store->controller(id)->session().autoMode, autoMode);
    QCOMPARE(f.store->controller(id)->session().autoShip, autoShip);
}

void TestAppStoreCreation::trunkChatsWorkInTheTrunk()
{
    AppStoreFixture f;
    Project project = trunkedProject();
    // Differs from the base asked for below, to show which of the two the trunk is made from.
    project.defaultBranch = GitRef("develop");
    const SessionID id = await(f.store->createSession(
        {project, QStringLiteral("calm-river-otter"), QString(), GitRef("feature")}));
    // The trunk is made from the project's default branch; the requested "feature" has no say.
    QCOMPARE(f.trunk->log, QStringList{QStringLiteral("ensureTrunk %1 kelvane/trunk develop").arg(project.resolvedTrunkPath())});
    const Session session = f.store->controller(id)->session();
    QCOMPARE(session.worktreePath, std::optional(project.resolvedTrunkPath()));
    QCOMPARE(session.branch, std::optional<QString>(QStringLiteral("kelvane/trunk")));
    QCOMPARE(session.rootRef, std::optional<QString>(QStringLiteral("kelvane/trunk")));
    // The chats share one trunk, so none is based on another's branch and there is no parent.
    QVERIFY(!session.parentSessionID);
    // The path is set, but the trunk belongs to the project, so it does not count as the chat's
    // worktree.
    QVERIFY(!f.store->controller(id)->hasWorktree());

    // The trunk is ensured again for each new chat, so breaking it now hits the second chat
    // although the first one was made.
    f.trunk->ensureError = QStringLiteral("trunk is broken");
    const std::optional<SessionID> failed = await(f.store->startChat(
        project, QStringLiteral("go"), std::nullopt, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, {}));
    QVERIFY(!failed);
    QVERIFY(f.store->lastErrorText().startsWith(QStringLiteral("New chat failed: ")));
    QVERIFY(f.store->lastErrorText().contains(QStringLiteral("trunk is broken")));
    // The first chat is still there, and the failed one has added none.
    QCOMPARE(f.store->controllers().size(), 1);
}

// An empty chat that cannot be made leaves no chat behind and opens nothing.
void TestAppStoreCreation::failedNewSessionShowsTheBanner()
{
    AppStoreFixture f;
    Project project = trunkedProject();
    // Set before the first call, so the very first trunk this store asks for fails.
    f.trunk->ensureError = QStringLiteral("trunk is broken");
    const std::optional<SessionID> id = await(f.store->newSession(project));
    QVERIFY(!id);
    // Builds the expected text from the same kind of error through the same describe(), so a new
    // wording of the error does not break this test.
    const QString description =
        describe(std::make_exception_ptr(BackendError::unsupported(QStringLiteral("trunk is broken"))));
    // newSession has its own prefix, "New session failed", where startChat says "New chat failed".
    QCOMPARE(f.store->lastErrorText(), QStringLiteral("New session failed: ") + description);
    QVERIFY(!f.store->openSessionID());
    QVERIFY(f.store->controllers().isEmpty());
}

void TestAppStoreCreation::attachmentsAreWrittenAndNamed()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("app"));
    // The message is empty and there is one file. The chat has no worktree, so the file goes into
    // the project's root.
    const SessionID id = await(f.store->createSession(
        {project, QStringLiteral("calm-river-otter"), QString(), std::nullopt, std::nullopt, std::nullopt, false,
         std::nullopt, std::nullopt, {PendingAttachment{QStringLiteral("notes.txt"), QByteArray("hello")}}}));
    // The header alone is a message: the chat runs.
    const auto controller = f.store->controller(id);
    QCOMPARE(controller->session().status, S::running);
    // The folder lies inside the chat's working directory, where the agent can reach the files by
    // a relative path.
    const QStringList written = QDir(project.rootPath + QStringLiteral("/.kelvane/attachments")).entryList(QDir::Files);
    QCOMPARE(written.size(), 1);
    // The original name is kept at the end and something may be put in front of it, so the test
    // reads the real name from the folder instead of assuming it.
    QVERIFY(written.first().endsWith(QStringLiteral("notes.txt")));
    const auto backend = f.backends->backends.value(id);
    QVERIFY(F::waitFor([&] { return !backend->runs.isEmpty(); }));
    // The prompt must name the file as it was written, since the agent finds it by that path.
    QVERIFY(backend->runs.first().runSpec().prompt.plainText()->contains(QStringLiteral(".kelvane/attachments/") +
                                                                         written.first()));
}

void TestAppStoreCreation::branchesOfAProject()
{
    RepoStore r;
    r.git.git({QStringLiteral("branch"), QStringLiteral("feature")}, r.git.repo());
    // The names come back as plain local branch names, with the new one ahead of main.
    QCOMPARE(await(r.f.store->branches(r.project)), (QStringList{"feature", "main"}));
    Project elsewhere = r.project;
    elsewhere.rootPath = r.git.path(QStringLiteral("not-a-repo"));
    QDir().mkpath(elsewhere.rootPath);
    elsewhere.defaultBranch = GitRef("trunk");
    // The folder exists but is no repository. The list falls back to the project's default branch,
    // so there is still one entry to choose.
    QCOMPARE(await(r.f.store->branches(elsewhere)), QStringList{"trunk"});
}

void TestAppStoreCreation::sendingWhileRunningQueues()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("app"));
    await(f.store->loadProjects());
    // Starts a run and opens the chat. The message sent below meets a busy chat and has to wait
    // its turn.
    const std::optional<SessionID> id = await(f.store->startChat(project, QStringLiteral("first task"), std::nullopt,
                                                                 std::nullopt, std::nullopt, false, std::nullopt,
                                                                 std::nullopt, {}));
    QVERIFY(id);
    // The open chat's transcript loads in the background; letting it finish first keeps its
    // effects out of what is checked next.
    await(f.store->waitForOpenLoad());
    // Drops what creating the chat sent to the phones, so that the count below covers the send
    // alone.
    f.remote->log.clear();
    // True means the message was taken, not that it has reached the agent.
    QCOMPARE(await(f.store->sendToOpenSession(QStringLiteral("and then this"),
                                              {PendingAttachment{QStringLiteral("log.txt"), QByteArray("x")}})),
             true);
    const Session session = f.store->controller(*id)->session();
    QCOMPARE(session.queuedMessages.size(), 1);
    QCOMPARE(session.queuedMessages.first().text, QStringLiteral("and then this"));
    QCOMPARE(session.queuedMessages.first().attachments.size(), 1);
    QCOMPARE(session.queuedMessages.first().attachments.first().filename, QStringLiteral("log.txt"));
    // The open chat's copy must show the queue at once, as it is separate from the controller's
    // session.
    QCOMPARE(f.store->openSession()->queuedMessages, session.queuedMessages);
    // Queueing adds no event to the transcript, so the store has to send this one update itself;
    // without it the phones would not learn of the queue.
    QCOMPARE(loneUpdates(f.remote->log, *id), 1);
    QCOMPARE(f.remote->summaries.last().sessionID, *id);
    QCOMPARE(f.remote->summaries.last().projectName, QStringLiteral("app"));
    QVERIFY(!f.store->lastError());
}

// A chat that is shutting down (being archived or deleted while it runs) takes no message: the
// send reports the failure, so the composer keeps the text, and nothing is queued to be lost.
void TestAppStoreCreation::sendingWhileTheChatShutsDownFails()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("app"));
    await(f.store->loadProjects());
    const std::optional<SessionID> id = await(f.store->startChat(project, QStringLiteral("first task"), std::nullopt,
                                                                 std::nullopt, std::nullopt, false, std::nullopt,
                                                                 std::nullopt, {}));
    QVERIFY(id);
    await(f.store->waitForOpenLoad());
    const auto backend = f.backends->backends.value(*id);
    // The run must exist before the shutdown begins. With nothing running, the shutdown could
    // finish at once and the window this test needs would be gone.
    QVERIFY(F::waitFor([&] { return !backend->runs.isEmpty(); }));
    backend->endRunsOnShutdown = false; // the run takes its time to end, as a real tool does
    const std::shared_ptr<SessionController> controller = f.store->controller(*id);
    // Kept and not awaited: the task stays suspended on the run while the send below is tried.
    QCoro::Task<void> stopping = controller->shutdown();
    QVERIFY(!stopping.isReady());

    QCOMPARE(await(f.store->sendToOpenSession(QStringLiteral("too late"), {})), false);
    QVERIFY2(f.store->lastError().value_or(QString()).startsWith(QStringLiteral("Send failed: ")),
             qPrintable(f.store->lastError().value_or(QString())));
    QCOMPARE(controller->session().queuedMessages.size(), 0);
    // The run has to end before the shutdown is awaited, or the wait would not finish. Awaiting it
    // then lets the task complete while the store still exists.
    backend->end();
    await(std::move(stopping));
}

// The text alone must not go when its files could not be written: the composer gives the
// message back instead.
void TestAppStoreCreation::aSendThatCannotWriteItsFilesSendsNothing()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("app"));
    await(f.store->loadProjects());
    // With no chat open there is nowhere to send to, and the send reports false as well.
    QCOMPARE(await(f.store->sendToOpenSession(QStringLiteral("nobody open"), {})), false);
    const std::optional<SessionID> id = await(f.store->startChat(project, QStringLiteral("first task"), std::nullopt,
                                                                 std::nullopt, std::nullopt, false, std::nullopt,
                                                                 std::nullopt, {}));
    QVERIFY(id);
    await(f.store->waitForOpenLoad());
    // The attachments go under the open chat's working directory, so the obstacle has to be placed
    // there.
    const QString root = f.store->openSession()->worktreePath.value();
    // A file where the attachments' folder would go.
    QFile blocker(QDir(root).filePath(QStringLiteral(".kelvane")));
    // Opening for writing creates the empty file; a folder of that name can then no longer be
    // made.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QCOMPARE(await(f.store->sendToOpenSession(QStringLiteral("and then this"),
                                              {PendingAttachment{QStringLiteral("log.txt"), QByteArray("x")}})),
             false);
    // Neither the text nor the file was queued, so sending again later does not leave the message
    // there twice.
    QCOMPARE(f.store->controller(*id)->session().queuedMessages.size(), 0);
    QVERIFY(f.store->lastError().value_or(QString()).startsWith(QStringLiteral("Attaching files failed: ")));
}

void TestAppStoreCreation::switchingChatsDuringASend()
{
    AppStoreFixture f;
    auto intelligence = std::make_shared<GatedIntelligence>();
    // Holds each naming request until answerName is called, so the test decides when the name
    // arrives.
    intelligence->gateNames = true;
    f.store->setIntelligence(intelligence);
    const Project project = f.makeProject(QStringLiteral("app"));
    const SessionID first = await(f.store->createSession({project, QStringLiteral("calm-river-otter"), QString(),
                                                          std::nullopt, std::nullopt, std::nullopt, false}));
    const SessionID second = await(f.store->createSession({project, QStringLiteral("bold-stone-heron"), QString(),
                                                           std::nullopt, std::nullopt, std::nullopt, false}));
    f.store->setOpenSessionID(first);
    await(f.store->waitForOpenLoad());
    f.remote->log.clear();

    // The send is suspended while its attachment is written into the worktree (a transcript
    // append may finish without suspending); meanwhile the user opens another chat.
    const QString message = QStringLiteral("please refactor the parser module now");
    // The task runs at once up to its first suspension and then returns here, with the send half
    // done.
    auto sending = f.store->sendToOpenSession(message, {PendingAttachment{QStringLiteral("notes.txt"), "see the parser"}});
    // No message in the transcript yet, which proves that the switch below really falls in the
    // middle of the send.
    QVERIFY(userTexts(f.store->controller(first)->transcriptSoFar()).isEmpty());
    f.store->setOpenSessionID(second);
    // The send has to finish for the chat it began with, although another one is open by now.
    await(std::move(sending));
    await(f.store->waitForOpenLoad());

    // The message went to the first chat, which is being named, but neither the open chat nor
    // the phones got an update of it from the send.
    QCOMPARE(userTexts(f.store->controller(first)->transcriptSoFar()).size(), 1);
    // The naming request is waiting at the gate, so the first chat still has its old title here.
    QVERIFY(F::waitFor([&] { return intelligence->waitingNames() == 1; }));
    QVERIFY(intelligence->asked.filter(QStringLiteral("name ") + message).size() == 1);
    QCOMPARE(f.store->openSession()->id(), second);
    // Updates that come with the run's own events are fine and not counted; the send itself must
    // add none for a chat that is no longer open.
    QVERIFY2(loneUpdates(f.remote->log, first) == 0, qPrintable(f.remote->log.join('\n')));
    // An event of the first chat in here would mean that the send had written into the transcript
    // now on screen.
    for (const AgentEvent &event : f.store->openTranscript())
        QCOMPARE(event.sessionID(), second);

    // The name comes later, and still names the first chat only.
    intelligence->answerName(std::nullopt);
    QVERIFY(F::waitFor([&] { return f.store->controller(first)->session().title == HeuristicTitle::fromMessage(message); }));
    QCOMPARE(f.store->openSession()->id(), second);
    // The open chat keeps the title it was created with; a late name goes by the chat it was asked
    // for, not by the one open when it arrives.
    QCOMPARE(f.store->openSession()->title, QStringLiteral("bold-stone-heron"));
}

void TestAppStoreCreation::cancellingAnUnknownQueuedMessage()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("app"));
    const SessionID id = await(f.store->createSession({project, QStringLiteral("calm-river-otter"), QString(),
                                                       std::nullopt, std::nullopt, std::nullopt, false}));
    f.store->setOpenSessionID(id);
    await(f.store->waitForOpenLoad());
    f.remote->log.clear();
    // A fresh id matches no queued message, as when the message was already sent before the user
    // cancelled it. The result is empty and no error is raised.
    QVERIFY(!await(f.store->cancelOpenQueuedMessage(QUuid::createUuid())));
    // The summary is sent all the same, exactly once and with the status unchanged, so a phone
    // still showing the message is put right.
    QCOMPARE(f.remote->log, QStringList{QStringLiteral("sessionUpdated %1 calm-river-otter awaitingInput approvals=0").arg(id.rawValue())});
}

void TestAppStoreCreation::failedApprovalShowsTheBanner()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("app"));
    const SessionID id = await(f.store->createSession({project, QStringLiteral("calm-river-otter"), QString(),
                                                       std::nullopt, std::nullopt, std::nullopt, false}));
    f.store->setOpenSessionID(id);
    // Makes the backend refuse the answer, as it would for a request that is no longer open.
    f.backends->backends.value(id)->respondError = QStringLiteral("No outstanding approval");
    // The failure does not come out of the awaited call; it arrives as the store's error text,
    // with the backend's reason after the prefix.
    await(f.store->respondToOpenApproval(ApprovalID(QStringLiteral("A1")), Decision::allow()));
    QVERIFY2(f.store->lastErrorText().startsWith(QStringLiteral("Approval failed: ")), qPrintable(f.store->lastErrorText()));
    QVERIFY(f.store->lastErrorText().contains(QStringLiteral("No outstanding approval")));
}

void TestAppStoreCreation::revertShowsTheShorterTranscript()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("app"));
    // Four events with the seqs 1 to 4, so the second user message is seq 3.
    f.makeChat(project, QStringLiteral("C1"), S::finished,
               {F::userText(QStringLiteral("one")), F::reply(QStringLiteral("first")), F::userText(QStringLiteral("two")),
                F::reply(QStringLiteral("second"))});
    f.launch();
    const SessionID id(QStringLiteral("C1"));
    f.store->setOpenSessionID(id);
    await(f.store->waitForOpenLoad());
    // Kept to compare against, as the loading itself may have raised the version already.
    const qint64 version = f.store->openTranscriptVersion();

    // Reverting to a user message removes that message and what follows it, and returns its text
    // for the composer. Cutting at 3 leaves the seqs 1 and 2.
    QCOMPARE(await(f.store->revertOpenSession(3)), std::optional<QString>(QStringLiteral("two")));
    QCOMPARE(f.store->openTranscript().size(), 2);
    // Raised exactly once, so a view that watches the version reloads one time for the whole cut.
    QCOMPARE(f.store->openTranscriptVersion(), version + 1);
    // The open chat holds its own copies of the transcript and the session; both must match the
    // controller after the cut.
    QCOMPARE(f.store->openTranscript(), f.store->controller(id)->transcriptSoFar());
    QCOMPARE(f.store->openSession(), std::optional(f.store->controller(id)->session()));
    // The chat's activity entry counts what is left, at the seq it was cut back to.
    const ActivityCacheEntry activity = await(f.sqlite->loadActivityCache()).value(id);
    // Read back from the database: the last seq falls from 4 to 2, and of the two user messages
    // one is left.
    QCOMPARE(activity.lastSeq, quint64(2));
    QCOMPARE(activity.messageCount, 1);
}

void TestAppStoreCreation::revertOfANonUserEventChangesNothing()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("C1"), S::finished,
               {F::userText(QStringLiteral("one")), F::reply(QStringLiteral("first"))});
    f.launch();
    f.store->setOpenSessionID(SessionID(QStringLiteral("C1")));
    await(f.store->waitForOpenLoad());
    const qint64 version = f.store->openTranscriptVersion();
    // Seq 2 is the reply. Only a user message can be reverted to, so the result is empty and
    // nothing is cut.
    QVERIFY(!await(f.store->revertOpenSession(2)));
    QCOMPARE(f.store->openTranscript().size(), 2);
    // An unchanged version also spares the views a reload for a revert that did nothing.
    QCOMPARE(f.store->openTranscriptVersion(), version);
}

QTEST_GUILESS_MAIN(TestAppStoreCreation)
#include "tst_appstorecreation.moc"
