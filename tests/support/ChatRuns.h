#pragma once

#include "AppStore/AppStore.h"
#include "Session/SessionController.h"

#include "Await.h"

namespace kelvane::test {

// Ends every chat's run of the store, each within the limit: a run still finishing would resume
// after what the test made for it is gone, in a later test's event loop.
inline void endChatRuns(const AppStore &store, int milliseconds = 5000)
{
    // A copy: a chat may be forgotten while its run ends.
    const auto controllers = store.controllers();
    for (const auto &controller : controllers)
        std::ignore = awaitWithin(controller->shutdown(), milliseconds);
}

} // namespace kelvane::test
