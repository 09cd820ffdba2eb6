// Deleting chats in the central store, with the re-basing of the chats started from them and
// the removal of the agent home; discard, notes, integration and export of the open chat.

#include "AppStoreRepo.h"
#include "Git/GitIdentity.h"
#include "StoreChats.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;
using F = AppStoreFixture;

namespace {

// These must match the plain strings the tests hand to makeChat, since chats are created by string
// and looked up by SessionID.
const SessionID kParent(QStringLiteral("P"));
const SessionID kOne(QStringLiteral("C1"));
const SessionID kTwo(QStringLiteral("C2"));
const SessionID kOther(QStringLiteral("O"));

// The last note in a chat's history; empty when there is none.
QString lastNote(const SessionController &controller)
{
    // Walks back from the newest event and passes over whatever came after the note. A note with
    // empty text would look the same as no note.
    const QList<AgentEvent> history = controller.transcriptSoFar();
    for (auto it = history.crbegin(); it != history.crend(); ++it) {
        if (it->kind().is(AgentEvent::Kind::Case::note))
            return it->kind().as<NoteEvent>()->text;
    }
    return QString();
}

// The home lies beside the transcript, so the path is taken from the transcript's folder and still
// works after the chat's record is gone.
QString agentHome(const F &f, const QString &id)
{
    return QFileInfo(f.transcriptPath(id)).absolutePath() + QStringLiteral("/claude-home");
}

// Leaves a subfolder and a file inside, so the home can only go if it is removed with its
// contents. A failed QVERIFY returns from this helper alone; the calling test runs on.
void makeAgentHome(const F &f, const QString &id)
{
    QDir().mkpath(agentHome(f, id) + QStringLiteral("/.claude"));
    QFile login(agentHome(f, id) + QStringLiteral("/.credentials.json"));
    QVERIFY(login.open(QIODevice::WriteOnly));
    login.write("{\"token\":\"secret\"}");
}

} // namespace

class TestAppStoreDeletion final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data first and then runs the slot of the same name once for
    // each row it added.
    void deletingAParentRebasesItsChildren_data();
    void deletingAParentRebasesItsChildren();
    void deletingTheOpenChatClosesIt();
    void aChatWithoutControllerKeepsItsChildrenLinked();
    void agentHomeGoesWithTheChat_data();
    void agentHomeGoesWithTheChat();
    void aFailedWorktreeRemovalStillDeletes();
    void aFailedRecordDeletionIsSilent();
    void aContainerLeftBehindIsReported();
    void aChatDeletedWhileItsRunEndsStaysDeleted();

    void noteJoinsTheOpenTranscript();
    void integratingWithoutAWorktreeFails();
    void aCleanSquashReleasesTheLocks();
    void aChatWithoutChangesHasNothingToMerge_data();
    void aChatWithoutChangesHasNothingToMerge();
    void aConflictKeepsTheLocks_data();
    void aConflictKeepsTheLocks();
    void aMissingIdentityIsSaidThenSetAndTheMergeGoesAhead_data();
    void aMissingIdentityIsSaidThenSetAndTheMergeGoesAhead();
    void exportProposesAName_data();
    void exportProposesAName();
    void withoutAnOpenChatNothingHappens();
};

void TestAppStoreDeletion::deletingAParentRebasesItsChildren_data()
{
    // basedOn is the end of the note the children get: the parent's own ref, or fixed words when
    // the parent had none.
    QTest::addColumn<std::optional<QString>>("parentRef");
    QTest::addColumn<QString>("basedOn");

    QTest::newRow("a ref") << std::optional<QString>(QStringLiteral("kelvane/grandparent")) << "kelvane/grandparent";
    QTest::newRow("no ref") << std::optional<QString>() << "the project default";
}

