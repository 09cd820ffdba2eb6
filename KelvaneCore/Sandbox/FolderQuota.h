#pragma once

// A size bound on a folder a guest writes that is shared with this computer (a worktree, a
// guest repository, an agent home): the file system's project quota. The folder and what it
// holds get a project ID of their own (new entries inherit it), and the project a hard block
// limit. Only where the kernel has quotas and the file system was mounted with project quotas
// (ext4's prjquota, xfs's pquota); elsewhere the disk floor's watch is all there is.
//
// The bound lasts while the chat's container stands: each start sets it again (what the folder
// holds then, plus the headroom), and the container's removal takes the limit off. A limit it did
// not set is never changed: a folder that carries a project ID it did not give (an
// administrator's, or one inherited from a folder above) is left unbounded.
//
// Blocks (a walk over the folder the first time): run on the blocking pool. Root only.

#include <QtCore/QLatin1StringView>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

class FolderQuota final
{
public:
    // Why a folder is unbounded where this process does not run as root.
    static constexpr QLatin1StringView kNeedsRoot{"only root can give them one, and Kelvane runs as your user"};

    // Bounds the folder's project to what it holds now plus headroomBytes. nullopt when the
    // bound is set; else why it is not ("project quotas are not enabled on …", or the folder
    // carries a project ID that is not this one's).
    [[nodiscard]] static std::optional<QString> bound(const QString &folder, quint64 headroomBytes);
    // Takes off the limit bound() set on the folder's project; a project it did not give the
    // folder is left alone. Its files keep the project ID.
    static void unbound(const QString &folder);
    // The folder's project ID, 0 when it has none (or it cannot be read).
    [[nodiscard]] static quint32 projectOf(const QString &folder);
    // The project ID bound() gives the folder: one of its own, away from the small IDs an
    // administrator hands out by hand.
    [[nodiscard]] static quint32 projectFor(const QString &folder);
};

} // namespace kelvane
