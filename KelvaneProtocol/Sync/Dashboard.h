#pragma once

// The home page as paired phones see it: the totals, the activity days, the projects and the
// to-dos of the host.

#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

struct DashboardCounts final
{
    qint64 projects = 0;
    qint64 chats = 0;
    qint64 activeChats = 0;
    qint64 messages = 0;
    qint64 activeDays = 0;
    qint64 tokens = 0;

    [[nodiscard]] static constexpr DashboardCounts empty() { return {}; }
    friend bool operator==(const DashboardCounts &, const DashboardCounts &) = default;
};

struct ActivityDay final
{
    Timestamp day;   // the first instant of that calendar day on the host
    qint64 count = 0; // user messages sent that day
    qint64 tokens = 0;

    friend bool operator==(const ActivityDay &, const ActivityDay &) = default;
};

struct WireProject final
{
    ProjectID id;
    QString name;
    QString defaultBranch;
    qint64 sessionCount = 0; // chats that are not archived
    qint64 activeCount = 0;  // of those, provisioning, running or awaiting the user
    bool isKelvaneControlled = false;

    friend bool operator==(const WireProject &, const WireProject &) = default;
};

struct WireTodo final
{
    TodoID id;
    QString text;
    std::optional<QString> summary;
    std::optional<ProjectID> projectID;
    std::optional<QString> projectName;
    TodoStatus status = TodoStatus::open;
    std::optional<SessionID> dispatchedSessionID;
    Timestamp updatedAt;

    friend bool operator==(const WireTodo &, const WireTodo &) = default;
};

struct DashboardSnapshot final
{
    DashboardCounts counts;
    QList<ActivityDay> activity; // earliest day first
    QList<WireProject> projects;
    QList<WireTodo> todos;

    friend bool operator==(const DashboardSnapshot &, const DashboardSnapshot &) = default;
};

} // namespace kelvane
