// Launch loading of the central store: the project lists, the repair and rebuild of chats,
// transcripts that are missing, unreadable, torn or header-only, and the reconciliations.

#include "AppStoreFixture.h"
#include "Await.h"
#include "Platform/OpenFileLimit.h"
#include "Transcript/Transcript.h"

#include <QtCore/QDir>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <sys/resource.h>
#include <QtTest/QtTest>

using namespace kelvane;
using namespace kelvane::test;
using S = SessionStatus;
using F = AppStoreFixture;

namespace {

QStringList names(const QList<Project> &projects)
{
    QStringList result;
    for (const Project &project : projects)
        result.append(project.name);
    return result;
}

QStringList rowIDs(const QList<SessionSummary> &rows)
{
    QStringList result;
    for (const SessionSummary &row : rows)
        result.append(row.id().rawValue());
    return result;
}

// Matches the start of a line only. A short prefix covers a group of calls: "save" finds the
// writes of sessions and of activity entries alike, while "saveSession GONE" finds those of one
// chat.
QStringList writes(const QStringList &log, const QString &prefix)
{
    QStringList result;
    for (const QString &line : log) {
        if (line.startsWith(prefix))
            result.append(line);
    }
    return result;
}

// A file that cannot be opened gives the same empty result as an empty file, so a test that cares
// about the file's existence has to check that separately.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Writes past TranscriptWriter on purpose, to make lines a writer would not produce. The file is
// closed when the function returns, so the bytes are there for the next reader.
void appendBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    file.write(bytes);
}

// How many of this process's descriptors are open on these files.
int openDescriptors(const QStringList &paths)
{
    // The links under /proc/self/fd point to resolved paths, so the wanted paths are resolved in
    // the same way before they are compared. The files have to exist for that.
    QSet<QString> wanted;
    for (const QString &path : paths)
        wanted.insert(QFileInfo(path).canonicalFilePath());
    const QDir fds(QStringLiteral("/proc/self/fd"));
    int open = 0;
    // QDir::System also lists descriptors that lead to no regular file, such as pipes and sockets;
    // these match no wanted path. Each descriptor counts by itself, so a file opened twice adds
    // two.
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System))
        open += wanted.contains(QFileInfo(fds.filePath(fd)).symLinkTarget()) ? 1 : 0;
    return open;
}

} // namespace

// A test first writes projects, chat records and transcripts through the fixture, then damages or
// changes them where the case calls for it, and only then launches the store. What it checks is
// the outcome: rows and controllers in memory, the records and files left behind, and the logged
// calls to the database, containers, locks and trunks. Some tests load projects and chats in two
// steps, to listen in between or to make one step fail, and restart() stands for closing and
// reopening the application.
class TestAppStoreLaunch final : public QObject
{
    Q_OBJECT

private slots:
    void projectOrder_data();
    void projectOrder();
    void equalNamesKeepTheStoredOrder();
    void archivedProjectsNewestFirst();
    void failedProjectReadEmptiesTheLists();

    void repairsChatsAQuitInterrupted_data();
    void repairsChatsAQuitInterrupted();
    void approvalsLeftOpenAreClosedAsEnded_data();
    void approvalsLeftOpenAreClosedAsEnded();
    void rowsAppearBeforeAnyTranscriptIsRead();
    void chatsOfArchivedOrUnknownProjectsAreNotLoaded();
    void deletedTranscriptDropsTheChatAndKeepsItsRecord();
    void unreadableTranscriptKeepsRecordFileAndRow();
    void numberingContinues_data();
    void numberingContinues();
    void tornLastLineIsCutAndTheChatLoads();
    void corruptMiddleLineRefusesRevert();
    void activityCacheTakesTheStoredSeq();
    void failedChatReadSkipsTheContainerReconcile();
    void reconcilesContainersLocksAndTrunks();
    void secondLoadLeavesLoadedChatsAlone();
    void firstCueStatesAreRecordedSilently();
    void worktreeRecordNeedsAllThreeFields_data();
    void worktreeRecordNeedsAllThreeFields();
    void relaunchRewritesNoCurrentActivity();
    void moreChatsThanTheOpenFileLimit();
    void transcriptsStayOnDiskUntilNeeded();
};

// The stored order differs from the expected one in each row, so an unsorted list fails. In the
// second row a raw comparison would put the decomposed name first, since "e" is below "f";
// composed, it begins with U+00E9 and sorts after "f". In the third, U+1F600 is stored as a
// surrogate pair starting with 0xD83D, which is below 0xFF5E, so a comparison by UTF-16 unit would
// reverse the two.
void TestAppStoreLaunch::projectOrder_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("expected");

    // "Z" is U+005A and "a" is U+0061, so a capital sorts before the small letters.
    QTest::newRow("case-sensitive") << QStringList{"beta", "Zeta", "alpha"} << QStringList{"Zeta", "alpha", "beta"};
    // A decomposed "e\u0301" sorts as the composed "\u00E9" would.
    QTest::newRow("canonical composition")
        << QStringList{QStringLiteral("e\u0301x"), QStringLiteral("\u00E9a"), QStringLiteral("f")}
        << QStringList{QStringLiteral("f"), QStringLiteral("\u00E9a"), QStringLiteral("e\u0301x")};
    // By code point, not by UTF-16 unit: U+1F600 sorts after U+FF5E.
    QTest::newRow("beyond the BMP") << QStringList{QStringLiteral("\U0001F600"), QStringLiteral("\uFF5E")}
                                    << QStringList{QStringLiteral("\uFF5E"), QStringLiteral("\U0001F600")};
}

