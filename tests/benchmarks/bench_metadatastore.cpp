// Saving 10,000 chats and 100,000 approval requests through the metadata store on a file, beside
// the raw sqlite3 API doing the same upserts on the same schema in one transaction. Awaited saves
// are also set beside the raw API committing every row on its own: each awaited save is one
// commit, so that is as fast as they can go.
//
//   build/tests/bench_metadatastore --benchmark_counters_tabular=true

#include "Await.h"

#include "Metadata/SQLiteMetadataStore.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QCoro/QCoroTask>

#include <stdexcept>
#include <vector>

using namespace kelvane;

namespace {

// 10,000 chats with 10 approvals each make 100,000 approvals, so each run saves 110,000 records.
constexpr int kChats = 10000;
constexpr int kApprovalsPerChat = 10;

// Every field is derived from i, so the store and the raw API write the same rows on every run. i
// % 20 spreads the chats over 20 projects, 500 chats to each; chat 45 belongs to P-5.
Session chat(int i)
{
    Session s(SessionID(QStringLiteral("S-%1").arg(i)), ProjectID(QStringLiteral("P-%1").arg(i % 20)),
              BackendID::claudeCode, Timestamp(700000000.0 + i));
    s.title = QStringLiteral("Fix the transcript reader %1").arg(i);
    s.status = SessionStatus::running;
    s.worktreePath = QStringLiteral("/home/dev/.kelvane/worktrees/%1").arg(i);
    s.branch = QStringLiteral("kelvane/chat-%1").arg(i);
    s.model = QStringLiteral("claude-sonnet-4-5");
    // Widened to quint64 before the multiplication, so the product is not computed as an int. Chat
    // 9999 gets 99990.
    s.lastSeq = quint64(i) * 10;
    s.transcriptPath = QStringLiteral("/home/dev/.kelvane/transcripts/S-%1/transcript.jsonl").arg(i);
    s.updatedAt = Timestamp(700000100.0 + i);
    return s;
}

// The id joins both indexes, so no two approvals share one, and sessionID repeats the "S-%1" form
// that chat() uses, so each approval points at a chat that exists. resolved_at and the decision
// stay unset, as for a request still waiting.
ApprovalRequest approval(int chatIndex, int j)
{
    ApprovalRequest r;
    r.id = ApprovalID(QStringLiteral("A-%1-%2").arg(chatIndex).arg(j));
    r.sessionID = SessionID(QStringLiteral("S-%1").arg(chatIndex));
    r.toolCallID = QStringLiteral("toolu_%1_%2").arg(chatIndex).arg(j);
    r.toolName = QStringLiteral("Bash");
    r.title = QStringLiteral("Run cmake --build build");
    r.risk = Risk::write;
    r.input = JSONValue::object({{QStringLiteral("command"), "cmake --build build -j3"},
                                 {QStringLiteral("description"), "Build the project"}});
    // Ten steps per chat plus j keeps the times distinct and rising across chats as long as j
    // stays below 10: chat 3, approval 4 gives 700000234.
    r.createdAt = Timestamp(700000200.0 + chatIndex * 10 + j);
    return r;
}

// Approvals lie in chat order, so approval j of chat i is at index i * kApprovalsPerChat + j;
// approval 4 of chat 3 is at 34.
struct Rows
{
    std::vector<Session> chats;
    std::vector<ApprovalRequest> approvals;
};

const Rows &rows()
{
    // Built on the first call and kept until the program ends. Later calls return the same
    // vectors, so the references that the save loops take into them stay valid across suspensions.
    static const Rows all = [] {
        Rows r;
        for (int i = 0; i < kChats; ++i) {
            r.chats.push_back(chat(i));
            for (int j = 0; j < kApprovalsPerChat; ++j)
                r.approvals.push_back(approval(i, j));
        }
        return r;
    }();
    return all;
}

// ---- through the store ----

// Each save awaited before the next, as one caller does.
QCoro::Task<void> saveInTurn(SQLiteMetadataStore *store)
{
    for (const Session &s : rows().chats) {
        // The task is held in a named local, so it lives in the coroutine's frame until the await
        // below is over. The next save is not requested before this one has finished.
        auto saving = store->saveSession(s);
        co_await saving;
    }
    // Approvals come after all chats because each one names its chat in session_id, and that row
    // has to be there first.
    for (const ApprovalRequest &a : rows().approvals) {
        auto saving = store->saveApproval(a);
        co_await saving;
    }
}

// Every save started at once, then all awaited, as many callers at the same time do.
QCoro::Task<void> saveTogether(SQLiteMetadataStore *store)
{
    // A QCoro task starts running when its function is called, not when it is awaited. Filling
    // this vector therefore puts all the saves under way, and the vector keeps the task objects
    // alive until the last loop has waited for each.
    std::vector<QCoro::Task<void>> saves;
    saves.reserve(rows().chats.size() + rows().approvals.size());
    for (const Session &s : rows().chats)
        saves.push_back(store->saveSession(s));
    for (const ApprovalRequest &a : rows().approvals)
        saves.push_back(store->saveApproval(a));
    // Taken by reference, as tasks can be moved but not copied. A save that has already finished
    // is passed without a wait, so the order of this loop does not slow the others.
    for (QCoro::Task<void> &save : saves)
        co_await save;
}

// Opening the store happens before the clock starts, and closing it happens after the result has
// been computed, so neither is part of the figure. What is measured runs from the first save until
// the last awaited one is done.
double storeSeconds(const QString &path, bool together)
{
    SQLiteMetadataStore store(path);
    QElapsedTimer clock;
    clock.start();
    test::await(together ? saveTogether(&store) : saveInTurn(&store));
    return double(clock.nsecsElapsed()) / 1e9;
}

// ---- the raw API ----

void check(sqlite3 *db, int rc)
{
    // SQLITE_DONE and SQLITE_ROW are the two successful results of sqlite3_step, so they pass
    // along with SQLITE_OK. The message belongs to the latest failed call on this connection, so
    // check() has to come before any other call on db.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

void exec(sqlite3 *db, const char *sql)
{
    check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

sqlite3_stmt *prepare(sqlite3 *db, const QByteArray &sql)
{
    sqlite3_stmt *statement = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused many times, here
    // for up to 100,000 rows. The caller owns the statement and has to finalize it.
    check(db, sqlite3_prepare_v3(db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
    return statement;
}

void bindText(sqlite3_stmt *statement, int position, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    // SQLITE_TRANSIENT makes SQLite take its own copy during the call. It is needed because utf8
    // is destroyed on return, well before the statement is stepped. The length is in bytes, not
    // characters.
    sqlite3_bind_text(statement, position, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

void bindText(sqlite3_stmt *statement, int position, const std::optional<QString> &value)
{
    if (value)
        bindText(statement, position, *value);
    else
        sqlite3_bind_null(statement, position);
}

void step(sqlite3 *db, sqlite3_stmt *statement)
{
    // The result is checked first, while the connection still holds the message of this step. The
    // reset then makes the statement ready for new bindings, which SQLite refuses on a statement
    // that has been stepped and not reset. A reset keeps the old values, so clearing them sets
    // every parameter back to NULL.
    check(db, sqlite3_step(statement));
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

// The same upserts the store writes: every column, the other columns updated on a second save.
const QByteArray kSessionUpsert =
    "INSERT INTO session (id, project_id, backend, backend_session_id, title, status, worktree_path, branch, base_sha, "
    "parent_ref, root_ref, parent_session_id, model, effort, last_seq, transcript_path, native_transcript_path, "
    "diff_files, diff_added, diff_removed, ahead, behind, auto, auto_ship, ship_branch, favorite, archived, archived_at, "
    "unseen_completion, last_event_was_autoship, auto_ship_failed, auto_ship_conflict, summary, last_turn_disposition, "
    "last_user_message_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37) "
    "ON CONFLICT(id) DO UPDATE SET project_id = excluded.project_id, backend = excluded.backend, backend_session_id = "
    "excluded.backend_session_id, title = excluded.title, status = excluded.status, worktree_path = "
    "excluded.worktree_path, branch = excluded.branch, base_sha = excluded.base_sha, parent_ref = excluded.parent_ref, "
    "root_ref = excluded.root_ref, parent_session_id = excluded.parent_session_id, model = excluded.model, effort = "
    "excluded.effort, last_seq = excluded.last_seq, transcript_path = excluded.transcript_path, native_transcript_path "
    "= excluded.native_transcript_path, diff_files = excluded.diff_files, diff_added = excluded.diff_added, "
    "diff_removed = excluded.diff_removed, ahead = excluded.ahead, behind = excluded.behind, auto = excluded.auto, "
    "auto_ship = excluded.auto_ship, ship_branch = excluded.ship_branch, favorite = excluded.favorite, archived = "
    "excluded.archived, archived_at = excluded.archived_at, unseen_completion = excluded.unseen_completion, "
    "last_event_was_autoship = excluded.last_event_was_autoship, auto_ship_failed = excluded.auto_ship_failed, "
    "auto_ship_conflict = excluded.auto_ship_conflict, summary = excluded.summary, last_turn_disposition = "
    "excluded.last_turn_disposition, last_user_message_at = excluded.last_user_message_at, created_at = "
    "excluded.created_at, updated_at = excluded.updated_at;";

// Parameters 9 to 11, the resolution columns, are not bound by rawSeconds() and are written as
// NULL. "excluded" is the row that the insert tried to add, so a second save of an id would
// overwrite every other column.
const QByteArray kApprovalUpsert =
    "INSERT INTO approval (id, session_id, tool_call_id, tool_name, title, risk, input, created_at, resolved_at, "
    "decision, decided_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(id) DO UPDATE SET "
    "session_id = excluded.session_id, tool_call_id = excluded.tool_call_id, tool_name = excluded.tool_name, title = "
    "excluded.title, risk = excluded.risk, input = excluded.input, created_at = excluded.created_at, resolved_at = "
    "excluded.resolved_at, decision = excluded.decision, decided_by = excluded.decided_by;";

// With commitEachRow false, all 110,000 rows share one transaction; with true, each row has its
// own BEGIN and COMMIT. Binding and stepping are the same in both, so the difference is the cost
// of the transactions.
double rawSeconds(const QString &path, bool commitEachRow = false)
{
    { SQLiteMetadataStore schema(path); } // the same tables, then the store is gone
    sqlite3 *db = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so this relies on the store above having created the
    // file.
    check(db, sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr));
    // foreign_keys and synchronous apply to this connection alone, so they must be set here, and
    // foreign_keys has no effect inside a transaction. In WAL mode with NORMAL, a commit appends
    // to the log without waiting for a disk sync.
    exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA journal_mode = WAL;");
    QElapsedTimer clock;
    clock.start();
    sqlite3_stmt *session = prepare(db, kSessionUpsert);
    sqlite3_stmt *approvalStatement = prepare(db, kApprovalUpsert);
    // IMMEDIATE takes the write lock at the start of the transaction instead of at its first
    // write.
    const auto begin = [&] { exec(db, "BEGIN IMMEDIATE"); };
    const auto commit = [&] { exec(db, "COMMIT"); };
    if (!commitEachRow)
        begin();
    for (const Session &s : rows().chats) {
        if (commitEachRow)
            begin();
        // The positions are the ?n numbers of kSessionUpsert and must change with its column list:
        // 13 is model, 15 is last_seq, 36 and 37 are the two times. Columns skipped here, such as
        // base_sha at 9, go in as NULL.
        bindText(session, 1, s.id().rawValue());
        bindText(session, 2, s.projectID().rawValue());
        bindText(session, 3, toRawValue(s.backend()));
        bindText(session, 4, s.backendSessionID);
        bindText(session, 5, s.title);
        bindText(session, 6, toRawValue(s.status));
        bindText(session, 7, s.worktreePath);
        bindText(session, 8, s.branch);
        bindText(session, 13, s.model);
        sqlite3_bind_int64(session, 15, qint64(s.lastSeq));
        bindText(session, 16, s.transcriptPath);
        // The eight boolean columns, from auto at 23 to auto_ship_conflict at 32. Positions 25 and
        // 28 are left out because they are ship_branch and archived_at, which stay NULL.
        for (int flag : {23, 24, 26, 27, 29, 30, 31, 32})
            sqlite3_bind_int64(session, flag, 0);
        bindText(session, 36, s.createdAt().toDatabaseText());
        bindText(session, 37, s.updatedAt.toDatabaseText());
        step(db, session);
        if (commitEachRow)
            commit();
    }
    for (const ApprovalRequest &a : rows().approvals) {
        if (commitEachRow)
            begin();
        bindText(approvalStatement, 1, a.id.rawValue());
        bindText(approvalStatement, 2, a.sessionID.rawValue());
        bindText(approvalStatement, 3, a.toolCallID);
        bindText(approvalStatement, 4, a.toolName);
        bindText(approvalStatement, 5, a.title);
        bindText(approvalStatement, 6, toRawValue(a.risk));
        bindText(approvalStatement, 7, a.input.canonicalString());
        bindText(approvalStatement, 8, a.createdAt.toDatabaseText());
        step(db, approvalStatement);
        if (commitEachRow)
            commit();
    }
    if (!commitEachRow)
        commit();
    // Statements must be finalized before sqlite3_close, which otherwise refuses with SQLITE_BUSY.
    // This is still inside the measured time; the close is not.
    sqlite3_finalize(session);
    sqlite3_finalize(approvalStatement);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    sqlite3_close(db);
    return seconds;
}

// Both times are in seconds for the same records, so the percentage of speed is the inverse ratio
// of the times. With ours at 2 s and the reference at 1 s, the rates are 55,000 and 110,000 per
// second, and the percentage is 50.
void report(benchmark::State &state, double ours, double reference)
{
    const double records = double(rows().chats.size() + rows().approvals.size());
    state.counters["records"] = records;
    state.counters["ours_per_s"] = records / ours;
    state.counters["raw_sqlite3_per_s"] = records / reference;
    state.counters["ours_pct_of_raw"] = 100.0 * reference / ours;
}

void BM_SavesAwaitedInTurn(benchmark::State &state)
{
    double ours = 0;
    double reference = 0;
    double commitPerRow = 0;
    for (auto _ : state) {
        // A new folder for each iteration, with a separate file per variant, so every run inserts
        // into empty tables and no upsert meets an existing id.
        QTemporaryDir dir;
        reference = rawSeconds(dir.filePath(QStringLiteral("raw.sqlite")));
        commitPerRow = rawSeconds(dir.filePath(QStringLiteral("raw-each.sqlite")), true);
        ours = storeSeconds(dir.filePath(QStringLiteral("store.sqlite")), false);
        // Hands the store's seconds to the library as the iteration's time, so the raw runs beside
        // it do not count towards the reported time.
        state.SetIterationTime(ours);
    }
    report(state, ours, reference);
    const double records = double(rows().chats.size() + rows().approvals.size());
    state.counters["raw_commit_per_row_per_s"] = records / commitPerRow;
    // Above 100 when the store beats one raw commit per row: 3 s for the raw run and 4 s for ours
    // gives 75.
    state.counters["ours_pct_of_commit_per_row"] = 100.0 * commitPerRow / ours;
}

void BM_SavesStartedTogether(benchmark::State &state)
{
    double ours = 0;
    double reference = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        reference = rawSeconds(dir.filePath(QStringLiteral("raw.sqlite")));
        ours = storeSeconds(dir.filePath(QStringLiteral("store.sqlite")), true);
        state.SetIterationTime(ours);
    }
    report(state, ours, reference);
}

// The time comes from SetIterationTime, which UseManualTime requires. One iteration is fixed
// because each already writes every record several times.
BENCHMARK(BM_SavesAwaitedInTurn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_SavesStartedTogether)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
