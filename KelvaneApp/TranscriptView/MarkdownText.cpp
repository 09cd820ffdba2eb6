/*
 * Splits Markdown into code, table and text blocks and renders single lines and cells as rich
 * text. parse() cuts the source into blocks that are ranges of it; lines() then splits a text
 * block, line() sorts each line into a kind, and inlineHtml() renders its inline marks through
 * md4c. Block structure is thus decided here, and md4c sees just inline text. Parsed blocks and
 * rendered html are kept in process-wide caches behind one mutex, which is released while the
 * parsing itself runs.
 */
#include "MarkdownText.h"

#include "Desktop/DesktopIntegration.h"

#include <QtCore/QCache>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QUrl>

#include <md4c.h>

#include <algorithm>
#include <vector>

namespace kelvane::MarkdownText {

namespace {

// QCache owns its values through pointers and deletes them on eviction, so a result is boxed in a
// heap object of its own.
struct ParsedBlocks
{
    QList<MarkdownBlock> blocks;
};
struct InlineBox
{
    QString html;
};

// The mutex guards the three caches and the counters. Lookups need it as well, because
// QCache::object() reorders the entries by use. Inline html has two caches since the same text can
// render differently by link mode, and the key is the text alone.
struct Caches
{
    QMutex mutex;
    QCache<QString, ParsedBlocks> blocks{kBlockCacheBytes};
    QCache<QString, InlineBox> inlines{kInlineCacheBytes};
    QCache<QString, InlineBox> documentInlines{kInlineCacheBytes};
    CacheCounters counters;
};

Caches &caches()
{
    static Caches c;
    return c;
}

// The tab is a control character outside the space category and needs its own test. Line breaks do
// not count, while the no-break space does.
bool isHorizontalSpace(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

bool isBlank(QStringView line)
{
    return line.trimmed().isEmpty();
}

// Whatever follows the backticks is ignored, so "```cpp" opens a code block, and inside one it
// closes it just as a bare fence does.
bool isFence(QStringView line)
{
    return trimHorizontal(line).startsWith(QLatin1String("```"));
}

// The cost of a cache entry: the bytes of its texts and a little for the entry itself.
qsizetype entryBytes(qsizetype characters)
{
    // A text of 100 characters costs 264 bytes.
    return characters * qsizetype(sizeof(QChar)) + 64;
}

// Escaping the ampersand keeps an entity in the source visible as it was written: "&lt;" comes out
// as "&amp;lt;".
void appendEscaped(QString &out, QStringView text)
{
    for (QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\n': out += QLatin1String("<br/>"); break;
        default: out += c;
        }
    }
}

QString wrapped(const QString &inner)
{
    // Rich text collapses runs of spaces; the source's own spacing is part of what it says.
    return QStringLiteral("<span style=\"white-space:pre-wrap\">") + inner + QStringLiteral("</span>");
}

// Half a surrogate pair has no UTF-8 form, so such a text could not pass through md4c unchanged. A
// valid pair is stepped over as a unit, otherwise its low half would be reported as lone.
bool hasLoneSurrogate(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return true;
            ++i;
        } else if (c.isLowSurrogate()) {
            return true;
        }
    }
    return false;
}

// The entity put in front of every inline text: a line that begins with it is always a
// paragraph to md4c, so "# ", "- ", "> ", "    " and "---" stay literal, and it counts as
// punctuation before the first character, as the start of a line does for emphasis.
constexpr char kLeadEntity[] = "&#8203;";

// Renders md4c's callbacks as rich text; every text run is escaped here. md4c can enter a
// span it never leaves, or leave one it never entered (emphasis around a link's brackets), so
// the tags written are kept balanced here: a close without its open is dropped, one that
// crosses spans opened after it closes and reopens those, and what is open at the end is
// closed.
struct InlineRenderer
{
    struct OpenSpan
    {
        MD_SPANTYPE type;
        QString open;  // written again when a crossing close had to shut it
        QString close; // empty for a link that is no anchor
    };

    Links links = Links::web;
    QString out;
    bool failed = false;
    bool leadSkipped = false;
    QList<OpenSpan> open;

