#pragma once

#include "Async/AsyncLatch.h"
#include "Conflicts/LockUpdateResult.h"
#include "Credentials/GitHubCredentialProvisioner.h"
#include "Domain/CoreIdentifiers.h"
#include "Domain/SessionStatus.h"
#include "Git/GitRunner.h"
#include "Worktrees/GuestRepositories.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

namespace kelvane {

// The outcome of one landing.
struct TovrLandResult final
{
    enum class Kind { landed, rejected, failed, noop };

    Kind kind = Kind::noop;
    QString text; // landed: the commit id; rejected: the hook's text; failed: git's standard error
    // Paths not committed because git would have taken them into a repository in a subfolder.
    QStringList leftOut;

    [[nodiscard]] static TovrLandResult landed(QString sha) { return {Kind::landed, std::move(sha)}; }
    [[nodiscard]] static TovrLandResult rejected(QString text) { return {Kind::rejected, std::move(text)}; }
    [[nodiscard]] static TovrLandResult failed(QString text) { return {Kind::failed, std::move(text)}; }
    [[nodiscard]] static TovrLandResult noop() { return {Kind::noop, {}}; }

    friend bool operator==(const TovrLandResult &, const TovrLandResult &) = default;
};

// The outcome of a promotion.
struct TovrPromoteResult final
{
    enum class Kind { promoted, conflicted, failed, nothingToPromote };

    Kind kind = Kind::nothingToPromote;
    QString text;      // promoted: the commit id; failed: the text shown
    QStringList paths; // conflicted

    [[nodiscard]] static TovrPromoteResult promoted(QString sha) { return {Kind::promoted, std::move(sha), {}}; }
    [[nodiscard]] static TovrPromoteResult conflicted(QStringList paths)
    {
        return {Kind::conflicted, {}, std::move(paths)};
    }
    [[nodiscard]] static TovrPromoteResult failed(QString text) { return {Kind::failed, std::move(text), {}}; }
    [[nodiscard]] static TovrPromoteResult nothingToPromote() { return {}; }

    friend bool operator==(const TovrPromoteResult &, const TovrPromoteResult &) = default;
};

// What a recovery at launch did with the edits an earlier run left uncommitted.
struct TovrRecovery final
{
    bool committed = false; // a recovery commit was made
    QStringList refused;    // failed the pre-land hook: left uncommitted
    QStringList leftOut;    // in or holding a repository of their own: left uncommitted
    friend bool operator==(const TovrRecovery &, const TovrRecovery &) = default;
};

struct HookResult final
{
    bool passed = false;
    QString output;
    friend bool operator==(const HookResult &, const HookResult &) = default;
};

// The shared trunk of the projects that use one: every chat of such a project works in one
// checkout, and each file it changes is committed there at once, naming the chat. One gate, in
// arrival order, keeps whole trunk-changing operations of all projects from interleaving.
class TovrixTrunk final
{
public:
    static constexpr std::chrono::seconds kPrelandTimeout{10};
    static constexpr std::chrono::milliseconds kRetryWait{60};
    static constexpr int kLandAttempts = 3;
    static constexpr const char *kIdentityName = "Kelvane";
    static constexpr const char *kIdentityEmail = "kelvane@localhost";

    explicit TovrixTrunk(GitRunner git);

    // Makes sure the trunk worktree exists at trunkPath with trunkBranch checked out. Throws
    // GitError commandFailed when git refuses, or the runner's error when git cannot start.
    [[nodiscard]] QCoro::Task<void> ensureTrunk(QString root, QString trunkPath, QString trunkBranch, QString base);
    // Commits the given trunk-relative paths on the trunk branch as one commit naming the chat.
    // A path git would take into a repository in a subfolder is left out, and a submodule the
    // commit would add or point elsewhere is taken back out of it. Never throws.
    [[nodiscard]] QCoro::Task<TovrLandResult> land(QString trunkPath, SessionID session, QStringList paths,
                                                   QString message, std::optional<QString> prelandHook);
    // Commits what an earlier run left uncommitted in the trunk, except the paths kept out and
    // those the pre-land hook refuses (run on all of them, then one by one when it refuses).
    // Never throws.
    [[nodiscard]] QCoro::Task<TovrRecovery> recover(QString root, QString trunkPath, QString trunkBranch, QString base,
                                                    QStringList keptOut = {},
                                                    std::optional<QString> prelandHook = std::nullopt);
    // Moves the ".git" of every repository in a subfolder of the trunk that is not one of its
    // submodules as this computer checked it out into the folder into, or copies or leaves it
    // (GuestRepositories::setAside); what it did with each. Never throws.
    [[nodiscard]] QCoro::Task<GuestRepositories::SetAside> setAsideGuestRepositories(QString trunkPath, QString into);
    void forget(const SessionID &session) { m_observed.remove(session); }
    // A chat granted locks on trunk files: which of them another landing changed since the chat
    // last saw them (only files it saw before count). Never throws.
    [[nodiscard]] QCoro::Task<LockUpdateResult> regroundOnGrant(QString trunkPath, SessionID session,
                                                                QStringList files);

