/*
 * Checks syntax colouring from the language tables up to the colours on screen. Fixed examples pin
 * down which language a path gets, how many keywords a language has and which tokens a text
 * yields. Random texts then compare three routes that must agree: one scan of the whole text, a
 * scan line by line that hands its end state to the next line, and the formats the highlighter
 * leaves in a document. Both sides are reduced to one letter per character, so that tokens split
 * at line ends still compare equal. The last tests cover the size limit, the palettes and their
 * contrast.
 */
#include "Theme/AppTheme.h"
#include "Workspace/CodeHighlighter.h"
#include "Workspace/LanguageSyntax.h"
#include "Workspace/SyntaxScanner.h"
#include "Workspace/SyntaxTheme.h"

#include <QtCore/QRandomGenerator>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// The first letters k, s, c, n and t differ, and the comparisons below use them as marks. A new
// kind needs a name here with an unused first letter: the empty fallback has no first character to
// take.
QString kindName(SyntaxToken kind)
{
    switch (kind) {
    case SyntaxToken::keyword:
        return QStringLiteral("keyword");
    case SyntaxToken::string:
        return QStringLiteral("string");
    case SyntaxToken::comment:
        return QStringLiteral("comment");
    case SyntaxToken::number:
        return QStringLiteral("number");
    case SyntaxToken::type:
        return QStringLiteral("type");
    }
    return {};
}

// "kind:text" per token, in order.
QStringList described(const QString &text, const LanguageSyntax &language)
{
    // Text between tokens is not listed, so an expected list also states what must stay
    // uncoloured.
    QStringList out;
    for (const SyntaxScanner::Span &span : SyntaxScanner::tokens(text, language))
        out << kindName(span.kind) + QLatin1Char(':') + text.mid(span.start, span.length);
    return out;
}

// The kind of every UTF-16 unit, '.' for none; line ends are left out, since a per-line scan
// never sees them.
QString kindsPerUnit(const QString &text, const QList<SyntaxScanner::Span> &spans)
{
    // Spans are painted over a row of dots by their offsets. In cLike, "int\nx" first gives
    // "kkk.." and, without the line feed, "kkk.".
    QString kinds(text.size(), QLatin1Char('.'));
    for (const SyntaxScanner::Span &span : spans)
        for (qsizetype i = span.start; i < span.start + span.length; ++i)
            kinds[i] = kindName(span.kind).at(0);
    // Line feeds are dropped after painting, because the span offsets count them.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i] != QLatin1Char('\n'))
            out += kinds[i];
    return out;
}

// The tests call this as ::language, since the fetched column of the same name hides it inside
// them.
const LanguageSyntax &language(const QString &name)
{
    return LanguageSyntax::named(name);
}

} // namespace

