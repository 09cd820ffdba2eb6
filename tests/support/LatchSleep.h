#pragma once

// A sleep for the periodic tasks of the store's lock and trunk sides: each call waits until the
// test lets every pending sleep pass, and the durations asked for are kept in order.

#include "Async/AsyncLatch.h"

#include <QtCore/QList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace kelvane::test {

struct LatchSleep
{
    std::shared_ptr<QList<AsyncLatch<bool>>> pending = std::make_shared<QList<AsyncLatch<bool>>>();
    std::shared_ptr<QList<std::chrono::milliseconds>> asked = std::make_shared<QList<std::chrono::milliseconds>>();

    [[nodiscard]] std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep() const
    {
        return [pending = pending, asked = asked](std::chrono::milliseconds d) -> QCoro::Task<void> {
            asked->append(d);
            const AsyncLatch<bool> latch;
            pending->append(latch);
            co_await latch.wait();
        };
    }
    void pass() const
    {
        for (const AsyncLatch<bool> &latch : std::exchange(*pending, {}))
            latch.set(true);
    }
};

} // namespace kelvane::test
