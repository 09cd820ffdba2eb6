#pragma once

#include "Async/SerialExecutor.h"
#include "Metadata/SQLiteConnection.h"
#include "Metadata/SessionMetadataStore.h"

#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <QtCore/QThreadPool>

#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <optional>
#include <vector>

namespace kelvane {

class SQLiteConnection;

// The metadata store on SQLite.
//
// On a file: one writer connection, through which every change passes one at a time in the
// order received, and reader connections for loads, which run in parallel with each other and
// with a write (write-ahead log) and each see one committed state. Without a path: one private
// in-memory database on a single connection, every operation one at a time. Either way the
// database work runs on the store's own threads; callers are suspended, never blocked.
//
// A row that cannot be turned into a record (a damaged timestamp, say) is left out of a list
// and logged with its id, so one bad row cannot hide all the others.
class SQLiteMetadataStore final : public SessionMetadataStore
{
public:
    // Opens (creating folders and file as needed) and migrates, synchronously. Throws
    // SQLiteError when the folder, the file or a migration fails.
    explicit SQLiteMetadataStore(const std::optional<QString> &path = std::nullopt);
    ~SQLiteMetadataStore() override;
    SQLiteMetadataStore(const SQLiteMetadataStore &) = delete;
    SQLiteMetadataStore &operator=(const SQLiteMetadataStore &) = delete;

    // The migrations this opening applied (empty for a database that was current).
    [[nodiscard]] const QStringList &appliedMigrations() const { return m_appliedMigrations; }

    QCoro::Task<void> saveProject(Project project) override;
    QCoro::Task<QList<Project>> loadProjects() override;
    QCoro::Task<void> deleteProject(ProjectID id) override;

    QCoro::Task<void> saveSession(Session session) override;
    QCoro::Task<std::optional<Session>> loadSession(SessionID id) override;
    QCoro::Task<QList<Session>> loadSessions(ProjectID projectID) override;
    QCoro::Task<QList<Session>> loadAllSessions() override;
    QCoro::Task<void> deleteSession(SessionID id) override;

    QCoro::Task<QHash<SessionID, ActivityCacheEntry>> loadActivityCache() override;
    QCoro::Task<void> saveActivityCache(SessionID id, ActivityCacheEntry entry) override;

    QCoro::Task<void> saveApproval(ApprovalRequest request) override;
    QCoro::Task<void> resolveApproval(ApprovalResolved resolution) override;
    QCoro::Task<QList<ApprovalRequest>> pendingApprovals(SessionID sessionID) override;

    QCoro::Task<void> saveTodo(Todo todo) override;
    QCoro::Task<QList<Todo>> loadTodos() override;
    QCoro::Task<void> deleteTodo(TodoID id) override;

    // The stored text of a decision; throws EncodingError.
    [[nodiscard]] static QString encodeDecision(const Decision &decision);
    // The stored text of a per-day map: seconds since 1970 (whole) as member names. Counts
    // that fall into one second are added up, saturating at the 64-bit limits.
    [[nodiscard]] static QString encodeByDay(const std::map<Timestamp, qint64> &byDay);
    // Never fails: text that is no such object gives an empty map, names that are no whole
    // number of seconds are skipped, and names of the same second add up, saturating.
    [[nodiscard]] static std::map<Timestamp, qint64> decodeByDay(const QString &text);

private:
    class ReaderLease;
    using WriteWork = std::function<void(SQLiteConnection &)>;
    using WriteLane = BatchLane<WriteWork, void>;
    // Changes run on the writer's thread in the order received, inside a write transaction;
    // reads run on a reader, in a read transaction. Results and exceptions reach the awaiter.
    QCoro::Task<void> onWriter(WriteWork work);
    template<class F>
    QCoro::Task<std::invoke_result_t<F, SQLiteConnection &>> onReader(F work);
    QCoro::Task<void> write(QString sql, std::vector<std::pair<const char *, SQLiteValue>> bindings);
    void writeBatch(std::span<WriteLane::Entry *const> batch);

    std::optional<QString> m_path; // absent: in memory
    std::unique_ptr<SQLiteConnection> m_writer;
    QStringList m_appliedMigrations;

    SerialExecutor m_writerThread;
    WriteLane m_writes; // changes waiting together share one transaction
    QThreadPool m_readerQueue;
    QMutex m_readersMutex;
    std::vector<std::unique_ptr<SQLiteConnection>> m_idleReaders;
};

} // namespace kelvane
