// Moving a project's repository (copy, link, commit, then remove the original), bringing a
// project under Control by a move or by a clone, and, at launch, finishing or undoing a move
// that a crash interrupted.

#include "AppStore/Projects/StoreMoves.h"

#include "AppStore/StoredChats.h"
#include "Async/BlockingPool.h"
#include "Async/WithTimeout.h"
#include "Base/Error.h"
#include "Git/GitRunner.h"
#include "Metadata/SessionMetadataStore.h"
#include "Platform/SupportPaths.h"
#include "Projects/FolderPlacement.h"
#include "Projects/MoveJournal.h"
#include "Projects/MoveLog.h"
#include "Projects/ProjectCloner.h"
#include "Projects/ProjectRelocator.h"
#include "Records/ContainerServiceSettings.h"
#include "Records/ControlFolder.h"
#include "Session/SessionController.h"
#include "Settings/SettingsStore.h"
#include "Util/FileError.h"
#include "Util/FilePaths.h"
#include "Util/ContainedFile.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QUuid>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace kelvane {

namespace {

// Moves a project's repository in steps that can be undone until the project record is saved with
// the new root, and that go forward after that. moveProject checks the request and registers it,
// runMove does the steps, and rollbackMove or finishCommittedMove follows, depending on whether
// the record was saved. A MoveJournal is written ahead of the copy, the rename and the link
// repair, so recoverInterruptedMoves can tell from journal, folders and record how far a move
// came. Cloning into Control shares the progress, cancel and log maps, but leaves the source in
// place and writes no journal.
const QString kPreparing = QStringLiteral("Preparing\u2026");
const QString kPausing = QStringLiteral("Pausing chats\u2026");
const QString kDownloading = QStringLiteral("Reading the files\u2026");
const QString kCopying = QStringLiteral("Copying files\u2026");
const QString kRepairing = QStringLiteral("Repairing git worktrees\u2026");
const QString kUpdating = QStringLiteral("Updating Kelvane\u2026");
const QString kFinishing = QStringLiteral("Finishing up\u2026");
const QString kCleaning = QStringLiteral("Cleaning up the original\u2026");
const QString kCanceling = QStringLiteral("Canceling\u2026");
const QString kCloning = QStringLiteral("Cloning into Kelvane Control\u2026");
const QString kRegistering = QStringLiteral("Registering with Kelvane\u2026");
const QString kMoveCanceled = QStringLiteral("Move canceled \u2014 the original is unchanged.");
// Ends in a space because the cause is appended to it.
const QString kMoveFailed = QStringLiteral("Move failed; the original was left untouched. ");
const QString kConvertCanceled = QStringLiteral("Convert canceled \u2014 the original is unchanged.");

// exists() follows links and is false for a dangling one, so isSymLink is asked as well: such a
// link still occupies the name.
bool somethingAt(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Compares text, so both paths must be resolved beforehand. With the root /w/app, /w/app and
// /w/app/x match and /w/app2 does not; a root of / already ends in a slash and gets no second one.
bool isAtOrInside(const QString &path, const QString &root)
{
    return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

// Beside the destination, so that placing the finished copy is a rename on one file system.
QString stagingFor(const QString &destination)
{
    QString trimmed = destination;
    // With a trailing slash, path() would return the folder itself and the copy would be staged
    // inside its own destination. For /w/app/ the parent becomes /w; a lone / is kept.
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const QString parent = QFileInfo(trimmed).path();
    // Id128 is the form without braces and dashes, so the tag is 12 hex digits and /w/app is
    // staged as /w/.app.kelvane-move- followed by them. The random tag keeps the name apart from
    // the leftovers of an earlier move.
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(12);
    return FilePaths::appendingComponent(parent, QLatin1Char('.') + FilePaths::lastComponent(trimmed)
                                                     + QStringLiteral(".kelvane-move-") + tag);
}

// A repository folder that is there as a whole, as far as can be told without git.
bool repositoryAt(const QString &path)
{
    // A .git file counts as well as a .git folder, since git puts a file there in linked worktrees
    // and submodules.
    return QFileInfo(path).isDir() && somethingAt(FilePaths::appendingComponent(path, QStringLiteral(".git")));
}

// Records the chats' paths as they are before the move. copyNativeSessionFiles needs the old
// worktree path after finishCommittedMove has already rewritten the chat records.
QList<MoveJournal::Chat> journalChats(const QList<Session> &chats)
{
    QList<MoveJournal::Chat> list;
    for (const Session &chat : chats)
        list.append(MoveJournal::Chat{chat.id().rawValue(), chat.worktreePath, chat.backendSessionID, chat.transcriptPath});
    return list;
}

// The user-facing text of a failure (a file error's own description, else its full form).
QString userMessageOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FileError &e) {
        return e.description();
    } catch (...) {
        return describe(error);
    }
}

// Copies the agents' own session files of the chats to the folders named after their moved
// working directories, in the user's agent folder and in a sandboxed chat's own agent home
// (beside its transcript), so a chat resumes at its new place. Nothing is deleted or replaced.
// The agent home is the guest's: nothing below it is followed, so no link the guest left there
// has a file of this computer copied in, nor the copy written elsewhere.
void copyNativeSessionFiles(const QList<MoveJournal::Chat> &chats, const QString &oldRoot, const QString &newRoot)
{
    const QString userAgentFolder = FilePaths::appendingComponent(SupportPaths::homeDirectory(), QStringLiteral(".claude"));
    for (const MoveJournal::Chat &chat : chats) {
        // Without a backend session there is no file name, and without a worktree path no folder
        // to look in.
        if (!chat.backendSessionID || chat.backendSessionID->isEmpty() || !chat.worktreePath)
            continue;
        // A session id names a file: nothing that could step out of the folder.
        if (chat.backendSessionID->contains(QLatin1Char('/')) || chat.backendSessionID->startsWith(QLatin1Char('.')))
            continue;
        const QString fileName = *chat.backendSessionID + QStringLiteral(".jsonl");
        // The agent's folder is named after the working directory, so the file is searched under
        // the name of the old path and copied under the name of the moved one.
        const QString moved = ProjectRelocator::rewrite(*chat.worktreePath, oldRoot, newRoot);
        QStringList homes{userAgentFolder};
        if (!chat.transcriptPath.isEmpty())
            homes.append(FilePaths::appendingComponent(QFileInfo(chat.transcriptPath).absolutePath(),
                                                       QStringLiteral("claude-home")));
        // The folder may be named after the path as recorded or after the one with its links
        // resolved, so both are tried. If both hold a file, the first one copied wins, since the
        // target is then no longer missing.
        QStringList forms{*chat.worktreePath};
        const QString resolved = FilePaths::resolvingSymlinks(*chat.worktreePath);
        if (!forms.contains(resolved))
            forms.append(resolved);
        for (const QString &home : homes) {
            const QString root = FilePaths::appendingComponent(home, QStringLiteral("projects"));
            const QString newFolder =
                FilePaths::appendingComponent(root, SessionController::claudeProjectDirName(moved));
            const QString target = FilePaths::appendingComponent(newFolder, fileName);
            for (const QString &form : forms) {
                const QString source = FilePaths::appendingComponent(
                    FilePaths::appendingComponent(root, SessionController::claudeProjectDirName(form)), fileName);
                // Anything but a file at the source, or anything at all at the target, is passed
                // over. A run repeated after a crash therefore leaves the earlier copies as they
                // are.
                if (ContainedFile::inspect(home, source).kind != ContainedFile::Entry::Kind::file
                    || ContainedFile::inspect(home, target).kind != ContainedFile::Entry::Kind::missing)
                    continue;
                if (ContainedFile::makeFolders(home, newFolder, 0700))
                    std::ignore = ContainedFile::copy(home, source, target);
            }
        }
    }
}

} // namespace

