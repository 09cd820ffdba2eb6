#include "Await.h"
#include "Coding/JSONCoding.h"
#include "Metadata/SQLiteConnection.h"
#include "Metadata/SQLiteMetadataStore.h"

#include <QtTest/QtTest>

#include <QCoro/QCoroTask>

#include <cmath>
#include <limits>

using namespace kelvane;

using ByDay = std::map<Timestamp, qint64>;
// Lets QVariant carry the map through QTest::addColumn and QFETCH. The alias is needed because the
// macro would read the comma in std::map<Timestamp, qint64> as a second argument.
Q_DECLARE_METATYPE(ByDay)

namespace {

using test::await;

// Whether the task fails, and with which SQLite result code (0 for another error).
template<class T>
std::optional<int> failure(QCoro::Task<T> task)
{
    // Handlers are tried in order, so the specific SQLiteError stands ahead of the general
    // std::exception.
    try {
        await(std::move(task));
    } catch (const SQLiteError &e) {
        return e.resultCode();
    } catch (const std::exception &) {
        return 0;
    }
    // Empty means the task succeeded, which keeps it distinct from 0. A test expecting
    // std::optional(0) therefore still fails if the call goes through.
    return std::nullopt;
}

// The name is read as UTF-8 so that it can hold non-ASCII letters, while the id is Latin-1 and
// also forms the path: "P1" gives "/src/P1". The optional settings stay unset, and tests fill in
// those they need.
Project storedProject(const char *id, const char *name, double createdAt = 700000000.0)
{
    return Project(ProjectID(QString::fromLatin1(id)), QString::fromUtf8(name), QStringLiteral("/src/") + QString::fromLatin1(id),
                   "main", std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                   std::nullopt, Timestamp(createdAt), std::nullopt);
}

// Only updatedAt is a parameter, because the session lists sort by it; the creation time is the
// same for each chat built here.
Session chat(const char *id, const char *projectID, double updatedAt)
{
    Session s(SessionID(QString::fromLatin1(id)), ProjectID(QString::fromLatin1(projectID)), BackendID::claudeCode,
              Timestamp(700000000.0));
    s.title = QStringLiteral("Chat ") + QString::fromLatin1(id);
    s.status = SessionStatus::awaitingInput;
    s.transcriptPath = QStringLiteral("/data/sessions/%1/transcript.jsonl").arg(QString::fromLatin1(id));
    s.updatedAt = Timestamp(updatedAt);
    return s;
}

// Leaves toolCallID and suggested unset, so a test that cares about them must set them itself.
ApprovalRequest request(const char *id, const char *sessionID, double createdAt)
{
    ApprovalRequest r;
    r.id = ApprovalID(QString::fromLatin1(id));
    r.sessionID = SessionID(QString::fromLatin1(sessionID));
    r.toolName = QStringLiteral("Bash");
    r.input = JSONValue::object({{QStringLiteral("command"), JSONValue("ls /tmp")}});
    r.title = QStringLiteral("Run ls");
    r.risk = Risk::execute;
    r.createdAt = Timestamp(createdAt);
    return r;
}

Todo todo(const char *id, double updatedAt)
{
    Todo t;
    t.id = TodoID(QString::fromLatin1(id));
    t.text = QStringLiteral("Idea ") + QString::fromLatin1(id);
    t.createdAt = Timestamp(700000000.0);
    t.updatedAt = Timestamp(updatedAt);
    return t;
}

QStringList projectNames(const QList<Project> &projects)
{
    QStringList names;
    for (const Project &p : projects)
        names.append(p.name);
    return names;
}

// Keeps the list's order, so comparing the result checks sorting as well as membership.
QStringList chatIDs(const QList<Session> &sessions)
{
    QStringList ids;
    for (const Session &s : sessions)
        ids.append(s.id().rawValue());
    return ids;
}

// Needed because Timestamp's own constructor counts from 2001-01-01 UTC, not 1970:
// Timestamp(700000000.0) prints as 2023-03-08 20:26:40. Day maps use Unix seconds as their JSON
// names, so their tests build times through this helper.
Timestamp unix(double seconds) { return Timestamp::fromUnixSeconds(seconds); }

} // namespace

