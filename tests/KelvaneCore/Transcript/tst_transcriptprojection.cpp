/*
 * Checks how a list of agent events becomes transcript rows, both when folded in one pass and when
 * appended one at a time. Small builders turn short literals into numbered, timed events, and the
 * describe functions flatten the resulting rows into one line of text, so an expected projection
 * can be written as a string. Table-driven cases pin the merging, grouping, nesting and lock-note
 * rules by example. Seeded random histories then hold the incremental projection to the whole-list
 * one after each appended event, which leaves the whole-list result as the reference for both.
 */
#include "Transcript/TokenFormatting.h"
#include "Transcript/TranscriptProjection.h"

#include <QtCore/QRandomGenerator>
#include <QtTest/QtTest>

using namespace kelvane;
using Kind = AgentEvent::Kind;
using Rows = TranscriptRows;
using History = std::vector<AgentEvent>;

namespace {

using Item = TranscriptItem;

// One event of a fixture; the history gives it seq n and the time t0 + n seconds.
struct Step
{
    // Both constructors stay implicit so that a braced list can mix bare kinds with the steps
    // returned by tokens().
    Step(Kind k) : kind(std::move(k)) {}
    Step(Kind k, QString native) : kind(std::move(k)), nativeType(std::move(native)) {}
    Kind kind;
    std::optional<QString> nativeType;
};

// A fixed start keeps elapsed times exact: they come from differences between event times, not
// from the clock.
const Timestamp kStart(700000000.0);

History history(std::initializer_list<Step> steps)
{
    History events;
    // Raised before use, so the first event is number 1. Expected row ids such as seq-1 and
    // thinktok-1 count from there, and adding a step early in a fixture renumbers the later rows.
    quint64 seq = 0;
    for (const Step &step : steps) {
        ++seq;
        events.emplace_back(SessionID(QStringLiteral("S")), seq, kStart.addingSeconds(double(seq)),
                            BackendID::claudeCode, step.nativeType, step.kind);
    }
    return events;
}

// A null pointer means the field is absent, while an empty string would give a present but empty
// value.
std::optional<QString> opt(const char *text)
{
    return text ? std::optional<QString>(QString::fromUtf8(text)) : std::nullopt;
}

Kind assistant(const char *id, const char *text, bool partial = false, const char *parent = nullptr)
{
    return Kind::assistantText({QString::fromUtf8(id), QString::fromUtf8(text), partial, opt(parent)});
}
Kind thinking(const char *id, const char *text, bool partial = false, const char *parent = nullptr)
{
    return Kind::thinking({QString::fromUtf8(id), QString::fromUtf8(text), partial, opt(parent)});
}
Kind user(const char *text)
{
    return Kind::userText({QStringLiteral("u"), QString::fromUtf8(text), false, std::nullopt});
}
JSONValue filePath(const char *path)
{
    return JSONValue::object({{QStringLiteral("file_path"), path}});
}
Kind started(const char *id, const char *name = "Read", JSONValue input = JSONValue::Object(),
             const char *parent = nullptr)
{
    return Kind::toolCallStarted({QString::fromUtf8(id), QString::fromUtf8(name), std::move(input), opt(parent)});
}
Kind completed(const char *id, const char *name = "Read", JSONValue input = JSONValue::Object(),
               const char *parent = nullptr)
{
    return Kind::toolCallCompleted({QString::fromUtf8(id), QString::fromUtf8(name), std::move(input), opt(parent)});
}
Kind result(const char *id, bool isError = false)
{
    return Kind::toolResult({QString::fromUtf8(id), JSONValue("ok"), isError});
}
// The fragment is deliberately cut-off JSON. Cases vary just the call id, since an input delta
// yields no row of its own.
Kind delta(const char *id)
{
    return Kind::toolCallInputDelta({QString::fromUtf8(id), QStringLiteral("{\"a")});
}
Kind fileChange(const char *path, const char *callID)
{
    return Kind::fileChange({QString::fromUtf8(path), FileChange::ChangeKind::update, opt(callID), std::nullopt});
}
Kind usage()
{
    return Kind::usage({});
}
Kind note(const char *text)
{
    return Kind::note({QString::fromUtf8(text), std::nullopt, false, false, std::nullopt});
}
Kind lockNote(NoteLock::State state, QStringList paths)
{
    return Kind::note({QStringLiteral("lock"), QStringLiteral("lock.fill"), false, true, NoteLock{state, paths}});
}
// The total is a JSON value rather than an integer so that a case can pass 1.5 and be refused as a
// report. Without a delta the key is left out altogether, which the rows show as /0.
Step tokens(JSONValue total, std::optional<qint64> delta = std::nullopt)
{
    JSONValue::Object native{{QStringLiteral("estimated_tokens"), std::move(total)}};
    if (delta)
        native.insert({QStringLiteral("estimated_tokens_delta"), *delta});
    return Step(Kind::raw({JSONValue(std::move(native))}), QStringLiteral("system/thinking_tokens"));
}

// Declared ahead because describeEntry and describe call each other: an entry prints its children
// as rows, and those rows may hold further entries.
QString describe(const Rows &rows);

// Builds text such as "t1 Read+r+f": id, name, then +r for a result or +err for a failed one, then
// +f once finished. Children follow in braces, and a call without children prints no braces.
QString describeEntry(const QString &id, const TranscriptToolEntry &entry)
{
    QString text = id + u' ' + entry.call.name;
    if (entry.result)
        text += entry.result->isError ? QStringLiteral("+err") : QStringLiteral("+r");
    if (entry.finished)
        text += QStringLiteral("+f");
    if (!entry.children.empty())
        text += u'{' + describe(entry.children.rows()) + u'}';
    return text;
}

// A whole projection as one line, for comparing against the expected log.
QString describe(const Rows &rows)
{
    // A row type without a branch below adds nothing to the text, so a new type needs its own
    // branch or the string comparisons will pass over it.
    QStringList parts;
    for (const Item &row : rows) {
        // Shows just the id and the kind, so two notes with different wording print alike apart
        // from their number.
        if (const auto *e = row.as<Item::Event>()) {
            parts << row.id() + u':' + e->event.kind().tag();
        } else if (const auto *a = row.as<Item::Assistant>()) {
            parts << row.id() + QStringLiteral("=\"") + a->text + u'"' + (a->partial ? QStringLiteral("...") : QString());
        } else if (const auto *t = row.as<Item::Thinking>()) {
            parts << row.id() + QStringLiteral("=\"") + t->text + u'"' + (t->partial ? QStringLiteral("...") : QString());
        } else if (const auto *tool = row.as<Item::Tool>()) {
            // Repacks the row's fields as an entry so single and grouped calls share one format.
            // The id differs: a lone call prints its row id, tool-t1, and a grouped one its bare
            // call id, t1.
            parts << describeEntry(row.id(), {tool->call, tool->result, tool->finished, tool->children});
        } else if (const auto *group = row.as<Item::ToolGroup>()) {
            QStringList entries;
            for (const auto &entry : group->calls)
                entries << describeEntry(entry.call.toolCallID, entry);
            parts << row.id() + u'(' + entries.join(QStringLiteral(", ")) + u')';
        } else if (const auto *tt = row.as<Item::ThinkingTokens>()) {
            // Reads as total/delta@elapsed: thinktok-1=400/300@1s is a counter opened by event 1
            // that stands at 400, last rose by 300 and has run for one second.
            parts << QStringLiteral("%1=%2/%3@%4s").arg(row.id()).arg(tt->totalTokens).arg(tt->deltaTokens).arg(tt->elapsed);
        }
    }
    return parts.join(QStringLiteral(" | "));
}

QString describe(const TranscriptProjection::LockLines &lines)
{
    QStringList keys = lines.keys();
    // Sorting makes the text independent of the container's key order. The locks under one key
    // keep their own order, because that order is part of what the cases check.
    keys.sort();
    QStringList parts;
    for (const QString &key : keys) {
        QStringList locks;
        for (const NoteLock &lock : lines.value(key))
            locks << toRawValue(lock.state) + u':' + lock.paths.join(u',');
        parts << key + QStringLiteral(" <- ") + locks.join(QStringLiteral("; "));
    }
    return parts.join(QStringLiteral(" | "));
}

// A chain of `depth` spawns, each inside the one before.
History spawnChain(int depth)
{
    History events;
    quint64 seq = 0;
    // Numbers and times events as history() does, but takes them one by one, since the chain's
    // length is known only at run time.
    const auto add = [&](Kind kind) {
        ++seq;
        events.emplace_back(SessionID(QStringLiteral("S")), seq, kStart.addingSeconds(double(seq)), BackendID::claudeCode,
                            std::nullopt, std::move(kind));
    };
    for (int level = 1; level <= depth; ++level) {
        const QByteArray id = "s" + QByteArray::number(level);
        // At level 1 this names s0, which does not exist; the first call gets a null parent
        // instead and so sits at the top level.
        const QByteArray parent = "s" + QByteArray::number(level - 1);
        add(started(id.constData(), "Task", JSONValue::Object(), level == 1 ? nullptr : parent.constData()));
        // The message names the call started just before it as parent, so m3 belongs inside s3,
        // next to the start of s4.
        add(assistant(("m" + QByteArray::number(level)).constData(), "hi", false, id.constData()));
    }
    return events;
}

} // namespace

