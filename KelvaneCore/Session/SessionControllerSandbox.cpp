// The container a sandboxed chat's agent runs in, and the chat's agent home: the folder beside
// the transcript that the container mounts as the agent's home directory.
#include "Approvals/ApprovalServerRegistry.h"
#include "Base/Error.h"
#include "Base/KelvaneLog.h"
#include "Async/BlockingPool.h"
#include "Base/TextRules.h"
#include "Credentials/ClaudeLoginStore.h"
#include "Credentials/GitHubCredentialProvisioner.h"
#include "Domain/JSONValue.h"
#include "Git/GitLocation.h"
#include "Git/GitRunner.h"
#include "Platform/SupportPaths.h"
#include "Records/ContainerServiceSettings.h"
#include "Records/ControlFolder.h"
#include "Sandbox/BoundsNotes.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/GuestUsers.h"
#include "Sandbox/SubordinateIds.h"
#include "Session/GuestCheckoutWatch.h"
#include "Session/GuestGitMounts.h"
#include "Worktrees/GuestRepositories.h"
#include "Session/GuestRepository.h"
#include "SessionController.h"
#include "Util/AtomicFile.h"
#include "Util/ContainedFile.h"
#include "Util/FilePaths.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace kelvane {

namespace {

const QString kCredentialsFile = QStringLiteral(".credentials.json");
const QString kClaudeConfigFile = QStringLiteral(".claude.json");
constexpr int kDeepestCopy = 32;

// Anything at the path, a dangling link included.
bool entryExists(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Files and folders of the user's configuration as they are, links there followed; never over
// something already there. A link back to a folder being copied is passed over, or the copy
// would never end. The agent home is the agent's to write: nothing is written there through a
// link, wherever on the way it was put.
void copyEntry(const QString &home, const QString &source, const QString &target, QStringList &within)
{
    if (within.size() > kDeepestCopy || ContainedFile::inspect(home, target).kind != ContainedFile::Entry::Kind::missing)
        return;
    const QFileInfo info(source);
    if (info.isDir()) {
        const QString canonical = info.canonicalFilePath();
        if (canonical.isEmpty() || within.contains(canonical) || !ContainedFile::makeFolders(home, target))
            return;
        within.append(canonical);
        const QStringList names =
            QDir(source).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : names)
            copyEntry(home, FilePaths::appendingComponent(source, name), FilePaths::appendingComponent(target, name),
                      within);
        within.removeLast();
        return;
    }
    if (!info.isFile())
        return;
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return;
    struct stat st {};
    const mode_t mode = ::fstat(file.handle(), &st) == 0 ? (st.st_mode & 0777) : 0600;
    std::ignore = ContainedFile::write(home, target, file.readAll(), mode);
}

void copyEntries(const QString &home, const QString &source, const QString &target, const QSet<QString> &skipping)
{
    QStringList within{QFileInfo(source).canonicalFilePath()};
    const QStringList names =
        QDir(source).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        if (!skipping.contains(name))
            copyEntry(home, FilePaths::appendingComponent(source, name), FilePaths::appendingComponent(target, name),
                      within);
    }
}

// A checkout whose repository is its own .git folder, no link on the way: the guest writes the
// Control folder, and a repository it made there must not point the protections elsewhere.
bool isOwnRepository(const QString &folder)
{
    struct stat info {};
    const QString git = folder + QStringLiteral("/.git");
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || ::lstat(QFile::encodeName(git).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    const std::optional<GitLocation> location = GitLocation::ofMainCheckout(folder);
    return location && FilePaths::resolvingSymlinks(location->commonDir) == FilePaths::resolvingSymlinks(git)
           && FilePaths::resolvingSymlinks(location->gitDir) == FilePaths::resolvingSymlinks(git);
}

void addMount(QList<ContainerSpec::Mount> &mounts, const QString &path)
{
    mounts.append(ContainerSpec::Mount{path, path, false});
}

// The submodule folders of every checkout of the repositories the container writes. A run that
// cannot have them fails: the user's git there would enter what the agent put in their place.
void protectSubmodules(QList<ContainerSpec::Mount> &mounts, const QStringList &repositories)
{
    const Result<QString> empty = GuestGitMounts::emptyFolder(GuestGitMounts::emptyFolderParent(SupportPaths::dataDirectory()));
    if (!empty)
        throw ContainerError::startFailed(empty.error());
    if (const Result<> made = GuestGitMounts::protectWritableCheckouts(mounts, repositories, *empty); !made)
        throw ContainerError::startFailed(made.error());
}

QString controlContainerName(BackendID backend, bool splitByBackend)
{
    if (!splitByBackend)
        return QStringLiteral("kelvane-control-beta");
    switch (backend) {
    case BackendID::claudeCode:
        return QStringLiteral("kelvane-control-claude-beta");
    case BackendID::codex:
    case BackendID::codexExec:
        return QStringLiteral("kelvane-control-codex-beta");
    case BackendID::grok:
        return QStringLiteral("kelvane-control-xai-beta");
    }
    return QStringLiteral("kelvane-control-beta");
}

} // namespace

