#include "TranscriptItems.h"
#include "TranscriptView/MarkdownText.h"
#include "TranscriptView/ToolRowFacts.h"

#include <QtGui/QTextDocument>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

// The test tables store their cells as variants, and these declarations let the project's own
// types and the containers around them travel that way.
Q_DECLARE_METATYPE(kelvane::ToolCall)
Q_DECLARE_METATYPE(std::optional<kelvane::ToolResult>)
Q_DECLARE_METATYPE(QList<kelvane::ToolCall>)
Q_DECLARE_METATYPE(QList<kelvane::NoteLock>)

namespace {

// Paths below this root are shown relative to it, so /work/repo/src/a.cpp becomes src/a.cpp. It
// has no trailing slash.
const QString kRoot = QStringLiteral("/work/repo");

// A stand-in for the store's caches that records what the rows asked for.
class FakeFactSummaryLines final : public ToolSummaryLines
{
public:
    // Keyed by the id of a tool call.
    QHash<QString, QString> bash;
    // Keyed by the signature of a whole family of calls; one entry may hold several lines.
    QHash<quint64, QStringList> families;
    // Mutable because the lookups that write to it are const. A test that finds it empty knows
    // that the cache was never consulted.
    mutable QStringList asked;

    // The question is recorded before the lookup, so a miss leaves a trace too. No value means
    // that no model line exists yet, and the row then falls back to its heuristic line.
    std::optional<QString> bashBlockLine(const QString &id) const override
    {
        asked << QStringLiteral("bash ") + id;
        const auto it = bash.constFind(id);
        return it == bash.cend() ? std::nullopt : std::optional(*it);
    }
    // Only the word "family" is recorded, without the signature, so the log shows that a lookup
    // took place but not for which calls.
    std::optional<QStringList> toolFamilyLines(quint64 signature) const override
    {
        asked << QStringLiteral("family");
        const auto it = families.constFind(signature);
        return it == families.cend() ? std::nullopt : std::optional(*it);
    }
};

// Lets Qt's document parse the HTML, so tags vanish and entities turn back into characters. What
// remains is the text a reader would see.
QString plain(const QString &html)
{
    QTextDocument doc;
    doc.setHtml(html);
    return doc.toPlainText();
}

// Folds the pending flag into the text, so that one string comparison covers both: a pending line
// reads "pending Ran make".
QString lineText(const SummaryLine &line)
{
    return (line.isPending() ? QStringLiteral("pending ") : QString()) + line.text;
}

QStringList texts(const QList<SummaryLine> &lines)
{
    QStringList out;
    for (const SummaryLine &l : lines)
        out << lineText(l);
    return out;
}

// This builder and the two after it put their argument under the key that the tool's detail is
// read from: file_path for Read and Edit, command for Bash.
ToolCall read(const QString &id, const QString &path)
{
    return ToolCall{id, QStringLiteral("Read"), JSONValue::object({{QStringLiteral("file_path"), path}}), {}};
}
ToolCall edit(const QString &id, const QString &path)
{
    return ToolCall{id, QStringLiteral("Edit"), JSONValue::object({{QStringLiteral("file_path"), path}}), {}};
}
ToolCall bash(const QString &id, const QString &command)
{
    return ToolCall{id, QStringLiteral("Bash"), JSONValue::object({{QStringLiteral("command"), command}}), {}};
}

} // namespace

// Qt Test pairs each test with the slot of the same name plus "_data" and runs it once per table
// row, so the two names must change together.
class TestToolRowFacts final : public QObject
{
    Q_OBJECT

private slots:
    void icons_data();
    void icons();
    void details_data();
    void details();
    void outputs_data();
    void outputs();
    void lockLinesFollowTheSetting();
    void summaryLines_data();
    void summaryLines();
    void searchSummary();
    void groupLines_data();
    void groupLines();
    void agentLineAndCut_data();
    void agentLineAndCut();
    void blockLockStates_data();
    void blockLockStates();
    void lineIcons_data();
    void lineIcons();
    void styledLines_data();
    void styledLines();
};

