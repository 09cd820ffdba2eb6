#include "Intelligence/PatternPhrasing.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::PatternPhrasing;

class TestPatternPhrasing final : public QObject
{
    Q_OBJECT

private slots:
    void topLevelAlternatives_data();
    void topLevelAlternatives();
    void orList_data();
    void orList();
    void searchPattern_data();
    void searchPattern();
    void globFileNoun_data();
    void globFileNoun();
    void globPattern_data();
    void globPattern();
};

void TestPatternPhrasing::topLevelAlternatives_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("alternatives");
    QTest::newRow("plain") << QStringLiteral("TODO|FIXME|XXX") << QStringList({"TODO", "FIXME", "XXX"});
    QTest::newRow("group") << QStringLiteral("(a|b)|c") << QStringList({"(a|b)", "c"});
    QTest::newRow("class") << QStringLiteral("[|]|x") << QStringList({"[|]", "x"});
    QTest::newRow("escaped bar") << QStringLiteral("a\\|b") << QStringList({"a\\|b"});
    QTest::newRow("escaped bracket") << QStringLiteral("\\[a|b]") << QStringList({"\\[a", "b]"});
    QTest::newRow("stray closing paren") << QStringLiteral("a)|b") << QStringList({"a)", "b"});
    QTest::newRow("paren inside class") << QStringLiteral("[(]|x") << QStringList({"[(]", "x"});
    QTest::newRow("empty pieces kept") << QStringLiteral("|a|") << QStringList({"", "a", ""});
    QTest::newRow("empty pattern") << QString() << QStringList({""});
}

void TestPatternPhrasing::topLevelAlternatives()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, alternatives);
    QCOMPARE(PatternPhrasing::topLevelAlternatives(pattern), alternatives);
}

void TestPatternPhrasing::orList_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("phrase");
    QTest::newRow("none") << QStringList() << QString();
    QTest::newRow("one") << QStringList({"a"}) << QStringLiteral("a");
    QTest::newRow("two") << QStringList({"a", "b"}) << QStringLiteral("a or b");
    QTest::newRow("three") << QStringList({"a", "b", "c"}) << QStringLiteral("a, b, or c");
    QTest::newRow("four") << QStringList({"a", "b", "c", "d"}) << QStringLiteral("a, b, c, or d");
}

void TestPatternPhrasing::orList()
{
    QFETCH(QStringList, items);
    QFETCH(QString, phrase);
    QCOMPARE(PatternPhrasing::orList(items), phrase);
}

void TestPatternPhrasing::searchPattern_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<QString>("phrase");
    QTest::newRow("three") << QStringLiteral("TODO|FIXME|XXX") << qsizetype(40) << QStringLiteral("TODO, FIXME, or XXX");
    QTest::newRow("two") << QStringLiteral("foo|bar") << qsizetype(40) << QStringLiteral("foo or bar");
    QTest::newRow("group") << QStringLiteral("(a|b)|c") << qsizetype(40) << QStringLiteral("(a|b) or c");
    QTest::newRow("class") << QStringLiteral("[|]|x") << qsizetype(40) << QStringLiteral("[|] or x");
    QTest::newRow("escaped") << QStringLiteral("a\\|b") << qsizetype(40) << QStringLiteral("a\\|b");
    QTest::newRow("one non-empty") << QStringLiteral("a|") << qsizetype(40) << QStringLiteral("a|");
    QTest::newRow("some taken") << QStringLiteral("alpha|beta|gamma|delta|epsilon") << qsizetype(20)
                                << QString::fromUtf8("alpha, beta, \u2026");
    QTest::newRow("exactly at the limit") << QStringLiteral("alpha|beta|gamma") << qsizetype(21)
                                          << QStringLiteral("alpha, beta, or gamma");
    QTest::newRow("first alone too long") << QStringLiteral("abcdefghij|xyz") << qsizetype(4)
                                          << QString::fromUtf8("abc\u2026");
    QTest::newRow("single cut is marked") << QStringLiteral("abcdefghijklmnop") << qsizetype(5)
                                          << QString::fromUtf8("abcd\u2026");
    QTest::newRow("single at the limit, no mark") << QStringLiteral("abcde") << qsizetype(5) << QStringLiteral("abcde");
    QTest::newRow("cut keeps characters whole")
        << QString::fromUtf8("e\u0301e\u0301e\u0301") << qsizetype(2) << QString::fromUtf8("e\u0301\u2026");
    QTest::newRow("unbounded") << QStringLiteral("alpha|beta|gamma|delta|epsilon") << kUnboundedLimit
                               << QStringLiteral("alpha, beta, gamma, delta, or epsilon");
}

void TestPatternPhrasing::searchPattern()
{
    QFETCH(QString, pattern);
    QFETCH(qsizetype, limit);
    QFETCH(QString, phrase);
    QCOMPARE(naturalizeSearchPattern(pattern, limit), phrase);
}

