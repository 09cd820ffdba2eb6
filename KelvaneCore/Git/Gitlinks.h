#pragma once

#include "Git/GitLocation.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayList>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace kelvane {

class GitRunner;

// The submodule paths (gitlinks, mode 160000) of a checkout: the paths git enters on a plain
// "git status" or "git diff" there, and no others. A path is the bytes git records ("/"-
// separated, from the checkout's top), never decoded: a name need not be UTF-8.
namespace Gitlinks {

// The gitlink paths of "git ls-tree -r -z" or "git ls-files -s -z" output.
[[nodiscard]] QSet<QByteArray> inListing(const QByteArray &listing);
// The same with the commit each records.
[[nodiscard]] QHash<QByteArray, QByteArray> commitsInListing(const QByteArray &listing);
// The paths whose new mode in "git diff-tree -r -z --no-renames" (or "diff-index -z", "log -z
// --raw") output is a gitlink: added, or pointed elsewhere.
[[nodiscard]] QByteArrayList addedOrChanged(const QByteArray &changes);

// What is read: the gitlinks commit records (none when commit is empty, and an unborn HEAD
// reads as none when the index is read too) and those an index holds: the checkout's own
// (index empty) or the file named; no index with std::nullopt.
struct Sources final
{
    QString commit = QStringLiteral("HEAD");
    std::optional<QString> index = QString();
};

// The one reader: git run as the runner runs it (no hooks, filters or fsmonitor), the listings
// parsed on the blocking pool; nullopt when git cannot read what was asked.
[[nodiscard]] QCoro::Task<std::optional<QSet<QByteArray>>> read(const GitRunner &git, const GitLocation &checkout,
                                                                 const Sources &sources = {});
// HEAD's and the checkout's own index, for work already on the blocking pool: the same, run on
// the calling thread.
[[nodiscard]] std::optional<QSet<QByteArray>> ofCheckout(const GitLocation &checkout);

// Whether the path is UTF-8 throughout, so that text (a mount's path, a JSON string) can carry it.
[[nodiscard]] bool decodes(const QByteArray &path);
// The path for text: UTF-8 decoded, each byte that is not shown as "\xNN".
[[nodiscard]] QString shown(const QByteArray &path);
[[nodiscard]] QStringList shown(const QByteArrayList &paths);

} // namespace Gitlinks
} // namespace kelvane
