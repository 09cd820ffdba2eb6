#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

namespace kelvane {

// One cell as the screen keeps it: its characters, its colours as the program chose them (the
// default, a palette index or a direct colour, resolved for the theme when drawn, so a theme
// change recolours the scrollback too), its attributes and its hyperlink.
struct TerminalScreenCell
{
    enum Attribute : quint8 { Bold = 1, Italic = 2, Underline = 4, Reverse = 8, Strike = 16 };
    static constexpr int kMaxChars = 6;
    static constexpr quint32 kDefaultColour = 0;
    static constexpr quint32 kIndexed = 1u << 24;
    static constexpr quint32 kDirect = 2u << 24;

    char32_t chars[kMaxChars] = {};
    quint32 foreground = kDefaultColour;
    quint32 background = kDefaultColour;
    quint16 link = 0; // 1-based into TerminalFrame::links; 0 for none
    quint8 attributes = 0;
    qint8 width = 1; // 0 for the right half of a wide character

    [[nodiscard]] bool has(Attribute a) const { return attributes & a; }
    [[nodiscard]] QString text() const
    {
        int count = 0;
        while (count < kMaxChars && chars[count])
            ++count;
        return QString::fromUcs4(chars, count);
    }
};
using TerminalScreenLine = QList<TerminalScreenCell>;

} // namespace kelvane
