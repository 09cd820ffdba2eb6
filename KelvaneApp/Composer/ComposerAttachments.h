#pragma once

#include "Records/QueuedMessage.h"
#include "Session/ComposerAttachment.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtGui/QImage>

#include <QCoro/QCoroTask>

#include <optional>

class QMimeData;

namespace kelvane {

// Making composer attachments from picked files, a paste or a drop, and loading them for
// sending. The blocking halves are plain functions, safe on any thread; the tasks run them on
// the global thread pool and resume on the main thread.
namespace ComposerAttachments {

// Larger files are refused when picked and again when sent: every file is read whole.
inline constexpr qint64 kMaxFileBytes = 50 * 1024 * 1024;

struct Made
{
    QList<ComposerAttachment> attachments; // in the given order
    QStringList refusals;                  // one sentence per refused file, naming it
};

// Files as picked: every path must be a readable regular file (a link to one is followed) of at
// most maxBytes; folders, devices, sockets and pipes are refused.
[[nodiscard]] Made fromLocalFiles(const QStringList &paths, qint64 maxBytes = kMaxFileBytes);
// Pasted or dropped images, encoded as PNG: "pasted-image.png", then "pasted-image-<n>.png" for
// the n-th (counted from 1). An image that fails to encode is skipped but keeps its number.
[[nodiscard]] Made fromImages(const QList<QImage> &images);

// Only file URLs count; web links and other schemes are dropped.
[[nodiscard]] QStringList localFiles(const QList<QUrl> &urls);
[[nodiscard]] QStringList localFiles(const QMimeData &mime);

// A paste becomes attachments when it carries files, or else an image without any text.
[[nodiscard]] bool pasteHasAttachments(const QMimeData &mime);
// A drag is taken as attachments when it carries files or an image; its text plays no part.
[[nodiscard]] bool dragHasMedia(const QMimeData &mime);

// What a paste or drop gives: the files when there are any (an image beside them is ignored),
// else the image. The clipboard holds at most one image, so a copy of several images arrives
// as one.
struct MimeContent
{
    QStringList files;
    QList<QImage> images;

    [[nodiscard]] bool isEmpty() const { return files.isEmpty() && images.isEmpty(); }
};
[[nodiscard]] MimeContent contentOf(const QMimeData &mime);
[[nodiscard]] Made fromContent(const MimeContent &content, qint64 maxBytes = kMaxFileBytes);

[[nodiscard]] QCoro::Task<Made> make(MimeContent content, qint64 maxBytes = kMaxFileBytes);

struct Loaded
{
    QList<PendingAttachment> attachments;
    std::optional<QString> failure; // names the file that could not be read; then nothing is sent
};
// Reads each file whole, in order; stops at the first file that is missing, unreadable, not a
// regular file or over maxBytes.
[[nodiscard]] Loaded loadBlocking(const QList<ComposerAttachment> &attachments, qint64 maxBytes = kMaxFileBytes);
[[nodiscard]] QCoro::Task<Loaded> load(QList<ComposerAttachment> attachments, qint64 maxBytes = kMaxFileBytes);

// A queued message's attachment back in the composer: the file it was written to in the worktree.
[[nodiscard]] ComposerAttachment fromQueued(const QueuedAttachment &queued, const QString &worktreePath);

[[nodiscard]] QString mimeTypeForPath(const QString &path);
[[nodiscard]] bool isImageType(const QString &mimeType);

} // namespace ComposerAttachments
} // namespace kelvane
