// Creating chats: the new chat's identity, working directory, transcript, record and
// controller, and the queries the new-chat surfaces use.

#include "AppStore/AppStore.h"
#include "AppStore/BannerOnFailure.h"
#include "AppStore/Chats/StoreChatRows.h"
#include "AppStore/Chats/StoreNaming.h"
#include "AppStore/Projects/ProjectMovingError.h"
#include "Async/BlockingPool.h"
#include "Base/Error.h"
#include "Base/TextRules.h"
#include "Git/GitRunner.h"
#include "Intelligence/RandomName.h"
#include "Records/ContainerServiceSettings.h"
#include "Records/OrchestrationMode.h"
#include "Transcript/Transcript.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QScopeGuard>

#include <QCoro/QCoroFuture>

namespace kelvane {

namespace {

// Lines at every Unicode line break: LF, VT, FF, CR, NEL, LS and PS.
QStringList splitLines(const QString &text)
{
    QStringList lines;
    QString current;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029) {
            // Empty pieces are dropped, so CR LF counts as one break and a final newline adds no
            // entry: "main\r\ndev\n" gives "main" and "dev".
            if (!current.isEmpty())
                lines.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty())
        lines.append(current);
    return lines;
}

} // namespace

// Settles the working directory first, since the transcript header, the attachments and the record
// all need it, then registers the controller, saves the record, publishes the row and starts the
// first turn. What is thrown before the controller is registered reaches the caller and leaves no
// chat in the store; a failed save does not.
QCoro::Task<SessionID> AppStore::createSession(NewChat chat)
{
    // The reference points into the by-value parameter, which lives in the coroutine's frame, so
    // it stays valid across every wait below.
    const Project &project = chat.project;
    if (const std::optional<QString> refusal = moveRefusal(project.id()))
        throw ProjectMovingError(*refusal);
    // A move refuses to start while this runs: the worktree made here would not be moved.
    m_moves->beginChatCreation(project.id());
    // Runs on every exit, a throw included, so the project does not stay blocked for moves. The
    // store may be gone by then, hence the guarded pointer and the copied id.
    const auto released = qScopeGuard([self = QPointer<AppStore>(this), id = project.id()] {
        if (self)
            self->m_moves->endChatCreation(id);
    });
    // Made before anything else because the worktree, the transcript's folder and the record all
    // carry the same id.
    const SessionID id(generateUUIDString());
    const std::optional<QString> model = chat.model ? chat.model : m_defaultModel;
    // The backend that belongs to the model wins over the project's default; claudeCode is the
    // last resort.
    const BackendID backend =
        backendForModel(model).value_or(project.defaultBackend.value_or(BackendID::claudeCode));
    const GitRef base = chat.base.value_or(project.defaultBranch);

    // A trunk chat works in the project's shared trunk checkout, never in a worktree of its own.
    const bool tovrix = project.tovrixActive();
    const QString trunkPath = project.resolvedTrunkPath();
    const QString trunkBranch = project.tovrix ? project.tovrix->trunkBranch : ProjectTovrix::defaultTrunkBranch();
    if (tovrix) {
        auto ensuring = m_services.trunk->ensureTrunk(project.rootPath, trunkPath, trunkBranch, project.defaultBranch);
        co_await ensuring;
    }
    std::optional<Worktree> worktree;
    // A trunk chat gets no worktree even when the caller asks for one.
    if (chat.useWorktree && !tovrix) {
        auto creating = m_services.worktrees->create(id, project, base, chat.title);
        worktree = co_await creating;
    }
    // The worktree if one was made, else the trunk checkout for a trunk chat, else the project's
    // own root.
    const QString workingDirectory = worktree ? worktree->path : (tovrix ? trunkPath : project.rootPath);

    SessionHeader header;
    header.sessionID = id;
    header.backend = backend;
    header.worktree = workingDirectory;
    header.createdAt = now();
    const QString transcriptPath =
        QDir(m_services.transcriptsDir).filePath(id.rawValue() + QLatin1Char('/') + Transcript::kFileName);
    std::shared_ptr<TranscriptWriter> writer = TranscriptWriter::create(transcriptPath, header);

    // The attachments are written under the working directory, so this has to follow its choice.
    // If writing them fails, the chat is still created, with the trimmed prompt alone.
    auto augmenting = augmentWithAttachments(TextRules::trimmedWhiteSpaceAndNewlines(chat.prompt), chat.attachments,
                                             workingDirectory);
    const Augmented message = co_await augmenting;

    const bool controlled = project.isKelvaneControlled();
    // Autoship needs a controlled project, whatever the caller or the default says, and it brings
    // auto mode with it: autoMode false with autoShip true in a controlled project ends with both
    // on.
    const bool autoShip = chat.autoShip.value_or(m_defaultAutoShip) && controlled;
    const bool autoMode = chat.autoMode.value_or(m_defaultAuto) || autoShip || forcesAuto(project);
    // A base that is the branch of an unarchived chat makes the new chat that chat's child. The
    // result is used for chats outside the trunk.
    const std::optional<Session> parent = liveSession(base.value());

    Session session(id, project.id(), backend, now());
    session.title = chat.title;
    // Set ahead of the actual start, so the first saved record and the first row already show a
    // running chat when there is a prompt.
    session.status = message.text.isEmpty() ? SessionStatus::awaitingInput : SessionStatus::running;
    session.worktreePath = workingDirectory;
    if (tovrix) {
        // The base commit stays unset here. reconstructController builds a Worktree when path,
        // branch and base commit are all present, so a trunk chat comes back after a relaunch
        // without one.
        session.branch = trunkBranch;
        session.parentRef = trunkBranch;
        session.rootRef = trunkBranch;
    } else {
        session.branch = worktree ? worktree->branch : base.value();
        // Unset without a worktree, for the same reason: worktreePath is filled in even when it is
        // the project root, and the missing commit is what tells the two apart at relaunch.
        session.baseSHA = worktree ? std::optional(worktree->baseSHA) : std::nullopt;
        session.parentRef = base.value();
        // The root is inherited down a stack of chats. With chat A based on main and chat B on A's
        // branch, B has A's branch as parentRef but main as rootRef.
        session.rootRef = parent && parent->rootRef ? *parent->rootRef : base.value();
        if (parent)
            session.parentSessionID = parent->id();
    }
    session.model = model;
    session.effort = chat.effort ? chat.effort : m_defaultEffort;
    session.transcriptPath = transcriptPath;
    session.autoMode = autoMode;
    session.autoShip = autoShip;
    session.updatedAt = now();

    SessionController::Parts parts{
        .session = session,
        .backend = m_services.backendFactory->makeBackend(session),
        .transcript = std::move(writer),
        .worktreeManager = m_services.worktrees,
        .project = project,
        .worktree = worktree,
        .metadataStore = m_services.database,
        .conversational = true,
        .initialHistory = {},
        .now = m_services.now,
        .settings = m_services.settings,
        .containers = m_services.guestContainers,
    };
    std::shared_ptr<SessionController> controller = SessionController::create(std::move(parts));
    // Registered before the save is awaited: a loadSessions running meanwhile skips ids that have
    // a controller, so it cannot build a second one over the same transcript.
    m_controllers.insert(id, controller);
    emit controllersChanged();
    // reloadOpenTask looks here to decide whether the tool groups already in a chat's transcript
    // count as historical.
    m_sessionsCreatedThisRun.insert(id);
    emit sessionsCreatedThisRunChanged();

    QPointer<AppStore> self(this);
    try {
        auto saving = m_services.database->saveSession(session);
        co_await saving;
    } catch (...) {
    }
    // The id is still returned when the store is gone, but the chat has no row and is not started.
    if (!self)
        co_return id;
    m_rows->upsert(SessionSummary(session, 0, std::nullopt));
    // The observer is set up before the start below, so the run begins with it in place.
    observe(controller, id);
    // Without a prompt the chat stays at awaitingInput and keeps the title it was given.
    if (message.text.isEmpty())
        co_return id;
    controller->start(AgentInput::fromText(message.text));
    m_naming->maybeName(id, message.text);
    co_return id;
}