void TestAppStoreLaunch::projectOrder()
{
    QFETCH(QStringList, stored);
    QFETCH(QStringList, expected);
    AppStoreFixture f;
    // The IDs follow the stored order (P0, P1, P2), so sorting by ID instead of by name would also
    // fail.
    int n = 0;
    for (const QString &name : stored)
        f.makeProject(name, std::nullopt, QStringLiteral("P%1").arg(n++));
    await(f.store->loadProjects());
    QCOMPARE(names(f.store->projects()), expected);
    // The model shown in the interface has to hold as many projects as the list, not just the list
    // itself.
    QCOMPARE(f.store->projectsModel()->count(), int(expected.size()));
}

// Projects of the same name must come out in the order in which the database returned them, so the
// sort has to be stable.
void TestAppStoreLaunch::equalNamesKeepTheStoredOrder()
{
    AppStoreFixture f;
    for (const char *id : {"P3", "P1", "P2"})
        f.makeProject(QStringLiteral("Same"), std::nullopt, QString::fromLatin1(id));
    // The expected order is read from the database and not assumed from the order of insertion,
    // because the query decides how rows of equal name come back.
    QStringList storedOrder;
    for (const Project &project : await(f.sqlite->loadProjects()))
        storedOrder.append(project.id().rawValue());
    await(f.store->loadProjects());
    QStringList listed;
    for (const Project &project : f.store->projects())
        listed.append(project.id().rawValue());
    QCOMPARE(listed, storedOrder);
}

// The projects are made with times 10, 30 and 20, so neither the order of insertion nor an
// ascending sort gives the expected list. A project without a time is a live one and stays out of
// the archive, while the lookup by ID holds all four.
void TestAppStoreLaunch::archivedProjectsNewestFirst()
{
    AppStoreFixture f;
    f.makeProject(QStringLiteral("Old"), Timestamp(10));
    f.makeProject(QStringLiteral("New"), Timestamp(30));
    f.makeProject(QStringLiteral("Mid"), Timestamp(20));
    f.makeProject(QStringLiteral("Live"));
    await(f.store->loadProjects());
    QCOMPARE(names(f.store->archivedProjects()), (QStringList{"New", "Mid", "Old"}));
    QCOMPARE(names(f.store->projects()), QStringList{"Live"});
    QCOMPARE(f.store->projectsByID().size(), 4);
}

// The first load fills the lists, so the second shows that a failed read clears them and does not
// leave old projects standing.
void TestAppStoreLaunch::failedProjectReadEmptiesTheLists()
{
    AppStoreFixture f;
    f.makeProject(QStringLiteral("A"));
    f.makeProject(QStringLiteral("B"), Timestamp(5));
    await(f.store->loadProjects());
    QCOMPARE(f.store->projects().size(), 1);

    f.database->failing.insert(QStringLiteral("loadProjects"));
    // Created after the first load, so it counts only the signal of the failing one.
    QSignalSpy changed(f.store.get(), &AppStore::projectsChanged);
    await(f.store->loadProjects());
    QVERIFY(f.store->projects().isEmpty());
    QVERIFY(f.store->archivedProjects().isEmpty());
    QVERIFY(f.store->projectsByID().isEmpty());
    QCOMPARE(changed.count(), 1);
    // The failure is not reported as an error to the user; the empty lists are its only trace
    // here.
    QVERIFY(!f.store->lastError());
}

void TestAppStoreLaunch::repairsChatsAQuitInterrupted_data()
{
    QTest::addColumn<SessionStatus>("stored");
    QTest::addColumn<std::optional<TurnDisposition>>("storedDisposition");
    QTest::addColumn<QString>("lastReply"); // empty: no reply in the transcript
    QTest::addColumn<SessionStatus>("status");
    QTest::addColumn<std::optional<TurnDisposition>>("disposition");
    // False means that launch writes no session record at all, because the stored state is already
    // settled.
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QString>("label");

    const std::optional<TurnDisposition> none;
    const std::optional<TurnDisposition> done = TurnDisposition::completed;
    const std::optional<TurnDisposition> asks = TurnDisposition::awaitingInput;
    // A run the quit cut off ended there, as an interrupted one: however its reply reads, it
    // is not "Done", and the chat does not wait for the user.
    QTest::newRow("running, done reply") << S::running << none << "All tests pass." << S::interrupted << none << true
                                         << "Interrupted";
    // A disposition left over from an earlier turn is cleared, since the run that was cut off has
    // not completed.
    QTest::newRow("running, asking reply") << S::running << done << "Shall I also update the docs?" << S::interrupted
                                           << none << true << "Interrupted";
    QTest::newRow("awaiting approval") << S::awaitingApproval << asks << "" << S::interrupted << none << true
                                       << "Interrupted";
    QTest::newRow("idle, no reply") << S::idle << none << "" << S::awaitingInput << none << true << "Awaiting input";
    QTest::newRow("idle, done reply") << S::idle << none << "All tests pass." << S::awaitingInput << done << true
                                      << "Done";
    QTest::newRow("provisioning") << S::provisioning << none << "Ready." << S::interrupted << none << true
                                  << "Interrupted";
    QTest::newRow("awaiting input, unclassified") << S::awaitingInput << none << "Finished the refactor."
                                                  << S::awaitingInput << done << true << "Done";
    // The reply asks a question, yet the stored disposition stays: a chat that already has one is
    // not classified again.
    QTest::newRow("awaiting input, classified") << S::awaitingInput << done << "Which one?" << S::awaitingInput << done
                                                << false << "Done";
    // A finished chat is left without a disposition even though its last reply ends in a question
    // mark.
    QTest::newRow("finished") << S::finished << none << "Bye?" << S::finished << none << false << "Finished";
    QTest::newRow("interrupted") << S::interrupted << none << "Partial." << S::interrupted << none << false
                                 << "Interrupted";
    // The repair does not touch a failed chat, so its old disposition survives, and the label
    // follows the status and not the disposition.
    QTest::newRow("error") << S::error << asks << "" << S::error << asks << false << "Error";
}

