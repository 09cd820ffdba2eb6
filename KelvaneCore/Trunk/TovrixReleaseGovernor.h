#pragma once

#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace kelvane {

// Keep-warm of landed trunk paths: per chat and path, when the path last landed and how long
// it stays locked after that without a further landing. Main thread only; no call suspends.
class TovrixReleaseGovernor final
{
public:
    using Clock = std::function<Timestamp()>;

    struct Expired
    {
        SessionID session;
        QStringList paths; // ascending
        friend bool operator==(const Expired &, const Expired &) = default;
    };

    explicit TovrixReleaseGovernor(Clock now);

    // The chat has just landed the path; a negative window counts as 0. Restarts the window.
    void warmed(const SessionID &session, const QString &path, qint64 idleSeconds);
    // Removes and returns the paths whose window is used up at one clock reading; a clock
    // behind a landing expires nothing.
    [[nodiscard]] QList<Expired> sweep();
    void forget(const SessionID &session);
    // Drops one path of the chat without releasing it: a path whose edit did not land.
    void cool(const SessionID &session, const QString &path);
    [[nodiscard]] QStringList warmPaths(const SessionID &session) const;
    [[nodiscard]] bool isEmpty() const { return m_warm.isEmpty(); }

private:
    struct Warm
    {
        Timestamp landedAt;
        double idle = 0;
    };

    Clock m_now;
    QHash<SessionID, QHash<QString, Warm>> m_warm; // no chat maps to an empty map
};

} // namespace kelvane
