/*
 * Checks the text functions that shorten ideas, join command summaries, fold chat digests into one
 * running line and judge whether a candidate summary is usable. The tests are tables: a _data slot
 * lists inputs with the exact expected text, and the slot it belongs to makes one call and
 * compares. foldRepeatedly is the exception, as it feeds each result back in and so checks that
 * the folded line can be read again by the function that wrote it. The word limits and clip counts
 * are visible only through the expected strings, so changing one means changing the rows that
 * reach it.
 */
#include "Intelligence/SummaryTexts.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::SummaryTexts;

// The slots have the names of the functions they test. Inside the class the member name hides the
// free function despite the using directive, so the calls need the SummaryTexts:: prefix.
class TestSummaryTexts final : public QObject
{
    Q_OBJECT

private slots:
    void todoGist_data();
    void todoGist();
    void todoLine_data();
    void todoLine();
    void joinBashSummaries_data();
    void joinBashSummaries();
    void trunkClause_data();
    void trunkClause();
    void foldTrunkSummary_data();
    void foldTrunkSummary();
    void foldRepeatedly();
    void echoesCommands_data();
    void echoesCommands();
    void contentWords_data();
    void contentWords();
    void isGrounded_data();
    void isGrounded();
};

void TestSummaryTexts::todoGist_data()
{
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("gist");
    QTest::newRow("none") << QStringList() << QString();
    QTest::newRow("blank only") << QStringList({"", "  \n", "\t"}) << QString();
    // A single idea gets no count in front. It is trimmed and cut after eight words, here at
    // "settings".
    QTest::newRow("one long") << QStringList({"  Add a dark mode toggle to the settings window please and soon"})
                              << QStringLiteral("Add a dark mode toggle to the settings");
    // The count covers only entries with text, so three entries with one empty give 2, and the
    // closing punctuation of each idea is removed.
    QTest::newRow("two") << QStringList({"Fix login.", "", "Ship it!"}) << QStringLiteral("2 ideas: Fix login; Ship it");
    // Three ideas are shown and the rest are counted: 5 - 3 = 2.
    QTest::newRow("five") << QStringList({"a", "b", "c", "d", "e"}) << QStringLiteral("5 ideas: a; b; c; +2 more");
    QTest::newRow("first line only") << QStringList({"Fix login\nand more", "x"})
                                     << QStringLiteral("2 ideas: Fix login; x");
}

void TestSummaryTexts::todoGist()
{
    QFETCH(QStringList, texts);
    QFETCH(QString, gist);
    QCOMPARE(SummaryTexts::todoGist(texts), gist);
}

void TestSummaryTexts::todoLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("first line, full stop") << QStringLiteral("Add dark mode.\nAlso check contrast")
                                           << QStringLiteral("Add dark mode");
    // Punctuation is stripped only at the ends: the opening quote and the question mark go, while
    // the quote after "Quoted" stays because it is inside the text.
    QTest::newRow("empty lines skipped") << QStringLiteral("\n\r\n  \"Quoted\" idea?") << QStringLiteral("Quoted\" idea");
    // The limit here is twelve words, so "thirteen" is cut without an ellipsis.
    QTest::newRow("twelve words") << QStringLiteral("one two three four five six seven eight nine ten eleven twelve thirteen")
                                  << QStringLiteral("one two three four five six seven eight nine ten eleven twelve");
    QTest::newRow("runs of spaces") << QStringLiteral("a   b") << QStringLiteral("a b");
    QTest::newRow("empty") << QString() << QString();
    // U+2028, the Unicode line separator, ends the first line just as a newline does.
    QTest::newRow("line separator") << QString::fromUtf8("first\u2028second") << QStringLiteral("first");
}

void TestSummaryTexts::todoLine()
{
    QFETCH(QString, text);
    QFETCH(QString, line);
    QCOMPARE(SummaryTexts::todoLine(text), line);
}

void TestSummaryTexts::joinBashSummaries_data()
{
    QTest::addColumn<QStringList>("summaries");
    QTest::addColumn<QString>("line");
    // The verb stands alone when there is nothing to list, so the line is not empty.
    QTest::newRow("none") << QStringList() << QStringLiteral("Ran");
    QTest::newRow("blank only") << QStringList({" ", "\n"}) << QStringLiteral("Ran");
    // Summaries are compared after cleaning, so " list files " with its spaces counts as a repeat
    // of the first one.
    QTest::newRow("repeat dropped") << QStringList({"list files", "run tests.", " list files "})
                                    << QStringLiteral("Ran list files, run tests");
    // Four summaries are shown and the others are counted: 7 - 4 = 3.
    QTest::newRow("clipped") << QStringList({"a", "b", "c", "d", "e", "f", "g"}) << QStringLiteral("Ran a, b, c, d +3 more");
}

void TestSummaryTexts::joinBashSummaries()
{
    QFETCH(QStringList, summaries);
    QFETCH(QString, line);
    QCOMPARE(SummaryTexts::joinBashSummaries(summaries), line);
}

