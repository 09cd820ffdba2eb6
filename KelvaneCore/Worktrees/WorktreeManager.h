#pragma once

#include "Credentials/GitHubCredentialConfig.h"
#include "Git/GitOutput.h"
#include "Git/GitRunner.h"
#include "Git/PackScan.h"
#include "Records/Project.h"
#include "Worktrees/GuestRepositories.h"
#include "Worktrees/IntegrationJournal.h"
#include "Worktrees/Worktree.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace kelvane {

// Callbacks the worktree operations await where they call them; an empty function is "none".
using WorktreeCallback = std::function<QCoro::Task<void>()>;
// The agent's own commits as its sandbox sends them: the commit it is at and a pack of what
// that commit has beyond the chat's branch.
struct GuestPack final
{
    QString commit;
    QByteArray pack;
};
// Asks the sandbox for its commits beyond the branch's commit; empty: it has none.
using GuestPackReader = std::function<QCoro::Task<std::optional<GuestPack>>(QString branchCommit)>;
using SignedCommitCallback = std::function<QCoro::Task<void>(QString commit)>;

// How the rest of the system reaches the chats' worktrees. Every operation reads git and the
// file system afresh; the Worktree records are kept by the caller and passed back in. Failures
// are GitError values, or the file system's error where an operation creates folders.
class WorktreeManaging
{
public:
    virtual ~WorktreeManaging() = default;

    // A new branch "kelvane/<name>" at the base's commit, checked out in the project's worktree
    // base. Throws GitError (baseResolutionFailed, worktreeExists, commandFailed, spawnFailed) or
    // FileError when the worktree folder cannot be made.
    virtual QCoro::Task<Worktree> create(SessionID sessionID, Project project, GitRef base, QString slug) = 0;
    virtual QCoro::Task<WorktreeStatus> status(Worktree worktree) = 0;
    virtual QCoro::Task<Diff> diff(Worktree worktree, DiffOptions options) = 0;
    // The chat's files (committed, uncommitted or untracked) whose content the target lacks,
    // sorted by code point.
    virtual QCoro::Task<QStringList> unmergedFiles(Worktree worktree, GitRef target) = 0;
    // The same answer limited to the given paths (each compared as given).
    virtual QCoro::Task<QStringList> unmergedAmong(Worktree worktree, GitRef target, QStringList paths);
    // Merges the parent into the chat's branch and reports which requested files it changed,
    // or the conflicts after undoing the merge. A merge git refuses without conflicts (work in
    // the way) is a GitError, never reported as changes.
    virtual QCoro::Task<ParentUpdate> updateFromParent(Worktree worktree, GitRef parentRef,
                                                       QStringList requestedFiles) = 0;
    // Commits what the worktree holds onto its branch. A sandboxed chat's commit leaves out its
    // submodule changes (and their .gitmodules entries) and the repositories it made; what it
    // left out is the answer. Without a sandbox it stages submodules as git would.
    virtual QCoro::Task<FinalizeOutcome> finalize(Worktree worktree, CommitOption commit, WorktreeCallback onCommit,
                                                  bool sandboxed) = 0;
    // Merges, squashes or rebases the chat's branch into the target where it is checked out,
    // with uncommitted work there set aside and restored; a conflict is undone and reported.
    virtual QCoro::Task<IntegrationResult> integrate(Worktree worktree, Project project, GitRef target,
                                                     IntegrationStrategy strategy, std::optional<QString> message,
                                                     WorktreeCallback onStash, WorktreeCallback onSync,
                                                     SignedCommitCallback onSigned) = 0;
    virtual QCoro::Task<QUrl> createPR(Worktree worktree, Project project, GitRef base, QString title,
                                       QString body) = 0;
    virtual QCoro::Task<void> discard(Worktree worktree, Project project, bool force) = 0;
    virtual QCoro::Task<QList<Orphan>> reconcile(Project project, QList<Worktree> expected) = 0;
    virtual QCoro::Task<void> reclaim(Worktree worktree, Project project) = 0;
    virtual QCoro::Task<void> restore(Worktree worktree, Project project) = 0;
    // At launch: every integration into a user's checkout that the last run was killed in is
    // undone, or finished when its commit was made, and the user's set-aside work put back. One
    // text per integration, saying what was done, for the banner.
    virtual QCoro::Task<QStringList> recoverInterruptedIntegrations() { co_return QStringList(); }
    // The agent's own commits, as the reader gets a pack of them from its sandbox: every object
    // checked, the pack refused whole when any is damaged, and the chat's branch moved to the
    // commit when it descends from the branch, or to a merge of the two when the branch moved
    // meanwhile and they merge cleanly. False when there is nothing new. Throws GitError
    // (redirected when the commit is of another history or does not merge cleanly).
    virtual QCoro::Task<bool> takeGuestCommits(Worktree worktree, GuestPackReader read);
    // After a sandboxed run, before git here works in the worktree: the ".git" of every
    // repository in a subfolder that is not one of the branch's submodules as this computer
    // checked it out is moved (or copied) into the folder into (GuestRepositories::setAside).
    virtual QCoro::Task<GuestRepositories::SetAside> setAsideGuestRepositories(Worktree worktree, QString into);
    // The same in a checkout that is no chat's own worktree (a chat without one works in the
    // project's checkout): the submodules are those its HEAD's commit and its index record.
    virtual QCoro::Task<GuestRepositories::SetAside> setAsideGuestRepositoriesInCheckout(QString projectRoot,
                                                                                         QString checkout, QString into);
};

