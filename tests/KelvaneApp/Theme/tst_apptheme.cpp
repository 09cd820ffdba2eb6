/*
 * Checks the colours, icons, text sizes and settings that make up the application's look, mostly
 * as tables of inputs and expected values. The palette tests compare AppPalette's raw and adjusted
 * colours by hue and lightness, and the contrast tables then measure the finished colours on the
 * surfaces behind them. The icon tests render the bundled symbols and search the bundled QML for
 * names that resolve to none. The Theme tests change a SettingsStore under a live Theme and watch
 * its values and change signals. A last table covers SingularityPreparation, which edits outgoing
 * text depending on a setting.
 */
#include "Settings/SettingsKeys.h"
#include "Settings/SettingsStore.h"
#include "StatusViews/BuildStamp.h"
#include "Theme/AppTheme.h"
#include "Theme/Icons.h"
#include "Theme/SingularityPreparation.h"
#include "Theme/SymbolIcon.h"
#include "Theme/Theme.h"

#include <QtCore/QDirIterator>
#include <QtCore/QRegularExpression>
#include <QtTest/QtTest>

using namespace kelvane;

namespace {

// Expected channels as fractions from 0 to 1, kept as doubles so that hand-worked values need no
// rounding to a colour first.
struct Rgb
{
    double r, g, b;
};

// One step of an 8-bit channel is 1/255, about 0.0039, so the tolerance of 0.002 just covers
// rounding to the nearest step. A failed check returns from this helper only: the test is marked
// as failed, but its caller goes on.
void compareRgb(const QColor &color, Rgb expected)
{
    constexpr double kTolerance = 0.002;
    QVERIFY2(std::abs(color.redF() - expected.r) < kTolerance, qPrintable(color.name()));
    QVERIFY2(std::abs(color.greenF() - expected.g) < kTolerance, qPrintable(color.name()));
    QVERIFY2(std::abs(color.blueF() - expected.b) < kTolerance, qPrintable(color.name()));
}

// The order is a contract within these tests. The status table stores positions in this list, the
// contrast table has its role names in the same order, and the hue test skips position 1, so a
// colour added or moved here means changing all three.
QList<ThemeColor> colours(const AppPalette &p)
{
    return {p.accent, p.neutral, p.active, p.attention, p.success, p.paused, p.danger, p.frozen, p.activityBase};
}

} // namespace

