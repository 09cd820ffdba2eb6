#include "ScrollFollowController.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <algorithm>
#include <cmath>

namespace kelvane {

ScrollFollowController::ScrollFollowController(QObject *parent)
    : QObject(parent)
    , m_schedule([this](std::chrono::milliseconds delay, std::function<void()> run) {
        QTimer::singleShot(delay, this, std::move(run));
    })
{
}

bool ScrollFollowController::isAtBottom(double contentHeight, double height, double contentY)
{
    return contentHeight - height - contentY <= kBottomFollowThreshold;
}

bool ScrollFollowController::backAtEnd(double distanceToEnd, double newestRow, double height)
{
    const double reach = std::min(newestRow, std::max(0.0, height) * kNewestRowShare);
    return distanceToEnd <= std::max(kBottomFollowThreshold, reach);
}

bool ScrollFollowController::glides(double distance, double height)
{
    return std::abs(distance) > std::max(0.0, height) * kInstantJumpShare;
}

void ScrollFollowController::setAtBottom(bool on)
{
    if (m_atBottom == on)
        return;
    m_atBottom = on;
    emit atBottomChanged();
}

void ScrollFollowController::setSettling(bool on)
{
    if (m_settling == on)
        return;
    m_settling = on;
    emit settlingChanged();
}

void ScrollFollowController::reveal()
{
    if (m_revealed)
        return;
    m_revealed = true;
    emit revealedChanged();
}

void ScrollFollowController::chatOpened()
{
    const quint64 generation = ++m_generation;
    ++m_heightGeneration;
    setSettling(true);
    if (m_revealed) {
        m_revealed = false;
        emit revealedChanged();
    }
    m_recordedHeight = 0;
    m_measuredBottom.reset();
    m_userAway = false;
    m_contentHeight.reset();
    m_height.reset();
    m_contentY.reset();
    setAtBottom(true);
    m_schedule(kSettle, [this, generation] {
        if (generation != m_generation)
            return;
        setSettling(false);
        m_schedule(kReveal, [this, generation] {
            if (generation != m_generation || m_revealed)
                return;
            emit jumpRequested(false);
            reveal();
        });
    });
}

void ScrollFollowController::updateGeometry(double contentHeight, double height, double contentY)
{
    // The first report after opening is measured like a scroll.
    const bool first = !m_contentY;
    const bool resized = contentHeight != m_contentHeight || height != m_height;
    const bool scrolled = first || contentY != *m_contentY;
    m_contentHeight = contentHeight;
    m_height = height;
    m_contentY = contentY;

    // While hidden, every new content height restarts the wait for a stable layout.
    const double rounded = std::round(contentHeight);
    if (!m_revealed && rounded != m_recordedHeight) {
        m_recordedHeight = rounded;
        const quint64 heightGeneration = ++m_heightGeneration;
        const quint64 generation = m_generation;
        if (rounded > 0) {
            m_schedule(kStableHeight, [this, generation, heightGeneration] {
                if (generation != m_generation || heightGeneration != m_heightGeneration || m_revealed)
                    return;
                emit jumpRequested(false);
                reveal();
            });
        }
    }

    // The end is the list's anchor while at the bottom: growing content or a taller or shorter
    // view keeps the end in view instead of leaving the bottom. So does a hidden list's pass
    // that also moved it (its origin redone as a stream's rows are made between the settle and
    // the reveal): no one scrolled a list they cannot see.
    if (m_atBottom && resized && (!scrolled || (!m_revealed && !first))) {
        if (!isAtBottom(contentHeight, height, contentY))
            emit keepAtEnd();
        return;
    }
    const bool bottom = m_userAway ? contentHeight - height - contentY <= kBackAtEndThreshold
                                   : isAtBottom(contentHeight, height, contentY);
    if (bottom)
        m_userAway = false;
    // While settling only arriving at the bottom counts: early layout passes jump about. Not
    // recorded either, or the first scroll away after the settle would read as no change.
    if (m_settling && !bottom)
        return;
    if (m_measuredBottom == bottom)
        return;
    m_measuredBottom = bottom;
    setAtBottom(bottom);
}

void ScrollFollowController::automaticJump()
{
    if (m_atBottom)
        emit jumpRequested(!m_settling);
}

void ScrollFollowController::eventCountChanged()
{
    // A stream's new rows and lines land at once: a glide at every tall row moved the list at
    // every frame while a fast stream ran, each glide's end starting the next one further down.
    if (m_atBottom)
        emit jumpRequested(false);
}

void ScrollFollowController::busyChanged(bool busy)
{
    if (busy)
        automaticJump();
}

void ScrollFollowController::firstApprovalChanged(const std::optional<QString> &id)
{
    if (id)
        automaticJump();
}

void ScrollFollowController::userScrolled()
{
    // A list no one sees is not scrolled by anyone.
    if (!m_revealed)
        return;
    m_userAway = true;
    m_measuredBottom = false;
    setAtBottom(false);
}

void ScrollFollowController::userScrolledDown(double newestRow)
{
    if (!m_revealed || m_atBottom || !m_contentY)
        return;
    if (!backAtEnd(*m_contentHeight - *m_height - *m_contentY, newestRow, *m_height))
        return;
    m_userAway = false;
    m_measuredBottom = true;
    setAtBottom(true);
    emit jumpRequested(false);
}

void ScrollFollowController::scrollToBottomRequested()
{
    emit jumpRequested(true);
}

void ScrollFollowController::jumpButtonClicked()
{
    emit jumpRequested(true);
}

} // namespace kelvane