// Holds no state: slots that need a database create a local store, so tests can run alone or in
// another order. QtTest calls a slot ending in _data before its namesake to fill the rows that
// QFETCH reads.
class TestMetadataStore final : public QObject
{
    Q_OBJECT

private slots:
    void projects();
    void projectOrderIsBytewise();
    void chats();
    void chatOrdersAndFilters();
    void clearedFieldsAreCleared();
    void timestampsKeepMilliseconds();
    void sequenceBeyondSignedRangeIsRefused();
    void activityCache();
    void activitySurvivesChatSaves();
    void activityForUnknownChatFails();
    void approvals();
    void approvalDecisionThatCannotBeEncoded();
    void decisionText_data();
    void decisionText();
    void todos();
    void deletesCascadeOnlyToActivity();
    void privateStoresShareNothing();
    void byDayEncoding_data();
    void byDayEncoding();
    void byDayDecoding_data();
    void byDayDecoding();
};

void TestMetadataStore::projects()
{
    SQLiteMetadataStore store;
    Project full = storedProject("P1", "App");
    full.autoShipBranch = GitRef(QStringLiteral("release"));
    full.defaultBackend = BackendID::codexExec;
    full.worktreeBase = QStringLiteral("/wt");
    full.setupScript = QStringLiteral("make setup");
    full.setupPolicy = SetupPolicy::warn;
    full.sandbox = ProjectSandbox{true, QStringLiteral("img:1"), 60, true, true};
    // The blanks around "trunk" and the final 0 are deliberate: text must come back untrimmed, and
    // zero must not turn into an unset value.
    full.tovrix = ProjectTovrix{true, QStringLiteral(" trunk "), QStringLiteral("make lint"), 0};
    // A quarter second fits whole milliseconds exactly, so the full equality check below can hold.
    full.archivedAt = Timestamp(700000500.25);
    await(store.saveProject(full));
    await(store.saveProject(storedProject("P2", "Bare")));
    const QList<Project> loaded = await(store.loadProjects());
    QCOMPARE(loaded.size(), 2);
    // Indexing relies on loadProjects sorting by name: "App" comes before "Bare".
    QCOMPARE(loaded[0], full);
    QCOMPARE(loaded[1], storedProject("P2", "Bare"));
    // Unset groups must load as absent, not as default-filled structs.
    QVERIFY(!loaded[1].sandbox && !loaded[1].tovrix);

    // A second save replaces the first; deleting what is not there is no error.
    Project renamed = full;
    renamed.name = QStringLiteral("App 2");
    renamed.sandbox.reset();
    await(store.saveProject(renamed));
    await(store.deleteProject(ProjectID(QStringLiteral("never"))));
    QCOMPARE(await(store.loadProjects()), (QList<Project>{renamed, storedProject("P2", "Bare")}));
    await(store.deleteProject(ProjectID(QStringLiteral("P2"))));
    QCOMPARE(await(store.loadProjects()), QList<Project>{renamed});
}

void TestMetadataStore::projectOrderIsBytewise()
{
    SQLiteMetadataStore store;
    await(store.saveProject(storedProject("1", "beta")));
    await(store.saveProject(storedProject("2", "Alpha")));
    await(store.saveProject(storedProject("3", "alpha")));
    // The accented capital is encoded in UTF-8 as the bytes C3 89. First bytes then rank as A
    // (41), a (61), b (62) and C3, so upper case precedes lower case and the accented name comes
    // last. Saving "beta" first keeps insertion order from giving the same result.
    await(store.saveProject(storedProject("4", "\u00c9clair")));
    QCOMPARE(projectNames(await(store.loadProjects())), (QStringList{"Alpha", "alpha", "beta", "\u00c9clair"}));
}

