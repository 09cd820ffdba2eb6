#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// Model-free texts for to-dos, runs of shell commands and the trunk, and the checks a
// model-written line must pass before it is shown.
namespace SummaryTexts {

// "" for no texts, a short clause for one, "n ideas: a; b; c; +m more" for several.
[[nodiscard]] QString todoGist(const QStringList &texts);
// The first line, cut to 12 words, trimmed of surrounding spaces and punctuation.
[[nodiscard]] QString todoLine(const QString &text);
// "Ran " and the clipped list of the distinct non-blank summaries; "Ran" for none.
[[nodiscard]] QString joinBashSummaries(const QStringList &summaries);
// Adds the digest's goal (or chat, or first line) as a clause of at most 10 words to the
// running summary: six clauses at most, the rest counted in a trailing "+n more".
[[nodiscard]] QString foldTrunkSummary(const QString &previous, const QString &digest);
// True when the candidate only repeats the commands (ignoring case, punctuation and one
// leading word such as "Ran").
[[nodiscard]] bool echoesCommands(const QString &candidate, const QStringList &commands);
// True when the candidate shares a content word with the sources, or the sources have none.
[[nodiscard]] bool isGrounded(const QString &candidate, const QStringList &sources);

// Building blocks, exposed for the model-backed provider and for tests.
[[nodiscard]] QString clause(const QString &text);
[[nodiscard]] QString trunkClause(const QString &digest);
[[nodiscard]] QSet<QString> contentWords(const QString &text);

} // namespace SummaryTexts
} // namespace kelvane
