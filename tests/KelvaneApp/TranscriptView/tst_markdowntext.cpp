/*
 * Checks the path of agent markdown from source text to laid-out rich text. The first tests cover
 * the split into text, code and table blocks, then the kinds of line and the inline html inside a
 * text block. Further tests check which links become anchors, that raw tags stay text and that
 * spans are closed, mostly by loading the html into a QTextDocument and reading back what it
 * shows. The cache tests count parses through shared counters, so they clear the caches first and
 * compare differences. The last test measures the layout of a whole text block.
 */
#include "TranscriptView/MarkdownBlockModel.h"
#include "TranscriptView/MarkdownText.h"

#include <QtCore/QRegularExpression>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QGuiApplication>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocument>
#include <QtGui/QTextFragment>
#include <QtGui/QTextLayout>
#include <QtTest/QtTest>

using namespace kelvane;
using BlockKind = MarkdownBlock::Kind;
using LineKind = MarkdownText::Line::Kind;

// Needed for the "blocks" column, which carries whole lists of expected blocks through a QVariant.
Q_DECLARE_METATYPE(QList<kelvane::MarkdownBlock>)

namespace {

MarkdownBlock text(const QString &t)
{
    return MarkdownBlock::ofText(BlockKind::text, t);
}
MarkdownBlock code(const QString &t)
{
    return MarkdownBlock::ofText(BlockKind::code, t);
}
// The first row is the header. The separator line is not part of the rows.
MarkdownBlock table(const QList<QStringList> &rows)
{
    return MarkdownBlock::ofRows(rows);
}

// What a reader sees of rich text, and the anchors and images in it.
struct Rendered
{
    QString plain;
    // Distinct targets in the order they first appear, so two links to the same address count as
    // one.
    QStringList anchors;
    int images = 0;
};
Rendered render(const QString &html)
{
    QTextDocument doc;
    doc.setHtml(html);
    Rendered r;
    // toPlainText() turns non-breaking spaces into ordinary ones, so the expected texts are
    // written with ordinary spaces throughout.
    r.plain = doc.toPlainText();
    // Formats are kept per fragment, a run of equally formatted text, so finding links and images
    // means visiting each fragment of each paragraph.
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (f.isAnchor())
                r.anchors << f.anchorHref();
            if (f.isImageFormat())
                ++r.images;
        }
    }
    // A link whose label changes format, say half of it bold, is several fragments with the same
    // target.
    r.anchors.removeDuplicates();
    return r;
}

// Whether every tag of the rich text is closed, in order, and nothing is closed that is not open.
bool tagsBalance(const QString &html)
{
    // The captures are the closing slash, the tag's name and the self-closing slash. The lazy
    // middle part leaves a final slash to the third capture: "<br/>" gives "", "br" and "/".
    // Escaped text holds "&lt;" and so does not match.
    static const QRegularExpression tag(QStringLiteral("<(/?)([a-z]+)[^>]*?(/?)>"));
    QStringList open;
    for (auto it = tag.globalMatch(html); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (!m.captured(3).isEmpty())
            continue; // <br/>
        // A stack of open names: "<b><i></b>" pushes b and i, then the closing b meets i on top
        // and fails. The test for an empty stack has to come first, because takeLast() needs an
        // element.
        if (m.captured(1).isEmpty())
            open.append(m.captured(2));
        else if (open.isEmpty() || open.takeLast() != m.captured(2))
            return false;
    }
    // Whatever is left was opened and never closed.
    return open.isEmpty();
}

} // namespace

// The caches are reached through static functions and live as long as the process, so entries made
// by one test are still there for the next. A test that counts parses therefore has to call
// clearCaches() before it starts.
class TestMarkdownText final : public QObject
{
    Q_OBJECT

private slots:
    void blocks_data();
    void blocks();
    void tableCells_data();
    void tableCells();
    void bullets_data();
    void bullets();
    void lines_data();
    void lines();
    void inlineRuns_data();
    void inlineRuns();
    void agentTextNeverBecomesMarkup_data();
    void agentTextNeverBecomesMarkup();
    void links_data();
    void links();
    void spansStayBalanced_data();
    void spansStayBalanced();
    void cachesParseOncePerText();
    void blockCacheIsBoundedByBytes();
    void failedInlineParseIsCached();
    void textBlockLaysOutItsLines();
};