void TestMetadataStore::chats()
{
    SQLiteMetadataStore store;
    // An unknown id gives an empty optional, not an exception.
    QCOMPARE(await(store.loadSession(SessionID(QStringLiteral("S1")))), std::nullopt);

    Session full = chat("S1", "P1", 700000100.0);
    full.backendSessionID = QStringLiteral("abc");
    full.worktreePath = QStringLiteral("/wt/s1");
    full.branch = QStringLiteral("kelvane/s1");
    full.baseSHA = QStringLiteral("deadbeef");
    full.parentRef = QStringLiteral("main");
    full.rootRef = QStringLiteral("main");
    full.parentSessionID = SessionID(QStringLiteral("S0"));
    full.model = QStringLiteral("claude-opus");
    full.effort = QStringLiteral("orchestra");
    // The largest sequence number SQLite's signed 64-bit integer can hold, 9223372036854775807.
    // One more is refused, as sequenceBeyondSignedRangeIsRefused shows.
    full.lastSeq = std::numeric_limits<qint64>::max();
    full.nativeTranscriptPath = QStringLiteral("/home/.claude/x.jsonl");
    // Zeros here and in ahead must return as set values; reading them as null would lose the
    // difference between "no changes" and "not known".
    full.diffStat = DiffStat{0, 0, 0};
    full.ahead = 0;
    full.behind = -2;
    full.autoMode = true;
    full.autoShip = true;
    full.shipBranch = QStringLiteral(" rel ");
    full.favorite = true;
    full.archived = true;
    full.archivedAt = Timestamp(700000200.5);
    full.unseenCompletion = true;
    full.lastEventWasAutoship = true;
    full.autoShipFailed = true;
    full.autoShipConflict = true;
    full.summary = QStringLiteral("done");
    full.lastTurnDisposition = TurnDisposition::awaitingInput;
    full.lastUserMessageAt = Timestamp(700000150.125);
    // The queue goes on a copy, so full stays queue-free and can serve as the expected value.
    Session withQueue = full;
    withQueue.setQueuedMessages({QueuedMessage{QUuid::createUuid(), QStringLiteral("later"), {}}});
    await(store.saveSession(withQueue));

    // Everything comes back but the queue, which lives only in memory.
    const auto loaded = await(store.loadSession(full.id()));
    QVERIFY(loaded);
    QCOMPARE(*loaded, full);
    QVERIFY(loaded->queuedMessages.isEmpty() && !loaded->queuedMessage);

    // The builder uses claudeCode, so this loop covers two more backend values. These sessions
    // leave most fields at their defaults, which must survive the round trip too.
    for (const BackendID backend : {BackendID::codex, BackendID::grok}) {
        Session other(SessionID(QStringLiteral("S-") + toRawValue(backend)), full.projectID(), backend, Timestamp(1.0));
        other.status = SessionStatus::error;
        await(store.saveSession(other));
        QCOMPARE(await(store.loadSession(other.id())), std::optional(other));
    }
}

void TestMetadataStore::chatOrdersAndFilters()
{
    SQLiteMetadataStore store;
    await(store.saveSession(chat("old", "P1", 100.0)));
    await(store.saveSession(chat("new", "P1", 300.0)));
    await(store.saveSession(chat("other", "P2", 200.0)));
    // Newest updatedAt comes first: 300 before 100. The chats were saved in the opposite order, so
    // insertion order would fail here.
    QCOMPARE(chatIDs(await(store.loadSessions(ProjectID(QStringLiteral("P1"))))), (QStringList{"new", "old"}));
    QCOMPARE(chatIDs(await(store.loadSessions(ProjectID(QStringLiteral("P3"))))), QStringList());
    QCOMPARE(chatIDs(await(store.loadAllSessions())), (QStringList{"new", "other", "old"}));
    // A save moves a chat by its new time; the store stamps nothing itself.
    await(store.saveSession(chat("old", "P1", 400.0)));
    QCOMPARE(chatIDs(await(store.loadAllSessions())), (QStringList{"old", "new", "other"}));
}

