#pragma once

#include "ProviderStatus/StatusFeed.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kelvane {

class AppStore;
class ProviderStatusMonitor;

// The home page's offer to move the default model off a provider with an incident, and the
// notice while the switch stands. Colours are the roles "attention" (offer) and "accent".
class FailoverBannerModel final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")

    Q_PROPERTY(QString mode READ mode NOTIFY changed) // none, offer, engaged
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString role READ role NOTIFY changed)
    Q_PROPERTY(QString actionTitle READ actionTitle NOTIFY changed)

public:
    static inline const QString kFallbackDefault = QStringLiteral("claude-opus-4-8[1m]");

    struct Plan
    {
        StatusProvider downProvider;
        StatusProvider altProvider;
        QString original;
        QString alternative;
        QString key; // the down provider and its active incident ids
        friend bool operator==(const Plan &, const Plan &) = default;
    };

    FailoverBannerModel(AppStore &store, ProviderStatusMonitor *monitor, QObject *parent = nullptr);

    [[nodiscard]] static std::optional<Plan> plan(const QList<StatusFeed> &feeds,
                                                  const std::optional<ModelFailover> &failover,
                                                  const std::optional<QString> &defaultModel);
    [[nodiscard]] static QString offerMessage(const Plan &plan, const QList<StatusFeed> &feeds);
    [[nodiscard]] static QString engagedMessage(const ModelFailover &failover);

    [[nodiscard]] QString mode() const;
    [[nodiscard]] QString message() const;
    [[nodiscard]] QString icon() const;
    [[nodiscard]] QString role() const;
    [[nodiscard]] QString actionTitle() const;

    Q_INVOKABLE void accept();
    Q_INVOKABLE void dismiss();
    Q_INVOKABLE void switchBack();

signals:
    void changed();

private:
    [[nodiscard]] std::optional<Plan> currentPlan() const;
    [[nodiscard]] QList<StatusFeed> feeds() const;

    AppStore &m_store;
    QPointer<ProviderStatusMonitor> m_monitor;
    std::optional<QString> m_dismissedKey;
};

} // namespace kelvane