void TestMarkdownText::blocks_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QList<MarkdownBlock>>("blocks");

    // No text gives no blocks at all, not one empty text block, and blank lines alone count as no
    // text.
    QTest::newRow("empty") << QString() << QList<MarkdownBlock>{};
    QTest::newRow("only blank lines") << QStringLiteral("\n  \n\t\n") << QList<MarkdownBlock>{};
    QTest::newRow("blank line inside one text block")
        << QStringLiteral("first\n\nsecond") << QList<MarkdownBlock>{text("first\n\nsecond")};
    // Spaces at the ends go as well as line breaks, but only at the ends of the block: the blank
    // line in the row above survives.
    QTest::newRow("text trimmed of line breaks")
        << QStringLiteral("\n\n  hello  \n\n") << QList<MarkdownBlock>{text("hello")};
    // The word after the opening fence is dropped, and the code keeps its own indentation.
    QTest::newRow("fence with language, then text")
        << QStringLiteral("intro\n```swift\nlet a = 1\n  b\n```\nafter")
        << QList<MarkdownBlock>{text("intro"), code("let a = 1\n  b"), text("after")};
    // An opening fence with nothing after it is still a code block, an empty one.
    QTest::newRow("fence on the last line") << QStringLiteral("x\n```") << QList<MarkdownBlock>{text("x"), code("")};
    QTest::newRow("empty fence pair") << QStringLiteral("```\n```") << QList<MarkdownBlock>{code("")};
    // Inside a fence nothing else is recognised: the blank line stays, and "b | c" over dashes
    // does not become a table.
    QTest::newRow("unclosed fence takes the rest")
        << QStringLiteral("```\na\n\nb | c\n---") << QList<MarkdownBlock>{code("a\n\nb | c\n---")};
    QTest::newRow("indented fences, code keeps indentation")
        << QStringLiteral("   ```py\n    deep\n\t```\nz") << QList<MarkdownBlock>{code("    deep"), text("z")};
    // The fence line is recognised despite its trailing carriage return, while the code line keeps
    // its own.
    QTest::newRow("carriage return is not trimmed from code")
        << QStringLiteral("```\r\nline\r\n```\r") << QList<MarkdownBlock>{code("line\r")};
    // The short row stays at one cell. Rows are not padded to the header's width, so a reader of
    // the rows must not assume equal lengths.
    QTest::newRow("table with alignment colons and a short row")
        << QStringLiteral("| A | B |\n|:--|--:|\n| 1 |")
        << QList<MarkdownBlock>{table({{"A", "B"}, {"1"}})};
    // Only the header line needs a pipe here. The separator's cell count need not match either:
    // one run of dashes serves two columns.
    QTest::newRow("separator without pipes")
        << QStringLiteral("a | b\n-----") << QList<MarkdownBlock>{table({{"a", "b"}})};
    QTest::newRow("table ends at a line without pipe")
        << QStringLiteral("h1|h2\n--|--\nx|y\nplain\nmore")
        << QList<MarkdownBlock>{table({{"h1", "h2"}, {"x", "y"}}), text("plain\nmore")};
    // The empty middle cell is kept, so "b" stays in the third column.
    QTest::newRow("adjacent pipes give an empty cell")
        << QStringLiteral("a||b\n-|-|-") << QList<MarkdownBlock>{table({{"a", "", "b"}})};
    // The empty cell between the two pipes disqualifies the separator, and both lines stay
    // together as one text block.
    QTest::newRow("separator with adjacent pipes is no separator")
        << QStringLiteral("a|b\n--||--") << QList<MarkdownBlock>{text("a|b\n--||--")};
    QTest::newRow("pipe line without a following line") << QStringLiteral("a|b") << QList<MarkdownBlock>{text("a|b")};
    QTest::newRow("separator needs a dash") << QStringLiteral("a|b\n:|:") << QList<MarkdownBlock>{text("a|b\n:|:")};
    QTest::newRow("text before a table is flushed")
        << QStringLiteral("say\nk|v\n-|-") << QList<MarkdownBlock>{text("say"), table({{"k", "v"}})};
    // The line that ends a table is not used up by it. Were it skipped, the opening fence would be
    // lost and "code" would be read as text.
    QTest::newRow("line after a table is examined again")
        << QStringLiteral("a|b\n-|-\n```\ncode\n```")
        << QList<MarkdownBlock>{table({{"a", "b"}}), code("code")};
}

