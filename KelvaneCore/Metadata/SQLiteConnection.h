#pragma once

#include "Base/Error.h"
#include "Base/Timestamp.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <exception>
#include <memory>
#include <optional>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvane {

// An error of the SQLite library: its result codes and message, unchanged.
class SQLiteError final : public Error
{
public:
    SQLiteError(int resultCode, int extendedResultCode, QString message);

    [[nodiscard]] int resultCode() const { return m_resultCode; }
    [[nodiscard]] int extendedResultCode() const { return m_extendedResultCode; }
    [[nodiscard]] QString description() const override { return m_message; }

private:
    int m_resultCode;
    int m_extendedResultCode;
    QString m_message;
};

// A value bound into a statement. Text is always bound as UTF-8 text, so user input can only
// ever be data, never SQL.
using SQLiteValue = std::variant<std::nullptr_t, qint64, double, QString, QByteArray>;

class SQLiteConnection;

// One prepared statement. Rows are read by column name; the typed readers throw DecodingError
// (not SQLiteError) when a value cannot stand for the field being read: NULL for a required
// field, a value of another kind, a timestamp text that is no timestamp.
class SQLiteStatement final
{
public:
    SQLiteStatement(SQLiteStatement &&other) noexcept;
    SQLiteStatement &operator=(SQLiteStatement &&other) noexcept;
    SQLiteStatement(const SQLiteStatement &) = delete;
    SQLiteStatement &operator=(const SQLiteStatement &) = delete;
    ~SQLiteStatement();

    // Positions count from 1; names include their prefix (":id").
    SQLiteStatement &bind(int position, const SQLiteValue &value);
    SQLiteStatement &bind(const char *name, const SQLiteValue &value);

    // Back to before the first step, bindings cleared: ready to run again.
    void reset();

    // Advances to the next row: true while there is one, false when done.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    [[nodiscard]] bool hasColumn(QStringView name) const;
    [[nodiscard]] bool isNull(QStringView column) const;
    [[nodiscard]] std::optional<QString> optionalText(QStringView column) const;
    [[nodiscard]] QString text(QStringView column) const;
    [[nodiscard]] std::optional<qint64> optionalInteger(QStringView column) const;
    [[nodiscard]] qint64 integer(QStringView column) const;
    [[nodiscard]] bool flag(QStringView column) const; // any non-zero integer is true
    [[nodiscard]] std::optional<Timestamp> optionalTimestamp(QStringView column) const;
    [[nodiscard]] Timestamp timestamp(QStringView column) const;

private:
    friend class SQLiteConnection;
    SQLiteStatement(SQLiteConnection *connection, sqlite3_stmt *statement);
    [[nodiscard]] int index(QStringView column) const;

    SQLiteConnection *m_connection = nullptr;
    sqlite3_stmt *m_statement = nullptr;
    QHash<QString, int> m_columns;
};

// One connection to a database. Not for concurrent use: callers give each thread its own or
// serialise access.
class SQLiteConnection final
{
public:
    // Opens (creating when asked) the database file; throws SQLiteError.
    [[nodiscard]] static std::unique_ptr<SQLiteConnection> openFile(const QString &path, bool create = true);
    // A private in-memory database that no other connection can reach.
    [[nodiscard]] static std::unique_ptr<SQLiteConnection> openPrivateMemory();

    ~SQLiteConnection();
    SQLiteConnection(const SQLiteConnection &) = delete;
    SQLiteConnection &operator=(const SQLiteConnection &) = delete;

    // Statements without parameters, several separated by ";" allowed.
    void execute(const QString &sql);
    [[nodiscard]] SQLiteStatement prepare(const QString &sql);
    // The statement prepared once on this connection and kept for later calls, reset and
    // without bindings. Valid until the connection closes; not for two uses at once.
    [[nodiscard]] SQLiteStatement &cached(const QString &sql);
    // The first column of the first row of a statement without parameters.
    [[nodiscard]] std::optional<QString> queryText(const QString &sql);

    // Runs work inside BEGIN IMMEDIATE (a write) or BEGIN (a read) ... COMMIT; rolls back and
    // rethrows when work throws.
    template<class F>
    auto transaction(bool write, F &&work) -> decltype(work())
    {
        execute(write ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"));
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                execute(QStringLiteral("COMMIT"));
            } else {
                auto result = work();
                execute(QStringLiteral("COMMIT"));
                return result;
            }
        } catch (...) {
            rollbackQuietly();
            throw;
        }
    }
    void rollbackQuietly() noexcept;

    [[nodiscard]] qint64 changes() const;
    [[nodiscard]] sqlite3 *handle() const { return m_db; }

    [[noreturn]] void raise(int resultCode) const;
    void check(int resultCode) const
    {
        if (resultCode != 0)
            raise(resultCode);
    }

private:
    explicit SQLiteConnection(sqlite3 *db) : m_db(db) {}
    [[nodiscard]] static std::unique_ptr<SQLiteConnection> open(const QByteArray &name, int flags);

    sqlite3 *m_db;
    QHash<QString, std::shared_ptr<SQLiteStatement>> m_cached;
};

} // namespace kelvane
