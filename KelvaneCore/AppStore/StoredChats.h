#pragma once

#include "Metadata/SessionMetadataStore.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace kelvane {

// Every stored chat of the project, archived ones too, in the database's order. A read that
// fails counts as no chats, so that stopping, tearing down or deleting goes on without them.
inline QCoro::Task<QList<Session>> storedChatsOrNone(std::shared_ptr<SessionMetadataStore> database,
                                                     ProjectID projectID)
{
    QList<Session> chats;
    try {
        auto loading = database->loadSessions(std::move(projectID));
        chats = co_await loading;
    } catch (...) {
        chats.clear();
    }
    co_return chats;
}

} // namespace kelvane