void TestMetadataStore::clearedFieldsAreCleared()
{
    SQLiteMetadataStore store;
    Session s = chat("S1", "P1", 100.0);
    s.summary = QStringLiteral("first");
    s.diffStat = DiffStat{1, 2, 3};
    s.archivedAt = Timestamp(5.0);
    s.lastTurnDisposition = TurnDisposition::completed;
    await(store.saveSession(s));
    // Fields set by the first save are emptied before the second. A save that wrote only the
    // fields that are set would leave "first" and the old diff in the row.
    s.summary.reset();
    s.diffStat.reset();
    s.archivedAt.reset();
    s.lastTurnDisposition.reset();
    await(store.saveSession(s));
    QCOMPARE(await(store.loadSession(s.id())), std::optional(s));

    Project p = storedProject("P1", "App");
    // A default-constructed sandbox still counts as set, so resetting it below is a real change
    // from present to absent.
    p.sandbox = ProjectSandbox{};
    p.autoShipBranch = GitRef("x");
    await(store.saveProject(p));
    p.sandbox.reset();
    p.autoShipBranch.reset();
    await(store.saveProject(p));
    QCOMPARE(await(store.loadProjects()), QList<Project>{p});
}

void TestMetadataStore::timestampsKeepMilliseconds()
{
    SQLiteMetadataStore store;
    Session s = chat("S1", "P1", 700000000.0);
    // Has more digits than the database text keeps. The stored value ends in .123, about 0.00046
    // seconds off, so the loaded chat differs from the saved one yet stays within a millisecond.
    // Tests that compare whole records must use times that fit milliseconds.
    s.updatedAt = Timestamp(700000000.1234567);
    await(store.saveSession(s));
    const Session loaded = *await(store.loadSession(s.id()));
    QVERIFY(loaded != s);
    QVERIFY(std::fabs(loaded.updatedAt.secondsSince(s.updatedAt)) < 0.001);
    QCOMPARE(loaded.updatedAt.toDatabaseText(), QStringLiteral("2023-03-08 20:26:40.123"));
}

void TestMetadataStore::sequenceBeyondSignedRangeIsRefused()
{
    SQLiteMetadataStore store;
    Session s = chat("S1", "P1", 1.0);
    // 2^63 is one past the signed maximum. It fits the unsigned field but not the column, so the
    // save must fail instead of wrapping to a negative number.
    s.lastSeq = quint64(1) << 63;
    // Code 0 means the refusal is raised as something other than an SQLiteError.
    QCOMPARE(failure(store.saveSession(s)), std::optional(0));
    QCOMPARE(await(store.loadSession(s.id())), std::nullopt);
    // The chat must exist before the activity save; otherwise that save could fail for want of its
    // parent row and say nothing about the number.
    await(store.saveSession(chat("S1", "P1", 1.0)));
    ActivityCacheEntry entry;
    entry.lastSeq = quint64(1) << 63;
    QCOMPARE(failure(store.saveActivityCache(s.id(), entry)), std::optional(0));
    QVERIFY(await(store.loadActivityCache()).isEmpty());
}

