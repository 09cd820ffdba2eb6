#include "Chat/TranscriptListFollower.h"

#include "Chat/ScrollFollowController.h"

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QStyleHints>
#include <QtGui/QWheelEvent>

#include <algorithm>
#include <cmath>

namespace kelvane {

namespace {

QMetaProperty followerProperty(const QObject *object, const char *name)
{
    const QMetaObject *meta = object->metaObject();
    const int index = meta->indexOfProperty(name);
    if (index < 0)
        qWarning("TranscriptListFollower: %s has no property %s", meta->className(), name);
    return index < 0 ? QMetaProperty() : meta->property(index);
}

QMetaMethod followerMethod(const QObject *object, const char *signature)
{
    const QMetaObject *meta = object->metaObject();
    const int index = meta->indexOfMethod(signature);
    if (index < 0)
        qWarning("TranscriptListFollower: %s has no method %s", meta->className(), signature);
    return index < 0 ? QMetaMethod() : meta->method(index);
}

QMetaMethod followerSlot(const char *signature)
{
    const QMetaObject &meta = TranscriptListFollower::staticMetaObject;
    return meta.method(meta.indexOfSlot(signature));
}

void dropConnections(QList<QMetaObject::Connection> &connections)
{
    for (const QMetaObject::Connection &connection : std::as_const(connections))
        QObject::disconnect(connection);
    connections.clear();
}

} // namespace

TranscriptListFollower::TranscriptListFollower(QObject *parent)
    : QObject(parent)
    , m_wheelLine(QFontMetricsF(QGuiApplication::font()).lineSpacing())
{
}

double TranscriptListFollower::wheelStep(QPoint angleDelta, QPoint pixelDelta, double lineHeight, int lines)
{
    if (!pixelDelta.isNull())
        return pixelDelta.y();
    return angleDelta.y() / 120.0 * std::max(0, lines) * std::max(0.0, lineHeight);
}

void TranscriptListFollower::setWheelLine(qreal line)
{
    if (line == m_wheelLine)
        return;
    m_wheelLine = line;
    emit wheelLineChanged();
}

void TranscriptListFollower::setList(QQuickItem *list)
{
    if (m_list == list)
        return;
    dropConnections(m_listConnections);
    if (m_list)
        m_list->removeEventFilter(this);
    m_list = list;
    if (list) {
        // The wheel reaches the list before it scrolls: a scroll the user began is known as such
        // before its first step, which a new row's jump to the end would otherwise undo.
        list->installEventFilter(this);
        m_dragging = followerProperty(list, "draggingVertically");
        m_moving = followerProperty(list, "moving");
        m_contentY = followerProperty(list, "contentY");
        m_contentHeight = followerProperty(list, "contentHeight");
        m_originY = followerProperty(list, "originY");
        m_topMargin = followerProperty(list, "topMargin");
        m_bottomMargin = followerProperty(list, "bottomMargin");
        m_topMarginSeen = number(m_topMargin);
        m_count = followerProperty(list, "count");
        m_footerItem = followerProperty(list, "footerItem");
        m_positionViewAtEnd = followerMethod(list, "positionViewAtEnd()");
        m_forceLayout = followerMethod(list, "forceLayout()");
        m_itemAtIndex = followerMethod(list, "itemAtIndex(int)");
        const QMetaMethod own = followerSlot("ownChange()");
        m_listConnections << connect(list, m_contentHeight.notifySignal(), this, own)
                          << connect(list, &QQuickItem::heightChanged, this, &TranscriptListFollower::ownChange)
                          << connect(list, m_originY.notifySignal(), this, own)
                          << connect(list, m_contentY.notifySignal(), this, followerSlot("contentYMoved()"))
                          << connect(list, followerMethod(list, "modelChanged()"), this, followerSlot("report()"))
                          << connect(list, m_dragging.notifySignal(), this, followerSlot("draggingMoved()"))
                          << connect(list, m_moving.notifySignal(), this, followerSlot("movingMoved()"));
        if (m_topMargin.hasNotifySignal())
            m_listConnections << connect(list, m_topMargin.notifySignal(), this, followerSlot("topMarginMoved()"));
    }
    emit listChanged();
    attach();
}

void TranscriptListFollower::setFollow(ScrollFollowController *follow)
{
    if (m_follow == follow)
        return;
    dropConnections(m_followConnections);
    m_follow = follow;
    if (follow) {
        m_followConnections << connect(follow, &ScrollFollowController::jumpRequested, this,
                                       &TranscriptListFollower::toEnd)
                            << connect(follow, &ScrollFollowController::keepAtEnd, this,
                                       &TranscriptListFollower::keepAtEnd);
    }
    emit followChanged();
    attach();
}

void TranscriptListFollower::setGlide(QObject *glide)
{
    if (m_glide == glide)
        return;
    dropConnections(m_glideConnections);
    m_glide = glide;
    if (glide) {
        m_glideFrom = followerProperty(glide, "from");
        m_glideTo = followerProperty(glide, "to");
        m_glideDuration = followerProperty(glide, "duration");
        m_glideRestart = followerMethod(glide, "restart()");
        m_glideStop = followerMethod(glide, "stop()");
        m_glideConnections << connect(glide, followerMethod(glide, "finished()"), this,
                                      followerSlot("glideFinished()"));
    }
    emit glideChanged();
}

void TranscriptListFollower::attach()
{
    // What the list's first model change would have reported, had it come after this.
    if (m_list && m_follow)
        report();
}

double TranscriptListFollower::number(const QMetaProperty &property) const
{
    return property.read(m_list).toDouble();
}

void TranscriptListFollower::setContentY(double y)
{
    m_contentY.write(m_list, y);
}

void TranscriptListFollower::invoke(const QMetaMethod &method)
{
    method.invoke(m_list, Qt::DirectConnection);
}

void TranscriptListFollower::setJumping(bool on)
{
    if (m_jumping == on)
        return;
    m_jumping = on;
    emit jumpingChanged();
}

void TranscriptListFollower::stopGlide()
{
    if (m_glide)
        m_glideStop.invoke(m_glide, Qt::DirectConnection);
}

void TranscriptListFollower::report()
{
    // A jump in flight is not the user scrolling: the list reports again when it lands.
    if (m_jumping || !m_list || !m_follow)
        return;
    const Geometry at = geometry();
    m_follow->updateGeometry(at.contentHeight, at.height, at.contentY);
    // Read again: the report may have moved the list.
    if (m_list)
        m_reportedY = contentY();
}

void TranscriptListFollower::ownChange()
{
    // The list's own changes of size and origin (rows made or resized, its estimate of the rows
    // above redone, the view taller or shorter) are never the user scrolling: while it follows,
    // it stays at its end. Measured as a scroll, an origin moved by a row laid out above would
    // leave the bottom and stop the following in a fast stream. One that comes with a move
    // nobody reported yet (the user's) is measured instead.
    if (!m_list || !m_follow)
        return;
    if (m_follow->atBottom() && m_follow->revealed() && !m_jumping && contentY() == m_reportedY)
        stayAtEnd();
    else
        report();
}

TranscriptListFollower::Geometry TranscriptListFollower::geometry() const
{
    const double topMargin = number(m_topMargin);
    return {number(m_contentHeight) + topMargin + number(m_bottomMargin), m_list->height(),
            contentY() - number(m_originY) + topMargin};
}

bool TranscriptListFollower::atEnd() const
{
    const Geometry at = geometry();
    return ScrollFollowController::isAtBottom(at.contentHeight, at.height, at.contentY);
}

void TranscriptListFollower::stayAtEnd()
{
    invoke(m_positionViewAtEnd);
    if (!m_list || !m_follow)
        return;
    if (atEnd()) {
        report();
        return;
    }
    // Signalled from inside the list's layout, the move to the end does nothing until the
    // layout is done: measured now, the half-made layout reads as the user scrolling away, and
    // a streaming reply is no longer followed. The move is made again once the layout is done.
    m_reportedY = contentY();
    if (m_endQueued)
        return;
    m_endQueued = true;
    QMetaObject::invokeMethod(this, &TranscriptListFollower::stayAtEndLater, Qt::QueuedConnection);
}

void TranscriptListFollower::stayAtEndLater()
{
    m_endQueued = false;
    if (!m_list || !m_follow)
        return;
    // Unless the user moved the list meanwhile (that move was measured when it came).
    if (m_follow->atBottom() && !m_jumping && contentY() == m_reportedY)
        invoke(m_positionViewAtEnd);
    report();
}

void TranscriptListFollower::contentYMoved()
{
    if (!m_list)
        return;
    // Moved outside the glide's path by someone else (the user): the glide gives way.
    if (m_jumping && !m_findingEnd) {
        const double y = contentY();
        if (y < std::min(m_from, m_to) - 1 || y > std::max(m_from, m_to) + 1) {
            stopGlide();
            setJumping(false);
            m_jumpPending = false;
        }
    }
    report();
}

bool TranscriptListFollower::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_list || event->type() != QEvent::Wheel || !m_follow)
        return QObject::eventFilter(watched, event);
    // The list's own wheel flick went on for hundreds of pixels a notch; the step here is a
    // few lines, taken at once.
    auto *turn = static_cast<QWheelEvent *>(event);
    const double step =
        wheelStep(turn->angleDelta(), turn->pixelDelta(), m_wheelLine, QGuiApplication::styleHints()->wheelScrollLines());
    if (step == 0)
        return QObject::eventFilter(watched, event);
    turn->accept();
    wheel(step);
    return true;
}

