/*
 * Checks what the trunk answers about landed work without promoting it: what changed since a chat
 * last saw a file, whether work is pending, how big a chat's share is and who owns a file. Tests
 * land files under chat names, mostly through QueryTrunk, and compare the answers with fixed
 * values or with git log run per file. A file belongs to the chat that landed it last, so the
 * order of the landings decides the expected results.
 */
#include "Await.h"
#include "GitFixture.h"
#include "Trunk/TovrixTrunk.h"

#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using test::await;

namespace {

// A repository on main with its trunk, using git from the search path. The fixture is declared
// before the trunk and therefore outlives it.
struct QueryTrunk
{
    test::GitFixture fx;
    TovrixTrunk trunk{GitRunner(QStringLiteral("git"))};
    QString path;
    const QString branch = QStringLiteral("kelvane/trunk");

    QueryTrunk()
    {
        fx.makeRepository();
        path = fx.repo() + QStringLiteral("/.kelvane/trunk");
        await(trunk.ensureTrunk(fx.repo(), path, branch, QStringLiteral("main")));
    }
    // Hands the result back instead of checking it, so that a calling test can compare it on the
    // spot; a QCOMPARE in here would only leave this helper.
    TovrLandResult land(const QString &chat, const QString &file, const QByteArray &content)
    {
        fx.write(path, file, content);
        return await(trunk.land(path, SessionID(chat), {file}, QStringLiteral("edit"), std::nullopt));
    }
    DiffStat stat(const QString &chat)
    {
        return await(trunk.sessionDiffStat(fx.repo(), branch, QStringLiteral("main"), SessionID(chat)));
    }
};

} // namespace

class TestTrunkQueries final : public QObject
{
    Q_OBJECT

private slots:
    void regrounding();
    void pendingWork();
    void baseNamedLikeAFolder();
    void sessionDiffStatPerChat();
    void ownersAgreeWithPerFileAnswer();
    void ownersWhateverTheNamesHold_data();
    void ownersWhateverTheNamesHold();
    void changeSummaryFile();
};

void TestTrunkQueries::regrounding()
{
    QueryTrunk t;
    const SessionID a(QStringLiteral("chat-a"));
    const SessionID b(QStringLiteral("chat-b"));
    // An empty name in the list is no change and no error, and the gate is free again afterwards.
    QCOMPARE(await(t.trunk.regroundOnGrant(t.path, a, {QString()})), LockUpdateResult::clean());
    QVERIFY(!t.trunk.gateHeld());

    QCOMPARE(t.land("chat-a", "src/a.txt", "1\n").kind, TovrLandResult::Kind::landed);
    // Only this chat changed it since: clean.
    QCOMPARE(await(t.trunk.regroundOnGrant(t.path, a, {"src/a.txt"})), LockUpdateResult::clean());
    // Never seen by b: clean, but recorded.
    QCOMPARE(await(t.trunk.regroundOnGrant(t.path, b, {"src/a.txt", "README"})), LockUpdateResult::clean());

    QCOMPARE(t.land("chat-b", "src/a.txt", "2\n").kind, TovrLandResult::Kind::landed);
    // Chat-a last knew "1" and chat-b has since landed "2", so the file is reported, once although
    // it is asked for twice. README is left out, as chat-a has no earlier sight of it to compare
    // with.
    QCOMPARE(await(t.trunk.regroundOnGrant(t.path, a, {"README", "src/a.txt", "src/a.txt"})),
             LockUpdateResult::changed({"src/a.txt"}, QString()));
    // Reporting a change also records the new state as seen, so the same question asked again is
    // clean.
    QCOMPARE(await(t.trunk.regroundOnGrant(t.path, a, {"src/a.txt"})), LockUpdateResult::clean());

    // A deletion is a change; a file that appears where the chat saw none is one too.
    QFile::remove(t.path + "/README");
    QCOMPARE(await(t.trunk.land(t.path, a, {"README"}, "rm", std::nullopt)).kind, TovrLandResult::Kind::landed);
    // Chat-b's earlier query recorded README while it existed, so its absence is now a difference.
    // That answer records the absence in turn, which is why the file's return is reported below.
    QCOMPARE(await(t.trunk.regroundOnGrant(t.path, b, {"README"})), LockUpdateResult::changed({"README"}, QString()));
    QCOMPARE(t.land("chat-a", "README", "back\n").kind, TovrLandResult::Kind::landed);
    QCOMPARE(await(t.trunk.regroundOnGrant(t.path, b, {"README"})), LockUpdateResult::changed({"README"}, QString()));

    // Drops what was remembered for this chat, leaving an empty table and not entries with empty
    // values.
    t.trunk.forget(b);
    QCOMPARE(t.trunk.observed(b), (QHash<QString, QString>()));
}