void TestAppStoreLaunch::repairsChatsAQuitInterrupted()
{
    QFETCH(SessionStatus, stored);
    QFETCH(std::optional<TurnDisposition>, storedDisposition);
    QFETCH(QString, lastReply);
    QFETCH(SessionStatus, status);
    QFETCH(std::optional<TurnDisposition>, disposition);
    QFETCH(bool, saved);
    QFETCH(QString, label);

    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    // The transcript always begins with a user message, so the history read below is never empty
    // and its last event can be examined.
    QList<AgentEvent::Kind> events{F::userText(QStringLiteral("go"))};
    if (!lastReply.isEmpty())
        events.append(F::reply(lastReply));
    // The lambda sets the disposition on the session as the chat is made, so launch finds it in
    // the stored record.
    f.makeChat(project, QStringLiteral("C1"), stored, events,
               [&](Session &session) { session.lastTurnDisposition = storedDisposition; });
    f.launch();

    const std::optional<SessionSummary> row = f.store->summary(SessionID(QStringLiteral("C1")));
    QVERIFY(row);
    QCOMPARE(row->status, status);
    QCOMPARE(row->disposition, disposition);
    QCOMPARE(row->statusLabel(), label);
    QCOMPARE(row->pendingApprovalCount, 0);
    const auto controller = f.store->controller(SessionID(QStringLiteral("C1")));
    QVERIFY(controller);
    QCOMPARE(controller->session().status, status);
    QCOMPARE(controller->session().lastTurnDisposition, disposition);
    // An interrupted chat waits for nothing from the user, so it must not ask for attention.
    if (hasTurnInFlight(stored))
        QVERIFY(!row->needsAttention());
    // The transcript says where a cut-off run ended.
    const bool cutOff = hasTurnInFlight(stored);
    const QList<AgentEvent> history = await(controller->history());
    // A run that was cut off gains exactly one event, the closing note. Other chats keep their
    // transcript as it was, even when launch classifies their last reply.
    QCOMPARE(history.size(), events.size() + (cutOff ? 1 : 0));
    // The pointer leads into the history list, which therefore has to stay alive while the note is
    // read. It is null when the last event holds no note.
    const auto *note = history.constLast().kind().as<NoteEvent>();
    QCOMPARE(note && history.constLast().kind().is(AgentEvent::Kind::Case::note), cutOff);
    if (cutOff)
        QCOMPARE(note->text, QStringLiteral("The run ended when Kelvane quit"));

    const QStringList sessionSaves = writes(f.database->log, QStringLiteral("saveSession"));
    if (saved) {
        // One write has to carry both results. For an idle chat with a done reply, the new status
        // and the disposition arrive in the same save; a second save would make the list longer
        // and fail. A dash stands for no disposition.
        QCOMPARE(sessionSaves,
                 QStringList{QStringLiteral("saveSession C1 %1 %2")
                                 .arg(toRawValue(status), disposition ? toRawValue(*disposition) : QStringLiteral("-"))});
        QCOMPARE(f.storedChat(QStringLiteral("C1"))->status, status);
    } else {
        QVERIFY2(sessionSaves.isEmpty(), qPrintable(sessionSaves.join('\n')));
    }
    QVERIFY(f.store->isObserving(SessionID(QStringLiteral("C1"))));
    QVERIFY(f.store->namedSessions().contains(SessionID(QStringLiteral("C1"))));
}

// A chat the application's end left under two requests, one of them answered: the other is
// closed as an ended run closes its requests, in the transcript as in the record, and the
// transcript says the run ended at the quit. The quit's own end of the run may have recorded
// the chat as running again, with the request denied in the database only.
void TestAppStoreLaunch::approvalsLeftOpenAreClosedAsEnded_data()
{
    QTest::addColumn<SessionStatus>("stored");
    QTest::newRow("stored as awaiting approval") << S::awaitingApproval;
    QTest::newRow("stored as running") << S::running;
}

