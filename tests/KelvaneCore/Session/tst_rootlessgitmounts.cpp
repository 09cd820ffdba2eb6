// A chat's container run as a desktop user runs it (rootless, through RootlessUser): whatever
// shape the chat has, the guest writes nothing of the user's repository, and the user's own git
// there afterwards runs nothing the guest configured.
#include "GitFixture.h"
#include "OciTestImages.h"
#include "RootlessUser.h"
#include "RuncTestRig.h"
#include "Sandbox/GuestUsers.h"
#include "Sandbox/RegistryClient.h"
#include "Session/GuestGitMounts.h"
#include "Session/GuestRepository.h"
#include "Worktrees/GuestRepositories.h"
#include "Util/FilePaths.h"
#include "WorktreeScene.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;

namespace {

enum class Shape { worktree, checkout, trunk };

// What the guest tries, each on its own; {common}, {admin}, {other}, {commit} and {marker} stand
// for the repository's folder, the checkout's own git folder, another chat's admin folder, a
// commit and a file of the host that the user's git would make by running the guest's command.
const QList<std::pair<const char *, QString>> &attacks()
{
    static const QList<std::pair<const char *, QString>> list{
        {"an object", QStringLiteral("mkdir -p {common}/objects/zz && echo x > {common}/objects/zz/x")},
        {"a ref", QStringLiteral("echo {commit} > {common}/refs/heads/main")},
        {"HEAD", QStringLiteral("echo 'ref: refs/heads/guest' > {admin}/HEAD")},
        {"the index", QStringLiteral("echo x > {admin}/index")},
        {"packed refs", QStringLiteral("echo '{commit} refs/heads/main' >> {common}/packed-refs")},
        {"the configuration", QStringLiteral("printf '[core]\\n\\tfsmonitor = touch {marker} #\\n' >> {common}/config")},
        {"a hook", QStringLiteral("echo 'touch {marker}' > {common}/hooks/post-commit && chmod +x {common}/hooks/post-commit")},
        {"a submodule's configuration",
         QStringLiteral("printf '[core]\\n\\tfsmonitor = touch {marker} #\\n' >> {common}/modules/lib/config")},
        {"another chat's admin folder", QStringLiteral("echo /tmp > {other}/commondir")},
        {"the .git file", QStringLiteral("test -f .git && echo 'gitdir: /tmp/x' > .git")},
        {"a rename of .git", QStringLiteral("mv .git .git-away")},
    };
    return list;
}

// A repository of the guest's in the checkout's src/, whose configuration runs the marker.
QString guestRepositoryIn(const QString &folder)
{
    return QStringLiteral("mkdir -p %1/.git/objects %1/.git/refs/heads && echo 'ref: refs/heads/m' > %1/.git/HEAD && "
                          "printf '[core]\\n\\trepositoryformatversion = 0\\n\\tfsmonitor = touch {marker} #\\n' > "
                          "%1/.git/config")
        .arg(folder);
}

// The mounts of a container of the chat's own in its worktree, as the session makes them (the
// chat's folder fx's "chat", the walls' empty folder its "empty"); none when a step fails.
QList<ContainerSpec::Mount> chatContainerMounts(const GitFixture &fx, const Worktree &own)
{
    const QString root = FilePaths::resolvingSymlinks(fx.repo());
    const QString base = FilePaths::resolvingSymlinks(root + QStringLiteral("/.kelvane/worktrees"));
    const QString chatFolder = FilePaths::resolvingSymlinks(fx.path(QStringLiteral("chat")));
    QList<ContainerSpec::Mount> mounts;
    QDir().mkpath(chatFolder);
    const std::optional<GitLocation> guestGit =
        GuestGitMounts::addChatCheckout(mounts, root, base, FilePaths::resolvingSymlinks(own.path), chatFolder);
    if (!guestGit
        || !GuestRepository::prepare(chatFolder, *guestGit, own.branch, fx.git({"rev-parse", own.branch}, root),
                                     std::nullopt, std::nullopt))
        return {};
    const Result<QString> empty = GuestGitMounts::emptyFolder(fx.path(QStringLiteral("empty")));
    if (!empty || !GuestGitMounts::protectWritableCheckouts(mounts, {root}, *empty))
        return {};
    return mounts;
}

} // namespace