// QtTest runs the private slots as tests and uses a slot ending in _data to fill the table for the
// slot named without that ending. The two names must therefore change together.
class TestTranscriptProjection final : public QObject
{
    Q_OBJECT

private slots:
    void projection_data();
    void projection();
    void lockNotes_data();
    void lockNotes();
    void summarizableUnits();
    void signatures();
    void thinkingTokenReports_data();
    void thinkingTokenReports();
    void rowFlags();
    void shortCounts_data();
    void shortCounts();
    void elapsedTimes_data();
    void elapsedTimes();
    void incrementalMatchesWhole();
    void incrementalOutOfOrder();
};

// Each case pairs a history with its rows in the notation of describe(). The histories hold no
// lock notes, which projection() relies on when it expects no lock lines.
void TestTranscriptProjection::projection_data()
{
    QTest::addColumn<History>("events");
    QTest::addColumn<QString>("rows");

    QTest::newRow("empty") << History{} << "";
    // Partial chunks with one message id are joined, and the trailing dots show that the row is
    // still partial.
    QTest::newRow("streamed reply") << history({assistant("m1", "Hel", true), assistant("m1", "lo", true)})
                                    << R"(assist-m1="Hello"...)";
    QTest::newRow("complete chunk replaces")
        << history({assistant("m1", "Hel", true), assistant("m1", "lo", true), assistant("m1", "Hello!")})
        << R"(assist-m1="Hello!")";
    // A complete chunk does not seal the message: a later partial one is appended and turns the
    // row partial again.
    QTest::newRow("partial after complete appends")
        << history({assistant("m1", "Hi"), assistant("m1", " there", true)}) << R"(assist-m1="Hi there"...)";
    // Thinking and text share the id m1 yet stay two rows. The third event joins the first row
    // where it stands, so a late chunk does not move its row.
    QTest::newRow("thinking merges apart from text")
        << history({thinking("m1", "a", true), assistant("m1", "b"), thinking("m1", "c", true)})
        << R"(think-m1="ac"... | assist-m1="b")";
    QTest::newRow("call, result, completion")
        << history({started("t1"), result("t1"), completed("t1")}) << "tool-t1 Read+r+f";
    // A failed result still leaves the call open; +f comes from the completion event alone.
    QTest::newRow("result does not finish") << history({started("t1"), result("t1", true)}) << "tool-t1 Read+err";
    // The completion's name replaces the started one, while the result that came in between
    // survives.
    QTest::newRow("completion keeps earlier result")
        << history({started("t1", "Read"), result("t1"), completed("t1", "Grep")}) << "tool-t1 Grep+r+f";
    QTest::newRow("completion without start") << history({completed("t1")}) << "tool-t1 Read+f";
    // A result leaves the call running, so a second start may still change its name. After a
    // completion, as in the next case, it may not.
    QTest::newRow("repeated start refines a running call")
        << history({started("t1", "Read"), result("t1"), started("t1", "Bash")}) << "tool-t1 Bash+r";
    QTest::newRow("start after completion ignored")
        << history({started("t1", "Read"), completed("t1", "Grep"), started("t1", "Bash")}) << "tool-t1 Grep+f";
    // No call t9 exists to carry the result, so it becomes a plain event row under its own number.
    QTest::newRow("orphan result") << history({user("go"), result("t9")}) << "seq-1:userText | seq-2:toolResult";
    // The change tied to t1 is absorbed because that call has a row. The one naming the unknown t2
    // and the one naming no call both get rows of their own.
    QTest::newRow("file changes")
        << history({started("t1"), fileChange("a", "t1"), fileChange("b", "t2"), fileChange("c", nullptr)})
        << "tool-t1 Read | seq-3:fileChange | seq-4:fileChange";
    QTest::newRow("input deltas hidden") << history({delta("t1"), started("t1"), delta("t1")}) << "tool-t1 Read";
    // The group takes its row id from its first call, so the id stays the same as further calls
    // join.
    QTest::newRow("two calls group")
        << history({started("t1"), started("t2", "Bash"), result("t2")})
        << "toolgroup-t1(t1 Read, t2 Bash+r)";
    // The usage line at number 2 arrives between the calls but must not split them. It is held
    // back until the note ends the run, then placed after the group and before the note.
    QTest::newRow("debug line held after group")
        << history({started("t1"), usage(), started("t2"), note("n")})
        << "toolgroup-t1(t1 Read, t2 Read) | seq-2:usage | seq-4:note";
    QTest::newRow("debug line after single call")
        << history({started("t1"), usage(), assistant("m", "x")}) << R"(tool-t1 Read | seq-2:usage | assist-m="x")";
    QTest::newRow("debug line outside a run") << history({usage(), started("t1")}) << "seq-1:usage | tool-t1 Read";
    QTest::newRow("text splits a run")
        << history({started("t1"), assistant("m", "x"), started("t2")}) << R"(tool-t1 Read | assist-m="x" | tool-t2 Read)";
    // The expected text holds a real line break after a space, matching the thinking text.
    // Trimming trailing blanks or re-indenting the literal would make the case fail.
    QTest::newRow("blank thinking does not split")
        << history({started("t1"), thinking("k", " \n"), started("t2")})
        << R"(toolgroup-t1(t1 Read, t2 Read) | think-k=" 
")";
    QTest::newRow("thinking with text splits")
        << history({started("t1"), thinking("k", "hmm"), started("t2")})
        << R"(tool-t1 Read | think-k="hmm" | tool-t2 Read)";
    // The events fall at seconds 1, 2 and 3, so the row keeps the first number, the latest total
    // and 3 - 1 = 2 seconds. The last report has no delta, so the 150 before it is replaced by 0.
    QTest::newRow("token counter rises")
        << history({tokens(100, 100), tokens(250, 150), tokens(400)}) << "thinktok-1=400/0@2s";
    // A falling total means a new count has begun, so the 50 opens a second row with its elapsed
    // time back at 0.
    QTest::newRow("token counter drops from 400 to 50")
        << history({tokens(100), tokens(400, 300), tokens(50, 50)}) << "thinktok-1=400/300@1s | thinktok-3=50/50@0s";
    // The total does rise from 100 to 200, but the call in between has ended the first counter, so
    // the second report starts afresh.
    QTest::newRow("call closes the counter")
        << history({tokens(100), started("t1"), tokens(200)})
        << "thinktok-1=100/0@0s | tool-t1 Read | thinktok-3=200/0@0s";
    // An input delta shows no row and still ends the counter, so hidden events cannot simply be
    // skipped while folding.
    QTest::newRow("input delta closes the counter")
        << history({tokens(100), delta("t1"), tokens(200)}) << "thinktok-1=100/0@0s | thinktok-3=200/0@0s";
    // Unlike a call, thinking leaves the counter open, and the later report updates the row above
    // the thinking text.
    QTest::newRow("thinking keeps the counter open")
        << history({tokens(100), thinking("k", "x", true), tokens(200)})
        << R"(thinktok-1=200/0@2s | think-k="x"...)";
    // Retries of a failed request are one row, the latest attempt's under the first's number.
    const auto retry = [](int attempt) {
        // The subtype in the payload is what marks an error as a retry; the message alone does
        // not, as the case with two equal plain errors shows.
        return Kind::error({true, QStringLiteral("Anthropic API unknown"),
                            JSONValue::object({{QStringLiteral("subtype"), "api_retry"},
                                               {QStringLiteral("attempt"), attempt},
                                               {QStringLiteral("max_retries"), 10}})});
    };
    QTest::newRow("retries are one row") << history({retry(1), retry(2), retry(3)}) << "seq-1:error";
    // The usage line between the attempts does not break the retry row, so the second attempt
    // still lands in seq-1.
    QTest::newRow("debug lines keep the retry row")
        << history({retry(1), usage(), retry(2)}) << "seq-1:error | seq-2:usage";
    QTest::newRow("a reply between retries starts another")
        << history({retry(1), assistant("m", "x"), retry(1)}) << R"(seq-1:error | assist-m="x" | seq-3:error)";
    QTest::newRow("other errors stay apart")
        << history({Kind::error({true, QStringLiteral("e"), std::nullopt}), Kind::error({true, QStringLiteral("e"), std::nullopt})})
        << "seq-1:error | seq-2:error";
    // A total that is not a whole number is not taken as a report, so the event falls back to a
    // raw row.
    QTest::newRow("fractional total is a raw line") << history({tokens(1.5)}) << "seq-1:raw";
    // The event has no native type here, so the subtype inside the payload has to identify it.
    QTest::newRow("report by subtype")
        << history({Kind::raw({JSONValue::object({{QStringLiteral("subtype"), "thinking_tokens"},
                                                   {QStringLiteral("estimated_tokens"), 7}})})})
        << "thinktok-1=7/0@0s";
    // File change f names b, which is itself inside a, so the lookup that hides it must reach
    // nested calls. The message y has no parent and returns to the top level.
    QTest::newRow("subagent nested")
        << history({started("a", "Task"), assistant("x", "sub", false, "a"), started("b", "Read", {}, "a"),
                    result("b"), fileChange("f", "b"), assistant("y", "top")})
        << R"(tool-a Task{assist-x="sub" | tool-b Read+r} | assist-y="top")";
    // The thinking has text, yet it does not split the run, because it goes into the children of a
    // rather than between the two calls.
    QTest::newRow("agent spawns in a group")
        << history({started("a", "Agent"), started("b", "Read"), thinking("k", "deep", false, "a")})
        << R"(toolgroup-a(a Agent{think-k="deep"}, b Read))";
    // Bash does not spawn agents, so a message that names it as parent appears neither under it
    // nor at the top level.
    QTest::newRow("non-spawn call gets no children")
        << history({started("a", "Bash"), assistant("x", "lost", false, "a")}) << "tool-a Bash";
    // Pins the depth limit: children show down to the fourth nested call, while s5 is listed
    // without its message m5.
    QTest::newRow("spawn chain of five")
        << spawnChain(5)
        << R"(tool-s1 Task{assist-m1="hi" | tool-s2 Task{assist-m2="hi" | tool-s3 Task{assist-m3="hi" | tool-s4 Task{assist-m4="hi" | tool-s5 Task}}}})";
}

