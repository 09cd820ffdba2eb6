#pragma once

// The removal of one file a guest left, named at a stop for a full disk: the guest named the
// path and may have put links anywhere on it since, so only the very file found then goes.

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace kelvane {

struct LeftFileRemoval final
{
    enum class Kind {
        removed,
        gone,           // nothing of the name is there any more
        refused,        // problem says why; nothing was touched
        sandboxRunning, // on the container's own disk, and the container runs again
    };
    Kind kind = Kind::refused;
    quint64 freedBytes = 0; // the blocks the file held, when it was its last name
    QString problem;

    [[nodiscard]] static LeftFileRemoval refusal(QString problem) { return {Kind::refused, 0, std::move(problem)}; }

    // Resolves relative below the folder top one component at a time (openat with O_NOFOLLOW),
    // refuses a link on the way or at the end, any component on another file system than top's,
    // a ".", ".." or empty component, and anything but a regular file whose device (nullopt:
    // top's own) and inode are those given; then unlinks it in the folder it opened. Blocks: for
    // the pool.
    [[nodiscard]] static LeftFileRemoval removeBelow(const QString &top, const QByteArray &relative,
                                                     std::optional<quint64> device, quint64 inode);

    friend bool operator==(const LeftFileRemoval &, const LeftFileRemoval &) = default;
};

} // namespace kelvane
