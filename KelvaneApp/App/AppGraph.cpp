#include "AppGraph.h"

#include "App/AppBackendFactory.h"
#include "AppStore/Coordination/StoreLocks.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "Approvals/ApprovalServerRegistry.h"
#include "Async/BlockingPool.h"
#include "Backends/Claude/ClaudeCodeBackend.h"
#include "Base/Error.h"
#include "Base/KelvaneLog.h"
#include "Catalog/ModelCatalog.h"
#include "Conflicts/ConflictCoordinator.h"
#include "Credentials/GitHubCredentialProvisioner.h"
#include "Credentials/GitHubHostCredentials.h"
#include "Git/GitRunner.h"
#include "Intelligence/ModelIntelligenceProvider.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Platform/DeviceFacts.h"
#include "Platform/KeychainSecretStore.h"
#include "Platform/LanguageModel.h"
#include "Platform/ServiceAdvertiser.h"
#include "Platform/SupportPaths.h"
#include "Process/ProcessHost.h"
#include "ProviderStatus/ProviderStatusMonitor.h"
#include "ProviderStatus/StatusFeedFetcher.h"
#include "ProviderStatus/StatusIndicatorSettings.h"
#include "Records/ContainerServiceSettings.h"
#include "Records/Project.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/NoContainerEngine.h"
#include "Sandbox/SandboxContainerManager.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsRegistry.h"
#include "Settings/SettingsStore.h"
#include "Worktrees/WorktreeManager.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>

#include <QCoro/QCoroFuture>

