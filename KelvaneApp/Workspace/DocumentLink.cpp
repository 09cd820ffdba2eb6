/*
 * Decides from a link's form where it leads and, as a separate step that reads the disk, whether a
 * path is a file inside the worktree.
 */
#include "DocumentLink.h"

#include "TranscriptView/MarkdownText.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace kelvane {

DocumentLink DocumentLink::resolve(const QString &href, const QString &documentPath, const QString &root)
{
    const QUrl url(href, QUrl::StrictMode);
    switch (MarkdownText::linkKind(href)) {
    case MarkdownText::LinkKind::web: return {Kind::web, url, {}};
    case MarkdownText::LinkKind::local: break;
    case MarkdownText::LinkKind::mail:
    case MarkdownText::LinkKind::none: return {};
    }
    if (root.isEmpty() || documentPath.isEmpty())
        return {};
    QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty() || path.contains(QChar(0)))
        return {};
    // With root /w and document /w/docs/a.md, "b.md" becomes /w/docs/b.md, while "/b.md" becomes
    // /w//b.md, which cleanPath folds to /w/b.md.
    if (url.scheme().isEmpty())
        path = (path.startsWith(QLatin1Char('/')) ? root : QFileInfo(documentPath).absolutePath()) + QLatin1Char('/') + path;
    return {Kind::file, {}, QDir::cleanPath(path)};
}

bool DocumentLink::isInside(const QString &path, const QString &root)
{
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    const QFileInfo file(path);
    const QString real = file.canonicalFilePath();
    if (realRoot.isEmpty() || real.isEmpty() || !QFileInfo(real).isFile())
        return false;
    // The closing slash keeps a sibling folder out: /w2/a starts with /w but not with /w/.
    return real.startsWith(realRoot.endsWith(QLatin1Char('/')) ? realRoot : realRoot + QLatin1Char('/'));
}

} // namespace kelvane
