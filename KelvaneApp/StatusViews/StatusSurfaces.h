/*
 * Gathers the status, usage and build models behind one object that QML can read but not create.
 * The constructor makes the models and passes the same monitor to the indicators, the failover
 * banner and the quota models, so these draw on one source while each keeps its own display state.
 * The pointers are not replaced afterwards, which is what lets the properties be CONSTANT.
 */
#pragma once

#include "StatusViews/BuildStamp.h"
#include "StatusViews/FailoverBannerModel.h"
#include "StatusViews/QuotaModel.h"
#include "StatusViews/StatusIndicatorModel.h"

#include <QtCore/QObject>
#include <QtQml/qqmlregistration.h>

namespace kelvane {

class AppStore;
class ProviderStatusMonitor;

// The window's read-outs of provider status, subscription usage and the build: one model per
// place they are drawn. Without a monitor nothing of status or usage is ever shown.
class StatusSurfaces final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window")

    Q_PROPERTY(kelvane::StatusIndicatorModel *homeIndicator READ homeIndicator CONSTANT)
    Q_PROPERTY(kelvane::StatusIndicatorModel *chatIndicator READ chatIndicator CONSTANT)
    Q_PROPERTY(kelvane::FailoverBannerModel *failover READ failover CONSTANT)
    Q_PROPERTY(kelvane::QuotaModel *composerQuota READ composerQuota CONSTANT)
    Q_PROPERTY(kelvane::QuotaModel *quotaCard READ quotaCard CONSTANT)
    Q_PROPERTY(kelvane::BuildBannerModel *buildBanner READ buildBanner CONSTANT)

public:
    StatusSurfaces(AppStore &store, ProviderStatusMonitor *monitor, QObject *parent = nullptr);

    [[nodiscard]] StatusIndicatorModel *homeIndicator() const { return m_homeIndicator; }
    [[nodiscard]] StatusIndicatorModel *chatIndicator() const { return m_chatIndicator; }
    [[nodiscard]] FailoverBannerModel *failover() const { return m_failover; }
    [[nodiscard]] QuotaModel *composerQuota() const { return m_composerQuota; }
    [[nodiscard]] QuotaModel *quotaCard() const { return m_quotaCard; }
    [[nodiscard]] BuildBannerModel *buildBanner() const { return m_buildBanner; }

private:
    // Owned through the QObject parent, so callers of the getters must not delete them.
    StatusIndicatorModel *m_homeIndicator;
    StatusIndicatorModel *m_chatIndicator;
    FailoverBannerModel *m_failover;
    // Two models over the same store and monitor, because monochrome is set per model: the
    // constructor turns it on for the composer's.
    QuotaModel *m_composerQuota;
    QuotaModel *m_quotaCard;
    BuildBannerModel *m_buildBanner;
};

} // namespace kelvane
