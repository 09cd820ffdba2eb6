#include "Intelligence/HeuristicSummary.h"
#include "Intelligence/HeuristicTurnClassifier.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::HeuristicSummary;
using Kind = AgentEvent::Kind;

namespace {

AgentEvent event(Kind kind)
{
    return AgentEvent(SessionID(QStringLiteral("S")), 0, Timestamp(), BackendID::claudeCode, std::nullopt, std::move(kind));
}
AgentEvent user(const QString &text)
{
    return event(Kind::userText(TextChunk{QStringLiteral("u"), text, false, std::nullopt}));
}
AgentEvent reply(const QString &text, bool partial = false)
{
    return event(Kind::assistantText(TextChunk{QStringLiteral("a"), text, partial, std::nullopt}));
}
ToolCall summaryCall(const char *name, const char *argument = nullptr, const QString &value = QString())
{
    JSONValue::Object input;
    if (argument)
        input.emplace(QString::fromUtf8(argument), JSONValue(value));
    return ToolCall{QStringLiteral("id"), QString::fromUtf8(name), JSONValue(input), std::nullopt};
}
AgentEvent completed(const ToolCall &c)
{
    return event(Kind::toolCallCompleted(c));
}
AgentEvent started(const ToolCall &c)
{
    return event(Kind::toolCallStarted(c));
}
AgentEvent changed(const QString &path, FileChange::ChangeKind kind = FileChange::ChangeKind::update)
{
    return event(Kind::fileChange(FileChange{path, kind, std::nullopt, std::nullopt}));
}
AgentEvent readOf(const QString &path) { return completed(summaryCall("Read", "file_path", path)); }
AgentEvent editOf(const QString &path) { return completed(summaryCall("Edit", "file_path", path)); }

Session session(SessionStatus status, std::optional<DiffStat> diff = std::nullopt)
{
    Session s(SessionID(QStringLiteral("S")), ProjectID(QStringLiteral("P")), BackendID::claudeCode, Timestamp());
    s.status = status;
    s.diffStat = diff;
    return s;
}

QStringList phrases(const QList<AgentEvent> &events)
{
    return coarsePhrases(std::span<const AgentEvent>(events.constData(), static_cast<size_t>(events.size())));
}

} // namespace

class TestHeuristicSummary final : public QObject
{
    Q_OBJECT

private slots:
    void actionDescription_data();
    void actionDescription();
    void lastTurn();
    void coarsePhrases_data();
    void coarsePhrases();
    void summaryCard_data();
    void summaryCard();
    void withChanges_data();
    void withChanges();
    void nextSteps_data();
    void nextSteps();
    void sessionDigest_data();
    void sessionDigest();
    void completedRecap_data();
    void completedRecap();
    void turnWithoutReply_data();
    void turnWithoutReply();
};

void TestHeuristicSummary::actionDescription_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("value");
    QTest::addColumn<std::optional<QString>>("phrase");
    auto p = [](const QString &s) { return std::optional<QString>(s); };
    const QString longCommand = QString(100, QLatin1Char('x'));
    QTest::newRow("read") << "Read" << "file_path" << "/w/a.py" << p("read /w/a.py");
    QTest::newRow("read without path") << "Read" << "" << "" << std::optional<QString>();
    QTest::newRow("write") << "Write" << "file_path" << "a" << p("wrote a");
    QTest::newRow("multi edit") << "MultiEdit" << "file_path" << "a" << p("edited a");
    QTest::newRow("notebook") << "NotebookEdit" << "notebook_path" << "n.ipynb" << p("edited n.ipynb");
    QTest::newRow("notebook needs its own argument") << "NotebookEdit" << "file_path" << "n" << std::optional<QString>();
    QTest::newRow("bash cut to 80") << "Bash" << "command" << longCommand
                                    << p(QStringLiteral("ran `") + QString(80, QLatin1Char('x')) + QLatin1Char('`'));
    QTest::newRow("grep, unbounded") << "Grep" << "pattern" << "alpha|beta|gamma|delta|epsilon|zeta|eta|theta"
                                     << p(QString::fromUtf8("searched for \u201calpha, beta, gamma, delta, epsilon, zeta, "
                                                            "eta, or theta\u201d"));
    QTest::newRow("glob") << "Glob" << "pattern" << "src/**/*.py" << p("listed all Python files in src");
    QTest::newRow("fetch") << "WebFetch" << "url" << "https://example.com/a" << p("fetched https://example.com/a");
    QTest::newRow("web search") << "WebSearch" << "query" << "qt coroutines"
                                << p(QString::fromUtf8("web-searched \u201cqt coroutines\u201d"));
    QTest::newRow("task") << "Task" << "" << "" << p("ran a subagent");
    QTest::newRow("host") << "mcp__kelvane__host_exec" << "command" << "open ." << p("ran `open .` on the host");
    QTest::newRow("agent is its own name") << "Agent" << "" << "" << p("Agent");
    QTest::newRow("unknown") << "TodoWrite" << "" << "" << p("TodoWrite");
}

