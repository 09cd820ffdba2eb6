/*
 * Checks which lock domain a session falls into and how a list of paths is shortened into one line
 * of text. The domain cases build a small project table and a session, pass both to lockDomain
 * with underControl as the test on the project's root folder, and compare the ref and project that
 * come back. The tests share no state.
 */
#include "Locks/LockDomain.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// The default branch is fixed to trunk-default, which no row uses as a root or parent ref, so a
// domain with that ref can only have taken it from the project.
Project projectAt(const QString &id, const QString &root)
{
    return Project(ProjectID(id), id, root, GitRef("trunk-default"), std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(100), std::nullopt);
}

bool underControl(const QString &root)
{
    return root.startsWith(QStringLiteral("/control/"));
}

} // namespace

class TestLockDomain final : public QObject
{
    Q_OBJECT

private slots:
    void lockDomain_data();
    void lockDomain();
    void sameRefOfTwoProjects();
    void lockPathList_data();
    void lockPathList();
};

void TestLockDomain::lockDomain_data()
{
    QTest::addColumn<QString>("project");
    QTest::addColumn<std::optional<QString>>("rootRef");
    QTest::addColumn<std::optional<QString>>("parentRef");
    QTest::addColumn<std::optional<QString>>("expected"); // the ref; none: no domain

    using Ref = std::optional<QString>;
    QTest::newRow("outside the Control folder") << "plain" << Ref("feature/x") << Ref("main") << Ref();
    // The table built in the test holds just plain and ctl, so the lookup of gone finds nothing
    // and no domain results, although both refs are set.
    QTest::newRow("project missing") << "gone" << Ref("feature/x") << Ref("main") << Ref();
    QTest::newRow("root ref first") << "ctl" << Ref("feature/x") << Ref("main") << Ref("feature/x");
    QTest::newRow("then the parent ref") << "ctl" << Ref() << Ref("main") << Ref("main");
    QTest::newRow("then the default branch") << "ctl" << Ref() << Ref() << Ref("trunk-default");
    // Being set is what counts, not having text: the empty root ref wins over main.
    QTest::newRow("an empty root ref counts") << "ctl" << Ref("") << Ref("main") << Ref("");
}

void TestLockDomain::lockDomain()
{
    QFETCH(QString, project);
    QFETCH(std::optional<QString>, rootRef);
    QFETCH(std::optional<QString>, parentRef);
    QFETCH(std::optional<QString>, expected);

    QHash<ProjectID, Project> projects;
    projects.insert(ProjectID("plain"), projectAt("plain", "/home/u/src/plain"));
    projects.insert(ProjectID("ctl"), projectAt("ctl", "/control/ctl"));
    Session session(SessionID("S"), ProjectID(project), BackendID::claudeCode, Timestamp(1));
    session.rootRef = rootRef;
    session.parentRef = parentRef;

    const std::optional<LockDomain> domain = kelvane::lockDomain(session, projects, underControl);
    // Must come first: QCOMPARE leaves the function on a mismatch, so past this line a domain with
    // a value means expected has one too and may be dereferenced.
    QCOMPARE(domain.has_value(), expected.has_value());
    if (domain) {
        QCOMPARE(domain->ref, *expected);
        QCOMPARE(domain->project, ProjectID(project));
    }
}

void TestLockDomain::sameRefOfTwoProjects()
{
    QHash<ProjectID, Project> projects;
    projects.insert(ProjectID("one"), projectAt("one", "/control/one"));
    projects.insert(ProjectID("two"), projectAt("two", "/control/two"));
    Session first(SessionID("A"), ProjectID("one"), BackendID::claudeCode, Timestamp(1));
    Session second(SessionID("B"), ProjectID("two"), BackendID::codex, Timestamp(1));
    Session sibling(SessionID("C"), ProjectID("one"), BackendID::grok, Timestamp(1));
    first.parentRef = second.parentRef = sibling.parentRef = QStringLiteral("main");

    const auto a = kelvane::lockDomain(first, projects, underControl);
    const auto b = kelvane::lockDomain(second, projects, underControl);
    const auto c = kelvane::lockDomain(sibling, projects, underControl);
    QVERIFY(a && b && c);
    QCOMPARE(a->ref, b->ref);
    // Both refs are main, yet the domains differ because the project is part of the comparison.
    // The sibling session of project one gets an equal domain although its backend is another.
    QVERIFY(!(*a == *b));
    QCOMPARE(*a, *c);
}

void TestLockDomain::lockPathList_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("expected");

    QTest::newRow("none") << QStringList{} << "no files";
    QTest::newRow("one") << QStringList{"a"} << "a";
    QTest::newRow("three, no count") << QStringList{"a", "b", "c"} << "a, b, c";
    // The first three paths are written out and the rest is counted, so four paths leave 4 - 3 = 1
    // more and the five below leave 2.
    QTest::newRow("four") << QStringList{"a", "b", "c", "d"} << "a, b, c +1 more";
    QTest::newRow("five, in the order given") << QStringList{"e", "a", "b", "c", "d"} << "e, a, b +2 more";
}

void TestLockDomain::lockPathList()
{
    QFETCH(QStringList, paths);
    QFETCH(QString, expected);
    QCOMPARE(kelvane::lockPathList(paths), expected);
}

QTEST_MAIN(TestLockDomain)
#include "tst_lockdomain.moc"
