#pragma once

#include "Sandbox/ContainerSpec.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace kelvane {

// The binds that keep what a guest writes out of what the host's git reads and runs: the
// repository's configuration, hooks and info, the worktree's own git files, and every ref but
// the chats' branches reach the guest read-only. Paths are the host's, resolved.
namespace GuestGitMounts {

// A container of one chat: the project's checkout read-only, the chat's own worktree writable,
// and of the repository's folder what its commits write (objects, its branch ("kelvane/…")
// and its log, the worktree's admin folder). A chat that works in the checkout itself, or in a
// folder that is no worktree of it, gets the checkout and the worktree base writable as before,
// with the repository's files protected all the same.
void addChatCheckout(QList<ContainerSpec::Mount> &mounts, const QString &projectRoot, const QString &worktreeBase,
                     const QString &workdir, const QString &branch);
// Binds over a repository that lies in a folder the container already mounts writable.
void protectRepository(QList<ContainerSpec::Mount> &mounts, const QString &projectRoot);

} // namespace GuestGitMounts
} // namespace kelvane
