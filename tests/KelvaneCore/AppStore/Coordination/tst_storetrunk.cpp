// The store's side of the trunk over a real repository: chats that work in the shared trunk
// checkout with real session controllers, the real trunk and lock manager, a clock the test
// moves and sleeps the test lets pass.

#include "AppStore/Coordination/StoreTrunk.h"
#include "Await.h"
#include "GitFixture.h"
#include "LatchSleep.h"
#include "Locks/LockManager.h"
#include "SessionFakes.h"
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "SlowGit.h"
#include "Transcript/Transcript.h"
#include "Worktrees/GuestRepositories.h"
#include "Worktrees/IntegrationJournal.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QTest>

using namespace kelvane;
using test::await;

namespace {

using FakeSleep = test::LatchSleep;

// Expected result for one nested repository, `sub`, having been set aside. Tests feed it to
// GuestRepositories::noteText, so they compare a note with the text the program itself builds and
// need no copy of the wording.
GuestRepositories::SetAside movedSub()
{
    GuestRepositories::SetAside done;
    done.moved << QStringLiteral("sub");
    return done;
}

// Scene hands this name to ensureTrunk, and the tests read landed work back from the same ref with
// plain git.
const QString kBranch = QStringLiteral("kelvane/trunk");

// Folds by appending the digest to what was recorded before.
class FoldingIntelligence final : public IntelligenceProviding
{
public:
    QCoro::Task<QString> summarize(Session, QList<AgentEvent>) override { co_return QString(); }
    QCoro::Task<std::optional<QString>> sessionName(QString) override { co_return std::nullopt; }
    QCoro::Task<QString> updateTrunkSummary(QString previous, QString digest) override
    {
        // The separator makes the number and order of folds visible: folding "x" and then "y"
        // gives "x\n--\ny". The test of the run's end relies on this to see that the second fold
        // started from the first one's result.
        co_return previous.isEmpty() ? digest : previous + QStringLiteral("\n--\n") + digest;
    }
};

// One test's world. A test writes files and sends events through change() and event(); the trunk
// answers through the host callbacks, which read this object's fields at the moment of the call.
// Changing `project`, `controllers`, `controlled`, `inFlight` or `signingGate` therefore takes
// effect at the next call. The callbacks capture `this`, so a Scene must stay where it was built.
class Scene final
{
public:
    // slowGit: rules of a slowed git for the chats' worktrees (SlowGit.h); the trunk's git is
    // always the real one.
    explicit Scene(std::optional<QString> hook = std::nullopt, qint64 keepWarm = 4, QByteArray slowGit = {})
        : project(fx.project(fx.repo()))
    {
        // The repository has to exist before ensureTrunk below sets up the trunk checkout from its
        // main branch.
        fx.makeRepository();
        // Swapped before any chat is added, because add() and addWorktreeChat() hand the current
        // manager to their controllers, which would otherwise keep the plain one.
        if (!slowGit.isEmpty())
            manager = std::make_shared<GitWorktreeManager>(
                GitRunner(test::writeSlowGit(fx.path(QStringLiteral("slow-git")), slowGit)));
        ProjectTovrix options;
        options.enabled = true;
        options.prelandHook = hook;
        // Counted in seconds of the scene's own clock. Tests that want the window to pass ask for
        // 2 and then move `clock` by at least that much.
        options.keepWarmIdleSeconds = keepWarm;
        project.tovrix = options;
        trunkPath = project.resolvedTrunkPath();
        // Creates `trunk`, which is null until here, so it must come before ensureTrunk is called
        // on it.
        attachTrunk();
        await(trunk->ensureTrunk(fx.repo(), trunkPath, kBranch, "main"));
    }
    ~Scene()
    {
        // Runs before any member is destroyed, while `settings`, to which each controller holds a
        // bare pointer, and the files in `fx` still exist. The wait for each chat is limited and
        // its result is dropped, since a test has already made its checks by now.
        for (const auto &controller : std::as_const(controllers))
            std::ignore = test::awaitWithin(controller->shutdown(), 5000);
    }

    // A new trunk side and lock manager over the same repository, chats and files, as the next
    // launch has them.
    void relaunch()
    {
        // Controllers, files, clock and banner carry over, while the trunk's memory and the locks
        // do not. A lock seen after this call must have been put back through host.hold while
        // reconcileTrunks ran, which is how the relaunch test tells that ownership was restored.
        trunk.reset();
        locks = LockManager::create();
        attachTrunk();
        await(trunk->reconcileTrunks({project}));
    }

    // Used for the first start and for relaunch(), so both trunks get the same wiring. Because the
    // callbacks look up `locks` and `controllers` when called, they follow a lock manager that was
    // replaced later.
    void attachTrunk()
    {
        // Time reaches the trunk in two separate ways: the clock it reads and the sleeps it waits
        // for. A test usually has to move `clock` and then call sleeper.pass(), because neither
        // one moves the other.
        trunk = StoreTrunk::create([this] { return Timestamp(clock); }, sleeper.sleep());
        StoreTrunk::Host host;
        // Gives a null pointer for an unknown chat, so removing an entry from `controllers` is how
        // a test makes a chat disappear.
        host.controller = [this](const SessionID &id) { return controllers.value(id); };
        // Built afresh on each call, so an edit of s.project, such as switching the trunk off, is
        // what the trunk sees next.
        host.projects = [this] { return QHash<ProjectID, Project>{{project.id(), project}}; };
        // Rows come from live snapshots. The tests of automatic integration add and remove
        // controllers to change whether a chat is working, then call reconsiderAutoIntegration
        // themselves, since nothing here reports the change.
        host.summaries = [this] {
            QList<SessionSummary> rows;
            for (const auto &controller : std::as_const(controllers))
                rows.append(SessionSummary(controller->snapshot().session, {}));
            return rows;
        };
        host.isControlled = [this](const QString &) { return controlled; };
        // The local shared pointer lives in the coroutine's frame and keeps the controller alive
        // across the await, even if the test removes it from the hash meanwhile. A chat without a
        // controller is passed over.
        host.mutateSession = [this](SessionID id, StoreTrunk::SessionChange change) -> QCoro::Task<void> {
            if (const auto controller = controllers.value(id))
                co_await change(*controller);
        };
        // Keeps only the latest text and drops the chat it belongs to; nullopt clears the banner.
        host.setBanner = [this](std::optional<QString> text, std::optional<SessionID>) { banner = text; };
        host.lastError = [this] { return banner; };
        host.intelligence = [] { return std::make_shared<FoldingIntelligence>(); };
        // The id is taken by value, so it lives in the coroutine's frame and stays valid while the
        // release is suspended; a reference to the caller's id might not.
        host.releaseAll = [this](SessionID id) -> QCoro::Task<void> { co_await locks->releaseAll(std::move(id)); };
        host.release = [this](SessionID id, QStringList paths) -> QCoro::Task<void> {
            co_await locks->release(std::move(id), std::move(paths));
        };
        host.heldPaths = [this](const SessionID &id) { return locks->heldPaths(id); };
        host.isInFlight = [this](const SessionID &id, const QString &path) { return inFlight.contains(id.rawValue() + u':' + path); };
        // With no gate set this finishes at once. With one set, the promotion stops here until the
        // test opens the gate, which gives a test a lasting "promotion under way" to look at. The
        // gate is copied into the frame, and the copies share one state, so setting the test's own
        // latch wakes this one.
        host.commitSigning = [this]() -> QCoro::Task<GitHubCredentialProvisioner::CommitSigning> {
            if (const std::optional<AsyncLatch<bool>> gate = signingGate)
                co_await gate->wait();
            co_return GitHubCredentialProvisioner::CommitSigning{};
        };
        // Puts locks back as stored rows instead of acquiring them. The rows name "main", the same
        // lock domain that lock() uses, so held() reports both kinds alike.
        host.hold = [this](const SessionID &id, const QStringList &paths) {
            QList<PersistedLock> rows;
            for (const QString &path : paths)
                rows.append(PersistedLock{project.id(), "main", path, id});
            locks->restore(rows);
        };
        // The host is moved into the trunk, so every callback must be set before this line.
        trunk->attach(std::move(host));
    }

