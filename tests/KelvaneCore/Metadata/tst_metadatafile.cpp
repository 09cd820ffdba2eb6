/*
 * Tests SQLiteMetadataStore on database files: the schema and its migrations, reading back stored
 * or damaged rows, and behaviour with other writers, many threads and a full disk. Small builders
 * return records with fixed values, so a loaded row can be compared with a freshly built one.
 * DatabaseFile adds a second connection beside the store, through which a test prepares an older
 * layout, damages rows or holds the write lock. Where a test needs the store to read from disk, it
 * closes the first store before opening the next.
 */
#include "Await.h"
#include "Metadata/MetadataSchema.h"
#include "Metadata/SQLiteConnection.h"
#include "Metadata/SQLiteMetadataStore.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <memory>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

using namespace kelvane;
using test::await;

namespace {

// The migrations in the order they are applied, which the tests use by position: mid(0, 19) ends
// with v19-autoship-conflict and mid(19) starts with v20-tovrix. A new migration therefore belongs
// at the end.
const QStringList kMigrations{
    "v1", "v2-effort", "v3-flags", "v4-summary", "v5-todos", "v6-todo-summary", "v7-sandbox", "v8-disposition",
    "v9-todo-triage", "v10-autoship", "v11-unseen-completion", "v12-last-event-autoship", "v13-autoship-failed",
    "v14-parent-refs", "v15-last-user-message", "v16-archived-at", "v17-autoship-branch", "v18-project-archived",
    "v19-autoship-conflict", "v20-tovrix", "v21-activity-cache", "v22-activity-tokens"};

// Runs a query and returns one string per row from the named column. SQL NULL becomes the text
// NULL, so that a missing value still takes its place in the list.
QStringList column(SQLiteConnection &db, const QString &sql, const char *name)
{
    QStringList values;
    SQLiteStatement rows = db.prepare(sql);
    while (rows.step())
        values.append(rows.isNull(QString::fromLatin1(name)) ? QStringLiteral("NULL") : rows.text(QString::fromLatin1(name)));
    return values;
}

// Lists the columns by position in the table, so columns added by later migrations come after the
// original ones.
QStringList columnsOf(SQLiteConnection &db, const char *table)
{
    return column(db, QStringLiteral("SELECT name FROM pragma_table_info('%1') ORDER BY cid;").arg(QString::fromLatin1(table)), "name");
}

Project project(const char *id, const char *name)
{
    // The time 700000000.0 is counted from the start of 2001 in UTC and equals 2023-03-08
    // 20:26:40, the text which the SQL of the migration rows stores.
    return Project(ProjectID(QString::fromLatin1(id)), QString::fromLatin1(name), QStringLiteral("/src/app"), "main",
                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt,
                   std::nullopt, Timestamp(700000000.0), std::nullopt);
}

// A running chat of project P1. The update time can be chosen, which lets a test tell several
// chats apart by more than their ID.
Session chat(const char *id, double updatedAt = 700000000.0)
{
    Session s(SessionID(QString::fromLatin1(id)), ProjectID(QStringLiteral("P1")), BackendID::codex, Timestamp(700000000.0));
    s.title = QStringLiteral("Chat");
    s.status = SessionStatus::running;
    s.transcriptPath = QStringLiteral("/t.jsonl");
    s.updatedAt = Timestamp(updatedAt);
    return s;
}

ApprovalRequest request(const char *id)
{
    ApprovalRequest r;
    r.id = ApprovalID(QString::fromLatin1(id));
    // Pending approvals are loaded by chat, so tests have to ask for S1 to find this request.
    r.sessionID = SessionID(QStringLiteral("S1"));
    r.toolName = QStringLiteral("Bash");
    r.title = QStringLiteral("Run");
    r.risk = Risk::write;
    // The keys are given as b, then a, and one value contains a slash. reopeningFindsEverything
    // expects the stored text with sorted keys and a plain slash.
    r.input = JSONValue::object({{QStringLiteral("b"), JSONValue(1)}, {QStringLiteral("a"), JSONValue("x/y")}});
    r.createdAt = Timestamp(700000000.0);
    return r;
}

Todo todo(const char *id)
{
    Todo t;
    t.id = TodoID(QString::fromLatin1(id));
    t.text = QStringLiteral("Idea");
    t.status = TodoStatus::dispatched;
    // Level, rank and reason are set together so that a test can damage one of them and see
    // whether the other two survive.
    t.triageLevel = TriageLevel::high;
    t.triageRank = 2;
    t.triageReason = QStringLiteral("because");
    t.createdAt = Timestamp(700000000.0);
    t.updatedAt = Timestamp(700000000.0);
    return t;
}

// A file database in a temporary folder, with raw access beside the store.
class DatabaseFile
{
public:
    // The data folder does not exist in a new temporary folder. The store creates it when it opens
    // the file, while a test that opens a raw connection first has to create the folder itself.
    [[nodiscard]] QString path() const { return m_dir.filePath(QStringLiteral("data/kelvane.sqlite")); }
    [[nodiscard]] std::unique_ptr<SQLiteConnection> raw() const
    {
        auto db = SQLiteConnection::openFile(path());
        // Lets a raw statement wait up to five seconds for a lock held by the store, where SQLite
        // would otherwise report the database as busy at once.
        db->execute(QStringLiteral("PRAGMA busy_timeout = 5000;"));
        return db;
    }
    // Opens a connection for this one call and closes it at the end of the statement, so it leaves
    // no lock behind. The text may contain several SQL statements.
    void execute(const QString &sql) const { raw()->execute(sql); }

private:
    // The folder is deleted along with this object, so a test declares its DatabaseFile before the
    // store, which is then destroyed first.
    QTemporaryDir m_dir;
};

} // namespace

