/*
 * Checks a key-value settings store end to end: typed and lenient reads, change notification, the
 * JSON file behind it, and recovery from damaged files. The usual pattern is to write through one
 * store, let it go out of scope, then open a second store on the same path, so that the second can
 * only know what reached the disk. Tests that touch files work in their own temporary folder, so
 * they share no state and can run in any order. Tables of rows drive the value, leftover-file and
 * unreadable-file cases.
 */
#include "Coding/JSONCoding.h"
#include "Settings/SettingsStore.h"
#include "TestEnvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace kelvane;

// QTest keeps table cells as QVariant, so the variant type of a setting has to be known to Qt's
// meta-type system before addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(SettingsStore::Value)

namespace {

// A file that cannot be opened reads as empty bytes, just like a file that is empty.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folders first, so callers can name a path that does not exist yet. The QFile
// closes at the end of the function, which flushes it, so a store built afterwards sees all the
// bytes. A failing QVERIFY here returns from this helper only; the calling test runs on with the
// failure recorded.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

// Qt Test runs each private slot as a test, in the order declared. A slot ending in _data is not a
// test of its own: it fills the table for the slot of the same name, which then runs once per row.
class TestSettingsStore final : public QObject
{
    Q_OBJECT

private slots:
    void typedValues_data();
    void typedValues();
    void lenientReadings_data();
    void lenientReadings();
    void changeSignal();
    void observeOneKey();
    void fileRoundTrip();
    void fileIsWrittenAtomically();
    void staleTemporariesGoAtLoad_data();
    void staleTemporariesGoAtLoad();
    void unreadableFileIsKeptAside_data();
    void unreadableFileIsKeptAside();
    void unopenableFileIsKeptAside();
    void damagedEntryIsSkipped();
    void unreadableEntryIsWrittenBackUntilSet();
    void failedWriteIsReported();
    void nonFiniteNumberIsRefused();
    void concurrentWritersLeaveEveryValue();
    void sharedStore();
};

void TestSettingsStore::typedValues_data()
{
    QTest::addColumn<SettingsStore::Value>("value");
    QTest::addColumn<int>("type");
    QTest::newRow("bool false") << SettingsStore::Value(false) << int(SettingsStore::Type::Bool);
    QTest::newRow("integer") << SettingsStore::Value(qint64(-12)) << int(SettingsStore::Type::Integer);
    QTest::newRow("integer max") << SettingsStore::Value(std::numeric_limits<qint64>::max()) << int(SettingsStore::Type::Integer);
    // A whole double is the row most easily lost: written as a plain number, 2.0 looks like the
    // integer 2, yet it has to come back from the file as a double.
    QTest::newRow("double whole") << SettingsStore::Value(2.0) << int(SettingsStore::Type::Double);
    QTest::newRow("double") << SettingsStore::Value(0.1) << int(SettingsStore::Type::Double);
    QTest::newRow("empty string") << SettingsStore::Value(QString()) << int(SettingsStore::Type::String);
    QTest::newRow("string") << SettingsStore::Value(QStringLiteral("Grüße \"x\"\n/")) << int(SettingsStore::Type::String);
    // The length is passed because the bytes begin with a zero; without it the constructor would
    // stop there and hold nothing.
    QTest::newRow("data") << SettingsStore::Value(QByteArray("\x00\xff\x10", 3)) << int(SettingsStore::Type::Data);
}

// Each type reads back only as itself, a bool false is not an absent key, and the values
// survive the file.
void TestSettingsStore::typedValues()
{
    QFETCH(SettingsStore::Value, value);
    QFETCH(int, type);
    const QString key = QStringLiteral("kelvane.test");

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    {
        // This store lives only inside the braces. The one built after them starts from the file
        // alone, so the checks below cover saving and loading and not just memory.
        SettingsStore store(path);
        QVERIFY(!store.contains(key));
        QVERIFY(!store.boolValue(key));
        QVERIFY(store.setValue(key, value));
    }
    SettingsStore store(path);
    QVERIFY(store.contains(key));
    // The optional may be dereferenced because contains() has just been verified; on an absent key
    // this would be undefined behaviour.
    QCOMPARE(int(*store.type(key)), type);
    QCOMPARE(*store.value(key), value);
    // In each row exactly one of these five comparisons expects a value. For the "integer" row
    // integerValue() is filled, and the bool, double, string and data readers must all come back
    // empty instead of converting.
    QCOMPARE(store.boolValue(key).has_value(), type == int(SettingsStore::Type::Bool));
    QCOMPARE(store.integerValue(key).has_value(), type == int(SettingsStore::Type::Integer));
    QCOMPARE(store.doubleValue(key).has_value(), type == int(SettingsStore::Type::Double));
    QCOMPARE(store.stringValue(key).has_value(), type == int(SettingsStore::Type::String));
    QCOMPARE(store.dataValue(key).has_value(), type == int(SettingsStore::Type::Data));
}

// The conversions the lenient readers must make. Numbers count as true when they are not zero, so
// -0.5 is true although it truncates to 0 as an integer. Out of range values clamp: 1e300 becomes
// the largest qint64. Strings are trimmed and parsed, so " 12 " gives 12 and "7.5" gives 7; "yes"
// is true but has no number in it, while "on" is not taken as true. Data converts to false and 0
// even when its byte is a digit.
void TestSettingsStore::lenientReadings_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<SettingsStore::Value>("value");
    QTest::addColumn<bool>("asBool");
    QTest::addColumn<qint64>("asInteger");
    QTest::newRow("absent") << false << SettingsStore::Value(false) << false << qint64(0);
    QTest::newRow("bool true") << true << SettingsStore::Value(true) << true << qint64(1);
    QTest::newRow("integer 0") << true << SettingsStore::Value(qint64(0)) << false << qint64(0);
    QTest::newRow("integer -3") << true << SettingsStore::Value(qint64(-3)) << true << qint64(-3);
    QTest::newRow("double 2.9") << true << SettingsStore::Value(2.9) << true << qint64(2);
    QTest::newRow("double -0.5") << true << SettingsStore::Value(-0.5) << true << qint64(0);
    QTest::newRow("double huge") << true << SettingsStore::Value(1e300) << true << std::numeric_limits<qint64>::max();
    QTest::newRow("string true") << true << SettingsStore::Value(QStringLiteral("TRUE")) << true << qint64(0);
    QTest::newRow("string yes") << true << SettingsStore::Value(QStringLiteral("yes")) << true << qint64(0);
    QTest::newRow("string number") << true << SettingsStore::Value(QStringLiteral(" 12 ")) << true << qint64(12);
    QTest::newRow("string zero") << true << SettingsStore::Value(QStringLiteral("0")) << false << qint64(0);
    QTest::newRow("string fraction") << true << SettingsStore::Value(QStringLiteral("7.5")) << true << qint64(7);
    QTest::newRow("string words") << true << SettingsStore::Value(QStringLiteral("on")) << false << qint64(0);
    QTest::newRow("data") << true << SettingsStore::Value(QByteArray("1")) << false << qint64(0);
}

