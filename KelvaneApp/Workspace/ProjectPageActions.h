#pragma once

#include "Domain/CoreIdentifiers.h"
#include "Records/Project.h"
#include "Records/Session.h"

#include <QtCore/QList>

#include <QCoro/QCoroTask>

namespace kelvane {

// The store operations the project page starts. Each is awaited in a task of its own on the
// main thread; failures reach the user through the store's error banner.
class ProjectPageActions
{
public:
    virtual ~ProjectPageActions() = default;

    // Every stored chat of the project, most recently updated first; empty when the read fails.
    [[nodiscard]] virtual QCoro::Task<QList<Session>> sessions(ProjectID projectID) = 0;
    // Creates and opens a chat (which replaces the page).
    virtual QCoro::Task<void> newSession(Project project) = 0;
    virtual QCoro::Task<void> loadTodos() = 0;
    virtual void openSession(const SessionID &id) = 0;
};

} // namespace kelvane