// The rows fix the order of choice: a goal line, then a chat line, then the first line that is not
// blank. A key without text is passed over.
void TestSummaryTexts::trunkClause_data()
{
    QTest::addColumn<QString>("digest");
    QTest::addColumn<QString>("clause");
    // The goal is taken although the chat line comes first, and its full stop is cut.
    QTest::newRow("goal wins") << QStringLiteral("Chat: Login page\nGoal: add OAuth login.") << QStringLiteral("add OAuth login");
    // Keys match in either case, and the first of several goal lines is used.
    QTest::newRow("first goal line only") << QStringLiteral("GOAL: first\ngoal: second") << QStringLiteral("first");
    QTest::newRow("empty goal falls back to chat") << QStringLiteral("goal:   \nChat: Login page")
                                                   << QStringLiteral("Login page");
    // The clause is limited to ten words, so "eleven" is dropped.
    QTest::newRow("first non-empty line") << QStringLiteral("\n \t \n  one two three four five six seven eight nine ten eleven\nx")
                                          << QStringLiteral("one two three four five six seven eight nine ten");
    // The key must start the line; otherwise the line is taken whole as ordinary text.
    QTest::newRow("goal inside a line does not count") << QStringLiteral("my goal: x") << QStringLiteral("my goal: x");
    QTest::newRow("nothing") << QStringLiteral(" \n ") << QString();
}

void TestSummaryTexts::trunkClause()
{
    QFETCH(QString, digest);
    QFETCH(QString, clause);
    QCOMPARE(SummaryTexts::trunkClause(digest), clause);
}

// The previous summary is itself parsed: it is split at semicolons, and a last part such as "+2
// more" is read as a number, not as a clause. At most six clauses are shown, and later ones only
// raise the number.
void TestSummaryTexts::foldTrunkSummary_data()
{
    QTest::addColumn<QString>("previous");
    QTest::addColumn<QString>("digest");
    QTest::addColumn<QString>("summary");
    QTest::newRow("first") << QString() << QStringLiteral("Chat: Login page\nGoal: add OAuth login.")
                           << QStringLiteral("add OAuth login");
    // The earlier spelling stays when a clause differs only in case.
    QTest::newRow("duplicate, other case") << QStringLiteral("add OAuth login") << QStringLiteral("Goal: Add OAuth login")
                                           << QStringLiteral("add OAuth login");
    // The uneven " ;" is normalised because the summary is split and joined again.
    QTest::newRow("appended") << QStringLiteral("a ;b") << QStringLiteral("Goal: c") << QStringLiteral("a; b; c");
    QTest::newRow("seventh clause counted") << QStringLiteral("a; b; c; d; e; f") << QStringLiteral("Goal: g")
                                            << QStringLiteral("a; b; c; d; e; f; +1 more");
    // One clause was already counted and h is one more, so the number becomes 2 while the six
    // visible clauses stay the same.
    QTest::newRow("counter parsed back") << QStringLiteral("a; b; c; d; e; f; +1 more") << QStringLiteral("Goal: h")
                                         << QStringLiteral("a; b; c; d; e; f; +2 more");
    // An empty digest adds no clause, but the count must not be lost.
    QTest::newRow("counter kept without new clause") << QStringLiteral("a; +3 more") << QString()
                                                     << QStringLiteral("a; +3 more");
    QTest::newRow("counter without number is a clause") << QStringLiteral("a; + more") << QStringLiteral("Goal: b")
                                                        << QStringLiteral("a; + more; b");
    // The duplicate check comes before the counting, so C matches c and the number stays 1.
    QTest::newRow("duplicate while full") << QStringLiteral("a; b; c; d; e; f; +1 more") << QStringLiteral("Goal: C")
                                          << QStringLiteral("a; b; c; d; e; f; +1 more");
    // A previous summary with too many clauses is clipped too: 8 - 6 = 2.
    QTest::newRow("more than six given") << QStringLiteral("a; b; c; d; e; f; g; h") << QString()
                                         << QStringLiteral("a; b; c; d; e; f; +2 more");
    // A negative number is dropped altogether, neither shown as a clause nor counted.
    QTest::newRow("negative counter") << QStringLiteral("a; +-1 more") << QString() << QStringLiteral("a");
    QTest::newRow("first line without keys") << QString() << QStringLiteral("Fixed the flaky test.\nMore")
                                             << QStringLiteral("Fixed the flaky test");
}

void TestSummaryTexts::foldTrunkSummary()
{
    QFETCH(QString, previous);
    QFETCH(QString, digest);
    QFETCH(QString, summary);
    QCOMPARE(SummaryTexts::foldTrunkSummary(previous, digest), summary);
}

void TestSummaryTexts::foldRepeatedly()
{
    QString summary;
    for (const char *goal : {"a", "b", "c", "d", "e", "f", "g", "h", "i"})
        summary = SummaryTexts::foldTrunkSummary(summary, QStringLiteral("Goal: ") + QLatin1String(goal));
    // Nine goals with six shown leave g, h and i, which raise the counter to 1, 2 and 3 in turn.
    // This works only if each round reads the previous counter back correctly.
    QCOMPARE(summary, QStringLiteral("a; b; c; d; e; f; +3 more"));
}