    // A chat that works in the trunk checkout.
    std::shared_ptr<SessionController> add(const QString &id, SessionStatus status = SessionStatus::running,
                                           QString title = QStringLiteral("Fix login"))
    {
        Session session(SessionID(id), project.id(), BackendID::claudeCode, Timestamp(500));
        session.title = std::move(title);
        session.status = status;
        // The chat works directly in the shared checkout: its worktree path is the trunk's, and
        // the controller below gets no worktree of its own.
        session.worktreePath = trunkPath;
        session.transcriptPath = fx.path(QStringLiteral("sessions/%1/transcript.jsonl").arg(id));
        SessionHeader header;
        header.sessionID = session.id();
        header.worktree = trunkPath;
        header.createdAt = Timestamp(500);
        auto writer = std::shared_ptr<TranscriptWriter>(TranscriptWriter::create(session.transcriptPath, header));
        // The nullopt after `project` is the place where addWorktreeChat passes a worktree. The
        // controller runs on the real clock, unlike the trunk, and it gets the project by value,
        // so sandbox options must be set on the scene before the chat is added.
        auto controller = SessionController::create(SessionController::Parts{
            session, std::make_shared<test::GatedBackend>(), writer, manager, project, std::nullopt, nullptr, true, {},
            &Timestamp::now, &settings});
        // Replaces an earlier controller with the same id. The transcript path is built from the
        // id too, so a test that adds a chat again shuts the first controller down beforehand.
        controllers.insert(SessionID(id), controller);
        return controller;
    }

    // A chat in a worktree of its own, armed for autoship, its turn completed.
    std::shared_ptr<SessionController> addWorktreeChat(const QString &id, const std::function<void(Session &)> &adjust = {})
    {
        // A real git worktree, made from main by the scene's manager, and so with the slowed git
        // when one was asked for. Commits made on main earlier are part of the chat's starting
        // point.
        const Worktree worktree = await(manager->create(SessionID(id), project, "main", id.toLower()));
        Session session(SessionID(id), project.id(), BackendID::claudeCode, Timestamp(500));
        session.title = QStringLiteral("Chat ") + id;
        // Together with the completed turn and the armed flag below, this is the state performShip
        // accepts. The skip test breaks these conditions one at a time.
        session.status = SessionStatus::awaitingInput;
        session.lastTurnDisposition = TurnDisposition::completed;
        session.autoShip = true;
        session.parentRef = QStringLiteral("main");
        session.branch = worktree.branch;
        session.worktreePath = worktree.path;
        session.transcriptPath = fx.path(QStringLiteral("sessions/%1/transcript.jsonl").arg(id));
        // Runs after the defaults and before the controller copies the session, so a test can
        // override any of the fields above.
        if (adjust)
            adjust(session);
        SessionHeader header;
        header.sessionID = session.id();
        header.worktree = worktree.path;
        header.createdAt = Timestamp(500);
        auto writer = std::shared_ptr<TranscriptWriter>(TranscriptWriter::create(session.transcriptPath, header));
        auto controller = SessionController::create(SessionController::Parts{
            session, std::make_shared<test::GatedBackend>(), writer, manager, project, worktree, nullptr, true, {},
            &Timestamp::now, &settings});
        controllers.insert(SessionID(id), controller);
        return controller;
    }
    static ShipRequest ship(const QString &id, const QString &target = QStringLiteral("main"))
    {
        // The project id is written out because a static function cannot read `project`; it has to
        // be the id the fixture gives its project. `target` is the branch to merge into, and the
        // squash strategy makes one commit of the chat's work.
        return ShipRequest{SessionID(id), ProjectID("P1"), GitRef(target), IntegrationStrategy::squash};
    }

    void lock(const QString &id, const QStringList &paths)
    {
        // Waits until the lock manager has answered. A failed QVERIFY in a helper returns only
        // from the helper: the test is marked as failed but carries on to its next line.
        const AcquireOutcome outcome = await(locks->acquire(SessionID(id), LockDomain{project.id(), "main"}, paths));
        QVERIFY(outcome.holdsLocks());
    }

    // The agent wrote the file in the trunk checkout and reported it.
    void change(const QString &id, const QString &path, const QByteArray &content, std::optional<QString> reported = {})
    {
        // The file is written before the event is sent, because the event carries only a path and
        // a kind; what lands is whatever the checkout holds by then.
        fx.write(trunkPath, path, content);
        const FileChange change{reported.value_or(trunkPath + u'/' + path), FileChange::ChangeKind::update,
                                std::nullopt, std::nullopt, std::nullopt};
        event(id, AgentEvent::Kind::fileChange(change));
    }
    // Waits for handleEvent to end, landing and hook included, so tests can check commits, notes
    // and locks on the very next line. Folding the summary is not covered by this wait; tests call
    // awaitFold for that.
    void event(const QString &id, AgentEvent::Kind kind)
    {
        const SessionID chat(id);
        await(trunk->handleEvent(chat, controllers.value(chat),
                                 AgentEvent(chat, 0, Timestamp(clock), BackendID::claudeCode, std::nullopt, std::move(kind))));
    }
    void runEnd(const QString &id) { event(id, AgentEvent::Kind::runFinished(RunFinished{})); }

    // Picks only the notes out of the transcript, in order, so tests can check their number as
    // well as the last one. The chat must still have a controller, as the pointer is used
    // unchecked.
    [[nodiscard]] QStringList notes(const QString &id) const
    {
        QStringList out;
        for (const AgentEvent &event : controllers.value(SessionID(id))->transcriptSoFar()) {
            if (const NoteEvent *note = event.kind().as<NoteEvent>())
                out.append(note->text);
        }
        return out;
    }
    // Trimming drops git's final newline, and also blanks at the start: `status --porcelain`
    // prints " M README" for an unstaged change, which arrives here as "M README".
    [[nodiscard]] QString git(const QStringList &args) const { return fx.git(args, fx.repo()).trimmed(); }
    [[nodiscard]] QStringList held(const QString &id) const { return locks->heldPaths(SessionID(id)); }

    // Declared first because the constructor builds `project` from it. It is also destroyed last,
    // so the files outlive the objects that use them.
    test::GitFixture fx;
    Project project;
    QString trunkPath;
    // In seconds, and moved only by the tests. A keep-warm window of 2 that starts at 1000 is used
    // up at 1002.
    double clock = 1000;
    // Records what the trunk asks to sleep. `asked` keeps the length of each request, `pending`
    // holds the sleeps not yet let go, and pass() ends those. Tests wait for a pending sleep
    // before they pass it, because the trunk's tasks reach it in the event loop.
    FakeSleep sleeper;
    std::shared_ptr<GitWorktreeManager> manager = std::make_shared<GitWorktreeManager>(GitRunner(QStringLiteral("git")));
    std::shared_ptr<LockManager> locks = LockManager::create();
    SettingsStore settings;
    std::shared_ptr<StoreTrunk> trunk;
    QHash<SessionID, std::shared_ptr<SessionController>> controllers;
    // Stays until it is replaced or cleared, so a test that looks for a new banner resets it
    // first.
    std::optional<QString> banner;
    bool controlled = true;
    QSet<QString> inFlight; // "<chat>:<path>"
    std::optional<AsyncLatch<bool>> signingGate; // promotions wait here for their signing when set
};

} // namespace

// The first three tests check static text functions and need no repository. Each later one builds
// its own Scene, anew for each data row, so tests may leave the trunk, the locks and main in
// whatever state they like.
class TestStoreTrunk final : public QObject
{
    Q_OBJECT

private slots:
    void trunkRelativePaths_data();
    void trunkRelativePaths();
    void digests_data();
    void digests();
    void promoteMessages_data();
    void promoteMessages();

