// The answered-question card read from a question call's result text.
#include "TranscriptView/AnswerCard.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// Three shapes of question: a single choice with a header, a multi-select without one, and a
// question with an empty header and no options. "SQLite" has an empty description and "Search" has
// none at all.
const char *const kInput = R"({"questions":[
    {"header":"storage","question":"Which database?","options":[{"label":"Postgres","description":"Relational"},{"label":"SQLite","description":""}]},
    {"question":"Which features?","multiSelect":true,"options":[{"label":"Auth","description":"Sign-in"},{"label":"Search"}]},
    {"header":"","question":"Anything else?"}]})";

// "header|question|answer~description,answer" per row, rows joined by " / ".
QString describe(const AnswerCard &card)
{
    // The tilde depends on the optional being set, not on its text, so an empty description
    // carried through would show as "SQLite~" and fail the first row.
    QStringList rows;
    for (const AnswerCard::Row &row : card.rows) {
        QStringList answers;
        for (const AnswerCard::Answer &a : row.answers)
            answers << a.text + (a.description ? QStringLiteral("~") + *a.description : QString());
        rows << row.header + u'|' + row.question + u'|' + (answers.isEmpty() ? QStringLiteral("-") : answers.join(u','));
    }
    return rows.join(QStringLiteral(" / "));
}

} // namespace

class TestAnswerCard final : public QObject
{
    Q_OBJECT

private slots:
    void card_data();
    void card();
};

void TestAnswerCard::card_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("expected");

    // Answers keep the order of the result text, "Search" before "Auth", although the options list
    // them the other way round.
    QTest::newRow("every question answered")
        << R"(User has answered your questions: "Which database?"="SQLite", "Which features?"="Search, Auth", "Anything else?"="No thanks". You can now continue.)"
        << "STORAGE|Which database?|SQLite / |Which features?|Search,Auth~Sign-in / |Anything else?|No thanks";
    QTest::newRow("an option with a description")
        << R"("Which database?"="Postgres".)" << "STORAGE|Which database?|Postgres~Relational / |Which features?|- / |Anything else?|-";
    // Only "Auth" is an option label here, so the text is not split at its comma. Splitting would
    // give "Auth~Sign-in,something else", while "Search, Auth" above does become two answers.
    QTest::newRow("free text is one answer without description")
        << R"("Which features?"="Auth, something else")"
        << "STORAGE|Which database?|- / |Which features?|Auth, something else / |Anything else?|-";
}

void TestAnswerCard::card()
{
    QFETCH(QString, result);
    const auto questions = AskUserQuestion::questions(JSONValue::parse(kInput));
    const AnswerCard card = AnswerCard::of(questions, AskUserQuestion::answers(result, questions));
    QTEST(describe(card), "expected");
    // Rows for unanswered questions count too, so the size is three for each result.
    const QVariantList rows = card.toVariant().value("questions").toList();
    QCOMPARE(rows.size(), 3);
}

QTEST_GUILESS_MAIN(TestAnswerCard)
#include "tst_answercard.moc"