class TestAppTheme final : public QObject
{
    Q_OBJECT

private slots:
    // The dark values come from HSV: brightness is capped at 0.8 and scaled by 0.82, saturation
    // scaled by 0.68. The strongest channel equals the brightness and the weakest is brightness ×
    // (1 − saturation). For danger that is 0.656 × (1 − 0.429) = 0.375, and for the dim blue 0.41
    // × (1 − 0.68) = 0.1312.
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
        // Black has no brightness to scale, so it must come out as black and not be lifted.
        QTest::newRow("black") << QColor::fromRgbF(0, 0, 0) << 0.0 << 0.0 << 0.0;
    }
    void nightSoftening()
    {
        QFETCH(QColor, colour);
        QFETCH(double, darkR);
        QFETCH(double, darkG);
        QFETCH(double, darkB);
        const ThemeColor soft = AppPalette::nightSoft(colour);
        // Softening touches the dark half only. The light half is the input itself, compared
        // exactly, and the opacity carries over to the dark one.
        QCOMPARE(soft.light, colour);
        compareRgb(soft.dark, {darkR, darkG, darkB});
        QCOMPARE(soft.dark.alphaF(), colour.alphaF());
    }

    // The palette keeps each mode's hues and moves only lightness, and only as far as legibility needs.
    void legibleKeepsHuesAndWhatPasses()
    {
        // Black on light surfaces and white on dark ones already have the strongest contrast there
        // is, so they must come back untouched.
        QCOMPARE(AppPalette::legible({Qt::black, Qt::white}), (ThemeColor{Qt::black, Qt::white}));
        const QColor pale = QColor::fromRgbF(0.9f, 0.7f, 0.2f);
        const ThemeColor made = AppPalette::legible({pale, pale});
        // The same yellow starts in both halves. It is too pale for light surfaces and has to get
        // darker there, while on dark ones it may stay or get lighter but never darker.
        QVERIFY(made.light.lightnessF() < pale.lightnessF());
        QVERIFY(made.dark.lightnessF() >= pale.lightnessF());
        for (ColorVisionMode mode : {ColorVisionMode::standard, ColorVisionMode::deuteranopia, ColorVisionMode::tritanopia}) {
            const QList<ThemeColor> base = colours(AppPalette::base(mode));
            // base() gives the colours as listed and make() the ones after the legibility step, so
            // comparing the two shows what that step changed.
            const QList<ThemeColor> made = colours(AppPalette::make(mode, false));
            for (int i = 0; i < base.size(); ++i) {
                if (i == 1)
                    continue; // neutral is a grey: no hue
                const float hue = base.at(i).light.hslHueF();
                // Hue is a circle from 0 to 1, so 0.99 and 0.01 are neighbours although they
                // differ by 0.98. A difference above 0.98 therefore passes just like one below
                // 0.02.
                for (const QColor &c : {made.at(i).light, made.at(i).dark})
                    QVERIFY2(std::abs(c.hslHueF() - hue) < 0.02f || std::abs(c.hslHueF() - hue) > 0.98f,
                             qPrintable(label(mode) + QLatin1Char(' ') + QString::number(i)));
            }
        }
        // the standard light red is too pale for text on the sidebar: it is darkened
        QVERIFY(AppPalette::standard().danger.light.lightnessF() <= QColor::fromRgbF(0.92f, 0.34f, 0.34f).lightnessF());
    }

    void neutralIsOneGreyInEveryMode()
    {
        for (const AppPalette *p : {&AppPalette::standard(), &AppPalette::deuteranopia(), &AppPalette::protanopia(),
                                    &AppPalette::tritanopia()}) {
            // The first pass compares the standard palette with itself; the other three must match
            // its grey exactly. The saturation bound then keeps that shared colour close to a true
            // grey in both appearances.
            QCOMPARE(p->neutral, AppPalette::standard().neutral);
            QVERIFY(p->neutral.light.hsvSaturationF() < 0.1f && p->neutral.dark.hsvSaturationF() < 0.1f);
        }
    }

    void choosingAPalette()
    {
        const AppPalette controlled = AppPalette::make(ColorVisionMode::standard, true);
        QCOMPARE(controlled.accent, AppPalette::controlAccent());
        // Putting the standard accent back must give the standard palette again, which proves that
        // the control variant differs in its accent and in nothing else.
        AppPalette withStandardAccent = controlled;
        withStandardAccent.accent = AppPalette::standard().accent;
        QCOMPARE(withStandardAccent, AppPalette::standard());
        QVERIFY(controlled != AppPalette::standard());
        QCOMPARE(AppPalette::make(ColorVisionMode::standard, false), AppPalette::standard());
        // Protanopia shares its palette with deuteranopia whichever way the flag is set.
        // Tritanopia ignores the flag, so a controlled view keeps the usual tritanopia accent.
        for (bool flag : {false, true}) {
            QCOMPARE(AppPalette::make(ColorVisionMode::protanopia, flag), AppPalette::make(ColorVisionMode::deuteranopia, flag));
            QCOMPARE(AppPalette::make(ColorVisionMode::tritanopia, flag), AppPalette::tritanopia());
        }
        // the modes' colours before they are made legible, as listed
        compareRgb(AppPalette::base(ColorVisionMode::tritanopia).attention.light, {0.85, 0.20, 0.46});
        // These are read from base(), since make() may already have darkened or lightened them for
        // legibility.
        compareRgb(AppPalette::base(ColorVisionMode::deuteranopia).success.light, {0.34, 0.71, 0.91});
    }

    // Every pairing of a text or mark colour with the surface the views draw it on, in both
    // appearances and every colour-vision mode.
    void contrast_data()
    {
        // A row holds a foreground, what lies behind it and the least ratio allowed. The
        // foreground may be translucent, but the backgrounds built from translucent fills are
        // blended here first, because the ratio needs something solid to measure against.
        QTest::addColumn<QColor>("foreground");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<double>("minimum");
        const QList<std::pair<ColorVisionMode, bool>> modes{{ColorVisionMode::standard, false},
                                                            {ColorVisionMode::standard, true},
                                                            {ColorVisionMode::deuteranopia, false},
                                                            {ColorVisionMode::protanopia, false},
                                                            {ColorVisionMode::tritanopia, false}};
        // Names for the rows only, matched by position to the list colours() returns.
        const char *roles[] = {"accent", "neutral", "active", "attention", "success", "paused", "danger", "frozen", "activityBase"};
        for (bool dark : {false, true}) {
            const char *look = dark ? "dark" : "light";
            // Matched by position to AppTheme::textSurfaces(); with fewer names than surfaces the
            // lookup below would run past the end.
            const QStringList surfaceNames{"background", "sidebar", "surface"};
            const QList<QColor> surfaces = AppTheme::textSurfaces(dark);
            // Secondary and tertiary text are the primary colour at a lower opacity, so their
            // contrast shifts with the surface and has to be measured on each one.
            QColor secondary = AppTheme::primaryText().resolved(dark);
            secondary.setAlphaF(AppTheme::secondaryAlpha(dark));
            QColor tertiary = AppTheme::primaryText().resolved(dark);
            tertiary.setAlphaF(AppTheme::tertiaryAlpha(dark));
            for (int s = 0; s < surfaces.size(); ++s) {
                const QByteArray where = QByteArray(look) + " on " + surfaceNames.at(s).toLatin1();
                QTest::newRow(("primary text, " + where).constData())
                    << AppTheme::primaryText().resolved(dark) << surfaces.at(s) << Contrast::kText;
                QTest::newRow(("secondary text, " + where).constData()) << secondary << surfaces.at(s) << Contrast::kText;
                // Tertiary is used for marks and not for running text, so it is held to the lower
                // limit for large text and graphics.
                QTest::newRow(("tertiary marks, " + where).constData()) << tertiary << surfaces.at(s) << Contrast::kLargeOrGraphic;
                QTest::newRow(("orchestra, " + where).constData())
                    << AppTheme::orchestra().resolved(dark) << surfaces.at(s) << Contrast::kText;
                for (const auto &[mode, controlled] : modes) {
                    const QList<ThemeColor> all = colours(AppPalette::make(mode, controlled));
                    for (int i = 0; i < all.size(); ++i) {
                        const QColor colour = all.at(i).resolved(dark);
                        QColor tint = colour;
                        // Imitates a tinted badge: the colour itself at 16 % opacity laid over the
                        // surface, with the same colour as text on top. The tint moves the
                        // background towards the text, so this row is harder to pass than the
                        // plain one before it.
                        tint.setAlphaF(0.16f);
                        const QByteArray name = QByteArray(roles[i]) + ", " + label(mode).toLatin1()
                            + (controlled ? " control" : "") + ", " + where;
                        QTest::newRow(name.constData()) << colour << surfaces.at(s) << Contrast::kText;
                        QTest::newRow((name + " tinted").constData())
                            << colour << Contrast::over(tint, surfaces.at(s)) << Contrast::kText;
                        // Position 0 is the accent, the one palette colour checked as a fill with
                        // text on it. Here it takes the background's place and onAccent the
                        // foreground's.
                        if (i == 0) {
                            QTest::newRow((name + ": text on the accent").constData())
                                << AppTheme::onAccent().resolved(dark) << colour << Contrast::kText;
                        }
                    }
                }
            }
            // A field's placeholder on its fill; the white labels of a chat row's swipe actions.
            QColor placeholder = AppTheme::primaryText().resolved(dark);
            // The placeholder has its own opacity and lies on the field's fill, not on one of the
            // three surfaces above, so it gets its own row.
            placeholder.setAlphaF(AppTheme::placeholderAlpha(dark));
            QTest::newRow((QByteArray(look) + ": placeholder on a field").constData())
                << placeholder << AppTheme::fieldFill(dark) << Contrast::kText;
            QTest::newRow((QByteArray(look) + ": secondary text on a field").constData())
                << secondary << AppTheme::fieldFill(dark) << Contrast::kText;
            QTest::newRow((QByteArray(look) + ": swipe label on the favourite").constData())
                << QColor(Qt::white) << AppTheme::swipeFavouriteFill() << Contrast::kText;
            QTest::newRow((QByteArray(look) + ": swipe label on archive").constData())
                << QColor(Qt::white) << AppTheme::swipeNeutralFill() << Contrast::kText;
            const QColor selection = AppTheme::selection().resolved(dark);
            // A selected row has its own text colour, and its subtitle is that colour at 88 %
            // opacity, measured on the selection fill.
            QColor selectedSecondary = AppTheme::selectedText().resolved(dark);
            selectedSecondary.setAlphaF(0.88f);
            QTest::newRow((QByteArray(look) + ": selected row title").constData())
                << AppTheme::selectedText().resolved(dark) << selection << Contrast::kText;
            QTest::newRow((QByteArray(look) + ": selected row subtitle").constData())
                << selectedSecondary << selection << Contrast::kText;
            // The build strip, its build hash and its pill, on every channel that shows it.
            for (const auto &[channel, name] : {std::pair{BuildChannel::local, "local"},
                                                std::pair{BuildChannel::beta, "beta"},
                                                std::pair{BuildChannel::releaseCandidate, "release candidate"}}) {
                // The strip's colours depend on the channel and not on the appearance. The pill is
                // blended over the strip's fill first, because the ink is read on the mixture of
                // the two.
                const QColor fill = BuildBannerModel::fillFor(channel);
                QTest::newRow((QByteArray(look) + ": build strip, " + name).constData())
                    << BuildBannerModel::inkFor(channel) << fill << Contrast::kText;
                QTest::newRow((QByteArray(look) + ": build strip pill, " + name).constData())
                    << BuildBannerModel::inkFor(channel) << Contrast::over(BuildBannerModel::pillFor(channel), fill)
                    << Contrast::kText;
            }
            // A disabled control is told apart from an enabled one by its text alone.
            QTest::newRow((QByteArray(look) + ": disabled text apart from enabled text").constData())
                << AppTheme::disabledText().resolved(dark) << AppTheme::primaryText().resolved(dark)
                << Contrast::kLargeOrGraphic;
            // A disabled default button: its fill against the accent of an enabled one.
            QTest::newRow((QByteArray(look) + ": disabled default button apart from the accent").constData())
                << Contrast::over(AppTheme::hairline().resolved(dark), AppTheme::surface().resolved(dark))
                << AppPalette::standard().accent.resolved(dark) << Contrast::kLargeOrGraphic;
            // A disabled switch that is on: its knob on its grey track, where an enabled one has
            // the accent; off, the track and knob are outlines in the tertiary marks' colour.
            QTest::newRow((QByteArray(look) + ": disabled switch, knob on its track").constData())
                << AppTheme::surface().resolved(dark)
                << Contrast::over(tertiary, AppTheme::surface().resolved(dark)) << Contrast::kLargeOrGraphic;
        }
    }
    void contrast()
    {
        QFETCH(QColor, foreground);
        QFETCH(QColor, background);
        QFETCH(double, minimum);
        // For a translucent foreground the ratio is that of the colour seen once it is laid over
        // the background. The message prints the foreground with its alpha, without which a
        // failing secondary text would look like the primary one.
        const double ratio = Contrast::ratio(foreground, background);
        QVERIFY2(ratio >= minimum, qPrintable(QStringLiteral("%1 on %2: %3:1")
                                                 .arg(foreground.name(QColor::HexArgb), background.name())
                                                 .arg(ratio, 0, 'f', 2)));
    }

    // The ratio is (lighter + 0.05) / (darker + 0.05) in relative luminance. Black on white gives
    // 1.05 / 0.05 = 21 and equal colours give 1. Half-transparent black leaves channels of 0.5, a
    // luminance of about 0.21, and so a ratio near 4, which is why the last bound is 5.
    void contrastRatios()
    {
        QCOMPARE(Contrast::ratio(Qt::black, Qt::white), 21.0);
        QCOMPARE(Contrast::ratio(Qt::white, Qt::white), 1.0);
        // the guidelines' own mid grey: #767676 on white is 4.54:1
        QCOMPARE(qRound(Contrast::ratio(QColor(0x76, 0x76, 0x76), Qt::white) * 100), 454);
        // half-transparent black over white is a mid grey, not black
        QVERIFY(Contrast::ratio(QColor::fromRgbF(0, 0, 0, 0.5f), Qt::white) < 5);
    }

    void bannerTextReads()
    {
        SettingsStore settings;
        Theme theme(settings);
        for (const char *look : {"light", "dark"}) {
            // Goes through the stored setting, so the one theme object has to pick up each look
            // before its colours are read.
            QVERIFY(settings.setString(SettingsKeys::kAppearance, QString::fromLatin1(look)).ok());
            // The banner's fill is blended over the window background first, so a translucent fill
            // is judged as it is seen.
            const QColor fill = Contrast::over(theme.bannerFill(), theme.background());
            QVERIFY2(Contrast::ratio(Qt::white, fill) >= Contrast::kText, look);
        }
    }

    // Every symbol of the table is a bundled SVG that draws in the one colour asked for.
    void everyIconIsBundledAndTinted()
    {
        QVERIFY(QFile::exists(QStringLiteral(":/qt/qml/Kelvane/Theme/icons/LICENSE")));
        const QStringList names = Icons::names();
        // A lower bound on the table. With an empty list the loop below would pass without
        // checking anything.
        QVERIFY(names.size() > 90);
        const QColor tint = QColor::fromRgb(200, 30, 90);
        for (const QString &name : names) {
            QVERIFY2(QFile::exists(Icons::resourcePath(name)), qPrintable(name));
            const QImage image = SymbolIcon::render(name, 24, tint);
            QVERIFY2(!image.isNull(), qPrintable(name));
            int drawn = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    // Skips the empty area and the soft edges of the shape. At low opacity the
                    // stored colour is rounded coarsely and could miss the tint although the icon
                    // is right.
                    if (pixel.alpha() < 200)
                        continue;
                    ++drawn;
                    // Each solid pixel must be the tint to within two steps. An SVG that kept a
                    // colour of its own, such as black, would be off by about 200 in red.
                    QVERIFY2(std::abs(pixel.red() - tint.red()) < 3 && std::abs(pixel.blue() - tint.blue()) < 3,
                             qPrintable(name + QLatin1Char(' ') + pixel.name()));
                }
            }
            // Catches a file that loads and gives an image but draws nothing, which the colour
            // check alone would let through.
            QVERIFY2(drawn > 10, qPrintable(name));
        }
        // An unknown name gives an empty path and a null image, so callers can test for it.
        QVERIFY(Icons::resourcePath(QStringLiteral("no.such.symbol")).isEmpty());
        QVERIFY(SymbolIcon::render(QStringLiteral("no.such.symbol"), 24, tint).isNull());
    }

    // Every symbol name written in the views resolves to a file (the names the view models hand
    // over are checked by their own programs).
    void everyNameInTheViewsResolves()
    {
        // Captures the rest of a line that starts with "name:", and the next pattern then picks
        // the quoted words out of it. A line such as `name: on ? "a.fill" : "b"` yields both
        // "a.fill" and "b". A value continued on the next line is not followed.
        static const QRegularExpression nameLine(QStringLiteral(R"(^\s*name:\s*(.+)$)"),
                                                 QRegularExpression::MultilineOption);
        // Quoted words, less those a condition compares with ("control" in `badge === "control" ? …`).
        static const QRegularExpression literal(QStringLiteral(R"re((?<![=!]== )"([a-z][a-z0-9.]*)")re"));
        QStringList used;
        // Walks the QML files inside the program's resources, so it checks what is bundled and
        // does not depend on a source folder.
        QDirIterator files(QStringLiteral(":/qt/qml/Kelvane/qml"), {QStringLiteral("*.qml")}, QDir::Files,
                           QDirIterator::Subdirectories);
        int read = 0;
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            ++read;
            const QString text = QString::fromUtf8(file.readAll());
            for (auto line = nameLine.globalMatch(text); line.hasNext();)
                for (auto word = literal.globalMatch(line.next().captured(1)); word.hasNext();)
                    used << word.next().captured(1);
        }
        // This and the next count guard the search itself. If the resource path moved or the
        // pattern stopped matching, the final loop would have no names to reject and would pass.
        QVERIFY(read > 40);
        used.removeDuplicates();
        QVERIFY(used.size() > 25);
        for (const QString &name : used)
            QVERIFY2(Icons::knows(name), qPrintable(name));
    }

    void statusColours_data()
    {
        QTest::addColumn<SessionStatus>("status");
        QTest::addColumn<std::optional<TurnDisposition>>("disposition");
        QTest::addColumn<int>("field"); // index into colours()
        // An empty optional: the turn has not been classified. Only the awaiting-input rows vary
        // it.
        const std::optional<TurnDisposition> none;
        QTest::newRow("idle") << SessionStatus::idle << none << 1;
        QTest::newRow("provisioning") << SessionStatus::provisioning << none << 1;
        QTest::newRow("running") << SessionStatus::running << none << 2;
        QTest::newRow("awaiting approval") << SessionStatus::awaitingApproval << none << 3;
        // While input is awaited the disposition decides: a completed turn takes the success
        // colour at position 4, whereas one that asked something, or was never classified, takes
        // the accent at position 0.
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
        // Both light and dark halves are compared, through ThemeColor's equality.
        QCOMPARE(p.status(status, disposition), colours(p).at(field));
    }

    // Each raw string is given to all three parsers, though at most one of them knows it, and the
    // others must fall back to dark, medium and standard. Matching is by exact case: "light"
    // forces light, but "Light" is unknown and ends up dark.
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
        // Folds the optional into one number the table can hold: -1 for no forced look, 0 for
        // light and 1 for dark.
        QCOMPARE(dark.has_value() ? int(*dark) : -1, forcedDark);
        QCOMPARE(Look::textSize(raw), size);
        QCOMPARE(Look::colorVision(raw), mode);
    }

    void dynamicTypeSizes()
    {
        QCOMPARE(Look::dynamicTypeSize(AppTextSize::small), DynamicTypeSize::small);
        // The steps are not one to one by name: medium maps to large, and each size above it is
        // shifted up in the same way, so xxLarge ends at xxxLarge.
        QCOMPARE(Look::dynamicTypeSize(AppTextSize::medium), DynamicTypeSize::large);
        QCOMPARE(Look::dynamicTypeSize(AppTextSize::large), DynamicTypeSize::xLarge);
        QCOMPARE(Look::dynamicTypeSize(AppTextSize::xLarge), DynamicTypeSize::xxLarge);
        QCOMPARE(Look::dynamicTypeSize(AppTextSize::xxLarge), DynamicTypeSize::xxxLarge);
        qreal previous = 0;
        for (DynamicTypeSize s : {DynamicTypeSize::small, DynamicTypeSize::large, DynamicTypeSize::xLarge,
                                  DynamicTypeSize::xxLarge, DynamicTypeSize::xxxLarge}) {
            // Starts from 0, so the first size must be positive, and each one after it strictly
            // larger than the one before. Two equal steps would fail.
            QVERIFY(Look::bodyPointSize(s) > previous);
            previous = Look::bodyPointSize(s);
        }
    }

    // The theme object follows the settings, the system preference and the context project.
    void themeFollowsItsInputs()
    {
        SettingsStore settings;
        Theme theme(settings);
        // Attached after construction, so it counts only what later changes cause. The counts are
        // exact: one signal for a visible change and none when the result stays the same.
        QSignalSpy changed(&theme, &Theme::changed);
        QVERIFY(theme.dark()); // absent appearance: dark
        QCOMPARE(theme.background(), AppTheme::background().dark);

        theme.setSystemDark(false); // ignored while dark is forced
        QCOMPARE(changed.count(), 0);
        // The system preference set to light above was kept while dark was forced, so following
        // the system turns the theme light at once, with a single signal.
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
        // The theme is still controlled here, yet the accent is tritanopia's own, as that palette
        // has no separate control accent.
        QCOMPARE(theme.accent(), AppPalette::tritanopia().accent.light);

        // Counted from here on, so the text size checks do not depend on how many signals the
        // steps above sent.
        const int before = changed.count();
        QVERIFY(settings.setString(SettingsKeys::kTextSize, QStringLiteral("nonsense")).ok());
        QCOMPARE(changed.count(), before); // still medium: nothing changed
        QVERIFY(settings.setString(SettingsKeys::kTextSize, QStringLiteral("xxLarge")).ok());
        QCOMPARE(changed.count(), before + 1);
        // The setting "xxLarge" passes through the size mapping first, so the body text takes the
        // size of xxxLarge.
        QCOMPARE(theme.bodyPointSize(), Look::bodyPointSize(DynamicTypeSize::xxxLarge));
    }

    // When enabled, " please" is added at the end unless the text already ends in that word. Case,
    // closing marks such as "." or "?" and trailing spaces do not hide it, but a comma does, and
    // "pleased" is a different word. When disabled, the text passes through as it is.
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
        // The suffix brings its own leading space and the text is not trimmed, so an empty text
        // becomes " please", and in the next row the line break stays in front of it.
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
        // For the disabled rows the setting is left unset, which also shows that the feature is
        // off by default.
        if (enabled)
            QVERIFY(settings.setBool(SettingsKeys::kSingularityPreparation, true).ok());
        QCOMPARE(SingularityPreparation::prepare(text, settings), sent);
    }
};

// Qt Test calls the private slots in the order they are declared, and runs a slot with a matching
// "_data" slot once for each of its rows. A renamed test must keep both names in step or it loses
// its table.
QTEST_MAIN(TestAppTheme)
#include "tst_apptheme.moc"
