/*
 * Runs one chat against an agent backend and keeps its transcript, history, session record and
 * subscribers in step. A turn opens a backend stream; pump() forwards its events into a feed, and
 * runTask() takes them out in batches and hands them to ingestAll(), which lets one ingestion
 * through at a time. ingestNow() then appends to the file, updates m_session and the open
 * approvals, saves checkpoints, and only afterwards adds to m_history and publishes. When the
 * stream ends, finishRun() settles what the run left behind and either starts a turn from the
 * queued messages or comes to rest. The methods are coroutines sharing this state, so flags such
 * as m_turnStarting, m_reverting and m_shutDown must be set before a wait and checked again after
 * it.
 */
#include "SessionController.h"

#include "Async/BlockingPool.h"
#include "Backends/BackendDiagnostics.h"
#include "Base/Error.h"
#include "Base/KelvaneLog.h"
#include "Base/TextRules.h"
#include "Process/BackendError.h"
#include "Records/ContainerServiceSettings.h"
#include "Records/OrchestrationMode.h"
#include "Records/RunEnd.h"
#include "Records/SessionStatusTransition.h"
#include "Settings/SettingsStore.h"
#include "Util/AtomicFile.h"
#include "Util/ContainedFile.h"
#include "Util/FilePaths.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaObject>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <coroutine>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <unistd.h>

