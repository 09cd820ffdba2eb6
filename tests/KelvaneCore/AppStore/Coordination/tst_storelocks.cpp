// The store's side of the file locks over a real repository: two chats in worktrees of their
// own, real session controllers over a gated backend, the real lock manager, and a sleep the
// test lets pass.

#include "AppStore/Coordination/StoreLocks.h"
#include "Await.h"
#include "BackendFakes.h"
#include "LatchSleep.h"
#include "RunEvents.h"
#include "SessionFakes.h"
#include "Settings/SettingsStore.h"
#include "Transcript/Transcript.h"
#include "WorktreeScene.h"
#include "Worktrees/WorktreeManager.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtTest/QTest>

using namespace kelvane;
using test::await;

namespace {

using FakeSleep = test::LatchSleep;

// Copies share one backend and one controller, since both sit behind shared pointers. add() can
// therefore fill a local Chat and store it in the hash, and host callbacks, notes() and the
// destructor all reach the same controller.
struct Chat
{
    Worktree worktree;
    std::shared_ptr<test::GatedBackend> backend = std::make_shared<test::GatedBackend>();
    std::shared_ptr<SessionController> controller;
};

// A stand-in for git that first sleeps in a merge into a worktree named in its slow/ folder,
// for the seconds the file holds (then leaving a ".done" file beside it) or for ever ("never").
QString slowMergeGit(const test::GitFixture &fx)
{
    // The script tells a merge apart by the --no-edit argument and finds its delay by the base
    // name of the folder it runs in, so a file in slow/ has to be named after the worktree's
    // folder. The ".done" file appears only once the sleep is over, which lets a test see whether
    // the merge had got past it. Every call ends in the real git, looked up on PATH, with the
    // arguments unchanged.
    const QString script = fx.write(fx.path(QStringLiteral("tools")), QStringLiteral("git"),
                                    "#!/bin/sh\n"
                                    "for arg in \"$@\"; do\n"
                                    "  if [ \"$arg\" = --no-edit ]; then\n"
                                    "    f=\"$(dirname \"$0\")/slow/$(basename \"$(pwd -P)\")\"\n"
                                    "    if [ -f \"$f\" ]; then\n"
                                    "      if [ \"$(cat \"$f\")\" = never ]; then while :; do sleep 1; done; fi\n"
                                    "      sleep \"$(cat \"$f\")\"\n"
                                    "      touch \"$f.done\"\n"
                                    "    fi\n"
                                    "  fi\n"
                                    "done\n"
                                    "exec git \"$@\"\n");
    // The file is run as a program in git's place, so it needs the execute permission.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return script;
}

// One repository, one StoreLocks and any number of chats, wired as a store would wire them.
// Requests go to locks, which calls back through the Host lambdas into chats, project and cleared;
// the notes it writes are read back from the controllers' transcripts. Time is under the test's
// control twice over: sleeper holds the reconcile loop's sleep, and now is the clock that the
// deadlock bound is measured with.
class LockScene final
{
public:
    // standInGit: the chats' worktree manager runs slowMergeGit as git; slow() picks the merges.
    explicit LockScene(bool standInGit = false)
    {
        // The manager has to exist before the first add(), which hands it to each controller.
        manager = std::make_shared<GitWorktreeManager>(
            GitRunner(standInGit ? slowMergeGit(scene.fx) : QStringLiteral("git")));
        project = scene.project();
        // The loop sleeps through the latch, so its timed passes come only when a test lets them.
        // Most tests leave the latch alone and call reconcile() themselves, which keeps the order
        // of steps fixed.
        locks = StoreLocks::create(sleeper.sleep());
        // loopPassesOnlyWhileLocksExist reads this value back as the duration the loop asked to
        // sleep for.
        locks->setReconcileInterval(std::chrono::milliseconds(20));
        StoreLocks::Host host;
        // An unknown id must give a null controller. The contains() check comes first because
        // indexing the hash would insert an empty Chat, which the destructor would then try to
        // shut down.
        host.controller = [this](const SessionID &id) { return chats.contains(id) ? chats[id].controller : nullptr; };
        host.projects = [this] { return QHash<ProjectID, Project>{{project.id(), project}}; };
        // Every path counts as controlled here; outsideControlPasses and reportsPassTheControlGate
        // attach a host that says the opposite.
        host.isControlled = [](const QString &) { return true; };
        host.clearShipped = [this](const SessionID &id) { cleared.append(id.rawValue()); };
        locks->attach(std::move(host));
        // The clock reads now afresh at each call, so a test that adds to now moves the locks'
        // time on without any real waiting.
        locks->setClock([this] { return Timestamp(now); });
    }
    // The controllers are shut down while the repository, the manager and the locks still exist,
    // because the destructor's body runs before any member is destroyed. Each gets at most 5
    // seconds and the outcome is ignored, so a stuck chat cannot hang the test run.
    ~LockScene()
    {
        for (Chat &chat : chats)
            std::ignore = test::awaitWithin(chat.controller->shutdown(), 5000);
    }

    // A chat with a worktree from main (recorded as the project's trunk checkout when onTrunk);
    // older chats are made first.
    Chat &add(const QString &id, SessionStatus status = SessionStatus::running, Timestamp created = Timestamp(500),
              bool onTrunk = false)
    {
        Chat chat;
        chat.worktree = scene.createChat(id.toLower(), id);
        Session session(SessionID(id), project.id(), BackendID::claudeCode, created);
        session.title = QStringLiteral("Chat ") + id;
        session.status = status;
        // Grants bring a worktree up to date from this parent, so a test that commits to main
        // after add() makes the next grant merge.
        session.parentRef = QStringLiteral("main");
        // Only the session's recorded path changes for a trunk chat. Its controller is still given
        // the worktree made above, and write() still writes there.
        session.worktreePath = onTrunk ? project.resolvedTrunkPath() : chat.worktree.path;
        session.transcriptPath = scene.fx.path(QStringLiteral("sessions/%1/transcript.jsonl").arg(id));
        SessionHeader header;
        header.sessionID = session.id();
        header.worktree = chat.worktree.path;
        header.createdAt = created;
        auto writer = std::shared_ptr<TranscriptWriter>(TranscriptWriter::create(session.transcriptPath, header));
        // The parts are given by position, so their order must match the struct. The controllers
        // run on the real clock, unlike the locks. They also keep a pointer to settings, which is
        // declared before chats and so outlives the controllers that only the hash still holds.
        chat.controller = SessionController::create(SessionController::Parts{session, chat.backend, writer, manager,
                                                                             project, chat.worktree, nullptr, true, {},
                                                                             &Timestamp::now, &settings});
        return chats[SessionID(id)] = chat;
    }

