/*
 * Carries the project page's requests to a store it does not own: the reference passed in is kept
 * as a QPointer, which becomes null once the store is destroyed.
 */
#pragma once

#include "Workspace/ProjectPageActions.h"

#include <QtCore/QPointer>

namespace kelvane {

class AppStore;

// The project page's operations on the central store.
class StoreProjectPageActions final : public ProjectPageActions
{
public:
    explicit StoreProjectPageActions(AppStore &store);

    [[nodiscard]] QCoro::Task<QList<Session>> sessions(ProjectID projectID) override;
    QCoro::Task<void> newSession(Project project) override;
    QCoro::Task<void> loadTodos() override;
    void openSession(const SessionID &id) override;

private:
    QPointer<AppStore> m_store;
};

} // namespace kelvane
