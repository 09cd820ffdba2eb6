/*
 * Turns subscription usage, the latest rate limit and a chat's context figures into the texts,
 * icons and colour roles of the quota read-out, its help text and the usage card. The static
 * functions compute from their arguments alone, and the getters feed them the current sources
 * together with m_now, a time shared by all of them and refreshed by tick(). Every change of input
 * ends in announce(), which always emits changed() but emits metricsChanged() only when the
 * compact list differs from m_shownMetrics. Where usage windows are known they take precedence
 * over the rate limit.
 */
#include "QuotaModel.h"

#include "AppStore/AppStore.h"
#include "ProviderStatus/ProviderStatusMonitor.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kelvane {

namespace QuotaFormat {

namespace {

// The whole number, when the double holds one a qint64 can take (converting any other is
// undefined behaviour).
std::optional<qint64> wholeNumber(double value)
{
    // 2^63 is exact as a double, while the largest qint64 is not. The upper bound is therefore
    // excluded and the lower one, -2^63, is allowed.
    constexpr double kLimit = 9223372036854775808.0; // 2^63
    if (!std::isfinite(value) || value >= kLimit || value < -kLimit)
        return std::nullopt;
    // The cast would drop a fraction, so callers round or truncate first.
    return qint64(value);
}

} // namespace

// The value is not capped: 130 gives "130%". Callers that want a ceiling apply it themselves.
QString percent(double value)
{
    const std::optional<qint64> rounded = wholeNumber(std::round(value));
    if (!rounded)
        return QStringLiteral("unknown");
    return QString::number(*rounded) + QLatin1Char('%');
}

// Fractions of the smaller unit are dropped, not rounded: 7,550 s is 2 h with 350 s left, hence
// "2h 5m", and 3,599 s is still "59m". Zero and negative spans give "<1m".
QString duration(double seconds)
{
    const std::optional<qint64> whole = wholeNumber(std::trunc(seconds));
    if (!whole)
        return QStringLiteral("unknown");
    const qint64 s = *whole;
    if (s < 60)
        return QStringLiteral("<1m");
    if (s < 3600)
        return QString::number(s / 60) + QLatin1Char('m');
    if (s < 86400)
        return QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
    return QStringLiteral("%1d %2h").arg(s / 86400).arg((s % 86400) / 3600);
}

QString statusLabel(const std::optional<QString> &status)
{
    if (!status)
        return QStringLiteral("unknown");
    if (*status == QLatin1String("rejected"))
        return QStringLiteral("limit reached");
    if (*status == QLatin1String("allowed_warning"))
        return QStringLiteral("running low");
    if (*status == QLatin1String("allowed"))
        return QStringLiteral("OK");
    // A status not known here is shown in its own words.
    return *status;
}

// An empty optional compares unequal to both names, so a missing or unknown status gets the lowest
// gauge; statusRole() falls back to "secondary" in the same way.
QString gauge(const std::optional<QString> &status)
{
    if (status == QLatin1String("rejected"))
        return QStringLiteral("gauge.with.dots.needle.100percent");
    if (status == QLatin1String("allowed_warning"))
        return QStringLiteral("gauge.with.dots.needle.67percent");
    return QStringLiteral("gauge.with.dots.needle.33percent");
}

QString statusRole(const std::optional<QString> &status)
{
    if (status == QLatin1String("rejected"))
        return QStringLiteral("danger");
    if (status == QLatin1String("allowed_warning"))
        return QStringLiteral("attention");
    return QStringLiteral("secondary");
}

QString levelRole(double value)
{
    // Tests the unrounded value, so 89.6 is written "90%" by percent() yet still has the role
    // "attention". NaN fails both comparisons and gives "accent".
    return value >= 90 ? QStringLiteral("danger") : value >= 75 ? QStringLiteral("attention") : QStringLiteral("accent");
}

QString barRole(double value)
{
    return value >= 90 ? QStringLiteral("danger") : value >= 75 ? QStringLiteral("attention") : QStringLiteral("usageBar");
}

} // namespace QuotaFormat