    // Collects the note texts in transcript order and skips all other events. The id must come
    // from add(): a lookup in the const hash gives an empty Chat for an unknown one, and its
    // controller is null.
    [[nodiscard]] QStringList notes(const QString &id) const
    {
        QStringList out;
        for (const AgentEvent &event : chats[SessionID(id)].controller->transcriptSoFar()) {
            if (const NoteEvent *note = event.kind().as<NoteEvent>())
                out.append(note->text);
        }
        return out;
    }
    [[nodiscard]] QStringList held(const QString &id) const { return locks->manager()->heldPaths(SessionID(id)); }
    // The chat's merges from its parent first sleep this many seconds, or for ever ("never").
    void slow(const QString &id, const QByteArray &seconds)
    {
        // The file name is the worktree's folder name, since the script looks itself up by the
        // folder it runs in. This has an effect only in a scene built with standInGit, and only on
        // merges that start after the call.
        scene.fx.write(scene.fx.path("tools/slow"), QFileInfo(chats[SessionID(id)].worktree.path).fileName(), seconds);
    }
    void write(const QString &id, const QString &file, const QByteArray &content)
    {
        // The file is written but not committed, so it counts as unmerged work of the chat until
        // the test commits and merges it.
        scene.fx.write(chats[SessionID(id)].worktree.path, file, content);
    }
    // The chat's events as the store hands them on after the trunk.
    void event(const QString &id, AgentEvent::Kind kind)
    {
        // Calls afterEvent directly, so the locks see the event without the chat's controller
        // taking part. The sequence number and the time are fixed at 0; only the kind differs
        // between events.
        locks->afterEvent(SessionID(id), AgentEvent(SessionID(id), 0, Timestamp(0), BackendID::claudeCode, std::nullopt,
                                                    std::move(kind)));
    }
    void result(const QString &id, const QString &call, bool failed = false)
    {
        event(id, AgentEvent::Kind::toolResult(ToolResult{call, JSONValue(), failed}));
    }
    void changed(const QString &id, const QString &path, std::optional<QString> call = std::nullopt)
    {
        // The path may be absolute inside the worktree or relative to it, and the tests use both.
        // Without a call the change belongs to no particular edit, which markEndsWithItsCall
        // treats differently from a change by another call.
        FileChange change;
        change.path = path;
        change.toolCallID = std::move(call);
        event(id, AgentEvent::Kind::fileChange(change));
    }

    test::WorktreeScene scene;
    std::shared_ptr<GitWorktreeManager> manager;
    SettingsStore settings;
    // The initialiser reads scene, so scene has to stay declared above it.
    Project project = scene.project();
    FakeSleep sleeper;
    std::shared_ptr<StoreLocks> locks;
    QHash<SessionID, Chat> chats;
    QStringList cleared;
    // In seconds. The deadlock test moves it from 1000 to 1005 and then 1011, and finds 1011 again
    // as the time the deadlock was broken.
    double now = 1000;
};

// The outcome of a granted edit. Without a notice the edit simply goes ahead; with one the
// resolution is still proceed, but the text tells the agent that its edit was not applied.
ArbitrationOutcome proceed(std::optional<QString> notice = std::nullopt)
{
    return ArbitrationOutcome{ConflictResolution::proceed, std::move(notice)};
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. Tests that need a repository build a LockScene of their own, so no locks, clock or
// chats carry over from one test or row to the next; the rest call static functions of StoreLocks.
class TestStoreLocks final : public QObject
{
    Q_OBJECT

private slots:
    void lockPaths_data();
    void lockPaths();
    void regroundNotice();
    void outsideControlPasses();
    void secondChatWaitsUntilRelease();
    void passBetweenGrantAndWriteKeepsLock();
    void markEndsWithItsCall_data();
    void markEndsWithItsCall();
    void otherCallsResultLeavesAnEditsLock();
    void deadlockBetweenWorktreeChatsIsBroken();
    void updateOnGrantRunsBesideThePass_data();
    void updateOnGrantRunsBesideThePass();
    void refusedUpdateIsConflicted();
    void regroundedGrantTellsTheAgent();
    void reconcileReleasesLanded();
    void reconcileLeavesTrunkChatsToTheTrunk();
    void reconcileReleasesFinishedAndArchived_data();
    void reconcileReleasesFinishedAndArchived();
    void runEndWithdrawsWaits();
    void reconstructOldestFirst();
    void loopPassesOnlyWhileLocksExist();
    void completionReleasesLanded();
    void commandSimilarity_data();
    void commandSimilarity();
    void hostCommandsRegisterPerCommand();
    void snapshotListsHoldersAndWaiters();
    void outputPreview_data();
    void outputPreview();
    void reportsPassTheControlGate();
};

void TestStoreLocks::lockPaths_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("relative") << QStringList{"src/a.c", "./src/b.c"} << QStringList{"src/a.c", "src/b.c"};
    QTest::newRow("inside the worktree") << QStringList{"/w/fix/src/a.c"} << QStringList{"src/a.c"};
    // "/w/fix-2" begins with the same characters as "/w/fix", so a plain prefix test would wrongly
    // take the file as the worktree's own.
    QTest::newRow("a sibling with the same start") << QStringList{"/w/fix-2/a.c"} << QStringList{};
    QTest::newRow("elsewhere") << QStringList{"/etc/passwd"} << QStringList{};
    // The worktree itself and the blank name no file and drop out. "x/../a.c" is first cleaned to
    // "a.c" and then falls to the duplicate check, so three of the five entries end as one path.
    QTest::newRow("the worktree itself, blanks, repeats")
        << QStringList{"/w/fix", " ", "a.c", "a.c", "x/../a.c"} << QStringList{"a.c"};
    // A relative path is also checked after cleaning: this one leaves the worktree, so it cannot
    // be a lock path.
    QTest::newRow("climbing out") << QStringList{"../other/a.c"} << QStringList{};
}

void TestStoreLocks::lockPaths()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, expected);
    // The root is passed with a slash at its end while the rows name it without one, so the result
    // must not depend on that slash.
    QCOMPARE(StoreLocks::lockPaths(files, QStringLiteral("/w/fix/")), expected);
}