struct SessionController::SandboxPlan
{
    ContainerSpec::Fields fields; // all but what depends on the files
    bool shared = false;
    BackendID backend = BackendID::claudeCode;
    QString chatFolder;
    QString projectRoot;
    QString worktreeBase;
    QString workdir;
    QString branch; // the chat's own, when it has a worktree
    // In a shared container as root: the chat's own guest user (GuestUsers), whose home and
    // MCP configuration no other chat's user can read.
    std::optional<qint64> agentUser;
    std::optional<GitHubCredentialConfig> gitHub; // absent: no credentials for this container
    // Fills gitHub before the files are made: the secret store is read on the event loop.
    std::function<QCoro::Task<GitHubCredentialConfig>()> gitHubReader;

    // A container of the chat's own on its branch: the agent commits in a repository of its
    // own there, taken from the container at the run's end.
    [[nodiscard]] bool hasGuestRepository() const { return !shared && !branch.isEmpty(); }
};

std::optional<SessionController::SandboxPlan> SessionController::sandboxPlan() const
{
    SettingsStore &store = settings();
    if (!ContainerServiceSettings::serviceEnabled(store) || !m_project)
        return std::nullopt;
    const Project &project = *m_project;
    const bool controlled = project.isKelvaneControlled();
    SandboxPlan plan;
    ContainerSpec::Fields &fields = plan.fields;
    if (controlled) {
        // Chats in a shared container are told apart by their guest users, which need root
        // here: without, each chat gets a container of its own.
        plan.shared = !(project.sandbox && project.sandbox->perSessionContainers) && m_guestUsersAvailable();
        fields.idleTimeout =
            double(project.sandbox ? project.sandbox->idleTimeoutSeconds : ProjectSandbox::defaultIdleTimeoutSeconds);
    } else {
        if (!project.sandbox || !project.sandbox->enabled)
            return std::nullopt;
        fields.idleTimeout = double(project.sandbox->idleTimeoutSeconds);
    }
    plan.backend = m_session.backend();
    plan.chatFolder = QFileInfo(m_session.transcriptPath).absolutePath();
    plan.projectRoot = project.rootPath;
    plan.worktreeBase = project.resolvedWorktreeBase();
    plan.workdir = workingDirectory();
    // Only where the chat works in its own worktree: a trunk checkout's branch is the trunk's.
    plan.branch = m_worktree && m_worktree->path == plan.workdir ? m_worktree->branch : QString();

    for (const char *name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CODEX_API_KEY", "XAI_API_KEY", "GROK_CODE_XAI_API_KEY"}) {
        if (!qEnvironmentVariableIsSet(name))
            continue;
        const QString value = qEnvironmentVariable(name);
        if (!TextRules::isBlank(value))
            fields.env.insert(QString::fromLatin1(name), value);
    }
    if (plan.shared && ContainerServiceSettings::controlAuthMode(store) == ControlAuthMode::apiKey && m_controlAPIKey) {
        if (const std::optional<QString> key = m_controlAPIKey())
            fields.env.insert(QStringLiteral("ANTHROPIC_API_KEY"), *key);
    }
    if (plan.shared || ContainerServiceSettings::gitHubAvailableInSandbox(store)) {
        plan.gitHub = GitHubCredentialConfig{};
        plan.gitHubReader = m_gitHubCredentials;
    }

    if (plan.shared) {
        fields.name = controlContainerName(plan.backend, ContainerServiceSettings::splitControlContainersByBackend(store));
        fields.image = ProjectSandbox::defaultImage();
        fields.cpus = ContainerServiceSettings::controlContainerCPUs(store);
        fields.memoryGiB = ContainerServiceSettings::controlContainerMemoryGiB(store, m_physicalMemory);
    } else {
        fields.name = QStringLiteral("kelvane-") + m_session.id().shortValue().toLower() + QStringLiteral("-beta");
        fields.image = project.sandbox ? project.sandbox->resolvedImage() : ProjectSandbox::defaultImage();
        fields.cpus = ContainerServiceSettings::sessionContainerCPUs(store);
        fields.memoryGiB = ContainerServiceSettings::sessionContainerMemoryGiB(store);
    }
    fields.memoryGiB = std::max<qint64>(fields.memoryGiB, 1);
    fields.claudeHomeStaging = QStringLiteral("/kelvane/host-claude");
    fields.installGitInterceptor = controlled;
    fields.runAsUID = qint64(::getuid());
    fields.runAsGID = qint64(::getgid());
    // As root every agent runs as its chat's guest user, in a container of its own too: the
    // guest's root is nobody on this computer and is given none of the chat's folders.
    if (plan.shared || m_guestUsersAvailable()) {
        plan.agentUser = GuestUsers::userFor(m_session.id().rawValue());
        fields.runAsUID = plan.agentUser;
        fields.runAsGID = plan.agentUser;
    }
    return plan;
}