// G is the parent of P and O, and P is the parent of C1 and C2. Deleting P must hang C1 and C2
// under G with P's ref, and leave O, which was never under P, as it was.
void TestAppStoreDeletion::deletingAParentRebasesItsChildren()
{
    QFETCH(std::optional<QString>, parentRef);
    QFETCH(QString, basedOn);

    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    const SessionID grandparent(QStringLiteral("G"));
    f.makeChat(project, QStringLiteral("G"), S::awaitingInput, {}, waiting);
    f.makeChat(project, QStringLiteral("P"), S::awaitingInput, {}, [&](Session &s) {
        waiting(s);
        s.title = QStringLiteral("Parent work");
        s.parentRef = parentRef;
        s.parentSessionID = grandparent;
    });
    for (const QString &child : {QStringLiteral("C1"), QStringLiteral("C2")}) {
        f.makeChat(project, child, S::awaitingInput, {}, [&](Session &s) {
            waiting(s);
            // Differs from the ref in both rows, so the comparison below shows that it was
            // replaced, and in the "no ref" row that it was cleared.
            s.parentRef = QStringLiteral("kelvane/parent");
            s.parentSessionID = kParent;
        });
    }
    f.makeChat(project, QStringLiteral("O"), S::awaitingInput, {}, [&](Session &s) {
        waiting(s);
        s.parentRef = QStringLiteral("kelvane/g");
        s.parentSessionID = grandparent;
    });
    f.launch();
    // Taken before the deletion, because the note must raise the child's number by exactly one.
    const qint64 lastSeq = f.store->controller(kOne)->session().lastSeq;

    await(f.store->deleteSession(kParent));

    // For the first row this reads: Parent “Parent work” was removed — now based on
    // kelvane/grandparent. The title comes from the deleted chat, so it has to be known before
    // that chat's record goes.
    const QString note = QStringLiteral("Parent \u201CParent work\u201D was removed \u2014 now based on ") + basedOn
                         + QStringLiteral(".");
    for (const SessionID &child : {kOne, kTwo}) {
        const auto controller = f.store->controller(child);
        QCOMPARE(controller->session().parentRef, parentRef);
        QCOMPARE(controller->session().parentSessionID, std::optional(grandparent));
        // The new parent must reach the stored record too, not just the controller in memory.
        QCOMPARE(f.storedChat(child.rawValue())->parentSessionID, std::optional(grandparent));
        QCOMPARE(lastNote(*controller), note);
    }
    // The note is numbered by the child and written to its transcript.
    QCOMPARE(f.store->controller(kOne)->session().lastSeq, lastSeq + 1);
    const auto other = f.store->controller(kOther);
    QCOMPARE(other->session().parentSessionID, std::optional(grandparent));
    QCOMPARE(other->session().parentRef, std::optional<QString>(QStringLiteral("kelvane/g")));
    QCOMPARE(lastNote(*other), QString());

    // Controller, observation, row and record all go, while the transcript file checked further
    // down stays on disk.
    QVERIFY(!f.store->controller(kParent));
    QVERIFY(!f.store->isObserving(kParent));
    QVERIFY(!f.store->summary(kParent));
    QVERIFY(!f.storedChat(QStringLiteral("P")));
    QCOMPARE(f.trunk->log.filter(QStringLiteral("forgetShipState")), QStringList{"forgetShipState P"});
    QVERIFY(f.containers->log.contains(QStringLiteral("teardown P")));
    // The shared teardown has to be the last container call, after the chat's own.
    QCOMPARE(f.containers->log.last(), QStringLiteral("teardownShared"));
    QVERIFY(QFile::exists(f.transcriptPath(QStringLiteral("P"))));
    QVERIFY(!f.store->lastError());
}

void TestAppStoreDeletion::deletingTheOpenChatClosesIt()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    for (const QString &id : {QStringLiteral("A"), QStringLiteral("B")})
        f.makeChat(project, id, S::awaitingInput, {}, waiting);
    f.launch();
    const SessionID a(QStringLiteral("A"));
    const SessionID b(QStringLiteral("B"));
    f.store->setOpenSessionID(b);
    await(f.store->waitForOpenLoad());

    // Deleting a chat other than the open one must leave the open one alone.
    await(f.store->deleteSession(a));
    QCOMPARE(f.store->openSessionID(), std::optional(b));
    QVERIFY(f.store->openSession());

    // Discarding deletes the open chat. B is the last one left, so the rows, the controllers and
    // the database must all be empty afterwards.
    await(f.store->discardOpenSession());
    QVERIFY(!f.store->openSessionID());
    QVERIFY(!f.store->openSession());
    QVERIFY(f.store->summaries().isEmpty());
    QVERIFY(f.store->controllers().isEmpty());
    QVERIFY(await(f.sqlite->loadAllSessions()).isEmpty());
}

