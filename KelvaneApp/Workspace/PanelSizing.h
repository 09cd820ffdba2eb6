#pragma once

#include "Workspace/PanelModel.h"

#include <optional>

namespace kelvane {

// How big the places around the chat are shown in a detail area of a given size. A column is
// shown between 160 and half the area (at least 200) wide, the bottom row between 120 and 0.6 of
// the area (at least 160) tall; and the chat keeps at least 360 of the width: when the columns
// would leave less, their shown widths give way in proportion (the stored sizes stay), but not
// below 160, where their rows can still be read. The window sees to the room: below the width it
// needs, the sidebar folds away first; where the room still holds no two readable columns (the
// user showed the sidebar again), the right one folds to its rail, and a column that alone is not
// readable folds too. While a handle is dragged its column is
// pinned at the dragged size and only the other one gives way, so the handle stays under the pointer.
// Upwards the chat comes first, as it measures itself: the height it wants (every part whole,
// a pending approval's detail too) and the least it needs (that detail cut to a line, and a
// transcript that still shows a row). The bottom row gives way to what the chat wants, down to
// its minimum; where even that leaves the chat less than it needs (the smallest window with an
// approval up), the row folds away behind its handle until the chat needs less again.
namespace PanelSizing {

inline constexpr double kRailThickness = 12;
inline constexpr double kHandleThickness = 7;
inline constexpr double kColumnMinimum = 160;
inline constexpr double kBottomMinimum = 120;
inline constexpr double kBottomFolded = 0;
inline constexpr double kChatMinimumWidth = 360;

struct Shown
{
    double left = 0; // 0 while the place is a rail
    double right = 0;
    double bottom = 0;
    double centre = 0; // the chat's width
    // A column with panels shown as its rail: there is no room to read it.
    bool leftFolded = false;
    bool rightFolded = false;
};

// The narrowest detail area in which the chat keeps its minimum and each column with panels
// is readable.
[[nodiscard]] double neededWidth(const PanelLayout &layout);
// Whether the sidebar folds away so that the detail area gets the width it needs: the window
// less the sidebar (and its handle) would leave less.
inline constexpr double kSidebarHandle = 1;
[[nodiscard]] bool sidebarGivesWay(double windowWidth, double sidebarWidth, double neededDetailWidth);

[[nodiscard]] double columnMaximum(double areaWidth);
[[nodiscard]] double bottomMaximum(double areaHeight);
// The height the chat wants above the bottom row and its handle, and the least it needs.
struct ChatHeight
{
    double wanted = 0;
    double needed = 0;
};
// The bottom row's tallest beside such a chat.
[[nodiscard]] double bottomRoom(double areaHeight, ChatHeight chat);
[[nodiscard]] Shown shown(const PanelLayout &layout, double areaWidth, double areaHeight, ChatHeight chat,
                          std::optional<PanelSlot> pinned = std::nullopt);

// What a resize of one place may produce: it starts from the shown size, so the handle moves
// with the first pointer movement.
struct ResizeRange
{
    double start = 0;
    double lower = 0;
    double upper = 0;
    double sign = 1; // pointer movement into growth: the right and bottom handles have -1
};

[[nodiscard]] ResizeRange resizeRange(const PanelLayout &layout, PanelSlot slot, double areaWidth, double areaHeight,
                                      ChatHeight chat);
// The size to store for a place that a drag left at `shownSize`, so that it is shown at that
// size once no handle pins it: where the columns give way in proportion, the dragged column's
// share is what was dragged, and its handle stays where it was let go.
[[nodiscard]] double storedForShown(const PanelLayout &layout, PanelSlot slot, double shownSize, double areaWidth);
[[nodiscard]] double storedSize(const PanelLayout &layout, PanelSlot slot);
void setStoredSize(PanelLayout &layout, PanelSlot slot, double size);

} // namespace PanelSizing

} // namespace kelvane
