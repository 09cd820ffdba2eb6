/*
 * Works out the summary card's height limit and placement from its arguments alone; the first case
 * that matches decides.
 */
#include "SummaryCardRoom.h"

#include <algorithm>

namespace kelvane {

SummaryCardRoom SummaryCardRoom::of(bool above, qreal paneHeight, bool expanded, bool userOpened, bool working)
{
    const qreal pane = std::max<qreal>(0, paneHeight);
    if (!above)
        return {std::max<qreal>(0, pane - 2 * kTop), false, false, false};
    const qreal share = std::max(kFloor, pane * kShare);
    // What the band and the list's margins leave the rows.
    const qreal leftByRows = pane - kTop - kBandGap - kListTop - kListEnd - kRowsRoom;
    if (working)
        return {share, false, leftByRows - kWorkingLine < kChip, false};
    // The fixed parts add up to 168, so a 250 pane leaves 82, under kOpenMinimum: short. From 258
    // on, a card may open by itself.
    const qreal room = std::min(share, leftByRows);
    const bool shortPane = room < kOpenMinimum;
    if (expanded && userOpened)
        return {share, false, false, false};
    if (expanded && !shortPane)
        return {room, false, false, false};
    return {share, expanded, false, shortPane};
}

} // namespace kelvane