// ---- Bookkeeping ----

StoreMoves::StoreMoves(Host host, QObject *parent)
    : QObject(parent)
    , m_host(std::move(host))
{
}

StoreMoves::~StoreMoves() = default;

std::optional<MoveProgress> StoreMoves::progress(const ProjectID &id) const
{
    const auto found = m_moves.constFind(id);
    if (found == m_moves.cend())
        return std::nullopt;
    return *found;
}

// Takes one running chat creation off the count. The entry goes when it falls to zero, so from 2
// it becomes 1 and stays, from 1 it is removed. A call without a matching start creates 0, makes
// it -1 and removes it as well.
void StoreMoves::endChatCreation(const ProjectID &id)
{
    if (--m_chatsBeingCreated[id] <= 0)
        m_chatsBeingCreated.remove(id);
}

// Answers from m_movingProjects alone. A clone into Control does not enter that set, so its source
// project can still be changed meanwhile. A project whose record is gone is named by its id.
std::optional<QString> StoreMoves::refusal(const ProjectID &id) const
{
    if (!m_movingProjects.contains(id))
        return std::nullopt;
    const std::optional<Project> found = m_host.project(id);
    return QStringLiteral("\u201C%1\u201D is being moved; try again once the move has finished.")
        .arg(found ? found->name : id.rawValue());
}

// Stores the entry or, given nullopt, removes it. movesChanged is emitted only on a difference: an
// equal entry and the removal of a missing one are silent.
void StoreMoves::setMoveEntry(const ProjectID &id, std::optional<MoveProgress> progress)
{
    if (progress) {
        const auto found = m_moves.constFind(id);
        if (found != m_moves.cend() && *found == *progress)
            return;
        m_moves.insert(id, *progress);
    } else if (!m_moves.remove(id)) {
        return;
    }
    emit movesChanged();
}

// Does nothing once the entry is gone, so a queued report that arrives late cannot bring a
// finished move back. After a cancel request the canceling text stays whatever phase is reported;
// only the fraction and the time move on.
void StoreMoves::reportMove(const ProjectID &id, double fraction, const QString &phase)
{
    const auto found = m_moves.constFind(id);
    if (found == m_moves.cend())
        return;
    const bool canceling = found->canceling;
    setMoveEntry(id, MoveProgress{fraction, canceling ? kCanceling : phase, m_host.now(), canceling});
}

// Only requests the end: the stored action cancels the token, and runMove or runCloneIntoControl
// undoes its work when it next looks at it. The entry is left to the running task to remove. An id
// without a running task is ignored.
void StoreMoves::cancel(const ProjectID &id)
{
    const auto action = m_moveTasks.constFind(id);
    if (action == m_moveTasks.cend())
        return;
    const std::optional<MoveProgress> entry = progress(id);
    if (const std::shared_ptr<MoveLog> log = m_moveLogs.value(id))
        log->line(QStringLiteral("cancel requested by user at %1% (%2)")
                      .arg(entry ? int(entry->fraction * 100) : 0)
                      .arg(entry ? entry->phase : QStringLiteral("?")));
    if (entry)
        setMoveEntry(id, MoveProgress{entry->fraction, kCanceling, m_host.now(), true});
    (*action)();
}

std::function<void(double)> StoreMoves::preparingProgress(const ProjectID &id)
{
    // Called on the relocation's thread; the move shows it between 10 % and 45 %.
    return [self = QPointer<StoreMoves>(this), id](double p) {
        // Queued to the application object and not to this one, because the store may be destroyed
        // while the relocation's thread still reports; the QPointer is read where the call is
        // delivered. A p of 0.5 is shown as 0.10 + 0.35 * 0.5 = 0.275.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, id, p] {
                if (self)
                    self->reportMove(id, 0.10 + 0.35 * p, kDownloading);
            },
            Qt::QueuedConnection);
    };
}

// Shows that a copy is alive, since copyTree and clone are given no progress callback. The
// destination is measured after each pause of 1.5 seconds, and if it grew, the progress takes a
// fifth of the way left to high. The final size is not known here, so the bar nears high without
// claiming to be done. The caller has to cancel the returned token when the copy ends.
CancellationToken StoreMoves::startCopyHeartbeat(const ProjectID &id, const QString &destination, double low,
                                               double high, std::shared_ptr<MoveLog> log)
{
    CancellationToken stop;
    // The lambda captures nothing and takes all it needs as parameters: those live in the
    // coroutine frame, while the closure is gone at the end of this statement.
    [](QPointer<StoreMoves> store, ProjectID id, QString destination, double high, std::shared_ptr<MoveLog> log,
       CancellationToken stop) -> QCoro::Task<void> {
        // Starts below zero, so even a first size of 0 counts as growth.
        qint64 last = -1;
        while (!stop.isCancelled()) {
            auto sleeping = sleepFor(std::chrono::milliseconds(1500));
            co_await sleeping;
            if (stop.isCancelled())
                co_return;
            QFuture<qint64> measuring = QtConcurrent::run(
                blockingPool(), [destination] { return ProjectRelocator::directoryAllocatedSize(destination); });
            const qint64 size = co_await measuring;
            // Looked at again because the copy may have ended during the measurement. A report
            // made then would pull the bar back, for instance from 0.75 to a high of 0.72.
            if (!store || stop.isCancelled())
                co_return;
            const std::optional<MoveProgress> entry = store->progress(id);
            if (!entry)
                co_return;
            if (size > last) {
                // From 0.45 with a high of 0.72 the first growth gives 0.45 + 0.27 * 0.2 = 0.504,
                // the next 0.504 + 0.216 * 0.2 = 0.5472.
                const double fraction = std::min(high, entry->fraction + (high - entry->fraction) * 0.2);
                store->reportMove(id, fraction, entry->phase);
                if (log)
                    log->line(QStringLiteral("copy heartbeat: destination grew to %1 (%2%)")
                                  .arg(QLocale().formattedDataSize(size))
                                  .arg(int(fraction * 100)));
                last = size;
            }
        }
    }(QPointer<StoreMoves>(this), id, destination, high, std::move(log), stop);
    Q_UNUSED(low);
    return stop;
}

