#pragma once

// A relocation engine that holds a move at its first step until released: the project stays
// locked by its move for as long as a test of a surface needs. Cancel the move before the
// release and it ends before anything is copied, the repository where it was.

#include "Async/AsyncLatch.h"
#include "Projects/ProjectRelocator.h"

namespace kelvane::test {

class HeldRelocation final : public RepositoryRelocation
{
public:
    AsyncLatch<bool> released;
    bool reached = false;

    QCoro::Task<void> prepareCloud(QString, Progress, CancellationToken) override
    {
        reached = true;
        const AsyncLatch<bool> gate = released;
        const bool opened = co_await gate.wait();
        Q_UNUSED(opened);
    }
    QCoro::Task<QStringList> linkedWorktrees(QString) override { co_return QStringList(); }
    QCoro::Task<void> repairGit(QString, QString, QStringList) override { co_return; }
    QCoro::Task<void> restoreLinks(QString) override { co_return; }
    QCoro::Task<void> verify(QString, QStringList) override { co_return; }
    QCoro::Task<void> copyTree(QString, QString) override { co_return; }
    QCoro::Task<void> remove(QString) override { co_return; }
};

} // namespace kelvane::test