// The private slots are run by Qt Test one after another, the _data ones supplying rows to the
// slot of the same name. Every test makes its own folder and database, so their order does not
// matter.
class TestMetadataFile final : public QObject
{
    Q_OBJECT

private slots:
    void newDatabase();
    void reopeningFindsEverything();
    void oldDatabaseMigrates_data();
    void oldDatabaseMigrates();
    void failedMigrationResumes();
    void storedFallbacks_data();
    void storedFallbacks();
    void unreadableRowsAreSkipped();
    void readDoesNotWaitForWriter();
    void writerWaitsForOtherWriter();
    void callsFromManyThreads();
    void writesApplyInOrder();
    void fullDiskKeepsWhatWasWritten();
};

// Opens a store where no file exists yet and compares the resulting layout, name by name, through
// a second connection. A migration that adds a table, an index or a column has to be matched by a
// change in these lists.
void TestMetadataFile::newDatabase()
{
    DatabaseFile file;
    SQLiteMetadataStore store(file.path());
    // appliedMigrations gives what this opening ran, which for a new file is the complete list.
    QCOMPARE(store.appliedMigrations(), kMigrations);
    await(store.saveProject(project("P1", "App")));
    QVERIFY(QFile::exists(file.path()));
    // In WAL mode SQLite keeps these two files beside the database while it is in use and normally
    // removes them when the last connection closes, so they are checked while the store is open.
    QVERIFY(QFile::exists(file.path() + QStringLiteral("-wal")));
    QVERIFY(QFile::exists(file.path() + QStringLiteral("-shm")));

    auto db = file.raw();
    QCOMPARE(db->queryText(QStringLiteral("PRAGMA journal_mode;")), std::optional(QStringLiteral("wal")));
    // Reads the record kept in the database itself, as opposed to the list the store reports for
    // this opening.
    QCOMPARE(MetadataSchema::recorded(*db), kMigrations);
    QCOMPARE(column(*db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"), "name"),
             (QStringList{"approval", "project", "schema_migrations", "session", "session_activity", "todo"}));
    // SQLite creates indexes of its own for primary keys and unique columns. Those have no SQL
    // text, so the condition leaves them out.
    QCOMPARE(column(*db, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name;"), "name"),
             (QStringList{"idx_approval_pending", "idx_session_project", "idx_todo_updated"}));
    // The last four columns were added by migrations and stand in that order: auto_ship_branch
    // (v17) comes before archived_at (v18) and tovrix_config (v20).
    QCOMPARE(columnsOf(*db, "project"),
             (QStringList{"id", "name", "root_path", "default_branch", "default_backend", "worktree_base", "setup_script",
                          "setup_policy", "created_at", "sandbox_config", "auto_ship_branch", "archived_at", "tovrix_config"}));
    QCOMPARE(columnsOf(*db, "session"),
             (QStringList{"id", "project_id", "backend", "backend_session_id", "title", "status", "worktree_path", "branch",
                          "base_sha", "model", "last_seq", "transcript_path", "native_transcript_path", "diff_files",
                          "diff_added", "diff_removed", "ahead", "behind", "created_at", "updated_at", "effort", "auto",
                          "favorite", "archived", "summary", "last_turn_disposition", "auto_ship", "unseen_completion",
                          "last_event_was_autoship", "auto_ship_failed", "parent_ref", "root_ref", "parent_session_id",
                          "last_user_message_at", "archived_at", "ship_branch", "auto_ship_conflict"}));
    QCOMPARE(columnsOf(*db, "approval"),
             (QStringList{"id", "session_id", "tool_call_id", "tool_name", "title", "risk", "input", "created_at",
                          "resolved_at", "decision", "decided_by"}));
    QCOMPARE(columnsOf(*db, "todo"),
             (QStringList{"id", "text", "project_id", "status", "dispatched_session_id", "created_at", "updated_at",
                          "summary", "triage_level", "triage_rank", "triage_reason"}));
    QCOMPARE(columnsOf(*db, "session_activity"),
             (QStringList{"session_id", "last_seq", "message_count", "activity_json", "token_count", "tokens_json"}));
    // The words table and from are SQL keywords and need quotes. The result reads as referenced
    // table, own column and delete rule: deleting a chat is declared to delete its activity row
    // too.
    QCOMPARE(column(*db, QStringLiteral("SELECT \"table\" || '.' || \"from\" || '->' || \"on_delete\" AS fk FROM pragma_foreign_key_list('session_activity');"), "fk"),
             QStringList{QStringLiteral("session.session_id->CASCADE")});
}

void TestMetadataFile::reopeningFindsEverything()
{
    DatabaseFile file;
    Session s = chat("S1");
    s.diffStat = DiffStat{2, 5, 1};
    // Sequence 4 and 2 messages, both on one day, then 900 tokens on the same day. Unix second
    // 86400 is the start of 2 January 1970.
    const ActivityCacheEntry entry{4, 2, {{Timestamp::fromUnixSeconds(86400), 2}}, 900, {{Timestamp::fromUnixSeconds(86400), 900}}};
    {
        // This store is gone at the end of the block, so what the next one returns can only come
        // from the file.
        SQLiteMetadataStore store(file.path());
        await(store.saveProject(project("P1", "App")));
        await(store.saveSession(s));
        await(store.saveActivityCache(s.id(), entry));
        await(store.saveApproval(request("A1")));
        await(store.saveTodo(todo("T1")));
    }
    SQLiteMetadataStore store(file.path());
    // The migrations were recorded at the first opening, so the second has none left to run.
    QVERIFY(store.appliedMigrations().isEmpty());
    QCOMPARE(await(store.loadProjects()), QList<Project>{project("P1", "App")});
    QCOMPARE(await(store.loadAllSessions()), QList<Session>{s});
    QCOMPARE(await(store.loadActivityCache()).value(s.id()), entry);
    QCOMPARE(await(store.pendingApprovals(s.id())), QList<ApprovalRequest>{request("A1")});
    QCOMPARE(await(store.loadTodos()), QList<Todo>{todo("T1")});
    // Looks at the stored text itself: the keys are sorted and the slash is not escaped, although
    // the request was built with b first.
    QCOMPARE(file.raw()->queryText(QStringLiteral("SELECT input FROM approval;")), std::optional(QStringLiteral(R"({"a":"x/y","b":1})")));
}

void TestMetadataFile::oldDatabaseMigrates_data()
{
    // The number of migrations the old database already has. The SQL in fill is written for
    // exactly that layout.
    QTest::addColumn<int>("applied");
    QTest::addColumn<QStringList>("fill");
    // The inserts name no columns, so their values must match the tables of v1 one for one.
    QTest::newRow("first release") << 1 << QStringList{
        "INSERT INTO project VALUES ('P1', 'App', '/src/app', 'main', 'grok', NULL, NULL, 'block', '2023-03-08 20:26:40.000');",
        "INSERT INTO session VALUES ('S1', 'P1', 'codex', NULL, 'Chat', 'running', NULL, NULL, NULL, NULL, 0, '/t.jsonl', "
        "NULL, 2, 5, 1, NULL, NULL, '2023-03-08 20:26:40.000', '2023-03-08 20:26:40.000');"};
    // Stops after v19, when projects had no tovrix_config and the session_activity table did not
    // exist yet.
    QTest::newRow("before the trunk") << 19 << QStringList{
        "INSERT INTO project (id, name, root_path, default_branch, default_backend, setup_policy, created_at, sandbox_config) "
        "VALUES ('P1', 'App', '/src/app', 'main', 'grok', 'block', '2023-03-08 20:26:40.000', NULL);",
        "INSERT INTO session (id, project_id, backend, title, status, last_seq, transcript_path, diff_files, diff_added, "
        "diff_removed, created_at, updated_at) VALUES ('S1', 'P1', 'codex', 'Chat', 'running', 0, '/t.jsonl', 2, 5, 1, "
        "'2023-03-08 20:26:40.000', '2023-03-08 20:26:40.000');"};
    // After v21 the activity table is there but has no token columns. Its one row, with two
    // messages on a single day, must be gone after the migration.
    QTest::newRow("before token counts") << 21 << QStringList{
        "INSERT INTO project (id, name, root_path, default_branch, default_backend, created_at) "
        "VALUES ('P1', 'App', '/src/app', 'main', 'grok', '2023-03-08 20:26:40.000');",
        "INSERT INTO session (id, project_id, backend, title, status, last_seq, transcript_path, diff_files, diff_added, "
        "diff_removed, created_at, updated_at) VALUES ('S1', 'P1', 'codex', 'Chat', 'running', 0, '/t.jsonl', 2, 5, 1, "
        "'2023-03-08 20:26:40.000', '2023-03-08 20:26:40.000');",
        "INSERT INTO session_activity VALUES ('S1', 3, 2, '{\"86400\":2}');"};
}

// A database written by an older release gets only the migrations it lacks; its rows stay and
// the cached activity (which lacks token counts) is emptied.
void TestMetadataFile::oldDatabaseMigrates()
{
    QFETCH(int, applied);
    QFETCH(QStringList, fill);
    DatabaseFile file;
    {
        // The raw connection opens the file before any store does, so the folder has to be made
        // here.
        QDir().mkpath(QFileInfo(file.path()).absolutePath());
        auto db = file.raw();
        // Limiting the migration to the first few produces the older layout with the same code
        // that the store uses, and the returned list confirms how far it went.
        QCOMPARE(MetadataSchema::migrate(*db, applied), kMigrations.mid(0, applied));
        for (const QString &sql : std::as_const(fill))
            db->execute(sql);
    }
    SQLiteMetadataStore store(file.path());
    // With 19 applied, the opening must run v20, v21 and v22 and no others.
    QCOMPARE(store.appliedMigrations(), kMigrations.mid(applied));

    Project expectedProject = project("P1", "App");
    // The stored rows name grok, while the builder leaves the default backend absent.
    expectedProject.defaultBackend = BackendID::grok;
    QCOMPARE(await(store.loadProjects()), QList<Project>{expectedProject});
    Session expectedChat = chat("S1");
    expectedChat.diffStat = DiffStat{2, 5, 1};
    QCOMPARE(await(store.loadAllSessions()), QList<Session>{expectedChat});
    // In the last row this shows that the old entry was dropped. In the other two the table was
    // only created by this opening.
    QVERIFY(await(store.loadActivityCache()).isEmpty());
    auto db = file.raw();
    // SQLite reports a default as SQL text, so the number appears as 0 and the text default keeps
    // its quotes.
    QCOMPARE(column(*db, QStringLiteral("SELECT dflt_value FROM pragma_table_info('session_activity') WHERE name IN ('token_count', 'tokens_json') ORDER BY cid;"), "dflt_value"),
             (QStringList{"0", "'{}'"}));
}

// A migration that fails (its column already there without its record) rolls back alone;
// nothing after it runs, and the next opening tries it again.
void TestMetadataFile::failedMigrationResumes()
{
    DatabaseFile file;
    QDir().mkpath(QFileInfo(file.path()).absolutePath());
    {
        // Builds the state in which v20 must fail: 19 migrations are recorded, but the column that
        // v20 adds is already there.
        auto db = file.raw();
        (void)MetadataSchema::migrate(*db, 19);
        db->execute(QStringLiteral("ALTER TABLE project ADD COLUMN tovrix_config TEXT;"));
    }
    // The second round must fail in the same way, which shows that the first neither recorded the
    // migration nor left something half done.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            SQLiteMetadataStore store(file.path());
            // Reached only if the constructor did not throw. QFAIL then leaves the test at once.
            QFAIL("opening succeeded");
        } catch (const SQLiteError &e) {
            QVERIFY2(e.description().contains(QLatin1String("duplicate column")), qPrintable(e.description()));
        }
        auto db = file.raw();
        // The record still ends at v19, and the missing session_activity table shows that v21 was
        // not tried after v20 had failed.
        QCOMPARE(MetadataSchema::recorded(*db), kMigrations.mid(0, 19));
        QVERIFY(!db->queryText(QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'session_activity';")));
    }
    // With the extra column gone v20 can add it itself, so the next opening runs the three
    // outstanding migrations.
    file.execute(QStringLiteral("ALTER TABLE project DROP COLUMN tovrix_config;"));
    SQLiteMetadataStore store(file.path());
    QCOMPARE(store.appliedMigrations(), kMigrations.mid(19));
}

void TestMetadataFile::storedFallbacks_data()
{
    QTest::addColumn<QString>("damage"); // SQL applied to the stored rows
    // Selects the branch in storedFallbacks that turns the loaded value into text. A name without
    // a branch there leaves the text empty and the row fails.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");
    // Stored names are matched by case, so Codex is unknown. A chat must have a backend and falls
    // back to claudeCode, whereas a project's default backend is optional and becomes absent.
    QTest::newRow("unknown chat backend") << "UPDATE session SET backend = 'Codex'" << "backend" << "claudeCode";
    QTest::newRow("unknown status") << "UPDATE session SET status = 'paused'" << "status" << "idle";
    QTest::newRow("unknown disposition") << "UPDATE session SET last_turn_disposition = 'done'" << "disposition" << "absent";
    // A negative sequence is read as 0 instead of making the row unreadable.
    QTest::newRow("negative sequence") << "UPDATE session SET last_seq = -5" << "lastSeq" << "0";
    // The file count decides whether there is a diff at all: without it the 7 added lines are
    // ignored. With 3 files and no line counts, the next row expects 3/0/0.
    QTest::newRow("no file count") << "UPDATE session SET diff_files = NULL, diff_added = 7" << "diffStat" << "absent";
    QTest::newRow("file count only") << "UPDATE session SET diff_files = 3, diff_added = NULL, diff_removed = NULL" << "diffStat" << "3/0/0";
    QTest::newRow("flag other than 1") << "UPDATE session SET favorite = 7" << "favorite" << "true";
    QTest::newRow("unknown default backend") << "UPDATE project SET default_backend = 'Codex'" << "defaultBackend" << "absent";
    // The project was saved with warn, so block here is a real fallback for the unknown spelling
    // and not the old value.
    QTest::newRow("setup policy case") << "UPDATE project SET setup_policy = 'Warn'" << "setupPolicy" << "block";
    QTest::newRow("setup policy warn") << "UPDATE project SET setup_policy = 'warn'" << "setupPolicy" << "warn";
    // An object without members is valid and takes the defaults: switched off, 900 seconds idle
    // time and both permissions false. Text that is not such an object gives no sandbox at all.
    QTest::newRow("empty sandbox object") << "UPDATE project SET sandbox_config = '{}'" << "sandbox" << "off/900/false/false";
    QTest::newRow("sandbox not JSON") << "UPDATE project SET sandbox_config = 'enabled'" << "sandbox" << "absent";
    QTest::newRow("sandbox of another shape") << "UPDATE project SET sandbox_config = '[true]'" << "sandbox" << "absent";
    // A single member of the wrong type discards the whole setting, so it is not filled up with
    // defaults.
    QTest::newRow("sandbox wrong value type") << "UPDATE project SET sandbox_config = '{\"enabled\":\"yes\"}'" << "sandbox" << "absent";
    QTest::newRow("tovrix not JSON") << "UPDATE project SET tovrix_config = '{'" << "tovrix" << "absent";
    QTest::newRow("risk case") << "UPDATE approval SET risk = 'readonly'" << "risk" << "unknown";
    QTest::newRow("input not JSON") << "UPDATE approval SET input = '{command'" << "input" << "null";
    QTest::newRow("input null") << "UPDATE approval SET input = 'null'" << "input" << "null";
    QTest::newRow("unknown to-do status") << "UPDATE todo SET status = 'archived'" << "todoStatus" << "open";
    // Just the level is lost. The rank 2 and the reason are read independently and stay.
    QTest::newRow("unknown triage level") << "UPDATE todo SET triage_level = 'urgent'" << "triage" << "absent/2/because";
    // The sequence becomes 0 and the days are kept. The next row shows the reverse: an array in
    // place of the object gives no days, but sequence 3 stays.
    QTest::newRow("negative activity sequence") << "UPDATE session_activity SET last_seq = -5" << "activity" << "0/days";
    QTest::newRow("by-day text an array") << "UPDATE session_activity SET activity_json = '[]', last_seq = 3" << "activity" << "3/[]";
}

// Saves one record of each kind, damages a column through another connection and loads everything
// again. One field, picked by the row, is turned into text and compared.
void TestMetadataFile::storedFallbacks()
{
    QFETCH(QString, damage);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    DatabaseFile file;
    SQLiteMetadataStore store(file.path());
    Session s = chat("S1");
    // Values such as completed, 9 and 1/1/1 differ from the fallbacks expected for these fields,
    // so a load that missed the damage would not pass by chance.
    s.lastTurnDisposition = TurnDisposition::completed;
    s.lastSeq = 9;
    s.diffStat = DiffStat{1, 1, 1};
    Project p = project("P1", "App");
    p.defaultBackend = BackendID::codex;
    p.setupPolicy = SetupPolicy::warn;
    p.sandbox = ProjectSandbox{true, std::nullopt, 10, true, true};
    p.tovrix = ProjectTovrix{};
    await(store.saveProject(p));
    await(store.saveSession(s));
    await(store.saveActivityCache(s.id(), ActivityCacheEntry{9, 1, {{Timestamp::fromUnixSeconds(0), 1}}, 0, {}}));
    await(store.saveApproval(request("A1")));
    await(store.saveTodo(todo("T1")));
    // The store stays open and has to see the change, so its loads must come from the database and
    // not from remembered objects. The updates need no WHERE, as the tables involved have one row.
    file.execute(damage);

    const Project lp = await(store.loadProjects()).value(0, p);
    const Session ls = await(store.loadAllSessions()).value(0, s);
    const ApprovalRequest la = await(store.pendingApprovals(s.id())).value(0);
    const Todo lt = await(store.loadTodos()).value(0);
    const ActivityCacheEntry le = await(store.loadActivityCache()).value(s.id());
    // Stays empty if no branch below knows the field, which matches none of the expected texts.
    QString actual;
    if (field == QLatin1String("backend")) actual = toRawValue(ls.backend());
    else if (field == QLatin1String("status")) actual = toRawValue(ls.status);
    else if (field == QLatin1String("disposition")) actual = ls.lastTurnDisposition ? toRawValue(*ls.lastTurnDisposition) : QStringLiteral("absent");
    else if (field == QLatin1String("lastSeq")) actual = QString::number(ls.lastSeq);
    else if (field == QLatin1String("diffStat"))
        actual = ls.diffStat ? QStringLiteral("%1/%2/%3").arg(ls.diffStat->filesChanged).arg(ls.diffStat->added).arg(ls.diffStat->removed) : QStringLiteral("absent");
    else if (field == QLatin1String("favorite")) actual = ls.favorite ? QStringLiteral("true") : QStringLiteral("false");
    else if (field == QLatin1String("defaultBackend")) actual = lp.defaultBackend ? toRawValue(*lp.defaultBackend) : QStringLiteral("absent");
    else if (field == QLatin1String("setupPolicy")) actual = toRawValue(lp.setupPolicy);
    else if (field == QLatin1String("sandbox"))
        actual = lp.sandbox ? QStringLiteral("%1/%2/%3/%4").arg(lp.sandbox->enabled ? "on" : "off").arg(lp.sandbox->idleTimeoutSeconds)
                                  .arg(lp.sandbox->allowHostExec ? "true" : "false").arg(lp.sandbox->perSessionContainers ? "true" : "false")
                            : QStringLiteral("absent");
    else if (field == QLatin1String("tovrix")) actual = lp.tovrix ? QStringLiteral("present") : QStringLiteral("absent");
    else if (field == QLatin1String("risk")) actual = toRawValue(la.risk);
    else if (field == QLatin1String("input")) actual = la.input.isNull() ? QStringLiteral("null") : la.input.canonicalString();
    else if (field == QLatin1String("todoStatus")) actual = toRawValue(lt.status);
    else if (field == QLatin1String("triage"))
        actual = QStringLiteral("%1/%2/%3").arg(lt.triageLevel ? toRawValue(*lt.triageLevel) : QStringLiteral("absent"))
                     .arg(lt.triageRank.value_or(-1)).arg(lt.triageReason.value_or(QString()));
    else if (field == QLatin1String("activity"))
        actual = QStringLiteral("%1/%2").arg(le.lastSeq).arg(le.activityByDay.empty() ? QStringLiteral("[]") : QStringLiteral("days"));
    QCOMPARE(actual, expected);
}

// One damaged row must not hide the others: it is left out and logged with its id, while a
// chat asked for by id reports the damage.
void TestMetadataFile::unreadableRowsAreSkipped()
{
    DatabaseFile file;
    SQLiteMetadataStore store(file.path());
    await(store.saveProject(project("P-good", "Good")));
    await(store.saveProject(project("P-bad", "Bad")));
    // Three chats: one stays intact, one will get an impossible date and one will get text in a
    // number column.
    await(store.saveSession(chat("S-good", 2.0)));
    await(store.saveSession(chat("S-bad", 1.0)));
    await(store.saveSession(chat("S-text", 3.0)));
    await(store.saveApproval(request("A-good")));
    await(store.saveApproval(request("A-bad")));
    await(store.saveTodo(todo("T-good")));
    await(store.saveTodo(todo("T-bad")));
    await(store.saveActivityCache(SessionID(QStringLiteral("S-good")), ActivityCacheEntry{}));
    await(store.saveActivityCache(SessionID(QStringLiteral("S-bad")), ActivityCacheEntry{}));
    // SQLite stores text in a number column if it cannot convert it, so words like many and two
    // really arrive at the reader. Month 13 has the right shape but is no date.
    file.execute(QStringLiteral(
        "UPDATE project SET created_at = 'yesterday' WHERE id = 'P-bad';"
        "UPDATE session SET updated_at = '2024-13-01 00:00:00.000' WHERE id = 'S-bad';"
        "UPDATE session SET last_seq = 'many' WHERE id = 'S-text';"
        "UPDATE approval SET created_at = '' WHERE id = 'A-bad';"
        "UPDATE todo SET updated_at = 'soon' WHERE id = 'T-bad';"
        "UPDATE session_activity SET message_count = 'two' WHERE session_id = 'S-bad';"));

    // Has to be announced before the load that logs it. Qt Test fails the test if an announced
    // message does not arrive, so this also checks that the row is reported. The blank after the
    // ID makes sure that the ID ends there.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipping unreadable project P-bad ")));
    QCOMPARE(await(store.loadProjects()), QList<Project>{project("P-good", "Good")});
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipping unreadable chat S-text ")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipping unreadable chat S-bad ")));
    QCOMPARE(await(store.loadAllSessions()), QList<Session>{chat("S-good", 2.0)});
    // An announcement is used up by one message, so the second way of loading chats needs its own
    // pair.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipping unreadable chat S-text ")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipping unreadable chat S-bad ")));
    QCOMPARE(await(store.loadSessions(ProjectID(QStringLiteral("P1")))).size(), 1);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipping unreadable approval request A-bad ")));
    QCOMPARE(await(store.pendingApprovals(SessionID(QStringLiteral("S1")))), QList<ApprovalRequest>{request("A-good")});
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipping unreadable to-do T-bad ")));
    QCOMPARE(await(store.loadTodos()), QList<Todo>{todo("T-good")});
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("skipping unreadable activity entry S-bad ")));
    // The entry whose message count is text is left out whole, not returned with a zero count.
    QCOMPARE(await(store.loadActivityCache()).keys(), QList<SessionID>{SessionID(QStringLiteral("S-good"))});

    // Asked for by ID, there is no other row to protect, so the damage is thrown as a
    // DecodingError instead of being logged and skipped.
    QVERIFY_THROWS_EXCEPTION(DecodingError, await(store.loadSession(SessionID(QStringLiteral("S-bad")))));
    QCOMPARE(await(store.loadSession(SessionID(QStringLiteral("S-good")))), std::optional(chat("S-good", 2.0)));
}

