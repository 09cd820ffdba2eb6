// Moving a project's repository through the store: the chats' worktrees, stored paths and agent
// session files follow, the original goes last; refusals before any job; rollback on a failed
// copy, repair or save; the two cancel checkpoints; a move killed at each step and the next
// launch; and bringing a project under Control by a move or by a clone.

#include "AppStoreRepo.h"
#include "Thrown.h"
#include "AppStore/Remote/AppStoreBridge.h"
#include "TranscriptFiles.h"
#include "Metadata/SQLiteMetadataStore.h"
#include "Projects/MoveJournal.h"
#include "Projects/MoveLog.h"
#include "Projects/ProjectCloner.h"
#include "Projects/ProjectRelocator.h"
#include "Records/ContainerServiceSettings.h"
#include "Session/SessionController.h"
#include "Settings/SettingsKeys.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtTest/QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;

namespace {

// The ID git.project() gives its record, so the tests can name the project without asking for it.
const ProjectID kP1(QStringLiteral("P1"));

// Links are resolved because git reports resolved paths, and a temporary folder may itself be
// reached through a link. The result is empty for a path that does not exist, so the callers
// resolve a folder that is there and append the rest.
QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// A missing or unreadable file gives empty bytes, so comparing with non-empty content also proves
// that the file exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the folders above the file and replaces what was in it. A failed QVERIFY in here marks
// the test as failed but returns from this helper alone; the caller carries on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// The folder name is derived from the worktree's path. That is why a worktree that moves needs its
// session files copied: at the new path the agent looks in another folder. Using the controller's
// own function keeps the tests in step with its naming.
QString nativeFile(const QString &projectsFolder, const QString &worktree, const QString &sessionID)
{
    return projectsFolder + QLatin1Char('/') + SessionController::claudeProjectDirName(worktree) + QLatin1Char('/')
           + sessionID + QStringLiteral(".jsonl");
}

// The user's agent session file of chat A for a working directory.
QString homeNativeFile(const QString &worktree)
{
    return QDir::homePath() + QStringLiteral("/.claude/projects/") + SessionController::claudeProjectDirName(worktree)
           + QStringLiteral("/sess-a.jsonl");
}

// The real engine, with steps that can be held, failed or watched.
class GatedRelocation final : public RepositoryRelocation
{
public:
    // Does the actual work behind each step, so the tests can check real files and real git state.
    ProjectRelocator real{GitRunner(QStringLiteral("git")), nullptr};
    // Keyed by the names given to pass(): prepare, copy, repair and verify. A step without an
    // entry runs straight through, so a gate has to be inserted before the move gets there.
    QHash<QString, AsyncLatch<bool>> gates;
    // The steps in the order they began. A name is added before its gate is waited on, so a test
    // that sees the name knows the move is held there or about to be. Restores and removals are
    // listed too, though they cannot be held.
    QStringList reached;
    QSet<QString> failing;      // steps that throw instead
    QString failRemovalOf;      // a path whose removal fails

    // Record, wait, then fail, in that order: a step that is both held and failing throws once its
    // gate opens.
    QCoro::Task<void> pass(QString step)
    {
        reached.append(step);
        if (gates.contains(step)) {
            // A copy of its own, so the wait does not depend on the hash staying as it is. Copies
            // share one state: the test opens the gate through the latch it kept.
            const AsyncLatch<bool> gate = gates.value(step);
            const bool opened = co_await gate.wait();
            Q_UNUSED(opened);
        }
        if (failing.contains(step))
            throw GitError::commandFailed(QStringLiteral("git ") + step, 1, QStringLiteral("injected"));
    }
    // Gated before the real work, so a move held at "prepare" has copied nothing yet.
    QCoro::Task<void> prepareCloud(QString path, Progress progress, CancellationToken cancelled) override
    {
        auto gate = pass(QStringLiteral("prepare"));
        co_await gate;
        auto preparing = real.prepareCloud(path, progress, cancelled);
        co_await preparing;
    }
    QCoro::Task<QStringList> linkedWorktrees(QString root) override
    {
        auto listing = real.linkedWorktrees(root);
        const QStringList paths = co_await listing;
        co_return paths;
    }
    QCoro::Task<void> repairGit(QString oldRoot, QString root, QStringList paths) override
    {
        auto gate = pass(QStringLiteral("repair"));
        co_await gate;
        auto repairing = real.repairGit(oldRoot, root, paths);
        co_await repairing;
    }
    // Recorded but not gated or failed, since it belongs to the rollback. Its name in reached
    // shows that a failed move did put the worktree links back.
    QCoro::Task<void> restoreLinks(QString root) override
    {
        reached.append(QStringLiteral("restore"));
        auto restoring = real.restoreLinks(root);
        co_await restoring;
    }
    QCoro::Task<void> verify(QString root, QStringList paths) override
    {
        auto gate = pass(QStringLiteral("verify"));
        co_await gate;
        auto verifying = real.verify(root, paths);
        co_await verifying;
    }
    // Unlike the other steps, the gate comes after the work: once "copy" is in reached the files
    // are already on disk. A cancel given there therefore has a copy to clean up.
    QCoro::Task<void> copyTree(QString from, QString to) override
    {
        auto copying = real.copyTree(from, to);
        co_await copying;
        auto gate = pass(QStringLiteral("copy"));
        co_await gate;
    }
    QCoro::Task<void> remove(QString path) override
    {
        // The path is part of the entry, so a test can tell the removal of the copy from that of
        // the original.
        reached.append(QStringLiteral("remove ") + path);
        // Thrown before the real removal, so the folder is still complete afterwards.
        if (path == failRemovalOf)
            throw FileError(FileError::Kind::System, path, QStringLiteral("Could not remove ") + path + QStringLiteral(": Permission denied"), EACCES);
        auto removing = real.remove(path);
        co_await removing;
    }
};

// A repository with a worktree inside its folder (chat A, with uncommitted work and agent
// session files) and one outside it (chat B), a chat without a worktree (C), all loaded.
struct MoveScene
{
    explicit MoveScene(bool gated = false)
    {
        if (gated) {
            // Must be set before restart(), which makes the store take the gated engine in place
            // of the default one. The lambda holds this scene's address, so a scene must stay
            // where it was built.
            s.f.relocation = [this](std::shared_ptr<MoveLog>) { return relocation; };
            s.f.restart();
        }
        root = canonical(s.git.repo());
        // The two worktrees cover the two cases of a move. The inner one travels with the folder,
        // so its stored path changes; the outer one stays where it is, and just its link back to
        // the repository has to change.
        inner = root + QStringLiteral("/.kelvane/worktrees/A");
        outer = canonical(s.git.path(QString())) + QStringLiteral("/outside/B");
        for (const auto &[path, branch] : {std::pair{inner, QStringLiteral("kelvane/A")}, std::pair{outer, QStringLiteral("kelvane/B")}})
            s.git.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), branch, path}, root);
        // Neither tracked nor committed, so it survives if the folder itself is copied and would
        // be missing from a clone.
        s.git.write(inner, QStringLiteral("wip.txt"), "uncommitted\n");
        // In a linked worktree .git is a small file naming the repository's folder. Its bytes are
        // kept so that a rollback can be checked exactly.
        outerLink = readAll(outer + QStringLiteral("/.git"));
        parent = canonical(s.git.path(QString())) + QStringLiteral("/dest");
        // The parent exists and is empty, so whatever is found in it after a failed move was left
        // there by the move.
        QDir().mkpath(parent);
        const QString base = s.git.git({QStringLiteral("rev-parse"), QStringLiteral("HEAD")}, root);
        // A and B have a worktree and an agent session, C has neither. C shows that a chat without
        // any path is paused and brought back with the others.
        chat(QStringLiteral("A"), inner, QStringLiteral("kelvane/A"), base, QStringLiteral("sess-a"));
        chat(QStringLiteral("B"), outer, QStringLiteral("kelvane/B"), base, QStringLiteral("sess-b"));
        chat(QStringLiteral("C"), std::nullopt, std::nullopt, base, std::nullopt);
        userProjects = QDir::homePath() + QStringLiteral("/.claude/projects");
        // The user's folder and the agent home get different contents, so a copied file shows
        // which of the two it came from. Only A has files: B's worktree keeps its path and needs
        // no copies.
        writeFile(nativeFile(userProjects, inner, QStringLiteral("sess-a")), "{\"a\":1}\n");
        agentHomeProjects = QFileInfo(s.f.transcriptPath(QStringLiteral("A"))).absolutePath()
                            + QStringLiteral("/claude-home/projects");
        writeFile(nativeFile(agentHomeProjects, inner, QStringLiteral("sess-a")), "{\"sandboxed\":1}\n");
        // Last, so that the store starts with the records and files made above.
        s.f.launch();
    }

    void chat(const QString &id, std::optional<QString> worktree, std::optional<QString> branch, const QString &base,
              std::optional<QString> backendSession)
    {
        s.f.makeChat(s.project, id, S::awaitingInput, {}, [&](Session &session) {
            session.worktreePath = worktree;
            session.branch = branch;
            session.baseSHA = base;
            session.backendSessionID = backendSession;
        });
    }

    // A move takes the parent folder; the repository keeps its own folder name beneath it.
    [[nodiscard]] QString destination() const { return parent + QStringLiteral("/repo"); }
    // Read from the database, not from the store's memory, so it shows what a later launch would
    // find. If P1 is not stored, the record the scene started with is returned.
    [[nodiscard]] Project stored() const
    {
        for (const Project &p : await(s.f.sqlite->loadProjects()))
            if (p.id() == kP1)
                return p;
        return s.project;
    }
    // Returns when the whole job has ended. A refusal or failure is not returned but shown as the
    // store's lastError.
    void move(const QString &to) { await(s.f.store->moveProject(kP1, to)); }

    // The original as it was: its folder, its worktrees linked, nothing of a copy left over.
    void verifyUntouched() const
    {
        QCOMPARE(stored().rootPath, s.project.rootPath);
        QCOMPARE(s.git.read(inner + QStringLiteral("/wip.txt")), QByteArray("uncommitted\n"));
        QCOMPARE(readAll(outer + QStringLiteral("/.git")), outerLink);
        // An empty answer shows two things: git still finds the repository from the outer
        // worktree, and nothing in its files has changed.
        QCOMPARE(s.git.git({QStringLiteral("status"), QStringLiteral("--porcelain")}, outer), QString());
        QVERIFY(s.git.git({QStringLiteral("worktree"), QStringLiteral("list")}, root).contains(inner));
        // Hidden entries are listed too, so a staging copy left under another name would be found.
        QVERIFY(QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System).isEmpty());
        // A journal left behind would make the next launch take the move up again.
        QVERIFY(QDir(MoveJournal::directory()).entryList(QDir::Files).isEmpty());
        QCOMPARE(s.f.storedChat(QStringLiteral("A"))->worktreePath, std::optional(inner));
        // The chats were paused for the move; after a failed or cancelled one they must have
        // controllers again.
        QVERIFY(s.f.store->controller(SessionID(QStringLiteral("A"))));
        QVERIFY(!s.f.store->moveProgress(kP1));
    }

    // Shared, so a test can set gates and read the steps while the store uses the same object.
    // Declared before s and so destroyed after it, it outlives the store.
    std::shared_ptr<GatedRelocation> relocation = std::make_shared<GatedRelocation>();
    RepoStore s;
    QString root, inner, outer, parent, userProjects, agentHomeProjects;
    QByteArray outerLink;
};

} // namespace

