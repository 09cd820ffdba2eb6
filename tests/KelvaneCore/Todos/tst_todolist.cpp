// The rules of the to-do list: creation order, the triage order, which group an idea is shown
// in, the digest signature and the stored form of a summary answer.

#include "Todos/TodoList.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// "id:created[:rank][:status]" — status o, d (done) or x (dispatched); "-" for no rank.
Todo todo(const QString &spec)
{
    const QStringList parts = spec.split(QLatin1Char(':'));
    Todo t;
    t.id = TodoID(parts.value(0));
    t.text = QStringLiteral("idea ") + parts.value(0);
    t.createdAt = Timestamp(parts.value(1).toDouble());
    if (parts.size() > 2 && parts[2] != QLatin1String("-"))
        t.triageRank = parts[2].toLongLong();
    // A letter other than d or x also ends up as open, so a mistyped status does not fail by
    // itself.
    const QString status = parts.value(3, QStringLiteral("o"));
    t.status = status == QLatin1String("d") ? TodoStatus::done
             : status == QLatin1String("x") ? TodoStatus::dispatched
                                            : TodoStatus::open;
    return t;
}

QList<Todo> todos(const QStringList &specs)
{
    QList<Todo> result;
    for (const QString &spec : specs)
        result.append(todo(spec));
    return result;
}

QStringList ids(const QList<Todo> &list)
{
    QStringList result;
    for (const Todo &t : list)
        result.append(t.id.rawValue());
    return result;
}

Project project(const QString &name, bool archived = false)
{
    return Project(ProjectID(QStringLiteral("P-") + name), name, QStringLiteral("/r/") + name, GitRef("main"),
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                   std::nullopt, Timestamp(1), archived ? std::optional(Timestamp(2)) : std::nullopt);
}

Todo in(const QString &spec, const QString &projectID)
{
    Todo t = todo(spec);
    if (!projectID.isEmpty())
        t.projectID = ProjectID(projectID);
    return t;
}

} // namespace

// QtTest runs a slot ending in _data first and then calls the slot of the same name once for each
// row, so the two names must stay in step.
class TestTodoList final : public QObject
{
    Q_OBJECT

private slots:
    void order_data();
    void order();
    void groups();
    void noOpenTodosGiveNoGroups();
    void signature_data();
    void signature();
    void itemSummary_data();
    void itemSummary();
};

void TestTodoList::order_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<bool>("triageSort");
    QTest::addColumn<QStringList>("open");

    // D is done and therefore missing from the expected list, although its time of 5 is the
    // earliest. B1 and B2 share time 20 and stay in input order, which needs a stable sort.
    QTest::newRow("by creation, equal times keep their order")
        << QStringList{"C:30", "A:10", "B1:20", "B2:20", "D:5:0:d"} << false << QStringList{"A", "B1", "B2", "C"};
    // Rank beats age: R0 is the newest at 60 yet comes first, and U is the oldest at 1 yet comes
    // last.
    QTest::newRow("by rank, unranked last")
        << QStringList{"U:1:-", "R1:50:1", "R0:60:0", "R2:2:2"} << true << QStringList{"R0", "R1", "R2", "U"};
    // A and B tie at rank 0, so times 7 and 8 decide; U1 and U2 have no rank and follow by times 3
    // and 9.
    QTest::newRow("equal ranks and the unranked by creation")
        << QStringList{"U2:9:-", "B:8:0", "A:7:0", "U1:3:-"} << true << QStringList{"A", "B", "U1", "U2"};
    QTest::newRow("closed ones are left out under the sort too")
        << QStringList{"A:1:0:x", "B:2:1", "C:3:0:d"} << true << QStringList{"B"};
}

void TestTodoList::order()
{
    QFETCH(QStringList, list);
    QFETCH(bool, triageSort);
    QFETCH(QStringList, open);
    QCOMPARE(ids(TodoList::openTodos(todos(list), triageSort)), open);
    if (!triageSort) {
        QList<Todo> sorted = todos(list);
        TodoList::sortByCreation(sorted);
        QCOMPARE(ids(sorted), (QStringList{"D", "A", "B1", "B2", "C"}));
    }
}