void TestStoreLocks::regroundNotice()
{
    // A diff is shown in full inside a fence. With an empty diff the agent has nothing to read, so
    // the notice lists the files to read again instead.
    const QString withDiff = StoreLocks::regroundNotice({"a.txt"}, "-a\n+b");
    QVERIFY(withDiff.startsWith("Your edit was not applied. Before granting the lock, Kelvane merged upstream changes"));
    QVERIFY(withDiff.endsWith("proceeds immediately.\n\nWhat changed:\n```diff\n-a\n+b\n```"));
    const QString without = StoreLocks::regroundNotice({"a.txt", "b.txt"}, QString());
    QVERIFY(without.endsWith("immediately.\n\nChanged file(s) to re-read before editing: a.txt, b.txt"));
}

void TestStoreLocks::outsideControlPasses()
{
    LockScene s;
    s.add("A");
    StoreLocks::Host host;
    host.controller = [&](const SessionID &id) { return s.chats.value(id).controller; };
    host.projects = [&] { return QHash<ProjectID, Project>{{s.project.id(), s.project}}; };
    host.isControlled = [](const QString &) { return false; };
    host.clearShipped = [&](const SessionID &id) { s.cleared.append(id.rawValue()); };
    // A second attach() takes the place of the host the scene set up, so only the control answer
    // differs from the other tests.
    s.locks->attach(std::move(host));
    // The chat is known but its path is not controlled: the answer comes at once, no lock is taken
    // and clearShipped is not called.
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"a.txt"})), ArbitrationOutcome{});
    QVERIFY(s.locks->manager()->isIdle());
    QVERIFY(s.cleared.isEmpty());
    // Unknown chats pass too.
    QCOMPARE(await(s.locks->arbitrate("nobody", "t", {"a.txt"})), ArbitrationOutcome{});
}

void TestStoreLocks::secondChatWaitsUntilRelease()
{
    LockScene s;
    const Chat &a = s.add("A");
    s.add("B");
    // A names the file by its absolute path and B below by a relative one. Both become
    // "src/a.txt", so they compete for one lock although the two files lie in different worktrees.
    QCOMPARE(await(s.locks->arbitrate("A", "t", {a.worktree.path + "/src/a.txt"})), proceed());
    QCOMPARE(s.held("A"), QStringList{"src/a.txt"});
    // A grant reports the chat to clearShipped, once for this one request.
    QCOMPARE(s.cleared, QStringList{"A"});

    // The task runs as far as it can when it is created, so B is already queued when the next line
    // checks it; no event loop turn is needed.
    auto waiting = s.locks->arbitrate("B", "t", {"src/a.txt"});
    QVERIFY(!waiting.isReady());
    QCOMPARE(s.locks->sessionsWaitingForAccess(), QSet<SessionID>{SessionID("B")});

    // The release itself hands the file to the next chat in the queue, so B's request is answered
    // without a reconcile pass.
    await(s.locks->forceRelease(SessionID("A")));
    QCOMPARE(await(std::move(waiting)), proceed());
    QVERIFY(s.locks->sessionsWaitingForAccess().isEmpty());
    QCOMPARE(s.held("B"), QStringList{"src/a.txt"});
    // The notes reach the transcripts on their own time, possibly after the grant has been
    // answered, so they are polled for.
    QTRY_VERIFY_WITH_TIMEOUT(s.notes("B").contains("Lock acquired on src/a.txt."), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(s.notes("A").contains("Lock released on src/a.txt."), 5000);
}

void TestStoreLocks::passBetweenGrantAndWriteKeepsLock()
{
    LockScene s;
    s.add("A");
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"a.txt"})), proceed());
    // Not written yet, so not unmerged: the lock must stay until the edit lands.
    await(s.locks->reconcile());
    QCOMPARE(s.held("A"), QStringList{"a.txt"});

    s.write("A", "a.txt", "new\n");
    // The change event ends the mark of the granted edit. From here the lock is kept for another
    // reason: the file differs from the parent. It has to be on disk before the next pass, or
    // nothing would hold the lock.
    s.changed("A", s.chats[SessionID("A")].worktree.path + "/a.txt");
    await(s.locks->reconcile());
    QCOMPARE(s.held("A"), QStringList{"a.txt"}); // unmerged now

    // A tool call that ends without a file change frees its marks too.
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"b.txt"})), proceed());
    // This grant named no tool call, so the result of an unrelated call is enough to end its mark.
    // A grant that names its call is stricter, as markEndsWithItsCall shows. b.txt was never
    // written, so the pass then frees it, while a.txt stays as unmerged work.
    s.result("A", "other");
    await(s.locks->reconcile());
    QCOMPARE(s.held("A"), QStringList{"a.txt"});
}

// "result:<call>", "failed:<call>", "change:<path>[:<call>]", "text", "end": the events after the
// grant of call E's edit of a.txt, which is never written, so only its mark keeps the lock.
void TestStoreLocks::markEndsWithItsCall_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<bool>("kept");
    QTest::newRow("another call's result") << QStringList{"result:R"} << true;
    // A good result can arrive before the change it made is reported, so the mark has to last over
    // that gap.
    QTest::newRow("its result, its change still to come") << QStringList{"result:E"} << true;
    // A failed call writes nothing, so no change is waited for and the mark goes at once.
    QTest::newRow("its failed result") << QStringList{"failed:E"} << false;
    QTest::newRow("its result and change") << QStringList{"result:E", "change:a.txt:E"} << false;
    // The next event that is not the change shows that none is coming, which closes the gap left
    // open after a good result.
    QTest::newRow("its result, then something else") << QStringList{"result:E", "text"} << false;
    // The change is to the right path but by call R, so E's own edit may still be to come.
    QTest::newRow("another call's change of the path") << QStringList{"change:a.txt:R"} << true;
    // Such a change cannot be matched to a call, so it counts as the awaited one.
    QTest::newRow("a change naming no call") << QStringList{"change:a.txt"} << false;
    QTest::newRow("the run's end") << QStringList{"end"} << false;
}

void TestStoreLocks::markEndsWithItsCall()
{
    QFETCH(QStringList, events);
    QFETCH(bool, kept);
    LockScene s;
    s.add("A");
    QCOMPARE(await(s.locks->arbitrate("A", QString(), {"a.txt"}, QStringLiteral("E"))), proceed());
    for (const QString &text : std::as_const(events)) {
        // "change:a.txt:E" gives three parts, with the path in the second and the call in the
        // third. "change:a.txt" gives two, and the change then names no call. A path with a colon
        // in it would not work here.
        const QStringList part = text.split(u':');
        if (part[0] == "result" || part[0] == "failed")
            s.result("A", part[1], part[0] == "failed");
        else if (part[0] == "change")
            s.changed("A", part[1], part.size() > 2 ? std::optional(part[2]) : std::nullopt);
        else if (part[0] == "text")
            s.event("A", AgentEvent::Kind::assistantText(TextChunk{"m", "ok", false, std::nullopt}));
        else
            s.event("A", test::runEnded(1));
    }
    // The mark is checked first and the lock after a pass. Since a.txt is never written, the two
    // must agree: with the mark gone, the pass finds nothing unmerged and releases the lock.
    QCOMPARE(s.locks->isInFlight(SessionID("A"), "a.txt"), kept);
    await(s.locks->reconcile());
    QCOMPARE(s.held("A"), kept ? QStringList{"a.txt"} : QStringList{});
}

