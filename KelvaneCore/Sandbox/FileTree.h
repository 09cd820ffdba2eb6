#pragma once

#include <QtCore/QString>

namespace kelvane::FileTree {

// Copies the folder tree source to target (which must not exist), keeping links, hard links,
// modes, times and, as root, owners; files are cloned where the file system can. The reason on
// failure, empty on success. Blocking.
[[nodiscard]] QString copyTree(const QString &source, const QString &target);

} // namespace kelvane::FileTree