void TestTranscriptProjection::projection()
{
    QFETCH(History, events);
    QFETCH(QString, rows);
    QCOMPARE(describe(TranscriptProjection::items(events)), rows);
    // Given a root, this overload also folds lock notes. With no such notes in the history it must
    // give the same rows and no lock lines.
    const auto folded = TranscriptProjection::items(events, QStringLiteral("/w/"));
    QCOMPARE(describe(folded.items), rows);
    QVERIFY(folded.lockLines.isEmpty());
}

void TestTranscriptProjection::lockNotes_data()
{
    // The root column is empty where a case has no root; lockNotes() turns that into an absent
    // value.
    QTest::addColumn<History>("events");
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("lockLines");

    using S = NoteLock::State;
    // Both helpers use a completed call, which is why the expected entries carry +f.
    const auto edit = [](const char *id, const char *path) { return completed(id, "Edit", filePath(path)); };
    const auto write = [](const char *id, const char *path) { return completed(id, "Write", filePath(path)); };

    // Removing the root from /w/repo/src/a.txt leaves src/a.txt, which the lock on src covers. One
    // note may serve several calls, each receiving just the paths that match it.
    QTest::newRow("folded onto two calls")
        << history({edit("e", "/w/repo/src/a.txt"), write("r", "/w/repo/README.md"),
                    lockNote(S::acquired, {"src", "README.md"})})
        << "/w/repo" << "toolgroup-e(e Edit+f, r Write+f)" << "e <- acquired:src | r <- acquired:README.md";
    // Folding is all or nothing: docs matches no call, so the note keeps its row and the call gets
    // no line for src either.
    QTest::newRow("partly matched note stays")
        << history({edit("e", "/w/repo/src/a.txt"), lockNote(S::acquired, {"src", "docs"})}) << "/w/repo"
        << "tool-e Edit+f | seq-2:note" << "";
    // A folded note leaves no row and so does not end the run. The next case has a note that
    // matches nothing and does split it.
    QTest::newRow("folded note keeps the group")
        << history({edit("e", "src/a.txt"), lockNote(S::waiting, {"src/a.txt"}), edit("f", "b")}) << ""
        << "toolgroup-e(e Edit+f, f Edit+f)" << "e <- waiting:src/a.txt";
    QTest::newRow("unfolded note splits the group")
        << history({edit("e", "src/a.txt"), lockNote(S::waiting, {"lib"}), edit("f", "b")}) << ""
        << "tool-e Edit+f | seq-2:note | tool-f Edit+f" << "";
    // The path ./src/ is treated as src, and matching works both ways: a lock on a file inside an
    // edited folder counts as well as the reverse.
    QTest::newRow("file lock matches a folder edit")
        << history({edit("e", "./src/"), lockNote(S::released, {"src/deep/x.c"})}) << "" << "tool-e Edit+f"
        << "e <- released:src/deep/x.c";
    // For each path the search goes back to the closest call that matches: a/x skips e2 and finds
    // e1, while the folder a and the file a/y both stop at e2.
    QTest::newRow("nearest earlier call wins, paths grouped per call")
        << history({edit("e1", "a/x"), edit("e2", "a/y"), lockNote(S::acquired, {"a/x", "a", "a/y"})}) << ""
        << "toolgroup-e1(e1 Edit+f, e2 Edit+f)" << "e1 <- acquired:a/x | e2 <- acquired:a,a/y";
    QTest::newRow("later call does not count")
        << history({lockNote(S::acquired, {"a"}), edit("e", "a")}) << "" << "seq-1:note | tool-e Edit+f" << "";
    // The root is removed by characters, not by folders, so /w/repository/src/a becomes
    // sitory/src/a.
    QTest::newRow("root cut by characters")
        << history({edit("e", "/w/repository/src/a"), lockNote(S::acquired, {"sitory/src"})}) << "/w/repo"
        << "tool-e Edit+f" << "e <- acquired:sitory/src";
    // Once the root is gone, comparison goes by whole path components, so src does not cover src2
    // although the text begins the same.
    QTest::newRow("component, not text, prefix")
        << history({edit("e", "src2/a"), lockNote(S::acquired, {"src"})}) << "" << "tool-e Edit+f | seq-2:note"
        << "";
    // Two notes on one call give two locks in order of arrival. Both vanish from the rows, but
    // later rows keep their event numbers, hence seq-4.
    QTest::newRow("notes in order under one call")
        << history({edit("e", "a"), lockNote(S::waiting, {"a"}), lockNote(S::acquired, {"a"}), usage()}) << ""
        << "tool-e Edit+f | seq-4:usage" << "e <- waiting:a; acquired:a";
    // This tool keeps its path under notebook_path rather than file_path.
    QTest::newRow("notebook path") << history({completed("n", "NotebookEdit",
                                                          JSONValue::object({{QStringLiteral("notebook_path"), "nb.ipynb"}})),
                                               lockNote(S::acquired, {"nb.ipynb"})})
                                   << "" << "tool-n NotebookEdit+f" << "n <- acquired:nb.ipynb";
    // The input has a matching file_path, but Read is not an editing tool, so the note finds no
    // call to join.
    QTest::newRow("read calls edit nothing")
        << history({completed("r", "Read", filePath("a")), lockNote(S::acquired, {"a"})}) << ""
        << "tool-r Read+f | seq-2:note" << "";
}

