#pragma once

#include <QtCore/QString>

#include <optional>

namespace kelvane {

// Where one checkout's git lives, as the application knows it. Git is told these folders
// instead of finding them from the checkout: a linked worktree's ".git" file and its admin
// folder's "commondir" are files an agent can write, and a repository they lead to runs
// whatever its configuration names.
struct GitLocation final
{
    QString workTree;
    QString gitDir;    // the main checkout's .git folder, or a linked worktree's admin folder
    QString commonDir; // the repository's own folder; gitDir itself for the main checkout

    [[nodiscard]] bool isLinked() const { return gitDir != commonDir; }

    // The user's own checkout (or the checkout a project names): its .git folder, or the
    // folders its .git file names. Empty when there is neither.
    [[nodiscard]] static std::optional<GitLocation> ofMainCheckout(const QString &root);
    // A linked worktree whose admin folder was recorded when it was made; the repository is
    // the folder that holds the admin folder's "worktrees" folder.
    [[nodiscard]] static GitLocation ofLinkedWorktree(const QString &workTree, const QString &adminFolder);
    // A linked worktree as its own ".git" file names it, believed as written: only for a
    // worktree whose project is not known.
    [[nodiscard]] static std::optional<GitLocation> fromGitFile(const QString &workTree);
    // A linked worktree of the repository at commonDir: the admin folder whose "gitdir" names
    // workTree's ".git". Empty when no admin folder (or more than one) does.
    [[nodiscard]] static std::optional<GitLocation> findLinkedWorktree(const QString &commonDir, const QString &workTree);

    // What no longer matches: a linked worktree's admin folder whose "commondir" names another
    // repository or whose "gitdir" names another checkout, or a ".git" file in the checkout that
    // names another admin folder. Empty when all agree (and always for the main checkout, or a
    // checkout whose folder is gone).
    [[nodiscard]] std::optional<QString> mismatch() const;

    friend bool operator==(const GitLocation &, const GitLocation &) = default;
};

} // namespace kelvane