// The worktree manager over git. It keeps nothing but its runner, clock and credential
// reader: every answer is read from git and the file system at the time of the call.
// Operations run on the event loop and give way at every git command, so steps of different
// operations interleave there; only creations in one repository are queued behind each other,
// from the choice of a free name to the worktree's addition, so that two chats never pick the
// same name.
class GitWorktreeManager final : public WorktreeManaging
{
public:
    using Clock = std::function<Timestamp()>;
    // Read at the start of every integration and pull request. Without one, no credentials
    // are handed out: nothing is signed and git and gh run with the application's own setup.
    using CredentialsReader = std::function<QCoro::Task<GitHubCredentialConfig>()>;

    explicit GitWorktreeManager(GitRunner git, Clock now = &Timestamp::now, CredentialsReader credentials = {});
    ~GitWorktreeManager() override;
    GitWorktreeManager(const GitWorktreeManager &) = delete;
    GitWorktreeManager &operator=(const GitWorktreeManager &) = delete;

    // The committer of the empty first commit in a folder that was no repository, used only
    // when git has no identity configured.
    static constexpr const char *kCommitterName = "Kelvane";
    static constexpr const char *kCommitterEmail = "kelvane@localhost";

    // The stash message under which uncommitted work of a target checkout is set aside.
    [[nodiscard]] static QString stashMessage(const QString &label);
    static constexpr const char *kReclaimMessage = "WIP (archived worktree cleanup)";
    static constexpr int kMostPatchedFiles = 5;
    // The most commits a squash commit's body lists.
    static constexpr int kMostSquashedSubjects = 50;
    // The most of the branch's merges looked through for the last one that landed.
    static constexpr int kMostSearchedMerges = 200;
    // How long a lock's update from the parent may take before it counts as failed.
    static constexpr std::chrono::milliseconds kParentUpdateTimeLimit{30000};
    void setParentUpdateTimeLimit(std::chrono::milliseconds limit) { m_parentUpdateTimeLimit = limit; }
    static constexpr qsizetype kLargestPatchBytes = 8192;
    // What the host does with a pack a sandbox sent is bounded: the sizes its objects state are
    // checked before git resolves any (PackScan), then git checks it whole in one thread, in
    // this much address space and time. Room for honest work: an object of 128 MiB is more than
    // code hosts take in one file, a run's new objects rarely come near 1 GiB, and git needs
    // about three times its largest object (base, delta, result) and its delta cache.
    struct GuestPackBounds
    {
        PackScan::Bounds objects{quint64(128) << 20, quint64(1) << 30};
        quint64 addressSpace = quint64(1) << 30;
        std::chrono::milliseconds time{120000};
    };
    void setGuestPackBounds(const GuestPackBounds &bounds) { m_guestPackBounds = bounds; }