void TestSettingsStore::lenientReadings()
{
    QFETCH(bool, present);
    QFETCH(SettingsStore::Value, value);
    QFETCH(bool, asBool);
    QFETCH(qint64, asInteger);
    SettingsStore store;
    const QString key = QStringLiteral("k");
    // The "absent" row skips the write, so its value column is only a filler; it checks that a
    // missing key reads as false and 0.
    if (present)
        store.setValue(key, value);
    QCOMPARE(store.readBool(key), asBool);
    QCOMPARE(store.readInteger(key), asInteger);
}

// The spy records the key of each signal. Six of the seven calls name "a" or "b", but only four
// change anything: the first set, the change from bool to integer, the set of "b" and the first
// removal, which gives a, a, b, a.
void TestSettingsStore::changeSignal()
{
    SettingsStore store;
    QSignalSpy spy(&store, &SettingsStore::valueChanged);
    store.setBool(QStringLiteral("a"), true);
    store.setBool(QStringLiteral("a"), true);      // unchanged: no signal
    store.setInteger(QStringLiteral("a"), 1);      // same number, other type: a change
    store.setString(QStringLiteral("b"), QStringLiteral("x"));
    store.remove(QStringLiteral("a"));
    store.remove(QStringLiteral("a"));             // already gone: no signal
    store.remove(QStringLiteral("never"));

    QStringList keys;
    for (const auto &call : spy)
        keys.append(call.at(0).toString());
    QCOMPARE(keys, (QStringList{"a", "a", "b", "a"}));
    QVERIFY(!store.contains(QStringLiteral("a")));
}

