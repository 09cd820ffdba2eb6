#include "FrameStartCalls.h"

#include "Async/MainThreadCalls.h"

#include <QtCore/QEvent>

namespace kelvane {

FrameStartCalls::FrameStartCalls(QObject *parent) : QObject(parent) {}

FrameStartCalls::~FrameStartCalls()
{
    if (m_window)
        m_window->removeEventFilter(this);
}

void FrameStartCalls::setWindow(QQuickWindow *window)
{
    if (window == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window)
        m_window->installEventFilter(this);
    emit windowChanged();
}

bool FrameStartCalls::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::UpdateRequest || watched != m_window)
        return QObject::eventFilter(watched, event);
    QPointer<QObject> window(watched);
    MainThreadCalls::runPending();
    // What ran may have closed the window for good: its frame is not drawn then.
    return !window;
}

} // namespace kelvane
