// The question bar as the user clicks through it: what each sequence of clicks and edits leaves
// on show, whether Next or Submit is enabled, and the answer sent to the agent.
#include "ApprovalBars/ApprovalSlotModel.h"
#include "ApprovalBars/QuestionBarModel.h"

#include "ApprovalBarFakes.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The smallest case: one single-select question, whose second option has no description.
const char *const kOne = R"({"questions":[{"question":"Proceed?","multiSelect":false,
    "options":[{"label":"Yes","description":"Go ahead"},{"label":"No"}]}]})";
// Each question covers a different shape: single-select with a header, multi-select with an empty
// header, and one with neither header nor options. The top-level "other" member is there to show
// that submitting keeps what the bar does not use.
const char *const kThree = R"({"questions":[
    {"header":"storage","question":"Which database?","options":[{"label":"Postgres","description":"Relational"},{"label":"SQLite","description":""}]},
    {"header":"","question":"Which features?","multiSelect":true,"options":[{"label":"Auth"},{"label":"Billing"},{"label":"Search"}]},
    {"question":"Anything else?"}],"other":"kept"})";
// Two questions with identical text, which therefore compete for the same key in the answers
// object.
const char *const kShared = R"({"questions":[
    {"question":"Pick one?","options":[{"label":"A"},{"label":"B"}]},
    {"question":"Pick one?","options":[{"label":"A"},{"label":"B"}]}]})";

// The ID matters to the callers: it starts each recorded call, and the slot goes by it to tell
// whether a request is the one already on show.
ApprovalRequest questionRequest(const char *input, const QString &id = QStringLiteral("Q1"))
{
    ApprovalRequest r;
    r.id = ApprovalID(id);
    r.sessionID = SessionID(QStringLiteral("S1"));
    r.toolName = QStringLiteral("AskUserQuestion");
    r.input = JSONValue::parse(input);
    r.title = QStringLiteral("Questions");
    return r;
}

// Steps separated by ";": t:LABEL tick, o the Other glyph, x:TEXT type into Other, n Next,
// b Back, s Submit, d Deny.
void run(QuestionBarModel &bar, const QString &script)
{
    // Skipping empty parts makes an empty script do nothing and keeps at(0) below valid. A
    // semicolon cannot be part of typed text, as it would end the step.
    for (const QString &step : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // Drops the letter and its colon: "t:Yes" gives "Yes". A bare letter gives an empty text,
        // and so does "x:", which is how a script empties the field.
        const QString arg = step.mid(2);
        switch (step.at(0).toLatin1()) {
        case 't': bar.toggle(arg); break;
        case 'o': bar.toggleOther(); break;
        case 'x': bar.setOtherText(arg); break;
        case 'n': bar.next(); break;
        case 'b': bar.back(); break;
        case 's': bar.submit(); break;
        case 'd': bar.deny(); break;
        // An unknown letter fails the test and ends the script, so a typing mistake in a row
        // cannot pass as a step without effect.
        default: QFAIL(qPrintable(step));
        }
    }
}

// The sent allow's updated input reduced to its "answers" member.
QStringList sent(const QStringList &calls)
{
    QStringList lines;
    for (const QString &call : calls) {
        const qsizetype brace = call.indexOf(QLatin1Char('{'));
        // A denial carries no JSON and is kept as it stands.
        if (brace < 0) {
            lines << call;
            continue;
        }
        const JSONValue input = JSONValue::parse(call.mid(brace));
        // If the answers are missing, a default value is printed in their place, so the row fails
        // on a readable difference instead of reading an empty optional.
        lines << call.left(brace) + QStringLiteral("answers=") + input["answers"].value_or(JSONValue()).canonicalString();
    }
    return lines;
}

} // namespace

class TestQuestionBar final : public QObject
{
    Q_OBJECT

private slots:
    void clicks_data();
    void clicks();
    void optionRowsAndGlyphs();
    void submitKeepsTheInputsOtherMembers();
    void slotChoosesTheBarAndKeepsItPerRequestID();
};