// Re-basing is done when a parent with a controller is deleted. X has none, so C1 keeps its link
// to X and gets no note, though X's record and agent home still go.
void TestAppStoreDeletion::aChatWithoutControllerKeepsItsChildrenLinked()
{
    F f;
    const Project archived = f.makeProject(QStringLiteral("old"), Timestamp(500));
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(archived, QStringLiteral("X"), S::awaitingInput, {}, waiting);
    const SessionID x(QStringLiteral("X"));
    f.makeChat(project, QStringLiteral("C1"), S::awaitingInput, {}, [&](Session &s) {
        waiting(s);
        s.parentSessionID = x;
    });
    makeAgentHome(f, QStringLiteral("X"));
    f.launch();
    // The condition the whole test rests on: launch() made no controller for the chat of this
    // project.
    QVERIFY(!f.store->controller(x));

    await(f.store->deleteSession(x));
    QCOMPARE(f.store->controller(kOne)->session().parentSessionID, std::optional(x));
    QCOMPARE(lastNote(*f.store->controller(kOne)), QString());
    QVERIFY(!f.storedChat(QStringLiteral("X")));
    // Its record named the folder: the agent home goes all the same.
    QVERIFY(!QFileInfo::exists(agentHome(f, QStringLiteral("X"))));
    QVERIFY(QFile::exists(f.transcriptPath(QStringLiteral("X"))));
    QCOMPARE(f.trunk->log.filter(QStringLiteral("forgetShipState")), QStringList{"forgetShipState X"});

    // An id nobody knows names no folder: nothing is derived from the id alone.
    const QString outside = f.env.path(QStringLiteral("claude-home"));
    QDir().mkpath(outside);
    await(f.store->deleteSession(SessionID(QStringLiteral(".."))));
    QVERIFY(QFileInfo::exists(outside));
}

void TestAppStoreDeletion::agentHomeGoesWithTheChat_data()
{
    QTest::addColumn<bool>("link");
    QTest::newRow("folder") << false;
    QTest::newRow("link put in its place") << true;
}

