/*
 * Checks the numbers of the orchestra glow in its two poses, rest and peak, where brightness
 * counts only at the peak. Each row lists eight expected values, which are compared by position
 * with the fields of the returned pose.
 */
#include "Composer/OrchestraGlowStyle.h"

#include <QtTest/QtTest>

using namespace kelvane;

class TestOrchestraGlow final : public QObject
{
    Q_OBJECT

private slots:
    void poses_data()
    {
        QTest::addColumn<bool>("peak");
        QTest::addColumn<double>("brightness");
        QTest::addColumn<QList<double>>("expected"); // intensity, start, end, width, r1, o1, r2, o2

        QTest::newRow("rest") << false << 0.6 << QList<double>{0.5, 0.825, 0.54, 1.4, 5, 0.28, 6, 0.08};
        QTest::newRow("rest ignores brightness") << false << 1.0 << QList<double>{0.5, 0.825, 0.54, 1.4, 5, 0.28, 6, 0.08};
        // Intensity and opacities move in a straight line from brightness 0 to 1: 0.5 + 0.6 * 0.5
        // = 0.8, and 0.28 + 0.6 * 0.52 = 0.592. Width and radii do not depend on brightness.
        QTest::newRow("composer peak") << true << 0.6 << QList<double>{0.8, 0.93, 0.636, 2.4, 14, 0.592, 26, 0.332};
        QTest::newRow("home peak") << true << 1.0 << QList<double>{1.0, 1.0, 0.7, 2.4, 14, 0.8, 26, 0.5};
        // At brightness 0 the peak differs from the rest only in width and radii.
        QTest::newRow("peak at brightness 0") << true << 0.0 << QList<double>{0.5, 0.825, 0.54, 2.4, 14, 0.28, 26, 0.08};
    }
    void poses()
    {
        QFETCH(bool, peak);
        QFETCH(double, brightness);
        QFETCH(QList<double>, expected);
        const OrchestraGlowPose p = OrchestraGlowStyle::pose(peak, brightness);
        // The order must match the comment on the expected column, as values are paired by index
        // alone.
        const QList<double> actual{p.intensity,       p.startOpacity,     p.endOpacity,      p.lineWidth,
                                   p.innerGlowRadius, p.innerGlowOpacity, p.outerGlowRadius, p.outerGlowOpacity};
        // The tolerance absorbs floating-point rounding.
        for (qsizetype i = 0; i < expected.size(); ++i)
            QVERIFY2(qAbs(actual[i] - expected[i]) < 1e-9, qPrintable(QStringLiteral("value %1: %2").arg(i).arg(actual[i])));
    }
};

QTEST_GUILESS_MAIN(TestOrchestraGlow)
#include "tst_orchestraglow.moc"
