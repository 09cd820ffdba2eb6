/*
 * Clears the viewport-observing flag on empty text items under a root item, driven by two
 * single-shot timers. A change in the root's children starts both: the short one prunes children
 * not seen before, the long one walks the whole tree again. A change in the root's height starts
 * only the long one.
 */
#include "Chat/ViewportObserverPruner.h"

#include <QtQuick/QQuickItem>

namespace kelvane {

namespace {

bool isEmptyText(const QQuickItem *item)
{
    // QQuickText is not public API; the class name and its text property are.
    return item->inherits("QQuickText") && item->property("text").toString().isEmpty();
}

} // namespace

ViewportObserverPruner::ViewportObserverPruner(QObject *parent) : QObject(parent)
{
    // A zero interval fires once control is back in the event loop, so a burst of child changes
    // ends in one pass.
    m_newChildren.setSingleShot(true);
    m_newChildren.setInterval(0);
    connect(&m_newChildren, &QTimer::timeout, this, &ViewportObserverPruner::pruneNewChildren);
    m_sweep.setSingleShot(true);
    m_sweep.setInterval(kSweepDelayMs);
    connect(&m_sweep, &QTimer::timeout, this, &ViewportObserverPruner::sweep);
}

QQuickItem *ViewportObserverPruner::root() const
{
    return m_root;
}

void ViewportObserverPruner::setRoot(QQuickItem *root)
{
    if (m_root == root)
        return;
    disconnect(m_childrenConnection);
    disconnect(m_heightConnection);
    m_pruned.clear();
    m_root = root;
    if (root) {
        m_childrenConnection = connect(root, &QQuickItem::childrenChanged, this, &ViewportObserverPruner::watchChildren);
        // A list's content grows or shrinks when a delegate shows more or less of itself.
        m_heightConnection = connect(root, &QQuickItem::heightChanged, this, [this] {
            if (!m_sweep.isActive())
                m_sweep.start();
        });
        // The root may already have children, for which no change signal will come.
        watchChildren();
    }
    Q_EMIT rootChanged();
}

void ViewportObserverPruner::setSweepDelay(std::chrono::milliseconds delay)
{
    m_sweep.setInterval(delay);
}

bool ViewportObserverPruner::sweepPending() const
{
    return m_sweep.isActive();
}

int ViewportObserverPruner::prune(QQuickItem *item)
{
    if (!item)
        return 0;
    int let = 0;
    if (item->flags().testFlag(QQuickItem::ItemObservesViewport) && isEmptyText(item)) {
        item->setFlag(QQuickItem::ItemObservesViewport, false);
        ++let;
    }
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children)
        let += prune(child);
    return let;
}

void ViewportObserverPruner::watchChildren()
{
    // After the change: a delegate is given its parent before it is complete.
    if (!m_newChildren.isActive())
        m_newChildren.start();
    // A running timer is left alone, not restarted: with a change every 16 ms, a restart would put
    // the sweep off for as long as the changes went on.
    if (!m_sweep.isActive())
        m_sweep.start();
}

void ViewportObserverPruner::pruneNewChildren()
{
    if (!m_root)
        return;
    const QList<QQuickItem *> children = m_root->childItems();
    for (QQuickItem *child : children) {
        if (m_pruned.contains(child))
            continue;
        prune(child);
        m_pruned.insert(child);
        // The set holds bare addresses. Without this removal, a new delegate allocated at a dead
        // one's address would pass for already pruned.
        connect(child, &QObject::destroyed, this, [this](QObject *gone) { m_pruned.remove(gone); });
    }
}

void ViewportObserverPruner::sweep()
{
    prune(m_root);
}

} // namespace kelvane
