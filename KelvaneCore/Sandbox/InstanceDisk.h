#pragma once

// A container's own disk: a sparse ext4 image of a fixed size, attached to a loop device and
// mounted where the container's writable root lies (the overlay's upper and work folders, or
// the copy). What the guest writes there is bounded by the image's size, which the kernel
// enforces: a write past it fails in the guest with ENOSPC, and this computer's disk gives no
// more than the image has taken. Freed blocks go back to it (mounted with discard).
//
// Every call blocks (mkfs, copies, mounts): run them on the blocking pool. Root only.

#include <QtCore/QString>

namespace kelvane {

class InstanceDisk final
{
public:
    static constexpr quint64 kDefaultBytes = quint64(8) << 30;

    // Made once per size beside the instances, by mkfs.ext4 (e2fsprogs), through a build file
    // renamed into place; an existing one is kept. Empty, or why it cannot be made.
    [[nodiscard]] static QString ensureTemplate(const QString &path, quint64 bytes);
    // A copy of the template that takes only the blocks the template has written (holes stay
    // holes). Empty, or why not.
    [[nodiscard]] static QString clone(const QString &templatePath, const QString &to);
    // Attaches the image to a free loop device (detached again with the last unmount) and mounts
    // it at target, nosuid and nodev, with ext4's options besides its own. Empty, or why not.
    [[nodiscard]] static QString mount(const QString &image, const QString &target, const QString &options = {});
    // Unmounts what is mounted at target (detached); the loop device goes with it.
    static void unmount(const QString &target);
    // Whether this kernel gives containers disks of their own: a template of the size is made,
    // mounted and unmounted in a probe folder below parent. Empty, or the reason it does not.
    [[nodiscard]] static QString probe(const QString &parent, const QString &templatePath, quint64 bytes);
};

} // namespace kelvane
