#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>

#include <sys/stat.h>

namespace kelvane {

// The one walk over a folder tree a guest may have written: every entry is looked at without
// following it, a folder is entered only through a descriptor opened with O_NOFOLLOW that
// still names the entry looked at, and a device, FIFO or socket is only ever looked at. How
// deep it goes, how many entries it looks at and whether it leaves the root's file system are
// the caller's. Blocking: for the blocking pool.
namespace TreeWalk {

struct Options
{
    // Levels of folders below the root it enters; a folder deeper is handed over unexplored.
    // Each level holds a descriptor.
    int deepest = 128;
    // Entries it looks at in all; 0: no bound.
    qint64 mostEntries = 0;
    // Entries on another file system than the root's are passed over unseen.
    bool sameDevice = false;
};

struct Entry
{
    int folder = -1;     // the folder holding it
    QByteArray name;
    QByteArray path;     // relative to the root, "/"-separated, as the names' bytes are
    struct stat st {};   // the entry itself, not followed
    int depth = 1;       // 1 for the root's own entries
    // A folder the walk can enter: its descriptor, open for the visit only; -1 for anything
    // else, and for a folder too deep or that cannot be opened (unexplored()).
    int fd = -1;

    [[nodiscard]] bool isFolder() const { return S_ISDIR(st.st_mode); }
    [[nodiscard]] bool isFile() const { return S_ISREG(st.st_mode); }
    // A folder the walk cannot look into: past its depth, or not opened.
    [[nodiscard]] bool unexplored() const { return isFolder() && fd < 0; }
};

enum class Step {
    enter, // a folder: its entries are walked next; anything else: go on
    skip,  // a folder is not entered
    stop,  // the walk ends here
};

using Visit = std::function<Step(const Entry &entry)>;
// After the entries of a folder it entered were all walked (its descriptor still open): the
// post-order half of a visit. Not called for a folder whose walk was stopped.
using Leave = std::function<void(const Entry &entry)>;

struct Outcome
{
    bool opened = false;  // the root could be opened as a folder
    bool complete = true; // not stopped by the visitor nor by the entry bound
    qint64 entries = 0;
};

// Walks the folder at path, its last component not followed however it is spelt (trailing
// slashes included); the folders above it are the caller's choice and may be links.
Outcome walk(const QString &root, const Options &options, const Visit &visit);
// Walks the folder of a descriptor the caller opened (and keeps).
Outcome walkAt(int folder, const Options &options, const Visit &visit);
Outcome walkAt(int folder, const Options &options, const Visit &visit, const Leave &leave);

} // namespace TreeWalk
} // namespace kelvane