    // Whether the trunk branch holds work the base does not. Never throws.
    [[nodiscard]] QCoro::Task<bool> hasPendingWork(QString root, QString trunkBranch, QString base);
    // The statistics of the files whose latest trunk commit names the chat. Never throws.
    [[nodiscard]] QCoro::Task<DiffStat> sessionDiffStat(QString root, QString trunkBranch, QString base,
                                                        SessionID session);
    // For each of the files, the chat ids of the latest trunk commit that changed it, found in one
    // walk of base..trunk; files the walk does not reach are asked one by one.
    [[nodiscard]] QCoro::Task<QHash<QString, QStringList>> owners(QString root, QString trunkBranch, QString base,
                                                                  QStringList files);

    // Squashes the whole trunk into the base branch without any checkout: the merged tree is
    // written by git, committed on the base commit and the branch advanced only from that
    // commit. Where the base is checked out it is fast-forwarded there, which git refuses rather
    // than touch the user's unsaved work. Never throws.
    [[nodiscard]] QCoro::Task<TovrPromoteResult> promote(QString root, QString trunkPath, QString trunkBranch,
                                                         QString base, QString message,
                                                         GitHubCredentialProvisioner::CommitSigning signing = {});

    // Promotes one chat's share of the trunk (the files whose latest trunk commit names it) the
    // same way. Never throws.
    [[nodiscard]] QCoro::Task<TovrPromoteResult>
    promoteSession(QString root, QString trunkPath, QString trunkBranch, QString base, SessionID session,
                   QString message, GitHubCredentialProvisioner::CommitSigning signing = {});

    // The trunk's change summary, kept beside the checkout in "trunk-summary".
    [[nodiscard]] static QString changeSummary(const QString &trunkPath);
    static void recordChangeSummary(const QString &trunkPath, const QString &summary);

    // The blob ids each chat last saw, by trunk-relative path.
    [[nodiscard]] QHash<QString, QString> observed(const SessionID &session) const { return m_observed.value(session); }
    [[nodiscard]] bool gateHeld() const { return m_busy; }
    [[nodiscard]] qsizetype gateWaiters() const { return qsizetype(m_waiters.size()); }

    // Runs the pre-land hook in the trunk checkout: "/bin/sh -c <hook> kelvane-preland <paths>",
    // in a process group of its own, without GitHub credentials. Never throws.
    [[nodiscard]] static QCoro::Task<HookResult> runPrelandHook(QString hook, QString trunkPath, QStringList paths,
                                                                std::chrono::milliseconds timeout = kPrelandTimeout);

