/*
 * Builds a session controller from a session record, an optional project, a transcript writer and
 * a backend, and winds it down again before its objects go. The constructor runs the test's two
 * hooks at fixed points: one on the record once the project exists, one on the finished parts.
 * Subscriptions are drained by coroutines that nobody awaits, so a test sees their events only
 * while the event loop runs, as it does inside waitFor().
 */
#include "SessionControllerFixture.h"

#include "Await.h"

#include <QtCore/QDir>
#include <QtTest/QTest>

namespace kelvane::test {

// Both parameters are taken by value so that the coroutine frame owns them while it is suspended,
// after subscribe() has returned. An error thrown by the stream skips the last line and leaves
// ended false.
QCoro::Task<void> readInto(AgentEventStream stream, std::shared_ptr<Subscription> into)
{
    for (;;) {
        auto next = stream.next();
        std::optional<AgentEvent> event = co_await next;
        if (!event)
            break;
        into->events.append(std::move(*event));
    }
    into->ended = true;
}

SessionControllerFixture::SessionControllerFixture(Options options)
{
    // Only the record takes an overriding id. The transcript's path and header below keep
    // chatID().
    Session session(options.sessionID.value_or(chatID()), ProjectID(QStringLiteral("PROJECT")), options.backendID,
                    Timestamp(500));
    session.title = QStringLiteral("Chat");
    session.transcriptPath = transcriptPath();
    if (options.projectRoot) {
        const QString root = QDir(env.home()).filePath(*options.projectRoot);
        QDir().mkpath(root);
        project.emplace(ProjectID(QStringLiteral("PROJECT")), QStringLiteral("Repo"), root, GitRef("main"),
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, options.sandbox,
                        options.tovrix, Timestamp(100), std::nullopt);
    }
    // The project is already set here, but writer and controller are still null.
    if (options.session)
        options.session(session, *this);

    SessionHeader header;
    header.sessionID = chatID();
    header.worktree = env.path(QStringLiteral("work"));
    header.createdAt = Timestamp(500);
    writer = std::shared_ptr<TranscriptWriter>(TranscriptWriter::create(transcriptPath(), header));

    SessionController::Parts parts{session,
                                   options.backend ? options.backend : backend,
                                   writer,
                                   nullptr,
                                   project,
                                   std::nullopt,
                                   options.withStore ? store : nullptr,
                                   options.conversational,
                                   {},
                                   [this] {
                                       // The clock steps before it answers: the first reading is
                                       // 1001, and lastTick() then gives 1001 too. The lambda
                                       // holds this, so the controller must not read the clock
                                       // once the fixture is gone.
                                       m_clock += 1;
                                       return Timestamp(m_clock);
                                   },
                                   &settings,
                                   options.historyIsComplete};
    if (options.parts)
        options.parts(parts, *this);
    controller = SessionController::create(std::move(parts));
}

SessionControllerFixture::~SessionControllerFixture()
{
    // Ends whatever still runs, so that no task outlives the fixture's objects. The test's
    // own observers are gone by now.
    store->onWrite = nullptr;
    if (controller) {
        std::ignore = awaitWithin(controller->shutdown(), 5000);
        // Closes runs that shutdown left open, as when endRunsOnShutdown is off. Only the gated
        // backend is covered, not one passed in through the options.
        for (const GatedBackend::Run &run : backend->runs)
            run.sender.finish();
        std::ignore = waitFor([this] { return !controller->isRunActive(); }, 2000);
        auto joining = controller->join();
        std::ignore = awaitWithin(std::move(joining), 2000);
    }
}

ApprovalRequest SessionControllerFixture::approvalRequest(const QString &id, Timestamp createdAt)
{
    ApprovalRequest r;
    r.id = ApprovalID(id);
    r.sessionID = chatID();
    r.toolName = QStringLiteral("Bash");
    r.input = JSONValue::object({{QStringLiteral("command"), "make"}});
    r.title = QStringLiteral("Run make");
    r.risk = Risk::execute;
    r.createdAt = createdAt;
    return r;
}

QList<AgentEvent> SessionControllerFixture::fileEvents() const
{
    return TranscriptReader(transcriptPath()).read().events;
}

Subscription &SessionControllerFixture::subscribe()
{
    auto into = std::make_shared<Subscription>();
    m_subscriptions.push_back(into);
    // Dropping the returned task does not cancel it: a QCoro task starts at the call and runs on
    // detached. m_subscriptions shares the record, which keeps the returned reference valid.
    readInto(controller->subscribe(), into);
    return *into;
}

bool SessionControllerFixture::waitFor(const std::function<bool()> &condition, int milliseconds) const
{
    return QTest::qWaitFor(condition, milliseconds);
}

bool SessionControllerFixture::waitForRunEnd(int milliseconds)
{
    const auto outcome = awaitWithin(controller->join(), milliseconds);
    return outcome.finished;
}

} // namespace kelvane::test