void TestTranscriptProjection::lockNotes()
{
    QFETCH(History, events);
    QFETCH(QString, root);
    QFETCH(QString, rows);
    QFETCH(QString, lockLines);
    // An absent root still folds notes; it just means that no prefix is removed from the paths.
    const auto projection = TranscriptProjection::items(events, root.isEmpty() ? std::nullopt : std::optional(root));
    QCOMPARE(describe(projection.items), rows);
    QCOMPARE(describe(projection.lockLines), lockLines);
}

void TestTranscriptProjection::summarizableUnits()
{
    using S = NoteLock::State;
    const History events = history({completed("e", "Edit", filePath("a")), lockNote(S::acquired, {"a"}),
                                    started("f", "Edit", filePath("b")), started("g", "Bash"), assistant("m", "x"),
                                    started("h")});
    // Folding in the view joins e and f; the units never fold, so the note splits them.
    QCOMPARE(describe(TranscriptProjection::items(events, std::nullopt).items),
             R"(toolgroup-e(e Edit+f, f Edit, g Bash) | assist-m="x" | tool-h Read)");

    // Units are taken from the events with lock notes left standing, so a change in folding does
    // not change what counts as a unit.
    const auto units = TranscriptProjection::summarizableUnits(events);
    QStringList seen;
    for (const auto &unit : units) {
        QStringList ids;
        for (const ToolCall &call : unit.calls)
            ids << call.toolCallID;
        seen << ids.join(u',') + (unit.allFinished ? QStringLiteral(" done") : QString());
        // A unit's signature must equal one computed from its calls alone, so that either can be
        // looked up by the other.
        QCOMPARE(unit.signature, TranscriptProjection::toolGroupSignature(unit.calls));
    }
    // A single call is a unit too. The second unit is not done, as f and g have been started but
    // not completed.
    QCOMPARE(seen, QStringList({"e done", "f,g", "h"}));

    // Groups leave out the single-call units e and h, and the remaining one must equal the
    // matching unit in full.
    const auto groups = TranscriptProjection::toolGroups(events);
    QCOMPARE(groups.size(), size_t(1));
    QCOMPARE(groups.front(), units[1]);
}