// Two views bound to one key both follow a change made in either.
void TestSettingsStore::observeOneKey()
{
    SettingsStore store;
    QObject first;
    QObject second;
    QStringList log;
    // The callback gets no value and reads it back from the store, so the new value must already
    // be in place when observers are told. If they were told first, the first call would
    // dereference an empty optional.
    store.observe(QStringLiteral("kelvane.appearance"), &first, [&] {
        log.append(QStringLiteral("first:") + *store.stringValue(QStringLiteral("kelvane.appearance")));
    });
    store.observe(QStringLiteral("kelvane.appearance"), &second, [&] {
        log.append(QStringLiteral("second:") + *store.stringValue(QStringLiteral("kelvane.appearance")));
    });
    store.setString(QStringLiteral("kelvane.appearance"), QStringLiteral("light"));
    // A change to another key must add nothing to the log. The expected list also fixes the order:
    // for each change, observers run in the order they were registered.
    store.setString(QStringLiteral("kelvane.textSize"), QStringLiteral("large"));
    store.setString(QStringLiteral("kelvane.appearance"), QStringLiteral("dark"));
    QCOMPARE(log, (QStringList{"first:light", "second:light", "first:dark", "second:dark"}));
}

void TestSettingsStore::fileRoundTrip()
{
    QTemporaryDir dir;
    // Neither "nested" nor "Kelvane" exists yet, so the first save has to create the folders as
    // well as the file.
    const QString path = dir.filePath(QStringLiteral("nested/Kelvane/settings.json"));
    {
        SettingsStore store(path);
        QVERIFY(store.isPersistent());
        QVERIFY(store.setBool(QStringLiteral("kelvane.a"), true));
        QVERIFY(store.setInteger(QStringLiteral("kelvane.b"), 5));
        QVERIFY(store.setDouble(QStringLiteral("kelvane.c"), 5.0));
        QVERIFY(store.setString(QStringLiteral("kelvane.d"), QStringLiteral("5")));
        QVERIFY(store.setData(QStringLiteral("kelvane.e"), QByteArray("5")));
        QVERIFY(store.setString(QStringLiteral("kelvane.gone"), QStringLiteral("x")));
        const Result<> removed = store.remove(QStringLiteral("kelvane.gone"));
        QVERIFY(removed);
        QVERIFY(removed.error().isEmpty());
    }
    // Qt reports the owner's rights twice, as Owner bits in 0x7000 and as User bits in 0x0700. The
    // mask drops the first group, so a file only its user may read and write leaves 0x0400 |
    // 0x0200; any group or other bit would make the comparison fail.
    QCOMPARE(QFile::permissions(path) & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
    SettingsStore reopened(path);
    // The removed key must not return from the file. Keys b to e all hold some form of 5, so the
    // checks below would catch a type lost on the way through JSON.
    QCOMPARE(reopened.keys(), (QStringList{"kelvane.a", "kelvane.b", "kelvane.c", "kelvane.d", "kelvane.e"}));
    QCOMPARE(reopened.boolValue(QStringLiteral("kelvane.a")), std::optional(true));
    QCOMPARE(reopened.integerValue(QStringLiteral("kelvane.b")), std::optional(qint64(5)));
    QCOMPARE(reopened.doubleValue(QStringLiteral("kelvane.c")), std::optional(5.0));
    QCOMPARE(reopened.stringValue(QStringLiteral("kelvane.d")), std::optional(QStringLiteral("5")));
    QCOMPARE(reopened.dataValue(QStringLiteral("kelvane.e")), std::optional(QByteArray("5")));
}

// A writer that replaces the file leaves nothing half-written beside it, and never rewrites
// the file in place (a reader holding the old one keeps reading the old contents).
void TestSettingsStore::fileIsWrittenAtomically()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    SettingsStore store(path);
    store.setString(QStringLiteral("kelvane.a"), QStringLiteral("first"));
    // Opened before the second save and read only after it. If the store replaces the file, this
    // handle still refers to the old one and yields the first contents; if it wrote in place, the
    // new bytes would show up here.
    QFile before(path);
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray firstContents = readAll(path);

    store.setString(QStringLiteral("kelvane.a"), QStringLiteral("second"));
    QCOMPARE(before.readAll(), firstContents);
    QVERIFY(readAll(path).contains("second"));
    // Hidden files are listed too, because the temporaries begin with a dot and would otherwise go
    // unseen.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("settings.json")});
}

void TestSettingsStore::staleTemporariesGoAtLoad_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");
    // A kill between writing and renaming leaves ".<name>.XXXXXX" beside the file.
    QTest::newRow("temporary of a killed write") << QStringLiteral(".settings.json.aB3xZ9") << true;
    // The rows from here on each miss one part of the pattern and must be left alone: a suffix of
    // three characters, six characters that are not all letters and digits, another file's name,
    // and no leading dot.
    QTest::newRow("not six characters") << QStringLiteral(".settings.json.tmp") << false;
    QTest::newRow("not from mkstemp") << QStringLiteral(".settings.json.ab-c1.") << false;
    QTest::newRow("another file's temporary") << QStringLiteral(".other.json.aB3xZ9") << false;
    QTest::newRow("no leading dot") << QStringLiteral("settings.json.aB3xZ9") << false;
}

