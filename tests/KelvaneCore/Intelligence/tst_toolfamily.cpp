/*
 * Checks how a list of tool calls becomes short readable lines: calls are grouped into families, a
 * family is put into words, and a read followed by a change of the same file is merged. Small
 * helpers build the calls, and tables pair them with the exact text expected. lines tests the
 * wording of one family, while groupLines tests toolGroupLines over mixed calls, where neighbours
 * and order matter. The same families also decide, by scope and number of calls, whether they are
 * eligible in aiEligible.
 */
#include "Intelligence/ToolFamily.h"

#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::ToolFamilies;

namespace {

// Without an argument name the input is an empty object, which stands for a call whose argument is
// missing. The id is the same for calls built here, so comparing them in tests depends on name and
// input.
ToolCall call(const char *name, const char *argument = nullptr, const QString &value = QString())
{
    JSONValue::Object input;
    if (argument)
        input.emplace(QString::fromUtf8(argument), JSONValue(value));
    return ToolCall{QStringLiteral("id"), QString::fromUtf8(name), JSONValue(input), std::nullopt};
}
ToolCall read(const QString &path) { return call("Read", "file_path", path); }
ToolCall edit(const QString &path) { return call("Edit", "file_path", path); }
ToolCall bash(const QString &command) { return call("Bash", "command", command); }

// Paths below this folder are shown relative to it, so /w/app/src/a.py becomes src/a.py.
const std::optional<QString> kRoot = QStringLiteral("/w/app");
const std::optional<QString> kNoProjectRoot;

// The calls must belong to exactly one family and must not be empty. Q_ASSERT checks this only in
// builds with assertions enabled, and first() needs an element.
ToolFamily family(const QList<ToolCall> &calls)
{
    const QList<ToolFamily> all = families(calls);
    Q_ASSERT(all.size() == 1);
    return all.first();
}

} // namespace

// Registers the list type with the meta-type system that holds the values of test columns. The
// macro has to stand at global scope, hence the qualified name.
Q_DECLARE_METATYPE(QList<kelvane::ToolCall>)

class TestToolFamily final : public QObject
{
    Q_OBJECT

private slots:
    void familyKinds_data();
    void familyKinds();
    void familiesInFirstCallOrder();
    void lines_data();
    void lines();
    void groupLines_data();
    void groupLines();
    void aiEligible_data();
    void aiEligible();
    void scopeRawValues();
};

void TestToolFamily::familyKinds_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("verb");
    QTest::newRow("Read") << "Read" << "read" << "Read";
    QTest::newRow("Write") << "Write" << "write" << "Wrote";
    // Several tools share the key "edit", so their calls end up in one family with one verb.
    QTest::newRow("MultiEdit") << "MultiEdit" << "edit" << "Edited";
    QTest::newRow("NotebookEdit") << "NotebookEdit" << "edit" << "Edited";
    QTest::newRow("Bash") << "Bash" << "bash" << "Ran";
    QTest::newRow("Grep") << "Grep" << "grep" << "Searched for";
    QTest::newRow("Glob") << "Glob" << "glob" << "Listed";
    QTest::newRow("WebFetch") << "WebFetch" << "webfetch" << "Fetched";
    QTest::newRow("WebSearch") << "WebSearch" << "websearch" << "Searched the web for";
    QTest::newRow("Agent") << "Agent" << "task" << "Ran a subagent";
    QTest::newRow("host") << "mcp__kelvane__host_exec" << "hostexec" << "Ran on host";
    // A tool that is not known uses its own name as both key and verb.
    QTest::newRow("unknown") << "TodoWrite" << "TodoWrite" << "TodoWrite";
    // Lower-case "read" falls under the rule for unknown tools, as the unchanged verb shows.
    QTest::newRow("case matters") << "read" << "read" << "read";
}

void TestToolFamily::familyKinds()
{
    QFETCH(QString, tool);
    QFETCH(QString, key);
    QFETCH(QString, verb);
    const FamilyKind kind = familyKind(tool);
    QCOMPARE(kind.key, key);
    QCOMPARE(kind.verb, verb);
}

void TestToolFamily::familiesInFirstCallOrder()
{
    // The bash call between the two reads does not split their family; the position of a family is
    // set by its first call. Task and Agent fall into the same family.
    const QList<ToolFamily> result = families({read("a"), bash("x"), read("b"), call("Task"), call("Agent")});
    QCOMPARE(result.size(), 3);
    QCOMPARE(result[0].key, QStringLiteral("read"));
    QCOMPARE(result[0].calls, QList<ToolCall>({read("a"), read("b")}));
    QCOMPARE(result[1].key, QStringLiteral("bash"));
    QCOMPARE(result[1].calls, QList<ToolCall>({bash("x")}));
    QCOMPARE(result[2].key, QStringLiteral("task"));
    QCOMPARE(result[2].calls.size(), 2);
    QVERIFY(families({}).isEmpty());
}

