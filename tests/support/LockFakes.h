#pragma once

// Fakes for the lock manager's callbacks. The update on grant is answered by the test through
// a latch per call (or at once with a set answer), so a test can look at the manager while a
// callback is pending; lock events are written down as "<chat> <kind> <paths>".

#include "Async/AsyncLatch.h"
#include "Locks/LockManager.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace kelvane::test {

class FakeUpdateOnGrant final
{
public:
    struct Call
    {
        SessionID session;
        QStringList paths;
        AsyncLatch<LockUpdateResult> answer;
    };

    // With an answer set, every call is answered with it at once; otherwise each call waits
    // for the test to set its latch.
    std::optional<LockUpdateResult> immediateAnswer;

    [[nodiscard]] LockManager::UpdateOnGrant callback()
    {
        return [state = m_state](SessionID session, QStringList paths) -> QCoro::Task<LockUpdateResult> {
            const AsyncLatch<LockUpdateResult> answer;
            state->calls.push_back(Call{session, paths, answer});
            if (state->owner && state->owner->immediateAnswer)
                answer.set(*state->owner->immediateAnswer);
            co_return co_await answer.wait();
        };
    }

    FakeUpdateOnGrant() { m_state->owner = this; }
    ~FakeUpdateOnGrant() { m_state->owner = nullptr; }
    FakeUpdateOnGrant(const FakeUpdateOnGrant &) = delete;
    FakeUpdateOnGrant &operator=(const FakeUpdateOnGrant &) = delete;

    [[nodiscard]] const QList<Call> &calls() const { return m_state->calls; }
    // "<chat> <paths joined by ,>" per call, in order.
    [[nodiscard]] QStringList callLines() const
    {
        QStringList out;
        for (const Call &call : m_state->calls)
            out.push_back(call.session.rawValue() + u' ' + call.paths.join(u','));
        return out;
    }

private:
    struct State
    {
        FakeUpdateOnGrant *owner = nullptr;
        QList<Call> calls;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

class RecordedLockEvents final
{
public:
    [[nodiscard]] LockManager::LockEventHandler handler()
    {
        return [lines = m_lines](SessionID session, LockEvent event) -> QCoro::Task<void> {
            static const char *const kinds[] = {"waiting", "acquired", "released"};
            lines->push_back(session.rawValue() + u' ' + QLatin1String(kinds[int(event.kind)]) + u' '
                             + event.paths.join(u','));
            co_return;
        };
    }
    [[nodiscard]] const QStringList &lines() const { return *m_lines; }

private:
    std::shared_ptr<QStringList> m_lines = std::make_shared<QStringList>();
};

inline LockDomain domainOf(const QString &ref = QStringLiteral("main"), const QString &project = QStringLiteral("P"))
{
    return LockDomain{ProjectID(project), ref};
}

// "chat:path" per lock, sorted, of every domain.
inline QStringList holdLines(const LockManager &manager)
{
    QStringList out;
    for (const LockManager::RawHold &hold : manager.rawState().holds)
        out.push_back(hold.session.rawValue() + u':' + hold.path);
    out.sort();
    return out;
}

// "chat:delta joined by ," per waiter, in queue order (one domain's queue).
inline QStringList queueLines(const LockManager &manager, const LockDomain &domain = domainOf())
{
    QStringList out;
    for (const DomainLockState::Waiter &waiter : manager.state(domain).waiters)
        out.push_back(waiter.session.rawValue() + u':' + waiter.delta.join(u','));
    return out;
}

} // namespace kelvane::test
