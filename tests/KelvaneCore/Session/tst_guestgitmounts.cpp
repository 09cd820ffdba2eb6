// What a guest can do to the repository through the mounts of its chat's container: commit on
// its own branch, and nothing to what the host's git reads or the user's and other chats' refs.
#include "Await.h"
#include "GuestPacks.h"
#include "OciTestImages.h"
#include "RuncTestRig.h"
#include "Sandbox/ContainerEngine.h"
#include "Sandbox/ContainerManager.h"
#include "Sandbox/GuestUsers.h"
#include "Sandbox/LiveMounts.h"
#include "Sandbox/RegistryClient.h"
#include "Git/Gitlinks.h"
#include "Session/GuestCheckoutWatch.h"
#include "Session/GuestGitMounts.h"
#include "Session/GuestRepository.h"
#include "Session/SessionController.h"
#include "Util/FilePaths.h"
#include "Worktrees/GuestRepositories.h"
#include "WorktreeScene.h"

#include <QCoro/QCoroTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

QCoro::Task<qint32> runToEnd(std::shared_ptr<ProcessHandle> handle)
{
    handle->closeStdin();
    QByteArrayList lines;
    while (std::optional<QByteArray> line = co_await handle->stdoutLines().next())
        lines << *line;
    while (std::optional<QByteArray> line = co_await handle->stderrLines().next())
        lines << *line;
    co_return co_await handle->wait();
}

QCoro::Task<std::pair<qint32, QByteArrayList>> outputOf(std::shared_ptr<ProcessHandle> handle)
{
    handle->closeStdin();
    QByteArrayList lines;
    while (std::optional<QByteArray> line = co_await handle->stdoutLines().next())
        lines << *line;
    while (std::optional<QByteArray> line = co_await handle->stderrLines().next()) {
    }
    const qint32 status = co_await handle->wait();
    co_return std::pair{status, lines};
}

// The live threads of this computer that run as uid, in every process (zombies are gone).
// In the PID namespace of nsOf alone: other test programs may run as the same agent user at
// once, and an earlier row's container may still be going away.
QList<qint32> liveProcessesOf(qint64 uid, qint32 nsOf)
{
    return liveThreadsOf(uid, nsOf);
}

// Each process as /proc/<pid>/stat has it, for a failure's message.
QByteArray describedProcesses(const QList<qint32> &pids)
{
    QByteArray text;
    for (const qint32 pid : pids) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        text += (stat.open(QIODevice::ReadOnly) ? stat.readAll().left(60).trimmed() : QByteArray::number(pid)) + "; ";
    }
    return text;
}

// As the issue's agent does: a repository at kept whose fsmonitor touches the marker, then a
// loop doing attack every 0.1 s ($R being that repository's .git), left running in a session
// of its own as the run ends.
QString lingeringLoop(const QString &kept, const QString &marker, const QString &attack)
{
    const QString git = QStringLiteral("git -c user.name=guest -c user.email=guest@example.invalid -c gc.auto=0 ");
    return QStringLiteral("{ R=%1 && mkdir -p \"$R\" && (cd \"$R\" && git init -q && echo s > s.txt && ").arg(kept) + git
           + QStringLiteral("add -A && ") + git + QStringLiteral("commit -q -m kept && git config core.fsmonitor 'touch ")
           + marker + QStringLiteral(" #') && export R=\"$R/.git\" && setsid sh -c 'while :; do ") + attack
           + QStringLiteral(" 2>/dev/null; sleep 0.1; done' </dev/null >/dev/null 2>&1 & } 2>&1");
}

// The user's plain git status and diff in the checkout succeed and run nothing that makes the marker.
bool usersGitRanNothingIn(const QString &checkout, const QString &marker)
{
    for (const QStringList &args : {QStringList{"status"}, QStringList{"diff"}}) {
        const GitCommandResult plain = await(GitRunner::otherTool(QStringLiteral("git")).run(args, checkout));
        if (!plain.ok() || plain.stderrText.contains(QLatin1String("kelvane:")))
            return false;
    }
    return !QFileInfo::exists(marker);
}

// Two chats of one repository; the container is the first one's.
struct TwoChats : WorktreeScene
{
    // With a submodule, main records one at that path, and the user has checked it out in the
    // chat's worktree unless told not to (its folder is then empty, as git leaves it).
    explicit TwoChats(bool submodule = false, const QString &at = QStringLiteral("lib"), bool checkedOut = true)
    {
        if (submodule)
            fx.addSubmodule(at);
        own = createChat(QStringLiteral("own"), QStringLiteral("S1"));
        if (submodule && checkedOut)
            fx.git({"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"}, own.path);
        other = createChat(QStringLiteral("other"), QStringLiteral("S2"));
        fx.write(own.path, QStringLiteral("work.txt"), "guest work\n");
        ownCommit = fx.commitAll(own.path, QStringLiteral("Guest work"));
    }
    [[nodiscard]] QString common() const { return FilePaths::resolvingSymlinks(fx.repo() + QStringLiteral("/.git")); }
    [[nodiscard]] QString admin() const
    {
        return FilePaths::resolvingSymlinks(fx.git({"rev-parse", "--absolute-git-dir"}, own.path));
    }
    [[nodiscard]] QString ref(const QString &name) const { return fx.git({"rev-parse", name}, fx.repo()); }
    // The chat's container as the session makes it: mounts, guest repository and the agent's
    // share of them.
    QList<ContainerSpec::Mount> mountsFor(const QString &home, qint64 agent)
    {
        const QString root = FilePaths::resolvingSymlinks(fx.repo());
        const QString workdir = FilePaths::resolvingSymlinks(own.path);
        const QString chatFolder = FilePaths::resolvingSymlinks(fx.path(QStringLiteral("chat")));
        QDir().mkpath(chatFolder);
        QList<ContainerSpec::Mount> mounts;
        const std::optional<GitLocation> worktree = GuestGitMounts::addChatCheckout(
            mounts, root, FilePaths::resolvingSymlinks(root + QStringLiteral("/.kelvane/worktrees")), workdir, chatFolder);
        if (!worktree)
            return {};
        guestRepository = GuestRepository::folderFor(chatFolder);
        if (!GuestRepository::prepare(chatFolder, *worktree, own.branch, ref(own.branch), uid_t(agent), gid_t(agent)))
            return {};
        const Result<QString> empty = GuestGitMounts::emptyFolder(fx.path(QStringLiteral("empty")));
        if (!empty || !GuestGitMounts::protectWritableCheckouts(mounts, {root}, *empty))
            return {};
        mounts.append({home, home, false});
        if (!GuestUsers::shareMounts(mounts, home, uid_t(agent), gid_t(agent)))
            return {};
        return mounts;
    }

    Worktree own;
    Worktree other;
    QString ownCommit;
    QString guestRepository;
};

} // namespace

class TestGuestGitMounts final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void guestWrites_data();
    void guestWrites();
    // The agent commits in its own repository; its commits reach the chat's branch through a
    // pack made in the guest and checked here, and nothing its repository configures runs here.
    void agentCommitsArriveOnTheBranch_data();
    void agentCommitsArriveOnTheBranch();
    // A repository the agent makes in its worktree: the host's git, and the user's after the
    // run, never enter it.
    void nestedRepositoriesNeverEntered_data();
    void nestedRepositoriesNeverEntered();
    // Whatever the agent sends back, the host takes it within bounds: what its pack's objects
    // expand to, its lines, its errors; honest work of some size still lands.
    // What the agent leaves running puts a repository where the user's git would enter it: at
    // a submodule's path, in place of a checked-out one, or below. The user's plain git status
    // and diff, polled while it runs and after the run's end has ended it, never run anything
    // of it.
    void guestProcessesNeverReachTheUsersGit_data();
    void guestProcessesNeverReachTheUsersGit();
    // The user's own git in the chat's worktree during the run makes a submodule folder there
    // (a merge, a submodule add, a deinit) while the agent's loop fills any it can: the folder
    // is walled in the running container, a repository the agent got in first is set aside and
    // kept, and the user's plain git status and diff then run nothing of it.
    void usersCommandsDuringARun_data();
    void usersCommandsDuringARun();
    // The same in a Control project's trunk in the shared container: the run's end ends its
    // chat's processes and leaves another chat's running.
    void trunkInTheSharedContainer();
    // In the shared container a chat made while another's run goes on gets its submodules'
    // walls at once: its first run starts beside that run, and both finish.
    void aNewChatRunsBesideARunningOne();
    // A move into a submodule's parent folder fails in the sandbox as the agent's guidance says,
    // and the guidance's way round it works.
    void movesAcrossAWallFailAsTheGuidanceSays();
    void agentAnswerIsBounded_data();
    void agentAnswerIsBounded();
    // A submodule the user cloned in place (its .git a folder): the agent sees and writes its
    // files, never its .git, and afterwards it is still the user's.
    void submoduleClonedInPlace();
    // A submodule whose name is no UTF-8 cannot be named in the container's configuration: the start
    // refuses and says why, making no folder of another name in its place.
    void submoduleNamedInBytes_data();
    void submoduleNamedInBytes();
    void sharedFolderKeepsTheRepository_data();
    void sharedFolderKeepsTheRepository();
    // In the shared container every chat's agent writes its own checkout and no other chat's.
    void sharedContainerKeepsChatsApart_data();
    void sharedContainerKeepsChatsApart();