namespace kelvane {

namespace {

// A launch that found no tool says so plainly and what to do, whichever backend made it.
QString runFailureText(BackendID backend, const std::exception_ptr &error)
{
    // Rethrowing is the way to learn the type behind an exception_ptr. The empty handler below
    // lets whatever is not a BackendError fall through to the general description at the end.
    try {
        std::rethrow_exception(error);
    } catch (const BackendError &launch) {
        // Any backend other than claudeCode and grok is looked up as "codex", so a new backend
        // needs its own branch here.
        const QString tool = backend == BackendID::claudeCode ? QStringLiteral("claude")
                             : backend == BackendID::grok     ? QStringLiteral("grok")
                                                              : QStringLiteral("codex");
        // Only a failed spawn can mean a missing tool. Without a recognised cause the error still
        // gets its general description.
        if (launch.kind() == BackendError::Kind::spawnFailed) {
            if (const std::optional<QString> cause = BackendDiagnostics::missingToolCause(tool, launch.text()))
                return *cause + QStringLiteral(".\n") + launch.userText();
        }
    } catch (...) {
    }
    return describe(error);
}

} // namespace

using Case = AgentEvent::Kind::Case;

// The state of one run, shared by consume(), runTask() and shutdown(). It is held by shared_ptr
// because runTask() still needs it after m_run has been reset and after a following turn has put
// its own Run in m_runTask.
struct SessionController::Run
{
    // Set as the very last step of runTask(), after finishRun(), so whoever waits on it finds the
    // run's clean-up done.
    AsyncLatch<bool> done;
    Feed::Sender feed; // finishing it wakes the task of a cancelled run
    bool cancelled = false;
};

namespace {

// What the run task ingests with one transcript write when the backend is ahead of it.
constexpr qsizetype kMaxBatch = 256;

// Called from the constructor's initializer list, so a controller without settings never comes
// into being and settings() can dereference the pointer unchecked.
SettingsStore *required(SettingsStore *settings)
{
    if (!settings)
        throw std::invalid_argument("SessionController needs a settings store");
    return settings;
}

// Resumes the awaiting coroutine from the event loop, so that others run first.
struct YieldToEventLoop
{
    // Without an application object there is no event loop to resume from, so the coroutine then
    // goes straight on instead of suspending for good.
    bool await_ready() const noexcept { return !QCoreApplication::instance(); }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        // The queued connection makes this a posted event even on the application's own thread. A
        // direct call would resume at once and let nothing else run.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

// Adds two token counts of which either may be unreported. An absent count is not zero: absent
// plus 5 gives 5, and absent plus absent stays absent.
std::optional<qint64> addedCount(std::optional<qint64> a, std::optional<qint64> b)
{
    if (!a || !b)
        return a ? a : b;
    qint64 sum = 0;
    // A sum can only overflow when both numbers have the same sign, so the sign of b alone tells
    // which end to stop at: the largest qint64 plus 1 stays the largest.
    if (__builtin_add_overflow(*a, *b, &sum))
        return *b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

} // namespace

namespace {

bool hasText(const std::optional<QString> &text)
{
    return text && !text->isEmpty();
}

// Resolves links where the path exists. canonicalFilePath() is empty for a path that does not
// exist, and the cleaned absolute path, links unresolved, then stands in for it.
QString resolvedPath(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

} // namespace

// The way to make a controller: it must be owned by a shared_ptr, since the coroutines hold it
// through shared_from_this() and the subscriptions through weak_from_this().
std::shared_ptr<SessionController> SessionController::create(Parts parts)
{
    return std::make_shared<SessionController>(Token{}, std::move(parts));
}

// Takes over the parts and fills in defaults for the clock, the memory probe and the guest user
// check, which by default asks whether the process runs as root. With historyOnDemand the initial
// history is ignored and the history counts as complete until loadHistory() finds otherwise.
SessionController::SessionController(Token, Parts parts)
    : m_backend(std::move(parts.backend))
    , m_transcript(std::move(parts.transcript))
    , m_now(parts.now ? std::move(parts.now) : Clock(&Timestamp::now))
    , m_conversational(parts.conversational)
    , m_worktreeManager(std::move(parts.worktreeManager))
    , m_project(std::move(parts.project))
    , m_worktree(std::move(parts.worktree))
    , m_metadataStore(std::move(parts.metadataStore))
    , m_settings(required(parts.settings))
    , m_gitHubCredentials(std::move(parts.gitHubCredentials))
    , m_controlAPIKey(std::move(parts.controlAPIKey))
    , m_physicalMemory(parts.physicalMemory ? parts.physicalMemory : &SystemMemory::physicalBytes)
    , m_guestUsersAvailable(parts.guestUsersAvailable ? std::move(parts.guestUsersAvailable)
                                                      : std::function<bool()>([] { return ::geteuid() == 0; }))
    , m_containers(std::move(parts.containers))
    , m_session(std::move(parts.session))
    , m_history(parts.historyOnDemand ? QList<AgentEvent>() : std::move(parts.initialHistory))
    , m_historyLoaded(!parts.historyOnDemand)
    , m_historyIsComplete(parts.historyOnDemand || parts.historyIsComplete)
{
    // The first ingestion has no predecessor, so the tail of the chain starts out already set;
    // otherwise it would wait for ever.
    m_ingestTail.set(true);
    // A worktree handed over without its project root takes it from the project; one that is
    // already set is left alone.
    if (m_worktree && m_project && m_worktree->projectRoot.isEmpty())
        m_worktree->projectRoot = m_project->rootPath;
}

// Finishing the senders ends the streams of subscribers still listening. The removals this may
// queue find their weak pointer expired and do nothing.
SessionController::~SessionController()
{
    releaseHeldContainers();
    for (auto &[key, sender] : m_subscribers)
        sender.finish();
}

SettingsStore &SessionController::settings() const
{
    return *m_settings;
}

// ---- Reading ----

QCoro::Task<QList<AgentEvent>> SessionController::history()
{
    // Keeps the controller alive while the coroutine is suspended, even if its last other owner
    // lets go meanwhile.
    const std::shared_ptr<SessionController> self = shared_from_this();
    if (!m_historyLoaded) {
        auto loading = loadHistory();
        co_await loading;
    }
    // A copy: QCoro moves from a non-const lvalue handed to co_return, here the member itself.
    const QList<AgentEvent> events = m_history;
    co_return events;
}

// Reads the transcript into m_history once. A call after that returns at once, and a call during
// the read waits for the one already going, so the file is not read twice in parallel.
QCoro::Task<void> SessionController::loadHistory()
{
    if (m_historyLoaded)
        co_return;
    if (m_historyLoading) {
        // Copied, because the reading call resets m_historyLoading before it sets the latch.
        // Copies of a latch share their state, which is how the setter reaches the waiters.
        const AsyncLatch<bool> loading = *m_historyLoading;
        auto waiting = loading.wait();
        co_await waiting;
        co_return;
    }
    const std::shared_ptr<SessionController> self = shared_from_this();
    const AsyncLatch<bool> loaded;
    // Announced before the first wait, so that a second caller arriving during the read finds it.
    m_historyLoading = loaded;
    // What the worker thread hands back. A failure travels as text in the result, so the waiting
    // side has a single path and still reaches the code that releases the waiters.
    struct Read
    {
        QList<AgentEvent> events;
        bool complete = false;
        std::optional<QString> failure;
    };
    // No append runs meanwhile: an ingestion waits for this read before it writes.
    QFuture<Read> reading = QtConcurrent::run(blockingPool(), [path = m_transcript->path()] {
        // The worker uses only its own copy of the path and its own result; the controller's
        // members are touched again only after the co_await.
        Read read;
        try {
            TranscriptReader::Contents contents = TranscriptReader(path).read();
            read.events = std::move(contents.events);
            // A single skipped line makes the history incomplete, and revert() then refuses to
            // write it over the file.
            read.complete = contents.skippedLines.isEmpty();
        } catch (...) {
            read.failure = describe(std::current_exception());
        }
        return read;
    });
    Read read = co_await reading;
    if (read.failure)
        qCWarning(lcKelvane).noquote() << "cannot read the history of chat" << m_session.id().rawValue() << ":"
                                       << *read.failure;
    // After a failed read this is an empty list with complete false. The history still counts as
    // loaded, so the read is not tried again, but it is marked incomplete.
    m_history = std::move(read.events);
    m_historyIsComplete = m_historyIsComplete && read.complete;
    m_historyLoaded = true;
    m_historyLoading.reset();
    // Last, so that those waiting find m_history and m_historyLoaded already in place.
    loaded.set(true);
}

SessionController::Snapshot SessionController::snapshot() const
{
    QList<ApprovalRequest> pending;
    pending.reserve(m_pendingApprovals.size());
    for (const auto &[id, request] : m_pendingApprovals)
        pending.append(request);
    // Oldest request first. The sort is stable, so requests with the same time keep the order they
    // have in m_pendingApprovals.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const ApprovalRequest &a, const ApprovalRequest &b) { return a.createdAt < b.createdAt; });
    return Snapshot{m_session, std::move(pending)};
}

// Both the global container service and the project's effective sandbox must be on; a chat without
// a project is not sandboxed.
bool SessionController::isSandboxed() const
{
    return ContainerServiceSettings::serviceEnabled(settings()) && m_project
           && m_project->effectiveSandbox().has_value();
}

// Without a backend nothing can be allowed permanently, hence the empty set.
QSet<AlwaysScope> SessionController::allowAlwaysScopes() const
{
    return m_backend ? m_backend->capabilities().allowAlwaysScopes : QSet<AlwaysScope>();
}

// Host execution is a right granted by the sandbox settings, so this is false for a chat without a
// sandbox, where the question does not arise.
bool SessionController::allowsHostExec() const
{
    if (!ContainerServiceSettings::serviceEnabled(settings()) || !m_project)
        return false;
    const auto sandbox = m_project->effectiveSandbox();
    return sandbox && sandbox->allowHostExec;
}

bool SessionController::inControlFolder() const
{
    return m_project && m_project->isKelvaneControlled();
}

// The effort setting alone is not enough: the same setting outside a control folder leaves
// orchestration off.
bool SessionController::orchestraActive() const
{
    return OrchestrationMode::isOrchestra(m_session.effort) && inControlFolder();
}

// The path in the session record wins over the worktree handed over at creation. Empty when the
// chat has neither, which callers that use it as a folder must check.
QString SessionController::workingDirectory() const
{
    if (m_session.worktreePath)
        return *m_session.worktreePath;
    if (m_worktree)
        return m_worktree->path;
    return QString();
}

// The agent's home for sandboxed runs, in the same folder as the chat's transcript. The path is
// resolved even before the folder exists.
QString SessionController::claudeHomePath() const
{
    const QString folder = QFileInfo(m_session.transcriptPath).absolutePath();
    return resolvedPath(FilePaths::appendingComponent(folder, QStringLiteral("claude-home")));
}

// ---- Subscriptions ----

AgentEventStream SessionController::subscribe()
{
    // The key identifies the entry for removal, as the list holds senders and the subscriber keeps
    // only the receiver. A new subscriber gets events from now on; earlier ones come from
    // history().
    const QUuid key = QUuid::createUuid();
    auto [sender, receiver] = AsyncChannel<AgentEvent>::create();
    m_subscribers.emplace_back(key, sender);
    // The removal runs later, from the event loop, and only while the controller lives.
    std::weak_ptr<SessionController> weak = weak_from_this();
    // The callback is stored in a sender the controller itself holds, so a strong pointer here
    // would be a cycle that keeps both alive. Queuing the removal also keeps m_subscribers
    // unchanged while publish() or a finishing loop walks over it.
    sender.setOnTermination([weak, key](ChannelTermination) {
        // Late in the process's life there may be no application object left to post to, and the
        // entry then goes with the controller.
        QObject *context = QCoreApplication::instance();
        if (!context)
            return;
        QMetaObject::invokeMethod(
            context,
            [weak, key] {
                if (auto self = weak.lock())
                    self->removeSubscriber(key);
            },
            Qt::QueuedConnection);
    });
    return std::move(receiver);
}

void SessionController::removeSubscriber(const QUuid &key)
{
    std::erase_if(m_subscribers, [&key](const auto &entry) { return entry.first == key; });
}

// Sends to the subscribers in the order they joined. The result is ignored, since an ended
// subscription is taken out by its termination callback and not here.
void SessionController::publish(const AgentEvent &event)
{
    for (const auto &[key, sender] : m_subscribers)
        std::ignore = sender.send(event);
}

void SessionController::finishSubscribers()
{
    // The list is emptied before the senders are finished, so whatever finishing sets off already
    // sees no subscribers.
    auto subscribers = std::exchange(m_subscribers, {});
    for (auto &[key, sender] : subscribers)
        sender.finish();
}

// Waits for the run present at the time of the call, its finishing included. A turn that
// finishRun() starts from the queue is a run of its own and is not waited for.
QCoro::Task<void> SessionController::join()
{
    if (!m_runTask)
        co_return;
    // Copied before the wait, since runTask() may reset or replace m_runTask before this coroutine
    // resumes.
    const AsyncLatch<bool> done = m_runTask->done;
    auto waiting = done.wait();
    co_await waiting;
}

// ---- System prompt additions ----

QString SessionController::sandboxWithoutHostExecText()
{
    // For a sandboxed chat whose settings forbid host execution: the agent is told to say that a
    // target cannot be built, not to try. The text ends in a blank line so that the submodule
    // advice starts a new paragraph.
    return QStringLiteral(
        "Build environment: you are running inside a Linux container sandbox, not on the user's host machine. The "
        "container has Node/npm, Python 3 (python3/pip), and a C/C++ toolchain (make, gcc, g++) \u2014 use these to "
        "build and test JavaScript, Python, and C/C++ code directly. It does NOT have the host's own toolchains, SDKs "
        "and libraries installed (for example Qt, CMake, or packages that are installed only on the host). Host "
        "execution is disabled for this session, so the host's toolchain is unavailable: targets that need it "
        "cannot be built, run, or tested here. Do not attempt host-only tools such as `cmake` or `qmake` in the "
        "container \u2014 they are not installed. If a task requires building or running a target that needs the "
        "host's toolchain, say so rather than guessing.\n\n")
           + sandboxSubmoduleMovesText();
}

QString SessionController::sandboxWithHostExecText()
{
    // The counterpart for sandboxes that permit host execution: the same account of the container,
    // but host builds are sent to the `host_exec` tool. Keep the description of the container
    // alike in both texts.
    return QStringLiteral(
        "Build environment: you are running inside a Linux container sandbox, not on the user's host machine. The "
        "container has Node/npm, Python 3 (python3/pip), and a C/C++ toolchain (make, gcc, g++) \u2014 use these to "
        "build and test JavaScript, Python, and C/C++ code directly. It does NOT have the host's own toolchains, SDKs "
        "and libraries installed (for example Qt, CMake, or packages that are installed only on the host). To build, "
        "compile, run, or test a target that needs the host's toolchain, use the `host_exec` tool \u2014 it runs a "
        "shell command on the Linux host (in this session's worktree) where the project's toolchain and libraries "
        "live; each call is approval-gated. For example, build and test with `host_exec` running `cmake --build "
        "build` / `ctest` (or the project's Makefile targets, e.g. `make` / `make test`, which themselves invoke the "
        "host toolchain). Do NOT run `cmake`, `qmake`, or host-backed `make` targets directly in the container "
        "\u2014 those tools are not installed there and will fail with \"command not found\".\n\n")
           + sandboxSubmoduleMovesText();
}

// Appended to both sandbox texts. A rename cannot cross mount points, whatever the file's
// permissions, so the agent needs the copy and delete steps spelled out.
QString SessionController::sandboxSubmoduleMovesText()
{
    return QStringLiteral(
        "Submodules: in this sandbox each submodule's folder, and every folder on the way to one, is a mount point of "
        "its own. A move or rename into or out of such a folder (for example `git mv README vendor/` when vendor/ "
        "holds a submodule, or `mv` between such folders) fails with \"Invalid cross-device link\". Copy the file "
        "to its new place, then delete the original (for example `cp README vendor/README && git rm README && git "
        "add vendor/README`). The submodules' own folders cannot be moved, removed or replaced here.");
}

// Builds the text for an agent working in the shared trunk. The trunk's branch is put in once and
// the base branch three times, both as they stand between backquotes or in the name of the
// promotion.
QString SessionController::tovrixVersionControlGuidance(const QString &base, const QString &trunkBranch)
{
    return QStringLiteral(
               "Version control in this session uses tovrix, which differs from the ordinary per-branch git model "
               "\u2014 keep this in mind whenever you describe or act on version control. Your working directory IS "
               "a shared trunk checkout (branch `")
           + trunkBranch
           + QStringLiteral(
               "`) that other agents edit live and concurrently; it is NOT a private worktree or feature branch. "
               "Kelvane commits each Edit/Write/MultiEdit into the trunk the instant it completes (one path-scoped "
               "commit per edit), so your work is version-controlled on its own \u2014 it is never just "
               "\"uncommitted changes in the working tree\" waiting to be saved, and you never commit it yourself: "
               "moments after each edit completes it is already a commit on the trunk. Do not run git commands that "
               "rewrite history or move the shared tree \u2014 no `commit`, `add`, `branch`, `checkout`/`switch`, "
               "`reset`, `revert`, `stash`, `merge`, `rebase`, or `clean` \u2014 because the tree is shared with "
               "other agents and your work is already committed for you, so those would clobber siblings' "
               "concurrent edits or fight the live commit machinery; read-only inspection (`git status`, `git log`, "
               "`git diff`, `git show`) is fine. Because the trunk is shared, a file you read earlier may have been "
               "changed by another agent before your next edit \u2014 when that happens you'll be told to re-read "
               "it, so don't assume an earlier read is still current. Your edits reach the project's real `")
           + base + QStringLiteral("` branch only when the user runs the separate \"Integrate trunk \u2192 ") + base
           + QStringLiteral("\" promotion (which squashes the trunk's accumulated work into one commit); you do not "
                            "merge into `")
           + base
           + QStringLiteral("`, push, or open a pull request to ship \u2014 just make the edits and they land on the "
                            "trunk for the user to promote.");
}

// Gives the guidance only when the session's worktree is the project's trunk, compared as plain
// strings. A chat in a worktree of its own gets nothing, since the text forbids git commands it
// may well need.
std::optional<QString> SessionController::tovrixSystemPrompt() const
{
    if (!m_project || !m_session.worktreePath || *m_session.worktreePath != m_project->resolvedTrunkPath())
        return std::nullopt;
    // A project without tovrix settings can still resolve a trunk path, and its branch then goes
    // by the default name.
    const QString trunk = m_project->tovrix ? m_project->tovrix->trunkBranch : ProjectTovrix::defaultTrunkBranch();
    return tovrixVersionControlGuidance(m_project->defaultBranch.value(), trunk);
}

// Joins what the agent must know about its surroundings: the sandbox text first, then the trunk
// guidance, with a blank line between them. Absent or blank parts leave no gap.
std::optional<QString> SessionController::appendedSystemPrompt() const
{
    std::optional<QString> sandboxText;
    if (isSandboxed())
        sandboxText = allowsHostExec() ? sandboxWithHostExecText() : sandboxWithoutHostExecText();
    QStringList environment;
    for (const std::optional<QString> &part : {sandboxText, tovrixSystemPrompt()}) {
        if (part && !TextRules::isBlank(*part))
            environment.append(*part);
    }
    std::optional<QString> joined;
    if (!environment.isEmpty())
        joined = environment.join(QStringLiteral("\n\n"));
    // The effort is passed on only while orchestration is really active, so that setting outside a
    // control folder adds nothing to the prompt.
    const std::optional<QString> effort = orchestraActive() ? m_session.effort : std::nullopt;
    return OrchestrationMode::combinedSystemPrompt(joined, effort);
}

// ---- Runs ----

void SessionController::start(const AgentInput &prompt)
{
    // A start during a turn or after the shut-down has begun is dropped without an error and
    // without queuing; sendInput() is the call that queues.
    if (turnBusy() || m_shutDown)
        return;
    m_session.status = SessionStatus::running;
    // The verdict on the previous turn no longer applies once new work starts.
    m_session.lastTurnDisposition.reset();
    m_session.updatedAt = m_now();
    const std::optional<QString> text = prompt.plainText();
    if (hasText(text))
        m_session.lastUserMessageAt = m_now();

    RunSpec spec;
    spec.sessionID = m_session.id();
    spec.worktree = workingDirectory();
    spec.prompt = prompt;
    spec.model = m_session.model;
    spec.effort = OrchestrationMode::resolvedEffort(m_session.effort);
    spec.autoApprove = m_session.autoMode;
    spec.approvalPolicy = ApprovalPolicy::interactive();
    spec.allowHostExec = allowsHostExec();
    spec.orchestraActive = orchestraActive();
    spec.appendSystemPrompt = appendedSystemPrompt();
    // The spec is copied into the callback, because openStream() supplies the container, and only
    // then is the spec complete and handed to the backend.
    AgentEventStream stream = openStream([this, spec](std::optional<ContainerSpec> container) mutable {
        spec.container = std::move(container);
        return m_backend->start(spec);
    });
    // The text goes along so that runTask() writes it as the run's first event. Conversational
    // turns pass none, because their user event is already ingested by then.
    consume(std::move(stream), text);
}

// Sums the usage the history holds for one backend session. Each SessionStarted switches counting
// on or off for what follows. With A started, 100 tokens, B started, 40 tokens, A started again
// and 20 tokens, the sum for A is 120. Usage before any start is left out, and no usage at all
// gives an empty result.
std::optional<Usage> SessionController::agentSessionUsage(const QString &backendSessionID) const
{
    std::optional<Usage> total;
    bool inSession = false;
    for (const AgentEvent &event : m_history) {
        const AgentEvent::Kind &kind = event.kind();
        if (const auto *started = kind.as<SessionStarted>()) {
            inSession = started->backendSessionID == backendSessionID;
            continue;
        }
        const auto *usage = kind.as<Usage>();
        if (!usage || !inSession)
            continue;
        if (!total)
            total.emplace();
        // Each count is added on its own, so one that the backend leaves out of some events does
        // not wipe the sum of the others.
        total->inputTokens = addedCount(total->inputTokens, usage->inputTokens);
        total->cachedInputTokens = addedCount(total->cachedInputTokens, usage->cachedInputTokens);
        total->cacheCreationInputTokens = addedCount(total->cacheCreationInputTokens, usage->cacheCreationInputTokens);
        total->outputTokens = addedCount(total->outputTokens, usage->outputTokens);
        total->reasoningTokens = addedCount(total->reasoningTokens, usage->reasoningTokens);
    }
    return total;
}

void SessionController::resume()
{
    // Without a backend session there is nothing to go on with. As in start(), a busy or closing
    // chat drops the call silently.
    if (turnBusy() || m_shutDown || !m_session.backendSessionID)
        return;
    // agentSessionUsage() below reads m_history, so the history must be there first.
    // resumeWhenLoaded() calls this method again once it is.
    if (!m_historyLoaded) {
        resumeWhenLoaded(shared_from_this());
        return;
    }
    m_session.status = SessionStatus::running;
    m_session.lastTurnDisposition.reset();
    m_session.updatedAt = m_now();

    ResumeSpec spec;
    spec.sessionID = m_session.id();
    spec.backendSessionID = *m_session.backendSessionID;
    spec.worktree = workingDirectory();
    // A resume without a new message does not approve on its own, whatever autoMode says. Prompt,
    // model and effort are not set here either, unlike in a conversational turn.
    spec.autoApprove = false;
    spec.fork = false;
    spec.allowHostExec = allowsHostExec();
    spec.orchestraActive = orchestraActive();
    spec.appendSystemPrompt = appendedSystemPrompt();
    spec.sessionUsage = agentSessionUsage(spec.backendSessionID);
    AgentEventStream stream = openStream([this, spec](std::optional<ContainerSpec> container) mutable {
        spec.container = std::move(container);
        return m_backend->resume(spec);
    });
    consume(std::move(stream), std::nullopt);
}

// Static with the pointer as a parameter, so the coroutine's frame owns the controller during the
// load and the caller need not wait for it.
QCoro::Task<void> SessionController::resumeWhenLoaded(std::shared_ptr<SessionController> self)
{
    // The resumed run reports the usage the history holds; a message meanwhile is queued.
    self->m_turnStarting = true;
    auto loading = self->loadHistory();
    co_await loading;
    // Cleared before the call, since resume() turns away a busy chat. Nothing is awaited in
    // between, so no other message can slip in. A failed read also counts as loaded, so the two
    // methods cannot call each other endlessly.
    self->m_turnStarting = false;
    self->resume();
}

void SessionController::startConversationalTurn(const AgentInput &input)
{
    // There is no check for a busy chat here: the callers, sendInput() and drainQueue(), hold
    // m_turnStarting and must have ingested the user's text already.
    if (m_shutDown)
        return;
    m_session.status = SessionStatus::running;
    m_session.updatedAt = m_now();

    const std::optional<QString> effort = OrchestrationMode::resolvedEffort(m_session.effort);
    AgentEventStream stream;
    // With a known backend session the turn continues that conversation; otherwise it starts a new
    // one, whose SessionStarted event then fills in the id for the next turn.
    if (m_session.backendSessionID) {
        ResumeSpec spec;
        spec.sessionID = m_session.id();
        spec.backendSessionID = *m_session.backendSessionID;
        spec.worktree = workingDirectory();
        spec.prompt = input;
        spec.model = m_session.model;
        spec.effort = effort;
        spec.autoApprove = m_session.autoMode;
        spec.fork = false;
        spec.allowHostExec = allowsHostExec();
        spec.orchestraActive = orchestraActive();
        spec.appendSystemPrompt = appendedSystemPrompt();
        spec.sessionUsage = agentSessionUsage(spec.backendSessionID);
        stream = openStream([this, spec](std::optional<ContainerSpec> container) mutable {
            spec.container = std::move(container);
            return m_backend->resume(spec);
        });
    } else {
        RunSpec spec;
        spec.sessionID = m_session.id();
        spec.worktree = workingDirectory();
        spec.prompt = input;
        spec.model = m_session.model;
        spec.effort = effort;
        spec.autoApprove = m_session.autoMode;
        spec.approvalPolicy = ApprovalPolicy::interactive();
        spec.allowHostExec = allowsHostExec();
        spec.orchestraActive = orchestraActive();
        spec.appendSystemPrompt = appendedSystemPrompt();
        stream = openStream([this, spec](std::optional<ContainerSpec> container) mutable {
            spec.container = std::move(container);
            return m_backend->start(spec);
        });
    }
    consume(std::move(stream), std::nullopt);
}

// Turns a stream into a run: pump() fills a feed and runTask() empties it. Neither task is awaited
// here; both go on by themselves, and runTask() owns the controller until the run is finished.
void SessionController::consume(AgentEventStream stream, std::optional<QString> injectedText)
{
    auto [feedSender, feedReceiver] = Feed::create();
    auto run = std::make_shared<Run>();
    run->feed = feedSender;
    // Both are set before the coroutines start, because a QCoro task runs at once up to its first
    // wait. m_run is reset when finishing begins, while m_runTask stays until it is over.
    m_run = run;
    m_runTask = run;
    pump(std::move(stream), feedSender);
    runTask(shared_from_this(), run, std::move(feedReceiver), std::move(injectedText));
}

// Hands the backend's events to the run task. A cancelled run has its feed finished: the next
// event then finds it closed, and dropping the stream here stops the backend's run.
QCoro::Task<void> SessionController::pump(AgentEventStream stream, Feed::Sender feed)
{
    // Counting from 1 puts the first yield before the 256th event, so 255 go through first. A
    // stream with events always ready would otherwise keep the event loop from running at all.
    for (qsizetype forwarded = 1;; ++forwarded) {
        // A backend far ahead is forwarded a batch at a time, between the run task's turns.
        if (forwarded % kMaxBatch == 0) {
            YieldToEventLoop yielding;
            co_await yielding;
        }
        std::optional<AgentEvent> event;
        std::exception_ptr failure;
        try {
            auto next = stream.next();
            event = co_await next;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The failure travels as the last item of the feed, behind the events sent before it,
            // so runTask() writes those first. It is not thrown, as nobody awaits this coroutine.
            std::ignore = feed.send(Pumped{std::nullopt, failure});
            feed.finish();
            co_return;
        }
        // An orderly end carries no item: the finished feed alone tells runTask() to stop.
        if (!event) {
            feed.finish();
            co_return;
        }
        if (!feed.send(Pumped{std::move(event), nullptr}))
            co_return;
    }
}

// Takes the run's events from the feed until it ends, fails or is cancelled, then finishes the run
// in each of these cases. The pointers are taken by value so that controller and run live as long
// as this coroutine.
QCoro::Task<void> SessionController::runTask(std::shared_ptr<SessionController> self, std::shared_ptr<Run> run,
                                             Feed::Receiver feed, std::optional<QString> injectedText)
{
    // Written before the first backend event, so the transcript shows the question ahead of its
    // answer.
    if (hasText(injectedText)) {
        auto ingesting = self->ingest(self->userTextEvent(*injectedText));
        co_await ingesting;
    }
    std::optional<Pumped> held; // an error found while batching, handled after the batch
    while (!run->cancelled) {
        std::optional<Pumped> item = std::move(held);
        held.reset();
        if (!item) {
            auto next = feed.next();
            item = co_await next;
        }
        // Checked again after the wait: shutdown() sets the flag and then finishes the feed, and
        // an item still in it must not be ingested.
        if (!item || run->cancelled)
            break;
        if (item->error) {
            // A failure becomes two events: one tells the user what went wrong, the other closes
            // the run as errored so that the status follows the usual path.
            auto failing = self->ingest(self->makeEvent(AgentEvent::Kind::error(
                AgentError{false, runFailureText(self->m_session.backend(), item->error), std::nullopt})));
            co_await failing;
            RunFinished finished;
            finished.outcome = RunFinished::Outcome::errored;
            auto ending = self->ingest(self->makeEvent(AgentEvent::Kind::runFinished(finished)));
            co_await ending;
            break;
        }
        // Events the backend has already delivered go into the file with one write.
        QList<AgentEvent> batch{std::move(*item->event)};
        // Takes only what is already in the feed and does not wait for more, so a slow stream is
        // shown event by event while a fast one is written up to 256 at a time.
        while (batch.size() < kMaxBatch) {
            std::optional<Pumped> more = feed.tryNext();
            if (!more)
                break;
            // With three events followed by an error, the three are ingested now and the error on
            // the next pass, which keeps the order.
            if (more->error) {
                held = std::move(more);
                break;
            }
            batch.append(std::move(*more->event));
        }
        auto ingesting = self->ingestAll(std::move(batch));
        co_await ingesting;
    }
    auto finishing = self->finishRun();
    co_await finishing;
    // finishRun() may have started the next turn from the queue, and m_runTask then belongs to
    // that run and must stay.
    if (self->m_runTask == run)
        self->m_runTask.reset();
    run->done.set(true);
}

// ---- Ingestion ----

AgentEvent SessionController::makeEvent(AgentEvent::Kind kind) const
{
    // The sequence number is 0 here, as the transcript writer stamps the real one when it appends
    // the event.
    return AgentEvent(m_session.id(), 0, m_now(), m_session.backend(), std::nullopt, std::move(kind));
}

// Numbers the user's messages user-1, user-2 and so on. revert() sets the count back to the
// messages it keeps, so after a revert that leaves two the next is user-3.
AgentEvent SessionController::userTextEvent(const QString &text)
{
    ++m_userTurnCount;
    TextChunk chunk;
    chunk.messageID = QStringLiteral("user-%1").arg(m_userTurnCount);
    chunk.text = text;
    chunk.isPartial = false;
    return makeEvent(AgentEvent::Kind::userText(std::move(chunk)));
}

// A conversational chat outlives its runs, so a run that ended well leads to awaitingInput and not
// to a final status. Otherwise transition() decides, told whether requests are still open.
SessionStatus SessionController::derivedStatus(SessionStatus current, const AgentEvent::Kind &kind) const
{
    if (m_conversational && kind.is(Case::runFinished)) {
        // A stopped turn reads as stopped, not as one that ended well; the next message starts
        // a run again whatever the status.
        const auto *finished = kind.as<RunFinished>();
        if (finished && finished->outcome == RunFinished::Outcome::errored)
            return SessionStatus::error;
        if (finished && finished->outcome == RunFinished::Outcome::interrupted)
            return SessionStatus::interrupted;
        return SessionStatus::awaitingInput;
    }
    return transition(current, kind, !m_pendingApprovals.isEmpty());
}

// One ingestion at a time, in the order they were asked for: the history, the file and the
// subscribers then agree on the order of seq.
QCoro::Task<void> SessionController::ingest(AgentEvent event)
{
    auto ingesting = ingestAll(QList<AgentEvent>{std::move(event)});
    co_await ingesting;
}

QCoro::Task<void> SessionController::ingestAll(QList<AgentEvent> events)
{
    // Each call waits for the latch the previous one left and leaves its own for the next: of A, B
    // and C, B waits for A and C for B. Reading and replacing the tail must stay together without
    // a wait between, or two calls could follow the same predecessor.
    const AsyncLatch<bool> previous = m_ingestTail;
    const AsyncLatch<bool> mine;
    m_ingestTail = mine;
    if (!previous.isSet()) {
        auto waiting = previous.wait();
        co_await waiting;
    }
    auto body = ingestNow(std::move(events));
    co_await body;
    // Lets the next ingestion in line begin, now that this one's events are in the file, the
    // history and the streams.
    mine.set(true);
}

namespace {

// The kinds after which the transcript is flushed to the disk and not merely written.
bool isFlushPoint(Case c)
{
    return c == Case::approvalRequested || c == Case::approvalResolved || c == Case::turnCompleted
           || c == Case::runFinished;
}

// The flush points that nobody waits for; the two approval kinds are missing here on purpose, as a
// decision must be on the disk before it is shown.
bool isFlushedBehind(Case c)
{
    return c == Case::turnCompleted || c == Case::runFinished;
}

// The kinds that save the session record. writeCheckpoint() must name the same ones: a kind added
// only here would reach its default branch and save nothing.
bool isCheckpoint(Case c)
{
    return isFlushPoint(c) || c == Case::sessionStarted || c == Case::error;
}

// A store write whose failure is ignored; the record in memory is written at the next checkpoint.
QCoro::Task<void> guarded(QCoro::Task<void> write)
{
    try {
        co_await write;
    } catch (...) {
    }
}

} // namespace

QCoro::Task<void> SessionController::ingestNow(QList<AgentEvent> events)
{
    // The file is read before it grows, so the history holds every event once.
    if (!m_historyLoaded) {
        // ingestAll() lets nothing else write meanwhile, so the file read here ends exactly where
        // this batch begins.
        auto loading = loadHistory();
        co_await loading;
    }
    // From the start of the shut-down on, an event reaches neither the file nor a subscriber.
    const bool live = !m_shutDown;

    if (live) {
        std::exception_ptr failure;
        try {
            // Either way the events come back stamped with their numbers and replace the ones
            // passed in; the history and the subscribers must get those.
            if (events.size() == 1) {
                auto appending = m_transcript->append(events.first());
                AgentEvent written = co_await appending;
                events.first() = std::move(written);
            } else {
                auto appending = m_transcript->appendAll(events);
                AppendedEvents written = co_await appending;
                events = std::move(written.events);
                // A batch can be taken in part, with the refused events reported and not thrown.
                // Only the first reason is kept. Unlike a thrown failure this does not set
                // m_writeFailure, which is what makes sendInput() hold back.
                if (!written.refused.isEmpty())
                    failure = written.refused.first().second;
            }
        } catch (...) {
            failure = std::current_exception();
            m_writeFailure = describe(failure);
        }
        if (failure) {
            // The history now holds events the file lacks, with numbers of their own.
            m_historyAheadOfFile = true;
            m_transcriptFailure = describe(failure);
            qCWarning(lcKelvane).noquote()
                << "transcript append failed for chat" << m_session.id().rawValue() << ":" << *m_transcriptFailure;
        }
    }

    // Event by event, although the file was written in one go: status, open approvals and
    // checkpoints must each be taken as they stood after that event.
    for (const AgentEvent &event : std::as_const(events)) {
        const AgentEvent::Kind &kind = event.kind();
        // The highest number stamped: an event whose append failed keeps its own (0 for ours).
        m_session.lastSeq = std::max(m_session.lastSeq, event.seq());
        m_session.updatedAt = m_now();
        const auto *noteEvent = kind.is(Case::note) ? kind.as<NoteEvent>() : nullptr;
        // True only while the latest event is a note of a shipped change; any later event of
        // another kind clears it.
        m_session.lastEventWasAutoship = noteEvent && noteEvent->autoshipShipped;

        switch (kind.kindCase()) {
        case Case::approvalResolved: {
            const ApprovalID &id = kind.as<ApprovalResolved>()->id;
            m_pendingApprovals.removeIf([&id](const auto &entry) { return entry.first == id; });
            break;
        }
        case Case::approvalRequested: {
            const ApprovalRequest &request = *kind.as<ApprovalRequest>();
            // A request repeated under the same id replaces the earlier one in place, so it is not
            // shown twice and one answer removes it.
            auto found = std::find_if(m_pendingApprovals.begin(), m_pendingApprovals.end(),
                                      [&request](const auto &entry) { return entry.first == request.id; });
            if (found != m_pendingApprovals.end())
                found->second = request;
            else
                m_pendingApprovals.append({request.id, request});
            break;
        }
        case Case::sessionStarted: {
            const SessionStarted &started = *kind.as<SessionStarted>();
            m_session.backendSessionID = started.backendSessionID;
            // A model already chosen for the chat is kept; what the backend reports only fills the
            // gap.
            if (!m_session.model)
                m_session.model = started.model;
            m_session.nativeTranscriptPath = started.nativeTranscriptPath;
            break;
        }
        default:
            break;
        }
        // After the open requests are updated: the status follows what is still unanswered.
        m_session.status = derivedStatus(m_session.status, kind);

        // The flush and the store's writes go out together and are awaited together: each wait
        // costs the chat a frame when the window is busy, and the next events wait behind them.
        // The writes still start in their order, and both are done before anyone sees the event.
        // A request or a decision is on the disk before it is shown. The end of a turn or run is
        // flushed behind: the file already holds it, and a disk slow to flush (a build in the
        // worktree) would otherwise hold the next events of the stream at every turn.
        std::optional<QCoro::Task<void>> flushing;
        std::optional<QCoro::Task<void>> writing;
        // After the shut-down has begun nothing was appended, so there is nothing to flush. The
        // checkpoint below still saves the final state of the record.
        if (live && isFlushPoint(kind.kindCase())) {
            if (isFlushedBehind(kind.kindCase()))
                m_flushBehind.emplace(flushTranscript(true)); // one still running finishes on its own
            else
                flushing.emplace(flushTranscript());
        }
        if (m_metadataStore && isCheckpoint(kind.kindCase()))
            writing.emplace(writeCheckpoint(event));
        if (flushing)
            co_await *flushing;
        if (writing)
            co_await *writing;

        // Only now, with the awaited writes done, does the event become visible. Nothing is
        // awaited between the two steps, so whoever receives the event also finds it in history().
        m_history.append(event);
        if (live)
            publish(event);
    }
}

// Saves what an event changed: for approvals the request or the decision, and for each kind named
// below the session record. The event is taken by reference, so the caller must keep it alive
// until the task is done, as ingestNow() does.
QCoro::Task<void> SessionController::writeCheckpoint(const AgentEvent &event)
{
    const AgentEvent::Kind &kind = event.kind();
    // The request's own write and the record's are both asked for before either is awaited: the
    // store runs them in that order, and one wait covers both.
    std::optional<QCoro::Task<void>> first;
    switch (kind.kindCase()) {
    case Case::approvalRequested:
        first.emplace(guarded(m_metadataStore->saveApproval(*kind.as<ApprovalRequest>())));
        break;
    case Case::approvalResolved:
        first.emplace(guarded(m_metadataStore->resolveApproval(*kind.as<ApprovalResolved>())));
        break;
    case Case::sessionStarted:
    case Case::turnCompleted:
    case Case::runFinished:
    case Case::error:
        break;
    // Kinds that are no checkpoint return before the record is saved; see isCheckpoint().
    default:
        co_return;
    }
    // ingestNow() has already derived the new status, so the saved record includes this event's
    // effect.
    auto saving = guarded(m_metadataStore->saveSession(m_session));
    if (first)
        co_await *first;
    co_await saving;
}

QCoro::Task<void> SessionController::flushTranscript(bool behind)
{
    // The writer, not the controller: a flush behind may outlive the controller.
    const std::shared_ptr<TranscriptWriter> writer = m_transcript;
    // A failed flush is passed over: the lines were already written, and the run should not end
    // over it.
    try {
        auto syncing = behind ? writer->syncBehind() : writer->sync();
        co_await syncing;
    } catch (...) {
    }
}

// Adds a line of the app's own to the chat, through the same ordered path as the backend's events.
// The texts are taken by value, since a reference might not outlive the first wait.
QCoro::Task<void> SessionController::note(QString text, std::optional<QString> icon, bool autoshipShipped,
                                          bool lockEvent, std::optional<NoteLock> lock)
{
    NoteEvent payload;
    payload.text = std::move(text);
    payload.icon = std::move(icon);
    payload.autoshipShipped = autoshipShipped;
    payload.lockEvent = lockEvent;
    payload.lock = std::move(lock);
    auto ingesting = ingest(makeEvent(AgentEvent::Kind::note(std::move(payload))));
    co_await ingesting;
}

// Denies the requests still open, in the system's name, since the run that could have acted on an
// answer is over. Each denial is an ordinary event, so the file, the store and the subscribers
// learn of it.
QCoro::Task<void> SessionController::resolveOrphanedApprovals(QString reason)
{
    if (m_pendingApprovals.isEmpty())
        co_return;
    // Walks over a copy, oldest first, because each ingested resolution removes its entry from
    // m_pendingApprovals.
    const QList<ApprovalRequest> open = snapshot().pendingApprovals;
    for (const ApprovalRequest &request : open) {
        ApprovalResolved resolution;
        resolution.id = request.id;
        resolution.decision = Decision::deny(reason);
        resolution.decidedBy = QString(kSystemDecider);
        resolution.decidedAt = m_now();
        auto ingesting = ingest(makeEvent(AgentEvent::Kind::approvalResolved(std::move(resolution))));
        co_await ingesting;
    }
}

// Finds open requests by going through the whole history, as m_pendingApprovals knows only those
// ingested by this controller. With requests a and b and a resolution for a, only b is denied.
QCoro::Task<void> SessionController::closeApprovalsLeftOpen()
{
    const auto keep = shared_from_this();
    auto loading = history();
    const QList<AgentEvent> events = co_await loading;
    QList<ApprovalID> open;
    for (const AgentEvent &event : events) {
        const AgentEvent::Kind &kind = event.kind();
        if (kind.is(Case::approvalRequested)) {
            const ApprovalID &id = kind.as<ApprovalRequest>()->id;
            // A repeated request is listed once, so it gets a single resolution.
            if (!open.contains(id))
                open.append(id);
        } else if (kind.is(Case::approvalResolved)) {
            open.removeAll(kind.as<ApprovalResolved>()->id);
        }
    }
    for (const ApprovalID &id : std::as_const(open)) {
        // A run started meanwhile answers its own requests; these belong to no run.
        if (turnBusy() || m_shutDown)
            co_return;
        ApprovalResolved resolution;
        resolution.id = id;
        resolution.decision = Decision::deny(QString(kOrphanedApprovalReason));
        resolution.decidedBy = QString(kSystemDecider);
        resolution.decidedAt = m_now();
        auto ingesting = ingest(makeEvent(AgentEvent::Kind::approvalResolved(std::move(resolution))));
        co_await ingesting;
    }
}

// Closes a run that the app's exit cut short: the open requests are denied first, then a note says
// why the chat stops there.
QCoro::Task<void> SessionController::closeRunEndedByQuit()
{
    const auto keep = shared_from_this();
    auto closing = closeApprovalsLeftOpen();
    co_await closing;
    // Loading and ingesting took time, and a run started meanwhile would make a note about an
    // ended one misleading.
    if (turnBusy() || m_shutDown)
        co_return;
    auto noting = note(QString(RunEnd::kEndedAtQuit), QString(RunEnd::kEndedAtQuitIcon));
    co_await noting;
}

// ---- The end of a run ----

QCoro::Task<void> SessionController::finishRun()
{
    // From here on there is no agent to interrupt, but m_runTask still holds the run, so join()
    // and shutdown() wait for what follows.
    m_run.reset();
    // Until its leftovers are ended and its repositories set aside the run's guest may still
    // write the worktree: an update bringing a submodule waits as during the run.
    m_runEnding = true;
    // A message that arrives while the run is being finished waits in the queue.
    m_turnStarting = true;
    {
        // First of all, so that nobody can still answer a request whose run has ended.
        auto denying = resolveOrphanedApprovals(QString(kOrphanedApprovalReason));
        co_await denying;
    }
    {
        // Nothing the run started may write the worktree once the walk has looked at it.
        auto ending = endLeftoverProcesses();
        co_await ending;
        // Nothing of the run is left to fill a submodule folder: what it left, the set-aside takes.
        auto unwatching = stopCheckoutWatch();
        co_await unwatching;
        auto settingAside = setAsideGuestRepositories();
        co_await settingAside;
        // The commits are packed by git inside the guest, so this must come before the containers
        // are released two lines further on.
        auto taking = takeGuestCommits();
        co_await taking;
        releaseHeldContainers();
        // Nothing of the run is left to put a repository where a submodule arrives.
        m_runEnding = false;
        // Only after m_runEnding is cleared, since an update held back because of the run would
        // otherwise be held back again.
        auto updating = updateHeldBackFromParent();
        co_await updating;
    }
    {
        // Last of the clean-up, when no process of the run can mark another file.
        auto stripping = stripGuestSetIds();
        co_await stripping;
    }

    if (m_conversational) {
        // Messages queued before a stop still become the next turn.
        const bool drains = !isTerminal(m_session.status) || m_session.status == SessionStatus::interrupted;
        if (!m_pendingQueue.isEmpty() && drains && !m_shutDown) {
            // drainQueue() clears m_turnStarting itself once the next turn is running; clearing it
            // here would let a new message overtake the queued ones.
            auto draining = drainQueue();
            co_await draining;
            co_return;
        }
        m_pendingQueue.clear();
        refreshQueuedState();
        // A stream can end without a run-finished event and leave a status that promises activity.
        // Those are brought back to awaitingInput; a status such as interrupted is kept.
        switch (m_session.status) {
        case SessionStatus::idle:
        case SessionStatus::provisioning:
        case SessionStatus::running:
        case SessionStatus::awaitingApproval:
            m_session.status = SessionStatus::awaitingInput;
            m_session.updatedAt = m_now();
            break;
        default:
            break;
        }
        m_turnStarting = false;
        // The subscribers are not finished on this path, unlike below: the same chat goes on with
        // the next message.
        auto flushing = flushTranscript();
        co_await flushing;
        co_return;
    }

    m_turnStarting = false;
    // A chat of a single run needs a closing event. When the stream ended without one, the run is
    // recorded as interrupted.
    if (!isTerminal(m_session.status)) {
        RunFinished finished;
        finished.outcome = RunFinished::Outcome::interrupted;
        auto ingesting = ingest(makeEvent(AgentEvent::Kind::runFinished(finished)));
        co_await ingesting;
    }
    auto flushing = flushTranscript();
    co_await flushing;
    // After the last event and the flush, so that a subscriber sees the closing event before its
    // stream ends.
    finishSubscribers();
}

// Everything queued becomes one turn: the parts of every message in order, one user event.
QCoro::Task<void> SessionController::drainQueue()
{
    AgentInput combined;
    for (const QueueEntry &entry : m_pendingQueue)
        combined.parts.insert(combined.parts.end(), entry.input.parts.begin(), entry.input.parts.end());
    // Emptied before the first wait. m_turnStarting is still set, so a message arriving during the
    // ingestion below lands in the fresh queue and waits for the turn after this one.
    m_pendingQueue.clear();
    refreshQueuedState();
    const std::optional<QString> text = combined.plainText();
    if (hasText(text)) {
        auto ingesting = ingest(userTextEvent(*text));
        co_await ingesting;
    }
    // All the parts are passed on, also when there is no text to show, as with a message made of
    // attachments alone.
    startConversationalTurn(combined);
    // Only after the start, when consume() has set m_run, so that the chat does not look free in
    // between.
    m_turnStarting = false;
}

QCoro::Task<void> SessionController::stripGuestSetIds()
{
    if (!isSandboxed())
        co_return;
    // What the agent marked setuid or setgid in its folders would run here as its user or group.
    QStringList folders;
    for (const QString &folder : {workingDirectory(), claudeHomePath()}) {
        // Folders that do not exist are left out. The rest are resolved first, as the resolved
        // path serves both as the boundary and as the place to begin.
        if (!folder.isEmpty() && QFileInfo(folder).isDir())
            folders << FilePaths::resolvingSymlinks(folder);
    }
    // The walk may cover a large worktree, so it runs on the blocking pool with a copy of the list
    // and leaves the event loop free.
    QFuture<qsizetype> stripping = QtConcurrent::run(blockingPool(), [folders] {
        qsizetype stripped = 0;
        for (const QString &folder : folders)
            stripped += ContainedFile::stripSetIds(folder, folder);
        return stripped;
    });
    const qsizetype stripped = co_await stripping;
    if (stripped > 0)
        qCInfo(lcKelvane).noquote() << "cleared the setuid or setgid bit of" << stripped << "files the agent of chat"
                                    << m_session.id().rawValue() << "left";
}

QCoro::Task<void> SessionController::shutdown()
{
    if (m_shutDown)
        co_return;
    // Set before anything is awaited: from now on events still drained change only the memory and
    // the store, and no new turn can start.
    m_shutDown = true;
    // The task outlives m_run while it finishes the run; wait for it either way.
    const std::shared_ptr<Run> run = m_runTask;
    if (m_run) {
        // The flag comes before the finish, so that runTask(), woken by the closed feed, already
        // sees that it is cancelled.
        m_run->cancelled = true;
        m_run->feed.finish();
    }
    {
        // The backend is stopped before the run is waited for, since the run's finishing relies on
        // no agent being at work.
        auto stopping = m_backend->shutdown();
        co_await stopping;
    }
    // An agent home still being prepared is waited for, so that nothing writes into the chat's
    // folders after this method has returned.
    if (m_preparation) {
        const AsyncLatch<bool> prepared = m_preparation->ready;
        auto waiting = prepared.wait();
        co_await waiting;
    }
    if (run) {
        const AsyncLatch<bool> done = run->done;
        auto waiting = done.wait();
        co_await waiting;
    }
    // Whatever status the run's end left stays if it is final; an idle or waiting chat becomes
    // finished.
    if (!isTerminal(m_session.status)) {
        m_session.status = SessionStatus::finished;
        m_session.updatedAt = m_now();
    }
    // Flush and close are tried separately, so that a failed flush does not leave the file open.
    try {
        auto syncing = m_transcript->sync();
        co_await syncing;
    } catch (...) {
    }
    try {
        auto closing = m_transcript->close();
        co_await closing;
    } catch (...) {
    }
    finishSubscribers();
}

// ---- Input and the queue ----

QCoro::Task<void> SessionController::sendInput(AgentInput input, std::optional<QueuedMessage> display)
{
    // revert() is rewriting the transcript at this moment, and an event added now would be missing
    // from the history it puts in place afterwards.
    if (m_reverting)
        throw BackendError::unsupported(
            QStringLiteral("the chat is being reverted; send the message again afterwards"));
    // A chat being archived or deleted takes no more input: saying so keeps the text with the user.
    if (m_shutDown)
        throw BackendError::unsupported(QStringLiteral("the chat is shutting down; the message was not sent"));
    // Events of this chat were shown but could not be saved: no new work until the file takes
    // a line again, the one that tells of the gap.
    if (m_writeFailure) {
        // The failure is taken out first, since the note is itself the test: if its append fails
        // too, ingestNow() sets m_writeFailure anew and the message is refused with the new
        // reason.
        const QString lost = *std::exchange(m_writeFailure, std::nullopt);
        auto noting = note(
            QStringLiteral("Some events of this chat could not be saved (%1); they are missing from its transcript.")
                .arg(lost));
        co_await noting;
        if (m_writeFailure)
            throw BackendError::unsupported(QStringLiteral("the message was not sent: this chat's transcript cannot be "
                                                           "saved (%1). Free some disk space, then send it again")
                                                .arg(*m_writeFailure));
    }
    m_session.lastTurnDisposition.reset();
    const std::optional<QString> text = input.plainText();
    if (hasText(text))
        m_session.lastUserMessageAt = m_now();

    // Such a chat has one run that takes further input while it works, so the message goes
    // straight to the backend and is not queued.
    if (!m_conversational) {
        if (hasText(text)) {
            auto ingesting = ingest(userTextEvent(*text));
            co_await ingesting;
        }
        auto sending = m_backend->send(input);
        co_await sending;
        // Checked after the wait, as the run may have ended meanwhile, and a final status must not
        // turn back into running.
        if (!isTerminal(m_session.status)) {
            m_session.status = SessionStatus::running;
            m_session.updatedAt = m_now();
        }
        co_return;
    }

    if (turnBusy()) {
        // The caller may bring its own entry to show, with an id it knows. Otherwise one is made
        // with a fresh id, by which cancelQueuedMessage() can find it.
        QueuedMessage shown = display ? *display : QueuedMessage{QUuid::createUuid(), text.value_or(QString()), {}};
        m_pendingQueue.append(QueueEntry{std::move(input), std::move(shown)});
        refreshQueuedState();
        m_session.status = SessionStatus::running;
        m_session.updatedAt = m_now();
        co_return;
    }

    // Set before the first wait, so that a second message sent during the load or the ingestion is
    // queued and does not start a turn of its own.
    m_turnStarting = true;
    // The turn reports the usage the history holds.
    if (!m_historyLoaded) {
        auto loading = loadHistory();
        co_await loading;
    }
    if (hasText(text)) {
        auto ingesting = ingest(userTextEvent(*text));
        co_await ingesting;
    }
    // The shut-down may have begun during the waits above. startConversationalTurn() would then
    // return silently, and the sender would take the message for sent.
    if (m_shutDown) {
        m_turnStarting = false;
        throw BackendError::unsupported(QStringLiteral("the chat is shutting down; the message was not sent"));
    }
    startConversationalTurn(input);
    m_turnStarting = false;
}

// Copies the queue's visible side into the session record. It must follow each change to
// m_pendingQueue, since snapshots and saved records see only this copy.
void SessionController::refreshQueuedState()
{
    QList<QueuedMessage> shown;
    shown.reserve(m_pendingQueue.size());
    for (const QueueEntry &entry : m_pendingQueue)
        shown.append(entry.display);
    m_session.setQueuedMessages(std::move(shown));
}

void SessionController::settleAfterQueueChange()
{
    refreshQueuedState();
    // With the last queued message gone and no turn under way, the running status set when it was
    // queued no longer holds.
    if (m_pendingQueue.isEmpty() && !turnBusy() && !isTerminal(m_session.status))
        m_session.status = SessionStatus::awaitingInput;
    m_session.updatedAt = m_now();
}

// Drops the whole queue and returns the preview shown for it, which is read first because the
// refresh below rewrites the record's queued messages.
std::optional<QString> SessionController::cancelQueuedInput()
{
    if (m_pendingQueue.isEmpty())
        return std::nullopt;
    const std::optional<QString> preview = m_session.queuedMessage;
    m_pendingQueue.clear();
    settleAfterQueueChange();
    return preview;
}

// Withdraws one queued message and returns it, so its text can go back to the user. Empty when the
// id is unknown, for instance because the queue has already been drained into a turn.
std::optional<QueuedMessage> SessionController::cancelQueuedMessage(const QUuid &id)
{
    for (qsizetype i = 0; i < m_pendingQueue.size(); ++i) {
        if (m_pendingQueue[i].display.id == id) {
            QueuedMessage removed = m_pendingQueue.takeAt(i).display;
            settleAfterQueueChange();
            return removed;
        }
    }
    return std::nullopt;
}

// ---- Approvals and interrupt ----

QCoro::Task<void> SessionController::respondToApproval(ApprovalID id, Decision decision)
{
    // Only passes the decision on. The request stays in m_pendingApprovals until an
    // approvalResolved event comes in through ingestNow().
    auto responding = m_backend->respond(std::move(id), std::move(decision));
    co_await responding;
}

// As respondToApproval(), but names the deciding device and returns the backend's own yes or no.
QCoro::Task<bool> SessionController::respondToApprovalAs(ApprovalID id, Decision decision, QString deviceID)
{
    auto responding = m_backend->respondAs(std::move(id), std::move(decision), std::move(deviceID));
    co_return co_await responding;
}

QCoro::Task<void> SessionController::interrupt()
{
    // A run whose agent home is still being made has no agent to stop yet.
    if (m_run && m_preparation && !m_preparation->opened)
        m_preparation->interrupted = true;
    // The run is not cancelled here as in shutdown(): its remaining events are still ingested, and
    // it ends when the backend closes the stream.
    auto interrupting = m_backend->interrupt();
    co_await interrupting;
}

// ---- Chat settings ----

QCoro::Task<void> SessionController::saveRecord(bool stamp)
{
    // Bookkeeping such as the unseen mark or the diff numbers passes false, so that it does not
    // make the chat look recently used.
    if (stamp)
        m_session.updatedAt = m_now();
    if (!m_metadataStore)
        co_return;
    // A failed save is passed over. The change stays in memory and goes out with the next save of
    // the record.
    try {
        auto saving = m_metadataStore->saveSession(m_session);
        co_await saving;
    } catch (...) {
    }
}

// Surrounding white space is cut off, and a title with nothing else in it leaves the old one.
QCoro::Task<void> SessionController::rename(QString title)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(title);
    if (trimmed.isEmpty())
        co_return;
    m_session.title = trimmed;
    auto saving = saveRecord(true);
    co_await saving;
}

QCoro::Task<void> SessionController::setModel(std::optional<QString> model)
{
    m_session.model = std::move(model);
    auto saving = saveRecord(true);
    co_await saving;
}

QCoro::Task<void> SessionController::setEffort(std::optional<QString> effort)
{
    // In a control folder orchestration is a one-way choice: once set, a change to another effort
    // is ignored without an error.
    if (OrchestrationMode::isOrchestra(m_session.effort) && inControlFolder()
        && !OrchestrationMode::isOrchestra(effort))
        co_return;
    m_session.effort = std::move(effort);
    auto saving = saveRecord(true);
    co_await saving;
}

QCoro::Task<void> SessionController::setSummary(QString summary)
{
    m_session.summary = std::move(summary);
    auto saving = saveRecord(true);
    co_await saving;
}

// The verdict on a turn is accepted only while the chat waits for input. One that arrives after
// the next turn has started would describe the wrong turn.
QCoro::Task<void> SessionController::setDisposition(TurnDisposition disposition)
{
    if (m_session.status != SessionStatus::awaitingInput || m_session.lastTurnDisposition == disposition)
        co_return;
    m_session.lastTurnDisposition = disposition;
    auto saving = saveRecord(true);
    co_await saving;
}

// Automatic shipping rests on automatic approval, so switching this off ends both. Switching it on
// does not bring shipping back.
QCoro::Task<void> SessionController::setAuto(bool on)
{
    m_session.autoMode = on;
    if (!on)
        m_session.autoShip = false;
    auto saving = saveRecord(true);
    co_await saving;
}

QCoro::Task<void> SessionController::setAutoShip(bool on)
{
    // Switching on needs a control folder, brings autoMode with it and clears the marks of earlier
    // failed attempts. Switching off leaves autoMode as it is.
    if (on) {
        if (!inControlFolder())
            co_return;
        m_session.autoShip = true;
        m_session.autoMode = true;
        m_session.autoShipFailed = false;
        m_session.autoShipConflict = false;
    } else {
        m_session.autoShip = false;
    }
    auto saving = saveRecord(true);
    co_await saving;
}

// A blank name means no branch: " main " is stored as "main", and "  " clears the setting.
QCoro::Task<void> SessionController::setShipBranch(std::optional<QString> branch)
{
    const QString trimmed = branch ? TextRules::trimmedWhiteSpaceAndNewlines(*branch) : QString();
    m_session.shipBranch = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    auto saving = saveRecord(true);
    co_await saving;
}

// A failure also switches shipping off, so it is not tried again until the user turns it on.
// markAutoShipConflict() only sets its mark and leaves shipping on.
QCoro::Task<void> SessionController::markAutoShipFailed()
{
    m_session.autoShip = false;
    m_session.autoShipFailed = true;
    auto saving = saveRecord(true);
    co_await saving;
}

QCoro::Task<void> SessionController::clearAutoShipFailed()
{
    // Nothing to clear means no write, which makes the call cheap to repeat.
    if (!m_session.autoShipFailed)
        co_return;
    m_session.autoShipFailed = false;
    auto saving = saveRecord(false);
    co_await saving;
}

QCoro::Task<void> SessionController::markAutoShipConflict()
{
    m_session.autoShipConflict = true;
    auto saving = saveRecord(true);
    co_await saving;
}

QCoro::Task<void> SessionController::clearAutoShipConflict()
{
    if (!m_session.autoShipConflict)
        co_return;
    m_session.autoShipConflict = false;
    auto saving = saveRecord(false);
    co_await saving;
}

QCoro::Task<void> SessionController::setUnseenCompletion(bool unseen)
{
    if (m_session.unseenCompletion == unseen)
        co_return;
    m_session.unseenCompletion = unseen;
    auto saving = saveRecord(false);
    co_await saving;
}

QCoro::Task<void> SessionController::setFavorite(bool favorite)
{
    m_session.favorite = favorite;
    auto saving = saveRecord(true);
    co_await saving;
}

QCoro::Task<void> SessionController::setArchived(bool archived)
{
    m_session.archived = archived;
    // Archiving an archived chat again keeps the first date; taking it out of the archive forgets
    // the date.
    if (!archived)
        m_session.archivedAt.reset();
    else if (!m_session.archivedAt)
        m_session.archivedAt = m_now();
    auto saving = saveRecord(true);
    co_await saving;
}

QCoro::Task<void> SessionController::setParent(std::optional<QString> ref, std::optional<SessionID> sessionID)
{
    m_session.parentRef = std::move(ref);
    m_session.parentSessionID = std::move(sessionID);
    auto saving = saveRecord(true);
    co_await saving;
}

QCoro::Task<void> SessionController::setDiffStat(std::optional<DiffStat> diffStat)
{
    if (m_session.diffStat == diffStat)
        co_return;
    m_session.diffStat = diffStat;
    auto saving = saveRecord(false);
    co_await saving;
}

// True only for a key that is present but blank. An absent key gives false, so a caller can tell
// "not set" from "set to nothing".
bool SessionController::isBlankAPIKey(const std::optional<QString> &value)
{
    return value && TextRules::isBlank(*value);
}

// ---- Revert ----

QString SessionController::claudeProjectDirName(const QString &path)
{
    // Turns a path into the folder name under "projects": ASCII letters and digits stay, the rest
    // become dashes, so "/home/a/my_app" gives "-home-a-my-app". Going by code points, a character
    // outside the basic plane gives one dash and not two.
    QString name;
    for (const char32_t scalar : path.toUcs4()) {
        const bool keep = (scalar >= U'0' && scalar <= U'9') || (scalar >= U'A' && scalar <= U'Z')
                          || (scalar >= U'a' && scalar <= U'z');
        name.append(keep ? QChar(char16_t(scalar)) : QChar(u'-'));
    }
    return name;
}

// Tells whether a line of the agent's own transcript is a message the user typed. Tool results and
// inserted context are also recorded with type "user", and counting them would make
// truncateNativeTranscript() cut too early. A line that does not parse is not a prompt.
bool SessionController::isRealUserPrompt(QByteArrayView line)
{
    const std::optional<JSONValue> parsed = JSONValue::tryParse(line);
    if (!parsed || !parsed->objectValue())
        return false;
    const std::optional<JSONValue> type = (*parsed)["type"];
    if (!type || type->stringValue() != QStringLiteral("user"))
        return false;
    const std::optional<JSONValue> meta = (*parsed)["isMeta"];
    if (meta && meta->boolValue() == true)
        return false;
    const std::optional<JSONValue> message = (*parsed)["message"];
    if (!message || !message->objectValue())
        return false;
    const std::optional<JSONValue> content = (*message)["content"];
    if (!content)
        return false;
    // A prompt may be a plain string or a list of blocks; the plain string needs no further look.
    if (content->stringValue())
        return true;
    const JSONValue::Array *blocks = content->arrayValue();
    if (!blocks)
        return false;
    bool hasText = false;
    for (const JSONValue &block : *blocks) {
        if (!block.objectValue())
            return false;
        const std::optional<JSONValue> blockType = block["type"];
        const std::optional<QString> name = blockType ? blockType->stringValue() : std::nullopt;
        // One tool result rules the whole line out, even when a text block stands beside it.
        if (name == QStringLiteral("tool_result"))
            return false;
        if (name == QStringLiteral("text"))
            hasText = true;
    }
    // A list with neither text nor tool results, an empty one for example, is not counted as a
    // prompt.
    return hasText;
}

// Cuts the agent's transcript just before the first prompt that is not kept. With 2 to keep, the
// third real prompt and all after it go, while the answers and tool results of the second stay.
// False when the file cannot be read or written or has no such prompt; with no such prompt nothing
// is written.
bool SessionController::truncateNativeTranscript(const QString &root, const QString &path,
                                                 qsizetype keepingRealUserPrompts)
{
    const Result<QByteArray> read = ContainedFile::read(root, path);
    if (!read)
        return false;
    const QByteArray &content = *read;

    const QList<QByteArray> pieces = content.split('\n');
    qsizetype prompts = 0;
    qsizetype cut = -1;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        // The count goes up only on a real prompt, because the right side is evaluated only when
        // the left side holds.
        if (isRealUserPrompt(pieces[i]) && ++prompts == keepingRealUserPrompts + 1) {
            cut = i;
            break;
        }
    }
    if (cut < 0)
        return false;
    QByteArray kept;
    // Each kept line gets its line feed back, as the split took it off; empty pieces are dropped.
    for (qsizetype i = 0; i < cut; ++i) {
        if (pieces[i].isEmpty())
            continue;
        kept.append(pieces[i]);
        kept.append('\n');
    }
    // The new file is readable and writable by its owner alone, as it holds the conversation.
    return ContainedFile::write(root, path, kept, 0600).ok();
}

std::optional<QString> SessionController::locateNativeTranscript() const
{
    const std::optional<NativeTranscript> found = locateNativeTranscriptBelowRoot();
    return found ? std::optional<QString>(found->path) : std::nullopt;
}

std::optional<SessionController::NativeTranscript> SessionController::locateNativeTranscriptBelowRoot() const
{
    // The session id is the file's name, so without one there is nothing to look for.
    if (!m_session.backendSessionID || m_session.backendSessionID->isEmpty())
        return std::nullopt;
    QStringList roots;
    const bool sandboxable =
        m_project && (m_project->isKelvaneControlled() || (m_project->sandbox && m_project->sandbox->enabled));
    // The sandbox's own home is searched before the user's, so when both hold a file of this name
    // the sandboxed one is used.
    if (ContainerServiceSettings::serviceEnabled(settings()) && sandboxable)
        roots.append(claudeHomePath());
    roots.append(FilePaths::appendingComponent(QDir::homePath(), QStringLiteral(".claude")));

    QStringList forms;
    const QString directory = workingDirectory();
    // The folder name depends on the spelling of the path, so both the path as recorded and its
    // link-free form are tried. The latter is empty for a missing folder, and when both are equal
    // one is enough.
    for (const QString &form : {directory, QFileInfo(directory).canonicalFilePath()}) {
        if (!form.isEmpty() && !forms.contains(form))
            forms.append(form);
    }
    for (const QString &root : std::as_const(roots)) {
        for (const QString &form : std::as_const(forms)) {
            const QString candidate = root + QStringLiteral("/projects/") + claudeProjectDirName(form)
                                      + QLatin1Char('/') + *m_session.backendSessionID + QStringLiteral(".jsonl");
            // The root is returned with the path because the later read and write need it as the
            // boundary they must stay below.
            if (ContainedFile::inspect(root, candidate).kind == ContainedFile::Entry::Kind::file)
                return NativeTranscript{root, candidate};
        }
    }
    return std::nullopt;
}

// Takes the chat back to just before the user message with this number and returns that message's
// text, so it can be edited and sent again. Empty when the chat is busy or closing, the number is
// no user message, or the file could not be rewritten.
QCoro::Task<std::optional<QString>> SessionController::revert(quint64 seq)
{
    if (!m_historyLoaded) {
        auto loading = loadHistory();
        co_await loading;
    }
    // A history that is not the file's, read short at launch or ahead of a failed append,
    // would be written over the file.
    if (turnBusy() || m_shutDown || !m_historyIsComplete || m_historyAheadOfFile)
        co_return std::nullopt;
    const auto target = std::find_if(m_history.cbegin(), m_history.cend(),
                                     [seq](const AgentEvent &event) { return event.seq() == seq; });
    if (target == m_history.cend() || !target->kind().is(Case::userText))
        co_return std::nullopt;
    // Copied now, as target points into m_history, which is replaced further down.
    const QString text = target->kind().as<TextChunk>()->text;

    QList<AgentEvent> kept;
    qsizetype userMessages = 0;
    for (const AgentEvent &event : std::as_const(m_history)) {
        // With 1 (user), 2, 3 (user) and 4, revert(3) keeps 1 and 2 and counts one user message,
        // so the agent's transcript is later cut at its second real prompt.
        if (event.seq() >= seq)
            continue;
        kept.append(event);
        if (event.kind().is(Case::userText))
            ++userMessages;
    }

    // sendInput() refuses messages while this is set. The history must not change between the
    // choice of the kept events and its replacement below.
    m_reverting = true;
    bool cut = true;
    try {
        auto cutting = m_transcript->truncate(kept);
        co_await cutting;
    } catch (...) {
        cut = false;
    }
    m_reverting = false;
    if (!cut) {
        // The chat stays as it was, the agent's own transcript too.
        m_historyAheadOfFile = true;
        qCWarning(lcKelvane).noquote() << "revert could not rewrite the transcript of chat"
                                       << m_session.id().rawValue();
        co_return std::nullopt;
    }

    // Only after the chat's own file has been cut. If the agent's file is not found or cannot be
    // cut, the revert still goes through.
    if (userMessages > 0) {
        if (const std::optional<NativeTranscript> native = locateNativeTranscriptBelowRoot())
            std::ignore = truncateNativeTranscript(native->root, native->path, userMessages);
    } else {
        // No user message is left, so the agent's conversation is given up whole and the next
        // message starts a new backend session instead of resuming.
        m_session.backendSessionID.reset();
    }

    // From here to the save nothing is awaited, so no other coroutine sees the history, the
    // counters and the status disagree.
    m_history = kept;
    m_userTurnCount = userMessages;
    m_pendingApprovals.clear();
    m_session.lastSeq = kept.isEmpty() ? 0 : kept.last().seq();
    m_session.lastTurnDisposition.reset();
    m_session.status = SessionStatus::awaitingInput;
    m_session.updatedAt = m_now();
    // The time was stamped just above, so the record is saved without a second stamp.
    auto saving = saveRecord(false);
    co_await saving;
    co_return text;
}

} // namespace kelvane