void TestMarkdownText::blocks()
{
    QFETCH(QString, source);
    QFETCH(QList<MarkdownBlock>, blocks);
    QCOMPARE(MarkdownText::parseUncached(source), blocks);
    QCOMPARE(MarkdownText::parse(source), blocks);
}

void TestMarkdownText::tableCells_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("cells");
    QTest::newRow("outer pipes") << "| a | b |" << QStringList{"a", "b"};
    QTest::newRow("no outer pipes") << " a|b " << QStringList{"a", "b"};
    // A backslash does not protect the pipe and stays in the first cell.
    QTest::newRow("escaped pipe still splits") << "a\\|b" << QStringList{"a\\", "b"};
    // One leading pipe is removed and the remaining "|a" splits into an empty cell and "a".
    QTest::newRow("only one leading pipe dropped") << "||a" << QStringList{"", "a"};
    QTest::newRow("no pipe at all") << "  word " << QStringList{"word"};
    // The single pipe goes as an outer one, and the empty remainder is still one cell, not none.
    QTest::newRow("just a pipe") << "|" << QStringList{""};
}

void TestMarkdownText::tableCells()
{
    QFETCH(QString, line);
    QFETCH(QStringList, cells);
    QCOMPARE(MarkdownText::tableCells(line), cells);
}

void TestMarkdownText::bullets_data()
{
    QTest::addColumn<QString>("trimmed");
    QTest::addColumn<bool>("item");
    QTest::addColumn<QString>("content");
    QTest::newRow("dash") << "- milk" << true << "milk";
    QTest::newRow("star") << "* milk" << true << "milk";
    QTest::newRow("plus") << "+ milk" << true << "milk";
    QTest::newRow("numbered") << "12. milk" << true << "milk";
    // Exactly one space after the dot belongs to the marker; the second one is content.
    QTest::newRow("numbered keeps further spaces") << "3.  two  spaces" << true << " two  spaces";
    // The dash is not a list marker here, since no space follows it; it is read as the sign of the
    // number.
    QTest::newRow("signed number") << "-1. x" << true << "x";
    QTest::newRow("decimal fraction") << "1.5. x" << false << "";
    QTest::newRow("closing parenthesis") << "1) x" << false << "";
    QTest::newRow("number with nothing after") << "1." << false << "";
    // A marker needs content after its space, otherwise the line is not an item.
    QTest::newRow("number and a space only") << "1. " << false << "";
    QTest::newRow("letters") << "a. x" << false << "";
    QTest::newRow("dot alone") << ". x" << false << "";
    QTest::newRow("dash without space") << "-x" << false << "";
    // U+0663 is the Arabic-Indic digit three. It is a digit to Unicode, but it does not start a
    // numbered item.
    QTest::newRow("non-ASCII digits") << "\u0663. x" << false << "";
}

void TestMarkdownText::bullets()
{
    QFETCH(QString, trimmed);
    QFETCH(bool, item);
    QFETCH(QString, content);
    const std::optional<QString> got = MarkdownText::bulletContent(trimmed);
    QCOMPARE(got.has_value(), item);
    // For lines that are no item the content column is only a filler and is not compared.
    if (got)
        QCOMPARE(*got, content);
}

