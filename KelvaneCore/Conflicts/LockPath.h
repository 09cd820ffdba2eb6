#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane::LockPath {

// A repository-relative path in the form locks compare: space separators and tabs (not line
// breaks) trimmed, then every leading "./", every leading "/" and every trailing "/" removed;
// last, "." segments and empty ones are dropped and ".." takes back the segment before it, so
// one file has one name; again until nothing changes, so a normalised path normalises to
// itself. A path that climbs above the root comes out empty, as does a blank one.
[[nodiscard]] QString normalize(const QString &path);

// Each path normalised; the empty results dropped and repeats collapsed.
[[nodiscard]] QSet<QString> normalizeAll(const QStringList &paths);

// Whether the "/"-separated components of the shorter path are the first components of the
// longer, compared whole ("src/a" does not overlap "src/ab"). An empty path overlaps nothing.
[[nodiscard]] bool overlaps(QStringView a, QStringView b);

} // namespace kelvane::LockPath
