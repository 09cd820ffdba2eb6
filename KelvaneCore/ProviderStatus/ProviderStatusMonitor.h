#pragma once

#include "Base/Timestamp.h"
#include "ProviderStatus/StatusFeed.h"
#include "ProviderStatus/StatusFeedFetcher.h"
#include "ProviderStatus/StatusRefresh.h"
#include "ProviderStatus/SubscriptionUsageFetcher.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace kelvane {

// Keeps the providers' status feeds and the subscription usage current for the views, and the
// temporary switch of the default model away from a provider with an incident. Two loops on
// the main thread: status every 30 s, usage every 120 s (at most once per 90 s, paused 300 s
// after a 429). Failures never reach the user; the last good values stay.
class ProviderStatusMonitor final : public QObject, public StatusRefresh
{
    Q_OBJECT

public:
    using Clock = std::function<Timestamp()>;
    struct Sources
    {
        // Throws on any failure.
        std::function<QCoro::Task<StatusFeed>(StatusProvider)> fetchFeed;
        // Throws SubscriptionUsageError (or anything else) on failure.
        std::function<QCoro::Task<SubscriptionUsage>()> fetchUsage;
        Clock wallClock = &Timestamp::now;  // the usage throttle
        Clock storeClock = &Timestamp::now; // the error throttle
        // The loops' pause; a timer on the event loop unless replaced.
        std::function<QCoro::Task<void>(std::chrono::milliseconds)> sleep;
    };
    // The store's default model for new chats, read and written by the failover.
    struct DefaultModel
    {
        std::function<std::optional<QString>()> read = [] { return std::optional<QString>(); };
        std::function<void(std::optional<QString>)> write = [](std::optional<QString>) {};
    };

    static constexpr std::chrono::seconds kStatusPeriod{30};
    static constexpr std::chrono::seconds kUsagePeriod{120};
    static constexpr double kUsageMinInterval = 90;
    static constexpr double kUsageBackoff = 300;
    static constexpr double kErrorRefreshInterval = 20;

    explicit ProviderStatusMonitor(Sources sources, QObject *parent = nullptr);
    // The real sources: the given hosts and endpoint through the network manager.
    [[nodiscard]] static Sources networkSources(QNetworkAccessManager *network, StatusFeedHosts hosts,
                                                QUrl usageEndpoint);

    void bindDefaultModel(DefaultModel model) { m_defaultModel = std::move(model); }

    [[nodiscard]] const QList<StatusFeed> &statusFeeds() const { return m_statusFeeds; }
    [[nodiscard]] const QSet<StatusProvider> &enabledProviders() const { return m_enabled; }
    [[nodiscard]] std::optional<StatusFeed> statusFeed(StatusProvider provider) const;
    [[nodiscard]] bool providerHasActiveIncident(StatusProvider provider) const;
    [[nodiscard]] const std::optional<ModelFailover> &modelFailover() const { return m_failover; }
    [[nodiscard]] const std::optional<SubscriptionUsage> &subscriptionUsage() const { return m_usage; }
    [[nodiscard]] bool statusPolling() const { return m_statusPolling; }
    [[nodiscard]] bool quotaPolling() const { return m_quotaPolling; }
    [[nodiscard]] const std::optional<Timestamp> &usageBackoffUntil() const { return m_usageBackoffUntil; }
    // The last read failed (an error or its time limit). The usage's is announced with the
    // usage, the feeds' (every enabled provider failed) with the feeds.
    [[nodiscard]] bool usageCheckFailed() const { return m_usageCheckFailed; }
    [[nodiscard]] bool statusCheckFailed() const { return m_statusCheckFailed; }

    // Each starts its loop once; a second call does nothing. The loops run for the monitor's life.
    void startStatusPolling();
    void startQuotaPolling();

    // One read of every enabled provider at once; a failed read keeps that provider's last feed.
    QCoro::Task<void> refreshStatusFeeds();
    QCoro::Task<void> refreshStatusFeedOnError(StatusProvider provider);
    void setEnabledProviders(const QSet<StatusProvider> &providers) override;

    // Makes the alternative the default; an active failover is replaced without undoing it.
    void engageModelFailover(const QString &original, const QString &alternative);
    // Restores the original when the default is still the alternative; ends the failover.
    void cancelModelFailover();

    // StatusRefresh
    QCoro::Task<void> refreshSubscriptionUsage(double minIntervalSeconds) override;
    QCoro::Task<void> refreshStatusFeedOnError(BackendID backend) override;

signals:
    void statusFeedsChanged();
    void enabledProvidersChanged();
    void modelFailoverChanged();
    void subscriptionUsageChanged();

private:
    static QCoro::Task<void> statusLoop(QPointer<ProviderStatusMonitor> self);
    static QCoro::Task<void> quotaLoop(QPointer<ProviderStatusMonitor> self);
    static QCoro::Task<void> refreshAfterEnabling(QPointer<ProviderStatusMonitor> self);
    void setStatusFeeds(QList<StatusFeed> feeds);
    void revertModelFailoverIfRecovered();
    void undoFailover();

    Sources m_sources;
    DefaultModel m_defaultModel;
    QList<StatusFeed> m_statusFeeds;
    QSet<StatusProvider> m_enabled{StatusProvider::claude, StatusProvider::openai, StatusProvider::xai};
    bool m_statusPolling = false;
    bool m_quotaPolling = false;
    QHash<StatusProvider, Timestamp> m_lastErrorRefresh;
    std::optional<ModelFailover> m_failover;
    std::optional<SubscriptionUsage> m_usage;
    std::optional<Timestamp> m_lastUsageFetchAt;
    std::optional<Timestamp> m_usageBackoffUntil;
    bool m_usageCheckFailed = false;
    bool m_statusCheckFailed = false;
};

} // namespace kelvane
