/*
 * Keeps projects, chats, approvals, to-dos and activity counts in one SQLite database behind
 * coroutine methods. A save first turns its record into column values on the calling side, then
 * queues a change that the single writer thread applies, with changes that waited together sharing
 * one transaction. Loads from a file run in parallel on a small thread pool, each borrowing a
 * reader connection, while an in-memory store sends its reads to the writer thread as well. The
 * constructor opens, configures and migrates the database before any work can start, and the
 * destructor lets running work finish before the reader connections close.
 */
#include "SQLiteMetadataStore.h"

#include "Base/KelvaneLog.h"
#include "Coding/JSONCoding.h"
#include "Metadata/MetadataSchema.h"
#include "Metadata/SQLiteConnection.h"
#include "Platform/SupportPaths.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QMutexLocker>

#include <QCoro/QCoroFuture>
#include <sqlite3.h>

#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace kelvane {

namespace {

// Upper limit of the reader thread pool, and so of reader connections: a running read borrows
// exactly one, and a new one is opened only when none is idle.
constexpr int kReaderConnections = 4;
// How long a connection waits for a lock held by another connection before SQLite reports it as
// busy. configure() sets it on the writer and on the readers.
constexpr int kBusyTimeoutMilliseconds = 5000;

// One row as written: every column, in table order.
using Row = std::vector<std::pair<const char *, SQLiteValue>>;

// These helpers turn field types into bindable values. The overloads for optionals store a missing
// value as NULL, which the optional readers of SQLiteStatement give back as a missing value.
SQLiteValue text(const QString &value) { return value; }
SQLiteValue text(const std::optional<QString> &value) { return value ? SQLiteValue(*value) : SQLiteValue(nullptr); }
SQLiteValue integer(qint64 value) { return value; }
SQLiteValue integer(const std::optional<qint64> &value) { return value ? SQLiteValue(*value) : SQLiteValue(nullptr); }
SQLiteValue flag(bool value) { return qint64(value ? 1 : 0); }
SQLiteValue time(Timestamp value) { return value.toDatabaseText(); }
SQLiteValue time(const std::optional<Timestamp> &value) { return value ? time(*value) : SQLiteValue(nullptr); }
template<class Tag>
SQLiteValue identifier(const StringIdentifier<Tag> &id) { return id.rawValue(); }
template<class Tag>
SQLiteValue identifier(const std::optional<StringIdentifier<Tag>> &id) { return id ? identifier(*id) : SQLiteValue(nullptr); }
template<RawEnum E>
SQLiteValue raw(E value) { return toRawValue(value); }
template<RawEnum E>
SQLiteValue raw(const std::optional<E> &value) { return value ? raw(*value) : SQLiteValue(nullptr); }

// SQLite integers are signed 64-bit, so the upper half of the unsigned range cannot be stored.
// 9223372036854775807 passes; one more throws EncodingError, where a plain cast would have stored
// a negative number.
SQLiteValue sequenceNumber(quint64 value)
{
    if (value > static_cast<quint64>(std::numeric_limits<qint64>::max()))
        throw EncodingError(QStringLiteral("sequence number %1 has no stored form").arg(value));
    return static_cast<qint64>(value);
}

// The reading direction does not throw: a negative stored number becomes 0, so one odd value does
// not make the whole row unreadable.
quint64 sequenceNumber(qint64 stored)
{
    return stored < 0 ? 0 : static_cast<quint64>(stored);
}

// For nullable enum columns: NULL and a text that names no value of E both read as absent. A
// caller cannot tell the two apart.
template<RawEnum E>
std::optional<E> rawOrAbsent(const std::optional<QString> &text)
{
    return text ? fromRawValue<E>(*text) : std::nullopt;
}

// Absent options and options that cannot be encoded are both stored as NULL, so an encoding
// failure here does not stop the rest of the record from being saved.
template<class T>
SQLiteValue optionsJSON(const std::optional<T> &options)
{
    if (!options)
        return nullptr;
    try {
        return QString::fromUtf8(JSON::encode(*options));
    } catch (const EncodingError &) {
        return nullptr;
    }
}

// Counterpart of optionsJSON(): NULL and JSON that does not decode as T both give no options, and
// the record itself still loads.
template<class T>
std::optional<T> optionsFromJSON(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    try {
        return JSON::decode<T>(text->toUtf8());
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

// INSERT of every column; on a second save of the same key every other column is updated in
// place. (A replace would delete the row first and fire ON DELETE CASCADE.)
QString upsertStatement(const char *table, const Row &row)
{
    QStringList columns;
    QStringList placeholders;
    QStringList updates;
    for (size_t i = 0; i < row.size(); ++i) {
        const QString column = QString::fromLatin1(row[i].first);
        columns.append(QLatin1Char('"') + column + QLatin1Char('"'));
        // SQLite counts parameters from 1 while the row counts from 0, so column i gets "?i+1".
        // upsert() binds by the same rule.
        placeholders.append(QStringLiteral("?%1").arg(i + 1));
        // Column 0 is the key that the conflict is found by, so it is left out of the updates. A
        // row therefore needs at least two columns, or the SET list would be empty.
        if (i > 0)
            updates.append(QStringLiteral("\"%1\" = excluded.\"%1\"").arg(column));
    }
    // For table t with columns id and name this gives: INSERT INTO t ("id", "name") VALUES (?1,
    // ?2) ON CONFLICT("id") DO UPDATE SET "name" = excluded."name"; SQLite accepts the ON CONFLICT
    // target only if the first column is a primary key or has a unique index.
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT(\"%4\") DO UPDATE SET %5;")
        .arg(QString::fromLatin1(table), columns.join(QStringLiteral(", ")), placeholders.join(QStringLiteral(", ")),
             QString::fromLatin1(row.front().first), updates.join(QStringLiteral(", ")));
}

// A table's rows always carry the same columns in the same order: one statement per table.
const QString &upsertSQL(const char *table, const Row &row)
{
    // The map is shared by all stores in the process, each with its own writer thread, hence the
    // lock.
    static std::mutex mutex;
    static std::map<std::string, QString> statements;
    const std::lock_guard lock(mutex);
    auto found = statements.find(table);
    if (found == statements.end())
        found = statements.emplace(table, upsertStatement(table, row)).first;
    // The reference stays valid after the lock is released: std::map does not move its elements on
    // insertion, and nothing here erases or changes one.
    return found->second;
}

void upsert(SQLiteConnection &db, const char *table, const Row &row)
{
    // The SQL text comes from the first row seen for this table, so a row with other columns or
    // another order would be bound to the wrong places. Rows for a table should come from one
    // builder.
    SQLiteStatement &statement = db.cached(upsertSQL(table, row));
    for (size_t i = 0; i < row.size(); ++i)
        statement.bind(static_cast<int>(i + 1), row[i].second);
    statement.run();
    // Clears the bindings, so the cached statement does not hold on to this row's texts until the
    // next save.
    statement.reset();
}

// ---- projects ----

Row projectRow(const Project &p)
{
    // The key comes first because upsertStatement() takes the first column as the conflict target.
    // The names must match the table and the ones projectFromRow() reads; a new column has to be
    // added in both.
    return {
        {"id", identifier(p.id())},
        {"name", text(p.name)},
        {"root_path", text(p.rootPath)},
        {"default_branch", text(p.defaultBranch.value())},
        {"auto_ship_branch", p.autoShipBranch ? text(p.autoShipBranch->value()) : SQLiteValue(nullptr)},
        {"default_backend", raw(p.defaultBackend)},
        {"worktree_base", text(p.worktreeBase)},
        {"setup_script", text(p.setupScript)},
        {"setup_policy", raw(p.setupPolicy)},
        {"sandbox_config", optionsJSON(p.sandbox)},
        {"tovrix_config", optionsJSON(p.tovrix)},
        {"created_at", time(p.createdAt)},
        {"archived_at", time(p.archivedAt)},
    };
}

// Throws DecodingError when a required column is NULL or of the wrong kind; mapRows() then skips
// that project. Unreadable optional settings only become absent.
Project projectFromRow(const SQLiteStatement &r)
{
    const auto autoShip = r.optionalText(u"auto_ship_branch");
    return Project(ProjectID(r.text(u"id")), r.text(u"name"), r.text(u"root_path"), GitRef(r.text(u"default_branch")),
                   autoShip ? std::optional(GitRef(*autoShip)) : std::nullopt,
                   rawOrAbsent<BackendID>(r.optionalText(u"default_backend")), r.optionalText(u"worktree_base"),
                   r.optionalText(u"setup_script"),
                   r.text(u"setup_policy") == QLatin1String("warn") ? SetupPolicy::warn : SetupPolicy::block,
                   optionsFromJSON<ProjectSandbox>(r.optionalText(u"sandbox_config")),
                   optionsFromJSON<ProjectTovrix>(r.optionalText(u"tovrix_config")), r.timestamp(u"created_at"),
                   r.optionalTimestamp(u"archived_at"));
}

// ---- chats ----

Row sessionRow(const Session &s)
{
    // The three diff columns are filled or NULL together, following diffStat. As with the other
    // row builders, the key has to stay first.
    return {
        {"id", identifier(s.id())},
        {"project_id", identifier(s.projectID())},
        {"backend", raw(s.backend())},
        {"backend_session_id", text(s.backendSessionID)},
        {"title", text(s.title)},
        {"status", raw(s.status)},
        {"worktree_path", text(s.worktreePath)},
        {"branch", text(s.branch)},
        {"base_sha", text(s.baseSHA)},
        {"parent_ref", text(s.parentRef)},
        {"root_ref", text(s.rootRef)},
        {"parent_session_id", identifier(s.parentSessionID)},
        {"model", text(s.model)},
        {"effort", text(s.effort)},
        {"last_seq", sequenceNumber(s.lastSeq)},
        {"transcript_path", text(s.transcriptPath)},
        {"native_transcript_path", text(s.nativeTranscriptPath)},
        {"diff_files", s.diffStat ? integer(s.diffStat->filesChanged) : SQLiteValue(nullptr)},
        {"diff_added", s.diffStat ? integer(s.diffStat->added) : SQLiteValue(nullptr)},
        {"diff_removed", s.diffStat ? integer(s.diffStat->removed) : SQLiteValue(nullptr)},
        {"ahead", integer(s.ahead)},
        {"behind", integer(s.behind)},
        {"auto", flag(s.autoMode)},
        {"auto_ship", flag(s.autoShip)},
        {"ship_branch", text(s.shipBranch)},
        {"favorite", flag(s.favorite)},
        {"archived", flag(s.archived)},
        {"archived_at", time(s.archivedAt)},
        {"unseen_completion", flag(s.unseenCompletion)},
        {"last_event_was_autoship", flag(s.lastEventWasAutoship)},
        {"auto_ship_failed", flag(s.autoShipFailed)},
        {"auto_ship_conflict", flag(s.autoShipConflict)},
        {"summary", text(s.summary)},
        {"last_turn_disposition", raw(s.lastTurnDisposition)},
        {"last_user_message_at", time(s.lastUserMessageAt)},
        {"created_at", time(s.createdAt())},
        {"updated_at", time(s.updatedAt)},
    };
}

// Required columns throw when they are NULL, but an unknown backend or status text falls back to
// the value given in value_or(), so the chat still loads. Id, project, backend and creation time
// go through the constructor; the rest is assigned afterwards.
Session sessionFromRow(const SQLiteStatement &r)
{
    Session s(SessionID(r.text(u"id")), ProjectID(r.text(u"project_id")),
              fromRawValue<BackendID>(r.text(u"backend")).value_or(BackendID::claudeCode), r.timestamp(u"created_at"));
    s.backendSessionID = r.optionalText(u"backend_session_id");
    s.title = r.text(u"title");
    s.status = fromRawValue<SessionStatus>(r.text(u"status")).value_or(SessionStatus::idle);
    s.worktreePath = r.optionalText(u"worktree_path");
    s.branch = r.optionalText(u"branch");
    s.baseSHA = r.optionalText(u"base_sha");
    s.parentRef = r.optionalText(u"parent_ref");
    s.rootRef = r.optionalText(u"root_ref");
    if (const auto parent = r.optionalText(u"parent_session_id"))
        s.parentSessionID = SessionID(*parent);
    s.model = r.optionalText(u"model");
    s.effort = r.optionalText(u"effort");
    // The argument is a qint64, which picks the reading overload of sequenceNumber(): a stored -1
    // becomes 0. sessionRow() passes a quint64 and gets the checking one.
    s.lastSeq = sequenceNumber(r.integer(u"last_seq"));
    s.transcriptPath = r.text(u"transcript_path");
    s.nativeTranscriptPath = r.optionalText(u"native_transcript_path");
    // The file count decides whether there are statistics at all.
    if (const auto files = r.optionalInteger(u"diff_files"))
        s.diffStat = DiffStat{*files, r.optionalInteger(u"diff_added").value_or(0), r.optionalInteger(u"diff_removed").value_or(0)};
    s.ahead = r.optionalInteger(u"ahead");
    s.behind = r.optionalInteger(u"behind");
    s.autoMode = r.flag(u"auto");
    s.autoShip = r.flag(u"auto_ship");
    s.shipBranch = r.optionalText(u"ship_branch");
    s.favorite = r.flag(u"favorite");
    s.archived = r.flag(u"archived");
    s.archivedAt = r.optionalTimestamp(u"archived_at");
    s.unseenCompletion = r.flag(u"unseen_completion");
    s.lastEventWasAutoship = r.flag(u"last_event_was_autoship");
    s.autoShipFailed = r.flag(u"auto_ship_failed");
    s.autoShipConflict = r.flag(u"auto_ship_conflict");
    s.summary = r.optionalText(u"summary");
    s.lastTurnDisposition = rawOrAbsent<TurnDisposition>(r.optionalText(u"last_turn_disposition"));
    s.lastUserMessageAt = r.optionalTimestamp(u"last_user_message_at");
    s.updatedAt = r.timestamp(u"updated_at");
    return s;
}

// ---- approvals ----

Row approvalRow(const ApprovalRequest &a)
{
    // The last three columns must be listed even though they are NULL here: on a second save the
    // update sets only listed columns, so without them an earlier decision would stay in place.
    return {
        {"id", identifier(a.id)},
        {"session_id", identifier(a.sessionID)},
        {"tool_call_id", text(a.toolCallID)},
        {"tool_name", text(a.toolName)},
        {"title", text(a.title)},
        {"risk", raw(a.risk)},
        {"input", text(a.input.canonicalString())},
        {"created_at", time(a.createdAt)},
        // Saving (again) makes the request pending.
        {"resolved_at", nullptr},
        {"decision", nullptr},
        {"decided_by", nullptr},
    };
}

// Reads no resolution columns, since its caller pendingApprovals() selects only rows in which
// resolved_at is NULL.
ApprovalRequest approvalFromRow(const SQLiteStatement &r)
{
    ApprovalRequest a;
    a.id = ApprovalID(r.text(u"id"));
    a.sessionID = SessionID(r.text(u"session_id"));
    a.toolCallID = r.optionalText(u"tool_call_id");
    a.toolName = r.text(u"tool_name");
    a.title = r.text(u"title");
    a.risk = fromRawValue<Risk>(r.text(u"risk")).value_or(Risk::unknown);
    // Input that is not valid JSON becomes a default JSONValue instead of an error, so the request
    // still appears among the pending ones.
    a.input = JSONValue::tryParse(r.text(u"input").toUtf8()).value_or(JSONValue());
    a.createdAt = r.timestamp(u"created_at");
    return a;
}

// ---- to-dos ----

Row todoRow(const Todo &t)
{
    // Both links, to a project and to a chat, are optional and become NULL when absent.
    return {
        {"id", identifier(t.id)},
        {"text", text(t.text)},
        {"project_id", identifier(t.projectID)},
        {"status", raw(t.status)},
        {"dispatched_session_id", identifier(t.dispatchedSessionID)},
        {"summary", text(t.summary)},
        {"triage_level", raw(t.triageLevel)},
        {"triage_rank", integer(t.triageRank)},
        {"triage_reason", text(t.triageReason)},
        {"created_at", time(t.createdAt)},
        {"updated_at", time(t.updatedAt)},
    };
}

Todo todoFromRow(const SQLiteStatement &r)
{
    Todo t;
    t.id = TodoID(r.text(u"id"));
    t.text = r.text(u"text");
    if (const auto project = r.optionalText(u"project_id"))
        t.projectID = ProjectID(*project);
    // A status text that names no known value counts as open, so the to-do stays in the list; a
    // NULL status still throws and the row is skipped.
    t.status = fromRawValue<TodoStatus>(r.text(u"status")).value_or(TodoStatus::open);
    if (const auto chat = r.optionalText(u"dispatched_session_id"))
        t.dispatchedSessionID = SessionID(*chat);
    t.summary = r.optionalText(u"summary");
    t.triageLevel = rawOrAbsent<TriageLevel>(r.optionalText(u"triage_level"));
    t.triageRank = r.optionalInteger(u"triage_rank");
    t.triageReason = r.optionalText(u"triage_reason");
    t.createdAt = r.timestamp(u"created_at");
    t.updatedAt = r.timestamp(u"updated_at");
    return t;
}

// ---- reading lists ----

QString rowIdentifier(const SQLiteStatement &r, QStringView column)
{
    // Called while a row is already being reported as unreadable, and the id may be the very
    // column that failed. Its own DecodingError is caught here, or it would leave the handler in
    // mapRows() and end the whole list.
    try {
        return r.optionalText(column).value_or(QStringLiteral("<no id>"));
    } catch (const DecodingError &) {
        return QStringLiteral("<unreadable id>");
    }
}

// Every row the map can turn into a record; the others are logged with their id and left out.
template<class F>
auto mapRows(SQLiteStatement &rows, const char *what, QStringView idColumn, F map)
{
    // Only DecodingError is caught per row. An SQLiteError from step() means the read itself
    // failed, so it leaves the function and no partial list is returned.
    QList<std::invoke_result_t<F, const SQLiteStatement &>> records;
    while (rows.step()) {
        try {
            records.append(map(rows));
        } catch (const DecodingError &e) {
            qCWarning(lcKelvane).noquote() << "metadata store: skipping unreadable" << what << rowIdentifier(rows, idColumn)
                                           << "-" << e.description();
        }
    }
    return records;
}

// These settings belong to a connection, not to the database file, so every connection needs them
// before use. SQLite ignores a change of foreign_keys inside a transaction, so this must run
// outside one.
void configure(SQLiteConnection &db)
{
    db.execute(QStringLiteral("PRAGMA foreign_keys = ON;"));
    db.check(sqlite3_busy_timeout(db.handle(), kBusyTimeoutMilliseconds));
    db.execute(QStringLiteral("PRAGMA synchronous = NORMAL;"));
}

} // namespace

// ---- opening ----

SQLiteMetadataStore::SQLiteMetadataStore(const std::optional<QString> &path)
    : m_path(path)
    , m_writes(m_writerThread, [this](std::span<WriteLane::Entry *const> batch) { writeBatch(batch); })
{
    if (m_path) {
        // The database holds the user's chats: folder and file are the user's alone, and SQLite
        // gives its log and index files the database's mode.
        const QString folder = QFileInfo(*m_path).absolutePath();
        // Folder, then file, then connection: SQLite would otherwise create the file itself, with
        // default permissions.
        if (!SupportPaths::makePrivatePath(folder))
            throw SQLiteError(SQLITE_CANTOPEN, SQLITE_CANTOPEN, QStringLiteral("cannot create the folder %1").arg(folder));
        if (const Result<> made = SupportPaths::ensurePrivateFile(*m_path); !made)
            throw SQLiteError(SQLITE_CANTOPEN, SQLITE_CANTOPEN, made.error());
        m_writer = SQLiteConnection::openFile(*m_path);
        configure(*m_writer);
        if (m_writer->queryText(QStringLiteral("PRAGMA journal_mode = WAL;")) != QLatin1String("wal"))
            throw SQLiteError(SQLITE_ERROR, SQLITE_ERROR, QStringLiteral("%1 cannot use a write-ahead log").arg(*m_path));
    } else {
        // Needs no log mode and gets no readers: another connection could not see this database,
        // so onReader() uses this one.
        m_writer = SQLiteConnection::openPrivateMemory();
        configure(*m_writer);
    }
    // Runs before the constructor returns, so no reader connection can be opened on a database
    // with an older schema.
    m_appliedMigrations = MetadataSchema::migrate(*m_writer);

    m_readerQueue.setMaxThreadCount(kReaderConnections);
}

// Jobs on both sides use this object and its connections, so they have to end first. Finished
// reads put their connections back into m_idleReaders, which is why the list is cleared last.
SQLiteMetadataStore::~SQLiteMetadataStore()
{
    m_writerThread.waitUntilIdle();
    m_readerQueue.waitForDone();
    m_idleReaders.clear();
}

// ---- running work ----

class SQLiteMetadataStore::ReaderLease
{
public:
    // Takes an idle connection or opens a new one. If opening or configuring throws, the
    // destructor of the lease does not run, so a half-configured connection is closed and never
    // reaches the idle list.
    explicit ReaderLease(SQLiteMetadataStore &store) : m_store(store)
    {
        {
            // The lock covers the list only. Opening a file is slow and happens after it is
            // released, so other reads can start and finish meanwhile.
            QMutexLocker locker(&store.m_readersMutex);
            if (!store.m_idleReaders.empty()) {
                m_connection = std::move(store.m_idleReaders.back());
                store.m_idleReaders.pop_back();
            }
        }
        if (!m_connection) {
            // Passes false for create: the writer has already made the file, and a reader that
            // finds none must fail rather than start an empty database.
            m_connection = SQLiteConnection::openFile(*store.m_path, false);
            configure(*m_connection);
        }
    }
    ~ReaderLease()
    {
        QMutexLocker locker(&m_store.m_readersMutex);
        m_store.m_idleReaders.push_back(std::move(m_connection));
    }
    SQLiteConnection &operator*() const { return *m_connection; }

private:
    SQLiteMetadataStore &m_store;
    std::unique_ptr<SQLiteConnection> m_connection;
};

// Changes that waited together: one transaction, each change in a savepoint of its own, so a
// change that fails is undone and fails alone. A failed commit fails every change it carried.
void SQLiteMetadataStore::writeBatch(std::span<WriteLane::Entry *const> batch)
{
    SQLiteConnection &db = *m_writer;
    // A single change needs no savepoint, since the transaction is its own. succeed() comes after
    // COMMIT; when the change or the commit throws, the transaction is rolled back and the
    // exception leaves this method with the entry still unsettled.
    if (batch.size() == 1) {
        db.transaction(true, [&] { batch.front()->item(db); });
        batch.front()->succeed();
        return;
    }
    // Stands outside the try block because there is nothing to roll back if it fails. IMMEDIATE
    // takes the write lock at once, so waiting for another writer happens here and not in the
    // middle of a change.
    db.execute(QStringLiteral("BEGIN IMMEDIATE"));
    // Changes that ran but are not yet committed. They may be reported as successful only after
    // COMMIT. With changes A, B and C where B throws, B fails at once, the list holds A and C, and
    // both succeed after the commit.
    std::vector<WriteLane::Entry *> done;
    try {
        for (WriteLane::Entry *entry : batch) {
            db.execute(QStringLiteral("SAVEPOINT change"));
            try {
                entry->item(db);
            } catch (...) {
                entry->fail(std::current_exception());
                // Undoes this change only and keeps the savepoint open. If SQLite has already
                // dropped the whole transaction, this statement fails too, and the outer handler
                // fails the changes done so far.
                db.execute(QStringLiteral("ROLLBACK TO change"));
            }
            // Needed on both paths, since ROLLBACK TO leaves the savepoint in place. Releasing it
            // also lets the next change use the same name without nesting.
            db.execute(QStringLiteral("RELEASE change"));
            if (!entry->isSettled())
                done.push_back(entry);
        }
        db.execute(QStringLiteral("COMMIT"));
    } catch (...) {
        // Ends the transaction before any waiting caller hears of the failure, and leaves the
        // connection ready for the next batch. An entry that failed by itself is not in the list
        // and keeps its own error.
        db.rollbackQuietly();
        const std::exception_ptr failure = std::current_exception();
        for (WriteLane::Entry *entry : done)
            entry->fail(failure);
        throw; // the entries not reached yet fail with it too
    }
    for (WriteLane::Entry *entry : done)
        entry->succeed();
}

// Completes once the batch carrying this change has settled it, or throws the change's error. Work
// runs on the writer thread, so it must own what it uses and must not open a transaction of its
// own.
QCoro::Task<void> SQLiteMetadataStore::onWriter(WriteWork work)
{
    auto submission = m_writes.submit(std::move(work));
    co_await submission;
}

// Runs work inside a read transaction and hands its result back to the awaiting coroutine. Results
// must own their data, because statements and connection are no longer at hand by the time the
// caller sees them.
template<class F>
QCoro::Task<std::invoke_result_t<F, SQLiteConnection &>> SQLiteMetadataStore::onReader(F work)
{
    using R = std::invoke_result_t<F, SQLiteConnection &>;
    if (!m_path) {
        // The single in-memory connection serves reads too, one at a time.
        SQLiteConnection *db = m_writer.get();
        // Batches run on this same thread, so the read cannot fall inside a write transaction on
        // the shared connection, where a second BEGIN would fail.
        auto job = m_writerThread.run<R>([db, work = std::move(work)] { return db->transaction(false, [&] { return work(*db); }); });
        R result = co_await job;
        co_return result;
    }
    auto future = QtConcurrent::run(&m_readerQueue, [this, work = std::move(work)]() {
        detail::ExecutorOutcome<R> o;
        try {
            // Declared before the transaction starts, so the connection goes back to the idle list
            // only after COMMIT or rollback.
            ReaderLease lease(*this);
            o.value = (*lease).transaction(false, [&] { return work(*lease); });
        } catch (...) {
            // QtConcurrent passes on only exceptions derived from QException as they are. Carrying
            // the pointer in the outcome keeps the real type, such as DecodingError, for the
            // caller.
            o.error = std::current_exception();
        }
        return o;
    });
    detail::ExecutorOutcome<R> outcome = co_await future;
    co_return outcome.take();
}

// For changes that are one fixed statement with named parameters. Values belong in the bindings,
// not in the SQL: the text is the key of the statement cache, so a text per value would add a
// statement each time. The names must outlive the call; string literals do.
QCoro::Task<void> SQLiteMetadataStore::write(QString sql, std::vector<std::pair<const char *, SQLiteValue>> bindings)
{
    auto work = [sql = std::move(sql), bindings = std::move(bindings)](SQLiteConnection &db) {
        SQLiteStatement &statement = db.cached(sql);
        for (const auto &[name, value] : bindings)
            statement.bind(name, value);
        statement.run();
        statement.reset();
    };
    auto writing = onWriter(std::move(work));
    co_await writing;
}

// ---- projects ----

QCoro::Task<void> SQLiteMetadataStore::saveProject(Project project)
{
    // The row is built while the lambda is created, before the change is queued, so the writer
    // thread receives finished values and never touches the Project.
    auto work = [row = projectRow(project)](SQLiteConnection &db) { upsert(db, "project", row); };
    auto writing = onWriter(std::move(work));
    co_await writing;
}

QCoro::Task<QList<Project>> SQLiteMetadataStore::loadProjects()
{
    auto work = [](SQLiteConnection &db) {
        SQLiteStatement rows = db.prepare(QStringLiteral("SELECT * FROM project ORDER BY name ASC;"));
        // The statement is local to the work and is finalized when the work returns, before the
        // surrounding transaction commits.
        return mapRows(rows, "project", u"id", projectFromRow);
    };
    auto reading = onReader(std::move(work));
    auto result = co_await reading;
    co_return result;
}

// Deleting an id that has no row is not an error. Foreign key actions in the schema take effect
// only because configure() has switched them on for the writer.
QCoro::Task<void> SQLiteMetadataStore::deleteProject(ProjectID id)
{
    std::vector<std::pair<const char *, SQLiteValue>> bindings{{":id", id.rawValue()}};
    co_await write(QStringLiteral("DELETE FROM project WHERE id = :id;"), std::move(bindings));
}

// ---- chats ----

QCoro::Task<void> SQLiteMetadataStore::saveSession(Session session)
{
    Row row = sessionRow(session); // throws before anything is written
    auto work = [row = std::move(row)](SQLiteConnection &db) { upsert(db, "session", row); };
    auto writing = onWriter(std::move(work));
    co_await writing;
}

QCoro::Task<std::optional<Session>> SQLiteMetadataStore::loadSession(SessionID id)
{
    auto work = [id](SQLiteConnection &db) -> std::optional<Session> {
        SQLiteStatement rows = db.prepare(QStringLiteral("SELECT * FROM session WHERE id = :id;"));
        rows.bind(":id", id.rawValue());
        // No row means no such chat and gives an empty optional; the id is the conflict key of the
        // upsert, so there is at most one row to read.
        if (!rows.step())
            return std::nullopt;
        // Asked for by id: an unreadable row is an error here, not a missing chat.
        return sessionFromRow(rows);
    };
    auto reading = onReader(std::move(work));
    auto result = co_await reading;
    co_return result;
}

// The order compares stored text, so newest first holds only as long as toDatabaseText() gives
// texts that sort like the times they stand for.
QCoro::Task<QList<Session>> SQLiteMetadataStore::loadSessions(ProjectID projectID)
{
    auto work = [projectID](SQLiteConnection &db) {
        SQLiteStatement rows = db.prepare(QStringLiteral("SELECT * FROM session WHERE project_id = :project ORDER BY updated_at DESC;"));
        rows.bind(":project", projectID.rawValue());
        return mapRows(rows, "chat", u"id", sessionFromRow);
    };
    auto reading = onReader(std::move(work));
    auto result = co_await reading;
    co_return result;
}

QCoro::Task<QList<Session>> SQLiteMetadataStore::loadAllSessions()
{
    auto work = [](SQLiteConnection &db) {
        SQLiteStatement rows = db.prepare(QStringLiteral("SELECT * FROM session ORDER BY updated_at DESC;"));
        return mapRows(rows, "chat", u"id", sessionFromRow);
    };
    auto reading = onReader(std::move(work));
    auto result = co_await reading;
    co_return result;
}

QCoro::Task<void> SQLiteMetadataStore::deleteSession(SessionID id)
{
    std::vector<std::pair<const char *, SQLiteValue>> bindings{{":id", id.rawValue()}};
    co_await write(QStringLiteral("DELETE FROM session WHERE id = :id;"), std::move(bindings));
}

// ---- activity ----

namespace {

// Counts of one second added up: a stored row may name a second twice, with any counts.
qint64 saturatingSum(qint64 a, qint64 b)
{
    // A sum can overflow only when both numbers have the same sign, so the sign of b alone tells
    // which limit was passed. The maximum plus 1 stays at the maximum instead of wrapping to a
    // negative count.
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

// Guards the cast to qint64, which is undefined for values out of range. The upper bound is
// exclusive because 2^63 - 1 has no exact double; the nearest one is 2^63, already too large. The
// isfinite() test refuses NaN and the infinities.
bool fitsInSeconds(double seconds)
{
    return std::isfinite(seconds) && seconds >= -9223372036854775808.0 && seconds < 9223372036854775808.0;
}

} // namespace

QString SQLiteMetadataStore::encodeByDay(const std::map<Timestamp, qint64> &byDay)
{
    // Gathers by whole second first, so that no member name appears twice in the JSON object. Days
    // at 100.2 and 100.9 seconds with counts 2 and 3 become one member, "100": 5.
    std::map<qint64, qint64> bySecond;
    for (const auto &[day, count] : byDay) {
        // Cuts toward zero, so -0.5 and 0.5 both land in second 0.
        const double seconds = std::trunc(day.unixSeconds());
        // Never produced: a day outside the 64-bit range of seconds has no name.
        if (!fitsInSeconds(seconds))
            continue;
        qint64 &total = bySecond[static_cast<qint64>(seconds)];
        total = saturatingSum(total, count);
    }
    CodingValue::Map members;
    for (const auto &[second, count] : bySecond)
        members.push_back({QString::number(second), CodingValue::fromInt64(count)});
    try {
        return QString::fromUtf8(JSON::write(CodingValue(std::move(members))));
    } catch (const EncodingError &) {
        // Falls back to an empty object, which decodeByDay() reads as no days, so the rest of the
        // activity entry can still be saved.
        return QStringLiteral("{}");
    }
}

std::map<Timestamp, qint64> SQLiteMetadataStore::decodeByDay(const QString &text)
{
    std::map<Timestamp, qint64> result;
    // Members are collected before any is added to the result: a single count that is no 64-bit
    // integer makes the whole text count as unreadable and gives an empty map, not half of one. A
    // bad name, in contrast, drops only its own member.
    std::vector<std::pair<QString, qint64>> members;
    try {
        const CodingValue tree = JSON::parse(text.toUtf8());
        const JSONFormat &format = JSONFormat::instance(JSONOptions::DateStrategy::Iso8601);
        const KeyedDecoder object = Decoder(tree, format).keyed();
        for (const CodingMapEntry &entry : object.entries())
            members.emplace_back(entry.key, Decoder(entry.value, format, entry.key).decodeInt64());
    } catch (const DecodingError &) {
        return result;
    }
    QLocale c = QLocale::c();
    // Without this option "1,000" would be read as 1000.
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    for (const auto &[name, count] : members) {
        // The number parser ignores surrounding spaces, so " 100" would pass as 100. Such names
        // are refused here.
        if (name.isEmpty() || name.front().isSpace() || name.back().isSpace())
            continue;
        bool ok = false;
        const double seconds = c.toDouble(name, &ok);
        // Only whole seconds are ever written; a fraction would not be saved back as read.
        if (!ok || !fitsInSeconds(seconds) || seconds != std::trunc(seconds))
            continue;
        // Different names can mean the same second: "1000" and "1e3" both parse to 1000, so their
        // counts are added instead of one replacing the other.
        qint64 &total = result[Timestamp::fromUnixSeconds(seconds)];
        total = saturatingSum(total, count);
    }
    return result;
}

QCoro::Task<QHash<SessionID, ActivityCacheEntry>> SQLiteMetadataStore::loadActivityCache()
{
    auto work = [](SQLiteConnection &db) {
        SQLiteStatement rows = db.prepare(QStringLiteral("SELECT * FROM session_activity;"));
        QHash<SessionID, ActivityCacheEntry> cache;
        const auto entries = mapRows(rows, "activity entry", u"session_id", [](const SQLiteStatement &r) {
            ActivityCacheEntry entry;
            entry.lastSeq = sequenceNumber(r.integer(u"last_seq"));
            entry.messageCount = r.integer(u"message_count");
            // An unreadable day map reads as empty and keeps the entry, while a NULL or a value of
            // the wrong kind in any of these columns throws, and mapRows() leaves the entry out.
            entry.activityByDay = decodeByDay(r.text(u"activity_json"));
            entry.tokenCount = r.integer(u"token_count");
            entry.tokensByDay = decodeByDay(r.text(u"tokens_json"));
            return std::pair(SessionID(r.text(u"session_id")), entry);
        });
        for (const auto &[id, entry] : entries)
            cache.insert(id, entry);
        return cache;
    };
    auto reading = onReader(std::move(work));
    auto result = co_await reading;
    co_return result;
}

QCoro::Task<void> SQLiteMetadataStore::saveActivityCache(SessionID id, ActivityCacheEntry entry)
{
    // Built before the change is queued, so a sequence number that cannot be stored throws here
    // and nothing reaches the writer.
    Row row{
        {"session_id", identifier(id)},
        {"last_seq", sequenceNumber(entry.lastSeq)},
        {"message_count", integer(entry.messageCount)},
        {"activity_json", text(encodeByDay(entry.activityByDay))},
        {"token_count", integer(entry.tokenCount)},
        {"tokens_json", text(encodeByDay(entry.tokensByDay))},
    };
    auto work = [row = std::move(row)](SQLiteConnection &db) { upsert(db, "session_activity", row); };
    auto writing = onWriter(std::move(work));
    co_await writing;
}

// ---- approvals ----

QString SQLiteMetadataStore::encodeDecision(const Decision &decision)
{
    // The replacement below relies on the encoder writing slashes bare: "a/b" becomes "a\/b". A
    // slash that was already escaped would gain a second backslash and then decode to a different
    // string.
    JSONOptions options;
    options.sortedKeys = false;
    // The decision column keeps forward slashes escaped ("\/"). In JSON text a "/" can only
    // stand inside a string, so replacing every one changes nothing else.
    return QString::fromUtf8(JSON::encode(decision, options)).replace(QLatin1Char('/'), QLatin1String("\\/"));
}

QCoro::Task<void> SQLiteMetadataStore::saveApproval(ApprovalRequest request)
{
    auto work = [row = approvalRow(request)](SQLiteConnection &db) { upsert(db, "approval", row); };
    auto writing = onWriter(std::move(work));
    co_await writing;
}

QCoro::Task<void> SQLiteMetadataStore::resolveApproval(ApprovalResolved resolution)
{
    const QString decision = encodeDecision(resolution.decision); // fails before anything is written
    std::vector<std::pair<const char *, SQLiteValue>> bindings{
        {":at", resolution.decidedAt.toDatabaseText()},
        {":decision", decision},
        {":by", resolution.decidedBy},
        {":id", resolution.id.rawValue()},
    };
    // Neither the row count nor an earlier decision is looked at: an unknown id changes nothing
    // and still completes, and resolving twice keeps the later decision. Setting resolved_at is
    // what takes the request out of pendingApprovals().
    co_await write(QStringLiteral("UPDATE approval SET resolved_at = :at, decision = :decision, decided_by = :by\nWHERE id = :id"),
                   std::move(bindings));
}

// Oldest first, the order in which the requests were made. Unreadable requests are logged and left
// out, so the list can be shorter than the number of pending rows.
QCoro::Task<QList<ApprovalRequest>> SQLiteMetadataStore::pendingApprovals(SessionID sessionID)
{
    auto work = [sessionID](SQLiteConnection &db) {
        SQLiteStatement rows = db.prepare(QStringLiteral(
            "SELECT * FROM approval WHERE session_id = :session AND resolved_at IS NULL ORDER BY created_at ASC;"));
        rows.bind(":session", sessionID.rawValue());
        return mapRows(rows, "approval request", u"id", approvalFromRow);
    };
    auto reading = onReader(std::move(work));
    auto result = co_await reading;
    co_return result;
}

// ---- to-dos ----

QCoro::Task<void> SQLiteMetadataStore::saveTodo(Todo todo)
{
    // Saves both new and changed to-dos; the id decides whether a row is inserted or updated in
    // place.
    auto work = [row = todoRow(todo)](SQLiteConnection &db) { upsert(db, "todo", row); };
    auto writing = onWriter(std::move(work));
    co_await writing;
}

QCoro::Task<QList<Todo>> SQLiteMetadataStore::loadTodos()
{
    auto work = [](SQLiteConnection &db) {
        SQLiteStatement rows = db.prepare(QStringLiteral("SELECT * FROM todo ORDER BY updated_at DESC;"));
        return mapRows(rows, "to-do", u"id", todoFromRow);
    };
    auto reading = onReader(std::move(work));
    auto result = co_await reading;
    co_return result;
}

QCoro::Task<void> SQLiteMetadataStore::deleteTodo(TodoID id)
{
    std::vector<std::pair<const char *, SQLiteValue>> bindings{{":id", id.rawValue()}};
    co_await write(QStringLiteral("DELETE FROM todo WHERE id = :id;"), std::move(bindings));
}

} // namespace kelvane