void TestHeuristicSummary::actionDescription()
{
    QFETCH(QString, tool);
    QFETCH(QString, argument);
    QFETCH(QString, value);
    QFETCH(std::optional<QString>, phrase);
    const QByteArray name = tool.toUtf8();
    const QByteArray arg = argument.toUtf8();
    const ToolCall c = summaryCall(name.constData(), argument.isEmpty() ? nullptr : arg.constData(), value);
    QCOMPARE(HeuristicSummary::actionDescription(c), phrase);
}

void TestHeuristicSummary::lastTurn()
{
    const QList<AgentEvent> events = {
        user(QStringLiteral("first")),
        readOf(QStringLiteral("old.py")),
        reply(QStringLiteral("old reply")),
        user(QStringLiteral("second")),
        started(summaryCall("Read", "file_path", "ignored.py")),
        readOf(QStringLiteral("a.py")),
        readOf(QStringLiteral("a.py")),
        changed(QStringLiteral("gone.py"), FileChange::ChangeKind::delete_),
        reply(QStringLiteral("Done.")),
        reply(QStringLiteral("partial frag"), true),
        completed(summaryCall("Read")),
    };
    const Turn turn = HeuristicSummary::lastTurn(events);
    QCOMPARE(turn.request, std::optional<QString>(QStringLiteral("second")));
    QCOMPARE(turn.actions, QStringList({"read a.py", "delete gone.py"}));
    QCOMPARE(turn.reply, std::optional<QString>(QStringLiteral("Done.")));

    // Without user messages the whole history is the latest turn.
    const Turn noUser = HeuristicSummary::lastTurn({changed(QStringLiteral("x"), FileChange::ChangeKind::add)});
    QCOMPARE(noUser, (Turn{std::nullopt, {QStringLiteral("add x")}, std::nullopt}));
    QCOMPARE(HeuristicSummary::lastTurn({}), Turn());
}

void TestHeuristicSummary::coarsePhrases_data()
{
    QTest::addColumn<QList<AgentEvent>>("events");
    QTest::addColumn<QStringList>("phrases");
    QTest::newRow("nothing") << QList<AgentEvent>({user(QStringLiteral("hi")), reply(QStringLiteral("hello"))})
                             << QStringList();
    QTest::newRow("five files")
        << QList<AgentEvent>({editOf(QStringLiteral("src/e.py")), editOf(QStringLiteral("d.py")),
                              changed(QStringLiteral("/x/c.py")), completed(summaryCall("Write", "file_path", "b.py")),
                              completed(summaryCall("NotebookEdit", "notebook_path", "a.ipynb")), editOf(QStringLiteral("lib/d.py"))})
        << QStringList({"edited 5 files (a.ipynb, b.py, c.py +2 more)"});
    QTest::newRow("one file, reads and web")
        << QList<AgentEvent>({readOf(QStringLiteral("a")), editOf(QStringLiteral("z.py")),
                              completed(summaryCall("WebSearch", "query", "q"))})
        << QStringList({"edited 1 file (z.py)", "explored the codebase", "looked things up online"});
    QTest::newRow("searches only") << QList<AgentEvent>({completed(summaryCall("Glob", "pattern", "*"))})
                                   << QStringList({"explored the codebase"});
    QTest::newRow("edit without path") << QList<AgentEvent>({completed(summaryCall("Edit"))}) << QStringList();
    QTest::newRow("started calls not counted") << QList<AgentEvent>({started(summaryCall("Read", "file_path", "a"))})
                                               << QStringList();
}