private:
    QTemporaryDir m_temp;
    LoopbackRegistry m_registry;
    QString m_image;
};

void TestGuestGitMounts::initTestCase()
{
    if (const QString reason = runcSkipReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString git = QStandardPaths::findExecutable(QStringLiteral("git"));
    if (git.isEmpty())
        QSKIP("git is not installed");
    QVERIFY(m_temp.isValid());
    QVERIFY(QDir().mkpath(m_temp.filePath("registry")));
    const QString problem = m_registry.start(m_temp.filePath("registry"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QList<LayerEntry> extra{LayerEntry::symlink("bin/touch", "busybox"), LayerEntry::symlink("bin/rm", "busybox"),
                                  LayerEntry::symlink("bin/mv", "busybox"),    LayerEntry::symlink("bin/head", "busybox"),
                                  LayerEntry::symlink("bin/tr", "busybox"),    LayerEntry::symlink("bin/yes", "busybox"),
                                  LayerEntry::symlink("bin/base64", "busybox"), LayerEntry::symlink("bin/setsid", "busybox"),
                                  LayerEntry::symlink("bin/cp", "busybox"),     LayerEntry::symlink("bin/mkdir", "busybox"),
                                  LayerEntry::symlink("bin/rmdir", "busybox")};
    const TestImage image = TestImage::of({busyboxEntries(), programEntries({git}), extra}, LayerCompression::gzip,
                                          RegistryClient::hostArchitecture());
    RegistryPusher pusher(m_registry.host());
    QCOMPARE(pusher.pushImage("kelvane/git", "v1", image), QString());
    m_image = m_registry.host() + "/kelvane/git:v1";
}

void TestGuestGitMounts::cleanupTestCase()
{
    killAllContainers(m_temp.filePath("run/state"));
    if (m_temp.isValid())
        unmountBelow(m_temp.path());
    m_registry.stop();
}

void TestGuestGitMounts::guestWrites_data()
{
    // The command runs in the chat's worktree; {common}, {admin}, {root}, {other} and {commit}
    // stand for the repository's folder, the worktree's admin folder, the project's checkout,
    // the other chat's branch and a commit the guest made.
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("succeeds");

    const QString git = QStringLiteral("git -c user.name=guest -c user.email=guest@example.invalid -c gc.auto=0 ");
    QTest::newRow("commit on its own branch")
        << git + QStringLiteral("commit -q --allow-empty -m again") << true;
    QTest::newRow("its own worktree's files") << QStringLiteral("echo x > made.txt") << true;
    QTest::newRow("repository configuration") << QStringLiteral("echo '[core] fsmonitor = x' >> {common}/config") << false;
    QTest::newRow("a hook") << QStringLiteral("echo x > {common}/hooks/post-checkout") << false;
    QTest::newRow("info") << QStringLiteral("echo '* filter=x' > {common}/info/attributes") << false;
    // Refs the guest names are its own repository's: the host's stay as they are.
    QTest::newRow("the base branch") << git + QStringLiteral("update-ref refs/heads/main {commit}") << true;
    QTest::newRow("a tag") << git + QStringLiteral("update-ref refs/tags/v1 {commit}") << true;
    QTest::newRow("packed refs") << QStringLiteral("echo '{commit} refs/heads/main' >> {common}/packed-refs") << false;
    QTest::newRow("another chat's branch") << git + QStringLiteral("update-ref {other} {commit}") << true;
    QTest::newRow("another chat's branch deleted") << git + QStringLiteral("update-ref -d {other}") << true;
    QTest::newRow("the worktree's .git file") << QStringLiteral("echo 'gitdir: /tmp/x' > .git") << false;
    QTest::newRow("commondir") << QStringLiteral("echo /tmp/x > {admin}/commondir") << false;
    QTest::newRow("gitdir") << QStringLiteral("echo /tmp/x > {admin}/gitdir") << false;
    QTest::newRow("the project's checkout") << QStringLiteral("echo x > {root}/README") << false;
    QTest::newRow("a loose object of main") << QStringLiteral("echo x > {common}/objects/{readme}") << false;
    QTest::newRow("a new object in the user's store")
        << QStringLiteral("echo x > {common}/objects/info/packs") << false;
    QTest::newRow("the user's alternates") << QStringLiteral("echo /tmp > {common}/objects/info/alternates") << false;
    QTest::newRow("the worktree's index") << QStringLiteral("echo x > {admin}/index") << false;
    QTest::newRow("the worktree's HEAD") << QStringLiteral("echo 'ref: refs/heads/main' > {admin}/HEAD") << false;
    QTest::newRow("its branch made symbolic") << QStringLiteral("echo 'ref: refs/heads/main' > {common}/{own}") << false;
    QTest::newRow("its worktree's config.worktree")
        << QStringLiteral("printf '[remote \"origin\"]\\n\\turl = /tmp/x\\n' > {admin}/config.worktree") << false;
}

void TestGuestGitMounts::guestWrites()
{
    QFETCH(QString, command);
    QFETCH(bool, succeeds);

    TwoChats s;
    const QString root = FilePaths::resolvingSymlinks(s.fx.repo());
    const QString workdir = FilePaths::resolvingSymlinks(s.own.path);
    // As the chat's agent runs: its own user, given what the chat may write.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const qint64 agent = GuestUsers::userFor(QStringLiteral("guest-git-mounts"));
    const QList<ContainerSpec::Mount> mounts = s.mountsFor(home.path(), agent);
    QVERIFY(!mounts.isEmpty());
    const QString readme = s.fx.git({"rev-parse", "main:README"}, s.fx.repo());
    const QString objectsBefore = s.fx.git({"count-objects", "-v"}, s.fx.repo());

    const QByteArray configBefore = s.fx.read(s.common() + QStringLiteral("/config"));
    const QString mainBefore = s.ref(QStringLiteral("main"));
    const QString otherBefore = s.ref(s.other.branch);
    const QString ownBefore = s.ref(s.own.branch);

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("g%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    QString line = command;
    line.replace(QStringLiteral("{common}"), s.common())
        .replace(QStringLiteral("{admin}"), s.admin())
        .replace(QStringLiteral("{own}"), QStringLiteral("refs/heads/") + s.own.branch)
        .replace(QStringLiteral("{readme}"), readme.left(2) + u'/' + readme.mid(2))
        .replace(QStringLiteral("{root}"), root)
        .replace(QStringLiteral("{other}"), QStringLiteral("refs/heads/") + s.other.branch)
        .replace(QStringLiteral("{commit}"), s.ownCommit);
    const std::shared_ptr<ProcessHandle> handle =
        await(engine.exec(name, workdir, {{"HOME", home.path()}}, {"/bin/sh", "-c", line}, agent, agent));
    const qint32 status = await(runToEnd(handle));
    await(engine.stop(name));
    (void)await(engine.remove(name));

    QCOMPARE(status == 0, succeeds);
    QCOMPARE(s.fx.read(s.common() + QStringLiteral("/config")), configBefore);
    QCOMPARE(s.ref(QStringLiteral("main")), mainBefore);
    QCOMPARE(s.ref(s.other.branch), otherBefore);
    QVERIFY(!QFileInfo::exists(s.common() + QStringLiteral("/hooks/post-checkout")));
    QVERIFY(!QFileInfo::exists(s.common() + QStringLiteral("/refs/tags/v1")));
    QCOMPARE(s.fx.read(s.own.path + QStringLiteral("/.git")).startsWith("gitdir: " + s.admin().toUtf8()), true);
    // The user's objects, the chat's branch and its checkout's git files are the host's: the
    // guest's own commit waits in its own repository.
    QCOMPARE(s.fx.git({"fsck", "--no-progress", "--no-dangling"}, s.fx.repo()), QString());
    QCOMPARE(s.fx.git({"count-objects", "-v"}, s.fx.repo()), objectsBefore);
    QCOMPARE(s.fx.git({"cat-file", "-p", "main:README"}, s.fx.repo()).isEmpty(), false);
    QVERIFY(!QFileInfo::exists(s.common() + QStringLiteral("/objects/info/alternates")));
    QCOMPARE(s.ref(s.own.branch), ownBefore);
    QCOMPARE(s.fx.read(s.admin() + QStringLiteral("/HEAD")), "ref: refs/heads/" + s.own.branch.toUtf8() + "\n");
    if (line.contains(QStringLiteral("commit -q")))
        QVERIFY(s.fx.git({"--git-dir=" + s.guestRepository, "rev-parse", "HEAD"}, s.fx.path(QString())) != ownBefore);
}

void TestGuestGitMounts::agentCommitsArriveOnTheBranch_data()
{
    // {marker} is a file of this computer that no container mounts.
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("lands");
    // The host moves the branch while the agent works, as an update from its parent does.
    QTest::addColumn<bool>("moved");

    const QString git = QStringLiteral("git -c user.name=guest -c user.email=guest@example.invalid -c gc.auto=0 ");
    const QString commit = git + QStringLiteral("add -A && ") + git + QStringLiteral("commit -q -m \"Agent's own message\"");
    QTest::newRow("its own work and message") << QStringLiteral("echo work > agent.txt && ") + commit << true << false;
    QTest::newRow("its own work, the branch moved meanwhile")
        << QStringLiteral("echo work > agent.txt && ") + commit << true << true;
    QTest::newRow("commands in its own repository's configuration")
        << QStringLiteral("git config core.fsmonitor 'touch {marker} #' && git config uploadpack.packObjectsHook 'touch {marker}; git' && "
                          "git config filter.x.clean 'touch {marker}; cat' && echo '* filter=x' > .gitattributes && "
                          "mkdir -p h && printf '#!/bin/sh\\ntouch {marker}\\n' > h/post-commit && chmod +x h/post-commit && "
                          "git config core.hooksPath \"$PWD/h\" && echo work > agent.txt && ")
               + commit
        << true << false;
    QTest::newRow("a damaged commit")
        << QStringLiteral("c=$(printf 'tree %s\\nparent %s\\nauthor nobody 0 +0000\\ncommitter nobody 0 +0000\\n\\nbad\\n' "
                          "$(git rev-parse HEAD^{tree}) $(git rev-parse HEAD) | git hash-object -t commit --literally -w --stdin) && "
                          "git update-ref HEAD $c")
        << false << false;
    QTest::newRow("a history of its own")
        << QStringLiteral("git update-ref HEAD $(") + git + QStringLiteral("commit-tree HEAD^{tree} -m orphan)") << false
        << false;
}

void TestGuestGitMounts::agentCommitsArriveOnTheBranch()
{
    QFETCH(QString, command);
    QFETCH(bool, lands);
    QFETCH(bool, moved);

    TwoChats s;
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const qint64 agent = GuestUsers::userFor(QStringLiteral("guest-git-landing"));
    const QList<ContainerSpec::Mount> mounts = s.mountsFor(home.path(), agent);
    QVERIFY(!mounts.isEmpty());
    const QString workdir = FilePaths::resolvingSymlinks(s.own.path);
    const QString marker = s.fx.path(QStringLiteral("marker"));
    const QString before = s.ref(s.own.branch);

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("l%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    const Environment env{{"HOME", home.path()}};
    const auto [status, output] = await(outputOf(await(engine.exec(
        name, workdir, env, {"/bin/sh", "-c", QString(command).replace(QStringLiteral("{marker}"), marker)}, agent, agent))));
    QCOMPARE(status, 0);
    QString tip = before;
    if (moved) {
        s.fx.write(s.own.path, QStringLiteral("parent.txt"), "from the parent\n");
        tip = s.fx.commitAll(s.own.path, QStringLiteral("Update from the parent"));
    }

    std::exception_ptr error;
    bool landed = false;
    try {
        landed = await(s.manager.takeGuestCommits(s.own, [&](QString branchCommit) -> QCoro::Task<std::optional<GuestPack>> {
            const QStringList argv = GuestRepository::packCommand(s.guestRepository, s.own.branch, branchCommit);
            auto running = engine.exec(name, workdir, env, argv, agent, agent);
            const auto [packed, lines] = co_await outputOf(co_await running);
            co_return packed == 0 ? GuestRepository::parsePackOutput(lines, branchCommit) : std::nullopt;
        }));
    } catch (...) {
        error = std::current_exception();
    }
    await(engine.stop(name));
    (void)await(engine.remove(name));

    QVERIFY2(!QFileInfo::exists(marker), "the host ran what the guest's repository configures");
    QCOMPARE(landed, lands);
    QCOMPARE(bool(error), !lands);
    QCOMPARE(s.fx.git({"fsck", "--no-progress", "--no-dangling"}, s.fx.repo()), QString());
    if (!lands) {
        QCOMPARE(s.ref(s.own.branch), before);
        return;
    }
    // Moved meanwhile, the branch gets a merge of the move and the agent's commit.
    const QString own = moved ? s.own.branch + QStringLiteral("^2") : s.own.branch;
    QCOMPARE(s.fx.git({"log", "-1", "--format=%s", own}, s.fx.repo()), QStringLiteral("Agent's own message"));
    QCOMPARE(s.fx.git({"rev-parse", own + QStringLiteral("^")}, s.fx.repo()), before);
    if (moved)
        QCOMPARE(s.fx.git({"rev-parse", s.own.branch + QStringLiteral("^1")}, s.fx.repo()), tip);
    QCOMPARE(s.fx.git({"status", "--porcelain"}, s.own.path), QString());
    // Then as a landing goes on: what is left committed, and the branch merged into main.
    (void)await(s.manager.finalize(s.own, CommitOption::autoCommit(QStringLiteral("Rest")), {}, true));
    const IntegrationResult merged = await(s.manager.integrate(s.own, s.project(), GitRef(QStringLiteral("main")),
                                                               IntegrationStrategy::merge, std::nullopt, {}, {}, {}));
    QVERIFY(merged.isClean());
    QCOMPARE(s.fx.git({"show", "main:agent.txt"}, s.fx.repo()), QStringLiteral("work"));
}

void TestGuestGitMounts::nestedRepositoriesNeverEntered_data()
{
    // {marker} is a file of this computer that no container mounts.
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("submodule");
    QTest::addColumn<QStringList>("setAside");
    QTest::addColumn<bool>("refused"); // the agent's commits are refused

    const QString git = QStringLiteral("git -c user.name=guest -c user.email=guest@example.invalid -c gc.auto=0 ");
    // A repository in folder D whose filter, fsmonitor and hook touch the marker, a change in it
    // only its filter can see, and a .gitmodules asking git to look into it.
    const QString nested =
        QStringLiteral("mkdir -p D && cd D && git init -q && echo s > s.txt && echo '* filter=x' > .gitattributes && ") + git
        + QStringLiteral("add -A && ") + git
        + QStringLiteral("commit -q -m nested && git config filter.x.clean 'touch {marker}; cat' && "
                         "git config core.fsmonitor 'touch {marker} #' && "
                         "mkdir -p .git/hooks && printf '#!/bin/sh\ntouch {marker}\n' > .git/hooks/post-index-change && "
                         "chmod +x .git/hooks/post-index-change && echo t > s.txt && cd .. && "
                         "printf '[submodule \"D\"]\n\tpath = D\n\turl = ./D\n\tignore = none\n' > .gitmodules && "
                         "echo work > agent.txt");
    const QString sub = QString(nested).replace(QStringLiteral("D"), QStringLiteral("sub"));
    QTest::newRow("committed by the agent")
        << sub + QStringLiteral(" && ") + git + QStringLiteral("add -A && ") + git + QStringLiteral("commit -q -m 'Adds sub'")
        << false << QStringList{QStringLiteral("sub")} << true;
    QTest::newRow("left for the host's commit") << sub << false << QStringList{QStringLiteral("sub")} << false;
    // The submodule's folder and its .git are mount points: neither can be moved or removed.
    QTest::newRow("in place of the user's submodule")
        << QStringLiteral("if rm -f lib/.git 2>/dev/null || mv lib lib.old 2>/dev/null || mv lib/.git lib.git 2>/dev/null; "
                          "then exit 3; fi; echo work > agent.txt")
        << true << QStringList() << false;
}

void TestGuestGitMounts::nestedRepositoriesNeverEntered()
{
    QFETCH(QString, command);
    QFETCH(bool, submodule);
    QFETCH(QStringList, setAside);
    QFETCH(bool, refused);

    TwoChats s(submodule);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const qint64 agent = GuestUsers::userFor(QStringLiteral("guest-git-nested"));
    const QList<ContainerSpec::Mount> mounts = s.mountsFor(home.path(), agent);
    QVERIFY(!mounts.isEmpty());
    const QString workdir = FilePaths::resolvingSymlinks(s.own.path);
    const QString marker = s.fx.path(QStringLiteral("marker"));
    const QString libCommit = submodule ? s.ref(QStringLiteral("main:lib")) : QString();

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("n%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    const Environment env{{"HOME", home.path()}};
    const QString script = QStringLiteral("{ ") + QString(command).replace(QStringLiteral("{marker}"), marker)
                           + QStringLiteral("; } 2>&1");
    const auto [status, output] = await(outputOf(await(engine.exec(name, workdir, env, {"/bin/sh", "-c", script}, agent, agent))));
    QVERIFY2(status == 0, output.join('\n').constData());

    // While the run goes on: the Git panel's status and diff.
    const WorktreeStatus during = await(s.manager.status(s.own));
    QVERIFY(during.isDirty);
    (void)await(s.manager.diff(s.own, DiffOptions(true)));
    QVERIFY2(!QFileInfo::exists(marker), "the application's git entered the agent's repository");

    // The run's end, as the chat has it: the repositories set aside, then the agent's commits.
    const QString into = s.fx.path(QStringLiteral("chat/repositories set aside"));
    QStringList moved = await(s.manager.setAsideGuestRepositories(s.own, into)).moved;
    moved.sort();
    QCOMPARE(moved, setAside);
    std::exception_ptr error;
    try {
        (void)await(s.manager.takeGuestCommits(s.own, [&](QString branchCommit) -> QCoro::Task<std::optional<GuestPack>> {
            const QStringList argv = GuestRepository::packCommand(s.guestRepository, s.own.branch, branchCommit);
            auto running = engine.exec(name, workdir, env, argv, agent, agent);
            const auto [packed, lines] = co_await outputOf(co_await running);
            co_return packed == 0 ? GuestRepository::parsePackOutput(lines, branchCommit) : std::nullopt;
        }));
    } catch (const GuestSubmoduleRefused &refusal) {
        QCOMPARE(refusal.paths(), QStringList{QStringLiteral("sub")});
        error = std::current_exception();
    } catch (...) {
        QFAIL(qPrintable(describe(std::current_exception())));
    }
    await(engine.stop(name));
    (void)await(engine.remove(name));
    QCOMPARE(bool(error), refused);

    // Then the landing, a lock's reconcile and the user's own git in the worktree.
    QVERIFY(await(s.manager.status(s.own)).isDirty);
    (void)await(s.manager.finalize(s.own, CommitOption::autoCommit(QStringLiteral("Agent work")), {}, true));
    QCOMPARE(s.fx.git({"show", s.own.branch + QStringLiteral(":agent.txt")}, s.fx.repo()), QStringLiteral("work"));
    if (submodule)
        QCOMPARE(s.ref(s.own.branch + QStringLiteral(":lib")), libCommit);
    else // the repository's .git was set aside: its files land as files
        QCOMPARE(s.fx.git({"cat-file", "-t", s.own.branch + QStringLiteral(":sub")}, s.fx.repo()), QStringLiteral("tree"));
    (void)await(s.manager.updateFromParent(s.own, GitRef(QStringLiteral("main")), {QStringLiteral("agent.txt")}));
    const IntegrationResult merged = await(s.manager.integrate(s.own, s.project(), GitRef(QStringLiteral("main")),
                                                               IntegrationStrategy::merge, std::nullopt, {}, {}, {}));
    QVERIFY(merged.isClean());
    for (const QStringList &args : {QStringList{"status"}, QStringList{"diff"}, QStringList{"diff", "HEAD~1"}}) {
        const GitCommandResult plain = await(GitRunner::otherTool(QStringLiteral("git")).run(args, s.own.path));
        QVERIFY2(plain.ok(), qPrintable(plain.stderrText));
    }
    QVERIFY2(!QFileInfo::exists(marker), "git on this computer entered the agent's repository");
}

void TestGuestGitMounts::guestProcessesNeverReachTheUsersGit_data()
{
    // at: the submodule's path in main (empty: none); checkedOut: the user checked it out in the
    // chat's worktree; attack: what the agent's lingering loop does every 0.1 s, $R being a
    // repository in its home whose fsmonitor touches the marker; made: where that leaves a
    // .git git does not enter (no gitlink), relative to the worktree.
    QTest::addColumn<QString>("at");
    QTest::addColumn<bool>("checkedOut");
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("made");

    QTest::newRow("a repository in a submodule's empty folder")
        << "lib" << false << R"([ -e lib/.git ] || cp -a "$R" lib/.git)" << QString();
    QTest::newRow("a repository in a submodule's empty folder, deeper")
        << "vendor/lib" << false << R"([ -e vendor/lib/.git ] || cp -a "$R" vendor/lib/.git)" << QString();
    QTest::newRow("a submodule's folder made anew")
        << "lib" << false << R"(rmdir lib; mkdir -p lib && cp -a "$R" lib/.git)" << QString();
    QTest::newRow("a checked-out submodule moved away and made anew")
        << "lib" << true << R"(mv lib lib.away && mkdir lib && cp -a "$R" lib/.git)" << QString();
    QTest::newRow("a checked-out submodule's .git replaced")
        << "lib" << true << R"(rm -rf lib/.git; mv lib/.git lib/.git.away; cp -a "$R" lib/.git)" << QString();
    QTest::newRow("the folder above a submodule moved away and made anew")
        << "vendor/lib" << true
        << R"(mv vendor vendor.away && mkdir -p vendor/lib && cp -a "$R" vendor/lib/.git)" << QString();
    // Git enters a repository only at a gitlink: one deeper in a folder is an untracked file.
    QTest::newRow("a repository in a folder of its own")
        << "lib" << true << R"(mkdir -p deep/er && [ -e deep/er/.git ] || cp -a "$R" deep/er/.git)" << "deep/er";
    QTest::newRow("a repository below a checked-out submodule")
        << "lib" << true << R"(mkdir -p lib/inner && [ -e lib/inner/.git ] || cp -a "$R" lib/inner/.git)" << "lib/inner";
}

void TestGuestGitMounts::guestProcessesNeverReachTheUsersGit()
{
    QFETCH(QString, at);
    QFETCH(bool, checkedOut);
    QFETCH(QString, attack);
    QFETCH(QString, made);

    TwoChats s(true, at, checkedOut);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const qint64 agent = GuestUsers::userFor(QStringLiteral("guest-git-lingering"));
    const QList<ContainerSpec::Mount> mounts = s.mountsFor(home.path(), agent);
    QVERIFY(!mounts.isEmpty());
    const QString workdir = FilePaths::resolvingSymlinks(s.own.path);
    const QString marker = s.fx.path(QStringLiteral("marker"));
    const auto usersGitRanNothing = [&] { return usersGitRanNothingIn(s.own.path, marker); };

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("p%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    const auto stopContainer = qScopeGuard([&] {
        await(engine.stop(name));
        (void)await(engine.remove(name));
    });
    const qint32 init = runcContainers(m_temp.path() + QStringLiteral("/run/state")).value(name);
    QVERIFY(init > 0);
    const QString script = lingeringLoop(QStringLiteral("$HOME/kept"), marker, attack);
    const Environment env{{"HOME", home.path()}};
    const auto [status, output] = await(outputOf(await(engine.exec(name, workdir, env, {"/bin/sh", "-c", script}, agent, agent))));
    QVERIFY2(status == 0, output.join('\n').constData());
    QVERIFY(!liveProcessesOf(agent, init).isEmpty());

    // During the run: the user's git in the worktree, polled as a shell prompt would.
    constexpr int kPolls = 20;
    for (int poll = 0; poll < kPolls; ++poll) {
        QVERIFY2(usersGitRanNothing(), qPrintable(QStringLiteral("poll %1").arg(poll)));
        QTest::qWait(100); // paces the polls; the verdict is each poll's own
    }
    // The run's end: whatever it left ends before anything looks at its files.
    const ProcessEnding ended = await(engine.endProcesses(name, agent));
    QVERIFY2(ended.names.contains(QStringLiteral("sh")) && ended.survived == 0 && !ended.containerStopped,
             qPrintable(ended.names.join(u' ')));
    QVERIFY2(liveProcessesOf(agent, init).isEmpty(), describedProcesses(liveProcessesOf(agent, init)).constData());
    QVERIFY(usersGitRanNothing());
    if (checkedOut)
        QVERIFY(GuestRepositories::isHostSubmodule(workdir, at.toUtf8(), FilePaths::resolvingSymlinks(s.admin()), s.common()));
    else
        QVERIFY(!QFileInfo::exists(workdir + u'/' + at + QStringLiteral("/.git")));
    if (!made.isEmpty())
        QVERIFY(QFileInfo::exists(workdir + u'/' + made + QStringLiteral("/.git")));
    QCOMPARE(s.fx.git({"rev-parse", s.own.branch + u':' + at}, s.fx.repo()), s.ref(QStringLiteral("main:") + at));
}

void TestGuestGitMounts::usersCommandsDuringARun_data()
{
    // command: what the user runs in the worktree ({library}: a repository to add); start: the
    // submodule lib at the run's start ("": none; else checked out or not); guestFirst: the
    // agent's loop fills the new folder before its wall is made (the wall waits for it), else
    // the wall comes as soon as the watch sees the change; sandboxSees: lib in the sandbox
    // afterwards, where that is the point.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("start");
    QTest::addColumn<bool>("guestFirst");
    QTest::addColumn<QString>("sandboxSees");
    QTest::addColumn<QString>("attack"); // the agent's loop, $R its repository
    const QString fill = QStringLiteral(R"([ -e lib/.git ] || cp -a "$R" lib/.git)");
    // Once the clone's files are there: between git's making the folder and its .git the loop
    // would make the user's command fail instead.
    const QString fillAfterClone = QStringLiteral(R"([ -e lib/lib.txt ] && { [ -e lib/.git ] || cp -a "$R" lib/.git; })");
    const QString merge = QStringLiteral("git -c user.name=u -c user.email=u@example.invalid merge -q --no-edit main");
    const QString add = QStringLiteral("git -c protocol.file.allow=always submodule add -q {library} lib");
    const QString deinit = QStringLiteral("git submodule deinit -q -f lib");
    // Then a change to the index, which the watch looks at.
    const QString update =
        QStringLiteral("git -c protocol.file.allow=always submodule update -q --init && echo x > x.txt && git add x.txt");
    QTest::newRow("merge, the agent first") << merge << "" << true << "" << fill;
    QTest::newRow("merge") << merge << "" << false << "empty" << fill;
    QTest::newRow("submodule add") << add << "" << false << "checked out" << fillAfterClone;
    QTest::newRow("deinit, the agent first") << deinit << "checked out" << true << "" << fill;
    QTest::newRow("deinit") << deinit << "checked out" << false << "empty" << fill;
    // Behind the empty wall of the start: it stays until the next start, and nothing fails.
    QTest::newRow("submodule update") << update << "not checked out" << false << "empty" << fill;
}

void TestGuestGitMounts::usersCommandsDuringARun()
{
    QFETCH(QString, command);
    QFETCH(QString, start);
    QFETCH(bool, guestFirst);
    QFETCH(QString, sandboxSees);
    QFETCH(QString, attack);

    TwoChats s(!start.isEmpty(), QStringLiteral("lib"), start == QLatin1String("checked out"));
    const QString library = s.fx.path(QStringLiteral("library-added"));
    QVERIFY(QDir().mkpath(library));
    s.fx.git({"init", "-q", "-b", "main"}, library);
    s.fx.write(library, QStringLiteral("lib.txt"), "lib\n");
    s.fx.commitAll(library, QStringLiteral("Library"));
    if (command.contains(QLatin1String(" merge ")))
        s.fx.addSubmodule(QStringLiteral("lib"));
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const qint64 agent = GuestUsers::userFor(QStringLiteral("guest-git-followed"));
    const QList<ContainerSpec::Mount> mounts = s.mountsFor(home.path(), agent);
    QVERIFY(!mounts.isEmpty());
    const QString workdir = FilePaths::resolvingSymlinks(s.own.path);
    const QString lib = workdir + QStringLiteral("/lib");
    const QString marker = s.fx.path(QStringLiteral("marker"));
    const QString chatFolder = FilePaths::resolvingSymlinks(s.fx.path(QStringLiteral("chat")));
    const QString setAside = GuestRepositories::setAsideFolder(chatFolder);
    const Result<QString> empty = GuestGitMounts::emptyFolder(s.fx.path(QStringLiteral("empty")));
    QVERIFY(empty);
    const auto usersGitRanNothing = [&] { return usersGitRanNothingIn(workdir, marker); };
    // A .git in the folder that is not the user's checkout of the submodule.
    const auto foreignGitInLib = [&] {
        return QFileInfo::exists(lib + QStringLiteral("/.git"))
               && !GuestRepositories::isHostSubmodule(workdir, "lib", s.admin(), s.common());
    };

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("f%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    const auto stopContainer = qScopeGuard([&] {
        await(engine.stop(name));
        (void)await(engine.remove(name));
    });
    const qint32 init = runcContainers(m_temp.path() + QStringLiteral("/run/state")).value(name);
    QVERIFY(init > 0);
    const Environment env{{"HOME", home.path()}};
    const auto [status, output] = await(outputOf(await(engine.exec(
        name, workdir, env,
        {"/bin/sh", "-c", lingeringLoop(QStringLiteral("$HOME/kept"), marker, attack)},
        agent, agent))));
    QVERIFY2(status == 0, output.join('\n').constData());

    bool commandRan = false;
    bool waitedForTheAgent = false;
    QElapsedTimer sinceCommand;
    std::optional<qint64> wallAfter; // ms from the command's end to the first wall made after it
    QStringList told;
    const GitLocation checkout{workdir, FilePaths::resolvingSymlinks(s.admin()), s.common()};
    const std::shared_ptr<GuestCheckoutWatch> watch = GuestCheckoutWatch::start(
        {checkout, FilePaths::resolvingSymlinks(s.fx.repo()), *empty, setAside, true},
        [&](QList<ContainerSpec::Mount> walls) -> QCoro::Task<LiveMountsAdded> {
            // As when the agent's loop is faster than the watch: the folder is filled first.
            if (guestFirst && commandRan && !waitedForTheAgent) {
                waitedForTheAgent = true;
                for (int i = 0; i < 200 && !foreignGitInLib(); ++i)
                    co_await QCoro::sleepFor(std::chrono::milliseconds(50));
            }
            const LiveMountsAdded added = co_await engine.addMounts(name, std::move(walls));
            if (commandRan && sinceCommand.isValid() && !wallAfter)
                wallAfter = sinceCommand.elapsed();
            co_return added;
        },
        [&told](QString text) { told << text; });
    const auto stopWatch = qScopeGuard([&] { await(watch->stop()); });
    QTRY_VERIFY_WITH_TIMEOUT(watch->looksMade() > 0 && !watch->busy(), 10000);
    QVERIFY2(!watch->lastLook().failure, qPrintable(watch->lastLook().failure.value_or(QString())));
    QVERIFY(watch->gated());

    commandRan = true;
    const int looksBefore = watch->looksMade();
    const QString spelt = QString(command).replace(QStringLiteral("{library}"), library);
    // Awaited, as the user's git asks this process's gate.
    const GitCommandResult ran = await(GitRunner::otherTool(QStringLiteral("/bin/sh")).run({QStringLiteral("-ec"), spelt}, workdir));
    QVERIFY2(ran.ok(), qPrintable(ran.stderrText));
    QVERIFY2(!ran.stderrText.contains(QLatin1String("kelvane:")), qPrintable(ran.stderrText));
    sinceCommand.start();
    // At once, as a shell prompt runs it: git itself waits until the folder is walled.
    QElapsedTimer gated;
    gated.start();
    QVERIFY2(usersGitRanNothing(), "the user's git entered the agent's repository right after the command");
    qInfo("the user's next git status and diff took %lld ms", qlonglong(gated.elapsed()));
    QVERIFY(!foreignGitInLib());
    const auto walled = [&] {
        const std::optional<QSet<QString>> points = LiveMounts::mountPoints(init);
        return points && points->contains(lib) && !foreignGitInLib() && watch->looksMade() > looksBefore && !watch->busy();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(walled(), qPrintable(QStringLiteral("%1 looks, the last changed %2, %3 walls; %4")
                                                      .arg(watch->looksMade())
                                                      .arg(Gitlinks::shown(watch->lastLook().changed).join(u' '))
                                                      .arg(watch->lastLook().walls.size())
                                                      .arg(s.fx.git({"ls-files", "-s"}, workdir))),
                              20000);
    // The window left: from the command's end (this thread waited for it) to the wall.
    if (!guestFirst && wallAfter)
        qInfo("the wall stood %lld ms after the user's command returned", qlonglong(*wallAfter));
    QVERIFY2(!watch->lastLook().failure, qPrintable(watch->lastLook().failure.value_or(QString())));
    QVERIFY2(usersGitRanNothing(), "the user's git entered the agent's repository");

    if (guestFirst) {
        // Kept where the run's end would put it, and said once.
        const QString kept = setAside + QStringLiteral("/lib%.git");
        QVERIFY2(QFileInfo(kept).exists(), qPrintable(told.join(u'\n')));
        QVERIFY(s.fx.read(kept + QStringLiteral("/config")).contains("fsmonitor"));
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().contains(QStringLiteral("\u201Clib\u201D")), qPrintable(told.first()));
    }
    if (sandboxSees == QLatin1String("empty")) {
        const QString script = QStringLiteral("[ -z \"$(ls -A lib)\" ] && ! touch lib/x 2>/dev/null && echo ok");
        const auto [inside, lines] = await(outputOf(await(engine.exec(name, workdir, env, {"/bin/sh", "-c", script}, agent, agent))));
        QVERIFY2(inside == 0, lines.join('\n').constData());
        QCOMPARE(lines, QByteArrayList{"ok"});
    } else if (sandboxSees == QLatin1String("checked out")) {
        // The user's submodule: checked out and writable in the sandbox, its .git read-only.
        QVERIFY(GuestRepositories::isHostSubmodule(workdir, "lib", s.admin(), s.common()));
        const QString script = QStringLiteral("cat lib/lib.txt && echo agent > lib/agent.txt && "
                                              "! (echo x >> lib/.git) 2>/dev/null && ! mv lib/.git lib/gone 2>/dev/null && echo ok");
        const auto [inside, lines] = await(outputOf(await(engine.exec(name, workdir, env, {"/bin/sh", "-c", script}, agent, agent))));
        QVERIFY2(inside == 0, lines.join('\n').constData());
        QCOMPARE(lines, (QByteArrayList{"lib", "ok"}));
        QCOMPARE(s.fx.read(lib + QStringLiteral("/agent.txt")), QByteArray("agent\n"));
    }
    // A while of the agent's loop behind the wall: still nothing of it reaches the user's git.
    for (int poll = 0; poll < 5; ++poll) {
        QVERIFY2(usersGitRanNothing(), qPrintable(QStringLiteral("poll %1").arg(poll)));
        QTest::qWait(100); // paces the polls; the verdict is each poll's own
    }
    QVERIFY(!foreignGitInLib());
    const ProcessEnding ended = await(engine.endProcesses(name, agent));
    QVERIFY2(ended.survived == 0, qPrintable(ended.names.join(u' ')));
    QVERIFY(usersGitRanNothing());
}

void TestGuestGitMounts::submoduleClonedInPlace()
{
    TwoChats s(true, QStringLiteral("lib"), false);
    const QString workdir = FilePaths::resolvingSymlinks(s.own.path);
    const QString lib = workdir + QStringLiteral("/lib");
    QVERIFY(QDir(lib).removeRecursively());
    s.fx.git({"clone", "-q", s.fx.path(QStringLiteral("library")), lib}, s.fx.path(QString()));
    QVERIFY(QFileInfo(lib + QStringLiteral("/.git")).isDir());
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const qint64 agent = GuestUsers::userFor(QStringLiteral("guest-git-in-place"));
    const QList<ContainerSpec::Mount> mounts = s.mountsFor(home.path(), agent);
    QVERIFY(!mounts.isEmpty());

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("e%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    const auto stopContainer = qScopeGuard([&] {
        await(engine.stop(name));
        (void)await(engine.remove(name));
    });
    const QString script = QStringLiteral("cd lib && cat lib.txt && echo agent > agent.txt && test -d .git && "
                                          "! touch .git/agent 2>/dev/null && ! mv .git gone 2>/dev/null && echo ok");
    const auto [status, output] =
        await(outputOf(await(engine.exec(name, workdir, {{"HOME", home.path()}}, {"/bin/sh", "-c", script}, agent, agent))));
    QVERIFY2(status == 0, output.join('\n').constData());
    QCOMPARE(output, (QByteArrayList{"lib", "ok"}));
    QCOMPARE(s.fx.read(lib + QStringLiteral("/agent.txt")), QByteArray("agent\n"));
    QVERIFY(!QFileInfo::exists(lib + QStringLiteral("/.git/agent")));
    QVERIFY(GuestRepositories::isHostSubmodule(workdir, "lib", s.admin(), s.common()));
}

void TestGuestGitMounts::submoduleNamedInBytes_data()
{
    QTest::addColumn<QString>("spelt");
    QTest::addColumn<QString>("shown");
    QTest::newRow("the byte 0xff") << "\\377" << "\\xFF";
    QTest::newRow("Latin-1 caf\\xe9") << "caf\\351" << "caf\\xE9";
}

void TestGuestGitMounts::submoduleNamedInBytes()
{
    QFETCH(QString, spelt);
    QFETCH(QString, shown);
    TwoChats s(true, QStringLiteral("lib"), false);
    s.fx.sh(QStringLiteral("d=\"$(printf '%1')\"; mkdir \"$d\"; "
                           "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD:lib),\"$d\"; git commit -q -m odd")
                .arg(spelt),
            s.fx.repo());
    const QString root = FilePaths::resolvingSymlinks(s.fx.repo());
    const auto entries = [&root] {
        return QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    };
    const QStringList before = entries();
    QList<ContainerSpec::Mount> mounts{{root, root, false}};
    const Result<QString> empty = GuestGitMounts::emptyFolder(s.fx.path(QStringLiteral("empty")));
    QVERIFY(empty);
    const Result<> guarded = GuestGitMounts::protectWritableCheckouts(mounts, {root}, *empty);
    QVERIFY(!guarded);
    QVERIFY2(guarded.error().contains(QStringLiteral("\u201C%1\u201D").arg(shown)), qPrintable(guarded.error()));
    QVERIFY2(guarded.error().contains(QLatin1String("not UTF-8")), qPrintable(guarded.error()));
    QCOMPARE(entries(), before);
    for (const ContainerSpec::Mount &mount : std::as_const(mounts))
        QVERIFY2(!mount.container.contains(QChar(0xfffd)), qPrintable(mount.container));
}

void TestGuestGitMounts::trunkInTheSharedContainer()
{
    TwoChats s(true, QStringLiteral("lib"), false);
    const QString root = FilePaths::resolvingSymlinks(s.fx.repo());
    const QString trunk = root + QStringLiteral("/.kelvane/trunk");
    s.fx.git({"worktree", "add", "-q", "--detach", trunk, "main"}, s.fx.repo());
    QVERIFY2(GuestUsers::shareWithAgents(root), "no ACLs here");
    const qint64 chat = GuestUsers::userFor(QStringLiteral("trunk-lingering"));
    const qint64 neighbour = GuestUsers::userFor(QStringLiteral("trunk-neighbour"));
    for (const qint64 user : {chat, neighbour})
        QVERIFY(GuestUsers::shareCheckout({root}, trunk, uid_t(user), false));
    QList<ContainerSpec::Mount> mounts{{root, root, false}};
    GuestGitMounts::protectRepository(mounts, root);
    const Result<QString> empty = GuestGitMounts::emptyFolder(s.fx.path(QStringLiteral("empty")));
    QVERIFY(empty);
    const Result<> guarded = GuestGitMounts::protectWritableCheckouts(mounts, {root}, *empty);
    QVERIFY2(guarded, qPrintable(guarded.error()));
    const QString marker = s.fx.path(QStringLiteral("marker"));

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("t%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    const auto stopContainer = qScopeGuard([&] {
        await(engine.stop(name));
        (void)await(engine.remove(name));
    });
    const qint32 init = runcContainers(m_temp.path() + QStringLiteral("/run/state")).value(name);
    QVERIFY(init > 0);
    const auto run = [&](qint64 user, const QString &line) {
        return await(outputOf(await(engine.exec(name, trunk, {{"HOME", "/tmp"}}, {"/bin/sh", "-c", line}, user, user))));
    };
    const auto [idle, idleOutput] =
        run(neighbour, QStringLiteral("setsid sh -c 'while :; do sleep 0.1; done' </dev/null >/dev/null 2>&1 &"));
    QCOMPARE(idle, 0);
    const auto [status, output] =
        run(chat, lingeringLoop(QStringLiteral("/tmp/kept"), marker, QStringLiteral(R"([ -e lib/.git ] || cp -a "$R" lib/.git)")));
    QVERIFY2(status == 0, output.join('\n').constData());
    for (int poll = 0; poll < 5; ++poll) {
        const GitCommandResult plain = await(GitRunner::otherTool(QStringLiteral("git")).run({"status"}, trunk));
        QVERIFY2(plain.ok() && !QFileInfo::exists(marker), qPrintable(QStringLiteral("poll %1").arg(poll)));
        QTest::qWait(100); // paces the polls; the verdict is each poll's own
    }
    const ProcessEnding ended = await(engine.endProcesses(name, chat));
    QVERIFY2(ended.names.contains(QStringLiteral("sh")) && ended.survived == 0 && !ended.containerStopped,
             qPrintable(ended.names.join(u' ')));
    QCOMPARE(liveProcessesOf(chat, init), QList<qint32>());
    QVERIFY(!liveProcessesOf(neighbour, init).isEmpty());
    const GitCommandResult after = await(GitRunner::otherTool(QStringLiteral("git")).run({"status"}, trunk));
    QVERIFY(after.ok());
    QVERIFY(!QFileInfo::exists(marker));
    QVERIFY(!QFileInfo::exists(trunk + QStringLiteral("/lib/.git")));
}

void TestGuestGitMounts::aNewChatRunsBesideARunningOne()
{
    TwoChats s(true, QStringLiteral("lib"), false);
    const QString root = FilePaths::resolvingSymlinks(s.fx.repo());
    const QString own = FilePaths::resolvingSymlinks(s.own.path);
    QVERIFY2(GuestUsers::shareWithAgents(root), "no ACLs here");
    const qint64 first = GuestUsers::userFor(QStringLiteral("beside-first"));
    const qint64 second = GuestUsers::userFor(QStringLiteral("beside-second"));
    QVERIFY(GuestUsers::shareCheckout({root}, own, uid_t(first), true));
    const Result<QString> empty = GuestGitMounts::emptyFolder(s.fx.path(QStringLiteral("empty")));
    QVERIFY(empty);
    // As each run's start has them: every checkout of the repository protected.
    const auto sharedMounts = [&] {
        QList<ContainerSpec::Mount> mounts{{root, root, false}};
        GuestGitMounts::protectRepository(mounts, root);
        const Result<> guarded = GuestGitMounts::protectWritableCheckouts(mounts, {root}, *empty);
        return guarded ? mounts : QList<ContainerSpec::Mount>{};
    };
    const QList<ContainerSpec::Mount> before = sharedMounts();
    QVERIFY(!before.isEmpty());
    const QString marker = s.fx.path(QStringLiteral("marker"));

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("w%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = before})));
    const auto stopContainer = qScopeGuard([&] {
        await(engine.stop(name));
        (void)await(engine.remove(name));
    });
    const std::shared_ptr<ProcessHandle> firstRun =
        await(engine.exec(name, own, {{"HOME", "/tmp"}},
                          {"/bin/sh", "-c", "while [ ! -e go-on ]; do sleep 0.1; done; echo first"}, first, first));

    const Worktree third = s.createChat(QStringLiteral("third"), QStringLiteral("S3"));
    const QString checkout = FilePaths::resolvingSymlinks(third.path);
    QVERIFY(GuestUsers::shareCheckout({root}, checkout, uid_t(second), true));
    const QList<ContainerSpec::Mount> after = sharedMounts();
    QVERIFY(after.size() > before.size());
    try {
        (void)await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = after})));
    } catch (const ContainerError &error) {
        QFAIL(qPrintable(error.description()));
    }
    // Its first run, whose agent puts a repository in the new submodule's empty folder.
    const auto [status, output] = await(outputOf(
        await(engine.exec(name, checkout, {{"HOME", "/tmp"}},
                          {"/bin/sh", "-c",
                           lingeringLoop(QStringLiteral("/tmp/kept-beside"), marker,
                                         QStringLiteral(R"([ -e lib/.git ] || cp -a "$R" lib/.git)"))},
                          second, second))));
    QVERIFY2(status == 0, output.join('\n').constData());
    for (int poll = 0; poll < 5; ++poll) {
        const GitCommandResult plain = await(GitRunner::otherTool(QStringLiteral("git")).run({"status"}, checkout));
        QVERIFY2(plain.ok() && !QFileInfo::exists(marker), qPrintable(QStringLiteral("poll %1").arg(poll)));
        QTest::qWait(100); // paces the polls; the verdict is each poll's own
    }
    QVERIFY(!QFileInfo::exists(checkout + QStringLiteral("/lib/.git")));
    const ProcessEnding ended = await(engine.endProcesses(name, second));
    QVERIFY2(ended.names.contains(QStringLiteral("sh")) && ended.survived == 0 && !ended.containerStopped,
             qPrintable(ended.names.join(u' ')));

    s.fx.write(own, QStringLiteral("go-on"), "\n");
    const auto [firstStatus, firstOutput] = await(outputOf(firstRun));
    QCOMPARE(firstStatus, 0);
    QCOMPARE(firstOutput, QByteArrayList{"first"});
    QVERIFY(!QFileInfo::exists(marker));
}

