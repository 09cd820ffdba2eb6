/*
 * Watches a window's focus item and the application's focus window, and signals when the keyboard
 * moves from an item to nowhere useful. Both changes lead to follow(), which remembers in m_onItem
 * that an item had the keyboard, so a loss is reported as a transition and a window that starts
 * without a focused item reports none.
 */
#include "FocusHome.h"

#include <QtGui/QGuiApplication>
#include <QtQuick/QQuickItem>

namespace kelvane {

FocusHome::FocusHome(QObject *parent)
    : QObject(parent)
{
}

void FocusHome::setWindow(QQuickWindow *window)
{
    if (window == m_window)
        return;
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_window = window;
    m_onItem = false;
    if (window) {
        m_connections << connect(window, &QQuickWindow::activeFocusItemChanged, this, &FocusHome::follow);
        m_connections << connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &FocusHome::follow);
        // Takes in an item that already has the keyboard, so its later loss is noticed.
        follow();
    }
    emit windowChanged();
}

void FocusHome::setContent(QQuickItem *content)
{
    if (content == m_content)
        return;
    m_content = content;
    emit contentChanged();
}

bool FocusHome::lost() const
{
    if (!m_window || QGuiApplication::focusWindow() != m_window)
        return false;
    const QQuickItem *item = m_window->activeFocusItem();
    return item == nullptr || item == m_window->contentItem() || (m_content && item == m_content.data());
}

void FocusHome::follow()
{
    // Another window has the keyboard: this one keeps its focused item for when it is back.
    if (!m_window || QGuiApplication::focusWindow() != m_window)
        return;
    if (!lost()) {
        m_onItem = true;
        return;
    }
    // Clears the flag as it reads it, so further changes while the keyboard is still lost queue no
    // second check.
    if (!std::exchange(m_onItem, false))
        return;
    // Once the change settled: a control given the keyboard meanwhile keeps it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (lost())
                emit focusLost();
        },
        Qt::QueuedConnection);
}

} // namespace kelvane