ContainerSpec SessionController::prepareContainer(const SandboxPlan &plan)
{
    ContainerSpec::Fields fields = plan.fields;

    // The chat's folder is writable from a shared container: a link put in the home's place
    // would send the secrets below, and the mount of a chat container, anywhere.
    const QString unresolvedHome = FilePaths::appendingComponent(plan.chatFolder, QStringLiteral("claude-home"));
    if (QFileInfo(unresolvedHome).isSymLink())
        QFile::remove(unresolvedHome);
    const bool homeExisted = entryExists(unresolvedHome);
    QDir().mkpath(unresolvedHome);
    const QString home = FilePaths::resolvingSymlinks(unresolvedHome);
    switch (plan.backend) {
    case BackendID::claudeCode:
        if (!homeExisted)
            seedClaudeHomeTemplate(home);
        exportLoginCredentials(home);
        ensureClaudeConfigFile(home);
        break;
    case BackendID::codex:
    case BackendID::codexExec:
        seedAgentHome(QStringLiteral(".codex"),
                      {QStringLiteral("sessions"), QStringLiteral("log"), QStringLiteral("logs")}, home);
        break;
    case BackendID::grok:
        seedAgentHome(QStringLiteral(".grok"), {}, home);
        break;
    }

    fields.env.insert(QStringLiteral("CLAUDE_CONFIG_DIR"), home);
    fields.env.insert(QStringLiteral("HOME"), home);
    // Also without credentials for this container: that takes away what an earlier run left.
    const Environment provisioned =
        GitHubCredentialProvisioner::provision(plan.gitHub.value_or(GitHubCredentialConfig{}), home, home);
    for (auto it = provisioned.cbegin(); it != provisioned.cend(); ++it)
        fields.env.insert(it.key(), it.value());

    if (plan.shared) {
        const QString controlBase = ControlFolder::path();
        QDir().mkpath(controlBase);
        const QString resolvedControl = FilePaths::resolvingSymlinks(controlBase);
        addMount(fields.mounts, resolvedControl);
        // All chats' folders under one mount, so that a chat started while the container
        // runs finds its home there; each chat's folder lets in only its own user, so no
        // chat sees another's transcript, home or MCP configuration.
        const QString chats = FilePaths::resolvingSymlinks(QFileInfo(plan.chatFolder).absolutePath());
        addMount(fields.mounts, chats);
        const QString base = FilePaths::resolvingSymlinks(plan.worktreeBase);
        const bool baseOutside = base != resolvedControl && !base.startsWith(resolvedControl + QLatin1Char('/'));
        if (baseOutside)
            addMount(fields.mounts, base);
        const auto user = uid_t(*plan.agentUser);
        const auto group = gid_t(*plan.agentUser);
        // No agent user writes the work folders but its chat's checkout: its own worktree alone,
        // or the trunk beside the chats that share it; a checkout outside them is not mounted,
        // so it is given to no one. A checkout that cannot be shared fails the run rather than
        // let it work read-only.
        const QStringList workFolders = baseOutside ? QStringList{resolvedControl, base} : QStringList{resolvedControl};
        const QString workdir = plan.workdir.isEmpty() ? QString() : FilePaths::resolvingSymlinks(plan.workdir);
        const bool mounted = std::any_of(workFolders.cbegin(), workFolders.cend(), [&workdir](const QString &folder) {
            return workdir == folder || workdir.startsWith(folder + QLatin1Char('/'));
        });
        const Result<> shared =
            GuestUsers::shareCheckout(workFolders, mounted ? workdir : QString(), user, !plan.branch.isEmpty());
        if (!shared)
            throw ContainerError::startFailed(shared.error());
        std::ignore = ::chown(QFile::encodeName(chats).constData(), ::geteuid(), gid_t(GuestUsers::kSharedGroup));
        std::ignore = ::chmod(QFile::encodeName(chats).constData(), 0710);
        const QByteArray chatFolder = QFile::encodeName(FilePaths::resolvingSymlinks(plan.chatFolder));
        std::ignore = ::chown(chatFolder.constData(), ::geteuid(), group);
        std::ignore = ::chmod(chatFolder.constData(), 0710);
        GuestUsers::handOver(home, user, group);
        std::ignore = ::chmod(QFile::encodeName(home).constData(), 0700);
        // Every repository of the Control folder, not only this chat's: the chats of all
        // Control projects then agree on the container's mounts, and one of another project
        // started while it runs finds its repository protected as well.
        QStringList repositories{FilePaths::resolvingSymlinks(plan.projectRoot)};
        const QDir controlFolder(resolvedControl);
        for (const QString &entry : controlFolder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (isOwnRepository(controlFolder.filePath(entry)))
                repositories << controlFolder.filePath(entry);
        }
        repositories.sort();
        repositories.removeDuplicates();
        for (const QString &repository : std::as_const(repositories))
            GuestGitMounts::protectRepository(fields.mounts, repository);
        // Every checkout of them, for the same reason: the chats' worktrees and the trunks.
        protectSubmodules(fields.mounts, repositories);
    } else {
        const QString chatFolder = FilePaths::resolvingSymlinks(plan.chatFolder);
        // Without a branch of its own (a trunk checkout, say) the chat's git gets no repository
        // of its own.
        const std::optional<GitLocation> worktree = GuestGitMounts::addChatCheckout(
            fields.mounts, FilePaths::resolvingSymlinks(plan.projectRoot), FilePaths::resolvingSymlinks(plan.worktreeBase),
            plan.workdir.isEmpty() ? QString() : FilePaths::resolvingSymlinks(plan.workdir),
            plan.hasGuestRepository() ? chatFolder : QString());
        if (worktree) {
            // The agent's repository starts at the branch as the host has it.
            const GitCommandResult head = GitRunner(QStringLiteral("git")).runBlocking(
                {QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"),
                 QStringLiteral("refs/heads/") + plan.branch + QStringLiteral("^{commit}")},
                *worktree);
            if (!head.ok())
                throw ContainerError::startFailed(QStringLiteral("the chat's branch %1 has no commit").arg(plan.branch));
            const std::optional<uid_t> owner = plan.agentUser ? std::optional<uid_t>(uid_t(*plan.agentUser)) : std::nullopt;
            const std::optional<gid_t> group = plan.agentUser ? std::optional<gid_t>(gid_t(*plan.agentUser)) : std::nullopt;
            if (const Result<> prepared =
                    GuestRepository::prepare(chatFolder, *worktree, plan.branch, head.stdoutText.trimmed(), owner, group);
                !prepared)
                throw ContainerError::startFailed(prepared.error());
        }
        // The checkout it writes, a chat's worktree or a trunk, or the project's own.
        protectSubmodules(fields.mounts, {FilePaths::resolvingSymlinks(plan.projectRoot)});
        addMount(fields.mounts, home);
        // What the chat may write, its user writes through the agents' group; its home is its own.
        if (plan.agentUser) {
            const Result<> shared =
                GuestUsers::shareMounts(fields.mounts, home, uid_t(*plan.agentUser), gid_t(*plan.agentUser));
            if (!shared)
                throw ContainerError::startFailed(shared.error());
        }
    }
    // The container's network cannot reach this computer: its socket folder is the only way
    // its agents reach the approval server, for per-chat containers as for shared ones. Without
    // one the backend fails the run rather than open a port to the container.
    // An agent user's connections reach only its own socket.
    const Result<QString> socket = plan.agentUser
                                       ? ApprovalServerRegistry::agentSocketPath(fields.name, *plan.agentUser)
                                       : ApprovalServerRegistry::controlSocketPath(fields.name);
    if (socket)
        fields.controlSocketHostPath = *socket;
    // What a run's agent reads that no guest may change: bound read-only, the same for every
    // chat of the container.
    const Result<QString> runFiles = ApprovalServerRegistry::runFilesFolder(fields.name);
    if (!runFiles)
        throw ContainerError::startFailed(QStringLiteral("no folder for the runs' files: ") + runFiles.error());
    fields.mounts.append({*runFiles, ContainerSpec::kRunFilesGuestPath.toString(), true});
    fields.runFilesHost = *runFiles;
    fields.workdir = plan.workdir.isEmpty() ? QString() : FilePaths::resolvingSymlinks(plan.workdir);
    fields.claudeHomeWritable = home;
    // Rootless with subordinate ids the guest runs as the first of them, not as this user: it
    // is given what it may write, after the modes set above.
    if (::geteuid() != 0) {
        if (const std::optional<SubordinateIds> ids = SubordinateIds::ofCurrentUser()) {
            if (const Result<> shared = GuestUsers::shareMountsWithGuest(fields.mounts, uid_t(ids->uidStart), ::geteuid());
                !shared)
                throw ContainerError::startFailed(shared.error());
        }
    }
    return ContainerSpec(std::move(fields));
}

