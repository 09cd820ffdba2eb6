#pragma once

#include "Domain/CoreIdentifiers.h"

#include <QCoro/QCoroTask>

namespace kelvane {

// The store operations the sidebar's menus and buttons start. Each is awaited in a task of its
// own on the main thread and reports failures through the store's error banner.
class SidebarActions
{
public:
    virtual ~SidebarActions() = default;

    virtual QCoro::Task<void> markSessionDone(SessionID id) = 0;
    virtual QCoro::Task<void> setSessionFavorite(SessionID id, bool favorite) = 0;
    virtual QCoro::Task<void> setSessionArchived(SessionID id, bool archived) = 0;
    virtual QCoro::Task<void> deleteSession(SessionID id) = 0;
    virtual QCoro::Task<void> setProjectArchived(ProjectID id, bool archived) = 0;
    virtual QCoro::Task<void> cancelMove(ProjectID id) = 0;
    virtual QCoro::Task<void> promoteTovrixTrunk(ProjectID id) = 0;
};

} // namespace kelvane
