/*
 * Turns picked paths, pasted or dropped MIME data and images into composer attachments, and later
 * reads those attachments into bytes for sending. On the way in, contentOf reduces MIME data to
 * files or an image, and make runs fromContent on the blocking pool. On the way out, load runs
 * loadBlocking on the same pool. Both directions share the refusal check, so a path accepted when
 * picked is tested again when sent. Problems come back as sentences in the result.
 */
#include "ComposerAttachments.h"

#include "Async/BlockingPool.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QMimeDatabase>
#include <QtCore/QUuid>

#include <QCoro/QCoroFuture>

namespace kelvane::ComposerAttachments {

namespace {

// Whole mebibytes are shown as such and other limits in exact bytes, so nothing is rounded:
// 52428800 gives "50 MiB", 1500000 gives "1500000 bytes".
QString limitText(qint64 maxBytes)
{
    if (maxBytes % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(maxBytes / (1024 * 1024));
    return QStringLiteral("%1 bytes").arg(maxBytes);
}

// Why this path cannot be attached, or nothing.
std::optional<QString> refusal(const QFileInfo &info, qint64 maxBytes)
{
    const QString name = info.fileName();
    // The order picks the message: a folder is no regular file either, so it has to be caught
    // before the isFile test to get its own advice. A link whose target is gone counts as not
    // existing.
    if (!info.exists())
        return QStringLiteral("%1 does not exist").arg(name);
    if (info.isDir())
        return QStringLiteral("%1 is a folder; attach the files in it instead").arg(name);
    if (!info.isFile())
        return QStringLiteral("%1 is not a regular file").arg(name);
    if (info.size() > maxBytes)
        return QStringLiteral("%1 is larger than %2").arg(name, limitText(maxBytes));
    if (!info.isReadable())
        return QStringLiteral("%1 cannot be read: permission denied").arg(name);
    return std::nullopt;
}

// An empty result stands for failure, for a null image as well as a failed save; fromImages relies
// on that to report a refusal.
QByteArray encodePng(const QImage &image)
{
    if (image.isNull())
        return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return {};
    return bytes;
}

} // namespace

QString mimeTypeForPath(const QString &path)
{
    static const QMimeDatabase database;
    // Matching by extension does not open the file, so a type is found even for one that has since
    // been deleted.
    const QMimeType type = database.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    return type.isDefault() ? QString() : type.name();
}

bool isImageType(const QString &mimeType)
{
    return mimeType.startsWith(QLatin1String("image/"));
}

Made fromLocalFiles(const QStringList &paths, qint64 maxBytes)
{
    Made made;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (const std::optional<QString> why = refusal(info, maxBytes)) {
            made.refusals << *why;
            continue;
        }
        // The absolute path is stored because the file is read much later, by loadBlocking, when
        // the working directory may be another.
        made.attachments << ComposerAttachment{QUuid::createUuid(), info.fileName(),
                                               ComposerAttachment::File{info.absoluteFilePath()},
                                               mimeTypeForPath(path)};
    }
    return made;
}

Made fromImages(const QList<QImage> &images)
{
    Made made;
    for (qsizetype i = 0; i < images.size(); ++i) {
        const QString name = i == 0 ? QStringLiteral("pasted-image.png") : QStringLiteral("pasted-image-%1.png").arg(i + 1);
        QByteArray png = encodePng(images[i]);
        if (png.isEmpty()) {
            made.refusals << QStringLiteral("%1 could not be encoded as PNG").arg(name);
            continue;
        }
        made.attachments << ComposerAttachment{QUuid::createUuid(), name, ComposerAttachment::Data{std::move(png)},
                                               QStringLiteral("image/png")};
    }
    return made;
}

QStringList localFiles(const QList<QUrl> &urls)
{
    QStringList paths;
    for (const QUrl &url : urls) {
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << url.toLocalFile();
    }
    return paths;
}

QStringList localFiles(const QMimeData &mime)
{
    return mime.hasUrls() ? localFiles(mime.urls()) : QStringList();
}

bool pasteHasAttachments(const QMimeData &mime)
{
    if (!localFiles(mime).isEmpty())
        return true;
    if (mime.hasText() && !mime.text().isEmpty())
        return false;
    return mime.hasImage();
}

bool dragHasMedia(const QMimeData &mime)
{
    return !localFiles(mime).isEmpty() || mime.hasImage();
}

MimeContent contentOf(const QMimeData &mime)
{
    MimeContent content;
    content.files = localFiles(mime);
    if (!content.files.isEmpty())
        return content;
    // The cast gives a null image when the data cannot be converted. The list then counts as
    // non-empty although it holds no picture; fromImages turns such an entry into a refusal.
    if (mime.hasImage())
        content.images << qvariant_cast<QImage>(mime.imageData());
    return content;
}

Made fromContent(const MimeContent &content, qint64 maxBytes)
{
    return content.files.isEmpty() ? fromImages(content.images) : fromLocalFiles(content.files, maxBytes);
}

QCoro::Task<Made> make(MimeContent content, qint64 maxBytes)
{
    // A stat of a network mount or a PNG encode of a screenshot takes long enough to stall
    // the window.
    QFuture<Made> making = QtConcurrent::run(
        blockingPool(), [content = std::move(content), maxBytes] { return fromContent(content, maxBytes); });
    Made made = co_await making;
    co_return made;
}

// All or nothing: each failure clears what was gathered so far, so the caller gets either the full
// list in order or a failure without attachments. With three files and the second missing, the
// third is not looked at.
Loaded loadBlocking(const QList<ComposerAttachment> &attachments, qint64 maxBytes)
{
    Loaded loaded;
    for (const ComposerAttachment &attachment : attachments) {
        if (const auto *data = std::get_if<ComposerAttachment::Data>(&attachment.payload)) {
            loaded.attachments << PendingAttachment{attachment.filename, data->bytes};
            continue;
        }
        const QString path = attachment.filePath();
        // Checked before opening: opening a pipe would block until something writes to it.
        if (const std::optional<QString> why = refusal(QFileInfo(path), maxBytes)) {
            loaded.failure = *why;
            loaded.attachments.clear();
            return loaded;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            loaded.failure = QStringLiteral("%1 cannot be read: %2").arg(attachment.filename, file.errorString());
            loaded.attachments.clear();
            return loaded;
        }
        // The file may have grown since it was looked at.
        QByteArray bytes = file.read(maxBytes + 1);
        // A read that fails part way can still return bytes, so the error state is checked before
        // they are taken for the whole file.
        if (file.error() != QFileDevice::NoError) {
            loaded.failure = QStringLiteral("%1 cannot be read: %2").arg(attachment.filename, file.errorString());
            loaded.attachments.clear();
            return loaded;
        }
        // The read asked for one byte beyond the limit: with maxBytes 10, a result of 11 bytes
        // proves the file too large without reading the rest.
        if (bytes.size() > maxBytes) {
            loaded.failure = QStringLiteral("%1 is larger than %2").arg(attachment.filename, limitText(maxBytes));
            loaded.attachments.clear();
            return loaded;
        }
        loaded.attachments << PendingAttachment{attachment.filename, std::move(bytes)};
    }
    return loaded;
}

QCoro::Task<Loaded> load(QList<ComposerAttachment> attachments, qint64 maxBytes)
{
    QFuture<Loaded> loading = QtConcurrent::run(blockingPool(), [attachments = std::move(attachments), maxBytes] {
        return loadBlocking(attachments, maxBytes);
    });
    Loaded loaded = co_await loading;
    co_return loaded;
}

// Each call makes a new id, so two results for the same queued file differ in it. Whether the file
// still exists shows when it is loaded.
ComposerAttachment fromQueued(const QueuedAttachment &queued, const QString &worktreePath)
{
    const QString path = QDir(worktreePath).filePath(queued.relativePath);
    return ComposerAttachment{QUuid::createUuid(), queued.filename, ComposerAttachment::File{path},
                              mimeTypeForPath(path)};
}

} // namespace ComposerAttachments