// The checkout the run's guest writes, as the run's end sets it aside; none where it is no
// checkout of the project's repository.
std::optional<GuestCheckoutWatch::Checkout> SessionController::followedCheckout(const SandboxPlan &plan)
{
    const QString root = FilePaths::resolvingSymlinks(plan.projectRoot);
    const QString workdir = FilePaths::resolvingSymlinks(plan.workdir);
    std::optional<GitLocation> main = GitLocation::ofMainCheckout(root);
    if (!main)
        return std::nullopt;
    main->commonDir = FilePaths::resolvingSymlinks(main->commonDir);
    std::optional<GitLocation> here = workdir == root ? main : GitLocation::findLinkedWorktree(main->commonDir, workdir);
    const Result<QString> empty = GuestGitMounts::emptyFolder(GuestGitMounts::emptyFolderParent(SupportPaths::dataDirectory()));
    if (!here || !empty)
        return std::nullopt;
    here->workTree = FilePaths::resolvingSymlinks(here->workTree);
    here->gitDir = FilePaths::resolvingSymlinks(here->gitDir);
    here->commonDir = main->commonDir;
    return GuestCheckoutWatch::Checkout{*here, root, *empty, GuestRepositories::setAsideFolder(plan.chatFolder), true};
}

bool SessionController::setsAsideInWorkdir(const SandboxPlan &plan) const
{
    if (!m_project || plan.chatFolder.isEmpty())
        return false;
    if (m_worktree)
        return true;
    return !(plan.shared || plan.workdir.isEmpty() || plan.workdir == m_project->resolvedTrunkPath());
}