// A's edit waits for the user's approval while one of its sub-agents' reads ends: B must not
// get the file before A's edit is written.
void TestStoreLocks::otherCallsResultLeavesAnEditsLock()
{
    LockScene s;
    const Chat &a = s.add("A");
    s.add("B");
    QCOMPARE(await(s.locks->arbitrate("A", QString(), {"a.txt"}, QStringLiteral("edit-1"))), proceed());
    auto waiting = s.locks->arbitrate("B", QString(), {"a.txt"}, QStringLiteral("edit-2"));
    s.result("A", "read-1");
    await(s.locks->reconcile());
    QCOMPARE(s.held("A"), QStringList{"a.txt"});
    QVERIFY(!waiting.isReady());

    s.write("A", "a.txt", "mine\n");
    // The result comes before the change, the order in which the mark must outlast the result. The
    // file is already written, so once the change ends the mark the lock is kept as unmerged work.
    s.result("A", "edit-1");
    s.changed("A", a.worktree.path + "/a.txt", QStringLiteral("edit-1"));
    await(s.locks->reconcile());
    QCOMPARE(s.held("A"), QStringList{"a.txt"}); // written, not merged
    QVERIFY(!waiting.isReady());
    await(s.locks->forceRelease(SessionID("A")));
    QCOMPARE(await(std::move(waiting)), proceed());
}

// A holds a.txt and waits for b.txt, B the reverse, each in its own worktree. Past the bound a
// pass withdraws the younger wait (B's) with a notice; B's work lands as autoship would land
// it, and A then gets b.txt with B's version. No applied edit is lost.
void TestStoreLocks::deadlockBetweenWorktreeChatsIsBroken()
{
    LockScene s;
    const Chat &a = s.add("A");
    const Chat &b = s.add("B");
    const QString repo = s.scene.fx.repo();
    QCOMPARE(await(s.locks->arbitrate("A", QString(), {"a.txt"}, QStringLiteral("a1"))), proceed());
    // Both chats really write what they hold. Without that the first pass would release the locks
    // as landed and the cycle would vanish by itself.
    s.write("A", "a.txt", "A\n");
    s.result("A", "a1");
    s.changed("A", "a.txt", QStringLiteral("a1"));
    QCOMPARE(await(s.locks->arbitrate("B", QString(), {"b.txt"}, QStringLiteral("b1"))), proceed());
    s.write("B", "b.txt", "B\n");
    s.result("B", "b1");
    s.changed("B", "b.txt", QStringLiteral("b1"));

    // Each chat now waits for the other's file. A asks first, so B's is the younger wait and the
    // one to be withdrawn.
    auto aWaits = s.locks->arbitrate("A", QString(), {"b.txt"}, QStringLiteral("a2"));
    auto bWaits = s.locks->arbitrate("B", QString(), {"a.txt"}, QStringLiteral("b2"));
    // This pass finds the cycle at clock time 1000, and the bound counts from here. Finding it
    // changes nothing yet: both chats go on waiting.
    await(s.locks->reconcile());
    const QSet<SessionID> both{SessionID("A"), SessionID("B")};
    QCOMPARE(s.locks->deadlockedSessions(), both);
    // At 1005 the cycle is 5 seconds old and still left alone; at 1011, after the next step, it is
    // 11 seconds old and gets broken. The test thus places the bound between those two ages.
    s.now += 5;
    await(s.locks->reconcile());
    QVERIFY(!aWaits.isReady() && !bWaits.isReady());

    s.now += 6;
    await(s.locks->reconcile());
    const ArbitrationOutcome answered = await(std::move(bWaits));
    // B's request is answered with proceed and a notice rather than cancelled, so the agent learns
    // why its edit was not applied and can carry on.
    QCOMPARE(answered.resolution, ConflictResolution::proceed);
    QVERIFY(answered.refreshNotice);
    QVERIFY2(answered.refreshNotice->startsWith("Your edit was not applied: another Kelvane chat holds a.txt and waits "
                                                "for a file you hold (b.txt)"),
             qPrintable(*answered.refreshNotice));
    QVERIFY(!aWaits.isReady());
    QVERIFY(s.locks->deadlockedSessions().isEmpty());
    QCOMPARE(s.locks->sessionsWaitingForAccess(), QSet<SessionID>{SessionID("A")});
    QTRY_VERIFY_WITH_TIMEOUT(
        s.notes("B").contains("Deadlock broken: Chat A holds a.txt and waits for b.txt, held here; "
                              "this chat's wait for a.txt was withdrawn and its edit not applied."),
        5000);
    // The third field is the label shown for the chat. It equals the title while the chat has no
    // summary; snapshotListsHoldersAndWaiters shows it with one.
    const LockParticipant pa{SessionID("A"), "Chat A", "Chat A"};
    const LockParticipant pb{SessionID("B"), "Chat B", "Chat B"};
    // The record names the chat whose wait was withdrawn, the chats it waited for, the file it
    // wanted, the files it holds, and the clock time: 1000 + 5 + 6 = 1011.
    QCOMPARE(s.locks->lockQueueSnapshot().broken,
             (QList<BrokenDeadlock>{{pb, {pa}, {"a.txt"}, {"b.txt"}, Timestamp(1011)}}));
    // Only the wait was taken from B. It keeps b.txt, because its edit there is not merged yet.
    QCOMPARE(s.held("B"), QStringList{"b.txt"});

    // B's run ends and its work reaches main; the next pass gives b.txt to A, brought up to date.
    s.result("B", "b2", true);
    s.event("B", test::runEnded(1));
    s.scene.fx.commitAll(b.worktree.path, "B's work");
    s.scene.fx.git({"merge", "-q", "--no-edit", b.worktree.branch}, repo);
    await(s.locks->reconcile());
    const ArbitrationOutcome granted = await(std::move(aWaits));
    QCOMPARE(granted.resolution, ConflictResolution::proceed);
    // The grant merged main into A's worktree and so changed the very file A was about to edit,
    // hence the notice. A's uncommitted a.txt does not stand in the way, as the merge does not
    // touch it.
    QVERIFY(granted.refreshNotice && granted.refreshNotice->contains("b.txt"));
    QCOMPARE(s.held("A"), (QStringList{"a.txt", "b.txt"}));
    s.write("A", "b.txt", "B\nA\n");

    QCOMPARE(test::GitFixture::read(a.worktree.path + "/a.txt"), QByteArray("A\n"));
    QCOMPARE(test::GitFixture::read(a.worktree.path + "/b.txt"), QByteArray("B\nA\n"));
    QCOMPARE(test::GitFixture::read(b.worktree.path + "/b.txt"), QByteArray("B\n"));
    // B's withdrawn edit must have left no trace in its worktree.
    QVERIFY(!QFile::exists(b.worktree.path + "/a.txt"));
}