    void landingNotesWarmsAndMarksPending();
    void pathsOutsideTheTrunkLandNothing();
    void renameLandsBothEnds();
    void rejectedLandingKeepsItsLockPastTheRunEnd();
    void rejectedEditKeepsItsPathPastKeepWarmAndStop();
    void pathStaysLockedWhileItsLandingRuns();
    void rejectedEditStaysOutOfTheBaseAfterARelaunch_data();
    void rejectedEditStaysOutOfTheBaseAfterARelaunch();
    void keepWarmReleasesAfterTheWindowAndSkipsEditsInFlight();
    void runEndFoldsTheDigestAndReleases();
    void agentRepositoryInTheTrunk_data();
    void agentRepositoryInTheTrunk();
    void autoIntegrationSchedulesOnceAndCancels();
    void noIntegrationStartsWhileOneIsUnderWay();
    void promotionOutcomesAndFailureRecord();
    void chatPromotionRefusedWhileWorking();
    void switchedOffTrunkStillPromotes();

    void performShipSkips_data();
    void performShipSkips();
    void performShipMergesWithNotes();
    void autoshipWaitsForTheUsersUnsavedEdit();
    void integrationsTakeTurnsPerCheckout_data();
    void integrationsTakeTurnsPerCheckout();
    void shipUpdatesRecordNoteAndBanner();
    void mergedReleasesLocksWithoutController();
    void agentMergeAnnouncedOnce();
};

void TestStoreTrunk::trunkRelativePaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("trunk");
    QTest::addColumn<QString>("expected"); // "-" for none
    QTest::newRow("absolute inside") << "/r/.kelvane/trunk/src/a.c" << "/r/.kelvane/trunk" << "src/a.c";
    // The slash at the end of the trunk must not count twice, or the path would lose its first
    // letter.
    QTest::newRow("trunk with slash") << "/r/.kelvane/trunk/a" << "/r/.kelvane/trunk/" << "a";
    QTest::newRow("relative dot") << "./src/a.c" << "/r/.kelvane/trunk" << "src/a.c";
    QTest::newRow("outside") << "/r/src/a.c" << "/r/.kelvane/trunk" << "-";
    // Comparing bare prefixes would accept this path and give "2/a"; the prefix has to end at a
    // separator.
    QTest::newRow("sibling prefix") << "/r/.kelvane/trunk2/a" << "/r/.kelvane/trunk" << "-";
    // Cutting the trunk off its own path leaves nothing, and an empty path could stand for the
    // whole checkout. It must give none, with or without the slash at the end.
    QTest::newRow("the trunk itself") << "/r/.kelvane/trunk" << "/r/.kelvane/trunk" << "-";
    QTest::newRow("the trunk with slash") << "/r/.kelvane/trunk/" << "/r/.kelvane/trunk" << "-";
    // Without a trunk there is nothing to be relative to, so even a relative path gives none.
    QTest::newRow("no trunk") << "a" << "" << "-";
}

void TestStoreTrunk::trunkRelativePaths()
{
    QFETCH(QString, path);
    QFETCH(QString, trunk);
    QFETCH(QString, expected);
    // The dash stands for nullopt. An empty string would still show up as a different, wrong
    // answer.
    QCOMPARE(StoreTrunk::trunkRelativePath(path, trunk).value_or("-"), expected);
}

void TestStoreTrunk::digests_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("expected");
    // A title made only of blanks counts as no title, so there is no "Chat:" line.
    QTest::newRow("files only") << "  " << "" << 2 << "Files changed: f1, f2";
    // The line break inside the request becomes a space and the blank at its end goes, so each
    // part of the digest stays on one line.
    QTest::newRow("all three") << "Fix login" << "make it\nwork " << 1 << "Chat: Fix login\nGoal: make it work\nFiles changed: f1";
    QTest::newRow("spaces request") << "T" << "   " << 0 << "Chat: T";
    QTest::newRow("eight files") << "" << "" << 8 << "Files changed: f1, f2, f3, f4, f5, f6, f7, f8";
    // Marks the limit together with the row above: eight names are listed in full, while the
    // ninth, f9, is replaced by an ellipsis.
    QTest::newRow("nine files") << "" << "" << 9 << "Files changed: f1, f2, f3, f4, f5, f6, f7, f8, …";
    // 300 characters are cut to 200, with no ellipsis to show it.
    QTest::newRow("long request") << "" << QString(300, u'x') << 0 << "Goal: " + QString(200, u'x');
}

void TestStoreTrunk::digests()
{
    QFETCH(QString, title);
    QFETCH(QString, request);
    QFETCH(int, files);
    QFETCH(QString, expected);
    QList<AgentEvent> events;
    // An empty request means no user event at all, whereas the "spaces request" row sends an event
    // whose text is blank. Both must leave out the "Goal:" line.
    if (!request.isEmpty())
        events.append(AgentEvent(SessionID("c"), 1, Timestamp(1), BackendID::claudeCode, std::nullopt,
                                 AgentEvent::Kind::userText(TextChunk{"u", request, false, std::nullopt})));
    QStringList names;
    for (int i = 1; i <= files; ++i)
        names.append(QStringLiteral("f%1").arg(i));
    QCOMPARE(StoreTrunk::turnDigest(title, events, names), expected);
}

void TestStoreTrunk::promoteMessages_data()
{
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("expected");
    // The empty line between the two adds no second space: each line is trimmed, blank ones are
    // dropped and the rest are joined by single spaces.
    QTest::newRow("lines joined") << "  Fix login \n\n\t Add tests  " << "tovrix: Fix login Add tests";
    // The Unicode line separator and the CR LF pair each count as one break, so the commit subject
    // stays a single line.
    QTest::newRow("other breaks") << QString("a") + QChar(0x2028) + "b\r\nc" << "tovrix: a b c";
    QTest::newRow("empty") << "" << "tovrix: promote trunk to main";
    // A summary of blank lines falls back to the fixed message just as an empty one does.
    QTest::newRow("blank lines") << " \n \t " << "tovrix: promote trunk to main";
}

void TestStoreTrunk::promoteMessages()
{
    QFETCH(QString, summary);
    QFETCH(QString, expected);
    QCOMPARE(StoreTrunk::promoteMessage(summary, "main"), expected);
}

void TestStoreTrunk::landingNotesWarmsAndMarksPending()
{
    Scene s;
    s.add("A", SessionStatus::running, QString());
    s.lock("A", {"src/a.c"});
    s.change("A", "src/a.c", "int a;\n");
    const QString sha = s.git({"rev-parse", kBranch});
    // The note names the path and the first seven characters of the new commit on the trunk
    // branch.
    QCOMPARE(s.notes("A"), QStringList{"tovrix: landed src/a.c · " + sha.left(7)});
    QVERIFY(s.trunk->hasPendingIntegration(s.project.id()));
    QCOMPARE(s.trunk->governor().warmPaths(SessionID("A")), QStringList{"src/a.c"});
    QVERIFY(s.trunk->isKeepWarmRunning());
    // An empty title gives the fixed message; the trailer names the chat.
    QCOMPARE(s.git({"log", "-1", "--format=%s", kBranch}), QStringLiteral("tovrix edit"));
    QVERIFY(s.git({"log", "-1", "--format=%B", kBranch}).contains("Kelvane-Session: A"));

    // Nothing new to commit: warm again, no note.
    s.clock += 3;
    // The file has not been rewritten since, so a commit would be empty and the branch must not
    // move. The path is given relative to the trunk this time. Three seconds have passed of the
    // default window of four.
    s.event("A", AgentEvent::Kind::fileChange(FileChange{"./src/a.c", FileChange::ChangeKind::update, {}, {}, {}}));
    QCOMPARE(s.notes("A").size(), 1);
    QCOMPARE(s.git({"rev-parse", kBranch}), sha);
    QCOMPARE(s.trunk->governor().warmPaths(SessionID("A")), QStringList{"src/a.c"});
}

void TestStoreTrunk::pathsOutsideTheTrunkLandNothing()
{
    Scene s;
    s.add("A");
    const QString before = s.git({"rev-parse", kBranch});
    // The file really exists in the repository, so it is the path check that keeps it out and not
    // a missing file.
    s.fx.write(s.fx.repo(), "outside.txt", "x\n");
    s.event("A", AgentEvent::Kind::fileChange(FileChange{s.fx.repo() + "/outside.txt", FileChange::ChangeKind::add, {}, {}, {}}));
    // This is the trunk folder itself. Taking it as a path to land would mean landing everything
    // in the checkout.
    s.event("A", AgentEvent::Kind::fileChange(FileChange{s.trunkPath + "/", FileChange::ChangeKind::update, {}, {}, {}}));
    QVERIFY(s.notes("A").isEmpty());
    QCOMPARE(s.git({"rev-parse", kBranch}), before);
    QVERIFY(!s.trunk->hasPendingIntegration(s.project.id()));
}

