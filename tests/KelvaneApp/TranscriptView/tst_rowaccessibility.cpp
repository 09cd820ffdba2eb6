/*
 * Checks the plain text and the kind name given for one transcript row, where a row is a map whose
 * "kind" picks the rule. Replies and thinking take their words from the separate streamed string,
 * while the other kinds read them from fields of the map. Each table entry holds both inputs and
 * both expected strings, and one test body compares them.
 */
#include "TranscriptView/RowAccessibility.h"

#include <QtTest/QtTest>

using namespace kelvane;

class TestRowAccessibility final : public QObject
{
    Q_OBJECT

private slots:
    void text_data()
    {
        QTest::addColumn<QVariantMap>("row");
        QTest::addColumn<QString>("streamed");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("kind");

        const auto m = [](std::initializer_list<std::pair<QString, QVariant>> pairs) {
            QVariantMap map;
            for (const auto &[key, value] : pairs)
                map.insert(key, value);
            return map;
        };
        // The heading, bullet, bold and code marks go, and so does the link's address. The blank
        // line after the heading shrinks to one line break, and the final break is dropped.
        QTest::newRow("reply: its words without marks")
            << m({{"kind", "markdown"}}) << "## Plan\n\n- read the **parser**\n- run `make` [docs](https://x.test)\n"
            << "Plan\nread the parser\nrun make docs"
            << "Reply";
        // The language tag "sh" leaves together with its fence line.
        QTest::newRow("reply: a code fence's lines stay, its fence goes")
            << m({{"kind", "markdown"}}) << "```sh\nmake check\n```"
            << "make check"
            << "Reply";
        QTest::newRow("thinking") << m({{"kind", "thinking"}}) << " Weighing it. "
                                  << "Weighing it."
                                  << "Thinking";
        QTest::newRow("user message") << m({{"kind", "userBubble"}, {"text", "Tidy the parser"}}) << ""
                                      << "Tidy the parser"
                                      << "Your message";
        QTest::newRow("event line") << m({{"kind", "eventLine"}, {"text", "Run completed"}}) << ""
                                    << "Run completed"
                                    << "Event";
        // A title that is not empty replaces the tool's name, so "Read" is absent from the
        // expected text.
        QTest::newRow("tool call: summary title and detail")
            << m({{"kind", "toolCall"}, {"titleText", "Read the grammar"}, {"name", "Read"}, {"detail", "src/g.y"}})
            << ""
            << "Read the grammar\nsrc/g.y"
            << "Tool call";
        // An empty title counts as missing, and an empty detail adds no trailing line break.
        QTest::newRow("tool call: the tool's name without a title")
            << m({{"kind", "toolCall"}, {"titleText", ""}, {"name", "Bash"}, {"detail", ""}}) << ""
            << "Bash"
            << "Tool call";
        // The empty agent line leaves no blank line at the top, and the count comes last.
        QTest::newRow("tool group: its lines and count")
            << m({{"kind", "toolGroup"},
                  {"agentLine", ""},
                  {"lines", QVariantList{m({{"text", "Read parser.cpp"}}), m({{"text", "Ran make"}})}},
                  {"callCountText", "2 calls"}})
            << ""
            << "Read parser.cpp\nRan make\n2 calls"
            << "Tool calls";
        QTest::newRow("sign-in error") << m(
            {{"kind", "authError"}, {"headline", "Unauthenticated — log in to continue."}, {"message", "401"}})
                                       << ""
                                       << "Unauthenticated — log in to continue.\n401"
                                       << "Sign-in error";
        // Header, question and answer each take a line; the empty description takes none.
        QTest::newRow("answered questions") << m(
            {{"kind", "answerCard"},
             {"questions", QVariantList{m({{"header", "Scope"},
                                           {"question", "Which files?"},
                                           {"answers", QVariantList{m({{"text", "All"}, {"description", ""}})}}})}}})
                                            << ""
                                            << "Scope\nWhich files?\nAll"
                                            << "Answered questions";
        // The streamed "x" proves that such a kind ignores the stream instead of falling back to
        // it.
        QTest::newRow("a row that draws nothing") << m({{"kind", "nothing"}}) << "x"
                                                  << ""
                                                  << "";
    }
    void text()
    {
        QFETCH(QVariantMap, row);
        QFETCH(QString, streamed);
        QFETCH(QString, expected);
        QFETCH(QString, kind);
        QCOMPARE(RowAccessibility::text(row, streamed), expected);
        QCOMPARE(RowAccessibility::kindName(row.value(QStringLiteral("kind")).toString()), kind);
    }
};

// The guiless main creates no GUI application, so the functions under test must work without one.
QTEST_GUILESS_MAIN(TestRowAccessibility)
#include "tst_rowaccessibility.moc"
