#pragma once

#include "Base/Result.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <sys/types.h>

namespace kelvane {

// Files below a folder a sandboxed agent can write (a worktree, an agent home), read and written
// without following a link the agent may have put anywhere on the way: every folder below the
// root is opened with O_NOFOLLOW, and so is the file itself. A write goes to a temporary file in
// the same folder and is renamed into place, which replaces a link at the name instead of
// writing through it. The root itself is the host's choice and may be reached through links.
// Paths are absolute and must lie below the root (lexically, after "." and ".." are folded).
namespace ContainedFile {

// Most a single read() takes in; a larger file is refused.
inline constexpr qint64 kDefaultMaxBytes = qint64(64) * 1024 * 1024;

struct Entry
{
    enum class Kind {
        missing,     // nothing at the name
        file,        // a regular file
        folder,
        link,        // a symbolic link: `linkTarget` holds where it points, unresolved
        other,       // a device, FIFO or socket
        unreachable, // a folder on the way is a link or cannot be opened: `blockedAt` names it
    };
    Kind kind = Kind::missing;
    QString linkTarget;
    QString blockedAt; // the path of the component that stopped the walk
    qint64 size = 0;
    qint64 modifiedNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    mode_t mode = 0;
    friend bool operator==(const Entry &, const Entry &) = default;
};

// Whether path lies below root (not the root itself), by the text alone.
[[nodiscard]] bool isBelow(const QString &root, const QString &path);

// What is at path, its last component not followed.
[[nodiscard]] Entry inspect(const QString &root, const QString &path);

// A descriptor (close-on-exec) of the folder at path, or of the root when path equals it;
// every component below the root opened without following links.
[[nodiscard]] Result<int> openFolder(const QString &root, const QString &path);

// The same for a path relative to root given as the bytes of its names ("/"-separated), which
// need not be UTF-8; empty names it the root.
[[nodiscard]] Result<int> openFolderBelow(const QString &root, const QByteArray &relative);
// The path that names the folder of an open descriptor for as long as it stays open
// ("/proc/self/fd/N"): a root for the calls here when the folder's own path is not text.
[[nodiscard]] QString heldPath(int folder);

// A descriptor of the regular file at path for reading; non-blocking, so that a FIFO cannot
// hold the open. Refuses a link, a folder and anything not regular.
[[nodiscard]] Result<int> openForReading(const QString &root, const QString &path);

// The bytes of the regular file at path, at most maxBytes.
[[nodiscard]] Result<QByteArray> read(const QString &root, const QString &path, qint64 maxBytes = kDefaultMaxBytes);

// Replaces whatever entry is at path (a file, a link, nothing) with a regular file holding data,
// atomically, and returns what it wrote. Missing folders are not created. A folder at the name
// is not replaced.
[[nodiscard]] Result<Entry> write(const QString &root, const QString &path, const QByteArray &data, mode_t mode = 0644);

// Creates the folder at path and its missing parents below the root, none through a link.
[[nodiscard]] Result<> makeFolders(const QString &root, const QString &path, mode_t mode = 0755);

// Removes the entry at path; a folder with everything in it, never following a link inside.
[[nodiscard]] Result<> remove(const QString &root, const QString &path);

// Renames from to to, both below the root; never over an existing entry.
[[nodiscard]] Result<> rename(const QString &root, const QString &from, const QString &to);

// Copies the file or folder at from to to (which must not exist), links copied as links and
// never followed; devices, FIFOs and sockets are left out, and the copies lose set-id bits.
// A target at or below from is refused.
[[nodiscard]] Result<> copy(const QString &root, const QString &from, const QString &to);
// The same from below root to below targetRoot (another folder the host chose).
[[nodiscard]] Result<> copy(const QString &root, const QString &from, const QString &targetRoot, const QString &to);

// The folders below root that hold an entry of the given name, as paths relative to root (its
// own entry of that name left out) in the bytes of their names, never following a link nor
// entering such an entry; tooDeep names the folders past which the walk did not look.
struct Holding
{
    QByteArrayList holding;
    QByteArrayList tooDeep;
};
[[nodiscard]] Holding foldersHolding(const QString &root, const QByteArray &name);

// Clears the setuid and setgid bits of every file at or below path (folders keep a setgid bit,
// which only hands their group down), never following a link. How many files lost a bit.
qsizetype stripSetIds(const QString &root, const QString &path);

} // namespace ContainedFile
} // namespace kelvane
