#pragma once

#include "Base/Result.h"
#include "Git/GitLocation.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QByteArrayList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace kelvane {

class ProcessHandle;

// The git repository a sandboxed chat's agent works in: a folder of its own beside the chat's
// transcript, with the user's object store as a read-only alternate, on the chat's branch. In
// the container a read-only bind over the worktree's ".git" file leads the agent's git there,
// while the host's ".git" file keeps naming the host's admin folder; the host never runs git
// in this repository nor reads its files, and takes the agent's commits as a pack made in the
// guest (takeGuestCommits).
class GuestRepository final
{
public:
    GuestRepository() = delete;

    [[nodiscard]] static QString folderFor(const QString &chatFolder);
    // The host file bound over the worktree's ".git" inside the container.
    [[nodiscard]] static QString gitFileFor(const QString &chatFolder);

    // Makes the repository, or brings it to the branch's commit when the host moved the branch:
    // HEAD, the branch and the index (a copy of the worktree's own, which the host writes)
    // then follow the host. Every write goes below the folder without following a link, and
    // what is made belongs to uid:gid. The ".git" file for the bind is written beside it.
    [[nodiscard]] static Result<> prepare(const QString &chatFolder, const GitLocation &worktree, const QString &branch,
                                          const QString &commit, std::optional<uid_t> uid, std::optional<gid_t> gid);

    // The command run in the guest, as the agent, that prints the commit its branch is at and
    // then, when that is not branchCommit, a Base64 pack of what it has beyond it.
    [[nodiscard]] static QStringList packCommand(const QString &repository, const QString &branch,
                                                 const QString &branchCommit);
    // That command's output lines; empty when it sent nothing new or what is not Base64.
    [[nodiscard]] static std::optional<GuestPack> parsePackOutput(const QByteArrayList &lines,
                                                                  const QString &branchCommit);

    // What the guest's git prints is read on both streams at once, up to limit bytes of Base64
    // on standard output, in lines of at most kPackLineBytes (Base64's own are 76, the commit's
    // name 40 or 64), and kPackErrorLimit on standard error, where the command sends nothing;
    // for at most within: the agent can make its repository as large as it likes. Past any bound
    // the process is ended at once and the pack refused whole (GitError redirected, in plain
    // words), as when the guest's git failed; empty when it has nothing new. The exec is made
    // with kPackLineBytes as its line bound, so that no longer line is ever held.
    static constexpr qsizetype kPackOutputLimit = qsizetype(256) << 20;
    static constexpr qsizetype kPackLineBytes = 76;
    static constexpr qsizetype kPackErrorLimit = qsizetype(64) << 10;
    static constexpr std::chrono::seconds kPackOutputTime{300};
    [[nodiscard]] static QCoro::Task<std::optional<GuestPack>>
    readPack(std::shared_ptr<ProcessHandle> handle, QString branchCommit, qsizetype limit = kPackOutputLimit,
             std::chrono::nanoseconds within = kPackOutputTime);
};

} // namespace kelvane
