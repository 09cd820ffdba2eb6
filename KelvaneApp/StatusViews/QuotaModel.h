#pragma once

#include "Base/Timestamp.h"
#include "Domain/AgentEvent.h"
#include "ProviderStatus/SubscriptionUsageFetcher.h"

#include <QtCore/QLocale>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <optional>

namespace kelvane {

class AppStore;
class ProviderStatusMonitor;

// The figures of the subscription usage as the quota read-outs write them. Colours are roles
// the views map onto the theme: "accent", "attention", "danger", "secondary", "usageBar".
namespace QuotaFormat {

// Rounded half away from zero: "42%"; "unknown" for what no whole number of 64 bits holds.
[[nodiscard]] QString percent(double value);
// "<1m", "59m", "2h 5m", "3d 4h"; "unknown" as for percent().
[[nodiscard]] QString duration(double seconds);
[[nodiscard]] QString statusLabel(const std::optional<QString> &status);
[[nodiscard]] QString gauge(const std::optional<QString> &status);
[[nodiscard]] QString statusRole(const std::optional<QString> &status);
[[nodiscard]] QString levelRole(double percent); // accent, attention from 75, danger from 90
[[nodiscard]] QString barRole(double percent);   // usageBar, attention from 75, danger from 90

} // namespace QuotaFormat

struct QuotaContext
{
    qint64 usedTokens = 0;
    qint64 windowTokens = 0;
};

struct QuotaMetric
{
    QString id; // context, fiveHour, weekly, status
    QString icon;
    QString text;
    QString role;
    friend bool operator==(const QuotaMetric &, const QuotaMetric &) = default;
};

struct QuotaCardRow
{
    QString id; // fiveHour, weekly
    QString title;
    QString icon;
    QString percent;
    double fraction = 0; // 0…1 for the bar
    QString role;
    QString resetText; // empty: no line
    friend bool operator==(const QuotaCardRow &, const QuotaCardRow &) = default;
};

// The quota read-out of the composer bar and the usage card of the home page, recomputed
// whenever the usage or the rate limit changes and on a 30 s tick.
class QuotaModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")

    Q_PROPERTY(QVariant contextUsage READ contextUsage WRITE setContextUsage NOTIFY contextUsageChanged)
    Q_PROPERTY(bool monochrome READ monochrome WRITE setMonochrome NOTIFY monochromeChanged)
    Q_PROPERTY(QVariantList metrics READ metricsValue NOTIFY metricsChanged)
    Q_PROPERTY(QString helpText READ helpTextValue NOTIFY changed)
    Q_PROPERTY(QString cardBody READ cardBody NOTIFY changed) // windows, rateLimit, waiting, failed
    Q_PROPERTY(QString failureText READ failureText CONSTANT)
    Q_PROPERTY(QVariantList cardRows READ cardRowsValue NOTIFY changed)
    Q_PROPERTY(QString cardStatusIcon READ cardStatusIcon NOTIFY changed)
    Q_PROPERTY(QString cardStatusRole READ cardStatusRole NOTIFY changed)
    Q_PROPERTY(QString cardStatusText READ cardStatusText NOTIFY changed)

public:
    using Clock = std::function<Timestamp()>;
    static constexpr std::chrono::seconds kTick{30};
    static inline const QString kPlaceholderHelp = QStringLiteral("Checking Claude subscription usage…");
    static inline const QString kFailedHelp = QStringLiteral("Could not check Claude subscription usage.");

    // The monitor may be null (no usage is ever known).
    QuotaModel(AppStore &store, ProviderStatusMonitor *monitor, Clock now = &Timestamp::now,
               QObject *parent = nullptr);

    [[nodiscard]] static QList<QuotaMetric> metrics(const std::optional<SubscriptionUsage> &usage,
                                                    const std::optional<RateLimit> &rateLimit,
                                                    const std::optional<QuotaContext> &context, Timestamp now,
                                                    bool monochrome);
    [[nodiscard]] static QString helpText(const std::optional<SubscriptionUsage> &usage,
                                          const std::optional<RateLimit> &rateLimit,
                                          const std::optional<QuotaContext> &context, Timestamp now,
                                          const QLocale &locale);
    [[nodiscard]] static QList<QuotaCardRow> cardRows(const SubscriptionUsage &usage, Timestamp now);

    [[nodiscard]] QVariant contextUsage() const;
    void setContextUsage(const QVariant &value);
    [[nodiscard]] bool monochrome() const { return m_monochrome; }
    void setMonochrome(bool on);
    [[nodiscard]] QVariantList metricsValue() const;
    [[nodiscard]] QString helpTextValue() const;
    [[nodiscard]] QString cardBody() const;
    [[nodiscard]] static QString failureText() { return QStringLiteral("Could not check subscription usage."); }
    // Reads the usage again now; the polls go on trying as well.
    Q_INVOKABLE void retry();
    [[nodiscard]] QVariantList cardRowsValue() const;
    [[nodiscard]] QString cardStatusIcon() const;
    [[nodiscard]] QString cardStatusRole() const;
    [[nodiscard]] QString cardStatusText() const;

    // The tick's time: re-reads the clock and redraws.
    void tick();

signals:
    void contextUsageChanged();
    void monochromeChanged();
    void changed();
    // The read-out's figures changed; announced apart, since the context's exact figures (in the
    // help text) change at every usage while its rounded percent rarely does.
    void metricsChanged();

private:
    [[nodiscard]] std::optional<SubscriptionUsage> usage() const;
    [[nodiscard]] const std::optional<RateLimit> &rateLimit() const;
    [[nodiscard]] QList<QuotaMetric> currentMetrics() const;
    void announce();

    AppStore &m_store;
    QPointer<ProviderStatusMonitor> m_monitor;
    Clock m_clock;
    Timestamp m_now;
    QTimer m_tick;
    std::optional<QuotaContext> m_context;
    bool m_monochrome = false;
    QList<QuotaMetric> m_shownMetrics;
};

} // namespace kelvane
