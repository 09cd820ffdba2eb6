/*
 * Covers the question tool's JSON in both directions: reading questions from the tool input,
 * writing the user's selections into that input as answers, and recovering selections from the
 * text of the tool's result. Tables of rows check each step alone, then the last test chains them
 * over a recorded stream and expects to get back what was chosen. Selections are keyed by the
 * exact question text throughout, so that text is what ties the steps together.
 */
#include "Approvals/AskUserQuestion.h"
#include "Backends/Claude/ClaudeStreamDecoder.h"
#include "TestEnvironment.h"

#include <QtTest/QtTest>

using namespace kelvane;
using Question = AskUserQuestion::Question;
using Selections = AskUserQuestion::Selections;

namespace {

// "header|question|single or multi|label=description;..." with "-" for an absent text.
QStringList render(const std::vector<Question> &questions)
{
    // An absent header or description prints as "-" and an empty one as nothing, so the two stay
    // distinct. Question text has no absent state: a missing one prints empty, as in "-||single|".
    QStringList lines;
    for (const Question &q : questions) {
        QStringList options;
        for (const auto &o : q.options)
            options.append(o.label + u'=' + o.description.value_or(QStringLiteral("-")));
        lines.append(q.header.value_or(QStringLiteral("-")) + u'|' + q.question + u'|'
                     + (q.multiSelect ? QStringLiteral("multi") : QStringLiteral("single")) + u'|'
                     + options.join(u';'));
    }
    return lines;
}

JSONValue questionJson(const char *text) { return JSONValue::parse(text); }

// One single-choice and one multi-choice question, so rows that share this input cover both answer
// shapes, a string and an array.
const char *const kTwoQuestions =
    R"({"questions":[{"question":"Which database?","multiSelect":false,"options":[{"label":"Postgres"},{"label":"SQLite"}]},)"
    R"({"question":"Which features?","multiSelect":true,"options":[{"label":"A"},{"label":"B"}]}]})";

} // namespace

class TestAskUserQuestion final : public QObject
{
    Q_OBJECT

private slots:
    void questions_data();
    void questions();
    void updatedInput_data();
    void updatedInput();
    void answers_data();
    void answers();
    void selectedLabels_data();
    void selectedLabels();
    void roundTripThroughTheStream();
};

void TestAskUserQuestion::questions_data()
{
    QTest::addColumn<JSONValue>("input");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("no questions member") << questionJson(R"({"other":1})") << QStringList{};
    QTest::newRow("empty questions") << questionJson(R"({"questions":[]})") << QStringList{};
    QTest::newRow("questions not an array") << questionJson(R"({"questions":{"question":"Q"}})") << QStringList{};
    // An array is not searched for a usable object inside it; the outermost value must be the
    // object itself.
    QTest::newRow("input not an object") << questionJson(R"([{"questions":[{"question":"Q"}]}])") << QStringList{};
    QTest::newRow("full question")
        << questionJson(R"({"questions":[{"header":"DB","question":"Which database?","multiSelect":true,"options":[)"
                R"({"label":"Postgres","description":"server"},{"label":"SQLite"}]}]})")
        << QStringList{"DB|Which database?|multi|Postgres=server;SQLite=-"};
    // Wrong types fall back member by member and the entry keeps its place. The text "true" is not
    // a boolean, so the first question stays single; its options 2 and "x" both become options
    // with an empty label. Options given as an object count as none, and the bare 7 still yields a
    // question made of defaults.
    QTest::newRow("mistyped members take defaults")
        << questionJson(R"({"questions":[{"header":1,"question":null,"multiSelect":"true","options":[{"label":2,"description":[]},)"
                R"("x"]},{"question":"Q2","options":{"label":"A"}},7]})")
        << QStringList{"-||single|=-;=-", "-|Q2|single|", "-||single|"};
}

void TestAskUserQuestion::questions()
{
    QFETCH(JSONValue, input);
    QFETCH(QStringList, expected);
    QCOMPARE(render(AskUserQuestion::questions(input)), expected);
}