void TestMetadataStore::activityCache()
{
    SQLiteMetadataStore store;
    await(store.saveSession(chat("S1", "P1", 1.0)));
    await(store.saveSession(chat("S2", "P1", 1.0)));
    // An entry with nothing in it must still be stored and returned, not dropped as if it were
    // missing.
    const ActivityCacheEntry empty;
    ActivityCacheEntry busy{17, 5, {{unix(86400), 2}, {unix(172800), 3}}, 12000, {{unix(86400), 12000}}};
    await(store.saveActivityCache(SessionID(QStringLiteral("S1")), empty));
    await(store.saveActivityCache(SessionID(QStringLiteral("S2")), busy));
    QHash<SessionID, ActivityCacheEntry> expected{{SessionID(QStringLiteral("S1")), empty}, {SessionID(QStringLiteral("S2")), busy}};
    QCOMPARE(await(store.loadActivityCache()), expected);

    // messageCount becomes 6 while the first day map still adds up to 5: the store keeps entries
    // as given and does not reconcile totals. The emptied tokensByDay must also replace the
    // earlier map.
    busy.messageCount = 6;
    busy.tokensByDay.clear();
    await(store.saveActivityCache(SessionID(QStringLiteral("S2")), busy));
    expected[SessionID(QStringLiteral("S2"))] = busy;
    QCOMPARE(await(store.loadActivityCache()), expected);
}

// Saving a chat again updates its row in place: a delete-and-insert would take the chat's
// activity entry with it.
void TestMetadataStore::activitySurvivesChatSaves()
{
    SQLiteMetadataStore store;
    Session s = chat("S1", "P1", 1.0);
    await(store.saveSession(s));
    const ActivityCacheEntry entry{3, 1, {{unix(0), 1}}, 0, {}};
    await(store.saveActivityCache(s.id(), entry));
    s.title = QStringLiteral("Renamed");
    // The chat's sequence number moves on while the cached entry stays as saved, so a chat save
    // neither updates nor resets the cache.
    s.lastSeq = 4;
    await(store.saveSession(s));
    QCOMPARE(await(store.loadActivityCache()).value(s.id()), entry);
}

void TestMetadataStore::activityForUnknownChatFails()
{
    SQLiteMetadataStore store;
    // An activity row needs its chat's row, so callers must save the chat first. The code compared
    // is SQLite's primary one, 19, not an extended code such as 787 for a foreign key.
    QCOMPARE(failure(store.saveActivityCache(SessionID(QStringLiteral("ghost")), ActivityCacheEntry{})), std::optional(19)); // SQLITE_CONSTRAINT
    QVERIFY(await(store.loadActivityCache()).isEmpty());
    // The store stays usable after the failed write.
    await(store.saveSession(chat("S1", "P1", 1.0)));
    await(store.saveActivityCache(SessionID(QStringLiteral("S1")), ActivityCacheEntry{}));
    QCOMPARE(await(store.loadActivityCache()).size(), 1);
}

void TestMetadataStore::approvals()
{
    SQLiteMetadataStore store;
    const SessionID s1(QStringLiteral("S1"));
    // Saved before the earlier A1, so the expected order can only come from createdAt, oldest
    // first.
    ApprovalRequest late = request("A2", "S1", 700000020.0);
    late.toolCallID = QStringLiteral("toolu_1");
    late.suggested = Decision::allowAlways(AlwaysScope::toolName);
    await(store.saveApproval(late));
    await(store.saveApproval(request("A1", "S1", 700000010.0)));
    await(store.saveApproval(request("B1", "S2", 700000000.0)));

    ApprovalRequest lateWithoutSuggestion = late;
    // The suggested decision does not come back from the store, whereas toolCallID does, so the
    // expected request is the saved one without its suggestion.
    lateWithoutSuggestion.suggested.reset();
    QCOMPARE(await(store.pendingApprovals(s1)), (QList<ApprovalRequest>{request("A1", "S1", 700000010.0), lateWithoutSuggestion}));

    await(store.resolveApproval(ApprovalResolved{ApprovalID(QStringLiteral("A1")), Decision::allow(), QStringLiteral("mac-ui"), Timestamp(700000030.0)}));
    // Resolving an id that was never saved is silently ignored and leaves the other requests
    // alone.
    await(store.resolveApproval(ApprovalResolved{ApprovalID(QStringLiteral("nope")), Decision::deny(), QStringLiteral("system"), Timestamp(1.0)}));
    QCOMPARE(await(store.pendingApprovals(s1)), QList<ApprovalRequest>{lateWithoutSuggestion});

    // Saved again, a resolved request is pending again.
    await(store.saveApproval(request("A1", "S1", 700000010.0)));
    // Saving again must clear the earlier decision as well as rewrite the request; otherwise A1
    // would stay hidden and the count would be 1.
    QCOMPARE(await(store.pendingApprovals(s1)).size(), 2);
    QCOMPARE(await(store.pendingApprovals(SessionID(QStringLiteral("S2")))).size(), 1);
}

