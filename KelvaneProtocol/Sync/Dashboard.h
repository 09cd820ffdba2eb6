#pragma once

// The home page as paired phones see it: the totals, the activity days, the projects and the
// to-dos of the host.

#include "Base/Timestamp.h"
#include "Coding/Coding.h"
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
    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static DashboardCounts decode(const Decoder &decoder);
    friend bool operator==(const DashboardCounts &, const DashboardCounts &) = default;
};

struct ActivityDay final
{
    Timestamp day;   // the first instant of that calendar day on the host
    qint64 count = 0; // user messages sent that day
    qint64 tokens = 0;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static ActivityDay decode(const Decoder &decoder);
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

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static WireProject decode(const Decoder &decoder);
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

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static WireTodo decode(const Decoder &decoder);
    friend bool operator==(const WireTodo &, const WireTodo &) = default;
};

struct DashboardSnapshot final
{
    DashboardCounts counts;
    QList<ActivityDay> activity; // earliest day first
    QList<WireProject> projects;
    QList<WireTodo> todos;

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static DashboardSnapshot decode(const Decoder &decoder);
    friend bool operator==(const DashboardSnapshot &, const DashboardSnapshot &) = default;

    [[nodiscard]] static DashboardSnapshot empty() { return {}; }
};

// A phone asks for a new chat. An absent auto leaves the choice to the host.
struct StartChatRequest final
{
    ProjectID projectID;
    QString message;
    std::optional<QString> model;
    std::optional<QString> effort;
    std::optional<QString> baseBranch;
    bool useWorktree = true;
    std::optional<bool> autoMode; // "auto" on the wire

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static StartChatRequest decode(const Decoder &decoder);
    friend bool operator==(const StartChatRequest &, const StartChatRequest &) = default;
};

struct CaptureTodoRequest final
{
    QString text;
    std::optional<ProjectID> projectID; // absent for a to-do of no project

    [[nodiscard]] CodingValue encode(const Encoder &encoder) const;
    [[nodiscard]] static CaptureTodoRequest decode(const Decoder &decoder);
    friend bool operator==(const CaptureTodoRequest &, const CaptureTodoRequest &) = default;
};

} // namespace kelvane