    static int enterBlock(MD_BLOCKTYPE type, void *, void *self)
    {
        // A non-zero return makes md4c stop. The failed flag then leads inlineHtmlUncached() to
        // show the text unformatted instead of the half-written output.
        auto *r = static_cast<InlineRenderer *>(self);
        if (type != MD_BLOCK_DOC && type != MD_BLOCK_P) {
            r->failed = true;
            return 1;
        }
        return 0;
    }
    static int leaveBlock(MD_BLOCKTYPE, void *, void *) { return 0; }

    static int enterSpan(MD_SPANTYPE type, void *detail, void *self)
    {
        auto *r = static_cast<InlineRenderer *>(self);
        OpenSpan span{type, {}, {}};
        switch (type) {
        case MD_SPAN_EM: span = {type, QStringLiteral("<i>"), QStringLiteral("</i>")}; break;
        case MD_SPAN_STRONG: span = {type, QStringLiteral("<b>"), QStringLiteral("</b>")}; break;
        case MD_SPAN_CODE: span = {type, QStringLiteral("<code>"), QStringLiteral("</code>")}; break;
        case MD_SPAN_DEL: span = {type, QStringLiteral("<s>"), QStringLiteral("</s>")}; break;
        case MD_SPAN_A: {
            const auto *a = static_cast<const MD_SPAN_A_DETAIL *>(detail);
            const QString href = QString::fromUtf8(a->href.text, a->href.size);
            // A link that is no anchor is still recorded, with empty tags: its text shows plainly,
            // and its closing callback finds its own entry instead of another link's.
            if (isAnchor(linkKind(href), r->links)) {
                span.open = QStringLiteral("<a href=\"");
                appendEscaped(span.open, href);
                // A blue that reads on the light and the dark background alike.
                span.open += QLatin1String("\"><span style=\"color:#3b8eea\">");
                span.close = QStringLiteral("</span></a>");
            }
            break;
        }
        // Nothing is recorded for these spans, so leaveSpan() finds no entry for their close and
        // drops it.
        default: return 0; // images show their alternative text only
        }
        r->out += span.open;
        r->open.append(std::move(span));
        return 0;
    }
    static int leaveSpan(MD_SPANTYPE type, void *, void *self)
    {
        auto *r = static_cast<InlineRenderer *>(self);
        // Finds the innermost open span of this type. With "<i>" and "<b>" open, a close of the
        // italics writes "</b></i>", removes the italics from the list and writes "<b>" again, so
        // the bold text goes on correctly nested.
        qsizetype at = r->open.size() - 1;
        while (at >= 0 && r->open.at(at).type != type)
            --at;
        if (at < 0)
            return 0;
        for (qsizetype i = r->open.size() - 1; i >= at; --i)
            r->out += r->open.at(i).close;
        r->open.removeAt(at);
        for (qsizetype i = at; i < r->open.size(); ++i)
            r->out += r->open.at(i).open;
        return 0;
    }
    void closeAll()
    {
        while (!open.isEmpty())
            out += open.takeLast().close;
    }
    static int text(MD_TEXTTYPE type, const MD_CHAR *data, MD_SIZE size, void *self)
    {
        auto *r = static_cast<InlineRenderer *>(self);
        // Just the first text callback can be the entity added in front. The same entity typed by
        // the writer arrives in a later callback and is shown.
        if (!r->leadSkipped) {
            r->leadSkipped = true;
            if (type == MD_TEXT_ENTITY && QByteArrayView(data, size) == QByteArrayView(kLeadEntity))
                return 0;
        }
        switch (type) {
        case MD_TEXT_NULLCHAR: r->out += QChar(0xFFFD); break;
        case MD_TEXT_BR: r->out += QLatin1String("<br/>"); break;
        // A line break in the source stays a line break here, where Markdown would usually flow
        // the text on.
        case MD_TEXT_SOFTBR: r->out += QLatin1String("<br/>"); break;
        default:
            // Entities are shown as written, not decoded: the reader sees the agent's text.
            appendEscaped(r->out, QString::fromUtf8(data, size));
        }
        return 0;
    }
};

} // namespace

} // namespace kelvane::MarkdownText