void TranscriptListFollower::wheel(double step)
{
    const Geometry at = geometry();
    const double end = std::max(0.0, at.contentHeight - at.height);
    // Up, and the list has room to go up: one that cannot move is not taken away from its end.
    // Following stops before the list moves.
    if (step > 0) {
        if (at.contentY > 0.5)
            userScrolled();
        if (m_list)
            setContentY(contentY() - std::min(step, std::max(0.0, at.contentY)));
        return;
    }
    // Down: a step that meets the end lands there, as the list lays it out.
    if (at.contentY - step >= end)
        invoke(m_positionViewAtEnd);
    else
        setContentY(contentY() - step);
    if (m_list && m_follow)
        m_follow->userScrolledDown(newestRowSpan());
}

void TranscriptListFollower::draggingMoved()
{
    if (!m_list || !m_follow)
        return;
    // Held, the list stays where the user holds it; let go, it is measured where it was left.
    if (m_dragging.read(m_list).toBool()) {
        if (!m_heldAt)
            m_heldAt = contentY();
        userScrolled();
        return;
    }
    report();
    letGo();
}

void TranscriptListFollower::movingMoved()
{
    letGo();
}

void TranscriptListFollower::letGo()
{
    // A drag (and the flick it gave) that came to rest further down than it began may have
    // brought the list back to its end.
    if (!m_list || !m_follow || !m_heldAt || m_moving.read(m_list).toBool() || m_dragging.read(m_list).toBool())
        return;
    const double from = *std::exchange(m_heldAt, std::nullopt);
    if (contentY() > from)
        m_follow->userScrolledDown(newestRowSpan());
}