void TestToolFamily::lines_data()
{
    QTest::addColumn<QList<ToolCall>>("calls");
    QTest::addColumn<std::optional<QString>>("root");
    QTest::addColumn<QString>("line");
    // Only neighbours in the same folder share a "from" phrase. README.md stands between, so c.py
    // is not joined to the first two and keeps its folder.
    QTest::newRow("reads merged with neighbours only")
        << QList<ToolCall>({read("/w/app/src/a.py"), read("/w/app/src/b.py"), read("/w/app/README.md"),
                            read("/w/app/src/c.py")})
        << kRoot << QStringLiteral("Read a.py, b.py from src/; README.md; src/c.py");
    QTest::newRow("repeated file once") << QList<ToolCall>({edit("/w/app/a.py"), edit("/w/app/a.py")}) << kRoot
                                        << QStringLiteral("Edited a.py");
    // Without a root there is nothing to be relative to, so files from different folders are
    // listed by name only.
    QTest::newRow("no root: names") << QList<ToolCall>({read("/w/app/src/a.py"), read("/x/b.py")}) << kNoProjectRoot
                                    << QStringLiteral("Read a.py, b.py");
    // Four commands are shown and the rest counted, 6 - 4 = 2. The full stop after "make" is
    // removed.
    QTest::newRow("six commands")
        << QList<ToolCall>({bash("make."), bash("ctest"), bash("ls"), bash("pwd"), bash("git status"), bash("cat x")})
        << kRoot << QStringLiteral("Ran make, ctest, ls, pwd +2 more");
    // The root is removed before the cut, so the limit applies to the shorter text: "cd src && ls
    // x && echo " has 23 characters, 16 digits follow, and the ellipsis makes 40.
    QTest::newRow("command relativized and cut, with an ellipsis")
        << QList<ToolCall>({bash("cd /w/app/src && ls /w/app/x && echo 0123456789012345678901234567890")}) << kRoot
        << QStringLiteral("Ran cd src && ls x && echo 0123456789012345\u2026");
    // The prompt does not appear in the line, as the verb already says everything.
    QTest::newRow("subagents") << QList<ToolCall>({call("Task", "prompt", "p")}) << kRoot
                               << QStringLiteral("Ran a subagent");
    QTest::newRow("argument missing") << QList<ToolCall>({call("Glob")}) << kRoot << QStringLiteral("Listed");
    // A number in place of the path is treated as if the argument were missing, which leaves the
    // bare verb.
    QTest::newRow("argument not a string") << QList<ToolCall>({ToolCall{
        QStringLiteral("1"), QStringLiteral("Read"), JSONValue::object({{QStringLiteral("file_path"), JSONValue(3)}}),
        std::nullopt}}) << kRoot << QStringLiteral("Read");
    // The bar of a pattern is read as "or", and the root is removed from patterns too.
    QTest::newRow("search phrased")
        << QList<ToolCall>({call("Grep", "pattern", "TODO|FIXME"), call("Grep", "pattern", "/w/app/x|y")}) << kRoot
        << QStringLiteral("Searched for TODO or FIXME, x or y");
    QTest::newRow("glob phrased") << QList<ToolCall>({call("Glob", "pattern", "/w/app/src/**/*.ts")}) << kRoot
                                  << QStringLiteral("Listed all TypeScript files in src");
    QTest::newRow("web search") << QList<ToolCall>({call("WebSearch", "query", "qt6 coroutines")}) << kRoot
                                << QStringLiteral("Searched the web for qt6 coroutines");
    QTest::newRow("notebook") << QList<ToolCall>({call("NotebookEdit", "notebook_path", "/w/app/n.ipynb")}) << kRoot
                              << QStringLiteral("Edited n.ipynb");
    QTest::newRow("host command") << QList<ToolCall>({call("mcp__kelvane__host_exec", "command", "open /w/app/x")})
                                  << kRoot << QStringLiteral("Ran on host open x");
    // An empty command adds no label and leaves no stray comma.
    QTest::newRow("empty label skipped") << QList<ToolCall>({bash(""), bash("ls")}) << kRoot << QStringLiteral("Ran ls");
}

void TestToolFamily::lines()
{
    QFETCH(QList<ToolCall>, calls);
    QFETCH(std::optional<QString>, root);
    QFETCH(QString, line);
    // The local variable line hides the function of the same name, so the call has to be
    // qualified.
    QCOMPARE(ToolFamilies::line(family(calls), root), line);
}

