#pragma once

#include "Domain/Approval.h"
#include "Domain/CoreIdentifiers.h"

#include <QCoro/QCoroTask>

namespace kelvane {

// The store operation the approval and question bars start: each button awaits it in a task of
// its own on the main thread; a failure reaches the user through the store's error banner.
class ApprovalActions
{
public:
    virtual ~ApprovalActions() = default;

    virtual QCoro::Task<void> respondToOpenApproval(ApprovalID id, Decision decision) = 0;
};

} // namespace kelvane
