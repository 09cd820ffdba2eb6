#pragma once

#include "Base/Error.h"
#include "Worktrees/Worktree.h"

#include <QtCore/QByteArrayList>
#include <QtCore/QHash>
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
// the user would as well. Paths below the worktree are the bytes of their names (a name need
// not be UTF-8), "/"-separated; texts show them with Gitlinks::shown. Blocking: file system
// work only.
namespace GuestRepositories {

// Whether the ".git" in the worktree's folder is this computer's checkout of a submodule,
// reached through no link: a file of this computer's user naming a folder in the repository's
// own "modules", or a folder of this user's (the repository cloned in place, or by old git)
// that vouchForEmbedded recorded.
[[nodiscard]] bool isHostSubmodule(const QString &workTree, const QByteArray &folder, const QString &gitDir,
                                   const QString &commonDir);
// Records the ".git" at the worktree's folder as the user's own when it is a folder of this
// computer's user, and says whether it is: called where no guest has written yet, before a
// container starts. The record, in the repository's "info" folder (which no guest writes),
// names the folder by file system, inode and birth, so a ".git" made in its place later is
// not taken for it.
bool vouchForEmbedded(const QString &workTree, const QByteArray &folder, const QString &commonDir);

// The repositories in a checkout other than its own, from one look at its files. Paths are
// relative to the checkout's top.
struct Nested final
{
    QSet<QByteArray> gitlinks; // the submodules the branch (and the index) record
    // Folders holding this computer's checkout of a submodule: one of the gitlinks
    // isHostSubmodule vouches for, or, below such a checkout, one naming a folder in that
    // checkout's own "modules". By folder, its git folder.
    QHash<QByteArray, QString> host;
    QByteArrayList foreign; // folders holding a ".git" the host cannot vouch for
    // Not looked into: folders too deep or that cannot be opened, and paths reached through a
    // link; whatever they hold is taken as foreign.
    QByteArrayList unexplored;

    // Whether git handed the path would work in, or take in, a repository other than the
    // checkout's: the path is at or below a gitlink, a folder holding a ".git" or one not
    // looked into, or it is a folder holding a foreign repository or one not looked into.
    [[nodiscard]] bool reaches(const QByteArray &path) const;
    // What a sandboxed chat's commit leaves out: the gitlinks when asked, the foreign
    // repositories and the folders not looked into.
    [[nodiscard]] QByteArrayList keptOut(bool gitlinksToo) const;
    [[nodiscard]] bool isEmpty() const { return foreign.isEmpty() && unexplored.isEmpty(); }
};

// The whole checkout.
[[nodiscard]] Nested look(const QString &workTree, const QString &gitDir, const QString &commonDir,
                          const QSet<QByteArray> &gitlinks);
// Only what git would meet given the paths: the folders from the top down to each path, and
// everything below a path that is a folder.
[[nodiscard]] Nested lookAt(const QString &workTree, const QString &gitDir, const QString &commonDir,
                            const QSet<QByteArray> &gitlinks, const QByteArrayList &paths);

// The paths as pathspecs git takes from the top of the checkout, each as its bytes are:
// naming them, or leaving them out of what a command takes (for PathspecFile).
enum class Pathspec { naming, excluding };
[[nodiscard]] QByteArrayList pathspecs(const QByteArrayList &paths, Pathspec kind);

// What the set-aside did with each repository, by its folder as text (Gitlinks::shown).
struct SetAside final
{
    QStringList moved;  // its ".git" renamed into the set-aside folder
    QStringList copied; // its ".git" copied there (links as links) and then removed
    // Left as they are and kept out of every commit: a folder not looked into, or a ".git" that
    // could be neither moved nor copied (with why, by folder).
    QStringList left;
    QHash<QString, QString> why;
    [[nodiscard]] bool isEmpty() const { return moved.isEmpty() && copied.isEmpty() && left.isEmpty(); }
    [[nodiscard]] QStringList all() const { return moved + copied + left; }
};

// Moves the ".git" of each foreign repository into setAside, out of every worktree; where it
// cannot be renamed there (another file system), copies it and then removes it. Nothing is
// deleted that is not kept there, and a folder not looked into stays where it is.
[[nodiscard]] SetAside setAside(const QString &workTree, const Nested &nested, const QString &setAside);

// Where a chat's set-aside repositories go: a folder in the chat's own.
[[nodiscard]] QString setAsideFolder(const QString &chatFolder);
// The name a folder's ".git" gets there: text, whatever the folder's bytes.
[[nodiscard]] QString setAsideName(const QByteArray &folder);

// What the chat's transcript says of them.
[[nodiscard]] QString noteText(const SetAside &done, const QString &setAside);
// What it says of the paths a landing left out of a commit.
[[nodiscard]] QString leftOutText(const QStringList &paths);
// What it says of what a sandboxed chat's commit left out.
[[nodiscard]] QString finalizeText(const FinalizeOutcome &outcome);

} // namespace GuestRepositories
} // namespace kelvane
