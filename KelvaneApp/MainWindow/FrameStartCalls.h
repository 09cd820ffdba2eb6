#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>

#include <QtQuick/QQuickWindow>

namespace kelvane {

// Before its window lays out a frame, runs the follow-ups already posted to the main thread
// (MainThreadCalls): an agent event reaches the transcript through several of them, and each
// one still queued when the frame starts would hold the event past that frame to the next.
class FrameStartCalls : public QObject // not final: QML derives from its elements
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow *window READ window WRITE setWindow NOTIFY windowChanged)

public:
    explicit FrameStartCalls(QObject *parent = nullptr);
    ~FrameStartCalls() override;

    [[nodiscard]] QQuickWindow *window() const { return m_window; }
    void setWindow(QQuickWindow *window);

signals:
    void windowChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QQuickWindow> m_window;
};

} // namespace kelvane