void TestStoreTrunk::renameLandsBothEnds()
{
    Scene s;
    s.add("A");
    s.fx.write(s.trunkPath, "old.txt", "body\n");
    s.change("A", "old.txt", "body\n");
    // The rename is done on disk first, since the event only names the two ends.
    QVERIFY(QFile::rename(s.trunkPath + "/old.txt", s.trunkPath + "/new.txt"));
    s.event("A", AgentEvent::Kind::fileChange(FileChange{s.trunkPath + "/old.txt", FileChange::ChangeKind::rename, {},
                                                         {}, s.trunkPath + "/new.txt"}));
    // Git would normally show this as one rename. --no-renames splits it into an addition and a
    // deletion, which proves that both ends are in the same commit, the tip of the trunk.
    QCOMPARE(s.git({"show", "--name-status", "--no-renames", "--format=", kBranch}), QStringLiteral("A\tnew.txt\nD\told.txt"));
    QCOMPARE(s.git({"ls-tree", "--name-only", kBranch, "--", "old.txt", "new.txt"}), QStringLiteral("new.txt"));
    QVERIFY(s.notes("A").last().startsWith("tovrix: landed old.txt, new.txt · "));
}

void TestStoreTrunk::rejectedLandingKeepsItsLockPastTheRunEnd()
{
    // The exit code 3 rejects the landing, and what the hook wrote to stderr, "no", has to turn up
    // in the chat's note after the path.
    Scene s(QStringLiteral("echo no >&2; exit 3"));
    s.add("A");
    s.lock("A", {"bad.txt", "other.txt"});
    const QString before = s.git({"rev-parse", kBranch});
    s.change("A", "bad.txt", "x\n");
    QCOMPARE(s.git({"rev-parse", kBranch}), before);
    QCOMPARE(s.notes("A").size(), 1);
    QVERIFY2(s.notes("A").first().startsWith("tovrix: pre-land check rejected bad.txt: no"), qPrintable(s.notes("A").first()));
    QVERIFY(s.notes("A").first().contains("stays locked to this chat"));
    // A path that failed to land must not become warm, or the keep-warm pass would release it when
    // its window ended.
    QVERIFY(s.trunk->governor().warmPaths(SessionID("A")).isEmpty());
    QCOMPARE(s.trunk->unlandedPaths(SessionID("A")), QSet<QString>{"bad.txt"});
    // The run's end gives up everything but the edit that did not land.
    s.runEnd("A");
    // other.txt was locked but never edited, so it goes; bad.txt is still in the checkout without
    // a commit, so it stays.
    QCOMPARE(s.held("A"), QStringList{"bad.txt"});
}

// A path that landed once is warm; a later edit of it the hook rejects must not be given up when
// that window passes, nor when the chat is stopped: the next chat to touch the file would land
// the rejected work under its own name.
void TestStoreTrunk::rejectedEditKeepsItsPathPastKeepWarmAndStop()
{
    // The hook gets the files as its arguments. grep succeeds when one contains "bad", and the `!`
    // turns that into a failure, so "good" lands and "bad" is rejected. The window is 2 seconds.
    Scene s(QStringLiteral("! grep -q bad \"$@\""), 2);
    s.add("A");
    s.lock("A", {"x.txt"});
    s.change("A", "x.txt", "good\n");
    QCOMPARE(s.trunk->governor().warmPaths(SessionID("A")), QStringList{"x.txt"});
    // The rejection must also take away the warmth left by the first landing, which would
    // otherwise still be running out.
    s.change("A", "x.txt", "bad\n");
    QVERIFY(s.notes("A").last().startsWith("tovrix: pre-land check rejected x.txt"));
    QVERIFY(s.trunk->governor().warmPaths(SessionID("A")).isEmpty());
    s.clock += 5;
    // The clock stands at 1005, past the window that would have ended at 1002. The keep-warm task
    // must have reached its sleep before pass() can wake it for a sweep.
    QTRY_COMPARE(s.sleeper.pending->size(), 1);
    s.sleeper.pass();
    QTRY_VERIFY(!s.trunk->isKeepWarmRunning());
    QCOMPARE(s.held("A"), QStringList{"x.txt"});
    // Forgetting the chat's ship state must leave the record of unlanded paths alone, because the
    // rejected bytes are still in the checkout.
    s.trunk->forgetShipState(SessionID("A"));
    QCOMPARE(s.trunk->unlandedPaths(SessionID("A")), QSet<QString>{"x.txt"});
    // The stopped chat's next run ends: what did not land is still its own.
    s.runEnd("A");
    QCOMPARE(s.held("A"), QStringList{"x.txt"});
    // The branch has the accepted version while the file in the checkout says "bad".
    QCOMPARE(s.git({"show", kBranch + ":x.txt"}), QStringLiteral("good"));
}

// The sweep comes while a landing of the path waits in its hook: the path stays locked until the
// landing has ended, so nobody else's edit can slip into this chat's commit.
void TestStoreTrunk::pathStaysLockedWhileItsLandingRuns()
{
    // Holds the file the hook waits for, away from the repository under test. It is declared
    // before the scene and so outlives it.
    test::GitFixture scratch;
    const QString go = scratch.path(QStringLiteral("go"));
    // The hook loops until `go` exists, so the test decides when a landing may end.
    Scene s(QStringLiteral("while [ ! -e '%1' ]; do sleep 0.02; done").arg(go), 2);
    s.add("A");
    s.lock("A", {"x.txt"});
    // With `go` already there, the first landing passes straight through and makes x.txt warm.
    // Removing the file afterwards makes the next landing wait.
    scratch.write(scratch.path(QString()), QStringLiteral("go"), "");
    s.change("A", "x.txt", "1\n");
    QVERIFY(QFile::remove(go));

    s.fx.write(s.trunkPath, "x.txt", "1\n2\n");
    const SessionID a("A");
    // The task is kept and not awaited, so the landing stays under way while the test moves the
    // clock and lets the sweep run. The chat's id has a name of its own so that it lives as long
    // as the task.
    auto landing = s.trunk->handleEvent(
        a, s.controllers.value(a),
        AgentEvent(a, 0, Timestamp(s.clock), BackendID::claudeCode, std::nullopt,
                   AgentEvent::Kind::fileChange(FileChange{s.trunkPath + "/x.txt", FileChange::ChangeKind::update,
                                                           std::nullopt, std::nullopt, std::nullopt})));
    QTRY_VERIFY(s.trunk->isLanding(a, "x.txt"));
    s.clock += 3; // the first landing's window is used up
    QTRY_COMPARE(s.sleeper.pending->size(), 1);
    s.sleeper.pass();
    // The sweep has run: it sleeps again, or it gave up the last warm path and stopped.
    QTRY_VERIFY(s.sleeper.pending->size() == 1 || !s.trunk->isKeepWarmRunning());
    // The path's first window ended at 1002 and the clock says 1003, so only the landing under way
    // keeps the path locked.
    QCOMPARE(s.held("A"), QStringList{"x.txt"});

    // Opens the hook, and only then is the landing awaited; the other way round the wait would
    // never end.
    scratch.write(scratch.path(QString()), QStringLiteral("go"), "");
    await(std::move(landing));
    QCOMPARE(s.git({"show", kBranch + ":x.txt"}), QStringLiteral("1\n2"));
    QVERIFY(s.git({"log", "-1", "--format=%B", kBranch}).contains("Kelvane-Session: A"));
    QCOMPARE(s.held("A"), QStringList{"x.txt"});
}

void TestStoreTrunk::rejectedEditStaysOutOfTheBaseAfterARelaunch_data()
{
    QTest::addColumn<bool>("record"); // whether the record of the rejection is still there
    QTest::newRow("recorded rejection") << true;
    QTest::newRow("record lost: the hook refuses it again") << false;
}