void TestToolRowFacts::icons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("icon");
    QTest::newRow("Bash") << "Bash" << "terminal";
    QTest::newRow("Read") << "Read" << "doc.text";
    for (const char *n : {"Edit", "MultiEdit", "Write", "NotebookEdit"})
        QTest::newRow(n) << n << "pencil";
    QTest::newRow("Grep") << "Grep" << "magnifyingglass";
    QTest::newRow("Glob") << "Glob" << "magnifyingglass";
    QTest::newRow("Task") << "Task" << "person.2";
    QTest::newRow("Agent") << "Agent" << "person.2";
    QTest::newRow("WebFetch") << "WebFetch" << "globe";
    QTest::newRow("WebSearch") << "WebSearch" << "globe";
    for (const char *n : {"TodoWrite", "TaskCreate", "TaskUpdate"})
        QTest::newRow(n) << n << "checklist";
    // The host tool is matched by its full prefixed name.
    QTest::newRow("host") << "mcp__kelvane__host_exec" << "desktopcomputer";
    // Tool names match exactly: lower-case "bash" is treated like an unknown tool and gets the
    // general icon.
    QTest::newRow("case matters") << "bash" << "wrench.and.screwdriver";
    QTest::newRow("unknown") << "Frob" << "wrench.and.screwdriver";
}

void TestToolRowFacts::icons()
{
    QFETCH(QString, name);
    QFETCH(QString, icon);
    QCOMPARE(ToolRowFacts::toolIcon(name), icon);
}

