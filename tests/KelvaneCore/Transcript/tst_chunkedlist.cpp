/*
 * Runs ChunkedList side by side with a std::vector and requires the same contents after every step
 * of a small script. Each script is played twice, with int and with a wide element, so that the
 * same steps meet chunk edges at different places. The remaining tests cover what a vector cannot
 * model: addresses that stay put while the list grows, the state of a list after it was moved
 * from, and copies that are independent of their source.
 */
#include "Transcript/ChunkedList.h"

#include <QtCore/QString>
#include <QtTest/QtTest>

#include <algorithm>
#include <vector>

using namespace kelvane;

namespace {

// Large enough that a chunk holds few of them: the chunk edges come after 2, 6, 14, … elements.
struct Wide
{
    QString text;
    char padding[400] = {};
    // The padding only adds size and takes no part in equality.
    friend bool operator==(const Wide &a, const Wide &b) { return a.text == b.text; }
};

// A list and the vector it must equal after every step; each step a letter and a count:
// "p300" pushes 300, "o5" pops 5, "t10" truncates to 10, "i3" inserts at 3, "e0" erases at 0,
// "r4,9" erases from 4 to before 9. A copy made after every step must equal it as well.
template<class T, class Make>
void play(const QString &script, Make make)
{
    ChunkedList<T> list;
    std::vector<T> model;
    int next = 0;
    for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
        // The letter is dropped and the text up to a comma is read, so "r10,11" gives 10 here and
        // its second number is read in the r case.
        const int n = step.mid(1).section(u',', 0, 0).toInt();
        switch (step.at(0).toLatin1()) {
        case 'p':
            for (int i = 0; i < n; ++i) {
                // next moves on only after the second call, so list and model receive equal
                // elements; the numbers are not reused after a pop, which lets a stale element
                // show up.
                list.push_back(make(next));
                model.push_back(make(next++));
            }
            break;
        case 'o':
            for (int i = 0; i < n; ++i) {
                list.pop_back();
                model.pop_back();
            }
            break;
        case 't':
            list.truncate(size_t(n));
            // truncate() beyond the size must change nothing, whereas resize() would grow the
            // vector. The min prevents that, so the filler make(-1) never gets in.
            model.resize(std::min(model.size(), size_t(n)), make(-1));
            break;
        case 'i':
            list.insert(list.begin() + n, make(next));
            model.insert(model.begin() + n, make(next++));
            break;
        case 'e':
            list.erase(list.begin() + n);
            model.erase(model.begin() + n);
            break;
        case 'r': {
            const int last = step.section(u',', 1, 1).toInt();
            list.erase(list.begin() + n, list.begin() + last);
            model.erase(model.begin() + n, model.begin() + last);
            break;
        }
        }
        // The copy is const, so its comparison with the model goes through the const iterators.
        const ChunkedList<T> copy = list;
        QVERIFY2(copy == list, qPrintable(step));
        QVERIFY2(std::equal(copy.begin(), copy.end(), model.begin(), model.end()), qPrintable(step));
        QCOMPARE(list.size(), model.size());
        QCOMPARE(list.empty(), model.empty());
        QVERIFY2(std::equal(list.begin(), list.end(), model.begin(), model.end()), qPrintable(step));
        for (size_t i = 0; i < model.size(); ++i)
            QVERIFY2(list[i] == model[i], qPrintable(QStringLiteral("%1: element %2").arg(step).arg(i)));
        if (!model.empty())
            QVERIFY(list.back() == model.back());
    }
}

} // namespace

class TestChunkedList final : public QObject
{
    Q_OBJECT

private slots:
    void matchesAVector_data();
    void matchesAVector();
    void elementsStayWhereTheyAre();
    void moving();
    void copying();
};