QCoro::Task<void> SessionController::noteFrom(std::weak_ptr<SessionController> weak, QString text)
{
    const std::shared_ptr<SessionController> self = weak.lock();
    if (!self || self->m_shutDown)
        co_return;
    auto noting = self->note(std::move(text));
    co_await noting;
}

QCoro::Task<void> SessionController::stopCheckoutWatch()
{
    if (const std::shared_ptr<GuestCheckoutWatch> watch = std::exchange(m_checkoutWatch, nullptr)) {
        auto stopping = watch->stop();
        co_await stopping;
    }
}

AgentEventStream SessionController::openStream(Opener open)
{
    std::optional<SandboxPlan> plan = sandboxPlan();
    // A Control chat approves its own tool calls: outside a container it would do so unconfined.
    if (!plan && m_project && m_project->isKelvaneControlled()) {
        auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
        sender.finish(std::make_exception_ptr(
            ContainerError::unavailable(QString::fromUtf8(ContainerServiceSettings::kControlNeedsService))));
        return std::move(receiver);
    }
    if (!plan) {
        try {
            return open(std::nullopt);
        } catch (...) {
            auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
            sender.finish(std::current_exception());
            return std::move(receiver);
        }
    }
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    m_preparation = std::make_shared<Preparation>();
    openWhenPrepared(weak_from_this(), std::make_shared<SandboxPlan>(std::move(*plan)), std::move(open), sender,
                     m_preparation);
    return std::move(receiver);
}

