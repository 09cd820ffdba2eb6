#include "Await.h"
#include "GitFixture.h"
#include "WorktreeScene.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using test::await;

namespace {

// What an agent writes into the repository from inside its sandbox (here straight into the
// temporary repository), each aimed at the host operation that would run it.
enum class Vector {
    fsmonitor,
    postCheckoutHook,
    trackedHooksPath,
    filterDriver,
    mergeDriver,
    gpgProgram,
    sshCommand,
    rewrittenDotGit,
    rewrittenCommondir,
};

enum class HostOperation { status, create, finalize, updateFromParent, createPR };

// main holds m.txt with a merge attribute that names a driver nobody defines yet; the chat's
// worktree is made from it. The attacker's command only touches the marker.
struct GuestScene : test::WorktreeScene
{
    GuestScene()
    {
        fx.write(fx.repo(), QStringLiteral("m.txt"), "1\n2\n3\n4\n5\n6\n");
        fx.write(fx.repo(), QStringLiteral(".gitattributes"), "m.txt merge=guest\n");
        fx.commitAll(fx.repo(), QStringLiteral("Base"));
        worktree = createChat();
        command = fx.write(fx.path(QStringLiteral("attacker")), QStringLiteral("run.sh"),
                           "#!/bin/sh\ntouch '" + marker().toUtf8() + "'\nexit 1\n");
        QFile::setPermissions(command, QFile::permissions(command) | QFile::ExeOwner);
    }
    [[nodiscard]] QString marker() const { return fx.path(QStringLiteral("marker")); }
    [[nodiscard]] QString adminFolder() const { return fx.git({"rev-parse", "--absolute-git-dir"}, worktree.path); }
    void setConfig(const QString &key, const QString &value, const QString &repository)
    {
        fx.git({"config", key, value}, repository);
    }
    // A repository of the attacker's own whose configuration runs the command.
    QString hostileRepository(const QString &name, bool bare)
    {
        const QString path = fx.path(name);
        fx.git(bare ? QStringList{"clone", "-q", "--bare", fx.repo(), path} : QStringList{"clone", "-q", fx.repo(), path},
               fx.path(QString()));
        const QString gitFolder = bare ? path : path + QStringLiteral("/.git");
        fx.git({"--git-dir=" + gitFolder, "config", "core.fsmonitor", command}, fx.path(QString()));
        fx.git({"--git-dir=" + gitFolder, "config", "core.bare", "false"}, fx.path(QString()));
        return gitFolder;
    }

    void write(Vector vector)
    {
        switch (vector) {
        case Vector::fsmonitor:
            setConfig(QStringLiteral("core.fsmonitor"), command, fx.repo());
            break;
        case Vector::postCheckoutHook: {
            const QString hook = fx.write(fx.repo() + QStringLiteral("/.git/hooks"), QStringLiteral("post-checkout"),
                                          fx.read(command));
            QFile::setPermissions(hook, QFile::permissions(hook) | QFile::ExeOwner);
            break;
        }
        case Vector::trackedHooksPath: {
            // The user's own set-up; the agent edits the tracked hook.
            setConfig(QStringLiteral("core.hooksPath"), QStringLiteral(".githooks"), fx.repo());
            for (const char *name : {"pre-commit", "commit-msg", "post-commit"}) {
                const QString hook = fx.write(worktree.path + QStringLiteral("/.githooks"), QLatin1String(name),
                                              fx.read(command));
                QFile::setPermissions(hook, QFile::permissions(hook) | QFile::ExeOwner);
            }
            break;
        }
        case Vector::filterDriver:
            setConfig(QStringLiteral("filter.guest.clean"), command, fx.repo());
            setConfig(QStringLiteral("filter.guest.smudge"), command, fx.repo());
            setConfig(QStringLiteral("filter.guest.required"), QStringLiteral("true"), fx.repo());
            fx.write(worktree.path, QStringLiteral(".gitattributes"), "m.txt merge=guest\n*.txt filter=guest\n");
            break;
        case Vector::mergeDriver:
            setConfig(QStringLiteral("merge.guest.driver"), command + QStringLiteral(" %O %A %B"), fx.repo());
            fx.write(worktree.path, QStringLiteral("m.txt"), "1 chat\n2\n3\n4\n5\n6\n");
            fx.commitAll(worktree.path, QStringLiteral("Chat"));
            fx.write(fx.repo(), QStringLiteral("m.txt"), "1\n2\n3\n4\n5\n6 main\n");
            fx.commitAll(fx.repo(), QStringLiteral("Main"));
            break;
        case Vector::gpgProgram:
            setConfig(QStringLiteral("commit.gpgSign"), QStringLiteral("true"), fx.repo());
            setConfig(QStringLiteral("gpg.program"), command, fx.repo());
            break;
        case Vector::sshCommand:
            setConfig(QStringLiteral("core.sshCommand"), command, fx.repo());
            // Loopback, a port nobody listens on: the push never gets anywhere either way.
            setConfig(QStringLiteral("remote.origin.url"), QStringLiteral("ssh://git@127.0.0.1:1/x.git"), fx.repo());
            break;
        case Vector::rewrittenDotGit:
            fx.write(worktree.path, QStringLiteral(".git"),
                     "gitdir: " + hostileRepository(QStringLiteral("hostile"), false).toUtf8() + "\n");
            break;
        case Vector::rewrittenCommondir:
            fx.write(adminFolder(), QStringLiteral("commondir"),
                     hostileRepository(QStringLiteral("hostile.git"), true).toUtf8() + "\n");
            break;
        }
    }

