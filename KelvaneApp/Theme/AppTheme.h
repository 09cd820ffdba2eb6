#pragma once

#include "Coding/Coding.h"
#include "Domain/SessionStatus.h"

#include <QtCore/QList>
#include <QtGui/QColor>

#include <optional>

namespace kelvane {

// One colour with a value for the light and one for the dark appearance.
struct ThemeColor final
{
    QColor light;
    QColor dark;

    [[nodiscard]] QColor resolved(bool darkAppearance) const { return darkAppearance ? dark : light; }
    friend bool operator==(const ThemeColor &, const ThemeColor &) = default;
};

// The fixed surface and text colours of every view.
namespace AppTheme {

[[nodiscard]] ThemeColor dynamic(const QColor &light, const QColor &dark);

[[nodiscard]] const ThemeColor &background();
[[nodiscard]] const ThemeColor &sidebar();
[[nodiscard]] const ThemeColor &surface();
[[nodiscard]] const ThemeColor &selection();
[[nodiscard]] const ThemeColor &hairline();
[[nodiscard]] const ThemeColor &usageBar();
[[nodiscard]] const ThemeColor &primaryText();
[[nodiscard]] const ThemeColor &orchestra();
// Text and icons on a selected row.
[[nodiscard]] const ThemeColor &selectedText();
// Text and icons on an accent fill: the accent is dark in the light appearance and light in the dark.
[[nodiscard]] const ThemeColor &onAccent();
// Text of a disabled control: primary text faded towards the surface, opaque, at least 3:1 apart
// from the enabled text so that the two are told apart at a glance.
[[nodiscard]] const ThemeColor &disabledText();
// The opacity of primaryText for secondary text (4.5:1) and for tertiary marks such as
// icons and chevrons (3:1), on every surface text lies on.
[[nodiscard]] float secondaryAlpha(bool dark);
[[nodiscard]] float tertiaryAlpha(bool dark);
// The opaque surfaces text is drawn on in one appearance (window, sidebar, cards).
[[nodiscard]] QList<QColor> textSurfaces(bool dark);
// A text field's fill: the text colour at 8% over the window.
[[nodiscard]] QColor fieldFill(bool dark);
// The opacity of primaryText for a field's placeholder: 4.5:1 on the field's fill.
[[nodiscard]] float placeholderAlpha(bool dark);
// The fills under a chat row's white swipe labels: the favourite's gold and the archive's grey.
[[nodiscard]] QColor swipeFavouriteFill();
[[nodiscard]] QColor swipeNeutralFill();

} // namespace AppTheme

// Contrast as the accessibility guidelines define it; a translucent colour is first laid over
// the colour below it.
namespace Contrast {

inline constexpr double kText = 4.5;
inline constexpr double kLargeOrGraphic = 3.0;

[[nodiscard]] QColor over(const QColor &top, const QColor &bottom);
[[nodiscard]] double luminance(const QColor &color);
[[nodiscard]] double ratio(const QColor &foreground, const QColor &background);

} // namespace Contrast

enum class AppAppearance { system, light, dark };
enum class AppTextSize { small, medium, large, xLarge, xxLarge };
enum class ColorVisionMode { standard, deuteranopia, protanopia, tritanopia };

template<>
struct EnumTraits<AppAppearance>
{
    static constexpr std::pair<AppAppearance, const char *> values[] = {
        {AppAppearance::system, "system"},
        {AppAppearance::light, "light"},
        {AppAppearance::dark, "dark"},
    };
};

template<>
struct EnumTraits<AppTextSize>
{
    static constexpr std::pair<AppTextSize, const char *> values[] = {
        {AppTextSize::small, "small"},   {AppTextSize::medium, "medium"},   {AppTextSize::large, "large"},
        {AppTextSize::xLarge, "xLarge"}, {AppTextSize::xxLarge, "xxLarge"},
    };
};

template<>
struct EnumTraits<ColorVisionMode>
{
    static constexpr std::pair<ColorVisionMode, const char *> values[] = {
        {ColorVisionMode::standard, "standard"},
        {ColorVisionMode::deuteranopia, "deuteranopia"},
        {ColorVisionMode::protanopia, "protanopia"},
        {ColorVisionMode::tritanopia, "tritanopia"},
    };
};

// The platform's dynamic type sizes the text sizes map onto; large is the default.
enum class DynamicTypeSize { small, large, xLarge, xxLarge, xxxLarge };

// Labels of the settings window.
[[nodiscard]] QString label(AppAppearance appearance);
[[nodiscard]] QString label(AppTextSize size);
[[nodiscard]] QString label(ColorVisionMode mode);

// How a window applies the stored look settings.
namespace Look {

// Absent: follow the system. A text that names no appearance counts as dark.
[[nodiscard]] std::optional<bool> forcedDark(const QString &appearanceRaw);
[[nodiscard]] AppTextSize textSize(const QString &textSizeRaw);    // medium unless a case
[[nodiscard]] ColorVisionMode colorVision(const QString &modeRaw); // standard unless a case
[[nodiscard]] DynamicTypeSize dynamicTypeSize(AppTextSize size);
// The body text size in points of each dynamic type size.
[[nodiscard]] qreal bodyPointSize(DynamicTypeSize size);

} // namespace Look

// The nine semantic colours of one colour-vision mode.
struct AppPalette final
{
    ThemeColor accent;
    ThemeColor neutral;
    ThemeColor active;
    ThemeColor attention;
    ThemeColor success;
    ThemeColor paused;
    ThemeColor danger;
    ThemeColor frozen;
    ThemeColor activityBase;

    [[nodiscard]] static const AppPalette &standard();
    [[nodiscard]] static const AppPalette &deuteranopia();
    [[nodiscard]] static const AppPalette &protanopia();
    [[nodiscard]] static const AppPalette &tritanopia();
    // The purple accent of projects in the managed Control folder (standard mode only).
    [[nodiscard]] static const ThemeColor &controlAccent();

    [[nodiscard]] static AppPalette make(ColorVisionMode mode, bool controlled);
    // The colours of a mode before softening; neutral is the grey in both appearances.
    [[nodiscard]] static AppPalette base(ColorVisionMode mode);
    // Keeps the colour for light and derives the dark variant in HSB: saturation × 0.68,
    // brightness min(b, 0.8) × 0.82. A colour that cannot be had in sRGB stays as it is.
    [[nodiscard]] static ThemeColor nightSoft(const QColor &color);
    // The colour moved in lightness, keeping its hue, until text in it reaches 4.5:1 on every
    // text surface of its appearance and on its own light tint over them (the fills of cards
    // and pills); a colour that already does is kept.
    [[nodiscard]] static ThemeColor legible(const ThemeColor &color);

    [[nodiscard]] const ThemeColor &status(SessionStatus status, std::optional<TurnDisposition> disposition) const;

    friend bool operator==(const AppPalette &, const AppPalette &) = default;
};

} // namespace kelvane