QCoro::Task<void> SessionController::openWhenPrepared(std::weak_ptr<SessionController> weak,
                                                      std::shared_ptr<SandboxPlan> plan, Opener open,
                                                      AsyncChannel<AgentEvent>::Sender sender,
                                                      std::shared_ptr<Preparation> preparation)
{
    // The credentials in force as the run starts.
    if (plan->gitHubReader) {
        auto reading = plan->gitHubReader();
        plan->gitHub = co_await reading;
    }
    using Prepared = std::pair<std::optional<ContainerSpec>, std::exception_ptr>;
    auto loginNote = std::make_shared<std::optional<QString>>();
    auto watched = std::make_shared<std::optional<GuestCheckoutWatch::Checkout>>();
    bool follows = false;
    if (const std::shared_ptr<SessionController> self = weak.lock())
        follows = self->setsAsideInWorkdir(*plan) && (!self->m_worktree || self->m_worktree->path == plan->workdir);
    QFuture<Prepared> preparing = QtConcurrent::run(blockingPool(), [plan, loginNote, watched, follows] {
        try {
            ContainerSpec spec = prepareContainer(*plan);
            if (follows)
                *watched = followedCheckout(*plan);
            if (plan->backend == BackendID::claudeCode) {
                if (const std::optional<QByteArray> data = ClaudeLoginStore::readData())
                    *loginNote = ClaudeLoginStore::handedLoginNote(*data, double(QDateTime::currentMSecsSinceEpoch()) / 1000);
            }
            return Prepared(std::move(spec), nullptr);
        } catch (...) {
            return Prepared(std::nullopt, std::current_exception());
        }
    });
    Prepared prepared = co_await preparing;
    preparation->ready.set(true);
    if (prepared.second) {
        sender.finish(prepared.second);
        co_return;
    }
    // The agent cannot renew the login it is handed: a login about to lapse is said before the run.
    if (*loginNote) {
        if (const std::shared_ptr<SessionController> self = weak.lock()) {
            auto noting = self->note(**loginNote, QStringLiteral("exclamationmark.triangle"));
            co_await noting;
        }
    }
    ContainerSpec container = std::move(*prepared.first);
    const QString containerName = container.name();
    AgentEventStream inner;
    {
        const std::shared_ptr<SessionController> self = weak.lock();
        // A chat shut down or interrupted meanwhile, or a run already given up, starts no agent.
        if (!self || self->m_shutDown || preparation->interrupted || sender.isTerminated()) {
            sender.finish();
            co_return;
        }
        // The agent's commits are taken from its container after its run: held until then, a
        // container that stops when idle is still up for it.
        if (plan->hasGuestRepository() && self->m_containers) {
            self->m_containers->hold(container.name());
            self->m_heldContainers << container.name();
        }
        const QString name = container.name();
        try {
            preparation->opened = true;
            inner = open(std::optional<ContainerSpec>(std::move(container)));
        } catch (...) {
            sender.finish(std::current_exception());
            co_return;
        }
        // From now on the guest may write the checkout: a submodule folder the user's git makes
        // there meanwhile gets its wall at once.
        if (*watched && self->m_containers) {
            const std::shared_ptr<ContainerManager> containers = self->m_containers;
            self->m_checkoutWatch = GuestCheckoutWatch::start(
                **watched,
                [containers, name](QList<ContainerSpec::Mount> walls) { return containers->addMounts(name, std::move(walls)); },
                [weak](QString text) { noteFrom(weak, std::move(text)); });
        }
    }
    bool started = false;
    for (;;) {
        std::optional<AgentEvent> event;
        try {
            auto next = inner.next();
            event = co_await next;
        } catch (...) {
            sender.finish(std::current_exception());
            co_return;
        }
        if (!event) {
            sender.finish();
            co_return;
        }
        // The agent's first word comes after its container started: what that start could not
        // bound is said before it.
        if (!std::exchange(started, true)) {
            if (const std::shared_ptr<SessionController> self = weak.lock(); self && !self->m_shutDown) {
                auto noting = self->noteSandboxBounds(containerName);
                co_await noting;
            }
        }
        // The run task went away: dropping the inner stream stops the backend's run.
        if (!sender.send(std::move(*event)))
            co_return;
    }
}

QCoro::Task<void> SessionController::takeGuestCommits()
{
    if (!m_containers || !m_worktree || !m_worktreeManager || !m_project)
        co_return;
    const std::optional<SandboxPlan> plan = sandboxPlan();
    if (!plan || !plan->hasGuestRepository())
        co_return;
    const QString repository = GuestRepository::folderFor(FilePaths::resolvingSymlinks(plan->chatFolder));
    if (!QFileInfo(repository).isDir())
        co_return;
    // A container that did not start (a failed pull) or was stopped holds nothing to take now:
    // its commits stay in the guest repository for the next run's end.
    if (!m_containers->isRunning(plan->fields.name))
        co_return;
    Worktree worktree = *m_worktree;
    worktree.projectRoot = m_project->rootPath;
    const std::shared_ptr<ContainerManager> containers = m_containers;
    const QString name = plan->fields.name;
    const std::optional<qint64> uid = plan->fields.runAsUID;
    const std::optional<qint64> gid = plan->fields.runAsGID;
    const QString workdir = FilePaths::resolvingSymlinks(plan->workdir);
    const QString branch = worktree.branch;
    GuestPackReader read = [=](QString branchCommit) -> QCoro::Task<std::optional<GuestPack>> {
        auto starting = containers->exec(name, workdir, {}, GuestRepository::packCommand(repository, branch, branchCommit),
                                         uid, gid, GuestRepository::kPackLineBytes);
        const std::shared_ptr<ProcessHandle> handle = co_await starting;
        auto reading = GuestRepository::readPack(handle, std::move(branchCommit));
        co_return co_await reading;
    };
    std::optional<QString> refusal;
    try {
        auto taking = m_worktreeManager->takeGuestCommits(worktree, std::move(read));
        if (co_await taking)
            qCInfo(lcKelvane).noquote() << "took the agent's commits of chat" << m_session.id().rawValue() << "onto" << branch;
    } catch (const GuestSubmoduleRefused &refused) {
        // Its text says what was not taken and what still lands.
        refusal = refused.userText();
    } catch (...) {
        refusal = QStringLiteral("The agent's own commits were not taken onto %1: %2. Its files are kept "
                                 "and go into the chat's next commit.")
                      .arg(branch, describe(std::current_exception()));
        qCWarning(lcKelvane).noquote() << "the agent's commits of chat" << m_session.id().rawValue()
                                       << "were not taken:" << describeInDetail(std::current_exception());
    }
    if (refusal) {
        auto noting = note(*refusal);
        co_await noting;
    }
}