namespace kelvane {

AppGraph::AppGraph() = default;
AppGraph::~AppGraph() = default;

Result<std::unique_ptr<AppGraph>> AppGraph::build(SettingsStore &settings)
{
    auto graph = std::make_unique<AppGraph>();
    const QString supportFolder = SupportPaths::dataDirectory();
    // The folders hold the user's code, chats and settings; what an earlier version made open to
    // others is closed first. A folder that cannot be made is reported by the store below. The
    // container engine's storage keeps its modes: its image trees are the containers' root file
    // systems (a /tmp of 0700 breaks them), and a walk through them, or through the overlays a
    // killed run left mounted, would hold the launch back by their size.
    const QStringList kept{ContainerEngine::defaultStorageRoot()};
    for (const QString &folder : {supportFolder, SupportPaths::configDirectory()}) {
        if (SupportPaths::ensurePrivateDirectory(folder))
            SupportPaths::restrictTree(folder, kept);
    }
    try {
        graph->database = std::make_shared<SQLiteMetadataStore>(SupportPaths::databasePath());
    } catch (...) {
        return Result<std::unique_ptr<AppGraph>>::failure(QStringLiteral("Could not open the Kelvane store at ")
                                                          + supportFolder + QStringLiteral(": ")
                                                          + describe(std::current_exception()));
    }
    // No run is under way yet: what a killed application left behind goes now.
    ClaudeCodeBackend::removeStaleRunFolders();
    graph->worktrees = std::make_shared<GitWorktreeManager>(GitRunner(QStringLiteral("git")), &Timestamp::now);
    graph->approvalServerRegistry = std::make_shared<ApprovalServerRegistry>();
    graph->conflictCoordinator = std::make_shared<ConflictCoordinator>();
    installContainers(*graph, settings);
    graph->backendFactory = std::make_shared<AppBackendFactory>(AppBackendFactory::Shared{
        graph->containerManager, graph->conflictCoordinator, graph->approvalServerRegistry, &settings});

    AppStore::Services services;
    services.database = graph->database;
    services.worktrees = graph->worktrees;
    services.transcriptsDir = SupportPaths::transcriptsDirectory();
    services.backendFactory = graph->backendFactory;
    services.settings = &settings;
    services.now = &Timestamp::now;
    services.conflictCoordinator = graph->conflictCoordinator;
    services.containerAvailability = graph->containerAvailability;
    services.containers = graph->containerHousekeeping;
    services.guestContainers = graph->containerManager;
    services.locks = StoreLocks::create();
    services.trunk = StoreTrunk::create(&Timestamp::now);
    // Read at each clone from the user's keyring, so a credential set meanwhile counts.
    services.gitHubCredentials = std::make_shared<ProvisionedGitHubCredentials>(
        GitHubCredentialConfig::reader(std::make_shared<KeychainSecretStore>(), settings));
    // Remote access: the host identity in the user's keyring, the listener announced on the LAN.
    services.sync.identitySecrets = std::make_shared<KeychainSecretStore>();
    services.sync.advertiser = std::make_shared<AvahiServiceAdvertiser>();
    graph->network = std::make_unique<QNetworkAccessManager>();
    services.providerStatus = std::make_shared<ProviderStatusMonitor>(ProviderStatusMonitor::networkSources(
        graph->network.get(), StatusFeedHosts{}, SubscriptionUsageFetcher::defaultEndpoint()));
    graph->store = std::make_unique<AppStore>(std::move(services));
    graph->store->setSyncModelCatalog(ModelCatalog::wireCatalog());
    applyStoredDefaults(*graph->store, settings);
    graph->languageModel = std::make_shared<OpenAICompatibleClient>(graph->network.get());
    installModelIntelligence(*graph->store, settings, graph->languageModel);
    return graph;
}

void AppGraph::installContainers(AppGraph &graph, const SettingsStore &settings)
{
    ContainerEngine::Options options;
    options.defaultImage = ProjectSandbox::defaultImage();
    options.memoryManagement = [&settings] { return ContainerServiceSettings::memoryManagement(settings); };
    // A developer's image may come from a registry on this computer, over plain http.
    options.allowPlainHttpLoopback = qEnvironmentVariableIsSet("KELVANE_SANDBOX_IMAGE");
    // Where runc is looked for instead of PATH, /usr/sbin and /sbin (colon-separated).
    if (qEnvironmentVariableIsSet("KELVANE_RUNC_SEARCH_PATH"))
        options.runtimeSearchPath = qEnvironmentVariable("KELVANE_RUNC_SEARCH_PATH").split(QLatin1Char(':'));
    options.authInputs = [&settings, image = options.defaultImage]() -> QCoro::Task<RegistryAuthInputs> {
        co_return co_await ContainerEngine::gatherAuthInputs(image, &settings, nullptr);
    };
    const auto engine = std::make_shared<RuncEngineOperations>(std::make_shared<ContainerEngine>(std::move(options)));
    if (const std::optional<QString> reason = engine->unavailableReason()) {
        // A chat meant for a container fails with the engine's reason; it never runs here instead.
        const auto none = std::make_shared<NoContainerEngine>(*reason);
        graph.containerManager = none;
        graph.containerAvailability = none;
        graph.containerHousekeeping = std::make_shared<NoContainerHousekeeping>();
        return;
    }
    SandboxContainerManager::Options managing;
    // A guest never fills the disk under the database, the transcripts and its own root.
    managing.guardedFolders = {SupportPaths::dataDirectory(), engine->engine()->storageRoot()};
    // A removed shared container's approval server goes with it.
    managing.onSharedContainerRemoved = [registry = std::weak_ptr<ApprovalServerRegistry>(
                                             graph.approvalServerRegistry)](QString name) -> QCoro::Task<void> {
        if (const auto servers = registry.lock())
            servers->teardown(name);
        co_return;
    };
    const auto manager = SandboxContainerManager::create(engine, std::move(managing));
    graph.containerManager = manager;
    graph.containerAvailability = manager;
    graph.containerHousekeeping = manager;
}

void AppGraph::applyStoredDefaults(AppStore &store, const SettingsStore &settings)
{
    store.setDefaultModel(ModelCatalog::storedDefaultModel(settings));
    store.setDefaultEffort(ModelCatalog::storedDefaultEffort(settings));
    store.setDefaultAuto(SettingsRegistry::readBool(settings, SettingsKeys::kDefaultAuto));
    store.setDefaultAutoShip(SettingsRegistry::readBool(settings, SettingsKeys::kDefaultAutoShip));
    store.setSummarizeToolCalls(SettingsRegistry::readBool(settings, SettingsKeys::kSummarizeToolCalls));
    store.setToolSummaryScope(SettingsRegistry::readString(settings, SettingsKeys::kToolSummaryScope) == QLatin1String("all")
                                  ? ToolSummaryScope::all
                                  : ToolSummaryScope::bashOnly);
    store.setEnabledStatusProviders(StatusIndicatorSettings::storedEnabledProviders(settings));
    store.setAutoArchiveIdleInterval(ArchivePolicies::interval(ArchivePolicies::storedAutoArchive(settings)));
    store.setArchivedWorktreeCleanupInterval(
        ArchivePolicies::interval(ArchivePolicies::storedWorktreeCleanup(settings)));
}

void AppGraph::installModelIntelligence(AppStore &store, const SettingsStore &settings,
                                        std::shared_ptr<LanguageModelClient> client)
{
    ModelIntelligenceProvider::Services services;
    services.client = std::move(client);
    services.endpoints = std::make_shared<StoredModelEndpoints>(settings, std::make_shared<KeychainSecretStore>());
    services.choice = [&settings] { return IntelligenceChoices::current(settings); };
    services.onACPower = [] { return DeviceFacts().onACPower(); };
    store.setIntelligence(std::make_shared<ModelIntelligenceProvider>(std::move(services)));
}

void AppGraph::stopRunsAtQuit(std::chrono::milliseconds limit)
{
    if (store) {
        QEventLoop loop;
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        // Shared with the task, which may outlive this call when the limit passes first.
        struct Progress
        {
            bool done = false;
            QPointer<QEventLoop> loop;
        };
        const auto progress = std::make_shared<Progress>(Progress{false, &loop});
        auto stopping = [](QPointer<AppStore> chats, std::shared_ptr<ContainerHousekeeping> containers,
                           std::shared_ptr<Progress> state) -> QCoro::Task<void> {
            if (chats) {
                auto all = chats->stopAllRuns();
                co_await all;
            }
            // The runs are over: their containers would otherwise outlive the application.
            if (containers) {
                auto halting = containers->stopAll();
                co_await halting;
            }
            state->done = true;
            if (state->loop)
                state->loop->quit();
        }(QPointer<AppStore>(store.get()), containerHousekeeping, progress);
        if (!progress->done)
            loop.exec();
        if (!progress->done)
            qCWarning(lcKelvane) << "quit: some runs did not end in time";
    }
    if (approvalServerRegistry)
        approvalServerRegistry->stopAll();
}

ProviderProbe realProviderProbe()
{
    return ProviderAvailability::newHostProbe();
}

QCoro::Task<void> reconcileDefaultModel(AppStore &store, SettingsStore &settings, ProviderProbe probe)
{
    QPointer<AppStore> guard(&store);
    auto probing = probe();
    const QList<ProviderStatus> statuses = co_await probing;
    if (!guard)
        co_return;
    QSet<BackendID> connected;
    for (const ProviderStatus &status : statuses) {
        if (status.isConnected())
            connected.insert(status.backend);
    }
    const ModelCatalog::ModelChoice resolved = ModelCatalog::resolvedDefault(connected, settings);
    if (store.defaultModel() == resolved.model && store.defaultEffort() == resolved.effort)
        co_return;
    store.setDefaultModel(resolved.model);
    store.setDefaultEffort(resolved.effort);
    // A failed write still leaves the store right for this run; the next launch resolves again.
    (void)settings.setString(SettingsKeys::kDefaultModel, resolved.model);
    (void)settings.setString(SettingsKeys::kDefaultEffort, resolved.effort);
}

QCoro::Task<void> runLaunchTask(AppStore &store, SettingsStore &settings, ProviderProbe probe)
{
    QPointer<AppStore> guard(&store);
    // Before any chat runs: edits, host commands and reports go to the store from now on.
    store.activateConflictArbitration();
    // Credential files a killed clone left behind go before anything else runs.
    QFuture<int> sweeping = QtConcurrent::run(
        blockingPool(), [] { return GitHubCredentialProvisioner::removeStaleFolders(QDir::tempPath()); });
    co_await sweeping;
    if (!guard)
        co_return;
    // A move the last run was killed in is finished or undone before anything reads its paths.
    auto recovering = store.recoverInterruptedMoves();
    co_await recovering;
    if (!guard)
        co_return;
    // So is an integration into a user's checkout, before any chat ships again.
    auto integrations = store.recoverInterruptedIntegrations();
    co_await integrations;
    if (!guard)
        co_return;
    auto projects = store.loadProjects();
    co_await projects;
    if (!guard)
        co_return;
    auto chats = store.loadSessions();
    co_await chats;
    if (!guard)
        co_return;
    auto todos = store.loadTodos();
    co_await todos;
    if (!guard)
        co_return;
    store.startAutoArchivePolling();
    auto reconcile = reconcileDefaultModel(store, settings, std::move(probe));
    co_await reconcile;
}

void AppGraph::startProviderPolling()
{
    if (store && store->services().providerStatus) {
        store->services().providerStatus->startQuotaPolling();
        store->services().providerStatus->startStatusPolling();
    }
}

} // namespace kelvane
