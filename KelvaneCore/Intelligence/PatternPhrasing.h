#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <limits>
#include <optional>

namespace kelvane {

// Plain-word phrasing of search (regular expression) and glob patterns for summary lines:
// "TODO|FIXME|XXX" reads "TODO, FIXME, or XXX", "src/**/*.{ts,tsx}" reads
// "all TypeScript files in src". Patterns that are not understood come back as given, cut.
// Limits count user-perceived characters; a cut never adds a mark.
namespace PatternPhrasing {

inline constexpr qsizetype kUnboundedLimit = std::numeric_limits<qsizetype>::max();

// The pattern split at each "|" outside bracket classes and parentheses; escapes are kept.
[[nodiscard]] QStringList topLevelAlternatives(const QString &pattern);
// "a", "a or b", "a, b, or c".
[[nodiscard]] QString orList(const QStringList &items);
[[nodiscard]] QString naturalizeSearchPattern(const QString &pattern, qsizetype limit);
// "TypeScript files" for "*.ts"; absent when the segment is not "*" or "*.<ext>"/"*.{...}".
[[nodiscard]] std::optional<QString> globFileNoun(const QString &segment);
[[nodiscard]] QString naturalizeGlobPattern(const QString &pattern, qsizetype limit);

} // namespace PatternPhrasing
} // namespace kelvane
