/*
 * Sums up the providers' status feeds as a short label, a popover header with a note, and incident
 * rows grouped by provider, and decides whether the indicator appears at all or in a given chat.
 * The feeds are read from the monitor at each call, and its signals are passed on as changed().
 * The popover opens after a hover delay, guarded by a generation counter. Incident links pass the
 * same check when the rows are built and again when one is opened.
 */
#include "StatusIndicatorModel.h"

#include "ProviderStatus/ProviderStatusMonitor.h"

#include <QtCore/QDateTime>
#include <QtCore/QTimer>
#include <QtGui/QDesktopServices>

#include <cmath>

namespace kelvane {

namespace {

QList<StatusFeed> downFeeds(const QList<StatusFeed> &feeds)
{
    QList<StatusFeed> down;
    for (const StatusFeed &feed : feeds) {
        if (feed.hasActiveIncident())
            down.append(feed);
    }
    return down;
}

// Short relative wording: "just now", "5 min. ago", "3 hr. ago", "2 days ago".
QString relativeToNow(Timestamp at)
{
    // Positive for the past. 7,300 s ago gives "2 hr. ago", the same distance ahead "in 2 hr.";
    // the remainder is dropped.
    const double seconds = Timestamp::now().secondsSince(at);
    const bool future = seconds < 0;
    const qint64 s = qint64(std::abs(seconds));
    QString amount;
    // Returns at once, since these phrases take neither "in" nor "ago".
    if (s < 60)
        return future ? QStringLiteral("in a moment") : QStringLiteral("just now");
    if (s < 3600)
        amount = QStringLiteral("%1 min.").arg(s / 60);
    else if (s < 86400)
        amount = QStringLiteral("%1 hr.").arg(s / 3600);
    else
        amount = QStringLiteral("%1 %2").arg(s / 86400).arg(s / 86400 == 1 ? QStringLiteral("day") : QStringLiteral("days"));
    return future ? QStringLiteral("in ") + amount : amount + QStringLiteral(" ago");
}

} // namespace

StatusIndicatorModel::StatusIndicatorModel(ProviderStatusMonitor *monitor, const SettingsStore *settings,
                                           QObject *parent)
    : QObject(parent)
    , m_monitor(monitor)
    , m_settings(settings)
    , m_schedule([this](std::chrono::milliseconds delay, std::function<void()> run) {
        // With the model as the timer's context object, Qt drops the call if the model is
        // destroyed first.
        QTimer::singleShot(delay, this, std::move(run));
    })
    , m_relative(&relativeToNow)
{
    if (m_monitor) {
        connect(m_monitor, &ProviderStatusMonitor::statusFeedsChanged, this, &StatusIndicatorModel::changed);
        connect(m_monitor, &ProviderStatusMonitor::enabledProvidersChanged, this, &StatusIndicatorModel::changed);
    }
}

QList<StatusFeed> StatusIndicatorModel::feeds() const
{
    return m_monitor ? m_monitor->statusFeeds() : QList<StatusFeed>();
}

// Needs an enabled provider but no feed, so the indicator is already there while the first check
// runs.
bool StatusIndicatorModel::shown() const
{
    return m_monitor && !m_monitor->enabledProviders().isEmpty();
}

// The number counts incidents, the names count providers: two incidents at A and one at B give "3
// incidents (A, B)".
StatusIndicatorModel::Label StatusIndicatorModel::label(const QList<StatusFeed> &feeds, bool monochrome)
{
    if (feeds.isEmpty())
        return {QStringLiteral("Status"), QStringLiteral("dot.radiowaves.up.forward"), QStringLiteral("secondary")};
    qsizetype count = 0;
    QStringList names;
    for (const StatusFeed &feed : feeds) {
        const qsizetype active = feed.activeIncidents().size();
        count += active;
        if (active > 0)
            names << StatusProviders::displayName(feed.provider);
    }
    if (count > 0) {
        return {QStringLiteral("%1 incident%2 (%3)")
                    .arg(count)
                    .arg(count == 1 ? QString() : QStringLiteral("s"), names.join(QStringLiteral(", "))),
                QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("attention")};
    }
    // Monochrome mutes only the all-clear; incidents keep the role "attention".
    return {QStringLiteral("Operational"), QStringLiteral("checkmark.circle.fill"),
            monochrome ? QStringLiteral("secondary") : QStringLiteral("success")};
}

StatusIndicatorModel::Label StatusIndicatorModel::header(const QList<StatusFeed> &feeds)
{
    if (feeds.isEmpty())
        return {QStringLiteral("Service status"), QStringLiteral("dot.radiowaves.up.forward"), QStringLiteral("secondary")};
    if (!downFeeds(feeds).isEmpty())
        return {QStringLiteral("Active incidents"), QStringLiteral("exclamationmark.triangle.fill"),
                QStringLiteral("attention")};
    return {QStringLiteral("All systems operational"), QStringLiteral("checkmark.circle.fill"), QStringLiteral("success")};
}

// Absent parts are left out together with their separator, so the line may be as short as "5 min.
// ago" or empty. An empty relative function is skipped, as calling it would throw.
QString StatusIndicatorModel::metaLine(const StatusIncident &incident, const RelativeTime &relative)
{
    QStringList parts;
    if (!incident.components.isEmpty())
        parts << incident.components.join(QStringLiteral(", "));
    if (incident.state)
        parts << *incident.state;
    if (incident.updatedAt && relative)
        parts << relative(*incident.updatedAt);
    return parts.join(QStringLiteral(" · "));
}

// Only web addresses with a host pass; "file:" and "mailto:" links do not.
bool StatusIndicatorModel::isOpenableLink(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

// The visibility setting decides first. Otherwise the indicator appears only if the override is on
// and the chat's own provider has an active incident; trouble at another provider does not count.
// A model of no known provider, or a provider without a feed, hides it.
bool StatusIndicatorModel::showsInChat(StatusIndicatorVisibility visibility, bool incidentOverride,
                                       const QList<StatusFeed> &feeds, const QString &chatModel)
{
    if (visibility == StatusIndicatorVisibility::everywhere)
        return true;
    if (!incidentOverride)
        return false;
    const std::optional<StatusProvider> provider =
        StatusProviders::forModel(chatModel.isEmpty() ? std::nullopt : std::optional(chatModel));
    if (!provider)
        return false;
    for (const StatusFeed &feed : feeds) {
        if (feed.provider == *provider)
            return feed.hasActiveIncident();
    }
    return false;
}

void StatusIndicatorModel::setChatModel(const QString &model)
{
    if (m_chatModel == model)
        return;
    m_chatModel = model;
    emit changed();
}

// Without settings the indicator shows in every chat as long as shown() holds.
bool StatusIndicatorModel::shownInChat() const
{
    if (!shown())
        return false;
    if (!m_settings)
        return true;
    return showsInChat(StatusIndicatorSettings::storedVisibility(*m_settings),
                       StatusIndicatorSettings::storedChatIncidentOverride(*m_settings), feeds(), m_chatModel);
}

void StatusIndicatorModel::setMonochrome(bool on)
{
    if (m_monochrome == on)
        return;
    m_monochrome = on;
    emit changed();
}

// Empty during incidents, when groups() has rows to show instead. With all well it names the
// providers covered.
QString StatusIndicatorModel::note() const
{
    const QList<StatusFeed> all = feeds();
    if (all.isEmpty())
        return canRetry() ? QStringLiteral("Could not check service status.") : QStringLiteral("Checking service status…");
    if (!downFeeds(all).isEmpty())
        return {};
    QStringList names;
    for (const StatusFeed &feed : all)
        names << StatusProviders::displayName(feed.provider);
    return names.join(QStringLiteral(" · "));
}

// A failed check matters only while there are no feeds; once some are known, they stay on view and
// no retry is offered.
bool StatusIndicatorModel::canRetry() const
{
    return m_monitor && m_monitor->statusCheckFailed() && feeds().isEmpty();
}

void StatusIndicatorModel::retry()
{
    if (m_monitor)
        m_monitor->refreshStatusFeeds();
}

QVariantList StatusIndicatorModel::groups() const
{
    QVariantList list;
    for (const StatusFeed &feed : downFeeds(feeds())) {
        QVariantList rows;
        for (const StatusIncident &incident : feed.activeIncidents()) {
            // A link that openLink() would refuse is sent as an empty string, while the incident
            // itself is still listed.
            const QString link = incident.url && isOpenableLink(*incident.url) ? incident.url->toString() : QString();
            rows << QVariantMap{{QStringLiteral("id"), incident.id},
                                {QStringLiteral("title"), incident.title},
                                {QStringLiteral("link"), link},
                                {QStringLiteral("meta"), metaLine(incident, m_relative)}};
        }
        list << QVariantMap{{QStringLiteral("provider"), toRawValue(feed.provider)},
                            {QStringLiteral("name"), StatusProviders::displayName(feed.provider)},
                            {QStringLiteral("incidents"), rows}};
    }
    return list;
}

void StatusIndicatorModel::setPopoverOpen(bool open)
{
    if (m_popoverOpen == open)
        return;
    m_popoverOpen = open;
    emit popoverOpenChanged();
}

// Every change raises the generation, which makes calls still waiting stale. Enter (1), leave (2),
// enter (3): the first call finds 3 instead of 1 and does nothing, so the full delay counts from
// the last entry. Leaving cancels a pending opening but does not close an open popover.
void StatusIndicatorModel::setHovering(bool hovering)
{
    if (m_hovering == hovering)
        return;
    m_hovering = hovering;
    const quint64 generation = ++m_hoverGeneration;
    if (!hovering)
        return;
    // The QPointer turns null with the model, so the callback does nothing if it runs later.
    QPointer<StatusIndicatorModel> self(this);
    m_schedule(kHoverDelay, [self, generation] {
        if (self && self->m_hoverGeneration == generation && self->m_hovering)
            self->setPopoverOpen(true);
    });
}

// The text comes from the caller, so it is parsed and checked anew. Strict mode makes malformed
// text invalid instead of repairing it. False means either a refused link or one the desktop could
// not open.
bool StatusIndicatorModel::openLink(const QString &url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!isOpenableLink(parsed))
        return false;
    return QDesktopServices::openUrl(parsed);
}

} // namespace kelvane
