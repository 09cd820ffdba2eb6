#pragma once

// When an item in a popup can be clicked: a menu places its entries on the frames after it opens.
// Header only: its users link the application's user-interface library.

#include "QuickWindow.h"

#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

namespace kelvane::test {

// Whether the item is placed for good: no layout above it is pending and the popup that holds it,
// if one does, has finished opening.
[[nodiscard]] inline bool placedForGood(const QQuickWindow *window, const QQuickItem *item)
{
    if (!item || layoutPending(item))
        return false;
    for (const QObject *popup : window->findChildren<QObject *>()) {
        if (!popup->inherits("QQuickPopup"))
            continue;
        const auto *content = popup->property("contentItem").value<QQuickItem *>();
        for (const QQuickItem *at = item; content && at; at = at->parentItem()) {
            if (at == content)
                return popup->property("opened").toBool();
        }
    }
    return true;
}

} // namespace kelvane::test