// Whatever stands at the agent home's path must go, folder or link, but a link must be removed as
// a link, without touching what it points to.
void TestAppStoreDeletion::agentHomeGoesWithTheChat()
{
    QFETCH(bool, link);

    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::awaitingInput, {}, waiting);
    const QString elsewhere = f.env.path(QStringLiteral("elsewhere"));
    if (link) {
        QDir().mkpath(elsewhere);
        QFile kept(elsewhere + QStringLiteral("/keep.txt"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("kept");
        kept.close();
        // A link can only be made in a folder that exists, so makeChat has to come first. It takes
        // the very path the agent home would have.
        QVERIFY(QFile::link(elsewhere, agentHome(f, QStringLiteral("A"))));
    } else {
        makeAgentHome(f, QStringLiteral("A"));
    }
    f.launch();

    await(f.store->deleteSession(SessionID(QStringLiteral("A"))));
    const QFileInfo home(agentHome(f, QStringLiteral("A")));
    // exists() follows a link and is false for one whose target is missing, so isSymLink() is
    // asked as well to catch a link left behind.
    QVERIFY(!home.exists() && !home.isSymLink());
    QVERIFY(QFile::exists(f.transcriptPath(QStringLiteral("A"))));
    // A removal that went through the link would have taken this file with it.
    if (link)
        QVERIFY(QFile::exists(elsewhere + QStringLiteral("/keep.txt")));
}

// The user is told that the removal failed, yet the row, the controller and the record still go,
// so a broken repository cannot keep a chat alive.
void TestAppStoreDeletion::aFailedWorktreeRemovalStillDeletes()
{
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    // Git cannot even start in a repository that is gone.
    QVERIFY(QDir().rename(r.git.repo(), r.git.repo() + QStringLiteral("-gone")));

    await(r.f.store->deleteSession(id));
    const QString prefix = QStringLiteral("Delete failed: ");
    QVERIFY2(r.f.store->lastErrorText().startsWith(prefix), qPrintable(r.f.store->lastErrorText()));
    // Something must follow the prefix: the message has to carry a reason.
    QVERIFY(r.f.store->lastErrorText().size() > prefix.size());
    QVERIFY(!r.f.store->summary(id));
    QVERIFY(!r.f.store->controller(id));
    QVERIFY(!await(r.f.sqlite->loadSession(id)));
}

// The end of a run reads the worktree's status; a deletion while that read waits must not see
// the chat's record or its row come back when it returns.
void TestAppStoreDeletion::aChatDeletedWhileItsRunEndsStaysDeleted()
{
    RepoStore r;
    // With "go" as the last field, where other tests pass an empty string, the new chat starts a
    // run by itself; the test only has to wait for it.
    const SessionID id =
        await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QStringLiteral("go")}));
    const std::shared_ptr<GatedBackend> backend = r.f.backends->backends.value(id);
    QVERIFY(F::waitFor([&] { return !backend->runs.isEmpty(); }));
    r.git.write(*r.controller(id)->session().worktreePath, QStringLiteral("feature.txt"), "new work\n");

    // Held before the run ends, or the read could return before the deletion and there would be
    // nothing to test.
    r.f.worktrees->holdStatus();
    RunFinished finished;
    backend->release(AgentEvent::Kind::runFinished(finished));
    backend->end();
    // Exactly one read is now stuck halfway, and the deletion below falls between its start and
    // its answer.
    QVERIFY(F::waitFor([&] { return r.f.worktrees->statusWaiting() == 1; }));

    await(r.f.store->deleteSession(id));
    QVERIFY(!r.f.store->summary(id));
    // Noted before the release, so that a higher count proves the held read has really returned
    // and the checks after it are not merely early.
    const int answered = r.f.worktrees->statusAnswered();
    r.f.worktrees->releaseStatus();
    QVERIFY(F::waitFor([&] { return r.f.worktrees->statusAnswered() > answered; }));
    // Given time to store what it read.
    QTest::qWait(50);
    QVERIFY(!r.f.store->summary(id));
    QVERIFY(!r.f.store->controller(id));
    QVERIFY(!await(r.f.sqlite->loadSession(id)));
}

// When the database refuses to delete the record, no error is shown, and the row and controller go
// as usual. The test makes no claim about the record itself.
void TestAppStoreDeletion::aFailedRecordDeletionIsSilent()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::awaitingInput, {}, waiting);
    f.launch();
    // Set after launch(), so the failure meets only the deletion.
    f.database->failing.insert(QStringLiteral("deleteSession"));

    await(f.store->deleteSession(SessionID(QStringLiteral("A"))));
    QVERIFY(!f.store->lastError());
    QVERIFY(f.store->summaries().isEmpty());
    QVERIFY(!f.store->controller(SessionID(QStringLiteral("A"))));
}

// The container's name is built from the first eight characters of the id in lower case:
// ABCDEFGH12 gives kelvane-abcdefgh-beta. The message has to repeat the full name in the command,
// so that the user can run it as it stands.
void TestAppStoreDeletion::aContainerLeftBehindIsReported()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("ABCDEFGH12"), S::awaitingInput, {}, waiting);
    f.launch();
    const SessionID id(QStringLiteral("ABCDEFGH12"));
    f.containers->failingTeardowns.insert(id);

    await(f.store->deleteSession(id));
    QCOMPARE(f.store->lastErrorText(), QStringLiteral("Couldn't remove sandbox container(s): kelvane-abcdefgh-beta. "
                                                      "Remove manually with: runc delete -f kelvane-abcdefgh-beta"));
    // The leftover container does not hold up the deletion of the chat.
    QVERIFY(!f.store->summary(id));
}