void TestMetadataStore::approvalDecisionThatCannotBeEncoded()
{
    SQLiteMetadataStore store;
    await(store.saveApproval(request("A1", "S1", 1.0)));
    // NaN has no JSON form, so the decision cannot become text. The call must fail without marking
    // the request resolved, which is why A1 is still pending afterwards.
    const ApprovalResolved bad{ApprovalID(QStringLiteral("A1")), Decision::allow(JSONValue(std::nan(""))), QStringLiteral("mac-ui"), Timestamp(2.0)};
    QCOMPARE(failure(store.resolveApproval(bad)), std::optional(0));
    QCOMPARE(await(store.pendingApprovals(SessionID(QStringLiteral("S1")))).size(), 1);
    QCOMPARE(SQLiteMetadataStore::encodeDecision(Decision::allowAlways(AlwaysScope::toolNameWithPattern)),
             QStringLiteral(R"({"type":"allowAlways","scope":"toolNameWithPattern"})"));
}

void TestMetadataStore::decisionText_data()
{
    QTest::addColumn<Decision>("decision");
    QTest::addColumn<QString>("text");
    QTest::newRow("allow") << Decision::allow() << R"({"type":"allow"})";
    // Slashes are escaped inside nested values too, not just in the decision's own strings.
    QTest::newRow("slashes in the updated input")
        << Decision::allow(JSONValue::object({{QStringLiteral("file_path"), JSONValue("/tmp/a b")}}))
        << R"({"type":"allow","updatedInput":{"file_path":"\/tmp\/a b"}})";
    QTest::newRow("slash in the reason") << Decision::deny(QStringLiteral("not in /etc")) << R"({"type":"deny","reason":"not in \/etc"})";
    // The reason is four characters: a, backslash, slash, b. The backslash doubles and the slash
    // gains one of its own, giving three backslashes before the slash.
    QTest::newRow("backslash before a slash") << Decision::deny(QStringLiteral("a\\/b")) << R"({"type":"deny","reason":"a\\\/b"})";
    QTest::newRow("cancel run") << Decision::cancelRun() << R"({"type":"cancelRun"})";
}

// Compact, keys in the decision's own order, forward slashes escaped; still JSON that reads
// back as the same decision.
void TestMetadataStore::decisionText()
{
    QFETCH(Decision, decision);
    QFETCH(QString, text);
    QCOMPARE(SQLiteMetadataStore::encodeDecision(decision), text);
    QCOMPARE(JSON::decode<Decision>(text.toUtf8()), decision);
}

void TestMetadataStore::todos()
{
    SQLiteMetadataStore store;
    Todo full = todo("T1", 700000300.0);
    full.projectID = ProjectID(QStringLiteral("P1"));
    full.status = TodoStatus::dispatched;
    full.dispatchedSessionID = SessionID(QStringLiteral("S1"));
    full.summary = QStringLiteral("short");
    full.triageLevel = TriageLevel::critical;
    full.triageRank = 1;
    full.triageReason = QStringLiteral("blocks release");
    await(store.saveTodo(todo("T0", 700000100.0)));
    await(store.saveTodo(full));
    await(store.saveTodo(todo("T2", 700000200.0)));
    // Most recently updated first: T1 at 300, T2 at 200, T0 at 100 past the base time, though they
    // were saved as T0, T1, T2.
    QCOMPARE(await(store.loadTodos()), (QList<Todo>{full, todo("T2", 700000200.0), todo("T0", 700000100.0)}));

    full.status = TodoStatus::done;
    full.triageLevel.reset();
    // Moving the time back to the base puts T1 behind T0, showing that the order follows the given
    // value, not the moment of saving.
    full.updatedAt = Timestamp(700000000.0);
    await(store.saveTodo(full));
    await(store.deleteTodo(TodoID(QStringLiteral("T2"))));
    await(store.deleteTodo(TodoID(QStringLiteral("T2"))));
    QCOMPARE(await(store.loadTodos()), (QList<Todo>{todo("T0", 700000100.0), full}));
}

