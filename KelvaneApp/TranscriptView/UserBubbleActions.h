#pragma once

#include <QtCore/QObject>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtQml/QQmlEngine>

#include <memory>

namespace kelvane {

class DesktopIntegration;

// What a user bubble's attachment does on a click: open its file, checked again here (inside
// the worktree's attachments folder and present), through the desktop integration.
class UserBubbleActions final : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit UserBubbleActions(QObject *parent = nullptr) : QObject(parent) {}
    static UserBubbleActions *create(QQmlEngine *, QJSEngine *) { return new UserBubbleActions(nullptr); }

    // False when the path leaves the attachments folder, the file is missing or nothing opened it.
    Q_INVOKABLE static bool openAttachment(const QString &worktreeRoot, const QString &relativePath);
    // The thumbnail's size for an image of this size (see UserBubble::thumbnailSize).
    Q_INVOKABLE static QSizeF thumbnailSize(qreal width, qreal height);

    // The desktop the files open on: this machine's unless a test puts another in (null: back).
    static void setDesktop(std::shared_ptr<DesktopIntegration> desktop);
};

} // namespace kelvane
