#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

namespace kelvane {

// One level of a folder for the file explorer, read away from the main thread.
namespace FileListing {

struct Entry
{
    QString path;
    QString name;
    bool isDirectory = false;
    friend bool operator==(const Entry &, const Entry &) = default;
};

// The folder's entries but ".git": folders first, then files, each by name without regard to
// case under the user's locale; equal names keep the listing's order. An unreadable or missing
// folder lists nothing. An entry whose kind cannot be read counts as a file. With a root (the
// worktree), a link opens as a folder only when it leads to one inside the root: the explorer
// never lists this computer's folders through a link the agent made.
[[nodiscard]] QList<Entry> list(const QString &folder, const QString &root = {});

// The symbol of a file by its extension.
[[nodiscard]] QString icon(const QString &fileName);

} // namespace FileListing

} // namespace kelvane