void TestHeuristicSummary::coarsePhrases()
{
    QFETCH(QList<AgentEvent>, events);
    QFETCH(QStringList, phrases);
    QCOMPARE(::phrases(events), phrases);
}

void TestHeuristicSummary::summaryCard_data()
{
    QTest::addColumn<QList<AgentEvent>>("events");
    QTest::addColumn<std::optional<DiffStat>>("diff");
    QTest::addColumn<SessionStatus>("status");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("no user message, idle with a diff")
        << QList<AgentEvent>({readOf(QStringLiteral("a"))}) << std::optional(DiffStat{2, 1, 1}) << SessionStatus::idle
        << QStringList({QString::fromUtf8("**New chat** \u2014 send a message to get started.")});
    QTest::newRow("first turn running, its message not read yet")
        << QList<AgentEvent>() << std::optional<DiffStat>() << SessionStatus::running
        << QStringList({"**Just now:**", "- Working on your message", "**Next:**", "- Wait for the current run to finish"});
    QTest::newRow("first turn waits for approval")
        << QList<AgentEvent>({user(QStringLiteral("hi"))}) << std::optional<DiffStat>() << SessionStatus::awaitingApproval
        << QStringList({"**Just now:**", "- Working on your message", "**Next:**", "- Approve or deny the pending action"});
    QTest::newRow("one message, only a reply")
        << QList<AgentEvent>({user(QStringLiteral("hi")), reply(QStringLiteral("hello"))}) << std::optional<DiffStat>()
        << SessionStatus::finished
        << QStringList({"**Just now:**", "- Replied to your message", "**Next:**", "- Send your next instruction"});
    QTest::newRow("one message, stopped after a reply")
        << QList<AgentEvent>({user(QStringLiteral("hi")), reply(QStringLiteral("hello"))}) << std::optional<DiffStat>()
        << SessionStatus::interrupted
        << QStringList({"**Just now:**", "- Interrupted before it finished", "**Next:**",
                        "- Resume or send a new message"});
    QTest::newRow("stopped after an edit")
        << QList<AgentEvent>({user(QStringLiteral("one")), editOf(QStringLiteral("src/a.py"))})
        << std::optional<DiffStat>() << SessionStatus::interrupted
        << QStringList({"**Just now:**", "- Edited 1 file (a.py)", "- Interrupted before it finished", "**Next:**",
                        "- Resume or send a new message"});
    // How the run ended, never "Replied to your message" after it failed or was cut off.
    const AgentError missing{false,
                             QStringLiteral("Claude Code (`claude`) is not installed or not on PATH: install it.\n"
                                            "claude exited with status 127: /usr/bin/env: \u2018claude\u2019"),
                             std::nullopt};
    QTest::newRow("failed: the tool is missing")
        << QList<AgentEvent>({user(QStringLiteral("hi")), ::event(Kind::error(missing)),
                              ::event(Kind::runFinished(RunFinished{RunFinished::Outcome::errored}))})
        << std::optional<DiffStat>() << SessionStatus::error
        << QStringList({"**Just now:**",
                        "- Failed: Claude Code (`claude`) is not installed or not on PATH: install it.", "**Next:**",
                        "- Review the error and retry"});
    RunFinished errored{RunFinished::Outcome::errored};
    errored.finalText = QStringLiteral("exec failed: unable to start container process");
    QTest::newRow("failed: the run's own words, after a retry note")
        << QList<AgentEvent>({user(QStringLiteral("hi")), editOf(QStringLiteral("src/a.py")),
                              ::event(Kind::error(AgentError{true, QStringLiteral("retrying"), std::nullopt})),
                              ::event(Kind::runFinished(errored))})
        << std::optional<DiffStat>() << SessionStatus::error
        << QStringList({"**Just now:**", "- Edited 1 file (a.py)",
                        "- Failed: exec failed: unable to start container process", "**Next:**",
                        "- Review the error and retry"});
    NoteEvent quit;
    quit.text = QStringLiteral("The run ended when Kelvane quit");
    QTest::newRow("cut off by the quit")
        << QList<AgentEvent>({user(QStringLiteral("hi")), reply(QStringLiteral("working on it")), ::event(Kind::note(quit))})
        << std::optional<DiffStat>() << SessionStatus::interrupted
        << QStringList({"**Just now:**", "- Ended when Kelvane quit", "**Next:**", "- Resume or send a new message"});
    QTest::newRow("an older quit, stopped since")
        << QList<AgentEvent>({user(QStringLiteral("hi")), ::event(Kind::note(quit)), user(QStringLiteral("again"))})
        << std::optional<DiffStat>() << SessionStatus::interrupted
        << QStringList({"**Just now:**", "- Interrupted before it finished", "**Next:**", "- Resume or send a new message"});
    QTest::newRow("two turns with a diff")
        << QList<AgentEvent>({user(QStringLiteral("one")), readOf(QStringLiteral("x")), readOf(QStringLiteral("y")),
                              readOf(QStringLiteral("z")), editOf(QStringLiteral("src/b.py")),
                              editOf(QStringLiteral("src/a.py")), user(QStringLiteral("two")),
                              editOf(QStringLiteral("src/a.py"))})
        << std::optional(DiffStat{2, 10, 3}) << SessionStatus::finished
        << QStringList({"**Done:**", "- Edited 2 files (a.py, b.py)", "- Explored the codebase", "**Just now:**",
                        "- Edited 1 file (a.py)", QString::fromUtf8("- 2 files changed (+10 \u22123)"), "**Next:**",
                        "- Send your next instruction"});
    QTest::newRow("two messages, nothing done yet")
        << QList<AgentEvent>({user(QStringLiteral("one")), user(QStringLiteral("two"))}) << std::optional<DiffStat>()
        << SessionStatus::idle << QStringList({"**Just now:**", "- Replied to your message"});
    QTest::newRow("zero files changed, one file")
        << QList<AgentEvent>({user(QStringLiteral("one"))}) << std::optional(DiffStat{0, 5, 5}) << SessionStatus::idle
        << QStringList({"**Just now:**", "- Replied to your message"});
    QTest::newRow("one file changed")
        << QList<AgentEvent>({user(QStringLiteral("one"))}) << std::optional(DiffStat{1, 0, 2}) << SessionStatus::idle
        << QStringList({"**Just now:**", "- Replied to your message", QString::fromUtf8("- 1 file changed (+0 \u22122)")});
}