void TestMarkdownText::lines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << "" << "spacer" << "";
    QTest::newRow("only spaces") << "   " << "spacer" << "";
    QTest::newRow("h1") << "# Title" << "heading1" << "Title";
    QTest::newRow("h2 indented") << "   ## Part" << "heading2" << "Part";
    QTest::newRow("h3") << "### Small" << "heading3" << "Small";
    // Headings stop at three hashes; with more, the hashes remain in the text.
    QTest::newRow("four hashes are plain") << "#### Deep" << "plain" << "#### Deep";
    QTest::newRow("hash without space is plain") << "#tag" << "plain" << "#tag";
    // The number itself is dropped, so a numbered list is shown with the same bullets as a dashed
    // one.
    QTest::newRow("numbered item drawn as bullet") << "2. milk" << "bullet" << "milk";
    QTest::newRow("dash item") << "- milk" << "bullet" << "milk";
    QTest::newRow("plain keeps leading spaces") << "  indented text" << "plain" << "  indented text";
    QTest::newRow("block quote stays literal") << "> quoted" << "plain" << "> quoted";
    QTest::newRow("rule stays literal") << "---" << "plain" << "---";
    // Markdown normally reads four or more leading spaces as code. Here the line stays plain and
    // keeps its indentation.
    QTest::newRow("deep indentation is no code block") << "        x = 1" << "plain" << "        x = 1";
}

void TestMarkdownText::lines()
{
    QFETCH(QString, line);
    QFETCH(QString, kind);
    QFETCH(QString, shown);
    const MarkdownText::Line got = MarkdownText::line(line);
    QCOMPARE(MarkdownText::rawValue(got.kind), kind);
    // Compares what is shown, not the markup, so the html may change as long as it reads the same.
    // Leading spaces are part of that, although HTML drops them by default.
    QCOMPARE(render(got.html).plain, shown);
}

void TestMarkdownText::inlineRuns_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("htmlContains");
    QTest::newRow("strong") << "a **b** c" << "a b c" << "<b>b</b>";
    QTest::newRow("emphasis at line start") << "_x_ y" << "x y" << "<i>x</i>";
    QTest::newRow("code span escapes") << "`a<b>`" << "a<b>" << "<code>a&lt;b&gt;</code>";
    QTest::newRow("strikethrough") << "~~gone~~" << "gone" << "<s>gone</s>";
    // The inline parser sees one line at a time, after its kind has been decided, so block markers
    // are plain characters to it.
    QTest::newRow("list marker stays literal") << "- not a list" << "- not a list" << "- not a list";
    QTest::newRow("heading marker stays literal") << "# not a heading" << "# not a heading" << "# not a heading";
    // The html holds four ordinary spaces and still shows all four, although HTML normally folds
    // such a run into one.
    QTest::newRow("runs of spaces kept") << "a    b" << "a    b" << "a    b";
}

void TestMarkdownText::inlineRuns()
{
    QFETCH(QString, source);
    QFETCH(QString, plain);
    QFETCH(QString, htmlContains);
    const QString html = MarkdownText::inlineHtml(source);
    QVERIFY2(html.contains(htmlContains), qPrintable(html));
    QCOMPARE(render(html).plain, plain);
}

void TestMarkdownText::agentTextNeverBecomesMarkup_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("image tag") << "<img src=http://example.com/x.png>";
    QTest::newRow("file link tag") << "<a href=file:///etc/passwd>open</a>";
    // The ampersands have to be escaped again: "&lt;b&gt;" must be read as those nine characters,
    // not as a tag or as "<b>".
    QTest::newRow("entities") << "&lt;b&gt;bold&lt;/b&gt; &amp; &#60;img src=x&#62; &copy;";
    QTest::newRow("script") << "<script>alert(1)</script>";
    QTest::newRow("markdown image") << "![alt](http://example.com/x.png)";
    // The quote is part of the link's target and must not end the href attribute, or the rest
    // would become an attribute of its own.
    QTest::newRow("quote in attribute") << "[x](http://a.b/\"onmouseover=\"y)";
}

