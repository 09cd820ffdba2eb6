/*
 * Checks how the composer's row gives up space as it narrows: the status chip shrinks to its icon,
 * then the quota read-out drops to one figure and disappears, then the settings take short labels
 * and at last wrap. The table test hands widths from rowOf to the static fit, compares the look it
 * picks, and measures that look with width to see that the two agree. The last test drives a
 * ComposerRowFit object through its setters, where a new look arrives only once the event loop has
 * run.
 */
#include "Composer/ComposerRowFit.h"

#include <QtTest/QSignalSpy>
#include <QtTest/QtTest>

using namespace kelvane;

// The macro specialises a Qt template, so it stands at global scope, outside any namespace, and
// ahead of the table columns that carry the enums.
Q_DECLARE_METATYPE(ComposerRowFit::QuotaFace)
Q_DECLARE_METATYPE(ComposerRowFit::ControlsFace)

namespace {

// Settings 300 wide (220 with their short labels), a read-out of 120 (40 with its first figure),
// a chip of 150 (20 as its icon).
ComposerRowFit::Needs rowOf(qreal available, bool status = true, qreal controlsShort = 220)
{
    ComposerRowFit::Needs needs;
    needs.available = available;
    needs.spacing = 8;
    needs.controls = 300;
    needs.controlsShort = controlsShort;
    needs.quota = 120;
    needs.quotaCompact = 40;
    // Zero in both widths makes a row without a chip, which also has one gap less: 300 + 8 + 120 =
    // 428 then holds the full row.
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
        using Controls = ComposerRowFit::ControlsFace;
        QTest::addColumn<qreal>("available");
        QTest::addColumn<bool>("status");
        QTest::addColumn<qreal>("controlsShort"); // 0: no shorter labels
        QTest::addColumn<bool>("iconOnly");
        QTest::addColumn<ComposerRowFit::QuotaFace>("quota");
        QTest::addColumn<ComposerRowFit::ControlsFace>("controls");

        QTest::newRow("room for all") << 600.0 << true << 220.0 << false << Face::full << Controls::whole;
        // 300 + 8 + 120 + 8 + 150 = 586, and an exact fit counts as room.
        QTest::newRow("just room for all") << 586.0 << true << 220.0 << false << Face::full << Controls::whole;
        QTest::newRow("a point short: the chip to its icon") << 585.0 << true << 220.0 << true << Face::full << Controls::whole;
        // With the chip as its icon the row needs 300 + 120 + 20 + 16 = 456, one more than this.
        QTest::newRow("the read-out to its first figure") << 455.0 << true << 220.0 << true << Face::compact << Controls::whole;
        // The first figure alone needs 300 + 40 + 20 + 16 = 376, again one more than this.
        QTest::newRow("no room for a figure") << 375.0 << true << 220.0 << true << Face::hidden << Controls::whole;
        // Both gaps still count once the read-out is hidden: 300 + 20 + 16 = 336.
        QTest::newRow("just room for the settings whole") << 336.0 << true << 220.0 << true << Face::hidden << Controls::whole;
        // The read-outs are gone before the settings shorten, and they stay on one line.
        QTest::newRow("a point short: the short labels") << 335.0 << true << 220.0 << true << Face::hidden << Controls::shortLabels;
        // The same sum with the short labels: 220 + 20 + 16 = 256.
        QTest::newRow("just room for the short labels") << 256.0 << true << 220.0 << true << Face::hidden << Controls::shortLabels;
        QTest::newRow("no room for one line") << 255.0 << true << 220.0 << true << Face::hidden << Controls::wrapped;
        QTest::newRow("the settings squeezed") << 200.0 << true << 220.0 << true << Face::hidden << Controls::wrapped;
        QTest::newRow("no shorter labels: wrapped") << 335.0 << true << 0.0 << true << Face::hidden << Controls::wrapped;
        QTest::newRow("no chip: room for all") << 428.0 << false << 220.0 << false << Face::full << Controls::whole;
        // Without a chip fit() does not compare iconOnly, so its value in these rows has no
        // effect. The compact row needs 300 + 8 + 40 = 348: 427 still shows the figure, 347 does
        // not.
        QTest::newRow("no chip: the first figure") << 427.0 << false << 220.0 << true << Face::compact << Controls::whole;
        QTest::newRow("no chip: no figure") << 347.0 << false << 220.0 << true << Face::hidden << Controls::whole;
        QTest::newRow("no chip: the short labels") << 299.0 << false << 220.0 << true << Face::hidden << Controls::shortLabels;
    }
    void fit()
    {
        QFETCH(qreal, available);
        QFETCH(bool, status);
        QFETCH(qreal, controlsShort);
        QFETCH(bool, iconOnly);
        QFETCH(ComposerRowFit::QuotaFace, quota);
        QFETCH(ComposerRowFit::ControlsFace, controls);
        const ComposerRowFit::Needs needs = rowOf(available, status, controlsShort);
        const ComposerRowFit::Fit fit = ComposerRowFit::fit(needs);
        QCOMPARE(fit.quota, quota);
        QCOMPARE(fit.controls, controls);
        if (status)
            QCOMPARE(fit.statusIconOnly, iconOnly);
        // Whatever look is taken, the settings keep one line whenever some look leaves it.
        using Controls = ComposerRowFit::ControlsFace;
        // This is the narrowest look on one line. With the chip and the 220 labels the limit is
        // 256, so the row at 255 has to take the wrapped branch.
        if (available >= ComposerRowFit::width(needs, {true, ComposerRowFit::QuotaFace::hidden, Controls::shortLabels}))
            QVERIFY(ComposerRowFit::width(needs, fit) <= available);
        else
            QCOMPARE(fit.controls, Controls::wrapped);
    }

    // As QML sets the widths one by one: the look follows once the event loop is back, and
    // says so only when it changes.
    void followsTheWidths()
    {
        ComposerRowFit row;
        // The spy is connected before the first setter, so a signal from the initial widths would
        // be counted too.
        QSignalSpy changed(&row, &ComposerRowFit::fitChanged);
        row.setAvailable(900);
        row.setSpacing(8);
        row.setControls(300);
        row.setQuota(120);
        row.setQuotaCompact(40);
        // No chip width is set, so the full row needs 428 and fits in 900. The object reports full
        // from the start, hence no signal.
        QCoreApplication::processEvents();
        QCOMPARE(row.quotaFaceName(), QStringLiteral("full"));
        QCOMPARE(changed.count(), 0);
        // 400 lies between the 348 of the compact row and the 428 of the full one; 390 below does
        // too, so it brings no second signal.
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
        // Both calls come before the event loop runs, so only 900 is judged and the count goes
        // from 2 to 3.
        row.setAvailable(900);
        QTRY_COMPARE(row.quotaFaceName(), QStringLiteral("full"));
        QVERIFY(!row.statusIconOnly());
        QCOMPARE(changed.count(), 3);
    }
};

QTEST_GUILESS_MAIN(TestComposerRowFit)
#include "tst_composerrowfit.moc"
