#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>

#include <QtQuick/QQuickWindow>

namespace kelvane {

// Tells when the keyboard of a window that has it fell to the window itself, where typed keys
// are lost (the focused panel went away, a button hid): the window then gives it a home. A
// window that only lost the keyboard to another window (the settings, a dialog) lost nothing:
// it gets its own focused item back when it is active again.
class FocusHome : public QObject // not final: QML derives from its elements
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow *window READ window WRITE setWindow NOTIFY windowChanged)
    // The item the window's own content sits in (an ApplicationWindow's contentItem): the
    // keyboard there, or on the window's root, is with no item of the user's.
    Q_PROPERTY(QQuickItem *content READ content WRITE setContent NOTIFY contentChanged)

public:
    explicit FocusHome(QObject *parent = nullptr);

    [[nodiscard]] QQuickWindow *window() const { return m_window; }
    void setWindow(QQuickWindow *window);
    [[nodiscard]] QQuickItem *content() const { return m_content; }
    void setContent(QQuickItem *content);

    // Whether the window has the keyboard and no item within its content holds it.
    [[nodiscard]] bool lost() const;

signals:
    void windowChanged();
    void contentChanged();
    // Looked at again once the change settled: the window still has the keyboard, and no item.
    void focusLost();

private:
    void follow();

    QPointer<QQuickWindow> m_window;
    QPointer<QQuickItem> m_content;
    QList<QMetaObject::Connection> m_connections;
    // An item of the window held the keyboard since it was last lost.
    bool m_onItem = false;
};

} // namespace kelvane
