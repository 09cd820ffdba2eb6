/*
 * Keeps the latest status feed of each enabled provider and the latest subscription usage, and
 * takes back a model failover once the original model's provider has no active incident. Two
 * endless loops, one for feeds and one for usage, refresh and then sleep; an error reported by a
 * backend can refresh a single feed in between. Feed changes go through setStatusFeeds, which
 * signals real changes only, and both kinds of feed refresh end by checking the failover. Any
 * await may outlast the monitor, so the coroutines hold a QPointer to it and test that before
 * touching members again.
 */
#include "ProviderStatusMonitor.h"

#include "Async/WithTimeout.h"
#include "ProviderStatus/StatusFeedFetcher.h"

#include <QtCore/QPointer>
#include <QtNetwork/QNetworkAccessManager>

namespace kelvane {

ProviderStatusMonitor::ProviderStatusMonitor(Sources sources, QObject *parent)
    : QObject(parent)
    , m_sources(std::move(sources))
{
    // The sleep and the two clocks have defaults; the two fetch functions do not and must be
    // supplied by the caller.
    if (!m_sources.sleep)
        m_sources.sleep = [](std::chrono::milliseconds delay) { return sleepFor(delay); };
    if (!m_sources.wallClock)
        m_sources.wallClock = &Timestamp::now;
    if (!m_sources.storeClock)
        m_sources.storeClock = &Timestamp::now;
}

ProviderStatusMonitor::Sources ProviderStatusMonitor::networkSources(QNetworkAccessManager *network,
                                                                     StatusFeedHosts hosts, QUrl usageEndpoint)
{
    Sources sources;
    QPointer<QNetworkAccessManager> guard(network);
    // Captures live in the closure, not in the coroutine's frame. The closure can go with the
    // monitor while a fetch is under way, so the body must not read them after its await.
    sources.fetchFeed = [guard, hosts](StatusProvider provider) -> QCoro::Task<StatusFeed> {
        if (!guard)
            throw StatusFeedError(StatusFeedError::Kind::network);
        auto fetching = StatusFeedFetcher::fetch(*guard, hosts.feedURL(provider), provider);
        co_return co_await fetching;
    };
    sources.fetchUsage = [guard, usageEndpoint]() -> QCoro::Task<SubscriptionUsage> {
        if (!guard)
            throw SubscriptionUsageError(SubscriptionUsageError::Kind::network);
        auto fetching = SubscriptionUsageFetcher::fetch(*guard, usageEndpoint);
        co_return co_await fetching;
    };
    return sources;
}

std::optional<StatusFeed> ProviderStatusMonitor::statusFeed(StatusProvider provider) const
{
    for (const StatusFeed &feed : m_statusFeeds) {
        if (feed.provider == provider)
            return feed;
    }
    return std::nullopt;
}

bool ProviderStatusMonitor::providerHasActiveIncident(StatusProvider provider) const
{
    const std::optional<StatusFeed> feed = statusFeed(provider);
    return feed && feed->hasActiveIncident();
}

void ProviderStatusMonitor::startStatusPolling()
{
    if (m_statusPolling)
        return;
    // Set before the loop starts, because a task runs at once up to its first suspension. The flag
    // also gates the refreshes on error and after enabling.
    m_statusPolling = true;
    statusLoop(QPointer<ProviderStatusMonitor>(this));
}

void ProviderStatusMonitor::startQuotaPolling()
{
    if (m_quotaPolling)
        return;
    m_quotaPolling = true;
    quotaLoop(QPointer<ProviderStatusMonitor>(this));
}

QCoro::Task<void> ProviderStatusMonitor::statusLoop(QPointer<ProviderStatusMonitor> self)
{
    while (self) {
        auto refreshing = self->refreshStatusFeeds();
        co_await refreshing;
        if (!self)
            break;
        // Measured from the end of the pass.
        auto sleeping = self->m_sources.sleep(kStatusPeriod);
        co_await sleeping;
    }
}

QCoro::Task<void> ProviderStatusMonitor::quotaLoop(QPointer<ProviderStatusMonitor> self)
{
    while (self) {
        // The loop passes the minimum interval too, so a pass soon after another fetch does
        // nothing but sleep again.
        auto refreshing = self->refreshSubscriptionUsage(kUsageMinInterval);
        co_await refreshing;
        if (!self)
            break;
        auto sleeping = self->m_sources.sleep(kUsagePeriod);
        co_await sleeping;
    }
}

QCoro::Task<void> ProviderStatusMonitor::refreshStatusFeeds()
{
    QPointer<ProviderStatusMonitor> self(this);
    QList<StatusProvider> providers;
    // Walking all() rather than the set gives a fixed order. The merged list is compared with the
    // held one, and a different order alone would count as a change.
    for (StatusProvider provider : StatusProviders::all()) {
        if (m_enabled.contains(provider))
            providers.append(provider);
    }
    // All reads start before the first is awaited, so they run at the same time.
    std::vector<QCoro::Task<StatusFeed>> reads;
    reads.reserve(providers.size());
    for (StatusProvider provider : providers)
        reads.push_back(m_sources.fetchFeed(provider));
    QHash<StatusProvider, StatusFeed> fresh;
    for (qsizetype i = 0; i < providers.size(); ++i) {
        try {
            // A failed read throws here and simply leaves its provider out of fresh; the other
            // reads are still awaited.
            StatusFeed feed = co_await reads[size_t(i)];
            fresh.insert(providers[i], std::move(feed));
        } catch (...) {
        }
    }
    if (!self)
        co_return;
    // Failed means that every read failed: with three providers enabled, one answer is enough to
    // clear it. With none enabled nothing was asked, so nothing failed.
    const bool failed = !providers.isEmpty() && fresh.isEmpty();
    const bool failureChanged = failed != m_statusCheckFailed;
    m_statusCheckFailed = failed;
    QList<StatusFeed> merged;
    for (StatusProvider provider : providers) {
        // A provider whose read failed keeps its held feed, so one bad read does not blank its
        // status.
        if (const auto found = fresh.constFind(provider); found != fresh.cend())
            merged.append(*found);
        else if (const std::optional<StatusFeed> held = statusFeed(provider))
            merged.append(*held);
    }
    // Compared before setStatusFeeds replaces the held list. A change of the failure flag alone
    // still needs the signal, and this way listeners get it once rather than twice.
    const bool feedsChanged = merged != m_statusFeeds;
    setStatusFeeds(std::move(merged));
    if (failureChanged && !feedsChanged)
        emit statusFeedsChanged();
    revertModelFailoverIfRecovered();
}

QCoro::Task<void> ProviderStatusMonitor::refreshStatusFeedOnError(BackendID backend)
{
    auto refreshing = refreshStatusFeedOnError(StatusProviders::forBackend(backend));
    co_await refreshing;
}

QCoro::Task<void> ProviderStatusMonitor::refreshStatusFeedOnError(StatusProvider provider)
{
    // Does nothing until status polling has been started.
    if (!m_statusPolling || !m_enabled.contains(provider))
        co_return;
    const Timestamp now = m_sources.storeClock();
    if (const auto last = m_lastErrorRefresh.constFind(provider);
        last != m_lastErrorRefresh.cend() && now.secondsSince(*last) < kErrorRefreshInterval)
        co_return;
    // Stamped before the read, so that a failed read also holds off the next one.
    m_lastErrorRefresh.insert(provider, now);
    QPointer<ProviderStatusMonitor> self(this);
    std::optional<StatusFeed> fresh;
    try {
        auto fetching = m_sources.fetchFeed(provider);
        fresh = co_await fetching;
    } catch (...) {
        // The held feeds and the failure flag stay as they are; only a full pass sets that flag.
        co_return;
    }
    if (!self)
        co_return;
    QList<StatusFeed> merged;
    // The enabled set is read again after the await, so a provider switched off during the read is
    // dropped together with its fresh feed.
    for (StatusProvider each : StatusProviders::all()) {
        if (!m_enabled.contains(each))
            continue;
        if (each == provider)
            merged.append(*fresh);
        else if (const std::optional<StatusFeed> held = statusFeed(each))
            merged.append(*held);
    }
    setStatusFeeds(std::move(merged));
    revertModelFailoverIfRecovered();
}

void ProviderStatusMonitor::setEnabledProviders(const QSet<StatusProvider> &providers)
{
    if (providers == m_enabled)
        return;
    m_enabled = providers;
    emit enabledProvidersChanged();
    QList<StatusFeed> kept;
    for (const StatusFeed &feed : m_statusFeeds) {
        if (m_enabled.contains(feed.provider))
            kept.append(feed);
    }
    // Feeds of providers switched off go at once, without waiting for a read; those of newly
    // enabled ones come with the refresh below, or with the first pass if polling has not started.
    setStatusFeeds(std::move(kept));
    if (m_statusPolling)
        refreshAfterEnabling(QPointer<ProviderStatusMonitor>(this));
}

QCoro::Task<void> ProviderStatusMonitor::refreshAfterEnabling(QPointer<ProviderStatusMonitor> self)
{
    if (!self)
        co_return;
    auto refreshing = self->refreshStatusFeeds();
    co_await refreshing;
}

void ProviderStatusMonitor::setStatusFeeds(QList<StatusFeed> feeds)
{
    if (feeds == m_statusFeeds)
        return;
    m_statusFeeds = std::move(feeds);
    emit statusFeedsChanged();
}

void ProviderStatusMonitor::engageModelFailover(const QString &original, const QString &alternative)
{
    const ModelFailover failover{original, alternative};
    const bool changed = m_failover != failover;
    m_failover = failover;
    // Written even when the same failover is already engaged, which puts the alternative back if
    // the default was changed meanwhile.
    m_defaultModel.write(alternative);
    if (changed)
        emit modelFailoverChanged();
}

void ProviderStatusMonitor::undoFailover()
{
    if (!m_failover)
        return;
    const ModelFailover failover = *m_failover;
    const std::optional<QString> current = m_defaultModel.read();
    // A default the user picked meanwhile stays.
    if (current && *current == failover.alternative)
        m_defaultModel.write(failover.original);
    // Cleared before the signal, so that listeners already see no failover.
    m_failover.reset();
    emit modelFailoverChanged();
}

void ProviderStatusMonitor::cancelModelFailover()
{
    undoFailover();
}

void ProviderStatusMonitor::revertModelFailoverIfRecovered()
{
    if (!m_failover)
        return;
    // A model of no known provider never ends its failover by itself.
    const std::optional<StatusProvider> provider = StatusProviders::forModel(m_failover->original);
    if (!provider)
        return;
    // A provider no longer watched, or with no feed, counts as recovered.
    if (providerHasActiveIncident(*provider))
        return;
    undoFailover();
}

QCoro::Task<void> ProviderStatusMonitor::refreshSubscriptionUsage(double minIntervalSeconds)
{
    const Timestamp now = m_sources.wallClock();
    // Both early returns come before the stamp, so a skipped call does not push the next allowed
    // fetch further away.
    if (m_usageBackoffUntil && now < *m_usageBackoffUntil)
        co_return;
    if (m_lastUsageFetchAt && now.secondsSince(*m_lastUsageFetchAt) < minIntervalSeconds)
        co_return;
    // Stamped before the fetch: failed attempts count toward the floor too.
    m_lastUsageFetchAt = now;
    QPointer<ProviderStatusMonitor> self(this);
    try {
        auto fetching = m_sources.fetchUsage();
        SubscriptionUsage usage = co_await fetching;
        if (!self)
            co_return;
        m_usageBackoffUntil.reset();
        const bool recovered = m_usageCheckFailed;
        m_usageCheckFailed = false;
        // Equal usage is still signalled after a failure, because the failure flag has just
        // changed.
        if (m_usage != usage || recovered) {
            m_usage = std::move(usage);
            emit subscriptionUsageChanged();
        }
        co_return;
    } catch (const SubscriptionUsageError &error) {
        // Only a 429 starts the longer backoff, counted from the start of the request; other
        // errors are held off by the minimum interval alone.
        if (self && error.kind() == SubscriptionUsageError::Kind::http && error.status() == 429)
            m_usageBackoffUntil = now.addingSeconds(kUsageBackoff);
    } catch (...) {
    }
    // Reached after a failure only, since success returns above. The last usage is kept, and
    // repeated failures signal once.
    if (self && !self->m_usageCheckFailed) {
        m_usageCheckFailed = true;
        emit subscriptionUsageChanged();
    }
}

} // namespace kelvane
