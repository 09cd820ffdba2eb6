#include "Activity/ActivityScale.h"

#include <QtTest/QtTest>

using namespace kelvane;
using Days = std::map<Timestamp, qint64>;

namespace {

Days days(const QList<qint64> &counts)
{
    Days result;
    double day = 0;
    for (qint64 count : counts)
        result[Timestamp(day += 86400)] = count;
    return result;
}

} // namespace

class TestActivityScale final : public QObject
{
    Q_OBJECT

private slots:
    void upperBound_data();
    void upperBound();
    void intensity_data();
    void intensity();
    void shadingPrefersTokens_data();
    void shadingPrefersTokens();
};

void TestActivityScale::upperBound_data()
{
    QTest::addColumn<QList<qint64>>("counts");
    QTest::addColumn<qint64>("bound");
    QTest::newRow("no days") << QList<qint64>{} << qint64(1);
    QTest::newRow("one day") << QList<qint64>{7} << qint64(7);
    QTest::newRow("an outlier above the fence") << QList<qint64>{1, 2, 3, 4, 100} << qint64(4);
    QTest::newRow("equal days") << QList<qint64>{10, 10, 10} << qint64(10);
    QTest::newRow("only empty days") << QList<qint64>{0, 0, -3} << qint64(1);
    QTest::newRow("empty days are left out") << QList<qint64>{0, 0, 0, 5, 6} << qint64(6);
    QTest::newRow("interpolated quartiles") << QList<qint64>{1, 1, 1, 1, 2, 9} << qint64(2);
}

void TestActivityScale::upperBound()
{
    QFETCH(QList<qint64>, counts);
    QFETCH(qint64, bound);
    const ActivityScale scale = ActivityScale::fromCounts(days(counts), 0.4);
    QCOMPARE(scale.upperBound, bound);
    QCOMPARE(scale.floor, 0.4);
}

void TestActivityScale::intensity_data()
{
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<double>("intensity");
    QTest::newRow("none") << qint64(4) << qint64(0) << 0.0;
    QTest::newRow("negative") << qint64(4) << qint64(-2) << 0.0;
    QTest::newRow("half way") << qint64(4) << qint64(2) << 0.7;
    QTest::newRow("at the bound") << qint64(4) << qint64(4) << 1.0;
    QTest::newRow("above the bound") << qint64(4) << qint64(100) << 1.0;
    QTest::newRow("bound 0 becomes 1") << qint64(0) << qint64(1) << 1.0;
}

void TestActivityScale::intensity()
{
    QFETCH(qint64, bound);
    QFETCH(qint64, count);
    QFETCH(double, intensity);
    const ActivityScale scale = ActivityScale::withUpperBound(bound, ActivityScale::kDefaultFloor);
    QVERIFY(scale.upperBound >= 1);
    QCOMPARE(scale.intensity(count), intensity);
}

void TestActivityScale::shadingPrefersTokens_data()
{
    QTest::addColumn<qint64>("tokens");
    QTest::addColumn<qint64>("messages");
    QTest::addColumn<double>("intensity");
    // Token bound 10, message bound 4.
    QTest::newRow("messages only") << qint64(0) << qint64(2) << 0.7;
    QTest::newRow("tokens only") << qint64(5) << qint64(0) << 0.7;
    QTest::newRow("tokens win") << qint64(10) << qint64(1) << 1.0;
    QTest::newRow("neither") << qint64(0) << qint64(0) << 0.0;
}

void TestActivityScale::shadingPrefersTokens()
{
    QFETCH(qint64, tokens);
    QFETCH(qint64, messages);
    QFETCH(double, intensity);
    const ActivityShading shading = ActivityShading::from(days({10, 10}), days({4, 4, 4}), 0.4);
    QCOMPARE(shading.tokenScale.upperBound, 10);
    QCOMPARE(shading.messageScale.upperBound, 4);
    QCOMPARE(shading.intensity(tokens, messages), intensity);
}

QTEST_GUILESS_MAIN(TestActivityScale)
#include "tst_activityscale.moc"