namespace kelvane {

// The block holds the whole source and a range in it. QString shares its data, so the blocks of
// one text need no copies, but any one of them keeps the entire text in memory. The range must lie
// within the source, which the assertion checks in debug builds.
MarkdownBlock::MarkdownBlock(Kind kind, QString source, qsizetype from, qsizetype size)
    : m_kind(kind)
    , m_source(std::move(source))
    , m_from(from)
    , m_size(size)
{
    Q_ASSERT(from >= 0 && size >= 0 && from + size <= m_source.size());
}

MarkdownBlock MarkdownBlock::ofText(Kind kind, QString text)
{
    // The size is read before the move, because the order in which arguments are evaluated is not
    // fixed.
    const qsizetype size = text.size();
    return MarkdownBlock(kind, std::move(text), 0, size);
}

MarkdownBlock MarkdownBlock::ofRows(const QList<QStringList> &rows)
{
    // The rows as table lines with outer pipes, so that empty first and last cells survive, and
    // a separator row after the header.
    QStringList lines;
    // The rows {a, empty} and {1, 2} become "|a||" and "|1|2|". tableCells() takes one pipe off
    // each end, so the empty cell is found again.
    for (const QStringList &row : rows)
        lines << QLatin1Char('|') + row.join(QLatin1Char('|')) + QLatin1Char('|');
    lines.insert(std::min(qsizetype(1), lines.size()), QStringLiteral("|-|"));
    return ofText(Kind::table, lines.join(QLatin1Char('\n')));
}

QString MarkdownBlock::text() const
{
    // A block that covers its whole source returns the shared string without a copy.
    if (m_from == 0 && m_size == m_source.size())
        return m_source;
    return view().toString();
}

QList<QStringList> MarkdownBlock::rows() const
{
    QList<QStringList> rows;
    if (m_kind != Kind::table)
        return rows;
    const QList<QStringView> lines = view().split(QLatin1Char('\n'));
    rows.reserve(lines.size() - 1);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The separator is recognised by its position alone: parseUncached() and ofRows() both put
        // it second.
        if (i != 1) // the separator row
            rows.append(MarkdownText::tableCells(lines.at(i)));
    }
    return rows;
}

// Position in the source does not matter, so a block cut from a longer version of the text still
// equals the old one. Tables whose text differs are compared by cells: "|a|b|" and "a | b" are
// equal as headers, and a change to the separator row alone makes no difference.
bool operator==(const MarkdownBlock &a, const MarkdownBlock &b)
{
    if (a.m_kind != b.m_kind)
        return false;
    if (a.view() == b.view())
        return true;
    return a.m_kind == MarkdownBlock::Kind::table && a.rows() == b.rows();
}

} // namespace kelvane

namespace kelvane::MarkdownText {

QString trimHorizontal(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text.at(begin)))
        ++begin;
    while (end > begin && isHorizontalSpace(text.at(end - 1)))
        --end;
    return text.sliced(begin, end - begin).toString();
}

QStringList tableCells(QStringView line)
{
    QString text = trimHorizontal(line);
    // One pipe at most is removed from each end. "| a | b |" gives "a" and "b", while "||a|" keeps
    // an empty first cell.
    if (text.startsWith(QLatin1Char('|')))
        text.remove(0, 1);
    if (text.endsWith(QLatin1Char('|')))
        text.chop(1);
    QStringList cells = text.split(QLatin1Char('|'));
    for (QString &cell : cells)
        cell = trimHorizontal(cell);
    return cells;
}

bool isSeparatorRow(QStringView line)
{
    const QStringList cells = tableCells(line);
    for (const QString &cell : cells) {
        // "|:--|--:|" passes. A blank line fails because it splits into one empty cell, and "---"
        // without pipes passes as a single cell.
        if (cell.isEmpty() || !cell.contains(QLatin1Char('-')))
            return false;
        for (QChar c : cell) {
            if (c != QLatin1Char('-') && c != QLatin1Char(':'))
                return false;
        }
    }
    return true;
}

