#pragma once

#include "Base/Result.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kelvane {

// Where Kelvane keeps its files on Linux. Read from the environment on every call, so tests
// that point HOME and the XDG variables at a temporary folder see their own tree.
namespace SupportPaths {

[[nodiscard]] QString homeDirectory();           // $HOME, else the passwd entry
[[nodiscard]] QString dataDirectory();           // $XDG_DATA_HOME/Kelvane (~/.local/share/Kelvane)
[[nodiscard]] QString configDirectory();         // $XDG_CONFIG_HOME/Kelvane (~/.config/Kelvane)
[[nodiscard]] QString databasePath();            // <data>/kelvane.sqlite
[[nodiscard]] QString transcriptsDirectory();    // <data>/sessions

// $XDG_RUNTIME_DIR when it is usable: an absolute path to a folder (not a link) of this user
// that nobody else may enter; empty otherwise (su and sudo sessions, consoles without a login
// manager have none, and a name in a shared folder could be anybody's).
[[nodiscard]] QString runtimeDirectory();

// A private folder for sockets: $XDG_RUNTIME_DIR/kelvane when that is usable, else <data>/run.
// Created with mode 0700; refused (absent, with the reason) when it exists but belongs to
// another user or is open to others, so nobody else can plant a socket there.
[[nodiscard]] Result<QString> socketDirectory();

// Creates the folder and the parents it lacks, each 0700 from the start; folders that exist are
// left as they are. The reason on failure.
[[nodiscard]] Result<> makePrivatePath(const QString &path);

// Creates a folder (as makePrivatePath) and makes it 0700 and ours; the reason otherwise.
[[nodiscard]] Result<> ensurePrivateDirectory(const QString &path);

// Creates the file empty with mode 0600 when it does not exist yet; an existing one is left.
[[nodiscard]] Result<> ensurePrivateFile(const QString &path);

// Takes every permission of group and others from the folders and files under root (root
// included) that belong to this user; symbolic links are not followed, nor other file systems
// mounted below. The kept folders and what they hold are left as they are (their private
// parent closes them to others already). What went wrong is logged, and the walk goes on.
void restrictTree(const QString &root, const QStringList &kept = {});

} // namespace SupportPaths
} // namespace kelvane
