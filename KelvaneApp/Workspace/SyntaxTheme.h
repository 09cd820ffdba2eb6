#pragma once

#include "Theme/AppTheme.h"
#include "Workspace/LanguageSyntax.h"

namespace kelvane {

// The colours of the token kinds, each with a light and a dark value, in three palettes chosen
// by the colour-vision setting. Every colour reads at 4.5:1 on the editor's background.
namespace SyntaxTheme {

struct Palette
{
    ThemeColor keyword;
    ThemeColor string;
    ThemeColor comment;
    ThemeColor number;
    ThemeColor type;
    ThemeColor plain; // text that is no token, and the caret

    [[nodiscard]] const ThemeColor &of(SyntaxToken kind) const;
    friend bool operator==(const Palette &, const Palette &) = default;
};

[[nodiscard]] const Palette &palette(ColorVisionMode mode);
// The palettes before they were made legible, as they were drawn first.
[[nodiscard]] Palette designed(ColorVisionMode mode);

} // namespace SyntaxTheme

} // namespace kelvane
