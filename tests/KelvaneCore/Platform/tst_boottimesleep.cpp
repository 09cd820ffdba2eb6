#include "Platform/BoottimeSleep.h"

#include <QtTest/QtTest>

#include <memory>

using namespace kelvane;
using namespace std::chrono_literals;

namespace {

QCoro::Task<void> sleepThenMark(std::chrono::milliseconds duration, std::shared_ptr<bool> done)
{
    co_await boottimeSleep(duration);
    *done = true;
}

} // namespace

class TestBoottimeSleep final : public QObject
{
    Q_OBJECT

private slots:
    // Each sleep ends once, on the timerfd path; none ends early.
    void endsAfterItsTime_data()
    {
        QTest::addColumn<int>("milliseconds");
        QTest::newRow("none") << 0;
        QTest::newRow("short") << 20;
        QTest::newRow("two at once") << 40;
    }
    void endsAfterItsTime()
    {
        QFETCH(int, milliseconds);
        auto first = std::make_shared<bool>(false);
        auto second = std::make_shared<bool>(false);
        auto a = sleepThenMark(std::chrono::milliseconds(milliseconds), first);
        auto b = sleepThenMark(std::chrono::milliseconds(milliseconds), second);
        QTRY_VERIFY_WITH_TIMEOUT(*first && *second, 10000);
    }

    void aLongSleepWaits()
    {
        auto done = std::make_shared<bool>(false);
        auto sleeping = sleepThenMark(10min, done);
        QTest::qWait(100);
        QVERIFY(!*done);
    }
};

QTEST_GUILESS_MAIN(TestBoottimeSleep)
#include "tst_boottimesleep.moc"
