#include "Await.h"
#include "GitFixture.h"
#include "Thrown.h"
#include "WorktreeScene.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using test::await;

namespace {

// main with a.txt, b.txt and c.txt; a chat worktree from main.
struct ParentScene : test::WorktreeScene
{
    ParentScene()
    {
        for (const char *name : {"a.txt", "b.txt", "c.txt"})
            fx.write(fx.repo(), QString::fromLatin1(name), QByteArray(name) + " base\n");
        fx.commitAll(fx.repo(), QStringLiteral("Base"));
        worktree = createChat();
    }
    QString head() { return fx.git({"rev-parse", "HEAD"}, worktree.path); }
    // Changes files on main and commits them.
    QString advanceMain(const QMap<QString, QByteArray> &files)
    {
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            fx.write(fx.repo(), it.key(), it.value());
        return fx.commitAll(fx.repo(), QStringLiteral("Main moves on"));
    }
    ParentUpdate update(const QStringList &requested, const QString &parent = QStringLiteral("main"))
    {
        return await(manager.updateFromParent(worktree, GitRef(parent), requested));
    }
};

} // namespace

class TestWorktreeParent final : public QObject
{
    Q_OBJECT

private slots:
    void nothingToMerge_data();
    void nothingToMerge();
    void mergedButNothingRequested();
    void requestedFiles();
    void moreThanFiveFiles();
    void patchLimitInBytes_data();
    void patchLimitInBytes();
    void conflictsAreUndone();
    void refusedMergeIsAnError_data();
    void refusedMergeIsAnError();
    void normalizedSet();
};

void TestWorktreeParent::nothingToMerge_data()
{
    QTest::addColumn<QString>("parent");
    QTest::newRow("parent already contained") << QStringLiteral("main");
    QTest::newRow("parent that does not exist") << QStringLiteral("no-such-branch");
}

void TestWorktreeParent::nothingToMerge()
{
    QFETCH(QString, parent);
    ParentScene s;
    s.fx.write(s.worktree.path, QStringLiteral("a.txt"), "chat\n");
    const QString chatHead = s.fx.commitAll(s.worktree.path, QStringLiteral("Chat"));
    QCOMPARE(s.update({QStringLiteral("a.txt")}, parent), ParentUpdate::clean());
    QCOMPARE(s.head(), chatHead);
}

void TestWorktreeParent::mergedButNothingRequested()
{
    ParentScene s;
    const QString mainHead = s.advanceMain({{QStringLiteral("a.txt"), "main\n"}});
    QCOMPARE(s.update({}), ParentUpdate::clean());
    QCOMPARE(s.head(), mainHead); // fast-forwarded all the same
}

void TestWorktreeParent::requestedFiles()
{
    ParentScene s;
    s.fx.write(s.worktree.path, QStringLiteral("chat.txt"), "chat\n");
    const QString oldHead = s.fx.commitAll(s.worktree.path, QStringLiteral("Chat"));
    s.advanceMain({{QStringLiteral("a.txt"), "main\n"}, {QStringLiteral("c.txt"), "main\n"}});

    const ParentUpdate update = s.update({QStringLiteral("./a.txt"), QStringLiteral("a.txt"), QStringLiteral("/"),
                                          QStringLiteral("b.txt"), QStringLiteral(" a.txt/ ")});

    QCOMPARE(update.changedFiles, QStringList{QStringLiteral("a.txt")});
    QCOMPARE(update.conflicts, QList<ConflictedPath>{});
    QCOMPARE(update.diff, s.fx.gitResult({"diff", oldHead, "main", "--", "a.txt"}, s.worktree.path).stdoutText);
    QVERIFY(update.diff.endsWith(QLatin1String("+main\n")));
    // The merge is kept: a merge commit with git's default message.
    QCOMPARE(s.fx.git({"log", "-1", "--format=%s"}, s.worktree.path), QStringLiteral("Merge branch 'main' into kelvane/chat"));
    QCOMPARE(test::GitFixture::read(s.worktree.path + QStringLiteral("/c.txt")), QByteArray("main\n"));
}

void TestWorktreeParent::moreThanFiveFiles()
{
    ParentScene s;
    QMap<QString, QByteArray> files;
    QStringList requested;
    for (int i = 6; i >= 1; --i) {
        files.insert(QStringLiteral("f%1.txt").arg(i), "main\n");
        requested.append(QStringLiteral("f%1.txt").arg(i));
    }
    s.advanceMain(files);

    const ParentUpdate update = s.update(requested);
    QCOMPARE(update.changedFiles, (QStringList{QStringLiteral("f1.txt"), QStringLiteral("f2.txt"), QStringLiteral("f3.txt"),
                                               QStringLiteral("f4.txt"), QStringLiteral("f5.txt"), QStringLiteral("f6.txt")}));
    QCOMPARE(update.diff, QString());
    QCOMPARE(update.conflicts, QList<ConflictedPath>{});
}

void TestWorktreeParent::patchLimitInBytes_data()
{
    QTest::addColumn<int>("patchBytes");
    QTest::addColumn<bool>("kept");
    QTest::newRow("exactly the limit") << 8192 << true;
    QTest::newRow("one byte over") << 8193 << false;
}