void TestMarkdownText::agentTextNeverBecomesMarkup()
{
    QFETCH(QString, source);
    // The three ways text becomes html: parsed inline, escaped as plain text, and as a line of a
    // certain kind.
    for (const QString &html : {MarkdownText::inlineHtml(source), MarkdownText::plainHtml(source),
                                MarkdownText::line(source).html}) {
        const Rendered r = render(html);
        QCOMPARE(r.images, 0);
        for (const QString &href : r.anchors)
            QVERIFY2(href.startsWith(QLatin1String("http")), qPrintable(href));
        // The html itself is searched as well, because a tag that the document ignores would leave
        // no trace in the rendered result.
        for (const char *tag : {"<img", "<script", "href=\"file", "href=\"javascript", "<a href=file"})
            QVERIFY2(!html.contains(QLatin1String(tag)), qPrintable(html));
    }
    // Raw tags and entities read exactly as the agent wrote them.
    if (!source.startsWith(QLatin1String("![")) && !source.startsWith(QLatin1Char('[')))
        QCOMPARE(render(MarkdownText::inlineHtml(source)).plain, source);
}

// The anchors of a transcript (web) and of a worktree document, which also links its files by
// path; what a file link may open is decided when it is clicked.
void TestMarkdownText::links_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QStringList>("anchors");
    QTest::addColumn<QStringList>("documentAnchors");
    // The ampersand comes back single, so escaping it inside the attribute does not change the
    // target.
    QTest::newRow("https") << "see [docs](https://example.com/a?b=1&c=2)" << "see docs"
                           << QStringList{"https://example.com/a?b=1&c=2"} << QStringList{"https://example.com/a?b=1&c=2"};
    QTest::newRow("http") << "[x](http://example.com)" << "x" << QStringList{"http://example.com"}
                          << QStringList{"http://example.com"};
    // The two modes differ in both directions: mail links work in a transcript and not in a
    // document, file links the other way round.
    QTest::newRow("mailto") << "[mail](mailto:a@example.com)" << "mail" << QStringList{"mailto:a@example.com"}
                            << QStringList{};
    QTest::newRow("file scheme") << "[x](file:///etc/passwd)" << "x" << QStringList{}
                                 << QStringList{"file:///etc/passwd"};
    // In the rows whose target is refused, the label still shows as text. A file address naming a
    // host is refused in both modes, unlike the one above with an empty host.
    QTest::newRow("file of another host") << "[x](file://elsewhere/etc/passwd)" << "x" << QStringList{} << QStringList{};
    QTest::newRow("javascript") << "[x](javascript:alert(1))" << "x" << QStringList{} << QStringList{};
    QTest::newRow("javascript in capitals") << "[x](JavaScript:alert(1))" << "x" << QStringList{} << QStringList{};
    QTest::newRow("data") << "[x](data:text/html;base64,PHNjcmlwdD4=)" << "x" << QStringList{} << QStringList{};
    QTest::newRow("custom scheme") << "[x](vscode://file/etc/passwd)" << "x" << QStringList{} << QStringList{};
    QTest::newRow("web without a host") << "[x](https:///a)" << "x" << QStringList{} << QStringList{};
    // Two leading slashes name a host, so this is not a path from the top like "/docs/a.md" below.
    QTest::newRow("another host, no scheme") << "[x](//example.com/a.md)" << "x" << QStringList{} << QStringList{};
    QTest::newRow("relative") << "[x](notes.md)" << "x" << QStringList{} << QStringList{"notes.md"};
    QTest::newRow("parent folder") << "[x](../up/notes.md#usage)" << "x" << QStringList{}
                                   << QStringList{"../up/notes.md#usage"};
    // The target stays encoded in the anchor; whoever opens it has to decode the space.
    QTest::newRow("encoded space") << "[x](my%20notes.md)" << "x" << QStringList{} << QStringList{"my%20notes.md"};
    QTest::newRow("from the top") << "[x](/docs/a.md)" << "x" << QStringList{} << QStringList{"/docs/a.md"};
    QTest::newRow("a place in the page") << "[x](#usage)" << "x" << QStringList{} << QStringList{};
    QTest::newRow("empty target") << "[x]()" << "x" << QStringList{} << QStringList{};
    QTest::newRow("autolink") << "<https://example.com>" << "https://example.com"
                              << QStringList{"https://example.com"} << QStringList{"https://example.com"};
}

