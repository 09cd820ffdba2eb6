#pragma once

// What the central store asks of the per-path file locks between concurrently running chats.

#include "Domain/AgentEvent.h"
#include "Domain/CoreIdentifiers.h"
#include "Records/Session.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

class LockCoordination
{
public:
    virtual ~LockCoordination() = default;

    // At launch, once the chats have their controllers: rebuilds the holdings of these still
    // active chats.
    [[nodiscard]] virtual QCoro::Task<void> reconstruct(QList<Session> activeChats) = 0;
    // Drops every lock the chat holds.
    [[nodiscard]] virtual QCoro::Task<void> releaseAll(SessionID sessionID) = 0;
    // After a turn classified as completed: releases the paths that have landed and keeps the
    // ones still unmerged.
    [[nodiscard]] virtual QCoro::Task<void> releaseCompleted(SessionID sessionID) = 0;
    // Withdraws the chat's waits for locks, keeping the locks it holds: at the end of its run
    // and when it is stopped, no caller is left to take what a wait would be granted.
    [[nodiscard]] virtual QCoro::Task<void> withdrawWaits(SessionID sessionID) = 0;
    // Each event of the chat, in order, once the trunk has handled it (a file change landed):
    // a tool call's result or file change, or the run's end, ends what the call's edit was
    // granted; until then those locks are not given back.
    virtual void afterEvent(const SessionID & /*sessionID*/, const AgentEvent & /*event*/) {}

protected:
    LockCoordination() = default;
    LockCoordination(const LockCoordination &) = delete;
    LockCoordination &operator=(const LockCoordination &) = delete;
};

// Without lock arbitration no chat holds a lock.
class NoLockCoordination final : public LockCoordination
{
public:
    QCoro::Task<void> reconstruct(QList<Session>) override { co_return; }
    QCoro::Task<void> releaseAll(SessionID) override { co_return; }
    QCoro::Task<void> releaseCompleted(SessionID) override { co_return; }
    QCoro::Task<void> withdrawWaits(SessionID) override { co_return; }
};

} // namespace kelvane
