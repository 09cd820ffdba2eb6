// The bars drawn offscreen: every card loads without a QML warning, a click answers, and keys
// typed in a text field beside the bar never do.
#include "ApprovalBars/ApprovalBarModel.h"
#include "ApprovalBars/QuestionBarModel.h"

#include "ApprovalBarFakes.h"
#include "QmlWarnings.h"
#include "QuickWindow.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlProperty>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// Rows for the conflict card and for the plain host card share this tool name, so the request's
// input alone tells them apart.
const QString kHostExecTool = QStringLiteral("mcp__kelvane__host_exec");

// A window with a text field that has the keyboard focus and one bar below it.
struct BarWindow
{
    // Declared before the window because members are destroyed in reverse order: the window and
    // its QML objects must go while the engine is still alive.
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;

    // Builds a small window around the named bar type and hands it the model as a required
    // property. The model stays with the caller, so tests declare it before the BarWindow and it
    // outlives the QML bound to it. False means no window was made, and find() and click() must
    // not be called then.
    bool load(const char *type, QObject *bar)
    {
        const QByteArray source = QByteArrayLiteral(R"(
import QtQuick
import QtQuick.Controls
Window {
    id: win
    width: 720; height: 900; visible: true
    required property var bar
    Column {
        width: parent.width
        TextField { objectName: "typing"; width: parent.width; focus: true }
        )") + type + QByteArrayLiteral(R"( { objectName: "bar"; width: parent.width; bar: win.bar } }
})");
        // QML looks for unqualified types in the document's own directory, so this URL lets the
        // probe name a bar type without importing it.
        window = createWindow(engine, source, QUrl(QStringLiteral("qrc:/qt/qml/Kelvane/qml/ApprovalBars/Probe.qml")),
                              {{QStringLiteral("bar"), QVariant::fromValue(bar)}});
        return window != nullptr;
    }

    // By the visual tree: a repeater's delegates are no QObject children of the window.
    [[nodiscard]] QQuickItem *find(const QString &name) const { return itemNamed(window->contentItem(), name); }
    // For names that several items may carry; an empty list means none was found.
    [[nodiscard]] QList<QQuickItem *> findAll(const QString &name) const { return itemsNamed(window->contentItem(), name); }

    void click(const QString &name) const
    {
        // A missing or hidden item fails here with its name before any click is sent. The failed
        // check returns from this helper only, so the calling test carries on, though it is
        // already marked as failed.
        QQuickItem *item = find(name);
        QVERIFY2(item && item->isVisible(), qPrintable(name));
        clickCentre(window.get(), item);
    }
};

} // namespace

// Each test, and each data row, makes its own recorder, model and window, so no answer or focus
// carries over to the next.
class TestApprovalBarView final : public QmlWarningsTestCase
{
    Q_OBJECT

private slots:
    // Qt Test pairs this with cards() by the _data suffix and calls it first to fill the table; it
    // is not run as a test itself.
    void cards_data();
    void cards();
    void keysInTheTextFieldNeverAnswer();
    void theKeyboardPressesOnlyTheFocusedButton();
    void questionBarClicksThrough();
    void keyHintSitsBesideTheButtons_data();
    void keyHintSitsBesideTheButtons();
};

void TestApprovalBarView::cards_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("input");
    QTest::addColumn<Risk>("risk");
    QTest::addColumn<QString>("shown"); // the visible card's object name, "-" for none
    QTest::addColumn<QStringList>("buttons");

    // Labels stand in the order of the button numbers, so "Allow" is approvalButton2. cards()
    // clicks the last label of the row and expects a plain allow, so a new row must end with its
    // allowing button.
    const QStringList three{"Deny", "Allow Always", "Allow"};
    QTest::newRow("commit") << "Bash" << R"({"command":"git commit -m \"Fix it\""})" << Risk::execute
                            << "approvalStepsCard" << three;
    QTest::newRow("steps") << "Bash" << R"({"command":"rm -rf build && rm -rf dist"})" << Risk::destructive
                           << "commandStepsCard" << three;
    // The host_command_conflict member is what separates this row from the next ones. The second
    // entry carries just a session, so the card must also load when command and reason are absent.
    QTest::newRow("conflict") << kHostExecTool
                              << R"({"command":"make","host_command_conflict":{"with":[{"session":"Other","command":"make all","reason":"same target"},{"session":"Third"}]}})"
                              << Risk::hostExec << "hostCommandConflictCard" << QStringList{"Cancel", "Run anyway"};
    // The middle button reads "Allow for Session" here, where the Bash rows have "Allow Always".
    QTest::newRow("host exec") << kHostExecTool << R"({"command":"cd /w && sudo rm -rf out && make -j4"})" << Risk::hostExec
                               << "hostExecCard" << QStringList{"Deny", "Allow for Session", "Allow"};
    // A command of spaces only still gets the host card rather than the detail box or no card.
    QTest::newRow("blank host command") << kHostExecTool << R"({"command":"  "})" << Risk::hostExec << "hostExecCard"
                                        << QStringList{"Deny", "Allow for Session", "Allow"};
    QTest::newRow("detail") << "Edit" << R"({"file_path":"/w/a.cpp"})" << Risk::write << "approvalDetailBox" << three;
    // "-" matches none of the card names that cards() loops over, so each of them is expected to
    // be hidden.
    QTest::newRow("nothing") << "Mystery" << "{}" << Risk::unknown << "-" << three;
}