// A rejected edit is still in the trunk checkout when the application quits. The next launch
// neither commits it nor promotes it into the base, and the chat still holds its path.
void TestStoreTrunk::rejectedEditStaysOutOfTheBaseAfterARelaunch()
{
    QFETCH(bool, record);
    // Turns away any file that contains "rejected". ok.txt therefore lands and gives the trunk
    // something to promote, while g.txt stays in the checkout uncommitted.
    Scene s(QStringLiteral("! grep -q rejected \"$@\""));
    s.add("A", SessionStatus::running);
    s.lock("A", {"g.txt", "ok.txt"});
    s.change("A", "ok.txt", "fine\n");
    s.change("A", "g.txt", "rejected text\n");
    QCOMPARE(s.trunk->unlandedPaths(SessionID("A")), QSet<QString>{"g.txt"});
    QVERIFY(QFileInfo::exists(StoreTrunk::unlandedFile(s.trunkPath)));
    if (!record)
        QVERIFY(QFile::remove(StoreTrunk::unlandedFile(s.trunkPath)));
    // take() removes the controller, and its shutdown ends before add() opens the same transcript
    // again. The chat comes back as awaiting input, since a chat that is still working would hold
    // back the automatic integration by itself.
    std::ignore = test::awaitWithin(s.controllers.take(SessionID("A"))->shutdown(), 5000);
    s.add("A", SessionStatus::awaitingInput);

    s.relaunch();

    // With the record, the trunk knows g.txt was rejected, leaves it alone and promotes ok.txt.
    // Without it, the file looks like ordinary leftover work: it is offered to the hook again,
    // refused, and the failure that names it holds back the automatic integration.
    if (record) {
        QVERIFY(s.trunk->isAutoIntegrationScheduled(s.project.id()));
        s.sleeper.pass();
        QTRY_VERIFY(!s.trunk->hasPendingIntegration(s.project.id()));
        QCOMPARE(s.git({"show", "main:ok.txt"}), QStringLiteral("fine"));
    } else {
        // What the last run left is not integrated by itself; the trunk card tells why.
        QVERIFY(!s.trunk->isAutoIntegrationScheduled(s.project.id()));
        QVERIFY(s.trunk->integrationFailure(s.project.id()).value_or(QString()).contains("g.txt"));
    }
    // `cat-file -e` fails when the object is missing, so a failed command is the wanted result
    // here: g.txt is neither on main nor, in the next check, on the trunk branch.
    QCOMPARE(s.fx.gitResult({"cat-file", "-e", "main:g.txt"}, s.fx.repo()).ok(), false);
    QCOMPARE(s.fx.gitResult({"cat-file", "-e", kBranch + ":g.txt"}, s.fx.repo()).ok(), false);
    QCOMPARE(test::GitFixture::read(s.trunkPath + "/g.txt"), QByteArray("rejected text\n"));
    // The row without the record makes no claim about who holds the path, as there was nothing to
    // restore the owner from.
    if (record) {
        QCOMPARE(s.held("A"), QStringList{"g.txt"});
        QCOMPARE(s.trunk->unlandedPaths(SessionID("A")), QSet<QString>{"g.txt"});
    }
}

void TestStoreTrunk::keepWarmReleasesAfterTheWindowAndSkipsEditsInFlight()
{
    Scene s(std::nullopt, 2);
    s.add("A");
    s.lock("A", {"a.txt", "b.txt"});
    s.change("A", "a.txt", "1\n");
    s.change("A", "b.txt", "1\n");
    QTRY_COMPARE(s.sleeper.pending->size(), 1); // one task for both
    // Marks b.txt as still being written, which host.isInFlight reports to the sweep.
    s.inFlight.insert("A:b.txt");
    s.clock += 1;
    s.sleeper.pass();
    // A new pending sleep means the sweep has looked at both paths and gone back to sleep. At 1001
    // only one of the two seconds is used up, so both are still held.
    QTRY_COMPARE(s.sleeper.pending->size(), 1);
    QCOMPARE(s.held("A"), (QStringList{"a.txt", "b.txt"}));
    s.clock += 1; // a.txt's window used up; b.txt's edit still being written
    s.sleeper.pass();
    // At 1002 exactly the full window has passed, which is enough to release a.txt.
    QTRY_COMPARE(s.held("A"), QStringList{"b.txt"});
    QTRY_COMPARE(s.sleeper.pending->size(), 1);
    s.inFlight.clear();
    // The clock does not move this time: the window of b.txt was already used up, and only the
    // edit in flight held it back.
    s.sleeper.pass();
    QTRY_VERIFY(s.held("A").isEmpty());
    QTRY_VERIFY(!s.trunk->isKeepWarmRunning());
    QVERIFY(s.sleeper.pending->isEmpty());
    // The pass looks once a second. That length also tells its sleeps from the 3000 ms ones of the
    // automatic integration.
    QCOMPARE(s.sleeper.asked->first(), std::chrono::milliseconds(1000));

    // The next landing starts a new task.
    s.change("A", "a.txt", "2\n");
    QVERIFY(s.trunk->isKeepWarmRunning());
    QTRY_COMPARE(s.sleeper.pending->size(), 1);
}

void TestStoreTrunk::agentRepositoryInTheTrunk_data()
{
    QTest::addColumn<bool>("sandboxed");
    QTest::addColumn<bool>("hook");
    QTest::newRow("sandboxed") << true << false;
    QTest::newRow("on the host") << false << false;
    QTest::newRow("sandboxed, a pre-land hook") << true << true;
}

// The chat's transcript names what its landing left out, and what its run's end set aside;
// only a sandboxed run's repositories are moved.
void TestStoreTrunk::agentRepositoryInTheTrunk()
{
    QFETCH(bool, sandboxed);
    QFETCH(bool, hook);
    // The user's hook may run git in the trunk: the repository is gone before it runs.
    Scene s(hook ? std::optional<QString>(QStringLiteral("test ! -e sub/.git")) : std::nullopt);
    if (sandboxed) {
        // Both the service setting and the project's own sandbox are switched on before add(),
        // because the controller takes its copy of the project there.
        QVERIFY(s.settings.setBool(QString(SettingsKeys::kServiceEnabled), true));
        s.project.sandbox = ProjectSandbox{};
        s.project.sandbox->enabled = true;
    }
    QCOMPARE(s.add("A")->isSandboxed(), sandboxed);
    const QString sub = s.trunkPath + QStringLiteral("/sub");
    QDir().mkpath(sub);
    s.fx.git({"init", "-q"}, sub);
    s.fx.write(sub, "s.txt", "s\n");
    // The nested repository has a commit of its own, so it is a full repository inside the trunk
    // and not just an empty `.git` folder.
    s.fx.commitAll(sub, QStringLiteral("Nested"));
    const QString before = s.git({"rev-parse", kBranch});
    const QString into = GuestRepositories::setAsideFolder(s.fx.path(QStringLiteral("sessions/A")));
    // Reports the folder as a whole, so the landing itself has to notice that a repository lies in
    // it.
    s.event("A", AgentEvent::Kind::fileChange(FileChange{sub, FileChange::ChangeKind::add, {}, {}, {}}));
    if (hook) {
        // Its files are plain files now, and land.
        QCOMPARE(s.notes("A").size(), 2);
        // Two notes in this order: first the repository is set aside, then its files land. The
        // hook fails if sub/.git exists, so the move must have come before it ran.
        QCOMPARE(s.notes("A").first(), GuestRepositories::noteText(movedSub(), into));
        QVERIFY2(s.notes("A").last().startsWith("tovrix: landed sub · "), qPrintable(s.notes("A").last()));
        QCOMPARE(s.git({"show", kBranch + QStringLiteral(":sub/s.txt")}), QStringLiteral("s"));
        return;
    }
    // Without a hook the landing leaves the nested repository out. Nothing else was reported, so
    // there is no commit, only the note that says so.
    QCOMPARE(s.git({"rev-parse", kBranch}), before);
    QCOMPARE(s.notes("A"), QStringList{GuestRepositories::leftOutText({QStringLiteral("sub")})});

    s.runEnd("A");
    QCOMPARE(QFileInfo::exists(sub + QStringLiteral("/.git")), !sandboxed);
    // The set-aside name is the path with its slash written as a percent sign: sub/.git becomes
    // sub%.git.
    QCOMPARE(QFileInfo(into + QStringLiteral("/sub%.git")).isDir(), sandboxed);
    QCOMPARE(s.notes("A").size(), sandboxed ? 2 : 1);
    if (sandboxed)
        QCOMPARE(s.notes("A").last(), GuestRepositories::noteText(movedSub(), into));
}