    QCoro::Task<Worktree> create(SessionID sessionID, Project project, GitRef base, QString slug) override;
    QCoro::Task<WorktreeStatus> status(Worktree worktree) override;
    QCoro::Task<Diff> diff(Worktree worktree, DiffOptions options) override;
    QCoro::Task<QStringList> unmergedFiles(Worktree worktree, GitRef target) override;
    QCoro::Task<QStringList> unmergedAmong(Worktree worktree, GitRef target, QStringList paths) override;
    QCoro::Task<ParentUpdate> updateFromParent(Worktree worktree, GitRef parentRef, QStringList requestedFiles) override;
    QCoro::Task<FinalizeOutcome> finalize(Worktree worktree, CommitOption commit, WorktreeCallback onCommit,
                                          bool sandboxed) override;
    QCoro::Task<IntegrationResult> integrate(Worktree worktree, Project project, GitRef target,
                                             IntegrationStrategy strategy, std::optional<QString> message,
                                             WorktreeCallback onStash, WorktreeCallback onSync,
                                             SignedCommitCallback onSigned) override;
    QCoro::Task<QUrl> createPR(Worktree worktree, Project project, GitRef base, QString title, QString body) override;
    QCoro::Task<void> discard(Worktree worktree, Project project, bool force) override;
    QCoro::Task<QList<Orphan>> reconcile(Project project, QList<Worktree> expected) override;
    QCoro::Task<void> reclaim(Worktree worktree, Project project) override;
    QCoro::Task<void> restore(Worktree worktree, Project project) override;
    QCoro::Task<QStringList> recoverInterruptedIntegrations() override;
    QCoro::Task<bool> takeGuestCommits(Worktree worktree, GuestPackReader read) override;
    QCoro::Task<GuestRepositories::SetAside> setAsideGuestRepositories(Worktree worktree, QString into) override;
    QCoro::Task<GuestRepositories::SetAside> setAsideGuestRepositoriesInCheckout(QString projectRoot, QString checkout,
                                                                                 QString into) override;

    // Each path normalised as the lock manager compares paths; empty results dropped.
    [[nodiscard]] static QSet<QString> normalizedSet(const QStringList &paths);

    // The porcelain readers of GitOutput, with the name-status letters as FileDiff statuses.
    [[nodiscard]] static QHash<QString, QString> parseWorktreeBranches(const QString &listing);
    [[nodiscard]] static QSet<QString> parseWorktreeList(const QString &listing, const QString &excluding);
    using LineCounts = GitOutput::LineCounts;

    // One line of a name-status listing.
    struct NameStatusEntry
    {
        FileDiff::Status status = FileDiff::Status::modified;
        QString path; // for a rename or copy, the new path
        std::optional<QString> oldPath;
        friend bool operator==(const NameStatusEntry &, const NameStatusEntry &) = default;
    };

    [[nodiscard]] static QHash<QString, LineCounts> parseNumstat(const QString &text);
    [[nodiscard]] static QList<NameStatusEntry> parseNameStatus(const QString &text);
    [[nodiscard]] static std::optional<std::pair<QString, QString>> renameNotationPaths(const QString &key);
    [[nodiscard]] static QString unquotedPath(const QString &printed);

private:
    class CreationQueue;

    // The branch's (and the index's) submodule paths, and the repositories in the worktree's
    // folders (GuestRepositories::look).
    QCoro::Task<GuestRepositories::Nested> nestedRepositories(GitLocation here, QString commit, QString index) const;
    // The set-aside in the checkout, its submodules those commit and its index record.
    QCoro::Task<GuestRepositories::SetAside> setAsideIn(GitLocation here, QString commit, QString into) const;
    // A sandboxed chat's commit without the .gitmodules sections the chat added for submodules
    // the index does not record: the index's .gitmodules rewritten without them; the branch's
    // own sections stay. The names of those dropped.
    QCoro::Task<QStringList> dropAddedSubmoduleSections(GitLocation here, QString index, QString before) const;
    // The sections of the .gitmodules blob with a path, by path, read from a copy at scratch.
    QCoro::Task<std::optional<QHash<QByteArray, QByteArray>>> gitmodulesSections(GitLocation here, QString blob,
                                                                                  QString scratch) const;
    // Of the submodules checked out as this computer's, those whose checkout is at another
    // commit than the branch records.
    QCoro::Task<QStringList> movedSubmodules(GitLocation here, QString commit, GuestRepositories::Nested nested) const;
    // The most of a .gitmodules read.
    static constexpr qsizetype kLargestGitmodules = qsizetype(1) << 20;
    // The paths a submodule is added at, or pointed elsewhere, from one tree to the other.
    QCoro::Task<QByteArrayList> gitlinksAddedOrChanged(GitLocation here, QString from, QString to) const;

