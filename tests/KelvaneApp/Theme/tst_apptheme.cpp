#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "Theme/AppTheme.h"
#include "Theme/SingularityPreparation.h"
#include "Theme/Theme.h"

#include <QtTest/QtTest>

using namespace kelvane;

namespace {

struct Rgb
{
    double r, g, b;
};

void compareRgb(const QColor &color, Rgb expected)
{
    constexpr double kTolerance = 0.002;
    QVERIFY2(std::abs(color.redF() - expected.r) < kTolerance, qPrintable(color.name()));
    QVERIFY2(std::abs(color.greenF() - expected.g) < kTolerance, qPrintable(color.name()));
    QVERIFY2(std::abs(color.blueF() - expected.b) < kTolerance, qPrintable(color.name()));
}

QList<ThemeColor> colours(const AppPalette &p)
{
    return {p.accent, p.neutral, p.active, p.attention, p.success, p.paused, p.danger, p.frozen, p.activityBase};
}

} // namespace

Q_DECLARE_METATYPE(std::optional<TurnDisposition>)

class TestAppTheme final : public QObject
{
    Q_OBJECT

private slots:
    void nightSoftening_data()
    {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<double>("darkR");
        QTest::addColumn<double>("darkG");
        QTest::addColumn<double>("darkB");
        // danger: hue 0, saturation 0.630 → 0.429, brightness 0.92 → min(0.92, 0.8) × 0.82 = 0.656
        QTest::newRow("standard danger") << QColor::fromRgbF(0.92f, 0.34f, 0.34f) << 0.656 << 0.375 << 0.375;
        // a grey keeps no hue: only its brightness changes
        QTest::newRow("grey") << QColor::fromRgbF(0.5f, 0.5f, 0.5f) << 0.41 << 0.41 << 0.41;
        // below 0.8 brightness is only scaled
        QTest::newRow("dim blue") << QColor::fromRgbF(0.0f, 0.0f, 0.5f) << 0.1312 << 0.1312 << 0.41;
        QTest::newRow("black") << QColor::fromRgbF(0, 0, 0) << 0.0 << 0.0 << 0.0;
    }
    void nightSoftening()
    {
        QFETCH(QColor, colour);
        QFETCH(double, darkR);
        QFETCH(double, darkG);
        QFETCH(double, darkB);
        const ThemeColor soft = AppPalette::nightSoft(colour);
        QCOMPARE(soft.light, colour);
        compareRgb(soft.dark, {darkR, darkG, darkB});
        QCOMPARE(soft.dark.alphaF(), colour.alphaF());
    }

    void standardDangerInThePalette()
    {
        compareRgb(AppPalette::standard().danger.resolved(true), {0.656, 0.375, 0.375});
        compareRgb(AppPalette::standard().danger.resolved(false), {0.92, 0.34, 0.34});
    }

    void neutralIsNeverSoftened()
    {
        for (const AppPalette *p : {&AppPalette::standard(), &AppPalette::deuteranopia(), &AppPalette::protanopia(),
                                    &AppPalette::tritanopia()}) {
            QCOMPARE(p->neutral.light, p->neutral.dark);
            QCOMPARE(p->neutral, AppPalette::standard().neutral);
        }
    }

    void choosingAPalette()
    {
        const AppPalette controlled = AppPalette::make(ColorVisionMode::standard, true);
        QCOMPARE(controlled.accent, AppPalette::controlAccent());
        AppPalette withStandardAccent = controlled;
        withStandardAccent.accent = AppPalette::standard().accent;
        QCOMPARE(withStandardAccent, AppPalette::standard());
        QVERIFY(controlled != AppPalette::standard());
        QCOMPARE(AppPalette::make(ColorVisionMode::standard, false), AppPalette::standard());
        for (bool flag : {false, true}) {
            QCOMPARE(AppPalette::make(ColorVisionMode::protanopia, flag), AppPalette::make(ColorVisionMode::deuteranopia, flag));
            QCOMPARE(AppPalette::make(ColorVisionMode::tritanopia, flag), AppPalette::tritanopia());
        }
        // each base colour appears in the light appearance as listed
        compareRgb(AppPalette::tritanopia().attention.light, {0.85, 0.20, 0.46});
        compareRgb(AppPalette::deuteranopia().success.light, {0.34, 0.71, 0.91});
        compareRgb(AppPalette::controlAccent().light, {0.45, 0.32, 0.82});
        // and every colour but neutral is softer in the dark
        const QList<ThemeColor> all = colours(AppPalette::standard());
        for (int i = 0; i < all.size(); ++i) {
            if (i != 1)
                QVERIFY(all.at(i).dark.valueF() < all.at(i).light.valueF() || all.at(i).dark.hsvSaturationF() < all.at(i).light.hsvSaturationF());
        }
    }