// Holds a write transaction open on another connection and loads through the store meanwhile. In
// WAL mode a reader sees the last committed state and needs no lock from the writer.
void TestMetadataFile::readDoesNotWaitForWriter()
{
    DatabaseFile file;
    SQLiteMetadataStore store(file.path());
    await(store.saveProject(project("P1", "Committed")));
    auto other = file.raw();
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take it only at the first write.
    other->execute(QStringLiteral("BEGIN IMMEDIATE;"));
    // Names just the columns that have to be given, the others getting their defaults. The row
    // must still be readable, as the count after the commit includes it.
    other->execute(QStringLiteral("INSERT INTO project (id, name, root_path, default_branch, created_at) "
                                  "VALUES ('P2', 'Uncommitted', '/x', 'main', '2024-01-01 00:00:00.000');"));
    // Answered while the other transaction is still open: the read did not wait for it.
    QCOMPARE(await(store.loadProjects()), QList<Project>{project("P1", "Committed")});
    other->execute(QStringLiteral("COMMIT;"));
    // The same store sees the new row as soon as it is committed, so the earlier load left no old
    // snapshot in use.
    QCOMPARE(await(store.loadProjects()).size(), 2);
}

// A write that meets another connection's write waits for it instead of failing, and loads
// issued meanwhile do not queue behind it.
void TestMetadataFile::writerWaitsForOtherWriter()
{
    DatabaseFile file;
    SQLiteMetadataStore store(file.path());
    await(store.saveProject(project("P0", "First")));
    auto other = file.raw();
    // This transaction writes nothing: the lock alone is what the save has to wait for.
    other->execute(QStringLiteral("BEGIN IMMEDIATE;"));
    // Started but not awaited. Awaiting it here would wait for a lock which the test itself gives
    // up further down.
    auto save = store.saveProject(project("P1", "Second"));
    // The load is answered while the save still waits for the lock (a save that gave up at once
    // would be ready, with its error).
    QCOMPARE(await(store.loadProjects()).size(), 1);
    // Checked after a complete load, so the save had time to fail or finish if it had not been
    // waiting.
    QVERIFY(!save.isReady());
    // Gives up the write lock, after which the waiting save can go through.
    other->execute(QStringLiteral("COMMIT;"));
    await(std::move(save));
    QCOMPARE(await(store.loadProjects()).size(), 2);
}

