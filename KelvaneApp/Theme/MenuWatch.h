#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

// Whether a menu of the window is open: while one is, the tooltips of the controls that open
// menus stay hidden, since a tooltip would lie over the menu's entries. The window's menus
// report their opening and closing; a menu destroyed while open counts as closed.
class MenuWatch final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool menuOpen READ menuOpen NOTIFY menuOpenChanged FINAL)

public:
    using QObject::QObject;

    [[nodiscard]] bool menuOpen() const { return !m_open.isEmpty(); }
    Q_INVOKABLE void opened(QObject *menu);
    Q_INVOKABLE void closed(QObject *menu);

signals:
    void menuOpenChanged();

private:
    void forget(QObject *menu);

    QList<QObject *> m_open;
};

} // namespace kelvane