QString SessionController::leftoverProcessesText(const ProcessEnding &ending)
{
    if (ending.isEmpty())
        return {};
    if (!ending.apart)
        return QStringLiteral("Whatever the run left running in the shared sandbox runs on: on this system every chat's "
                              "processes there run as one user, and another chat's run is under way, so they cannot be "
                              "told apart. They end when the sandbox stops.");
    const QString rest = QStringLiteral(" Nothing an agent starts outlives its run: a server it starts runs only while "
                                        "the run does.");
    if (ending.ended == 0)
        return QStringLiteral("The processes the run left in its sandbox could not be looked at, so the sandbox was "
                              "stopped, which ended them.")
               + rest;
    constexpr qsizetype kNamesShown = 4;
    QStringList distinct = ending.names;
    distinct.removeAll(QString());
    distinct.removeDuplicates();
    QString shown = distinct.mid(0, kNamesShown).join(QStringLiteral(", "));
    if (distinct.size() > kNamesShown)
        shown += QStringLiteral(" and %1 more").arg(distinct.size() - kNamesShown);
    const qsizetype n = ending.ended;
    const QString count = n == 1 ? QStringLiteral("1 process") : QStringLiteral("%1 processes").arg(n);
    const QString what = shown.isEmpty() ? count : QStringLiteral("%1 (%2)").arg(count, shown);
    if (ending.containerStopped) {
        const QString outlived = ending.survived > 0 ? QStringLiteral("%1 outlived the ending").arg(ending.survived)
                                                     : QStringLiteral("what was left could not be counted");
        return QStringLiteral("The run left %1 running in its sandbox; %2, so the sandbox was stopped, which ended "
                              "them.")
                   .arg(what, outlived)
               + rest;
    }
    return QStringLiteral("The run left %1 running in its sandbox; %2 ended with it.")
               .arg(what, n == 1 ? QStringLiteral("it was") : QStringLiteral("they were"))
           + rest;
}

QCoro::Task<void> SessionController::endLeftoverProcesses()
{
    if (!m_containers || !isSandboxed())
        co_return;
    // A run under way (the next one, when the trunk asks late) keeps its processes: its own
    // end ends them.
    const bool running = m_session.status == SessionStatus::running || m_session.status == SessionStatus::provisioning
                         || m_session.status == SessionStatus::awaitingApproval;
    if (m_run && running)
        co_return;
    if (m_leftoversEnding) {
        const AsyncLatch<bool> under = *m_leftoversEnding;
        co_await under.wait();
        co_return;
    }
    const std::optional<SandboxPlan> plan = sandboxPlan();
    if (!plan)
        co_return;
    const auto keep = shared_from_this();
    const AsyncLatch<bool> mine;
    m_leftoversEnding = mine;
    const auto done = qScopeGuard([this, mine] {
        m_leftoversEnding.reset();
        mine.set(true);
    });
    const std::shared_ptr<ContainerManager> containers = m_containers;
    ProcessEnding ended;
    try {
        auto ending = containers->endProcesses(plan->fields.name, plan->fields.runAsUID);
        ended = co_await ending;
    } catch (...) {
        qCWarning(lcKelvane).noquote() << "the processes the run of chat" << m_session.id().rawValue()
                                       << "left were not ended:" << describe(std::current_exception());
    }
    if (ended.isEmpty())
        co_return;
    qCInfo(lcKelvane).noquote() << "ended" << ended.ended << "processes the run of chat" << m_session.id().rawValue()
                                << "left:" << ended.names.join(QLatin1Char(' ')) << "survived:" << ended.survived
                                << (ended.containerStopped ? "(its container stopped)" : "");
    auto noting = note(leftoverProcessesText(ended));
    co_await noting;
}

std::optional<SpaceStop> SessionController::spaceStop() const
{
    if (!m_containers)
        return std::nullopt;
    const std::optional<SandboxPlan> plan = sandboxPlan();
    if (!plan)
        return std::nullopt;
    return m_containers->spaceStop(plan->fields.name);
}

QCoro::Task<LeftFileRemoval> SessionController::removeLeftFile(quint64 stopID, qsizetype index)
{
    const std::optional<SandboxPlan> plan = sandboxPlan();
    if (!m_containers || !plan)
        co_return LeftFileRemoval::refusal(QStringLiteral("the chat has no sandbox any more"));
    const auto keep = shared_from_this();
    const std::shared_ptr<ContainerManager> containers = m_containers;
    auto removing = containers->removeLeftFile(plan->fields.name, stopID, index);
    co_return co_await removing;
}

