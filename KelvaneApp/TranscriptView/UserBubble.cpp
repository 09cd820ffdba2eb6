/*
 * Builds the data a user message's bubble is drawn from. The factory turns each stored attachment
 * path into a record with its name, type and, if it passes the containment check, its resolved
 * file; toVariant then flattens text and records into a map. File existence is read from disk when
 * the record is made and is not refreshed afterwards.
 */
#include "UserBubble.h"

#include "Base/TextRules.h"
#include "Session/ComposerAttachment.h"
#include "Util/FilePaths.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMimeDatabase>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>

namespace kelvane {

namespace {

bool isLineBreak(char32_t c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

} // namespace

bool UserBubble::isLong(const QString &text)
{
    // One pass over the grapheme clusters: CR LF is a single cluster, so it counts once.
    qsizetype characters = 0;
    qsizetype breaks = 0;
    for (const QString &cluster : TextRules::graphemes(text)) {
        ++characters;
        // Characters outside the basic plane take two UTF-16 units and are put together first.
        // Only the cluster's first code point is tested, which is enough for CR LF because CR
        // itself is a break.
        const char32_t first = cluster.at(0).isHighSurrogate() && cluster.size() > 1
                                   ? QChar::surrogateToUcs4(cluster.at(0), cluster.at(1))
                                   : char32_t(cluster.at(0).unicode());
        if (isLineBreak(first))
            ++breaks;
        // Stops at the 701st character or the 12th break, so a huge message is not counted to its
        // end.
        if (characters > kMaxCharacters || breaks > kMaxLineBreaks)
            return true;
    }
    return false;
}

std::optional<QString> UserBubble::containedPath(const QString &relativePath, const QString &worktreeRoot)
{
    if (worktreeRoot.isEmpty() || relativePath.isEmpty())
        return std::nullopt;
    // The folder is taken as it should be, not resolved: an attachments folder that is itself a
    // link elsewhere holds nothing we show.
    const QString root = FilePaths::resolvingSymlinks(worktreeRoot);
    const QString folder = FilePaths::appendingComponent(root, QString(AttachmentMaterializer::kDirectory)) + u'/';
    // Links are resolved before the prefix test, so a link inside the folder that leads out of it
    // is refused.
    const QString resolved = FilePaths::resolvingSymlinks(FilePaths::appendingComponent(root, relativePath));
    // The folder ends in a slash, so a sibling whose name merely begins the same does not match.
    // Equal sizes mean that nothing follows the slash, hence no file is named.
    if (!resolved.startsWith(folder) || resolved.size() == folder.size())
        return std::nullopt;
    return resolved;
}

UserBubble::Attachment UserBubble::attachment(const QString &relativePath, const std::optional<QString> &worktreeRoot)
{
    Attachment a;
    a.relativePath = relativePath;
    a.displayName = AttachmentMaterializer::displayName(relativePath);
    // Only the last dot counts: "notes.tar.gz" gives "gz".
    const qsizetype dot = a.displayName.lastIndexOf(u'.');
    a.extension = dot < 0 ? QString() : a.displayName.mid(dot + 1);
    if (worktreeRoot)
        a.filePath = containedPath(relativePath, *worktreeRoot);
    a.fileExists = a.filePath && QFileInfo(*a.filePath).isFile();

    // The type by the extension alone, as the name promises it.
    QMimeType type;
    if (!a.extension.isEmpty()) {
        static const QMimeDatabase database;
        // A made-up name carries the extension, and MatchExtension keeps the file's content out of
        // the decision, so a missing file still gets its type.
        type = database.mimeTypeForFile(QStringLiteral("attachment.") + a.extension, QMimeDatabase::MatchExtension);
        // The default type means the extension is unknown. Clearing it makes the label fall back
        // to the extension, such as "XYZ file".
        if (type.isDefault())
            type = {};
    }
    const QStringList ancestors = type.isValid() ? type.allAncestors() : QStringList();
    // A type also counts as an image when one of its ancestors is one, whatever its own name.
    a.isImage = type.isValid()
        && (type.name().startsWith(QLatin1String("image/"))
            || std::any_of(ancestors.cbegin(), ancestors.cend(),
                           [](const QString &p) { return p.startsWith(QLatin1String("image/")); }));
    if (type.isValid() && !type.comment().isEmpty())
        a.typeLabel = type.comment();
    else if (!a.extension.isEmpty())
        a.typeLabel = a.extension.toUpper() + QStringLiteral(" file");
    else
        a.typeLabel = QStringLiteral("File");
    a.iconName = type.isValid() ? type.iconName() : QStringLiteral("application-octet-stream");
    return a;
}

QSizeF UserBubble::thumbnailSize(QSizeF imageSize)
{
    const qreal w = imageSize.width();
    const qreal h = imageSize.height();
    // Written as a negated test so that NaN is caught along with zero and negative sizes.
    if (!(w > 0 && h > 0))
        return {260, 200};
    // The smallest factor wins: 1040 by 400 gives 0.25, 0.5 and 1, so the result is 260 by 100.
    // The 1 keeps small images at their own size.
    const qreal s = std::min({260 / w, 200 / h, qreal(1)});
    return {w * s, h * s};
}

UserBubble UserBubble::of(const QString &text, const QStringList &attachmentPaths,
                          const std::optional<QString> &worktreeRoot)
{
    UserBubble bubble;
    bubble.text = text;
    for (const QString &path : attachmentPaths)
        bubble.attachments.append(attachment(path, worktreeRoot));
    return bubble;
}

QVariantMap UserBubble::toVariant() const
{
    QVariantList list;
    for (const Attachment &a : attachments) {
        // fileExists is true only with a filePath, which makes the dereference below valid.
        const bool showsThumbnail = a.isImage && a.fileExists;
        list.append(QVariantMap{
            {QStringLiteral("relativePath"), a.relativePath},
            {QStringLiteral("displayName"), a.displayName},
            {QStringLiteral("typeLabel"), a.typeLabel},
            {QStringLiteral("iconName"), a.iconName},
            {QStringLiteral("fileExists"), a.fileExists},
            {QStringLiteral("isImage"), a.isImage},
            {QStringLiteral("thumbnailSource"),
             showsThumbnail ? QUrl::fromLocalFile(*a.filePath).toString() : QString()},
            {QStringLiteral("help"), a.fileExists ? QStringLiteral("Open ") + a.displayName : a.displayName},
        });
    }
    return {
        {QStringLiteral("text"), text},
        {QStringLiteral("isLong"), isLong(text)},
        {QStringLiteral("attachments"), list},
    };
}

} // namespace kelvane