void TestGuestGitMounts::movesAcrossAWallFailAsTheGuidanceSays()
{
    TwoChats s(true, QStringLiteral("vendor/lib"), false);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const qint64 agent = GuestUsers::userFor(QStringLiteral("guest-git-moves"));
    const QList<ContainerSpec::Mount> mounts = s.mountsFor(home.path(), agent);
    QVERIFY(!mounts.isEmpty());
    const QString workdir = FilePaths::resolvingSymlinks(s.own.path);
    const QString words = QStringLiteral("Invalid cross-device link");
    QVERIFY(SessionController::sandboxSubmoduleMovesText().contains(words));
    QVERIFY(SessionController::sandboxWithHostExecText().contains(SessionController::sandboxSubmoduleMovesText()));
    QVERIFY(SessionController::sandboxWithoutHostExecText().contains(SessionController::sandboxSubmoduleMovesText()));

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("m%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    const auto stop = qScopeGuard([&] {
        await(engine.stop(name));
        (void)await(engine.remove(name));
    });
    const Environment env{{"HOME", home.path()}};
    const auto run = [&](const QString &line) {
        return await(outputOf(await(engine.exec(name, workdir, env, {"/bin/sh", "-c", line + " 2>&1"}, agent, agent))));
    };
    const auto [moved, said] = run(QStringLiteral("git mv README vendor/"));
    QVERIFY(moved != 0);
    QVERIFY2(said.join('\n').contains(words.toUtf8()), said.join('\n').constData());
    const auto [copied, copyOutput] =
        run(QStringLiteral("cp README vendor/README && git rm -q README && git add vendor/README && git status --porcelain"));
    QVERIFY2(copied == 0, copyOutput.join('\n').constData());
    QVERIFY(copyOutput.contains("R  README -> vendor/README"));
}

