#pragma once

#include "ApprovalBars/ApprovalActions.h"

#include <QtCore/QPointer>

namespace kelvane {

class AppStore;

// The bars' answers handed to the central store, which forwards them to the open chat's
// backend. Does nothing once the store is gone.
class StoreApprovalActions final : public ApprovalActions
{
public:
    explicit StoreApprovalActions(AppStore &store);

    QCoro::Task<void> respondToOpenApproval(ApprovalID id, Decision decision) override;

private:
    QPointer<AppStore> m_store;
};

} // namespace kelvane