// Uses one store from four threads and the main thread at once. The threads save and load in turn,
// and afterwards 4 times 20, that is 80 to-dos must be there.
void TestMetadataFile::callsFromManyThreads()
{
    DatabaseFile file;
    SQLiteMetadataStore store(file.path());
    constexpr int kThreads = 4;
    constexpr int kTodos = 20;
    // Counted from several threads, hence atomic. The value is compared after the threads have
    // ended.
    std::atomic<int> failures{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. Store and
        // counter are captured by reference, so the threads must be waited for before the two go
        // out of scope.
        threads.emplace_back(QThread::create([&store, &failures, t] {
            // An exception leaving the thread's function would end the whole program, so it is
            // caught and counted here.
            try {
                for (int i = 0; i < kTodos; ++i) {
                    Todo item = todo("x");
                    item.id = TodoID(QStringLiteral("T%1-%2").arg(t).arg(i));
                    // Gives every to-do a time of its own: thread 3 ends at 3019 and thread 0
                    // starts at 0. The order checked at the end depends on this.
                    item.updatedAt = Timestamp(1000.0 * t + i);
                    await(store.saveTodo(item));
                    (void)await(store.loadTodos());
                }
            } catch (...) {
                ++failures;
            }
        }));
        threads.back()->start();
    }
    // Loads from the main thread while the others are still writing. The results are not compared
    // because the number of rows changes all the time.
    for (int i = 0; i < 10; ++i)
        (void)await(store.loadTodos());
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));
    QCOMPARE(failures.load(), 0);
    const QList<Todo> all = await(store.loadTodos());
    QCOMPARE(all.size(), kThreads * kTodos);
    // The list comes newest first, so it starts with time 3019 and ends with time 0.
    QCOMPARE(all.first().id, TodoID(QStringLiteral("T3-19")));
    QCOMPARE(all.last().id, TodoID(QStringLiteral("T0-0")));
}