void TestToolFamily::groupLines_data()
{
    QTest::addColumn<QList<ToolCall>>("calls");
    QTest::addColumn<QStringList>("lines");
    // A read directly followed by a change of the same file becomes one line with both verbs and
    // the path once.
    QTest::newRow("read then edit of the same file")
        << QList<ToolCall>({read("/w/app/src/a.py"), edit("/w/app/src/a.py")}) << QStringList({"Read, Edited src/a.py"});
    QTest::newRow("read then write")
        << QList<ToolCall>({read("/w/app/a.py"), call("Write", "file_path", "/w/app/a.py")})
        << QStringList({"Read, Wrote a.py"});
    // The pair is recognised by the path itself, although the two tools pass it under different
    // argument names.
    QTest::newRow("notebook path") << QList<ToolCall>({read("/w/app/n.ipynb"), call("NotebookEdit", "notebook_path", "/w/app/n.ipynb")})
                                   << QStringList({"Read, Edited n.ipynb"});
    QTest::newRow("different files")
        << QList<ToolCall>({read("/w/app/a.py"), edit("/w/app/b.py")}) << QStringList({"Read a.py", "Edited b.py"});
    // The bash call in between prevents the merge even though the file is the same.
    QTest::newRow("not adjacent")
        << QList<ToolCall>({read("/w/app/a.py"), bash("ls"), edit("/w/app/a.py")})
        << QStringList({"Read a.py", "Ran ls", "Edited a.py"});
    // Calls collected before a pair are written out first and collecting starts afresh after it,
    // so the lines keep the order of the calls.
    QTest::newRow("pending flushed around a pair")
        << QList<ToolCall>({bash("ls"), read("/w/app/a.py"), edit("/w/app/a.py"), bash("make"), read("/w/app/b.py")})
        << QStringList({"Ran ls", "Read, Edited a.py", "Ran make", "Read b.py"});
    QTest::newRow("empty") << QList<ToolCall>() << QStringList();
}

void TestToolFamily::groupLines()
{
    QFETCH(QList<ToolCall>, calls);
    QFETCH(QStringList, lines);
    QCOMPARE(toolGroupLines(calls, kRoot), lines);
}

// A single bash call is enough in both scopes. A family of edits needs two calls and the scope
// "all", while two reads are not eligible in either scope.
void TestToolFamily::aiEligible_data()
{
    QTest::addColumn<QList<ToolCall>>("calls");
    QTest::addColumn<bool>("bashOnly");
    QTest::addColumn<bool>("all");
    QTest::newRow("read, many") << QList<ToolCall>({read("a"), read("b")}) << false << false;
    QTest::newRow("bash, one") << QList<ToolCall>({bash("ls")}) << true << true;
    QTest::newRow("edit, two") << QList<ToolCall>({edit("a"), edit("b")}) << false << true;
    QTest::newRow("edit, one") << QList<ToolCall>({edit("a")}) << false << false;
    // Host commands do not count as bash: the narrow scope refuses them, and two of them pass
    // under "all".
    QTest::newRow("host, two") << QList<ToolCall>({call("mcp__kelvane__host_exec"), call("mcp__kelvane__host_exec")})
                               << false << true;
}

void TestToolFamily::aiEligible()
{
    QFETCH(QList<ToolCall>, calls);
    QFETCH(bool, bashOnly);
    QFETCH(bool, all);
    const ToolFamily f = family(calls);
    QCOMPARE(f.aiEligible(ToolSummaryScope::bashOnly), bashOnly);
    QCOMPARE(f.aiEligible(ToolSummaryScope::all), all);
}

void TestToolFamily::scopeRawValues()
{
    // Raw values must match exactly, including case; anything else gives an empty optional, so a
    // misspelt value is not taken for a scope.
    QCOMPARE(fromRawValue<ToolSummaryScope>(u"all"), std::optional(ToolSummaryScope::all));
    QCOMPARE(fromRawValue<ToolSummaryScope>(u"bashOnly"), std::optional(ToolSummaryScope::bashOnly));
    QCOMPARE(fromRawValue<ToolSummaryScope>(u"All"), std::optional<ToolSummaryScope>());
    QCOMPARE(fromRawValue<ToolSummaryScope>(u"bashonly"), std::optional<ToolSummaryScope>());
    QCOMPARE(toRawValue(ToolSummaryScope::bashOnly), QStringLiteral("bashOnly"));
}

QTEST_GUILESS_MAIN(TestToolFamily)
#include "tst_toolfamily.moc"