void TestAppStoreLaunch::approvalsLeftOpenAreClosedAsEnded()
{
    QFETCH(SessionStatus, stored);
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    const SessionID id(QStringLiteral("C1"));
    // The two requests differ only in their ID, so launch can tell the answered one from the open
    // one by nothing else.
    const auto request = [&](const QString &approval) {
        ApprovalRequest r;
        r.id = ApprovalID(approval);
        r.sessionID = id;
        r.toolName = QStringLiteral("Bash");
        r.title = QStringLiteral("Run tail -f /dev/null");
        return AgentEvent::Kind::approvalRequested(r);
    };
    ApprovalResolved answered;
    answered.id = ApprovalID(QStringLiteral("AP1"));
    answered.decision = Decision::allow();
    answered.decidedBy = QStringLiteral("mac-ui");
    // The order matters: the first request is answered before the second is made, which leaves AP2
    // as the only one open at the end.
    const QList<AgentEvent::Kind> events{F::userText(QStringLiteral("go")), request(QStringLiteral("AP1")),
                                         AgentEvent::Kind::approvalResolved(answered), request(QStringLiteral("AP2"))};
    f.makeChat(project, id.rawValue(), stored, events);
    f.launch();

    const auto controller = f.store->controller(id);
    QVERIFY(controller);
    const QList<AgentEvent> history = await(controller->history());
    // The four stored events become six: the denial of AP2 and then the note.
    QCOMPARE(history.size(), events.size() + 2);
    // With six events this is index 4, just before the note. The request has to be closed before
    // the transcript says that the run ended.
    const auto *closing = history.at(history.size() - 2).kind().as<ApprovalResolved>();
    QVERIFY(closing);
    QCOMPARE(closing->id, ApprovalID(QStringLiteral("AP2")));
    // The decision is compared together with its reason, so the text that explains the denial is
    // part of what is checked.
    QCOMPARE(closing->decision, Decision::deny(QStringLiteral("The run ended before this request was answered.")));
    QCOMPARE(closing->decidedBy, QStringLiteral("system"));
    QVERIFY(history.constLast().kind().is(AgentEvent::Kind::Case::note));
    QCOMPARE(history.constLast().kind().as<NoteEvent>()->text, QStringLiteral("The run ended when Kelvane quit"));
    QCOMPARE(controller->session().status, S::interrupted);
    // The controller's own list of open requests must be empty too, not only the count in the row.
    QVERIFY(controller->snapshot().pendingApprovals.isEmpty());
    const std::optional<SessionSummary> row = f.store->summary(id);
    QVERIFY(row);
    QCOMPARE(row->status, S::interrupted);
    QCOMPARE(row->pendingApprovalCount, 0);
    QVERIFY(!row->needsAttention());

    // The next launch finds nothing left open.
    f.restart();
    f.launch();
    // Still six events. A second repair would add another denial or another note at each launch.
    QCOMPARE(await(f.store->controller(id)->history()).size(), events.size() + 2);
    QCOMPARE(f.store->summary(id)->status, S::interrupted);
}

void TestAppStoreLaunch::rowsAppearBeforeAnyTranscriptIsRead()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    for (int i = 0; i < 5; ++i)
        f.makeChat(project, QStringLiteral("C%1").arg(i), S::finished, {F::userText(QStringLiteral("hi"))});
    await(f.store->loadProjects());

    // The first change of the rows carries every chat at once, before any controller exists.
    QList<std::pair<qsizetype, qsizetype>> atChange; // (rows, controllers)
    // Connected after the projects are loaded and before the chats are, so the first entry belongs
    // to the loading of the chats.
    connect(f.store.get(), &AppStore::summariesChanged, f.store.get(),
            [&] { atChange.append({f.store->summaries().size(), f.store->controllers().size()}); });
    await(f.store->loadSessions());
    QVERIFY(!atChange.isEmpty());
    // Five rows and no controller yet: the rows come from the records alone, and the user sees the
    // list without waiting for the transcripts.
    QCOMPARE(atChange.first(), (std::pair<qsizetype, qsizetype>(5, 0)));
    QCOMPARE(f.store->controllers().size(), 5);
}

void TestAppStoreLaunch::chatsOfArchivedOrUnknownProjectsAreNotLoaded()
{
    AppStoreFixture f;
    const Project live = f.makeProject(QStringLiteral("Live"));
    const Project archived = f.makeProject(QStringLiteral("Shelved"), Timestamp(50));
    f.makeChat(live, QStringLiteral("L1"), S::finished);
    f.makeChat(archived, QStringLiteral("A1"), S::running);
    // The session is replaced by one with the same ID under a project that does not exist. The new
    // object starts with fresh fields, so the transcript path has to be given again; it leads
    // nowhere, as this chat should never be read.
    f.makeChat(live, QStringLiteral("U1"), S::running, {}, [](Session &session) {
        session = Session(session.id(), ProjectID(QStringLiteral("GONE")), session.backend(), session.createdAt());
        session.transcriptPath = QStringLiteral("/nonexistent");
    });
    f.launch();

    QCOMPARE(rowIDs(f.store->summaries()), QStringList{"L1"});
    // The checks cover the rows, the controllers and the backends, because a chat could be missing
    // from the list and still have been started.
    QCOMPARE(f.store->controllers().keys(), QList<SessionID>{SessionID(QStringLiteral("L1"))});
    QCOMPARE(f.backends->made, QList<SessionID>{SessionID(QStringLiteral("L1"))});
    // Not even the repair of the archived project's running chat is saved.
    QVERIFY(writes(f.database->log, QStringLiteral("saveSession")).isEmpty());
    // Read back from the database: the archived project's chat stays as it was, ready to be
    // repaired once its project is loaded.
    QCOMPARE(f.storedChat(QStringLiteral("A1"))->status, S::running);
}