    // Holds the gate from construction (after co_await acquire()) until destruction.
    class GateHold;
    [[nodiscard]] QCoro::Task<void> acquireGate();
    void releaseGate();

private:
    struct TakenBack
    {
        QStringList paths;
        bool emptied = false; // nothing else was in the commit: it is gone
        bool failed = false;  // the commit could not be rewritten: it is gone
    };
    // Adds every path it leaves out to leftOut, which land() hands back whatever the outcome.
    [[nodiscard]] QCoro::Task<TovrLandResult> landKept(QString trunkPath, SessionID session, QStringList kept,
                                                       QString message, std::optional<QString> prelandHook,
                                                       std::shared_ptr<QStringList> leftOut);
    // The commit at HEAD as one "git log --raw" tells it.
    struct Landed
    {
        QString sha;
        QHash<QString, QString> blobs; // by path; empty for a deletion
        QByteArrayList gitlinks;       // submodules it adds or points elsewhere
    };
    [[nodiscard]] QCoro::Task<Landed> readLanded(QString trunkPath);
    [[nodiscard]] QCoro::Task<std::optional<GitLocation>> location(QString trunkPath);
    // The submodules of the trunk's index (Gitlinks::read); none when git cannot read it.
    [[nodiscard]] QCoro::Task<QSet<QByteArray>> indexGitlinks(QString trunkPath);
    // The paths git would stage into, or take in, a repository other than the trunk's
    // (GuestRepositories::Nested::reaches). readIndex: with the index's submodules known
    // whatever the files show.
    struct Into
    {
        QStringList paths;
        bool filesOnly = false; // every other path is a regular file or missing
    };
    [[nodiscard]] QCoro::Task<Into> intoRepositories(QString trunkPath, QStringList paths, bool readIndex = false);
    // Moves nested (paths in or holding a repository) from kept to leftOut, and logs them.
    static void leaveOutRepositories(SessionID session, QStringList &kept, const QStringList &nested,
                                     QStringList &leftOut);
    [[nodiscard]] QCoro::Task<GuestRepositories::SetAside> setAsideUnderGate(QString trunkPath, QString into);
    // Unstages every submodule the index adds or points elsewhere at the paths; those paths.
    [[nodiscard]] QCoro::Task<QStringList> unstageGitlinks(QString trunkPath, QStringList paths);
    // Takes out of the commit just made at HEAD the submodules it adds or points elsewhere
    // (readLanded's gitlinks).
    [[nodiscard]] QCoro::Task<TakenBack> takeBackGitlinks(QString trunkPath, QStringList identity, QString message,
                                                          QByteArrayList gitlinks);
    [[nodiscard]] QCoro::Task<void> ensureUnderGate(QString root, QString trunkPath, QString trunkBranch, QString base);
    [[nodiscard]] QCoro::Task<QString> resyncTrunk(QString trunkPath, QString base, QString baseSha);
    [[nodiscard]] QCoro::Task<QString> advanceBase(QString root, QString base, QString baseSha, QString sha);
    [[nodiscard]] QCoro::Task<bool> excludeKelvaneDir(QString directory);
    [[nodiscard]] QCoro::Task<bool> onTrunkBranch(QString trunkPath, QString trunkBranch);
    [[nodiscard]] static QString headFileRef(const QString &checkout);
    // What the HEAD file in gitDir names, as headFileRef() tells it.
    [[nodiscard]] static QString headRef(const QString &gitDir);
    // The trunk's folders as the repository at root knows them, for every git call in it.
    void recordLocation(const QString &root, const QString &trunkPath);
    [[nodiscard]] QCoro::Task<std::optional<QStringList>> notIgnored(QString trunkPath, QStringList paths);
    [[nodiscard]] QCoro::Task<QStringList> identityArgs(QString trunkPath);
    [[nodiscard]] QCoro::Task<QString> branchHead(QString branch, QString root);
    [[nodiscard]] QCoro::Task<std::optional<GitCommandResult>> tryRun(QStringList args, QString cwd,
                                                                      Environment env = {});
    [[nodiscard]] QCoro::Task<QHash<QString, QString>> blobShas(QString trunkPath, QString rev, QStringList paths);
    [[nodiscard]] QCoro::Task<QHash<QString, QString>> workingBlobs(QString trunkPath, QStringList paths);
    [[nodiscard]] QCoro::Task<void> recordObserved(SessionID session, QString trunkPath, QStringList paths);
    [[nodiscard]] QCoro::Task<QString> recordLanded(SessionID session, QString trunkPath, QStringList paths,
                                                    Landed landed);

    GitRunner m_git;
    bool m_busy = false;
    std::deque<AsyncLatch<bool>> m_waiters;
    QSet<QString> m_ensured;
    QHash<QString, QString> m_trunkBranchOf; // trunk path -> its branch, for the landing check
    QHash<QString, GitLocation> m_locations;
    QHash<SessionID, QHash<QString, QString>> m_observed;
};

} // namespace kelvane