void TestApprovalBarView::cards()
{
    QFETCH(QString, tool);
    QFETCH(QString, input);
    QFETCH(Risk, risk);
    QFETCH(QString, shown);
    QFETCH(QStringList, buttons);
    auto actions = std::make_shared<RecordingApprovalActions>();
    ApprovalBarModel bar(barRequest(tool, input.toUtf8().constData(), QStringLiteral("A tool call"), risk), actions);
    BarWindow w;
    QVERIFY(w.load("ApprovalBar", &bar));
    // Going through all five names checks both sides: the row's card is visible and the other four
    // are not.
    for (const char *name :
         {"approvalStepsCard", "commandStepsCard", "hostCommandConflictCard", "hostExecCard", "approvalDetailBox"}) {
        const QList<QQuickItem *> items = w.findAll(QString::fromLatin1(name));
        // One visible match is enough. With no match any_of gives false, so a card that was never
        // created counts as hidden.
        const bool visible = std::any_of(items.cbegin(), items.cend(), [](QQuickItem *i) { return i->isVisible(); });
        QCOMPARE(visible, shown == QLatin1String(name));
    }
    QStringList labels;
    // The count is not known beforehand: buttons are numbered from 0 and the first missing number
    // ends the loop. With three buttons approvalButton3 is not found, and labels holds three
    // entries to compare in order, so an extra button fails too.
    for (int i = 0;; ++i) {
        auto *button = w.find(QStringLiteral("approvalButton%1").arg(i));
        if (!button)
            break;
        labels << button->property("text").toString();
    }
    QCOMPARE(labels, buttons);
    // The last button is number 2 in a row of three and number 1 in the conflict row of two.
    w.click(QStringLiteral("approvalButton%1").arg(buttons.size() - 1));
    // Comparing the whole list proves that one click gave exactly one answer, and that it was a
    // plain allow.
    QCOMPARE(actions->calls, QStringList{"A1 allow"});
}

void TestApprovalBarView::keysInTheTextFieldNeverAnswer()
{
    auto actions = std::make_shared<RecordingApprovalActions>();
    ApprovalBarModel bar(barRequest(QStringLiteral("Bash"), R"({"command":"make"})", QStringLiteral("Run a build"), Risk::execute),
                         actions);
    BarWindow w;
    QVERIFY(w.load("ApprovalBar", &bar));
    auto *field = w.find(QStringLiteral("typing"));
    // Focus arrives through the event loop once the window is active, so the test waits for it;
    // keys sent earlier could miss the field.
    QTRY_VERIFY(field->hasActiveFocus());
    // Letters are mixed in so that Return, Enter and Space are tried both on an empty field and
    // after typed text.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_A, Qt::Key_Space, Qt::Key_Return,
                        Qt::Key_Y, Qt::Key_Space, Qt::Key_Enter})
        QTest::keyClick(w.window.get(), key);
    QTest::keyClick(w.window.get(), Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(actions->calls, QStringList());
    // A click answers but leaves the focus where the user types.
    w.click(QStringLiteral("approvalButton0"));
    QCOMPARE(actions->calls, QStringList{"A1 deny Denied from Kelvane"});
    QVERIFY(field->hasActiveFocus());
    // Had the click moved the focus to the Deny button, these keys would press it again and a
    // second call would be recorded.
    QTest::keyClick(w.window.get(), Qt::Key_Return);
    QTest::keyClick(w.window.get(), Qt::Key_Space);
    QCOMPARE(actions->calls.size(), 1);
}

