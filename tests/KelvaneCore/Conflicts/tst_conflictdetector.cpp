#include "Conflicts/ConflictDetector.h"
#include "Conflicts/ConflictResolution.h"
#include "Conflicts/LockQueueSnapshot.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

ActiveWork work(const QString &id, const QString &task, QStringList files)
{
    return ActiveWork{SessionID(id), QStringLiteral("Title ") + id, task, std::move(files)};
}

// "id|paths joined by ,|reason" per match.
QStringList describe(const QList<ConflictMatch> &matches)
{
    QStringList out;
    for (const ConflictMatch &m : matches)
        out.push_back(m.sessionID.rawValue() + u'|' + m.sharedPaths.join(u',') + u'|' + m.reason);
    return out;
}

} // namespace

class TestConflictDetector final : public QObject
{
    Q_OBJECT

private slots:
    void detect_data();
    void detect();
    void matchCarriesTheOthersTitle();
    void tokens_data();
    void tokens();
    void intentOverlaps_data();
    void intentOverlaps();
    void resolutionRawValues();
    void queueSnapshotIsEmpty();
};

void TestConflictDetector::detect_data()
{
    QTest::addColumn<QString>("task");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QList<ActiveWork>>("others");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("directory against a file below it")
        << "" << QStringList{"./src/app/"} << QList<ActiveWork>{work("B", "", {"src/app/notes.txt"})}
        << QStringList{"B|src/app/notes.txt|Both touch src/app/notes.txt"};
    QTest::newRow("pieces compared whole")
        << "" << QStringList{"src/app"} << QList<ActiveWork>{work("B", "", {"src/application.txt"})} << QStringList{};
    QTest::newRow("one shared path reached twice")
        << "" << QStringList{"src", "src/a.c"} << QList<ActiveWork>{work("B", "", {"src/a.c"})}
        << QStringList{"B|src/a.c|Both touch src/a.c"};
    QTest::newRow("the longer path of a pair")
        << "" << QStringList{"src/a/b.c"} << QList<ActiveWork>{work("B", "", {"src"})}
        << QStringList{"B|src/a/b.c|Both touch src/a/b.c"};
    QTest::newRow("five shared paths") << "" << QStringList{"a", "b", "c", "d", "e"}
                                       << QList<ActiveWork>{work("B", "", {"e", "d", "c", "b", "a"})}
                                       << QStringList{"B|a,b,c,d,e|Both touch a, b, c (+2 more)"};
    QTest::newRow("three shared paths have no count")
        << "" << QStringList{"a", "b", "c"} << QList<ActiveWork>{work("B", "", {"a", "b", "c"})}
        << QStringList{"B|a,b,c|Both touch a, b, c"};
    QTest::newRow("one file under two names")
        << "" << QStringList{"lib/../src/a.c"} << QList<ActiveWork>{work("B", "", {"src/./a.c"})}
        << QStringList{"B|src/a.c|Both touch src/a.c"};
    QTest::newRow("similar wording") << "Refactor login session handling" << QStringList{}
                                     << QList<ActiveWork>{work("B", "Fix session handling in login view", {})}
                                     << QStringList{"B||Similar task (login, session, handling)"};
    QTest::newRow("one shared word never matches")
        << "Refactor login" << QStringList{} << QList<ActiveWork>{work("B", "Login", {})} << QStringList{};
    QTest::newRow("two shared words under the ratio")
        << "alpha beta gamma delta epsilon zeta" << QStringList{}
        << QList<ActiveWork>{work("B", "alpha beta kappa lambda omicron sigma", {})} << QStringList{};
    QTest::newRow("paths win over wording") << "Refactor login session handling" << QStringList{"a.c"}
                                            << QList<ActiveWork>{work("B", "Refactor login session handling", {"a.c"})}
                                            << QStringList{"B|a.c|Both touch a.c"};
    QTest::newRow("paths first, then wording, in the others' order")
        << "Refactor login session handling" << QStringList{"a.c"}
        << QList<ActiveWork>{work("B", "", {"a.c"}), work("C", "nothing alike here", {"z.c"}),
                             work("D", "login session handling", {"y.c"})}
        << QStringList{"B|a.c|Both touch a.c", "D||Similar task (login, session, handling)"};
    QTest::newRow("paths that normalise to nothing")
        << "" << QStringList{" ", "../up"} << QList<ActiveWork>{work("B", "", {"", "/"})} << QStringList{};
}