void TestMarkdownText::links()
{
    QFETCH(QString, source);
    QFETCH(QString, plain);
    QFETCH(QStringList, anchors);
    QFETCH(QStringList, documentAnchors);
    const Rendered web = render(MarkdownText::inlineHtml(source));
    QCOMPARE(web.plain, plain);
    QCOMPARE(web.anchors, anchors);
    const Rendered document = render(MarkdownText::inlineHtml(source, MarkdownText::Links::document));
    QCOMPARE(document.plain, plain);
    QCOMPARE(document.anchors, documentAnchors);
    // The two kinds are cached apart: the transcript's rendering is unchanged by a document's.
    QCOMPARE(render(MarkdownText::inlineHtml(source)).anchors, anchors);
}

// Emphasis around a link's brackets, where md4c enters a span it never leaves or leaves one
// it never entered: the rest of the line must not turn italic or struck through.
void TestMarkdownText::spansStayBalanced_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("emphasis into an empty link") << "*[](*)";
    QTest::newRow("emphasis into a link's target") << "*[x](http://a.b*)";
    QTest::newRow("empty link, then a star") << "[](*)*";
    QTest::newRow("strike into a link") << "~~[](~~)";
    QTest::newRow("strong into a link") << "**[x](http://a.b**) y";
    QTest::newRow("crossing emphasis and strong") << "*a **b* c**";
    // The control case: correctly nested spans must pass the same checks.
    QTest::newRow("well nested") << "*a **b** [c](http://x.y) d*";
}

void TestMarkdownText::spansStayBalanced()
{
    QFETCH(QString, source);
    const QString html = MarkdownText::inlineHtmlUncached(source);
    // Two separate checks: the first reads the tags as text, the second asks Qt's own html reader
    // whether a format runs on into the text that follows.
    QVERIFY2(tagsBalance(html), qPrintable(html));

    // What follows the line is drawn plain.
    QTextDocument doc;
    doc.setHtml(html + QStringLiteral("<span>TAIL</span>"));
    const QTextCursor tail = doc.find(QStringLiteral("TAIL"));
    QVERIFY(!tail.isNull());
    const QTextCharFormat format = tail.charFormat();
    QVERIFY(!format.fontItalic());
    QVERIFY(!format.fontStrikeOut());
    QVERIFY(format.fontWeight() <= QFont::Normal);
    QVERIFY(!format.isAnchor());
}

void TestMarkdownText::cachesParseOncePerText()
{
    // The counters are read once at the start and only differences are compared, so the test does
    // not depend on clearing them to zero.
    MarkdownText::clearCaches();
    const MarkdownText::CacheCounters start = MarkdownText::cacheCounters();
    const QString a = QStringLiteral("one\ntwo");
    // The same length and letters, differing only in the case of the last one, so a key made of
    // the length or of folded case would wrongly match.
    const QString b = QStringLiteral("one\ntwO");
    (void)MarkdownText::parse(a);
    (void)MarkdownText::parse(a);
    QCOMPARE(MarkdownText::cacheCounters().blockParses - start.blockParses, 1);
    (void)MarkdownText::parse(b); // one character apart: its own entry
    QCOMPARE(MarkdownText::cacheCounters().blockParses - start.blockParses, 2);

    // A streamed reply grows; its unchanged first line hits the inline cache.
    (void)MarkdownText::lines(MarkdownText::parse(QStringLiteral("**x** first"))[0]);
    const qint64 inlineBefore = MarkdownText::cacheCounters().inlineParses;
    (void)MarkdownText::lines(MarkdownText::parse(QStringLiteral("**x** first\nsecond"))[0]);
    // The first version has already rendered "**x** first". The longer text is a new block parse,
    // but of its two lines only "second" is new to the inline cache.
    QCOMPARE(MarkdownText::cacheCounters().inlineParses - inlineBefore, 1);
}

