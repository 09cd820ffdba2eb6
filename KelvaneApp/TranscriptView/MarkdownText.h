#pragma once

// The Markdown of transcript texts: a small line-oriented block parser of our own (fences,
// pipe tables, runs of ordinary lines) and, inside a line, inline Markdown (emphasis, code,
// links) turned into Qt rich text. Every run of the source is HTML-escaped, so agent text can
// never become markup; only the links a text's `Links` allows become anchors.
//
// Both parses are memoised process-wide (caches bounded by the bytes of text they hold, safe
// from any thread): a streaming reply is parsed again with every change, and its unchanged
// lines still hit the inline cache.

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kelvane {

// One block of a Markdown text. It keeps the text it was parsed from (shared, not copied) and
// where in it the block lies, so the blocks of a long reply cost a few bytes each; a block's
// text and a table's cells are cut out of the source when asked for.
class MarkdownBlock final
{
public:
    enum class Kind { code, text, table };

    MarkdownBlock() = default;
    // The block of `kind` spanning [from, from + size) of `source`: a code or text block's text,
    // or a table's lines (header, separator row, body rows).
    MarkdownBlock(Kind kind, QString source, qsizetype from, qsizetype size);
    // A code or text block of exactly this text.
    [[nodiscard]] static MarkdownBlock ofText(Kind kind, QString text);
    // A table of these rows (header row first).
    [[nodiscard]] static MarkdownBlock ofRows(const QList<QStringList> &rows);

    [[nodiscard]] Kind kind() const { return m_kind; }
    // code: the lines between the fences; text: trimmed, never empty; table: its source lines.
    [[nodiscard]] QStringView view() const { return QStringView(m_source).sliced(m_from, m_size); }
    [[nodiscard]] QString text() const;
    // table: the cells of each row, header row first; rows may differ in length.
    [[nodiscard]] QList<QStringList> rows() const;

    // Equal when they draw the same: the same kind and text, or the same cells.
    friend bool operator==(const MarkdownBlock &a, const MarkdownBlock &b);

private:
    Kind m_kind = Kind::text;
    QString m_source;
    qsizetype m_from = 0;
    qsizetype m_size = 0;
};

namespace MarkdownText {

// The text the caches hold at most, in bytes (of the sources, and of the inline texts with their
// rich text): every version of a streamed reply is an entry of its own.
inline constexpr qsizetype kBlockCacheBytes = qsizetype(4) << 20;
inline constexpr qsizetype kInlineCacheBytes = qsizetype(2) << 20;

[[nodiscard]] QList<MarkdownBlock> parse(const QString &source);
[[nodiscard]] QList<MarkdownBlock> parseUncached(const QString &source);

// Spaces, tabs and the other space separators; line breaks stay.
[[nodiscard]] QString trimHorizontal(QStringView text);
[[nodiscard]] QStringList tableCells(QStringView line);
[[nodiscard]] bool isSeparatorRow(QStringView line);
// The item text of a "- ", "* ", "+ " or "12. " line (given trimmed); absent otherwise.
[[nodiscard]] std::optional<QString> bulletContent(const QString &trimmed);

// Which links become anchors: in transcripts http, https and mailto; in a document of the
// worktree http, https and paths of local files (its links to its neighbours).
enum class Links { web, document };
enum class LinkKind { none, web, mail, local };
// What a link's target is, by its form alone: nothing is resolved or looked up.
[[nodiscard]] LinkKind linkKind(const QString &href);
[[nodiscard]] bool isAnchor(LinkKind kind, Links links);

// One line of a text block as drawn.
struct Line final
{
    enum class Kind { spacer, heading1, heading2, heading3, bullet, plain };
    Kind kind = Kind::plain;
    QString html; // inline rich text of what the line shows (empty for a spacer)
    friend bool operator==(const Line &, const Line &) = default;
};
[[nodiscard]] QString rawValue(Line::Kind kind);
[[nodiscard]] Line line(const QString &line, Links links = Links::web);
[[nodiscard]] QList<Line> lines(const MarkdownBlock &textBlock, Links links = Links::web);

// Inline Markdown as Qt rich text (cached). White space is kept; a text the parser refuses
// comes back as escaped plain text, and is cached like a parsed one.
[[nodiscard]] QString inlineHtml(const QString &text, Links links = Links::web);
[[nodiscard]] QString inlineHtmlUncached(const QString &text, bool *parsed = nullptr, Links links = Links::web);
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
