#pragma once

#include <QtCore/QString>

namespace kelvane::FileTree {

// Removes the entry (a folder with everything in it) named name in the folder dirFd without
// following symbolic links and without crossing into other mounts; folders without write
// permission are opened up first. False when something stayed. Blocking.
bool removeAt(int dirFd, const char *name);
// The same for a path; true when nothing is left there (also when nothing was there).
bool removePath(const QString &path);

// Copies the folder tree source to target (which must not exist), keeping links, hard links,
// modes, times and, as root, owners; files are cloned where the file system can. The reason on
// failure, empty on success. Blocking.
[[nodiscard]] QString copyTree(const QString &source, const QString &target);

} // namespace kelvane::FileTree