void TestTrunkQueries::pendingWork()
{
    QueryTrunk t;
    // A trunk branch that does not exist has no pending work. A base that does not exist is the
    // opposite case, checked last: landed work then counts as pending.
    QVERIFY(!await(t.trunk.hasPendingWork(t.fx.repo(), "kelvane/none", "main")));
    QVERIFY(!await(t.trunk.hasPendingWork(t.fx.repo(), t.branch, "main")));
    t.land("chat-a", "a.txt", "a\n");
    QVERIFY(await(t.trunk.hasPendingWork(t.fx.repo(), t.branch, "main")));
    QVERIFY(await(t.trunk.hasPendingWork(t.fx.repo(), t.branch, "no-such-base")));
}

// A default branch "dev" beside a top-level folder "dev/": its name is a revision, never a path.
void TestTrunkQueries::baseNamedLikeAFolder()
{
    // Sets up its own fixture because QueryTrunk is tied to main as the base, and the folder must
    // be committed before the dev branch is made from it.
    test::GitFixture fx;
    fx.makeRepository();
    fx.write(fx.repo(), "dev/notes.txt", "in a folder named like the branch\n");
    fx.commitAll(fx.repo(), "dev folder");
    fx.git({"branch", "dev"}, fx.repo());
    TovrixTrunk trunk{GitRunner(QStringLiteral("git"))};
    const QString path = fx.repo() + QStringLiteral("/.kelvane/trunk");
    const QString branch = QStringLiteral("kelvane/trunk");
    await(trunk.ensureTrunk(fx.repo(), path, branch, QStringLiteral("dev")));

    // Given a bare "dev" that is both a revision and a path, git stops with an ambiguity error
    // unless the command line separates the two.
    QVERIFY(!await(trunk.hasPendingWork(fx.repo(), branch, QStringLiteral("dev"))));
    fx.write(path, "dev/notes.txt", "in a folder named like the branch\nand a line\n");
    QCOMPARE(await(trunk.land(path, SessionID(QStringLiteral("chat-a")), {"dev/notes.txt"}, "edit", std::nullopt)).kind,
             TovrLandResult::Kind::landed);
    QVERIFY(await(trunk.hasPendingWork(fx.repo(), branch, QStringLiteral("dev"))));
    const DiffStat stat =
        await(trunk.sessionDiffStat(fx.repo(), branch, QStringLiteral("dev"), SessionID(QStringLiteral("chat-a"))));
    QCOMPARE(stat.filesChanged, 1);
    QCOMPARE(stat.added, 1);
}

// Chat-a keeps a.txt, pages/[id].tsx, the accented name and img.bin: 4 files and 3 + 1 + 1 + 0 = 5
// lines. Chat-b keeps b.txt, pages/i.tsx and shared.txt: 3 files and 1 + 2 + 2 = 5 lines.
void TestTrunkQueries::sessionDiffStatPerChat()
{
    QueryTrunk t;
    QCOMPARE(t.stat("chat-a"), DiffStat{});
    t.land("chat-a", "a.txt", "1\n2\n3\n");
    t.land("chat-b", "b.txt", "x\n");
    t.land("chat-a", "pages/[id].tsx", "p\n");
    t.land("chat-b", "pages/i.tsx", "q\nr\n");
    // Git by default quotes and escapes names outside ASCII in its listings, so this file is lost
    // if such a name is compared as printed.
    t.land("chat-a", "caf\u00e9.txt", "c\n");
    t.land("chat-a", "shared.txt", "a\n");
    t.land("chat-b", "shared.txt", "b\nb\n"); // b landed it last: b's
    // The length is given because the data starts with a NUL, at which a plain C string would end.
    // The NUL also makes git treat the file as binary, so it counts as a file but adds no lines.
    t.fx.write(t.path, "img.bin", QByteArray("\0\1\2", 3));
    await(t.trunk.land(t.path, SessionID(QStringLiteral("chat-a")), {"img.bin"}, "bin", std::nullopt));
    QCOMPARE(t.stat("chat-a"), (DiffStat{4, 5, 0}));
    QCOMPARE(t.stat("chat-b"), (DiffStat{3, 5, 0}));
    QCOMPARE(t.stat("chat-c"), DiffStat{});
}