void TestAppStoreLaunch::deletedTranscriptDropsTheChatAndKeepsItsRecord()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("KEEP"), S::finished, {F::userText(QStringLiteral("a"))});
    // The returned record is kept, since the path is needed to delete the file and the record to
    // compare with the database afterwards.
    const Session gone = f.makeChat(project, QStringLiteral("GONE"), S::running, {F::userText(QStringLiteral("b"))});
    QVERIFY(QFile::remove(gone.transcriptPath));
    await(f.store->loadProjects());

    QList<QStringList> published;
    // Notes the IDs at each change, because the chat is expected in the first list and gone from
    // the last. The end result alone would not show that it was listed at first.
    connect(f.store.get(), &AppStore::summariesChanged, f.store.get(),
            [&] { published.append(rowIDs(f.store->summaries())); });
    await(f.store->loadSessions());

    QVERIFY(!published.isEmpty());
    QVERIFY(published.first().contains(QStringLiteral("GONE")));
    QCOMPARE(rowIDs(f.store->summaries()), QStringList{"KEEP"});
    QVERIFY(!f.store->controller(gone.id()));
    QVERIFY(!f.store->isObserving(gone.id()));
    // Neither the repair nor an activity entry is written for the dropped chat.
    QVERIFY(writes(f.database->log, QStringLiteral("saveSession GONE")).isEmpty());
    QVERIFY(writes(f.database->log, QStringLiteral("saveActivityCache GONE")).isEmpty());
    // The whole record is compared, so even its status remains running. The chat leaves the list,
    // but its data is not touched.
    QCOMPARE(*f.storedChat(QStringLiteral("GONE")), gone);
    // Launch must not create a new, empty transcript in place of the missing one.
    QVERIFY(!QFile::exists(gone.transcriptPath));
}

void TestAppStoreLaunch::unreadableTranscriptKeepsRecordFileAndRow()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    const Session chat = f.makeChat(project, QStringLiteral("BAD"), S::running);
    // A header line that is no header: a controller would append to this file and a revert
    // would rewrite it to what could be read.
    const QByteArray garbage("not a transcript\nat all\n");
    {
        QFile file(chat.transcriptPath);
        // Replaces the valid transcript the fixture wrote. The surrounding block closes the file,
        // so the bytes are on disk before launch reads it.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(garbage);
    }
    f.launch();

    const std::optional<SessionSummary> row = f.store->summary(chat.id());
    QVERIFY(row);
    // The row stays in the list and carries the reason, while no controller exists, so nothing can
    // be appended to the file.
    QVERIFY(row->loadError);
    QVERIFY(!row->loadError->isEmpty());
    QVERIFY(!f.store->controller(chat.id()));
    QCOMPARE(fileBytes(chat.transcriptPath), garbage);
    QCOMPARE(*f.storedChat(QStringLiteral("BAD")), chat);
    // The prefix "save" covers sessions and activity entries alike. In particular the chat is not
    // repaired, although it is stored as running.
    QVERIFY(writes(f.database->log, QStringLiteral("save")).isEmpty());
    // Its sandbox disk is kept as well.
    QCOMPARE(f.containers->log, QStringList{"reconcile BAD"});
}

void TestAppStoreLaunch::numberingContinues_data()
{
    QTest::addColumn<int>("events");
    QTest::addColumn<quint64>("storedSeq");
    QTest::addColumn<quint64>("next");

    // The numbers are wrapped in quint64 because Qt Test requires a value to have the type its
    // column was declared with.
    QTest::newRow("header only: after the stored seq") << 0 << quint64(41) << quint64(42);
    // The file wins over the record: three events end at number 3, so the next is 4, although the
    // record says 90.
    QTest::newRow("events: after the last event") << 3 << quint64(90) << quint64(4);
}

void TestAppStoreLaunch::numberingContinues()
{
    QFETCH(int, events);
    QFETCH(quint64, storedSeq);
    QFETCH(quint64, next);

    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    QList<AgentEvent::Kind> kinds;
    for (int i = 0; i < events; ++i)
        kinds.append(F::userText(QStringLiteral("m%1").arg(i)));
    // The stored number is set on purpose to a value that does not match the count of events, so
    // the two sources can be told apart.
    const Session chat =
        f.makeChat(project, QStringLiteral("C1"), S::finished, kinds, [&](Session &s) { s.lastSeq = storedSeq; });
    f.launch();

    const auto controller = f.store->controller(chat.id());
    QVERIFY(controller);
    await(controller->note(QStringLiteral("after launch")));
    // Read from the file and not from the controller, since the number on disk is what the next
    // launch continues from.
    const QList<AgentEvent> file = TranscriptReader(chat.transcriptPath).read().events;
    QCOMPARE(file.size(), events + 1);
    QCOMPARE(file.last().seq(), next);
}

