#include "LockedStore.h"

#include "Await.h"
#include "Projects/ProjectCloner.h"

#include <QtCore/QDir>

namespace kelvane::test {

LockedStore::LockedStore(const QStringList &chats)
{
    locks = StoreLocks::create([sleeps = sleeps](std::chrono::milliseconds) -> QCoro::Task<void> {
        const AsyncLatch<bool> latch;
        sleeps->append(latch);
        co_await latch.wait();
    });
    f.lockService = locks;
    f.restart();

    await(f.sqlite->saveProject(project));
    for (const QString &chat : chats)
        f.makeChat(project, chat, SessionStatus::awaitingInput);
    f.store->activateConflictArbitration();
    f.launch();
}

Project LockedStore::controlProject()
{
    const QString root = ProjectCloner::controlBase() + QStringLiteral("/alpha");
    QDir().mkpath(root);
    return Project(ProjectID(QStringLiteral("P-alpha")), QStringLiteral("alpha"), root, GitRef("main"), std::nullopt,
                   BackendID::claudeCode, std::nullopt, std::nullopt, SetupPolicy::block, std::nullopt, std::nullopt,
                   Timestamp(100), std::nullopt);
}

std::shared_ptr<std::optional<ArbitrationOutcome>> LockedStore::arbitrate(const QString &chat, const QStringList &files,
                                                                        const QString &task)
{
    auto slot = std::make_shared<std::optional<ArbitrationOutcome>>();
    [](std::shared_ptr<StoreLocks> locks, QString chat, QStringList files, QString task,
       std::shared_ptr<std::optional<ArbitrationOutcome>> slot) -> QCoro::Task<void> {
        *slot = co_await locks->arbitrate(chat, task, files);
    }(locks, chat, files, task, slot);
    return slot;
}

QStringList LockedStore::held(const QString &chat) const
{
    return locks->manager()->heldPaths(SessionID(chat));
}

} // namespace kelvane::test
