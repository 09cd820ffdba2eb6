#include "Git/CheckoutGate.h"

#include "Async/AsyncLatch.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <deque>

namespace kelvane {

namespace {

struct Gates
{
    // A key is present exactly while its gate is held; its queue holds the waiters.
    QHash<QString, std::deque<AsyncLatch<bool>>> held;
};

Gates &gates()
{
    static Gates instance;
    return instance;
}

} // namespace

CheckoutGate::Hold &CheckoutGate::Hold::operator=(Hold &&other) noexcept
{
    if (this != &other) {
        release();
        m_key = std::exchange(other.m_key, QString());
    }
    return *this;
}

void CheckoutGate::Hold::release()
{
    if (m_key.isEmpty())
        return;
    const QString key = std::exchange(m_key, QString());
    auto found = gates().held.find(key);
    if (found == gates().held.end())
        return;
    if (found->empty()) {
        gates().held.erase(found);
        return;
    }
    // Straight to the oldest waiter: the gate stays held, so nobody overtakes it.
    const AsyncLatch<bool> next = found->front();
    found->pop_front();
    next.set(true);
}

QString CheckoutGate::keyFor(const QString &checkout)
{
    const QString canonical = QFileInfo(checkout).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(checkout).absoluteFilePath()) : canonical;
}

bool CheckoutGate::isHeld(const QString &checkout)
{
    return gates().held.contains(keyFor(checkout));
}

QCoro::Task<CheckoutGate::Hold> CheckoutGate::acquire(QString checkout)
{
    const QString key = keyFor(checkout);
    auto found = gates().held.find(key);
    if (found == gates().held.end()) {
        gates().held.insert(key, {});
        co_return Hold(key);
    }
    const AsyncLatch<bool> turn;
    found->push_back(turn);
    co_await turn.wait();
    co_return Hold(key);
}

} // namespace kelvane