void TestStoreLocks::updateOnGrantRunsBesideThePass_data()
{
    QTest::addColumn<QString>("merge");
    QTest::newRow("a 3 s merge") << "3";
    QTest::newRow("a merge that never ends") << "never";
}

// A released x.txt and y.txt; B waits for x.txt and its update from main is slow, C waits for
// y.txt. The pass that releases them returns without waiting for either update, and C goes on.
void TestStoreLocks::updateOnGrantRunsBesideThePass()
{
    QFETCH(QString, merge);
    // A holds x.txt and y.txt, its edit refused; B and C wait; main has moved on, so each grant
    // merges. The pass that releases A's locks is timed.
    struct Round
    {
        // The scene comes first so that the two tasks, destroyed in reverse order, go before the
        // locks they wait on. They are optional because they can only start once the chats exist.
        LockScene s{true};
        std::optional<QCoro::Task<ArbitrationOutcome>> b;
        std::optional<QCoro::Task<ArbitrationOutcome>> c;
        qint64 passNs = 0;
    };
    const auto prepare = [](Round &r) {
        r.s.add("A");
        r.s.add("B");
        r.s.add("C");
        // A gets its locks before main moves on, so its own grant has nothing to merge.
        QCOMPARE(await(r.s.locks->arbitrate("A", QString(), {"x.txt", "y.txt"}, QStringLiteral("a1"))), proceed());
        // z.txt is a file no chat asks for. The grants to B and C therefore have to merge, yet
        // neither finds its own file changed, so both are answered without a notice.
        r.s.scene.fx.write(r.s.scene.fx.repo(), "z.txt", "main\n");
        r.s.scene.fx.commitAll(r.s.scene.fx.repo(), "Main moves on");
        r.b.emplace(r.s.locks->arbitrate("B", QString(), {"x.txt"}, QStringLiteral("b1")));
        r.c.emplace(r.s.locks->arbitrate("C", QString(), {"y.txt"}, QStringLiteral("c1")));
        QVERIFY(!r.b->isReady() && !r.c->isReady());
        // The failed result ends the mark on both files and nothing was written, so the next pass
        // releases both locks at once.
        r.s.result("A", "a1", true);
    };
    const auto pass = [](Round &r) {
        QElapsedTimer timer;
        timer.start();
        // The 30 second limit turns a pass that waits on an endless merge into a failed check
        // instead of a hung test.
        const auto passed = test::awaitWithin(r.s.locks->reconcile(), 30000);
        r.passNs = timer.nsecsElapsed();
        QVERIFY2(passed.finished, "the pass waited for an update");
    };

    // The same round without a slow merge is run first. Its time is the measure for the slow
    // round, so the check does not depend on how fast the machine is.
    Round plain;
    prepare(plain);
    pass(plain);
    QCOMPARE(await(std::move(*plain.b)), proceed());
    QCOMPARE(await(std::move(*plain.c)), proceed());

    Round held;
    prepare(held);
    // Set only after prepare(), so the one merge it slows is B's update on the grant made by the
    // timed pass.
    held.s.slow("B", merge.toUtf8());
    // With this limit the update that would never end is given up after 2 seconds, and B's request
    // gets an answer.
    if (merge == "never")
        held.s.manager->setParentUpdateTimeLimit(std::chrono::seconds(2));
    pass(held);
    const QString worktreeName = QFileInfo(held.s.chats[SessionID("B")].worktree.path).fileName();
    // The script leaves the ".done" file when its sleep is over. If the file is missing right
    // after the pass, the pass came back while B's merge was still asleep.
    QVERIFY2(!QFile::exists(held.s.scene.fx.path("tools/slow/" + worktreeName + ".done")), "the pass waited for B's merge");
    // If the plain pass took 50 ms, the slow one may take 3 * 50 + 200 = 350 ms, well short of the
    // 3 second merge. The fixed 200 ms covers jitter when the plain pass is very short.
    QVERIFY2(held.passNs < 3 * plain.passNs + 200'000'000,
             qPrintable(QStringLiteral("pass %1 ms against %2 ms").arg(held.passNs / 1e6).arg(plain.passNs / 1e6)));
    QCOMPARE(await(std::move(*held.c)), proceed());
    // B owns the lock from the moment of the grant, while its update still runs and its request is
    // unanswered, so no other chat can take the file in between.
    QCOMPARE(held.s.held("B"), QStringList{"x.txt"});
    const ArbitrationOutcome b = await(std::move(*held.b));
    if (merge == "never") {
        QCOMPARE(b, (ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt}));
        QVERIFY(held.s.notes("B").contains("Lock granted, but updating from the parent conflicted in x.txt \u2014 "
                                           "resolve in the worktree and retry."));
        const QString worktree = held.s.chats[SessionID("B")].worktree.path;
        // The merge that was given up must not leave the worktree in the middle of a merge; git
        // would keep MERGE_HEAD there if it did.
        QVERIFY(held.s.scene.fx.gitResult({"rev-parse", "-q", "--verify", "MERGE_HEAD"}, worktree).status != 0);
    } else {
        QCOMPARE(b, proceed());
        // z.txt from main shows that the slow merge was really carried out and not skipped.
        QCOMPARE(test::GitFixture::read(held.s.chats[SessionID("B")].worktree.path + "/z.txt"), QByteArray("main\n"));
    }
    QCOMPARE(held.s.held("B"), QStringList{"x.txt"});
}