// Creates a chat under a random name and opens it. On failure the open chat stays as it was and
// the result is empty.
QCoro::Task<std::optional<SessionID>> AppStore::startChat(Project project, QString message, std::optional<QString> model,
                                                          std::optional<QString> effort, std::optional<GitRef> base,
                                                          bool useWorktree, std::optional<bool> autoMode,
                                                          std::optional<bool> autoShip,
                                                          QList<PendingAttachment> attachments)
{
    NewChat chat{std::move(project),
                 RandomName::generate(),
                 TextRules::trimmedWhiteSpaceAndNewlines(message),
                 std::move(base),
                 std::move(model),
                 std::move(effort),
                 useWorktree,
                 autoMode,
                 autoShip,
                 std::move(attachments)};
    QPointer<AppStore> self(this);
    auto creating = createSession(std::move(chat));
    auto reporting = bannerOnFailure(self, QStringLiteral("New chat failed"), std::move(creating));
    const std::optional<SessionID> id = co_await reporting;
    if (!self || !id)
        co_return std::nullopt;
    setOpenSessionID(id);
    co_return id;
}

QCoro::Task<std::optional<SessionID>> AppStore::newSession(Project project)
{
    // The empty prompt makes a chat that waits for input. The unset options fall back to the
    // project's default branch and the store's defaults, and the chat gets its own worktree unless
    // the project uses a trunk.
    NewChat chat{std::move(project), RandomName::generate(), QString(), std::nullopt, std::nullopt, std::nullopt,
                 true, std::nullopt, std::nullopt, {}};
    QPointer<AppStore> self(this);
    auto creating = createSession(std::move(chat));
    auto reporting = bannerOnFailure(self, QStringLiteral("New session failed"), std::move(creating));
    const std::optional<SessionID> id = co_await reporting;
    if (!self || !id)
        co_return std::nullopt;
    setOpenSessionID(id);
    co_return id;
}

QCoro::Task<std::optional<SessionID>> AppStore::newSessionInCurrentProject()
{
    const std::optional<Project> project = currentProject();
    if (!project)
        co_return std::nullopt;
    auto creating = newSession(*project);
    const std::optional<SessionID> id = co_await creating;
    co_return id;
}