void TestAppStoreDeletion::noteJoinsTheOpenTranscript()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::awaitingInput,
               {F::userText(QStringLiteral("hi")), F::reply(QStringLiteral("hello"))}, waiting);
    f.launch();
    const SessionID a(QStringLiteral("A"));
    f.store->setOpenSessionID(a);
    await(f.store->waitForOpenLoad());

    await(f.store->noteToOpenSession(QStringLiteral("Opened a terminal"), QStringLiteral("terminal")));
    // The transcript already holds two events, so the note is the third and must also be numbered
    // 3. The wait allows the open transcript to catch up with the controller.
    QVERIFY(F::waitFor([&] { return f.store->openTranscript().size() == 3; }));
    const AgentEvent note = f.store->openTranscript().last();
    QCOMPARE(note.seq(), quint64(3));
    QCOMPARE(note.kind().as<NoteEvent>()->text, QStringLiteral("Opened a terminal"));
    QCOMPARE(note.kind().as<NoteEvent>()->icon, std::optional<QString>(QStringLiteral("terminal")));
    QCOMPARE(f.store->controller(a)->session().lastSeq, 3);
}

// A chat from makeChat has no worktree here, so the integration fails with a message instead of a
// result, and no lock is released.
void TestAppStoreDeletion::integratingWithoutAWorktreeFails()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::awaitingInput, {}, waiting);
    f.launch();
    f.store->setOpenSessionID(SessionID(QStringLiteral("A")));
    await(f.store->waitForOpenLoad());

    const std::optional<IntegrationResult> result = await(f.store->integrateOpenSession(IntegrationStrategy::squash));
    QVERIFY(!result);
    QVERIFY2(f.store->lastErrorText().startsWith(QStringLiteral("Integrate failed: ")), qPrintable(f.store->lastErrorText()));
    QVERIFY2(f.store->lastErrorText().contains(QStringLiteral("SessionController has no git context")),
             qPrintable(f.store->lastErrorText()));
    QVERIFY(f.locks->log.filter(QStringLiteral("releaseAll")).isEmpty());
}

void TestAppStoreDeletion::aCleanSquashReleasesTheLocks()
{
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    // A copy, so the branch and worktree path stay at hand whatever the integration does to the
    // controller's own record.
    const Session session = r.controller(id)->session();
    // Deliberately left uncommitted: the integration has to commit it before there is anything to
    // squash.
    r.git.write(*session.worktreePath, QStringLiteral("feature.txt"), "new work\n");
    r.f.store->setOpenSessionID(id);
    await(r.f.store->waitForOpenLoad());

    const std::optional<IntegrationResult> result = await(r.f.store->integrateOpenSession(IntegrationStrategy::squash));
    QVERIFY2(result, qPrintable(r.f.store->lastErrorText()));
    QVERIFY(result->isClean());
    QCOMPARE(result->mergedInto(), GitRef("main"));
    // One release, for this chat alone; the conflict test below expects none.
    QCOMPARE(r.f.locks->log.filter(QStringLiteral("releaseAll")), QStringList{QStringLiteral("releaseAll ") + id.rawValue()});
    // The leftover work was committed on the chat's branch under the chat's title first.
    QVERIFY(r.git.git({"log", "--format=%s", *session.branch}, r.git.repo())
                .split(QLatin1Char('\n'))
                .contains(QStringLiteral("Kelvane: calm-river-otter")));
    QCOMPARE(r.git.git({"show", "main:feature.txt"}, r.git.repo()), QStringLiteral("new work"));
    // The chat stays until the user discards it.
    QVERIFY(r.f.store->summary(id));
    QVERIFY(!r.f.store->lastError());
}

