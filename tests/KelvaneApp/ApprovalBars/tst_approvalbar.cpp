// The permission bar for one request: which card it shows, its title and subtitle, and the
// decision each button sends, with the host-command conflict read from the request's input.
#include "ApprovalBars/ApprovalBarContent.h"
#include "ApprovalBars/ApprovalBarModel.h"
#include "ApprovalBars/ApprovalSlotModel.h"
#include "ApprovalBars/HostCommandConflict.h"

#include "ApprovalBarFakes.h"
#include "OpenChatFixture.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

// The host card needs this exact tool name together with a non-empty string command. The rows
// below try the name in upper case and get no host card.
const QString kHostExec = QStringLiteral("mcp__kelvane__host_exec");

// Builds a request with the fixed ids A1 and S1. The press test finds A1 again in the recorded
// calls, and the slot test must replace S1 with the id of a real chat. The input goes in as JSON
// text, so a row can pass null or a wrongly typed member.
ApprovalRequest request(const QString &tool, const QString &inputJSON, const QString &title, Risk risk)
{
    ApprovalRequest r;
    r.id = ApprovalID(QStringLiteral("A1"));
    r.sessionID = SessionID(QStringLiteral("S1"));
    r.toolName = tool;
    r.input = JSONValue::parse(inputJSON);
    r.title = title;
    r.risk = risk;
    return r;
}

// "label=decision" per button, "*" after a prominent label.
QStringList buttonLines(const ApprovalBarContent &content)
{
    QStringList lines;
    // The lines keep the order of the buttons, so comparing the lists checks order as well as
    // wording. A prominent button "Allow" that sends allow becomes "Allow*=allow".
    for (const ApprovalButton &b : content.buttons)
        lines << b.label + (b.prominent ? QStringLiteral("*") : QString()) + QLatin1Char('=') + describeDecision(b.decision);
    return lines;
}

// The order counts beyond the comparison: the press test addresses these buttons by index, 0 for
// Deny, 1 for Allow Always and 2 for Allow.
const QStringList kOrdinary{QStringLiteral("Deny=deny Denied from Kelvane"),
                            QStringLiteral("Allow Always=allowAlways toolName"), QStringLiteral("Allow*=allow")};
// Differs from the ordinary set in the middle button alone, whose grant has the scope session
// instead of toolName. Expected both for the hostExec risk and for a backend that keeps nothing
// but session grants.
const QStringList kHostButtons{QStringLiteral("Deny=deny Denied from Kelvane"),
                               QStringLiteral("Allow for Session=allowAlways session"), QStringLiteral("Allow*=allow")};
// With a conflict there is no lasting grant to press, and the refusal carries a message of its own
// instead of "Denied from Kelvane".
const QStringList kConflictButtons{QStringLiteral("Cancel=deny Skipped to avoid a concurrent host command"),
                                   QStringLiteral("Run anyway*=allow")};

// Well formed, with one other session, and used under two tool names: the host tool gets the
// conflict card from it, while Bash gets an ordinary request.
const QString kConflictInput = QStringLiteral(
    R"({"command":"make build","host_command_conflict":{"with":[{"session":"Other chat","command":"make build","reason":"the same command"}]}})");

} // namespace

// Qt Test calls the function with the suffix _data first, then runs its partner once per row. The
// tests go from the pure content, through the model that sends decisions, to the slot that finds
// the bar for an open chat.
class TestApprovalBar final : public QObject
{
    Q_OBJECT

private slots:
    void content_data();
    void content();
    void alwaysButtonFollowsTheBackend_data();
    void alwaysButtonFollowsTheBackend();
    void slotAsksTheChatsBackend();
    void conflictInfo_data();
    void conflictInfo();
    void pressSendsTheBuiltRequestsDecision();
    void keyHintIsASentence();
};