void TestStoreLocks::refusedUpdateIsConflicted()
{
    LockScene s;
    s.add("A");
    const QString repo = s.scene.fx.repo();
    // The parent moves on c.txt while the chat has uncommitted work there: git refuses the merge.
    s.scene.fx.write(repo, "c.txt", "main\n");
    s.scene.fx.commitAll(repo, "Main work");
    s.write("A", "c.txt", "mine\n");

    // Only c.txt stands in the way of the merge, but the note names both files of the request, as
    // the whole edit was stopped.
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"c.txt", "d.txt"})),
             (ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt}));
    QVERIFY(s.notes("A").contains(
        "Lock granted, but updating from the parent conflicted in c.txt, d.txt \u2014 resolve in the worktree and retry."));
    // The locks stay held; the edit was stopped.
    QCOMPARE(s.held("A"), (QStringList{"c.txt", "d.txt"}));
    // The edit will not run, so its mark is gone although the lock stays. A later pass may then
    // judge the lock by the state of the files alone.
    QVERIFY(!s.locks->isInFlight(SessionID("A"), "c.txt"));
}

void TestStoreLocks::regroundedGrantTellsTheAgent()
{
    LockScene s;
    s.add("A");
    const QString repo = s.scene.fx.repo();
    s.scene.fx.write(repo, "a.txt", "upstream\n");
    s.scene.fx.commitAll(repo, "Upstream");
    const ArbitrationOutcome outcome = await(s.locks->arbitrate("A", "t", {"a.txt"}));
    QCOMPARE(outcome.resolution, ConflictResolution::proceed);
    // Main changed the very file that was asked for, so the outcome carries its diff. A merge that
    // brings in only other files gives no notice, as in updateOnGrantRunsBesideThePass.
    QVERIFY(outcome.refreshNotice && outcome.refreshNotice->contains("```diff\n"));
    QVERIFY(s.notes("A").contains("Re-grounding on a.txt: the parent advanced while acquiring the lock; the worktree "
                                  "is updated \u2014 re-issue your edit."));
    QCOMPARE(test::GitFixture::read(s.chats[SessionID("A")].worktree.path + "/a.txt"), QByteArray("upstream\n"));
}

void TestStoreLocks::reconcileReleasesLanded()
{
    LockScene s;
    s.add("A");
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"a.txt", "b.txt"})), proceed());
    // a.txt is changed; b.txt ends up as the parent has it.
    s.write("A", "a.txt", "mine\n");
    // Ends the marks of both files, so the pass has only their state to go by: a.txt differs from
    // the parent and stays locked, b.txt was never written and is released.
    s.result("A", "other");

    await(s.locks->reconcile());
    QCOMPARE(s.held("A"), QStringList{"a.txt"});
    QTRY_VERIFY_WITH_TIMEOUT(s.notes("A").contains("Lock released on b.txt."), 5000);
}

// A trunk chat's landed edit is committed, so it never looks unmerged; the pass must not take
// the lock the trunk keeps warm for it (or holds after a failed landing), nor must its end.
void TestStoreLocks::reconcileLeavesTrunkChatsToTheTrunk()
{
    LockScene s;
    s.add("A", SessionStatus::running, Timestamp(500), true);
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"a.txt"})), proceed());
    // With the mark ended and nothing written, an ordinary chat would lose this lock at the next
    // pass. Here the trunk path recorded in the session is what keeps it.
    s.result("A", "other");

    await(s.locks->reconcile());
    QCOMPARE(s.held("A"), QStringList{"a.txt"});
    // A chat's completion frees its landed locks in completionReleasesLanded; for a trunk chat it
    // must leave them alone as well.
    await(s.locks->releaseCompleted(SessionID("A")));
    QCOMPARE(s.held("A"), QStringList{"a.txt"});
}

void TestStoreLocks::reconcileReleasesFinishedAndArchived_data()
{
    QTest::addColumn<SessionStatus>("status");
    QTest::addColumn<bool>("archived");
    QTest::newRow("finished") << SessionStatus::finished << false;
    QTest::newRow("interrupted") << SessionStatus::interrupted << false;
    QTest::newRow("error") << SessionStatus::error << false;
    // The status is idle so that the archived flag alone has to end the chat's claims.
    QTest::newRow("archived") << SessionStatus::idle << true;
}

void TestStoreLocks::reconcileReleasesFinishedAndArchived()
{
    QFETCH(SessionStatus, status);
    QFETCH(bool, archived);
    LockScene s;
    s.add("A");
    s.add("B", status);
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"a.txt"})), proceed());
    // A's edit is unmerged, so the pass cannot release a.txt. B's wait can then end only by being
    // cancelled, not by being granted.
    s.write("A", "a.txt", "mine\n");
    s.result("A", "other");
    // B holds x.txt and waits for a.txt behind A, but its chat is over.
    QCOMPARE(await(s.locks->arbitrate("B", "t", {"x.txt"})), proceed());
    auto waiting = s.locks->arbitrate("B", "t", {"a.txt"});
    QVERIFY(!waiting.isReady());
    if (archived)
        await(s.chats[SessionID("B")].controller->setArchived(true));

    await(s.locks->reconcile());
    QCOMPARE(await(std::move(waiting)), (ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt}));
    // x.txt goes although the grant's mark was never ended by an event: once a chat is over, its
    // marks protect nothing.
    QCOMPARE(s.held("B"), QStringList{});
    QCOMPARE(s.held("A"), QStringList{"a.txt"});
    QVERIFY(s.locks->sessionsWaitingForAccess().isEmpty());
}

void TestStoreLocks::runEndWithdrawsWaits()
{
    LockScene s;
    s.add("A");
    s.add("B");
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"a.txt"})), proceed());
    QCOMPARE(await(s.locks->arbitrate("B", "t", {"b.txt"})), proceed());
    auto aWaits = s.locks->arbitrate("A", "t", {"b.txt"});
    auto bWaits = s.locks->arbitrate("B", "t", {"a.txt"});
    QVERIFY(!aWaits.isReady() && !bWaits.isReady());
    // The pass is needed for the cycle to be noticed. The clock does not move in this test, so the
    // pass never breaks it, and the waits end only by the calls below.
    await(s.locks->reconcile());
    QCOMPARE(s.locks->sessionsWaitingForAccess(), (QSet<SessionID>{SessionID("A"), SessionID("B")}));
    QCOMPARE(s.locks->deadlockedSessions(), (QSet<SessionID>{SessionID("A"), SessionID("B")}));

    // Ending B's run cancels its wait, and that alone dissolves the cycle.
    await(s.locks->runEnded(SessionID("B")));
    QCOMPARE(await(std::move(bWaits)), (ArbitrationOutcome{ConflictResolution::cancelled, std::nullopt}));
    QVERIFY(!s.locks->sessionsWaitingForAccess().contains(SessionID("B")));
    QVERIFY(s.locks->deadlockedSessions().isEmpty());
    // B keeps what it holds, so A still waits.
    QCOMPARE(s.held("B"), QStringList{"b.txt"});
    QVERIFY(!aWaits.isReady());
    await(s.locks->withdrawWaits(SessionID("A")));
    QCOMPARE(await(std::move(aWaits)).resolution, ConflictResolution::cancelled);
    QVERIFY(s.locks->sessionsWaitingForAccess().isEmpty());
}