// Expects text already trimmed by trimHorizontal(). Returns the item without its marker: "- x"
// gives "x" and "12. Buy milk" gives "Buy milk". "3.5 kg" is no item, since its first word does
// not end with a full stop.
std::optional<QString> bulletContent(const QString &trimmed)
{
    for (const char *marker : {"- ", "* ", "+ "}) {
        if (trimmed.startsWith(QLatin1String(marker)))
            return trimmed.mid(2);
    }
    qsizetype start = 0;
    while (start < trimmed.size() && trimmed.at(start) == QLatin1Char(' '))
        ++start;
    const qsizetype space = trimmed.indexOf(QLatin1Char(' '), start);
    if (space < 0)
        return std::nullopt;
    const QString first = trimmed.mid(start, space - start);
    const QString rest = trimmed.mid(space + 1);
    if (rest.isEmpty() || !first.endsWith(QLatin1Char('.')))
        return std::nullopt;
    const QString number = first.chopped(1);
    // A sign may precede the digits. The size test after this rejects "." and "-.", which have no
    // digit at all.
    qsizetype digitsFrom = (number.startsWith(QLatin1Char('+')) || number.startsWith(QLatin1Char('-'))) ? 1 : 0;
    if (number.size() <= digitsFrom)
        return std::nullopt;
    for (qsizetype i = digitsFrom; i < number.size(); ++i) {
        if (number.at(i) < QLatin1Char('0') || number.at(i) > QLatin1Char('9'))
            return std::nullopt;
    }
    // The number must fit in 64 bits: "9223372036854775808. x" is one too large and stays a plain
    // line.
    bool fits = false;
    (void)number.toLongLong(&fits);
    if (!fits)
        return std::nullopt;
    return rest;
}

// Walks the lines once and tests for a fence first, then for a table; what remains is gathered
// into a run that becomes one text block. The run has to be flushed before another block is
// appended, or the blocks would come out of order.
QList<MarkdownBlock> parseUncached(const QString &source)
{
    // Where each line starts; a line ends where the next one starts, less its '\n'.
    std::vector<qsizetype> starts{0};
    for (qsizetype at = source.indexOf(QLatin1Char('\n')); at >= 0; at = source.indexOf(QLatin1Char('\n'), at + 1))
        starts.push_back(at + 1);
    const qsizetype n = qsizetype(starts.size());
    // For "a\nb" the starts are 0 and 2, and the lines end at 1 and 3. An empty source still has
    // one empty line, which flush() drops.
    const auto lineEnd = [&](qsizetype i) { return i + 1 < n ? starts[size_t(i + 1)] - 1 : source.size(); };
    const auto lineAt = [&](qsizetype i) {
        return QStringView(source).sliced(starts[size_t(i)], lineEnd(i) - starts[size_t(i)]);
    };

    QList<MarkdownBlock> blocks;
    qsizetype pendingFrom = -1; // the first line of the run of ordinary lines, if any
    qsizetype pendingTo = -1;   // and its last
    const auto flush = [&] {
        if (pendingFrom < 0)
            return;
        // The run's lines as one text, trimmed as QString::trimmed() does.
        qsizetype from = starts[size_t(pendingFrom)];
        qsizetype to = lineEnd(pendingTo);
        while (from < to && source.at(from).isSpace())
            ++from;
        while (to > from && source.at(to - 1).isSpace())
            --to;
        // A run of nothing but white space leaves no block, so blank lines around code and tables
        // vanish.
        if (to > from)
            blocks.append(MarkdownBlock(MarkdownBlock::Kind::text, source, from, to - from));
        pendingFrom = pendingTo = -1;
    };

    qsizetype i = 0;
    while (i < n) {
        const QStringView current = lineAt(i);
        if (isFence(current)) {
            flush();
            ++i;
            const qsizetype first = i;
            // Pipes and other marks inside the fences are not examined. Without a closing fence
            // the code runs to the end of the source, as it does while a reply is still arriving.
            while (i < n && !isFence(lineAt(i)))
                ++i;
            // When the opening fence is the last line there is no start to look up, and the block
            // is an empty range at the end. Fences that follow each other directly also give an
            // empty block.
            const qsizetype from = first < n ? starts[size_t(first)] : source.size();
            const qsizetype to = i > first ? lineEnd(i - 1) : from;
            if (i < n)
                ++i; // the closing fence
            blocks.append(MarkdownBlock(MarkdownBlock::Kind::code, source, from, to - from));
            continue;
        }
        // A line with a pipe is ordinary text until a separator row follows it. In a growing text
        // the same block can therefore change from text to table.
        if (current.contains(QLatin1Char('|')) && i + 1 < n && isSeparatorRow(lineAt(i + 1))) {
            flush();
            const qsizetype first = i;
            i += 2;
            while (i < n && lineAt(i).contains(QLatin1Char('|')) && !isBlank(lineAt(i)))
                ++i;
            // The range runs from the header to the last row and includes the separator, which
            // rows() relies on. A header and separator without further rows are a complete table.
            const qsizetype from = starts[size_t(first)];
            blocks.append(MarkdownBlock(MarkdownBlock::Kind::table, source, from, lineEnd(i - 1) - from));
            continue;
        }
        if (pendingFrom < 0)
            pendingFrom = i;
        pendingTo = i;
        ++i;
    }
    flush();
    return blocks;
}

