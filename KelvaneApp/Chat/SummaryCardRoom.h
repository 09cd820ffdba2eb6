#pragma once

#include <QtCore/QtGlobal>

namespace kelvane {

// How tall the summary card may be in the transcript pane, and whether it shows folded to its
// chip or not at all. Beside the column it has the pane's height. Above it, in the band the rows
// start below, the rows keep room for the last reply and the line under it: opened by itself (a
// run ended, a chat opened), the card takes at most half the pane and no more than leaves them
// that, and where that would not show its title and two lines it stays folded. A card the user
// opened is open, up to half the pane, its text scrolling inside it. A chip in so short a pane
// moves out of the band to the pane's bottom corner, beside the jump button's place under the
// list, so that the band takes nothing from the rows. While the agent works the card is a chip
// that says so, as the working line at the list's end does: where even the chip would take the
// rows' room, it gives way.
struct SummaryCardRoom final
{
    static constexpr qreal kTop = 14;      // from the pane's top to the card
    static constexpr qreal kBandGap = 6;   // between the card and the band's edge
    static constexpr qreal kListTop = 14;  // from the band's edge to the first row
    static constexpr qreal kListEnd = 42 + 12; // the jump button's band and the list's footer
    static constexpr qreal kRowsRoom = 80;     // a reply's rows and the line under them
    static constexpr qreal kOpenMinimum = 90;  // the title and two lines of text
    static constexpr qreal kChip = 40;         // the folded card
    static constexpr qreal kWorkingLine = 28;  // the working line at the list's end
    static constexpr qreal kShare = 0.5;
    static constexpr qreal kFloor = 60;

    qreal maxHeight = 0;
    bool folded = false; // open as the chat holds it, shown as its chip
    bool hidden = false;
    bool atBottom = false;

    // above: the card lies in the band above the column; expanded: the chat holds it open;
    // userOpened: the user opened it; working: a turn is in flight.
    [[nodiscard]] static SummaryCardRoom of(bool above, qreal paneHeight, bool expanded, bool userOpened, bool working);
    friend bool operator==(const SummaryCardRoom &, const SummaryCardRoom &) = default;
};

} // namespace kelvane
