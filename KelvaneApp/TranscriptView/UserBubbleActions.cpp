/*
 * Opens a bubble's attachment through a replaceable, process-wide desktop integration and passes
 * thumbnail sizing on to UserBubble.
 */
#include "UserBubbleActions.h"

#include "Desktop/DesktopIntegration.h"
#include "TranscriptView/UserBubble.h"

#include <QtCore/QFileInfo>

namespace kelvane {

namespace {

// Made on first use and returned by reference, so that setDesktop can replace it in place.
std::shared_ptr<DesktopIntegration> &desktop()
{
    static std::shared_ptr<DesktopIntegration> instance = std::make_shared<SystemDesktopIntegration>();
    return instance;
}

} // namespace

void UserBubbleActions::setDesktop(std::shared_ptr<DesktopIntegration> integration)
{
    desktop() = integration ? std::move(integration) : std::make_shared<SystemDesktopIntegration>();
}

bool UserBubbleActions::openAttachment(const QString &worktreeRoot, const QString &relativePath)
{
    const std::optional<QString> path = UserBubble::containedPath(relativePath, worktreeRoot);
    // Tested at the click, since the file may have gone after the bubble was built.
    if (!path || !QFileInfo(*path).isFile())
        return false;
    return desktop()->openFile(*path);
}

QSizeF UserBubbleActions::thumbnailSize(qreal width, qreal height)
{
    return UserBubble::thumbnailSize({width, height});
}

} // namespace kelvane