QCoro::Task<void> SessionController::setAsideGuestRepositories()
{
    if (!isSandboxed() || !m_worktreeManager || !m_project)
        co_return;
    const std::optional<SandboxPlan> plan = sandboxPlan();
    if (!plan || plan->chatFolder.isEmpty())
        co_return;
    // A chat without a worktree of its own wrote the checkout it works in; a trunk's chats
    // have theirs set aside by the trunk (StoreTrunk), and a shared container's chats by theirs.
    // The trunk is the path as the trunk's own checks compare it.
    if (!setsAsideInWorkdir(*plan))
        co_return;
    const QString into = GuestRepositories::setAsideFolder(plan->chatFolder);
    GuestRepositories::SetAside done;
    try {
        if (m_worktree) {
            Worktree worktree = *m_worktree;
            worktree.projectRoot = m_project->rootPath;
            auto moving = m_worktreeManager->setAsideGuestRepositories(worktree, into);
            done = co_await moving;
        } else {
            auto moving = m_worktreeManager->setAsideGuestRepositoriesInCheckout(m_project->rootPath, plan->workdir, into);
            done = co_await moving;
        }
    } catch (...) {
        qCWarning(lcKelvane).noquote() << "the repositories the agent of chat" << m_session.id().rawValue()
                                       << "made were not looked for:" << describe(std::current_exception());
    }
    if (done.isEmpty())
        co_return;
    auto noting = note(GuestRepositories::noteText(done, into));
    co_await noting;
}

QCoro::Task<void> SessionController::noteSandboxBounds(QString container)
{
    // A start that failed bounds nothing: the backend's error comes first then.
    if (!m_containers || !m_containers->isRunning(container))
        co_return;
    const ContainerBounds bounds = m_containers->boundsOf(container);
    if (bounds.isBounded())
        co_return;
    const auto keep = shared_from_this();
    auto reading = history();
    const QList<AgentEvent> events = co_await reading;
    if (const std::optional<QString> text = BoundsNotes::due(events, bounds)) {
        auto noting = note(*text, QStringLiteral("exclamationmark.triangle"));
        co_await noting;
    }
}

void SessionController::releaseHeldContainers()
{
    if (!m_containers)
        return;
    for (const QString &name : std::exchange(m_heldContainers, {}))
        m_containers->finished(name);
}

void SessionController::seedClaudeHomeTemplate(const QString &home)
{
    const QString source = FilePaths::appendingComponent(SupportPaths::homeDirectory(), QStringLiteral(".claude"));
    if (!QFileInfo(source).isDir())
        return;
    copyEntries(home, source, home,
                {QStringLiteral("projects"), QStringLiteral("todos"), QStringLiteral("statsig"),
                 QStringLiteral("shell-snapshots"), kCredentialsFile});
}

void SessionController::seedAgentHome(const QString &hostDir, const QSet<QString> &skipping, const QString &home)
{
    const QString source = FilePaths::appendingComponent(SupportPaths::homeDirectory(), hostDir);
    const QString target = FilePaths::appendingComponent(home, hostDir);
    if (!QFileInfo(source).isDir() || entryExists(target))
        return;
    if (!ContainedFile::makeFolders(home, target, 0700))
        return;
    copyEntries(home, source, target, skipping);
    ::chmod(QFile::encodeName(target).constData(), 0700);
}

void SessionController::exportLoginCredentials(const QString &home)
{
    const QString path = FilePaths::appendingComponent(home, kCredentialsFile);
    const std::optional<QByteArray> data = ClaudeLoginStore::readData();
    const std::optional<QByteArray> login = data ? ClaudeLoginStore::guestLogin(*data) : std::nullopt;
    // What the agent left there, its own writes included, goes with each run.
    if (!login || !AtomicFile::write(path, *login, 0600))
        QFile::remove(path);
}

void SessionController::ensureClaudeConfigFile(const QString &home)
{
    const QString path = FilePaths::appendingComponent(home, kClaudeConfigFile);
    if (entryExists(path))
        return;
    std::optional<QByteArray> host;
    QFile file(FilePaths::appendingComponent(SupportPaths::homeDirectory(), kClaudeConfigFile));
    if (file.open(QIODevice::ReadOnly))
        host = file.readAll();
    std::ignore = AtomicFile::write(path, claudeConfigSeed(host), 0600);
}

QByteArray SessionController::claudeConfigSeed(const std::optional<QByteArray> &hostConfig)
{
    if (hostConfig) {
        const std::optional<JSONValue> parsed = JSONValue::tryParse(*hostConfig);
        if (parsed && parsed->objectValue()) {
            JSONValue::Object members = *parsed->objectValue();
            members.erase(QStringLiteral("projects"));
            try {
                return JSONValue(std::move(members)).encodedData();
            } catch (...) {
            }
        }
    }
    return QByteArrayLiteral("{\"hasCompletedOnboarding\":true}");
}

} // namespace kelvane