// The columns from "step" to "otherText" describe the bar after the last click, while "sent" lists
// what went out during the whole script. Steps count from 0 and the counter text from 1.
void TestQuestionBar::clicks_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("counter");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("forward");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("back");
    QTest::addColumn<bool>("otherActive");
    QTest::addColumn<QString>("otherText");
    QTest::addColumn<QStringList>("sent");

    const QString one = QString::fromUtf8(kOne);
    const QString three = QString::fromUtf8(kThree);
    const QString shared = QString::fromUtf8(kShared);
    const QStringList none;

    // With a single question there is no counter and no Next; an empty counter is expected.
    QTest::newRow("one question: Submit from the start, disabled")
        << one << "" << 0 << "" << "" << "Submit" << false << false << false << "" << none;
    QTest::newRow("single-select answer sent as a string")
        << one << "t:Yes;s" << 0 << "" << "" << "Submit" << true << false << false << ""
        << QStringList{R"(Q1 allow answers={"Proceed?":"Yes"})"};
    // The closing "s" is pressed on a question without an answer, and nothing may be sent. Several
    // rows below end the same way.
    QTest::newRow("second click on the ticked option clears it")
        << one << "t:Yes;t:Yes;s" << 0 << "" << "" << "Submit" << false << false << false << "" << none;
    QTest::newRow("ticking another option replaces the choice")
        << one << "t:Yes;t:No;s" << 0 << "" << "" << "Submit" << true << false << false << ""
        << QStringList{R"(Q1 allow answers={"Proceed?":"No"})"};
    // The field keeps the text exactly as typed, spaces and line break included; only the answer
    // is trimmed, to "sure".
    QTest::newRow("typing switches Other on and clears the tick; the word alone is sent")
        << one << "t:Yes;x:  sure \n;s" << 0 << "" << "" << "Submit" << true << false << true << "  sure \n"
        << QStringList{R"(Q1 allow answers={"Proceed?":"sure"})"};
    QTest::newRow("only spaces: Other on, tick cleared, unanswered")
        << one << "t:Yes;x:   ;s" << 0 << "" << "" << "Submit" << false << false << true << "   " << none;
    // "maybe" stays in the field for later but takes no part in the answer while Other is off.
    QTest::newRow("ticking switches Other off and keeps its text")
        << one << "x:maybe;t:No;s" << 0 << "" << "" << "Submit" << true << false << false << "maybe"
        << QStringList{R"(Q1 allow answers={"Proceed?":"No"})"};
    QTest::newRow("Other glyph clears the tick; empty Other is no answer")
        << one << "t:No;o;s" << 0 << "" << "" << "Submit" << false << false << true << "" << none;
    // Typing has already switched Other on, so the single "o" here switches it off.
    QTest::newRow("Other glyph twice: off again, the text no longer counts")
        << one << "x:later;o;s" << 0 << "" << "" << "Submit" << false << false << false << "later" << none;
    QTest::newRow("emptying the field leaves Other on")
        << one << "x:abc;x:;s" << 0 << "" << "" << "Submit" << false << false << true << "" << none;
    // Denying leaves the ticks alone, so Submit is still enabled afterwards.
    QTest::newRow("deny whatever is ticked")
        << one << "t:Yes;d" << 0 << "" << "" << "Submit" << true << false << false << ""
        << QStringList{"Q1 deny Denied from Kelvane"};
    // The model keeps no record of having sent: each press of Submit passes the same answer on
    // again.
    QTest::newRow("two presses send twice")
        << one << "t:Yes;s;s" << 0 << "" << "" << "Submit" << true << false << false << ""
        << QStringList{R"(Q1 allow answers={"Proceed?":"Yes"})", R"(Q1 allow answers={"Proceed?":"Yes"})"};

    QTest::newRow("three: counter, header in capitals, Next disabled")
        << three << "" << 0 << "Question 1 of 3" << "STORAGE" << "Next" << false << false << false << "" << none;
    QTest::newRow("Next without an answer does not move")
        << three << "n" << 0 << "Question 1 of 3" << "STORAGE" << "Next" << false << false << false << "" << none;
    // Step 1 is "Question 2 of 3". Next is disabled again because enabling looks at the question
    // now on show.
    QTest::newRow("answered first question: Next moves, Back shows, empty header hidden")
        << three << "t:Postgres;n" << 1 << "Question 2 of 3" << "" << "Next" << false << true << false << ""
        << none;
    // Unlike in a single-select question, switching Other on does not clear the ticks. Billing
    // alone answers the question, and the blank text adds nothing.
    QTest::newRow("multi-select: spaces in Other keep the ticks counting")
        << three << "t:Postgres;n;t:Billing;x:  " << 1 << "Question 2 of 3" << "" << "Next" << true << true << true
        << "  " << none;
    // Without options to tick, the last question stays unanswered, and Submit disabled, until
    // something is typed into Other.
    QTest::newRow("last question shows Submit; a question without options answered by Other")
        << three << "t:Postgres;n;t:Auth;n" << 2 << "Question 3 of 3" << "" << "Submit" << false << true << false
        << "" << none;
    // Search is ticked before Auth, yet the list sent is Auth, Search, more: ticks follow the
    // order of the options and the trimmed text comes last.
    QTest::newRow("whole walk: labels in option order, then the typed text")
        << three << "t:Postgres;n;t:Search;t:Auth;x: more ;n;x:none;s" << 2 << "Question 3 of 3" << "" << "Submit"
        << true << true << true << "none"
        << QStringList{
               R"(Q1 allow answers={"Anything else?":"none","Which database?":"Postgres","Which features?":["Auth","Search","more"]})"};
    QTest::newRow("multi-select untick")
        << three << "t:Postgres;n;t:Auth;t:Auth" << 1 << "Question 2 of 3" << "" << "Next" << false << true << false
        << "" << none;
    // Going back shows SQLite still ticked, so Next is enabled at once, and Back is hidden on the
    // first question.
    QTest::newRow("back keeps the answers")
        << three << "t:SQLite;n;t:Auth;b" << 0 << "Question 1 of 3" << "STORAGE" << "Next" << true << false << false
        << "" << none;
    // Back from question 3, the second click on Auth removes the only answer of question 2, so the
    // last "n" is refused and the step stays 1. The text "ok" belongs to question 3, so the field
    // reads empty here.
    QTest::newRow("Submit disabled once a visited question lost its answer")
        << three << "t:Postgres;n;t:Auth;n;x:ok;b;t:Auth;n" << 1 << "Question 2 of 3" << "" << "Next" << false
        << true << false << "" << none;

    // Ticking B in the first question also answers the second, so "n;s" goes straight through and
    // one key is sent.
    QTest::newRow("equal question texts share one answer and one key")
        << shared << "t:B;n;s" << 1 << "Question 2 of 2" << "" << "Submit" << true << true << false << ""
        << QStringList{R"(Q1 allow answers={"Pick one?":"B"})"};
}

