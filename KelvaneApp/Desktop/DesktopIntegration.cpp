#include "DesktopIntegration.h"

#include <QtGui/QDesktopServices>

namespace kelvane {

namespace {

std::shared_ptr<DesktopIntegration> &instance()
{
    static std::shared_ptr<DesktopIntegration> shared = std::make_shared<XdgDesktopIntegration>();
    return shared;
}

} // namespace

bool DesktopIntegration::isOpenableLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"));
}

DesktopIntegration &DesktopIntegration::shared()
{
    return *instance();
}

void DesktopIntegration::setShared(std::shared_ptr<DesktopIntegration> integration)
{
    instance() = integration ? std::move(integration) : std::make_shared<XdgDesktopIntegration>();
}

bool XdgDesktopIntegration::openFile(const QString &path)
{
    return !path.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool XdgDesktopIntegration::openURL(const QUrl &url)
{
    return isOpenableLink(url) && QDesktopServices::openUrl(url);
}

} // namespace kelvane
