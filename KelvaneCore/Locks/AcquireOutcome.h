#pragma once

#include "Conflicts/LockUpdateResult.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// How a lock request ended.
class AcquireOutcome final
{
public:
    enum class Kind {
        grantedNeedsReground, // held; the update on grant changed files the agent must re-read
        updateConflict,       // held; bringing the chat's copy up to date conflicted in files
        granted,              // held; nothing to re-read
        cancelled,            // withdrawn while it waited; nothing granted
        deadlockBroken,       // withdrawn to end a cycle of waits; nothing granted
    };

    [[nodiscard]] static AcquireOutcome grantedNeedsReground(QStringList files, QString diff)
    {
        return AcquireOutcome(Kind::grantedNeedsReground, std::move(files), std::move(diff));
    }
    [[nodiscard]] static AcquireOutcome updateConflict(QStringList files)
    {
        return AcquireOutcome(Kind::updateConflict, std::move(files), {});
    }
    [[nodiscard]] static AcquireOutcome granted() { return AcquireOutcome(Kind::granted, {}, {}); }
    [[nodiscard]] static AcquireOutcome cancelled() { return AcquireOutcome(Kind::cancelled, {}, {}); }
    // The wanted paths that the other chats of the cycle hold, and the chat's own paths that
    // they wait for.
    [[nodiscard]] static AcquireOutcome deadlockBroken(QStringList heldByOthers, QStringList theyWaitFor)
    {
        AcquireOutcome outcome(Kind::deadlockBroken, std::move(heldByOthers), {});
        outcome.m_theyWaitFor = std::move(theyWaitFor);
        return outcome;
    }

    // What a grant answers after the chat's copy was brought up to date.
    [[nodiscard]] static AcquireOutcome fromUpdate(const LockUpdateResult &update)
    {
        switch (update.kind()) {
        case LockUpdateResult::Kind::changed:
            return grantedNeedsReground(update.files(), update.diff());
        case LockUpdateResult::Kind::conflicted:
            return updateConflict(update.files());
        case LockUpdateResult::Kind::clean:
            break;
        }
        return granted();
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] bool holdsLocks() const { return m_kind != Kind::cancelled && m_kind != Kind::deadlockBroken; }
    // The files to re-read (grantedNeedsReground), the conflicted ones (updateConflict), or the
    // wanted ones other chats hold (deadlockBroken).
    [[nodiscard]] const QStringList &files() const { return m_files; }
    [[nodiscard]] const QString &diff() const { return m_diff; }
    // deadlockBroken: the chat's own paths the other chats wait for.
    [[nodiscard]] const QStringList &theyWaitFor() const { return m_theyWaitFor; }

    friend bool operator==(const AcquireOutcome &, const AcquireOutcome &) = default;

private:
    AcquireOutcome(Kind kind, QStringList files, QString diff)
        : m_kind(kind)
        , m_files(std::move(files))
        , m_diff(std::move(diff))
    {
    }
    Kind m_kind;
    QStringList m_files;
    QString m_diff;
    QStringList m_theyWaitFor;
};

} // namespace kelvane
