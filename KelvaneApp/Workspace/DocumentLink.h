#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace kelvane {

// Where a link in a Markdown file of the worktree leads. Web pages go to the desktop's browser;
// a path leads to a file of the worktree, which the editor shows as text and never hands to the
// desktop (a file opened there could run). Anything else leads nowhere.
struct DocumentLink final
{
    enum class Kind { none, web, file };
    Kind kind = Kind::none;
    QUrl url;     // web
    QString path; // file: absolute, `..` folded, links not yet resolved

    // The link `href` of the document at `documentPath` in the worktree at `root`. Relative
    // paths start at the document's folder, paths starting with "/" at the worktree's top (as
    // code hosts read them); a query or fragment is dropped. Only the form decides: whether the
    // file lies inside the worktree is isInside's to say.
    [[nodiscard]] static DocumentLink resolve(const QString &href, const QString &documentPath, const QString &root);

    // The path names a regular file whose real path (every link resolved) lies inside the real
    // worktree. It touches the disk: not on the main thread.
    [[nodiscard]] static bool isInside(const QString &path, const QString &root);
};

} // namespace kelvane