// Both sides are reduced to lower-case words before they are compared, with the candidate tried as
// it is and without its first word.
void TestSummaryTexts::echoesCommands_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<bool>("echo");
    QTest::newRow("leading verb ignored") << QStringLiteral("Ran git status") << QStringList({"git status"}) << true;
    // This row matches only with the whole candidate; dropping the first word would leave just
    // "status".
    QTest::newRow("punctuation ignored") << QStringLiteral("git-status") << QStringList({"git status"}) << true;
    QTest::newRow("different text") << QStringLiteral("Checked the working tree") << QStringList({"git status"}) << false;
    QTest::newRow("no commands") << QStringLiteral("anything") << QStringList() << false;
    // Both sides are empty once the symbols are gone, and two empty texts must not count as an
    // echo.
    QTest::newRow("commands of symbols only") << QStringLiteral("&&") << QStringList({"&& |"}) << false;
    QTest::newRow("several commands joined") << QStringLiteral("ls; pwd") << QStringList({"ls", "pwd"}) << true;
    QTest::newRow("case ignored") << QStringLiteral("Ran GIT STATUS") << QStringList({"git status"}) << true;
    // Dropping one word leaves "ran git status", which still differs from the command.
    QTest::newRow("two words dropped is not an echo") << QStringLiteral("I ran git status") << QStringList({"git status"})
                                                      << false;
}

void TestSummaryTexts::echoesCommands()
{
    QFETCH(QString, candidate);
    QFETCH(QStringList, commands);
    QFETCH(bool, echo);
    QCOMPARE(SummaryTexts::echoesCommands(candidate, commands), echo);
}

void TestSummaryTexts::contentWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("words");
    // The endings are cut by rule, not by dictionary, so "packag" and "runn" are expected. They
    // only have to come out alike on both sides of a comparison.
    QTest::newRow("endings") << QStringLiteral("Installed npm packages running")
                             << QStringList({"install", "npm", "packag", "runn"});
    // Removing the s from "uses" would leave three letters, so it stays, whereas "tests" below may
    // lose its s and become "test".
    QTest::newRow("short words keep endings") << QStringLiteral("uses sing bed") << QStringList({"uses", "sing", "bed"});
    QTest::newRow("one ending only") << QStringLiteral("tests") << QStringList({"test"});
    QTest::newRow("stop words and short") << QStringLiteral("the and it ok all") << QStringList();
    // The number 42 is missing from the result: pieces of two characters are too short to count.
    QTest::newRow("split at punctuation") << QStringLiteral("src/main.cpp:42") << QStringList({"src", "main", "cpp"});
    // The accent is a separate combining character after the e. It must not split the word, and
    // the final s is still removed.
    QTest::newRow("accents stay in the word") << QString::fromUtf8("cafe\u0301s") << QStringList({QString::fromUtf8("cafe\u0301")});
}

void TestSummaryTexts::contentWords()
{
    QFETCH(QString, text);
    QFETCH(QStringList, words);
    // The function returns a set, so neither the order nor repeats of words matter.
    const QSet<QString> expected(words.cbegin(), words.cend());
    QCOMPARE(SummaryTexts::contentWords(text), expected);
}

void TestSummaryTexts::isGrounded_data()
{
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<bool>("grounded");
    // "Installed" becomes "install", which the source contains; one shared word is enough.
    QTest::newRow("shared after endings") << QStringLiteral("Installed npm packages") << QStringList({"npm install"}) << true;
    // Neither side has a content word here, and the answer is false. The check of the candidate
    // thus outranks the lenient rule for sources in the next row.
    QTest::newRow("two letters never") << QStringLiteral("ok") << QStringList({"ok"}) << false;
    // Sources without content words offer nothing to compare with, so the candidate is accepted
    // instead of refused.
    QTest::newRow("sources without content words") << QStringLiteral("Listed the files") << QStringList({"ls -la"}) << true;
    QTest::newRow("no sources") << QStringLiteral("Listed the files") << QStringList() << true;
    QTest::newRow("nothing shared") << QStringLiteral("Deployed the website") << QStringList({"run tests", "lint code"})
                                    << false;
    // A match in one of the sources suffices: "Linted" becomes "lint", found in the second.
    QTest::newRow("shared with the second source") << QStringLiteral("Linted sources")
                                                   << QStringList({"run tests", "lint code"}) << true;
}

void TestSummaryTexts::isGrounded()
{
    QFETCH(QString, candidate);
    QFETCH(QStringList, sources);
    QFETCH(bool, grounded);
    QCOMPARE(SummaryTexts::isGrounded(candidate, sources), grounded);
}

QTEST_GUILESS_MAIN(TestSummaryTexts)
#include "tst_summarytexts.moc"
