#pragma once

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

namespace kelvane {

// Return and Enter press the focused push button, in every window of the application, as Space
// does: stock Qt Quick buttons take only Space. Made once by the main window; the filter lives
// as long as this object.
class ReturnKeyFilter : public QObject // not final: QML derives from its elements
{
    Q_OBJECT
    QML_ELEMENT

public:
    explicit ReturnKeyFilter(QObject *parent = nullptr);
    ~ReturnKeyFilter() override;

    // Whether Return on this focused item is turned into Space: push buttons, not check boxes,
    // switches, menu items or rows.
    [[nodiscard]] static bool pressesOnReturn(const QQuickItem *item);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace kelvane
