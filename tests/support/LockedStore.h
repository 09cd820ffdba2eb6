#pragma once

// A store over the fixture with the store's own lock side, activated as at launch, and a Control
// project "alpha" (under the managed folder of the temporary home) with chats "A" and "B"
// working in its root. Reconcile passes wait until the test lets them run.

#include "AppStoreFixture.h"
#include "Async/AsyncLatch.h"
#include "AppStore/Coordination/StoreLocks.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace kelvane::test {

class LockedStore final
{
public:
    explicit LockedStore(const QStringList &chats = {QStringLiteral("A"), QStringLiteral("B")});

    // Starts an arbitration of the chat's edit (or, with a task, of the task it announces);
    // its outcome lands in the slot.
    std::shared_ptr<std::optional<ArbitrationOutcome>> arbitrate(const QString &chat, const QStringList &files,
                                                                 const QString &task = {});
    [[nodiscard]] QStringList held(const QString &chat) const;

    AppStoreFixture f;
    std::shared_ptr<QList<AsyncLatch<bool>>> sleeps = std::make_shared<QList<AsyncLatch<bool>>>();
    std::shared_ptr<StoreLocks> locks;
    Project project = controlProject();

private:
    // Made after the fixture has pointed HOME at its own folder.
    [[nodiscard]] static Project controlProject();
};

// An arbitration's outcome with no note for the agent.
[[nodiscard]] inline ArbitrationOutcome outcome(ConflictResolution resolution)
{
    return ArbitrationOutcome{resolution, std::nullopt};
}

} // namespace kelvane::test