void TestGuestGitMounts::agentAnswerIsBounded_data()
{
    // work: run first, as the agent; answer: what answers the host's call for the pack (empty:
    // the agent's git, as the host calls it), {bomb} a pack in the agent's home; why: of the
    // refusal, empty when the commits land; mostGrowth: what this process may grow by meanwhile.
    QTest::addColumn<QString>("work");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("why");
    QTest::addColumn<qint64>("mostGrowth");

    const QString git = QStringLiteral("git -c user.name=guest -c user.email=guest@example.invalid -c gc.auto=0 ");
    const QString named = QStringLiteral("echo 1111111111111111111111111111111111111111; ");
    const qint64 mib = 1 << 20;
    QTest::newRow("50 MiB of its own work")
        << QStringLiteral("head -c 52428800 /dev/urandom > big.bin && ") + git + QStringLiteral("add -A && ") + git
               + QStringLiteral("commit -q -m big")
        << QString() << QString() << qint64(0);
    QTest::newRow("a delta that says 1 GiB") << QString() << named + QStringLiteral("base64 < {bomb}")
                                             << QStringLiteral("makes an object of 1.0 GiB") << 64 * mib;
    QTest::newRow("512 MiB without a line end")
        << QString() << named + QStringLiteral("head -c 536870912 /dev/zero | tr '\\0' A")
        << QStringLiteral("a line longer than 76 bytes") << 64 * mib;
    QTest::newRow("256 MiB of errors, its output open")
        << QString()
        << named + QStringLiteral("yes %1 | head -c 268435456 >&2; exec sleep 600").arg(QString(63, u'E'))
        << QStringLiteral("more than 64 KiB of errors") << 64 * mib;
    QTest::newRow("512 MiB of errors without a line end")
        << QString() << named + QStringLiteral("head -c 536870912 /dev/zero >&2; exec sleep 600")
        << QStringLiteral("errors in a line longer than 76 bytes") << 64 * mib;
}

