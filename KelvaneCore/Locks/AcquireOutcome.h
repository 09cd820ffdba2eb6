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
    [[nodiscard]] bool holdsLocks() const { return m_kind != Kind::cancelled; }
    // The files to re-read (grantedNeedsReground) or the conflicted ones (updateConflict).
    [[nodiscard]] const QStringList &files() const { return m_files; }
    [[nodiscard]] const QString &diff() const { return m_diff; }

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
};

} // namespace kelvane