void TestTranscriptProjection::signatures()
{
    const ToolCall read{QStringLiteral("1"), QStringLiteral("Read"), filePath("a"), std::nullopt};
    const ToolCall readOther{QStringLiteral("2"), QStringLiteral("Read"), filePath("b"), std::nullopt};
    const ToolCall bash{QStringLiteral("3"), QStringLiteral("Bash"), filePath("a"), std::nullopt};
    // Same tool and input as the first call, but with another id and a parent, to show that
    // neither affects the signature.
    const ToolCall readAgain{QStringLiteral("9"), QStringLiteral("Read"), filePath("a"), QStringLiteral("p")};
    const auto sig = [](std::vector<ToolCall> calls) { return TranscriptProjection::toolGroupSignature(calls); };

    // Ids and parents play no part; names, inputs and their order do.
    QCOMPARE(sig({read, bash}), sig({readAgain, bash}));
    QVERIFY(sig({read, bash}) != sig({bash, read}));
    QVERIFY(sig({read, readOther}) != sig({read, read}));
    QVERIFY(sig({read}) != sig({bash}));
    // Repeats count as well: one read and two identical reads are different groups.
    QVERIFY(sig({read}) != sig({read, read}));

    // The signature stored in a group row must match one computed from separately built calls, or
    // lookups by signature would miss the row.
    const auto rows = TranscriptProjection::items(history({started("1"), started("2", "Bash")}));
    QCOMPARE(rows.front().as<TranscriptItem::ToolGroup>()->signature,
             sig({ToolCall{QStringLiteral("1"), QStringLiteral("Read"), JSONValue::Object(), std::nullopt},
                  ToolCall{QStringLiteral("2"), QStringLiteral("Bash"), JSONValue::Object(), std::nullopt}}));
}