// String literals are stored as QString and so fit the QString columns. Other values must have
// exactly the column's type, which is why risks are passed as Risk and button lists as QStringList
// constants.
void TestApprovalBar::content_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("title");
    QTest::addColumn<Risk>("risk");
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("shownTitle");
    QTest::addColumn<QString>("subtitle"); // "-" for none
    QTest::addColumn<QStringList>("buttons");

    // This command also has two steps, joined by &&, yet the commit card is expected: a commit
    // takes precedence over the steps card.
    QTest::newRow("git commit: commit card")
        << "Bash" << R"({"command":"git add -A && git commit -m \"Fix the parser\""})" << "Run git" << Risk::execute
        << "gitBlock" << "Permission requested" << "Bash \u00B7 execute" << kOrdinary;
    QTest::newRow("git status: no card, detail box (title lacks the command)")
        << "Bash" << R"({"command":"git status"})" << "Run a command" << Risk::execute << "detailBox"
        << "Run a command" << "Bash \u00B7 execute" << kOrdinary;
    // Same command as in the row above. The title already contains "git status" in full, so a
    // detail box would only repeat it.
    QTest::newRow("git status: title holds the command, nothing")
        << "Bash" << R"({"command":"git status"})" << "Run: git status" << Risk::execute << "none"
        << "Run: git status" << "Bash \u00B7 execute" << kOrdinary;
    // A single step is enough for the steps card when it is destructive. The request's own title
    // then gives way to "Permission requested".
    QTest::newRow("one destructive step: steps card")
        << "Bash" << R"({"command":"rm -rf build"})" << "Run rm" << Risk::destructive << "shellSteps"
        << "Permission requested" << "Bash \u00B7 destructive" << kOrdinary;
    QTest::newRow("sudo rm: steps card")
        << "Bash" << R"({"command":"sudo rm -rf /opt/x"})" << "Run rm" << Risk::destructive << "shellSteps"
        << "Permission requested" << "Bash \u00B7 destructive" << kOrdinary;
    QTest::newRow("two steps, neither destructive: steps card")
        << "Bash" << R"({"command":"git fetch && git rebase origin/main"})" << "Run git" << Risk::execute
        << "shellSteps" << "Permission requested" << "Bash \u00B7 execute" << kOrdinary;
    // One harmless step gives no steps card, and the title equals the command, so no detail box is
    // left to show either.
    QTest::newRow("one step, not destructive: no card")
        << "Bash" << R"({"command":"git push"})" << "git push" << Risk::network << "none" << "git push"
        << "Bash \u00B7 network" << kOrdinary;
    QTest::newRow("plain command: detail box")
        << "Bash" << R"({"command":"make test"})" << "Run tests" << Risk::execute << "detailBox" << "Run tests"
        << "Bash \u00B7 execute" << kOrdinary;
    // 42 is a number, so there is no command text to split into steps or look for in the title;
    // the detail box is still expected.
    QTest::newRow("Bash without a string command: pretty JSON detail")
        << "Bash" << R"({"command":42})" << "Bash" << Risk::execute << "detailBox" << "Bash"
        << "Bash \u00B7 execute" << kOrdinary;
    // The title holds the file name but not the whole path /w/a.cpp, and the detail box is
    // expected.
    QTest::newRow("Edit: file path detail")
        << "Edit" << R"({"file_path":"/w/a.cpp","old_string":"a","new_string":"b"})" << "Edit a.cpp" << Risk::write
        << "detailBox" << "Edit a.cpp" << "Edit \u00B7 write" << kOrdinary;
    QTest::newRow("empty input: no detail box")
        << "Mystery" << "{}" << "Use Mystery" << Risk::unknown << "none" << "Use Mystery" << "Mystery \u00B7 unknown"
        << kOrdinary;
    QTest::newRow("null input: no detail box")
        << "Mystery" << "null" << "Use Mystery" << Risk::unknown << "none" << "Use Mystery"
        << "Mystery \u00B7 unknown" << kOrdinary;
    QTest::newRow("host exec: host card, no subtitle, allow for session")
        << kHostExec << R"({"command":"make build"})" << "Run on host: make build" << Risk::hostExec << "hostExec"
        << "Permission requested" << "-" << kHostButtons;
    // The command is not trimmed before the test for emptiness: three spaces give the host card,
    // while the empty string two rows down does not.
    QTest::newRow("host exec, blank command is still a command")
        << kHostExec << R"({"command":"   "})" << "Run on host:" << Risk::hostExec << "hostExec"
        << "Permission requested" << "-" << kHostButtons;
    // Card and buttons are decided separately. Without a command the host card is lost and the
    // subtitle returns, but the hostExec risk still brings the session grant.
    QTest::newRow("host exec without command: detail box, subtitle back")
        << kHostExec << R"({"cwd":"/w"})" << "Run on host" << Risk::hostExec << "detailBox" << "Run on host"
        << "mcp__kelvane__host_exec \u00B7 hostExec" << kHostButtons;
    QTest::newRow("host exec with empty command: no host card")
        << kHostExec << R"({"command":""})" << "Run on host" << Risk::hostExec << "detailBox" << "Run on host"
        << "mcp__kelvane__host_exec \u00B7 hostExec" << kHostButtons;
    // The input also holds the command "make build", which alone would give the host card; a
    // usable conflict comes first.
    QTest::newRow("host conflict: conflict card, two buttons")
        << kHostExec << kConflictInput << "Possible conflict with Other chat: a similar host command is already running"
        << Risk::hostExec << "hostCommandConflict" << "Permission requested" << "-" << kConflictButtons;
    QTest::newRow("conflict shape on another tool: ignored")
        << "Bash" << kConflictInput << "Run make" << Risk::execute << "detailBox" << "Run make"
        << "Bash \u00B7 execute" << kOrdinary;
    // A conflict that cannot be read does not spoil the request: the command "make" is still
    // there, so the host card and its three buttons appear.
    QTest::newRow("malformed conflict (with not an array): ordinary host request")
        << kHostExec << R"({"command":"make","host_command_conflict":{"with":{"session":"x"}}})" << "Run on host: make"
        << Risk::hostExec << "hostExec" << "Permission requested" << "-" << kHostButtons;
    // The reverse of the rows above: the risk alone selects the session grant, while the host card
    // depends on the tool name.
    QTest::newRow("hostExec risk on another tool: allow for session, no host card")
        << "Bash" << R"({"command":"make"})" << "Run a build" << Risk::hostExec << "detailBox" << "Run a build"
        << "Bash \u00B7 hostExec" << kHostButtons;
    QTest::newRow("tool name compared exactly")
        << "MCP__KELVANE__HOST_EXEC" << R"({"command":"make"})" << "x" << Risk::unknown << "detailBox" << "x"
        << "MCP__KELVANE__HOST_EXEC \u00B7 unknown" << kOrdinary;
    // Under the name Bash this command gets the steps card. Here it is not read as a shell command
    // and ends up in the detail box.
    QTest::newRow("bash in lower case is not Bash")
        << "bash" << R"({"command":"rm -rf build"})" << "x" << Risk::execute << "detailBox" << "x"
        << "bash \u00B7 execute" << kOrdinary;
}

