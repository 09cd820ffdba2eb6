#pragma once

#include <QtCore/QList>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>

namespace kelvane {

// A message the user sent, as its bubble draws it: the text (collapsed to twelve lines when
// long) and the attached files above it as thumbnails or file cards.
struct UserBubble final
{
    static constexpr qsizetype kMaxCharacters = 700;
    static constexpr qsizetype kMaxLineBreaks = 11;
    static constexpr int kCollapsedLines = 12;

    // One attached file. Its stored path comes from the message text, which anyone can write, so
    // it counts only when it resolves (links followed) to a file inside the worktree's
    // attachments folder; anything else is shown as missing and never opened.
    struct Attachment final
    {
        QString relativePath;
        QString displayName;
        QString extension; // after the display name's last dot; empty without one
        std::optional<QString> filePath; // resolved and inside the attachments folder
        bool fileExists = false;         // filePath names an existing file
        bool isImage = false;
        QString typeLabel;
        QString iconName; // the freedesktop icon name of its type

        friend bool operator==(const Attachment &, const Attachment &) = default;
    };

    QString text;
    QList<Attachment> attachments;

    // More than 700 user-perceived characters, or more than 11 line breaks (CR LF counts once;
    // U+000A to U+000D, U+0085, U+2028 and U+2029 count).
    [[nodiscard]] static bool isLong(const QString &text);
    [[nodiscard]] static Attachment attachment(const QString &relativePath, const std::optional<QString> &worktreeRoot);
    // The resolved file a stored path names, when it lies inside the worktree's attachments folder.
    [[nodiscard]] static std::optional<QString> containedPath(const QString &relativePath, const QString &worktreeRoot);
    // Fits within 260 by 200 keeping the aspect ratio, never enlarged; 260 by 200 for no size.
    [[nodiscard]] static QSizeF thumbnailSize(QSizeF imageSize);

    [[nodiscard]] static UserBubble of(const QString &text, const QStringList &attachmentPaths,
                                       const std::optional<QString> &worktreeRoot);
    [[nodiscard]] QVariantMap toVariant() const;
};

} // namespace kelvane
