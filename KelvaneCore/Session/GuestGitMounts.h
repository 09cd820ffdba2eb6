#pragma once

#include "Base/Result.h"
#include "Git/GitLocation.h"
#include "Sandbox/ContainerSpec.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The binds that keep what a guest writes out of what the host's git reads and runs: the
// repository's configuration, hooks and info, the worktree's own git files, and every ref but
// the chats' branches reach the guest read-only. Paths are the host's, resolved.
namespace GuestGitMounts {

// A container of one chat: the project's checkout read-only, the chat's own worktree and the
// chat's guest repository (GuestRepository, beside the chat's transcript in chatFolder)
// writable, and the guest repository's ".git" file read-only over the worktree's: the agent's
// git writes its own repository only, and nothing of the user's (objects, refs, the worktree's
// admin folder) is writable. The worktree's location is returned then, for the caller to
// prepare the guest repository before the container starts; with no chatFolder (a checkout that
// is not the chat's own, such as a trunk) it gets no guest repository, its ".git" file stays
// read-only, and its git only reads. A chat that works in the checkout itself, or in a folder
// that is no worktree of it, gets the checkout and the worktree base writable with the whole
// repository folder read-only (a mount point, so it cannot be renamed away either), and empty
// back.
[[nodiscard]] std::optional<GitLocation> addChatCheckout(QList<ContainerSpec::Mount> &mounts, const QString &projectRoot,
                                                         const QString &worktreeBase, const QString &workdir,
                                                         const QString &chatFolder);
// For each checkout of the repositories (their own and their linked worktrees) that the mounts
// let the guest write: every submodule folder (its HEAD's and its index's gitlinks, the paths
// git enters) and each folder on the way to one made a mount point, which the guest can neither
// rename nor remove. A submodule the user checked out (GuestRepositories::isHostSubmodule) is
// bound writable with its ".git" read-only, and its own submodules likewise, down to
// kDeepestSubmodule; one not checked out gets emptyFolder read-only. So no ".git" of the
// guest's can ever stand where the user's git would enter it. A missing folder is made; a file
// or link in a submodule's place, more than kMostSubmoduleMounts mounts in one checkout (each
// folder on the way one, a checked-out submodule two), or more in all than fs.mount-max leaves a
// container or than runc can name to its init (their sources' bytes), fail, saying what was
// counted and how to get under it. After the checkouts' own mounts. Blocking: runs git.
// At a container's start a ".git" folder of the user's at a submodule's path is recorded as
// the user's (vouchForEmbedded) and a missing folder is made. During a run the guest may have
// put a ".git" of its own there, so only what was recorded before counts, and a missing folder
// (a command of the user's under way) is passed over.
// With read, the gitlinks read of each checkout walled (not of its submodules), by its work tree.
enum class WallsAt { start, run };
[[nodiscard]] Result<> protectWritableCheckouts(QList<ContainerSpec::Mount> &mounts, const QStringList &projectRoots,
                                                const QString &emptyFolder, WallsAt at = WallsAt::start,
                                                QHash<QString, QSet<QByteArray>> *read = nullptr);
// An empty folder of this user's below parent, read-only, made when missing; a failure when
// anything is in it or it is not a folder of its own. Bound where the guest must find nothing.
[[nodiscard]] Result<QString> emptyFolder(const QString &parent);
// Where emptyFolder is best made: a short path (/run/kelvane, or this user's runtime folder), as
// every submodule wall names it as its source; fallback where neither is there.
[[nodiscard]] QString emptyFolderParent(const QString &fallback);

// The submodule paths the commits record that the checkout's HEAD and index do not: those a
// merge of them would bring in, where a running container has no wall yet. nullopt when git
// cannot read them. Blocking: runs git.
[[nodiscard]] std::optional<QStringList> gitlinksBroughtBy(const GitLocation &checkout, const QStringList &commits);

inline constexpr int kDeepestSubmodule = 8;
inline constexpr qsizetype kMostSubmoduleMounts = 1024;
// The repository's folder read-only over a folder the container already mounts writable, and
// the ".git" file of each of its checkouts there: the agents work in its checkouts' files, and
// the host commits their work.
void protectRepository(QList<ContainerSpec::Mount> &mounts, const QString &projectRoot);

} // namespace GuestGitMounts
} // namespace kelvane