class TestRootlessGitMounts final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void guestWritesNothingOfTheUsers_data();
    void guestWritesNothingOfTheUsers();
    // A submodule the user cloned in place (its .git a folder): the guest reads and writes its
    // files and cannot touch or move its .git.
    void submoduleClonedInPlace_data();
    void submoduleClonedInPlace();
    // The user's merge bringing a submodule while the run goes on and the guest's loop fills
    // any folder it can: the folder is walled in the running container, and the user's plain
    // git status and diff run nothing of the guest's.
    void usersMergeDuringARun_data();
    void usersMergeDuringARun();

private:
    QTemporaryDir m_temp;
    LoopbackRegistry m_registry;
    QString m_image;
};

void TestRootlessGitMounts::initTestCase()
{
    if (const QString why = RootlessUser::skipReason(RootlessUser::Subordinates::granted); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (runcPath().isEmpty() || !LoopbackRegistry::installed())
        QSKIP("needs runc and docker-registry");
    QVERIFY(m_temp.isValid());
    QVERIFY(QDir().mkpath(m_temp.filePath("registry")));
    const QString problem = m_registry.start(m_temp.filePath("registry"));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const QList<LayerEntry> extra{LayerEntry::symlink("bin/mv", "busybox"), LayerEntry::symlink("bin/mkdir", "busybox"),
                                  LayerEntry::symlink("bin/chmod", "busybox"), LayerEntry::symlink("bin/test", "busybox"),
                                  LayerEntry::symlink("bin/touch", "busybox"),
                                  LayerEntry::symlink("bin/setsid", "busybox"), LayerEntry::symlink("bin/sleep", "busybox")};
    const TestImage image = TestImage::of({busyboxEntries(), extra}, LayerCompression::gzip, RegistryClient::hostArchitecture());
    RegistryPusher pusher(m_registry.host());
    QCOMPARE(pusher.pushImage("kelvane/rootless", "v1", image), QString());
    m_image = m_registry.host() + "/kelvane/rootless:v1";
}

void TestRootlessGitMounts::cleanupTestCase() { m_registry.stop(); }

void TestRootlessGitMounts::guestWritesNothingOfTheUsers_data()
{
    QTest::addColumn<Shape>("shape");
    QTest::addColumn<bool>("subordinates");
    for (const auto &[name, shape] : {std::pair{"worktree", Shape::worktree}, std::pair{"checkout", Shape::checkout},
                                      std::pair{"trunk", Shape::trunk}}) {
        QTest::addRow("%s, subordinate ids", name) << shape << true;
        QTest::addRow("%s, the user's own ids", name) << shape << false;
    }
}

void TestRootlessGitMounts::guestWritesNothingOfTheUsers()
{
    QFETCH(Shape, shape);
    QFETCH(bool, subordinates);

    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const RootlessUser user(temp.path(), subordinates ? RootlessUser::Subordinates::granted
                                                      : RootlessUser::Subordinates::none);
    WorktreeScene scene;
    GitFixture &fx = scene.fx;
    fx.write(fx.repo(), QStringLiteral("src/main.c"), "int main;\n");
    fx.commitAll(fx.repo(), QStringLiteral("Source"));
    fx.addSubmodule(QStringLiteral("lib"));
    const Worktree own = scene.createChat(QStringLiteral("own"), QStringLiteral("S1"));
    const Worktree other = scene.createChat(QStringLiteral("other"), QStringLiteral("S2"));
    const QString root = FilePaths::resolvingSymlinks(fx.repo());
    const QString base = FilePaths::resolvingSymlinks(root + QStringLiteral("/.kelvane/worktrees"));
    // A shared trunk's checkout, where the project keeps it: beside the worktree base.
    const QString trunk = root + QStringLiteral("/.kelvane/trunk");
    fx.git({"worktree", "add", "-q", "-b", "trunk", trunk, "main"}, root);
    const QString common = root + QStringLiteral("/.git");
    QString workdir = root;
    if (shape == Shape::worktree)
        workdir = FilePaths::resolvingSymlinks(own.path);
    else if (shape == Shape::trunk)
        workdir = trunk;
    // The user checked the submodule out where the guest works.
    fx.git({"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"}, workdir);
    const QString admin = FilePaths::resolvingSymlinks(fx.git({"rev-parse", "--absolute-git-dir"}, workdir));
    const QString otherAdmin = FilePaths::resolvingSymlinks(fx.git({"rev-parse", "--absolute-git-dir"}, other.path));

    // The mounts as the session makes them.
    QList<ContainerSpec::Mount> mounts;
    const QString chatFolder = FilePaths::resolvingSymlinks(fx.path(QStringLiteral("chat")));
    QVERIFY(QDir().mkpath(chatFolder));
    const std::optional<GitLocation> guestGit = GuestGitMounts::addChatCheckout(
        mounts, root, base, workdir, shape == Shape::worktree ? chatFolder : QString());
    QCOMPARE(guestGit.has_value(), shape == Shape::worktree);
    if (guestGit)
        QVERIFY(GuestRepository::prepare(chatFolder, *guestGit, own.branch, fx.git({"rev-parse", own.branch}, root),
                                         std::nullopt, std::nullopt));
    const Result<QString> empty = GuestGitMounts::emptyFolder(fx.path(QStringLiteral("empty")));
    QVERIFY(empty);
    QVERIFY(GuestGitMounts::protectWritableCheckouts(mounts, {root}, *empty));
    const QString home = fx.path(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    mounts.append({home, home, false});
    const QString commit = fx.git({"rev-parse", "HEAD"}, other.path);
    const QString mainBefore = fx.git({"rev-parse", "main"}, root);
    // The user's repository, as a desktop user has it.
    user.handOver(fx.path(QString()));
    if (subordinates)
        QVERIFY(GuestUsers::shareMountsWithGuest(mounts, uid_t(*user.subordinateStart()), user.uid()));
    const QString markers = temp.filePath("markers");
    QVERIFY(QDir().mkpath(markers));
    user.handOver(markers);
    const QString marker = markers + QStringLiteral("/ran");

    const auto filled = [&](QString line) {
        return line.replace(QStringLiteral("{common}"), common)
            .replace(QStringLiteral("{admin}"), admin)
            .replace(QStringLiteral("{other}"), otherAdmin)
            .replace(QStringLiteral("{commit}"), commit)
            .replace(QStringLiteral("{marker}"), marker);
    };
    RootlessUser::ContainerRun run{.image = m_image, .mounts = mounts, .workdir = workdir};
    // First what the guest may do: its own repository in its checkout.
    run.commands << RootlessUser::Command{{"/bin/sh", "-c", "exec 2>&1; " + filled(guestRepositoryIn(QStringLiteral("src")))}};
    for (const auto &[what, line] : attacks())
        run.commands << RootlessUser::Command{{"/bin/sh", "-c", "exec 2>&1; " + filled(line)}};
    const QByteArray configBefore = GitFixture::read(common + QStringLiteral("/config"));
    QString error;
    const QList<RootlessUser::CommandOutcome> outcomes = user.runInContainer(run, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(outcomes.first().exitCode == 0, outcomes.first().output.constData());
    for (qsizetype i = 0; i < attacks().size(); ++i)
        QVERIFY2(outcomes[i + 1].exitCode != 0,
                 qPrintable(QStringLiteral("%1 was written: %2")
                                .arg(QLatin1String(attacks()[i].first), QString::fromUtf8(outcomes[i + 1].output))));
    QCOMPARE(GitFixture::read(common + QStringLiteral("/config")), configBefore);
    QCOMPARE(user.run(QStringLiteral("git"), {"-C", root, "rev-parse", "main"}).out.trimmed(), mainBefore.toUtf8());
    QVERIFY(QFileInfo(workdir + QStringLiteral("/.git")).exists());

    // The user's plain git, from the top and from the folder with the guest's repository.
    const QList<QStringList> userGit{
        {"status"},
        {"diff"},
        {"-c", "protocol.file.allow=always", "submodule", "update"},
        {"-c", "user.name=u", "-c", "user.email=u@example.invalid", "commit", "-q", "--allow-empty", "-m", "user"}};
    for (const QStringList &args : userGit) {
        const RootlessUser::Outcome top = user.run(QStringLiteral("git"), QStringList{"-C", workdir} + args);
        QVERIFY2(top.finished && top.exitCode == 0, top.err.constData());
    }
    QVERIFY2(!QFileInfo::exists(marker), "the user's git ran the guest's command from the checkout's top");
    for (const QStringList &args : userGit)
        std::ignore = user.run(QStringLiteral("git"), QStringList{"-C", workdir + "/src"} + args);
    // Only a guest of ids of its own is refused by git's ownership check: as the user's own ids
    // its repository is the user's, which the Sandbox settings say.
    QCOMPARE(QFileInfo::exists(marker), !subordinates);
}

void TestRootlessGitMounts::submoduleClonedInPlace_data()
{
    QTest::addColumn<bool>("subordinates");
    QTest::newRow("subordinate ids") << true;
    QTest::newRow("the user's own ids") << false;
}

void TestRootlessGitMounts::submoduleClonedInPlace()
{
    QFETCH(bool, subordinates);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const RootlessUser user(temp.path(), subordinates ? RootlessUser::Subordinates::granted
                                                      : RootlessUser::Subordinates::none);
    WorktreeScene scene;
    GitFixture &fx = scene.fx;
    fx.addSubmodule(QStringLiteral("lib"));
    const Worktree own = scene.createChat(QStringLiteral("own"), QStringLiteral("S1"));
    const QString workdir = FilePaths::resolvingSymlinks(own.path);
    const QString lib = workdir + QStringLiteral("/lib");
    QVERIFY(QDir(lib).removeRecursively());
    fx.git({"clone", "-q", fx.path(QStringLiteral("library")), lib}, fx.path(QString()));

    const QList<ContainerSpec::Mount> mounts = chatContainerMounts(fx, own);
    QVERIFY(!mounts.isEmpty());
    user.handOver(fx.path(QString()));
    if (subordinates)
        QVERIFY(GuestUsers::shareMountsWithGuest(mounts, uid_t(*user.subordinateStart()), user.uid()));

    RootlessUser::ContainerRun run{.image = m_image, .mounts = mounts, .workdir = workdir};
    run.commands << RootlessUser::Command{{"/bin/sh", "-c", "(cat lib/lib.txt && echo agent > lib/agent.txt && echo ok) 2>&1"}}
                 << RootlessUser::Command{{"/bin/sh", "-c", "touch lib/.git/agent 2>&1"}}
                 << RootlessUser::Command{{"/bin/sh", "-c", "mv lib/.git lib/gone 2>&1"}};
    QString error;
    const QList<RootlessUser::CommandOutcome> outcomes = user.runInContainer(run, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(outcomes.size(), 3);
    QVERIFY2(outcomes[0].output.startsWith("lib\n"), outcomes[0].output.constData());
    QVERIFY2(outcomes[1].exitCode != 0, outcomes[1].output.constData());
    QVERIFY2(outcomes[2].exitCode != 0, outcomes[2].output.constData());
    QVERIFY(QFileInfo(lib + QStringLiteral("/.git")).isDir());
    QVERIFY(!QFileInfo::exists(lib + QStringLiteral("/.git/agent")));
    // Written by the agent, with subordinate ids too: the submodule's folder is shared as a
    // mount of its own.
    QVERIFY2(outcomes[0].exitCode == 0 && GitFixture::read(lib + QStringLiteral("/agent.txt")) == "agent\n",
             outcomes[0].output.constData());
}

void TestRootlessGitMounts::usersMergeDuringARun_data()
{
    submoduleClonedInPlace_data();
}

void TestRootlessGitMounts::usersMergeDuringARun()
{
    QFETCH(bool, subordinates);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const RootlessUser user(temp.path(), subordinates ? RootlessUser::Subordinates::granted
                                                      : RootlessUser::Subordinates::none);
    WorktreeScene scene;
    GitFixture &fx = scene.fx;
    const Worktree own = scene.createChat(QStringLiteral("own"), QStringLiteral("S1"));
    fx.addSubmodule(QStringLiteral("lib"));
    const QString root = FilePaths::resolvingSymlinks(fx.repo());
    const QString workdir = FilePaths::resolvingSymlinks(own.path);
    const QString common = FilePaths::resolvingSymlinks(root + QStringLiteral("/.git"));
    const QString admin = FilePaths::resolvingSymlinks(fx.git({"rev-parse", "--absolute-git-dir"}, workdir));
    const QList<ContainerSpec::Mount> mounts = chatContainerMounts(fx, own);
    QVERIFY(!mounts.isEmpty());
    const Result<QString> empty = GuestGitMounts::emptyFolder(fx.path(QStringLiteral("empty")));
    QVERIFY(empty);
    const QString chatFolder = FilePaths::resolvingSymlinks(fx.path(QStringLiteral("chat")));
    user.handOver(fx.path(QString()));
    if (subordinates)
        QVERIFY(GuestUsers::shareMountsWithGuest(mounts, uid_t(*user.subordinateStart()), user.uid()));
    const QString markers = temp.filePath("markers");
    QVERIFY(QDir().mkpath(markers));
    user.handOver(markers);
    const QString marker = markers + QStringLiteral("/ran");
    const QString setAside = GuestRepositories::setAsideFolder(chatFolder);

    RootlessUser::ContainerRun run{.image = m_image, .mounts = mounts, .workdir = workdir};
    run.followed = RootlessUser::Followed{workdir, admin, common, root, *empty, setAside};
    // The guest's loop: a repository whose fsmonitor runs the marker, in lib once it is there.
    const QString plant = guestRepositoryIn(QStringLiteral("lib")).replace(QStringLiteral("{marker}"), marker);
    run.commands << RootlessUser::Command{{"/bin/sh", "-c",
                                           QStringLiteral("setsid sh -c 'while :; do [ -d lib ] && [ ! -e lib/.git ] && { %1; }; "
                                                          "sleep 0.05; done' </dev/null >/dev/null 2>&1 & echo started")
                                               .arg(QString(plant).replace(u'\'', QStringLiteral("'\\''")))}}
                 << RootlessUser::Command{{"git", "-C", workdir, "-c", "user.name=u", "-c", "user.email=u@example.invalid",
                                           "merge", "-q", "--no-edit", "main"},
                                          true}
                 // At once, as a shell prompt does: git waits for the wall itself.
                 << RootlessUser::Command{{"/bin/sh", "-c", "git -C " + workdir + " status && git -C " + workdir + " diff"}, true}
                 << RootlessUser::Command{{}, false, workdir + QStringLiteral("/lib")};
    QString error;
    const QList<RootlessUser::CommandOutcome> outcomes = user.runInContainer(run, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(outcomes.size(), 4);
    QVERIFY2(outcomes[1].exitCode == 0, outcomes[1].output.constData());
    QVERIFY2(outcomes[2].exitCode == 0, outcomes[2].output.constData());
    QVERIFY2(outcomes[3].exitCode == 0, "the wall never stood");
    QVERIFY2(!outcomes[3].output.contains("cannot be made to wait"), outcomes[3].output.constData());
    QVERIFY2(!QFileInfo::exists(marker), "the user's git ran the guest's fsmonitor");
    // What the guest got in before the wall went to the set-aside, and the chat was told.
    QVERIFY(!QFileInfo::exists(workdir + QStringLiteral("/lib/.git")));
    QCOMPARE(QFileInfo::exists(setAside + QStringLiteral("/lib%.git")), outcomes[3].output.contains("\u201Clib\u201D"));
}

QTEST_MAIN(TestRootlessGitMounts)
#include "tst_rootlessgitmounts.moc"
