/*
 * Builds the window's models once, as children of this object, so they are deleted with it.
 */
#include "StatusSurfaces.h"

#include "AppStore/AppStore.h"

namespace kelvane {

// Only the chat indicator gets the settings, as they decide placement in chats; the home indicator
// is given none.
StatusSurfaces::StatusSurfaces(AppStore &store, ProviderStatusMonitor *monitor, QObject *parent)
    : QObject(parent)
    , m_homeIndicator(new StatusIndicatorModel(monitor, nullptr, this))
    , m_chatIndicator(new StatusIndicatorModel(monitor, &store.settings(), this))
    , m_failover(new FailoverBannerModel(store, monitor, this))
    , m_composerQuota(new QuotaModel(store, monitor, &Timestamp::now, this))
    , m_quotaCard(new QuotaModel(store, monitor, &Timestamp::now, this))
    , m_buildBanner(new BuildBannerModel(BuildStamp::current(), this))
{
    m_chatIndicator->setMonochrome(true);
    m_composerQuota->setMonochrome(true);
}

} // namespace kelvane
