#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <memory>

namespace kelvane {

// The desktop's file and link opening (xdg-open behind Qt's desktop services). Every view that
// opens something outside the application goes through here, so tests can watch it.
class DesktopIntegration
{
public:
    virtual ~DesktopIntegration() = default;

    // A local file in its default application; false when nothing could be started.
    virtual bool openFile(const QString &path) = 0;
    // A web or mail link; any other scheme is refused.
    virtual bool openURL(const QUrl &url) = 0;

    [[nodiscard]] static bool isOpenableLink(const QUrl &url);

    // The application's instance; tests put a fake in its place.
    [[nodiscard]] static DesktopIntegration &shared();
    static void setShared(std::shared_ptr<DesktopIntegration> integration);
};

class XdgDesktopIntegration final : public DesktopIntegration
{
public:
    bool openFile(const QString &path) override;
    bool openURL(const QUrl &url) override;
};

} // namespace kelvane
