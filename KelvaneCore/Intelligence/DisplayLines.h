#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// Text helpers of the tool-call display lines: list clipping, path shortening against the
// chat's worktree, and punctuation. The worktree root is optional; absent and empty both mean
// no root.
namespace DisplayLines {

// The first four items, trailing full stops removed, joined with ", ", then " +n more".
[[nodiscard]] QString clipList(const QStringList &items);
// Up to four paths; neighbouring paths of one folder share it ("a.py, b.py from src/"),
// groups joined with "; ", then " +n more".
[[nodiscard]] QString mergeFilePaths(const QStringList &paths);
// The path relative to the root when it lies inside it (also through the root's resolved
// symbolic links), else its last component.
[[nodiscard]] QString displayPath(const QString &path, const std::optional<QString> &root);
// The text with every "<root>/" (and "<resolved root>/") removed.
[[nodiscard]] QString relativizePaths(const QString &text, const std::optional<QString> &root);

struct FilePathBody
{
    QString verb;
    QString paths;
    friend bool operator==(const FilePathBody &, const FilePathBody &) = default;
};
// The verb ("Read, Edited", "Read, Wrote", "Read", "Wrote", "Edited") and the path list of a
// file line; absent for other lines and for an empty path list.
[[nodiscard]] std::optional<FilePathBody> filePathBody(const QString &line);
// Trimmed, with "." appended unless it already ends in ".", "!", "?" or "…".
[[nodiscard]] QString terminated(const QString &text);

// The last component of a path and its folder part ("" for a bare name).
[[nodiscard]] QString lastPathComponent(const QString &path);
[[nodiscard]] QString directoryPart(const QString &path);

} // namespace DisplayLines
} // namespace kelvane