void TestQuestionBar::clicks()
{
    QFETCH(QString, input);
    QFETCH(QString, script);
    auto actions = std::make_shared<RecordingApprovalActions>();
    const ApprovalRequest request = questionRequest(input.toUtf8().constData());
    QuestionBarModel bar(request, AskUserQuestion::questions(request.input), actions);
    run(bar, script);
    // QTEST compares with the column of that name in the current row, so the expected values need
    // no QFETCH of their own.
    QTEST(bar.step(), "step");
    QTEST(bar.counterText(), "counter");
    QTEST(bar.header(), "header");
    QTEST(bar.forwardLabel(), "forward");
    QTEST(bar.forwardEnabled(), "enabled");
    QTEST(bar.showsBack(), "back");
    QTEST(bar.otherActive(), "otherActive");
    QTEST(bar.otherText(), "otherText");
    QTEST(sent(actions->calls), "sent");
}

void TestQuestionBar::optionRowsAndGlyphs()
{
    const ApprovalRequest request = questionRequest(kThree);
    // No actions are needed, as nothing in this test submits or denies.
    QuestionBarModel bar(request, AskUserQuestion::questions(request.input), nullptr);
    QSignalSpy changed(&bar, &QuestionBarModel::changed);
    bar.toggle(QStringLiteral("SQLite"));
    // One click must give exactly one signal.
    QCOMPARE(changed.size(), 1);
    // Asks for the options anew on each call, so after next() the same lambda reads the rows of
    // the second question.
    const auto row = [&](int i) { return bar.options().at(i).toMap(); };
    QCOMPARE(bar.options().size(), 2);
    QCOMPARE(row(0).value("label").toString(), QStringLiteral("Postgres"));
    QCOMPARE(row(0).value("description").toString(), QStringLiteral("Relational"));
    QCOMPARE(row(0).value("glyph").toString(), QStringLiteral("circle"));
    QCOMPARE(row(1).value("description").toString(), QString());
    QCOMPARE(row(1).value("ticked").toBool(), true);
    // Single-select rows use round glyphs and multi-select rows square ones, as the second half of
    // this test shows.
    QCOMPARE(row(1).value("glyph").toString(), QStringLiteral("largecircle.fill.circle"));
    QCOMPARE(bar.otherGlyph(), QStringLiteral("circle"));

    // Moves on only because SQLite was ticked above.
    bar.next();
    QVERIFY(bar.multiSelect());
    bar.toggle(QStringLiteral("Billing"));
    QCOMPARE(row(1).value("glyph").toString(), QStringLiteral("checkmark.square.fill"));
    QCOMPARE(row(0).value("glyph").toString(), QStringLiteral("square"));
    bar.toggleOther();
    QCOMPARE(bar.otherGlyph(), QStringLiteral("checkmark.square.fill"));
    // Switching Other on leaves a multi-select question's ticks alone.
    QVERIFY(row(1).value("ticked").toBool());
}

