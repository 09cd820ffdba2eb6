/*
 * Listens to the whole application's events and, when an unmodified Return or Enter reaches a
 * Quick window whose focused item qualifies, sends that item a Space event instead and consumes
 * the original.
 */
#include "ReturnKeyFilter.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

namespace kelvane {

ReturnKeyFilter::ReturnKeyFilter(QObject *parent)
    : QObject(parent)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

ReturnKeyFilter::~ReturnKeyFilter()
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool ReturnKeyFilter::pressesOnReturn(const QQuickItem *item)
{
    // Matching by class name also accepts types derived from the button; null gives false.
    return item && item->isEnabled() && item->inherits("QQuickButton");
}

bool ReturnKeyFilter::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // Both halves are translated, because a button clicks when Space is released.
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    // The Space sent below passes through this filter too, but its target is an item, so it stops
    // here.
    auto *window = qobject_cast<QQuickWindow *>(watched);
    if (!window)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    // Numeric keypad Enter carries KeypadModifier, so that one is masked out; Shift+Return passes
    // through untouched.
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    QQuickItem *focused = window->activeFocusItem();
    if (!pressesOnReturn(focused))
        return false;
    // A handler of the button's own (Keys.onReturnPressed) would press it a second time.
    QKeyEvent space(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), key->isAutoRepeat());
    QCoreApplication::sendEvent(focused, &space);
    return true;
}

} // namespace kelvane
