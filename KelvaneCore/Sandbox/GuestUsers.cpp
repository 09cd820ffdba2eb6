#include "Sandbox/GuestUsers.h"

#include <QtCore/QFile>
#include <QtCore/QHash>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace kelvane {

namespace {

// Deeper than any work tree; a deeper one is left as it is.
constexpr int kDeepest = 256;

// The kernel's POSIX ACL extended attribute: a version word, then entries sorted by tag and id.
constexpr uint32_t kAclVersion = 2;
enum AclTag : uint16_t { userObj = 0x01, user = 0x02, groupObj = 0x04, group = 0x08, mask = 0x10, other = 0x20 };
constexpr uint32_t kNoID = 0xFFFFFFFF;
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

struct AclEntry
{
    uint16_t tag = 0;
    uint16_t perm = 0;
    uint32_t id = kNoID;
};

// The entry's ACL, or the one its permission bits stand for when it has none.
std::vector<AclEntry> aclOf(int fd, const char *name, mode_t mode, bool &unsupported)
{
    uint8_t buffer[4 + 8 * 64];
    const ssize_t size = ::fgetxattr(fd, name, buffer, sizeof buffer);
    if (size < 0 && (errno == EOPNOTSUPP || errno == ENOTSUP))
        unsupported = true;
    std::vector<AclEntry> entries;
    uint32_t version = 0;
    if (size >= 4)
        std::memcpy(&version, buffer, 4);
    if (size >= 4 && version == kAclVersion && (size - 4) % 8 == 0) {
        for (ssize_t at = 4; at < size; at += 8) {
            AclEntry entry;
            std::memcpy(&entry.tag, buffer + at, 2);
            std::memcpy(&entry.perm, buffer + at + 2, 2);
            std::memcpy(&entry.id, buffer + at + 4, 4);
            entries.push_back(entry);
        }
        return entries;
    }
    return {{userObj, uint16_t((mode >> 6) & 7), kNoID},
            {groupObj, uint16_t((mode >> 3) & 7), kNoID},
            {other, uint16_t(mode & 7), kNoID}};
}

// Adds the permissions for the named user or group, widening the mask to let them through but
// no other entry past what it let through before; false when the ACL already gave them.
bool grant(std::vector<AclEntry> &entries, uint16_t tag, uint32_t id, uint16_t perm)
{
    const auto named = std::find_if(entries.begin(), entries.end(),
                                    [tag, id](const AclEntry &e) { return e.tag == tag && e.id == id; });
    const auto masking = std::find_if(entries.begin(), entries.end(), [](const AclEntry &e) { return e.tag == mask; });
    const bool hadMask = masking != entries.end();
    if (named != entries.end() && (named->perm & perm) == perm && hadMask && (masking->perm & perm) == perm)
        return false;
    if (hadMask && (masking->perm & perm) != perm) {
        for (AclEntry &e : entries) {
            if ((e.tag == user || e.tag == groupObj || e.tag == group) && !(e.tag == tag && e.id == id))
                e.perm &= masking->perm;
        }
        masking->perm |= perm;
    }
    if (named != entries.end())
        named->perm |= perm;
    else
        entries.push_back({tag, perm, id});
    if (!hadMask) {
        // A new mask lets through what the group entries give, as setfacl computes it.
        uint16_t through = 0;
        for (const AclEntry &e : entries) {
            if (e.tag == user || e.tag == groupObj || e.tag == group)
                through |= e.perm;
        }
        entries.push_back({mask, through, kNoID});
    }
    std::sort(entries.begin(), entries.end(), [](const AclEntry &a, const AclEntry &b) {
        return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
    return true;
}

// Takes out the named entries that match; false when there were none.
template<class Match>
bool strip(std::vector<AclEntry> &entries, const Match &match)
{
    const auto end = std::remove_if(entries.begin(), entries.end(), match);
    if (end == entries.end())
        return false;
    entries.erase(end, entries.end());
    return true;
}

bool store(int fd, const char *name, const std::vector<AclEntry> &entries, bool &unsupported)
{
    std::vector<uint8_t> bytes(4 + 8 * entries.size());
    std::memcpy(bytes.data(), &kAclVersion, 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        std::memcpy(bytes.data() + 4 + 8 * i, &entries[i].tag, 2);
        std::memcpy(bytes.data() + 4 + 8 * i + 2, &entries[i].perm, 2);
        std::memcpy(bytes.data() + 4 + 8 * i + 4, &entries[i].id, 4);
    }
    if (::fsetxattr(fd, name, bytes.data(), bytes.size(), 0) == 0)
        return true;
    if (errno == EOPNOTSUPP || errno == ENOTSUP)
        unsupported = true;
    return false;
}

void share(int fd, const struct stat &info, bool &unsupported)
{
    const auto gid = uint32_t(GuestUsers::kSharedGroup);
    const bool folder = S_ISDIR(info.st_mode);
    const uint16_t perm = folder || (info.st_mode & S_IXUSR) ? 7 : 6;
    std::vector<AclEntry> access = aclOf(fd, kAccessAcl, info.st_mode, unsupported);
    if (grant(access, group, gid, perm))
        store(fd, kAccessAcl, access, unsupported);
    if (!folder)
        return;
    std::vector<AclEntry> inherited = aclOf(fd, kDefaultAcl, info.st_mode, unsupported);
    if (grant(inherited, group, gid, 7))
        store(fd, kDefaultAcl, inherited, unsupported);
}

bool isAgentsGroup(const AclEntry &e)
{
    return e.tag == group && e.id == uint32_t(GuestUsers::kSharedGroup);
}

// The checkouts (by device and inode of their folder) given to agent users since this process
// started, and to whom. Agent users are numbered afresh at every start, so an entry for one
// that no grant of this process made may name another chat's user now.
using Grants = std::map<std::pair<dev_t, ino_t>, std::set<uint32_t>>;
std::mutex g_grantsGuard;
Grants g_grants;

// What the agents' group was given, taken back, and every agent user's entry but allowed's, in
// the entry's access ACL and a folder's default one. An entry without an ACL has nothing to take
// back.
void withdraw(int fd, const struct stat &info, const std::set<uint32_t> *allowed)
{
    const auto others = [allowed](const AclEntry &e) {
        return isAgentsGroup(e)
               || (e.tag == user && GuestUsers::isAgentUser(e.id) && !(allowed && allowed->count(e.id)));
    };
    bool unsupported = false;
    uint8_t probe[4];
    if (::fgetxattr(fd, kAccessAcl, probe, 0) > 0) {
        std::vector<AclEntry> access = aclOf(fd, kAccessAcl, info.st_mode, unsupported);
        if (strip(access, others))
            store(fd, kAccessAcl, access, unsupported);
    }
    if (S_ISDIR(info.st_mode) && ::fgetxattr(fd, kDefaultAcl, probe, 0) > 0) {
        std::vector<AclEntry> inherited = aclOf(fd, kDefaultAcl, info.st_mode, unsupported);
        if (strip(inherited, others))
            store(fd, kDefaultAcl, inherited, unsupported);
    }
}

const std::set<uint32_t> *grantedIn(const Grants &grants, const struct stat &folder, const std::set<uint32_t> *outer)
{
    const auto found = grants.find({folder.st_dev, folder.st_ino});
    return found != grants.end() ? &found->second : outer;
}

// The agent user's read and write access, now and through the folders' default ACLs for what is
// made later; nothing through the agents' group, and with alone no other agent user's either.
void shareWithUser(int fd, const struct stat &info, uid_t uid, bool alone, bool &unsupported)
{
    const auto others = [uid, alone](const AclEntry &e) {
        return isAgentsGroup(e) || (alone && e.tag == user && GuestUsers::isAgentUser(e.id) && e.id != uint32_t(uid));
    };
    const bool folder = S_ISDIR(info.st_mode);
    const uint16_t perm = folder || (info.st_mode & S_IXUSR) ? 7 : 6;
    std::vector<AclEntry> access = aclOf(fd, kAccessAcl, info.st_mode, unsupported);
    const bool stripped = strip(access, others);
    if (grant(access, user, uint32_t(uid), perm) || stripped)
        store(fd, kAccessAcl, access, unsupported);
    if (!folder)
        return;
    std::vector<AclEntry> inherited = aclOf(fd, kDefaultAcl, info.st_mode, unsupported);
    const bool strippedInherited = strip(inherited, others);
    if (grant(inherited, user, uint32_t(uid), 7) || strippedInherited)
        store(fd, kDefaultAcl, inherited, unsupported);
}

// A folder that holds a checkout of its own (another chat's worktree, a trunk).
bool isCheckout(int folder)
{
    struct stat info
    {};
    return ::fstatat(folder, ".git", &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Calls visit(fd, stat) for the folder's entries below it, folders and files alike, each opened
// without following a link; folders are entered through the descriptor visited, unless visit
// returns false for them.
template<class Visit>
void walk(int folder, int depth, const Visit &visit)
{
    if (depth > kDeepest)
        return;
    const int listing = ::dup(folder);
    if (listing < 0)
        return;
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        // A repository's own files (objects, refs, index, configuration) are the host's: a
        // checkout's work is shared, never the git folder or file beside it.
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..") || !std::strcmp(name, ".git"))
            continue;
        struct stat info {};
        if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
            continue;
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (S_ISDIR(info.st_mode) ? O_DIRECTORY : 0);
        const int fd = ::openat(folder, name, flags);
        if (fd < 0)
            continue;
        // What was opened is what was looked at, not something put there since.
        if (::fstat(fd, &info) == 0 && (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode))) {
            if (visit(fd, info) && S_ISDIR(info.st_mode))
                walk(fd, depth + 1, visit);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

// withdraw() below a folder, each checkout given to agent users keeping theirs.
struct Withdrawal
{
    const Grants &grants;
    const std::set<uint32_t> *allowed;
    int depth;

    bool operator()(int fd, const struct stat &info) const
    {
        if (!S_ISDIR(info.st_mode)) {
            withdraw(fd, info, allowed);
            return true;
        }
        // Grants name checkouts by inode, which a folder made after a checkout's removal may
        // take over: a grant counts only for a checkout, any other folder is its parent's.
        const std::set<uint32_t> *granted = grantedIn(grants, info, nullptr);
        const std::set<uint32_t> *inside = granted && isCheckout(fd) ? granted : allowed;
        withdraw(fd, info, inside);
        walk(fd, depth + 1, Withdrawal{grants, inside, depth + 1});
        return false;
    }
};

int openFolder(const QString &folder)
{
    return ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

qint64 GuestUsers::userFor(const QString &chat)
{
    static std::mutex guard;
    static QHash<QString, qint64> users;
    static qint64 next = kSharedGroup + 1;
    const std::lock_guard lock(guard);
    if (const auto it = users.constFind(chat); it != users.cend())
        return *it;
    // Past the range the numbering starts again: by then the first chats' runs are long over.
    if (next >= kSharedGroup + kRange)
        next = kSharedGroup + 1;
    users.insert(chat, next);
    return next++;
}

void GuestUsers::handOver(const QString &folder, uid_t uid, gid_t gid)
{
    const int top = openFolder(folder);
    if (top < 0)
        return;
    std::ignore = ::fchown(top, uid, gid);
    walk(top, 0, [uid, gid](int fd, const struct stat &info) {
        if (info.st_uid != uid || info.st_gid != gid)
            std::ignore = ::fchown(fd, uid, gid);
        return true;
    });
    ::close(top);
}

Result<> GuestUsers::shareWithAgents(const QString &folder)
{
    const int top = openFolder(folder);
    // Nothing there yet: made later below a shared folder, it inherits the access.
    if (top < 0 && errno == ENOENT)
        return {};
    if (top < 0)
        return Result<>::failure(QStringLiteral("%1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    bool unsupported = false;
    struct stat info {};
    if (::fstat(top, &info) == 0)
        share(top, info, unsupported);
    if (!unsupported)
        walk(top, 0, [&unsupported](int fd, const struct stat &entry) {
            share(fd, entry, unsupported);
            return true;
        });
    ::close(top);
    if (unsupported)
        return Result<>::failure(
            QStringLiteral("%1 is on a file system without ACLs: the chats' agents could not share it").arg(folder));
    return {};
}

Result<> GuestUsers::shareCheckout(const QStringList &workFolders, const QString &checkout, uid_t uid, bool alone)
{
    const int top = checkout.isEmpty() ? -1 : openFolder(checkout);
    if (top < 0 && !checkout.isEmpty() && errno != ENOENT)
        return Result<>::failure(QStringLiteral("%1: %2").arg(checkout, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat info
    {};
    const bool known = top >= 0 && ::fstat(top, &info) == 0;
    Grants grants;
    {
        const std::lock_guard lock(g_grantsGuard);
        if (known) {
            std::set<uint32_t> &users = g_grants[{info.st_dev, info.st_ino}];
            if (alone)
                users.clear();
            users.insert(uint32_t(uid));
        }
        grants = g_grants;
    }
    for (const QString &folder : workFolders) {
        const int shared = openFolder(folder);
        if (shared < 0)
            continue;
        struct stat sharedInfo
        {};
        if (::fstat(shared, &sharedInfo) == 0) {
            const std::set<uint32_t> *allowed = grantedIn(grants, sharedInfo, nullptr);
            withdraw(shared, sharedInfo, allowed);
            walk(shared, 0, Withdrawal{grants, allowed, 0});
        }
        ::close(shared);
    }
    if (top < 0)
        return {};
    bool unsupported = false;
    if (known)
        shareWithUser(top, info, uid, alone, unsupported);
    if (!unsupported) {
        walk(top, 0, [&unsupported, uid, alone](int fd, const struct stat &entry) {
            if (S_ISDIR(entry.st_mode) && isCheckout(fd))
                return false;
            shareWithUser(fd, entry, uid, alone, unsupported);
            return true;
        });
    }
    ::close(top);
    if (unsupported)
        return Result<>::failure(
            QStringLiteral("%1 is on a file system without ACLs: the chat's agent could not write it").arg(checkout));
    return {};
}

Result<> GuestUsers::shareMounts(const QList<ContainerSpec::Mount> &mounts, const QString &home, uid_t uid, gid_t gid)
{
    for (const QString &folder : ContainerSpec::writableFolders(mounts)) {
        if (folder == home)
            continue;
        // By name too: a shared container's start, whose work folders may hold this one's,
        // takes back what the agents' group was given there but keeps what a chat's user was.
        if (const Result<> own = shareCheckout({}, folder, uid, false); !own)
            return own;
        if (const Result<> shared = shareWithAgents(folder); !shared)
            return shared;
    }
    handOver(home, uid, gid);
    if (::chmod(QFile::encodeName(home).constData(), 0700) != 0 && errno != ENOENT)
        return Result<>::failure(QStringLiteral("%1: %2").arg(home, QString::fromLocal8Bit(std::strerror(errno))));
    return {};
}

Result<> GuestUsers::shareMountsWithGuest(const QList<ContainerSpec::Mount> &mounts, uid_t guest, uid_t user)
{
    // Each writable mount, those within another too: a submodule bound writable in a worktree
    // holds a .git, where the sharing of the worktree stops.
    QStringList folders;
    for (const ContainerSpec::Mount &mount : mounts) {
        if (!mount.readOnly && !folders.contains(mount.host))
            folders << mount.host;
    }
    for (const QString &folder : std::as_const(folders)) {
        for (const uid_t uid : {guest, user}) {
            if (const Result<> shared = shareCheckout({}, folder, uid, false); !shared)
                return shared;
        }
    }
    return {};
}

} // namespace kelvane