// Tab goes from the field to the bar's buttons, which show a ring and their keys; Space or
// Return presses the one with focus and no other.
void TestApprovalBarView::theKeyboardPressesOnlyTheFocusedButton()
{
    auto actions = std::make_shared<RecordingApprovalActions>();
    ApprovalBarModel bar(barRequest(QStringLiteral("Bash"), R"({"command":"make"})", QStringLiteral("Run a build"), Risk::execute),
                         actions);
    BarWindow w;
    QVERIFY(w.load("ApprovalBar", &bar));
    w.find(QStringLiteral("bar"))->setProperty("keyHint", QStringLiteral("keys"));
    auto *field = w.find(QStringLiteral("typing"));
    QTRY_VERIFY(field->hasActiveFocus());
    QTest::keyClick(w.window.get(), Qt::Key_Tab);
    QQuickItem *deny = w.find(QStringLiteral("approvalButton0"));
    QTRY_VERIFY(deny->hasActiveFocus());
    // Searches below the given button only, so a ring on its neighbour does not count. A button
    // without a ring item is treated as not showing one.
    const auto ringShown = [](QQuickItem *button) {
        QQuickItem *ring = itemNamed(button, QStringLiteral("focusRing"));
        return ring && ring->isVisible();
    };
    QVERIFY(ringShown(deny));
    QTest::keyClick(w.window.get(), Qt::Key_Tab);
    QQuickItem *always = w.find(QStringLiteral("approvalButton1"));
    QTRY_VERIFY(always->hasActiveFocus());
    // The ring has to leave the old button as well as appear on the new one, hence both checks.
    QVERIFY(!ringShown(deny));
    QVERIFY(ringShown(always));
    QTest::keyClick(w.window.get(), Qt::Key_Tab);
    QQuickItem *allow = w.find(QStringLiteral("approvalButton2"));
    QTRY_VERIFY(allow->hasActiveFocus());
    // Three Tabs have passed over the buttons by now, and moving the focus must not answer
    // anything.
    QCOMPARE(actions->calls, QStringList());
    QTest::keyClick(w.window.get(), Qt::Key_Return);
    QCOMPARE(actions->calls, QStringList{"A1 allow"});

    // Two steps back from button 2 lead to button 0, Deny.
    QTest::keyClick(w.window.get(), Qt::Key_Backtab);
    QTest::keyClick(w.window.get(), Qt::Key_Backtab);
    QTRY_VERIFY(deny->hasActiveFocus());
    QTest::keyClick(w.window.get(), Qt::Key_Space);
    // The bar stays in place after the first answer, so the second press adds a second entry. The
    // outer parentheses are needed because the macro would otherwise split its arguments at the
    // comma inside the braces.
    QCOMPARE(actions->calls, (QStringList{"A1 allow", "A1 deny Denied from Kelvane"}));

    // The bar's own entry point picks the prominent button.
    field->forceActiveFocus();
    // The focus was put back in the text field first, so its arrival on Allow can only come from
    // this call. invokeMethod finds the QML function by name and returns false if there is none.
    QVERIFY(QMetaObject::invokeMethod(w.find(QStringLiteral("bar")), "focusButtons"));
    QTRY_VERIFY(allow->hasActiveFocus());
    QVERIFY(ringShown(allow));
}