void TestHeuristicSummary::summaryCard()
{
    QFETCH(QList<AgentEvent>, events);
    QFETCH(std::optional<DiffStat>, diff);
    QFETCH(SessionStatus, status);
    QFETCH(QStringList, lines);
    QCOMPARE(HeuristicSummary::text(session(status, diff), events), lines.join(QLatin1Char('\n')));
}

// A summary's line of changes says the chat's changes now, or goes when it has none (its
// work landed); a summary without that line, or a line only like it, is left as it is.
void TestHeuristicSummary::withChanges_data()
{
    QTest::addColumn<QString>("summary");
    QTest::addColumn<std::optional<DiffStat>>("diff");
    QTest::addColumn<QString>("shown");
    const QString one = QString::fromUtf8("**Just now:**\n- Edited 1 file (a.py)\n- 1 file changed (+3 \u22121)\n**Next:**\n- Send your next instruction");
    QTest::newRow("landed: no changes") << one << std::optional<DiffStat>()
                                        << "**Just now:**\n- Edited 1 file (a.py)\n**Next:**\n- Send your next instruction";
    QTest::newRow("landed: zero files") << one << std::optional(DiffStat{0, 0, 0})
                                        << "**Just now:**\n- Edited 1 file (a.py)\n**Next:**\n- Send your next instruction";
    QTest::newRow("more changes since") << one << std::optional(DiffStat{3, 12, 4})
                                        << QString::fromUtf8("**Just now:**\n- Edited 1 file (a.py)\n- 3 files changed (+12 \u22124)\n**Next:**\n- Send your next instruction");
    QTest::newRow("the same") << one << std::optional(DiffStat{1, 3, 1}) << one;
    QTest::newRow("no line of changes") << "Fixed the **parser**." << std::optional(DiffStat{2, 1, 1}) << "Fixed the **parser**.";
    QTest::newRow("a model's words like it") << "- 1 file changed in the parser" << std::optional<DiffStat>()
                                             << "- 1 file changed in the parser";
}

