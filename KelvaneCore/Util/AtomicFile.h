#pragma once

#include "Base/Result.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sys/types.h>

namespace kelvane {

namespace AtomicFile {

// Replaces the file at path with data so that a reader (or a crash) sees either the old
// contents or the new ones, never a mix: a temporary file beside it is written, flushed to
// disk, given the mode and renamed over the target; the folder is synced afterwards.
// Missing parent folders are created. The reason on any failure; the target is then unchanged
// and no temporary file is left behind.
[[nodiscard]] Result<> write(const QString &path, const QByteArray &data, mode_t mode = 0600);

// Removes the temporaries that write() leaves beside path when the process is killed between
// writing and renaming (".<name>.XXXXXX", or for a name too long for that ".<digest>.XXXXXX").
// Call it when the file is opened, before this process
// writes it: a temporary of a write still under way would be removed too. Returns how many went.
qsizetype removeStaleTemporaries(const QString &path);

} // namespace AtomicFile
} // namespace kelvane
