/*
 * Works out whether to offer moving the default model off a provider with an active incident, and
 * what the banner says before and after the switch. No state is stored for the banner except the
 * dismissed key: mode() derives "none", "offer" or "engaged" from the monitor and the store at
 * each call, and the other getters branch on its result. The static plan() holds the decision and
 * takes its inputs as arguments. Signals from the store and the monitor are forwarded as
 * changed(), which makes the views read the getters again.
 */
#include "FailoverBannerModel.h"

#include "AppStore/AppStore.h"
#include "Catalog/ModelCatalog.h"
#include "ProviderStatus/ProviderStatusMonitor.h"

#include <algorithm>

namespace kelvane {

namespace {

// Gives the first feed of the provider. An empty result means there is no feed for it, which
// callers treat like a feed without incidents.
std::optional<StatusFeed> feedOf(const QList<StatusFeed> &feeds, StatusProvider provider)
{
    for (const StatusFeed &feed : feeds) {
        if (feed.provider == provider)
            return feed;
    }
    return std::nullopt;
}

QString summarySuffix(const QList<StatusFeed> &feeds, StatusProvider provider)
{
    // The incident check must come first, because constFirst() needs a non-empty list. The result
    // starts with a space so that it joins straight onto "incident" in offerMessage(), as in "
    // (API: Slow replies)".
    const std::optional<StatusFeed> feed = feedOf(feeds, provider);
    if (!feed || !feed->hasActiveIncident())
        return {};
    const StatusIncident newest = feed->activeIncidents().constFirst();
    const QString component =
        newest.components.isEmpty() ? StatusProviders::displayName(provider) : newest.components.constFirst();
    return QStringLiteral(" (%1: %2)").arg(component, newest.title);
}

} // namespace

FailoverBannerModel::FailoverBannerModel(AppStore &store, ProviderStatusMonitor *monitor, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_monitor(monitor)
{
    // With a null monitor only the store is connected, and mode() then stays "none".
    connect(&m_store, &AppStore::defaultModelChanged, this, &FailoverBannerModel::changed);
    if (m_monitor) {
        connect(m_monitor, &ProviderStatusMonitor::statusFeedsChanged, this, &FailoverBannerModel::changed);
        connect(m_monitor, &ProviderStatusMonitor::modelFailoverChanged, this, &FailoverBannerModel::changed);
    }
}

// Each step can end in no offer: a switch already stands, the model belongs to no known provider,
// that provider has no active incident, or there is no alternative. An alternative provider
// without a feed is not taken to be down, so the offer still stands.
std::optional<FailoverBannerModel::Plan> FailoverBannerModel::plan(const QList<StatusFeed> &feeds,
                                                                   const std::optional<ModelFailover> &failover,
                                                                   const std::optional<QString> &defaultModel)
{
    if (failover || feeds.isEmpty())
        return std::nullopt;
    const QString original = defaultModel.value_or(kFallbackDefault);
    const std::optional<StatusProvider> down = StatusProviders::forModel(original);
    if (!down)
        return std::nullopt;
    const std::optional<StatusFeed> downFeed = feedOf(feeds, *down);
    if (!downFeed || !downFeed->hasActiveIncident())
        return std::nullopt;
    const std::optional<QString> alternative = ModelCatalog::crossProviderAlternative(original);
    if (!alternative)
        return std::nullopt;
    const std::optional<StatusProvider> alt = StatusProviders::forModel(*alternative);
    if (!alt)
        return std::nullopt;
    // Never offer a switch onto a provider that is down itself.
    if (const std::optional<StatusFeed> altFeed = feedOf(feeds, *alt); altFeed && altFeed->hasActiveIncident())
        return std::nullopt;
    QStringList ids;
    for (const StatusIncident &incident : downFeed->activeIncidents())
        ids << incident.id;
    // Sorting makes the key depend on which incidents are active, not on their order in the feed.
    // A dismissal of "x|a,b" thus survives reordering, but ends once b is resolved ("x|a") or c
    // joins ("x|a,b,c").
    std::sort(ids.begin(), ids.end());
    return Plan{*down, *alt, original, *alternative, toRawValue(*down) + QLatin1Char('|') + ids.join(QLatin1Char(','))};
}

QString FailoverBannerModel::offerMessage(const Plan &plan, const QList<StatusFeed> &feeds)
{
    // One arg() call with four strings fills the places in a single pass, so a "%1" inside an
    // incident title stays as it is.
    return QStringLiteral("%1 is reporting an incident%2. Switch the default model to %3 on %4 until it recovers?")
        .arg(StatusProviders::displayName(plan.downProvider), summarySuffix(feeds, plan.downProvider),
             ModelCatalog::displayName(plan.alternative), StatusProviders::displayName(plan.altProvider));
}

QString FailoverBannerModel::engagedMessage(const ModelFailover &failover)
{
    const std::optional<StatusProvider> provider = StatusProviders::forModel(failover.original);
    return QStringLiteral("Defaulting to %1 while %2 recovers — new chats will switch back to %3 automatically once "
                          "the incident is resolved.")
        .arg(ModelCatalog::displayName(failover.alternative),
             provider ? StatusProviders::displayName(*provider) : QStringLiteral("the provider"),
             ModelCatalog::displayName(failover.original));
}

QList<StatusFeed> FailoverBannerModel::feeds() const
{
    return m_monitor ? m_monitor->statusFeeds() : QList<StatusFeed>();
}

std::optional<FailoverBannerModel::Plan> FailoverBannerModel::currentPlan() const
{
    if (!m_monitor)
        return std::nullopt;
    return plan(feeds(), m_monitor->modelFailover(), m_store.defaultModel());
}

QString FailoverBannerModel::mode() const
{
    if (m_monitor && m_monitor->modelFailover())
        return QStringLiteral("engaged");
    const std::optional<Plan> offer = currentPlan();
    // An empty m_dismissedKey equals no key, so nothing is hidden before the first dismissal.
    if (!offer || m_dismissedKey == offer->key)
        return QStringLiteral("none");
    return QStringLiteral("offer");
}

QString FailoverBannerModel::message() const
{
    const QString current = mode();
    // The dereferences below rest on mode(): "engaged" implies a monitor with a failover, "offer"
    // implies a plan.
    if (current == QLatin1String("engaged"))
        return engagedMessage(*m_monitor->modelFailover());
    if (current == QLatin1String("offer"))
        return offerMessage(*currentPlan(), feeds());
    return {};
}

QString FailoverBannerModel::icon() const
{
    return mode() == QLatin1String("engaged") ? QStringLiteral("arrow.triangle.2.circlepath")
                                              : QStringLiteral("exclamationmark.triangle.fill");
}

QString FailoverBannerModel::role() const
{
    return mode() == QLatin1String("engaged") ? QStringLiteral("accent") : QStringLiteral("attention");
}

QString FailoverBannerModel::actionTitle() const
{
    const QString current = mode();
    if (current == QLatin1String("engaged"))
        return QStringLiteral("Switch back now");
    if (current == QLatin1String("offer"))
        return QStringLiteral("Switch to ") + ModelCatalog::displayName(currentPlan()->alternative);
    return {};
}

// Does not emit changed() itself; the banner follows the monitor's modelFailoverChanged.
void FailoverBannerModel::accept()
{
    if (mode() != QLatin1String("offer"))
        return;
    const Plan offer = *currentPlan();
    m_monitor->engageModelFailover(offer.original, offer.alternative);
}

void FailoverBannerModel::dismiss()
{
    if (mode() != QLatin1String("offer"))
        return;
    // Only the latest dismissal is kept, and only in memory. No other object knows of it, so
    // changed() must be emitted here.
    m_dismissedKey = currentPlan()->key;
    emit changed();
}

void FailoverBannerModel::switchBack()
{
    if (m_monitor && m_monitor->modelFailover())
        m_monitor->cancelModelFailover();
}

} // namespace kelvane
