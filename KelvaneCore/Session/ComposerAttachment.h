#pragma once

#include "Util/FileError.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUuid>

#include <variant>

namespace kelvane {

// A file picked, dropped or pasted in the composer and not written anywhere yet.
struct PendingAttachment final
{
    QString filename; // the name to store it under; any path in it is dropped
    QByteArray data;

    friend bool operator==(const PendingAttachment &, const PendingAttachment &) = default;
};

// A file or image attached in a composer before its message is sent: a reference to a file on
// disk (read only when sending) or the bytes of a pasted or dropped image, always PNG.
struct ComposerAttachment final
{
    struct File
    {
        QString path; // absolute
        friend bool operator==(const File &, const File &) = default;
    };
    struct Data
    {
        QByteArray bytes;
        friend bool operator==(const Data &, const Data &) = default;
    };
    using Payload = std::variant<File, Data>;

    QUuid id; // fresh for every attachment made: the same file picked twice gives two
    QString filename;
    Payload payload;
    QString mimeType; // chooses the thumbnail only; empty when none is known

    [[nodiscard]] bool isFile() const { return std::holds_alternative<File>(payload); }
    [[nodiscard]] QString filePath() const { return isFile() ? std::get<File>(payload).path : QString(); }

    friend bool operator==(const ComposerAttachment &, const ComposerAttachment &) = default;
};

// Attachments reach the agent as files in its worktree, listed by path in a block at the end of
// the message, so the agent opens them with its own tools. Stateless; safe on any thread.
namespace AttachmentMaterializer {

// Relative to the worktree's root.
inline constexpr QLatin1StringView kDirectory{".kelvane/attachments"};

// Writes every attachment, in order, as kDirectory/<8 lower-case hex>-<sanitized name> (a file of
// that name is replaced) and returns those relative paths. Nothing is created for an empty list.
// Throws FileError at the first failure; files written before it stay.
[[nodiscard]] QStringList materialize(const QList<PendingAttachment> &attachments, const QString &worktreeRoot);

// The message followed by the attached-files block; the message unchanged when there are no paths.
[[nodiscard]] QString augment(const QString &message, const QStringList &referencePaths);

struct SplitMessage
{
    QString text;
    QStringList attachmentPaths;

    friend bool operator==(const SplitMessage &, const SplitMessage &) = default;
};

// Takes the block off again. Anything that is not exactly such a block comes back unchanged with
// no paths; trailing blank lines of the text are dropped.
[[nodiscard]] SplitMessage split(const QString &augmentedMessage);

// The name the user picked, read back from a stored path (the 8-digit prefix removed).
[[nodiscard]] QString displayName(const QString &storedPath);

// Internal, visible for tests.
// The last path component with every scalar that is not a letter, mark, digit or one of
// "._-()[]" replaced by "_", at most the last 120 characters; "attachment" for nothing or dots.
[[nodiscard]] QString sanitizeFilename(const QString &name);
[[nodiscard]] QString referenceHeader(qsizetype count, bool hasMessage);

} // namespace AttachmentMaterializer
} // namespace kelvane
