#include "Composer/ComposerRowFit.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;

Q_DECLARE_METATYPE(ComposerRowFit::QuotaFace)

namespace {

// Settings 300 wide, a read-out of 120 (40 with its first figure), a chip of 150 (20 as its icon).
ComposerRowFit::Needs rowOf(qreal available, bool status = true)
{
    ComposerRowFit::Needs needs;
    needs.available = available;
    needs.spacing = 8;
    needs.controls = 300;
    needs.quota = 120;
    needs.quotaCompact = 40;
    needs.status = status ? 150 : 0;
    needs.statusCompact = status ? 20 : 0;
    return needs;
}

} // namespace

class TestComposerRowFit final : public QObject
{
    Q_OBJECT

private slots:
    void fit_data()
    {
        using Face = ComposerRowFit::QuotaFace;
        QTest::addColumn<qreal>("available");
        QTest::addColumn<bool>("status");
        QTest::addColumn<bool>("iconOnly");
        QTest::addColumn<ComposerRowFit::QuotaFace>("quota");

        QTest::newRow("room for all") << 600.0 << true << false << Face::full;
        QTest::newRow("just room for all") << 586.0 << true << false << Face::full;
        QTest::newRow("a point short: the chip to its icon") << 585.0 << true << true << Face::full;
        QTest::newRow("the read-out to its first figure") << 455.0 << true << true << Face::compact;
        QTest::newRow("no room for a figure") << 375.0 << true << true << Face::hidden;
        QTest::newRow("the settings squeezed") << 200.0 << true << true << Face::hidden;
        QTest::newRow("no chip: room for all") << 428.0 << false << false << Face::full;
        QTest::newRow("no chip: the first figure") << 427.0 << false << true << Face::compact;
        QTest::newRow("no chip: no figure") << 347.0 << false << true << Face::hidden;
    }
    void fit()
    {
        QFETCH(qreal, available);
        QFETCH(bool, status);
        QFETCH(bool, iconOnly);
        QFETCH(ComposerRowFit::QuotaFace, quota);
        const ComposerRowFit::Needs needs = rowOf(available, status);
        const ComposerRowFit::Fit fit = ComposerRowFit::fit(needs);
        QCOMPARE(fit.quota, quota);
        if (status)
            QCOMPARE(fit.statusIconOnly, iconOnly);
        // Whatever look is taken, the settings keep their width whenever some look leaves it.
        if (available >= ComposerRowFit::width(needs, {true, ComposerRowFit::QuotaFace::hidden}))
            QVERIFY(ComposerRowFit::width(needs, fit) <= available);
        else
            QVERIFY(ComposerRowFit::width(needs, fit) > available);
    }

    // As QML sets the widths one by one: the look follows once the event loop is back, and
    // says so only when it changes.
    void followsTheWidths()
    {
        ComposerRowFit row;
        QSignalSpy changed(&row, &ComposerRowFit::fitChanged);
        row.setAvailable(900);
        row.setSpacing(8);
        row.setControls(300);
        row.setQuota(120);
        row.setQuotaCompact(40);
        QCoreApplication::processEvents();
        QCOMPARE(row.quotaFaceName(), QStringLiteral("full"));
        QCOMPARE(changed.count(), 0);
        row.setAvailable(400);
        QCOMPARE(row.quotaFaceName(), QStringLiteral("full")); // not inside the pass that set it
        QTRY_COMPARE(row.quotaFaceName(), QStringLiteral("compact"));
        QCOMPARE(changed.count(), 1);
        row.setAvailable(390);
        QCoreApplication::processEvents();
        QCOMPARE(changed.count(), 1);
        row.setAvailable(100);
        QTRY_COMPARE(row.quotaFaceName(), QStringLiteral("hidden"));
        // Passing through a look within one pass is not a change.
        row.setAvailable(400);
        row.setAvailable(900);
        QTRY_COMPARE(row.quotaFaceName(), QStringLiteral("full"));
        QVERIFY(!row.statusIconOnly());
        QCOMPARE(changed.count(), 3);
    }
};

QTEST_GUILESS_MAIN(TestComposerRowFit)
#include "tst_composerrowfit.moc"
