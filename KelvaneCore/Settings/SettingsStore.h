#pragma once

#include "Base/Result.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>
#include <variant>

namespace kelvane {

// The per-user settings of the application (the `kelvane.*` keys).
//
// Values are typed: bool, integer, double, string or data, and a key that is absent is told
// apart from one that holds a value of another type. The file-backed store keeps
// $XDG_CONFIG_HOME/Kelvane/settings.json and rewrites it atomically after every change; the
// in-memory store serves tests. Every change of a value emits valueChanged(key), so all views
// bound to one key stay in step. Safe to read and write from any thread; the signal is emitted
// on the thread that made the change.
class SettingsStore final : public QObject
{
    Q_OBJECT

public:
    enum class Type { Bool, Integer, Double, String, Data };
    using Value = std::variant<bool, qint64, double, QString, QByteArray>;

    // In memory only; nothing is read or written.
    explicit SettingsStore(QObject *parent = nullptr);
    // Backed by the file at filePath: read now, rewritten after every change. A file that is
    // not a settings file is moved aside (".unreadable") so the next write cannot destroy it.
    // An entry this version cannot read (another version's) counts as absent and is written
    // back as it was until the key is set or removed.
    explicit SettingsStore(const QString &filePath, QObject *parent = nullptr);
    ~SettingsStore() override;

    [[nodiscard]] static QString defaultFilePath();

    // The application's store: the one installed with setShared(), else the file-backed store
    // at defaultFilePath(), created on first use.
    [[nodiscard]] static SettingsStore &shared();
    // Installs a store as the shared one (nullptr goes back to the default); the caller keeps
    // ownership and must uninstall it before destroying it.
    static void setShared(SettingsStore *store);

    [[nodiscard]] bool isPersistent() const { return !m_filePath.isEmpty(); }
    [[nodiscard]] const QString &filePath() const { return m_filePath; }

    [[nodiscard]] bool contains(const QString &key) const;
    [[nodiscard]] QStringList keys() const; // sorted
    [[nodiscard]] std::optional<Value> value(const QString &key) const;
    [[nodiscard]] std::optional<Type> type(const QString &key) const;

    // The value when it is stored with exactly this type; absent otherwise.
    [[nodiscard]] std::optional<bool> boolValue(const QString &key) const;
    [[nodiscard]] std::optional<qint64> integerValue(const QString &key) const;
    [[nodiscard]] std::optional<double> doubleValue(const QString &key) const;
    [[nodiscard]] std::optional<QString> stringValue(const QString &key) const;
    [[nodiscard]] std::optional<QByteArray> dataValue(const QString &key) const;

    // The lenient readings settings readers use: false or 0 when the key is absent or its value
    // cannot be read as one. Numbers count as true when not zero, bools as 1 or 0, strings by
    // their text ("true"/"yes" or a non-zero number; a number, doubles truncated).
    [[nodiscard]] bool readBool(const QString &key) const;
    [[nodiscard]] qint64 readInteger(const QString &key) const;

    // Each fails, with the reason, when the change could not be written to the file (it still
    // holds in memory) or, for setDouble, when the number is not finite and was refused.
    Result<> setValue(const QString &key, const Value &value);
    Result<> setBool(const QString &key, bool value) { return setValue(key, Value(value)); }
    Result<> setInteger(const QString &key, qint64 value) { return setValue(key, Value(value)); }
    Result<> setDouble(const QString &key, double value) { return setValue(key, Value(value)); }
    Result<> setString(const QString &key, const QString &value) { return setValue(key, Value(value)); }
    Result<> setData(const QString &key, const QByteArray &value) { return setValue(key, Value(value)); }
    Result<> remove(const QString &key);

    // Calls slot (in context's thread) whenever key changes.
    QMetaObject::Connection observe(const QString &key, QObject *context, std::function<void()> slot);

signals:
    // A key was set to a different value, or removed.
    void valueChanged(const QString &key);

private:
    void load();
    Result<> persist();

    QString m_filePath;
    mutable QMutex m_mutex;       // guards m_values
    QMutex m_writeMutex;          // one file write at a time, each of the latest values
    QHash<QString, Value> m_values;
    QHash<QString, QByteArray> m_unreadable; // the entry's JSON as found, guarded by m_mutex
};

} // namespace kelvane
