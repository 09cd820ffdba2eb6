/*
 * Splits container image references into host, repository and tag, and maps whole references to
 * folder names and back. The key functions work on the raw text and do not go through parse(), so
 * a reference without a tag and the same one with ":latest" get different keys. decode() relies on
 * encode() to check its result, so a change to the escaping must be made in both.
 */
#include "ImageReference.h"

#include "Sandbox/ContainerManager.h"

namespace kelvane {

ImageReference ImageReference::parse(const QString &reference)
{
    // The first slash ends the host, so a port's colon stays out of the tag search:
    // "localhost:5000/a/b:1" gives "localhost:5000", "a/b" and "1".
    const qsizetype slash = reference.indexOf(QLatin1Char('/'));
    if (slash < 0)
        throw ContainerError::imagePullFailed(QStringLiteral("malformed image reference: ") + reference);
    ImageReference parts;
    parts.host = reference.left(slash);
    QString rest = reference.mid(slash + 1);
    // Looked for before the colon, since a digest has a colon of its own.
    const qsizetype at = rest.indexOf(QLatin1Char('@'));
    if (at >= 0) {
        parts.repo = rest.left(at);
        parts.tag = rest.mid(at + 1);
    } else if (const qsizetype colon = rest.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        parts.repo = rest.left(colon);
        parts.tag = rest.mid(colon + 1);
    } else {
        parts.repo = rest;
    }
    if (parts.tag.isEmpty())
        parts.tag = QStringLiteral("latest");
    return parts;
}

namespace ImageCacheKey {

namespace {

bool keptAsIs(char c)
{
    // "_" is missing here on purpose: it is escaped as "_5F", so in a key it can only start an
    // escape.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

int hexValue(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
        return c.unicode() - 'A' + 10;
    return -1;
}

} // namespace

QString encode(const QString &reference)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = reference.toUtf8();
    QString key;
    key.reserve(utf8.size() + 8);
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        if (keptAsIs(c) && !(i == 0 && c == '.')) {
            key += QLatin1Char(c);
        } else {
            // Where char is signed, a byte from 0x80 up would give a negative index into kHex.
            const auto byte = static_cast<unsigned char>(c);
            key += QLatin1Char('_');
            key += QLatin1Char(kHex[byte >> 4]);
            key += QLatin1Char(kHex[byte & 0xF]);
        }
    }
    return key;
}

std::optional<QString> decode(const QString &key)
{
    QByteArray utf8;
    for (qsizetype i = 0; i < key.size(); ++i) {
        const QChar c = key.at(i);
        if (c == QLatin1Char('_')) {
            if (i + 2 >= key.size())
                return std::nullopt;
            const int high = hexValue(key.at(i + 1));
            const int low = hexValue(key.at(i + 2));
            if (high < 0 || low < 0)
                return std::nullopt;
            utf8 += char(high * 16 + low);
            i += 2;
        } else if (c.unicode() < 0x80 && keptAsIs(char(c.unicode())) && !(i == 0 && c == QLatin1Char('.'))) {
            // The range test comes before the narrowing: U+0161 cut to a char would pass as "a".
            utf8 += char(c.unicode());
        } else {
            return std::nullopt;
        }
    }
    // Malformed UTF-8 turns into replacement characters here, and "_61" into "a"; neither encodes
    // back to the key.
    const QString reference = QString::fromUtf8(utf8);
    // Only the one spelling encode() gives counts, so a key decodes to one reference and back.
    if (encode(reference) != key)
        return std::nullopt;
    return reference;
}

} // namespace ImageCacheKey

QString untaggedReference(const QString &reference)
{
    // In "h:5000/app" the colon is at 1 and the slash at 6, so the text is returned whole.
    const qsizetype colon = reference.lastIndexOf(QLatin1Char(':'));
    if (colon < 0 || reference.lastIndexOf(QLatin1Char('/')) > colon)
        return reference;
    return reference.left(colon);
}

} // namespace kelvane