void TestPatternPhrasing::globFileNoun_data()
{
    QTest::addColumn<QString>("segment");
    QTest::addColumn<std::optional<QString>>("noun");
    auto noun = [](const char *text) { return std::optional<QString>(QString::fromUtf8(text)); };
    QTest::newRow("star") << QStringLiteral("*") << noun("files");
    QTest::newRow("ts") << QStringLiteral("*.ts") << noun("TypeScript files");
    QTest::newRow("noun once") << QStringLiteral("*.{ts,tsx}") << noun("TypeScript files");
    QTest::newRow("two") << QStringLiteral("*.{js,ts}") << noun("JavaScript or TypeScript files");
    QTest::newRow("three") << QStringLiteral("*.{c,h,cpp}") << noun("C, C header, or C++ files");
    QTest::newRow("empty brace pieces dropped") << QStringLiteral("*.{py,,rb}") << noun("Python or Ruby files");
    QTest::newRow("unknown, lower-cased") << QStringLiteral("*.PNG") << noun("png files");
    QTest::newRow("known, upper-case") << QStringLiteral("*.HPP") << noun("C++ header files");
    QTest::newRow("last table entry") << QStringLiteral("*.proto") << noun("Protocol Buffer files");
    QTest::newRow("non-ascii letters") << QString::fromUtf8("*.\u00e9x") << noun("\u00e9x files");
    QTest::newRow("two dots") << QStringLiteral("*.tar.gz") << std::optional<QString>();
    QTest::newRow("empty braces") << QStringLiteral("*.{}") << std::optional<QString>();
    QTest::newRow("only commas") << QStringLiteral("*.{,}") << std::optional<QString>();
    QTest::newRow("empty extension") << QStringLiteral("*.") << std::optional<QString>();
    QTest::newRow("named file") << QStringLiteral("index.ts") << std::optional<QString>();
    QTest::newRow("wildcard in extension") << QStringLiteral("*.t?") << std::optional<QString>();
}

void TestPatternPhrasing::globFileNoun()
{
    QFETCH(QString, segment);
    QFETCH(std::optional<QString>, noun);
    QCOMPARE(PatternPhrasing::globFileNoun(segment), noun);
}

void TestPatternPhrasing::globPattern_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<QString>("phrase");
    QTest::newRow("recursive") << QStringLiteral("**/*.py") << qsizetype(40) << QStringLiteral("all Python files");
    QTest::newRow("recursive in folder") << QStringLiteral("src/**/*.py") << qsizetype(40)
                                         << QStringLiteral("all Python files in src");
    QTest::newRow("braces in folder") << QStringLiteral("src/**/*.{ts,tsx}") << qsizetype(40)
                                      << QStringLiteral("all TypeScript files in src");
    QTest::newRow("folder star") << QStringLiteral("docs/*") << qsizetype(40) << QStringLiteral("files in docs");
    QTest::newRow("all files") << QStringLiteral("**") << qsizetype(40) << QStringLiteral("all files");
    QTest::newRow("all files in folder") << QStringLiteral("lib/**") << qsizetype(40) << QStringLiteral("all files in lib");
    QTest::newRow("absolute") << QStringLiteral("/abs/lib/*.js") << qsizetype(40)
                              << QStringLiteral("JavaScript files in abs/lib");
    QTest::newRow("padded") << QStringLiteral(" \t*.md ") << qsizetype(40) << QStringLiteral("Markdown files");
    QTest::newRow("wildcard folder gives up") << QStringLiteral("src/*/index.ts") << qsizetype(40)
                                              << QStringLiteral("src/*/index.ts");
    QTest::newRow("question mark folder gives up") << QStringLiteral("a?/*.ts") << qsizetype(40) << QStringLiteral("a?/*.ts");
    QTest::newRow("brace folder gives up") << QStringLiteral("{a,b}/*.ts") << qsizetype(40) << QStringLiteral("{a,b}/*.ts");
    QTest::newRow("class folder gives up") << QStringLiteral("[ab]/*.ts") << qsizetype(40) << QStringLiteral("[ab]/*.ts");
    QTest::newRow("no noun gives up") << QStringLiteral("src/**/*.tar.gz") << qsizetype(10)
                                      << QString::fromUtf8("src/**/*.\u2026");
    QTest::newRow("give-up keeps padding") << QStringLiteral(" x/*/y ") << qsizetype(40) << QStringLiteral(" x/*/y ");
    QTest::newRow("blank") << QStringLiteral("   ") << qsizetype(2) << QString::fromUtf8(" \u2026");
    QTest::newRow("phrase cut is marked") << QStringLiteral("packages/app/src/**/*.{ts,js}") << qsizetype(40)
                                          << QString::fromUtf8("all TypeScript or JavaScript files in p\u2026");
    QTest::newRow("unbounded") << QStringLiteral("packages/app/src/**/*.{ts,js}") << kUnboundedLimit
                               << QStringLiteral("all TypeScript or JavaScript files in packages/app/src");
}

void TestPatternPhrasing::globPattern()
{
    QFETCH(QString, pattern);
    QFETCH(qsizetype, limit);
    QFETCH(QString, phrase);
    QCOMPARE(naturalizeGlobPattern(pattern, limit), phrase);
}

QTEST_GUILESS_MAIN(TestPatternPhrasing)
#include "tst_patternphrasing.moc"
