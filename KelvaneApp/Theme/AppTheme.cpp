/*
 * Supplies the colours, contrast arithmetic and text sizes that the views draw with, each colour
 * as a light and dark pair. A palette starts as the raw colours of a colour-vision mode; nightSoft
 * derives a calmer dark variant, then legible shifts lightness until the Contrast functions report
 * enough distance from the text surfaces of AppTheme. The finished palettes and fixed colours sit
 * in function-local statics, built on first call and then shared by reference. Look turns stored
 * setting texts into enum values and sizes, with a fallback for texts it does not recognise.
 */
#include "AppTheme.h"

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

QColor rgb(double r, double g, double b)
{
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b), 1.0f);
}

// The platform's standard grey has no counterpart here: a mid grey.
QColor systemGrey()
{
    return rgb(0.557, 0.557, 0.576);
}

struct BaseColours
{
    QColor accent, active, attention, success, paused, danger, frozen, activityBase;
};

// The braced lists fill BaseColours by position, so two swapped entries still compile and silently
// trade meanings. Both red–green modes share one set, and standard leaves the switch so that its
// set also serves as the fallback.
BaseColours baseColours(ColorVisionMode mode)
{
    switch (mode) {
    case ColorVisionMode::deuteranopia:
    case ColorVisionMode::protanopia:
        return {rgb(0.00, 0.50, 0.58), rgb(0.00, 0.45, 0.70), rgb(0.90, 0.62, 0.00), rgb(0.34, 0.71, 0.91),
                rgb(0.80, 0.47, 0.65), rgb(0.84, 0.37, 0.00), rgb(0.20, 0.58, 0.86), rgb(0.00, 0.45, 0.70)};
    case ColorVisionMode::tritanopia:
        return {rgb(0.46, 0.33, 0.78), rgb(0.00, 0.62, 0.45), rgb(0.85, 0.20, 0.46), rgb(0.00, 0.45, 0.70),
                rgb(0.67, 0.36, 0.66), rgb(0.79, 0.10, 0.15), rgb(0.30, 0.72, 0.85), rgb(0.00, 0.45, 0.70)};
    case ColorVisionMode::standard:
        break;
    }
    return {rgb(0.04, 0.52, 0.50), rgb(0.20, 0.55, 0.95), rgb(1.00, 0.65, 0.15), rgb(0.30, 0.80, 0.45),
            rgb(0.62, 0.49, 0.93), rgb(0.92, 0.34, 0.34), rgb(0.26, 0.64, 0.96), rgb(0.30, 0.80, 0.45)};
}

// The strongest tint of a colour that cards and pills lay under text in it.
constexpr float kTintAlpha = 0.16f;

// Text must pass twice on each surface: on the bare surface and on a fill tinted with its own
// colour. The tint draws the fill towards the text colour, so passing the first test does not
// imply passing the second.
bool legibleOn(const QColor &colour, bool dark)
{
    QColor tint = colour;
    tint.setAlphaF(kTintAlpha);
    for (const QColor &surface : AppTheme::textSurfaces(dark)) {
        if (Contrast::ratio(colour, surface) < Contrast::kText
            || Contrast::ratio(colour, Contrast::over(tint, surface)) < Contrast::kText)
            return false;
    }
    return true;
}

// Darker for the light appearance, lighter for the dark one, in small steps of HSL lightness.
QColor legibleIn(const QColor &colour, bool dark)
{
    float hue = 0, saturation = 0, lightness = 0, alpha = 0;
    colour.toHsl().getHslF(&hue, &saturation, &lightness, &alpha);
    QColor candidate = colour.toRgb();
    // A hundred steps of 0.01 span the whole lightness range, so the loop ends at black or white
    // at the latest. A colour that passes at once skips the loop and avoids a round trip through
    // HSL.
    for (int step = 0; step < 100 && !legibleOn(candidate, dark); ++step) {
        lightness = std::clamp(lightness + (dark ? 0.01f : -0.01f), 0.0f, 1.0f);
        candidate = QColor::fromHslF(hue, saturation, lightness, alpha).toRgb();
    }
    return candidate;
}