void TestToolRowFacts::details_data()
{
    QTest::addColumn<ToolCall>("call");
    QTest::addColumn<QString>("detail"); // "<none>" for no detail
    // The root is removed wherever it stands in the text, not just at its start. Here
    // /work/repo/src inside a command becomes src.
    QTest::newRow("bash command relativized")
        << bash("1", "cd /work/repo/src && make") << "cd src && make";
    QTest::newRow("read path under root") << read("1", "/work/repo/src/a.cpp") << "src/a.cpp";
    // This tool keeps its path under a key of its own, not under file_path.
    QTest::newRow("notebook path")
        << toolCall("1", "NotebookEdit", R"({"notebook_path":"/work/repo/n.ipynb"})") << "n.ipynb";
    QTest::newRow("grep pattern") << toolCall("1", "Grep", R"({"pattern":"TODO /work/repo/x"})") << "TODO x";
    QTest::newRow("fetch url") << toolCall("1", "WebFetch", R"({"url":"https://a.b"})") << "https://a.b";
    QTest::newRow("search query") << toolCall("1", "WebSearch", R"({"query":"qt"})") << "qt";
    QTest::newRow("task description")
        << toolCall("1", "Task", R"({"description":"check /work/repo/docs"})") << "check docs";
    QTest::newRow("host command") << toolCall("1", "mcp__kelvane__host_exec", R"({"command":"ls"})") << "ls";
    // The expected key is present but holds a number, so the whole input is shown as JSON instead
    // of the row losing its detail.
    QTest::newRow("member not a string falls back to JSON")
        << toolCall("1", "Read", R"({"file_path":3})") << R"({"file_path":3})";
    // An empty object, like the null below, means no detail at all; the text "{}" is never shown.
    QTest::newRow("unknown tool, empty input") << toolCall("1", "Frob", "{}") << "<none>";
    QTest::newRow("unknown tool, null input") << toolCall("1", "Frob", "null") << "<none>";
    QTest::newRow("unknown tool, paths relativized")
        << toolCall("1", "Frob", R"({"p":"/work/repo/a"})") << R"({"p":"a"})";
    // The input is 308 characters long: 6 before the run of z, 300 in it and 2 after. The cut
    // keeps 159 and adds an ellipsis, so the mark is counted within the limit of 160.
    const QString big = QStringLiteral(R"({"k":")") + QString(300, QLatin1Char('z')) + QStringLiteral(R"("})");
    QTest::newRow("large input cut at 160, marked")
        << ToolCall{"1", "Frob", JSONValue::parse(big), {}} << big.left(159) + QChar(0x2026);
}

void TestToolRowFacts::details()
{
    QFETCH(ToolCall, call);
    QFETCH(QString, detail);
    const std::optional<QString> got = ToolRowFacts::toolDetail(call, kRoot);
    QCOMPARE(got.value_or(QStringLiteral("<none>")), detail);
}

void TestToolRowFacts::outputs_data()
{
    QTest::addColumn<std::optional<ToolResult>>("result");
    QTest::addColumn<QString>("output"); // "<none>" for no output
    QTest::addColumn<bool>("markdown");
    QTest::newRow("no result") << std::optional<ToolResult>() << "<none>" << false;
    // The inner quotes make this a JSON string of length zero, not absent JSON.
    QTest::newRow("empty, not an error") << std::optional(toolResult("c", "\"\"")) << "<none>" << false;
    QTest::newRow("null, not an error") << std::optional(toolResult("c", "null")) << "<none>" << false;
    // The error flag changes the outcome for the same empty text: the output is present but empty,
    // where a success gives none.
    QTest::newRow("empty error still has output") << std::optional(toolResult("c", "\"\"", true)) << "" << false;
    QTest::newRow("text") << std::optional(toolResult("c", "\"ok\"")) << "ok" << false;
    // A fence anywhere in the text is enough; it need not come first.
    QTest::newRow("fenced output as Markdown")
        << std::optional(toolResult("c", "\"see\\n```\\nx\\n```\"")) << "see\n```\nx\n```" << true;
    // The error flag outranks the fence, so failed output is never laid out as Markdown.
    QTest::newRow("fenced error stays plain")
        << std::optional(toolResult("c", "\"```boom```\"", true)) << "```boom```" << false;
}

void TestToolRowFacts::outputs()
{
    QFETCH(std::optional<ToolResult>, result);
    QFETCH(QString, output);
    QFETCH(bool, markdown);
    const std::optional<QString> got = ToolRowFacts::outputText(result);
    QCOMPARE(got.value_or(QStringLiteral("<none>")), output);
    // Output exists only where there is a result, so this condition also guards the access to the
    // result. In rows without output the markdown column is not compared.
    if (got)
        QCOMPARE(ToolRowFacts::outputAsMarkdown(*got, result->isError), markdown);
}

void TestToolRowFacts::lockLinesFollowTheSetting()
{
    const TranscriptProjection::LockLines locks{{"c1", {NoteLock{NoteLock::State::acquired, {"a"}}}}};
    ToolRowContext c;
    // The context keeps a plain pointer, so the map has to outlive it.
    c.lockLines = &locks;
    // Lock lines are expected before the setting is touched, so this also relies on the setting
    // being on by default.
    QCOMPARE(ToolRowFacts::lockLines(bash("c1", "x"), c).size(), 1);
    QCOMPARE(ToolRowFacts::lockLines(bash("c2", "x"), c).size(), 0);
    // The same call had one line a moment ago, so the setting alone hides it.
    c.settings.showLockEvents = false;
    QCOMPARE(ToolRowFacts::lockLines(bash("c1", "x"), c).size(), 0);
}

void TestToolRowFacts::summaryLines_data()
{
    QTest::addColumn<ToolCall>("call");
    QTest::addColumn<bool>("inGroup");
    QTest::addColumn<bool>("inSubagent");
    QTest::addColumn<bool>("summarize");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<bool>("cached");
    QTest::addColumn<QString>("line"); // "<none>" when the row shows no summary line

    const ToolCall b = bash("b1", "make");
    // no model line yet: the heuristic line stands in, marked as one the model may replace
    QTest::newRow("bash, pending") << b << false << false << true << "bashOnly" << false << "pending Ran make";
    // The Markdown marks come through untouched; turning them into styling is left to a later
    // step.
    QTest::newRow("bash, cached") << b << false << false << true << "bashOnly" << true << "Built the **app**";
    // A cached line is at hand here and in the next two rows, so the absent line comes from the
    // flags and not from an empty cache.
    QTest::newRow("bash in a group") << b << true << false << true << "bashOnly" << true << "<none>";
    QTest::newRow("bash in a subagent") << b << false << true << true << "bashOnly" << true << "<none>";
    QTest::newRow("summaries off") << b << false << false << false << "bashOnly" << true << "<none>";
    // The wider scope adds no line to a single edit or read, even though the cache holds an entry
    // under each id.
    QTest::newRow("edit under all") << edit("e1", "/a") << false << false << true << "all" << true << "<none>";
    QTest::newRow("read under all") << read("r1", "/a") << false << false << true << "all" << true << "<none>";
    QTest::newRow("unknown scope is bashOnly") << b << false << false << true << "everything" << false
                                               << "pending Ran make";
}

void TestToolRowFacts::summaryLines()
{
    QFETCH(ToolCall, call);
    QFETCH(bool, inGroup);
    QFETCH(bool, inSubagent);
    QFETCH(bool, summarize);
    QFETCH(QString, scope);
    QFETCH(bool, cached);
    QFETCH(QString, line);
    FakeFactSummaryLines cache;
    // The first insert uses the id of the call under test. For the edit row, whose id is e1, the
    // second insert then replaces that entry.
    if (cached) {
        cache.bash.insert(call.toolCallID, QStringLiteral("Built the **app**"));
        cache.bash.insert(QStringLiteral("e1"), QStringLiteral("Edited"));
    }
    ToolRowContext c;
    c.settings.summarizeToolCalls = summarize;
    c.settings.scope = ToolRowSettings::scopeFromRaw(scope);
    c.inSubagent = inSubagent;
    // Held by pointer, so the cache must live as long as the context is used.
    c.summaries = &cache;
    const std::optional<SummaryLine> got = ToolRowFacts::summaryLine(call, inGroup, c);
    QCOMPARE(got ? lineText(*got) : QStringLiteral("<none>"), line);
}

void TestToolRowFacts::searchSummary()
{
    const ToolCall grep = toolCall("g", "Grep", R"({"pattern":"TODO","path":"/work/repo/src"})");
    const std::optional<QString> sentence = ToolRowFacts::searchSummary(grep, false, kRoot);
    QVERIFY(sentence);
    // Only the opening words and the closing full stop are fixed, so the middle of the sentence
    // may be reworded without failing the test.
    QVERIFY2(sentence->startsWith(QLatin1String("Searched for")), qPrintable(*sentence));
    QVERIFY(sentence->endsWith(QLatin1Char('.')));
    // With the flag set, the same call that gave a sentence above gives none; a Glob call gives
    // none even without it.
    QVERIFY(!ToolRowFacts::searchSummary(grep, true, kRoot));
    QVERIFY(!ToolRowFacts::searchSummary(toolCall("g", "Glob", R"({"pattern":"*.h"})"), false, kRoot));
}

void TestToolRowFacts::groupLines_data()
{
    QTest::addColumn<QList<ToolCall>>("calls");
    QTest::addColumn<bool>("summarize");
    QTest::addColumn<bool>("inSubagent");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QStringList>("lines");

    // Three families of one call each give three lines, in the order of the calls. Only the Bash
    // line waits for the model under this scope.
    const QList<ToolCall> mixed{read("r", "/work/repo/a.cpp"), edit("e", "/work/repo/b.cpp"), bash("b", "make")};
    QTest::newRow("bashOnly: heuristic read and edit, bash pending")
        << mixed << true << false << "bashOnly"
        << QStringList{"Read a.cpp", "Edited b.cpp", "pending Ran make"};
    // The id "cached" must match the key that the test body puts into the cache, as the Bash
    // family is looked up by the id of its first call.
    const QList<ToolCall> withCachedBash{read("r", "/work/repo/a.cpp"), bash("cached", "make")};
    QTest::newRow("bash line from the cache by first call")
        << withCachedBash << true << false << "bashOnly" << QStringList{"Read a.cpp", "Built it"};
    // These two edits must stay the same as those the test body signs, or the lookup would miss.
    // One family yields both of its cached lines, so two families give three lines here.
    const QList<ToolCall> twoEdits{read("r", "/work/repo/a.cpp"), edit("e1", "/work/repo/b.cpp"),
                                   edit("e2", "/work/repo/c.cpp")};
    QTest::newRow("all: two edits from the family cache")
        << twoEdits << true << false << "all" << QStringList{"Read a.cpp", "Edited b and c", "Tidied both"};
    // Two edits form a family that may have a model line, but this pair has none cached. The
    // heuristic line is shown and marked as pending.
    const QList<ToolCall> twoOtherEdits{edit("x1", "/work/repo/p.cpp"), edit("x2", "/work/repo/q.cpp"),
                                        read("r", "/work/repo/a.cpp")};
    QTest::newRow("all: family not cached is pending")
        << twoOtherEdits << true << false << "all" << QStringList{"pending Edited p.cpp, q.cpp", "Read a.cpp"};
    // One edit is not looked up as a family, so its line is final and carries no pending mark.
    const QList<ToolCall> oneEdit{edit("e1", "/work/repo/b.cpp"), read("r", "/work/repo/a.cpp")};
    QTest::newRow("all: single edit stays heuristic")
        << oneEdit << true << false << "all" << QStringList{"Edited b.cpp", "Read a.cpp"};
    // Reading and then editing the same file merges into one line that names the path once. The
    // test rows above use different files, which keeps their lines apart.
    const QList<ToolCall> readThenEdit{read("r", "/work/repo/a.cpp"), edit("e", "/work/repo/a.cpp"), bash("b", "ls")};
    QTest::newRow("summaries off: heuristic lines, read and edit merged")
        << readThenEdit << false << false << "bashOnly" << QStringList{"Read, Edited a.cpp", "Ran ls"};
    // Being in a subagent outranks both the enabled summaries and the wider scope, so the result
    // equals that of the row before.
    QTest::newRow("in a subagent: heuristic lines, never pending")
        << readThenEdit << true << true << "all" << QStringList{"Read, Edited a.cpp", "Ran ls"};
    // The command is cut to 39 characters plus the ellipsis, 40 in all, and the cut may fall
    // inside a word, as it does here after the two dashes.
    const QList<ToolCall> longCommand{bash("l", "cd build && cmake --build . && ctest --output-on-failure")};
    QTest::newRow("a cut command ends in an ellipsis")
        << longCommand << false << false << "bashOnly" << QStringList{"Ran cd build && cmake --build . && ctest --…"};
    // The second Bash call joins the line of the first although a read stands between them. The
    // family keeps the place of its first call, so the read comes second.
    const QList<ToolCall> interleaved{bash("b1", "make"), read("r", "/work/repo/a.cpp"), bash("b2", "ctest")};
    QTest::newRow("families in first-occurrence order")
        << interleaved << true << false << "bashOnly" << QStringList{"pending Ran make, ctest", "Read a.cpp"};
}

void TestToolRowFacts::groupLines()
{
    QFETCH(QList<ToolCall>, calls);
    QFETCH(bool, summarize);
    QFETCH(bool, inSubagent);
    QFETCH(QString, scope);
    QFETCH(QStringList, lines);
    FakeFactSummaryLines cache;
    cache.bash.insert(QStringLiteral("cached"), QStringLiteral("Built it"));
    const QList<ToolCall> edits{edit("e1", "/work/repo/b.cpp"), edit("e2", "/work/repo/c.cpp")};
    // The signature is computed by the same function the rows use, so the test does not depend on
    // how it is formed.
    cache.families.insert(TranscriptProjection::toolGroupSignature(edits), {"Edited b and c", "Tidied both"});
    ToolRowContext c;
    c.settings.summarizeToolCalls = summarize;
    c.settings.scope = ToolRowSettings::scopeFromRaw(scope);
    c.inSubagent = inSubagent;
    c.worktreeRoot = kRoot;
    c.summaries = &cache;
    QCOMPARE(texts(ToolRowFacts::displayLines(calls, c)), lines);
    // It is not enough that cached lines stay out of the result: with summaries off or in a
    // subagent the cache must not even be asked.
    if (!summarize || inSubagent)
        QVERIFY2(cache.asked.isEmpty(), qPrintable(cache.asked.join(", ")));
}

void TestToolRowFacts::agentLineAndCut_data()
{
    QTest::addColumn<QString>("description"); // of a leading Task call; "<none>" without one
    QTest::addColumn<int>("extraReads");      // further distinct Read-like lines
    QTest::addColumn<QString>("agentLine");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("hidden");
    QTest::addColumn<bool>("subagentLineKept");

    // The trimmed description becomes the agent line, and the line "Ran a subagent" is taken out
    // of the body so that the call is not told twice. One of two lines is left.
    QTest::newRow("padded description") << "  Audit the docs \n" << 1 << "Audit the docs" << 1 << 0 << false;
    // A blank description gives no agent line, so the subagent's own line has to stay and the body
    // keeps both lines.
    QTest::newRow("blank description") << "  \n " << 1 << "<none>" << 2 << 0 << true;
    QTest::newRow("no Task first") << "<none>" << 5 << "<none>" << 5 << 0 << false;
    // A collapsed row shows at most five lines: six give 5 shown and 1 hidden, and the twelve
    // below give 5 and 7.
    QTest::newRow("six lines") << "<none>" << 6 << "<none>" << 5 << 1 << false;
    QTest::newRow("twelve lines") << "<none>" << 12 << "<none>" << 5 << 7 << false;
}

void TestToolRowFacts::agentLineAndCut()
{
    QFETCH(QString, description);
    QFETCH(int, extraReads);
    QFETCH(QString, agentLine);
    QFETCH(int, shown);
    QFETCH(int, hidden);
    QFETCH(bool, subagentLineKept);
    // Each unknown tool is a family of its own, so n tools give n heuristic lines.
    QList<ToolCall> calls;
    if (description != QLatin1String("<none>"))
        calls << ToolCall{"t", "Task", JSONValue::object({{QStringLiteral("description"), description}}), {}};
    for (int i = 0; i < extraReads; ++i)
        calls << toolCall(QStringLiteral("x%1").arg(i), QStringLiteral("Tool%1").arg(i));
    ToolRowContext c;
    // With summaries off no cache is needed, so the context can go without one.
    c.settings.summarizeToolCalls = false;
    const std::optional<QString> purpose = ToolRowFacts::agentPurpose(calls);
    QCOMPARE(purpose.value_or(QStringLiteral("<none>")), agentLine);
    // The purpose is passed on because it decides whether the subagent's line is removed; without
    // a purpose the body equals the display lines.
    const QList<SummaryLine> body = ToolRowFacts::bodyLines(ToolRowFacts::displayLines(calls, c), purpose);
    QCOMPARE(ToolRowFacts::displayedLines(body, false).size(), shown);
    QCOMPARE(ToolRowFacts::hiddenLineCount(body, false), hidden);
    // An expanded row shows the full body, so nothing may be counted as hidden.
    QCOMPARE(ToolRowFacts::displayedLines(body, true).size(), body.size());
    QCOMPARE(ToolRowFacts::hiddenLineCount(body, true), 0);
    QCOMPARE(texts(body).contains(QStringLiteral("Ran a subagent")), subagentLineKept);
}

void TestToolRowFacts::blockLockStates_data()
{
    using S = NoteLock::State;
    QTest::addColumn<QList<NoteLock>>("first");
    QTest::addColumn<QList<NoteLock>>("last");
    QTest::addColumn<bool>("show");
    QTest::addColumn<QString>("state"); // "<none>" for no lock symbol
    // The last call ends in released and so has nothing to show. The search steps back to the
    // earlier call, which still waits.
    QTest::newRow("last released, earlier waiting")
        << QList<NoteLock>{{S::waiting, {"a"}}} << QList<NoteLock>{{S::acquired, {"b"}}, {S::released, {"b"}}}
        << true << "waiting";
    QTest::newRow("all released") << QList<NoteLock>{{S::acquired, {"a"}}, {S::released, {"a"}}}
                                  << QList<NoteLock>{{S::released, {"b"}}} << true << "<none>";
    // The later call decides although the earlier one is waiting. The lock here lists no names,
    // which does not matter to the state.
    QTest::newRow("last acquired wins") << QList<NoteLock>{{S::waiting, {"a"}}} << QList<NoteLock>{{S::acquired, {}}}
                                        << true << "acquired";
    // Within one call the last entry counts, so acquired replaces the waiting before it.
    QTest::newRow("waiting then acquired on one call")
        << QList<NoteLock>{} << QList<NoteLock>{{S::waiting, {}}, {S::acquired, {}}} << true << "acquired";
    QTest::newRow("no lock lines") << QList<NoteLock>{} << QList<NoteLock>{} << true << "<none>";
    QTest::newRow("setting off") << QList<NoteLock>{{S::waiting, {"a"}}} << QList<NoteLock>{} << false << "<none>";
}

void TestToolRowFacts::blockLockStates()
{
    QFETCH(QList<NoteLock>, first);
    QFETCH(QList<NoteLock>, last);
    QFETCH(bool, show);
    QFETCH(QString, state);
    TranscriptProjection::LockLines locks;
    // An empty first list is left out of the map altogether, so the table covers a missing entry
    // as well as an empty one.
    if (!first.isEmpty())
        locks.insert(QStringLiteral("c1"), first);
    locks.insert(QStringLiteral("c2"), last); // an empty entry passes on like a missing one
    ToolRowContext c;
    c.settings.showLockEvents = show;
    c.lockLines = &locks;
    const std::optional<NoteLock::State> got =
        ToolRowFacts::blockLockState({bash("c1", "a"), bash("c2", "b")}, c);
    QCOMPARE(got ? toRawValue(*got) : QStringLiteral("<none>"), state);
}

void TestToolRowFacts::lineIcons_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("icon");
    // The line begins with "Read", yet the edit decides the icon, so the merged form has to be
    // told apart from a plain read.
    QTest::newRow("read then edit") << "Read, Edited a.cpp" << "pencil";
    QTest::newRow("read") << "Read a.cpp" << "doc.text";
    QTest::newRow("edited") << "Edited a" << "pencil";
    QTest::newRow("wrote") << "Wrote a" << "pencil";
    // The verb need not be one of the heuristic's own, as lines written by the model get icons
    // too.
    QTest::newRow("created, model line") << "Created the config" << "pencil";
    QTest::newRow("ran") << "Ran make" << "terminal";
    QTest::newRow("searched for") << "Searched for x" << "magnifyingglass";
    QTest::newRow("searched the web") << "Searched the web for x" << "magnifyingglass";
    QTest::newRow("listed") << "Listed *.h" << "magnifyingglass";
    // Verbs match in either case here, unlike the tool names in the icon test above.
    QTest::newRow("grepped, capitals") << "GREPPED logs" << "magnifyingglass";
    QTest::newRow("found") << "Found 3 files" << "magnifyingglass";
    QTest::newRow("fetched") << "Fetched a page" << "globe";
    QTest::newRow("leading spaces skipped") << "   Ran x" << "terminal";
    QTest::newRow("raw tool name") << "Frob it" << "square.stack.3d.up";
    // The icon follows the verb "Ran" alone, so a subagent line gets the terminal and not the icon
    // of the Task tool.
    QTest::newRow("subagent verb") << "Ran a subagent" << "terminal";
    QTest::newRow("empty") << "" << "square.stack.3d.up";
}

