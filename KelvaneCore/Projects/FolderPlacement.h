#pragma once

#include <QtCore/QString>

#include <optional>

namespace kelvane {

// Putting a finished copy at its final name without ever replacing what appeared there
// meanwhile, and making the new name durable.
namespace FolderPlacement {

// A rename that refuses an existing destination; where the file system has no such rename
// (NFS, some FUSE), the destination is created empty and exclusively first and the copy renamed
// over that folder of its own. The parent folder is synced afterwards. The error text, if any.
[[nodiscard]] std::optional<QString> placeWithoutReplacing(const QString &from, const QString &to);
// The fallback on its own.
[[nodiscard]] std::optional<QString> placeOverOwnEmptyFolder(const QString &from, const QString &to);
// fsync of the folder holding path, so that a rename there survives a power loss.
void syncParentOf(const QString &path);

} // namespace FolderPlacement

} // namespace kelvane
