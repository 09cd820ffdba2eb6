#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include <chrono>

namespace kelvane {

// Qt's Text starts out watching the viewport it scrolls in (to draw only the visible lines of a
// large text) and lets go once it is laid out with some text; a Text that stays empty never does.
// While any item in a list watches, every move of the list walks the items along the path to it,
// each delegate's tree item by item; a list that follows a streaming end moves every frame. The
// pruner lets go of the watch of the empty texts under `root`: in delegates as soon as they are
// made, and over the whole tree a while after it changed, for texts made later inside a delegate.
// Not final: QML derives from the types it makes.
class ViewportObserverPruner : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem *root READ root WRITE setRoot NOTIFY rootChanged)

public:
    static constexpr int kSweepDelayMs = 1000;

    explicit ViewportObserverPruner(QObject *parent = nullptr);

    [[nodiscard]] QQuickItem *root() const;
    void setRoot(QQuickItem *root);

    // Lets go of the watch of the empty texts in item's tree; returns how many let go.
    static int prune(QQuickItem *item);

    // How long after a change the whole tree is swept (kSweepDelayMs unless set), and whether a
    // sweep is due.
    void setSweepDelay(std::chrono::milliseconds delay);
    [[nodiscard]] bool sweepPending() const;

Q_SIGNALS:
    void rootChanged();

private:
    void watchChildren();
    void pruneNewChildren();
    void sweep();

    QPointer<QQuickItem> m_root;
    QSet<const QObject *> m_pruned; // the children of root already pruned
    QTimer m_newChildren;
    QTimer m_sweep;
    QMetaObject::Connection m_childrenConnection, m_heightConnection;
};

} // namespace kelvane