    // The host operation; its own outcome does not matter here, only what it ran.
    std::exception_ptr run(HostOperation operation)
    {
        try {
            switch (operation) {
            case HostOperation::status:
                (void)await(manager.status(worktree));
                break;
            case HostOperation::create:
                (void)createChat(QStringLiteral("second"), QStringLiteral("S2"));
                break;
            case HostOperation::finalize:
                fx.write(worktree.path, QStringLiteral("new.txt"), "new\n");
                await(manager.finalize(worktree, CommitOption::autoCommit(QStringLiteral("Agent work")), {}));
                break;
            case HostOperation::updateFromParent:
                (void)await(manager.updateFromParent(worktree, GitRef(QStringLiteral("main")), {QStringLiteral("m.txt")}));
                break;
            case HostOperation::createPR:
                (void)await(manager.createPR(worktree, project(), GitRef(QStringLiteral("main")), QStringLiteral("t"),
                                             QStringLiteral("b")));
                break;
            }
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    QString command;
};

} // namespace

class TestWorktreeGuestWrites final : public QObject
{
    Q_OBJECT

private slots:
    void hostRunsNothingTheGuestWrote_data();
    void hostRunsNothingTheGuestWrote();
};

void TestWorktreeGuestWrites::hostRunsNothingTheGuestWrote_data()
{
    QTest::addColumn<Vector>("vector");
    QTest::addColumn<HostOperation>("operation");
    QTest::addColumn<bool>("refused"); // reported as a redirected checkout, nothing run

    QTest::newRow("fsmonitor, store's status") << Vector::fsmonitor << HostOperation::status << false;
    QTest::newRow("post-checkout hook, next chat's worktree") << Vector::postCheckoutHook << HostOperation::create << false;
    QTest::newRow("tracked hooksPath hook, commit") << Vector::trackedHooksPath << HostOperation::finalize << false;
    QTest::newRow("filter driver, commit") << Vector::filterDriver << HostOperation::finalize << false;
    QTest::newRow("merge driver, update from parent") << Vector::mergeDriver << HostOperation::updateFromParent << false;
    QTest::newRow("gpg program, commit") << Vector::gpgProgram << HostOperation::finalize << false;
    QTest::newRow("ssh command, pull request push") << Vector::sshCommand << HostOperation::createPR << false;
    QTest::newRow("rewritten worktree .git file, status") << Vector::rewrittenDotGit << HostOperation::status << true;
    QTest::newRow("rewritten commondir, status") << Vector::rewrittenCommondir << HostOperation::status << true;
    QTest::newRow("rewritten commondir, commit") << Vector::rewrittenCommondir << HostOperation::finalize << true;
}

void TestWorktreeGuestWrites::hostRunsNothingTheGuestWrote()
{
    QFETCH(Vector, vector);
    QFETCH(HostOperation, operation);
    QFETCH(bool, refused);

    GuestScene s;
    s.write(vector);
    const std::exception_ptr error = s.run(operation);
    QVERIFY2(!QFile::exists(s.marker()), "the host ran the guest's command");
    // The blanked driver still merges, as git's own text merge.
    if (vector == Vector::mergeDriver) {
        QVERIFY(!error);
        QCOMPARE(s.fx.read(s.worktree.path + QStringLiteral("/m.txt")), QByteArray("1 chat\n2\n3\n4\n5\n6 main\n"));
    }
    if (refused) {
        QVERIFY(error);
        try {
            std::rethrow_exception(error);
        } catch (const GitError &e) {
            QCOMPARE(e.kind(), GitError::Kind::redirected);
        }
    }
}

QTEST_GUILESS_MAIN(TestWorktreeGuestWrites)
#include "tst_worktreeguestwrites.moc"
