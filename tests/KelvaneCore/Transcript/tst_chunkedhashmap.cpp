#include "Transcript/ChunkedHashMap.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtTest/QtTest>

#include <vector>

using namespace kelvane;

class TestChunkedHashMap final : public QObject
{
    Q_OBJECT

private slots:
    void matchesAQHash_data();
    void matchesAQHash();
    void valuesStayWhereTheyAre();
    void movedFromIsUsable();
};

void TestChunkedHashMap::matchesAQHash_data()
{
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("rewrites"); // every n-th insert sets an earlier key again
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("one") << 1 << 0;
    QTest::newRow("the first buckets exactly") << 8 << 0;
    QTest::newRow("one split") << 9 << 0;
    QTest::newRow("many rounds of splits") << 5000 << 0;
    QTest::newRow("with rewrites") << 3000 << 3;
}

// After every insert each key seen so far is found with its latest value, and keys still to
// come are not found, as in a QHash fed the same steps.
void TestChunkedHashMap::matchesAQHash()
{
    QFETCH(int, keys);
    QFETCH(int, rewrites);
    ChunkedHashMap<QString, qsizetype> map;
    QHash<QString, qsizetype> model;
    const auto key = [](int i) { return QStringLiteral("call-%1").arg(i); };
    int next = 0;
    for (int step = 1; next < keys; ++step) {
        const QString k = rewrites > 0 && step % rewrites == 0 ? key(step % next) : key(next++);
        map.insert(k, step);
        model.insert(k, step);
        QCOMPARE(map.size(), size_t(model.size()));
        if (step % 97 != 0 && next < keys)
            continue; // a full check now and then: each one is quadratic
        for (auto it = model.cbegin(); it != model.cend(); ++it) {
            const qsizetype *found = map.find(it.key());
            QVERIFY2(found, qPrintable(it.key()));
            QCOMPARE(*found, it.value());
        }
        QVERIFY(!map.contains(key(next)));
        QVERIFY(!map.contains(key(keys + 1)));
    }
    for (auto it = model.cbegin(); it != model.cend(); ++it)
        QCOMPARE(map[it.key()], it.value());
    QCOMPARE(map.size(), size_t(model.size()));
    QCOMPARE(map[QStringLiteral("absent")], qsizetype(0)); // made by the lookup
    QCOMPARE(map.size(), size_t(model.size()) + 1);
}

// What the projection relies on: a value found stays valid while others are added.
void TestChunkedHashMap::valuesStayWhereTheyAre()
{
    ChunkedHashMap<QString, std::vector<size_t>> map;
    std::vector<size_t> &first = map[QStringLiteral("first")];
    first.push_back(7);
    for (size_t i = 0; i < 20000; ++i)
        map[QString::number(i)].push_back(i);
    QCOMPARE(map.find(QStringLiteral("first")), &first);
    QCOMPARE(first, std::vector<size_t>{7});
    map[QStringLiteral("first")].push_back(8);
    QCOMPARE(first, (std::vector<size_t>{7, 8}));
    QCOMPARE(*map.find(QStringLiteral("19999")), std::vector<size_t>{19999});
}

void TestChunkedHashMap::movedFromIsUsable()
{
    ChunkedHashMap<QString, int> a;
    for (int i = 0; i < 100; ++i)
        a.insert(QString::number(i), i);
    ChunkedHashMap<QString, int> b = std::move(a);
    QCOMPARE(b.size(), size_t(100));
    QCOMPARE(*b.find(QStringLiteral("42")), 42);
    QVERIFY(!a.contains(QStringLiteral("42")));
    for (int i = 0; i < 30; ++i)
        a.insert(QString::number(i), -i);
    QCOMPARE(a.size(), size_t(30));
    QCOMPARE(*a.find(QStringLiteral("29")), -29);
    QCOMPARE(*b.find(QStringLiteral("29")), 29);
}

QTEST_GUILESS_MAIN(TestChunkedHashMap)
#include "tst_chunkedhashmap.moc"