void TestTodoList::groups()
{
    const Project alpha = project(QStringLiteral("alpha"));
    const Project zeta = project(QStringLiteral("zeta"));
    const Project old = project(QStringLiteral("old"), true);
    const QList<Project> listed{alpha, zeta}; // the store's unarchived projects, by name
    const QHash<ProjectID, Project> known{{alpha.id(), alpha}, {zeta.id(), zeta}, {old.id(), old}};
    const QList<Todo> open{in("U:1", QString()),      in("Z1:2", "P-zeta"), in("A1:3", "P-alpha"),
                           in("X:4", "P-gone"),       in("O:5", "P-old"),   in("Z2:6", "P-zeta")};

    QCOMPARE(TodoList::groupKey(open[0], known), QString());
    QCOMPARE(TodoList::groupKey(open[3], known), QString());
    QCOMPARE(TodoList::groupKey(open[4], known), QStringLiteral("P-old"));

    const QList<TodoGroup> groups =
        TodoList::groups(open, listed, known, {{QStringLiteral("P-zeta"), QStringLiteral("two zeta ideas")}});
    QCOMPARE(groups.size(), 3);
    QCOMPARE(groups[0], (TodoGroup{QStringLiteral("P-alpha"), alpha.id(), QStringLiteral("alpha"), {open[2]}, QString()}));
    QCOMPARE(groups[1], (TodoGroup{QStringLiteral("P-zeta"), zeta.id(), QStringLiteral("zeta"), {open[1], open[5]},
                                   QStringLiteral("two zeta ideas")}));
    QCOMPARE(groups[2], (TodoGroup{QString(), std::nullopt, QStringLiteral("Unassigned"), {open[0], open[3]}, QString()}));
}

void TestTodoList::noOpenTodosGiveNoGroups()
{
    const Project alpha = project(QStringLiteral("alpha"));
    QVERIFY(TodoList::groups({}, {alpha}, {{alpha.id(), alpha}}, {{QString(), QStringLiteral("stale")}}).isEmpty());
}

void TestTodoList::signature_data()
{
    QTest::addColumn<QStringList>("a");
    QTest::addColumn<QStringList>("b");
    QTest::addColumn<bool>("equal");
    QTest::newRow("reordered") << QStringList{"fix the build", "add dark mode", "Zebra"}
                               << QStringList{"Zebra", "fix the build", "add dark mode"} << true;
    QTest::newRow("one text changed") << QStringList{"fix the build", "add dark mode"}
                                      << QStringList{"fix the build", "add dark mode!"} << false;
    // Joined with a bare comma, both sides would be the same string, so the signature has to keep
    // the borders between texts.
    QTest::newRow("a text split in two") << QStringList{"fix the build, add dark mode"}
                                         << QStringList{"fix the build", " add dark mode"} << false;
    // Repeated texts count: reducing the list to a set would make these two equal.
    QTest::newRow("one more text") << QStringList{"a"} << QStringList{"a", "a"} << false;
}

void TestTodoList::signature()
{
    QFETCH(QStringList, a);
    QFETCH(QStringList, b);
    QFETCH(bool, equal);
    // Only equality is checked, so the form of the signature itself may change without touching
    // this test.
    QCOMPARE(TodoList::groupSignature(a) == TodoList::groupSignature(b), equal);
}

void TestTodoList::itemSummary_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored");
    QTest::newRow("trimmed") << " \n Speed up CI\n" << "make the tests much faster" << "Speed up CI";
    QTest::newRow("the text again, other case") << "MAKE the tests faster" << "make the tests faster" << "";
    QTest::newRow("the text again after trimming") << "  make it \n" << "make it" << "";
    QTest::newRow("blank") << " \t\n" << "make it" << "";
    QTest::newRow("inner line breaks kept") << "a\nb" << "make it" << "a\nb";
}

void TestTodoList::itemSummary()
{
    QFETCH(QString, answer);
    QFETCH(QString, text);
    QFETCH(QString, stored);
    QCOMPARE(TodoList::itemSummary(answer, text), stored);
}

QTEST_GUILESS_MAIN(TestTodoList)
#include "tst_todolist.moc"
