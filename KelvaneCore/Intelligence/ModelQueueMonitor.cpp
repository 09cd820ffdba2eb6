/*
 * Polls two request queues with a single-shot timer that is rearmed after each pass, adds up their
 * counts and signals only what changed. The pause is chosen after the poll, so it follows the
 * counts just read. Freezing runs the other way: the flag is stored and signalled here, then
 * pushed to both queues, and the counts catch up at the next poll.
 */
#include "ModelQueueMonitor.h"

#include "Intelligence/ModelRequestQueue.h"

namespace kelvane {

ModelQueueMonitor::ModelQueueMonitor(ModelRequestQueue &local, ModelRequestQueue &remote, QObject *parent)
    : QObject(parent)
    , m_local(local)
    , m_remote(remote)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        poll();
        schedule();
    });
}

ModelQueueMonitor::~ModelQueueMonitor() = default;

void ModelQueueMonitor::setFrozen(bool frozen)
{
    // Freezing while requests run changes the flag but not the activity, so the two are compared
    // and signalled separately.
    const bool before = hasActivity();
    if (frozen != m_frozen) {
        m_frozen = frozen;
        emit frozenChanged();
    }
    if (hasActivity() != before)
        emit activityChanged();
    // The queues run on this thread: the flag reaches them at once, local first. A thaw admits
    // waiters, whose callers resume from the event loop, never inside this call.
    m_local.setFrozen(frozen);
    m_remote.setFrozen(frozen);
}

void ModelQueueMonitor::start()
{
    if (m_started)
        return;
    m_started = true;
    poll();
    schedule();
}

void ModelQueueMonitor::stop()
{
    m_started = false;
    m_timer.stop();
}

void ModelQueueMonitor::poll()
{
    const ModelRequestQueue::Snapshot local = m_local.snapshot();
    const ModelRequestQueue::Snapshot remote = m_remote.snapshot();
    const bool before = hasActivity();
    const qint64 running = local.running.size() + remote.running.size();
    const qint64 waiting = local.waiting.size() + remote.waiting.size();
    if (running != m_running) {
        m_running = running;
        emit runningChanged();
    }
    if (waiting != m_waiting) {
        m_waiting = waiting;
        emit waitingChanged();
    }
    if (hasActivity() != before)
        emit activityChanged();
}

void ModelQueueMonitor::schedule()
{
    // A slot reached from poll() may call stop(), so the flag is tested again before the timer is
    // rearmed.
    if (m_started)
        m_timer.start(nextInterval());
}

} // namespace kelvane