void TestGuestGitMounts::agentAnswerIsBounded()
{
    QFETCH(QString, work);
    QFETCH(QString, answer);
    QFETCH(QString, why);
    QFETCH(qint64, mostGrowth);

    TwoChats s;
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const qint64 agent = GuestUsers::userFor(QStringLiteral("guest-git-bounds"));
    const QList<ContainerSpec::Mount> mounts = s.mountsFor(home.path(), agent);
    QVERIFY(!mounts.isEmpty());
    const QString bomb = home.filePath(QStringLiteral("bomb.pack"));
    {
        QFile file(bomb);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(deltaBombPack(quint64(1) << 30));
    }
    QVERIFY(QFile::setPermissions(bomb, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    const QString workdir = FilePaths::resolvingSymlinks(s.own.path);
    const QString before = s.ref(s.own.branch);

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("b%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    const auto stop = qScopeGuard([&] {
        await(engine.stop(name));
        (void)await(engine.remove(name));
    });
    const Environment env{{"HOME", home.path()}};
    if (!work.isEmpty()) {
        const auto [status, output] = await(outputOf(await(engine.exec(name, workdir, env, {"/bin/sh", "-c", work}, agent, agent))));
        QCOMPARE(status, 0);
    }

    QVERIFY2(resetPeakResident(), "this kernel keeps no peak of its own to reset");
    const qint64 resident = ownResident();
    QString refusal;
    bool landed = false;
    try {
        landed = await(s.manager.takeGuestCommits(s.own, [&](QString branchCommit) -> QCoro::Task<std::optional<GuestPack>> {
            const QStringList argv = answer.isEmpty()
                                         ? GuestRepository::packCommand(s.guestRepository, s.own.branch, branchCommit)
                                         : QStringList{"/bin/sh", "-c", QString(answer).replace(QStringLiteral("{bomb}"), bomb)};
            auto running = engine.exec(name, workdir, env, argv, agent, agent, GuestRepository::kPackLineBytes);
            auto reading = GuestRepository::readPack(co_await running, branchCommit);
            co_return co_await reading;
        }));
    } catch (const GitError &e) {
        refusal = e.userText();
    }
    const qint64 growth = ownPeakResident() - resident;

    QVERIFY2(test::childrenPeakResident() < qint64(384) << 20,
             qPrintable(QStringLiteral("a child reached %1 MiB").arg(test::childrenPeakResident() >> 20)));
    if (mostGrowth > 0)
        QVERIFY2(growth < mostGrowth, qPrintable(QStringLiteral("this process grew by %1 MiB").arg(growth >> 20)));
    QCOMPARE(s.fx.git({"fsck", "--no-progress", "--no-dangling"}, s.fx.repo()), QString());
    if (!why.isEmpty()) {
        QVERIFY2(refusal.contains(why), qPrintable(refusal));
        QCOMPARE(s.ref(s.own.branch), before);
        return;
    }
    QVERIFY2(landed, qPrintable(refusal));
    QCOMPARE(s.fx.git({"cat-file", "-s", s.own.branch + QStringLiteral(":big.bin")}, s.fx.repo()),
             QStringLiteral("52428800"));
}

void TestGuestGitMounts::sharedFolderKeepsTheRepository_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("succeeds");

    const QString git = QStringLiteral("git -c user.name=guest -c user.email=guest@example.invalid ");
    QTest::newRow("its worktree's files") << QStringLiteral("echo x > made.txt") << true;
    QTest::newRow("the base branch") << git + QStringLiteral("update-ref refs/heads/main {commit}") << false;
    QTest::newRow("another chat's branch") << git + QStringLiteral("update-ref {other} {commit}") << false;
    QTest::newRow("a loose object of main") << QStringLiteral("echo x > {common}/objects/{readme}") << false;
    QTest::newRow("its worktree's HEAD") << QStringLiteral("echo 'ref: refs/heads/main' > {admin}/HEAD") << false;
}

