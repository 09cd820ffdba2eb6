#include "SQLiteConnection.h"

#include "Coding/Coding.h"

#include <QtCore/QFile>

#include <sqlite3.h>

namespace kelvane {

namespace {

[[noreturn]] void badValue(QStringView column, const QString &what)
{
    throw DecodingError(DecodingError::Kind::DataCorrupted, QStringLiteral("column %1: %2").arg(column, what));
}

} // namespace

SQLiteError::SQLiteError(int resultCode, int extendedResultCode, QString message)
    : m_resultCode(resultCode)
    , m_extendedResultCode(extendedResultCode)
    , m_message(std::move(message))
{
    settleWhat();
}

// ---- SQLiteConnection ----

std::unique_ptr<SQLiteConnection> SQLiteConnection::open(const QByteArray &name, int flags)
{
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(name.constData(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        const int extended = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SQLiteError(rc & 0xff, extended, message);
    }
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<SQLiteConnection>(new SQLiteConnection(db));
}

std::unique_ptr<SQLiteConnection> SQLiteConnection::openFile(const QString &path, bool create)
{
    return open(QFile::encodeName(path), SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0));
}

std::unique_ptr<SQLiteConnection> SQLiteConnection::openPrivateMemory()
{
    return open(QByteArrayLiteral(":memory:"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
}

SQLiteConnection::~SQLiteConnection()
{
    m_cached.clear(); // finalized before the connection closes
    sqlite3_close_v2(m_db);
}

void SQLiteConnection::raise(int resultCode) const
{
    throw SQLiteError(resultCode & 0xff, sqlite3_extended_errcode(m_db), QString::fromUtf8(sqlite3_errmsg(m_db)));
}

void SQLiteConnection::execute(const QString &sql)
{
    char *error = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString message = error ? QString::fromUtf8(error) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(error);
        throw SQLiteError(rc & 0xff, sqlite3_extended_errcode(m_db), message);
    }
}

SQLiteStatement SQLiteConnection::prepare(const QString &sql)
{
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt *statement = nullptr;
    check(sqlite3_prepare_v2(m_db, utf8.constData(), static_cast<int>(utf8.size()), &statement, nullptr));
    return SQLiteStatement(this, statement);
}

SQLiteStatement &SQLiteConnection::cached(const QString &sql)
{
    auto found = m_cached.find(sql);
    if (found == m_cached.end())
        found = m_cached.insert(sql, std::make_shared<SQLiteStatement>(prepare(sql)));
    else
        (*found)->reset();
    return **found;
}

std::optional<QString> SQLiteConnection::queryText(const QString &sql)
{
    SQLiteStatement statement = prepare(sql);
    if (!statement.step())
        return std::nullopt;
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(statement.m_statement, 0));
    return text ? std::optional(QString::fromUtf8(text)) : std::nullopt;
}

void SQLiteConnection::rollbackQuietly() noexcept
{
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

qint64 SQLiteConnection::changes() const
{
    return sqlite3_changes64(m_db);
}

// ---- SQLiteStatement ----

SQLiteStatement::SQLiteStatement(SQLiteConnection *connection, sqlite3_stmt *statement)
    : m_connection(connection), m_statement(statement)
{
    const int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i)
        m_columns.insert(QString::fromUtf8(sqlite3_column_name(statement, i)), i);
}

SQLiteStatement::SQLiteStatement(SQLiteStatement &&other) noexcept
    : m_connection(other.m_connection), m_statement(std::exchange(other.m_statement, nullptr)), m_columns(std::move(other.m_columns))
{
}

SQLiteStatement &SQLiteStatement::operator=(SQLiteStatement &&other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_connection = other.m_connection;
        m_statement = std::exchange(other.m_statement, nullptr);
        m_columns = std::move(other.m_columns);
    }
    return *this;
}

SQLiteStatement::~SQLiteStatement()
{
    sqlite3_finalize(m_statement);
}

