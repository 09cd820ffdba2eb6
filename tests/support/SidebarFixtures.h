/*
 * Fills in plain defaults so that a test names only what matters to it: sidebarProject() takes the
 * differences as arguments, sidebarChat() through a callback on the finished summary.
 */
#pragma once

// Chat summaries and projects made in memory for the sidebar's tests.

#include "AppStore/SessionSummary.h"
#include "Records/Project.h"

#include <functional>

namespace kelvane::test {

inline Project sidebarProject(const QString &id, const QString &name, const QString &rootPath = QStringLiteral("/repos/x"))
{
    return Project(ProjectID(id), name, rootPath, GitRef("main"), std::nullopt, BackendID::claudeCode, std::nullopt,
                   std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt, Timestamp(0), std::nullopt);
}

inline SessionSummary sidebarChat(const QString &id, const QString &projectID,
                                  const std::function<void(SessionSummary &)> &adjust = {})
{
    Session session(SessionID(id), ProjectID(projectID), BackendID::claudeCode, Timestamp(1000));
    // The id doubles as the title, so chat "A" is also shown as "A".
    session.title = id;
    SessionSummary summary(session, 0, std::nullopt);
    summary.status = SessionStatus::idle;
    // Runs last, so a status set here replaces idle.
    if (adjust)
        adjust(summary);
    return summary;
}

} // namespace kelvane::test