void TestSettingsStore::staleTemporariesGoAtLoad()
{
    QFETCH(QString, name);
    QFETCH(bool, removed);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    {
        SettingsStore first(path);
        QVERIFY(first.setString(QStringLiteral("kelvane.a"), QStringLiteral("kept")));
    }
    const QByteArray saved = readAll(path);
    writeFile(dir.filePath(name), "{\"kelvane.a\":\"half");

    // Building the store is the step that clears leftovers. The setting must still come from the
    // real file, and that file must stay byte for byte as it was, so cleaning up may not trigger a
    // save.
    SettingsStore store(path);
    QCOMPARE(store.stringValue(QStringLiteral("kelvane.a")), std::optional<QString>(QStringLiteral("kept")));
    QCOMPARE(QFileInfo::exists(dir.filePath(name)), !removed);
    QCOMPARE(readAll(path), saved);
}

// Three ways a file can fail to be a settings object: cut off in the middle, valid JSON of the
// wrong kind, and no bytes at all.
void TestSettingsStore::unreadableFileIsKeptAside_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("not JSON") << QByteArray("{\"kelvane.a\": {\"bool\": tru");
    QTest::newRow("an array") << QByteArray("[1, 2]");
    QTest::newRow("empty") << QByteArray("");
}

void TestSettingsStore::unreadableFileIsKeptAside()
{
    QFETCH(QByteArray, contents);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    writeFile(path, contents);

    SettingsStore store(path);
    QVERIFY(store.keys().isEmpty());
    // This save must succeed in the place the bad file held, while its bytes stay under the
    // ".unreadable" name, so that a user's settings are not overwritten by a nearly empty file.
    QVERIFY(store.setBool(QStringLiteral("kelvane.a"), true));
    QCOMPARE(readAll(path + QStringLiteral(".unreadable")), contents);
    QCOMPARE(SettingsStore(path).boolValue(QStringLiteral("kelvane.a")), std::optional(true));
}

// Something that cannot even be opened (here a folder in the file's place; for a user, a file
// without read permission) is moved aside too, so the next save neither fails nor destroys it.
void TestSettingsStore::unopenableFileIsKeptAside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    // The inner folder serves as a marker: finding it under the ".unreadable" name shows that the
    // folder was moved with its contents and not replaced by a new one.
    QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));

    SettingsStore store(path);
    QVERIFY(store.keys().isEmpty());
    QVERIFY(store.setBool(QStringLiteral("kelvane.a"), true));
    QVERIFY(QFileInfo(path + QStringLiteral(".unreadable/inside")).isDir());
    QCOMPARE(SettingsStore(path).boolValue(QStringLiteral("kelvane.a")), std::optional(true));
}

void TestSettingsStore::damagedEntryIsSkipped()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    // A sound entry is an object with a single member, whose name is the type and whose value fits
    // it. Each bad entry breaks this in one way: 2.5 is no integer, "colour" is no type, two
    // members leave the type open, a bare true has none, "***" does not decode as data, and "yes"
    // is no bool. One bad entry must not cost the good one.
    writeFile(path, R"({
        "kelvane.good": {"integer": 3},
        "kelvane.fraction": {"integer": 2.5},
        "kelvane.unknownType": {"colour": "red"},
        "kelvane.twoTypes": {"bool": true, "string": "x"},
        "kelvane.bare": true,
        "kelvane.badData": {"data": "***"},
        "kelvane.mismatch": {"bool": "yes"}
    })");
    SettingsStore store(path);
    QCOMPARE(store.keys(), QStringList{QStringLiteral("kelvane.good")});
    QCOMPARE(store.integerValue(QStringLiteral("kelvane.good")), std::optional(qint64(3)));
}

void TestSettingsStore::failedWriteIsReported()
{
    QTemporaryDir dir;
    // The settings folder's place is taken by a plain file, so nothing can be written.
    writeFile(dir.filePath(QStringLiteral("blocked")), "x");
    SettingsStore store(dir.filePath(QStringLiteral("blocked/settings.json")));
    const Result<> written = store.setBool(QStringLiteral("kelvane.a"), true);
    QVERIFY(!written);
    QVERIFY(!written.error().isEmpty());
    // A failed save is reported but not rolled back: the value stays in memory, so the running
    // program goes on with what was set.
    QCOMPARE(store.boolValue(QStringLiteral("kelvane.a")), std::optional(true));
}