void TestAppStoreLaunch::tornLastLineIsCutAndTheChatLoads()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    const Session chat = f.makeChat(project, QStringLiteral("C1"), S::running,
                                    {F::userText(QStringLiteral("go")), F::reply(QStringLiteral("Done."))});
    // The line breaks off inside the JSON and has no line end, as when a write is cut short. It
    // claims number 3, which becomes free again once the line is cut.
    appendBytes(chat.transcriptPath, QByteArray("{\"seq\":3,\"kind\":{\"type\":\"assis"));
    f.launch();

    const auto controller = f.store->controller(chat.id());
    QVERIFY(controller);
    // The torn line is cut; the run it belonged to ended there, and the transcript says so.
    const QList<AgentEvent> history = await(controller->history());
    QCOMPARE(history.size(), 3);
    QVERIFY(history.constLast().kind().is(AgentEvent::Kind::Case::note));
    QCOMPARE(f.store->summary(chat.id())->status, S::interrupted);
    // The last whole reply is "Done.", but the run was cut off, so it does not count as completed.
    QCOMPARE(f.store->summary(chat.id())->disposition, std::optional<TurnDisposition>());
    await(controller->note(QStringLiteral("next")));
    const TranscriptReader::Contents contents = TranscriptReader(chat.transcriptPath).read();
    QVERIFY(contents.isIntact());
    QCOMPARE(contents.events.size(), 4);
    // The two stored events have the numbers 1 and 2, the closing note takes the 3 of the cut
    // line, and the note added here gets 4. No number is skipped.
    QCOMPARE(contents.events.last().seq(), quint64(4));
}

void TestAppStoreLaunch::corruptMiddleLineRefusesRevert()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    const Session chat = f.makeChat(project, QStringLiteral("C1"), S::finished, {F::userText(QStringLiteral("one"))});
    // This line ends with a line break and has another event after it, so it is damage in the
    // middle of the file and not a torn end that launch may cut.
    appendBytes(chat.transcriptPath, QByteArray("{broken line}\n"));
    {
        // One more whole event after the bad line.
        std::unique_ptr<TranscriptWriter> writer = TranscriptWriter::openForAppending(chat.transcriptPath, 1);
        std::ignore = await(writer->append(AgentEvent(chat.id(), 0, Timestamp(5000), BackendID::claudeCode,
                                                      std::nullopt, F::userText(QStringLiteral("two")))));
        await(writer->close());
    }
    // Taken after both additions and before launch, so it also shows that loading leaves the
    // damaged file alone.
    const QByteArray before = fileBytes(chat.transcriptPath);
    f.launch();

    const auto controller = f.store->controller(chat.id());
    QVERIFY(controller);
    QCOMPARE(await(controller->history()).size(), 2);
    // The history is not the whole file: cutting the file back to it would lose the bad line.
    QCOMPARE(await(controller->revert(1)), std::optional<QString>());
    // Byte for byte the same, bad line included: the revert took nothing from the file.
    QCOMPARE(fileBytes(chat.transcriptPath), before);
}

void TestAppStoreLaunch::activityCacheTakesTheStoredSeq()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    // Two user messages and the usages 120, 0 and 30 give messages=2 and tokens=150. The stored
    // number is 77 although the file has five events, which shows where the seq of the entry comes
    // from.
    const Session chat = f.makeChat(project, QStringLiteral("C1"), S::finished,
                                    {F::userText(QStringLiteral("a")), F::usage(120), F::userText(QStringLiteral("b")),
                                     F::usage(0), F::usage(30)},
                                    [](Session &s) { s.lastSeq = 77; });
    f.launch();

    QCOMPARE(writes(f.database->log, QStringLiteral("saveActivityCache")),
             QStringList{"saveActivityCache C1 seq=77 messages=2 tokens=150"});
    const auto cache = await(f.sqlite->loadActivityCache());
    QCOMPARE(cache.value(chat.id()).lastSeq, quint64(77));
    // The tokens are also kept by day. Their sum has to match the total in the log line, whichever
    // days the events fall on.
    qint64 tokensByDay = 0;
    for (const auto &[day, count] : cache.value(chat.id()).tokensByDay)
        tokensByDay += count;
    QCOMPARE(tokensByDay, 150);
}

void TestAppStoreLaunch::failedChatReadSkipsTheContainerReconcile()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("C1"), S::finished);
    // The projects still load and only the chats fail, so the store knows a project but not which
    // chats belong to it.
    f.database->failing.insert(QStringLiteral("loadAllSessions"));
    f.launch();

    QVERIFY(f.store->summaries().isEmpty());
    QVERIFY(f.store->controllers().isEmpty());
    QVERIFY(!f.store->lastError());
    // An empty list would have deleted every chat's sandbox disk.
    QVERIFY2(f.containers->log.isEmpty(), qPrintable(f.containers->log.join('\n')));
    // The locks are still rebuilt, with no chat in the list, and the trunks are reconciled as
    // well. Only the containers are left out.
    QCOMPARE(f.locks->log, QStringList{"reconstruct "});
    QCOMPARE(f.trunk->log.size(), 1);
}