// Most tests run a whole move on a MoveScene and then check files, git, records and controllers.
// Those that act in mid-move follow one pattern: insert a latch for a step, start the move without
// awaiting it, wait until the step is in reached, act, open the latch, then await the move. The
// latch has to be opened, or that last await would not return.
class TestAppStoreMoves final : public QObject
{
    Q_OBJECT

private slots:
    // The agent home is the guest's: a session file there that is a link to a file of this
    // computer is not copied (the copy would hand the guest what the link names), and a link in
    // place of the new folder is not written through.
    void linksInTheAgentHomeAreNotFollowed()
    {
        MoveScene m;
        const QString outside = m.s.git.path(QStringLiteral("outside-secrets"));
        QVERIFY(QDir().mkpath(outside));
        writeFile(outside + QStringLiteral("/secret"), "secret\n");
        const QString sessionFile = nativeFile(m.agentHomeProjects, m.inner, QStringLiteral("sess-a"));
        // The session file is replaced by a link of the same name, so the move finds an entry
        // where it expects a file to copy.
        QVERIFY(QFile::remove(sessionFile));
        QVERIFY(QFile::link(outside + QStringLiteral("/secret"), sessionFile));
        const QString movedInner = m.destination() + QStringLiteral("/.kelvane/worktrees/A");
        // The folder into which the copy of the session file would go, under the name derived from
        // the moved worktree.
        const QString movedFolder = QFileInfo(nativeFile(m.agentHomeProjects, movedInner, QStringLiteral("sess-a"))).path();
        // The user's own file is copied; the agent's other form links the new folder elsewhere.
        QVERIFY(QFile::link(outside, movedFolder));

        m.move(m.parent);

        // Skipping these links is not an error: the move itself succeeds.
        QCOMPARE(m.s.f.store->lastError(), std::nullopt);
        QCOMPARE(m.stored().rootPath, m.destination());
        QCOMPARE(readAll(nativeFile(m.userProjects, movedInner, QStringLiteral("sess-a"))), QByteArray("{\"a\":1}\n"));
        QVERIFY(QFileInfo(movedFolder).isSymLink());
        // One entry, as before the move: nothing was written into the folder through the link.
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"secret"});
        QCOMPARE(readAll(outside + QStringLiteral("/secret")), QByteArray("secret\n"));
    }

    // The plain case from start to end: the new path is stored and in memory, the original is
    // gone, both worktrees work with the new repository, the session files are in place, and the
    // reported phases and the log tell the same story.
    void movesTheRepositoryWithEverythingThatPointsIntoIt()
    {
        MoveScene m;
        // Turned on before the move, as the lines checked at the end are read from the log file.
        QVERIFY(m.s.f.settings.setBool(QString(SettingsKeys::kMoveLoggingEnabled), true));
        QList<MoveProgress> seen;
        // The signal also comes when the move is over and no progress is left, hence the check
        // before appending.
        connect(m.s.f.store.get(), &AppStore::movesChanged, this, [&] {
            if (const auto progress = m.s.f.store->moveProgress(kP1))
                seen.append(*progress);
        });
        // A session file already at the new place is the agent's own: it is kept.
        const QString presentFile =
            nativeFile(m.agentHomeProjects, m.destination() + QStringLiteral("/.kelvane/worktrees/A"), QStringLiteral("sess-a"));
        writeFile(presentFile, "{\"newer\":1}\n");
        m.move(m.parent);

        QCOMPARE(m.s.f.store->lastError(), std::nullopt);
        const QString dest = m.destination();
        QCOMPARE(m.stored().rootPath, dest);
        QCOMPARE(m.s.f.store->project(kP1)->rootPath, dest);
        // The original goes after the copy has taken over, so this and the new stored path have to
        // hold together.
        QVERIFY(!QFileInfo::exists(m.root));
        const QString movedInner = dest + QStringLiteral("/.kelvane/worktrees/A");
        QCOMPARE(m.s.f.storedChat(QStringLiteral("A"))->worktreePath, std::optional(movedInner));
        // B lies outside the folder, so its stored path must stay the same.
        QCOMPARE(m.s.f.storedChat(QStringLiteral("B"))->worktreePath, std::optional(m.outer));
        QCOMPARE(m.s.git.read(movedInner + QStringLiteral("/wip.txt")), QByteArray("uncommitted\n"));
        // Exactly the one untracked file: the moved worktree is linked to a repository git
        // accepts, and the copy added or lost nothing.
        QCOMPARE(m.s.git.git({QStringLiteral("status"), QStringLiteral("--porcelain")}, movedInner), QStringLiteral("?? wip.txt"));
        // Asked from the outer worktree, git names the repository it belongs to. The old path here
        // would mean a link to a folder that has been removed.
        QCOMPARE(m.s.git.git({QStringLiteral("rev-parse"), QStringLiteral("--git-common-dir")}, m.outer),
                 dest + QStringLiteral("/.git"));
        // Session files copied for the new folder, the old ones kept, in both agent folders.
        QCOMPARE(readAll(nativeFile(m.userProjects, movedInner, QStringLiteral("sess-a"))), QByteArray("{\"a\":1}\n"));
        QVERIFY(QFileInfo::exists(nativeFile(m.userProjects, m.inner, QStringLiteral("sess-a"))));
        QCOMPARE(readAll(presentFile), QByteArray("{\"newer\":1}\n"));
        QCOMPARE(readAll(nativeFile(m.agentHomeProjects, m.inner, QStringLiteral("sess-a"))), QByteArray("{\"sandboxed\":1}\n"));
        for (const QString &id : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")})
            QVERIFY(m.s.f.store->controller(SessionID(id)));
        QVERIFY(!m.s.f.store->moveProgress(kP1));
        QVERIFY(QDir(MoveJournal::directory()).entryList(QDir::Files).isEmpty());

        QStringList phases;
        // Progress is signalled many times within a phase, so repeats in a row are folded:
        // Preparing, Copying, Copying becomes Preparing, Copying.
        for (const MoveProgress &p : seen)
            if (phases.isEmpty() || phases.last() != p.phase)
                phases.append(p.phase);
        QCOMPARE(phases.first(), QStringLiteral("Preparing\u2026"));
        QVERIFY(phases.contains(QStringLiteral("Copying files\u2026")));
        // A move between local folders says nothing of a cloud drive.
        QVERIFY2(!phases.join(QLatin1Char('|')).contains(QLatin1String("iCloud")), qPrintable(phases.join(QLatin1Char('|'))));
        QCOMPARE(phases.last(), QStringLiteral("Cleaning up the original\u2026"));
        const QByteArray log = readAll(MoveDiagnostics::logFilePath());
        QVERIFY(log.contains("[move Repo] move requested: " + m.root.toUtf8()));
        // Two, the inner and the outer worktree; the main checkout is not counted.
        QVERIFY(log.contains("linked worktrees: 2"));
        QVERIFY(log.contains("removed original source"));
        QVERIFY(log.contains("finished: moved to " + dest.toUtf8()));
    }

    // The real paths are known once a scene exists, so the rows hold marks such as @root, which
    // the test replaces in both the parent and the expected banner.
    void refusesBeforeAnyJobStarts_data()
    {
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("banner");
        QTest::newRow("its own parent: the folder exists") << "@parent-of-root"
                                                           << "Can't move: \u201C@root\u201D already exists.";
        QTest::newRow("inside its own folder") << "@root/sub" << "Can't move a project inside its own folder.";
        // The link lies outside the repository but leads to its sub folder, so comparing the paths
        // as written would miss it.
        QTest::newRow("a link into its folder") << "@link" << "Can't move a project inside its own folder.";
        // Refused because of the stored record alone, since there is no folder on disk at that
        // place.
        QTest::newRow("another project's root") << "@other" << "\u201COther\u201D already uses that location.";
        QTest::newRow("a relative parent") << "dest" << "Can't move: \u201Cdest\u201D is not a full path.";
    }
    void refusesBeforeAnyJobStarts()
    {
        QFETCH(QString, parent);
        QFETCH(QString, banner);
        MoveScene m;
        QVERIFY(QDir().mkpath(m.root + QStringLiteral("/sub")));
        const QString link = canonical(m.s.git.path(QString())) + QStringLiteral("/link");
        QVERIFY(QFile::link(m.root + QStringLiteral("/sub"), link));
        // Registered where the move would go, though nothing is on disk there.
        const QString other = canonical(m.s.git.path(QString())) + QStringLiteral("/elsewhere");
        Project registered = m.s.git.project(other + QStringLiteral("/repo"));
        // Its root is "repo" under the other folder, exactly where a move of this project to that
        // parent would end.
        registered = Project(ProjectID(QStringLiteral("P2")), QStringLiteral("Other"), registered.rootPath, GitRef("main"),
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                             std::nullopt, Timestamp(1), std::nullopt);
        await(m.s.f.sqlite->saveProject(registered));
        await(m.s.f.store->loadProjects());
        const auto fill = [&](QString text) {
            text.replace(QStringLiteral("@parent-of-root"), QFileInfo(m.root).path());
            text.replace(QStringLiteral("@root"), m.root);
            text.replace(QStringLiteral("@link"), link);
            text.replace(QStringLiteral("@other"), other);
            return text;
        };
        QSignalSpy moves(m.s.f.store.get(), &AppStore::movesChanged);
        m.move(fill(parent));
        QCOMPARE(m.s.f.store->lastError(), std::optional(fill(banner)));
        // No signal at all: the refusal comes before a job exists, so the chats are not paused and
        // A still has its controller below.
        QCOMPARE(moves.count(), 0);
        QCOMPARE(m.stored().rootPath, m.s.project.rootPath);
        QVERIFY(m.s.f.store->controller(SessionID(QStringLiteral("A"))));
    }

    // A subfolder added as a project of its own, or another project's worktree folder kept in
    // this one, would go with the original.
    void refusesWhileAnotherProjectLiesInside_data()
    {
        // Both rows put the same inner folder into the record of another project, once as its root
        // and once as its worktree folder with the root elsewhere. The banner names that inner
        // folder either way.
        QTest::addColumn<bool>("asWorktreeFolder");
        QTest::newRow("its root") << false;
        QTest::newRow("its worktree folder") << true;
    }
    void refusesWhileAnotherProjectLiesInside()
    {
        QFETCH(bool, asWorktreeFolder);
        MoveScene m;
        const QString inside = m.root + QStringLiteral("/packages/sub");
        QVERIFY(QDir().mkpath(inside));
        const QString elsewhere = canonical(m.s.git.path(QString())) + QStringLiteral("/sub");
        // Made on disk so that the second project's root is a real folder, and its worktree folder
        // is the one thing to object to.
        QVERIFY(QDir().mkpath(elsewhere));
        const Project nested(ProjectID(QStringLiteral("P2")), QStringLiteral("Sub"), asWorktreeFolder ? elsewhere : inside,
                             GitRef("main"), std::nullopt, std::nullopt,
                             asWorktreeFolder ? std::optional(inside) : std::nullopt, std::nullopt, SetupPolicy::block,
                             std::nullopt, std::nullopt, Timestamp(1), std::nullopt);
        await(m.s.f.sqlite->saveProject(nested));
        await(m.s.f.store->loadProjects());
        QSignalSpy moves(m.s.f.store.get(), &AppStore::movesChanged);
        m.move(m.parent);
        QCOMPARE(m.s.f.store->lastError(),
                 std::optional(QStringLiteral("Can't move: the project \u201CSub\u201D lies inside this folder (%1).").arg(inside)));
        QCOMPARE(moves.count(), 0);
        m.verifyUntouched();
    }

    // Held after its copy, a move locks its project: nothing new is made in the original, nothing
    // of it changes, and after the move everything is as it was, at the new place.
    void aProjectBeingMovedTakesNoChange_data()
    {
        // The row's text selects the branch in the test. The last one, the phone, is handled by
        // the final else, so a new row without a branch of its own would run as the phone's
        // request.
        QTest::addColumn<QString>("change");
        for (const char *change : {"new chat", "start chat", "dispatch to-do", "archive chat", "delete chat",
                                   "save settings", "rename project", "archive project", "delete project",
                                   "another move", "clone into Control", "phone starts a chat"})
            QTest::newRow(change) << QString::fromLatin1(change);
    }
    void aProjectBeingMovedTakesNoChange()
    {
        QFETCH(QString, change);
        MoveScene m(true);
        // Without the container service the clone into Control would be refused for that reason,
        // and the banner expected below would not come.
        QVERIFY(m.s.f.settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
        AppStore &store = *m.s.f.store;
        // Added before the move starts, so that there is a to-do to dispatch while the project is
        // locked.
        const std::optional<Todo> idea = await(store.addTodo(QStringLiteral("an idea"), kP1));
        QVERIFY(idea);
        const AsyncLatch<bool> gate;
        m.relocation->gates.insert(QStringLiteral("copy"), gate);
        auto moving = store.moveProject(kP1, m.parent);
        QVERIFY(AppStoreFixture::waitFor([&] { return m.relocation->reached.contains(QStringLiteral("copy")); }));
        QVERIFY(store.projectMoving(kP1));
        // Taken while the move is held. Comparing it after the change shows whether a worktree was
        // created in, or removed from, the original, where the finished copy would no longer pick
        // it up.
        const QString worktreesBefore = m.s.git.git({QStringLiteral("worktree"), QStringLiteral("list")}, m.root);
        const QString refusal = QStringLiteral("\u201CRepo\u201D is being moved; try again once the move has finished.");
        const SessionID chatA(QStringLiteral("A"));
        Project project = *store.project(kP1);
        // Cleared so that a banner found after the change was raised by that change.
        store.setLastError(std::nullopt);

        if (change == QLatin1String("new chat")) {
            QCOMPARE(await(store.newSession(project)), std::nullopt);
        } else if (change == QLatin1String("start chat")) {
            QCOMPARE(await(store.startChat(project, QStringLiteral("go"), std::nullopt, std::nullopt, std::nullopt, true,
                                           std::nullopt, std::nullopt, {})),
                     std::nullopt);
        } else if (change == QLatin1String("dispatch to-do")) {
            QCOMPARE(await(store.dispatchTodo(idea->id, project, false)), std::nullopt);
        } else if (change == QLatin1String("archive chat")) {
            await(store.setSessionArchived(chatA, true));
        } else if (change == QLatin1String("delete chat")) {
            await(store.deleteSession(chatA));
        } else if (change == QLatin1String("save settings")) {
            project.setupScript = QStringLiteral("make");
            await(store.updateProject(project));
        } else if (change == QLatin1String("rename project")) {
            await(store.renameProject(kP1, QStringLiteral("Renamed")));
        } else if (change == QLatin1String("archive project")) {
            await(store.setProjectArchived(kP1, true));
        } else if (change == QLatin1String("delete project")) {
            await(store.deleteProject(kP1));
        } else if (change == QLatin1String("another move")) {
            await(store.moveProject(kP1, m.parent + QStringLiteral("/elsewhere")));
        } else if (change == QLatin1String("clone into Control")) {
            QCOMPARE(await(store.cloneProjectIntoControl(kP1)), std::nullopt);
        } else {
            // The phone's request goes through the bridge, so besides the banner its refusal comes
            // back as an error with a code.
            const auto bridge = std::static_pointer_cast<AppStoreBridge>(store.syncBridge());
            StartChatRequest request;
            request.projectID = kP1;
            request.message = QStringLiteral("go");
            const std::optional<WireError> error = thrown<WireError>([&] { await(bridge->startChat(request)); });
            QVERIFY(error);
            QCOMPARE(error->code(), WireError::Code::backpressure);
            QVERIFY2(error->message().contains(refusal), qPrintable(error->message()));
        }
        const std::optional<QString> banner = store.lastError();
        // Compared at the end of the text, so an operation may put words of its own in front of
        // the shared refusal.
        QVERIFY2(banner && banner->endsWith(refusal), qPrintable(banner.value_or(QStringLiteral("no banner"))));
        QCOMPARE(m.s.git.git({QStringLiteral("worktree"), QStringLiteral("list")}, m.root), worktreesBefore);

        gate.set(true);
        await(std::move(moving));
        QVERIFY(!store.projectMoving(kP1));
        // From here on each check belongs to one of the refused changes: name, setup script and
        // archive mark of the project, the chats, the to-do and the list of projects must be as
        // they were, with the root path alone changed.
        const Project after = m.stored();
        QCOMPARE(after.rootPath, m.destination());
        QCOMPARE(after.name, QStringLiteral("Repo"));
        QCOMPARE(after.setupScript, std::nullopt);
        QCOMPARE(after.archivedAt, std::nullopt);
        // A, B and C: no chat was added and none was deleted.
        QCOMPARE(await(m.s.f.sqlite->loadAllSessions()).size(), 3);
        QCOMPARE(m.s.f.storedChat(QStringLiteral("A"))->archived, false);
        QVERIFY(store.controller(chatA));
        QCOMPARE(store.todo(idea->id)->status, TodoStatus::open);
        // One project, so it was not deleted and no clone of it was added.
        QCOMPARE(store.projects().size(), 1);
        QVERIFY(!QFileInfo::exists(m.parent + QStringLiteral("/elsewhere")));
        // Afterwards the project takes changes again.
        QVERIFY(await(store.newSession(*store.project(kP1))));
    }

    // Another reload of chats meanwhile (an unarchive elsewhere, another move ending) gives the
    // paused chats no controllers in the old folder; the move's own reload does, at the new place.
    void aReloadDuringAMoveLeavesThePausedChatsAlone()
    {
        MoveScene m(true);
        const AsyncLatch<bool> gate;
        m.relocation->gates.insert(QStringLiteral("copy"), gate);
        auto moving = m.s.f.store->moveProject(kP1, m.parent);
        QVERIFY(AppStoreFixture::waitFor([&] { return m.relocation->reached.contains(QStringLiteral("copy")); }));
        // Loads the chats from the database while the project is still locked. The records hold
        // the old paths at this point, so a controller made now would work in the folder about to
        // be removed.
        await(m.s.f.store->loadSessions());
        QVERIFY(!m.s.f.store->controller(SessionID(QStringLiteral("A"))));
        // C has no worktree and must still stay paused: the lock covers the whole project, not
        // just the chats with paths in it.
        QVERIFY(!m.s.f.store->controller(SessionID(QStringLiteral("C"))));
        gate.set(true);
        await(std::move(moving));
        const std::shared_ptr<SessionController> a = m.s.f.store->controller(SessionID(QStringLiteral("A")));
        QVERIFY(a);
        // The controller's own session is checked, not just the record, because it is what a
        // running chat works from.
        QCOMPARE(a->session().worktreePath, std::optional(m.destination() + QStringLiteral("/.kelvane/worktrees/A")));
    }

    // What changed in the records while the copy was made is kept: the commit changes only the
    // paths of the record as it is then, and a chat deleted meanwhile stays deleted.
    void theCommitTakesTheRecordsAsTheyAreNow()
    {
        MoveScene m(true);
        const AsyncLatch<bool> gate;
        m.relocation->gates.insert(QStringLiteral("copy"), gate);
        auto moving = m.s.f.store->moveProject(kP1, m.parent);
        QVERIFY(AppStoreFixture::waitFor([&] { return m.relocation->reached.contains(QStringLiteral("copy")); }));
        // Written straight to the database, as the store would refuse the change while the project
        // is moving.
        Project edited = m.stored();
        edited.setupScript = QStringLiteral("make");
        await(m.s.f.sqlite->saveProject(edited));
        await(m.s.f.sqlite->deleteSession(SessionID(QStringLiteral("A"))));
        gate.set(true);
        await(std::move(moving));
        QCOMPARE(m.s.f.store->lastError(), std::nullopt);
        QCOMPARE(m.stored().rootPath, m.destination());
        // Had the move saved the record it read at its start, the setup script would be gone
        // again.
        QCOMPARE(m.stored().setupScript, std::optional(QStringLiteral("make")));
        // Rewriting the chats' paths must not save A again and so bring it back.
        QCOMPARE(m.s.f.storedChat(QStringLiteral("A")), std::nullopt);
        QVERIFY(!m.s.f.store->controller(SessionID(QStringLiteral("A"))));
        QVERIFY(m.s.f.storedChat(QStringLiteral("B")));
    }

    void aFailedCopyLeavesTheOriginal_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("an unreadable file") << "unreadable";
        QTest::newRow("the parent is a file") << "parent file";
    }
    void aFailedCopyLeavesTheOriginal()
    {
        QFETCH(QString, fault);
        MoveScene m;
        QString parent = m.parent;
        if (fault == QLatin1String("unreadable")) {
            // Root can read a file whatever its mode, so the copy would succeed and there would be
            // no failure to check.
            if (::geteuid() == 0)
                QSKIP("root reads every file; the other row fails the copy as root");
            writeFile(m.root + QStringLiteral("/secret.txt"), "x\n");
            QCOMPARE(::chmod(QFile::encodeName(m.root + QStringLiteral("/secret.txt")).constData(), 0000), 0);
        } else {
            // The parent is a plain file, so no folder can be created beneath it and the copy
            // fails for every user, root included.
            parent = m.parent + QStringLiteral("/not-a-folder");
            writeFile(parent, "x\n");
        }
        m.move(parent);
        const std::optional<QString> banner = m.s.f.store->lastError();
        QVERIFY(banner);
        // Just the beginning is compared; what follows depends on the cause of the failure.
        QVERIFY2(banner->startsWith(QStringLiteral("Move failed; the original was left untouched. ")), qPrintable(*banner));
        // The fault is taken away before the last check: the file put into the destination folder
        // would otherwise count as something the move had left there.
        if (fault == QLatin1String("parent file"))
            QFile::remove(parent);
        else
            ::chmod(QFile::encodeName(m.root + QStringLiteral("/secret.txt")).constData(), 0600);
        m.verifyUntouched();
    }

    // The value names either a step of the move or a call of the database, and the test injects
    // the fault in the matching place. Both come after the copy, so there is a copy to remove and
    // a link to restore.
    void aFailedRepairOrSaveLeavesTheOriginal_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QString>("bannerStart");
        QTest::newRow("verify") << "verify" << "Move failed; the original was left untouched. ";
        QTest::newRow("saving the project") << "saveProject" << "Move failed saving the project; the original was left untouched. ";
    }
    void aFailedRepairOrSaveLeavesTheOriginal()
    {
        QFETCH(QString, failing);
        QFETCH(QString, bannerStart);
        MoveScene m(true);
        if (failing == QLatin1String("saveProject"))
            m.s.f.database->failing.insert(failing);
        else
            m.relocation->failing.insert(failing);
        // The copy is made and the outer worktree linked to it before the injected fault strikes,
        // so undoing takes more than deleting the new folder.
        m.move(m.parent);
        m.s.f.database->failing.clear();
        const std::optional<QString> banner = m.s.f.store->lastError();
        QVERIFY(banner && banner->startsWith(bannerStart));
        // The copy's repair had pointed the outside worktree at the copy: it is back.
        QVERIFY(m.relocation->reached.contains(QStringLiteral("restore")));
        m.verifyUntouched();
    }

    // One row for each place where a cancel is still heeded: before the copy starts and right
    // after it ends.
    void cancelsAtTheTwoCheckpoints_data()
    {
        QTest::addColumn<QString>("heldAt");
        QTest::addColumn<bool>("copied");
        QTest::newRow("while preparing: nothing is copied") << "prepare" << false;
        QTest::newRow("during the copy: it finishes and goes") << "copy" << true;
    }
    void cancelsAtTheTwoCheckpoints()
    {
        QFETCH(QString, heldAt);
        QFETCH(bool, copied);
        MoveScene m(true);
        const AsyncLatch<bool> gate;
        m.relocation->gates.insert(heldAt, gate);
        auto moving = m.s.f.store->moveProject(kP1, m.parent);
        QVERIFY(AppStoreFixture::waitFor([&] { return m.relocation->reached.contains(heldAt); }));
        QVERIFY(!m.s.f.store->controller(SessionID(QStringLiteral("A")))); // paused
        // The cancel is just noted here. The phase changes at once, but the move is still held and
        // acts on it when it goes on.
        m.s.f.store->cancelMove(kP1);
        QCOMPARE(m.s.f.store->moveProgress(kP1)->phase, QStringLiteral("Canceling\u2026"));
        QVERIFY(m.s.f.store->moveProgress(kP1)->canceling);
        // A second job for the same project does nothing meanwhile.
        await(m.s.f.store->moveProject(kP1, m.parent));
        await(m.s.f.store->cloneProjectIntoControl(kP1));
        gate.set(true);
        await(std::move(moving));
        QCOMPARE(m.s.f.store->lastError(), std::optional(QStringLiteral("Move canceled \u2014 the original is unchanged.")));
        // Removals are recorded with their path, so any entry beginning with the destination's
        // parent is a removal of the copy, whatever name it had at the time.
        bool removedCopy = false;
        for (const QString &step : std::as_const(m.relocation->reached))
            removedCopy = removedCopy || step.startsWith(QStringLiteral("remove ") + m.parent);
        // Held at "prepare" there was no copy and none may be removed; held at "copy" the finished
        // copy has to go.
        QCOMPARE(removedCopy, copied);
        // The second checkpoint lies between the copy and the repair, so a cancelled move has not
        // touched the links of the outer worktree.
        QVERIFY(!m.relocation->reached.contains(QStringLiteral("repair")));
        m.verifyUntouched();
    }

    // By the time of "verify" the last checkpoint has passed, so the move runs to its end although
    // a cancel was asked for. The display keeps saying that it is cancelling.
    void aCancelAfterTheCopyIsNotHonoured()
    {
        MoveScene m(true);
        const AsyncLatch<bool> gate;
        m.relocation->gates.insert(QStringLiteral("verify"), gate);
        auto moving = m.s.f.store->moveProject(kP1, m.parent);
        QVERIFY(AppStoreFixture::waitFor([&] { return m.relocation->reached.contains(QStringLiteral("verify")); }));
        m.s.f.store->cancelMove(kP1);
        gate.set(true);
        QList<QString> phases;
        // Connected after the cancel, so the phases before it are not collected and every one seen
        // must be the cancelling one.
        connect(m.s.f.store.get(), &AppStore::movesChanged, this, [&] {
            if (const auto p = m.s.f.store->moveProgress(kP1))
                phases.append(p->phase);
        });
        await(std::move(moving));
        QCOMPARE(m.s.f.store->lastError(), std::nullopt);
        QCOMPARE(m.stored().rootPath, m.destination());
        // Without at least one phase the loop below would pass without checking anything.
        QVERIFY(!phases.isEmpty());
        for (const QString &phase : std::as_const(phases))
            QCOMPARE(phase, QStringLiteral("Canceling\u2026"));
    }

    void aFailedRemovalOfTheOriginalLeavesTheMoveDone()
    {
        MoveScene m(true);
        // Only the removal of the original fails. By then the record and the chats already point
        // at the copy, so there is nothing to roll back.
        m.relocation->failRemovalOf = m.root;
        m.move(m.parent);
        QCOMPARE(m.stored().rootPath, m.destination());
        // %2 stands in the text twice, and one argument fills both: once for the original's path,
        // once inside the engine's own error message.
        QCOMPARE(m.s.f.store->lastError(),
                 std::optional(QStringLiteral("Moved to %1, but the original at %2 couldn't be removed: Could not remove "
                                              "%2: Permission denied. Delete it manually.")
                                   .arg(m.destination(), m.root)));
        QVERIFY(m.s.f.store->controller(SessionID(QStringLiteral("A"))));
        // The move counts as finished: without a journal the next launch does not try the removal
        // again, which is why the banner asks the user to do it.
        QVERIFY(QDir(MoveJournal::directory()).entryList(QDir::Files).isEmpty());
    }

    // The second row fixes the order of the two checks: with the project already under Control and
    // the service off, the banner speaks of the first.
    void controlRefusalsComeInOrder_data()
    {
        QTest::addColumn<bool>("controlled");
        QTest::addColumn<bool>("serviceOn");
        QTest::addColumn<QString>("banner");
        QTest::newRow("already Control") << true << true << "\u201CCtl\u201D is already a Kelvane Control repo.";
        QTest::newRow("already Control, service off: already first") << true << false
                                                                     << "\u201CCtl\u201D is already a Kelvane Control repo.";
        QTest::newRow("service off") << false << false
                                     << "Kelvane Control needs the container service \u2014 enable it in Settings \u2192 "
                                        "Sandbox first.";
    }
    void controlRefusalsComeInOrder()
    {
        QFETCH(bool, controlled);
        QFETCH(bool, serviceOn);
        QFETCH(QString, banner);
        RepoStore s;
        QVERIFY(s.f.settings.setBool(QString(SettingsKeys::kServiceEnabled), serviceOn));
        Project project = controlled ? controlProject(QStringLiteral("Ctl")) : s.project;
        await(s.f.sqlite->saveProject(project));
        await(s.f.store->loadProjects());
        // Converting and cloning must refuse with the same words, so both are run on the same
        // project. The banner is cleared each time, or the second could pass on the text left by
        // the first.
        for (int operation = 0; operation < 2; ++operation) {
            s.f.store->setLastError(std::nullopt);
            if (operation == 0)
                await(s.f.store->convertProjectToControl(project.id()));
            else
                QCOMPARE(await(s.f.store->cloneProjectIntoControl(project.id())), std::nullopt);
            QCOMPARE(s.f.store->lastError(), std::optional(banner));
        }
        // A refused convert has not moved anything.
        QCOMPARE(s.f.store->project(project.id())->rootPath, project.rootPath);
    }

    // A clone makes a second project and leaves the first alone. Settings that describe the work
    // are copied, while the worktree folder, which belongs to the source's own place on disk, is
    // not.
    void clonesIntoControlAsANewProject()
    {
        RepoStore s;
        QVERIFY(s.f.settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
        // A folder name a slug would change.
        const QString source = canonical(s.git.path(QString())) + QStringLiteral("/My Repo");
        QVERIFY(QDir().rename(s.git.repo(), source));
        // Given a worktree folder of its own, so that the check for an empty one on the clone has
        // something to tell apart.
        Project project = s.git.project(source, source + QStringLiteral("/.wt"));
        ProjectSandbox sandbox;
        sandbox.enabled = true;
        sandbox.image = QStringLiteral("img:1");
        sandbox.idleTimeoutSeconds = 77;
        project.sandbox = sandbox;
        project.autoShipBranch = GitRef("ship");
        project.setupScript = QStringLiteral("make");
        ProjectTovrix tovrix;
        tovrix.enabled = true;
        project.tovrix = tovrix;
        await(s.f.sqlite->saveProject(project));
        await(s.f.store->loadProjects());
        // Not committed, so a clone must not contain it, and the source must still have it at the
        // end.
        s.git.write(source, QStringLiteral("wip.txt"), "mine\n");

        const std::optional<Project> first = await(s.f.store->cloneProjectIntoControl(kP1));
        QVERIFY(first);
        QCOMPARE(s.f.store->lastError(), std::nullopt);
        QCOMPARE(first->rootPath, ProjectCloner::controlBase() + QStringLiteral("/My Repo"));
        // Beside the original in every list of projects, the copy has a name of its own.
        QCOMPARE(first->name, QStringLiteral("Repo (Control)"));
        // An ID of its own; with the source's ID, saving the clone would overwrite the source's
        // record.
        QVERIFY(first->id() != kP1);
        QCOMPARE(first->worktreeBase, std::nullopt);
        QCOMPARE(first->tovrix, std::nullopt);
        QCOMPARE(first->sandbox, project.sandbox);
        QCOMPARE(first->autoShipBranch, project.autoShipBranch);
        QCOMPARE(first->setupScript, project.setupScript);
        QCOMPARE(first->defaultBranch.value(), QStringLiteral("main"));
        // The remote is the source's own origin, not the source's folder, so fetching and pushing
        // from the clone go where they went before.
        QCOMPARE(s.git.git({QStringLiteral("remote"), QStringLiteral("get-url"), QStringLiteral("origin")}, first->rootPath),
                 s.git.origin());
        QVERIFY(!QFileInfo::exists(first->rootPath + QStringLiteral("/wip.txt")));
        QVERIFY(!s.f.store->moveProgress(kP1));

        // Cloned again while the first folder and name are taken: the folder becomes "My Repo-2"
        // and the name "Repo (Control 2)".
        const std::optional<Project> second = await(s.f.store->cloneProjectIntoControl(kP1));
        QVERIFY(second);
        QCOMPARE(second->rootPath, ProjectCloner::controlBase() + QStringLiteral("/My Repo-2"));
        QCOMPARE(second->name, QStringLiteral("Repo (Control 2)"));
        // The source is as it was.
        QCOMPARE(s.f.store->project(kP1)->rootPath, source);
        QCOMPARE(s.git.read(source + QStringLiteral("/wip.txt")), QByteArray("mine\n"));
        // The source and its two clones.
        QCOMPARE(s.f.store->projects().size(), 3);
    }

    // A convert by clone picks its Control folder and then waits; a clone added meanwhile takes
    // another folder, and neither removes the other's checkout.
    void twoClonesIntoControlNeverShareAFolder()
    {
        MoveScene m(true);
        QVERIFY(m.s.f.settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
        const AsyncLatch<bool> gate;
        // Holds the first clone after it has picked its folder and before anything has been
        // written there, the moment when the folder still looks free to others.
        m.relocation->gates.insert(QStringLiteral("prepare"), gate);
        auto converting = m.s.f.store->cloneProjectIntoControl(kP1);
        QVERIFY(AppStoreFixture::waitFor([&] { return m.relocation->reached.contains(QStringLiteral("prepare")); }));
        const std::optional<Project> added = await(m.s.f.store->addClonedProject(QString(), m.root, true, std::nullopt));
        QVERIFY(added);
        gate.set(true);
        const std::optional<Project> converted = await(std::move(converting));
        QVERIFY2(converted, qPrintable(m.s.f.store->lastError().value_or(QString())));
        QVERIFY(converted->rootPath != added->rootPath);
        // Each folder must be the top of its own checkout, which would not hold if one clone had
        // been removed or had ended up inside the other.
        for (const QString &root : {converted->rootPath, added->rootPath})
            QCOMPARE(m.s.git.git({QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")}, root), root);
    }

    // Converting is a move with the Control folder as the parent: the project keeps its ID and its
    // uncommitted work, and the original goes, unlike with a clone.
    void convertsByMovingIntoControl()
    {
        MoveScene m;
        QVERIFY(m.s.f.settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
        await(m.s.f.store->convertProjectToControl(kP1));
        QCOMPARE(m.s.f.store->lastError(), std::nullopt);
        const QString dest = ProjectCloner::controlBase() + QStringLiteral("/repo");
        QCOMPARE(m.stored().rootPath, dest);
        // The project counts as controlled in the store's memory too, not just by its stored path.
        QVERIFY(m.s.f.store->project(kP1)->isKelvaneControlled());
        QVERIFY(!QFileInfo::exists(m.root));
        QCOMPARE(m.s.git.read(dest + QStringLiteral("/.kelvane/worktrees/A/wip.txt")), QByteArray("uncommitted\n"));
        // Now a Control project: it is not moved again.
        await(m.s.f.store->moveProject(kP1, m.parent));
        QVERIFY(m.s.f.store->lastError()->contains(QStringLiteral("is a Kelvane Control project")));
    }

    // A move killed at each of its steps: the next launch finishes it when the project record
    // had been switched, and otherwise undoes it, so that either way nothing is lost and nothing
    // is left pointing at the wrong copy.
    void aLaunchAfterAKillFinishesOrUndoes_data()
    {
        // The name is passed to the child process, which reports it and stops there to be killed.
        QTest::addColumn<QString>("step");
        // Where the project must end up after the next launch, which is not always what the record
        // said at the kill: with the copy removed by hand, the record had been switched and must
        // be switched back.
        QTest::addColumn<bool>("committed");
        // What happens between the kill and the next launch, or meanwhile in the move.
        QTest::addColumn<QString>("meddle");
        QTest::newRow("chats paused") << "paused" << false << "";
        QTest::newRow("copy made, not yet in place") << "copied" << false << "";
        QTest::newRow("copy in place") << "placed" << false << "";
        QTest::newRow("worktrees linked to the copy") << "repaired" << false << "";
        QTest::newRow("record switched, chats not yet") << "committed" << true << "";
        QTest::newRow("one chat rewritten") << "chat" << true << "";
        QTest::newRow("chats rewritten") << "chats" << true << "";
        QTest::newRow("session files copied") << "transcripts" << true << "";
        QTest::newRow("reloaded, original still there") << "reloaded" << true << "";
        QTest::newRow("original removed") << "cleaned" << true << "";
        // The original is all there is: it stays, and the record goes back to it.
        QTest::newRow("record switched, then the copy removed by hand") << "committed" << false << "remove copy";
        QTest::newRow("one chat rewritten, then the copy removed by hand") << "chat" << false << "remove copy";
        // The rename had not reached the disk: the copy is still under its staging name.
        QTest::newRow("record switched, the rename lost") << "committed" << true << "unrename";
        // The user's folder that blocked the rename is not taken for the copy.
        QTest::newRow("a folder appeared at the destination, killed while undoing") << "undone" << false << "blocker";
    }
    // The move runs in a child process, because a kill in this one would end the test. The
    // repository, records and session file are prepared by hand, the child is killed at the given
    // step, and a new store on the same database then has to put things right.
    void aLaunchAfterAKillFinishesOrUndoes()
    {
        QFETCH(QString, step);
        QFETCH(bool, committed);
        QFETCH(QString, meddle);
        GitFixture git;
        git.makeRepository();
        const QString root = canonical(git.repo());
        const QString inner = root + QStringLiteral("/.kelvane/worktrees/A");
        const QString outer = canonical(git.path(QString())) + QStringLiteral("/outside/B");
        git.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), QStringLiteral("a"), inner}, root);
        git.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-b"), QStringLiteral("b"), outer}, root);
        git.write(inner, QStringLiteral("wip.txt"), "uncommitted\n");
        // Both link files are kept as bytes: undoing the move must restore them exactly, not
        // merely make git work again.
        const QByteArray innerLink = readAll(inner + QStringLiteral("/.git"));
        const QByteArray outerLink = readAll(outer + QStringLiteral("/.git"));
        const QString parent = canonical(git.path(QString())) + QStringLiteral("/dest");
        QVERIFY(QDir().mkpath(parent));
        const QString destination = parent + QStringLiteral("/repo");
        git.write(QFileInfo(homeNativeFile(inner)).path(), QStringLiteral("sess-a.jsonl"), "{}\n");

        const QString database = git.path(QStringLiteral("kelvane.sqlite"));
        {
            // In a block of its own, so that this store is closed before the child opens the same
            // database file.
            SQLiteMetadataStore store(database);
            await(store.saveProject(git.project(root)));
            for (const auto &[id, worktree] : {std::pair{QStringLiteral("A"), inner}, std::pair{QStringLiteral("B"), outer}}) {
                Session chat(SessionID(id), ProjectID(QStringLiteral("P1")), BackendID::claudeCode, Timestamp(1000));
                chat.status = SessionStatus::awaitingInput;
                chat.worktreePath = worktree;
                // The lower-case ID is the branch created for the worktree above, and the session
                // name below follows the same pattern: for chat A it gives sess-a, the file
                // homeNativeFile() looks for.
                chat.branch = id.toLower();
                chat.backendSessionID = QStringLiteral("sess-") + id.toLower();
                chat.transcriptPath = git.path(QStringLiteral("sessions/%1/transcript.jsonl").arg(id));
                SessionHeader header;
                header.sessionID = chat.id();
                header.worktree = worktree;
                header.createdAt = Timestamp(1000);
                // The record's lastSeq is taken from the transcript just written, so that the two
                // agree when the chat is loaded.
                chat.lastSeq = writeTranscript(chat.transcriptPath, header);
                await(store.saveSession(chat));
            }
        }

        QProcess child;
        QStringList arguments{database, QStringLiteral("P1"), parent, step};
        // Tells the child which folder to put in the way of the copy. The test finds the user's
        // file in there again at the end.
        if (meddle == QLatin1String("blocker"))
            arguments.append(destination);
        child.start(helperPath(QStringLiteral("move_crash_child")), arguments);
        QVERIFY(child.waitForStarted());
        QByteArray output;
        // Ends when the step is reported or when the child has exited, so a child that fails early
        // does not cost the full minute. The output is gathered over several reads because the
        // report may arrive in pieces.
        const bool stopped = QTest::qWaitFor(
            [&] {
                output += child.readAllStandardOutput();
                return output.contains("stopped " + step.toUtf8()) || child.state() == QProcess::NotRunning;
            },
            60000);
        QVERIFY2(stopped && output.contains("stopped " + step.toUtf8()),
                 (output + child.readAllStandardError()).constData());
        // A hard kill: the child gets no chance to roll back or tidy up, and what is on disk is
        // all the next launch has.
        child.kill();
        QVERIFY(child.waitForFinished());
        // When the chats have just been paused there need not be a journal yet. From the copy on
        // there must be one, as the next launch learns of the move through it.
        QVERIFY(!QDir(MoveJournal::directory()).entryList(QDir::Files).isEmpty() || step == QLatin1String("paused"));
        // Read before the meddling, because the name the copy had while in staging is known from
        // the journal alone.
        const QList<std::pair<QString, MoveJournal>> journals = MoveJournal::all();
        if (meddle == QLatin1String("remove copy")) {
            QVERIFY(QDir(destination).removeRecursively());
        } else if (meddle == QLatin1String("unrename")) {
            QCOMPARE(journals.size(), 1);
            QVERIFY(QDir().rename(destination, journals.first().second.staging));
        }

        // The next launch.
        SettingsStore settings;
        AppStore::Services services;
        const auto sqlite = std::make_shared<SQLiteMetadataStore>(database);
        services.database = sqlite;
        services.worktrees = std::make_shared<GitWorktreeManager>(GitRunner(QStringLiteral("git")));
        services.transcriptsDir = git.path(QStringLiteral("sessions"));
        services.backendFactory = std::make_shared<FakeBackendFactory>();
        services.settings = &settings;
        AppStore store(std::move(services));
        // Recovery comes before the projects are loaded, so the store reads the record as recovery
        // leaves it and not a path about to change.
        await(store.recoverInterruptedMoves());
        await(store.loadProjects());
        if (meddle == QLatin1String("remove copy"))
            QCOMPARE(store.lastError(),
                     std::optional(QStringLiteral("The move of \u201CRepo\u201D to %1 could not be finished: the copy there "
                                                  "is missing. The project stays at %2.")
                                       .arg(destination, root)));
        else
            QCOMPARE(store.lastError(), std::nullopt);

        QVERIFY(QDir(MoveJournal::directory()).entryList(QDir::Files).isEmpty());
        const std::optional<Session> a = await(sqlite->loadSession(SessionID(QStringLiteral("A"))));
        const std::optional<Session> b = await(sqlite->loadSession(SessionID(QStringLiteral("B"))));
        QVERIFY(a && b);
        // B lies outside the repository, so its path is the same whether the move was finished or
        // undone.
        QCOMPARE(b->worktreePath, std::optional(outer));
        // Hidden entries are included, so a copy still under its staging name would show up here.
        const QStringList leftovers =
            QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
        if (committed) {
            const QString movedInner = destination + QStringLiteral("/.kelvane/worktrees/A");
            QCOMPARE(store.project(ProjectID(QStringLiteral("P1")))->rootPath, destination);
            QCOMPARE(a->worktreePath, std::optional(movedInner));
            QVERIFY(!QFileInfo::exists(root));
            // Just the repository under its final name, even in the row where the copy had gone
            // back to its staging name.
            QCOMPARE(leftovers, QStringList{QStringLiteral("repo")});
            QCOMPARE(git.read(movedInner + QStringLiteral("/wip.txt")), QByteArray("uncommitted\n"));
            QCOMPARE(git.git({QStringLiteral("status"), QStringLiteral("--porcelain")}, movedInner), QStringLiteral("?? wip.txt"));
            QCOMPARE(git.git({QStringLiteral("rev-parse"), QStringLiteral("--git-common-dir")}, outer),
                     destination + QStringLiteral("/.git"));
            QVERIFY(QFileInfo::exists(homeNativeFile(movedInner)));
            // The session file for the old path stays beside the new one, as after a move that was
            // not interrupted.
            QVERIFY(QFileInfo::exists(homeNativeFile(inner)));
        } else {
            QCOMPARE(store.project(ProjectID(QStringLiteral("P1")))->rootPath, root);
            QCOMPARE(a->worktreePath, std::optional(inner));
            if (meddle == QLatin1String("blocker")) {
                // The destination holds the folder that was in the way, and its file must be
                // unchanged: recovery may remove its own copy but not a folder that merely has the
                // expected name.
                QCOMPARE(leftovers, QStringList{QStringLiteral("repo")});
                QCOMPARE(readAll(destination + QStringLiteral("/mine.txt")), QByteArray("the user's\n"));
            } else {
                QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(u',')));
            }
            QCOMPARE(git.read(inner + QStringLiteral("/wip.txt")), QByteArray("uncommitted\n"));
            // The same bytes as before the move. A link still naming the copy would leave the
            // worktree pointing at a folder that has been removed.
            QCOMPARE(readAll(inner + QStringLiteral("/.git")), innerLink);
            QCOMPARE(readAll(outer + QStringLiteral("/.git")), outerLink);
            QCOMPARE(git.git({QStringLiteral("status"), QStringLiteral("--porcelain")}, inner), QStringLiteral("?? wip.txt"));
            // Clean and readable from outside too, so the original repository serves both
            // worktrees again.
            QCOMPARE(git.git({QStringLiteral("status"), QStringLiteral("--porcelain")}, outer), QString());
        }
    }
};

QTEST_GUILESS_MAIN(TestAppStoreMoves)
#include "tst_appstoremoves.moc"