void TestTranscriptProjection::thinkingTokenReports_data()
{
    // An empty native type stands for none. In the rows that expect no report, the zeros for total
    // and delta are fillers and are not compared.
    QTest::addColumn<QString>("nativeType");
    QTest::addColumn<QByteArray>("native");
    QTest::addColumn<bool>("report");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("delta");
    QTest::newRow("by type") << "system/thinking_tokens" << QByteArray(R"({"estimated_tokens":12})") << true << 12ll
                             << 0ll;
    QTest::newRow("with delta") << "system/thinking_tokens"
                                << QByteArray(R"({"estimated_tokens":12,"estimated_tokens_delta":4})") << true << 12ll
                                << 4ll;
    // A bad delta is less serious than a bad total: it counts as 0 and the report stands, whereas
    // a total that is not a whole number rejects the report.
    QTest::newRow("fractional delta is 0") << "system/thinking_tokens"
                                           << QByteArray(R"({"estimated_tokens":12,"estimated_tokens_delta":0.5})")
                                           << true << 12ll << 0ll;
    QTest::newRow("by subtype") << "" << QByteArray(R"({"subtype":"thinking_tokens","estimated_tokens":3})") << true
                                << 3ll << 0ll;
    // Numbers written as text are not converted, so "12" does not count as a total.
    QTest::newRow("total as text") << "system/thinking_tokens" << QByteArray(R"({"estimated_tokens":"12"})") << false
                                   << 0ll << 0ll;
    QTest::newRow("no total") << "system/thinking_tokens" << QByteArray(R"({"subtype":"thinking_tokens"})") << false
                              << 0ll << 0ll;
    // The total alone is not enough; the type or the subtype must also name the report.
    QTest::newRow("other type") << "system/init" << QByteArray(R"({"estimated_tokens":12})") << false << 0ll << 0ll;
    QTest::newRow("native not an object") << "system/thinking_tokens" << QByteArray("12") << false << 0ll << 0ll;
}

void TestTranscriptProjection::thinkingTokenReports()
{
    QFETCH(QString, nativeType);
    QFETCH(QByteArray, native);
    QFETCH(bool, report);
    QFETCH(qint64, total);
    QFETCH(qint64, delta);
    const AgentEvent event(SessionID(QStringLiteral("S")), 1, kStart, BackendID::claudeCode,
                           nativeType.isEmpty() ? std::nullopt : std::optional(nativeType),
                           Kind::raw({JSONValue::parse(native)}));
    const auto parsed = TranscriptProjection::parseThinkingTokens(event);
    QCOMPARE(parsed.has_value(), report);
    // The comparison needs a parsed value, and the check above has already failed the case if one
    // was expected but not found.
    if (parsed)
        QCOMPARE(*parsed, (TranscriptProjection::ThinkingTokenReport{total, delta}));
}

void TestTranscriptProjection::rowFlags()
{
    // The order matters, since the expected ids below are positions in this list: the counter is
    // fifth and the lock note seventh.
    const History events =
        history({usage(), Kind::rateLimit({}), Kind::turnCompleted({}), Kind::raw({JSONValue()}), tokens(5), note("n"),
                 lockNote(NoteLock::State::waiting, {"a"}), Kind::error({true, QStringLiteral("e"), std::nullopt}),
                 Kind::runFinished({RunFinished::Outcome::completed, {}, {}, {}}), assistant("m", "x")});
    QStringList debug;
    QStringList locks;
    for (const TranscriptItem &row : TranscriptProjection::items(events)) {
        if (row.isDebug())
            debug << row.id();
        if (row.isLockEvent())
            locks << row.id();
    }
    // A recognised token counter counts as a debug row just like a raw event, while notes, errors,
    // the run's end and messages do not.
    QCOMPARE(debug, QStringList({"seq-1", "seq-2", "seq-3", "seq-4", "thinktok-5"}));
    QCOMPARE(locks, QStringList({"seq-7"}));
}

void TestTranscriptProjection::shortCounts_data()
{
    QTest::addColumn<qint64>("tokens");
    QTest::addColumn<QString>("text");
    // Negative counts are printed in full and not shortened, even beyond a thousand.
    QTest::newRow("negative") << -1500ll << "-1500";
    QTest::newRow("zero") << 0ll << "0";
    QTest::newRow("999") << 999ll << "999";
    QTest::newRow("1000") << 1000ll << "1.0k";
    // Digits are cut rather than rounded, so 1999 gives 1.9k, and 999999 stays at 999.9k instead
    // of reaching 1000.0k.
    QTest::newRow("1999 truncates") << 1999ll << "1.9k";
    QTest::newRow("12345") << 12345ll << "12.3k";
    QTest::newRow("999999") << 999999ll << "999.9k";
    QTest::newRow("no larger unit") << 1234567ll << "1234.5k";
}

void TestTranscriptProjection::shortCounts()
{
    QFETCH(qint64, tokens);
    QFETCH(QString, text);
    QCOMPARE(TokenFormatting::shortCount(tokens), text);
}