// The host can supply its own relocation; without one, ProjectRelocator does the work with git.
std::shared_ptr<RepositoryRelocation> StoreMoves::makeRelocation(std::shared_ptr<MoveLog> log) const
{
    if (m_host.relocation)
        return m_host.relocation(std::move(log));
    return std::make_shared<ProjectRelocator>(GitRunner(QStringLiteral("git")), std::move(log));
}

// Tells the host's hook, if there is one, that the move has reached the named point.
void StoreMoves::moveStep(const char *step) const
{
    if (m_host.stepHook)
        m_host.stepHook(QString::fromLatin1(step));
}

// ---- Moving ----

QCoro::Task<void> StoreMoves::moveProject(ProjectID id, QString parent)
{
    // There is no co_await between these checks and the registration of the move below, so two
    // requests for one project cannot both get past them.
    if (const std::optional<QString> refusal = this->refusal(id)) {
        m_host.banner(*refusal);
        co_return;
    }
    // This map also holds projects being cloned into Control, which refusal does not report. Such
    // a request is dropped without a message.
    if (m_moves.contains(id))
        co_return;
    const std::optional<Project> found = m_host.project(id);
    if (!found)
        co_return;
    // Taken against the working folder, a relative path would put the repository anywhere.
    if (parent.isEmpty() || QDir::isRelativePath(parent)) {
        m_host.banner(QStringLiteral("Can't move: \u201C%1\u201D is not a full path.").arg(parent));
        co_return;
    }
    // A chat still being created may not be among the stored chats yet. runMove would then neither
    // stop it nor rewrite its paths.
    if (m_chatsBeingCreated.value(id) > 0) {
        m_host.banner(QStringLiteral("Can't move \u201C%1\u201D while a chat of it is being started; try again in a moment.")
                         .arg(found->name));
        co_return;
    }
    if (ControlFolder::contains(found->rootPath)) {
        m_host.banner(QStringLiteral("\u201C%1\u201D is a Kelvane Control project and can't be moved or released.")
                         .arg(found->name));
        co_return;
    }
    // Resolved, so that the copy and the later removal concern the real folder and not a link
    // leading to it. The journal keeps this form, and recovery compares against it.
    const QString oldRoot = FilePaths::resolvingSymlinks(found->rootPath);
    // Absolute, but with its links as chosen: the record keeps the path the user picked.
    const QString destination =
        FilePaths::appendingComponent(QFileInfo(parent).absoluteFilePath(), FilePaths::lastComponent(oldRoot));
    // For the project /w/app and the parent /mnt/disk the destination is /mnt/disk/app. The checks
    // below use the resolved form, because a link in the parent could lead back into the project.
    const QString resolvedDestination = FilePaths::resolvingSymlinks(destination);
    if (somethingAt(destination)) {
        m_host.banner(QStringLiteral("Can't move: \u201C%1\u201D already exists.").arg(destination));
        co_return;
    }
    // Moving /w/app into /w/app/sub would give /w/app/sub/app: the copy would lie within its own
    // source and be removed together with the original.
    if (isAtOrInside(resolvedDestination, oldRoot)) {
        m_host.banner(QStringLiteral("Can't move a project inside its own folder."));
        co_return;
    }
    // Finds a record that claims the location although its folder is missing on disk, which
    // somethingAt cannot see.
    const QList<Project> others = m_host.projects();
    for (const Project &other : std::as_const(others)) {
        if (other.id() != id && FilePaths::resolvingSymlinks(other.rootPath) == resolvedDestination) {
            m_host.banner(QStringLiteral("\u201C%1\u201D already uses that location.").arg(other.name));
            co_return;
        }
    }
    // Another project kept inside this folder (a subfolder added on its own) would be removed
    // from under its records with the original.
    for (const Project &other : std::as_const(others)) {
        if (other.id() == id)
            continue;
        // The worktree folder is checked like the root, since it may lie in here even when the
        // other project itself does not.
        QStringList places{other.rootPath};
        if (other.worktreeBase)
            places.append(*other.worktreeBase);
        for (const QString &place : std::as_const(places)) {
            if (isAtOrInside(FilePaths::resolvingSymlinks(place), oldRoot)) {
                m_host.banner(QStringLiteral("Can't move: the project \u201C%1\u201D lies inside this folder (%2).")
                                 .arg(other.name, place));
                co_return;
            }
        }
    }

    // A file system mounted inside would be copied and then emptied with the original.
    if (const QStringList mounts = ProjectRelocator::mountPointsInside(oldRoot); !mounts.isEmpty()) {
        m_host.banner(QStringLiteral("Can't move: a file system is mounted inside the folder, at %1.").arg(mounts.first()));
        co_return;
    }

    QPointer<StoreMoves> self(this);
    const std::shared_ptr<MoveLog> log = MoveLog::open(QStringLiteral("move ") + found->name, *m_host.settings);
    log->line(QStringLiteral("move requested: ") + oldRoot + QStringLiteral(" \u2192 ") + destination);
    // From here the move is visible to the rest of the store: m_movingProjects makes refusal
    // answer, and the entry in m_moves is what reportMove updates.
    m_moveLogs.insert(id, log);
    m_movingProjects.insert(id);
    setMoveEntry(id, MoveProgress{0, kPreparing, m_host.now(), false});
    const CancellationToken cancelled;
    // This copy of the token and the one given to runMove share their state, which is how cancel
    // reaches the running move.
    m_moveTasks.insert(id, [cancelled] { cancelled.cancel(); });

    auto running = runMove(id, *found, oldRoot, destination, log, cancelled);
    const std::optional<QString> banner = co_await running;
    // The maps went with the store, but the log is held by a shared pointer and can still be
    // closed.
    if (!self) {
        log->finish(QStringLiteral("stopped with the application; the next launch completes or undoes it"));
        co_return;
    }
    log->finish(banner ? *banner : QStringLiteral("moved to ") + destination);
    // The progress entry is removed last because that emits movesChanged: a listener then finds
    // the project already free to be changed or moved again.
    m_moveTasks.remove(id);
    m_moveLogs.remove(id);
    m_movingProjects.remove(id);
    setMoveEntry(id, std::nullopt);
}

