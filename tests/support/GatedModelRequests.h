#pragma once

// Requests put into a model request queue whose bodies wait until the test lets each one finish,
// for the tests and pictures of whatever shows the queues. Header only.

#include "Async/AsyncChannel.h"
#include "Intelligence/ModelRequestQueue.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QString>

#include <map>
#include <memory>
#include <vector>

namespace kelvane::test {

class GatedModelRequests final
{
public:
    using Priority = ModelRequestQueue::Priority;

    // Starts a request named `name` (its label); it runs or waits as the queue decides.
    void submit(ModelRequestQueue &queue, const QString &name, Priority priority, const QString &detail = {})
    {
        auto [sender, receiver] = AsyncChannel<QString>::create();
        m_gates.insert_or_assign(name, sender);
        auto gate = std::make_shared<AsyncChannel<QString>::Receiver>(std::move(receiver));
        ModelRequestQueue::Body<QString> body = [gate]() -> QCoro::Task<QString> {
            const std::optional<QString> result = co_await gate->next();
            co_return result.value_or(QString());
        };
        m_tasks.push_back(run(queue, name, priority, detail, std::move(body)));
        settle();
    }

    // Lets the body of `name` end with `result` (kept as the request's output when not blank).
    void finish(const QString &name, const QString &result = {})
    {
        const auto gate = m_gates.find(name);
        if (gate == m_gates.end())
            return;
        gate->second.send(result);
        m_gates.erase(gate);
        settle();
    }

    void finishAll()
    {
        while (!m_gates.empty())
            finish(m_gates.begin()->first);
    }

    static void settle()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
    }

private:
    static QCoro::Task<> run(ModelRequestQueue &queue, QString name, Priority priority, QString detail,
                             ModelRequestQueue::Body<QString> body)
    {
        ModelRequestQueue::ResultText<QString> text = [](const QString &r) { return std::optional<QString>(r); };
        (void)co_await queue.run<QString>(priority, std::move(name), std::move(detail), std::move(text),
                                          std::move(body));
    }

    std::map<QString, AsyncChannel<QString>::Sender> m_gates;
    std::vector<QCoro::Task<>> m_tasks;
};

} // namespace kelvane::test