void TestTranscriptProjection::elapsedTimes_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << -3.0 << "0.0s";
    // Not-a-number fails ordinary comparisons, so a plain test for values below zero would let it
    // through.
    QTest::newRow("not a number") << std::nan("") << "0.0s";
    QTest::newRow("12.34") << 12.34 << "12.3s";
    // The value is below 60 and so keeps the seconds form, where rounding to one decimal gives
    // 60.0s rather than 1m 00s.
    QTest::newRow("59.96 rounds up") << 59.96 << "60.0s";
    QTest::newRow("60") << 60.0 << "1m 00s";
    // From a minute upwards, whole seconds are cut and padded: 125.9 is 2 minutes and 5.9 seconds,
    // shown as 2m 05s. There is no hour unit, so 4500 seconds read 75m 00s.
    QTest::newRow("125.9 truncates") << 125.9 << "2m 05s";
    QTest::newRow("4500") << 4500.0 << "75m 00s";
}

void TestTranscriptProjection::elapsedTimes()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(TokenFormatting::elapsed(seconds), text);
}

namespace {

// Random histories over small pools of ids, so calls collide, nest, arrive out of order and
// lock notes meet the calls they name.
class HistoryGenerator final
{
public:
    // Equal seeds give equal histories, so the seed in a failure message is enough to replay it.
    // Adding, removing or reordering pick calls changes the history behind a given seed.
    explicit HistoryGenerator(quint32 seed) : m_random(seed) {}

    History next(int length)
    {
        History events;
        for (int i = 0; i < length; ++i) {
            auto [kind, nativeType] = step();
            // Events lie half a second apart, so elapsed times also take fractional values here.
            events.emplace_back(SessionID(QStringLiteral("S")), quint64(i + 1), kStart.addingSeconds(i * 0.5),
                                BackendID::claudeCode, nativeType, std::move(kind));
        }
        return events;
    }

private:
    // The upper bound is excluded: pick(6) gives 0 to 5.
    int pick(int n) { return int(m_random.bounded(n)); }
    // The reference points into the temporary list, which ends with the calling expression, so
    // callers must copy the value at once, as those below do.
    template<class T>
    const T &pickFrom(std::initializer_list<T> items) { return items.begin()[pick(int(items.size()))]; }

    // Six ids for up to 69 events make repeated starts, late results and reuse after completion
    // common.
    QString callID() { return QStringLiteral("t%1").arg(pick(6)); }
    std::optional<QString> parent()
    {
        // About one event in three gets a parent, drawn independently of its own id. A call can
        // therefore name itself, a call not seen yet or one that spawns no agents.
        return pick(3) == 0 ? std::optional(callID()) : std::nullopt;
    }
    // Blank texts are included because thinking without visible text must not split a run of
    // calls.
    QString text() { return pickFrom<QString>({"", " ", "\n", "x", "hello"}); }
    JSONValue input()
    {
        // Paths come with the root, without it and as a folder, so both root removal and folder
        // matching take part in folding.
        switch (pick(5)) {
        case 0: return JSONValue::Object();
        case 1: return filePath("/w/src/a.txt");
        case 2: return filePath("src/b.txt");
        case 3: return filePath("/w/README.md");
        default: return filePath("docs/");
        }
    }

    std::pair<Kind, std::optional<QString>> step()
    {
        // Drawn for each step, even those that make no use of it, so moving it into the call
        // branches would alter the seeded histories.
        const QString name = pickFrom<QString>({"Read", "Edit", "Write", "Task", "Agent", "Bash"});
        // Numbers without a case, here just 15, reach the default branch. Doubled cases make
        // messages and calls more frequent than the rest.
        switch (pick(16)) {
        case 0:
        case 1:
            return {Kind::assistantText({QStringLiteral("m%1").arg(pick(3)), text(), pick(2) == 0, parent()}), {}};
        case 2:
            return {Kind::thinking({QStringLiteral("m%1").arg(pick(3)), text(), pick(2) == 0, parent()}), {}};
        case 3:
        case 4:
            return {Kind::toolCallStarted({callID(), name, input(), parent()}), {}};
        case 5:
        case 6:
            return {Kind::toolCallCompleted({callID(), name, input(), parent()}), {}};
        case 7:
            return {Kind::toolResult({callID(), JSONValue("out"), pick(2) == 0}), {}};
        case 8:
            return {Kind::fileChange({QStringLiteral("f"), FileChange::ChangeKind::add,
                                      pick(4) == 0 ? std::nullopt : std::optional(callID()), std::nullopt}),
                    {}};
        case 9: {
            // One total in five is 2.5 and becomes a raw row. The others are drawn freely below
            // 500, so counters both rise and fall.
            JSONValue::Object native{{QStringLiteral("estimated_tokens"), pick(5) == 0 ? JSONValue(2.5) : JSONValue(pick(500))}};
            if (pick(2) == 0)
                native.insert({QStringLiteral("estimated_tokens_delta"), pick(50)});
            // Half the reports are marked by native type and half by subtype, which covers both
            // ways of recognising them.
            if (pick(2) == 0)
                return {Kind::raw({JSONValue(std::move(native))}), QStringLiteral("system/thinking_tokens")};
            native.insert({QStringLiteral("subtype"), "thinking_tokens"});
            return {Kind::raw({JSONValue(std::move(native))}), {}};
        }
        case 10: {
            QStringList paths;
            const int count = 1 + pick(2);
            // With one or two paths per note, some fold completely, some match in part and stay,
            // and some match nothing.
            for (int i = 0; i < count; ++i)
                paths << pickFrom<QString>({"src", "src/a.txt", "README.md", "docs", "src/b.txt/"});
            return {Kind::note({QStringLiteral("lock"), std::nullopt, false, true,
                                NoteLock{pickFrom({NoteLock::State::waiting, NoteLock::State::acquired}), paths}}),
                    {}};
        }
        case 11:
            return {Kind::toolCallInputDelta({callID(), QStringLiteral("{")}), {}};
        case 12:
            return {pickFrom({Kind::usage({}), Kind::rateLimit({}), Kind::turnCompleted({}), Kind::raw({JSONValue()})}),
                    {}};
        case 13:
            return {Kind::userText({QStringLiteral("u"), QStringLiteral("go"), false, std::nullopt}), {}};
        case 14:
            return {Kind::note({QStringLiteral("plain"), std::nullopt, false, false, std::nullopt}), {}};
        default:
            // Plain errors are mixed with retries so that merging of attempts is tried next to
            // errors that must stay apart.
            if (pick(2) == 0)
                return {Kind::error({true, QStringLiteral("retry"),
                                     JSONValue::object({{QStringLiteral("subtype"), "api_retry"},
                                                        {QStringLiteral("attempt"), pick(10)}})}),
                        {}};
            return {Kind::error({true, QStringLiteral("e"), std::nullopt}), {}};
        }
    }

