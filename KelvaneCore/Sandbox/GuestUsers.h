#pragma once

#include "Base/Result.h"
#include "Sandbox/ContainerSpec.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <sys/types.h>

namespace kelvane {

// The guest users of a shared container's agents: each chat's agent runs as a user of its own,
// so that no chat's process reads another chat's agent home or MCP configuration, or acts on
// its processes. Every agent user is also in one group, which a container of one chat's own
// gives write access to its work folders through their ACLs; in a shared container each chat's
// user is given its own checkout by name instead. The containers' user
// namespace maps the group and the agent users to the same ids on this computer, so ACLs, the
// owners of what agents write and the relay's view of a connection's user hold on both sides:
// the range lies far above any account's.
class GuestUsers final
{
public:
    GuestUsers() = delete;

    // The group of every agent user; no account of this computer has it.
    static constexpr qint64 kSharedGroup = 1'600'000'000;
    // The agents' group and users, from kSharedGroup on: the ids a container maps as themselves.
    static constexpr qint64 kRange = 1'000'000;
    // A container's root (user and group) as this computer sees it when this process runs as
    // root: below the agents' range and no account's, so what the guest's root makes belongs to
    // nobody here, and no file of this computer is its own.
    static constexpr qint64 kGuestRoot = kSharedGroup - 1;

    [[nodiscard]] static bool isAgentUser(qint64 uid) { return uid > kSharedGroup && uid < kSharedGroup + kRange; }
    // The agent user of a chat: the same for the chat while this process runs, never another
    // chat's. Its own group has the same number.
    [[nodiscard]] static qint64 userFor(const QString &chat);

    // The folder and everything below it (links are left as they are, never followed) made
    // owned by uid:gid. Entries that cannot be changed are passed over.
    static void handOver(const QString &folder, uid_t uid, gid_t gid);
    // Gives the agents' group read and write access to the folder and everything below it,
    // and, through the folders' default ACLs, to what is made there later. Links are never
    // followed, and nothing named ".git" is entered or changed: a repository's own files stay
    // as the user had them. Fails when the file system has no ACLs. A folder not made yet is
    // left to be made later.
    [[nodiscard]] static Result<> shareWithAgents(const QString &folder);
    // One chat's share of a shared container's work folders (the Control folder, a worktree base
    // outside it): no agent writes them through the agents' group any more, also where earlier
    // runs opened them, nor through a user's entry that no call of this process made (agent
    // users are numbered afresh at every start), and the chat's checkout is writable to its
    // user, through the default ACLs also what is made there later: alone in its own worktree,
    // beside the other chats that work there in one they share (a trunk, whose locks
    // arbitrate). Folders within the
    // checkout that hold a checkout of their own (other chats' worktrees, a trunk) are left out;
    // links are never followed and nothing named ".git" is entered or changed. Fails when the
    // checkout's file system has no ACLs.
    [[nodiscard]] static Result<> shareCheckout(const QStringList &workFolders, const QString &checkout, uid_t uid,
                                                bool alone);
    // shareWithAgents() and shareCheckout() for uid (not alone) for the host side of every
    // writable mount but the one at home, which is handed over to uid:gid alone (0700). The first
    // failure is returned.
    [[nodiscard]] static Result<> shareMounts(const QList<ContainerSpec::Mount> &mounts, const QString &home, uid_t uid,
                                              gid_t gid);
    // Rootless with subordinate ids, where this user cannot hand anything over: the guest's id
    // (as this computer sees it) gets read and write access to the host side of every writable
    // mount, its home too, and the user keeps the same to what the guest makes there, through
    // the folders' default ACLs. As shareCheckout(): links never followed, nothing named ".git"
    // entered or changed. Fails when a folder's file system has no ACLs.
    [[nodiscard]] static Result<> shareMountsWithGuest(const QList<ContainerSpec::Mount> &mounts, uid_t guest, uid_t user);
};

} // namespace kelvane