void TestAskUserQuestion::updatedInput_data()
{
    QTest::addColumn<JSONValue>("original");
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<JSONValue>("expected");

    const JSONValue two = questionJson(kTwoQuestions);
    // Copies the shared input and sets only its answers, so a row fails if updatedInput disturbs
    // any other member.
    auto withAnswers = [&](const char *answers) {
        JSONValue::Object object = *two.objectValue();
        object.insert_or_assign(QStringLiteral("answers"), questionJson(answers));
        return JSONValue(std::move(object));
    };

    // The single-choice question has two selections and writes only the first, as a plain string.
    // The multi-choice one writes an array in the order chosen, including text that is none of its
    // labels.
    QTest::newRow("single takes the first, multi keeps the order")
        << two << Selections{{"Which database?", {"SQLite", "Postgres"}}, {"Which features?", {"B", "A", "free text"}}}
        << withAnswers(R"({"Which database?":"SQLite","Which features?":["B","A","free text"]})");
    // Unanswered questions still get an entry, in the shape their kind calls for: an empty string
    // or an empty array.
    QTest::newRow("nothing chosen")
        << two << Selections{} << withAnswers(R"({"Which database?":"","Which features?":[]})");
    QTest::newRow("selections for other questions ignored")
        << two << Selections{{"Which colour?", {"Red"}}, {"which database?", {"SQLite"}}}
        << withAnswers(R"({"Which database?":"","Which features?":[]})");
    // Answers is an object keyed by question text, so two equal texts share one entry. The later
    // question is multi-choice, which makes the value ["x"] and not "x".
    QTest::newRow("a later question with the same text wins")
        << questionJson(R"({"questions":[{"question":"Q","multiSelect":false},{"question":"Q","multiSelect":true}]})")
        << Selections{{"Q", {"x"}}}
        << questionJson(R"({"questions":[{"question":"Q","multiSelect":false},{"question":"Q","multiSelect":true}],)"
                R"("answers":{"Q":["x"]}})");
    // The whole answers object is replaced, not merged, so "Old" disappears. Without multiSelect
    // the question counts as single and its answer is a string.
    QTest::newRow("earlier answers replaced, other members kept")
        << questionJson(R"({"questions":[{"question":"Q"}],"answers":{"Old":"y"},"extra":[1]})") << Selections{{"Q", {"x"}}}
        << questionJson(R"({"questions":[{"question":"Q"}],"answers":{"Q":"x"},"extra":[1]})");
    QTest::newRow("no questions member") << questionJson(R"({"note":"n"})") << Selections{{"Q", {"x"}}}
                                         << questionJson(R"({"note":"n","answers":{}})");
    // An array has no members to keep, so the result is a new object holding nothing but the
    // answers.
    QTest::newRow("input not an object") << questionJson(R"(["Q"])") << Selections{} << questionJson(R"({"answers":{}})");
}

void TestAskUserQuestion::updatedInput()
{
    QFETCH(JSONValue, original);
    QFETCH(Selections, selections);
    QFETCH(JSONValue, expected);
    QCOMPARE(AskUserQuestion::updatedInput(original, selections).canonicalString(), expected.canonicalString());
}

void TestAskUserQuestion::answers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<JSONValue>("input");
    QTest::addColumn<Selections>("expected");

    const JSONValue two = questionJson(kTwoQuestions);
    // The reader looks for the quoted question, an equals sign and a quoted answer; the sentence
    // around them is passed over.
    QTest::newRow("single answer before a full stop")
        << R"(User has answered your questions: "Which database?"="Postgres". You can now continue.)" << two
        << Selections{{"Which database?", {"Postgres"}}};
    // A closing quote may be followed by a comma or by the end of the text. "A, B" is split
    // because both parts are labels of that question.
    QTest::newRow("two answers, the last at the end")
        << R"("Which database?"="SQLite", "Which features?"="A, B")" << two
        << Selections{{"Which database?", {"SQLite"}}, {"Which features?", {"A", "B"}}};
    // One part that is no label turns the whole answer into a single entry, so "A" is not picked
    // out on its own.
    QTest::newRow("labels and free text mixed is free text")
        << R"("Which features?"="A, Z".)" << two << Selections{{"Which features?", {"A, Z"}}};
    QTest::newRow("free text for a single question")
        << R"("Which database?"="MySQL, please".)" << two << Selections{{"Which database?", {"MySQL, please"}}};
    // A quote inside the answer is followed by a space or a letter and does not end it. The first
    // one followed by a full stop does.
    QTest::newRow("inner quotes belong to the answer")
        << R"("Which database?"="the "fast" one or "any" of them". Go on.)" << two
        << Selections{{"Which database?", {R"(the "fast" one or "any" of them)"}}};
    QTest::newRow("question text not in the result") << R"("Which colour?"="Red".)" << two << Selections{};
    QTest::newRow("question text is case-sensitive") << R"("which database?"="SQLite".)" << two << Selections{};
    // An empty answer leaves no entry at all, and the search still goes on to the next question.
    QTest::newRow("empty answer is no answer") << R"("Which database?"="". "Which features?"="B".)" << two
                                               << Selections{{"Which features?", {"B"}}};
    // One quote is followed by "x" and the other by "more", so neither can close the answer and
    // the question gets no entry.
    QTest::newRow("no closing quote") << R"("Which database?"="SQLite"x and "more)" << two << Selections{};
    QTest::newRow("first occurrence counts")
        << R"("Which database?"="SQLite", "Which database?"="Postgres")" << two
        << Selections{{"Which database?", {"SQLite"}}};
    QTest::newRow("no questions") << R"("Which database?"="SQLite")" << questionJson("{}") << Selections{};
}