AppPalette softened(ColorVisionMode mode)
{
    const BaseColours c = baseColours(mode);
    const QColor grey = systemGrey();
    // legible has to come last: nightSoft lowers the brightness of the dark variant, which could
    // undo a contrast reached earlier. The grey below skips the softening and is only fitted to
    // each appearance.
    const auto soft = [](const QColor &colour) { return AppPalette::legible(AppPalette::nightSoft(colour)); };
    return {soft(c.accent),      AppPalette::legible({grey, grey}),
            soft(c.active),      soft(c.attention),
            soft(c.success),     soft(c.paused),
            soft(c.danger),      soft(c.frozen),
            soft(c.activityBase)};
}

} // namespace

namespace AppTheme {

ThemeColor dynamic(const QColor &light, const QColor &dark)
{
    return {light, dark};
}

// This colour, sidebar and surface feed textSurfaces, which legible reads. They must stay plain
// values: passing one through legible would re-enter its own static while that is still being
// initialised.
const ThemeColor &background()
{
    static const ThemeColor c = dynamic(rgb(0.97, 0.97, 0.98), rgb(0.04, 0.045, 0.055));
    return c;
}

const ThemeColor &sidebar()
{
    static const ThemeColor c = dynamic(rgb(0.92, 0.925, 0.94), rgb(0.085, 0.09, 0.105));
    return c;
}

const ThemeColor &surface()
{
    static const ThemeColor c = dynamic(rgb(1.0, 1.0, 1.0), rgb(0.12, 0.13, 0.15));
    return c;
}

const ThemeColor &selection()
{
    // Dark enough in both appearances for selectedText on it.
    static const ThemeColor c = dynamic(rgb(0.38, 0.40, 0.45), rgb(0.34, 0.35, 0.38));
    return c;
}

// Translucent, so it takes on the colour beneath it: 10% black or 12% white. Contrast::ratio
// expects an opaque background, so lay it over a surface before using it as one.
const ThemeColor &hairline()
{
    static const ThemeColor c = dynamic(QColor::fromRgbF(0, 0, 0, 0.10f), QColor::fromRgbF(1, 1, 1, 0.12f));
    return c;
}

const ThemeColor &usageBar()
{
    static const ThemeColor c = dynamic(rgb(0.42, 0.60, 0.64), rgb(0.52, 0.74, 0.78));
    return c;
}

const ThemeColor &primaryText()
{
    static const ThemeColor c = dynamic(rgb(0.24, 0.24, 0.27), rgb(0.80, 0.81, 0.83));
    return c;
}

const ThemeColor &orchestra()
{
    static const ThemeColor c = AppPalette::legible(dynamic(rgb(0.80, 0.57, 0.09), rgb(1.00, 0.82, 0.34)));
    return c;
}

// White reaches about 5.7:1 on the light selection colour and about 7.0:1 on the dark one;
// changing selection means checking both again.
const ThemeColor &selectedText()
{
    static const ThemeColor c = dynamic(rgb(1, 1, 1), rgb(1, 1, 1));
    return c;
}

const ThemeColor &onAccent()
{
    static const ThemeColor c = dynamic(rgb(1, 1, 1), rgb(0.04, 0.045, 0.055));
    return c;
}

const ThemeColor &disabledText()
{
    static const ThemeColor c = dynamic(rgb(0.72, 0.72, 0.74), rgb(0.36, 0.37, 0.39));
    return c;
}

float secondaryAlpha(bool dark)
{
    return dark ? 0.68f : 0.76f;
}

float tertiaryAlpha(bool dark)
{
    return dark ? 0.5f : 0.6f;
}

QList<QColor> textSurfaces(bool dark)
{
    return {background().resolved(dark), sidebar().resolved(dark), surface().resolved(dark)};
}

QColor fieldFill(bool dark)
{
    // This is primary text at 8%, unrelated to secondaryAlpha. For red in the light appearance the
    // blend gives 0.24 × 0.08 + 0.97 × 0.92, about 0.91.
    QColor secondary = primaryText().resolved(dark);
    secondary.setAlphaF(0.08f);
    return Contrast::over(secondary, background().resolved(dark));
}

float placeholderAlpha(bool dark)
{
    return dark ? 0.74f : 0.84f;
}

// Neither swipe fill takes an appearance, so one value has to carry white labels in both: about
// 5.1:1 on this gold and 5.7:1 on the grey.
QColor swipeFavouriteFill()
{
    return QColor(0x8a, 0x6a, 0x00);
}

QColor swipeNeutralFill()
{
    return QColor(0x66, 0x66, 0x6d);
}

} // namespace AppTheme