void TestApprovalBarView::questionBarClicksThrough()
{
    auto actions = std::make_shared<RecordingApprovalActions>();
    ApprovalRequest r = barRequest(QStringLiteral("AskUserQuestion"),
                                   R"({"questions":[{"header":"db","question":"Which database?","options":[{"label":"Postgres","description":"Relational"},{"label":"SQLite"}]},
                                                 {"question":"Anything else?","multiSelect":true}]})",
                                   QStringLiteral("Questions"), Risk::unknown);
    QuestionBarModel bar(r, AskUserQuestion::questions(r.input), actions);
    BarWindow w;
    QVERIFY(w.load("QuestionBar", &bar));
    // The same item serves both steps: its text turns from "Next" to "Submit", so the pointer
    // stays usable for the whole test.
    auto *forward = w.find(QStringLiteral("questionForward"));
    QCOMPARE(forward->property("text").toString(), QStringLiteral("Next"));
    QVERIFY(!forward->isEnabled());
    QCOMPARE(w.find(QStringLiteral("questionCounter"))->property("text").toString(), QStringLiteral("Question 1 of 2"));
    // Options are numbered from 0, so this ticks SQLite, the second one.
    w.click(QStringLiteral("questionOption1"));
    QVERIFY(forward->isEnabled());
    QTest::keyClick(w.window.get(), Qt::Key_Return); // the focus is still in the text field
    // The forward button is enabled by now, so a Return that reached it would have moved the bar
    // to step 1.
    QCOMPARE(bar.step(), 0);
    w.click(QStringLiteral("questionForward"));
    QCOMPARE(bar.step(), 1);
    QTRY_COMPARE(forward->property("text").toString(), QStringLiteral("Submit"));
    QVERIFY(w.find(QStringLiteral("questionBack"))->isVisible());

    // This click does move the focus, into the bar's own field, so the characters below land
    // there.
    w.click(QStringLiteral("questionOtherField"));
    for (char c : QByteArrayLiteral(" later "))
        QTest::keyClick(w.window.get(), c);
    QVERIFY(bar.otherActive());
    // The question is answered at this point, yet Return in the Other field must not submit; that
    // takes the click below.
    QTest::keyClick(w.window.get(), Qt::Key_Return);
    QCOMPARE(actions->calls, QStringList());
    w.click(QStringLiteral("questionForward"));
    QCOMPARE(actions->calls.size(), 1);
    // A recorded allow is the request's ID, the verdict and then the JSON input, so the text from
    // the first brace on is the JSON.
    const JSONValue input = JSONValue::parse(actions->calls.first().mid(actions->calls.first().indexOf(u'{')));
    // Keys come out sorted, not in question order. The multi-select question gives a list even for
    // one answer, and " later " has lost its outer spaces; the single choice is a plain string.
    QCOMPARE(input["answers"]->canonicalString(), QStringLiteral(R"({"Anything else?":["later"],"Which database?":"SQLite"})"));
}

void TestApprovalBarView::keyHintSitsBesideTheButtons_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("approval") << QByteArray("ApprovalBar")
                              << QStringList{"approvalButton0", "approvalButton1", "approvalButton2"};
    QTest::newRow("question") << QByteArray("QuestionBar") << QStringList{"questionDeny", "questionForward"};
}

// The keys are printed beside the buttons: no tooltip pops up over a button's own title, and
// the hint never overlaps one.
void TestApprovalBarView::keyHintSitsBesideTheButtons()
{
    QFETCH(QByteArray, type);
    QFETCH(QStringList, buttons);
    // Both models are built for either row, but only the one that matches the type is put in the
    // window.
    auto actions = std::make_shared<RecordingApprovalActions>();
    ApprovalBarModel approval(barRequest(QStringLiteral("Bash"), R"({"command":"make"})", QStringLiteral("Run a build"),
                                         Risk::execute),
                              actions);
    ApprovalRequest r = barRequest(QStringLiteral("AskUserQuestion"),
                                   R"({"questions":[{"question":"Which database?","options":[{"label":"SQLite"}]}]})",
                                   QStringLiteral("Questions"), Risk::unknown);
    QuestionBarModel question(r, AskUserQuestion::questions(r.input), actions);
    // The cast gives both branches the common type QObject pointer; the two model classes would
    // not convert to each other.
    QObject *model = type == "ApprovalBar" ? static_cast<QObject *>(&approval) : &question;
    BarWindow w;
    QVERIFY(w.load(type.constData(), model));
    const QString keys = QStringLiteral("Press Alt+A, then Return or Space to answer.");
    w.find(QStringLiteral("bar"))->setProperty("keyHint", keys);
    QQuickItem *hint = w.find(QStringLiteral("keyHint"));
    QVERIFY(hint);
    QTRY_VERIFY(hint->isVisible());
    QCOMPARE(hint->property("text").toString(), keys);
    // The hint and the buttons may have different parents, so their rectangles are compared in
    // scene coordinates.
    const QRectF hintRect = hint->mapRectToScene(QRectF(0, 0, hint->width(), hint->height()));
    for (const QString &name : std::as_const(buttons)) {
        QQuickItem *button = w.find(name);
        QVERIFY2(button && button->isVisible(), qPrintable(name));
        // ToolTip is an attached property, so its name can be resolved only through the imports of
        // the button's own QML context. If nothing is set, the text reads as empty and the check
        // passes.
        const QVariant tooltip = QQmlProperty(button, QStringLiteral("ToolTip.text"), qmlContext(button)).read();
        QVERIFY2(tooltip.toString().isEmpty(), qPrintable(name + QStringLiteral(": ") + tooltip.toString()));
        const QRectF buttonRect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
        // Rectangles that merely touch do not intersect, so a hint set flush against a button
        // passes.
        QVERIFY2(!hintRect.intersects(buttonRect), qPrintable(name));
    }
}

QTEST_MAIN(TestApprovalBarView)
#include "tst_approvalbarview.moc"
