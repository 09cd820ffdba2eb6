#pragma once

// A size bound on a folder a guest writes that is shared with this computer (a worktree, a
// guest repository, an agent home): the file system's project quota. The folder and what it
// holds get a project ID of their own (new entries inherit it), and the project a hard block
// limit. Only where the kernel has quotas and the file system was mounted with project quotas
// (ext4's prjquota, xfs's pquota); elsewhere the disk floor's watch is all there is.
//
// Blocks (a walk over the folder the first time): run on the blocking pool. Root only.

#include <QtCore/QString>

#include <optional>

namespace kelvane {

class FolderQuota final
{
public:
    // Bounds the folder's project to what it holds now plus headroomBytes. nullopt when the
    // bound is set; else why it cannot be ("project quotas are not enabled on …").
    [[nodiscard]] static std::optional<QString> bound(const QString &folder, quint64 headroomBytes);
    // The folder's project ID, 0 when it has none (or it cannot be read).
    [[nodiscard]] static quint32 projectOf(const QString &folder);
};

} // namespace kelvane