void TestToolRowFacts::lineIcons()
{
    QFETCH(QString, line);
    QFETCH(QString, icon);
    QCOMPARE(ToolRowFacts::lineIcon(line), icon);
}

void TestToolRowFacts::styledLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<int>("monospaced"); // runs drawn as paths
    // Each path between commas is a run of its own, the count "+3 more" stays plain text, and a
    // full stop closes the line.
    QTest::newRow("two paths and a count") << "Edited a.cpp, b.cpp +3 more" << "Edited a.cpp, b.cpp +3 more." << 2;
    // The ellipsis already ends the line, so no full stop follows, and the cut name still counts
    // as a path.
    QTest::newRow("ends in an ellipsis") << "Read a.cpp, b…" << "Read a.cpp, b…" << 2;
    // Only the first "from" separates file and folder. The second run is therefore "src/ from x",
    // which gives two runs and not three.
    QTest::newRow("from split at the first")
        << "Read a.py from src/ from x" << "Read a.py from src/ from x." << 2;
    // The semicolon starts a new group, so the runs are a, b, src/ and c.
    QTest::newRow("groups") << "Read a, b from src/; c" << "Read a, b from src/; c." << 4;
    // A line that names no files is read as Markdown: the bold marks disappear and nothing is
    // drawn as a path.
    QTest::newRow("not a file line") << "Ran **make**" << "Ran make." << 0;
    QTest::newRow("already a sentence") << "Ran make!" << "Ran make!" << 0;
    // The path is escaped before it enters the HTML, so the tag survives as visible text inside a
    // single run.
    QTest::newRow("markup in a path is text") << "Edited <img src=x>.h" << "Edited <img src=x>.h." << 1;
}

void TestToolRowFacts::styledLines()
{
    QFETCH(QString, line);
    QFETCH(QString, plain);
    QFETCH(int, monospaced);
    const QString html = ToolRowFacts::styledLine(line);
    // The local variable hides the helper of the same name, so the helper needs its global
    // qualifier.
    QCOMPARE(::plain(html), plain);
    // Each path opens one code element, so counting the opening tags counts the runs.
    QCOMPARE(int(html.count(QLatin1String("<code>"))), monospaced);
    QVERIFY(!html.contains(QLatin1String("<img")));
}

// The tests lay out HTML with a Qt GUI class, so this main starts a GUI application instead of the
// guiless kind.
QTEST_MAIN(TestToolRowFacts)
#include "tst_toolrowfacts.moc"
