// The project registry of the store beyond registering: saving an edited project, renaming,
// archiving and unarchiving, deleting, and stopping a project's chats.

#include "AppStore/AppStore.h"
#include "AppStore/BannerOnFailure.h"
#include "AppStore/Coordination/StoreTrunk.h"
#include "AppStore/StoredChats.h"
#include "AppStore/Todos/StoreTodos.h"
#include "Async/BlockingPool.h"
#include "Base/TextRules.h"
#include "Records/ControlFolder.h"
#include "Util/FilePaths.h"
#include "Util/TreeRemoval.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>

#include <QCoro/QCoroFuture>

#include <vector>

namespace kelvane {

namespace {

// Saves, renames, archives and deletes stored projects, and stops the chats that belong to them.
// Before anything is written, the four project changes ask moveRefusal; afterwards they call
// loadProjects so that the records in memory follow the database. Archiving and deleting take the
// chats through stopSession, which shuts down a controller and tears down its containers, before
// the project record is touched. These changes are coroutines during which the store can be
// destroyed, so after a wait they check a QPointer to it before going on, and hold the services
// they need as shared pointers.
bool sandboxEnabled(const std::optional<Project> &project)
{
    return project && project->sandbox && project->sandbox->enabled;
}

// A proper descendant of the folder: the folder itself and its neighbours do not count.
bool strictlyInside(const QString &path, const QString &folder)
{
    // With the folder /c/app, /c/app/x is inside, while /c/app2 fails on the added slash and
    // /c/app/ fails on the length. This compares text alone, so both paths have to be resolved
    // beforehand.
    return path.startsWith(folder + QLatin1Char('/')) && path.size() > folder.size() + 1;
}

} // namespace

// Saves the edited record, reloads the projects and then acts on what differs from the record held
// before: containers are cleaned up when the sandbox was switched off, and the trunk is refreshed
// when tovrix changed. A failed save shows a banner and skips all of that.
QCoro::Task<void> AppStore::updateProject(Project project)
{
    QPointer<AppStore> self(this);
    const ProjectID id = project.id();
    // The given copy still carries the old root path. Saved during a move, it would overwrite the
    // record in which the move stores the new one.
    if (const std::optional<QString> refusal = moveRefusal(id)) {
        setLastError(*refusal);
        co_return;
    }
    // The old state has to be read before the save and the reload: after loadProjects the held
    // record equals the new one, and neither change could be detected.
    const bool wasEnabled = sandboxEnabled(this->project(id));
    const bool enabled = sandboxEnabled(project);
    const std::optional<Project> before = this->project(id);
    // A project that was not known before counts as changed, since there is nothing to compare it
    // with.
    const bool trunkOptionsChanged = !before || before->tovrix != project.tovrix;
    auto saving = m_services.database->saveProject(project);
    auto reporting = bannerOnFailure(self, QStringLiteral("Update project failed"), std::move(saving));
    const bool saved = co_await reporting;
    // The store can be destroyed during the wait. The QPointer is then null and no member may be
    // touched.
    if (!self || !saved)
        co_return;
    auto reloading = loadProjects();
    co_await reloading;
    if (!self)
        co_return;
    // Only switching the sandbox off frees the containers; the removal waits for running
    // commands, so it goes on while the user works.
    if (wasEnabled && !enabled)
        cleanupProjectContainers(id, true);
    // What the trunk holds is looked at again: switched off it stays promotable, switched on it
    // may be integrated by itself.
    if (trunkOptionsChanged) {
        if (const std::shared_ptr<StoreTrunk> trunk = storeTrunk())
            co_await trunk->refreshPending(id);
    }
}

// Writes the whole record back with the name replaced. A name that is blank after trimming, or an
// id without a project, ends the call without a message.
QCoro::Task<void> AppStore::renameProject(ProjectID id, QString name)
{
    const QString trimmed = TextRules::trimmedWhiteSpaceAndNewlines(name);
    if (trimmed.isEmpty())
        co_return;
    if (const std::optional<QString> refusal = moveRefusal(id)) {
        setLastError(*refusal);
        co_return;
    }
    std::optional<Project> renamed = project(id);
    if (!renamed)
        co_return;
    renamed->name = trimmed;
    QPointer<AppStore> self(this);
    auto saving = m_services.database->saveProject(*renamed);
    auto reporting = bannerOnFailure(self, QStringLiteral("Rename failed"), std::move(saving));
    const bool saved = co_await reporting;
    if (!self || !saved)
        co_return;
    auto reloading = loadProjects();
    co_await reloading;
}

// Archiving stops the chats and clears the open chat and project before archivedAt is saved;
// unarchiving clears archivedAt and then reloads the sessions.
QCoro::Task<void> AppStore::setProjectArchived(ProjectID id, bool archived)
{
    if (const std::optional<QString> refusal = moveRefusal(id)) {
        setLastError(*refusal);
        co_return;
    }
    std::optional<Project> changed = project(id);
    if (!changed)
        co_return;
    QPointer<AppStore> self(this);
    const std::shared_ptr<SessionMetadataStore> database = m_services.database;

    if (archived) {
        auto loading = storedChatsOrNone(database, id);
        const QList<Session> chats = co_await loading;
        if (!self)
            co_return;
        auto stopping = stopSessions(chats);
        co_await stopping;
        if (!self)
            co_return;
        for (const Session &chat : std::as_const(chats)) {
            if (m_openSessionID == chat.id())
                setOpenSessionID(std::nullopt);
        }
        if (m_openProjectID == id)
            setOpenProjectID(std::nullopt);
    }

    changed->archivedAt = archived ? std::optional(now()) : std::nullopt;
    const QString heading =
        archived ? QStringLiteral("Archive project failed") : QStringLiteral("Unarchive project failed");
    auto saving = database->saveProject(*changed);
    auto reporting = bannerOnFailure(self, heading, std::move(saving));
    const bool saved = co_await reporting;
    if (!self)
        co_return;
    if (saved) {
        auto reloading = loadProjects();
        co_await reloading;
        if (!self)
            co_return;
        // The chats stopped on archive get their controllers back, so they answer again.
        if (!archived) {
            auto loadingChats = loadSessions();
            co_await loadingChats;
            if (!self)
                co_return;
        }
    }
    // The chats stay stopped also when the archive could not be saved.
    if (archived) {
        auto reaping = reapSharedControlContainerIfUnused();
        co_await reaping;
    }
}

// Stops the chats one after another, releasing a chat's locks before its run is stopped. A failed
// teardown does not end the loop: the texts are gathered and reported together.
QCoro::Task<void> AppStore::stopSessions(QList<Session> chats)
{
    QPointer<AppStore> self(this);
    const std::shared_ptr<LockCoordination> locks = m_services.locks;
    QStringList failures;
    for (const Session &chat : std::as_const(chats)) {
        const SessionID id = chat.id();
        auto releasing = locks->releaseAll(id);
        co_await releasing;
        if (!self)
            co_return;
        auto stopping = stopSession(id);
        const std::optional<QString> failed = co_await stopping;
        if (!self)
            co_return;
        if (failed)
            failures.append(*failed);
    }
    reportSandboxCleanupFailures(failures);
}

QCoro::Task<void> AppStore::stopAllRuns()
{
    // All at once, so quitting waits one grace rather than one per chat; each task holds its
    // controller.
    std::vector<QCoro::Task<void>> stops;
    // A QCoro task starts running when it is created, so filling the vector before awaiting any of
    // them is what makes the shutdowns overlap. The controller is passed as a parameter, not
    // captured, because the closure is gone at the end of the statement while the coroutine goes
    // on.
    for (const std::shared_ptr<SessionController> &controller : std::as_const(m_controllers))
        stops.push_back([](std::shared_ptr<SessionController> chat) -> QCoro::Task<void> {
            auto stopping = chat->shutdown();
            co_await stopping;
        }(controller));
    for (QCoro::Task<void> &stop : stops)
        co_await stop;
}

// Returns the text of a failed container teardown, or nullopt when it went well or the store was
// destroyed meanwhile. The controller is shut down first, so the run has ended before its
// container is taken away. A chat without a controller still has its ship state and containers
// cleared.
QCoro::Task<std::optional<QString>> AppStore::stopSession(SessionID id)
{
    QPointer<AppStore> self(this);
    const std::shared_ptr<ContainerHousekeeping> containers = m_services.containers;
    if (const std::shared_ptr<SessionController> controller = m_controllers.value(id)) {
        auto stopping = controller->shutdown();
        co_await stopping;
        if (!self)
            co_return std::nullopt;
        forgetController(id);
    }
    forgetShipState(id);
    auto tearing = containers->teardown(id, false);
    std::optional<QString> failed = co_await tearing;
    co_return failed;
}

void AppStore::forgetShipState(const SessionID &id)
{
    m_services.trunk->forgetShipState(id);
}

// Gives the folder that may be deleted with the project, or nullopt when it must stay. Roots are
// resolved first, so one reached through a link is compared by where it really lies.
std::optional<QString> AppStore::removableControlFolder(const Project &project) const
{
    if (!ControlFolder::contains(project.rootPath))
        return std::nullopt;
    const QString folder = FilePaths::resolvingSymlinks(project.rootPath);
    // Never the Control folder itself: that would take every Control project with it.
    if (!strictlyInside(folder, FilePaths::resolvingSymlinks(ControlFolder::path())))
        return std::nullopt;
    // The project itself is skipped by its id, because deleteProject asks before loadProjects has
    // dropped it from m_projectsByID.
    for (const Project &other : std::as_const(m_projectsByID)) {
        if (other.id() == project.id())
            continue;
        const QString root = FilePaths::resolvingSymlinks(other.rootPath);
        if (root == folder || strictlyInside(root, folder))
            return std::nullopt;
    }
    return folder;
}

// Works from the chats outwards: run, worktree, record and agent home of each chat, then the
// to-dos, the project record and, where allowed, the folder. The project record goes late, so a
// deletion that was cut short leaves the project listed and can be started again.
QCoro::Task<void> AppStore::deleteProject(ProjectID id)
{
    if (const std::optional<QString> refusal = moveRefusal(id)) {
        setLastError(*refusal);
        co_return;
    }
    const std::optional<Project> found = project(id);
    if (!found)
        co_return;
    const Project deleted = *found;
    QPointer<AppStore> self(this);
    const std::shared_ptr<SessionMetadataStore> database = m_services.database;
    const std::shared_ptr<WorktreeManaging> worktrees = m_services.worktrees;

    auto loading = storedChatsOrNone(database, id);
    const QList<Session> chats = co_await loading;
    if (!self)
        co_return;

    QStringList failures;
    for (const Session &chat : std::as_const(chats)) {
        const SessionID chatID = chat.id();
        auto stopping = stopSession(chatID);
        const std::optional<QString> failed = co_await stopping;
        if (!self)
            co_return;
        if (failed)
            failures.append(*failed);
        // A worktree is discarded only when its path, branch and base commit are all recorded. A
        // failure here or in deleteSession is swallowed, so one chat that cannot be cleared does
        // not keep the rest from being deleted.
        if (worktrees && chat.worktreePath && chat.branch && chat.baseSHA) {
            try {
                auto discarding = worktrees->discard(
                    Worktree{chatID, *chat.worktreePath, *chat.branch, *chat.baseSHA, chat.createdAt()}, deleted, true);
                co_await discarding;
            } catch (...) {
            }
            if (!self)
                co_return;
        }
        try {
            auto deletingChat = database->deleteSession(chatID);
            co_await deletingChat;
        } catch (...) {
        }
        if (!self)
            co_return;
        // Its copy of the login goes with the chat.
        auto removing = removeAgentHome(chat.transcriptPath);
        co_await removing;
        if (!self)
            co_return;
        removeSummaries({chatID});
        clearChatAlarm(chatID);
        if (m_openSessionID == chatID)
            setOpenSessionID(std::nullopt);
    }
    reportSandboxCleanupFailures(failures);

    // The to-dos stay, without a project.
    const QList<Todo> snapshot = m_todos->todos();
    for (Todo todo : snapshot) {
        if (todo.projectID != id)
            continue;
        todo.projectID.reset();
        todo.updatedAt = now();
        auto persisting = m_todos->persistTodo(std::move(todo));
        co_await persisting;
        if (!self)
            co_return;
    }

    auto deletingProject = database->deleteProject(id);
    auto reporting = bannerOnFailure(self, QStringLiteral("Delete project failed"), std::move(deletingProject));
    const bool deletedProject = co_await reporting;
    if (!self)
        co_return;
    // The record is still there, so its folder must stay too. The chats are already stopped, which
    // may have left the shared container without a user.
    if (!deletedProject) {
        auto reaping = reapSharedControlContainerIfUnused();
        co_await reaping;
        co_return;
    }

    // The files go only after the record: the other way round, a failed delete would leave a
    // project whose folder is gone.
    if (const std::optional<QString> folder = removableControlFolder(deleted)) {
        // Removing a large tree would block the event loop, so it runs on the blocking pool with
        // its own copy of the path.
        QFuture<void> removing =
            QtConcurrent::run(blockingPool(), [path = *folder] { std::ignore = TreeRemoval::remove(path); });
        co_await removing;
        if (!self)
            co_return;
    }
    auto reloading = loadProjects();
    co_await reloading;
    if (!self)
        co_return;
    auto reaping = reapSharedControlContainerIfUnused();
    co_await reaping;
}

} // namespace kelvane
