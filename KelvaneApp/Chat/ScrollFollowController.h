#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <optional>

namespace kelvane {

// When the transcript list jumps to its end. The list's follower reports its geometry and the
// screen its events; the controller answers with jump commands. A chat opens hidden while its
// rows settle, scrolled to its end, and is revealed once its content height stays put (or at the
// latest after the settle and reveal delays). Afterwards the list follows new output only while
// the user is at the bottom.
class ScrollFollowController final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the chat screen")

    Q_PROPERTY(bool atBottom READ atBottom NOTIFY atBottomChanged)
    Q_PROPERTY(bool settling READ settling NOTIFY settlingChanged)
    Q_PROPERTY(bool revealed READ revealed NOTIFY revealedChanged)

public:
    static constexpr double kBottomFollowThreshold = 24;
    static constexpr std::chrono::milliseconds kSettle{300};
    static constexpr std::chrono::milliseconds kReveal{150};
    static constexpr std::chrono::milliseconds kStableHeight{80};

    // Runs a callback after a delay on the main thread; tests install their own.
    using Scheduler = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    explicit ScrollFollowController(QObject *parent);

    void setScheduler(Scheduler scheduler) { m_schedule = std::move(scheduler); }

    [[nodiscard]] static bool isAtBottom(double contentHeight, double height, double contentY);
    // Where a list the user scrolled away from counts as back at the bottom by itself: at its
    // very end. A scroll of the user's down the list reaches further, see backAtEnd().
    static constexpr double kBackAtEndThreshold = 1;
    // Whether a scroll of the user's down the list, leaving it `distanceToEnd` above its end,
    // brings it back to the end: the newest row in sight (`newestRow` is how far above the end
    // that row begins, 0 while it is not made), but at least within the follow threshold and
    // at most within a share of the view, so that a long row being read is not taken for the end.
    [[nodiscard]] static bool backAtEnd(double distanceToEnd, double newestRow, double height);
    static constexpr double kNewestRowShare = 1.0 / 3;
    // Whether an animated jump of `distance` glides there: a short one (a streaming reply's new
    // line, a new row) looks the same as a jump and lands at once, without moving the list at
    // every frame of a glide.
    [[nodiscard]] static bool glides(double distance, double height);
    // The longest jump that lands at once, as a share of the view's height.
    static constexpr double kInstantJumpShare = 0.25;

    [[nodiscard]] bool atBottom() const { return m_atBottom; }
    [[nodiscard]] bool settling() const { return m_settling; }
    [[nodiscard]] bool revealed() const { return m_revealed; }
    [[nodiscard]] double recordedContentHeight() const { return m_recordedHeight; }

    // From the list's follower: its content height, its own height and its scroll offset.
    void updateGeometry(double contentHeight, double height, double contentY);
    // From the screen.
    void chatOpened();
    void eventCountChanged();
    void busyChanged(bool busy);
    void firstApprovalChanged(const std::optional<QString> &id);
    // From the list: the user turned the wheel up or took hold of the list. Following stops at
    // once, however little the list moved yet (a new row's jump would undo a scroll still under
    // the threshold), and comes back at the very end, through the button or by userScrolledDown().
    void userScrolled();
    // From the list: the user's wheel or drag moved it down, and the geometry reported since
    // holds where it went. Back at the end (backAtEnd()), following resumes and the list lands
    // at its end at once: a stream that grows the end faster than the user scrolls is caught.
    void userScrolledDown(double newestRow);
    Q_INVOKABLE void scrollToBottomRequested();
    Q_INVOKABLE void jumpButtonClicked();

signals:
    // Scroll so that the end of the list meets the bottom edge.
    void jumpRequested(bool animated);
    // The content or the view changed size while at the bottom: stay at the end, at once.
    void keepAtEnd();
    void atBottomChanged();
    void settlingChanged();
    void revealedChanged();

private:
    void automaticJump();
    void setAtBottom(bool on);
    void setSettling(bool on);
    void reveal();

    Scheduler m_schedule;
    quint64 m_generation = 0;      // one per opened chat: a late step of an earlier chat does nothing
    quint64 m_heightGeneration = 0; // one per recorded content height
    bool m_atBottom = true;
    bool m_settling = true;
    bool m_revealed = false;
    std::optional<bool> m_measuredBottom; // the last result of the at-bottom test that counted
    bool m_userAway = false; // the user scrolled away and has not come back to the end
    double m_recordedHeight = 0;
    // The last geometry reported; none since the chat was opened.
    std::optional<double> m_contentHeight;
    std::optional<double> m_height;
    std::optional<double> m_contentY;
};

} // namespace kelvane