void TestHeuristicSummary::withChanges()
{
    QFETCH(QString, summary);
    QFETCH(std::optional<DiffStat>, diff);
    QFETCH(QString, shown);
    QCOMPARE(HeuristicSummary::withChanges(summary, diff), shown);
    // What text() writes is what is found.
    if (diff && diff->filesChanged > 0)
        QCOMPARE(HeuristicSummary::withChanges(HeuristicSummary::changesLine(DiffStat{9, 9, 9}), diff),
                 HeuristicSummary::changesLine(diff));
}

void TestHeuristicSummary::nextSteps_data()
{
    QTest::addColumn<SessionStatus>("status");
    QTest::addColumn<QString>("justNow");
    QTest::addColumn<QString>("step");
    const QString replied = QStringLiteral("Replied to your message");
    const QString working = QStringLiteral("Working on your message");
    QTest::newRow("idle") << SessionStatus::idle << replied << QString();
    QTest::newRow("provisioning") << SessionStatus::provisioning << working
                                  << QStringLiteral("Wait for the current run to finish");
    QTest::newRow("running") << SessionStatus::running << working << QStringLiteral("Wait for the current run to finish");
    QTest::newRow("awaitingApproval") << SessionStatus::awaitingApproval << working
                                      << QStringLiteral("Approve or deny the pending action");
    QTest::newRow("awaitingInput") << SessionStatus::awaitingInput << replied
                                   << QStringLiteral("Send your next instruction");
    QTest::newRow("interrupted") << SessionStatus::interrupted << QStringLiteral("Interrupted before it finished")
                                 << QStringLiteral("Resume or send a new message");
    // An error without its words still says the run failed: never "Replied".
    QTest::newRow("error") << SessionStatus::error << QStringLiteral("Failed before it finished")
                           << QStringLiteral("Review the error and retry");
}

void TestHeuristicSummary::nextSteps()
{
    QFETCH(SessionStatus, status);
    QFETCH(QString, justNow);
    QFETCH(QString, step);
    const QString card = HeuristicSummary::text(session(status), {user(QStringLiteral("go"))});
    QString expected = QStringLiteral("**Just now:**\n- ") + justNow;
    if (!step.isEmpty())
        expected += QStringLiteral("\n**Next:**\n- ") + step;
    QCOMPARE(card, expected);
}

void TestHeuristicSummary::sessionDigest_data()
{
    QTest::addColumn<QList<AgentEvent>>("events");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("empty history")
        << QList<AgentEvent>() << QStringList({"", "In the most recent run the agent only replied (no tool actions)."});

    QList<AgentEvent> thirteen;
    QStringList listed;
    for (int i = 1; i <= 13; ++i) {
        thirteen.append(user(QStringLiteral("m%1").arg(i)));
        if (i <= 12)
            listed.append(QStringLiteral("- m%1").arg(i));
    }
    QStringList expected13 = {"The user's requests so far (each is a task to account for):"};
    expected13 += listed;
    expected13 += {"", "Most recent request: m13", "In the most recent run the agent only replied (no tool actions)."};
    QTest::newRow("first twelve listed") << thirteen << expected13;

    const QString longRequest = QString(150, QLatin1Char('a')) + QStringLiteral("\r\nline two ") + QString(100, QLatin1Char('b'));
    QTest::newRow("full")
        << QList<AgentEvent>({user(QStringLiteral("fix it\nplease")), readOf(QStringLiteral("a.py")),
                              editOf(QStringLiteral("a.py")), reply(QStringLiteral("ok")), user(longRequest),
                              completed(summaryCall("WebFetch", "url", "u")), reply(QStringLiteral("Fetched\nthe page."))})
        << QStringList({"The user's requests so far (each is a task to account for):", "- fix it please",
                        QStringLiteral("- ") + QString(150, QLatin1Char('a')) + QStringLiteral("\r line two "),
                        "Across the whole session the agent has: edited 1 file (a.py); explored the codebase; looked things "
                        "up online.",
                        "",
                        QStringLiteral("Most recent request: ") + QString(150, QLatin1Char('a'))
                            + QStringLiteral("\r line two ") + QString(40, QLatin1Char('b')),
                        "In the most recent run the agent: looked things up online.",
                        QString::fromUtf8("Agent's latest reply (context only \u2014 describe what it DID, not the topic it "
                                          "discussed): Fetched the page.")});
}

