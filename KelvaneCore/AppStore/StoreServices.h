#pragma once

#include "AppStore/Remote/RemoteAccessServices.h"
#include "Backends/BackendFactory.h"
#include "Base/Timestamp.h"
#include "Conflicts/ConflictCoordinator.h"
#include "Locks/LockCoordination.h"
#include "Metadata/SessionMetadataStore.h"
#include "ProviderStatus/ProviderStatusMonitor.h"
#include "ProviderStatus/StatusRefresh.h"
#include "Sandbox/ContainerHousekeeping.h"
#include "Sandbox/NoContainerEngine.h"
#include "SyncHost/RemoteBroadcasts.h"
#include "Trunk/TrunkCoordination.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace kelvane {

class ContainerManager;
class GitHubHostCredentials;
class MoveLog;
class RepositoryRelocation;
class SettingsStore;

// What the store is built on. The later subsystems are reached through their interfaces;
// each defaults to its do-nothing implementation until the application installs the real one.
struct AppStoreServices final
{
    std::shared_ptr<SessionMetadataStore> database;
    std::shared_ptr<WorktreeManaging> worktrees;
    QString transcriptsDir; // holds <chat id>/transcript.jsonl
    std::shared_ptr<BackendFactory> backendFactory;
    SettingsStore *settings = nullptr; // required: std::invalid_argument without
    std::function<Timestamp()> now = &Timestamp::now; // callable from any thread
    std::shared_ptr<ConflictCoordinator> conflictCoordinator; // may be null
    std::shared_ptr<ContainerHousekeeping> containers = std::make_shared<NoContainerHousekeeping>();
    // Where a chat's own sandbox is asked for the commits its agent made; null: none are taken
    // (the work in its files still lands).
    std::shared_ptr<ContainerManager> guestContainers;
    // Whether the chats' containers can run (the backends get the matching manager).
    std::shared_ptr<const ContainerAvailability> containerAvailability = std::make_shared<NoContainerEngine>();
    std::shared_ptr<LockCoordination> locks = std::make_shared<NoLockCoordination>();
    std::shared_ptr<TrunkCoordination> trunk = std::make_shared<NoTrunkCoordination>();
    std::shared_ptr<RemoteBroadcasts> remote = std::make_shared<NoRemoteBroadcasts>();
    std::shared_ptr<StatusRefresh> statusRefresh = std::make_shared<NoStatusRefresh>();
    // When set, the status feeds, usage and failover; it also serves as statusRefresh.
    std::shared_ptr<ProviderStatusMonitor> providerStatus;
    // The GitHub credentials a clone runs with; none when null.
    std::shared_ptr<GitHubHostCredentials> gitHubCredentials;
    // True while the subscription-usage polling loop runs.
    std::function<bool()> usagePolling = [] { return false; };
    // Transcripts read at once by the launch scan; 0: the machine's cores, at most 8.
    int scanParallelism = 0;
    // The relocation engine of one move; the real one when empty.
    std::function<std::shared_ptr<RepositoryRelocation>(std::shared_ptr<MoveLog>)> relocation;
    // Told each step a move reaches ("paused", "copied", "committed", …), so a test can stop
    // a move there.
    std::function<void(const QString &)> moveStepHook;
    // Remote access to the store from paired phones (AppStoreRemote.cpp).
    RemoteAccessServices sync;
};

} // namespace kelvane
