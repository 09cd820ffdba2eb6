#pragma once

// What the central store asks of the provider status feeds and the subscription usage when
// an agent's run ends or fails, and when the user changes the watched providers.

#include "Domain/CoreIdentifiers.h"
#include "ProviderStatus/StatusProvider.h"

#include <QtCore/QSet>

#include <QCoro/QCoroTask>

namespace kelvane {

class StatusRefresh
{
public:
    virtual ~StatusRefresh() = default;

    // Refetches the usage unless the last fetch is younger than this; only while polling runs.
    [[nodiscard]] virtual QCoro::Task<void> refreshSubscriptionUsage(double minIntervalSeconds) = 0;
    // Refetches the status feed that covers this backend, at most once per 20 s.
    [[nodiscard]] virtual QCoro::Task<void> refreshStatusFeedOnError(BackendID backend) = 0;
    // The providers whose feeds are read from now on.
    virtual void setEnabledProviders(const QSet<StatusProvider> &providers) { (void)providers; }

protected:
    StatusRefresh() = default;
    StatusRefresh(const StatusRefresh &) = delete;
    StatusRefresh &operator=(const StatusRefresh &) = delete;
};

// While no feed or usage is watched there is nothing to refresh.
class NoStatusRefresh final : public StatusRefresh
{
public:
    QCoro::Task<void> refreshSubscriptionUsage(double) override { co_return; }
    QCoro::Task<void> refreshStatusFeedOnError(BackendID) override { co_return; }
};

} // namespace kelvane
