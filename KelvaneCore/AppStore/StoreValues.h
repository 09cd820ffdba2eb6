#pragma once

// Small values the central store publishes to the views.

#include "Base/Timestamp.h"
#include "Domain/CoreIdentifiers.h"
#include "Records/Todo.h"
#include "Sync/Dashboard.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

// The home page totals, the same figures the phones get.
using DashboardStats = DashboardCounts;

// Progress of moving or converting one project.
struct MoveProgress final
{
    double fraction = 0; // 0 to 1
    QString phase;       // the text shown for the current step
    Timestamp updatedAt;
    bool canceling = false;

    friend bool operator==(const MoveProgress &, const MoveProgress &) = default;
};

// The sound cue of a chat: it finished its work, or it needs the user.
enum class ChatStatusSound { done, blocked };

inline size_t qHash(ChatStatusSound sound, size_t seed = 0)
{
    return ::qHash(static_cast<int>(sound), seed);
}

// One section of the to-do list: a project's open to-dos, or those without a project
// (empty id, no project, named "Unassigned"). Identified by id.
class TodoGroup final
{
public:
    TodoGroup(QString id, std::optional<ProjectID> projectID, QString projectName, QList<Todo> todos, QString summary)
        : todos(std::move(todos))
        , summary(std::move(summary))
        , m_id(std::move(id))
        , m_projectID(std::move(projectID))
        , m_projectName(std::move(projectName))
    {
    }

    [[nodiscard]] const QString &id() const { return m_id; }
    [[nodiscard]] const std::optional<ProjectID> &projectID() const { return m_projectID; }
    [[nodiscard]] const QString &projectName() const { return m_projectName; }

    QList<Todo> todos; // in display order
    QString summary;   // the generated digest; empty while none is stored

    friend bool operator==(const TodoGroup &, const TodoGroup &) = default;

private:
    QString m_id;
    std::optional<ProjectID> m_projectID;
    QString m_projectName;
};

} // namespace kelvane