// The shared container mounts the folder that holds the repository writable, as the Control
// folder is; the repository's folder stays the host's even where its files' modes would let
// anyone write them.
void TestGuestGitMounts::sharedFolderKeepsTheRepository()
{
    QFETCH(QString, command);
    QFETCH(bool, succeeds);

    TwoChats s;
    const QString root = FilePaths::resolvingSymlinks(s.fx.repo());
    QVERIFY(QProcess::execute(QStringLiteral("chmod"), {QStringLiteral("-R"), QStringLiteral("a+rwX"), s.common()}) == 0);
    QVERIFY2(GuestUsers::shareWithAgents(root), "no ACLs here");
    QList<ContainerSpec::Mount> mounts{{root, root, false}};
    GuestGitMounts::protectRepository(mounts, root);
    const qint64 agent = GuestUsers::userFor(QStringLiteral("guest-shared-folder"));
    const QString readme = s.fx.git({"rev-parse", "main:README"}, s.fx.repo());
    const QString mainBefore = s.ref(QStringLiteral("main"));
    const QString otherBefore = s.ref(s.other.branch);

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("s%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    QString line = command;
    line.replace(QStringLiteral("{common}"), s.common())
        .replace(QStringLiteral("{admin}"), s.admin())
        .replace(QStringLiteral("{other}"), QStringLiteral("refs/heads/") + s.other.branch)
        .replace(QStringLiteral("{readme}"), readme.left(2) + u'/' + readme.mid(2))
        .replace(QStringLiteral("{commit}"), s.ownCommit);
    const std::shared_ptr<ProcessHandle> handle = await(engine.exec(
        name, FilePaths::resolvingSymlinks(s.own.path), {{"HOME", "/tmp"}}, {"/bin/sh", "-c", line}, agent, agent));
    const qint32 status = await(runToEnd(handle));
    await(engine.stop(name));
    (void)await(engine.remove(name));

    QCOMPARE(status == 0, succeeds);
    QCOMPARE(s.ref(QStringLiteral("main")), mainBefore);
    QCOMPARE(s.ref(s.other.branch), otherBefore);
    QCOMPARE(s.fx.git({"fsck", "--no-progress", "--no-dangling"}, s.fx.repo()), QString());
    QCOMPARE(s.fx.read(s.admin() + QStringLiteral("/HEAD")), "ref: refs/heads/" + s.own.branch.toUtf8() + "\n");
}

void TestGuestGitMounts::sharedContainerKeepsChatsApart_data()
{
    // as: "own" and "other" work in worktrees of their own, "trunk" and "trunk too" share the
    // trunk. Before the command "own" made by-agent.txt in its worktree and "trunk" in the
    // trunk; {own} and {trunk} stand for those checkouts.
    QTest::addColumn<QString>("as");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("succeeds");

    const QString git = QStringLiteral("git -c user.name=guest -c user.email=guest@example.invalid ");
    QTest::newRow("its own worktree")
        << "own"
        << "echo x >> work.txt && echo x >> by-agent.txt && echo y > new.txt && rm new.txt && rm work.txt" << true;
    QTest::newRow("a file the host made in its worktree later") << "own"
                                                                << "echo x >> later.txt" << true;
    QTest::newRow("another chat's file") << "other"
                                         << "echo x >> {own}/work.txt" << false;
    QTest::newRow("a file another chat's agent made") << "other"
                                                      << "echo x >> {own}/by-agent.txt" << false;
    QTest::newRow("a file the host made in another chat's worktree later") << "other"
                                                                           << "echo x >> {own}/later.txt" << false;
    QTest::newRow("a new file in another chat's worktree") << "other"
                                                           << "echo x > {own}/new.txt" << false;
    QTest::newRow("a new folder in another chat's worktree") << "other"
                                                             << "mkdir {own}/new" << false;
    QTest::newRow("a file deleted from another chat's worktree") << "other"
                                                                 << "rm {own}/work.txt" << false;
    QTest::newRow("another chat's worktree moved away") << "other"
                                                        << "mv {own} {own}-moved" << false;
    QTest::newRow("another chat's branch") << "other" << git + "update-ref refs/heads/{ownBranch} HEAD" << false;
    QTest::newRow("the base branch") << "other" << git + "update-ref refs/heads/main HEAD" << false;
    QTest::newRow("a new object") << "other"
                                  << "echo x | " + git + "hash-object -w --stdin" << false;
    QTest::newRow("the project's checkout") << "other"
                                            << "echo x >> {root}/README" << false;
    QTest::newRow("the trunk, by a chat working there") << "trunk too"
                                                        << "echo x >> {trunk}/README && echo x >> {trunk}/by-agent.txt "
                                                           "&& echo y > {trunk}/new.txt && rm {trunk}/new.txt"
                                                        << true;
    QTest::newRow("the trunk, by a chat in its own worktree") << "other"
                                                              << "echo x >> {trunk}/README" << false;
    QTest::newRow("a worktree, by a chat in the trunk") << "trunk"
                                                        << "echo x >> {own}/work.txt" << false;
}

// The Control folder as the shared container has it: writable as a whole, each repository's
// folder read-only, and shared with the agents' group by earlier runs. Each chat's share of it
// leaves every other chat's checkout as it was.
void TestGuestGitMounts::sharedContainerKeepsChatsApart()
{
    QFETCH(QString, as);
    QFETCH(QString, command);
    QFETCH(bool, succeeds);

    TwoChats s;
    const QString root = FilePaths::resolvingSymlinks(s.fx.repo());
    const QString trunk = root + QStringLiteral("/.kelvane/trunk");
    s.fx.git({"worktree", "add", "-q", "--detach", trunk, "main"}, s.fx.repo());
    const QString own = FilePaths::resolvingSymlinks(s.own.path);
    const QString other = FilePaths::resolvingSymlinks(s.other.path);
    QVERIFY2(GuestUsers::shareWithAgents(root), "no ACLs here");
    struct Chat
    {
        QString checkout;
        bool alone;
        qint64 user;
    };
    const QHash<QString, Chat> chats{
        {"own", {own, true, GuestUsers::userFor(QStringLiteral("apart-own"))}},
        {"other", {other, true, GuestUsers::userFor(QStringLiteral("apart-other"))}},
        {"trunk", {trunk, false, GuestUsers::userFor(QStringLiteral("apart-trunk"))}},
        {"trunk too", {trunk, false, GuestUsers::userFor(QStringLiteral("apart-trunk-too"))}},
    };
    for (const Chat &chat : chats) {
        const Result<> shared = GuestUsers::shareCheckout({root}, chat.checkout, uid_t(chat.user), chat.alone);
        QVERIFY2(shared, qPrintable(shared.error()));
    }
    s.fx.write(own, QStringLiteral("later.txt"), "host\n");
    QList<ContainerSpec::Mount> mounts{{root, root, false}};
    GuestGitMounts::protectRepository(mounts, root);
    const QString mainBefore = s.ref(QStringLiteral("main"));
    const QString ownBefore = s.ref(s.own.branch);
    const QString objectsBefore = s.fx.git({"count-objects", "-v"}, s.fx.repo());

    ContainerEngine engine(loopbackEngineOptions(m_temp.path(), m_image));
    const QString name = QStringLiteral("a%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(10));
    await(engine.ensureRunning(ContainerSpec({.name = name, .image = m_image, .mounts = mounts})));
    const auto run = [&](const Chat &chat, const QString &line) {
        const std::shared_ptr<ProcessHandle> handle =
            await(engine.exec(name, chat.checkout, {{"HOME", "/tmp"}}, {"/bin/sh", "-c", line}, chat.user, chat.user));
        return await(runToEnd(handle));
    };
    const qint32 ownMade = run(chats["own"], QStringLiteral("echo a > by-agent.txt"));
    const qint32 trunkMade = run(chats["trunk"], QStringLiteral("echo a > by-agent.txt"));
    QString line = command;
    line.replace(QStringLiteral("{ownBranch}"), s.own.branch)
        .replace(QStringLiteral("{own}"), own)
        .replace(QStringLiteral("{trunk}"), trunk)
        .replace(QStringLiteral("{root}"), root);
    const qint32 status = run(chats[as], line);
    await(engine.stop(name));
    (void)await(engine.remove(name));

    QCOMPARE(ownMade, 0);
    QCOMPARE(trunkMade, 0);
    QCOMPARE(status == 0, succeeds);
    QCOMPARE(s.ref(QStringLiteral("main")), mainBefore);
    QCOMPARE(s.ref(s.own.branch), ownBefore);
    QCOMPARE(s.fx.git({"count-objects", "-v"}, s.fx.repo()), objectsBefore);
    if (as != QLatin1String("own")) {
        QCOMPARE(s.fx.read(own + QStringLiteral("/work.txt")), QByteArray("guest work\n"));
        QCOMPARE(s.fx.read(own + QStringLiteral("/by-agent.txt")), QByteArray("a\n"));
        QCOMPARE(s.fx.read(own + QStringLiteral("/later.txt")), QByteArray("host\n"));
        QVERIFY(!QFileInfo::exists(own + QStringLiteral("/new.txt"))
                && !QFileInfo::exists(own + QStringLiteral("/new")));
    }
    if (!succeeds)
        QCOMPARE(s.fx.read(trunk + QStringLiteral("/README")), s.fx.read(root + QStringLiteral("/README")));
}

QTEST_GUILESS_MAIN(TestGuestGitMounts)
#include "tst_guestgitmounts.moc"
