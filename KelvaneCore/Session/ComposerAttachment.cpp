/*
 * Turns files attached in a composer into files below the worktree, and a message into one that
 * lists them, then reads both back. On sending, materialize() writes the bytes and returns
 * relative paths, which augment() puts in a block after the text. split() finds that block again
 * from the end, and displayName() takes the prefix off a stored name. Both directions share
 * directoryPrefix(), referenceHeader() and the "- " line start, so changing one of them stops
 * split() from recognising blocks in messages made before.
 */
#include "ComposerAttachment.h"

#include "Base/TextRules.h"
#include "Util/ContainedFile.h"
#include "Util/FilePaths.h"

#include <QtCore/QDir>
#include <QtCore/QUuid>

#include <cerrno>

namespace kelvane::AttachmentMaterializer {

namespace {

constexpr qsizetype kMaxNameLength = 120;
constexpr qsizetype kPrefixLength = 8;
// The file system's limit on a name, in bytes, less the prefix and its hyphen.
constexpr qsizetype kMaxNameBytes = 255 - kPrefixLength - 1;
constexpr QStringView kPathLinePrefix = u"- ";
constexpr QStringView kAllowedPunctuation = u"._-()[]";

bool isKept(char32_t codePoint)
{
    // The range test must come before the narrowing to 16 bits: U+E002E would otherwise become
    // 0x2E and pass as a full stop.
    return QChar::isLetterOrNumber(codePoint) || QChar::isMark(codePoint)
        || (codePoint < 0x80 && kAllowedPunctuation.contains(QChar(char16_t(codePoint))));
}

bool isHexDigit(const QString &grapheme)
{
    if (grapheme.size() != 1)
        return false;
    const char16_t c = grapheme.at(0).unicode();
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

QString directoryPrefix()
{
    return kDirectory + QLatin1Char('/');
}

} // namespace

QString sanitizeFilename(const QString &name)
{
    std::u32string scalars = TextRules::codePoints(FilePaths::lastComponent(name));
    for (char32_t &c : scalars) {
        if (!isKept(c))
            c = U'_';
    }
    QString result = TextRules::fromCodePoints(scalars);
    // A name of dots alone has as many dots as characters, so ".." becomes "attachment" while
    // ".env" stays.
    if (result.isEmpty() || result.count(QLatin1Char('.')) == result.size())
        return QStringLiteral("attachment");
    // size() counts UTF-16 units and is never below the number of graphemes, so short names skip
    // the slower count. The byte limit can cut further: 120 letters of three bytes are 360 bytes,
    // and graphemes leave from the front until 82 remain, 246 bytes.
    if (result.size() > kMaxNameLength && TextRules::graphemeCount(result) > kMaxNameLength)
        result = TextRules::graphemeSuffix(result, kMaxNameLength);
    // Also within the file system's limit, cut between graphemes; the end with the extension stays.
    for (qsizetype count = TextRules::graphemeCount(result); result.toUtf8().size() > kMaxNameBytes;)
        result = TextRules::graphemeSuffix(result, --count);
    return result;
}

QString referenceHeader(qsizetype count, bool hasMessage)
{
    // Zero takes the plural like every count above one, so split() knows all the wordings from the
    // counts 1 and 2.
    const bool one = count == 1;
    if (hasMessage)
        return one ? QStringLiteral("Attached file (in the working tree):")
                   : QStringLiteral("Attached files (in the working tree):");
    return QStringLiteral("Please take a look at the attached ") + (one ? QStringLiteral("file") : QStringLiteral("files"))
        + QStringLiteral(" (in the working tree):");
}

QStringList materialize(const QList<PendingAttachment> &attachments, const QString &worktreeRoot)
{
    QStringList paths;
    if (attachments.isEmpty())
        return paths;
    // The agent writes the worktree: a link it put on the way must not send the files elsewhere.
    const QString folder = FilePaths::appendingComponent(worktreeRoot, kDirectory);
    if (const Result<> made = ContainedFile::makeFolders(worktreeRoot, folder); !made)
        throw FileError(FileError::Kind::System, folder,
                        QStringLiteral("Cannot create the folder %1: %2").arg(folder, made.error()), EIO);
    for (const PendingAttachment &attachment : attachments) {
        // The first eight characters of a UUID's text are hex digits, ahead of its first hyphen.
        // They keep two attachments of the same name apart.
        const QString stored = QUuid::createUuid().toString(QUuid::WithoutBraces).left(kPrefixLength).toLower()
            + QLatin1Char('-') + sanitizeFilename(attachment.filename);
        const QString target = FilePaths::appendingComponent(folder, stored);
        const Result<ContainedFile::Entry> written = ContainedFile::write(worktreeRoot, target, attachment.data, 0644);
        if (!written)
            throw FileError(FileError::Kind::System, target, written.error(), EIO);
        paths.append(directoryPrefix() + stored);
    }
    return paths;
}

QString augment(const QString &message, const QStringList &referencePaths)
{
    if (referencePaths.isEmpty())
        return message;
    const bool hasMessage = !message.isEmpty();
    // "Fix it" with one path gives that text, a blank line, the singular header and one path line;
    // without text the header comes first.
    QString result = hasMessage ? message + QStringLiteral("\n\n") : QString();
    result += referenceHeader(referencePaths.size(), hasMessage);
    for (const QString &path : referencePaths)
        result += QLatin1Char('\n') + kPathLinePrefix.toString() + path;
    return result;
}

SplitMessage split(const QString &augmentedMessage)
{
    const SplitMessage unchanged{augmentedMessage, {}};
    const QStringList lines = augmentedMessage.split(QLatin1Char('\n'));
    const QString folder = directoryPrefix();

    // Counts back over the path lines that end the message. A list item of the user's own stops
    // it, unless it begins with the attachments folder.
    qsizetype firstPathLine = lines.size();
    while (firstPathLine > 0) {
        const QString &line = lines.at(firstPathLine - 1);
        if (!line.startsWith(kPathLinePrefix) || !QStringView(line).mid(kPathLinePrefix.size()).startsWith(folder))
            break;
        --firstPathLine;
    }
    if (firstPathLine == lines.size() || firstPathLine == 0)
        return unchanged;

    const QString &header = lines.at(firstPathLine - 1);
    // The wording is not matched to the number of paths: a plural header over one path is
    // accepted.
    const bool isHeader = header == referenceHeader(1, true) || header == referenceHeader(2, true)
        || header == referenceHeader(1, false) || header == referenceHeader(2, false);
    if (!isHeader)
        return unchanged;

    SplitMessage result;
    for (qsizetype i = firstPathLine; i < lines.size(); ++i)
        result.attachmentPaths.append(lines.at(i).mid(kPathLinePrefix.size()));
    // Starting at the header's index leaves the header out; the loop then drops the blank line
    // augment() added. A message of attachments alone ends at 0 and gives empty text.
    qsizetype textEnd = firstPathLine - 1;
    while (textEnd > 0 && TextRules::trimmedWhiteSpace(lines.at(textEnd - 1)).isEmpty())
        --textEnd;
    result.text = lines.mid(0, textEnd).join(QLatin1Char('\n'));
    return result;
}

QString displayName(const QString &storedPath)
{
    const QString name = FilePaths::lastComponent(storedPath);
    const QStringList characters = TextRules::graphemes(name);
    // Something must follow the hyphen: "1a2b3c4d-" has nine characters and comes back whole.
    if (characters.size() <= kPrefixLength + 1 || characters.at(kPrefixLength) != QLatin1String("-"))
        return name;
    for (qsizetype i = 0; i < kPrefixLength; ++i) {
        if (!isHexDigit(characters.at(i)))
            return name;
    }
    // The nine graphemes checked are one UTF-16 unit each, so mid() may count units:
    // "1a2b3c4d-a.png" gives "a.png".
    return name.mid(kPrefixLength + 1);
}

} // namespace kelvane::AttachmentMaterializer
