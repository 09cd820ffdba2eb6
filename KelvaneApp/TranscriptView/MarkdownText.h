#pragma once

// The Markdown of transcript texts: a small line-oriented block parser of our own (fences,
// pipe tables, runs of ordinary lines) and, inside a line, inline Markdown (emphasis, code,
// links) turned into Qt rich text. Every run of the source is HTML-escaped, so agent text can
// never become markup; only http, https and mailto links become anchors.
//
// Both parses are memoised process-wide (bounded caches, safe from any thread): a streaming
// reply is parsed again with every change, and its unchanged lines still hit the inline cache.

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

struct MarkdownBlock final
{
    enum class Kind { code, text, table };

    Kind kind = Kind::text;
    QString text;           // code: the lines between the fences; text: trimmed, never empty
    QList<QStringList> rows; // table: header row first; rows may differ in length

    friend bool operator==(const MarkdownBlock &, const MarkdownBlock &) = default;
};

namespace MarkdownText {

inline constexpr int kBlockCacheLimit = 2048;
inline constexpr int kInlineCacheLimit = 16384;

[[nodiscard]] QList<MarkdownBlock> parse(const QString &source);
[[nodiscard]] QList<MarkdownBlock> parseUncached(const QString &source);

// Spaces, tabs and the other space separators; line breaks stay.
[[nodiscard]] QString trimHorizontal(QStringView text);
[[nodiscard]] QStringList tableCells(QStringView line);
[[nodiscard]] bool isSeparatorRow(QStringView line);
// The item text of a "- ", "* ", "+ " or "12. " line (given trimmed); absent otherwise.
[[nodiscard]] std::optional<QString> bulletContent(const QString &trimmed);

// One line of a text block as drawn.
struct Line final
{
    enum class Kind { spacer, heading1, heading2, heading3, bullet, plain };
    Kind kind = Kind::plain;
    QString html; // inline rich text of what the line shows (empty for a spacer)
    friend bool operator==(const Line &, const Line &) = default;
};
[[nodiscard]] QString rawValue(Line::Kind kind);
[[nodiscard]] Line line(const QString &line);
[[nodiscard]] QList<Line> lines(const MarkdownBlock &textBlock);

// Inline Markdown as Qt rich text (cached). White space is kept; a text the parser refuses
// comes back as escaped plain text, and is cached like a parsed one.
[[nodiscard]] QString inlineHtml(const QString &text);
[[nodiscard]] QString inlineHtmlUncached(const QString &text, bool *parsed = nullptr);
// The text escaped for rich text, white space kept.
[[nodiscard]] QString plainHtml(const QString &text);

// Cache misses since start: each miss is one real parse.
struct CacheCounters
{
    qint64 blockParses = 0;
    qint64 inlineParses = 0;
};
[[nodiscard]] CacheCounters cacheCounters();
// Tests only: forget every cached entry.
void clearCaches();

} // namespace MarkdownText
} // namespace kelvane
