#pragma once

#include "Async/CancellationToken.h"
#include "Git/GitRunner.h"
#include "Projects/CloudPlaceholderProvider.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace kelvane {

class MoveLog;

// The file-system and git half of moving a repository. Each call stands alone; the caller
// decides the order and what a failure means. A started copy or removal runs to its end.
class RepositoryRelocation
{
public:
    using Progress = std::function<void(double)>;

    virtual ~RepositoryRelocation() = default;

    // Makes the folder's files local and settles conflicting versions; never fails, ends early
    // when cancelled.
    virtual QCoro::Task<void> prepareCloud(QString path, Progress progress, CancellationToken cancelled) = 0;
    // The linked worktrees of the repository (not its main one), resolved, ascending.
    virtual QCoro::Task<QStringList> linkedWorktrees(QString root) = 0;
    // Links the copy at root with its worktrees (pointWorktreesAt), then git worktree repair with
    // the paths and prune (whose failure is ignored).
    virtual QCoro::Task<void> repairGit(QString oldRoot, QString root, QStringList worktreePaths) = 0;
    // Points the worktrees of the repository at root back at it: undoes what linking a copy
    // did to worktrees outside the copied folder. Never fails.
    virtual QCoro::Task<void> restoreLinks(QString root) = 0;
    // The root is a work tree, and every path is a linked worktree of it with a readable status.
    virtual QCoro::Task<void> verify(QString root, QStringList worktreePaths) = 0;
    // Off the main thread. See ProjectRelocator::copyTreeNow.
    virtual QCoro::Task<void> copyTree(QString from, QString to) = 0;
    // Off the main thread; a link is removed itself, never followed.
    virtual QCoro::Task<void> remove(QString path) = 0;
};

class ProjectRelocator final : public RepositoryRelocation
{
public:
    using Sleep = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds kPollInterval{500};
    static constexpr double kCeilingSeconds = 60;
    static constexpr double kNoProgressSeconds = 30;
    static constexpr double kNoProgressAllErroredSeconds = 6;
    static constexpr double kDownloadShare = 0.85;
    static constexpr int kConflictBeatEvery = 100;
    static constexpr int kHoldoutsListed = 12;

    // Without a provider nothing waits (every file is local); without a sleep, a timer's.
    ProjectRelocator(GitRunner git, std::shared_ptr<MoveLog> log,
                     std::shared_ptr<CloudPlaceholderProvider> cloud = nullptr, Sleep sleep = {});

    QCoro::Task<void> prepareCloud(QString path, Progress progress, CancellationToken cancelled) override;
    QCoro::Task<QStringList> linkedWorktrees(QString root) override;
    QCoro::Task<void> repairGit(QString oldRoot, QString root, QStringList worktreePaths) override;
    QCoro::Task<void> restoreLinks(QString root) override;
    QCoro::Task<void> verify(QString root, QStringList worktreePaths) override;
    QCoro::Task<void> copyTree(QString from, QString to) override;
    QCoro::Task<void> remove(QString path) override;

    // Copies the tree at from to the new folder to, which this call creates itself: it throws
    // FileError at once when anything, a dangling link included, is at to. Symbolic links are
    // copied as links, never followed; folders (empty ones too) and files keep their mode bits
    // and modification times; sockets are skipped. Works across file systems. On failure what
    // was copied stays for the caller to remove; a destination this call did not create is
    // never touched.
    static void copyTreeNow(const QString &from, const QString &to);
    // Removes the item at the path, recursively; nothing there is no error. Throws FileError.
    static void removeNow(const QString &path);
    // The path moved from below the old root to below the new one, both sides resolved; any
    // other path is returned as given.
    [[nodiscard]] static QString rewrite(const QString &path, const QString &oldRoot, const QString &newRoot);
    // For each worktree entry of the repository at root (root/.git/worktrees/*): its recorded
    // worktree path is moved from below fromRoot to below root, and that worktree's .git file
    // is pointed at the entry. A copied repository's links still name the original's entries,
    // and git's own repair, run in the copy, would follow them and re-point the original's
    // worktrees at the copy. Returns how many links were written; throws FileError.
    static int pointWorktreesAt(const QString &root, const QString &fromRoot);
    // The blocks the folder's files occupy, in bytes; 0 for a folder that cannot be walked.
    [[nodiscard]] static qint64 directoryAllocatedSize(const QString &path);
    // The file systems mounted below the folder (not at it), from /proc/self/mountinfo or the
    // text given in its form: a move would copy them and then empty them.
    [[nodiscard]] static QStringList mountPointsInside(const QString &root);
    [[nodiscard]] static QStringList mountPointsInside(const QString &root, const QByteArray &mountInfo);
    // The worktrees whose folder is there; one removed by hand is left out of repair and verify.
    [[nodiscard]] static QStringList presentWorktrees(const QStringList &paths);

private:
    QCoro::Task<void> downloadPlaceholders(QString path, Progress progress, CancellationToken cancelled);
    QCoro::Task<void> resolveConflicts(QString path, std::function<void()> beat, CancellationToken cancelled);
    void trace(const QString &text) const;

    GitRunner m_git;
    std::shared_ptr<MoveLog> m_log;
    std::shared_ptr<CloudPlaceholderProvider> m_cloud;
    Sleep m_sleep;
};

} // namespace kelvane