namespace Contrast {

// Blends the stored sRGB components directly, without linearising them first. The alpha of bottom
// is ignored and the result is opaque, so several layers must be combined from the lowest upwards.
QColor over(const QColor &top, const QColor &bottom)
{
    const QColor t = top.toRgb();
    const QColor b = bottom.toRgb();
    const float a = t.alphaF();
    const auto mix = [a](float x, float y) { return x * a + y * (1 - a); };
    return QColor::fromRgbF(mix(t.redF(), b.redF()), mix(t.greenF(), b.greenF()), mix(t.blueF(), b.blueF()), 1.0f);
}

double luminance(const QColor &color)
{
    const QColor c = color.toRgb();
    // Undoes the sRGB transfer curve, since the weights below apply to linear light. They add up
    // to 1, which keeps the result between 0 for black and 1 for white.
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double ratio(const QColor &foreground, const QColor &background)
{
    const double fg = luminance(over(foreground, background));
    const double bg = luminance(background);
    // Taking the larger luminance as numerator keeps the ratio at 1 or above whichever colour is
    // lighter. White on black gives 1.05 / 0.05 = 21, and equal colours give 1.
    return (std::max(fg, bg) + 0.05) / (std::min(fg, bg) + 0.05);
}

} // namespace Contrast

QString label(AppAppearance appearance)
{
    switch (appearance) {
    case AppAppearance::system:
        return QStringLiteral("System");
    case AppAppearance::light:
        return QStringLiteral("Light");
    case AppAppearance::dark:
        return QStringLiteral("Dark");
    }
    return {};
}

// These texts are for display and differ from the raw values in EnumTraits: medium is stored as
// "medium" but shown as "Default". Parsing a label back would therefore fail.
QString label(AppTextSize size)
{
    switch (size) {
    case AppTextSize::small:
        return QStringLiteral("Small");
    case AppTextSize::medium:
        return QStringLiteral("Default");
    case AppTextSize::large:
        return QStringLiteral("Large");
    case AppTextSize::xLarge:
        return QStringLiteral("Larger");
    case AppTextSize::xxLarge:
        return QStringLiteral("Largest");
    }
    return {};
}

QString label(ColorVisionMode mode)
{
    switch (mode) {
    case ColorVisionMode::standard:
        return QStringLiteral("Standard");
    case ColorVisionMode::deuteranopia:
        return QStringLiteral("Deuteranopia (red–green)");
    case ColorVisionMode::protanopia:
        return QStringLiteral("Protanopia (red–green)");
    case ColorVisionMode::tritanopia:
        return QStringLiteral("Tritanopia (blue–yellow)");
    }
    return {};
}

namespace Look {

// The result has three states. Testing the optional itself as a condition tells whether an
// appearance is forced, not whether it is dark: "light" yields an optional that holds false.
std::optional<bool> forcedDark(const QString &appearanceRaw)
{
    switch (fromRawValue<AppAppearance>(appearanceRaw).value_or(AppAppearance::dark)) {
    case AppAppearance::system:
        return std::nullopt;
    case AppAppearance::light:
        return false;
    case AppAppearance::dark:
        break;
    }
    return true;
}

AppTextSize textSize(const QString &textSizeRaw)
{
    return fromRawValue<AppTextSize>(textSizeRaw).value_or(AppTextSize::medium);
}

ColorVisionMode colorVision(const QString &modeRaw)
{
    return fromRawValue<ColorVisionMode>(modeRaw).value_or(ColorVisionMode::standard);
}

// The names are shifted by one step because medium maps to the platform's default, large. A stored
// "large" becomes xLarge, which bodyPointSize turns into 11.5 points.
DynamicTypeSize dynamicTypeSize(AppTextSize size)
{
    switch (size) {
    case AppTextSize::small:
        return DynamicTypeSize::small;
    case AppTextSize::medium:
        return DynamicTypeSize::large;
    case AppTextSize::large:
        return DynamicTypeSize::xLarge;
    case AppTextSize::xLarge:
        return DynamicTypeSize::xxLarge;
    case AppTextSize::xxLarge:
        return DynamicTypeSize::xxxLarge;
    }
    return DynamicTypeSize::large;
}

qreal bodyPointSize(DynamicTypeSize size)
{
    switch (size) {
    case DynamicTypeSize::small:
        return 9;
    case DynamicTypeSize::large:
        return 10;
    case DynamicTypeSize::xLarge:
        return 11.5;
    case DynamicTypeSize::xxLarge:
        return 13;
    case DynamicTypeSize::xxxLarge:
        return 14.5;
    }
    return 10;
}

} // namespace Look

ThemeColor AppPalette::nightSoft(const QColor &color)
{
    const QColor srgb = color.toRgb();
    if (!srgb.isValid())
        return {color, color};
    float hue = 0, saturation = 0, brightness = 0, alpha = 0;
    // Brightness is capped before scaling, so a vivid 0.95 ends at 0.8 × 0.82 = 0.656, while 0.52
    // only drops to about 0.43.
    srgb.getHsvF(&hue, &saturation, &brightness, &alpha);
    // A grey reports hue −1, which fromHsvF takes as achromatic.
    const QColor dark = QColor::fromHsvF(hue, saturation * 0.68f, std::min(brightness, 0.8f) * 0.82f, alpha);
    return {srgb, dark.toRgb()};
}

ThemeColor AppPalette::legible(const ThemeColor &color)
{
    return {legibleIn(color.light, false), legibleIn(color.dark, true)};
}

AppPalette AppPalette::base(ColorVisionMode mode)
{
    const BaseColours c = baseColours(mode);
    const auto same = [](const QColor &colour) { return ThemeColor{colour, colour}; };
    return {same(c.accent), same(systemGrey()), same(c.active), same(c.attention),   same(c.success),
            same(c.paused), same(c.danger),     same(c.frozen), same(c.activityBase)};
}

// Each mode keeps its own static because the legibility search runs for every colour in both
// appearances; callers then share the finished palette.
const AppPalette &AppPalette::standard()
{
    static const AppPalette p = softened(ColorVisionMode::standard);
    return p;
}

const AppPalette &AppPalette::deuteranopia()
{
    static const AppPalette p = softened(ColorVisionMode::deuteranopia);
    return p;
}

const AppPalette &AppPalette::protanopia()
{
    static const AppPalette p = softened(ColorVisionMode::protanopia);
    return p;
}

const AppPalette &AppPalette::tritanopia()
{
    static const AppPalette p = softened(ColorVisionMode::tritanopia);
    return p;
}

const ThemeColor &AppPalette::controlAccent()
{
    static const ThemeColor c = legible(nightSoft(rgb(0.45, 0.32, 0.82)));
    return c;
}

AppPalette AppPalette::make(ColorVisionMode mode, bool controlled)
{
    switch (mode) {
    case ColorVisionMode::deuteranopia:
        return deuteranopia();
    case ColorVisionMode::protanopia:
        return protanopia();
    case ColorVisionMode::tritanopia:
        return tritanopia();
    case ColorVisionMode::standard:
        break;
    }
    // A copy, because the accent may be replaced below and the shared standard palette must keep
    // its own. The other modes have returned by now, so controlled has no effect on them.
    AppPalette palette = standard();
    if (controlled)
        palette.accent = controlAccent();
    return palette;
}

// Returns a reference to a member of this palette, so the palette must outlive it; a reference
// kept from a temporary returned by make would dangle.
const ThemeColor &AppPalette::status(SessionStatus status, std::optional<TurnDisposition> disposition) const
{
    switch (status) {
    case SessionStatus::idle:
    case SessionStatus::provisioning:
        return neutral;
    case SessionStatus::running:
        return active;
    case SessionStatus::awaitingApproval:
        return attention;
    case SessionStatus::awaitingInput:
        // An absent disposition compares unequal to completed and so gives accent. This is the one
        // status for which the disposition matters.
        return disposition == TurnDisposition::completed ? success : accent;
    case SessionStatus::finished:
        return success;
    case SessionStatus::interrupted:
        return paused;
    case SessionStatus::error:
        return danger;
    }
    return neutral;
}

} // namespace kelvane
