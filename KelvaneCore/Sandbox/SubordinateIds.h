#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

#include <sys/types.h>

namespace kelvane {

// A user's subordinate ids (/etc/subuid, /etc/subgid), which newuidmap and newgidmap of the
// uidmap package let it map into a user namespace of its own: rootless, the guest runs as one of
// them, not as the user, so what it makes and runs is not the user's (git's ownership check
// refuses its repositories, its processes count against an id of their own).
struct SubordinateIds final
{
    uint uidStart = 0;
    uint uidCount = 0;
    uint gidStart = 0;
    uint gidCount = 0;

    static constexpr uint kFewest = 1;
    // Rootless with subordinate ids, the container's user and group of the guest's processes,
    // mapped to the first subordinate ids; root inside stays this user, which runc needs to set
    // the container up and only its init runs as.
    static constexpr uint kRootlessGuest = 1000;

    // The user's first range in each file's text ("name-or-uid:start:count" lines), by the
    // user's name or number; none when either file has none of at least kFewest ids.
    [[nodiscard]] static std::optional<SubordinateIds> parse(const QByteArray &subuid, const QByteArray &subgid,
                                                             uid_t uid, gid_t gid, const QString &userName,
                                                             const QString &groupName);
    // This process's user's, when newuidmap and newgidmap are installed too.
    [[nodiscard]] static std::optional<SubordinateIds> ofCurrentUser();
    // Why the current user has none, in words, for the settings; empty when it has them.
    [[nodiscard]] static QString missingReason();
};

} // namespace kelvane
