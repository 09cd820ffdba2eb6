#pragma once

#include <QtCore/QtGlobal>

#include <chrono>
#include <functional>
#include <map>
#include <utility>

namespace kelvane::test {

// A clock of the test's own for code that schedules its delays through a callback: what was
// scheduled runs only when advance() passes its time, in time order, ties in the order given.
class ScriptedScheduler final
{
public:
    // The callback to hand to the code under test.
    [[nodiscard]] auto hook()
    {
        return [this](std::chrono::milliseconds delay, std::function<void()> run) {
            m_pending.emplace(std::pair(m_now + delay.count(), m_sequence++), std::move(run));
        };
    }

    void advance(qint64 ms)
    {
        const qint64 until = m_now + ms;
        while (!m_pending.empty() && m_pending.begin()->first.first <= until) {
            auto node = m_pending.extract(m_pending.begin());
            m_now = node.key().first;
            node.mapped()();
        }
        m_now = until;
    }

private:
    qint64 m_now = 0;
    quint64 m_sequence = 0;
    std::map<std::pair<qint64, quint64>, std::function<void()>> m_pending;
};

} // namespace kelvane::test
