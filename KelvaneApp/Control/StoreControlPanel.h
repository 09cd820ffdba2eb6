#pragma once

// The Control panel's store: the central store's chats, projects, file locks, shared
// containers and merge queue through the snapshot service.

#include "AppStore/Control/ControlSnapshotService.h"
#include "Control/ControlPanelStore.h"

#include <QtCore/QPointer>

#include <memory>

namespace kelvane {

class AppStore;

class StoreControlPanel final : public ControlPanelStore
{
public:
    // The store must outlive every call.
    explicit StoreControlPanel(AppStore &store);
    ~StoreControlPanel() override;

    // The Control chats' ids, picked from the store's summaries again only after those changed:
    // a poll visits the Control chats alone, however many others are loaded.
    struct ControlChatIndex
    {
        QSet<ProjectID> projects;
        QList<SessionID> ids;
        bool stale = true;
    };

    [[nodiscard]] static ControlSnapshotService::Sources sourcesFor(AppStore &store,
                                                                    std::shared_ptr<ControlChatIndex> index);

    QCoro::Task<ControlSnapshot> controlSnapshot() override;
    QCoro::Task<void> forceReleaseLocks(SessionID sessionID) override;
    [[nodiscard]] QSet<SessionID> deadlockedSessions() const override;
    [[nodiscard]] std::optional<ContainerDownloadProgress> containerDownload() const override;
    bool openChat(const SessionID &sessionID) override;

    [[nodiscard]] ControlSnapshotService &service() { return m_service; }

private:
    AppStore &m_store;
    std::shared_ptr<ControlChatIndex> m_index = std::make_shared<ControlChatIndex>();
    ControlSnapshotService m_service;
};

} // namespace kelvane
