/*
 * Serves the pictures on attachment chips through an asynchronous image provider. source writes an
 * address whose id starts with "f/" for a file path or "d/" for pasted bytes, and render reads the
 * same two forms back. Pasted bytes are found in a process-wide table, so offer must come before
 * the picture is requested, and withdraw ends its availability.
 */
#include "ComposerThumbnails.h"

#include "Async/BlockingPool.h"
#include "Composer/ComposerAttachments.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QBuffer>
#include <QtCore/QFutureWatcher>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtGui/QImageReader>
#include <QtQml/QQmlEngine>

namespace kelvane {

namespace {

struct Offered
{
    // Guards images, which pool threads read while offer and withdraw change it.
    QMutex mutex;
    QHash<QUuid, QByteArray> images;
};

Offered &offered()
{
    static Offered instance;
    return instance;
}

QImage readScaled(QImageReader &reader, const QSize &size)
{
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // The scaled picture covers the requested size and is never enlarged: 4000x3000 asked for at
    // 100x100 is read at 133x100, while 50x40 stays 50x40. A request with a zero side is read at
    // full size.
    if (size.isValid() && !size.isEmpty() && full.isValid())
        reader.setScaledSize(full.scaled(size, Qt::KeepAspectRatioByExpanding).boundedTo(full));
    return reader.read();
}

// The decode runs on the pool; the response learns of it on its own thread, so an image that
// is dropped before its thumbnail is done leaves only a finished future behind.
class ThumbnailResponse final : public QQuickImageResponse
{
public:
    ThumbnailResponse(const QString &id, const QSize &size)
    {
        // Connected before setFuture, so that a decode that ends at once is not missed.
        connect(&m_watcher, &QFutureWatcher<QImage>::finished, this, [this] {
            m_image = m_watcher.result();
            emit finished();
        });
        // The task captures copies and not this, because it may outlive the response.
        m_watcher.setFuture(
            QtConcurrent::run(blockingPool(), [id, size] { return ComposerThumbnails::render(id, size); }));
    }

    QQuickTextureFactory *textureFactory() const override
    {
        return QQuickTextureFactory::textureFactoryForImage(m_image);
    }
    QString errorString() const override
    {
        // A non-empty string is what marks the request as failed.
        return m_image.isNull() ? QStringLiteral("no picture for this attachment") : QString();
    }

private:
    QFutureWatcher<QImage> m_watcher;
    QImage m_image;
};

} // namespace

QString ComposerThumbnails::source(const ComposerAttachment &attachment)
{
    const QString base = QStringLiteral("image://") + kProviderName + QLatin1Char('/');
    if (!attachment.isFile())
        return base + QStringLiteral("d/") + attachment.id.toString(QUuid::WithoutBraces);
    // An empty address means the file has no picture to show.
    if (!ComposerAttachments::isImageType(attachment.mimeType))
        return {};
    // Encoding keeps characters such as # and ? in a path from being read as parts of the address;
    // the result is plain ASCII, so Latin-1 loses nothing.
    return base + QStringLiteral("f/") + QString::fromLatin1(QUrl::toPercentEncoding(attachment.filePath()));
}

QImage ComposerThumbnails::render(const ComposerAttachment::Payload &payload, const QSize &size)
{
    if (const auto *file = std::get_if<ComposerAttachment::File>(&payload)) {
        QImageReader reader(file->path);
        return readScaled(reader, size);
    }
    // QBuffer works on this array without owning it, so it is declared first and outlives the
    // buffer and the reader.
    QByteArray bytes = std::get<ComposerAttachment::Data>(payload).bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return readScaled(reader, size);
}

QImage ComposerThumbnails::render(const QString &providerId, const QSize &size)
{
    if (providerId.startsWith(QLatin1String("f/"))) {
        const QString path = QUrl::fromPercentEncoding(providerId.mid(2).toLatin1());
        return render(ComposerAttachment::Payload{ComposerAttachment::File{path}}, size);
    }
    if (providerId.startsWith(QLatin1String("d/"))) {
        const QUuid id = QUuid::fromString(providerId.mid(2));
        QByteArray bytes;
        {
            // Held only for the look-up: the copy shares its data, so decoding runs without
            // blocking others and survives a withdraw in the meantime.
            QMutexLocker lock(&offered().mutex);
            bytes = offered().images.value(id);
        }
        // An id never offered, or already withdrawn, ends here with a null image.
        if (bytes.isEmpty())
            return {};
        return render(ComposerAttachment::Payload{ComposerAttachment::Data{bytes}}, size);
    }
    return {};
}

void ComposerThumbnails::offer(const QUuid &id, const QByteArray &png)
{
    QMutexLocker lock(&offered().mutex);
    offered().images.insert(id, png);
}

void ComposerThumbnails::withdraw(const QUuid &id)
{
    QMutexLocker lock(&offered().mutex);
    offered().images.remove(id);
}

void ComposerThumbnails::install(QQmlEngine &engine)
{
    // The engine owns the provider it is given; the check makes repeated calls for one engine
    // harmless.
    if (!engine.imageProvider(kProviderName))
        engine.addImageProvider(kProviderName, new ComposerThumbnails);
}

QQuickImageResponse *ComposerThumbnails::requestImageResponse(const QString &id, const QSize &requestedSize)
{
    return new ThumbnailResponse(id, requestedSize);
}

} // namespace kelvane
