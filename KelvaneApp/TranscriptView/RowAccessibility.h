#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace kelvane {

// What a screen reader hears of a transcript row: the words the row shows, and its kind in words.
namespace RowAccessibility {

// The row's visible text from its presented facts; a reply's and a thought's text is the one it
// streams (kept apart from the facts).
[[nodiscard]] QString text(const QVariantMap &row, const QString &streamedText);

// Markdown as the words it shows: headings' and bullets' marks, emphasis, code ticks and link
// targets left out, line by line. Cheap enough for every delta of a streaming reply.
[[nodiscard]] QString plainWords(const QString &markdown);

// "Reply", "Your message", "Tool call", …; empty for a row that draws nothing.
[[nodiscard]] QString kindName(const QString &rowKind);

} // namespace RowAccessibility
} // namespace kelvane
