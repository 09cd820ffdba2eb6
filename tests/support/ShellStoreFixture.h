#pragma once

#include "AppStore/AppStore.h"
#include "Await.h"
#include "Git/GitRunner.h"
#include "HeldRelocation.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "SessionFakes.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"
#include "TranscriptFiles.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtTest/QTest>

#include <functional>

#include <memory>

namespace kelvane::test {

// Backends that never run: the window's tests load chats but start none.
class GatedBackendFactory final : public BackendFactory
{
public:
    [[nodiscard]] std::shared_ptr<AgentBackend> makeBackend(const Session &) override
    {
        return std::make_shared<GatedBackend>();
    }
};

// A real store over an in-memory database, in a temporary HOME, with in-memory settings.
struct ShellStoreFixture
{
    TestEnvironment environment;
    SettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> database = std::make_shared<SQLiteMetadataStore>();
    // The moves started after holdMove() are held at their first step until released; the
    // others, and clones into Control, run on the real engine.
    std::shared_ptr<HeldRelocation> relocation = std::make_shared<HeldRelocation>();
    std::shared_ptr<bool> holding = std::make_shared<bool>(false);
    std::unique_ptr<AppStore> store;

    // With a monitor, the store's provider status, usage and failover go through it; with a
    // container manager or a trunk side, the store has those.
    explicit ShellStoreFixture(std::shared_ptr<ProviderStatusMonitor> providerStatus = nullptr,
                               std::shared_ptr<ContainerHousekeeping> containers = nullptr,
                               std::shared_ptr<TrunkCoordination> trunk = nullptr)
    {
        AppStore::Services services;
        services.providerStatus = std::move(providerStatus);
        services.containers = std::move(containers);
        services.trunk = std::move(trunk);
        services.database = database;
        services.worktrees = std::make_shared<GitWorktreeManager>(GitRunner(QStringLiteral("git")));
        services.transcriptsDir = environment.path(QStringLiteral("sessions"));
        services.backendFactory = std::make_shared<GatedBackendFactory>();
        services.settings = &settings;
        services.relocation = [held = relocation, holding = holding](std::shared_ptr<MoveLog> log)
            -> std::shared_ptr<RepositoryRelocation> {
            if (*holding)
                return held;
            return std::make_shared<ProjectRelocator>(GitRunner(QStringLiteral("git")), std::move(log));
        };
        store = std::make_unique<AppStore>(std::move(services));
    }

    // Starts moving the project and holds the move at its first step: the project is locked.
    // False when the move did not get there.
    [[nodiscard]] bool holdMove(const ProjectID &id)
    {
        *holding = true;
        QDir().mkpath(environment.path(QStringLiteral("moved-to")));
        (void)store->moveProject(id, environment.path(QStringLiteral("moved-to")));
        return QTest::qWaitFor([&] { return relocation->reached; }) && store->projectMoving(id);
    }

    // Ends a held move before it copied anything; false when it did not end.
    [[nodiscard]] bool endHeldMove(const ProjectID &id)
    {
        store->cancelMove(id);
        relocation->released.set(true);
        const bool ended = QTest::qWaitFor([&] { return !store->projectMoving(id); });
        *holding = false;
        return ended;
    }

    // Saved and loaded into the store; the folder is created so paths resolve.
    Project addProject(const QString &id, const QString &name, const QString &rootPath)
    {
        QDir().mkpath(rootPath);
        Project project(ProjectID(id), name, rootPath, GitRef("main"), std::nullopt, BackendID::claudeCode,
                        std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt,
                        Timestamp::now(), std::nullopt);
        await(database->saveProject(project));
        await(store->loadProjects());
        return project;
    }

    // A chat saved with these events in its transcript, then loaded into the store.
    Session addSession(const QString &id, const ProjectID &projectID, const QList<AgentEvent::Kind> &events = {},
                       const std::function<void(Session &)> &adjust = {})
    {
        Session session(SessionID(id), projectID, BackendID::claudeCode, Timestamp::now());
        session.status = SessionStatus::awaitingInput;
        session.transcriptPath = environment.path(QStringLiteral("sessions/%1/transcript.jsonl").arg(id));
        SessionHeader header;
        header.sessionID = session.id();
        header.worktree = environment.root();
        header.createdAt = session.createdAt();
        QList<AgentEvent> stamped;
        for (const AgentEvent::Kind &kind : events)
            stamped << AgentEvent(session.id(), 0, Timestamp::now(), BackendID::claudeCode, std::nullopt, kind);
        session.lastSeq = writeTranscript(session.transcriptPath, header, stamped);
        if (adjust)
            adjust(session);
        await(database->saveSession(session));
        await(store->loadSessions());
        return session;
    }
};

} // namespace kelvane::test
