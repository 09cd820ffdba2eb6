#pragma once

// A possible conflict between a chat's task and other chats' work, as put to the user, and the
// user's answer.

#include "Conflicts/ConflictDetector.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

struct ConflictPrompt final
{
    QString id;
    SessionID sessionID;
    std::optional<ProjectID> projectID;
    QString sessionTitle;
    QString task;
    QList<ConflictMatch> matches;

    friend bool operator==(const ConflictPrompt &, const ConflictPrompt &) = default;
};

enum class ConflictChoice {
    defer,         // set the task aside as a to-do
    cancel,        // drop the task
    proceed,       // carry on regardless
    waitForAccess, // keep the agent queued until the conflicting work has merged
};

// "defer", "cancel", "proceed", "waitForAccess".
[[nodiscard]] inline QString rawValue(ConflictChoice choice)
{
    switch (choice) {
    case ConflictChoice::defer: return QStringLiteral("defer");
    case ConflictChoice::cancel: return QStringLiteral("cancel");
    case ConflictChoice::proceed: return QStringLiteral("proceed");
    case ConflictChoice::waitForAccess: return QStringLiteral("waitForAccess");
    }
    return QString();
}

inline size_t qHash(ConflictChoice c, size_t seed = 0)
{
    return ::qHash(static_cast<int>(c), seed);
}

} // namespace kelvane