QList<MarkdownBlock> parse(const QString &source)
{
    Caches &c = caches();
    {
        QMutexLocker lock(&c.mutex);
        // The list is copied while the lock is held, because another thread could evict the entry
        // as soon as it is released.
        if (ParsedBlocks *hit = c.blocks.object(source))
            return hit->blocks;
    }
    // Parsed without the lock, so threads do not wait for each other's parsing. Two may parse the
    // same text at once; both count, and the later insert replaces the earlier entry.
    QList<MarkdownBlock> blocks = parseUncached(source);
    QMutexLocker lock(&c.mutex);
    ++c.counters.blockParses;
    // QCache deletes an entry at once when its cost exceeds the whole cache, so the local list is
    // returned and not the boxed one.
    c.blocks.insert(source, new ParsedBlocks{blocks}, entryBytes(source.size()));
    return blocks;
}

QString rawValue(Line::Kind kind)
{
    switch (kind) {
    case Line::Kind::spacer: return QStringLiteral("spacer");
    case Line::Kind::heading1: return QStringLiteral("heading1");
    case Line::Kind::heading2: return QStringLiteral("heading2");
    case Line::Kind::heading3: return QStringLiteral("heading3");
    case Line::Kind::bullet: return QStringLiteral("bullet");
    case Line::Kind::plain: return QStringLiteral("plain");
    }
    return QStringLiteral("plain");
}

Line line(const QString &text, Links links)
{
    const QString trimmed = trimHorizontal(text);
    if (trimmed.isEmpty())
        return Line{Line::Kind::spacer, {}};
    // The space after the marks is required, and three marks are the most: "#tag" and "#### x"
    // fall through to plain lines.
    if (trimmed.startsWith(QLatin1String("### ")))
        return Line{Line::Kind::heading3, inlineHtml(trimmed.mid(4), links)};
    if (trimmed.startsWith(QLatin1String("## ")))
        return Line{Line::Kind::heading2, inlineHtml(trimmed.mid(3), links)};
    if (trimmed.startsWith(QLatin1String("# ")))
        return Line{Line::Kind::heading1, inlineHtml(trimmed.mid(2), links)};
    if (auto item = bulletContent(trimmed))
        return Line{Line::Kind::bullet, inlineHtml(*item, links)};
    // The untrimmed text is used here, so a plain line keeps its indentation.
    return Line{Line::Kind::plain, inlineHtml(text, links)};
}

QList<Line> lines(const MarkdownBlock &textBlock, Links links)
{
    QList<Line> result;
    // Empty lines are kept by the split, and each becomes a spacer.
    const QList<QStringView> sourceLines = textBlock.view().split(QLatin1Char('\n'));
    result.reserve(sourceLines.size());
    for (const QStringView l : sourceLines)
        result.append(line(l.toString(), links));
    return result;
}

QString plainHtml(const QString &text)
{
    QString out;
    out.reserve(text.size() + 48);
    appendEscaped(out, text);
    return wrapped(out);
}