void TestChunkedList::matchesAVector_data()
{
    QTest::addColumn<QString>("script");
    // The first four steps bring the size to 1, 2, 6 and 14, the last three being exactly the
    // chunk edges of Wide.
    QTest::newRow("growing past many chunk edges") << QStringLiteral("p1 p1 p4 p8 p1000 p20000");
    // The pops go from 3000 through 2999, 2986 and 1986 down to 0, and the list must then grow
    // again from empty.
    QTest::newRow("shrinking back over chunk edges") << QStringLiteral("p3000 o1 o13 o1000 o1986 p40 t0 p70");
    QTest::newRow("truncating and growing again") << QStringLiteral("p500 t499 t14 t15 t6 p9000 t8000 t0 p1");
    // i6 inserts at the end of a list of 6, and the final i305 does so again, the size being 305
    // by then.
    QTest::newRow("inserting and erasing across edges")
        << QStringLiteral("p5 i0 i6 i3 e0 e5 p300 i150 i1 e299 e14 e13 i305");
    // r0,0 is an empty range and r2000,2999 reaches the end. The sizes run 3000, 2999, 2000, 505,
    // 504, 15 and finally 18.
    QTest::newRow("erasing ranges") << QStringLiteral("p3000 r0,0 r10,11 r2000,2999 r5,1500 r0,1 r0,489 p3");
}

void TestChunkedList::matchesAVector()
{
    QFETCH(QString, script);
    play<int>(script, [](int i) { return i; });
    play<Wide>(script, [](int i) { return Wide{QString::number(i)}; });
}

// What the projection relies on: a reference into the list survives any number of appends.
void TestChunkedList::elementsStayWhereTheyAre()
{
    ChunkedList<Wide> list;
    list.push_back(Wide{QStringLiteral("first")});
    const Wide *first = &list[0];
    std::vector<const Wide *> addresses;
    for (int i = 0; i < 5000; ++i)
        addresses.push_back(&list.emplace_back(Wide{QString::number(i)}));
    QCOMPARE(&list[0], first);
    QCOMPARE(first->text, QStringLiteral("first"));
    // Index 0 holds "first", so the element added in round i sits at i + 1.
    for (int i = 0; i < 5000; ++i)
        QCOMPARE(&list[size_t(i) + 1], addresses[size_t(i)]);
}

void TestChunkedList::moving()
{
    ChunkedList<QString> a;
    for (int i = 0; i < 100; ++i)
        a.push_back(QString::number(i));
    ChunkedList<QString> b(std::move(a));
    // A list that was moved from must be empty and ready for new elements, as the next push_back
    // relies on.
    QCOMPARE(a.size(), size_t(0));
    QCOMPARE(b.size(), size_t(100));
    QCOMPARE(b[99], QStringLiteral("99"));
    a.push_back(QStringLiteral("again"));
    // Assignment replaces the 100 elements b already held by the single one from a.
    b = std::move(a);
    QCOMPARE(b.size(), size_t(1));
    QCOMPARE(b.back(), QStringLiteral("again"));
    QVERIFY(a.empty());
}

// A copy owns its elements: changing one list leaves the other, and equality sees the change.
void TestChunkedList::copying()
{
    ChunkedList<QString> a;
    for (int i = 0; i < 300; ++i)
        a.push_back(QString::number(i));
    ChunkedList<QString> b = a;
    QVERIFY(b == a);
    b[150] = QStringLiteral("changed");
    QVERIFY(b != a);
    QCOMPARE(a[150], QStringLiteral("150"));
    b = a;
    QVERIFY(b == a);
    b.push_back(QStringLiteral("more"));
    QVERIFY(b != a);
    QCOMPARE(a.size(), size_t(300));
    // same is another name for b, so the assignment below is from the list to itself and must keep
    // its 301 elements.
    const ChunkedList<QString> &same = b;
    b = same;
    QCOMPARE(b.size(), size_t(301));
    QCOMPARE(b.back(), QStringLiteral("more"));
    b = ChunkedList<QString>();
    QVERIFY(b.empty());
    QVERIFY(b == ChunkedList<QString>());
}

QTEST_GUILESS_MAIN(TestChunkedList)
#include "tst_chunkedlist.moc"