// A chat without work of its own, or whose work main has merged already: nothing is committed
// or merged, no lock is released, and the logs stay as they were.
void TestAppStoreDeletion::aChatWithoutChangesHasNothingToMerge_data()
{
    QTest::addColumn<bool>("mergedBefore");
    QTest::newRow("untouched") << false;
    QTest::newRow("merged into main before") << true;
}

void TestAppStoreDeletion::aChatWithoutChangesHasNothingToMerge()
{
    QFETCH(bool, mergedBefore);
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    const Session session = r.controller(id)->session();
    if (mergedBefore) {
        r.git.write(*session.worktreePath, QStringLiteral("feature.txt"), "new work\n");
        r.git.commitAll(*session.worktreePath, QStringLiteral("the chat's work"));
        // --no-ff gives main a merge commit of its own. Its tip then differs from the branch's
        // although it contains all the branch's work, so comparing the two tips would not be
        // enough to see that nothing is left to merge.
        r.git.git({"merge", "--no-ff", "-m", "merged by hand", *session.branch}, r.git.repo());
    }
    // Full lists of commit hashes, so a single new or rewritten commit on either side would show.
    const QString mainLog = r.git.git({"log", "--format=%H", "main"}, r.git.repo());
    const QString branchLog = r.git.git({"log", "--format=%H", *session.branch}, r.git.repo());
    r.f.store->setOpenSessionID(id);
    await(r.f.store->waitForOpenLoad());

    const std::optional<IntegrationResult> result = await(r.f.store->integrateOpenSession(IntegrationStrategy::merge));
    // Having nothing to merge is a result and not a failure: it still names the target, and no
    // error is set.
    QVERIFY2(result, qPrintable(r.f.store->lastErrorText()));
    QCOMPARE(result->kind(), IntegrationResult::Kind::nothingToMerge);
    QCOMPARE(result->mergedInto(), GitRef("main"));
    QCOMPARE(r.git.git({"log", "--format=%H", "main"}, r.git.repo()), mainLog);
    QCOMPARE(r.git.git({"log", "--format=%H", *session.branch}, r.git.repo()), branchLog);
    QVERIFY(r.f.locks->log.filter(QStringLiteral("releaseAll")).isEmpty());
    QVERIFY(!r.f.store->lastError());
}

void TestAppStoreDeletion::aConflictKeepsTheLocks_data()
{
    // QFETCH handles an int without further registration; the test casts it back to the enum.
    QTest::addColumn<int>("strategy"); // IntegrationStrategy
    QTest::newRow("squash") << int(IntegrationStrategy::squash);
    QTest::newRow("rebase") << int(IntegrationStrategy::rebase);
    QTest::newRow("merge") << int(IntegrationStrategy::merge);
}

// A conflict merges nothing: the files are named, the locks kept, and the chat's change counts
// stay, since none of its work is on the target.
void TestAppStoreDeletion::aConflictKeepsTheLocks()
{
    QFETCH(int, strategy);
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    const Session session = r.controller(id)->session();
    // Both sides change the same file, main only after the chat branched off. The chat's line is
    // uncommitted, so the integration meets it as leftover work.
    r.git.write(*session.worktreePath, QStringLiteral("README"), "the chat's line\n");
    r.git.write(r.git.repo(), QStringLiteral("README"), "main's line\n");
    r.git.commitAll(r.git.repo(), QStringLiteral("main moves on"));
    r.f.store->setOpenSessionID(id);
    await(r.f.store->waitForOpenLoad());
    // The refresh fills in the change counts. The check on before also matters: two absent values
    // would compare equal and prove nothing.
    await(r.f.store->refreshOpenStatus());
    const std::optional<DiffStat> before = r.f.store->summary(id)->diffStat;
    QVERIFY(before && before->filesChanged == 1);

    const std::optional<IntegrationResult> result = await(r.f.store->integrateOpenSession(IntegrationStrategy(strategy)));
    // A conflict comes back as a result that lists the files, which is why lastError must stay
    // empty.
    QVERIFY2(result, qPrintable(r.f.store->lastErrorText()));
    QCOMPARE(result->kind(), IntegrationResult::Kind::conflicted);
    QCOMPARE(result->conflicts(), QList<ConflictedPath>{ConflictedPath{QStringLiteral("README")}});
    QVERIFY(!r.f.store->lastError());
    QVERIFY(r.f.locks->log.filter(QStringLiteral("releaseAll")).isEmpty());
    QCOMPARE(r.f.store->summary(id)->diffStat, before);
    // Counted afresh from git, the number must be the same, so the first comparison did not just
    // see an old value.
    await(r.f.store->refreshOpenStatus());
    QCOMPARE(r.f.store->summary(id)->diffStat, before);
}