void TestApprovalBar::content()
{
    QFETCH(QString, tool);
    QFETCH(QString, input);
    QFETCH(QString, title);
    QFETCH(Risk, risk);
    // No scopes are passed, so the default applies; the ordinary rows expect it to offer the
    // tool-wide grant.
    const ApprovalBarContent c = ApprovalBarContent::of(request(tool, input, title, risk));
    QTEST(ApprovalBarContent::cardName(c.card), "card");
    QTEST(c.title, "shownTitle");
    QTEST(c.subtitle.value_or(QStringLiteral("-")), "subtitle");
    QTEST(buttonLines(c), "buttons");
    // Never the decisions the bar must not make.
    for (const ApprovalButton &b : c.buttons) {
        QVERIFY(!b.decision.is<Decision::CancelRun>());
        // as() gives null for a decision of another kind, so the scope is checked on allow-always
        // buttons alone.
        if (const auto *always = b.decision.as<Decision::AllowAlways>())
            QVERIFY(always->scope != AlwaysScope::toolNameWithPattern);
    }
}

void TestApprovalBar::alwaysButtonFollowsTheBackend_data()
{
    QTest::addColumn<QSet<AlwaysScope>>("scopes");
    QTest::addColumn<Risk>("risk");
    QTest::addColumn<QStringList>("buttons");
    const QSet<AlwaysScope> sessionOnly{AlwaysScope::session};
    QTest::newRow("every scope") << ApprovalBarContent::allScopes() << Risk::execute << kOrdinary;
    QTest::newRow("session only: this very call") << sessionOnly << Risk::execute << kHostButtons;
    QTest::newRow("none: no allow-always")
        << QSet<AlwaysScope>() << Risk::execute
        << QStringList{QStringLiteral("Deny=deny Denied from Kelvane"), QStringLiteral("Allow*=allow")};
    // The backend offers no scope at all, yet the session button stays: for the hostExec risk the
    // set of scopes is not consulted.
    QTest::newRow("host execution keeps its own grant") << QSet<AlwaysScope>() << Risk::hostExec << kHostButtons;
}

