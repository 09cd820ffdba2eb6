// How many mounts the submodule walls of a container's writable checkouts take: bounded per
// checkout, each mount counted, and a refusal that says what it counted and how to get under it;
// with runc, a container with all of them starts.
#include "Await.h"
#include "OciTestImages.h"
#include "Process/ProcessHandle.h"
#include "RuncTestRig.h"
#include "Sandbox/RegistryClient.h"
#include "Sandbox/SandboxContainerManager.h"
#include "Session/GuestGitMounts.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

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

private:
    // Starts a container with the mounts and looks for the folder in it; skips without runc.
    void startWith(const QList<ContainerSpec::Mount> &mounts, const QString &folder);
};

namespace {

// What a process said on its standard error, for a failure to name.
QCoro::Task<std::pair<qint32, QByteArray>> statusAndErrors(std::shared_ptr<ProcessHandle> handle)
{
    handle->closeStdin();
    while (co_await handle->stdoutLines().next()) {
    }
    QByteArray errors;
    while (std::optional<QByteArray> line = co_await handle->stderrLines().next())
        errors += *line + '\n';
    co_return std::pair{co_await handle->wait(), errors};
}

} // namespace

void tst_SubmoduleMountCount::startWith(const QList<ContainerSpec::Mount> &mounts, const QString &folder)
{
    if (const QString reason = runcSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable("counted, not started: " + reason));
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    LoopbackRegistry registry;
    QVERIFY(QDir().mkpath(temp.filePath("registry")));
    const QString problem = registry.start(temp.filePath("registry"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const auto stopRegistry = qScopeGuard([&] { registry.stop(); });
    const TestImage image = TestImage::of({busyboxEntries()}, LayerCompression::gzip, RegistryClient::hostArchitecture());
    QCOMPARE(RegistryPusher(registry.host()).pushImage("kelvane/busybox", "v1", image), QString());
    const QString reference = registry.host() + "/kelvane/busybox:v1";
    const auto engine = std::make_shared<ContainerEngine>(loopbackEngineOptions(temp.path(), reference));
    const auto manager = SandboxContainerManager::create(std::make_shared<RuncEngineOperations>(engine), {});
    const auto cleanUp = qScopeGuard([&] {
        killAllContainers(temp.filePath("run/state"));
        unmountBelow(temp.path());
    });
    const SessionID chat(QStringLiteral("CCCC0003-0000-0000-0000-000000000000"));
    const QString name = SandboxContainerManager::containerName(chat);
    const AwaitOutcome started =
        awaitWithin(manager->ensureRunning(ContainerSpec({.name = name, .image = reference, .mounts = mounts})),
                    int(kAwaitLimit.count()));
    QVERIFY2(!started.error, qPrintable(describe(started.error)));
    const std::shared_ptr<ProcessHandle> looking =
        await(manager->exec(name, "/", {}, {"/bin/busybox", "test", "-d", folder}, {}, {}));
    const auto [status, errors] = await(statusAndErrors(looking));
    QVERIFY2(status == 0, qPrintable(QStringLiteral("%1: %2").arg(status).arg(QString::fromUtf8(errors))));
    manager->finished(name);
    await(manager->teardown(chat, false));
}

void tst_SubmoduleMountCount::initTestCase()
{
    if (QStandardPaths::findExecutable("git").isEmpty())
        QSKIP("git is not installed");
}

void tst_SubmoduleMountCount::countedPerCheckout_data()
{
    QTest::addColumn<int>("submodules"); // gitlinks below sub/, none checked out
    QTest::addColumn<int>("worktrees");  // linked worktrees beside the main checkout
    QTest::addColumn<bool>("longSource"); // the empty folder at a long path
    QTest::addColumn<QString>("refusal");  // how the refusal begins (the project's path before it); empty: none
    QTest::newRow("30 submodules, 40 chat worktrees") << 30 << 40 << false << QString();
    QTest::newRow("one checkout past its bound")
        << int(GuestGitMounts::kMostSubmoduleMounts) << 0 << false << " needs more than 1024 mounts to protect its submodules";
    QTest::newRow("sources too long for runc to name")
        << 30 << 40 << true << "the checkouts this sandbox writes need more mounts to protect their submodules than runc";
}

// Each checkout the guest writes takes one mount per submodule not checked out and one for the
// folder on the way: 41 checkouts of 30 take far more than one checkout's bound together, and
// all start (in runc too, where it runs); one checkout past the bound is refused by name, and so
// are walls whose sources take more bytes to name than runc hands its init.
void tst_SubmoduleMountCount::countedPerCheckout()
{
    QFETCH(int, submodules);
    QFETCH(int, worktrees);
    QFETCH(bool, longSource);
    QFETCH(QString, refusal);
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
    // At a short path as the application makes it, whoever runs the test and wherever its
    // temporary folders lie.
    QTemporaryDir shortParent(QStringLiteral("/tmp/e-XXXXXX"));
    QVERIFY(shortParent.isValid());
    const Result<QString> empty =
        GuestGitMounts::emptyFolder(longSource ? temp.filePath(QString(60, 'e')) : shortParent.path());
    QVERIFY(empty);
    const qsizetype before = mounts.size();
    const Result<> walled = GuestGitMounts::protectWritableCheckouts(mounts, {root}, *empty);
    if (refusal.isEmpty()) {
        QVERIFY2(walled, qPrintable(walled.error()));
        QCOMPARE(mounts.size() - before, qsizetype((worktrees + 1) * (submodules + 1)));
        startWith(mounts, base + "/chat-" + QString::number(worktrees - 1) + "/sub/" + QString::number(submodules - 1));
        return;
    }
    QVERIFY(!walled);
    QVERIFY2((walled.error().startsWith(QDir(root).canonicalPath() + refusal) || walled.error().startsWith(refusal))
                 && walled.error().contains("(git submodule deinit)"),
             qPrintable(walled.error()));
}

QTEST_MAIN(tst_SubmoduleMountCount)
#include "tst_submodulemountcount.moc"
