/*
 * Turns a window frame into a short text and back, and fits a kept frame to the screens present
 * now. Text that decode rejects becomes an absent value, which restored passes on as absent.
 */
#include "WindowPlacement.h"

#include <QtCore/QStringList>

#include <algorithm>

namespace kelvane::WindowPlacement {

QString encode(const QRect &frame)
{
    return QStringLiteral("%1,%2,%3,%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
}

std::optional<QRect> decode(const QString &text)
{
    // Empty parts are kept by split, so "1,2,3," also has four parts and fails at toInt instead.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    int values[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        values[i] = parts.at(i).trimmed().toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    if (values[2] <= 0 || values[3] <= 0)
        return std::nullopt;
    return QRect(values[0], values[1], values[2], values[3]);
}

std::optional<QRect> restored(const std::optional<QRect> &saved, const QList<QRect> &screens, const QSize &minimum)
{
    if (!saved)
        return std::nullopt;
    for (const QRect &screen : screens) {
        const QRect shown = saved->intersected(screen);
        if (shown.width() < 120 || shown.height() < 80)
            continue;
        QRect frame = *saved;
        // Capping the minimum at the screen's size keeps clamp's lower bound from exceeding its
        // upper one.
        frame.setWidth(std::clamp(frame.width(), std::min(minimum.width(), screen.width()), screen.width()));
        frame.setHeight(std::clamp(frame.height(), std::min(minimum.height(), screen.height()), screen.height()));
        // On a screen from 0 to 1919, a frame 800 wide can start at 1120 at most.
        frame.moveLeft(std::clamp(frame.left(), screen.left(), screen.right() + 1 - frame.width()));
        frame.moveTop(std::clamp(frame.top(), screen.top(), screen.bottom() + 1 - frame.height()));
        return frame;
    }
    return std::nullopt;
}

} // namespace kelvane::WindowPlacement