// Undoes a move that was not committed: first the links, then the copies, then the journal, then
// the chats. The journal outlives the copies, so a crash in between lets the next launch repeat
// the undoing. stagingIsOurs says whether the staging folder may be removed.
QCoro::Task<void> StoreMoves::rollbackMove(MoveJournal journal, std::shared_ptr<RepositoryRelocation> relocation,
                                         bool stagingIsOurs)
{
    QPointer<StoreMoves> self(this);
    // The flag is set before the repair begins, so some or all links may already lead to the copy.
    // They are turned back before the copy goes, or the worktrees would point to a missing
    // repository.
    if (journal.repaired) {
        auto restoring = relocation->restoreLinks(journal.oldRoot);
        co_await restoring;
    }
    QStringList ours;
    if (stagingIsOurs)
        ours.append(journal.staging);
    // Only at this step is the destination known to be the renamed copy. At an earlier one,
    // whatever stands there was not put there by this move.
    if (journal.step == MoveJournal::Step::placed)
        ours.append(journal.destination);
    for (const QString &path : std::as_const(ours)) {
        try {
            auto removing = relocation->remove(path);
            co_await removing;
        } catch (...) {
            // What is left is a copy; the original is whole.
        }
    }
    moveStep("undone");
    journal.remove();
    if (!self)
        co_return;
    // Cleared before the chats are loaded, because they get no controllers while the project is in
    // this set.
    m_pausedForMove.remove(journal.projectID);
    auto loading = m_host.loadChats();
    co_await loading;
}

