#include "Activity/TokenCount.h"

#include <QtTest/QtTest>

using namespace kelvane;

class TestTokenCount final : public QObject
{
    Q_OBJECT

private slots:
    void forms_data();
    void forms();
};

void TestTokenCount::forms_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("abbreviated");
    QTest::addColumn<QString>("threeDigits");
    QTest::addColumn<QString>("twoDigits");
    QTest::addColumn<QStringList>("candidates");

    const auto row = [](qint64 n, const char *a, const char *c3, const char *c2, QStringList candidates) {
        QTest::addRow("%lld", static_cast<long long>(n))
            << n << QString::fromLatin1(a) << QString::fromLatin1(c3) << QString::fromLatin1(c2) << candidates;
    };
    row(-5, "0", "0", "0", {"0"});
    row(999, "999", "999", "999", {"999"});
    row(1000, "1K", "1K", "1K", {"1K"});
    row(1234, "1.2K", "1.23K", "1.2K", {"1.23K", "1.2K"});
    row(12345, "12.3K", "12.3K", "12K", {"12.3K", "12K"});
    row(99999, "100K", "100K", "100K", {"100K"});
    row(123456, "123.5K", "123K", "123K", {"123K"});
    row(999999, "1000K", "1M", "1M", {"1M"});
    row(1500000, "1.5M", "1.5M", "1.5M", {"1.5M"});
    row(999999999, "1000M", "1B", "1B", {"1B"});
    row(2345678901, "2.3B", "2.35B", "2.3B", {"2.35B", "2.3B"});
    row(9999999999999, "10000B", "10000B", "10000B", {"10000B"});
}

void TestTokenCount::forms()
{
    QFETCH(qint64, count);
    QFETCH(QString, abbreviated);
    QFETCH(QString, threeDigits);
    QFETCH(QString, twoDigits);
    QFETCH(QStringList, candidates);
    QCOMPARE(TokenCount::abbreviated(count), abbreviated);
    QCOMPARE(TokenCount::compact(count, 3), threeDigits);
    QCOMPARE(TokenCount::compact(count, 2), twoDigits);
    QCOMPARE(TokenCount::adaptiveCandidates(count), candidates);
}

QTEST_GUILESS_MAIN(TestTokenCount)
#include "tst_tokencount.moc"