class TestSyntaxScanner final : public QObject
{
    Q_OBJECT

private slots:
    // Extensions match whatever their case and as a whole: swiftinterface is cLike although it
    // begins with swift. An empty path, a name without an extension and an unknown one all fall
    // back to plain.
    void languagesByFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("language");
        QTest::newRow("upper-case extension") << "/w/Main.SWIFT" << "swift";
        QTest::newRow("no extension") << "/w/Makefile" << "plain";
        QTest::newRow("none") << "" << "plain";
        QTest::newRow("swiftinterface") << "/w/x.swiftinterface" << "cLike";
        QTest::newRow("tsx") << "/w/a.tsx" << "javascript";
        QTest::newRow("pyi") << "/w/a.pyi" << "python";
        QTest::newRow("gemspec") << "/w/k.gemspec" << "ruby";
        QTest::newRow("go") << "/w/main.go" << "go";
        QTest::newRow("rs") << "/w/lib.rs" << "rust";
        QTest::newRow("header") << "/w/a.hpp" << "cLike";
        QTest::newRow("fish") << "/w/conf.fish" << "shell";
        QTest::newRow("yml") << "/w/ci.yml" << "yaml";
        QTest::newRow("jsonc") << "/w/a.jsonc" << "json";
        QTest::newRow("toml") << "/w/Cargo.toml" << "toml";
        QTest::newRow("dot file") << "/w/.bashrc" << "plain";
        QTest::newRow("unknown") << "/w/a.xyz" << "plain";
    }
    void languagesByFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, language);
        QCOMPARE(LanguageSyntax::forFile(path).name(), language);
    }

    // Adding or removing a keyword means changing the count here as well.
    void keywordSets_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("count");
        QTest::newRow("swift") << "swift" << 72;
        QTest::newRow("cLike") << "cLike" << 76;
        QTest::newRow("javascript") << "javascript" << 61;
        QTest::newRow("python") << "python" << 38;
        QTest::newRow("ruby") << "ruby" << 39;
        QTest::newRow("go") << "go" << 37;
        QTest::newRow("rust") << "rust" << 44;
        QTest::newRow("shell") << "shell" << 31;
        QTest::newRow("yaml") << "yaml" << 7;
        QTest::newRow("json") << "json" << 3;
        QTest::newRow("toml") << "toml" << 2;
        QTest::newRow("plain") << "plain" << 0;
    }
    void keywordSets()
    {
        QFETCH(QString, language);
        QFETCH(int, count);
        const QStringList &words = LanguageSyntax::named(language).keywords();
        QCOMPARE(words.size(), count);
        // The size alone would miss a repeated word: if toml's two words were the same, the list
        // would still hold 2 but the set 1.
        QCOMPARE(QSet<QString>(words.cbegin(), words.cend()).size(), count);
    }

    void tokens_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        // Without the C++ escapes the text is let x = "a\"b" // done. The quote after the
        // backslash does not close the string, which runs on to the next one.
        QTest::newRow("escaped quote and comment")
            << "swift" << "let x = \"a\\\"b\" // done"
            << QStringList{"keyword:let", "string:\"a\\\"b\"", "comment:// done"};
        QTest::newRow("single quote is no delimiter in swift")
            << "swift" << "'a'" << QStringList{};
        // The line feed is not part of the token, and the next line is scanned afresh, so let is a
        // keyword again.
        QTest::newRow("unterminated string stops at the line feed")
            << "swift" << "\"open\nlet" << QStringList{"string:\"open", "keyword:let"};
        QTest::newRow("block comments do not nest")
            << "cLike" << "/* a /* b */ c */" << QStringList{"comment:/* a /* b */"};
        // Unlike an ordinary string, an open block comment runs over line ends to the end of the
        // text.
        QTest::newRow("unterminated block comment")
            << "cLike" << "int a; /* open\nint b;" << QStringList{"keyword:int", "comment:/* open\nint b;"};
        QTest::newRow("triple-quoted over lines")
            << "python" << "\"\"\"one\ntwo\nthree\"\"\" x"
            << QStringList{"string:\"\"\"one\ntwo\nthree\"\"\""};
        // The first two quotes make an empty string and the third opens another, which ends with
        // the text.
        QTest::newRow("three single quotes are no triple quote")
            << "python" << "'''a" << QStringList{"string:''", "string:'a"};
        // A minus inside a number belongs to it, which keeps 1e-5 whole and also makes 3-4 one
        // token. A leading minus stays outside, and the digits of abc123 belong to the word.
        QTest::newRow("numbers")
            << "swift" << "0x1F 1e-5 1_000 3.14 3-4 -1 abc123"
            << QStringList{"number:0x1F", "number:1e-5", "number:1_000", "number:3.14", "number:3-4", "number:1"};
        // A capitalised word is a type here, while the next two rows expect nothing for the same
        // word: whether types are coloured depends on the language.
        QTest::newRow("type in javascript") << "javascript" << "Foo" << QStringList{"type:Foo"};
        QTest::newRow("no types in ruby") << "ruby" << "Foo" << QStringList{};
        QTest::newRow("no types in shell") << "shell" << "Foo" << QStringList{};
        // Keywords come before types, or the capital would make this one a type.
        QTest::newRow("True is a python keyword") << "python" << "True" << QStringList{"keyword:True"};
        QTest::newRow("json")
            << "json" << "{\"a\": true, \"b\": [null, \"x\"]}"
            << QStringList{"string:\"a\"", "keyword:true", "string:\"b\"", "keyword:null", "string:\"x\""};
        QTest::newRow("plain yields nothing") << "plain" << "let 12 \"x\" // y" << QStringList{};
        // Inside backticks the other two quote characters are ordinary text.
        QTest::newRow("only the opening delimiter closes")
            << "javascript" << "`a\"b'c` d" << QStringList{"string:`a\"b'c`"};
        // The backslash has nothing after it to escape, so the string must end with the text and
        // not beyond it.
        QTest::newRow("escape at the end of the text") << "cLike" << "\"a\\" << QStringList{"string:\"a\\"};
        // A lone slash as the last character starts no comment, and looking for a second one must
        // stop at the end.
        QTest::newRow("comment markers at the end") << "cLike" << "x /" << QStringList{};
        // CR, LF and CR LF each end a line.
        QTest::newRow("CR LF ends a line comment")
            << "cLike" << "// one\r\nint x;" << QStringList{"comment:// one", "keyword:int"};
        QTest::newRow("CR alone ends a line comment")
            << "cLike" << "// one\rint x;" << QStringList{"comment:// one", "keyword:int"};
        QTest::newRow("CR ends a string") << "cLike" << "\"a\rint" << QStringList{"string:\"a", "keyword:int"};
        // If the backslash also swallowed the line feed, the string would run on over int.
        QTest::newRow("an escape does not reach over a line end")
            << "cLike" << "\"a\\\nint" << QStringList{"string:\"a\\", "keyword:int"};
        // A character is a code point with its marks: a quote carrying an accent opens nothing.
        QTest::newRow("combining mark on a delimiter")
            << "swift" << QString::fromUtf8("\"\u0301abc") << QStringList{};
        // The accent is a separate code point after the e. It stays within the word, so the type's
        // span covers five units.
        QTest::newRow("combining mark inside a word")
            << "swift" << QString::fromUtf8("Cafe\u0301 let") << QStringList{QString::fromUtf8("type:Cafe\u0301"), "keyword:let"};
        QTest::newRow("full-width hex digits") << "cLike" << QString::fromUtf8("0\uFF41\uFF11") << QStringList{QString::fromUtf8("number:0\uFF41\uFF11")};
        QTest::newRow("vulgar fraction is a number") << "cLike" << QString::fromUtf8("\u00BD") << QStringList{QString::fromUtf8("number:\u00BD")};
        // The first letter takes two UTF-16 units, so the type's span is three units long. It is
        // recognised as a capital only when the pair is read as one code point.
        QTest::newRow("letters outside the BMP")
            << "javascript" << QString::fromUtf8("\U0001D400x let")
            << QStringList{QString::fromUtf8("type:\U0001D400x"), "keyword:let"};
    }
    void tokens()
    {
        QFETCH(QString, language);
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QCOMPARE(described(text, ::language(language)), expected);
    }

    // Line by line with the carried state the scanner finds what one pass finds.
    void perLineEqualsWholeText_data()
    {
        QTest::addColumn<QString>("language");
        // These languages take part in the comparison; go, rust, yaml, toml and plain do not.
        for (const char *name : {"swift", "cLike", "javascript", "python", "ruby", "shell", "json"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void perLineEqualsWholeText()
    {
        QFETCH(QString, language);
        const LanguageSyntax &syntax = ::language(language);
        // Mostly delimiters and fragments of them, so that strings and comments often open, close
        // and overlap. The line feed is listed twice to be drawn more often, and the combining
        // accent can land on a delimiter.
        const QStringList pieces{"/*", "*/", "\"\"\"", "\"", "'", "`", "//", "#", "\\", "\n", "\n", " ", "let",
                                 "def", "Foo", "12", "x", "_", "0x1f", "true", "\u00e9", "\u0301", "\t"};
        // A fixed seed gives the same texts on every run, so a failure can be repeated.
        QRandomGenerator random(84);
        for (int round = 0; round < 400; ++round) {
            QString text;
            // The upper bound is exclusive: 1 to 59 pieces.
            const int length = int(random.bounded(1, 60));
            for (int i = 0; i < length; ++i)
                text += pieces[int(random.bounded(qsizetype(pieces.size())))];
            const QString whole = kindsPerUnit(text, SyntaxScanner::tokens(text, syntax));
            QString perLine;
            SyntaxScanner::State state = SyntaxScanner::State::none;
            for (const QString &line : text.split(QLatin1Char('\n'))) {
                SyntaxScanner::State end = SyntaxScanner::State::none;
                perLine += kindsPerUnit(line, SyntaxScanner::tokens(line, syntax, state, &end));
                state = end;
            }
            QVERIFY2(perLine == whole, qPrintable(QStringLiteral("%1\n%2\n%3").arg(text, whole, perLine)));
        }
    }

    // The highlighter on a document colours every character as one pass over the whole text
    // does, also after edits that open and close comments above what they colour.
    void highlighterEqualsTheScanner()
    {
        // Python has a string that spans lines, so a change in one block can recolour those after
        // it.
        const LanguageSyntax &syntax = LanguageSyntax::python();
        const SyntaxTheme::Palette &palette = SyntaxTheme::palette(ColorVisionMode::standard);
        QTextDocument document;
        (void)document.documentLayout();
        CodeHighlighter highlighter(&document);
        highlighter.setLanguage(syntax);
        highlighter.setColors(palette, false);
        // Reads the document back as kind letters by looking up each drawn colour in the palette.
        // A colour that belongs to no kind stays '?' and fails the comparison. This needs the five
        // colours to differ, since the last match wins.
        const auto drawn = [&] {
            QString kinds;
            for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
                // A block's length includes its separator, which is left out here just as
                // kindsPerUnit leaves out line feeds.
                QString line(block.length() - 1, QLatin1Char('.'));
                for (const QTextLayout::FormatRange &range : block.layout()->formats()) {
                    const QColor colour = range.format.foreground().color();
                    QChar mark = QLatin1Char('?');
                    for (SyntaxToken kind : {SyntaxToken::keyword, SyntaxToken::string, SyntaxToken::comment,
                                             SyntaxToken::number, SyntaxToken::type})
                        if (palette.of(kind).resolved(false) == colour)
                            mark = kindName(kind).at(0);
                    for (int i = range.start; i < range.start + range.length && i < line.size(); ++i)
                        line[i] = mark;
                }
                kinds += line;
            }
            return kinds;
        };
        const QStringList pieces{"\"\"\"", "\"", "'", "#", "\n", "\n", " ", "def", "Foo", "12", "x", "True"};
        QRandomGenerator random(109);
        for (int round = 0; round < 60; ++round) {
            QString text;
            for (int i = 0; i < 40; ++i)
                text += pieces[int(random.bounded(qsizetype(pieces.size())))];
            // The document and its highlighter are reused from round to round, so anything left
            // over from the previous text would show up here.
            document.setPlainText(text);
            QCOMPARE(drawn(), kindsPerUnit(text, SyntaxScanner::tokens(text, syntax)));
            // An edit near the top: the blocks below follow as far as the state reaches.
            QTextCursor cursor(&document);
            // A new cursor stands at the start of the document. Inserting a triple quote there can
            // turn strings into code and code into strings all the way down.
            cursor.insertText(pieces[int(random.bounded(qsizetype(pieces.size())))]);
            const QString edited = document.toPlainText();
            QCOMPARE(drawn(), kindsPerUnit(edited, SyntaxScanner::tokens(edited, syntax)));
        }
    }

    // The highlighter colours a document as the scanner does, and an edit that opens a comment
    // recolours the lines below.
    void highlighterColoursBlocks()
    {
        QTextDocument document;
        (void)document.documentLayout(); // a document reports its changes once it is laid out
        CodeHighlighter highlighter(&document);
        highlighter.setLanguage(LanguageSyntax::cLike());
        const SyntaxTheme::Palette &palette = SyntaxTheme::palette(ColorVisionMode::standard);
        highlighter.setColors(palette, false);
        document.setPlainText(QStringLiteral("int a;\nint b;\nint c;"));
        // A character without a format gives an invalid colour, which equals neither of the
        // colours expected below.
        const auto colourAt = [&](int blockNumber, int column) {
            const QTextBlock block = document.findBlockByNumber(blockNumber);
            for (const QTextLayout::FormatRange &range : block.layout()->formats())
                if (column >= range.start && column < range.start + range.length)
                    return range.format.foreground().color();
            return QColor();
        };
        const QColor keyword = palette.keyword.resolved(false);
        const QColor comment = palette.comment.resolved(false);
        QCOMPARE(colourAt(2, 0), keyword);
        QTextCursor cursor(document.findBlockByNumber(0));
        cursor.movePosition(QTextCursor::EndOfBlock);
        cursor.insertText(QStringLiteral(" /*"));
        QCOMPARE(colourAt(1, 0), comment);
        QCOMPARE(colourAt(2, 0), comment);
        // The cursor has moved past what it inserted, so this closes the comment at once and the
        // keywords must come back.
        cursor.insertText(QStringLiteral("*/"));
        QCOMPARE(colourAt(2, 0), keyword);
    }

    // The limit is inclusive: 200,000 is still highlighted, one more is not.
    void highlightingLimit()
    {
        QVERIFY(CodeHighlighter::highlights(200'000));
        QVERIFY(!CodeHighlighter::highlights(200'001));
    }

    void palettesByMode()
    {
        // Compares addresses: both modes must return the very same palette object, not just equal
        // colours.
        QCOMPARE(&SyntaxTheme::palette(ColorVisionMode::deuteranopia), &SyntaxTheme::palette(ColorVisionMode::protanopia));
        QVERIFY(SyntaxTheme::palette(ColorVisionMode::standard) != SyntaxTheme::palette(ColorVisionMode::protanopia));
        QVERIFY(SyntaxTheme::palette(ColorVisionMode::tritanopia) != SyntaxTheme::palette(ColorVisionMode::protanopia));
        // Colours that already read well are kept as drawn.
        QCOMPARE(SyntaxTheme::palette(ColorVisionMode::standard).keyword.dark,
                 SyntaxTheme::designed(ColorVisionMode::standard).keyword.dark);
    }

    // Every token colour reads at 4.5:1 on the editor's background, and keeps its hue.
    void contrast_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("dark");
        // Deuteranopia is left out because it shares protanopia's palette. Three modes in light
        // and dark make six rows.
        for (ColorVisionMode mode : {ColorVisionMode::standard, ColorVisionMode::protanopia, ColorVisionMode::tritanopia})
            for (bool dark : {false, true})
                QTest::addRow("%s %s", qPrintable(toRawValue(mode)), dark ? "dark" : "light") << int(mode) << dark;
    }
    void contrast()
    {
        QFETCH(int, mode);
        QFETCH(bool, dark);
        const SyntaxTheme::Palette &palette = SyntaxTheme::palette(ColorVisionMode(mode));
        // The colours as drawn, before any adjustment for contrast, serve as the reference for the
        // hue.
        const SyntaxTheme::Palette designed = SyntaxTheme::designed(ColorVisionMode(mode));
        const QColor background = AppTheme::background().resolved(dark);
        for (SyntaxToken kind : {SyntaxToken::keyword, SyntaxToken::string, SyntaxToken::comment, SyntaxToken::number,
                                 SyntaxToken::type}) {
            const QColor colour = palette.of(kind).resolved(dark);
            QVERIFY2(Contrast::ratio(colour, background) >= Contrast::kText, qPrintable(kindName(kind)));
            const QColor drawn = designed.of(kind).resolved(dark);
            // A near-grey colour has no meaningful hue, so it is exempt. Hue runs from 0 to 1
            // around the circle, which makes 0.02 about 7 degrees.
            if (drawn.hslSaturationF() > 0.05)
                QVERIFY2(std::abs(colour.hslHueF() - drawn.hslHueF()) < 0.02, qPrintable(kindName(kind)));
        }
        // Plain text has no token kind, so the loop above does not reach it.
        QVERIFY(Contrast::ratio(palette.plain.resolved(dark), background) >= Contrast::kText);
    }
};

QTEST_MAIN(TestSyntaxScanner)
#include "tst_syntaxscanner.moc"