void TestAppStoreLaunch::reconcilesContainersLocksAndTrunks()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("RUN"), S::running);
    f.makeChat(project, QStringLiteral("END"), S::finished);
    f.makeChat(project, QStringLiteral("ARC"), S::awaitingInput, {}, [](Session &s) { s.archived = true; });
    f.launch();

    // The archived chat is in the list although it holds no locks, so its container data is kept.
    // The IDs appear sorted, not in the order the chats were made.
    QCOMPARE(f.containers->log, QStringList{"reconcile ARC,END,RUN"});
    // Only chats still at work hold locks: the repaired one, not the finished or archived one.
    QCOMPARE(f.locks->log, QStringList{"reconstruct RUN"});
    // No project lies in the Control folder.
    QCOMPARE(f.trunk->log, QStringList{"reconcileTrunks "});
}

// The second load finds one chat already loaded and one that is new. It may build a controller and
// a backend only for the new one.
void TestAppStoreLaunch::secondLoadLeavesLoadedChatsAlone()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("C1"), S::running, {F::userText(QStringLiteral("x"))});
    f.launch();
    const auto first = f.store->controller(SessionID(QStringLiteral("C1")));
    f.makeChat(project, QStringLiteral("C2"), S::finished);
    // Cleared after C2 is stored, so what the log holds later comes from the second load alone.
    f.database->log.clear();

    await(f.store->loadSessions());
    // The same object, not an equal one: a rebuilt controller would lose the state of a chat at
    // work.
    QCOMPARE(f.store->controller(SessionID(QStringLiteral("C1"))), first);
    QCOMPARE(f.backends->made, (QList<SessionID>{SessionID(QStringLiteral("C1")), SessionID(QStringLiteral("C2"))}));
    // C1 is neither repaired nor counted again; C2 has no events, so its entry is all zeros.
    QCOMPARE(f.database->log, QStringList{"saveActivityCache C2 seq=0 messages=0 tokens=0"});
    QCOMPARE(rowIDs(f.store->summaries()), (QStringList{"C1", "C2"}));
    // Each load reconciles with the full list of chats. If the second named only the new chat, the
    // disk of C1 would count as unused.
    QCOMPARE(f.containers->log, (QStringList{"reconcile C1", "reconcile C1,C2"}));
}

// The chats are launched in states that would be worth a sound or an alarm had they just come
// about. At launch they are a starting point, so the hooks must stay silent.
void TestAppStoreLaunch::firstCueStatesAreRecordedSilently()
{
    AppStoreFixture f;
    QStringList heard;
    // The hooks are set before launch, so a cue given while the chats load would be heard.
    f.store->setChatStatusSoundHook([&](ChatStatusSound s) { heard.append(s == ChatStatusSound::done ? "done" : "blocked"); });
    f.store->setChatAlarmHook([&](bool on) { heard.append(on ? "alarm on" : "alarm off"); });
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("DONE"), S::finished);
    f.makeChat(project, QStringLiteral("ASKS"), S::awaitingInput, {},
               [](Session &s) { s.lastTurnDisposition = TurnDisposition::awaitingInput; });
    // Reset at launch without a disposition, then classified: its first state is recorded then.
    f.makeChat(project, QStringLiteral("RAN"), S::idle,
               {F::userText(QStringLiteral("go")), F::reply(QStringLiteral("Which file?"))});
    f.launch();

    QVERIFY2(heard.isEmpty(), qPrintable(heard.join(',')));
    QVERIFY(f.store->alarmingSessions().isEmpty());
    // Shows that this chat was in fact classified during launch. Without this check, the silence
    // could simply mean that its state never changed.
    QCOMPARE(f.store->summary(SessionID(QStringLiteral("RAN")))->disposition,
             std::optional(TurnDisposition::awaitingInput));
}

void TestAppStoreLaunch::worktreeRecordNeedsAllThreeFields_data()
{
    QTest::addColumn<bool>("withBase");
    QTest::addColumn<bool>("hasWorktree");
    QTest::newRow("path, branch and base") << true << true;
    QTest::newRow("no base commit") << false << false;
}

void TestAppStoreLaunch::worktreeRecordNeedsAllThreeFields()
{
    QFETCH(bool, withBase);
    QFETCH(bool, hasWorktree);
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    // Path and branch are set in both rows, so the base commit alone decides whether the
    // controller has a worktree.
    f.makeChat(project, QStringLiteral("C1"), S::finished, {}, [&](Session &s) {
        s.worktreePath = project.rootPath + QStringLiteral("/.kelvane/worktrees/c1");
        s.branch = QStringLiteral("kelvane/c1");
        if (withBase)
            s.baseSHA = QStringLiteral("abc123");
    });
    f.launch();
    QCOMPARE(f.store->controller(SessionID(QStringLiteral("C1")))->hasWorktree(), hasWorktree);
}