// Every version of a streamed reply is an entry of its own: the cache keeps a bounded amount of
// text, not a number of entries.
void TestMarkdownText::blockCacheIsBoundedByBytes()
{
    MarkdownText::clearCaches();
    // Two of these fit in the cache, three do not.
    const qsizetype length = MarkdownText::kBlockCacheBytes * 2 / 5 / qsizetype(sizeof(QChar));
    const auto longText = [&](char c) { return QString(length, QLatin1Char(c)) + QStringLiteral("\n| a | b |\n|-|-|"); };
    const qint64 start = MarkdownText::cacheCounters().blockParses;
    const auto parses = [&] { return MarkdownText::cacheCounters().blockParses - start; };
    (void)MarkdownText::parse(longText('a'));
    (void)MarkdownText::parse(longText('b'));
    (void)MarkdownText::parse(longText('a'));
    // The third call is a hit and also makes "a" the most recently used entry, which decides what
    // is dropped next.
    QCOMPARE(parses(), 2);
    // The third lets go of the one asked for longest ago.
    (void)MarkdownText::parse(longText('c'));
    (void)MarkdownText::parse(longText('a'));
    // Only "c" was parsed anew; "a" is still there because "b" was the older one.
    QCOMPARE(parses(), 3);
    const QList<MarkdownBlock> again = MarkdownText::parse(longText('b'));
    // The fourth parse shows that "b" was the entry dropped.
    QCOMPARE(parses(), 4);
    QCOMPARE(again.size(), 2);
    // The block parsed again is complete: the long text first, then a table with only its header
    // row.
    QCOMPARE(again.at(1).rows(), (QList<QStringList>{{"a", "b"}}));
}

void TestMarkdownText::failedInlineParseIsCached()
{
    MarkdownText::clearCaches();
    // A lone high surrogate is half of a character pair and so not valid Unicode text, which makes
    // the inline parse fail.
    const QString broken = QStringLiteral("a *b* ") + QChar(0xD800) + QStringLiteral(" <i>");
    // Starts as true, so the check below also proves that the call writes the flag.
    bool parsed = true;
    const QString html = MarkdownText::inlineHtmlUncached(broken, &parsed);
    QVERIFY(!parsed);
    // The plain fallback: emphasis markers and the tag stay literal text.
    QVERIFY(html.contains(QLatin1String("*b*")));
    QVERIFY(html.contains(QLatin1String("&lt;i&gt;")));

    const qint64 before = MarkdownText::cacheCounters().inlineParses;
    QCOMPARE(MarkdownText::inlineHtml(broken), html);
    QCOMPARE(MarkdownText::inlineHtml(broken), html);
    // Two calls cost one parse: the fallback html is stored like any other result, so broken text
    // is not parsed again each time it is drawn.
    QCOMPARE(MarkdownText::cacheCounters().inlineParses - before, 1);
}

