#include "Sandbox/RootlessNotes.h"
#include "Sandbox/RuncConfig.h"

#include <QtTest/QtTest>

using namespace kelvane;

class tst_RootlessNotes final : public QObject
{
    Q_OBJECT

private slots:
    void identity_data();
    void identity();
    void bounds();
};

void tst_RootlessNotes::identity_data()
{
    QTest::addColumn<bool>("rootless");
    QTest::addColumn<QString>("missing");
    QTest::addColumn<bool>("said");
    QTest::newRow("as root") << false << QString() << false;
    QTest::newRow("rootless with subordinate ids") << true << QString() << false;
    QTest::newRow("rootless without") << true << QStringLiteral("alice has no subordinate ids in /etc/subuid") << true;
}

void tst_RootlessNotes::identity()
{
    QFETCH(bool, rootless);
    QFETCH(QString, missing);
    QFETCH(bool, said);
    const QString note = RootlessNotes::identity(rootless, missing);
    QCOMPARE(!note.isEmpty(), said);
    if (said) {
        QVERIFY(note.contains(missing));
        QVERIFY(note.contains(QStringLiteral("run as you")));
    }
}

void tst_RootlessNotes::bounds()
{
    QCOMPARE(RootlessNotes::bounds(false), QString());
    const QString note = RootlessNotes::bounds(true);
    QVERIFY(note.contains(QStringLiteral("not bounded")));
    QVERIFY(note.contains(QString::number(kContainerPidsLimit)));
}

QTEST_MAIN(tst_RootlessNotes)
#include "tst_rootlessnotes.moc"
