/*
 * Tracks when each chat last landed a path and hands back the paths whose idle window has passed.
 * warmed starts or restarts a window, sweep removes and returns what has expired, and cool and
 * forget drop entries without reporting them.
 */
#include "Trunk/TovrixReleaseGovernor.h"

#include <algorithm>

namespace kelvane {

TovrixReleaseGovernor::TovrixReleaseGovernor(Clock now)
    : m_now(std::move(now))
{
}

void TovrixReleaseGovernor::warmed(const SessionID &session, const QString &path, qint64 idleSeconds)
{
    const Timestamp t = m_now();
    m_warm[session].insert(path, Warm{t, double(std::max<qint64>(idleSeconds, 0))});
}

QList<TovrixReleaseGovernor::Expired> TovrixReleaseGovernor::sweep()
{
    const Timestamp t = m_now();
    QList<Expired> out;
    for (auto chat = m_warm.begin(); chat != m_warm.end();) {
        QStringList expired;
        for (auto entry = chat->begin(); entry != chat->end();) {
            const double since = t.secondsSince(entry->landedAt);
            // With an idle of 60, a path landed 59 seconds ago stays and one landed 60 seconds ago
            // goes.
            if (since >= 0 && since >= entry->idle) {
                expired.append(entry.key());
                entry = chat->erase(entry);
            } else {
                ++entry;
            }
        }
        if (!expired.isEmpty()) {
            // The hash has no order of its own; sorting makes the result repeatable.
            std::sort(expired.begin(), expired.end());
            out.append(Expired{chat.key(), std::move(expired)});
        }
        if (chat->isEmpty())
            chat = m_warm.erase(chat);
        else
            ++chat;
    }
    return out;
}

void TovrixReleaseGovernor::forget(const SessionID &session)
{
    m_warm.remove(session);
}

QStringList TovrixReleaseGovernor::warmPaths(const SessionID &session) const
{
    QStringList paths = m_warm.value(session).keys();
    std::sort(paths.begin(), paths.end());
    return paths;
}

void TovrixReleaseGovernor::cool(const SessionID &session, const QString &path)
{
    const auto found = m_warm.find(session);
    if (found == m_warm.end())
        return;
    found->remove(path);
    // An emptied chat is erased, since isEmpty() looks at the outer map alone.
    if (found->isEmpty())
        m_warm.erase(found);
}

} // namespace kelvane