// A text block is one rich text drawn by one text item: its lines must still look like lines
// of their kinds, laid out as the text item lays them out.
void TestMarkdownText::textBlockLaysOutItsLines()
{
    const QString item = QStringLiteral("an item long enough to wrap onto a second line and a third at this width");
    // Seven source lines, one of them blank. As paragraphs they are numbered 0 Title, 1 one, 2 the
    // bullet, 3 Part, 4 Small, 5 two, and the checks below use these numbers.
    const MarkdownBlock block =
        text(QStringLiteral("# Title\none\n\n- %1\n## Part\n### Small\ntwo").arg(item));
    MarkdownBlockModel::TextStyle style;
    style.bodySize = 12;
    style.bulletColor = QColor(QStringLiteral("#808080"));
    QTextDocument doc;
    QFont font = QGuiApplication::font();
    font.setPointSizeF(style.bodySize);
    doc.setDefaultFont(font);
    // Without a margin and with a fixed width, the positions depend on the text's own styles
    // alone, and the long item has to wrap.
    doc.setDocumentMargin(0);
    doc.setTextWidth(260);
    doc.setHtml(MarkdownBlockModel::textHtml(MarkdownText::lines(block), style));

    // One paragraph per drawn line (the spacer is a gap), the whole block one text to select.
    QCOMPARE(doc.blockCount(), 6);
    QCOMPARE(doc.toPlainText(),
             QStringLiteral("Title\none\n\u2022 %1\nPart\nSmall\ntwo").arg(item));
    const auto blockAt = [&](int n) { return doc.findBlockByNumber(n); };
    const auto rect = [&](int n) { return doc.documentLayout()->blockBoundingRect(blockAt(n)); };
    // Reads the first fragment only, which is enough for lines of a single format; for the bullet
    // line it would be the bullet itself.
    const auto format = [&](int n) { return blockAt(n).begin().fragment().charFormat(); };

    // Headings scale from the body size, bold or semibold; plain lines keep it.
    struct Heading { int block; qreal scale; int weight; };
    // With a body size of 12 the headings come to 18, 15.36 and 13.56 points.
    for (const Heading h : {Heading{0, 1.5, QFont::Bold}, Heading{3, 1.28, QFont::Bold}, Heading{4, 1.13, QFont::DemiBold}}) {
        const QTextCharFormat f = format(h.block);
        QVERIFY2(qAbs(f.fontPointSize() - style.bodySize * h.scale) < 0.05, qPrintable(QString::number(f.fontPointSize())));
        QCOMPARE(f.fontWeight(), h.weight);
    }
    // A plain line sets no size of its own and takes the document's default font.
    QVERIFY(!format(1).hasProperty(QTextFormat::FontPointSize));
    QCOMPARE(format(1).fontWeight(), int(QFont::Normal));

    // Lines stand 5 px apart; the spacer adds its 3 px and another gap.
    const qreal gap = rect(2).top() - rect(1).bottom();
    QVERIFY2(qAbs(rect(1).top() - rect(0).bottom() - 5) < 0.5, qPrintable(QString::number(rect(1).top() - rect(0).bottom())));
    QVERIFY2(qAbs(gap - 13) < 0.5, qPrintable(QString::number(gap)));

    // The bullet, in its own colour, hangs: the item's wrapped lines start under its first word.
    const QTextBlock bullet = blockAt(2);
    // The bullet and its space are two characters, so the item's first word begins at cursor
    // position 2. The space is non-breaking, which keeps the line from breaking after the bullet.
    QCOMPARE(bullet.begin().fragment().text(), QStringLiteral("\u2022\u00a0"));
    QCOMPARE(bullet.begin().fragment().charFormat().foreground().color(), style.bulletColor);
    const QTextLayout *layout = bullet.layout();
    QVERIFY(layout->lineCount() >= 2);
    // The x of that first word is what the wrapped lines are compared with, to within a pixel. The
    // check after it makes sure that there is an indent at all.
    const qreal itemStart = layout->lineAt(0).cursorToX(2);
    QVERIFY(itemStart > layout->lineAt(0).x() + 6);
    for (int l = 1; l < layout->lineCount(); ++l)
        QVERIFY2(qAbs(layout->lineAt(l).x() - itemStart) < 1, qPrintable(QString::number(layout->lineAt(l).x())));
}

// Fonts and text layout need a QGuiApplication, so the main without a GUI will not do here.
QTEST_MAIN(TestMarkdownText)
#include "tst_markdowntext.moc"
