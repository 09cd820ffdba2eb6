#include "UserBubbleActions.h"

#include "Desktop/DesktopIntegration.h"
#include "TranscriptView/UserBubble.h"

#include <QtCore/QFileInfo>

namespace kelvane {

bool UserBubbleActions::openAttachment(const QString &worktreeRoot, const QString &relativePath)
{
    const std::optional<QString> path = UserBubble::containedPath(relativePath, worktreeRoot);
    if (!path || !QFileInfo(*path).isFile())
        return false;
    return DesktopIntegration::shared().openFile(*path);
}

QSizeF UserBubbleActions::thumbnailSize(qreal width, qreal height)
{
    return UserBubble::thumbnailSize({width, height});
}

} // namespace kelvane