void TestMetadataFile::writesApplyInOrder()
{
    DatabaseFile file;
    SQLiteMetadataStore store(file.path());
    std::vector<QCoro::Task<void>> saves;
    // Twenty saves of the same project are started without waiting for one another. If they could
    // overtake each other, an earlier name might be stored last.
    for (int i = 0; i < 20; ++i)
        saves.push_back(store.saveProject(project("P1", QStringLiteral("Name %1").arg(i).toLatin1().constData())));
    for (auto &save : saves)
        await(std::move(save));
    // The name from the last call must win. An empty result would give the name x and fail as
    // well.
    QCOMPARE(await(store.loadProjects()).value(0, project("x", "x")).name, QStringLiteral("Name 19"));
}

// With the data folder on a file system that fills up: a write that does not fit fails, every
// write acknowledged before it is kept (also after a reopen, in a database that checks out),
// and writes succeed again once there is room.
void TestMetadataFile::fullDiskKeepsWhatWasWritten()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    // Declared before the unmount guard, so it is destroyed after it: the file system is detached
    // first, then the folder is removed.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString disk = dir.filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(disk));
    // Two mebibytes are enough for the schema and a good number of rows, yet are filled quickly.
    // Where mounting is not permitted even for root, the test is skipped.
    if (::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=2m") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs here: ") + QString::fromLocal8Bit(strerror(errno))));
    // Runs on every way out of the test, failed checks included. MNT_DETACH takes the mount out of
    // the folder tree even if a file on it is still open.
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH); });
    const QString path = disk + QStringLiteral("/data/kelvane.sqlite");
    // Room handed back later.
    QFile reserve(disk + QStringLiteral("/reserve"));
    QVERIFY(reserve.open(QIODevice::WriteOnly));
    // Takes 512 KiB out of the 2 MiB. Deleting this file later makes room again without touching
    // the database.
    QCOMPARE(reserve.write(QByteArray(512 * 1024, 'r')), qint64(512 * 1024));
    reserve.close();

    // Makes each row about 3000 bytes. The 2000 rows allowed below would need some 6 MB, so the
    // disk must fill up before the loop runs out.
    const QString padding(3000, QLatin1Char('n'));
    QStringList acknowledged;
    {
        SQLiteMetadataStore store(path);
        std::optional<int> refused;
        for (int i = 0; i < 2000 && !refused; ++i) {
            // Numbers from 10000 on all have five digits, so sorting them as text keeps the order
            // in which they were saved, and 20000 goes to the end.
            const QByteArray id = QByteArray::number(10000 + i);
            try {
                await(store.saveProject(project(id.constData(), qPrintable(padding + QString::number(i)))));
                // Reached only when the save did not throw, so the refused ID is not in the list.
                acknowledged << QString::fromLatin1(id);
            } catch (const SQLiteError &e) {
                // Ends the loop at the first refusal, and the code is compared afterwards to make
                // sure that it was a full disk and not some other error.
                refused = e.resultCode();
            }
        }
        QCOMPARE(refused, std::optional<int>(SQLITE_FULL));
        // Guards against a file system so small that nearly nothing was written, in which case the
        // comparison below would prove little.
        QVERIFY(acknowledged.size() > 10);
        QStringList stored;
        for (const Project &p : await(store.loadProjects()))
            stored << p.id().rawValue();
        // Rows are not loaded in order of their ID, while the acknowledged list is ordered that
        // way by construction.
        stored.sort();
        QCOMPARE(stored, acknowledged);

        // Once there is room, the same store has to write again without being reopened.
        QVERIFY(QFile::remove(reserve.fileName()));
        await(store.saveProject(project("20000", "after")));
        acknowledged << QStringLiteral("20000");
    }
    // The first store was closed at the end of the block, so this one starts from what is on the
    // disk.
    SQLiteMetadataStore reopened(path);
    QStringList stored;
    for (const Project &p : await(reopened.loadProjects()))
        stored << p.id().rawValue();
    stored.sort();
    QCOMPARE(stored, acknowledged);
    // SQLite answers this check with the single word ok if it finds no damage in the file.
    QCOMPARE(SQLiteConnection::openFile(path)->queryText(QStringLiteral("PRAGMA integrity_check;")),
             std::optional<QString>(QStringLiteral("ok")));
}

// Runs with a plain core application, which has the event loop for the awaits but needs no
// display.
QTEST_GUILESS_MAIN(TestMetadataFile)
#include "tst_metadatafile.moc"
