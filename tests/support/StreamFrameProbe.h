#pragma once

// What the stream benchmarks measure of a window, in Qt types only, so that the project's chat
// window and the bare Qt list are measured alike: events released at a steady rate, and the
// latency from an event's release to the end of rendering of the first frame that shows it.

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <ctime>
#include <functional>
#include <iterator>
#include <mutex>
#include <vector>

namespace kelvane::test {

[[nodiscard]] inline double monotonicSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Releases events 0 … total-1 at a steady rate: each tick releases as many as are due, so a
// late tick does not slow the stream.
class SteadyRelease final
{
public:
    SteadyRelease(qint64 total, int perSecond, std::function<void(qint64)> release)
        : m_total(total)
        , m_rate(perSecond)
        , m_release(std::move(release))
    {
        m_pump.setTimerType(Qt::PreciseTimer);
        m_pump.setInterval(5);
        QObject::connect(&m_pump, &QTimer::timeout, [this] {
            const qint64 due = std::min(m_total, qint64(double(m_wall.nsecsElapsed()) / 1e9 * m_rate) + 1);
            for (; m_released < due; ++m_released) {
                m_releasedAt.push_back(monotonicSeconds());
                m_release(m_released);
            }
            if (m_released >= m_total)
                m_pump.stop();
        });
        m_releasedAt.reserve(size_t(total));
    }

    void start()
    {
        m_wall.start();
        m_pump.start();
    }
    [[nodiscard]] qint64 released() const { return m_released; }
    [[nodiscard]] double wallSeconds() const { return double(m_wall.nsecsElapsed()) / 1e9; }
    // Monotonic seconds at each event's release.
    [[nodiscard]] const std::vector<double> &releasedAt() const { return m_releasedAt; }

private:
    qint64 m_total;
    int m_rate;
    std::function<void(qint64)> m_release;
    QTimer m_pump;
    QElapsedTimer m_wall;
    qint64 m_released = 0;
    std::vector<double> m_releasedAt;
};

// How long each released event took to reach a point (the list, a frame's sync, the end of its
// rendering), in ms: reach(n) stamps the events among the first n not stamped yet.
class EventLags final
{
public:
    explicit EventLags(const SteadyRelease &release) : m_release(release) {}

    void reach(size_t shown)
    {
        const double now = monotonicSeconds();
        const std::vector<double> &releasedAt = m_release.releasedAt();
        for (shown = std::min(shown, releasedAt.size()); m_reached < shown; ++m_reached)
            m_lags.push_back((now - releasedAt[m_reached]) * 1e3);
    }

    [[nodiscard]] size_t count() const { return m_lags.size(); }
    // The q-quantile in ms (0.5 the median, 1 the longest).
    [[nodiscard]] double quantile(double q)
    {
        if (m_lags.empty())
            return 0;
        std::sort(m_lags.begin(), m_lags.end());
        return m_lags[size_t(double(m_lags.size() - 1) * q)];
    }

private:
    const SteadyRelease &m_release;
    size_t m_reached = 0;
    std::vector<double> m_lags; // ms
};

// A frame shows the events its window had taken in when its scene graph synchronised (polish,
// where a list lays out and makes its delegates, comes before); its latency ends when its
// rendering does.
class FrameLatency final
{
public:
    // shown(): how many of the released events the window has taken in so far.
    FrameLatency(QQuickWindow *window, const SteadyRelease &release, std::function<size_t()> shown)
        : m_lags(release)
    {
        QObject::connect(window, &QQuickWindow::beforeSynchronizing, window,
                         [this, shown = std::move(shown)] { m_shownAtSync = shown(); }, Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::afterRendering, window, [this] { m_lags.reach(m_shownAtSync); },
                         Qt::DirectConnection);
    }

