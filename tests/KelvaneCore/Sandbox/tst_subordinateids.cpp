#include "Sandbox/SubordinateIds.h"

#include <QtTest/QtTest>

using namespace kelvane;

class tst_SubordinateIds final : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

void tst_SubordinateIds::parse_data()
{
    // The user is alice (uid 1000) of group staff (gid 50).
    QTest::addColumn<QByteArray>("subuid");
    QTest::addColumn<QByteArray>("subgid");
    QTest::addColumn<bool>("found");
    QTest::addColumn<uint>("uidStart");
    QTest::addColumn<uint>("gidStart");

    QTest::newRow("by name") << QByteArray("alice:100000:65536\n") << QByteArray("alice:200000:65536\n") << true
                             << 100000u << 200000u;
    QTest::newRow("by number") << QByteArray("1000:100000:65536\n") << QByteArray("1000:200000:65536\n") << true
                               << 100000u << 200000u;
    QTest::newRow("the first of the user's, others' passed over")
        << QByteArray("bob:1:2\n# a note\n\nalice:100000:65536\nalice:500000:65536\n")
        << QByteArray("alice:200000:65536") << true << 100000u << 200000u;
    QTest::newRow("groups by the group's name") << QByteArray("alice:100000:65536\n") << QByteArray("staff:300000:10\n")
                                                << true << 100000u << 300000u;
    QTest::newRow("no uids") << QByteArray("bob:100000:65536\n") << QByteArray("alice:200000:65536\n") << false << 0u
                             << 0u;
    QTest::newRow("no gids") << QByteArray("alice:100000:65536\n") << QByteArray() << false << 0u << 0u;
    QTest::newRow("an empty range, then a good one")
        << QByteArray("alice:100000:0\nalice:700000:10\n") << QByteArray("alice:200000:65536\n") << true << 700000u
        << 200000u;
    QTest::newRow("malformed lines") << QByteArray("alice:x:65536\nalice:100000\nalice::1\n")
                                     << QByteArray("alice:200000:65536\n") << false << 0u << 0u;
    QTest::newRow("past the last id") << QByteArray("alice:4294967290:65536\n") << QByteArray("alice:200000:65536\n")
                                      << false << 0u << 0u;
    QTest::newRow("a name that only begins like the user's")
        << QByteArray("alice2:100000:65536\n") << QByteArray("alice:200000:65536\n") << false << 0u << 0u;
}

void tst_SubordinateIds::parse()
{
    QFETCH(QByteArray, subuid);
    QFETCH(QByteArray, subgid);
    QFETCH(bool, found);
    QFETCH(uint, uidStart);
    QFETCH(uint, gidStart);
    const std::optional<SubordinateIds> ids =
        SubordinateIds::parse(subuid, subgid, 1000, 50, QStringLiteral("alice"), QStringLiteral("staff"));
    QCOMPARE(ids.has_value(), found);
    if (ids) {
        QCOMPARE(ids->uidStart, uidStart);
        QCOMPARE(ids->gidStart, gidStart);
    }
}

QTEST_MAIN(tst_SubordinateIds)
#include "tst_subordinateids.moc"