void TestStoreTrunk::runEndFoldsTheDigestAndReleases()
{
    Scene s;
    s.add("A");
    s.add("B", SessionStatus::running, QStringLiteral("Add tests"));
    s.lock("A", {"a.txt", "z.txt"});
    // z.txt lands before a.txt and then once more below, yet the digest must list "a.txt, z.txt":
    // sorted, with each name once.
    s.change("A", "z.txt", "1\n");
    s.change("A", "a.txt", "1\n");
    s.change("A", "z.txt", "2\n");
    s.change("B", "b.txt", "1\n");
    s.runEnd("A");
    QVERIFY(s.held("A").isEmpty());
    QVERIFY(s.trunk->governor().warmPaths(SessionID("A")).isEmpty());
    // The second fold starts from what the first recorded.
    s.runEnd("B");
    // The fold goes on after the run's end has been handled, so the summary can be read only after
    // this wait.
    await(s.trunk->awaitFold(s.project.id()));
    const QString summary = TovrixTrunk::changeSummary(s.trunkPath);
    QCOMPARE(summary, QStringLiteral("Chat: Fix login\nFiles changed: a.txt, z.txt\n--\nChat: Add tests\nFiles changed: b.txt"));
    // A run that landed nothing folds nothing more.
    s.runEnd("A");
    await(s.trunk->awaitFold(s.project.id()));
    // A's landed files were used up by its first fold. Were they kept, its digest would be
    // appended a second time here.
    QCOMPARE(TovrixTrunk::changeSummary(s.trunkPath), summary);
    // The whole-trunk promotion's message is made from it, and the summary goes.
    s.controllers.clear();
    QVERIFY(await(s.trunk->promoteTrunk(s.project.id())));
    // The five lines of the summary, the separator included, are joined by spaces into one subject
    // line.
    QCOMPARE(s.git({"log", "-1", "--format=%s", "main"}),
             QStringLiteral("tovrix: Chat: Fix login Files changed: a.txt, z.txt -- Chat: Add tests Files changed: b.txt"));
    // The summary describes work not yet promoted, so it must be empty again for the next round.
    QCOMPARE(TovrixTrunk::changeSummary(s.trunkPath), QString());
}

void TestStoreTrunk::autoIntegrationSchedulesOnceAndCancels()
{
    Scene s;
    s.add("A");
    s.change("A", "a.txt", "1\n");
    // A chat still works: nothing scheduled.
    QVERIFY(!s.trunk->isAutoIntegrationScheduled(s.project.id()));
    // The working chat goes and an idle one takes its place, which leaves no chat at work in the
    // trunk. The commit it landed is still waiting there.
    s.controllers.remove(SessionID("A"));
    auto idle = s.add("I", SessionStatus::awaitingInput);
    s.trunk->reconsiderAutoIntegration(s.project.id());
    QVERIFY(s.trunk->isAutoIntegrationScheduled(s.project.id()));
    const qsizetype sleeps = s.sleeper.asked->size();
    s.trunk->reconsiderAutoIntegration(s.project.id());
    // Rows change often; if each change started the delay again, a busy list could put the
    // integration off without end.
    QCOMPARE(s.sleeper.asked->size(), sleeps); // not pushed back
    QCOMPARE(s.sleeper.asked->last(), std::chrono::milliseconds(3000));

    // A chat that starts working cancels it; the sleep ending then fires nothing.
    s.add("W", SessionStatus::running);
    s.trunk->reconsiderAutoIntegration(s.project.id());
    QVERIFY(!s.trunk->isAutoIntegrationScheduled(s.project.id()));
    s.controllers.remove(SessionID("W"));
    // Ends the sleep of the cancelled task. The checks below show that waking it promoted nothing
    // and that the work is still pending.
    s.sleeper.pass();
    await(s.trunk->refreshPending(s.project.id())); // runs the loop past the woken task
    QVERIFY(s.git({"ls-tree", "--name-only", "main", "--", "a.txt"}).isEmpty());
    QVERIFY(s.trunk->hasPendingIntegration(s.project.id()));

    s.trunk->reconsiderAutoIntegration(s.project.id());
    QVERIFY(s.trunk->isAutoIntegrationScheduled(s.project.id()));
    s.sleeper.pass();
    QTRY_VERIFY(!s.trunk->hasPendingIntegration(s.project.id()));
    QCOMPARE(s.git({"ls-tree", "--name-only", "main", "--", "a.txt"}), QStringLiteral("a.txt"));
    QVERIFY(!s.trunk->isAutoIntegrationScheduled(s.project.id()));
    QCOMPARE(s.banner, std::nullopt);
    Q_UNUSED(idle);
}

// A promotion takes longer than the delay: rows changing meanwhile must not start a second one
// into the same checkout, which would find nothing left and say so in the banner.
void TestStoreTrunk::noIntegrationStartsWhileOneIsUnderWay()
{
    Scene s;
    const ProjectID project = s.project.id();
    s.add("A");
    s.change("A", "a.txt", "1\n");
    s.controllers.remove(SessionID("A"));
    s.add("I", SessionStatus::awaitingInput);
    // A const latch can still be set: the copy stored in the scene shares its state, so opening
    // this one releases the promotion that waits in commitSigning.
    const AsyncLatch<bool> gate;
    s.signingGate = gate;
    // The integration's own sleeps, told from the keep-warm pass's by their length.
    const auto integrationSleeps = [&] { return s.sleeper.asked->count(std::chrono::milliseconds(3000)); };
    s.trunk->reconsiderAutoIntegration(project);
    QVERIFY(s.trunk->isAutoIntegrationScheduled(project));
    s.sleeper.pass();
    // The schedule is gone once the delay is over, but the promotion itself now waits at the gate.
    // This is the gap in which a second one could start.
    QTRY_VERIFY(!s.trunk->isAutoIntegrationScheduled(project));

    s.trunk->reconsiderAutoIntegration(project);
    QVERIFY(!s.trunk->isAutoIntegrationScheduled(project));
    QVERIFY(!s.trunk->integrationAvailable(project));
    // Still the one sleep from the first schedule, so the call above did not even begin a new
    // delay.
    QCOMPARE(integrationSleeps(), 1);

    gate.set(true);
    QTRY_VERIFY(!s.trunk->hasPendingIntegration(project));
    QCOMPARE(s.git({"ls-tree", "--name-only", "main", "--", "a.txt"}), QStringLiteral("a.txt"));
    QVERIFY(!s.trunk->isAutoIntegrationScheduled(project));
    QCOMPARE(integrationSleeps(), 1);
    QCOMPARE(s.banner, std::nullopt);
}

void TestStoreTrunk::promotionOutcomesAndFailureRecord()
{
    Scene s;
    s.add("A", SessionStatus::awaitingInput);
    QVERIFY(!await(s.trunk->promoteTrunk(s.project.id())));
    QCOMPARE(s.banner, QStringLiteral("Nothing on the tovrix trunk to promote to main."));

    // The trunk and main change one file apart.
    s.change("A", "README", "trunk\n");
    // Both sides now change README after they parted, so the promotion must conflict. The edit on
    // main is committed because it has to be part of the branch's history.
    s.fx.write(s.fx.repo(), "README", "main\n");
    s.fx.commitAll(s.fx.repo(), "main edit");
    QVERIFY(!await(s.trunk->promoteTrunk(s.project.id())));
    QCOMPARE(s.banner, QStringLiteral("Promoting the tovrix trunk conflicted in README. Resolve on main and retry."));
    // The record is kept apart from the banner with the same text, so the reason stays available
    // after the banner has changed.
    QCOMPARE(s.trunk->integrationFailure(s.project.id()), s.banner);
    QVERIFY(s.trunk->hasPendingIntegration(s.project.id()));
    // A recorded failure stops automatic retries.
    s.trunk->reconsiderAutoIntegration(s.project.id());
    QVERIFY(!s.trunk->isAutoIntegrationScheduled(s.project.id()));

    // Three names are shown and the rest are counted: five files give a, b, c and 5 − 3 = 2 more.
    QCOMPARE(StoreTrunk::trunkConflictText({"a", "b", "c", "d", "e"}, "main"),
             QStringLiteral("Promoting the tovrix trunk conflicted in a, b, c +2 more. Resolve on main and retry."));

    Project perChat = s.project;
    // With these sandbox options the trunk is not active for the project, although its own
    // `enabled` flag is still true.
    perChat.sandbox = ProjectSandbox{true, std::nullopt, ProjectSandbox::defaultIdleTimeoutSeconds, true, true};
    s.project = perChat;
    s.banner.reset();
    QVERIFY(!await(s.trunk->promoteTrunk(s.project.id())));
    QCOMPARE(s.banner, QStringLiteral("tovrix is not active for this project."));
}