    // The project's own checkout, also when the project is a folder below its top.
    QCoro::Task<GitLocation> mainCheckout(QString root) const;
    // The checkout of main's repository at path, found from the repository's side.
    QCoro::Task<GitLocation> checkoutIn(GitLocation main, QString path) const;
    // Where git finds the chat's worktree (see Worktree::projectRoot).
    QCoro::Task<GitLocation> locate(Worktree worktree) const;
    QCoro::Task<std::optional<QString>> remoteTrackingRef(QString branch, GitLocation repo) const;
    QCoro::Task<void> initializeRepo(QString folder, QString branch) const;
    QCoro::Task<void> excludeKelvaneDir(GitLocation repo) const;
    QCoro::Task<std::pair<QString, QString>> allocate(QString name, QString worktreeBase, GitLocation repo) const;
    QCoro::Task<DiffStat> diffStat(Worktree worktree, GitLocation here) const;
    // (behind, ahead)
    QCoro::Task<std::pair<qint64, qint64>> aheadBehind(Worktree worktree, GitLocation here) const;
    QCoro::Task<QStringList> conflictedPaths(GitLocation at) const;
    QCoro::Task<QStringList> untrackedPaths(GitLocation at) const;
    QCoro::Task<qint64> untrackedAddedLines(QString path, GitLocation at) const;
    QCoro::Task<bool> commitIsSigned(QString commit, GitLocation at) const;
    // The body of a squash commit: a blank line, then one line per commit of the branch, oldest first.
    QCoro::Task<QString> squashedSubjects(GitLocation at, QString target, QString branch) const;
    // The newest merge on the branch's own line that left it with exactly the merged side's
    // content (the merge back after a squash), or empty.
    QCoro::Task<QString> lastLandedMerge(GitLocation at, QString target, QString branch) const;
    // Whether git has a name and email to commit under there, configured or guessed.
    QCoro::Task<bool> hasCommitIdentity(GitLocation at) const;
    // The commit refs/stash names; empty when there is none.
    QCoro::Task<QString> stashTop(GitLocation at) const;
    // Puts the stash back, index and files, and drops it. Never fails: where git refuses, the
    // user's version of each file it holds is written in place and the stash is kept; the
    // answer then names it.
    QCoro::Task<std::optional<QString>> restoreStash(GitLocation at, QString stash) const;
    QCoro::Task<void> keepUserVersion(GitLocation at, QString stash) const;
    QCoro::Task<QString> stashName(GitLocation at, QString stash) const;
    // The repository's own detached checkout of the target, at the target's commit, for a
    // target no checkout has.
    QCoro::Task<QString> privateCheckout(GitLocation repo, QString target) const;
    QCoro::Task<QString> recoverIntegration(IntegrationJournal journal) const;
    // Whether the worktree's folder is a checkout of its own, with its git files agreeing, on
    // its branch.
    QCoro::Task<bool> isCheckoutOn(Worktree worktree) const;
    QCoro::Task<void> resyncBranch(GitLocation here, QString branch, GitRef target, WorktreeCallback onSync) const;
    // The commit of the chat's branch. Throws GitError redirected, running nothing else, when
    // the checkout's HEAD names anything but exactly that branch, or the branch is itself a
    // symbolic ref: git would act on whichever branch they lead to.
    QCoro::Task<QString> ownBranchCommit(GitLocation here, QString branch) const;
    struct BranchTip
    {
        QString commit;
        QString tree;
    };
    // The branch's commit and tree, refusing a symbolic ref (GitError redirected).
    QCoro::Task<BranchTip> branchTip(GitLocation here, QString ref) const;
    QCoro::Task<BranchTip> ownBranchTip(GitLocation here, QString branch) const;
    // The host's own index for the checkout (see kHostIndexes); throws GitError redirected when
    // its folder cannot be made as the host's own.
    [[nodiscard]] static QString hostIndex(const GitLocation &here);
    // A command whose exit status and failure to start do not matter.
    QCoro::Task<void> runIgnoringOutcome(QStringList args, GitLocation at) const;
    QCoro::Task<QString> checked(QStringList args, GitLocation at, Environment env = {}) const;
    // The listed paths of a checked name listing, unquoted.
    QCoro::Task<QStringList> pathList(QStringList args, GitLocation at) const;

    GitRunner m_git;
    Clock m_now;
    CredentialsReader m_credentials;
    std::unique_ptr<CreationQueue> m_creations;
    std::chrono::milliseconds m_parentUpdateTimeLimit = kParentUpdateTimeLimit;
    GuestPackBounds m_guestPackBounds;
};

} // namespace kelvane