LinkKind linkKind(const QString &href)
{
    const QUrl url(href, QUrl::StrictMode);
    if (!url.isValid() || href.trimmed().isEmpty())
        return LinkKind::none;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http" || scheme == u"https" || scheme == u"mailto") {
        // Having one of these schemes is not enough; the desktop integration can still refuse the
        // address, and then its text shows without a link.
        if (!DesktopIntegration::isOpenableLink(url))
            return LinkKind::none;
        return scheme == u"mailto" ? LinkKind::mail : LinkKind::web;
    }
    // A path of this machine: relative, absolute or as a file URL without another host. A
    // link to a place in the same document ("#usage") leads to no file.
    const QString host = url.host().toLower();
    const bool local = scheme.isEmpty() ? host.isEmpty() : scheme == u"file" && (host.isEmpty() || host == u"localhost");
    return local && !url.path().isEmpty() ? LinkKind::local : LinkKind::none;
}

bool isAnchor(LinkKind kind, Links links)
{
    // Web links are anchors in both modes. Mail links need the web mode and local paths the
    // document mode.
    switch (kind) {
    case LinkKind::web: return true;
    case LinkKind::mail: return links == Links::web;
    case LinkKind::local: return links == Links::document;
    case LinkKind::none: break;
    }
    return false;
}

// Falls back to escaped plain text whenever md4c cannot give a complete result, so the caller gets
// the whole text either way. parsed may be null; otherwise it tells which of the two was returned.
QString inlineHtmlUncached(const QString &text, bool *parsed, Links links)
{
    const auto fallback = [&] {
        if (parsed)
            *parsed = false;
        return plainHtml(text);
    };
    if (hasLoneSurrogate(text))
        return fallback();
    const QByteArray utf8 = QByteArray(kLeadEntity) + text.toUtf8();
    MD_PARSER parser{};
    parser.abi_version = 0;
    // Without HTML support, tags in the source arrive as ordinary text and are escaped by the text
    // callback, so they show as written.
    parser.flags = MD_FLAG_NOHTML | MD_FLAG_STRIKETHROUGH | MD_FLAG_NOINDENTEDCODEBLOCKS;
    parser.enter_block = &InlineRenderer::enterBlock;
    parser.leave_block = &InlineRenderer::leaveBlock;
    parser.enter_span = &InlineRenderer::enterSpan;
    parser.leave_span = &InlineRenderer::leaveSpan;
    parser.text = &InlineRenderer::text;
    InlineRenderer renderer;
    renderer.links = links;
    const int rc = md_parse(utf8.constData(), MD_SIZE(utf8.size()), &parser, &renderer);
    if (rc != 0 || renderer.failed)
        return fallback();
    // Must come before the output is read: spans that md4c left open would otherwise reach past
    // the wrapping span.
    renderer.closeAll();
    if (parsed)
        *parsed = true;
    return wrapped(renderer.out);
}

QString inlineHtml(const QString &text, Links links)
{
    Caches &c = caches();
    // The mode picks the cache. A mail link rendered as an anchor for the web mode must not be
    // served to a document, where it is plain text.
    QCache<QString, InlineBox> &cache = links == Links::document ? c.documentInlines : c.inlines;
    {
        QMutexLocker lock(&c.mutex);
        if (InlineBox *hit = cache.object(text))
            return hit->html;
    }
    QString html = inlineHtmlUncached(text, nullptr, links);
    QMutexLocker lock(&c.mutex);
    ++c.counters.inlineParses;
    // The cost covers both the key and the html, since the entry holds both.
    cache.insert(text, new InlineBox{html}, entryBytes(text.size() + html.size()));
    return html;
}


CacheCounters cacheCounters()
{
    QMutexLocker lock(&caches().mutex);
    // The counters are copied out under the lock, so the block and inline counts belong to the
    // same moment.
    return caches().counters;
}

void clearCaches()
{
    // Counters are not reset, so they go on from their old values. Lists and strings returned
    // earlier stay valid, as callers hold their own shared copies.
    Caches &c = caches();
    QMutexLocker lock(&c.mutex);
    c.blocks.clear();
    c.inlines.clear();
    c.documentInlines.clear();
}

} // namespace kelvane::MarkdownText