void TestStoreLocks::reconstructOldestFirst()
{
    LockScene s;
    // Made in this order, but B is the older chat.
    s.add("A", SessionStatus::idle, Timestamp(900));
    s.add("B", SessionStatus::idle, Timestamp(100));
    // C is the oldest chat and has unmerged work, but its status is error, so it gets no locks
    // back.
    s.add("C", SessionStatus::error, Timestamp(50));
    s.write("A", "same.txt", "a\n");
    s.write("A", "only-a.txt", "a\n");
    s.write("B", "same.txt", "b\n");
    s.write("C", "c.txt", "c\n");
    QList<Session> active;
    for (const QString &id : {"A", "B", "C"})
        active.append(s.chats[SessionID(id)].controller->session());

    await(s.locks->reconstruct(active));
    QCOMPARE(s.held("B"), QStringList{"same.txt"});
    QCOMPARE(s.held("A"), QStringList{"only-a.txt"});
    QCOMPARE(s.held("C"), QStringList{});
    // The rebuilt locks also have to be released some day, so reconstruct() must start the loop
    // just as a grant does.
    QVERIFY(s.locks->isReconcileLoopRunning());
}

void TestStoreLocks::loopPassesOnlyWhileLocksExist()
{
    LockScene s;
    s.add("A");
    QVERIFY(!s.locks->isReconcileLoopRunning());
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"a.txt"})), proceed());
    QVERIFY(s.locks->isReconcileLoopRunning());
    // The loop runs beside the test, so its arrival at the sleep is polled for. Only then is there
    // a sleep for pass() to end.
    QTRY_COMPARE_WITH_TIMEOUT(s.sleeper.pending->size(), 1, 5000);
    QCOMPARE(s.sleeper.asked->first(), std::chrono::milliseconds(20));

    // The pass after the sleep sees the edit ended and nothing unmerged: the lock goes, and the
    // loop then waits for the next signal without sleeping.
    s.result("A", "other");
    s.sleeper.pass();
    QTRY_VERIFY_WITH_TIMEOUT(s.held("A").isEmpty(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(s.locks->manager()->isIdle(), 5000);
    // Still the one sleep from before: with no locks left the loop rests on a signal and asks for
    // no second sleep.
    QCOMPARE(s.sleeper.asked->size(), 1);

    // The next grant wakes it.
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"b.txt"})), proceed());
    QTRY_COMPARE_WITH_TIMEOUT(s.sleeper.asked->size(), 2, 5000);
}

void TestStoreLocks::completionReleasesLanded()
{
    LockScene s;
    s.add("A");
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"a.txt", "b.txt"})), proceed());
    s.write("A", "a.txt", "mine\n");
    // The edit of b.txt is still in flight: completion must not take it.
    s.changed("A", s.chats[SessionID("A")].worktree.path + "/a.txt");
    await(s.locks->releaseCompleted(SessionID("A")));
    // The two locks stay for different reasons: a.txt is written and unmerged, b.txt still has its
    // mark. Once the result below ends that mark, only a.txt has a reason left.
    QCOMPARE(s.held("A"), (QStringList{"a.txt", "b.txt"}));
    s.result("A", "other");
    await(s.locks->releaseCompleted(SessionID("A")));
    QCOMPARE(s.held("A"), QStringList{"a.txt"});
}

void TestStoreLocks::commandSimilarity_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("reason"); // empty: not similar
    // The rows go from the strongest reason to the weakest: the same text once case and blanks are
    // evened out, then the same kind of command, then shared words.
    QTest::newRow("case and blanks") << "npm run build" << "NPM  run \t build" << "it's the same command";
    QTest::newRow("two builds") << "cargo build --release" << "make -j8" << "both are build/compile commands";
    // The two commands share 2 of the 3 different words between them, which is enough. In the next
    // row they share 1 of 3, which is not.
    QTest::newRow("2 of 3 words") << "./tools/check.sh --fast --all" << "./tools/check.sh --fast"
                                  << "the commands are nearly identical";
    QTest::newRow("1 of 3 words") << "./tools/check.sh --fast" << "./tools/check.sh --slow" << "";
    // The two texts are equal, but a blank command is no command, so it matches nothing.
    QTest::newRow("blank") << "  " << "  " << "";
}

void TestStoreLocks::commandSimilarity()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, reason);
    // No similarity comes back as an empty optional, which value_or turns into the empty reason
    // used in the rows.
    QCOMPARE(StoreLocks::commandSimilarity(first, second).value_or(QString()), reason);
}

void TestStoreLocks::hostCommandsRegisterPerCommand()
{
    LockScene s;
    s.add("A");
    s.add("B");
    s.add("C", SessionStatus::awaitingInput);
    // Two commands of one chat at once: ending the first leaves the second registered.
    const HostCommandClearance first = await(s.locks->beginHostCommand("A", "make", false));
    const HostCommandClearance second = await(s.locks->beginHostCommand("A", "make", false));
    // Each command gets a token of its own even when chat and text are the same. A chat's own
    // running command does not block it either.
    QVERIFY(first.isClear() && second.isClear() && first.token() != second.token());
    await(s.locks->endHostCommand("A", first.token()));
    QCOMPARE(s.locks->runningHostCommands().size(), 1);

    // A's second command is still registered and the blanks around "make" do not count, so B is
    // refused with the name of the chat, its command and the reason.
    const HostCommandClearance blocked = await(s.locks->beginHostCommand("B", " make ", false));
    QCOMPARE(blocked.conflicts(),
             (QList<HostCommandConflict>{{"A", "Chat A", "make", "it's the same command"}}));
    // Forcing skips the conflict but still registers the command, so it needs its own
    // endHostCommand().
    const HostCommandClearance forced = await(s.locks->beginHostCommand("B", "make", true));
    QVERIFY(forced.isClear() && forced.token() != 0);
    await(s.locks->endHostCommand("A", second.token()));
    await(s.locks->endHostCommand("B", forced.token()));
    QVERIFY(s.locks->runningHostCommands().isEmpty());

    // An entry whose chat no longer works (its end never came) is pruned at the next begin.
    QVERIFY(await(s.locks->beginHostCommand("C", "make", false)).isClear());
    // C's "make" is still on record and would block the same command here. C only awaits input, so
    // its entry is dropped first, and A's is the one left.
    QVERIFY(await(s.locks->beginHostCommand("A", "make", false)).isClear());
    QCOMPARE(s.locks->runningHostCommands().size(), 1);
    QCOMPARE(s.locks->runningHostCommands().first().sessionID, SessionID("A"));
    // Blank commands and unknown chats pass without registering.
    QCOMPARE(await(s.locks->beginHostCommand("B", " \n ", false)).token(), quint64(0));
    QCOMPARE(await(s.locks->beginHostCommand("nobody", "make", false)).token(), quint64(0));
}

