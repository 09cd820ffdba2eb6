#pragma once

#include "Chat/ScrollFollowController.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>
#include <QtCore/QObject>
#include <QtCore/QPoint>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include <chrono>
#include <limits>
#include <optional>
#include <utility>

namespace kelvane {

// Keeps the transcript list at its end for the follow controller: reports the list's geometry to
// it, and carries out its jumps, through the glide animation given (for its easing) or at once.
// Done in C++, connected to the list's signals: in script it ran two or three times per event,
// and every call allocated on the script heap. Not final: QML derives from the types it makes.
class TranscriptListFollower : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    // A ListView: its geometry, positionViewAtEnd(), forceLayout() and itemAtIndex() are used.
    Q_PROPERTY(QQuickItem *list READ list WRITE setList NOTIFY listChanged FINAL)
    Q_PROPERTY(kelvane::ScrollFollowController *follow READ follow WRITE setFollow NOTIFY followChanged FINAL)
    // A NumberAnimation on the list's contentY: from, to, duration, restart(), stop(), finished().
    Q_PROPERTY(QObject *glide READ glide WRITE setGlide NOTIFY glideChanged FINAL)
    // A jump in flight: the list's moves then are not the user scrolling.
    Q_PROPERTY(bool jumping READ jumping NOTIFY jumpingChanged FINAL)
    // The height of a line of the rows' text: a wheel notch moves the list by a few of them.
    Q_PROPERTY(qreal wheelLine READ wheelLine WRITE setWheelLine NOTIFY wheelLineChanged FINAL)

public:
    static constexpr std::chrono::milliseconds kGlide{250};
    // A short way lands at the next frame.
    static constexpr std::chrono::milliseconds kLand{1};

    explicit TranscriptListFollower(QObject *parent = nullptr);

    // How far a wheel turn moves the list, in pixels, positive up: a notch (120 in eighths of a
    // degree) is `lines` lines of `lineHeight`, the parts of a notch that a fine wheel sends in
    // proportion; a touchpad's pixels as they come.
    [[nodiscard]] static double wheelStep(QPoint angleDelta, QPoint pixelDelta, double lineHeight, int lines);

    [[nodiscard]] QQuickItem *list() const { return m_list; }
    void setList(QQuickItem *list);
    [[nodiscard]] ScrollFollowController *follow() const { return m_follow; }
    void setFollow(ScrollFollowController *follow);
    [[nodiscard]] QObject *glide() const { return m_glide; }
    void setGlide(QObject *glide);
    [[nodiscard]] bool jumping() const { return m_jumping; }
    [[nodiscard]] qreal wheelLine() const { return m_wheelLine; }
    void setWheelLine(qreal line);

    // Moves to the end: at once, or gliding when animated and the chat is shown.
    void toEnd(bool animated);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void listChanged();
    void followChanged();
    void glideChanged();
    void jumpingChanged();
    void wheelLineChanged();

private slots:
    void report();
    void ownChange();
    void contentYMoved();
    void topMarginMoved();
    void glideFinished();
    void keepAtEnd();
    void stayAtEndLater();
    void draggingMoved();
    void movingMoved();

private:
    void attach();
    void setJumping(bool on);
    // The user moved the list: a jump in flight gives way, and following stops.
    void userScrolled();
    // Moves the list by a wheel's step, within its bounds.
    void wheel(double step);
    // The list held by the user is let go and at rest.
    void letGo();
    void stopGlide();
    [[nodiscard]] double number(const QMetaProperty &property) const;
    [[nodiscard]] double contentY() const { return number(m_contentY); }
    void setContentY(double y);
    void invoke(const QMetaMethod &method);
    // The list as the follow controller measures it: the margins are content, the offset is
    // from the top of the first margin.
    struct Geometry
    {
        double contentHeight;
        double height;
        double contentY;
    };
    [[nodiscard]] Geometry geometry() const;
    // Whether the list shows its end, so measured.
    [[nodiscard]] bool atEnd() const;
    // While following, the list's own change keeps it at its end, also when signalled from
    // inside the list's layout.
    void stayAtEnd();
    // Where the end is while the last row is laid out, without moving there; none while it is not.
    [[nodiscard]] std::optional<double> laidOutEnd();
    // The newest row and the footer after it, as the list has made them (either may be missing).
    [[nodiscard]] std::pair<QQuickItem *, QQuickItem *> newestRowAndFooter() const;
    // How far above the end the newest row begins, 0 while it is not made.
    [[nodiscard]] double newestRowSpan() const;

    QPointer<QQuickItem> m_list;
    QPointer<ScrollFollowController> m_follow;
    QPointer<QObject> m_glide;
    QList<QMetaObject::Connection> m_listConnections, m_followConnections, m_glideConnections;

    // The list's and the glide's members, looked up once.
    QMetaProperty m_contentY, m_contentHeight, m_originY, m_topMargin, m_bottomMargin, m_count, m_footerItem,
        m_dragging, m_moving;
    QMetaMethod m_positionViewAtEnd, m_forceLayout, m_itemAtIndex;
    QMetaProperty m_glideFrom, m_glideTo, m_glideDuration;
    QMetaMethod m_glideRestart, m_glideStop;

    // The band above the first row as last seen: a list at its top stays there when it changes.
    double m_topMarginSeen = 0;
    bool m_jumping = false;
    qreal m_wheelLine;
    // Where the user took hold of the list; none while it is not held or gliding from the hold.
    std::optional<double> m_heldAt;
    // An animated jump asked for while one glides on: it starts when that one lands. Restarting
    // the glide at every new row would leave it creeping at the start of its easing, ever
    // further behind a streaming end, each restart laying out the rows at the end and again
    // where it started.
    bool m_jumpPending = false;
    bool m_findingEnd = false;
    bool m_endQueued = false; // a move to the end waits for the list's layout to finish
    double m_reportedY = std::numeric_limits<double>::quiet_NaN();
    double m_from = 0; // the glide's path
    double m_to = 0;
};

} // namespace kelvane