void TestApprovalBar::alwaysButtonFollowsTheBackend()
{
    QFETCH(QSet<AlwaysScope>, scopes);
    QFETCH(Risk, risk);
    const ApprovalRequest r = request(QStringLiteral("Bash"), QStringLiteral(R"({"command":"npm test"})"),
                                      QStringLiteral("Run tests"), risk);
    QTEST(buttonLines(ApprovalBarContent::of(r, scopes)), "buttons");
    auto actions = std::make_shared<RecordingApprovalActions>();
    ApprovalBarModel bar(r, actions, scopes);
    // The model must be built with the same scopes as the content. If it dropped them, the row
    // without scopes would show three buttons instead of two.
    QCOMPARE(bar.buttons().size(), ApprovalBarContent::of(r, scopes).buttons.size());
}

// The bar of the open chat offers what that chat's backend keeps: this very call, for a backend
// that keeps no tool-wide rule.
void TestApprovalBar::slotAsksTheChatsBackend()
{
    OpenChatFixture fixture;
    const SessionID chat = fixture.startChat(QStringLiteral("A"));
    fixture.open(chat);
    // Declared before the request is released, so that the bar made for it can already see the
    // backend's scopes.
    fixture.backend(chat)->declared.allowAlwaysScopes = {AlwaysScope::session};
    ApprovalSlotModel slot;
    slot.setStore(fixture.store.get());
    ApprovalRequest approval = request(QStringLiteral("Bash"), QStringLiteral(R"({"command":"npm test"})"),
                                       QStringLiteral("Run tests"), Risk::execute);
    // The helper's S1 names no chat of this fixture; the request has to carry the id of the chat
    // that is open.
    approval.sessionID = chat;
    fixture.backend(chat)->release(AgentEvent::Kind::approvalRequested(approval));
    // The bar is waited for, and found non-null, before the loop below dereferences it.
    QVERIFY(OpenChatFixture::waitFor([&] { return slot.approvalBar() != nullptr; }));
    QStringList labels;
    // The model hands out its buttons as variant maps, so the label is read by key rather than
    // from an ApprovalButton.
    for (const QVariant &button : slot.approvalBar()->buttons())
        labels << button.toMap().value(QStringLiteral("label")).toString();
    QCOMPARE(labels, (QStringList{"Deny", "Allow for Session", "Allow"}));
}