void TestStoreLocks::snapshotListsHoldersAndWaiters()
{
    LockScene s;
    s.add("A");
    s.add("B");
    QVERIFY(s.locks->lockQueueSnapshot().isEmpty());
    // The files are asked for in the order b, a, while the snapshot below lists them a, b.
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"src/b.txt", "src/a.txt"})), proceed());
    // A folder overlaps every file below it, so B waits on both of A's locks and appears as a
    // waiter under each, though its own entry keeps the path "src" as asked.
    auto waiting = s.locks->arbitrate("B", "t", {"src"});
    QVERIFY(!waiting.isReady());
    // The label gets the summary with its outer blanks removed, after the title and a dash.
    await(s.chats[SessionID("A")].controller->setSummary(" Edits the form "));

    const LockQueueSnapshot snapshot = s.locks->lockQueueSnapshot();
    const LockParticipant a{SessionID("A"), "Chat A", "Chat A \u2014 Edits the form"};
    const LockParticipant b{SessionID("B"), "Chat B", "Chat B"};
    QCOMPARE(snapshot.files, (QList<FileLock>{{"src/a.txt", {a}, {b}}, {"src/b.txt", {a}, {b}}}));
    QCOMPARE(snapshot.waiters, (QList<WaitingSession>{{SessionID("B"), "Chat B", "Chat B", {"src"}, {a}}}));
    // releaseAll() also withdraws what a chat only waits for, so B's open request is answered
    // before the scene is torn down.
    await(s.locks->releaseAll(SessionID("B")));
    QCOMPARE(await(std::move(waiting)).resolution, ConflictResolution::cancelled);
}

void TestStoreLocks::outputPreview_data()
{
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("expected");
    QTest::newRow("first non-blank line") << "\n  \t\n  ok done \nmore" << "" << "ok done";
    QTest::newRow("stderr when stdout is blank") << " \n" << "fatal: not a git repository\n" << "fatal: not a git repository";
    QTest::newRow("nothing") << "" << "" << "";
    // The ellipsis counts towards the limit: 119 characters and the mark make 120. A line of
    // exactly 120, as in the next row, is left whole.
    QTest::newRow("long") << QString(200, u'x') << "" << QString(119, u'x') + QStringLiteral("\u2026");
    QTest::newRow("exactly the limit") << QString(120, u'y') << "" << QString(120, u'y');
    // A flag is one user-perceived character of two code points.
    QString flags;
    // 121 flags are one over the limit of 120, so 119 remain before the ellipsis. Each flag takes
    // four UTF-16 units, so a cut by string length would keep far fewer and could split one.
    for (int i = 0; i < 121; ++i)
        flags += QStringLiteral("\U0001F1E9\U0001F1EA");
    QString cut;
    for (int i = 0; i < 119; ++i)
        cut += QStringLiteral("\U0001F1E9\U0001F1EA");
    QTest::newRow("graphemes") << flags << "" << cut + QStringLiteral("\u2026");
}

void TestStoreLocks::outputPreview()
{
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QString, expected);
    QCOMPARE(StoreLocks::outputPreview(out, err, 120), expected);
}

void TestStoreLocks::reportsPassTheControlGate()
{
    LockScene s;
    s.add("A");
    // A commit that lands b.txt triggers a pass at once, which releases the landed lock.
    QCOMPARE(await(s.locks->arbitrate("A", "t", {"b.txt"})), proceed());
    s.result("A", "other");
    await(s.locks->observeGitOp("A", {"commit", "-m", "x"}, 0));
    QCOMPARE(s.locks->gitInterceptorEvents().size(), 1);
    QCOMPARE(s.locks->gitInterceptorEvents().first().kind, QStringLiteral("commit"));
    QVERIFY(s.held("A").isEmpty());

    await(s.locks->observeGhOp("A", {"pr", "create", "--fill"}, 0));
    QCOMPARE(s.locks->gitInterceptorEvents().size(), 2);
    // The newest event comes first: the gh report was made after the commit and now heads the
    // list.
    QCOMPARE(s.locks->gitInterceptorEvents().first().tool, InterceptorTool::gh);

    CommandReportCall call;
    call.commandLine = QStringLiteral("cd src && make");
    // The standard output is left empty, so the preview has to come from the error text, without
    // its line break.
    call.stderr = QStringLiteral("fatal: no\n");
    await(s.locks->observeCommand("A", call));
    QCOMPARE(s.locks->commandInterceptorEvents().size(), 1);
    // Only the first word of the line is taken as the command, even though "make" follows after
    // the "&&".
    QCOMPARE(s.locks->commandInterceptorEvents().first().command, QStringLiteral("cd"));
    QCOMPARE(s.locks->commandInterceptorEvents().first().outputPreview, QStringLiteral("fatal: no"));
    for (int i = 0; i < 260; ++i)
        await(s.locks->observeCommand("A", call));
    // One report before the loop and 260 in it make 261, more than the list may keep, so its size
    // stops at the limit.
    QCOMPARE(s.locks->commandInterceptorEvents().size(), StoreLocks::kMaxCommandEvents);

    // Outside the Control folder nothing is kept.
    StoreLocks::Host host;
    host.controller = [&](const SessionID &id) { return s.chats.value(id).controller; };
    host.projects = [&] { return QHash<ProjectID, Project>{{s.project.id(), s.project}}; };
    host.isControlled = [](const QString &) { return false; };
    s.locks->attach(std::move(host));
    // The same report was recorded earlier in this test. The count stays at 2, so the events
    // already kept remain and only the new one is turned away.
    await(s.locks->observeGitOp("A", {"commit", "-m", "x"}, 0));
    QCOMPARE(s.locks->gitInterceptorEvents().size(), 2);
}

QTEST_MAIN(TestStoreLocks)
#include "tst_storelocks.moc"