void TestMetadataStore::deletesCascadeOnlyToActivity()
{
    SQLiteMetadataStore store;
    await(store.saveProject(storedProject("P1", "App")));
    await(store.saveSession(chat("S1", "P1", 1.0)));
    await(store.saveActivityCache(SessionID(QStringLiteral("S1")), ActivityCacheEntry{1, 1, {}, 0, {}}));
    await(store.saveApproval(request("A1", "S1", 1.0)));
    Todo t = todo("T1", 1.0);
    t.projectID = ProjectID(QStringLiteral("P1"));
    t.dispatchedSessionID = SessionID(QStringLiteral("S1"));
    await(store.saveTodo(t));

    await(store.deleteProject(ProjectID(QStringLiteral("P1"))));
    QCOMPARE(await(store.loadAllSessions()).size(), 1);
    QCOMPARE(await(store.loadTodos()).size(), 1);

    await(store.deleteSession(SessionID(QStringLiteral("S1"))));
    QCOMPARE(await(store.loadSession(SessionID(QStringLiteral("S1")))), std::nullopt);
    QVERIFY(await(store.loadActivityCache()).isEmpty());
    // Approvals outlive their chat; only the activity entry is removed with it.
    QCOMPARE(await(store.pendingApprovals(SessionID(QStringLiteral("S1")))).size(), 1);
    QCOMPARE(await(store.loadTodos()), QList<Todo>{t});
}

void TestMetadataStore::privateStoresShareNothing()
{
    SQLiteMetadataStore first;
    SQLiteMetadataStore second;
    // Migrations are already applied once the constructor returns, before any task is awaited.
    // Adding one means updating both this count and the last name below.
    QCOMPARE(first.appliedMigrations().size(), 22);
    QCOMPARE(first.appliedMigrations().last(), QStringLiteral("v22-activity-tokens"));
    await(first.saveProject(storedProject("P1", "App")));
    QCOMPARE(await(first.loadProjects()).size(), 1);
    QVERIFY(await(second.loadProjects()).isEmpty());
}

void TestMetadataStore::byDayEncoding_data()
{
    QTest::addColumn<ByDay>("byDay");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << ByDay{} << "{}";
    // Names come out in ascending time order because the map sorts by Timestamp, whatever order
    // the entries are listed in.
    QTest::newRow("day starts") << ByDay{{unix(86400), 3}, {unix(0), 1}} << R"({"0":1,"86400":3})";
    // The name is the exact second, 86400 - 7200 = 79200, and is not snapped to a UTC day
    // boundary.
    QTest::newRow("local midnight east of UTC") << ByDay{{unix(86400 - 7200), 2}} << R"({"79200":2})";
    QTest::newRow("before 1970") << ByDay{{unix(-86400), 4}} << R"({"-86400":4})";
    // Truncation gives -100 for -100.9, where rounding down would give -101.
    QTest::newRow("fraction truncated toward zero") << ByDay{{unix(100.9), 1}, {unix(-100.9), 2}} << R"({"-100":2,"100":1})";
    // Both times truncate to 100, and a JSON object should not repeat a name, so the counts are
    // merged: 1 + 2 = 3.
    QTest::newRow("same second adds up") << ByDay{{unix(100.2), 1}, {unix(100.7), 2}} << R"({"100":3})";
    // Adding 1 to the largest qint64 would overflow, which is undefined for signed integers in
    // C++, so the sum stops at the limit.
    QTest::newRow("same second saturates up")
        << ByDay{{unix(100.2), 1}, {unix(100.7), std::numeric_limits<qint64>::max()}}
        << R"({"100":9223372036854775807})";
    QTest::newRow("same second saturates down")
        << ByDay{{unix(100.2), -1}, {unix(100.7), std::numeric_limits<qint64>::min()}}
        << R"({"100":-9223372036854775808})";
}