void TestTrunkQueries::ownersAgreeWithPerFileAnswer()
{
    QueryTrunk t;
    t.land("chat-a", "one.txt", "1\n");
    t.land("chat-b", "two.txt", "2\n");
    // A side branch of the trunk, merged back: one.txt changed on both sides, with the merge
    // taking a resolution of its own.
    t.fx.git({"checkout", "-q", "-b", "side", "HEAD~1"}, t.path);
    // The side branch starts one commit back, where one.txt exists and two.txt does not yet.
    t.fx.write(t.path, "one.txt", "side\n");
    t.fx.write(t.path, "three.txt", "3\n");
    t.fx.git({"add", "-A"}, t.path);
    t.fx.git({"commit", "-q", "-m", "side", "--trailer", "Kelvane-Session: chat-c"}, t.path);
    t.fx.git({"checkout", "-q", "kelvane/trunk"}, t.path);
    t.land("chat-a", "one.txt", "trunk\n");
    // This merge stops on one.txt, "side" against "trunk", so its exit status is left unchecked.
    // The commit below concludes it with a third content, which makes the merge itself the last
    // change to the file.
    t.fx.gitResult({"merge", "-q", "side", "-m", "merge"}, t.path);
    t.fx.write(t.path, "one.txt", "resolved\n");
    t.fx.git({"add", "-A"}, t.path);
    t.fx.git({"commit", "-q", "-m", "merge side", "--trailer", "Kelvane-Session: chat-d"}, t.path);
    t.land("chat-b", "four.txt", "4\n");

    const QStringList files{"one.txt", "two.txt", "three.txt", "four.txt", "README"};
    const QHash<QString, QStringList> owners = await(t.trunk.owners(t.fx.repo(), t.branch, "main", files));
    // The reference answer asks git for the last commit touching each file and reads its trailer.
    // README comes from the fixture's own commit and is expected to have no owner.
    for (const QString &file : files) {
        QStringList expected =
            t.fx.gitResult({"log", "-1", "--format=%(trailers:key=Kelvane-Session,valueonly,separator=%x2C)", t.branch,
                            "--", file},
                           t.fx.repo())
                .stdoutText.trimmed()
                .split(u',', Qt::SkipEmptyParts);
        QCOMPARE(owners.value(file), expected);
    }
    // Fixed values besides the comparison, so the test cannot pass merely because both ways of
    // asking fail alike.
    QCOMPARE(owners.value("one.txt"), QStringList{"chat-d"});
    QCOMPARE(owners.value("three.txt"), QStringList{"chat-c"});
}

void TestTrunkQueries::ownersWhateverTheNamesHold_data()
{
    QTest::addColumn<QStringList>("firstLanding");  // by chat-s1
    QTest::addColumn<QStringList>("secondLanding"); // by chat-s2, afterwards
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("owner");
    // The second name holds the ASCII record and unit separators around a chat name; output split
    // at those bytes would credit z, listed after it, to chat-s4. The literal is in two pieces
    // because the c would otherwise be read as part of the hex escape.
    QTest::newRow("a name shaped like a header") << QStringList{"y"}
                                                 << QStringList{"z", "\x1e"
                                                                     "chat-s4\x1f"}
                                                 << "z" << QStringList{"chat-s2"};
    // Read line by line, the name made of a line break and t looks like plain t, which would pass
    // from chat-s1 to chat-s2.
    QTest::newRow("a name beginning with a line break")
        << QStringList{"t"} << QStringList{"\x01", "\nt"} << "t" << QStringList{"chat-s1"};
}

void TestTrunkQueries::ownersWhateverTheNamesHold()
{
    // A chat's own file names must not forge the owner of other files, nor take them.
    QFETCH(QStringList, firstLanding);
    QFETCH(QStringList, secondLanding);
    QFETCH(QString, file);
    QFETCH(QStringList, owner);
    QueryTrunk t;
    // The order of the pairs is the order of the landings, so chat-s2 comes last.
    for (const auto &[chat, landing] : {std::pair{"chat-s1", firstLanding}, std::pair{"chat-s2", secondLanding}}) {
        for (const QString &name : landing)
            t.fx.write(t.path, name, name.toUtf8() + "\n");
        QCOMPARE(await(t.trunk.land(t.path, SessionID(QString::fromLatin1(chat)), landing, "edit", std::nullopt)).kind,
                 TovrLandResult::Kind::landed);
    }
    const QStringList files = firstLanding + secondLanding;
    const QHash<QString, QStringList> owners = await(t.trunk.owners(t.fx.repo(), t.branch, "main", files));
    QCOMPARE(owners.value(file), owner);
    for (const QString &name : secondLanding)
        QCOMPARE(owners.value(name), QStringList{"chat-s2"});
}

void TestTrunkQueries::changeSummaryFile()
{
    QueryTrunk t;
    QCOMPARE(TovrixTrunk::changeSummary(t.path), QString());
    TovrixTrunk::recordChangeSummary(t.path, "  did things\n");
    QCOMPARE(TovrixTrunk::changeSummary(t.path), QStringLiteral("did things"));
    // The summary lies beside the trunk folder and not in it, so it is no file of the worktree.
    // Text of nothing but white space removes it, as the end of the test shows.
    QVERIFY(QFile::exists(t.fx.repo() + "/.kelvane/trunk-summary"));
    TovrixTrunk::recordChangeSummary(t.path, " \n");
    QVERIFY(!QFile::exists(t.fx.repo() + "/.kelvane/trunk-summary"));
}

QTEST_MAIN(TestTrunkQueries)
#include "tst_trunkqueries.moc"