void TestQuestionBar::submitKeepsTheInputsOtherMembers()
{
    auto actions = std::make_shared<RecordingApprovalActions>();
    ApprovalRequest request = questionRequest(kThree);
    QuestionBarModel bar(request, AskUserQuestion::questions(request.input), actions);
    run(bar, QStringLiteral("t:Postgres;n;t:Auth;n;x:no;s"));
    QCOMPARE(actions->calls.size(), 1);
    // The recorded call starts with the ID and the verdict, so the JSON is cut out from its first
    // brace.
    const JSONValue input = JSONValue::parse(actions->calls.first().mid(actions->calls.first().indexOf(u'{')));
    QCOMPARE(input["other"]->stringValue(), QStringLiteral("kept"));
    // The answers are added next to the questions, which must come back unchanged.
    QCOMPARE(input["questions"], request.input["questions"]);
}

void TestQuestionBar::slotChoosesTheBarAndKeepsItPerRequestID()
{
    auto actions = std::make_shared<RecordingApprovalActions>();
    ApprovalSlotModel slot;
    slot.setActions(actions);
    // Attached after setActions, so it counts only what the changes of the approvals list cause.
    QSignalSpy changed(&slot, &ApprovalSlotModel::barChanged);
    QCOMPARE(slot.kind(), QStringLiteral("none"));

    ApprovalRequest bash;
    bash.id = ApprovalID(QStringLiteral("B1"));
    bash.toolName = QStringLiteral("Bash");
    bash.input = JSONValue::parse(R"({"command":"make"})");
    bash.title = QStringLiteral("Run make");
    bash.risk = Risk::execute;

    const ApprovalRequest q1 = questionRequest(kOne, QStringLiteral("Q1"));
    // The first request in the list decides which bar is shown; bash waits behind it.
    slot.setApprovals({q1, bash});
    QCOMPARE(slot.kind(), QStringLiteral("question"));
    QuestionBarModel *first = slot.questionBar();
    first->toggle(QStringLiteral("Yes"));
    // The same request again (the store rebuilds its list after every event): state kept.
    slot.setApprovals({q1, bash});
    QCOMPARE(slot.questionBar(), first);
    QVERIFY(slot.questionBar()->forwardEnabled());
    // Still 1 after two calls: a list whose first request has the same ID gives no signal, and the
    // pointer and the tick above survive.
    QCOMPARE(changed.size(), 1);

    // A different question request with the same questions starts afresh.
    slot.setApprovals({questionRequest(kOne, QStringLiteral("Q2")), bash});
    QVERIFY(slot.questionBar() != first);
    QVERIFY(!slot.questionBar()->forwardEnabled());
    QCOMPARE(slot.questionBar()->requestIDText(), QStringLiteral("Q2"));

    // The question tool without readable questions gets the permission bar.
    ApprovalRequest unreadable = questionRequest(R"({"questions":[]})", QStringLiteral("Q3"));
    slot.setApprovals({unreadable});
    QCOMPARE(slot.kind(), QStringLiteral("approval"));
    QCOMPARE(slot.approvalBar()->requestIDText(), QStringLiteral("Q3"));
    // The slot has one bar at a time, so choosing the permission bar leaves no question bar.
    QVERIFY(!slot.questionBar());

    // The same two requests in the other order: now bash leads and gets the permission bar.
    slot.setApprovals({bash, q1});
    QCOMPARE(slot.approvalBar()->requestIDText(), QStringLiteral("B1"));
    // Button 0 is Deny. The call shows that actions set once on the slot also reach bars created
    // later.
    slot.approvalBar()->press(0);
    QCOMPARE(actions->calls, QStringList{"B1 deny Denied from Kelvane"});

    // Counted from here, so the checks below do not depend on how many signals the earlier
    // switches gave.
    const qsizetype before = changed.size();
    slot.setApprovals({});
    QCOMPARE(slot.kind(), QStringLiteral("none"));
    QVERIFY(!slot.approvalBar());
    QCOMPARE(changed.size(), before + 1);
    // Clearing an already empty slot is no change and must stay silent.
    slot.setApprovals({});
    QCOMPARE(changed.size(), before + 1);
}

// The models are driven directly, without QML or a window, so the test runs without a GUI
// application.
QTEST_GUILESS_MAIN(TestQuestionBar)
#include "tst_questionbar.moc"