void TranscriptListFollower::userScrolled()
{
    if (m_jumping) {
        stopGlide();
        setJumping(false);
    }
    m_jumpPending = false;
    m_follow->userScrolled();
}

void TranscriptListFollower::topMarginMoved()
{
    if (!m_list)
        return;
    // The band grew or shrank (the summary card above the rows): a list scrolled to its top keeps
    // its first row below the band instead of under the card. At its end the list stays there.
    const double before = m_topMarginSeen;
    m_topMarginSeen = number(m_topMargin);
    const double origin = number(m_originY);
    const bool following = m_follow && m_follow->atBottom();
    if (!m_jumping && !following && std::abs(contentY() - (origin - before)) < 0.5)
        setContentY(origin - m_topMarginSeen);
    ownChange();
}

std::pair<QQuickItem *, QQuickItem *> TranscriptListFollower::newestRowAndFooter() const
{
    const int count = m_count.read(m_list).toInt();
    QQuickItem *last = nullptr;
    if (count > 0)
        m_itemAtIndex.invoke(m_list, Qt::DirectConnection, Q_RETURN_ARG(QQuickItem *, last), Q_ARG(int, count - 1));
    return {last, m_footerItem.read(m_list).value<QQuickItem *>()};
}

std::optional<double> TranscriptListFollower::laidOutEnd()
{
    // Going to the end and back would drop the rows in view and make them again, at every step
    // of a streaming reply.
    invoke(m_forceLayout);
    if (!m_list)
        return std::nullopt;
    const auto [last, footer] = newestRowAndFooter();
    if (!last || !footer)
        return std::nullopt;
    // The footer follows the last row; item positions and contentY share coordinates.
    return std::max(number(m_originY) - number(m_topMargin),
                    footer->y() + footer->height() + number(m_bottomMargin) - m_list->height());
}

double TranscriptListFollower::newestRowSpan() const
{
    const auto [last, footer] = newestRowAndFooter();
    if (!last || !footer)
        return 0;
    return std::max(0.0, footer->y() + footer->height() + number(m_bottomMargin) - last->y());
}

void TranscriptListFollower::toEnd(bool animated)
{
    if (!m_list || !m_follow)
        return;
    const bool revealed = m_follow->revealed();
    if (animated && revealed && m_jumping) {
        m_jumpPending = true;
        return;
    }
    if (!animated || !revealed || !m_glide) {
        stopGlide();
        setJumping(false);
        m_jumpPending = false;
        invoke(m_positionViewAtEnd);
        report();
        return;
    }
    // Jumping before the list is moved to find the end and back: those moves are not the user
    // scrolling away from the bottom.
    setJumping(true);
    const double from = contentY();
    std::optional<double> to = laidOutEnd();
    if (!m_list || !m_glide)
        return;
    if (!to) {
        // The end is not laid out: it is found by going there and back.
        m_findingEnd = true;
        invoke(m_positionViewAtEnd);
        to = contentY();
        setContentY(from);
        m_findingEnd = false;
    }
    // A short way lands at the next frame: a glide would move the list at every frame for a
    // quarter of a second, ever behind a streaming end. It is still a jump: the list's own moves
    // while the rows settle are not the user scrolling.
    const auto duration = ScrollFollowController::glides(*to - from, m_list->height()) ? kGlide : kLand;
    m_glideDuration.write(m_glide, int(duration.count()));
    m_from = from;
    m_glideFrom.write(m_glide, from);
    m_to = *to;
    m_glideTo.write(m_glide, *to);
    m_glideRestart.invoke(m_glide, Qt::DirectConnection);
}

void TranscriptListFollower::glideFinished()
{
    setJumping(false);
    if (m_jumpPending) {
        m_jumpPending = false;
        toEnd(true);
        return;
    }
    if (!m_list)
        return;
    invoke(m_positionViewAtEnd);
    report();
}

void TranscriptListFollower::keepAtEnd()
{
    if (!m_jumping)
        stayAtEnd();
}

} // namespace kelvane
