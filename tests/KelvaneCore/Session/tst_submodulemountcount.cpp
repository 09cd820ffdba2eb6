// How many mounts the submodule walls of a container's writable checkouts take: bounded per
// checkout, each mount counted, and a refusal that says what it counted and how to get under it.
#include "Session/GuestGitMounts.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// git in folder; its standard output, or a failed test's message in problem.
QByteArray git(const QString &folder, const QStringList &arguments, QString *problem, const QByteArray &input = {})
{
    QProcess process;
    process.setWorkingDirectory(folder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("GIT_CONFIG_NOSYSTEM", "1");
    environment.insert("HOME", folder);
    environment.insert("GIT_AUTHOR_NAME", "t");
    environment.insert("GIT_AUTHOR_EMAIL", "t@t");
    environment.insert("GIT_COMMITTER_NAME", "t");
    environment.insert("GIT_COMMITTER_EMAIL", "t@t");
    process.setProcessEnvironment(environment);
    process.start("git", arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        *problem = "git " + arguments.join(' ') + ": " + QString::fromLocal8Bit(process.readAllStandardError());
    return process.readAllStandardOutput();
}

} // namespace

class tst_SubmoduleMountCount : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void countedPerCheckout_data();
    void countedPerCheckout();
};

void tst_SubmoduleMountCount::initTestCase()
{
    if (QStandardPaths::findExecutable("git").isEmpty())
        QSKIP("git is not installed");
}

void tst_SubmoduleMountCount::countedPerCheckout_data()
{
    QTest::addColumn<int>("submodules"); // gitlinks below sub/, none checked out
    QTest::addColumn<int>("worktrees");  // linked worktrees beside the main checkout
    QTest::addColumn<bool>("walledIn");
    QTest::newRow("30 submodules, 40 chat worktrees") << 30 << 40 << true;
    QTest::newRow("one checkout past its bound") << int(GuestGitMounts::kMostSubmoduleMounts) << 0 << false;
}

// Each checkout the guest writes takes one mount per submodule not checked out and one for the
// folder on the way: 41 checkouts of 30 take far more than one checkout's bound together, and
// all start; one checkout past the bound is refused by name.
void tst_SubmoduleMountCount::countedPerCheckout()
{
    QFETCH(int, submodules);
    QFETCH(int, worktrees);
    QFETCH(bool, walledIn);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString root = temp.filePath("project");
    QVERIFY(QDir().mkpath(root));
    QString problem;
    git(root, {"init", "-q", "-b", "main"}, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QByteArray commit = git(root, {"hash-object", "-t", "commit", "-w", "--stdin"}, &problem,
                                  "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor t <t@t> 0 +0000\n"
                                  "committer t <t@t> 0 +0000\n\nempty\n")
                                  .trimmed();
    QByteArray index;
    for (int i = 0; i < submodules; ++i)
        index += "160000 " + commit + "\tsub/" + QByteArray::number(i) + '\n';
    git(root, {"update-index", "--index-info"}, &problem, index);
    git(root, {"commit", "-q", "-m", "submodules"}, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QString base = temp.filePath("worktrees");
    for (int i = 0; i < worktrees; ++i)
        git(root, {"worktree", "add", "-q", "--no-checkout", base + "/chat-" + QString::number(i)}, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    for (int i = 0; i < worktrees; ++i)
        git(base + "/chat-" + QString::number(i), {"read-tree", "HEAD"}, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    QList<ContainerSpec::Mount> mounts{{root, root, false}, {base, base, false}};
    const Result<QString> empty = GuestGitMounts::emptyFolder(temp.filePath("empty"));
    QVERIFY(empty);
    const qsizetype before = mounts.size();
    const Result<> walled = GuestGitMounts::protectWritableCheckouts(mounts, {root}, *empty);
    if (walledIn) {
        QVERIFY2(walled, qPrintable(walled.error()));
        QCOMPARE(mounts.size() - before, qsizetype((worktrees + 1) * (submodules + 1)));
        return;
    }
    QVERIFY(!walled);
    QVERIFY2(walled.error().startsWith(QDir(root).canonicalPath() + " needs more than 1024 mounts to protect its "
                                                                     "submodules")
                 && walled.error().contains("(git submodule deinit)"),
             qPrintable(walled.error()));
}

QTEST_MAIN(tst_SubmoduleMountCount)
#include "tst_submodulemountcount.moc"