    void statusColours_data()
    {
        QTest::addColumn<SessionStatus>("status");
        QTest::addColumn<std::optional<TurnDisposition>>("disposition");
        QTest::addColumn<int>("field"); // index into colours()
        const std::optional<TurnDisposition> none;
        QTest::newRow("idle") << SessionStatus::idle << none << 1;
        QTest::newRow("provisioning") << SessionStatus::provisioning << none << 1;
        QTest::newRow("running") << SessionStatus::running << none << 2;
        QTest::newRow("awaiting approval") << SessionStatus::awaitingApproval << none << 3;
        QTest::newRow("awaiting input, completed")
            << SessionStatus::awaitingInput << std::optional(TurnDisposition::completed) << 4;
        QTest::newRow("awaiting input, asked")
            << SessionStatus::awaitingInput << std::optional(TurnDisposition::awaitingInput) << 0;
        QTest::newRow("awaiting input, unclassified") << SessionStatus::awaitingInput << none << 0;
        QTest::newRow("finished") << SessionStatus::finished << none << 4;
        QTest::newRow("interrupted") << SessionStatus::interrupted << none << 5;
        QTest::newRow("error") << SessionStatus::error << none << 6;
    }
    void statusColours()
    {
        QFETCH(SessionStatus, status);
        QFETCH(std::optional<TurnDisposition>, disposition);
        QFETCH(int, field);
        const AppPalette &p = AppPalette::tritanopia();
        QCOMPARE(p.status(status, disposition), colours(p).at(field));
    }