void TestAppStoreLaunch::relaunchRewritesNoCurrentActivity()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    f.makeChat(project, QStringLiteral("C1"), S::finished, {F::userText(QStringLiteral("a")), F::usage(10)});
    f.makeChat(project, QStringLiteral("C2"), S::finished, {F::userText(QStringLiteral("b"))});
    f.launch();
    // The first launch finds no entries and writes one for each chat. This is the base for the
    // second launch, where only the changed chat may be written again.
    QCOMPARE(writes(f.database->log, QStringLiteral("saveActivityCache")).size(), 2);

    // C2 gained a message while the application was closed.
    {
        std::unique_ptr<TranscriptWriter> writer = TranscriptWriter::openForAppending(f.transcriptPath("C2"), 1);
        // The message goes straight into the file, so the chat's record in the database knows
        // nothing of it.
        std::ignore = await(writer->append(AgentEvent(SessionID(QStringLiteral("C2")), 0, Timestamp(9000),
                                                      BackendID::claudeCode, std::nullopt, F::userText("c"))));
        await(writer->close());
    }
    f.restart();
    f.database->log.clear();
    f.launch();
    QCOMPARE(f.store->controllers().size(), 2);
    // The unchanged C1 is not written again. For C2 the count has risen to two messages while seq
    // is still 1, because that number comes from the stored record and not from the transcript.
    QCOMPARE(writes(f.database->log, QStringLiteral("saveActivityCache")),
             QStringList{"saveActivityCache C2 seq=1 messages=2 tokens=0"});
}

void TestAppStoreLaunch::moreChatsThanTheOpenFileLimit()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    constexpr int kChats = 60;
    for (int i = 0; i < kChats; ++i)
        f.makeChat(project, QStringLiteral("C%1").arg(i), S::finished);
    // A soft limit that leaves room for far fewer open transcripts than there are chats.
    const quint64 before = OpenFileLimit::current();
    // The limit is set relative to the descriptors in use now, so the test does not depend on how
    // many the process had open at the start.
    const quint64 open = quint64(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    rlimit low{};
    // Reads both limits, so that only the soft one is changed below. The hard limit stays, which
    // leaves room to raise the soft one again.
    getrlimit(RLIMIT_NOFILE, &low);
    low.rlim_cur = rlim_t(open + 20);
    QVERIFY(setrlimit(RLIMIT_NOFILE, &low) == 0);
    f.launch();
    // The results are collected first and compared only after the old limit is back. A failing
    // QCOMPARE leaves the function at once, and the tests that follow would otherwise run with the
    // low limit.
    const qsizetype loaded = f.store->controllers().size();
    const qsizetype rows = f.store->summaries().size();
    const quint64 after = OpenFileLimit::current();
    low.rlim_cur = rlim_t(before);
    setrlimit(RLIMIT_NOFILE, &low);

    QCOMPARE(loaded, kChats);
    QCOMPARE(rows, kChats);
    // Launch has to raise the limit by itself. With 12 descriptors in use the test sets 32, and
    // afterwards the limit must be at least 12 + 60 = 72, one for each chat.
    QVERIFY(after >= open + kChats);
}

void TestAppStoreLaunch::transcriptsStayOnDiskUntilNeeded()
{
    AppStoreFixture f;
    const Project project = f.makeProject(QStringLiteral("Repo"));
    for (const char *id : {"C1", "C2"})
        f.makeChat(project, QString::fromLatin1(id), S::finished,
                   {F::userText(QStringLiteral("go")), F::reply(QStringLiteral("Done."))});
    f.launch();
    const auto opened = f.store->controller(SessionID(QStringLiteral("C1")));
    const auto other = f.store->controller(SessionID(QStringLiteral("C2")));
    QVERIFY(opened && other);
    // The controllers exist, but neither has read its history, so memory does not grow with the
    // length of transcripts nobody looks at.
    QVERIFY(!opened->isHistoryLoaded());
    QVERIFY(!other->isHistoryLoaded());
    // Nor is a transcript held open before its chat writes to it.
    const QStringList files{f.transcriptPath("C1"), f.transcriptPath("C2")};
    QCOMPARE(openDescriptors(files), 0);

    // Opening a chat shows its whole transcript.
    f.store->setOpenSessionID(opened->session().id());
    await(f.store->waitForOpenLoad());
    // Compared with a fresh read of the file, so a chat opened late has to show the same events as
    // are on disk.
    QCOMPARE(f.store->openTranscript(), TranscriptReader(f.transcriptPath("C1")).read().events);
    QCOMPARE(f.store->openTranscript().size(), 2);
    // A chat nobody opened reads its file before it grows.
    await(other->note(QStringLiteral("after launch")));
    QCOMPARE(other->transcriptSoFar(), TranscriptReader(f.transcriptPath("C2")).read().events);
    // The two events from the file and the new note. Had the note been added without reading the
    // file first, the list would hold one event.
    QCOMPARE(other->transcriptSoFar().size(), 3);
    // Only C2, which was written to, keeps its file open. Showing C1 read its transcript and let
    // go of it again.
    QCOMPARE(openDescriptors(files), 1);
}

// No GUI is needed here either, but the tests rely on Linux: they read /proc/self/fd and change
// the process's own file limit.
QTEST_GUILESS_MAIN(TestAppStoreLaunch)
#include "tst_appstorelaunch.moc"