    QRandomGenerator m_random;
};

} // namespace

// After each appended event the incremental result must equal a fresh projection of the events so
// far, not merely agree at the end. Two projections run side by side, one folding lock notes and
// one keeping them as rows.
void TestTranscriptProjection::incrementalMatchesWhole()
{
    const std::optional<QString> root = QStringLiteral("/w/");
    for (quint32 seed = 1; seed <= 400; ++seed) {
        HistoryGenerator generator(seed);
        // Lengths run from 10 to 69 events, as seed % 60 lies between 0 and 59.
        const History events = generator.next(10 + int(seed % 60));
        IncrementalTranscriptProjection folding(root);
        IncrementalTranscriptProjection plain(std::nullopt, IncrementalTranscriptProjection::LockNotes::keep);
        for (size_t n = 1; n <= events.size(); ++n) {
            // A copy taken before the append, needed below to prove that the rows ahead of the
            // reported index did not change.
            const Rows before = folding.items();
            const qsizetype firstChanged = folding.append(events[n - 1]);
            (void)plain.append(events[n - 1]);
            // A view of the first n events, which avoids copying the history for each length.
            const std::span prefix(events.data(), n);

            const auto whole = TranscriptProjection::items(prefix, root);
            // Full equality decides. On a mismatch the outlines are compared first for a readable
            // difference, and the final failure catches what describe() leaves out, such as inputs
            // or signatures.
            if (folding.projection() != whole) {
                QCOMPARE(describe(folding.items()), describe(whole.items));
                QCOMPARE(describe(folding.lockLines()), describe(whole.lockLines));
                QFAIL(qPrintable(QStringLiteral("seed %1, %2 events: rows differ beyond their outline").arg(seed).arg(n)));
            }
            const Rows wholePlain = TranscriptProjection::items(prefix);
            if (plain.items() != wholePlain) {
                QCOMPARE(describe(plain.items()), describe(wholePlain));
                QFAIL(qPrintable(QStringLiteral("seed %1, %2 events: unfolded rows differ").arg(seed).arg(n)));
            }
            // Units read from the incrementally kept rows must match those computed from the
            // events, which holds because this projection leaves lock notes in place.
            QCOMPARE(TranscriptProjection::toolUnits(plain.items()), TranscriptProjection::summarizableUnits(prefix));

            // Rows before the reported index are untouched.
            QVERIFY(firstChanged >= 0 && firstChanged <= qsizetype(folding.items().size()));
            // An append can shrink the list, when a row moves into a subagent, or extend it past
            // its old end. The smaller of the two bounds keeps the comparison inside both lists.
            const qsizetype kept = std::min(firstChanged, qsizetype(before.size()));
            // This form of std::equal does not check the second list's length, so it depends on
            // the range check above having passed.
            QVERIFY2(std::equal(before.begin(), before.begin() + kept, folding.items().begin()),
                     qPrintable(QStringLiteral("seed %1, %2 events: row before %3 changed").arg(seed).arg(n).arg(firstChanged)));
        }
    }
}

void TestTranscriptProjection::incrementalOutOfOrder()
{
    // A result can arrive before its call names a subagent as its parent; it then moves from
    // the top level into the subagent, where it stays an orphan row before the call.
    const History events = history({started("a", "Task"), result("b"), assistant("m", "x"),
                                    completed("b", "Read", {}, "a"), started("c"), started("d")});
    // Built without a root, yet lock notes are folded, which is why the last check compares with
    // the overload that takes an absent root.
    IncrementalTranscriptProjection projection;
    QStringList log;
    for (const AgentEvent &event : events) {
        const qsizetype first = projection.append(event);
        log << QString::number(first) + u' ' + describe(projection.items());
    }
    // Each entry starts with the index returned by append. The fourth is 0 because the orphan
    // moves from row 1 into the agent at row 0, which also pulls the message up to row 1. The last
    // is 2 because the row for c turns into a group in place.
    QCOMPARE(log, QStringList({
                      "0 tool-a Task",
                      "1 tool-a Task | seq-2:toolResult",
                      "2 tool-a Task | seq-2:toolResult | assist-m=\"x\"",
                      "0 tool-a Task{seq-2:toolResult | tool-b Read+f} | assist-m=\"x\"",
                      "2 tool-a Task{seq-2:toolResult | tool-b Read+f} | assist-m=\"x\" | tool-c Read",
                      "2 tool-a Task{seq-2:toolResult | tool-b Read+f} | assist-m=\"x\" | toolgroup-c(c Read, d Read)",
                  }));
    QCOMPARE(projection.projection(), TranscriptProjection::items(events, std::nullopt));
}

// Runs without a graphical application. The generated moc source is included after it because the
// Q_OBJECT class is defined in a source file rather than a header.
QTEST_GUILESS_MAIN(TestTranscriptProjection)
#include "tst_transcriptprojection.moc"
