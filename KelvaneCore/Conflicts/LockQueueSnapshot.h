#pragma once

// The Control panel's view of the file locks: who holds which path and who waits for what.

#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// A chat that holds or waits for a lock.
struct LockParticipant final
{
    SessionID sessionID;
    QString title;
    QString task;

    [[nodiscard]] const QString &id() const { return sessionID.rawValue(); }
    friend bool operator==(const LockParticipant &, const LockParticipant &) = default;
};

// One locked path.
struct FileLock final
{
    QString path;
    QList<LockParticipant> holders;
    QList<LockParticipant> waiters;

    [[nodiscard]] const QString &id() const { return path; }
    friend bool operator==(const FileLock &, const FileLock &) = default;
};

// One chat that waits, and the chats in its way.
struct WaitingSession final
{
    SessionID sessionID;
    QString title;
    QString task;
    QStringList wantedFiles;
    QList<LockParticipant> blockedBy;

    [[nodiscard]] const QString &id() const { return sessionID.rawValue(); }
    friend bool operator==(const WaitingSession &, const WaitingSession &) = default;
};

// A cycle of waits the store broke by withdrawing one chat's wait.
struct BrokenDeadlock final
{
    LockParticipant withdrawn;
    QList<LockParticipant> others; // the chats of the cycle in its way
    QStringList wanted;            // the paths it waited for that they hold
    QStringList theyWaitFor;       // its own paths they wait for
    Timestamp at;

    friend bool operator==(const BrokenDeadlock &, const BrokenDeadlock &) = default;
};

struct LockQueueSnapshot final
{
    QList<FileLock> files;
    QList<WaitingSession> waiters;
    QList<BrokenDeadlock> broken; // lately, newest first

    // The panel's quiet state.
    [[nodiscard]] bool isEmpty() const { return files.isEmpty() && waiters.isEmpty() && broken.isEmpty(); }
    friend bool operator==(const LockQueueSnapshot &, const LockQueueSnapshot &) = default;
};

} // namespace kelvane