void TestStoreTrunk::chatPromotionRefusedWhileWorking()
{
    Scene s;
    // Waiting for an approval counts as working: the turn is not over, so the chat's work may be
    // half done.
    s.add("A", SessionStatus::awaitingApproval);
    s.change("A", "a.txt", "1\n");
    QVERIFY(!await(s.trunk->promoteSession(SessionID("A"))));
    QCOMPARE(s.banner, QStringLiteral("This chat is still working — let its turn finish before integrating its work."));
    QCOMPARE(s.git({"ls-tree", "--name-only", "main", "--", "a.txt"}), QString());

    s.add("B", SessionStatus::awaitingInput, QString());
    s.change("B", "b.txt", "1\n");
    QVERIFY(await(s.trunk->promoteSession(SessionID("B"))));
    QCOMPARE(s.git({"ls-tree", "--name-only", "main", "--", "b.txt"}), QStringLiteral("b.txt"));
    // Chat B has no title, so the message falls back to its id. Only B's file reaches main,
    // although A's commit came earlier on the trunk.
    QCOMPARE(s.git({"log", "-1", "--format=%s", "main"}), QStringLiteral("tovrix: promote chat \"B\" to main"));
    // A's work is still on the trunk only.
    QVERIFY(s.trunk->hasPendingIntegration(s.project.id()));
}

void TestStoreTrunk::switchedOffTrunkStillPromotes()
{
    Scene s;
    s.add("A", SessionStatus::awaitingInput);
    s.change("A", "a.txt", "1\n");
    // Changed after the landing, and seen by the trunk through host.projects. Work already on the
    // trunk must still have a way into main once the feature is off.
    s.project.tovrix->enabled = false;
    QVERIFY(!s.trunk->isTrunkProject(s.project));
    QVERIFY(await(s.trunk->promoteTrunk(s.project.id())));
    QCOMPARE(s.git({"ls-tree", "--name-only", "main", "--", "a.txt"}), QStringLiteral("a.txt"));
    QVERIFY(!s.trunk->hasPendingIntegration(s.project.id()));
}

void TestStoreTrunk::performShipSkips_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");
    QTest::newRow("gone") << "gone" << "session no longer exists";
    QTest::newRow("disarmed") << "disarmed" << "session no longer eligible to ship";
    QTest::newRow("running again") << "running" << "session no longer eligible to ship";
    QTest::newRow("archived") << "archived" << "session no longer eligible to ship";
    QTest::newRow("awaits input") << "awaits" << "session no longer eligible to ship";
    QTest::newRow("moved out of Control") << "outside" << "autoship requires Kelvane Control";
    QTest::newRow("nothing to ship") << "nothing" << "nothing to ship";
}

void TestStoreTrunk::performShipSkips()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);
    Scene s;
    // Starts from a chat that is ready to ship and breaks one condition per row, so the reason
    // that comes back can belong only to that condition.
    s.addWorktreeChat("W", [&](Session &session) {
        session.autoShip = change != "disarmed";
        session.archived = change == "archived";
        if (change == "running")
            session.status = SessionStatus::running;
        if (change == "awaits")
            session.lastTurnDisposition = TurnDisposition::awaitingInput;
    });
    // The other rows all have real work, which rules out "nothing to ship" as their reason. The
    // path is read from the controller, so this has to come before the "gone" row clears it.
    if (change != "nothing")
        s.fx.write(s.controllers.value(SessionID("W"))->session().worktreePath.value(), "work.txt", "w\n");
    if (change == "gone")
        s.controllers.clear();
    s.controlled = change != "outside";
    QCOMPARE(await(s.trunk->performShip(Scene::ship("W"))), ShipStatus::skipped(reason));
}

void TestStoreTrunk::performShipMergesWithNotes()
{
    Scene s;
    auto chat = s.addWorktreeChat("W");
    s.fx.write(chat->session().worktreePath.value(), "work.txt", "w\n");
    const ShipStatus status = await(s.trunk->performShip(Scene::ship("W")));
    QCOMPARE(status.kind(), ShipStatus::Kind::merged);
    // The status carries the full commit id, and main's tip is exactly that commit.
    QCOMPARE(s.git({"rev-parse", "main"}), status.commit());
    QCOMPARE(s.git({"ls-tree", "--name-only", "main", "--", "work.txt"}), QStringLiteral("work.txt"));
    // The work was left uncommitted in the chat's worktree, so shipping has to commit it before it
    // can merge, and it tells the chat so.
    QVERIFY(s.notes("W").contains("Autoship: committed changes"));
}

// The user changed the file the chat changed, in the checkout that has main, without
// committing: autoship takes nothing out of their file, and says why it waits.
void TestStoreTrunk::autoshipWaitsForTheUsersUnsavedEdit()
{
    Scene s;
    // Committed before the chat's worktree is made, so the chat and the user both edit the same
    // base version of the file.
    s.fx.write(s.fx.repo(), "held.txt", "base\n");
    s.fx.commitAll(s.fx.repo(), "held");
    auto chat = s.addWorktreeChat("W");
    s.fx.write(chat->session().worktreePath.value(), "held.txt", "the chat's line\n");
    s.fx.write(s.fx.repo(), "held.txt", "the user's line\n");
    // An unrelated file that is also uncommitted. The reason must name only held.txt, the file
    // both sides changed, and this one must survive untouched.
    s.fx.write(s.fx.repo(), "other.txt", "the user's other file\n");
    const QString mainBefore = s.git({"rev-parse", "main"});

    const ShipStatus status = await(s.trunk->performShip(Scene::ship("W")));
    const QString why = "your unsaved changes in held.txt in " + s.fx.repo();
    QCOMPARE(status, ShipStatus::waiting(why));
    // performShip is called directly here and not through the queue, so the test hands its status
    // on itself to get the note and the banner.
    await(s.trunk->handleShipUpdate({SessionID("W"), status}));

    QCOMPARE(test::GitFixture::read(s.fx.repo() + "/held.txt"), QByteArray("the user's line\n"));
    QCOMPARE(test::GitFixture::read(s.fx.repo() + "/other.txt"), QByteArray("the user's other file\n"));
    // An empty stash list shows that nothing of the user's was put away and left there.
    QCOMPARE(s.git({"stash", "list"}), QString());
    QCOMPARE(s.git({"rev-parse", "main"}), mainBefore);
    QVERIFY(chat->session().autoShip);
    // Waiting is not a failure: the chat stays armed and can ship once the user has dealt with the
    // edit.
    QVERIFY(!chat->session().autoShipFailed);
    QCOMPARE(s.banner, QStringLiteral("Autoship for “Chat W” waits: ") + why);
    QCOMPARE(s.notes("W").last(), "Autoship: waits: " + why + ". Nothing was merged; autoship stays armed.");
}

void TestStoreTrunk::integrationsTakeTurnsPerCheckout_data()
{
    QTest::addColumn<bool>("retarget"); // X's ship branch changes to release while X merges
    QTest::newRow("main and a target checked out nowhere") << false;
    QTest::newRow("ship branch changed while merging") << true;
}

