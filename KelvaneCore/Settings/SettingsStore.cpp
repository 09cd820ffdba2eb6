/*
 * Keeps typed settings in memory and mirrors them to one JSON file. Loading decodes each member on
 * its own, and what cannot be decoded is kept as raw JSON beside the readable values, so a later
 * save writes it back. A change goes through setValue() or remove(): the maps are updated under
 * m_mutex, persist() rewrites the whole file, and only then is valueChanged emitted, with no lock
 * held. The shared store is either an installed one, reached through an atomic pointer, or a
 * fallback made on first use.
 */
#include "SettingsStore.h"

#include "Base/KelvaneLog.h"
#include "Coding/JSONCoding.h"
#include "Platform/SupportPaths.h"
#include "Util/AtomicFile.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>

#include <atomic>
#include <cmath>
#include <limits>

namespace kelvane {

namespace {

// Not owned. Null means shared() uses its own file-backed fallback.
std::atomic<SettingsStore *> g_installed{nullptr};

// The file holds one object; each member is a key whose value is an object with one member
// naming the type: {"kelvane.x": {"bool": true}, "kelvane.y": {"data": "<base64>"}}. JSON alone
// cannot tell 2 from 2.0 or text from bytes, and readers depend on the stored type.
constexpr std::pair<SettingsStore::Type, const char *> kTypeNames[] = {
    {SettingsStore::Type::Bool, "bool"},
    {SettingsStore::Type::Integer, "integer"},
    {SettingsStore::Type::Double, "double"},
    {SettingsStore::Type::String, "string"},
    {SettingsStore::Type::Data, "data"},
};

// Relies on Type and the alternatives of Value being listed in the same order: index 3 is QString
// and Type::String. Changing one list without the other would label values with the wrong type in
// the file.
SettingsStore::Type typeOf(const SettingsStore::Value &value)
{
    return static_cast<SettingsStore::Type>(value.index());
}

QString typeName(SettingsStore::Type type)
{
    for (const auto &[t, name] : kTypeNames) {
        if (t == type)
            return QString::fromLatin1(name);
    }
    return QString();
}

// Wraps the payload in a map whose single key is the type name: the integer 2 becomes {"integer":
// 2}, and the bytes "hi" become {"data": "aGk="}. decodeEntry() is the inverse, so a new type
// needs a branch in both and a row in kTypeNames.
CodingValue encodeEntry(const SettingsStore::Value &value)
{
    CodingValue payload = std::visit(
        [](const auto &v) -> CodingValue {
            using T = std::decay_t<decltype(v)>;
            // The branch is picked at compile time per alternative; the last one is left for
            // QByteArray, which JSON can only carry as text.
            if constexpr (std::is_same_v<T, bool>)
                return CodingValue(v);
            else if constexpr (std::is_same_v<T, qint64>)
                return CodingValue::fromInt64(v);
            else if constexpr (std::is_same_v<T, double>)
                return CodingValue(v);
            else if constexpr (std::is_same_v<T, QString>)
                return CodingValue(v);
            else
                return CodingValue(QString::fromLatin1(v.toBase64()));
        },
        value);
    return CodingValue(CodingValue::Map{{typeName(typeOf(value)), std::move(payload)}});
}

// Throws a DecodingError for a wrong shape, an unknown type name or a payload that does not match
// its name; load() catches it for each entry.
SettingsStore::Value decodeEntry(const Decoder &d)
{
    const KeyedDecoder k = d.keyed();
    const QStringList names = k.allKeys();
    if (names.size() != 1)
        d.dataCorrupted(QStringLiteral("expected exactly one type member"));
    const QString &name = names.first();
    const Decoder payload = k.decoder(name);
    if (name == QLatin1String("bool"))
        return payload.decodeBool();
    if (name == QLatin1String("integer"))
        return payload.decodeInt64();
    if (name == QLatin1String("double"))
        return payload.decodeDouble();
    if (name == QLatin1String("string"))
        return payload.decodeString();
    if (name == QLatin1String("data")) {
        // Aborting on errors makes damaged base64 fail the entry, which keeps it as found, where
        // the lenient decoding would skip bad characters and yield different bytes.
        auto result = QByteArray::fromBase64Encoding(payload.decodeString().toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
        if (!result)
            d.dataCorrupted(QStringLiteral("invalid base64 data"));
        return *result;
    }
    d.dataCorrupted(QStringLiteral("unknown type \"%1\"").arg(name));
}

// Converting a double outside the qint64 range is undefined in C++, so the limits are handled
// before the cast. The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2; NaN gives 0.
qint64 truncatedToInt64(double d)
{
    if (std::isnan(d))
        return 0;
    // The literal rounds to 2^63 as a double, one more than the largest qint64, so the comparison
    // must include equality.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

// Absent when the text is no finite number. "2.9" fails as an integer, parses as a double and
// gives 2.
std::optional<qint64> integerFromText(const QString &text)
{
    const QString t = text.trimmed();
    bool ok = false;
    // Tried before the double so that large whole numbers keep every digit; 9007199254740993 has
    // no exact double.
    if (const qint64 v = t.toLongLong(&ok); ok)
        return v;
    if (const double d = t.toDouble(&ok); ok && std::isfinite(d))
        return truncatedToInt64(d);
    return std::nullopt;
}

// No conversion between types: a stored integer 1 is absent when asked for as a bool.
template<class T>
std::optional<T> ofType(const std::optional<SettingsStore::Value> &value)
{
    if (value) {
        if (const T *v = std::get_if<T>(&*value))
            return *v;
    }
    return std::nullopt;
}

} // namespace

SettingsStore::SettingsStore(QObject *parent) : QObject(parent) {}

SettingsStore::SettingsStore(const QString &filePath, QObject *parent) : QObject(parent), m_filePath(filePath)
{
    load();
}

SettingsStore::~SettingsStore()
{
    // Clears the installed pointer only if it still names this store, so destroying one store does
    // not uninstall another.
    SettingsStore *self = this;
    g_installed.compare_exchange_strong(self, nullptr);
}

QString SettingsStore::defaultFilePath()
{
    return SupportPaths::configDirectory() + QStringLiteral("/settings.json");
}

SettingsStore &SettingsStore::shared()
{
    if (SettingsStore *installed = g_installed.load(std::memory_order_acquire))
        return *installed;
    // Lives until the process ends; owned by nobody so it outlives every user.
    static SettingsStore *const fallback = [] {
        // A function-local static is initialised once even when several threads arrive together.
        // The first caller may be a worker thread, whose event loop could end before the store
        // does, so the store is handed to the application's thread. Its creator has to make that
        // move, since Qt only lets an object be pushed away from its current thread.
        auto *store = new SettingsStore(defaultFilePath());
        if (const auto *app = QCoreApplication::instance(); app && store->thread() != app->thread())
            store->moveToThread(app->thread());
        return store;
    }();
    return *fallback;
}

void SettingsStore::setShared(SettingsStore *store)
{
    g_installed.store(store, std::memory_order_release);
}

// Called from the constructor alone, before another thread can know the object, so it fills both
// maps without locking.
void SettingsStore::load()
{
    AtomicFile::removeStaleTemporaries(m_filePath);
    QFile file(m_filePath);
    if (!file.exists())
        return;
    // Whatever cannot be read is moved aside rather than overwritten by the next save.
    const auto keepAside = [this](const QString &why) {
        // QFile::rename() does not replace an existing file, so an earlier aside copy is removed
        // first; just the latest one is kept.
        const QString aside = m_filePath + QStringLiteral(".unreadable");
        QFile::remove(aside);
        const bool moved = QFile::rename(m_filePath, aside);
        qCWarning(lcKelvane) << "settings:" << m_filePath << why << "- starting empty"
                             << (moved ? "(kept as " + aside + ")" : QStringLiteral("(could not move it aside)"));
    };
    if (!file.open(QIODevice::ReadOnly)) {
        keepAside(QStringLiteral("cannot be read: ") + file.errorString());
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    CodingValue tree;
    try {
        // A parse error leaves tree without a map, so broken JSON and valid JSON that is not an
        // object take the same way out below.
        tree = JSON::parse(bytes);
    } catch (const DecodingError &) {
    }
    const CodingValue::Map *members = tree.mapPtr();
    if (!members) {
        keepAside(QStringLiteral("is not a settings file"));
        return;
    }
    const JSONFormat &format = JSONFormat::instance(JSONOptions::DateStrategy::Iso8601);
    for (const CodingMapEntry &entry : *members) {
        // Caught per entry: one unreadable value does not cost the user the others.
        try {
            m_values.insert(entry.key, decodeEntry(Decoder(entry.value, format, entry.key)));
        } catch (const DecodingError &e) {
            qCWarning(lcKelvane) << "settings: ignoring" << entry.key << "-" << e.description();
            m_unreadable.insert(entry.key, JSON::write(entry.value));
        }
    }
}

// Writes the state as it is when the write mutex is obtained, not as it was when the caller made
// its change. Call it without m_mutex held, because it locks that mutex itself and the mutex is
// not recursive.
Result<> SettingsStore::persist()
{
    if (!isPersistent())
        return {};
    // Taken before the maps are copied. If two threads copied first and queued afterwards, the
    // older copy could be written last and undo the newer change on disk.
    QMutexLocker writing(&m_writeMutex);
    CodingValue::Map members;
    {
        // Held only while the members are built, so readers do not wait for the disk.
        QMutexLocker locker(&m_mutex);
        // Sorted because a QHash has no stable order; an unchanged set of keys keeps its places in
        // the file.
        QStringList names = m_values.keys() + m_unreadable.keys();
        names.sort();
        members.reserve(static_cast<size_t>(names.size()));
        for (const QString &name : std::as_const(names)) {
            if (const auto it = m_values.constFind(name); it != m_values.cend())
                members.push_back({name, encodeEntry(*it)});
            else
                members.push_back({name, JSON::parse(m_unreadable.value(name))});
        }
    }
    // The folder holds the user's settings only: nobody else lists it.
    const QString folder = QFileInfo(m_filePath).absolutePath();
    Result<> written = SupportPaths::makePrivatePath(folder);
    if (written)
        written = AtomicFile::write(m_filePath, JSON::write(CodingValue(std::move(members)), true, true), 0600);
    if (!written)
        qCWarning(lcKelvane) << "settings: cannot save -" << written.error();
    return written;
}

bool SettingsStore::contains(const QString &key) const
{
    QMutexLocker locker(&m_mutex);
    return m_values.contains(key);
}

QStringList SettingsStore::keys() const
{
    QMutexLocker locker(&m_mutex);
    QStringList names = m_values.keys();
    names.sort();
    return names;
}

// Returns a copy made under the lock, so the caller may use it while another thread changes the
// key.
std::optional<SettingsStore::Value> SettingsStore::value(const QString &key) const
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        return std::nullopt;
    return *it;
}

std::optional<SettingsStore::Type> SettingsStore::type(const QString &key) const
{
    if (const auto v = value(key))
        return typeOf(*v);
    return std::nullopt;
}

std::optional<bool> SettingsStore::boolValue(const QString &key) const { return ofType<bool>(value(key)); }
std::optional<qint64> SettingsStore::integerValue(const QString &key) const { return ofType<qint64>(value(key)); }
std::optional<double> SettingsStore::doubleValue(const QString &key) const { return ofType<double>(value(key)); }
std::optional<QString> SettingsStore::stringValue(const QString &key) const { return ofType<QString>(value(key)); }
std::optional<QByteArray> SettingsStore::dataValue(const QString &key) const { return ofType<QByteArray>(value(key)); }

// Tries the stored type first and text last. " YES " is true, "2" is true, "0" and "maybe" are
// false, and bytes are false.
bool SettingsStore::readBool(const QString &key) const
{
    const auto v = value(key);
    if (!v)
        return false;
    if (const bool *b = std::get_if<bool>(&*v))
        return *b;
    if (const qint64 *i = std::get_if<qint64>(&*v))
        return *i != 0;
    if (const double *d = std::get_if<double>(&*v))
        return *d != 0.0;
    if (const QString *s = std::get_if<QString>(&*v)) {
        const QString t = s->trimmed().toLower();
        if (t == QLatin1String("true") || t == QLatin1String("yes"))
            return true;
        return integerFromText(t).value_or(0) != 0;
    }
    return false;
}

qint64 SettingsStore::readInteger(const QString &key) const
{
    const auto v = value(key);
    if (!v)
        return 0;
    if (const qint64 *i = std::get_if<qint64>(&*v))
        return *i;
    if (const bool *b = std::get_if<bool>(&*v))
        return *b ? 1 : 0;
    if (const double *d = std::get_if<double>(&*v))
        return truncatedToInt64(*d);
    if (const QString *s = std::get_if<QString>(&*v))
        return integerFromText(*s).value_or(0);
    return 0;
}

Result<> SettingsStore::setValue(const QString &key, const Value &value)
{
    // JSON cannot express NaN or infinity. Refused before the map is touched, so the old value
    // stays and no signal is sent.
    if (const double *d = std::get_if<double>(&value); d && !std::isfinite(*d)) {
        qCWarning(lcKelvane) << "settings: refusing a non-finite number for" << key;
        return Result<>::failure(QStringLiteral("refusing a non-finite number for %1").arg(key));
    }
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_values.find(key);
        // Equality of variants includes the type: writing integer 1 over the bool true is a change
        // and is saved.
        if (it != m_values.end() && *it == value)
            return {};
        m_values.insert(key, value);
        // A key lives in one of the two maps; the new value replaces the entry that could not be
        // read.
        m_unreadable.remove(key);
    }
    Result<> saved = persist();
    // Emitted even when saving failed, since the value in memory did change. No lock is held, so a
    // slot may read or write the store.
    emit valueChanged(key);
    return saved;
}

Result<> SettingsStore::remove(const QString &key)
{
    {
        QMutexLocker locker(&m_mutex);
        // Removed before the test below, whose early return is meant for a key found in neither
        // map.
        const bool unreadable = m_unreadable.remove(key) > 0;
        if (m_values.remove(key) == 0 && !unreadable)
            return {};
    }
    Result<> saved = persist();
    emit valueChanged(key);
    return saved;
}

QMetaObject::Connection SettingsStore::observe(const QString &key, QObject *context, std::function<void()> slot)
{
    // Each observer hears every key and filters here. The slot gets no value and reads the current
    // one itself; the connection ends with context.
    return connect(this, &SettingsStore::valueChanged, context, [key, slot = std::move(slot)](const QString &changed) {
        if (changed == key)
            slot();
    });
}

} // namespace kelvane