void TestApprovalBar::conflictInfo_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected"); // "-" for none; else command, then session|command|reason per other

    // An entry without a session is dropped by itself; the usable one beside it still makes a
    // conflict.
    QTest::newRow("one usable, one without session")
        << kHostExec
        << R"({"command":"make","host_command_conflict":{"with":[{"command":"x"},{"session":"B","command":"make all","reason":"same target"}]}})"
        << "make / B|make all|same target";
    QTest::newRow("session only: empty command and reason")
        << kHostExec << R"({"command":"make","host_command_conflict":{"with":[{"session":"B"}]}})" << "make / B||";
    // A number or null is not turned into text. The command 7 becomes empty, so the expected
    // string starts with the separator: "" then " / " then "B||".
    QTest::newRow("non-string members become empty")
        << kHostExec << R"({"command":7,"host_command_conflict":{"with":[{"session":"B","command":1,"reason":null}]}})"
        << " / B||";
    QTest::newRow("missing command, usable conflict")
        << kHostExec << R"({"host_command_conflict":{"with":[{"session":"B","command":"c","reason":"r"}]}})"
        << " / B|c|r";
    // B comes before A in the input and in the result, so sorting the sessions would fail this
    // row.
    QTest::newRow("order kept") << kHostExec
                                << R"({"command":"c","host_command_conflict":{"with":[{"session":"B"},{"session":"A"}]}})"
                                << "c / B|| / A||";
    QTest::newRow("with empty") << kHostExec << R"({"command":"c","host_command_conflict":{"with":[]}})" << "-";
    QTest::newRow("with missing") << kHostExec << R"({"command":"c","host_command_conflict":{}})" << "-";
    QTest::newRow("with not an array") << kHostExec << R"({"command":"c","host_command_conflict":{"with":"B"}})" << "-";
    QTest::newRow("conflict not an object") << kHostExec << R"({"command":"c","host_command_conflict":[1]})" << "-";
    // The session 3 is not converted to "3". The entry is dropped, and with no entry left there is
    // no conflict at all.
    QTest::newRow("session not a string") << kHostExec
                                          << R"({"command":"c","host_command_conflict":{"with":[{"session":3}]}})"
                                          << "-";
    QTest::newRow("elements not objects") << kHostExec
                                          << R"({"command":"c","host_command_conflict":{"with":["B",null]}})" << "-";
    QTest::newRow("null input") << kHostExec << "null" << "-";
    QTest::newRow("other tool") << "Bash" << R"({"command":"c","host_command_conflict":{"with":[{"session":"B"}]}})"
                                << "-";
}

void TestApprovalBar::conflictInfo()
{
    QFETCH(QString, tool);
    QFETCH(QString, input);
    const auto info = HostCommandConflictInfo::from(tool, JSONValue::parse(input));
    QString got = QStringLiteral("-");
    if (info) {
        // The request's own command comes first, then one part per other session. Command "make"
        // with session B, command "make all" and reason "same target" gives "make / B|make
        // all|same target".
        QStringList parts{info->command};
        for (const auto &o : info->others)
            parts << o.session + QLatin1Char('|') + o.command + QLatin1Char('|') + o.reason;
        got = parts.join(QStringLiteral(" / "));
    }
    QTEST(got, "expected");
    if (info) {
        // The identity leaves out the reason. The control character between the two parts keeps
        // pairs such as "a" with "bc" and "ab" with "c" apart.
        for (const auto &o : info->others)
            QCOMPARE(o.identity(), o.session + QChar(0x0001) + o.command);
    }
}

void TestApprovalBar::pressSendsTheBuiltRequestsDecision()
{
    auto actions = std::make_shared<RecordingApprovalActions>();
    ApprovalBarModel bar(request(QStringLiteral("Bash"), QStringLiteral(R"({"command":"make"})"),
                                 QStringLiteral("Run make"), Risk::execute),
                         actions);
    // Checked before the presses, since they rely on 0 to 2 being valid and 3 being the first
    // index past the end.
    QCOMPARE(bar.buttons().size(), 3);
    bar.press(2);
    bar.press(0);
    bar.press(1);
    bar.press(3); // no such button
    bar.press(-1);
    // Two quick presses send twice; the bar does not de-duplicate.
    bar.press(2);
    // Six presses leave four calls: the indexes 3 and -1 record nothing, and the rest appear in
    // the order pressed, not in button order.
    QCOMPARE(actions->calls, (QStringList{"A1 allow", "A1 deny Denied from Kelvane", "A1 allowAlways toolName", "A1 allow"}));
}

// Runs the tests with a core application and no GUI. It can stand before the last definition
// because the class is already declared in full above.
QTEST_GUILESS_MAIN(TestApprovalBar)
// Read beside the buttons: the keys in a sentence, not as "key: verb" captions.
void TestApprovalBar::keyHintIsASentence()
{
    // Called on the class itself, so the sentence depends on no store, chat or pending request.
    QCOMPARE(ApprovalSlotModel::keyHint(),
             QStringLiteral("Press Alt+A, then Return or Space to answer."));
}

#include "tst_approvalbar.moc"
