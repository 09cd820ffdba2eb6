#pragma once

#include <QtCore/QString>

namespace kelvane {

// Path text helpers shared by the records and the file-system code.
namespace FilePaths {

// base + "/" + component with exactly one separator, whatever base ends with.
[[nodiscard]] QString appendingComponent(const QString &base, const QString &component);

// The last component, ignoring trailing separators; "/" for the root, empty for "".
[[nodiscard]] QString lastComponent(const QString &path);

// "~" and "~/…" against the home folder; any other path unchanged.
[[nodiscard]] QString expandingHome(const QString &path);

// The path made absolute (against the working folder) with every symbolic link resolved.
// Unlike realpath() and QFileInfo::canonicalFilePath() it also answers for a path that does
// not exist (yet): the longest existing prefix is resolved and the rest appended unchanged,
// with "." and ".." folded. Never fails; consults the file system on every call.
[[nodiscard]] QString resolvingSymlinks(const QString &path);

} // namespace FilePaths
} // namespace kelvane