// Git without a name and email for the user: the reason in plain words, nothing merged, and
// once the identity is set the squash lands under it, titled after the chat, and the chat's
// change counts are gone.
void TestAppStoreDeletion::aMissingIdentityIsSaidThenSetAndTheMergeGoesAhead_data()
{
    QTest::addColumn<bool>("leftover"); // uncommitted work: the first commit is the chat's own
    QTest::newRow("leftover work") << true;
    QTest::newRow("all committed") << false;
}

void TestAppStoreDeletion::aMissingIdentityIsSaidThenSetAndTheMergeGoesAhead()
{
    QFETCH(bool, leftover);
    RepoStore r;
    const SessionID id = await(r.f.store->createSession({r.project, QStringLiteral("calm-river-otter"), QString()}));
    const Session session = r.controller(id)->session();
    r.git.write(*session.worktreePath, QStringLiteral("parser.txt"), "parse\n");
    // Committed while git still has an identity. Once the .gitconfig below is written, the test
    // could not make this commit itself.
    r.git.commitAll(*session.worktreePath, QStringLiteral("Add the parser"));
    if (leftover)
        r.git.write(*session.worktreePath, QStringLiteral("feature.txt"), "new work\n");
    // A home whose git knows no one, and guesses no one from the host's name either.
    r.git.write(QDir::homePath(), QStringLiteral(".gitconfig"), "[user]\n\tuseConfigOnly = true\n");
    r.f.store->setOpenSessionID(id);
    await(r.f.store->waitForOpenLoad());
    await(r.f.store->refreshOpenStatus());
    QVERIFY(r.f.store->summary(id)->diffStat->filesChanged > 0);
    // Compared after the refusal: main must not have moved by even one commit.
    const QString mainBefore = r.git.git({"rev-parse", "main"}, r.git.repo());

    const AppStore::IntegrateOutcome refused = await(r.f.store->tryIntegrateOpenSession(IntegrationStrategy::squash));
    QVERIFY(!refused.result);
    // The outcome carries the bare reason, while lastError holds the same text behind "Integrate
    // failed: ".
    QCOMPARE(refused.failure, GitError::noCommitIdentityText());
    QCOMPARE(r.f.store->lastErrorText(), QStringLiteral("Integrate failed: ") + GitError::noCommitIdentityText());
    QCOMPARE(r.git.git({"rev-parse", "main"}, r.git.repo()), mainBefore);
    // The refused attempt must not leave work behind in a stash either.
    QCOMPARE(r.git.git({"stash", "list"}, r.git.repo()), QString());

    const GitRunner git(QStringLiteral("git"));
    QCOMPARE(await(GitIdentity::read(git)), GitIdentity{});
    // The blanks around the name are there on purpose: it must read back without them.
    await(GitIdentity::writeGlobal(git, {QStringLiteral(" Ada Lovelace "), QStringLiteral("ada@example.invalid")}));
    QCOMPARE(await(GitIdentity::read(git)),
             (GitIdentity{QStringLiteral("Ada Lovelace"), QStringLiteral("ada@example.invalid")}));
    // Cleared by hand, so that the check after the second attempt speaks for that attempt alone.
    r.f.store->setLastError(std::nullopt);

    const AppStore::IntegrateOutcome landed = await(r.f.store->tryIntegrateOpenSession(IntegrationStrategy::squash));
    QVERIFY2(landed.result && landed.result->isClean(), qPrintable(r.f.store->lastErrorText()));
    QVERIFY(!r.f.store->lastError());
    QCOMPARE(r.git.git({"log", "-1", "--format=%an <%ae>", "main"}, r.git.repo()),
             QStringLiteral("Ada Lovelace <ada@example.invalid>"));
    // The body lists the chat's own commits, not this application's commit of the leftover work:
    // the subject already names the chat.
    const QStringList body{QStringLiteral("calm-river-otter"), QString(), QStringLiteral("- Add the parser")};
    // The expected message is the same in both rows: title, blank line, then the one commit made
    // by hand. In the leftover row a further commit is on the branch but must not be listed.
    QCOMPARE(r.git.git({"log", "-1", "--format=%B", "main"}, r.git.repo()), body.join(u'\n'));
    if (leftover)
        QCOMPARE(r.git.git({"show", "main:feature.txt"}, r.git.repo()), QStringLiteral("new work"));
    QCOMPARE(r.git.git({"show", "main:parser.txt"}, r.git.repo()), QStringLiteral("parse"));
    // Landed: the chat has no changes of its own any more, in its row and in the open record
    // the header and the summary card count them from.
    const std::optional<DiffStat> after = r.f.store->summary(id)->diffStat;
    QVERIFY(!after || after->filesChanged == 0);
    const std::optional<DiffStat> shown = r.f.store->openSession()->diffStat;
    QVERIFY(!shown || shown->filesChanged == 0);
}

