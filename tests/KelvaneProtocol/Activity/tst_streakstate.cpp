#include "Activity/StreakState.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// A zone with a clock change in late March, so that walks cross a 23-hour day.
const QTimeZone kZone(QByteArrayLiteral("Europe/Berlin"));
const QDate kToday(2026, 3, 31);

Timestamp day(int daysBeforeToday)
{
    return Timestamp::fromDateTime(kToday.addDays(-daysBeforeToday).startOfDay(kZone));
}

} // namespace

class TestStreakState final : public QObject
{
    Q_OBJECT

private slots:
    void compute_data();
    void compute();
};

void TestStreakState::compute_data()
{
    QTest::addColumn<QList<int>>("activeDays"); // days before today; -1 is tomorrow
    QTest::addColumn<qint64>("streak");
    QTest::addColumn<QList<int>>("frozen");
    QTest::addColumn<qint64>("freezes");

    QTest::newRow("no active day") << QList<int>{} << qint64(0) << QList<int>{} << qint64(0);
    QTest::newRow("only today") << QList<int>{0} << qint64(1) << QList<int>{} << qint64(0);
    QTest::newRow("up to yesterday") << QList<int>{3, 2, 1} << qint64(3) << QList<int>{} << qint64(0);
    QTest::newRow("a missed day without a freeze") << QList<int>{2} << qint64(0) << QList<int>{} << qint64(0);
    QTest::newRow("five days earn a freeze")
        << QList<int>{7, 6, 5, 4, 3, 1} << qint64(6) << QList<int>{2} << qint64(0);
    QTest::newRow("four days earn none") << QList<int>{5, 4, 3, 2, 0} << qint64(1) << QList<int>{} << qint64(0);
    QTest::newRow("two missed days, two freezes")
        << QList<int>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 0} << qint64(11) << QList<int>{2, 1} << qint64(0);
    QTest::newRow("eleven days in a row")
        << QList<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0} << qint64(11) << QList<int>{} << qint64(2);
    QTest::newRow("only tomorrow") << QList<int>{-1} << qint64(0) << QList<int>{} << qint64(0);
    QTest::newRow("tomorrow is ignored") << QList<int>{1, -1} << qint64(1) << QList<int>{} << qint64(0);
}

void TestStreakState::compute()
{
    QFETCH(QList<int>, activeDays);
    QFETCH(qint64, streak);
    QFETCH(QList<int>, frozen);
    QFETCH(qint64, freezes);

    QVERIFY(kZone.isValid());
    std::map<Timestamp, qint64> activity;
    for (int before : activeDays)
        activity[day(before)] = 2;
    // A stored 0 is no activity.
    activity[day(40)] = 0;
    const Timestamp now = Timestamp::fromDateTime(QDateTime(kToday, QTime(15, 30), kZone));

    const StreakState state = StreakState::compute(activity, now, kZone, StreakState::kFreezeEveryDays);
    std::set<Timestamp> frozenDays;
    for (int before : frozen)
        frozenDays.insert(day(before));
    QCOMPARE(state, (StreakState{streak, frozenDays, freezes}));
}

QTEST_GUILESS_MAIN(TestStreakState)
#include "tst_streakstate.moc"