namespace {

// Not capped at 100: 250,000 tokens in a window of 200,000 give 125. A window of zero or less
// counts as 0% and avoids the division.
double contextPercent(const QuotaContext &context)
{
    if (context.windowTokens <= 0)
        return 0;
    return double(context.usedTokens) / double(context.windowTokens) * 100.0;
}

// The window must have a reset time, which both callers check first. A time already reached reads
// "resetting…" instead of a span.
QString resetText(const UsageWindow &window, Timestamp now)
{
    const double left = window.resetsAt->secondsSince(now);
    return left > 0 ? QStringLiteral("resets in ") + QuotaFormat::duration(left) : QStringLiteral("resetting…");
}

} // namespace

// m_clock must be declared before m_now, since m_now is initialised by calling it. An empty clock
// is replaced by the system one, because calling an empty std::function throws.
QuotaModel::QuotaModel(AppStore &store, ProviderStatusMonitor *monitor, Clock now, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_monitor(monitor)
    , m_clock(now ? std::move(now) : Clock(&Timestamp::now))
    , m_now(m_clock())
{
    m_tick.setInterval(kTick);
    connect(&m_tick, &QTimer::timeout, this, &QuotaModel::tick);
    m_tick.start();
    // Fills the list that metricsValue() reads, so the views have figures before the first signal
    // and announce() has something to compare with.
    m_shownMetrics = currentMetrics();
    connect(&m_store, &AppStore::latestRateLimitChanged, this, &QuotaModel::announce);
    if (m_monitor)
        connect(m_monitor, &ProviderStatusMonitor::subscriptionUsageChanged, this, &QuotaModel::announce);
}

QList<QuotaMetric> QuotaModel::currentMetrics() const
{
    return metrics(usage(), rateLimit(), m_context, m_now, m_monochrome);
}

// Going from 50,000 to 50,100 tokens of 200,000 leaves the text at "25%": changed() renews the
// help text, and the metrics list is left alone.
void QuotaModel::announce()
{
    emit changed();
    QList<QuotaMetric> now = currentMetrics();
    if (now == m_shownMetrics)
        return;
    // Stored before the signal, as metricsValue() returns this member to whoever reacts to it.
    m_shownMetrics = std::move(now);
    emit metricsChanged();
}

void QuotaModel::tick()
{
    // After construction m_now moves only here. Signals between ticks are therefore drawn with a
    // time from the last tick.
    m_now = m_clock();
    announce();
}

std::optional<SubscriptionUsage> QuotaModel::usage() const
{
    return m_monitor ? m_monitor->subscriptionUsage() : std::nullopt;
}

const std::optional<RateLimit> &QuotaModel::rateLimit() const
{
    return m_store.latestRateLimit();
}

QList<QuotaMetric> QuotaModel::metrics(const std::optional<SubscriptionUsage> &usage,
                                       const std::optional<RateLimit> &rateLimit,
                                       const std::optional<QuotaContext> &context, Timestamp now, bool monochrome)
{
    QList<QuotaMetric> list;
    if (context) {
        const double p = contextPercent(*context);
        // Only the text is capped; an overfull window reads "100%" and has the role "danger".
        list.append({QStringLiteral("context"), QStringLiteral("doc.text"), QuotaFormat::percent(std::min(p, 100.0)),
                     QuotaFormat::levelRole(p)});
    }
    // Once this test passes the rate limit is left out, even if neither window below is set. The
    // same test guards helpText(), cardBody() and cardRowsValue(), and they must agree for the
    // read-out and the card to tell the same story.
    if (usage && usage->peakUtilization()) {
        if (usage->fiveHour) {
            const double u = usage->fiveHour->utilizationAt(now);
            list.append({QStringLiteral("fiveHour"), QStringLiteral("clock"), QuotaFormat::percent(u),
                         QuotaFormat::levelRole(u)});
        }
        if (usage->sevenDay) {
            const double u = usage->sevenDay->utilizationAt(now);
            list.append({QStringLiteral("weekly"), QStringLiteral("calendar"), QuotaFormat::percent(u),
                         QuotaFormat::levelRole(u)});
        }
    } else if (rateLimit) {
        list.append({QStringLiteral("status"), QuotaFormat::gauge(rateLimit->status),
                     QuotaFormat::statusLabel(rateLimit->status), QuotaFormat::statusRole(rateLimit->status)});
    }
    // Done last so that it covers entries of every kind. The role takes part in the comparison in
    // announce(), so switching monochrome can trigger metricsChanged() with unchanged texts.
    if (monochrome) {
        for (QuotaMetric &metric : list)
            metric.role = QStringLiteral("secondary");
    }
    return list;
}

QString QuotaModel::helpText(const std::optional<SubscriptionUsage> &usage, const std::optional<RateLimit> &rateLimit,
                             const std::optional<QuotaContext> &context, Timestamp now, const QLocale &locale)
{
    QStringList lines;
    if (context) {
        // The percent stops at 100 while the token counts beside it stay exact, so an overrun can
        // still be seen.
        const double p = context->windowTokens < 1 ? 0 : std::min(contextPercent(*context), 100.0);
        lines << QStringLiteral("Context window: %1 (%2 / %3 tokens)")
                     .arg(QuotaFormat::percent(p), locale.toString(context->usedTokens),
                          locale.toString(context->windowTokens));
    }
    if (usage && usage->peakUtilization()) {
        lines << QStringLiteral("Claude subscription usage");
        // Holds pointers to the optionals inside usage, so the windows aren't copied. The names go
        // through fromUtf8() because of the middle dot.
        const std::pair<const char *, const std::optional<UsageWindow> *> windows[] = {
            {"5-hour", &usage->fiveHour},
            {"Weekly", &usage->sevenDay},
            {"Weekly · Opus", &usage->sevenDayOpus},
            {"Weekly · Sonnet", &usage->sevenDaySonnet},
        };
        for (const auto &[name, window] : windows) {
            if (!*window)
                continue;
            QString line = QStringLiteral("  ") + QString::fromUtf8(name) + QStringLiteral(": ")
                + QuotaFormat::percent((*window)->utilizationAt(now)) + QStringLiteral(" used");
            if ((*window)->resetsAt)
                line += QStringLiteral(" · ") + resetText(**window, now);
            lines << line;
        }
    } else if (rateLimit) {
        QString line = QStringLiteral("Usage quota: ") + QuotaFormat::statusLabel(rateLimit->status);
        // A reset time that has passed is left out here, unlike the windows above, which say
        // "resetting…".
        if (rateLimit->resetsAt && rateLimit->resetsAt->secondsSince(now) > 0)
            line += QStringLiteral(" · resets in ") + QuotaFormat::duration(rateLimit->resetsAt->secondsSince(now));
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

QList<QuotaCardRow> QuotaModel::cardRows(const SubscriptionUsage &usage, Timestamp now)
{
    QList<QuotaCardRow> rows;
    // The bar's fraction is clamped and the text is not: a utilization of 130 gives "130%" with a
    // full bar of 1.0. An empty reset text means the window has no reset time.
    const auto row = [&](const char *id, const char *title, const char *icon, const UsageWindow &window) {
        const double u = window.utilizationAt(now);
        rows.append({QString::fromLatin1(id), QString::fromLatin1(title), QString::fromLatin1(icon),
                     QuotaFormat::percent(u), std::clamp(u / 100.0, 0.0, 1.0), QuotaFormat::barRole(u),
                     window.resetsAt ? resetText(window, now) : QString()});
    };
    if (usage.fiveHour)
        row("fiveHour", "5-hour limit", "clock", *usage.fiveHour);
    if (usage.sevenDay)
        row("weekly", "Weekly limit", "calendar", *usage.sevenDay);
    return rows;
}

QVariant QuotaModel::contextUsage() const
{
    if (!m_context)
        return {};
    return QVariantMap{{QStringLiteral("usedTokens"), m_context->usedTokens},
                       {QStringLiteral("windowTokens"), m_context->windowTokens}};
}

// A value without both keys, an invalid QVariant included, clears the context. A key whose value
// is no number is read as 0.
void QuotaModel::setContextUsage(const QVariant &value)
{
    std::optional<QuotaContext> context;
    const QVariantMap map = value.toMap();
    if (map.contains(QStringLiteral("usedTokens")) && map.contains(QStringLiteral("windowTokens")))
        context = QuotaContext{map.value(QStringLiteral("usedTokens")).toLongLong(),
                               map.value(QStringLiteral("windowTokens")).toLongLong()};
    // Assigning equal figures again emits nothing, so a binding may write as often as it likes.
    const bool same = context.has_value() == m_context.has_value()
        && (!context || (context->usedTokens == m_context->usedTokens && context->windowTokens == m_context->windowTokens));
    if (same)
        return;
    m_context = context;
    emit contextUsageChanged();
    announce();
}

void QuotaModel::setMonochrome(bool on)
{
    if (m_monochrome == on)
        return;
    m_monochrome = on;
    emit monochromeChanged();
    announce();
}

// Returns the stored list instead of computing a new one, so that what the views read matches the
// last metricsChanged().
QVariantList QuotaModel::metricsValue() const
{
    QVariantList list;
    for (const QuotaMetric &metric : m_shownMetrics)
        list << QVariantMap{{QStringLiteral("id"), metric.id},
                            {QStringLiteral("icon"), metric.icon},
                            {QStringLiteral("text"), metric.text},
                            {QStringLiteral("role"), metric.role}};
    return list;
}

QString QuotaModel::helpTextValue() const
{
    // Used only to ask whether there is anything to show, so the monochrome argument does not
    // matter. A context alone is enough to replace the placeholder or the failure text.
    if (metrics(usage(), rateLimit(), m_context, m_now, false).isEmpty())
        return m_monitor && m_monitor->usageCheckFailed() ? kFailedHelp : kPlaceholderHelp;
    return helpText(usage(), rateLimit(), m_context, m_now, QLocale::system());
}

// The context plays no part here. A known rate limit also hides a failed usage check, since
// "failed" is reached only when there is neither usage nor limit.
QString QuotaModel::cardBody() const
{
    const std::optional<SubscriptionUsage> current = usage();
    if (current && current->peakUtilization())
        return QStringLiteral("windows");
    if (rateLimit())
        return QStringLiteral("rateLimit");
    return m_monitor && m_monitor->usageCheckFailed() ? QStringLiteral("failed") : QStringLiteral("waiting");
}

// Emits nothing itself; fresh figures arrive through the monitor's subscriptionUsageChanged.
void QuotaModel::retry()
{
    if (m_monitor)
        m_monitor->refreshSubscriptionUsage(0);
}

QVariantList QuotaModel::cardRowsValue() const
{
    QVariantList list;
    // Empty whenever cardBody() is anything but "windows".
    const std::optional<SubscriptionUsage> current = usage();
    if (!current || !current->peakUtilization())
        return list;
    for (const QuotaCardRow &row : cardRows(*current, m_now))
        list << QVariantMap{{QStringLiteral("id"), row.id},         {QStringLiteral("title"), row.title},
                            {QStringLiteral("icon"), row.icon},     {QStringLiteral("percent"), row.percent},
                            {QStringLiteral("fraction"), row.fraction}, {QStringLiteral("role"), row.role},
                            {QStringLiteral("resetText"), row.resetText}};
    return list;
}

// Without a rate limit the three status getters act as for a missing status: lowest gauge,
// "secondary" and "Quota unknown".
QString QuotaModel::cardStatusIcon() const
{
    return QuotaFormat::gauge(rateLimit() ? rateLimit()->status : std::nullopt);
}

QString QuotaModel::cardStatusRole() const
{
    return QuotaFormat::statusRole(rateLimit() ? rateLimit()->status : std::nullopt);
}

QString QuotaModel::cardStatusText() const
{
    return QStringLiteral("Quota ") + QuotaFormat::statusLabel(rateLimit() ? rateLimit()->status : std::nullopt);
}

} // namespace kelvane
