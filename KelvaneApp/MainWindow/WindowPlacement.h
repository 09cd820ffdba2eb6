#pragma once

#include <QtCore/QList>
#include <QtCore/QRect>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The main window's size and place kept from one launch to the next, as "x,y,width,height".
namespace WindowPlacement {

[[nodiscard]] QString encode(const QRect &frame);
// Absent for anything but four whole numbers with a positive size.
[[nodiscard]] std::optional<QRect> decode(const QString &text);

// Where a window kept at `saved` opens among the screens' available areas: there, no smaller
// than `minimum` and no larger than its screen, moved onto it; nothing (the window's own default)
// when it would show less than a corner of 120 × 80 on any screen (a screen since removed).
[[nodiscard]] std::optional<QRect> restored(const std::optional<QRect> &saved, const QList<QRect> &screens,
                                            const QSize &minimum);

} // namespace WindowPlacement
} // namespace kelvane
