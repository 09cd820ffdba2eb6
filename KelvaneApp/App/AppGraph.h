#pragma once

#include "AppStore/AppStore.h"
#include "Backends/ProviderAvailability.h"
#include "Base/Result.h"

#include <QtCore/QList>
#include <QtNetwork/QNetworkAccessManager>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace kelvane {

class AppBackendFactory;
class ApprovalServerRegistry;
class ConflictCoordinator;
class GitWorktreeManager;
class LanguageModelClient;
class SettingsStore;
class SQLiteMetadataStore;

// The application's object graph, built once at start-up before any window: the metadata
// store in the data folder, the worktree manager, the approval-server registry, the conflict
// coordinator and the central store with its backend factory and its stored defaults.
struct AppGraph final
{
    std::shared_ptr<SQLiteMetadataStore> database;
    std::shared_ptr<GitWorktreeManager> worktrees;
    std::shared_ptr<ApprovalServerRegistry> approvalServerRegistry;
    std::shared_ptr<ConflictCoordinator> conflictCoordinator;
    // The container services the backends and the store share: the manager over the runc
    // engine, or, where that cannot run, one that fails every start with the reason.
    std::shared_ptr<ContainerManager> containerManager;
    std::shared_ptr<ContainerAvailability> containerAvailability;
    std::shared_ptr<ContainerHousekeeping> containerHousekeeping;
    std::shared_ptr<AppBackendFactory> backendFactory;
    // The status feeds and the usage are read through it; it outlives the store.
    std::unique_ptr<QNetworkAccessManager> network;
    // The language-model client of the intelligence jobs, also for the settings window's checks.
    std::shared_ptr<LanguageModelClient> languageModel;
    std::unique_ptr<AppStore> store;

    AppGraph();
    ~AppGraph();
    AppGraph(const AppGraph &) = delete;
    AppGraph &operator=(const AppGraph &) = delete;

    // Creates the data folder (a failure shows in the next step) and opens the database there.
    // When it cannot be opened the error is the message the application stops with:
    // "Could not open the Kelvane store at <data folder>: <reason>".
    [[nodiscard]] static Result<std::unique_ptr<AppGraph>> build(SettingsStore &settings);

    // The subscription-usage and status-feed loops, in that order; they reach the providers' hosts.
    void startProviderPolling();

    // Pushes the stored defaults of new chats and of housekeeping into the store.
    static void applyStoredDefaults(AppStore &store, const SettingsStore &settings);
    // The container manager over the runc engine, when that can run here.
    static void installContainers(AppGraph &graph, const SettingsStore &settings);

    // Puts the model-backed provider in place of the model-free one; the settings must outlive the store.
    static void installModelIntelligence(AppStore &store, const SettingsStore &settings,
                                         std::shared_ptr<LanguageModelClient> client);

    // At quit, after the event loop has returned: ends every run (AppStore::stopAllRuns), stops
    // the sandbox containers and closes the shared approval servers, running the event loop until that is done or the
    // limit has passed. Whatever is left then goes with the application's process group watch.
    void stopRunsAtQuit(std::chrono::milliseconds limit = kQuitLimit);
    static constexpr std::chrono::milliseconds kQuitLimit{10'000};
};

// The real agent-tool probe: the three tools run on a new process host.
[[nodiscard]] ProviderProbe realProviderProbe();

// The work after the main window comes up, each step awaited in turn: projects, then chats,
// then to-dos, then the default model settled against the agent tools that are installed and signed in.
// Running it again is harmless.
QCoro::Task<void> runLaunchTask(AppStore &store, SettingsStore &settings, ProviderProbe probe);

// Replaces the store's default model and effort, and the stored settings, with the resolved
// ones when either differs; with no connected tool the stored values stay as they are.
QCoro::Task<void> reconcileDefaultModel(AppStore &store, SettingsStore &settings, ProviderProbe probe);

} // namespace kelvane