void TestAskUserQuestion::answers()
{
    QFETCH(QString, text);
    QFETCH(JSONValue, input);
    QFETCH(Selections, expected);
    QCOMPARE(AskUserQuestion::answers(text, AskUserQuestion::questions(input)), expected);
}

void TestAskUserQuestion::selectedLabels_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QStringList>("expected");

    const QStringList ab{"A", "B"};
    // "Yes" is the beginning of "Yes, always", which also contains the separator, so splitting at
    // commas alone would misread it.
    const QStringList yes{"Yes", "Yes, always", "No"};
    QTest::newRow("one label") << "B" << ab << QStringList{"B"};
    QTest::newRow("two labels") << "A, B" << ab << QStringList{"A", "B"};
    // Labels follow the order of the answer and repeats are kept.
    QTest::newRow("without spaces or with several") << "B,A,   B" << ab << QStringList{"B", "A", "B"};
    QTest::newRow("trailing comma") << "A, " << ab << QStringList{"A"};
    QTest::newRow("label with a comma taken whole") << "Yes, always" << yes << QStringList{"Yes, always"};
    // At the start both "Yes" and "Yes, always" fit. Taking the shorter would leave "always",
    // which is no label, and the whole answer would fall back to free text.
    QTest::newRow("longest label wins") << "Yes, always, No" << yes << QStringList{"Yes, always", "No"};
    QTest::newRow("shorter label where the longer does not fit") << "Yes, No" << yes << QStringList{"Yes", "No"};
    // "A" fits the start, but the next character is "B" and not a comma, so no label matches and
    // the answer stays whole.
    QTest::newRow("label must end at a comma") << "AB" << ab << QStringList{"AB"};
    QTest::newRow("unknown part makes it free text") << "A, Z" << ab << QStringList{"A, Z"};
    QTest::newRow("no labels") << "A" << QStringList{} << QStringList{"A"};
    // The result is an empty list, not a list holding one empty string.
    QTest::newRow("empty answer") << "" << ab << QStringList{};
}

void TestAskUserQuestion::selectedLabels()
{
    QFETCH(QString, answer);
    QFETCH(QStringList, labels);
    QFETCH(QStringList, expected);
    QCOMPARE(AskUserQuestion::selectedLabels(answer, labels), expected);
}

// A question as the tool asks it, the user's answer in the allowed input, and the answer read
// back from the tool's result.
void TestAskUserQuestion::roundTripThroughTheStream()
{
    ClaudeStreamDecoder decoder;
    std::vector<ClaudeStreamDecoder::Decoded> events;
    // One decoder takes the lines in order. A line may yield several events or none, so each
    // result is appended as a range.
    for (const QByteArray &line : test::readFixture(QStringLiteral("claude/question-session.jsonl")).split('\n')) {
        const auto decoded = decoder.decode(line);
        events.insert(events.end(), decoded.begin(), decoded.end());
    }
    // A failed check returns from the test, which keeps the fixed indexes below within the list.
    QCOMPARE(events.size(), size_t(3));
    QVERIFY(events[1].kind.is(AgentEvent::Kind::Case::toolCallCompleted));
    const ToolCall call = *events[1].kind.as<ToolCall>();
    QCOMPARE(call.name, AskUserQuestion::kToolName);

    const std::vector<Question> questions = AskUserQuestion::questions(call.input);
    QCOMPARE(render(questions),
             (QStringList{"Database|Which database?|single|Postgres=A server database;SQLite=One file, no server",
                          "Features|Which features?|multi|Auth=-;Billing=-;Audit log=Who changed what"}));

    // Leaves out "Billing", the middle option, so the way back has to carry the selection and not
    // simply all labels.
    const Selections chosen{{"Which database?", {"Postgres"}}, {"Which features?", {"Auth", "Audit log"}}};
    const JSONValue updated = AskUserQuestion::updatedInput(call.input, chosen);
    QCOMPARE(updated["answers"]->canonicalString(),
             QStringLiteral(R"({"Which database?":"Postgres","Which features?":["Auth","Audit log"]})"));
    // Only the answers may change; the questions go back as they came.
    QCOMPARE(updated["questions"], call.input["questions"]);

    QVERIFY(events[2].kind.is(AgentEvent::Kind::Case::toolResult));
    const auto *result = events[2].kind.as<ToolResult>();
    // The shared ID is what ties the result to the call whose questions are used to read it.
    QCOMPARE(result->toolCallID, call.toolCallID);
    QCOMPARE(AskUserQuestion::answers(*result->content.stringValue(), questions), chosen);
}

QTEST_GUILESS_MAIN(TestAskUserQuestion)
#include "tst_askuserquestion.moc"
