#pragma once

// A central store over the real metadata store in memory (behind an interposer that can fail or
// hold single operations), a backend factory of gated backends, recorders of the launch
// reconciliations and real transcript files in a temporary home.

#include "AppStore/AppStore.h"
#include "AppStoreFakes.h"
#include "BackendFakes.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Settings/SettingsStore.h"
#include "Worktrees/WorktreeManager.h"
#include "TestEnvironment.h"

#include <functional>
#include <memory>
#include <optional>

namespace kelvane::test {

class AppStoreFixture final
{
public:
    struct Options
    {
        int scanParallelism = 2;
        // The store's own lock and trunk sides instead of the recorders, kept across restarts.
        bool realLocksAndTrunk = false;
    };

    AppStoreFixture()
        : AppStoreFixture(Options{})
    {
    }
    explicit AppStoreFixture(Options options);
    ~AppStoreFixture();
    AppStoreFixture(const AppStoreFixture &) = delete;
    AppStoreFixture &operator=(const AppStoreFixture &) = delete;

    // A project saved straight into the database, its folder made under the home.
    Project makeProject(const QString &name, std::optional<Timestamp> archivedAt = std::nullopt,
                        std::optional<QString> id = std::nullopt);
    // A chat saved straight into the database whose transcript holds the header and these
    // events (numbered from 1; lastSeq the last number). adjust sees the record before it is
    // saved and after the file is written.
    Session makeChat(const Project &project, const QString &id, SessionStatus status,
                     const QList<AgentEvent::Kind> &events = {},
                     const std::function<void(Session &)> &adjust = {});
    [[nodiscard]] QString transcriptPath(const QString &id) const;
    [[nodiscard]] std::optional<Session> storedChat(const QString &id) const;

    // loadProjects, then loadSessions.
    void launch();
    // Stops every chat and builds a new store on the same database, files and fakes, as a
    // relaunch of the application would.
    void restart();
    // Runs the event loop until the condition holds (false after the limit).
    [[nodiscard]] static bool waitFor(const std::function<bool()> &condition, int milliseconds = 5000);

    [[nodiscard]] static AgentEvent::Kind userText(const QString &text);
    [[nodiscard]] static AgentEvent::Kind reply(const QString &text, bool partial = false);
    [[nodiscard]] static AgentEvent::Kind usage(qint64 outputTokens);

    TestEnvironment env;
    SettingsStore settings;
    std::shared_ptr<SQLiteMetadataStore> sqlite = std::make_shared<SQLiteMetadataStore>();
    std::shared_ptr<InterposedMetadataStore> database = std::make_shared<InterposedMetadataStore>(sqlite);
    std::shared_ptr<FakeBackendFactory> backends = std::make_shared<FakeBackendFactory>();
    std::shared_ptr<RecordingContainers> containers = std::make_shared<RecordingContainers>();
    std::shared_ptr<RecordingLocks> locks = std::make_shared<RecordingLocks>();
    std::shared_ptr<RecordingTrunk> trunk = std::make_shared<RecordingTrunk>();
    // In place of the recording locks when set before the store is built (or rebuilt by
    // restart); with realLocksAndTrunk, what the store was given.
    std::shared_ptr<LockCoordination> lockService;
    std::shared_ptr<TrunkCoordination> trunkService;
    std::shared_ptr<BroadcastSink> remote = std::make_shared<BroadcastSink>();
    // Its environment reaches the clones' git; empty until a test fills it.
    std::shared_ptr<FakeGitHubCredentials> gitHub = std::make_shared<FakeGitHubCredentials>();
    std::shared_ptr<InterposedWorktrees> worktrees =
        std::make_shared<InterposedWorktrees>(std::make_shared<GitWorktreeManager>(GitRunner(QStringLiteral("git"))));
    // Given to the store when set before it is built (or rebuilt by restart).
    std::function<std::shared_ptr<RepositoryRelocation>(std::shared_ptr<MoveLog>)> relocation;
    std::function<void(const QString &)> moveStepHook;
    // Remote access on loopback only, on a port the system picks, with a fixed computer name
    // ("Test Machine") and LAN address (127.0.0.1); given to the store as moveStepHook is.
    RemoteAccessServices sync = loopbackRemoteAccess();
    [[nodiscard]] static RemoteAccessServices loopbackRemoteAccess();
    std::unique_ptr<AppStore> store;
    double clock = 800000000;

private:
    void build();
    void stopChats();

    Options m_options;
};

} // namespace kelvane::test
