#pragma once

#include "AppStore/StoreValues.h"
#include "Async/CancellationToken.h"
#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"
#include "Projects/MoveJournal.h"
#include "Records/Project.h"
#include "Records/Session.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

class MoveLog;
class RepositoryRelocation;
class SessionMetadataStore;
class SettingsStore;

// The store's project moves: moving a repository (copy, link, commit, then remove the original),
// bringing a project under Control by a move or by a clone, and, at launch, finishing or undoing
// a move that a crash interrupted. Holds the moves under way and the projects they lock.
class StoreMoves final : public QObject
{
    Q_OBJECT

public:
    // What a move needs of the store.
    struct Host
    {
        std::shared_ptr<SessionMetadataStore> database;
        SettingsStore *settings = nullptr;
        std::function<Timestamp()> now;
        // The relocation engine of one move; the real one when empty.
        std::function<std::shared_ptr<RepositoryRelocation>(std::shared_ptr<MoveLog>)> relocation;
        // Told each step a move reaches; may be empty.
        std::function<void(const QString &)> stepHook;
        std::function<std::optional<Project>(const ProjectID &)> project;
        // Every registered project: the active ones, then the archived ones.
        std::function<QList<Project>()> projects;
        std::function<void(QString)> banner;
        // Stops the chats one after another (locks, controller, ship state, own container).
        std::function<QCoro::Task<void>(QList<Session>)> stopChats;
        std::function<QCoro::Task<void>()> loadChats;
        std::function<QCoro::Task<void>()> loadProjects;
    };

    explicit StoreMoves(Host host, QObject *parent = nullptr);
    ~StoreMoves() override;

    [[nodiscard]] std::optional<MoveProgress> progress(const ProjectID &id) const;
    // A project being moved takes no change until the move has ended.
    [[nodiscard]] bool isMoving(const ProjectID &id) const { return m_movingProjects.contains(id); }
    // The banner that refuses a change to a project being moved; none when it is not moving.
    [[nodiscard]] std::optional<QString> refusal(const ProjectID &id) const;
    // Its chats are held without controllers until the move reloads them.
    [[nodiscard]] bool holdsChatsOf(const ProjectID &id) const { return m_pausedForMove.contains(id); }
    // A chat of the project is being created: a move refuses to start meanwhile, as the worktree
    // made for it would not be moved.
    void beginChatCreation(const ProjectID &id) { ++m_chatsBeingCreated[id]; }
    void endChatCreation(const ProjectID &id);

    // Moves the project's repository into the parent folder under its own folder name: the
    // chats stop, the copy is made, linked to its worktrees and verified, the record switched
    // (the commit point), the chats' paths and agent session files follow, then the original
    // goes. Before the commit every failure or cancel removes the copy and leaves the original
    // as it was. Refusals and failures set the banner. A journal on disk lets
    // recoverInterruptedMoves() finish or undo a move the application was killed in.
    QCoro::Task<void> moveProject(ProjectID id, QString parent);
    // Honoured until the copy has ended; a later cancel lets the move complete.
    void cancel(const ProjectID &id);
    // A move into the Control folder.
    QCoro::Task<void> convertProjectToControl(ProjectID id);
    // A clone into the Control folder registered as a new project with the source's settings
    // (not its worktree folder or trunk); the source stays as it is.
    QCoro::Task<std::optional<Project>> cloneProjectIntoControl(ProjectID id);
    // At launch, before the projects are loaded: every move a crash interrupted is finished
    // when its record was switched, else undone.
    QCoro::Task<void> recoverInterruptedMoves();

signals:
    void movesChanged();

private:
    struct CloneOutcome
    {
        std::optional<Project> project;
        std::optional<QString> banner;
    };
    void setMoveEntry(const ProjectID &id, std::optional<MoveProgress> progress);
    void reportMove(const ProjectID &id, double fraction, const QString &phase);
    // What preparing the source reports, shown as the move's download phase.
    [[nodiscard]] std::function<void(double)> preparingProgress(const ProjectID &id);
    CancellationToken startCopyHeartbeat(const ProjectID &id, const QString &destination, double low, double high,
                                         std::shared_ptr<MoveLog> log);
    [[nodiscard]] std::shared_ptr<RepositoryRelocation> makeRelocation(std::shared_ptr<MoveLog> log) const;
    void moveStep(const char *step) const;
    // The banner the job set, if any.
    QCoro::Task<std::optional<QString>> runMove(ProjectID id, Project project, QString oldRoot, QString newRoot,
                                                std::shared_ptr<MoveLog> log, CancellationToken cancelled);
    QCoro::Task<void> rollbackMove(MoveJournal journal, std::shared_ptr<RepositoryRelocation> relocation,
                                   bool stagingIsOurs);
    QCoro::Task<void> finishCommittedMove(MoveJournal journal, QList<Session> chats);
    QCoro::Task<void> undoCommittedMove(MoveJournal journal, std::shared_ptr<RepositoryRelocation> relocation,
                                        std::shared_ptr<MoveLog> log);
    QCoro::Task<CloneOutcome> runCloneIntoControl(ProjectID id, Project project, std::shared_ptr<MoveLog> log,
                                                  CancellationToken cancelled);
    [[nodiscard]] std::optional<QString> controlRefusal(const Project &project) const;

    Host m_host;
    QHash<ProjectID, MoveProgress> m_moves;
    QHash<ProjectID, std::function<void()>> m_moveTasks; // cancel actions
    QHash<ProjectID, std::shared_ptr<MoveLog>> m_moveLogs;
    QSet<ProjectID> m_movingProjects;          // locked from the move's checks to its end
    QSet<ProjectID> m_pausedForMove;           // chats held without controllers until the move reloads them
    QHash<ProjectID, int> m_chatsBeingCreated; // a move waits for none of these: it is refused
};

} // namespace kelvane