// Returns the text for the log when the move failed, was canceled or left the original behind, and
// nullopt on success or when the store was destroyed. Failures of the copy, the rename or the
// repair are undone through rollingBack. If the store goes away, this returns without undoing, and
// a journal already written is left to the next launch.
QCoro::Task<std::optional<QString>> StoreMoves::runMove(ProjectID id, Project project, QString oldRoot, QString newRoot,
                                                      std::shared_ptr<MoveLog> log, CancellationToken cancelled)
{
    QPointer<StoreMoves> self(this);
    const std::shared_ptr<SessionMetadataStore> database = m_host.database;

    // Chats stop first: nothing may write into the folder while it is copied. Until the move
    // reloads them itself, no other reload gives them controllers back in the old folder.
    reportMove(id, 0.05, kPausing);
    m_pausedForMove.insert(id);
    auto loadingChats = storedChatsOrNone(database, id);
    const QList<Session> chats = co_await loadingChats;
    if (!self)
        co_return std::nullopt;
    log->line(QStringLiteral("phase: Pausing %1 chat(s)").arg(chats.size()));
    auto stopping = m_host.stopChats(chats);
    co_await stopping;
    if (!self)
        co_return std::nullopt;
    moveStep("paused");

    const std::shared_ptr<RepositoryRelocation> relocation = makeRelocation(log);
    QStringList worktrees;
    // A listing that fails counts as no linked worktrees, and the move goes on.
    try {
        auto listing = relocation->linkedWorktrees(oldRoot);
        worktrees = co_await listing;
    } catch (...) {
        worktrees.clear();
    }
    if (!self)
        co_return std::nullopt;
    // Where the worktrees will lie afterwards, for the repair and the verification. With the root
    // going from /w/app to /mnt/app, /w/app/trees/a becomes /mnt/app/trees/a.
    QStringList movedWorktrees;
    for (const QString &path : std::as_const(worktrees))
        movedWorktrees.append(ProjectRelocator::rewrite(path, oldRoot, newRoot));
    log->line(QStringLiteral("linked worktrees: %1").arg(worktrees.size()));

    reportMove(id, 0.10, kDownloading);
    log->line(QStringLiteral("phase: preparing the source (") + oldRoot + QLatin1Char(')'));
    auto preparing = relocation->prepareCloud(oldRoot, preparingProgress(id), cancelled);
    co_await preparing;
    if (!self)
        co_return std::nullopt;

    // By value: the texts are temporaries of the caller, and this runs past its first wait.
    const auto rollingBack = [&](MoveJournal journal, bool stagingIsOurs, QString line,
                                 QString banner) -> QCoro::Task<std::optional<QString>> {
        auto undoing = rollbackMove(std::move(journal), relocation, stagingIsOurs);
        co_await undoing;
        log->line(line);
        if (self)
            m_host.banner(banner);
        co_return banner;
    };

    // There is neither a journal nor a copy yet, so giving the chats their controllers back is all
    // the undoing needed.
    if (cancelled.isCancelled()) {
        log->line(QStringLiteral("cancelled before copy; restoring sessions"));
        m_pausedForMove.remove(id);
        auto loading = m_host.loadChats();
        co_await loading;
        if (self)
            m_host.banner(kMoveCanceled);
        co_return kMoveCanceled;
    }

    // From here a crash leaves the journal, from which the next launch finishes or undoes the move.
    MoveJournal journal{id, oldRoot, newRoot, stagingFor(newRoot), MoveJournal::Step::copying, false, journalChats(chats)};
    // Without a journal on disk, a crash during the copy would leave a staging folder that no
    // later launch knows about, so nothing is copied.
    if (!journal.save()) {
        const QString text = QStringLiteral("Could not write the move journal at ") + MoveJournal::pathFor(id);
        m_pausedForMove.remove(id);
        auto loading = m_host.loadChats();
        co_await loading;
        log->line(QStringLiteral("journal failed: ") + text);
        if (self)
            m_host.banner(kMoveFailed + text);
        co_return kMoveFailed + text;
    }

    reportMove(id, 0.45, kCopying);
    log->line(QStringLiteral("phase: Copying files \u2192 ") + newRoot);
    // The copy grows under the staging name, so that folder is measured; newRoot does not exist
    // before the rename.
    const CancellationToken heartbeat = startCopyHeartbeat(id, journal.staging, 0.45, 0.72, log);
    // The exception is kept and dealt with after the block, since co_await is not allowed inside a
    // catch handler.
    std::exception_ptr copyFailure;
    bool stagingIsOurs = true;
    try {
        auto copying = relocation->copyTree(oldRoot, journal.staging);
        co_await copying;
    } catch (const FileError &error) {
        // Something was already at the staging path: not ours to remove.
        stagingIsOurs = !(error.code() == EEXIST && error.path() == journal.staging);
        copyFailure = std::current_exception();
    } catch (...) {
        copyFailure = std::current_exception();
    }
    heartbeat.cancel();
    if (!self)
        co_return std::nullopt;
    if (copyFailure) {
        auto undo = rollingBack(journal, stagingIsOurs, QStringLiteral("copy failed: ") + describe(copyFailure),
                                kMoveFailed + describe(copyFailure));
        co_return co_await undo;
    }
    moveStep("copied");
    // copyTree is not given the token, so a cancel made during the copy takes effect here and the
    // whole staged copy is thrown away. This is also the last look at the token: a later request
    // no longer stops the move.
    if (cancelled.isCancelled()) {
        auto undo = rollingBack(journal, true, QStringLiteral("cancelled after copy; removed partial copy at ") + newRoot,
                                kMoveCanceled);
        co_return co_await undo;
    }

    // Written before the rename, so that recovery can tell the two sides of it apart: with the
    // journal at placing, a staging folder still present means the rename did not happen, and a
    // missing one with something at the destination means it did. If the journal cannot be
    // written, the rename is not tried.
    journal.step = MoveJournal::Step::placing;
    std::optional<QString> placeFailure;
    if (!journal.save())
        placeFailure = QStringLiteral("Could not write the move journal at ") + MoveJournal::pathFor(id);
    else
        placeFailure = FolderPlacement::placeWithoutReplacing(journal.staging, newRoot);
    if (placeFailure) {
        // On disk before anything is removed: a journal left at placing would make the next
        // launch take whatever blocked the rename for the copy.
        journal.step = MoveJournal::Step::copying;
        // If this cannot be written, the staged copy is left where it is. Its absence beside a
        // journal at placing would read as a finished rename, and undoing that would remove
        // whatever stands at the destination.
        const bool reset = journal.save();
        auto undo = rollingBack(journal, reset, QStringLiteral("copy failed: ") + *placeFailure, kMoveFailed + *placeFailure);
        co_return co_await undo;
    }
    journal.step = MoveJournal::Step::placed;
    (void)journal.save(); // a journal left at placing still tells a placed copy by its missing staging folder
    moveStep("placed");

    log->line(QStringLiteral("copy complete"));
    reportMove(id, 0.75, kRepairing);
    log->line(QStringLiteral("phase: Repairing + verifying git worktrees"));
    // Saved before the first link is changed, so a crash halfway through the repair still makes
    // recovery turn the links back. If the save fails, no link is touched and the flag returns to
    // false, so rollbackMove leaves them alone.
    journal.repaired = true;
    std::exception_ptr repairFailure;
    if (!journal.save()) {
        journal.repaired = false;
        repairFailure = std::make_exception_ptr(
            FileError(FileError::Kind::System, MoveJournal::pathFor(id), QStringLiteral("Could not write the move journal")));
    } else {
        try {
            auto repairing = relocation->repairGit(oldRoot, newRoot, movedWorktrees);
            co_await repairing;
            // Done while the original is still whole: a copy that does not pass is given up before
            // the record points to it.
            auto verifying = relocation->verify(newRoot, movedWorktrees);
            co_await verifying;
        } catch (...) {
            repairFailure = std::current_exception();
        }
    }
    if (!self)
        co_return std::nullopt;
    if (repairFailure) {
        // The rename left no staging folder, hence false. The copy is removed all the same,
        // because the journal is at placed and rollbackMove then takes the destination.
        auto undo = rollingBack(journal, false, QStringLiteral("repair/verify failed: ") + describe(repairFailure),
                                kMoveFailed + describe(repairFailure));
        co_return co_await undo;
    }
    moveStep("repaired");

    reportMove(id, 0.85, kUpdating);
    log->line(QStringLiteral("phase: Updating Kelvane (rewriting stored paths)"));
    // The record as it is now, not as the move found it: only its root and worktree folder change.
    std::exception_ptr saveFailure;
    try {
        auto reading = database->loadProjects();
        const QList<Project> records = co_await reading;
        std::optional<Project> moved;
        for (const Project &p : records) {
            if (p.id() == id)
                moved = p;
        }
        if (!moved)
            throw FileError(FileError::Kind::System, oldRoot, QStringLiteral("The project record is gone."));
        moved->rootPath = newRoot;
        if (moved->worktreeBase)
            moved->worktreeBase = ProjectRelocator::rewrite(*moved->worktreeBase, oldRoot, newRoot);
        // This save is the commit. Before it the original is the project's folder, after it the
        // copy is, and recovery decides by the root path found in the record.
        auto saving = database->saveProject(*moved);
        co_await saving;
    } catch (...) {
        saveFailure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    if (saveFailure) {
        // A failed save must not have saved; if the record says otherwise after all, the move
        // is committed and the next launch finishes it from the journal.
        std::optional<QString> storedRoot;
        try {
            auto reading = database->loadProjects();
            const QList<Project> records = co_await reading;
            for (const Project &p : records) {
                if (p.id() == id)
                    storedRoot = p.rootPath;
            }
        } catch (...) {
            storedRoot.reset();
        }
        if (!self)
            co_return std::nullopt;
        // Compared with both forms, because the record may hold the root with its links while
        // oldRoot is resolved. If the record could not be read, storedRoot is empty and differs
        // from both, so the save counts as unconfirmed: neither folder is removed, and the journal
        // stays for the next launch.
        if (storedRoot != oldRoot && storedRoot != project.rootPath) {
            const QString text = QStringLiteral("Move of \u201C%1\u201D could not be confirmed; both copies were kept "
                                                "and it completes at the next launch. ")
                                     .arg(project.name)
                                 + describe(saveFailure);
            log->line(QStringLiteral("save unconfirmed: ") + describe(saveFailure));
            m_host.banner(text);
            co_return text;
        }
        const QString text =
            QStringLiteral("Move failed saving the project; the original was left untouched. ") + describe(saveFailure);
        auto undo = rollingBack(journal, false, QStringLiteral("save failed: ") + describe(saveFailure), text);
        co_return co_await undo;
    }
    moveStep("committed");

    // Committed: from here on the move only goes forward.
    auto finishing = finishCommittedMove(journal, chats);
    co_await finishing;
    if (!self)
        co_return std::nullopt;

    reportMove(id, 0.92, kFinishing);
    log->line(QStringLiteral("phase: Finishing up (reloading projects + sessions)"));
    auto reloadingProjects = m_host.loadProjects();
    co_await reloadingProjects;
    if (!self)
        co_return std::nullopt;
    // Lifted only now that the project and chat records name the new folder, so the controllers
    // made by the reload start there.
    m_pausedForMove.remove(id);
    auto reloadingChats = m_host.loadChats();
    co_await reloadingChats;
    if (!self)
        co_return std::nullopt;
    moveStep("reloaded");

    reportMove(id, 0.97, kCleaning);
    log->line(QStringLiteral("phase: Cleaning up the original at ") + oldRoot);
    std::optional<QString> banner;
    try {
        // The original goes last, after the records and the agents' session files have followed
        // the copy. A failure is only reported, since the project already uses its new place.
        auto removing = relocation->remove(oldRoot);
        co_await removing;
        log->line(QStringLiteral("removed original source"));
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        log->line(QStringLiteral("could not remove original: ") + describe(failure));
        banner = QStringLiteral("Moved to %1, but the original at %2 couldn't be removed: %3. Delete it manually.")
                     .arg(newRoot, oldRoot, userMessageOf(failure));
    }
    moveStep("cleaned");
    // Removed even if the original could not be: the banner leaves that folder to the user, and
    // the next launch does not try again.
    journal.remove();
    if (self && banner)
        m_host.banner(*banner);
    co_return banner;
}

// Makes the chats follow a committed move: their records are rewritten first, then the agents'
// session files are copied. Both runMove and recovery end up here, so it has to bear being run a
// second time. The chats given say which records to rewrite, while the file copy works from the
// paths kept in the journal.
QCoro::Task<void> StoreMoves::finishCommittedMove(MoveJournal journal, QList<Session> chats)
{
    QPointer<StoreMoves> self(this);
    const std::shared_ptr<SessionMetadataStore> database = m_host.database;
    bool first = true;
    for (const Session &paused : chats) {
        // As stored now: a chat deleted or changed meanwhile is not brought back as it was.
        std::optional<Session> current;
        try {
            auto reading = database->loadSession(paused.id());
            current = co_await reading;
        } catch (...) {
            current = paused; // unreadable is not deleted: the chat must follow the move
        }
        if (!self)
            co_return;
        if (!current)
            continue;
        Session chat = *current;
        bool changed = false;
        if (chat.worktreePath) {
            const QString moved = ProjectRelocator::rewrite(*chat.worktreePath, journal.oldRoot, journal.destination);
            changed = changed || moved != *chat.worktreePath;
            chat.worktreePath = moved;
        }
        if (chat.nativeTranscriptPath) {
            const QString moved =
                ProjectRelocator::rewrite(*chat.nativeTranscriptPath, journal.oldRoot, journal.destination);
            changed = changed || moved != *chat.nativeTranscriptPath;
            chat.nativeTranscriptPath = moved;
        }
        // Neither path was altered by the move, so the record is left as it is.
        if (!changed)
            continue;
        try {
            auto saving = database->saveSession(chat);
            co_await saving;
        } catch (...) {
            // The next chat follows.
        }
        if (first)
            moveStep("chat");
        first = false;
        if (!self)
            co_return;
    }
    moveStep("chats");
    // Done on the blocking pool because it reads and writes files. The lambda has its own copies
    // of the list and paths, so it shares nothing with this coroutine.
    QFuture<void> copying =
        QtConcurrent::run(blockingPool(), [chats = journal.chats, old = journal.oldRoot, dest = journal.destination] {
            copyNativeSessionFiles(chats, old, dest);
        });
    co_await copying;
    moveStep("transcripts");
}

// ---- Recovery ----

QCoro::Task<void> StoreMoves::recoverInterruptedMoves()
{
    // Goes through the journals left on disk. A record that already names the destination means
    // the move was committed, so it is completed; otherwise it is undone. A committed move whose
    // copy is missing is the exception and goes back to the original.
    QPointer<StoreMoves> self(this);
    const std::shared_ptr<SessionMetadataStore> database = m_host.database;
    const QList<std::pair<QString, MoveJournal>> journals = MoveJournal::all();
    if (journals.isEmpty())
        co_return;
    QList<Project> stored;
    try {
        auto loading = database->loadProjects();
        stored = co_await loading;
    } catch (...) {
        // Without the records it cannot be told which side holds the project: keep everything.
        co_return;
    }
    if (!self)
        co_return;
    for (const auto &[path, journal] : journals) {
        const std::shared_ptr<MoveLog> log = MoveLog::open(QStringLiteral("recover ") + journal.projectID.rawValue(), *m_host.settings);
        const std::shared_ptr<RepositoryRelocation> relocation = makeRelocation(log);
        std::optional<Project> record;
        for (const Project &p : std::as_const(stored)) {
            if (p.id() == journal.projectID)
                record = p;
        }
        // runMove stores the same text in the record as in the journal, so plain equality is
        // enough. The old root was resolved for the journal while the record may reach it through
        // a link, so that side is resolved before it is compared.
        const bool committed = record && record->rootPath == journal.destination;
        const bool atOldRoot = record && FilePaths::resolvingSymlinks(record->rootPath) == journal.oldRoot;
        // A rename is atomic: with the staging folder gone, the destination is the copy.
        const bool placed = journal.step == MoveJournal::Step::placed
                            || (journal.step == MoveJournal::Step::placing && !somethingAt(journal.staging)
                                && somethingAt(journal.destination));
        log->line(QStringLiteral("interrupted move of %1 \u2192 %2 found (%3)")
                      .arg(journal.oldRoot, journal.destination,
                           committed ? QStringLiteral("committed; finishing") : QStringLiteral("not committed; undoing")));
        // Past the commit the original goes only once the whole copy is known to be at the
        // destination: a rename that never reached the disk leaves it under its staging name, and
        // a user may have removed a half-made copy.
        bool copyInPlace = committed && repositoryAt(journal.destination);
        // Tried only when the destination name is free and the staged folder holds a repository,
        // so nothing is replaced and a mere fragment does not become the project.
        if (committed && !copyInPlace && !somethingAt(journal.destination) && repositoryAt(journal.staging)) {
            const std::optional<QString> failure = FolderPlacement::placeWithoutReplacing(journal.staging, journal.destination);
            log->line(failure ? QStringLiteral("could not place the staged copy: ") + *failure
                              : QStringLiteral("placed the staged copy at ") + journal.destination);
            copyInPlace = !failure;
        }
        // Without a copy in place the original may be the last one left, so this branch must leave
        // the loop before the removal below.
        if (committed && !copyInPlace) {
            auto undoing = undoCommittedMove(journal, relocation, log);
            co_await undoing;
            if (!self)
                co_return;
            QFile::remove(path);
            log->finish(QStringLiteral("copy missing; the project stays at ") + journal.oldRoot);
            continue;
        }
        if (committed) {
            QList<Session> chats;
            auto loadingChats = storedChatsOrNone(database, journal.projectID);
            chats = co_await loadingChats;
            if (!self)
                co_return;
            // The journal does not say how far this step came before the interruption, so it is
            // run in full again.
            auto finishing = finishCommittedMove(journal, chats);
            co_await finishing;
            if (!self)
                co_return;
            // Both may go now that the copy is known to be in place. The staging name is usually
            // free already, because the rename took it away.
            for (const QString &leftover : {journal.staging, journal.oldRoot}) {
                if (!somethingAt(leftover))
                    continue;
                try {
                    auto removing = relocation->remove(leftover);
                    co_await removing;
                    log->line(QStringLiteral("removed ") + leftover);
                } catch (...) {
                    log->line(QStringLiteral("could not remove ") + leftover + QStringLiteral(": ")
                              + describe(std::current_exception()));
                }
            }
        } else {
            // The links are turned back only if the record still names the old root. If the
            // project was deleted or points elsewhere, the worktrees are left as they are.
            if (atOldRoot && journal.repaired) {
                auto restoring = relocation->restoreLinks(journal.oldRoot);
                co_await restoring;
            }
            QStringList ours{journal.staging};
            // The copy at the destination goes only while the project is still at its old root:
            // otherwise it may be all that is left of it.
            if (placed && atOldRoot)
                ours.append(journal.destination);
            for (const QString &leftover : std::as_const(ours)) {
                if (!somethingAt(leftover))
                    continue;
                try {
                    auto removing = relocation->remove(leftover);
                    co_await removing;
                    log->line(QStringLiteral("removed partial copy at ") + leftover);
                } catch (...) {
                    log->line(QStringLiteral("could not remove ") + leftover + QStringLiteral(": ")
                              + describe(std::current_exception()));
                }
            }
        }
        // The journal goes last, so an interruption during recovery makes the next launch start
        // over. It also goes when a leftover could not be removed; that is logged and not tried
        // again.
        QFile::remove(path);
        log->finish(committed ? QStringLiteral("finished move to ") + journal.destination
                              : QStringLiteral("undone; the original is at ") + journal.oldRoot);
        if (!self)
            co_return;
    }
}

// With the copy gone, the record and the chats go back to the original, which stays; its
// worktrees are linked to it again. Nothing is removed.
QCoro::Task<void> StoreMoves::undoCommittedMove(MoveJournal journal, std::shared_ptr<RepositoryRelocation> relocation,
                                              std::shared_ptr<MoveLog> log)
{
    // Reverses the rewriting of a committed move by giving rewrite the destination as the old
    // prefix and the old root as the new one. The record, each chat and the links have a try of
    // their own, so one failure is logged and the others still go back.
    QPointer<StoreMoves> self(this);
    const std::shared_ptr<SessionMetadataStore> database = m_host.database;
    // The id stands in for the name in the banner if the record cannot be read.
    QString name = journal.projectID.rawValue();
    try {
        auto reading = database->loadProjects();
        const QList<Project> records = co_await reading;
        for (Project p : records) {
            if (p.id() != journal.projectID)
                continue;
            name = p.name;
            p.rootPath = journal.oldRoot;
            if (p.worktreeBase)
                p.worktreeBase = ProjectRelocator::rewrite(*p.worktreeBase, journal.destination, journal.oldRoot);
            auto saving = database->saveProject(p);
            co_await saving;
        }
    } catch (...) {
        log->line(QStringLiteral("could not point the record back: ") + describe(std::current_exception()));
    }
    if (!self)
        co_return;
    for (const MoveJournal::Chat &entry : std::as_const(journal.chats)) {
        try {
            auto reading = database->loadSession(SessionID(entry.id));
            std::optional<Session> chat = co_await reading;
            if (!chat)
                continue;
            bool changed = false;
            // Goes over pointers to the two paths, so the loop changes the chat itself; a path
            // that is not set is skipped.
            for (std::optional<QString> *path : {&chat->worktreePath, &chat->nativeTranscriptPath}) {
                if (!*path)
                    continue;
                const QString back = ProjectRelocator::rewrite(**path, journal.destination, journal.oldRoot);
                changed = changed || back != **path;
                *path = back;
            }
            if (changed) {
                auto saving = database->saveSession(*chat);
                co_await saving;
            }
        } catch (...) {
            log->line(QStringLiteral("could not point chat %1 back: ").arg(entry.id) + describe(std::current_exception()));
        }
        if (!self)
            co_return;
    }
    if (journal.repaired) {
        try {
            auto restoring = relocation->restoreLinks(journal.oldRoot);
            co_await restoring;
        } catch (...) {
            log->line(QStringLiteral("could not relink the worktrees: ") + describe(std::current_exception()));
        }
    }
    if (self)
        m_host.banner(QStringLiteral("The move of \u201C%1\u201D to %2 could not be finished: the copy there is missing. "
                                    "The project stays at %3.")
                         .arg(name, journal.destination, journal.oldRoot));
}

// ---- Control ----

std::optional<QString> StoreMoves::controlRefusal(const Project &project) const
{
    // Asked before the service setting, so a project already in Control gets this answer even
    // while the service is off.
    if (ControlFolder::contains(project.rootPath))
        return QStringLiteral("\u201C%1\u201D is already a Kelvane Control repo.").arg(project.name);
    if (!ContainerServiceSettings::serviceEnabled(*m_host.settings))
        return QStringLiteral("Kelvane Control needs the container service \u2014 enable it in Settings \u2192 Sandbox first.");
    return std::nullopt;
}

QCoro::Task<void> StoreMoves::convertProjectToControl(ProjectID id)
{
    const std::optional<Project> found = m_host.project(id);
    if (!found)
        co_return;
    if (const std::optional<QString> refusal = controlRefusal(*found)) {
        m_host.banner(*refusal);
        co_return;
    }
    // The Control folder may not exist yet. moveProject then takes it like any other parent and
    // applies its own checks for a name in use or a move under way.
    QDir().mkpath(ControlFolder::path());
    auto moving = moveProject(id, ControlFolder::path());
    co_await moving;
}

// Returns the new project, or nullopt after a refusal, a failure or a cancel. Progress, log and
// cancel action are kept under the source's id, since the clone has none before it is registered.
QCoro::Task<std::optional<Project>> StoreMoves::cloneProjectIntoControl(ProjectID id)
{
    if (const std::optional<QString> refusal = this->refusal(id)) {
        m_host.banner(*refusal);
        co_return std::nullopt;
    }
    if (m_moves.contains(id))
        co_return std::nullopt;
    const std::optional<Project> found = m_host.project(id);
    if (!found)
        co_return std::nullopt;
    if (const std::optional<QString> refusal = controlRefusal(*found)) {
        m_host.banner(*refusal);
        co_return std::nullopt;
    }
    QPointer<StoreMoves> self(this);
    const std::shared_ptr<MoveLog> log = MoveLog::open(QStringLiteral("convert ") + found->name, *m_host.settings);
    log->line(QStringLiteral("convert-to-control requested for ") + found->rootPath);
    m_moveLogs.insert(id, log);
    setMoveEntry(id, MoveProgress{0, kPreparing, m_host.now(), false});
    const CancellationToken cancelled;
    m_moveTasks.insert(id, [cancelled] { cancelled.cancel(); });

    auto running = runCloneIntoControl(id, *found, log, cancelled);
    const CloneOutcome outcome = co_await running;
    log->finish(outcome.project ? QStringLiteral("converted to ") + outcome.project->rootPath
                                : outcome.banner.value_or(QStringLiteral("failed/canceled")));
    if (!self)
        co_return std::nullopt;
    m_moveTasks.remove(id);
    m_moveLogs.remove(id);
    setMoveEntry(id, std::nullopt);
    co_return outcome.project;
}

// Reserves a folder, prepares the source, clones it, sets the remote and registers the result as a
// new project. A way out between reserving and registering has to remove the folder, or it would
// stay in Control with no project to it.
QCoro::Task<StoreMoves::CloneOutcome> StoreMoves::runCloneIntoControl(ProjectID id, Project project,
                                                                  std::shared_ptr<MoveLog> log,
                                                                  CancellationToken cancelled)
{
    QPointer<StoreMoves> self(this);
    const std::shared_ptr<SessionMetadataStore> database = m_host.database;
    const QString source = FilePaths::resolvingSymlinks(project.rootPath);
    const QString folder = FilePaths::lastComponent(source);
    QString destination;
    try {
        // Made at once: another clone into Control picks another folder meanwhile.
        destination = ProjectCloner::reserveUniqueDestination(ControlFolder::path(), folder);
    } catch (...) {
        const QString banner = QStringLiteral("Convert to Kelvane Control failed; the original was left untouched. ")
                               + describe(std::current_exception());
        m_host.banner(banner);
        co_return CloneOutcome{std::nullopt, banner};
    }
    const QString dotGit = FilePaths::appendingComponent(source, QStringLiteral(".git"));
    // A clone reads the repository data and not the working files, so preparing .git is enough. A
    // source without .git, such as a bare repository, is prepared as a whole.
    const QString prepRoot = somethingAt(dotGit) ? dotGit : source;
    const std::shared_ptr<RepositoryRelocation> relocation = makeRelocation(log);

    const auto failing = [&](const QString &banner) {
        if (self)
            m_host.banner(banner);
        return CloneOutcome{std::nullopt, banner};
    };

    reportMove(id, 0.10, kDownloading);
    log->line(QStringLiteral("phase: preparing the source (") + prepRoot + QLatin1Char(')'));
    auto preparing = relocation->prepareCloud(prepRoot, preparingProgress(id), cancelled);
    co_await preparing;
    if (!self || cancelled.isCancelled())
        QDir().rmdir(destination); // still the empty folder reserved above
    if (!self)
        co_return CloneOutcome{};
    if (cancelled.isCancelled()) {
        log->line(QStringLiteral("cancelled before clone"));
        co_return failing(kConvertCanceled);
    }

    reportMove(id, 0.45, kCloning);
    log->line(QStringLiteral("phase: Cloning into ") + destination);
    // A clone has no staging folder, so the destination itself is measured. The high of 0.82 keeps
    // the bar below the 0.85 at which registering begins.
    const CancellationToken heartbeat = startCopyHeartbeat(id, destination, 0.45, 0.82, log);
    // The local clone needs no credentials: its origin is set to the upstream afterwards.
    const ProjectCloner cloner(GitRunner(QStringLiteral("git")));
    std::exception_ptr cloneFailure;
    try {
        auto cloning = cloner.clone(source, destination);
        co_await cloning;
    } catch (...) {
        cloneFailure = std::current_exception();
    }
    heartbeat.cancel();
    // Kept in a variable because the coroutine reads its captures through the closure, which has
    // to outlive the wait. A removal that fails is swallowed, so the caller still reports its own
    // outcome.
    const auto removeClone = [relocation, destination]() -> QCoro::Task<void> {
        try {
            auto removing = relocation->remove(destination);
            co_await removing;
        } catch (...) {
        }
    };
    if (cloneFailure) {
        auto removing = removeClone();
        co_await removing;
        log->line(QStringLiteral("clone failed: ") + describe(cloneFailure));
        co_return failing(QStringLiteral("Convert to Kelvane Control failed cloning the repo; the original was left "
                                         "untouched. ")
                          + describe(cloneFailure));
    }
    // The clone is not given the token, so a cancel made while git runs is noticed here and the
    // finished checkout is thrown away. Later requests are no longer looked at.
    if (!self || cancelled.isCancelled()) {
        auto removing = removeClone();
        co_await removing;
        log->line(QStringLiteral("cancelled after clone; removed partial checkout"));
        co_return failing(kConvertCanceled);
    }

    log->line(QStringLiteral("clone complete; adopting upstream remote"));
    // Git makes the source folder the origin of a local clone, so without this step fetches and
    // pushes would go to the original folder and not to its upstream.
    auto adopting = cloner.adoptUpstreamRemote(source, destination);
    co_await adopting;
    if (!self) {
        auto removing = removeClone();
        co_await removing;
        co_return CloneOutcome{};
    }
    reportMove(id, 0.85, kRegistering);
    log->line(QStringLiteral("phase: Registering with Kelvane"));
    auto detecting = cloner.detectDefaultBranch(destination);
    GitRef branch = co_await detecting;
    if (!self) {
        auto removing = removeClone();
        co_await removing;
        co_return CloneOutcome{};
    }
    // The settings that make sense anywhere; the worktree folder and the trunk belong to the source.
    // Beside the original in every list: a name of its own.
    QStringList taken;
    // All names in use, the source's included, for controlCopyName to choose around.
    for (const Project &p : m_host.projects())
        taken << p.name;
    // A new id and the current time make this a project of its own. The chats of the source are
    // not carried over.
    Project clone(ProjectID(generateUUIDString()), ProjectCloner::controlCopyName(project.name, taken), destination,
                  std::move(branch), project.autoShipBranch, project.defaultBackend, std::nullopt, project.setupScript,
                  project.setupPolicy, project.sandbox, std::nullopt, m_host.now(), std::nullopt);
    std::exception_ptr saveFailure;
    try {
        auto saving = database->saveProject(clone);
        co_await saving;
    } catch (...) {
        saveFailure = std::current_exception();
    }
    // Without a record nothing refers to the checkout, so it is removed when the save fails.
    if (saveFailure || !self) {
        auto removing = removeClone();
        co_await removing;
        if (!saveFailure)
            co_return CloneOutcome{};
        log->line(QStringLiteral("register failed: ") + describe(saveFailure));
        co_return failing(QStringLiteral("Convert to Kelvane Control failed registering the project; the original was "
                                         "left untouched. ")
                          + describe(saveFailure));
    }
    auto reloading = m_host.loadProjects();
    co_await reloading;
    log->line(QStringLiteral("registered control project at ") + destination);
    co_return CloneOutcome{clone, std::nullopt};
}

} // namespace kelvane