SQLiteStatement &SQLiteStatement::bind(int position, const SQLiteValue &value)
{
    const int rc = std::visit(
        [&](const auto &v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return sqlite3_bind_null(m_statement, position);
            } else if constexpr (std::is_same_v<T, qint64>) {
                return sqlite3_bind_int64(m_statement, position, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(m_statement, position, v);
            } else if constexpr (std::is_same_v<T, QString>) {
                const QByteArray utf8 = v.toUtf8();
                return sqlite3_bind_text64(m_statement, position, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                           SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                return sqlite3_bind_blob64(m_statement, position, v.constData(), static_cast<sqlite3_uint64>(v.size()),
                                           SQLITE_TRANSIENT);
            }
        },
        value);
    m_connection->check(rc);
    return *this;
}

SQLiteStatement &SQLiteStatement::bind(const char *name, const SQLiteValue &value)
{
    const int position = sqlite3_bind_parameter_index(m_statement, name);
    if (position == 0)
        throw SQLiteError(SQLITE_RANGE, SQLITE_RANGE, QStringLiteral("no parameter named %1").arg(QString::fromUtf8(name)));
    return bind(position, value);
}

void SQLiteStatement::reset()
{
    // The code returned repeats the last step's failure, which was reported then.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

bool SQLiteStatement::step()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    m_connection->raise(rc);
}

void SQLiteStatement::run()
{
    while (step()) {
    }
}

int SQLiteStatement::index(QStringView column) const
{
    const auto it = m_columns.constFind(column.toString());
    if (it == m_columns.cend())
        throw SQLiteError(SQLITE_ERROR, SQLITE_ERROR, QStringLiteral("no column named %1").arg(column));
    return *it;
}

bool SQLiteStatement::hasColumn(QStringView name) const
{
    return m_columns.contains(name.toString());
}

bool SQLiteStatement::isNull(QStringView column) const
{
    return sqlite3_column_type(m_statement, index(column)) == SQLITE_NULL;
}

std::optional<QString> SQLiteStatement::optionalText(QStringView column) const
{
    const int i = index(column);
    switch (sqlite3_column_type(m_statement, i)) {
    case SQLITE_NULL:
        return std::nullopt;
    case SQLITE_TEXT: {
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, i));
        return QString::fromUtf8(text, sqlite3_column_bytes(m_statement, i));
    }
    default:
        badValue(column, QStringLiteral("expected text"));
    }
}

QString SQLiteStatement::text(QStringView column) const
{
    if (auto value = optionalText(column))
        return std::move(*value);
    badValue(column, QStringLiteral("NULL where a value is required"));
}

std::optional<qint64> SQLiteStatement::optionalInteger(QStringView column) const
{
    const int i = index(column);
    switch (sqlite3_column_type(m_statement, i)) {
    case SQLITE_NULL:
        return std::nullopt;
    case SQLITE_INTEGER:
        return sqlite3_column_int64(m_statement, i);
    default:
        badValue(column, QStringLiteral("expected an integer"));
    }
}

qint64 SQLiteStatement::integer(QStringView column) const
{
    if (const auto value = optionalInteger(column))
        return *value;
    badValue(column, QStringLiteral("NULL where a value is required"));
}

bool SQLiteStatement::flag(QStringView column) const
{
    return integer(column) != 0;
}

std::optional<Timestamp> SQLiteStatement::optionalTimestamp(QStringView column) const
{
    const auto value = optionalText(column);
    if (!value)
        return std::nullopt;
    if (const auto t = Timestamp::fromDatabaseText(*value))
        return t;
    badValue(column, QStringLiteral("\"%1\" is not a timestamp").arg(*value));
}

Timestamp SQLiteStatement::timestamp(QStringView column) const
{
    if (const auto value = optionalTimestamp(column))
        return *value;
    badValue(column, QStringLiteral("NULL where a value is required"));
}

} // namespace kelvane
