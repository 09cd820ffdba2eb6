#pragma once

#include "Base/Error.h"

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// The agent's commits add or change a submodule: git on this computer would enter the folder,
// and run what the repository there configures. Paths are relative to the worktree.
class GuestSubmoduleRefused final : public Error
{
public:
    explicit GuestSubmoduleRefused(QStringList paths);
    [[nodiscard]] const QStringList &paths() const { return m_paths; }
    [[nodiscard]] QString description() const override;
    [[nodiscard]] QString userText() const override;

private:
    QStringList m_paths;
};

// Repositories in a sandboxed agent's worktree other than its own: git would enter one at a
// submodule's path (status, diff, add) and run its configuration, and a plain git status by
// the user would as well. Blocking: file system work only.
namespace GuestRepositories {

// The gitlink paths in "git ls-tree -r -z" or "git diff-tree -r -z" output.
[[nodiscard]] QSet<QString> gitlinksInTree(const QByteArray &lsTree);
// The paths whose new mode in "git diff-tree -r -z --no-renames" output is a gitlink.
[[nodiscard]] QStringList gitlinksAddedOrChanged(const QByteArray &diffTree);

// Whether the ".git" in the worktree's folder is this computer's checkout of a submodule: a
// file of this computer's user, reached through no link, naming a folder in the repository's
// own "modules".
[[nodiscard]] bool isHostSubmodule(const QString &workTree, const QString &folder, const QString &gitDir,
                                   const QString &commonDir);

// The folders below the worktree holding a ".git" the host cannot vouch for: only a submodule
// path the branch has, holding a file of this computer's user that names a folder in the
// repository's own "modules", is the host's. Also the folders too deep to look into.
[[nodiscard]] QStringList foreignRepositories(const QString &workTree, const QString &gitDir, const QString &commonDir,
                                              const QSet<QString> &gitlinks);

// Of the paths to stage (relative to the worktree), those git would take into a repository in
// a subfolder: at or below one of the gitlinks, in a folder holding a ".git" (or reached through
// a link), or a folder holding one the host cannot vouch for, as foreignRepositories has it.
[[nodiscard]] QStringList intoRepositories(const QString &workTree, const QString &gitDir, const QString &commonDir,
                                           const QSet<QString> &gitlinks, const QStringList &paths);

// Moves each such ".git" (a folder too deep to look into whole) into setAside, out of every
// worktree; removed where it cannot be moved there. The folders it was in.
[[nodiscard]] QStringList setAside(const QString &workTree, const QStringList &folders, const QString &setAside);

// Where a chat's set-aside repositories go: a folder in the chat's own.
[[nodiscard]] QString setAsideFolder(const QString &chatFolder);

// What the chat's transcript says of them.
[[nodiscard]] QString noteText(const QStringList &folders, const QString &setAside);
// What it says of the paths intoRepositories left out of a commit.
[[nodiscard]] QString leftOutText(const QStringList &paths);

} // namespace GuestRepositories
} // namespace kelvane
