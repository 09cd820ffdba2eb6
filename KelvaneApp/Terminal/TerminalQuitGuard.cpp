/*
 * Holds back a window's close while terminal jobs run: mayClose() refuses and raises the question,
 * and confirm() lets later closes through.
 */
#include "TerminalQuitGuard.h"

#include "Terminal/TerminalSessionPool.h"

namespace kelvane {

TerminalQuitGuard::TerminalQuitGuard(TerminalSessionPool *pool, QObject *parent) : QObject(parent), m_pool(pool) {}

QString TerminalQuitGuard::messageFor(int jobs)
{
    if (jobs <= 1)
        return QStringLiteral("A terminal panel is running a job. Quitting ends it.");
    return QStringLiteral("%1 terminal panels are running jobs. Quitting ends them.").arg(jobs);
}

bool TerminalQuitGuard::mayClose()
{
    if (m_confirmed)
        return true;
    // A destroyed pool leaves the QPointer null, which counts as no jobs.
    m_jobs = m_pool ? m_pool->runningJobs() : 0;
    if (m_jobs == 0)
        return true;
    setAsking(true);
    emit askingChanged(); // the count may differ from the last question
    return false;
}

void TerminalQuitGuard::confirm()
{
    if (!m_asking)
        return;
    // Set before closeConfirmed() goes out, so that a close made in its handler passes mayClose()
    // even with jobs still running.
    m_confirmed = true;
    setAsking(false);
    emit closeConfirmed();
}

void TerminalQuitGuard::cancel()
{
    setAsking(false);
}

void TerminalQuitGuard::setAsking(bool asking)
{
    if (asking == m_asking)
        return;
    m_asking = asking;
    emit askingChanged();
}

} // namespace kelvane