    void lookParsing_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("forcedDark"); // -1 follows the system
        QTest::addColumn<AppTextSize>("size");
        QTest::addColumn<ColorVisionMode>("mode");
        QTest::newRow("system") << "system" << -1 << AppTextSize::medium << ColorVisionMode::standard;
        QTest::newRow("light") << "light" << 0 << AppTextSize::medium << ColorVisionMode::standard;
        QTest::newRow("dark") << "dark" << 1 << AppTextSize::medium << ColorVisionMode::standard;
        QTest::newRow("empty") << "" << 1 << AppTextSize::medium << ColorVisionMode::standard;
        QTest::newRow("capitals") << "Light" << 1 << AppTextSize::medium << ColorVisionMode::standard;
        QTest::newRow("XL") << "XL" << 1 << AppTextSize::medium << ColorVisionMode::standard;
        QTest::newRow("xxLarge") << "xxLarge" << 1 << AppTextSize::xxLarge << ColorVisionMode::standard;
        QTest::newRow("small") << "small" << 1 << AppTextSize::small << ColorVisionMode::standard;
        QTest::newRow("tritanopia") << "tritanopia" << 1 << AppTextSize::medium << ColorVisionMode::tritanopia;
        QTest::newRow("Protanopia") << "Protanopia" << 1 << AppTextSize::medium << ColorVisionMode::standard;
    }
    void lookParsing()
    {
        QFETCH(QString, raw);
        QFETCH(int, forcedDark);
        QFETCH(AppTextSize, size);
        QFETCH(ColorVisionMode, mode);
        const std::optional<bool> dark = Look::forcedDark(raw);
        QCOMPARE(dark.has_value() ? int(*dark) : -1, forcedDark);
        QCOMPARE(Look::textSize(raw), size);
        QCOMPARE(Look::colorVision(raw), mode);
    }

    void dynamicTypeSizes()
    {
        QCOMPARE(Look::dynamicTypeSize(AppTextSize::small), DynamicTypeSize::small);
        QCOMPARE(Look::dynamicTypeSize(AppTextSize::medium), DynamicTypeSize::large);
        QCOMPARE(Look::dynamicTypeSize(AppTextSize::large), DynamicTypeSize::xLarge);
        QCOMPARE(Look::dynamicTypeSize(AppTextSize::xLarge), DynamicTypeSize::xxLarge);
        QCOMPARE(Look::dynamicTypeSize(AppTextSize::xxLarge), DynamicTypeSize::xxxLarge);
        qreal previous = 0;
        for (DynamicTypeSize s : {DynamicTypeSize::small, DynamicTypeSize::large, DynamicTypeSize::xLarge,
                                  DynamicTypeSize::xxLarge, DynamicTypeSize::xxxLarge}) {
            QVERIFY(Look::bodyPointSize(s) > previous);
            previous = Look::bodyPointSize(s);
        }
    }

    // The theme object follows the settings, the system preference and the context project.
    void themeFollowsItsInputs()
    {
        SettingsStore settings;
        Theme theme(settings);
        QSignalSpy changed(&theme, &Theme::changed);
        QVERIFY(theme.dark()); // absent appearance: dark
        QCOMPARE(theme.background(), AppTheme::background().dark);

        theme.setSystemDark(false); // ignored while dark is forced
        QCOMPARE(changed.count(), 0);
        QVERIFY(settings.setString(SettingsKeys::kAppearance, QStringLiteral("system")).ok());
        QCOMPARE(changed.count(), 1);
        QVERIFY(!theme.dark());
        QCOMPARE(theme.background(), AppTheme::background().light);
        theme.setSystemDark(true);
        QCOMPARE(changed.count(), 2);
        QVERIFY(theme.dark());
        QVERIFY(settings.setString(SettingsKeys::kAppearance, QStringLiteral("light")).ok());
        QVERIFY(!theme.dark());

        QCOMPARE(theme.accent(), AppPalette::standard().accent.light);
        theme.setControlled(true);
        QCOMPARE(theme.accent(), AppPalette::controlAccent().light);
        QVERIFY(settings.setString(SettingsKeys::kColorVision, QStringLiteral("tritanopia")).ok());
        QCOMPARE(theme.accent(), AppPalette::tritanopia().accent.light);

        const int before = changed.count();
        QVERIFY(settings.setString(SettingsKeys::kTextSize, QStringLiteral("nonsense")).ok());
        QCOMPARE(changed.count(), before); // still medium: nothing changed
        QVERIFY(settings.setString(SettingsKeys::kTextSize, QStringLiteral("xxLarge")).ok());
        QCOMPARE(changed.count(), before + 1);
        QCOMPARE(theme.bodyPointSize(), Look::bodyPointSize(DynamicTypeSize::xxxLarge));
    }

    void politeness_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sent");
        QTest::newRow("off") << false << "do it" << "do it";
        QTest::newRow("off, empty") << false << "" << "";
        QTest::newRow("already polite") << true << "Do it, PLEASE." << "Do it, PLEASE.";
        QTest::newRow("exclaimed with spaces") << true << "now please!  " << "now please!  ";
        QTest::newRow("asked") << true << "could you please?" << "could you please?";
        QTest::newRow("pleased is not please") << true << "I am pleased" << "I am pleased please";
        QTest::newRow("please in the middle") << true << "please fix it" << "please fix it please";
        QTest::newRow("empty") << true << "" << " please";
        QTest::newRow("newline kept") << true << "fix it\n" << "fix it\n please";
        QTest::newRow("please then a comma") << true << "please," << "please, please";
    }
    void politeness()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, text);
        QFETCH(QString, sent);
        SettingsStore settings;
        if (enabled)
            QVERIFY(settings.setBool(SettingsKeys::kSingularityPreparation, true).ok());
        QCOMPARE(SingularityPreparation::prepare(text, settings), sent);
    }
};

QTEST_MAIN(TestAppTheme)
#include "tst_apptheme.moc"
