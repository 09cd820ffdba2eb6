#pragma once

#include "Session/ComposerAttachment.h"

#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <QtGui/QImage>
#include <QtQuick/QQuickImageProvider>

class QQmlEngine;

namespace kelvane {

// Chip pictures, decoded on the thread pool: "image://composerthumb/<id>" where the id names a
// file ("f/" and the percent-encoded path) or a pasted image offered by its composer ("d/" and
// the attachment's id). A file that is not an image, or does not decode, gives an error: the
// chip then shows a document glyph.
class ComposerThumbnails final : public QQuickAsyncImageProvider
{
public:
    static constexpr QLatin1StringView kProviderName{"composerthumb"};

    // The image:// address of an attachment's thumbnail; empty for a file that is no image.
    [[nodiscard]] static QString source(const ComposerAttachment &attachment);
    // The picture scaled to fit size (an empty size: as it is); null when there is none.
    [[nodiscard]] static QImage render(const ComposerAttachment::Payload &payload, const QSize &size);
    [[nodiscard]] static QImage render(const QString &providerId, const QSize &size);

    // Pasted images live in memory: their composer offers them while they are shown.
    static void offer(const QUuid &id, const QByteArray &png);
    static void withdraw(const QUuid &id);

    // Adds the provider to the engine once.
    static void install(QQmlEngine &engine);

    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;
};

} // namespace kelvane