void TestAppStoreDeletion::exportProposesAName_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("filename");

    // The title is put in lower case, each run of other characters becomes one hyphen, and none is
    // left at the end: ": " and "/" each give a single hyphen and "!" gives none. The first eight
    // characters of the id follow. A title with no letters or digits gives "session" instead.
    QTest::newRow("title") << "Fix: login/logout flow!" << "kelvane-fix-login-logout-flow-ABCDEFGH.md";
    QTest::newRow("nothing to keep") << "!!! ???" << "kelvane-session-ABCDEFGH.md";
}

void TestAppStoreDeletion::exportProposesAName()
{
    QFETCH(QString, title);
    QFETCH(QString, filename);

    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("ABCDEFGHIJKL"), S::awaitingInput,
               {F::userText(QStringLiteral("question")), F::reply(QStringLiteral("the answer"))}, [&](Session &s) {
                   waiting(s);
                   s.title = title;
               });
    f.launch();
    f.store->setOpenSessionID(SessionID(QStringLiteral("ABCDEFGHIJKL")));
    await(f.store->waitForOpenLoad());
    // The database log is copied before the export and compared after it, since exporting must
    // only read.
    const QStringList writes = f.database->log;

    const std::optional<AppStore::ChatExport> exported = await(f.store->exportOpenSession());
    QVERIFY(exported);
    QCOMPARE(exported->filename, filename);
    QVERIFY(exported->contents.contains(QStringLiteral("the answer")));
    QVERIFY(exported->contents.contains(QStringLiteral("question")));
    QCOMPARE(f.database->log, writes);
}

// With no chat open these calls have to return quietly: no row changes, no error is set, and chat
// A, the only one there is, gets no note.
void TestAppStoreDeletion::withoutAnOpenChatNothingHappens()
{
    F f;
    const Project project = f.makeProject(QStringLiteral("app"));
    f.makeChat(project, QStringLiteral("A"), S::awaitingInput, {}, waiting);
    f.launch();
    const QList<SessionSummary> rows = f.store->summaries();

    await(f.store->discardOpenSession());
    await(f.store->noteToOpenSession(QStringLiteral("note"), std::nullopt));
    QVERIFY(!await(f.store->integrateOpenSession(IntegrationStrategy::merge)));
    QVERIFY(!await(f.store->exportOpenSession()));
    QCOMPARE(f.store->summaries(), rows);
    QVERIFY(!f.store->lastError());
    QCOMPARE(f.store->controller(SessionID(QStringLiteral("A")))->session().lastSeq, 0);
}

QTEST_GUILESS_MAIN(TestAppStoreDeletion)
#include "tst_appstoredeletion.moc"