void TestHeuristicSummary::sessionDigest()
{
    QFETCH(QList<AgentEvent>, events);
    QFETCH(QStringList, lines);
    QCOMPARE(HeuristicSummary::sessionDigest(events), lines.join(QLatin1Char('\n')));
}

void TestHeuristicSummary::completedRecap_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("recap");
    QTest::newRow("headings, repeats and next steps")
        << QStringLiteral("**Summary**\n- fixed the parser\n  - fixed the parser\t\n**Next steps**\n- add tests")
        << QStringLiteral("- fixed the parser");
    QTest::newRow("headings only") << QStringLiteral("**Summary**\n\n**Next**") << QStringLiteral("**Summary**\n\n**Next**");
    QTest::newRow("a later heading ends the skip")
        << QStringLiteral("intro\n**What's next**\n- later\n**Changes**\n- done\n\nintro")
        << QStringLiteral("intro\n- done");
    QTest::newRow("heading case ignored") << QStringLiteral("a\n**NEXT UP**\nb") << QStringLiteral("a");
    QTest::newRow("carriage return and line feed do not split")
        << QStringLiteral("**Summary**\r\n- done") << QStringLiteral("**Summary**\r\n- done");
    QTest::newRow("empty") << QString() << QString();
}

void TestHeuristicSummary::completedRecap()
{
    QFETCH(QString, reply);
    QFETCH(QString, recap);
    QCOMPARE(HeuristicSummary::completedRecap(reply), recap);
}

QTEST_GUILESS_MAIN(TestHeuristicSummary)
#include "tst_heuristicsummary.moc"

// A run's last turn judged without a reply: only a completed run whose last turn made a tool call
// and wrote no words of its own is done; a turn with a reply is left to its words.
void TestHeuristicSummary::turnWithoutReply_data()
{
    QTest::addColumn<QList<AgentEvent>>("events");
    QTest::addColumn<bool>("runCompleted");
    QTest::addColumn<std::optional<TurnDisposition>>("verdict");

    const auto done = std::optional(TurnDisposition::completed);
    const std::optional<TurnDisposition> none;
    const QString task = QStringLiteral("fix the parser");
    QTest::newRow("tool calls, completed run")
        << QList<AgentEvent>{user(task), readOf("p.py"), editOf("p.py")} << true << done;
    QTest::newRow("tool calls, run cut short") << QList<AgentEvent>{user(task), editOf("p.py")} << false << none;
    QTest::newRow("a call started, never completed")
        << QList<AgentEvent>{user(task), started(summaryCall("Edit", "file_path", "p.py"))} << true << none;
    QTest::newRow("nothing done, nothing said") << QList<AgentEvent>{user(task)} << true << none;
    QTest::newRow("a reply decides") << QList<AgentEvent>{user(task), editOf("p.py"), reply("Shall I add tests?")}
                                     << true << none;
    QTest::newRow("a blank last reply is no reply")
        << QList<AgentEvent>{user(task), editOf("p.py"), reply(" \n ")} << true << done;
    QTest::newRow("only a partial fragment")
        << QList<AgentEvent>{user(task), editOf("p.py"), reply("Now I", true)} << true << done;
    QTest::newRow("calls of an earlier turn do not count")
        << QList<AgentEvent>{user("first"), editOf("p.py"), reply("Done."), user(task)} << true << none;
    QTest::newRow("a history without user messages")
        << QList<AgentEvent>{editOf("p.py")} << true << done;
}

void TestHeuristicSummary::turnWithoutReply()
{
    QFETCH(QList<AgentEvent>, events);
    QFETCH(bool, runCompleted);
    QFETCH(std::optional<TurnDisposition>, verdict);
    QCOMPARE(HeuristicTurnClassifier::withoutReply(events, runCompleted), verdict);
}