// JSON has no way to write NaN or infinity, so such a value is refused before it is stored: no key
// appears and no signal goes out. The later set of 1.5 shows that a refusal does not stop further
// saves.
void TestSettingsStore::nonFiniteNumberIsRefused()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    SettingsStore store(path);
    QSignalSpy spy(&store, &SettingsStore::valueChanged);
    QVERIFY(!store.setDouble(QStringLiteral("kelvane.x"), std::nan("")));
    QVERIFY(!store.setDouble(QStringLiteral("kelvane.x"), std::numeric_limits<double>::infinity()));
    QVERIFY(!store.contains(QStringLiteral("kelvane.x")));
    QCOMPARE(spy.count(), 0);
    QVERIFY(store.setDouble(QStringLiteral("kelvane.y"), 1.5));
    QCOMPARE(SettingsStore(path).doubleValue(QStringLiteral("kelvane.y")), std::optional(1.5));
}

void TestSettingsStore::concurrentWritersLeaveEveryValue()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    SettingsStore store(path);
    constexpr int kThreads = 4;
    constexpr int kWrites = 25;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop variable changes while threads
        // run. Each thread writes its own key and reads its neighbour's (thread 3 reads t0), which
        // mixes reads with writes on the one shared store.
        threads.emplace_back(QThread::create([&store, t] {
            for (int i = 0; i < kWrites; ++i) {
                store.setInteger(QStringLiteral("kelvane.t%1").arg(t), i);
                (void)store.readInteger(QStringLiteral("kelvane.t%1").arg((t + 1) % kThreads));
            }
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(30000));

    // Read from the file, not from the store in memory: a save based on an older state that landed
    // last would show up as a missing key or a number below 24, the last value each thread writes.
    SettingsStore reopened(path);
    for (int t = 0; t < kThreads; ++t)
        QCOMPARE(reopened.integerValue(QStringLiteral("kelvane.t%1").arg(t)), std::optional(qint64(kWrites - 1)));
}

void TestSettingsStore::sharedStore()
{
    // Must come first, because the default path is worked out from the home folder this
    // environment provides.
    test::TestEnvironment env;
    QCOMPARE(SettingsStore::defaultFilePath(), env.home() + QStringLiteral("/.config/Kelvane/settings.json"));
    {
        SettingsStore mine;
        SettingsStore::setShared(&mine);
        QCOMPARE(&SettingsStore::shared(), &mine);
    }
    // A destroyed store uninstalls itself; the default is the file in the config folder.
    SettingsStore &fallback = SettingsStore::shared();
    QCOMPARE(fallback.filePath(), SettingsStore::defaultFilePath());
    QVERIFY(fallback.setBool(QStringLiteral("kelvane.test.shared"), true));
    QVERIFY(QFile::exists(SettingsStore::defaultFilePath()));
    fallback.remove(QStringLiteral("kelvane.test.shared"));
}


// Another version's entries this one cannot read stay in the file, byte for byte in meaning,
// through every later save, until the key itself is set or removed.
void TestSettingsStore::unreadableEntryIsWrittenBackUntilSet()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.json"));
    writeFile(path, R"({
        "kelvane.good": {"integer": 3},
        "kelvane.newer": {"colour": [1, 2, {"x": "y"}]},
        "kelvane.bare": true
    })");
    {
        SettingsStore store(path);
        QVERIFY(!store.contains(QStringLiteral("kelvane.newer")));
        QVERIFY(store.setInteger(QStringLiteral("kelvane.good"), 4).ok());
    }
    // Reads the file again at each call, so the two comparisons see the state after their own
    // block. Both sides pass through the same parse and write, so the spacing of the text plays no
    // part.
    const auto reloadedTree = [&] { return JSON::parse(readAll(path)); };
    QCOMPARE(JSON::write(reloadedTree()),
             JSON::write(JSON::parse(R"({"kelvane.bare": true, "kelvane.good": {"integer": 4},
                                         "kelvane.newer": {"colour": [1, 2, {"x": "y"}]}})")));
    {
        SettingsStore store(path);
        QVERIFY(store.setBool(QStringLiteral("kelvane.newer"), true).ok());
        // The store does not report this key as contained, yet removing it must still drop the raw
        // entry it carries along for the file.
        QVERIFY(store.remove(QStringLiteral("kelvane.bare")).ok());
    }
    QCOMPARE(JSON::write(reloadedTree()),
             JSON::write(JSON::parse(R"({"kelvane.good": {"integer": 4}, "kelvane.newer": {"bool": true}})")));
}

// Provides a main() with a QCoreApplication and no GUI. The moc output is included because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