void TestMetadataStore::byDayEncoding()
{
    QFETCH(ByDay, byDay);
    QFETCH(QString, text);
    QCOMPARE(SQLiteMetadataStore::encodeByDay(byDay), text);
}

void TestMetadataStore::byDayDecoding_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<ByDay>("byDay");
    QTest::newRow("empty object") << "{}" << ByDay{};
    // Text that is not a JSON object, or not JSON at all, decodes to an empty map instead of
    // throwing.
    QTest::newRow("array") << "[]" << ByDay{};
    QTest::newRow("not JSON") << "day 1: 3" << ByDay{};
    QTest::newRow("empty text") << "" << ByDay{};
    // A name that is not a number costs only its own entry; the good one beside it is kept.
    QTest::newRow("one good name, one bad") << R"({"86400":5,"monday":2})" << ByDay{{unix(86400), 5}};
    // A fraction would be saved back as another second: never written, never read.
    QTest::newRow("fraction in the name") << R"({"86400.5":1,"0":2})" << ByDay{{unix(0), 2}};
    QTest::newRow("fractional second under one") << R"({"0.5":1})" << ByDay{};
    // Names are judged by numeric value, not spelling: 8.64e4 is the whole number 86400 and is
    // accepted.
    QTest::newRow("exponent in the name") << R"({"8.64e4":1})" << ByDay{{unix(86400), 1}};
    QTest::newRow("negative name") << R"({"-86400":2})" << ByDay{{unix(-86400), 2}};
    // Blanks before or after the digits disqualify a name, even though the rest would parse as a
    // number.
    QTest::newRow("blanks around a name") << R"({" 86400":1,"86400 ":2,"0":3})" << ByDay{{unix(0), 3}};
    QTest::newRow("group separator") << R"({"86,400":1})" << ByDay{};
    // A bad count is treated more strictly than a bad name: it empties the whole map, including
    // the valid entry for "0".
    QTest::newRow("count not an integer") << R"({"86400":1.5,"0":1})" << ByDay{};
    QTest::newRow("count a string") << R"({"86400":"1"})" << ByDay{};
    // "100" and "100.0" are different JSON names for one instant, so both are read and their
    // counts added: 1 + 2 = 3.
    QTest::newRow("same instant twice") << R"({"100":1,"100.0":2})" << ByDay{{unix(100), 3}};
    QTest::newRow("same instant saturates up")
        << R"({"0":1,"0.0":9223372036854775807})" << ByDay{{unix(0), std::numeric_limits<qint64>::max()}};
    // The exact sum, -2 - 9223372036854775807, is one below the smallest qint64, so it is clamped
    // to that minimum.
    QTest::newRow("same instant saturates down")
        << R"({"0":-2,"0.0":-9223372036854775807})" << ByDay{{unix(0), std::numeric_limits<qint64>::min()}};
    // 1e19 is a whole number but exceeds the 64-bit maximum of about 9.22e18, so it is dropped
    // like any other bad name and "0" survives.
    QTest::newRow("a second beyond 64 bits") << R"({"1e19":1,"0":1})" << ByDay{{unix(0), 1}};
}

void TestMetadataStore::byDayDecoding()
{
    QFETCH(QString, text);
    QFETCH(ByDay, byDay);
    QCOMPARE(SQLiteMetadataStore::decodeByDay(text), byDay);
}

// Runs the slots under a QCoreApplication, with no display needed. The .moc include that follows
// is required because a Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestMetadataStore)
#include "tst_metadatastore.moc"
