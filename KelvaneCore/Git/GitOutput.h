#pragma once

#include <QtCore/QByteArrayList>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>

namespace kelvane {

// Readers of git's porcelain and line listings. Pure functions; malformed lines are skipped,
// never an error.
namespace GitOutput {

// The pieces between line feeds, empty pieces dropped.
[[nodiscard]] QStringList lines(const QString &text);
// A decimal count field; 0 for anything else (numstat's "-" of a binary file).
[[nodiscard]] qint64 decimalOrZero(const QString &field);

// "worktree list --porcelain" as branch name (without "refs/heads/") to checkout path, paths
// as git prints them; detached checkouts contribute nothing.
[[nodiscard]] QHash<QString, QString> parseWorktreeBranches(const QString &listing);
// The resolved paths of every checkout in the listing except the excluded one.
[[nodiscard]] QSet<QString> parseWorktreeList(const QString &listing, const QString &excluding);
// The paths of a "status --porcelain -z" listing read untrimmed, in its order, both ends of a
// rename or copy; ignored files left out.
[[nodiscard]] QStringList statusPaths(const QString &listing);
// The same as the bytes git wrote: a name need not be UTF-8.
[[nodiscard]] QByteArrayList statusPaths(const QByteArray &listing);

// Line counts of one numstat entry; a binary file counts 0 and 0.
struct LineCounts
{
    qint64 added = 0;
    qint64 removed = 0;
    friend bool operator==(const LineCounts &, const LineCounts &) = default;
};

// The letters of a name-status listing that are read.
enum class Change { added, modified, deleted, renamed, copied };

// One line of a name-status listing.
struct NameStatusEntry
{
    Change change = Change::modified;
    QString path; // for a rename or copy, the new path
    std::optional<QString> oldPath;
    friend bool operator==(const NameStatusEntry &, const NameStatusEntry &) = default;
};

// "added<TAB>removed<TAB>path" lines; the path field keeps further tabs. Lines with fewer
// than two tabs are skipped, a later line for the same path replaces an earlier one. Paths
// that git had to quote are unquoted; a rename keeps git's "old => new" notation as its key.
[[nodiscard]] QHash<QString, LineCounts> parseNumstat(const QString &text);
// Letters A, M, D (one path) and R, C with a score (old path, new path); others skipped.
[[nodiscard]] QList<NameStatusEntry> parseNameStatus(const QString &text);

// The old and new path that a numstat key in git's rename notation names ("a => b",
// "src/{a.c => b.c}", "{src => lib}/x.c", "\"q\\\"1\" => \"q\\\"2\""); absent for any
// other key.
[[nodiscard]] std::optional<std::pair<QString, QString>> renameNotationPaths(const QString &key);
// A path as git prints it in line listings: C-quoted forms ("a\tb", "x\"y", octal bytes)
// are unquoted, everything else is returned unchanged.
[[nodiscard]] QString unquotedPath(const QString &printed);
// Reads a C-quoted string that starts at text[0]; the unquoted text and the index after its
// closing quote, or absent when the form is broken.
[[nodiscard]] std::optional<std::pair<QString, qsizetype>> readQuoted(const QString &text);

} // namespace GitOutput

} // namespace kelvane
