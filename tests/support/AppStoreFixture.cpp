#include "AppStoreFixture.h"

#include "Await.h"
#include "ChatRuns.h"
#include "AppStore/Coordination/StoreLocks.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "Process/BackendError.h"
#include "TranscriptFiles.h"

#include <QtCore/QDir>
#include <QtTest/QTest>

namespace kelvane::test {

AppStoreFixture::AppStoreFixture(Options options)
    : m_options(options)
{
    build();
}

void AppStoreFixture::build()
{
    AppStore::Services services;
    services.database = database;
    services.worktrees = worktrees;
    services.transcriptsDir = env.path(QStringLiteral("sessions"));
    services.backendFactory = backends;
    services.settings = &settings;
    services.now = [this] { return Timestamp(clock); };
    services.containers = containers;
    services.containerAvailability = containers;
    services.locks = lockService ? lockService : std::shared_ptr<LockCoordination>(locks);
    services.trunk = trunk;
    if (m_options.realLocksAndTrunk) {
        if (!lockService)
            lockService = StoreLocks::create();
        if (!trunkService)
            trunkService = StoreTrunk::create([this] { return Timestamp(clock); });
        services.locks = lockService;
        services.trunk = trunkService;
    }
    services.remote = remote;
    services.gitHubCredentials = gitHub;
    services.scanParallelism = m_options.scanParallelism;
    services.relocation = relocation;
    services.moveStepHook = moveStepHook;
    services.sync = sync;
    store = std::make_unique<AppStore>(std::move(services));
}

RemoteAccessServices AppStoreFixture::loopbackRemoteAccess()
{
    RemoteAccessServices remoteAccess;
    remoteAccess.address = QHostAddress::LocalHost;
    remoteAccess.lanAddress = [] { return std::optional<QString>(QStringLiteral("127.0.0.1")); };
    remoteAccess.computerName = [] { return std::optional<QString>(QStringLiteral("Test Machine")); };
    return remoteAccess;
}

AppStoreFixture::~AppStoreFixture()
{
    // Nothing of a chat may outlive the fixture's files and fakes.
    stopChats();
}

void AppStoreFixture::stopChats()
{
    if (!store)
        return;
    endChatRuns(*store);
    store.reset();
}

void AppStoreFixture::restart()
{
    stopChats();
    build();
}

Project AppStoreFixture::makeProject(const QString &name, std::optional<Timestamp> archivedAt, std::optional<QString> id)
{
    const QString root = env.path(QStringLiteral("repos/") + name);
    QDir().mkpath(root);
    Project project(ProjectID(id.value_or(QStringLiteral("P-") + name)), name, root, GitRef("main"), std::nullopt,
                    BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt,
                    Timestamp(100), archivedAt);
    await(sqlite->saveProject(project));
    return project;
}

QString AppStoreFixture::transcriptPath(const QString &id) const
{
    return env.path(QStringLiteral("sessions/%1/transcript.jsonl").arg(id));
}

Session AppStoreFixture::makeChat(const Project &project, const QString &id, SessionStatus status,
                                  const QList<AgentEvent::Kind> &events, const std::function<void(Session &)> &adjust)
{
    const SessionID sessionID(id);
    Session session(sessionID, project.id(), BackendID::claudeCode, Timestamp(1000));
    session.title = QStringLiteral("Chat ") + id;
    session.status = status;
    session.transcriptPath = transcriptPath(id);
    session.updatedAt = Timestamp(2000);

    SessionHeader header;
    header.sessionID = sessionID;
    header.worktree = project.rootPath;
    header.createdAt = Timestamp(1000);
    QList<AgentEvent> stamped;
    double at = 1000;
    for (const AgentEvent::Kind &kind : events)
        stamped.append(AgentEvent(sessionID, 0, Timestamp(at += 10), BackendID::claudeCode, std::nullopt, kind));
    session.lastSeq = writeTranscript(session.transcriptPath, header, stamped);

    if (adjust)
        adjust(session);
    await(sqlite->saveSession(session));
    return session;
}

std::optional<Session> AppStoreFixture::storedChat(const QString &id) const
{
    return await(sqlite->loadSession(SessionID(id)));
}

void AppStoreFixture::launch()
{
    await(store->loadProjects());
    await(store->loadSessions());
}

bool AppStoreFixture::waitFor(const std::function<bool()> &condition, int milliseconds)
{
    return QTest::qWaitFor(condition, milliseconds);
}

AgentEvent::Kind AppStoreFixture::userText(const QString &text)
{
    return AgentEvent::Kind::userText(TextChunk{QStringLiteral("u-") + text, text, false, std::nullopt});
}

AgentEvent::Kind AppStoreFixture::reply(const QString &text, bool partial)
{
    return AgentEvent::Kind::assistantText(TextChunk{QStringLiteral("a-") + text, text, partial, std::nullopt});
}

AgentEvent::Kind AppStoreFixture::usage(qint64 outputTokens)
{
    Usage usage;
    usage.outputTokens = outputTokens;
    return AgentEvent::Kind::usage(usage);
}

} // namespace kelvane::test