    [[nodiscard]] size_t drawn() const { return m_lags.count(); }
    // The q-quantile in ms (0.5 the median, 1 the longest).
    [[nodiscard]] double quantile(double q) { return m_lags.quantile(q); }

private:
    size_t m_shownAtSync = 0;
    EventLags m_lags;
};

// Calls back when the window is asked to draw a frame, before the frame's events and polish.
class UpdateRequests final : public QObject
{
public:
    explicit UpdateRequests(std::function<void()> onRequest) : m_onRequest(std::move(onRequest)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::UpdateRequest)
            m_onRequest();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onRequest;
};

// Whole frames, each from the window's update request to the end of its frame: what a user
// sees as a dropped frame when one takes longer than a refresh.
//
// With the basic render loop a frame runs at once on the main thread, from its request to its
// end. With the threaded one the main thread's part (the request's events, hover, polish) ends
// where it hands the frame to the render thread, which syncs and renders it and then sleeps out
// the refresh; meanwhile the main thread already takes the next request. A frame there is its
// own request's main-thread part and its sync and rendering, without the time either thread
// waits for the other or for the refresh: timed from the next request to the end of the
// previous frame's sleep, a frame would count the sleep and none of its own work.
class WholeFrames final
{
public:
    explicit WholeFrames(QQuickWindow *window)
        : m_requests([this] {
            std::lock_guard lock(m_mutex);
            if (!m_requested) // later requests before the sync are the same frame
                m_requestedAt = monotonicSeconds();
            m_requested = true;
        })
    {
        window->installEventFilter(&m_requests);
        // Main thread, polish done: the frame's main-thread part ends.
        QObject::connect(window, &QQuickWindow::afterAnimating, window, [this] {
            std::lock_guard lock(m_mutex);
            if (m_requested)
                m_polishedAt = monotonicSeconds();
        }, Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [this, window] {
            std::lock_guard lock(m_mutex);
            m_threaded = QThread::currentThread() != window->thread();
            m_mainPart = m_requested && m_polishedAt > 0 ? m_polishedAt - m_requestedAt : 0;
            m_frameRequestedAt = m_requested ? m_requestedAt : 0;
            m_requested = false;
            m_polishedAt = 0;
            m_syncAt = monotonicSeconds();
        }, Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::afterRendering, window, [this] {
            std::lock_guard lock(m_mutex);
            m_renderedAt = monotonicSeconds();
        }, Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::afterFrameEnd, window, [this] {
            const double now = monotonicSeconds();
            std::lock_guard lock(m_mutex);
            if (m_syncAt <= 0)
                return;
            double seconds = 0;
            const double start = m_frameRequestedAt > 0 ? m_frameRequestedAt : m_syncAt;
            if (m_threaded)
                seconds = m_mainPart + (m_renderedAt > m_syncAt ? m_renderedAt - m_syncAt : 0);
            else if (m_frameRequestedAt > 0)
                seconds = now - m_frameRequestedAt;
            else
                seconds = now - m_syncAt;
            m_ms.push_back(seconds * 1e3);
            m_frames.push_back({start, seconds * 1e3, m_threaded ? m_mainPart * 1e3 : 0});
            m_syncAt = 0;
        }, Qt::DirectConnection);
    }

    [[nodiscard]] qsizetype over(double ms) const
    {
        std::lock_guard lock(m_mutex);
        return std::count_if(m_ms.begin(), m_ms.end(), [ms](double frame) { return frame > ms; });
    }
    // The q-quantile in ms (0.5 the median, 1 the longest).
    [[nodiscard]] double quantile(double q) const
    {
        std::lock_guard lock(m_mutex);
        if (m_ms.empty())
            return 0;
        std::vector<double> sorted = m_ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[size_t(double(sorted.size() - 1) * q)];
    }

    struct Frame
    {
        double start = 0; // monotonic seconds: its request, or its sync without one
        double ms = 0;
        double mainMs = 0; // threaded: the request's events and polish on the main thread
    };
    // The frames over `ms`, in order.
    [[nodiscard]] std::vector<Frame> longerThan(double ms) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Frame> frames;
        std::copy_if(m_frames.begin(), m_frames.end(), std::back_inserter(frames),
                     [ms](const Frame &f) { return f.ms > ms; });
        return frames;
    }

private:
    UpdateRequests m_requests;
    mutable std::mutex m_mutex;
    bool m_requested = false, m_threaded = false;
    double m_requestedAt = 0, m_polishedAt = 0; // monotonic seconds
    double m_frameRequestedAt = 0, m_mainPart = 0, m_syncAt = 0, m_renderedAt = 0;
    std::vector<double> m_ms;
    std::vector<Frame> m_frames;
};

// The figures both stream benchmarks report, into a benchmark's counters.
template <typename Counters>
void putStreamFigures(Counters &counters, FrameLatency &latencies, const SteadyRelease &release, qint64 events,
                      double cpuSeconds)
{
    counters["events_drawn"] = double(latencies.drawn());
    counters["latency_median_ms"] = latencies.quantile(0.5);
    counters["latency_p99_ms"] = latencies.quantile(0.99);
    counters["latency_max_ms"] = latencies.quantile(1);
    counters["main_thread_us_per_event"] = cpuSeconds * 1e6 / double(events);
    counters["main_thread_busy_pct"] = cpuSeconds / release.wallSeconds() * 100;
}

} // namespace kelvane::test
