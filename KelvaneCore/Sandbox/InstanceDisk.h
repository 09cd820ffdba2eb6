#pragma once

// A container's own disk: a sparse ext4 image of a fixed size, attached to a loop device and
// mounted where the container's writable root lies (the overlay's upper and work folders, or
// the copy). What the guest writes there is bounded by the image's size, which the kernel
// enforces: a write past it fails in the guest with ENOSPC, and this computer's disk gives no
// more than the image has taken. Freed blocks go back to it (mounted with discard).
//
// Every call blocks (mkfs, copies, mounts): run them on the blocking pool. Root only.

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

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
    // A new container's disk in one go: a clone of the template at image, attached to a free loop
    // device (a fresh file, which no device can hold yet) and mounted at target as mount() does,
    // with folders made on it. Empty, or why not; nothing stays mounted then, the image may stay.
    [[nodiscard]] static QString create(const QString &templatePath, const QString &image, const QString &target,
                                        const QStringList &folders);
    // Unmounts what is mounted at target (detached); the loop device goes with it.
    static void unmount(const QString &target);
    // Whether this kernel gives containers disks of their own: a template of the size is made,
    // mounted and unmounted in a probe folder below parent. Empty, or the reason it does not.
    [[nodiscard]] static QString probe(const QString &parent, const QString &templatePath, quint64 bytes);
};

// A new container's disk made ahead of the start that takes it: a clone of the template on its
// loop device, its file system mounted nowhere yet (a detached mount, which only this object's
// descriptor holds, so no mount namespace made meanwhile gets a copy), the folders a container
// needs made on it. Taking it renames the file and attaches the mount: the start neither copies
// nor attaches nor mounts. Should the process end first, the close of the descriptor unmounts it
// and the loop device goes with it; only the file stays, for the launch clean-up.
class SpareDisk final
{
public:
    // Blocks (clone, attach, mount): on the blocking pool. Null, and why in problem, when it
    // cannot be made; nothing stays then.
    [[nodiscard]] static std::shared_ptr<SpareDisk> make(const QString &templatePath, const QString &image,
                                                         const QStringList &folders, QString *problem);
    SpareDisk(const SpareDisk &) = delete;
    SpareDisk &operator=(const SpareDisk &) = delete;
    // Not taken: unmounted, and its file deleted.
    ~SpareDisk();

    // Its file renamed to image (on the same file system) and its file system mounted at target.
    // Empty, or why not; then it is spoilt: a file renamed already is deleted at once, so that
    // the start can make its own disk at image, and the mount goes with its destruction.
    [[nodiscard]] QString take(const QString &image, const QString &target);
    [[nodiscard]] const QString &image() const { return m_image; }
    [[nodiscard]] const QStringList &folders() const { return m_folders; }

private:
    SpareDisk(QString image, QStringList folders, int mount);

    QString m_image;
    QStringList m_folders;
    int m_mount = -1; // the detached mount
    bool m_taken = false;
};

} // namespace kelvane
