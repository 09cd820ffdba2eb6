/*
 * Turns a stored panel layout and a measured area into the sizes to show, and a dragged size back
 * into one to store. It is arithmetic on the arguments alone, with no state kept between calls.
 * The column functions first settle which columns stay open, then take rails, handles and the
 * chat's minimum off the width and share the rest. storedForShown inverts the sharing done in
 * shown, so a change to one must be matched in the other.
 */
#include "PanelSizing.h"

#include <algorithm>

namespace kelvane::PanelSizing {

namespace {

double columnDemand(const PanelLayout &layout, PanelSlot slot, double areaWidth)
{
    if (layout.panels(slot).isEmpty())
        return 0;
    // The cap is at least 200, above the 160 minimum, so the two bounds cannot cross. In an area
    // 1000 wide, a stored 90 gives 160 and a stored 700 gives 500.
    return std::min(columnMaximum(areaWidth), std::max(storedSize(layout, slot), kColumnMinimum));
}

// Which columns show their panels, rather than a rail.
struct Open
{
    bool left = false;
    bool right = false;
};

Open openColumns(const PanelLayout &layout)
{
    return {!layout.left.isEmpty(), !layout.right.isEmpty()};
}

double fixedWidth(Open open)
{
    // An open column costs its handle, a folded or empty one its rail: 14 with both open, 19 with
    // one, 24 with none.
    return (open.left ? kHandleThickness : kRailThickness) + (open.right ? kHandleThickness : kRailThickness);
}

double fixedWidth(const PanelLayout &layout)
{
    return fixedWidth(openColumns(layout));
}

// The width the open columns may share without pressing the chat under its minimum.
double columnRoom(Open open, double areaWidth)
{
    return std::max(0.0, areaWidth - fixedWidth(open) - kChatMinimumWidth);
}

double columnRoom(const PanelLayout &layout, double areaWidth)
{
    return columnRoom(openColumns(layout), areaWidth);
}

// The columns left open in a measured area: the right one folds first (the left while the right
// one is dragged), then one that alone is not readable either.
Open foldedToFit(const PanelLayout &layout, double areaWidth, std::optional<PanelSlot> pinned)
{
    Open open = openColumns(layout);
    // Without a measured width nothing folds, so no column is reported as folded too early.
    if (areaWidth <= 0)
        return open;
    // At 600 two columns would share 600 - 14 - 360 = 226, under 320, so one folds; the other then
    // has 600 - 19 - 360 = 221 and stays. At 530 it would have 151, and both fold.
    if (open.left && open.right && columnRoom(open, areaWidth) < 2 * kColumnMinimum) {
        if (pinned == PanelSlot::right)
            open.left = false;
        else
            open.right = false;
    }
    if (open.left != open.right && columnRoom(open, areaWidth) < kColumnMinimum)
        open = {};
    return open;
}

} // namespace

double neededWidth(const PanelLayout &layout)
{
    const int columns = int(!layout.left.isEmpty()) + int(!layout.right.isEmpty());
    // Two columns with panels give 14 + 360 + 320 = 694, the width from which foldedToFit leaves
    // both open; the two rules must change together.
    return fixedWidth(layout) + kChatMinimumWidth + columns * kColumnMinimum;
}

bool sidebarGivesWay(double windowWidth, double sidebarWidth, double neededDetailWidth)
{
    return windowWidth > 0 && windowWidth - sidebarWidth - kSidebarHandle < neededDetailWidth;
}

double columnMaximum(double areaWidth)
{
    return std::max(0.5 * areaWidth, 200.0);
}

double bottomMaximum(double areaHeight)
{
    return std::max(0.6 * areaHeight, 160.0);
}

double storedSize(const PanelLayout &layout, PanelSlot slot)
{
    switch (slot) {
    case PanelSlot::left:
        return layout.leftWidth;
    case PanelSlot::right:
        return layout.rightWidth;
    case PanelSlot::bottom:
        break;
    }
    return layout.bottomHeight;
}

void setStoredSize(PanelLayout &layout, PanelSlot slot, double size)
{
    switch (slot) {
    case PanelSlot::left:
        layout.leftWidth = size;
        return;
    case PanelSlot::right:
        layout.rightWidth = size;
        return;
    case PanelSlot::bottom:
        layout.bottomHeight = size;
        return;
    }
}

double bottomRoom(double areaHeight, ChatHeight chat)
{
    const double beside = areaHeight - kHandleThickness;
    const double room = std::min(bottomMaximum(areaHeight), std::max(kBottomMinimum, beside - chat.wanted));
    // The chat's need is applied last, so it can press the row under its minimum, down to zero. In
    // a height of 600, a chat wanting 400 and needing 200 leaves 193; one wanting 550 and needing
    // 500 leaves 93.
    return std::max(kBottomFolded, std::min(room, beside - chat.needed));
}

Shown shown(const PanelLayout &layout, double areaWidth, double areaHeight, ChatHeight chat,
            std::optional<PanelSlot> pinned)
{
    Shown s;
    const Open open = foldedToFit(layout, areaWidth, pinned);
    s.leftFolded = !layout.left.isEmpty() && !open.left;
    s.rightFolded = !layout.right.isEmpty() && !open.right;
    s.left = open.left ? columnDemand(layout, PanelSlot::left, areaWidth) : 0;
    s.right = open.right ? columnDemand(layout, PanelSlot::right, areaWidth) : 0;
    // A dragged column shows the dragged size itself: its resize range already bounds it.
    if (pinned == PanelSlot::left && open.left)
        s.left = std::clamp(layout.leftWidth, 0.0, columnMaximum(areaWidth));
    if (pinned == PanelSlot::right && open.right)
        s.right = std::clamp(layout.rightWidth, 0.0, columnMaximum(areaWidth));
    const double room = columnRoom(open, areaWidth);
    if (s.left + s.right > room) {
        if (pinned == PanelSlot::left) {
            s.left = std::min(s.left, room);
            s.right = std::min(s.right, room - s.left);
        } else if (pinned == PanelSlot::right) {
            s.right = std::min(s.right, room);
            s.left = std::min(s.left, room - s.right);
        } else {
            // The sum is above a room of at least zero here, so the divisor is positive. An
            // unmeasured area has room 0 and gives widths of 0.
            const double scale = room / (s.left + s.right);
            s.left *= scale;
            s.right *= scale;
        }
        // Not narrower than readable while the room allows both that: a column of a few
        // letters helps no one. The other one gives the difference.
        if (open.left && open.right && room >= 2 * kColumnMinimum) {
            // With room 426, demands of 400 and 200 scale to about 284 and 142; the right column
            // is lifted to 160 and the left gets 266.
            if (s.left < kColumnMinimum) {
                s.left = kColumnMinimum;
                s.right = room - kColumnMinimum;
            } else if (s.right < kColumnMinimum) {
                s.right = kColumnMinimum;
                s.left = room - kColumnMinimum;
            }
        }
    }
    s.centre = std::max(0.0, areaWidth - fixedWidth(open) - s.left - s.right);
    if (!layout.bottom.isEmpty())
        s.bottom = std::min(bottomRoom(areaHeight, chat), std::max(layout.bottomHeight, kBottomMinimum));
    return s;
}

double storedForShown(const PanelLayout &layout, PanelSlot slot, double shownSize, double areaWidth)
{
    if (slot == PanelSlot::bottom)
        return shownSize;
    const Open open = foldedToFit(layout, areaWidth, slot);
    const bool otherOpen = slot == PanelSlot::left ? open.right : open.left;
    const double other =
        otherOpen ? columnDemand(layout, slot == PanelSlot::left ? PanelSlot::right : PanelSlot::left, areaWidth) : 0;
    const double room = columnRoom(open, areaWidth);
    // Where both fit, nothing was scaled. The second test keeps the divisor below positive. With
    // room 426, a shown 250 beside a demand of 200 gives 250 × 200 / 176, about 284, which shown
    // scales back to 250.
    if (shownSize + other <= room || shownSize >= room)
        return shownSize;
    // Shown as room × stored / (stored + other): solved for the stored size.
    return shownSize * other / (room - shownSize);
}

ResizeRange resizeRange(const PanelLayout &layout, PanelSlot slot, double areaWidth, double areaHeight,
                        ChatHeight chat)
{
    const Shown now = shown(layout, areaWidth, areaHeight, chat);
    ResizeRange r;
    if (slot == PanelSlot::bottom) {
        r.start = now.bottom;
        r.lower = std::min(kBottomMinimum, r.start);
        r.upper = std::max(bottomRoom(areaHeight, chat), r.start);
        r.sign = -1;
        return r;
    }
    const bool left = slot == PanelSlot::left;
    r.start = left ? now.left : now.right;
    const double other = left ? now.right : now.left;
    // A folded column starts at 0, so the lower bound follows the start down; with the upper bound
    // never under the start, the range stays in order.
    r.lower = std::min(kColumnMinimum, r.start);
    // Up to the column maximum, as far as the chat's minimum and the other column as shown allow.
    r.upper = std::max(r.start, std::min(columnMaximum(areaWidth), columnRoom(foldedToFit(layout, areaWidth, slot), areaWidth) - other));
    r.sign = left ? 1 : -1;
    return r;
}

} // namespace kelvane::PanelSizing