void TestConflictDetector::detect()
{
    QFETCH(QString, task);
    QFETCH(QStringList, files);
    QFETCH(QList<ActiveWork>, others);
    QFETCH(QStringList, expected);
    QCOMPARE(describe(ConflictDetector::detect(ConflictCandidate{task, files}, others)), expected);
}

void TestConflictDetector::matchCarriesTheOthersTitle()
{
    const QList<ConflictMatch> matches = ConflictDetector::detect({"", {"a"}}, {work("B", "", {"a"})});
    QCOMPARE(matches.size(), 1);
    QCOMPARE(matches[0].sessionTitle, QStringLiteral("Title B"));
    QCOMPARE(matches[0].id(), QStringLiteral("B"));
}

void TestConflictDetector::tokens_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("stop words and short words") << "Update the code" << QStringList{};
    QTest::newRow("lower-cased, repeats once") << "Login LOGIN login view" << QStringList{"login", "view"};
    QTest::newRow("punctuation separates")
        << "session-handling/login.view" << QStringList{"session", "handling", "login", "view"};
    QTest::newRow("digits count") << "v2 build 1234" << QStringList{"build", "1234"};
    QTest::newRow("stop word of four letters") << "with this file task" << QStringList{};
    QTest::newRow("length in characters, not units")
        << QStringLiteral("caf\u00e9 e\u0301te\u0301s ab\u00e9")
        << QStringList{QStringLiteral("caf\u00e9"), QStringLiteral("e\u0301te\u0301s")};
    QTest::newRow("letters of other scripts")
        << QStringLiteral("Сессия вход") << QStringList{QStringLiteral("сессия"), QStringLiteral("вход")};
    QTest::newRow("underscore separates") << "login_view" << QStringList{"login", "view"};
}

void TestConflictDetector::tokens()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QCOMPARE(ConflictDetector::tokens(text), expected);
}

void TestConflictDetector::intentOverlaps_data()
{
    QTest::addColumn<QStringList>("a");
    QTest::addColumn<QStringList>("b");
    QTest::addColumn<bool>("expected");

    QTest::newRow("three of five") << QStringList{"refactor", "login", "session", "handling"}
                                   << QStringList{"session", "handling", "login", "view"} << true;
    QTest::newRow("one shared") << QStringList{"login"} << QStringList{"login"} << false;
    QTest::newRow("empty side") << QStringList{} << QStringList{"login", "view"} << false;
    QTest::newRow("two shared of eight") << QStringList{"a1", "a2", "s1", "s2", "a3"}
                                         << QStringList{"s1", "s2", "b1", "b2", "b3"} << false;
    QTest::newRow("at the bound") << QStringList{"s1", "s2", "s3", "a1", "a2", "a3"}
                                  << QStringList{"s1", "s2", "s3", "b1", "b2", "b3", "b4"} << true; // 3 of 10
}

void TestConflictDetector::intentOverlaps()
{
    QFETCH(QStringList, a);
    QFETCH(QStringList, b);
    QFETCH(bool, expected);
    QCOMPARE(ConflictDetector::intentOverlaps(a, b), expected);
    QCOMPARE(ConflictDetector::intentOverlaps(b, a), expected);
}

void TestConflictDetector::resolutionRawValues()
{
    QCOMPARE(fromRawValue<ConflictResolution>(u"proceed"), ConflictResolution::proceed);
    QCOMPARE(fromRawValue<ConflictResolution>(u"noConflict"), ConflictResolution::noConflict);
    QVERIFY(!fromRawValue<ConflictResolution>(u"merged").has_value());
    QCOMPARE(toRawValue(ConflictResolution::deferred), QStringLiteral("deferred"));
}

void TestConflictDetector::queueSnapshotIsEmpty()
{
    LockQueueSnapshot snapshot;
    QVERIFY(snapshot.isEmpty());
    snapshot.waiters.push_back(WaitingSession{SessionID("A"), "t", "", {"a"}, {}});
    QVERIFY(!snapshot.isEmpty());
    snapshot.waiters.clear();
    snapshot.files.push_back(FileLock{"a", {}, {}});
    QVERIFY(!snapshot.isEmpty());
}

QTEST_MAIN(TestConflictDetector)
#include "tst_conflictdetector.moc"
