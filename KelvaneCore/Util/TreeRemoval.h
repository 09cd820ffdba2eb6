#pragma once

#include "Base/Result.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace kelvane {

// The one removal of a folder tree a guest may have written (an agent home, a worktree, anything
// a container was given): nothing in it is followed, a link is removed as a link wherever it is
// (the top included), a folder is emptied only through a descriptor opened with O_NOFOLLOW that
// still names the entry looked at, and another file system mounted inside is not entered (its
// folder then stays, and so the tree). Qt's removeRecursively and std::filesystem::remove_all
// empty the folder a link at the top names. Names are bytes. Blocking: for the blocking pool.
namespace TreeRemoval {

// Removes the entry at path: a file or link alone, a folder with everything in it. The folders
// above its last component are the caller's choice and may be links. Nothing there is success.
[[nodiscard]] Result<> remove(const QString &path);

// The same for the entry of that name in the folder of a descriptor the caller keeps; a failure
// names it as shown (the name itself when empty).
[[nodiscard]] Result<> removeAt(int folder, const QByteArray &name, const QString &shown = QString());

} // namespace TreeRemoval
} // namespace kelvane
