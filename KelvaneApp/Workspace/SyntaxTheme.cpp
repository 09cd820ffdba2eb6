/*
 * Supplies the colour of each token kind for every colour-vision mode. `designed` holds the raw
 * light and dark pairs, `legible` passes each of them through `onBackground`, and `palette` keeps
 * the results and hands out references to them. All three palettes are built on the first call,
 * whatever mode is asked for, and are not rebuilt, so the backgrounds they are fitted to are those
 * read at that moment.
 */
#include "SyntaxTheme.h"

namespace kelvane::SyntaxTheme {

namespace {

QColor rgb(double r, double g, double b)
{
    return QColor::fromRgbF(float(r), float(g), float(b));
}

// The first three channels are the light colour and the last three the dark one, each from 0 to 1.
ThemeColor pair(double lr, double lg, double lb, double dr, double dg, double db)
{
    return AppTheme::dynamic(rgb(lr, lg, lb), rgb(dr, dg, db));
}

// Moved in lightness, hue kept, until it reads at 4.5:1 on the editor's background.
ThemeColor onBackground(const ThemeColor &color)
{
    const auto fix = [](QColor c, const QColor &background) {
        const bool darken = Contrast::luminance(background) > 0.5;
        // Steps of 0.01, at most 100 of them, cover the whole lightness range, so the loop ends
        // even if the ratio is never reached. A colour that already meets it is left alone; one at
        // lightness 0.40 that needs 0.30 takes about ten steps.
        for (int step = 0; step < 100 && Contrast::ratio(c, background) < Contrast::kText; ++step) {
            float h = 0, s = 0, l = 0, a = 1;
            c.getHslF(&h, &s, &l, &a);
            l = darken ? std::max(0.f, l - 0.01f) : std::min(1.f, l + 0.01f);
            c = QColor::fromHslF(h, s, l, a);
        }
        // QColor's equality also compares the colour model, so the HSL result is turned back into
        // RGB.
        return c.toRgb();
    };
    return {fix(color.light, AppTheme::background().light), fix(color.dark, AppTheme::background().dark)};
}

// The order must follow the fields of Palette. All six have the same type, so a swap would compile
// and show the wrong colours.
Palette legible(const Palette &p)
{
    return {onBackground(p.keyword), onBackground(p.string), onBackground(p.comment),
            onBackground(p.number),  onBackground(p.type),   onBackground(p.plain)};
}

} // namespace

const ThemeColor &Palette::of(SyntaxToken kind) const
{
    switch (kind) {
    case SyntaxToken::keyword:
        return keyword;
    case SyntaxToken::string:
        return string;
    case SyntaxToken::comment:
        return comment;
    case SyntaxToken::number:
        return number;
    case SyntaxToken::type:
        return type;
    }
    return plain;
}

Palette designed(ColorVisionMode mode)
{
    // Comment and plain text look the same in every mode; only the other four colours vary.
    const ThemeColor comment = pair(0.42, 0.48, 0.52, 0.45, 0.50, 0.55);
    const ThemeColor plain = pair(0.13, 0.13, 0.15, 0.80, 0.81, 0.83);
    switch (mode) {
    case ColorVisionMode::standard:
        return {pair(0.68, 0.13, 0.49, 1.00, 0.48, 0.71), pair(0.77, 0.16, 0.11, 0.99, 0.51, 0.44), comment,
                pair(0.11, 0.16, 0.82, 0.85, 0.79, 0.49), pair(0.06, 0.41, 0.63, 0.40, 0.72, 0.64), plain};
    case ColorVisionMode::deuteranopia:
    case ColorVisionMode::protanopia:
        return {pair(0.61, 0.24, 0.51, 0.85, 0.55, 0.72), pair(0.74, 0.32, 0.00, 0.93, 0.55, 0.24), comment,
                pair(0.00, 0.40, 0.66, 0.36, 0.71, 0.92), pair(0.00, 0.52, 0.42, 0.22, 0.76, 0.60), plain};
    case ColorVisionMode::tritanopia:
        return {pair(0.80, 0.12, 0.42, 0.95, 0.40, 0.62), pair(0.74, 0.10, 0.12, 0.92, 0.36, 0.34), comment,
                pair(0.00, 0.50, 0.36, 0.22, 0.76, 0.55), pair(0.34, 0.28, 0.72, 0.62, 0.55, 0.95), plain};
    }
    // Reached only for a value outside the cases above. The call goes one level deep, since
    // standard returns from the switch.
    return designed(ColorVisionMode::standard);
}

const Palette &palette(ColorVisionMode mode)
{
    static const Palette standard = legible(designed(ColorVisionMode::standard));
    static const Palette redGreenSafe = legible(designed(ColorVisionMode::protanopia));
    static const Palette blueYellowSafe = legible(designed(ColorVisionMode::tritanopia));
    switch (mode) {
    case ColorVisionMode::standard:
        return standard;
    case ColorVisionMode::deuteranopia:
    case ColorVisionMode::protanopia:
        return redGreenSafe;
    case ColorVisionMode::tritanopia:
        return blueYellowSafe;
    }
    return standard;
}

} // namespace kelvane::SyntaxTheme