// X ships to main, checked out in the project root; Y to release, checked out nowhere. With git
// slowed down, each merge holds only its own chat's work, on its own target, and the user's
// checkout keeps its branch and bytes.
void TestStoreTrunk::integrationsTakeTurnsPerCheckout()
{
    QFETCH(bool, retarget);
    // A shell case pattern: squash merges, stash pushes and stash applies each take 0.3 seconds
    // longer. That stretches the steps in which two integrations could get in each other's way.
    Scene s(std::nullopt, 4, "*\" merge --squash \"*|*\" stash push \"*|*\" stash apply \"*) sleep 0.3 ;;");
    s.git({"branch", "release"});
    auto x = s.addWorktreeChat("X");
    auto y = s.addWorktreeChat("Y", [](Session &session) { session.shipBranch = QStringLiteral("release"); });
    s.fx.write(x->session().worktreePath.value(), "x.txt", "X's work\n");
    s.fx.write(y->session().worktreePath.value(), "y.txt", "Y's work\n");
    // Left uncommitted in the checkout that X's merge has to update, so the merge must carry the
    // edit through unchanged.
    s.fx.write(s.fx.repo(), "README", "the user's unsaved line\n");
    const QString mainBefore = s.git({"rev-parse", "main"});
    const QString releaseBefore = s.git({"rev-parse", "release"});

    QVERIFY(s.trunk->mergeQueue()->enqueue(Scene::ship("X")));
    QVERIFY(s.trunk->mergeQueue()->enqueue(Scene::ship("Y", "release")));
    if (retarget) {
        // Waits until X is really merging before its ship branch changes; any earlier and the
        // change might not fall into the merge. A chat without a status yet counts as queued.
        QTRY_COMPARE(s.trunk->shipStatuses().value(SessionID("X"), ShipStatus::queued(0)), ShipStatus::merging());
        await(x->setShipBranch(QStringLiteral("release")));
    }
    const auto done = [&](const char *id) {
        const ShipStatus status = s.trunk->shipStatuses().value(SessionID(id), ShipStatus::queued(0));
        return status.kind() != ShipStatus::Kind::queued && status.kind() != ShipStatus::Kind::merging;
    };
    // Any status other than queued or merging ends the wait, failures too, so a failed merge shows
    // up in the checks below and not as a timeout. The limit is long because git was slowed down.
    QTRY_VERIFY_WITH_TIMEOUT(done("X") && done("Y"), 60000);

    QCOMPARE(s.trunk->shipStatuses().value(SessionID("X"), ShipStatus::queued(0)).kind(), ShipStatus::Kind::merged);
    QCOMPARE(s.trunk->shipStatuses().value(SessionID("Y"), ShipStatus::queued(0)).kind(), ShipStatus::Kind::merged);
    // Each is told of the target it was queued for and merged into.
    QTRY_VERIFY(s.notes("X").contains("Autoship: merged into main · " + s.git({"rev-parse", "--short=7", "main"})));
    QTRY_VERIFY(s.notes("Y").contains("Autoship: merged into release · " + s.git({"rev-parse", "--short=7", "release"})));
    QVERIFY(s.notes("X").contains("Autoship: merging into main…"));
    // Main's parent is the old main, so exactly one commit was added; with the file list below it,
    // that commit holds X's work and none of Y's.
    QCOMPARE(s.git({"rev-parse", "main^"}), mainBefore);
    QCOMPARE(s.git({"show", "--name-only", "--format=", "main"}), QStringLiteral("x.txt"));
    QCOMPARE(s.git({"rev-parse", "release^"}), releaseBefore);
    QCOMPARE(s.git({"show", "--name-only", "--format=", "release"}), QStringLiteral("y.txt"));
    QCOMPARE(s.git({"symbolic-ref", "--short", "HEAD"}), QStringLiteral("main"));
    QCOMPARE(test::GitFixture::read(s.fx.repo() + "/README"), QByteArray("the user's unsaved line\n"));
    // Git prints " M README", and git() trims the first blank. The change is unstaged, as the user
    // left it, and no other file is listed.
    QCOMPARE(s.git({"status", "--porcelain"}), QStringLiteral("M README"));
    QCOMPARE(s.git({"stash", "list"}), QString());
    // The journal must have no entry left once both integrations have ended.
    QVERIFY(IntegrationJournal::all().isEmpty());
}

void TestStoreTrunk::shipUpdatesRecordNoteAndBanner()
{
    Scene s;
    auto chat = s.addWorktreeChat("W");
    const SessionID id("W");
    await(s.trunk->handleShipUpdate({id, ShipStatus::queued(0)}));
    await(s.trunk->handleShipUpdate({id, ShipStatus::merging()}));
    // Two updates but one note: being queued is not announced, merging is.
    QCOMPARE(s.notes("W"), QStringList{"Autoship: merging into main…"});
    QVERIFY(!s.trunk->shippedAt().contains(id));

    await(s.trunk->handleShipUpdate({id, ShipStatus::conflicted({"a", "b", "c", "d", "e"})}));
    // The chat's note and the banner both show the first three of five files and an ellipsis. A
    // conflict leaves autoship armed, unlike the failure further down, which turns it off.
    QCOMPARE(s.notes("W").last(), QStringLiteral("Autoship: merge conflict in a, b, c… — branch left intact. Autoship "
                                                 "stays armed; resolve the conflict and it ships on the next merge."));
    QCOMPARE(s.banner, QStringLiteral("Autoship for “Chat W” on branch ") + *chat->session().branch
                           + QStringLiteral(" hit a merge conflict (a, b, c…). Branch left intact; autoship is still "
                                            "armed and needs attention."));
    QVERIFY(chat->session().autoShipConflict);
    QVERIFY(chat->session().autoShip);

    await(s.trunk->handleShipUpdate({id, ShipStatus::failed("boom")}));
    QCOMPARE(s.notes("W").last(), QStringLiteral("Autoship: failed — boom. Autoship turned off."));
    QVERIFY(!chat->session().autoShip);
    QVERIFY(chat->session().autoShipFailed);
    QCOMPARE(s.trunk->shipStatuses().constFind(id).value(), ShipStatus::failed("boom"));

    await(s.trunk->handleShipUpdate({id, ShipStatus::skipped("nothing to ship")}));
    // A skip with nothing to ship records a shipping time, which queued and merging did not.
    QVERIFY(s.trunk->shippedAt().contains(id));
    // Clears both the status and the time.
    s.trunk->forgetShipState(id);
    QVERIFY(!s.trunk->shipStatuses().contains(id) && !s.trunk->shippedAt().contains(id));
}

void TestStoreTrunk::mergedReleasesLocksWithoutController()
{
    Scene s;
    // This chat never gets a controller, so no controller can release its lock; the merge update
    // has to do it through the host.
    s.lock("gone", {"x.txt"});
    await(s.trunk->handleShipUpdate({SessionID("gone"), ShipStatus::merged("abc1234567")}));
    QVERIFY(s.held("gone").isEmpty());
    QVERIFY(s.trunk->agentMergeShippedSessions().contains(SessionID("gone")));
    QCOMPARE(s.trunk->shippedAt().value(SessionID("gone")), Timestamp(s.clock));
}

void TestStoreTrunk::agentMergeAnnouncedOnce()
{
    Scene s;
    auto chat = s.addWorktreeChat("W");
    // Nothing the target lacks: the agent merged it.
    await(s.trunk->markShippedIfLanded(SessionID("W")));
    // The second call finds the merge already recorded and must not add another note.
    await(s.trunk->markShippedIfLanded(SessionID("W")));
    QCOMPARE(s.notes("W"), QStringList{"Autoship: merged into main by the agent"});
    // The agent made the merge itself, so the status carries no commit id.
    QCOMPARE(s.trunk->shipStatuses().constFind(SessionID("W")).value(), ShipStatus::merged(QString()));
    // Editing again re-arms the announcement.
    s.trunk->clearShipped(SessionID("W"));
    QVERIFY(!s.trunk->shipStatuses().contains(SessionID("W")));
    // clearShipped dropped the record, so the same check announces the merge again.
    await(s.trunk->markShippedIfLanded(SessionID("W")));
    QCOMPARE(s.notes("W").size(), 2);
}

// The test class is declared in this source file, so the moc output included below it is needed
// for its slots to be found.
QTEST_MAIN(TestStoreTrunk)
#include "tst_storetrunk.moc"