void TestWorktreeParent::patchLimitInBytes()
{
    QFETCH(int, patchBytes);
    QFETCH(bool, kept);

    ParentScene s;
    const QString oldHead = s.head();
    const auto patchFor = [&](const QByteArray &padding) {
        s.fx.write(s.fx.repo(), QStringLiteral("a.txt"), padding + "\n");
        s.fx.write(s.fx.repo(), QStringLiteral("b.txt"), "b changed\n");
        s.fx.git({"add", "-A"}, s.fx.repo());
        s.fx.git({"commit", "-q", "--amend", "--no-edit"}, s.fx.repo());
        return s.fx.gitResult({"diff", oldHead, "main", "--", "a.txt", "b.txt"}, s.worktree.path).stdoutText.toUtf8();
    };
    s.advanceMain({{QStringLiteral("a.txt"), "x\n"}});
    // Pad with a two-byte character, so that bytes and characters differ by thousands.
    const qsizetype bare = patchFor(QByteArray()).size();
    const qsizetype missing = patchBytes - bare;
    QByteArray padding;
    for (qsizetype i = 0; i < missing / 2; ++i)
        padding += "\xc3\xa9";
    if (missing % 2)
        padding += "x";
    const QByteArray expected = patchFor(padding);
    QCOMPARE(expected.size(), qsizetype(patchBytes));

    const ParentUpdate update = s.update({QStringLiteral("b.txt"), QStringLiteral("a.txt")});
    QCOMPARE(update.changedFiles, (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    QCOMPARE(update.diff, kept ? QString::fromUtf8(expected) : QString());
}

void TestWorktreeParent::conflictsAreUndone()
{
    ParentScene s;
    s.fx.write(s.worktree.path, QStringLiteral("a.txt"), "chat\n");
    s.fx.write(s.worktree.path, QStringLiteral("b.txt"), "chat\n");
    const QString chatHead = s.fx.commitAll(s.worktree.path, QStringLiteral("Chat"));
    s.advanceMain({{QStringLiteral("a.txt"), "main\n"}, {QStringLiteral("b.txt"), "main\n"}, {QStringLiteral("c.txt"), "main\n"}});

    const ParentUpdate update = s.update({QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")});

    QCOMPARE(update.conflicts, (QList<ConflictedPath>{ConflictedPath{QStringLiteral("a.txt")}, ConflictedPath{QStringLiteral("b.txt")}}));
    QCOMPARE(update.changedFiles, QStringList{});
    QCOMPARE(update.diff, QString());
    QCOMPARE(s.head(), chatHead);
    QCOMPARE(s.fx.git({"status", "--porcelain"}, s.worktree.path), QString());
    QVERIFY(!s.fx.gitResult({"rev-parse", "--verify", "--quiet", "MERGE_HEAD"}, s.worktree.path).ok());
}

void TestWorktreeParent::refusedMergeIsAnError_data()
{
    QTest::addColumn<bool>("untracked"); // the chat's work in the way is untracked, else an uncommitted edit
    QTest::newRow("uncommitted edit in the way") << false;
    QTest::newRow("untracked file in the way") << true;
}

void TestWorktreeParent::refusedMergeIsAnError()
{
    QFETCH(bool, untracked);

    ParentScene s;
    const QString file = untracked ? QStringLiteral("new.txt") : QStringLiteral("a.txt");
    s.fx.write(s.worktree.path, QStringLiteral("chat.txt"), "chat\n");
    const QString chatHead = s.fx.commitAll(s.worktree.path, QStringLiteral("Chat"));
    s.fx.write(s.worktree.path, file, "the chat's unsaved work\n");
    s.advanceMain({{file, "main\n"}});

    const auto failure = test::thrown<GitError>([&] { (void)s.update({file}); });

    // Reporting this like a merge would tell the agent it has changes it does not have.
    QVERIFY(failure.has_value());
    QCOMPARE(failure->kind(), GitError::Kind::commandFailed);
    QCOMPARE(failure->text(), QStringLiteral("git merge --no-edit main"));
    QVERIFY(failure->status() != 0);
    QVERIFY2(failure->stderrText().contains(QLatin1String(file.toLatin1())), qPrintable(failure->stderrText()));
    QCOMPARE(s.head(), chatHead);
    QCOMPARE(test::GitFixture::read(s.worktree.path + QLatin1Char('/') + file), QByteArray("the chat's unsaved work\n"));
}

void TestWorktreeParent::normalizedSet()
{
    QCOMPARE(GitWorktreeManager::normalizedSet({QStringLiteral("./a.c"), QStringLiteral("a.c"), QStringLiteral("/")}),
             QSet<QString>{QStringLiteral("a.c")});
    QCOMPARE(GitWorktreeManager::normalizedSet({QStringLiteral("\t./src/x.c/"), QStringLiteral(""), QStringLiteral("./")}),
             QSet<QString>{QStringLiteral("src/x.c")});
}

QTEST_GUILESS_MAIN(TestWorktreeParent)
#include "tst_worktreeparent.moc"