QCoro::Task<QStringList> AppStore::branches(Project project)
{
    const GitRunner git(QStringLiteral("git"));
    QStringList names;
    try {
        // refs/heads limits the list to local branches, and the short format gives "main" rather
        // than "refs/heads/main".
        auto running = git.run({QStringLiteral("for-each-ref"), QStringLiteral("--format=%(refname:short)"),
                                QStringLiteral("refs/heads")},
                               project.rootPath);
        const GitCommandResult result = co_await running;
        names = splitLines(result.stdoutText);
    } catch (...) {
        names.clear();
    }
    // Reached when git fails and also in a repository without a first commit, which has no branch
    // refs yet. The caller gets at least one name either way.
    if (names.isEmpty())
        names.append(project.defaultBranch.value());
    co_return names;
}

std::optional<Session> AppStore::liveSession(const QString &branch) const
{
    // A chat without a branch matches nothing. Several chats can share one, as trunk chats do; the
    // first met in the container's order is returned.
    for (const auto &controller : m_controllers) {
        const Session &session = controller->session();
        if (session.branch == branch && !session.archived)
            return session;
    }
    return std::nullopt;
}

QCoro::Task<AppStore::Augmented> AppStore::augmentWithAttachments(QString text, QList<PendingAttachment> attachments,
                                                                  std::optional<QString> workingDirectory)
{
    Augmented result{text, {}};
    // With nothing to attach or nowhere to write, the text comes back unchanged and failed is left
    // alone.
    if (attachments.isEmpty() || !workingDirectory)
        co_return result;
    QPointer<AppStore> self(this);
    struct Written
    {
        QStringList paths;
        std::optional<QString> failure;
    };
    // The files are written off the main thread; the failure comes back as its text.
    QFuture<Written> writing = QtConcurrent::run(blockingPool(), [attachments, root = *workingDirectory]() -> Written {
        try {
            return {AttachmentMaterializer::materialize(attachments, root), std::nullopt};
        } catch (...) {
            return {{}, describe(std::current_exception())};
        }
    });
    const Written written = co_await writing;
    // The original text is kept and failed is set, so a caller can tell this from a message that
    // had no attachments.
    if (written.failure) {
        if (self)
            setLastError(QStringLiteral("Attaching files failed: ") + *written.failure);
        result.failed = true;
        co_return result;
    }
    const QStringList &paths = written.paths;
    result.text = AttachmentMaterializer::augment(text, paths);
    // Names and paths are paired by position, up to the shorter list: three attachments with two
    // paths give two entries.
    for (qsizetype i = 0; i < attachments.size() && i < paths.size(); ++i)
        result.attachments.append(QueuedAttachment{QUuid::createUuid(), attachments[i].filename, paths[i]});
    co_return result;
}

// The open chat's project if the store still knows it, else the first project, so the result is
// empty when there is neither.
std::optional<Project> AppStore::currentProject() const
{
    if (m_openChat->session()) {
        if (std::optional<Project> found = project(m_openChat->session()->projectID()))
            return found;
    }
    if (projects().isEmpty())
        return std::nullopt;
    return projects().first();
}

// Unlike currentProject, this does not fall back to the first project: the result is empty when
// nothing is open.
std::optional<ProjectID> AppStore::contextProjectID() const
{
    if (!m_openSessionID)
        return m_openProjectID;
    if (m_openChat->session())
        return m_openChat->session()->projectID();
    // The open chat's record is cleared on a switch and filled in once its history has loaded;
    // until then the row supplies the project.
    if (const std::optional<SessionSummary> row = summary(*m_openSessionID))
        return row->projectID();
    return std::nullopt;
}

QSet<AlwaysScope> AppStore::allowAlwaysScopes(const SessionID &id) const
{
    const std::shared_ptr<SessionController> chat = controller(id);
    return chat ? chat->allowAlwaysScopes() : QSet<AlwaysScope>();
}

bool AppStore::forcesAuto(const Project &project) const
{
    return forcesAuto(project.isKelvaneControlled());
}

bool AppStore::forcesAuto(bool controlled) const
{
    // All three must hold: a controlled project, the service enabled in the settings, and
    // containers available at this moment. The answer can therefore change between calls.
    return controlled && ContainerServiceSettings::serviceEnabled(settings())
           && m_services.containerAvailability->available();
}

bool AppStore::orchestraActive(const SessionSummary &row) const
{
    // The effort alone is not enough: the row's project must also be known and controlled.
    if (!OrchestrationMode::isOrchestra(row.effort))
        return false;
    const std::optional<Project> owner = project(row.projectID());
    return owner && owner->isKelvaneControlled();
}

void AppStore::goHome()
{
    setOpenSessionID(std::nullopt);
    setOpenProjectID(std::nullopt);
}

void AppStore::openProject(const ProjectID &id)
{
    // The open chat is cleared as well because contextProjectID prefers it to the open project.
    setOpenSessionID(std::nullopt);
    setOpenProjectID(id);
}

} // namespace kelvane
