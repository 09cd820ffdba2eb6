#include "Git/Gitlinks.h"

#include "Git/GitRunner.h"

#include <QtCore/QStringList>

namespace kelvane::Gitlinks {

QSet<QString> inListing(const QByteArray &listing)
{
    // "<mode> <type> <object>\t<path>" or "<mode> <object> <stage>\t<path>", each ended by a NUL.
    QSet<QString> paths;
    for (const QByteArray &entry : listing.split('\0')) {
        const qsizetype tab = entry.indexOf('\t');
        if (tab > 0 && entry.startsWith("160000 "))
            paths.insert(QString::fromUtf8(entry.mid(tab + 1)));
    }
    return paths;
}

std::optional<QSet<QString>> ofCheckout(const GitLocation &checkout)
{
    const GitRunner git(QStringLiteral("git"));
    const GitCommandResult index =
        git.runBlocking({QStringLiteral("ls-files"), QStringLiteral("-s"), QStringLiteral("-z")}, checkout);
    if (!index.ok())
        return std::nullopt;
    QSet<QString> paths = inListing(index.stdoutText.toUtf8());
    // An unborn branch has no commit to read: its index is all there is.
    const GitCommandResult head =
        git.runBlocking({QStringLiteral("ls-tree"), QStringLiteral("-r"), QStringLiteral("-z"),
                         QStringLiteral("--full-tree"), QStringLiteral("HEAD")},
                        checkout);
    if (head.ok())
        paths.unite(inListing(head.stdoutText.toUtf8()));
    return paths;
}

} // namespace kelvane::Gitlinks
