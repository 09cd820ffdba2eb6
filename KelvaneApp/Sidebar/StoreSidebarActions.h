#pragma once

#include "Sidebar/SidebarActions.h"

#include <QtCore/QPointer>

namespace kelvane {

class AppStore;

// The sidebar's operations on the central store. The trunk has no store operation yet:
// promoting a trunk does nothing.
class StoreSidebarActions final : public SidebarActions
{
public:
    explicit StoreSidebarActions(AppStore &store);

    QCoro::Task<void> markSessionDone(SessionID id) override;
    QCoro::Task<void> setSessionFavorite(SessionID id, bool favorite) override;
    QCoro::Task<void> setSessionArchived(SessionID id, bool archived) override;
    QCoro::Task<void> deleteSession(SessionID id) override;
    QCoro::Task<void> setProjectArchived(ProjectID id, bool archived) override;
    QCoro::Task<void> cancelMove(ProjectID id) override;
    QCoro::Task<void> promoteTovrixTrunk(ProjectID id) override;

private:
    // The window's sidebar may hand out a task that outlives the store at quit.
    QPointer<AppStore> m_store;
};

} // namespace kelvane
