/*
 * Keeps one list of open menus and signals only when it gains its first entry or loses its last.
 */
#include "MenuWatch.h"

namespace kelvane {

void MenuWatch::opened(QObject *menu)
{
    if (!menu || m_open.contains(menu))
        return;
    m_open.append(menu);
    // A menu being destroyed is past use as a menu, so its pointer only serves to find the list
    // entry.
    connect(menu, &QObject::destroyed, this, [this, menu] { forget(menu); });
    if (m_open.size() == 1)
        emit menuOpenChanged();
}

void MenuWatch::closed(QObject *menu)
{
    if (!menu || !m_open.contains(menu))
        return;
    disconnect(menu, &QObject::destroyed, this, nullptr);
    forget(menu);
}

void MenuWatch::forget(QObject *menu)
{
    if (!m_open.removeOne(menu))
        return;
    if (m_open.isEmpty())
        emit menuOpenChanged();
}

} // namespace kelvane
