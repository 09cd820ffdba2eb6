#pragma once

#include "Git/GitLocation.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// What a chat's work-in-progress commit cannot hold: the files git ignores in its worktree (an
// .env, build output, a nested clone), kept in an archive beside its transcript while the
// worktree is reclaimed, and unpacked when the worktree is made again. Each call blocks: run it
// on the thread pool.
namespace IgnoredFilesArchive {

inline constexpr qint64 kLargestKeptBytes = qint64(50) * 1024 * 1024;

struct Kept
{
    bool ok = false;       // nothing to keep, or kept in the archive: the worktree may go
    qint64 bytes = 0;      // what the ignored files and nested repositories total
    QString reason;        // why the worktree must stay, when not ok
};

// The archive of a chat whose transcript lies at transcriptPath.
[[nodiscard]] QString pathFor(const QString &transcriptPath);
// Worktree-relative entries git ignores there, folders as one entry, and untracked folders that
// are repositories of their own.
[[nodiscard]] QStringList entriesToKeep(const GitLocation &worktree, QString *error);
// Writes the archive (replacing an earlier one of the chat); above the limit nothing is written.
[[nodiscard]] Kept keep(const GitLocation &worktree, const QString &archive, qint64 limit = kLargestKeptBytes);
// Unpacks into the worktree without replacing anything there, then removes the archive. The
// error text, if any; the archive stays then.
[[nodiscard]] std::optional<QString> unpack(const QString &archive, const QString &worktree);

} // namespace IgnoredFilesArchive

} // namespace kelvane
